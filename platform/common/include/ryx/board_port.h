// What a client process shares with a board model in the board host, in memory both map: the register file
// (read-only for the client), the head of the model state behind it (what a client reads without asking) and
// the client's store queue, its port (one memfd per client process and board, read-write for the host and
// that client only). The client posts register stores (and reads of registers whose value the model
// computes); the host's board thread applies them in order. The host trusts nothing in a port: it keeps its
// own copy of how far it got and checks every entry it takes. Plain records only: every process maps them
// at a different address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ryx/clock.h"

namespace ryx::board_port {

// The register file (BA0): 2048 32-bit registers; the model state follows it in the same memory object.
inline constexpr size_t kRegisterFileSize = 8192;
inline constexpr uint32_t kRegisterCount = 2048;

inline constexpr uint32_t kStateMagic = 0x53585952;  // "RYXS"
inline constexpr uint32_t kStateVersion = 7;

// Register 28 as a client computes it, without the board lock and without asking the board thread: the
// sample clock's parameters, published by the host with a sequence count that is odd while it changes them.
struct AudioCounterView {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> stalled;
  std::atomic<int64_t> origin;
  std::atomic<uint64_t> base;
  std::atomic<int64_t> drift_ppm;
  std::atomic<uint64_t> loss;
  std::atomic<uint32_t> frozen;
  std::atomic<uint32_t> reserved;
};

// The start of the model state, right behind the register file.
struct StateHead {
  uint32_t magic;
  uint32_t version;
  AudioCounterView audio_counter;
};

// The sample clock at time t from its parameters (48000 (1 + drift) samples a second from base).
inline uint64_t SampleClockAt(int64_t origin, uint64_t base, int64_t drift_ppm, Time t) {
  if (t <= origin) return base;
  const __int128 ticks = t - origin;
  constexpr __int128 kPpm = 1000000;
  return base + static_cast<uint64_t>(ticks * 48000 * (kPpm + drift_ppm) / (kPpm * kTicksPerSecond));
}

inline constexpr uint32_t kPortMagic = 0x50585952;  // "RYXP"
inline constexpr uint32_t kPortVersion = 1;
inline constexpr uint32_t kPortEntries = 16384;

enum PortOp : uint32_t { kPortStore = 1, kPortRead = 2 };

struct PortEntry {
  std::atomic<uint32_t> op_reg;  // op << 16 | register
  std::atomic<uint32_t> value;
};

struct PortShared {
  uint32_t magic;
  uint32_t version;
  uint32_t board_id;
  uint32_t entries;
  WakeId doorbell;                     // the board thread's; rung when host_waiting was set
  std::atomic<WakeId> client_wake;     // the client's waiters; woken when client_waiting was set
  std::atomic<uint64_t> head;          // client: entries posted
  std::atomic<uint64_t> tail;          // host: entries applied
  std::atomic<uint64_t> answered;      // host: index + 1 of the newest read answered
  std::atomic<uint32_t> answer;
  // Each side raises its flag before every look at its condition and the other lowers it when it rings, so
  // a ring that woke the waiter for nothing cannot leave it asleep unflagged.
  std::atomic<uint32_t> host_waiting;
  std::atomic<uint32_t> client_waiting;
  std::atomic<uint32_t> refused;       // host: stores refused (DMA registers)
  PortEntry ring[kPortEntries];
};

static_assert(std::atomic<WakeId>::is_always_lock_free);

// Registers whose reads the model computes (FPGA port, audio positions and counter): read through the queue.
inline bool ComputedRegister(uint32_t reg) { return reg == 17 || reg == 26 || reg == 27 || reg == 28; }

}  // namespace ryx::board_port
