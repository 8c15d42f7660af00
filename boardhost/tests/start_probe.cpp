/*
 * Lets the user-mode tests read and steer the kernel layer: Measure snapshots what the boards'
 * driver holds, Inject arms one failing step of a device start, and ClearFaults disarms every kind
 * Inject can arm.
 */
#include "start_probe.h"

#include "nt/hal.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "windriver/device.h"

namespace ryx::boardhost::probe {

Held Measure() {
  Held h;
  h.device_objects = kernel::QueryPoolTag(kDeviceTag).blocks_in_use;
  // The device-tag blocks are taken out of the pool total, so each device object is counted once,
  // in device_objects only.
  h.other_pool_blocks = kernel::QueryPoolTotals().blocks_in_use - h.device_objects;
  const kernel::DmaCounters dma = kernel::QueryDmaCounters();
  h.adapters = dma.adapters;
  h.common_buffers = dma.common_buffers;
  h.interrupts = kernel::ConnectedInterruptCount();
  return h;
}

void Inject(StartFault fault) {
  switch (fault) {
    case StartFault::kRegisterWindow: kernel::LimitIoSpaceMappings(0x1000); break;
    case StartFault::kFrameBuffer: kernel::LimitIoSpaceMappings(0x2000); break;  // not even 16 MB of it
    case StartFault::kAdapter1: kernel::FailDmaAdapters(0, 1); break;
    case StartFault::kAdapter2: kernel::FailDmaAdapters(1, 1); break;
    case StartFault::kDescriptorPage: kernel::FailCommonBuffers(100, 1); break;
    // The count starts past all descriptor pages, so the failing common buffer is one the start
    // asks for after them.
    case StartFault::kAudioPage: kernel::FailCommonBuffers(kDescriptorPageCount + 300, 1); break;
    case StartFault::kInterrupt: kernel::FailInterruptConnections(1); break;
  }
}

void ClearFaults() {
  // Zero here, as in FailInterruptConnections below, lifts what Inject set.
  kernel::LimitIoSpaceMappings(0);
  kernel::ClearDmaFaults();
  kernel::FailInterruptConnections(0);
}

bool DeviceExists(int index) { return kernel::KsDeviceOf(index) != nullptr; }

}  // namespace ryx::boardhost::probe
