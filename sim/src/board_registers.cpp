// The register file: one case per register, side effects in the case.
#include <unistd.h>

#include "ryx/sim/board.h"
#include "ryx/sim/video_timing.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

constexpr uint32_t kAudioEnable = 1u << 3;
constexpr uint32_t kDmaGoBits = 0xF;
constexpr uint32_t kDmaForce64 = 1u << 4;
constexpr uint32_t kDmaSlot64 = 1u << 5;
constexpr uint32_t kDmaVersionMask = 0xFF00;
constexpr uint32_t kDmaStatusPending = 1u << 26;
constexpr uint32_t kDmaDoneMask = 0xFu << kDmaDoneShift;
// RegDMAControl bits that the model drives; everything else is plain storage.
constexpr uint32_t kDmaModelBits = kDmaGoBits | kDmaSlot64 | kDmaVersionMask | kDmaStatusPending | kDmaDoneMask;

// The vertical pending bit of each timing: output, input 1, input 2.
constexpr uint32_t kVerticalBits[3] = {kStatusOutputVertical, kStatusInputVertical[0], kStatusInputVertical[1]};

uint32_t EnabledStatusSources(uint32_t vid_int_control) {
  uint32_t mask = 0;
  for (int i = 0; i < 9; ++i) {
    if (vid_int_control & (1u << i)) mask |= kStatusSources[i];
  }
  return mask;
}

}  // namespace

uint32_t Board::Read(uint32_t reg) {
  Guard g(*this);
  DrainPorts(g);
  if (reg >= kRegisterCount) {
    GuestError("read of register %u outside the register file", reg);
    return 0xFFFFFFFF;
  }
  return ReadLocked(reg, g);
}

void Board::Write(uint32_t reg, uint32_t value) {
  Guard g(*this);
  if (reg >= kRegisterCount) {
    GuestError("write of 0x%X to register %u outside the register file", value, reg);
    return;
  }
  WriteLocked(reg, value, g);
}

// The driver's accessor: the posted stores of clients reach the board on the board thread, not here, so
// an interrupt service routine never pays for a client's queue.
uint32_t Board::MmioRead32(size_t offset) {
  const uint32_t reg = static_cast<uint32_t>(offset / 4);
  Guard g(*this);
  if (reg >= kRegisterCount) {
    GuestError("read of register %u outside the register file", reg);
    return 0xFFFFFFFF;
  }
  return ReadLocked(reg, g);
}

void Board::MmioWrite32(size_t offset, uint32_t value) { Write(static_cast<uint32_t>(offset / 4), value); }

uint32_t Board::ReadLocked(uint32_t reg, Guard&) {
  switch (reg) {
    case kRegFlashProgram:
      return FpgaRead();
    case kRegAudCounter:
      return AudioCounter();
    case kRegAudOutputLastAddr:
      return AudioPosition(false);
    case kRegAudInputLastAddr:
      return AudioPosition(true);
    default:
      // Status, input status and DMA control are kept composed in the register file.
      return regs_[reg];
  }
}

