// Register 17: the FPGA configuration port. 0x100 starts a load, bit 8 reads 1 until the port is
// ready, then every store with bits 8-31 zero is one configuration byte; bit 9 (DONE) reads 1 after a
// complete, valid stream; 0x400 starts the design; a 0 outside a load aborts.
#include <cstring>

#include "ryx/byteorder.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

constexpr uint32_t kPortLoad = 0x100;
constexpr uint32_t kPortNotReady = 0x100;
constexpr uint32_t kPortDone = 0x200;
constexpr uint32_t kPortStartup = 0x400;
constexpr Time kReadyDelay = Milliseconds(1);

}  // namespace

uint32_t Board::FpgaRead() {
  const FpgaPort& p = state_->fpga;
  uint32_t v = 0;
  if (p.mode == kFpgaLoading || p.mode == kFpgaGarbled) {
    if (state_->faults.stuck_ready.load() || Clock::Get().Now() < p.ready_at) v |= kPortNotReady;
  }
  if (p.mode == kFpgaDone || p.mode == kFpgaStarted) v |= kPortDone;
  return v;
}

// Returns true when the store was a configuration byte (those are not logged).
bool Board::FpgaWrite(uint32_t value) {
  FpgaPort& p = state_->fpga;
  if (value == kPortLoad) {
    // The FPGA is cleared for the new design.
    p.mode = kFpgaLoading;
    p.stage = kStageSync;
    p.count = 0;
    p.ready_at = Clock::Get().Now() + kReadyDelay;
    p.configured = 0;
    p.started = 0;
    return false;
  }
  if (value == kPortStartup) {
    if (p.mode == kFpgaDone) {
      p.mode = kFpgaStarted;
      p.started = 1;
    } else if (p.mode != kFpgaStarted) {
      GuestError("FPGA start-up without a configured design");
    }
    return false;
  }
  if (value & ~0xFFu) {
    GuestError("unknown FPGA port command 0x%X", value);
    return false;
  }
  switch (p.mode) {
    case kFpgaLoading:
    case kFpgaGarbled: {
      bool ready = !state_->faults.stuck_ready.load() && Clock::Get().Now() >= p.ready_at;
      if (!ready) {
        if (value == 0) {
          p.mode = kFpgaIdle;  // abort before the first byte
          return false;
        }
        GuestError("FPGA configuration byte before the port was ready");
        p.mode = kFpgaGarbled;
        return true;
      }
      if (p.mode == kFpgaLoading) FpgaByte(static_cast<uint8_t>(value));
      return true;
    }
    case kFpgaDone:
      if (value != 0) return true;  // bytes after a complete stream are ignored
      p.mode = kFpgaIdle;
      return false;
    default:
      if (value == 0) {
        p.mode = kFpgaIdle;
        return false;
      }
      GuestError("FPGA configuration byte 0x%X outside a load", value);
      return false;
  }
}

void Board::FpgaByte(uint8_t b) {
  FpgaPort& p = state_->fpga;
  switch (p.stage) {
    case kStageSync:
      if (b != kFpgaSyncWord[p.count]) {
        p.mode = kFpgaGarbled;
        return;
      }
      if (++p.count == 8) {
        p.stage = kStageLength;
        p.count = 0;
        p.length = 0;
      }
      return;
    case kStageLength:
      p.length = (p.length << 8) | b;
      if (++p.count == 4) {
        if (p.length < kFpgaMinPayload) {
          p.mode = kFpgaGarbled;
          return;
        }
        p.stage = kStagePayload;
        p.count = 0;
        p.hash = 2166136261u;
        p.check = 0;
      }
      return;
    case kStagePayload:
      if (p.count < sizeof p.head) p.head[p.count] = b;
      if (p.count < p.length - 4) {
        p.hash = (p.hash ^ b) * 16777619u;
      } else {
        p.check = (p.check << 8) | b;
      }
      if (++p.count < p.length) return;
      p.stage = kStageComplete;
      if (memcmp(p.head, "RYXD", 4) != 0 || p.check != (p.hash | 1) || state_->faults.no_done.load()) {
        p.mode = kFpgaGarbled;
        return;
      }
      p.mode = kFpgaDone;
      p.configured = 1;
      p.design_board_id = LoadBe32(p.head + 4);
      p.design_type = LoadBe32(p.head + 8);
      ++p.loads;
      return;
    default:
      return;
  }
}

}  // namespace ryx::sim
