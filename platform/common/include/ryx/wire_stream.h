// The stream operations of the media framework on the board host's socket (wire::Op::kStream): the body
// starts with one of these, then its fields; the reply is a status and the fields listed.
#pragma once

#include <cstdint>

namespace ryx::wire {

enum class StreamOp : uint32_t {
  kCreatePin = 1,      // u64 filter file, bytes connect+format -> u64 pin file
  kSetPinState = 2,    // u64 pin, u32 state
  kGetPinState = 3,    // u64 pin -> u32 state
  kResetPin = 4,       // u64 pin, u32 0 begin / 1 end
  kSubmit = 5,         // u64 pin, u32 read, bytes headers, u64 tag -> (STATUS_PENDING)
  kWait = 6,           // u64 timeout (100 ns), u32 most -> u32 n, n x (u64 tag, i32 status, bytes headers)
  kCreateClock = 7,    // u64 numerator, u64 denominator -> u64 clock file
  kSetClockState = 8,  // u64 clock, u32 state
  kReadClock = 9,      // u64 clock -> u64 time, u64 system time
  kSetPinClock = 10,   // u64 pin, u64 clock (0: none)
  kReadPinClock = 11,  // u64 pin -> u64 time, u64 system time
};

// Completions the host keeps for one client that has not taken them, stream requests in flight included;
// a submit past it is refused (STATUS_INSUFFICIENT_RESOURCES).
constexpr uint32_t kMaxStreamRequests = 512;
// The headers of those requests together (each request's up to 256 KiB): what the host holds for them.
constexpr uint64_t kMaxStreamHeaderBytes = 8u << 20;
// The longest one wait request blocks.
constexpr uint64_t kMaxStreamWait = 2'000'000;  // 200 ms

}  // namespace ryx::wire
