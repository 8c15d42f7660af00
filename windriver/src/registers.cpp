/*
 * Maps the board's first register window into a table of per-register pointers and routes every
 * accepted write through one serialiser. The serialiser chooses between the register spin lock,
 * the interrupt's synchronisation and a direct call, by interrupt state and IRQL, and records the
 * chosen path per thread. Field setters pass a mask and a value already shifted into place to
 * SyncWriteRegister. On two boards, SyncWriteRegister drops any write past register 63 before
 * serialising. Reads go straight to the mapped address. The remaining helpers translate between
 * the three-bit rate code in the global control register and frame durations, and test per-channel
 * frame-start bits in the status register.
 */
#include "windriver/registers.h"

#include "devlib/Registers.h"

namespace {

// Holds, for each thread, the path its last write took; it reads kDropped until that thread's
// first write.
thread_local RegisterWritePath t_last_path = RegisterWritePath::kDropped;

// Boards whose register space ends at 63: writes above it are dropped.
bool DropsHighRegisters(ULONG board_id) { return board_id == 0x10133700 || board_id == 0x10114400; }

// Arguments for DoMaskedWrite, which runs under whichever serialisation Serialise picks.
struct MaskedWrite {
  volatile ULONG* reg;
  ULONG mask;
  ULONG value;
};

BOOLEAN DoMaskedWrite(PVOID context) {
  auto* w = static_cast<MaskedWrite*>(context);
  ULONG v = w->value;
  // A full mask writes value without a read. Any other mask clears the masked bits and ORs value
  // in, so value must already be shifted into the field: bits outside the mask would be set too.
  // Example: SetGeometryField(d, 5) passes mask 0x78 and value 0x28, which replaces bits 3-6 with
  // 5.
  if (w->mask != 0xFFFFFFFF) v = (READ_REGISTER_ULONG(w->reg) & ~w->mask) | w->value;
  WRITE_REGISTER_ULONG(w->reg, v);
  StoreFence();
  return TRUE;
}

struct InterruptWrite {
  volatile ULONG* reg;
  ULONG set;
  ULONG keep;
};

BOOLEAN DoInterruptWrite(PVOID context) {
  auto* w = static_cast<InterruptWrite*>(context);
  // Sets the set bits first, then keeps only the keep bits. Example: with set 0x4 and keep
  // 0xFFFFFFFE, a register holding 0x3 becomes 0x6.
  WRITE_REGISTER_ULONG(w->reg, (READ_REGISTER_ULONG(w->reg) | w->set) & w->keep);
  StoreFence();
  return TRUE;
}

// The serialisation rule shared by both writers: the register spin lock while no interrupt is
// connected (or when asked), the interrupt's synchronisation up to DISPATCH level, directly in the ISR.
void Serialise(COrx2Device* device, bool force, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  // With no interrupt connected, the spin lock is the only serialisation available; force selects
  // it even when one is connected.
  if (!device->interrupt || force) {
    KIRQL old;
    KeAcquireSpinLock(&device->register_lock, &old);
    routine(context);
    KeReleaseSpinLock(&device->register_lock, old);
    t_last_path = RegisterWritePath::kSpinLock;
  } else if (KeGetCurrentIrql() <= DISPATCH_LEVEL) {
    // KeSynchronizeExecution runs the routine at the interrupt's IRQL while holding its lock, so
    // the routine cannot interleave with the ISR.
    KeSynchronizeExecution(device->interrupt, routine, context);
    t_last_path = RegisterWritePath::kSynchronized;
  } else {
    routine(context);
    t_last_path = RegisterWritePath::kDirect;
  }
}

}  // namespace

// Reports the path of the calling thread's last write, including kDropped for a write that
// SyncWriteRegister refused.
RegisterWritePath LastRegisterWritePath() { return t_last_path; }

void MapRegisterPointers(COrx2Device* device) {
  auto* base = static_cast<volatile ULONG*>(device->ba0.mapped);
  // Indexes 16, 23 and 29-31 stay null. RegisterAddress then falls back to base + reg, the same
  // address a filled entry would hold.
  device->reg_table.fill(nullptr);
  for (ULONG n = 0; n < kRegisterTableSize; ++n) {
    if (n == 16 || n == 23 || (n >= 29 && n <= 31)) continue;
    device->reg_table[n] = base + n;
  }
}

volatile ULONG* RegisterAddress(COrx2Device* device, ULONG reg) {
  // A register past the table, or one with a null entry, is addressed directly from the mapped
  // base.
  if (reg < kRegisterTableSize && device->reg_table[reg]) return device->reg_table[reg];
  return static_cast<volatile ULONG*>(device->ba0.mapped) + reg;
}

ULONG ReadBoardRegister(COrx2Device* device, ULONG reg) {
  return READ_REGISTER_ULONG(RegisterAddress(device, reg));
}

void SyncWriteRegister(COrx2Device* device, volatile ULONG* reg, ULONG mask, ULONG value, BOOLEAN force_spin_lock) {
  auto* base = static_cast<volatile ULONG*>(device->ba0.mapped);
  // The pointer difference counts ULONGs, so index 64 and above is dropped on the two boards. With
  // a null base the check is skipped.
  if (DropsHighRegisters(device->board_id) && base && reg - base > 63) {
    t_last_path = RegisterWritePath::kDropped;
    return;
  }
  MaskedWrite w{reg, mask, value};
  Serialise(device, force_spin_lock, DoMaskedWrite, &w);
}

void WriteInterruptRegister(COrx2Device* device, volatile ULONG* reg, ULONG set, ULONG keep) {
  InterruptWrite w{reg, set, keep};
  Serialise(device, false, DoInterruptWrite, &w);
}

