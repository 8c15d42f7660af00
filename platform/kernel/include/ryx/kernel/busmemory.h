// The bus address space that the boards' DMA engines see, as the board host hands it to every
// BoardRunner, and the counters and grant switch tests use on the DMA layer (nt/dma.h); its fault
// switches are in ryx/kernel/faults.h.
//
// Bus addresses are 32-bit. Common buffers sit at 0x00100000-0x0FFFFFFF, the pages of scatter/gather
// lists and map-register transfers at 0x10000000-0xDFFFFFFF; nothing else resolves. Pages freed are
// handed out again only after the rest of their region has been used, so a stale address stays dead
// for a long while.
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "ryx/pci_device.h"

namespace ryx::kernel {

// The host's bus. Accesses are thread-safe and never crash: an address that is unmapped, outside the
// bytes a mapping covers, against the mapping's direction, or of a client that has gone, gives false.
BusMaster* HostBus();

constexpr ULONG kDefaultMapRegisterGrant = 4096;  // 16 MB per transfer
// Map registers granted to adapters obtained from now on (0 restores the default).
void SetMapRegisterGrant(ULONG count);

// Adapter-channel grants, as a busy system gives them: while deferred, AllocateAdapterChannel returns
// STATUS_SUCCESS at once and its execution routine runs only when RunDeferredAdapterGrants is called
// (at DISPATCH_LEVEL, on the calling thread). Returns how many ran.
void DeferAdapterChannelGrants(bool defer);
size_t RunDeferredAdapterGrants();

struct DmaCounters {
  uint64_t adapters = 0;              // obtained and not yet put
  uint64_t common_buffers = 0;        // allocated and not yet freed
  uint64_t scatter_gather_lists = 0;  // built and not yet put
  uint64_t map_register_bases = 0;    // granted and not yet freed
  uint64_t mdls = 0;                  // allocated and not yet freed
  uint64_t locked_mdls = 0;
  uint64_t bus_pages = 0;             // bus pages that resolve to something
};
DmaCounters QueryDmaCounters();

}  // namespace ryx::kernel
