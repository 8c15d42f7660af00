// A client's store queue into a board: one memfd per client process and board, mapped read-write by the
// board host and by that client only. The client posts register stores (and reads of registers whose
// value the model computes); the host's board thread applies them in order. The host trusts nothing in
// it: it keeps its own copy of how far it got and checks every entry it takes.
#pragma once

#include <atomic>
#include <cstdint>

#include "ryx/clock.h"

namespace ryx::sim::detail {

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
// The DMA engines' registers (host, local, count and next of engines 1-4; control; interrupt control)
// belong to the driver: a client's store to them is refused.
inline bool DriverOnlyRegister(uint32_t reg) { return reg >= 32 && reg <= 49; }

}  // namespace ryx::sim::detail