void SetStandardField(COrx2Device* d, ULONG standard) {
  SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), 0x380, standard << 7, FALSE);
}
void SetGeometryField(COrx2Device* d, ULONG geometry) {
  SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), 0x78, geometry << 3, FALSE);
}
void SetFrameRateField(COrx2Device* d, ULONG rate) {
  SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), 0x7, rate, FALSE);
}
void SetReferenceSourceField(COrx2Device* d, ULONG source) {
  SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), 0xC00, source << 10, FALSE);
}
void SetScanModeField(COrx2Device* d, ULONG value) {
  // On board id 0, a value with bit 0 set is ignored and the field keeps its old value.
  if (d->board_id == 0 && (value & 1)) return;
  SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), 0x300000, value << 20, FALSE);
}
void SetCh1CaptureMode(COrx2Device* d, ULONG value) {
  SyncWriteRegister(d, RegisterAddress(d, RegCh1Control), 0x1, value, FALSE);
}
void SetCh1FrameBufferFormat(COrx2Device* d, ULONG format) {
  SyncWriteRegister(d, RegisterAddress(d, RegCh1Control), 0x1E, format << 1, FALSE);
}
void WriteVidProcControlReg(COrx2Device* d, ULONG value) {
  // These whole-register writes use the full mask, which skips the read, and TRUE forces the spin
  // lock even while an interrupt is connected.
  SyncWriteRegister(d, RegisterAddress(d, RegVidProcControl), 0xFFFFFFFF, value, TRUE);
}
void WriteVidProcXptControlReg(COrx2Device* d, ULONG value) {
  SyncWriteRegister(d, RegisterAddress(d, RegVidProcXptControl), 0xFFFFFFFF, value, TRUE);
}
void WriteMixerCoefficientReg(COrx2Device* d, ULONG value) {
  SyncWriteRegister(d, RegisterAddress(d, RegMixerCoefficient), 0xFFFFFFFF, value, TRUE);
}
void WriteOutputTimingReg(COrx2Device* d, ULONG value) {
  SyncWriteRegister(d, RegisterAddress(d, RegOutputTimingControl), 0xFFFFFFFF, value, TRUE);
}

void SetChannelFrameBufferFormat(COrx2Device* d, ULONG channel) {
  // Channel 0 selects the channel 1 control register and channel 1 the channel 2 one; any other
  // channel is ignored.
  if (channel > 1) return;
  ULONG reg = channel == 0 ? RegCh1Control : RegCh2Control;
  ULONG format = d->channel_frame_buffer_format[channel] & 0xF;
  // Writes only when bits 1-4 differ from the low four bits of the stored format, so an unchanged
  // format costs a single read.
  if (((ReadBoardRegister(d, reg) >> 1) & 0xF) != format)
    SyncWriteRegister(d, RegisterAddress(d, reg), 0x1E, format << 1, FALSE);
}

ULONG GetFrameRateCode(COrx2Device* d) { return ReadBoardRegister(d, RegGlobalControl) & 0x7; }

ULONG FrameDurationOfCode(ULONG code) {
  // Durations are in 100 ns units, as the division by 10000 in GetFrameTimeMs shows: code 1 gives
  // 166667, which is 16 ms. Code 0 and codes past 7 both give 0.
  static constexpr ULONG kDurations[8] = {0, 166667, 166833, 333333, 333667, 400000, 416667, 417083};
  return code < 8 ? kDurations[code] : 0;
}

ULONG GetFrameDuration(COrx2Device* d) { return FrameDurationOfCode(GetFrameRateCode(d)); }
ULONG GetFrameTimeMs(COrx2Device* d) { return GetFrameDuration(d) / 10000; }

bool SetFrameRateFromDuration(COrx2Device* d, LONGLONG duration) {
  ULONG code;
  bool exact;
  // Each range maps to one code, and exact holds only for the listed durations. Example: 333400
  // falls in the third range, giving code 3, not exact; 400000 gives code 5, exact.
  if (duration < 166833) {
    code = 1;
    exact = duration == 166666 || duration == 166667;
  } else if (duration <= 333331) {
    code = 2;
    exact = duration == 166833 || duration == 166834;
  } else if (duration <= 333665) {
    code = 3;
    exact = duration == 333332 || duration == 333333;
  } else if (duration <= 399999) {
    code = 4;
    exact = duration == 333666 || duration == 333667;
  } else if (duration <= 416665) {
    code = 5;
    exact = duration == 400000;
  } else if (duration <= 417012) {
    code = 6;
    exact = duration == 416666 || duration == 416667;
  } else {
    code = 7;
    // Exact for the table's own duration of code 7 and its neighbour (the flag is only traced).
    exact = duration == 417083 || duration == 417084;
  }
  // The field is written whether or not the duration was exact.
  SetFrameRateField(d, code);
  return exact;
}

bool IsProgressiveStandard(COrx2Device* d) {
  // Reads bits 7-9, the same field that SetStandardField writes.
  ULONG standard = (ReadBoardRegister(d, RegGlobalControl) >> 7) & 0x7;
  return standard == 1 || standard == 4;
}

bool FrameStartBitClear(COrx2Device* d, ULONG channel) {
  ULONG bit;
  // Channel 0 tests bit 23, channel 2 bit 21 and channel 3 bit 19; channel 1 and any other channel
  // return false.
  switch (channel) {
    case 0: bit = 23; break;
    case 2: bit = 21; break;
    case 3: bit = 19; break;
    default: return false;
  }
  return ((ReadBoardRegister(d, RegStatus) >> bit) & 1) == 0;
}

bool VerticalStartsFrame(COrx2Device* d, ULONG channel) {
  // A progressive standard returns true without reading the status register.
  return IsProgressiveStandard(d) || FrameStartBitClear(d, channel);
}