void Board::WriteLocked(uint32_t reg, uint32_t value, Guard& g) {
  bool logged = true;
  switch (reg) {
    case kRegGlobalControl: {
      size_t old_frame_size = CurrentFrameSize();
      regs_[reg] = value;
      if (layout_.separate_windows && CurrentFrameSize() != old_frame_size) {
        FlushWindows();
        ReloadWindows();
      }
      RingDoorbell(g);  // the output timing may have changed
      break;
    }
    case kRegCh1PciAccessFrame:
    case kRegCh2PciAccessFrame:
      regs_[reg] = value;
      SelectWindowFrame(reg == kRegCh1PciAccessFrame ? 0 : 1, value);
      break;
    case kRegFlashProgram:
      logged = !FpgaWrite(value);
      break;
    case kRegVidIntControl:
      // Enables are stored; the acknowledge bits clear their pending source and read back 0.
      if ((regs_[reg] ^ value) & kAudioEnable) RingDoorbell(g);  // the runner schedules audio interrupts
      regs_[reg] = value & ~kStatusPendingMask;
      if (const uint32_t acked = value & kStatusPendingMask & state_->status_pending) {
        for (int bit = 0; bit < 32; ++bit) {
          if (acked & (1u << bit)) state_->service_time.store(state_->source_time[bit]);
        }
        for (int k = 0; k < 3; ++k) {
          if ((acked & kVerticalBits[k]) && state_->vertical_wait[k] == kVerticalRaised) {
            state_->vertical_wait[k] = kVerticalAcknowledged;
          }
        }
      }
      state_->status_pending &= ~(value & kStatusPendingMask);
      ComposeStatus();
      UpdateLine(g);
      break;
    case kRegAudSourceSelect:
      // What was recorded before the switch came from the old sources.
      ServiceAudio(Clock::Get().Now());
      regs_[reg] = value;
      break;
    case kRegAudControl: {
      const uint32_t old_value = regs_[reg];
      regs_[reg] = value;
      AudioControl(old_value, value);
      break;
    }
    case kRegStatus:
    case kRegInputStatus:
    case kRegAudOutputLastAddr:
    case kRegAudInputLastAddr:
    case kRegAudCounter:
    case kRegBoardId:
    case kRegSerialLow:
    case kRegSerialHigh:
      GuestError("write of 0x%X to read-only register %u", value, reg);
      break;
    case kRegDmaControl: {
      uint32_t busy = 0;
      for (int e = 0; e < 4; ++e) busy |= state_->engines[e].busy << e;
      regs_[reg] = (regs_[reg] & kDmaModelBits) | (value & ~kDmaModelBits);
      for (int e = 0; e < 4; ++e) {
        const uint32_t bit = 1u << e;
        if ((value & bit) && !(busy & bit)) {
          StartEngine(e, g);
        } else if (!(value & bit) && (busy & bit)) {
          // Clearing a running engine's go bit stops it without a completion, once the bytes it is moving
          // have moved: none move after the bit reads clear.
          state_->engines[e].busy = 0;
          state_->engines[e].planned = 0;
          std::lock_guard<std::mutex> moved(dma_moves_);
          RingDoorbell(g);
        }
      }
      ComposeDmaControl();
      UpdateLine(g);
      break;
    }
    case kRegDmaIntControl:
      regs_[reg] = value & ~kDmaDoneMask;
      for (int e = 0; e < 4; ++e) {
        if (value & state_->dma_done & (1u << (kDmaDoneShift + e))) state_->service_time.store(state_->dma_time[e]);
      }
      state_->dma_done &= ~(value & kDmaDoneMask);
      ComposeDmaControl();
      UpdateLine(g);
      break;
    default:
      regs_[reg] = value;
      break;
  }
  if (logged && state_->log_enabled) {
    LogEntry& e = state_->log[state_->log_next++ % kWriteLogSize];
    e.reg = reg;
    e.value = value;
    e.pid = writer_ ? writer_ : getpid();
    e.time = Clock::Get().Now();
  }
}

void Board::StartEngine(int e, Guard& g) {
  if (static_cast<uint32_t>(e) >= layout_.dma_engines) {
    GuestError("go bit of DMA engine %d, which this board does not have", e + 1);
    return;
  }
  // A go bit written back while the engine's completion is still unacknowledged is a stale
  // read-modify-write racing the completion, not a start: the driver acknowledges before it starts.
  if (state_->dma_done & (1u << (kDmaDoneShift + e))) return;
  EngineState& s = state_->engines[e];
  s.busy = 1;
  s.planned = 0;
  s.complete_at = Clock::Get().Now();  // start time until the runner plans the transfer
  for (int i = 0; i < 4; ++i) s.first[i] = regs_[kRegDma1HostAddr + 4 * e + i];
  ++s.serial;
  RingDoorbell(g);
}

void Board::ComposeStatus() {
  regs_[kRegStatus] = state_->status_pending | state_->status_fields | (state_->config.revision & 0xF);
}

void Board::ComposeDmaControl() {
  uint32_t v = regs_[kRegDmaControl] & ~kDmaModelBits;
  for (int e = 0; e < 4; ++e) v |= state_->engines[e].busy << e;
  if (state_->config.slot_64bit) v |= kDmaSlot64;
  v |= (state_->config.pci_fpga_version & 0xFF) << 8;
  if (state_->status_pending & EnabledStatusSources(regs_[kRegVidIntControl])) v |= kDmaStatusPending;
  v |= state_->dma_done;
  regs_[kRegDmaControl] = v;
}

