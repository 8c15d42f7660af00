// Register core: plain reads of the mapped register window, masked writes that cannot interleave with
// the interrupt service routine, updates of the two interrupt control registers, the field writers and
// the frame timing read from the global control register.
#pragma once

#include "windriver/device.h"

// Fills the register pointer table from the BA0 mapping; once per start, before any other access.
void MapRegisterPointers(COrx2Device* device);
// The address of board register n (0-2047): the table entry, or the window base plus 4n.
volatile ULONG* RegisterAddress(COrx2Device* device, ULONG reg);
// A plain 32-bit read, without a lock.
ULONG ReadBoardRegister(COrx2Device* device, ULONG reg);

// new = (old AND NOT mask) OR value; mask 0xFFFFFFFF writes without reading. The value is not masked.
void SyncWriteRegister(COrx2Device* device, volatile ULONG* reg, ULONG mask, ULONG value, BOOLEAN force_spin_lock);
// new = (old OR set) AND keep.
void WriteInterruptRegister(COrx2Device* device, volatile ULONG* reg, ULONG set, ULONG keep);

// How a masked write was serialised, for diagnostics and tests.
enum class RegisterWritePath { kDropped, kSpinLock, kSynchronized, kDirect };
RegisterWritePath LastRegisterWritePath();

// Field writers.
void SetStandardField(COrx2Device* device, ULONG standard);
void SetGeometryField(COrx2Device* device, ULONG geometry);
void SetFrameRateField(COrx2Device* device, ULONG rate);
void SetReferenceSourceField(COrx2Device* device, ULONG source);
void SetScanModeField(COrx2Device* device, ULONG value);
void SetCh1CaptureMode(COrx2Device* device, ULONG value);
void SetCh1FrameBufferFormat(COrx2Device* device, ULONG format);
void WriteVidProcControlReg(COrx2Device* device, ULONG value);
void WriteVidProcXptControlReg(COrx2Device* device, ULONG value);
void WriteMixerCoefficientReg(COrx2Device* device, ULONG value);
void WriteOutputTimingReg(COrx2Device* device, ULONG value);
// channel 0 or 1: writes the stored format into the channel's control register when it differs.
void SetChannelFrameBufferFormat(COrx2Device* device, ULONG channel);

// Frame timing from bits 0-2 of RegGlobalControl.
ULONG GetFrameRateCode(COrx2Device* device);
ULONG FrameDurationOfCode(ULONG code);  // 100 ns units, 0 for code 0
ULONG GetFrameDuration(COrx2Device* device);
ULONG GetFrameTimeMs(COrx2Device* device);
// Picks the rate code of a duration and writes it; true when the duration is exact for the code.
bool SetFrameRateFromDuration(COrx2Device* device, LONGLONG duration);
bool IsProgressiveStandard(COrx2Device* device);
// channel 0 output, 2 input 1, 3 input 2: true when the frame-start bit reads 0.
bool FrameStartBitClear(COrx2Device* device, ULONG channel);
// A vertical interrupt starts a frame on a progressive standard, else when the frame-start bit is clear.
bool VerticalStartsFrame(COrx2Device* device, ULONG channel);
