// The pin side of kernel streaming as a process reaches it through the board host, under the media
// framework: pins created on open filters, their states, stream buffers and reference clocks. Pins and
// clocks are handles like a filter's: DeviceIoControl serves their properties and CloseHandle closes them.
// Stream requests are asynchronous: Submit queues one, and its completion, under the tag given, comes back
// from a later WaitForStreams of any thread of the process.
#pragma once

#include <cstdint>
#include <vector>

#include "ryx/clock.h"
#include "ryx/ntstatus.h"
#include "ryx/wintypes.h"

namespace ryx::user {

// `create`: the connect record (72 bytes for this 64-bit process, the pin id at offset 48) and the format.
NTSTATUS KsCreatePin(HANDLE filter, const std::vector<uint8_t>& create, HANDLE* pin);
// States 0 STOP, 1 ACQUIRE, 2 PAUSE, 3 RUN, stepped one at a time by the kernel.
NTSTATUS KsSetPinState(HANDLE pin, uint32_t state);
NTSTATUS KsGetPinState(HANDLE pin, uint32_t* state);
NTSTATUS KsResetPin(HANDLE pin, uint32_t reset);

// One stream request: stream headers in the 64-bit layout, each naming a buffer of this process that must
// stay valid until the request completes. `read`: a capture pin fills them; else the pin consumes them.
// STATUS_PENDING when queued; anything else is a refusal and no completion comes.
NTSTATUS KsSubmitStream(HANDLE pin, bool read, const std::vector<uint8_t>& headers, uint64_t tag);

struct StreamCompletion {
  uint64_t tag = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> headers;  // as the pin returned them
};
// Waits at most `timeout` for completed stream requests of this process and appends them (oldest first).
// STATUS_TIMEOUT when none came; STATUS_DEVICE_NOT_CONNECTED without a board host.
NTSTATUS KsWaitForStreams(Time timeout, std::vector<StreamCompletion>* out);

// A reference clock running at numerator/denominator of the system clock while in RUN.
NTSTATUS KsCreateClock(int64_t numerator, int64_t denominator, HANDLE* clock);
NTSTATUS KsSetClockState(HANDLE clock, uint32_t state);
NTSTATUS KsReadClock(HANDLE clock, int64_t* time, int64_t* system_time);
// The pin's master clock, set while the pin is in STOP (nullptr: none).
NTSTATUS KsSetPinClock(HANDLE pin, HANDLE clock);
// The time of a pin that is a clock itself (an audio pin), with the system time of the same instant.
NTSTATUS KsReadPinClock(HANDLE pin, int64_t* time, int64_t* system_time);

}  // namespace ryx::user
