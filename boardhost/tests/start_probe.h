// What the kernel layer holds for the boards' driver, and the faults a device start can meet, for the
// user-mode end-to-end tests (free of the kernel headers, which cannot share a unit with the user ones).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryx::boardhost::probe {

struct Held {
  uint64_t device_objects = 0;  // pool blocks of the driver's device tag
  uint64_t other_pool_blocks = 0;
  uint64_t adapters = 0;
  uint64_t common_buffers = 0;
  size_t interrupts = 0;  // connected, each with a thread of its own
};
Held Measure();

// A step of a device start that fails once from now on.
enum class StartFault { kRegisterWindow, kFrameBuffer, kAdapter1, kAdapter2, kDescriptorPage, kAudioPage, kInterrupt };
void Inject(StartFault fault);
void ClearFaults();

// True while the kernel layer has a device for board n.
bool DeviceExists(int index);

}  // namespace ryx::boardhost::probe