void Board::ComposeInputStatus() {
  const SharedConfig& c = state_->config;
  uint32_t v = 0;
  for (int i = 0; i < 2; ++i) {
    const SignalFormat* f = FindSignalFormat(c.input_format[i]);
    uint32_t rate = f ? f->rate : 0;
    uint32_t kind = f ? f->kind : 0;
    uint32_t progressive = f && f->progressive;
    uint32_t manual = !(f && c.input_autotimed[i]);  // bit clear = autotimed
    uint32_t field = (rate & 7) | (manual << 3) | ((kind & 7) << 4) | (progressive << 7);
    v |= field << (8 * i);
    v |= ((rate >> 3) & 1) << (28 + i);
    v |= ((kind >> 3) & 1) << (30 + i);
  }
  if (const SignalFormat* f = FindSignalFormat(c.reference_format)) {
    // The reference kind has three bits only.
    v |= (f->rate & 0xF) << 16 | (f->kind & 7) << 20 | static_cast<uint32_t>(f->progressive) << 23;
  }
  regs_[kRegInputStatus] = v;
}

void Board::UpdateLine(Guard& g) {
  ComposeDmaControl();
  bool status = state_->status_pending & EnabledStatusSources(regs_[kRegVidIntControl]);
  bool dma = state_->dma_done & ((regs_[kRegDmaIntControl] & 0xF) << kDmaDoneShift);
  uint32_t high = status || dma;
  if (high && !state_->line_high.load()) g.WakeLine();
  state_->line_high.store(high);
}

void Board::RaiseStatus(uint32_t bits, Time at) {
  // A source raised on a high line leaves the routine's time at the event that raised it.
  if (!state_->line_high.load() && !state_->in_service) state_->service_time.store(at);
  state_->status_pending |= bits;
  for (int bit = 0; bit < 32; ++bit) {
    if (bits & (1u << bit)) state_->source_time[bit] = at;
  }
  const uint32_t enabled = EnabledStatusSources(regs_[kRegVidIntControl]);
  for (int k = 0; k < 3; ++k) {
    if ((bits & kVerticalBits[k] & enabled) && state_->service_connected) state_->vertical_wait[k] = kVerticalRaised;
  }
}

void Board::RaiseDmaDone(int engine, Time at) {
  if (!state_->line_high.load() && !state_->in_service) state_->service_time.store(at);
  state_->dma_done |= 1u << (kDmaDoneShift + engine);
  state_->dma_time[engine] = at;
}

void Board::InterruptConnected(bool connected) {
  Guard g(*this);
  state_->service_connected = connected;
  if (!connected) {
    for (uint32_t& w : state_->vertical_wait) w = 0;
    state_->service_time.store(kForever);
  }
  RingDoorbell(g);
}

void Board::InterruptServicing() {
  Guard g(*this);
  state_->in_service = 1;
}

void Board::InterruptServiced() {
  Guard g(*this);
  state_->in_service = 0;
  bool released = false;
  for (uint32_t& w : state_->vertical_wait) {
    if (w != kVerticalAcknowledged) continue;
    w = 0;
    released = true;
  }
  if (released) RingDoorbell(g);
}

Time Board::InterruptServiceTime() const { return state_->service_time.load(); }

void Board::SetInputSignal(int input, uint32_t video_format, bool autotimed) {
  Guard g(*this);
  if (input < 1 || input > 2) {
    GuestError("signal on input %d, which does not exist", input);
    return;
  }
  state_->config.input_format[input - 1] = video_format;
  state_->config.input_autotimed[input - 1] = autotimed;
  ComposeInputStatus();
  RingDoorbell(g);
}

void Board::SetInputUserBits(int input, uint32_t bits) {
  Guard g(*this);
  if (input < 1 || input > 2) {
    GuestError("user bits on input %d, which does not exist", input);
    return;
  }
  state_->config.input_user_bits[input - 1] = bits;
}

void Board::SetReferenceSignal(uint32_t video_format) {
  Guard g(*this);
  state_->config.reference_format = video_format;
  ComposeInputStatus();
}

}  // namespace ryx::sim
