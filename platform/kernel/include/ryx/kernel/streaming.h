// The board host's door to streaming: pins on open filters, their states, stream buffers and reference
// clocks, as the media framework reaches them. Everything here runs for a client request (the calling
// process's request context must be set: buffers are that process's memory, event handles its handles).
// Pins and clocks are file objects of the process, like filters: CloseFile closes them, and the end of
// the process closes them all. A pin's properties go through DeviceControl on its file (the connection
// set's state, data format and allocator framing are served by the layer, the rest by the driver),
// and so do events (IOCTL_KS_ENABLE_EVENT / IOCTL_KS_DISABLE_EVENT on a filter or pin).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ryx/kernel/client.h"
#include "ryx/ntstatus.h"

namespace ryx::kernel {

// Creates a pin on an open filter. `create` is what the client sends: its connect record (72 bytes for a
// 64-bit client, 64 for a 32-bit one; the pin id at offset 48) followed by the data format. The format is
// tried against each of the pin's data ranges; none accepting it gives STATUS_NO_MATCH, a pin id the
// filter does not have STATUS_INVALID_PARAMETER, a pin that has all its instances
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreatePin(ClientProcess& process, uint64_t filter_file, const std::vector<uint8_t>& create,
                   uint64_t* pin_file);

// Pin states: 0 STOP, 1 ACQUIRE, 2 PAUSE, 3 RUN. The pin is stepped one state at a time; a step that fails
// leaves it in the state before that step and its status is returned. Closing steps it down to STOP.
NTSTATUS SetPinState(ClientProcess& process, uint64_t pin_file, uint32_t state);
NTSTATUS GetPinState(ClientProcess& process, uint64_t pin_file, uint32_t* state);
// Flush (IOCTL_KS_RESET_STATE): 0 begins it (frames the driver does not hold come back cancelled), 1 ends it.
NTSTATUS ResetPin(ClientProcess& process, uint64_t pin_file, uint32_t reset);

// One stream request. `headers` are stream headers in the 64-bit layout, one after another, each as long
// as its Size (at least 56; what follows the plain header, such as a video frame info, travels along);
// the Data of each is a buffer of FrameExtent bytes in the calling process. `read`: the pin fills the
// buffers (capture pins); else it consumes DataUsed bytes of each (render pins).
// STATUS_PENDING: queued; `done` then runs exactly once, from a kernel thread that may be at DISPATCH
// level, with the request's status (STATUS_SUCCESS, or STATUS_CANCELLED when a frame was flushed before
// the driver took it) and the headers as the pin returned them. It must not block. Any other status:
// refused, and `done` never runs (STATUS_INVALID_DEVICE_STATE in STOP, STATUS_INVALID_DEVICE_REQUEST for
// the wrong direction, STATUS_INVALID_PARAMETER for a malformed header, the probe's status for a buffer
// that is not the caller's, STATUS_INSUFFICIENT_RESOURCES when the pin holds too many frames already,
// STATUS_NOT_SUPPORTED for a 32-bit client).
struct StreamCompletion {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> headers;
};
using StreamDone = std::function<void(StreamCompletion&&)>;
NTSTATUS SubmitStream(ClientProcess& process, uint64_t pin_file, bool read, const std::vector<uint8_t>& headers,
                      StreamDone done);

// Reference clocks. A clock's time (100 ns) runs while it is in RUN, at rate numerator/denominator of the
// system clock (1/1 for a true clock; tests skew it), holds in ACQUIRE and PAUSE and is 0 in STOP.
// A pin takes the clock given to it while in STOP (0: none) as its master clock.
// A rate outside 1/kMaxClockRate to kMaxClockRate is STATUS_INVALID_PARAMETER; a clock is a file object of
// the process (STATUS_INSUFFICIENT_RESOURCES past kMaxFilesPerProcess).
constexpr int64_t kMaxClockRate = 100;
NTSTATUS CreateClock(ClientProcess& process, int64_t numerator, int64_t denominator, uint64_t* clock_file);
NTSTATUS SetClockState(ClientProcess& process, uint64_t clock_file, uint32_t state);
// The clock's time and the system time (the performance counter, 100 ns) of the same instant.
NTSTATUS ReadClock(ClientProcess& process, uint64_t clock_file, int64_t* time, int64_t* system_time);
NTSTATUS SetPinClock(ClientProcess& process, uint64_t pin_file, uint64_t clock_file);
// A pin that is a clock itself (its descriptor implements one): its time and the system time of the same
// instant, and its resolution (100 ns units). STATUS_NOT_FOUND for a pin that is no clock.
NTSTATUS ReadPinClock(ClientProcess& process, uint64_t pin_file, int64_t* time, int64_t* system_time);
NTSTATUS GetPinClockResolution(ClientProcess& process, uint64_t pin_file, int64_t* granularity, int64_t* error);

}  // namespace ryx::kernel
