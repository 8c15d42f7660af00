/*
 * Runs the AutoCirculate channels: rings of board frame stores that client transfers fill
 * (outputs) or empty (inputs), while a per-vertical service moves each channel's frame register
 * through its ring. Control requests move a channel from Disabled through Initialised, Starting,
 * Running or Paused to Stopping and back to Disabled. A transfer picks a store under the interrupt
 * lock, marks it in the channel's transfers bit set and binds a DMA engine to it;
 * AutoCirculateDmaStep then sets the store's count and AutoCirculateUnbindEngine clears the mark.
 * Status and frame-stamp readers take the per-channel record under that same lock. Output audio
 * placement shares playback_offset under audio_lock. A global lock over per-process filter rings
 * decides whether a channel's owner process is still present.
 */
#include "windriver/autocirculate.h"

#include <cstring>
#include <limits>

#include "devlib/Registers.h"
#include "ryx/byteorder.h"
#include "windriver/audio_engine.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/property_server.h"
#include "windriver/registers.h"
#include "windriver/user_dma.h"

namespace {

// Every table below is indexed by channel number in the order output 1, output 2, input 1, input
// 2, and each input shares the control and RP188 registers of the output with the same number.
constexpr ULONG kFrameRegisters[kAutoCirculateChannelCount] = {RegCh1OutputFrame, RegCh2OutputFrame,
                                                               RegCh1InputFrame, RegCh2InputFrame};
// Output 1 and input 1 both program RegCh1Control (likewise for channel 2), so the mode field
// written at initialisation decides which direction the register serves.
constexpr ULONG kControlRegisters[kAutoCirculateChannelCount] = {RegCh1Control, RegCh2Control, RegCh1Control,
                                                                 RegCh2Control};
constexpr ULONG kRp188Registers[kAutoCirculateChannelCount] = {RegRP188InOut1DBB, RegRP188InOut2DBB,
                                                               RegRP188InOut1DBB, RegRP188InOut2DBB};
// The channel numbering of the frame-start bit test (0 output, 2 input 1, 3 input 2).
constexpr ULONG kFrameStartChannel[kAutoCirculateChannelCount] = {0, 0, 2, 3};
// RegStatus field bit of each channel (set on a frame's second field).
constexpr ULONG kFieldBits[kAutoCirculateChannelCount] = {23, 23, 21, 19};
// The ring claim each channel holds while it is in use (claims.ring: input 1, input 2, output 1, output 2),
// so that a video pin and a channel never drive one frame register.
constexpr ULONG kRingClaims[kAutoCirculateChannelCount] = {2, 3, 0, 1};
// RegGlobalControl bit that gives input 1's or input 2's RP188 registers to the input.
constexpr ULONG kRp188OutputSelect[kAutoCirculateChannelCount] = {0, 0, 1u << 28, 1u << 29};

// RegAudControl bits.
constexpr ULONG kAudCapture = 0x1;
// PlaybackHold sets kAudPlaybackHold and PlaybackRelease clears it. CaptureHold sets
// kAudCaptureReset and clears kAudCapture, and CaptureRestart reverses both.
constexpr ULONG kAudCaptureReset = 0x100;
constexpr ULONG kAudPlaybackHold = 0x200;
constexpr ULONG kAudOutputPause = 0x800;
constexpr ULONG kAudEightChannels = 0x10000;
constexpr ULONG kAud96kHz = 0x40000;

// Output audio lies in [0, kOutputRingEnd) and input audio in [kAudioInputOffset, kInputRingEnd).
// Every wrap computation below splits or reduces offsets at these ends.
constexpr ULONG kOutputRingEnd = kAudioRingSize;                     // 0xFF000
constexpr ULONG kInputRingEnd = kAudioInputOffset + kAudioRingSize;  // 0x1FF000
// The board's output audio address is rounded down to a multiple of this, so an address of 1000
// becomes 1000 - 1000 % 24 = 984.
constexpr ULONG kSampleFrameBytes = 24;                              // six 32-bit samples

// Boards with a colour-correction table.
bool HasColourCorrection(ULONG board_id) {
  // Only these exact ids qualify. For any other id, ProgramColourCorrection returns at once and a
  // transfer reads no table.
  switch (board_id) {
    case 0x10113800:
    case 0x10113801:
    case 0x10120900:
    case 0x10120901:
    case 0x10133900:
    case 0x10133901:
    case 0x10148300:
    case 0x10160100:
      return true;
    default:
      return false;
  }
}

// This relies on both input channels numbering after both outputs.
bool IsInput(ULONG channel) { return channel >= kAutoCircInput1; }

// Both bounds are inclusive. The active frame of -1 set at initialisation is outside every ring,
// so it fails this test until Start.
bool Inside(const AutoCirculateChannel& c, LONG f) { return f >= c.start_frame && f <= c.end_frame; }

// The store after f in the ring (after the end frame comes the start frame). A store outside the ring is
// followed by the start frame, so no walk ever leaves the ring.
LONG After(const AutoCirculateChannel& c, LONG f) {
  // With a ring of stores 3..6: After(4) = 5, After(6) = 3, and After(-1) = 3. NextFrame uses the
  // last case to begin its walk at the start frame.
  return f < c.start_frame || f >= c.end_frame ? c.start_frame : f + 1;
}
LONG Before(const AutoCirculateChannel& c, LONG f) {
  // With a ring of stores 3..6: Before(5) = 4, Before(3) = 6, and Before(9) = 6.
  return f <= c.start_frame || f > c.end_frame ? c.end_frame : f - 1;
}
// The ring size is inclusive of both ends: stores 3..6 give 4.
LONG RingSize(const AutoCirculateChannel& c) { return c.end_frame - c.start_frame + 1; }

// Bit f is set while a transfer's DMA moves store f. The transfer sets it in its choice step, and
// AutoCirculateUnbindEngine or the transfer's own unmark step clears it.
bool InFlight(const AutoCirculateChannel& c, LONG f) { return (c.transfers >> f) & 1; }

// Whole-register writes take the register spin lock below DISPATCH_LEVEL; in the ISR they are direct.
void WriteWhole(COrx2Device* d, ULONG reg, ULONG value) {
  // Passing a mask of all ones replaces the whole register.
  SyncWriteRegister(d, RegisterAddress(d, reg), 0xFFFFFFFF, value, KeGetCurrentIrql() < DISPATCH_LEVEL);
}
void WriteField(COrx2Device* d, ULONG reg, ULONG mask, ULONG value) {
  // Only the bits in mask change. Unlike WriteWhole, the lock flag is FALSE at every IRQL.
  SyncWriteRegister(d, RegisterAddress(d, reg), mask, value, FALSE);
}
void UpdateAudControl(COrx2Device* d, ULONG set, ULONG keep) {
  // Callers pass the bits to set and a mask of the bits to keep. For example, PlaybackHold keeps
  // everything and sets kAudPlaybackHold, and PlaybackRelease keeps all but that bit and sets
  // nothing.
  WriteInterruptRegister(d, RegisterAddress(d, RegAudControl), set, keep);
}
void PlaybackHold(COrx2Device* d) { UpdateAudControl(d, kAudPlaybackHold, 0xFFFFFFFF); }
void PlaybackRelease(COrx2Device* d) { UpdateAudControl(d, 0, ~kAudPlaybackHold); }
void CaptureHold(COrx2Device* d) { UpdateAudControl(d, kAudCaptureReset, ~kAudCapture); }
// Capture is always put through the held, reset state before kAudCapture is set again.
void CaptureRestart(COrx2Device* d) {
  CaptureHold(d);
  UpdateAudControl(d, kAudCapture, ~kAudCaptureReset);
}

void ReadRp188(COrx2Device* d, ULONG channel, ULONG rp188[3]) {
  // A channel's time code is three consecutive registers starting at its base.
  for (ULONG w = 0; w < 3; ++w) rp188[w] = ReadBoardRegister(d, kRp188Registers[channel] + w);
}
void WriteRp188(COrx2Device* d, ULONG channel, const ULONG rp188[3]) {
  for (ULONG w = 0; w < 3; ++w) WriteWhole(d, kRp188Registers[channel] + w, rp188[w]);
}

void ResetPlaybackOffset(COrx2Device* d) {
  AutoCirculateShared& s = d->autocirculate_shared;
  KIRQL old;
  // This runs under audio_lock, so it never interleaves with AutoCirculateAudioPlace,
  // TakeBackOutputAudio or a transfer's snapshot of the offset.
  KeAcquireSpinLock(&s.audio_lock, &old);
  s.playback_offset = 0;
  KeReleaseSpinLock(&s.audio_lock, old);
}

// Clears a disabled channel's record for a new initialisation, with the interrupt service routine excluded.
// Its atomics are stored as atomics: transfers and the DPC read them without that lock. The state stays 0.
void ClearChannel(AutoCirculateChannel& c) {
  // Each engine binding and each pending unmark step captured the generation of the previous
  // initialisation. The increment makes them fail their generation test, so they leave this record
  // alone.
  c.generation = c.generation + 1;
  c.channel = 0;
  c.engine = 0;
  c.input = 0;
  // The active frame is zeroed here, and initialisation then sets it to -1 once the ring bounds
  // are in place.
  c.first_frame = c.start_frame = c.end_frame = c.active_frame = 0;
  c.frame_register = 0;
  c.options = {};
  c.last_vertical_time = c.last_audio_time = 0;
  c.frames_processed = c.frames_dropped = 0;
  c.next_frame = 0;
  c.owner = 0;
  c.transfers = 0;
  for (AutoCirculateFrame& f : c.frames) f.Reset();
}

// Next-frame search, with the ISR excluded: for an output the next free store, for an input the oldest
// captured one. Stores a transfer is moving now are passed over when asked (the transfer's own search).
bool NextFrame(AutoCirculateChannel& c, bool skip_in_flight, LONG* found) {
  // The state is read once, so every test in the search uses the same value even if a request
  // changes it meanwhile.
  const ULONG state = c.state;
  LONG f;
  if (state == kAutoCircInitialised) {
    // The walk starts just before the start frame, so the first step of After visits the start
    // frame itself.
    f = c.start_frame - 1;
  } else {
    f = c.active_frame;
    if (!Inside(c, f)) return false;
  }
  // An input is searched only while Running. An output is searched in any state except Disabled.
  if (c.input ? state != kAutoCircRunning : state == kAutoCircDisabled) return false;
  // The walk visits RingSize - 1 stores past f and, from an active frame, never returns that frame
  // itself. With a ring of 3..6 and active frame 4, it visits 5, 6 and 3 in that order.
  const LONG steps = RingSize(c) - 1;
  for (LONG i = 0; i < steps; ++i) {
    f = After(c, f);
    if (skip_in_flight && InFlight(c, f)) continue;
    const LONG count = c.frames[f].count;
    // An output needs a free store (count 0). An input needs a captured one (count 1 or more,
    // since a recaptured store counts higher).
    if (c.input ? count >= 1 : count == 0) {
      c.next_frame = f;
      *found = f;
      return true;
    }
  }
  return false;
}

// For an output, the level is the number of verticals still queued. For an input, it is the number
// of captured stores that lie back-to-back behind the active frame.
ULONG BufferLevel(const AutoCirculateChannel& c) {
  const ULONG state = c.state;
  const LONG f = state == kAutoCircInitialised ? c.start_frame : c.active_frame;
  if (!Inside(c, f)) return 0;
  const LONG ring = RingSize(c);
  if (!c.input) {
    // The counts are summed forward from the active frame until the first free store. For example,
    // counts 2, 3, 0 give a level of 5. The sum is kept in 64 bits before it is truncated to
    // ULONG.
    LONGLONG level = c.frames[f].count;
    LONG g = f;
    for (LONG i = 1; i < ring; ++i) {
      g = After(c, g);
      if (c.frames[g].count == 0) break;
      level += c.frames[g].count;
    }
    return static_cast<ULONG>(level);
  }
  // An input has no level until it is Running. Stores are then counted backward from the active
  // frame until the first empty store, each one adding one.
  if (state != kAutoCircRunning) return 0;
  ULONG level = c.frames[f].count != 0 ? 1 : 0;
  LONG g = f;
  for (LONG i = 1; i < ring; ++i) {
    g = Before(c, g);
    if (c.frames[g].count == 0) break;
    ++level;
  }
  return level;
}

// The client process of the request (0: a kernel-mode caller, which is never refused).
LONGLONG Caller() { return CurrentClientProcess(); }

// A channel obeys the process that initialised it while that process holds a filter of the device; once
// it has gone, the next process to command the channel takes it over.
bool MayCommand(COrx2Device* d, AutoCirculateChannel& c) {
  const LONGLONG caller = Caller();
  // A kernel-mode caller is allowed first, then a released channel (owner 0) or the owner itself.
  // A different process is refused while the owner still holds a filter of the device.
  if (caller == 0) return true;
  const LONGLONG owner = c.owner;
  if (owner == 0 || owner == caller) return true;
  if (ProcessHoldsFilter(d, owner)) return false;
  // Two processes may find the owner gone at once: one of them takes the channel over.
  LONGLONG gone = owner;
  // On failure, gone receives the current owner. If processes A and B both find owner X gone and A
  // swaps first, B reads A and is refused. A caller that finds itself or 0 already in place is
  // allowed.
  if (!c.owner.compare_exchange_strong(gone, caller)) return gone == caller || gone == 0;
  DriverLog(kLogLevel1, kLogPrefixDevice, "AutoCirculate channel %u: process %lld takes over from %lld\r\n",
            c.channel, static_cast<long long>(caller), static_cast<long long>(owner));
  return true;
}

// Clearing the claim lets the next initialisation's InterlockedExchange, or a video pin, take the
// ring.
void GiveRingBack(COrx2Device* d, ULONG channel) { d->claims.ring[kRingClaims[channel]] = 0; }

// ---- per-frame programming

void ProgramFrameSettings(COrx2Device* d, ULONG channel, const AutoCirculateChannel& c,
                          const AutoCirculateFrame& f) {
  const ULONG control = kControlRegisters[channel];
  // The format field sits in control bits 1..4. It is written only when it differs from the low
  // four bits of the frame's format, so a frame with format 0x13 needs field 3, written as 3 << 1
  // = 6.
  if (c.options.frame_buffer_format && ((ReadBoardRegister(d, control) >> 1) & 0xF) != (f.frame_buffer_format & 0xF))
    WriteField(d, control, kRegMaskFrameBufferFormat, (f.frame_buffer_format & 0xF) << 1);
  // Bit 10 follows the same pattern: it is read, compared with the frame's low bit, and written
  // only on a difference.
  if (c.options.control_bit10 && ((ReadBoardRegister(d, control) >> 10) & 1) != (f.control_bit10 & 1))
    WriteField(d, control, kRegMaskChannelBit10, (f.control_bit10 & 1) << 10);
}

void ProgramFrameExtras(COrx2Device* d, ULONG channel, const AutoCirculateChannel& c, const AutoCirculateFrame& f) {
  // Unlike the settings, the extras are written in full each time their option is on, with no
  // compare against the board.
  if (c.options.rp188) WriteRp188(d, channel, f.rp188);
  if (c.options.color_correction) ProgramColourCorrection(d, channel, f);
  if (c.options.video_processing) ProgramVideoProcessing(d, f);
}

// ---- vertical service

struct VerticalContext {
  COrx2Device* d;
  ULONG channel;
  AutoCirculateChannel& c;
  ULONGLONG now;
  ULONGLONG audio_time;
  ULONG audio_position;
};

// Puts output store n on air.
void PutOnAir(VerticalContext& v, LONG n, bool starting) {
  // Writing the frame register is what changes the store the board shows. The times recorded just
  // before it let status readers match the store to this vertical.
  COrx2Device* d = v.d;
  AutoCirculateChannel& c = v.c;
  AutoCirculateFrame& f = c.frames[n];
  f.time_stamp = v.now;
  f.audio_time = v.audio_time;
  c.last_audio_time = v.audio_time;
  c.last_vertical_time = v.now;
  WriteWhole(d, c.frame_register, static_cast<ULONG>(n));
  ++c.frames_processed;
  ProgramFrameSettings(d, v.channel, c, f);
  if (c.options.audio) {
    f.output_audio_position = v.audio_position;
    // When starting, the store that was on air gets its output audio end at this same position,
    // because the new store's audio begins where that one's stops.
    if (starting && Inside(c, c.active_frame)) c.frames[c.active_frame].output_audio_end = v.audio_position;
    // A pause set by the Paused vertical is cleared here, so output audio resumes with the first
    // picture put on air.
    if (ReadBoardRegister(d, RegAudControl) & kAudOutputPause) UpdateAudControl(d, 0, ~kAudOutputPause);
    if (starting) PlaybackRelease(d);
  } else if (starting && v.channel == kAutoCircOutput1 && d->autocirculate_audio_mode == 3) {
    PlaybackRelease(d);
  }
  ProgramFrameExtras(d, v.channel, c, f);
}

// While Starting, the active frame counts down its remaining verticals. When it reaches zero, or
// was already zero, the next store goes on air if it is queued, and only then does the channel
// become Running.
bool OutputStarting(VerticalContext& v) {
  AutoCirculateChannel& c = v.c;
  AutoCirculateFrame& current = c.frames[c.active_frame];
  current.time_stamp = v.now;
  // A count of 2 becomes 1 and the store keeps the screen for another vertical. A count of 0 skips
  // the decrement and moves straight on.
  if (current.count > 0) {
    current.count = current.count - 1;
    if (current.count != 0) return true;
  }
  ++c.frames_processed;
  const LONG n = After(c, c.active_frame);
  if (c.frames[n].count == 0) return true;
  PutOnAir(v, n, true);
  c.state = kAutoCircRunning;
  return true;
}

// Once the active store's count reaches zero, it stays on air until the next store is queued. Each
// vertical spent waiting counts as a dropped frame.
bool OutputRunning(VerticalContext& v) {
  AutoCirculateChannel& c = v.c;
  AutoCirculateFrame& current = c.frames[c.active_frame];
  if (current.count > 0) {
    current.count = current.count - 1;
    if (current.count == 0) {
      // The audio end is recorded only at the vertical where the count runs out, so a store shown
      // several times gets one end position.
      current.output_audio_end = v.audio_position;
    } else {
      current.time_stamp = v.now;
    }
  }
  if (current.count == 0) {
    const LONG n = After(c, c.active_frame);
    if (c.frames[n].count == 0) {
      ++c.frames_dropped;
    } else {
      PutOnAir(v, n, false);
    }
  }
  return true;
}

// The start frame's capture has not completed, so its count is set to 0. The next store is written
// to the frame register so the board captures into it from the following frame.
bool InputStarting(VerticalContext& v, LONG old_active) {
  COrx2Device* d = v.d;
  AutoCirculateChannel& c = v.c;
  AutoCirculateFrame& a = c.frames[c.active_frame];
  a.count = 0;
  // old_active is the active frame before this vertical read the register. A store inside the ring
  // gets the time code the input carries now.
  if (c.options.rp188 && Inside(c, old_active)) ReadRp188(d, v.channel, c.frames[old_active].rp188);
  const ULONG block = 4 * AudioChannelsPerSampleFrame(d);
  const ULONG position = ReadBoardRegister(d, RegAudInputLastAddr);
  a.time_stamp = v.now;
  // The last input address is rounded down to a sample frame of 4 bytes per channel, reduced
  // modulo the ring, and placed after kAudioInputOffset. With 6 channels and a position of 1000,
  // the block is 24 and the start is kAudioInputOffset + 984.
  a.input_audio_start = kAudioInputOffset + (position - position % block) % kAudioRingSize;
  a.audio_time = v.audio_time;
  c.last_audio_time = v.audio_time;
  c.last_vertical_time = v.now;
  WriteWhole(d, c.frame_register, static_cast<ULONG>(After(c, c.active_frame)));
  c.state = kAutoCircRunning;
  return true;
}

// old_active is the store the board has just finished capturing. c.active_frame, read from the
// register this vertical, is the store it captures into now.
bool InputRunning(VerticalContext& v, LONG old_active) {
  COrx2Device* d = v.d;
  AutoCirculateChannel& c = v.c;
  if (Inside(c, old_active)) {
    AutoCirculateFrame& done = c.frames[old_active];
    // A first capture sets the count to 1. A store that still holds an untransferred capture is
    // captured over, so its audio continues from where its last capture ended.
    if (done.count == 0) {
      done.count = 1;
    } else {
      done.input_audio_start = done.input_audio_end;  // captured again before it was transferred
    }
    // Its time code, whether or not the input can move on: a frame completed while no store was free
    // is as complete as any other.
    if (c.options.rp188) ReadRp188(d, v.channel, done.rp188);
    const bool khz96 = (ReadBoardRegister(d, RegAudControl) & kAud96kHz) != 0;
    // The sample count follows the rate code's cadence, with frames_processed choosing the step in
    // it. The bytes are samples times channels times 4, so 800 samples of 6 channels give 19,200
    // bytes.
    const ULONG samples = AudioSamplesPerFrame(AutoCirculateFrameRateCode(d), khz96, c.frames_processed);
    const ULONG bytes = samples * AudioChannelsPerSampleFrame(d) * 4;
    ULONG start = done.input_audio_start;
    // A start outside the input ring is moved to the ring's first byte, so the lengths below stay
    // within the ring.
    if (start < kAudioInputOffset || start >= kInputRingEnd) start = kAudioInputOffset;
    const ULONG end = start + bytes;
    // Audio that reaches the ring end is split. For example, a start of kInputRingEnd - 4,800 with
    // 19,200 bytes gives 4,800 bytes at the end and 14,400 from kAudioInputOffset. An end exactly
    // at kInputRingEnd gives a second part of 0 and wraps the end to kAudioInputOffset.
    if (end >= kInputRingEnd) {
      done.audio_length1 = kInputRingEnd - start;
      done.audio_length2 = (end - kInputRingEnd) % kAudioRingSize;
      done.input_audio_end = kAudioInputOffset + done.audio_length2;
    } else {
      done.audio_length1 = bytes;
      done.audio_length2 = 0;
      done.input_audio_end = end;
    }
  }
  const LONG n = After(c, c.active_frame);
  AutoCirculateFrame& a = c.frames[c.active_frame];
  // The board moves on only if the next store is free and no transfer is reading it. Otherwise the
  // register is left alone, the board captures over the active store again, and its raised count
  // makes the next vertical treat it as a recapture.
  if (c.frames[n].count == 0 && !InFlight(c, n)) {
    WriteWhole(d, c.frame_register, static_cast<ULONG>(n));
    // The new store's audio begins where the completed store's audio ends, so consecutive captures
    // tile the input ring.
    if (Inside(c, old_active)) a.input_audio_start = c.frames[old_active].input_audio_end;
    ++c.frames_processed;
    a.audio_time = v.audio_time;
    a.time_stamp = v.now;
  } else {
    ++c.frames_dropped;
    a.count = a.count + 1;
  }
  return true;
}

// ---- transfer status

void Put32(std::span<uint8_t> b, size_t at, ULONG v) { ryx::StoreLe32(b, at, v); }
void Put64(std::span<uint8_t> b, size_t at, ULONGLONG v) { ryx::StoreLe64(b, at, v); }

// The record is read with the interrupt service routine excluded, so that it is one vertical's state.
void FillTransferStatus(COrx2Device* d, AutoCirculateChannel& c, LONG frame, const UserDmaAudio& audio,
                        std::span<uint8_t, kAutoCirculateTransferStatusSize> out) {
  // The client's word at offset 56 is kept before the output branch overwrites offset 56, and it
  // is returned at offset 128.
  const ULONG client56 = ryx::LoadLe32(out, 56);
  // An input reports the transferred store's own stamps and audio region. An output reports those
  // of the store now on air, and zeros when the active frame is outside the ring.
  auto fill = [&] {
    const AutoCirculateFrame& t = c.frames[frame];
    const LONG active = c.active_frame;
    const bool active_inside = Inside(c, active);
    const AutoCirculateFrame* a = active_inside ? &c.frames[active] : nullptr;
    Put32(out, 0, c.channel);
    Put32(out, 4, c.state);
    Put32(out, 8, static_cast<ULONG>(frame));
    Put32(out, 12, BufferLevel(c));
    Put32(out, 16, c.frames_processed);
    Put32(out, 20, c.frames_dropped);
    Put64(out, 48, t.audio_time);
    if (c.input) {
      Put64(out, 32, t.time_stamp);
      Put32(out, 40, static_cast<ULONG>(frame));
      Put32(out, 60, t.input_audio_start);
      Put32(out, 64, t.input_audio_end);
      Put32(out, 80, t.input_audio_start);
      for (int w = 0; w < 3; ++w) Put32(out, 100 + 4 * w, t.rp188[w]);
      Put32(out, 144, static_cast<ULONG>(t.count));
      Put32(out, 152, audio.bytes);
      Put32(out, 156, audio.slot);
    } else {
      Put64(out, 32, a ? a->time_stamp : 0);
      Put32(out, 40, static_cast<ULONG>(active));
      Put32(out, 56, a ? a->output_audio_start : 0);
      Put32(out, 68, a ? a->output_audio_end : 0);
      Put32(out, 72, a ? a->output_audio_position : 0);
      Put32(out, 80, a ? a->input_audio_start : 0);
      Put32(out, 144, static_cast<ULONG>(t.repeat));
    }
    Put32(out, 96, static_cast<ULONG>(active));
    Put64(out, 112, a ? a->time_stamp : 0);
    Put32(out, 148, t.user_value);
  };
  Synchronized(d, fill);
  // The clock values are read after the lock is released, so they are the time of the reply, not
  // of the vertical.
  Put64(out, 88, AutoCirculateNow());
  Put64(out, 120, GetAudioTime(d));
  Put32(out, 128, client56);
  Put32(out, 136, 0);
  Put32(out, 140, 0);
}

// The output audio of a transfer that was stopped: the next write goes where it went, so a client's retry
// plays once, in its place. Only while nothing was placed after it, or the ring would get a hole.
void TakeBackOutputAudio(COrx2Device* d, ULONG start, ULONG bytes) {
  AutoCirculateShared& s = d->autocirculate_shared;
  KIRQL old;
  KeAcquireSpinLock(&s.audio_lock, &old);
  // The offset is taken back only when it still equals start + bytes modulo the ring. With start
  // 0xFE000 and 0x2000 bytes, the offset must be 0x1000 to return to 0xFE000.
  if (start < kOutputRingEnd &&
      s.playback_offset == static_cast<ULONG>((static_cast<ULONGLONG>(start) + bytes) % kOutputRingEnd))
    s.playback_offset = start;
  KeReleaseSpinLock(&s.audio_lock, old);
}

// The client's 6,144-byte colour-correction table, read through a locked MDL.
NTSTATUS ReadColourTable(ULONGLONG address, ULONG* table) {
  PVOID va = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
  constexpr ULONG kBytes = kColorCorrectionTableWords * 4;
  // A null address is refused before any MDL is built.
  if (address == 0) return STATUS_INVALID_PARAMETER;
  PMDL mdl = IoAllocateMdl(va, kBytes, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  // The pages are probed with the caller's mode: UserMode for a client process, KernelMode for a
  // kernel caller.
  NTSTATUS status = MmProbeAndLockPages(mdl, Caller() != 0 ? UserMode : KernelMode, IoReadAccess);
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    return status;
  }
  PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  // The table is copied only when a system mapping exists. A failed mapping returns
  // STATUS_INSUFFICIENT_RESOURCES after the pages are unlocked.
  if (system) std::memcpy(table, system, kBytes);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  return system ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

// ---- computations

ULONGLONG AutoCirculateNow() {
  LARGE_INTEGER frequency;
  const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
  const LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  // The counter is turned into 100-ns units by whole seconds plus remainder, so counter *
  // 10,000,000 is never formed. At 10 MHz, a counter of 25,000,000 gives 2 * 10^7 + 5,000,000 =
  // 25,000,000. A frequency of 0 or less is treated as 1.
  return static_cast<ULONGLONG>(counter / f * 10000000 + counter % f * 10000000 / f);
}

ULONG AutoCirculateFrameRateCode(COrx2Device* d) {
  const ULONG gc = ReadBoardRegister(d, RegGlobalControl);
  // The result is the low rate field, plus 8 when the high rate bit is set. Code 8 exists only
  // through that bit.
  return (gc & kRegMaskFrameRate) + ((gc & kRegMaskFrameRateHigh) ? 8 : 0);
}

// k is the channel's frames_processed. Codes 2 and 4 follow a five-frame cadence; without the 96
// kHz bit, code 2 gives 800, 801, 801, 801, 801 (4,004 in all) and code 4 gives 1602, 1601, 1602,
// 1601, 1602. Unknown codes give 0 samples, so no input audio length.
ULONG AudioSamplesPerFrame(ULONG code, bool khz96, ULONG k) {
  switch (code) {
    case 1: return khz96 ? 1600 : 800;
    case 2:
      if (khz96) return (k % 5 == 0 || k % 5 == 2 || k % 5 == 4) ? 1602 : 1601;
      return k % 5 == 0 ? 800 : 801;
    case 3: return khz96 ? 3200 : 1600;
    case 4:
      if (khz96) return k % 5 == 0 ? 3204 : 3203;
      return (k % 5 == 0 || k % 5 == 2 || k % 5 == 4) ? 1602 : 1601;
    case 5: return khz96 ? 3840 : 1920;
    case 6: return khz96 ? 4000 : 2000;
    case 7: return khz96 ? 4004 : 2002;
    case 8: return khz96 ? 1920 : 960;
    default: return 0;
  }
}

ULONG AudioChannelsPerSampleFrame(COrx2Device* d) {
  // A sample frame holds 8 channels when kAudEightChannels is set and 6 otherwise. This sets both
  // the input block size and the bytes per sample.
  return (ReadBoardRegister(d, RegAudControl) & kAudEightChannels) ? 8 : 6;
}

// For a geometry code not in the table, the function returns false and leaves width and height as
// the caller set them.
bool ActiveFrameGeometry(ULONG geometry, ULONG* width, ULONG* height) {
  struct Size {
    ULONG geometry, width, height;
  };
  static constexpr Size kSizes[] = {{0, 1920, 1080}, {1, 1280, 720},  {2, 720, 486},
                                    {3, 720, 576},   {6, 720, 508},   {7, 720, 598},
                                    {8, 1920, 1112}, {9, 1280, 740},  {10, 2048, 1080}};
  for (const Size& s : kSizes) {
    if (s.geometry != geometry) continue;
    *width = s.width;
    *height = s.height;
    return true;
  }
  return false;
}

ULONG AutoCirculateFrameLimit(COrx2Device* d) {
  const ULONG geometry = (ReadBoardRegister(d, RegGlobalControl) & kRegMaskFrameGeometry) >> 3;
  // The geometry field is the bits above bit 2 of RegGlobalControl. Codes 0 and 1 allow 0x800000
  // bytes, code 11 allows 0x1000000, and every other code allows 0x200000. A board store of
  // 0x400000 with code 0 therefore gives 0x400000.
  ULONG limit = geometry <= 1 ? 0x800000 : geometry == 11 ? 0x1000000 : 0x200000;
  // Never past the board's own frame store, whatever the geometry says.
  const ULONG store = GetDeviceFrameSize(d);
  return store < limit ? store : limit;
}

// ---- open filters
//
// A close must cost the same however many filters are open (a process that ends closes thousands at once,
// and many processes may end together), and so must the question whether a process holds one: the filters
// hang in rings by process, and only each process's first filter is in the device's list.

namespace {
// One lock for every device's list: a filter may be closed while its device is being removed.
KSPIN_LOCK g_open_filters_lock = 0;

// The caller must hold g_open_filters_lock. The walk covers one entry per process, not per filter.
VideoFilterContext* LeadOf(COrx2Device* d, LONGLONG process) {
  for (PLIST_ENTRY e = d->open_filter_processes.Flink; e != &d->open_filter_processes; e = e->Flink) {
    VideoFilterContext* c = CONTAINING_RECORD(e, VideoFilterContext, process_link);
    if (c->process == process) return c;
  }
  return nullptr;
}
}  // namespace

void NoteFilterOpened(COrx2Device* d, VideoFilterContext* context) {
  if (!d || !context) return;
  // The process is recorded before the lock is taken. NoteFilterClosed and ProcessHoldsFilter
  // compare this value with MayCommand's owner.
  context->process = Caller();
  KIRQL old;
  KeAcquireSpinLock(&g_open_filters_lock, &old);
  context->device = d;
  // A process's first filter leads and joins the device's list. Each later filter of that process
  // joins the lead's same_process ring, which the lead heads.
  if (VideoFilterContext* lead = LeadOf(d, context->process)) {
    context->leads = FALSE;
    InsertTailList(&lead->same_process, &context->same_process);
  } else {
    context->leads = TRUE;
    InitializeListHead(&context->same_process);
    InsertTailList(&d->open_filter_processes, &context->process_link);
  }
  KeReleaseSpinLock(&g_open_filters_lock, old);
}

// A context whose device is null has already been unlinked, by an earlier close or by
// ForgetOpenFilters, so a second close does nothing.
void NoteFilterClosed(VideoFilterContext* context) {
  if (!context) return;
  KIRQL old;
  KeAcquireSpinLock(&g_open_filters_lock, &old);
  if (context->device) {
    if (context->leads && !IsListEmpty(&context->same_process)) {
      // The process's next filter takes this one's place in the device's list.
      VideoFilterContext* next = CONTAINING_RECORD(context->same_process.Flink, VideoFilterContext, same_process);
      next->leads = TRUE;
      // Inserting next right after the lead's entry keeps the process in the same place in the
      // device's list once the lead is removed.
      InsertHeadList(&context->process_link, &next->process_link);
    }
    if (context->leads) RemoveEntryList(&context->process_link);
    // Because the list is circular, removing this entry leaves the remaining filters in a ring
    // that next's entry now heads. For a filter alone in its ring, the entry points to itself.
    RemoveEntryList(&context->same_process);
    context->leads = FALSE;
    context->device = nullptr;
  }
  KeReleaseSpinLock(&g_open_filters_lock, old);
}

// Each context is unlinked from the lists and its device pointer is cleared, so later closes of
// these filters find a null device and touch nothing.
void ForgetOpenFilters(COrx2Device* d) {
  KIRQL old;
  KeAcquireSpinLock(&g_open_filters_lock, &old);
  while (!IsListEmpty(&d->open_filter_processes)) {
    VideoFilterContext* lead =
        CONTAINING_RECORD(RemoveHeadList(&d->open_filter_processes), VideoFilterContext, process_link);
    while (!IsListEmpty(&lead->same_process))
      CONTAINING_RECORD(RemoveHeadList(&lead->same_process), VideoFilterContext, same_process)->device = nullptr;
    lead->leads = FALSE;
    lead->device = nullptr;
  }
  KeReleaseSpinLock(&g_open_filters_lock, old);
}

// Only leads are searched, so the answer costs one walk over processes.
bool ProcessHoldsFilter(COrx2Device* d, LONGLONG process) {
  KIRQL old;
  KeAcquireSpinLock(&g_open_filters_lock, &old);
  const bool held = LeadOf(d, process) != nullptr;
  KeReleaseSpinLock(&g_open_filters_lock, old);
  return held;
}

// ---- per-frame programming

void ProgramColourCorrection(COrx2Device* d, ULONG output, const AutoCirculateFrame& f) {
  // This returns for input channels and for boards not in HasColourCorrection.
  if (output > kAutoCircOutput2 || !HasColourCorrection(d->board_id)) return;
  const ULONG control = output == kAutoCircOutput1 ? RegCh1ColorCorrectioncontrol : RegCh2ColorCorrectioncontrol;
  // The bank chosen is the one control bit 16 does not select: a set bit gives bank 0 and a clear
  // bit gives bank 1.
  const ULONG bank = (ReadBoardRegister(d, control) & 0x10000) ? 0 : 1;
  // RegGlobalControl's top two bits take the bank: bit 30 carries output 1's bank, and output 2
  // always sets bit 31, with bit 30 giving its bank.
  const ULONG select = output == kAutoCircOutput1 ? bank << 30 : (bank ? 0xC0000000 : 0x80000000);
  WriteField(d, RegGlobalControl, 0xC0000000, select);
  WriteField(d, control, 0x10000, bank << 16);
  // Saturation goes into the low ten bits and the mode into bits 17 and 18 of the channel's
  // colour-correction control.
  WriteField(d, control, 0x3FF, f.color_correction_saturation & 0xFFFF);
  WriteField(d, control, 0x60000, f.color_correction_mode << 17);
  // The table words go to consecutive registers from 512 as direct writes. StoreFence then orders
  // them before whatever follows.
  for (ULONG i = 0; i < kColorCorrectionTableWords; ++i)
    WRITE_REGISTER_ULONG(RegisterAddress(d, 512 + i), f.color_correction_table[i]);
  StoreFence();
}

void ProgramVideoProcessing(COrx2Device* d, const AutoCirculateFrame& f) {
  // Word 0 is the mode. Words 1..4 are four 4-bit crosspoint selects packed into 16 bits. Word 5
  // is a signed 16.16 coefficient and word 6 is a softness factor.
  const ULONG mode = f.video_processing[0];
  const ULONG xpt = (f.video_processing[1] & 0xF) | (f.video_processing[2] & 0xF) << 4 |
                    (f.video_processing[3] & 0xF) << 8 | (f.video_processing[4] & 0xF) << 12;
  const LONG k = static_cast<LONG>(f.video_processing[5]);
  const ULONG softness = f.video_processing[6];
  WriteField(d, RegVidProcXptControl, 0xFFFF, xpt);

  const ULONG control = ReadBoardRegister(d, RegVidProcControl) & ~kRegMaskVidProcMode;
  ULONG width = 0, height = 0;
  // A geometry code that is not listed leaves width and height at 0, so modes 1 and 2 return after
  // the crosspoint write.
  ActiveFrameGeometry((ReadBoardRegister(d, RegGlobalControl) & kRegMaskFrameGeometry) >> 3, &width, &height);

  ULONG bits = 0;
  LONG length = 0, offset = 0;
  ULONG flag = 0;
  switch (mode) {
    case 0:
      WriteWhole(d, RegMixerCoefficient, static_cast<ULONG>(k));
      WriteWhole(d, RegVidProcControl, control | 5);
      return;
    // Mode 1 takes its length from the width, with 720 counted as 1440 and 1280 or 1920 as
    // themselves. Mode 2 takes it from the height and also sets bit 30.
    case 1:
      bits = 9;
      if (width == 720) {
        length = 1440;
      } else if (width == 1280 || width == 1920) {
        length = static_cast<LONG>(width);
      } else {
        return;
      }
      offset = 8;
      break;
    case 2:
      bits = 9;
      switch (height) {
        case 486: length = 244; offset = 8; break;
        case 576: length = 289; offset = 8; break;
        case 720: length = 721; offset = 7; break;
        case 1080: length = 1081; offset = 7; break;
        default: return;
      }
      flag = 0x40000000;
      break;
    case 3:
      WriteWhole(d, RegVidProcControl, control | 1);
      return;
    // Unknown modes use the width as both length and offset, with no mode bits added to
    // RegVidProcControl.
    default:
      length = static_cast<LONG>(width);
      offset = static_cast<LONG>(width);
      break;
  }
  WriteWhole(d, RegVidProcControl, control | bits);

  const LONGLONG product = static_cast<LONGLONG>(static_cast<int16_t>(length)) * k;
  // p is length times k over 65536, rounded to nearest: positive products add 0x8000, negative
  // ones 0x7FFF, before the arithmetic shift. With length 1920 and k 0x8000, p = (62,914,560 +
  // 32,768) >> 16 = 960.
  const LONGLONG p = (product + (product < 0 ? 0x7FFF : 0x8000)) >> 16;
  LONGLONG g = 1;
  // g is the softness width. It starts from m, the smaller of a quarter of the length and p's
  // distance to the nearer end. With length 1920, p 960 and softness 0x4000: m = 480, numerator =
  // 1 + 479 * 16384, and g = 120.
  if (softness != 0) {
    const LONGLONG h = length / 2 < p ? length - p : p;
    const LONGLONG quarter = length / 4;
    const LONGLONG m = quarter < h ? quarter : h;
    if (m != 0) {
      const LONGLONG numerator = 1 + static_cast<LONGLONG>(static_cast<int16_t>(m - 1)) *
                                         static_cast<int16_t>(softness & 0xFFFF);
      g = (numerator + (numerator < 0 ? 0x7FFF : 0x8000)) >> 16;
      // A g whose low 16 bits are zero becomes 1, so the 8191 / g below never divides by zero.
      if ((g & 0xFFFF) == 0) g = 1;
    }
  }
  // The register packs the split position, the split reciprocal and the mode flag. For the g = 120
  // example: position = (960 + 8 - 60) * 4 = 3632, and reciprocal = 8191 / 120 = 68, placed in the
  // upper 16 bits.
  const ULONG position = static_cast<ULONG>((p + offset - g / 2) * 4);
  const ULONG reciprocal = static_cast<ULONG>(8191 / g) << 16;
  WriteWhole(d, RegSplitControl, position | reciprocal | flag);
}

// ---- commands

NTSTATUS AutoCirculateControl(COrx2Device* d, const AutoCirculateControlRequest& q) {
  // A channel number at or above kAutoCirculateChannelCount is refused before any record is
  // indexed.
  if (q.channel >= kAutoCirculateChannelCount) return STATUS_INVALID_PARAMETER;
  const ULONG channel = q.channel;
  AutoCirculateChannel& c = d->autocirculate[channel];
  const bool input = IsInput(channel);

  switch (q.command) {
    case kAutoCircInit: {
      if (c.state != kAutoCircDisabled) return STATUS_DEVICE_BUSY;
      const LONG start = static_cast<LONG>(q.value1), end = static_cast<LONG>(q.value2);
      const LONG stores = static_cast<LONG>(GetDeviceFrameCount(d));
      // The ring must run forward and lie within both the record's frame array and the board's
      // frame count.
      if (start < 0 || start > end || end >= static_cast<LONG>(kAutoCirculateFrameCount) || end >= stores)
        return STATUS_INVALID_PARAMETER;
      // Taking the ring makes the initialisation one client's: a second one, or a video pin, is busy.
      if (InterlockedExchange(&d->claims.ring[kRingClaims[channel]], 1) != 0) return STATUS_DEVICE_BUSY;
      // The state is checked again now that the claim is held. A channel that left Disabled after
      // the first check is refused, and the claim just taken is handed back.
      if (c.state != kAutoCircDisabled) {
        GiveRingBack(d, channel);
        return STATUS_DEVICE_BUSY;
      }
      // The record is cleared with the interrupt service routine excluded: status readers read it under
      // that lock.
      auto clear = [&] {
        ClearChannel(c);
        c.channel = channel;
        c.input = input ? 1 : 0;
        c.frame_register = kFrameRegisters[channel];
        c.first_frame = c.start_frame = start;
        c.end_frame = end;
        // Request order: audio, RP188, frame-buffer format, control bit 10, colour correction, video
        // processing, seventh.
        c.options.audio = q.params[0];
        c.options.rp188 = q.params[1];
        c.options.frame_buffer_format = q.params[2];
        c.options.control_bit10 = q.params[3];
        c.options.color_correction = q.params[4];
        c.options.video_processing = q.params[5];
        c.options.seventh = q.params[6];
        c.owner = Caller();
        // With an active frame of -1, Inside fails, so the vertical service and readers treat the
        // channel as not yet started.
        c.active_frame = -1;
      };
      Synchronized(d, clear);
      // The shared control register's mode field is set to 0 for an output and 1 for an input. An
      // output with audio also starts from playback offset 0 with playback held until its first
      // picture goes on air.
      if (!input) {
        WriteField(d, kControlRegisters[channel], kRegMaskChannelMode, 0);
        if (c.options.audio) {
          ResetPlaybackOffset(d);
          PlaybackHold(d);
        }
      } else {
        WriteField(d, kControlRegisters[channel], kRegMaskChannelMode, 1);
        if (c.options.audio) {
          CaptureHold(d);
          CaptureRestart(d);
        }
      }
      // The barrier makes the record and register setup visible before the state says Initialised.
      // NextFrame and the vertical service test that state without the lock.
      KeMemoryBarrier();
      c.state = kAutoCircInitialised;
      return STATUS_SUCCESS;
    }
    case kAutoCircGetStatus:
    case kAutoCircGetFrameStamp:
    case kAutoCircTransfer:
      return STATUS_SUCCESS;  // they travel as properties 7, 8 and 9
    default:
      // Commands above Release succeed without effect. The remaining commands must first pass the
      // ownership check, which initialisation skips.
      if (q.command > kAutoCircRelease) return STATUS_SUCCESS;
      break;
  }

  if (!MayCommand(d, c)) return STATUS_ACCESS_DENIED;

  switch (q.command) {
    case kAutoCircStart: {
      // Start is accepted only from Initialised. The board is pointed at the start frame before
      // the state changes, so the first Starting vertical reads a register inside the ring.
      if (c.state != kAutoCircInitialised) return STATUS_INVALID_PARAMETER;
      AutoCirculateFrame& f = c.frames[c.start_frame];
      WriteWhole(d, c.frame_register, static_cast<ULONG>(c.start_frame));
      if (input) {
        if (c.options.rp188) {
          // For an input with time code, the input's RP188 select bit in RegGlobalControl is
          // cleared under the register lock. The start frame then takes the time code the input
          // carries now.
          SyncWriteRegister(d, RegisterAddress(d, RegGlobalControl), kRp188OutputSelect[channel], 0, TRUE);
          ReadRp188(d, channel, f.rp188);
        }
      } else {
        // The start frame's settings as a transfer left them: read with the interrupt excluded, which
        // transfers write them under (the register writes inside go straight to the board then).
        auto program = [&] {
          ProgramFrameSettings(d, channel, c, f);
          ProgramFrameExtras(d, channel, c, f);
        };
        Synchronized(d, program);
      }
      // Status readers and the interrupt service routine read the active frame under the interrupt lock.
      auto start = [&] {
        c.active_frame = c.start_frame;
        c.state = kAutoCircStarting;
      };
      Synchronized(d, start);
      return STATUS_SUCCESS;
    }
    case kAutoCircStop: {
      const ULONG s = c.state;
      // Stop only marks the channel. The next vertical service holds its audio, disables it and
      // gives the ring back. States other than the four listed are left unchanged.
      if (s == kAutoCircInitialised || s == kAutoCircStarting || s == kAutoCircPaused || s == kAutoCircRunning)
        c.state = kAutoCircStopping;
      return STATUS_SUCCESS;
    }
    case kAutoCircPause: {
      const ULONG s = c.state;
      // A params[0] of 0 toggles between Running and Paused. Any other value only resumes a paused
      // channel.
      if (q.params[0] == 0) {
        if (s == kAutoCircRunning) c.state = kAutoCircPaused;
        else if (s == kAutoCircPaused) c.state = kAutoCircRunning;
      } else if (s == kAutoCircPaused) {
        c.state = kAutoCircRunning;
      }
      return STATUS_SUCCESS;
    }
    case kAutoCircFlush: {
      const ULONG s = c.state;
      if (s != kAutoCircPaused && s != kAutoCircRunning) return STATUS_SUCCESS;
      NTSTATUS status = STATUS_SUCCESS;
      // From the active frame, never from the frame register: a register written by other means could
      // name a store outside the ring.
      auto flush = [&] {
        const LONG h = c.active_frame;
        if (!Inside(c, h)) {
          status = STATUS_INVALID_PARAMETER;
          return;
        }
        const LONG steps = RingSize(c) - 1;
        // An input walks back from the active frame, emptying captured stores that no transfer is
        // reading and stopping at the first empty one. An output empties every other store in the
        // ring. With a ring of 3..6 and active frame 4, the output walk clears 5, 6 and 3.
        if (c.input) {
          LONG g = Before(c, h);
          for (LONG i = 0; i < steps && g != h && c.frames[g].count != 0; ++i, g = Before(c, g)) {
            if (!InFlight(c, g)) c.frames[g].count = 0;
          }
        } else {
          LONG g = After(c, h);
          for (LONG i = 0; i < steps && g != h; ++i, g = After(c, g)) c.frames[g].count = 0;
        }
      };
      Synchronized(d, flush);
      return status;
    }
    case kAutoCircExtend: {
      if (input) return STATUS_SUCCESS;
      const ULONG s = c.state;
      if (s != kAutoCircStarting && s != kAutoCircPaused && s != kAutoCircRunning) return STATUS_SUCCESS;
      // value1 is read as a signed LONG, so 0xFFFFFFFF becomes -1 and is refused below.
      const LONGLONG n = static_cast<LONG>(q.value1);
      NTSTATUS status = STATUS_SUCCESS;
      bool dry = false;
      auto extend = [&] {
        LONG f = -1;
        if (!NextFrame(c, false, &f)) {
          status = STATUS_INVALID_PARAMETER;
          return;
        }
        // The count is added to the store just before the first free one, the last store queued.
        // With active frame 4 and store 5 free, that is the active frame itself, so nothing is
        // queued and the channel returns to Starting.
        if (f != c.active_frame) f = Before(c, f);
        AutoCirculateFrame& target = c.frames[f];
        const LONGLONG count = static_cast<LONGLONG>(target.count) + n;
        // The count is 32 bits wide (LONG_MAX is 64 bits here): what it cannot hold is refused.
        if (n < 0 || count > std::numeric_limits<LONG>::max()) {
          status = STATUS_INVALID_PARAMETER;
          return;
        }
        if (f == c.active_frame) {
          dry = true;
          c.state = kAutoCircStarting;
        }
        target.count = static_cast<LONG>(count);
      };
      Synchronized(d, extend);
      // A channel sent back to Starting has its playback held and its offset reset, as at
      // initialisation, until the next store goes on air.
      if (dry) {
        if (!(ReadBoardRegister(d, RegAudControl) & kAudPlaybackHold)) PlaybackHold(d);
        ResetPlaybackOffset(d);
      }
      return status;
    }
    case kAutoCircRelease: {
      if (c.state == kAutoCircDisabled) return STATUS_SUCCESS;
      // Unlike Stop, Release holds the audio and disables the channel at once, without waiting for
      // a vertical.
      if (input) {
        if (c.options.audio) CaptureHold(d);
      } else if (c.options.audio || (channel == kAutoCircOutput1 && d->autocirculate_audio_mode == 3)) {
        PlaybackHold(d);
      }
      // With the interrupt service routine excluded: once released, no vertical is still at work on the
      // record that the next initialisation clears.
      auto release = [&] {
        c.state = kAutoCircDisabled;
        c.owner = 0;
      };
      Synchronized(d, release);
      GiveRingBack(d, channel);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

// ---- status and frame stamp

NTSTATUS AutoCirculateGetStatus(COrx2Device* d, AutoCirculateStatusRequest* q) {
  if (q->channel >= kAutoCirculateChannelCount) return STATUS_INVALID_PARAMETER;
  AutoCirculateChannel& c = d->autocirculate[q->channel];
  // The buffer's first four bytes are not written here. The clock values are taken after the lock
  // is released.
  std::span<uint8_t> out(q->status);
  // The record as one vertical left it: read with the interrupt service routine excluded.
  auto fill = [&] {
    Put32(out, 4, c.state);
    Put32(out, 8, static_cast<ULONG>(c.start_frame));
    Put32(out, 12, static_cast<ULONG>(c.end_frame));
    Put32(out, 16, static_cast<ULONG>(c.active_frame));
    Put64(out, 24, c.last_vertical_time);
    Put64(out, 32, c.last_audio_time);
    Put32(out, 56, c.frames_processed);
    Put32(out, 60, c.frames_dropped);
    Put32(out, 64, BufferLevel(c));
    const UCHAR options[7] = {c.options.audio,         c.options.rp188,            c.options.frame_buffer_format,
                              c.options.control_bit10, c.options.color_correction, c.options.video_processing,
                              c.options.seventh};
    // The seven option flags are copied in request order as one byte each, starting at offset 68.
    std::memcpy(out.data() + 68, options, sizeof(options));
  };
  Synchronized(d, fill);
  Put64(out, 40, AutoCirculateNow());
  Put64(out, 48, GetAudioTime(d));
  return STATUS_SUCCESS;
}

NTSTATUS AutoCirculateGetFrameStamp(COrx2Device* d, FrameStampRequest* q) {
  if (q->channel >= kAutoCirculateChannelCount) return STATUS_INVALID_PARAMETER;
  const ULONG channel = q->channel;
  AutoCirculateChannel& c = d->autocirculate[channel];
  std::span<uint8_t> out(q->stamp);
  const ULONGLONG audio_now = GetAudioTime(d);
  bool running = false;
  // The records as one vertical left them: read with the interrupt service routine excluded.
  auto fill = [&] {
    const ULONG state = c.state;
    running = state == kAutoCircStarting || state == kAutoCircPaused || state == kAutoCircRunning;
    // A channel that is not started gets a zeroed stamp, with -1 as the current frame, the audio
    // time read before the lock, and the last vertical time of any channel.
    if (!running) {
      std::memset(out.data(), 0, out.size());
      Put32(out, 72, static_cast<ULONG>(-1));
      Put64(out, 96, audio_now);
      Put64(out, 88, d->autocirculate_shared.previous_vertical_time);
      return;
    }
    const LONG r = static_cast<LONG>(q->frame);
    // A requested store outside the ring is reported as frame -1 with zero times and audio
    // offsets.
    if (Inside(c, r)) {
      const AutoCirculateFrame& f = c.frames[r];
      Put64(out, 8, f.time_stamp);
      Put32(out, 16, static_cast<ULONG>(r));
      Put64(out, 24, f.audio_time);
      Put32(out, 32, f.output_audio_start);
      Put32(out, 36, f.input_audio_start);
      Put32(out, 40, f.input_audio_end);
      Put32(out, 44, f.output_audio_end);
      Put32(out, 48, f.output_audio_position);
    } else {
      Put64(out, 8, 0);
      Put32(out, 16, static_cast<ULONG>(-1));
      Put64(out, 24, 0);
      for (size_t at = 32; at <= 48; at += 4) Put32(out, at, 0);
    }
    // The current frame falls back to the start frame when the active frame is outside the ring,
    // so the indexing below stays within the frames array.
    const LONG current = Inside(c, c.active_frame) ? c.active_frame : c.start_frame;
    const AutoCirculateFrame& f = c.frames[current];
    Put32(out, 72, static_cast<ULONG>(current));
    for (int w = 0; w < 3; ++w) Put32(out, 76 + 4 * w, f.rp188[w]);
    // An input reports its current store's own time stamp. An output reports the device-wide
    // previous vertical time.
    Put64(out, 88, c.input ? f.time_stamp : d->autocirculate_shared.previous_vertical_time);
    Put64(out, 96, f.audio_time);
    Put32(out, 104, c.input ? f.input_audio_start : f.output_audio_start);
    Put32(out, 108, c.input ? f.input_audio_start : f.output_audio_position);
    // The field bit comes from RegStatus at this channel's position in kFieldBits.
    Put32(out, 112, (ReadBoardRegister(d, RegStatus) >> kFieldBits[channel]) & 1);
    Put32(out, 120, static_cast<ULONG>(f.count));
    Put32(out, 124, f.user_value);
  };
  Synchronized(d, fill);
  Put64(out, 64, AutoCirculateNow());
  Put32(out, 116, ReadBoardRegister(d, RegLineCount));
  return STATUS_SUCCESS;
}

// ---- transfer

NTSTATUS TransferAutoCirculate(COrx2Device* d, const AutoCirculateTransfer& b,
                               std::span<uint8_t, kAutoCirculateTransferStatusSize> status) {
  if (b.channel >= kAutoCirculateChannelCount) return STATUS_INVALID_PARAMETER;
  const ULONG channel = b.channel;
  AutoCirculateChannel& c = d->autocirculate[channel];
  const bool input = IsInput(channel);
  // Every early return marks frame -1 at offset 8 of the status, so the client can tell that no
  // store was moved.
  auto none = [&](NTSTATUS s) {
    Put32(status, 8, static_cast<ULONG>(-1));
    return s;
  };

  const ULONG state = c.state;
  // An input transfers only while Starting or Running, and an output in any state except Disabled.
  // Otherwise the request succeeds with frame -1.
  if (input ? state != kAutoCircStarting && state != kAutoCircRunning : state == kAutoCircDisabled)
    return none(STATUS_SUCCESS);
  if (!MayCommand(d, c)) return none(STATUS_ACCESS_DENIED);
  if (!input && b.repeat < 1) return none(STATUS_INVALID_PARAMETER);
  // The video must lie inside the frame store, wherever it starts.
  if (static_cast<ULONGLONG>(b.video_offset) + b.video_size > AutoCirculateFrameLimit(d)) return none(STATUS_SUCCESS);

  // Choose the store and mark it as moving, so no other transfer takes it and the service neither
  // captures into it nor shows it before its data is there.
  LONG frame = -1;
  NTSTATUS choice = STATUS_SUCCESS;
  // The generation is captured before the choice. If the channel is released and initialised again
  // during the transfer, the unmark step leaves the new record's bits alone.
  const ULONG generation = c.generation;
  auto choose = [&] {
    // An explicit frame of -1 asks NextFrame for a store and skips those in flight. Any other
    // value must lie inside the ring and not already be in flight; its count is not checked.
    if (b.frame != -1) {
      if (!Inside(c, b.frame)) {
        choice = STATUS_INVALID_PARAMETER;
        return;
      }
      frame = b.frame;
    } else if (!NextFrame(c, true, &frame)) {
      // Output: the queue is full. Input: nothing is captured yet (the start frame is not a picture).
      choice = STATUS_DEVICE_BUSY;
      return;
    }
    if (InFlight(c, frame)) {
      choice = STATUS_DEVICE_BUSY;
      return;
    }
    // The bit is set atomically because the completion path clears bits without the interrupt
    // lock.
    InterlockedOr(&c.transfers, static_cast<LONG>(1u << frame));
  };
  Synchronized(d, choose);
  if (!NT_SUCCESS(choice)) return none(choice);
  auto unmark = [&] {
    if (c.generation == generation) InterlockedAnd(&c.transfers, ~static_cast<LONG>(1u << frame));
  };

  AutoCirculateFrame& f = c.frames[frame];
  // The client's colour table is read into non-paged pool before any lock is taken, because
  // reading client memory can fault. Only outputs with the option on a board that has the table
  // read it.
  const bool colour_table = !input && c.options.color_correction && HasColourCorrection(d->board_id);
  ULONG* table = nullptr;
  if (colour_table) {
    table = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, kColorCorrectionTableWords * 4, kDeviceTag));
    NTSTATUS s = table ? ReadColourTable(b.color_correction_table, table) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(s)) {
      if (table) ExFreePoolWithTag(table, kDeviceTag);
      unmark();
      return none(s);
    }
  }

  // Engine 0 means no engine is free. The store's mark is cleared before the request fails.
  const ULONG engine = PickDmaEngine(d, kPickFirstFreeEngine);
  if (engine == 0) {
    if (table) ExFreePoolWithTag(table, kDeviceTag);
    unmark();
    return none(STATUS_INSUFFICIENT_RESOURCES);
  }
  // The frame binding is written before the channel number, with a barrier between them.
  // AutoCirculateDmaStep reads the channel first, so a completion that sees this channel also sees
  // this binding.
  d->engine_autocirculate_frame[engine] = {frame, generation};
  c.engine = engine;
  KeMemoryBarrier();
  d->engine_autocirculate_channel[engine] = channel;

  UserDmaAudio audio;
  audio.place = AutoCirculateAudioPlace;
  // The frame's settings go in, and its audio region is read, with the interrupt service routine excluded:
  // status and frame-stamp readers read the same records under that lock.
  auto settle = [&] {
    // Only an output copies the client's per-frame settings into the store. An input keeps the
    // store's capture data and only hands its audio region to the DMA.
    if (!input) {
      for (int w = 0; w < 3; ++w) f.rp188[w] = b.rp188[w];
      f.repeat = b.repeat;
      f.user_value = b.user_value;
      f.frame_buffer_format = b.frame_buffer_format;
      f.control_bit10 = b.control_bit10;
      if (table) {
        f.color_correction_mode = b.color_correction_mode;
        f.color_correction_saturation = b.color_correction_saturation;
        std::memcpy(f.color_correction_table, table, sizeof(f.color_correction_table));
      }
      if (c.options.video_processing)
        for (ULONG w = 0; w < kVideoProcessingWords; ++w) f.video_processing[w] = b.video_processing[w];
    }
    audio.input_start = f.input_audio_start;
    audio.input_end = f.input_audio_end;
  };
  Synchronized(d, settle);
  if (table) ExFreePoolWithTag(table, kDeviceTag);
  {
    AutoCirculateShared& shared = d->autocirculate_shared;
    KIRQL old;
    KeAcquireSpinLock(&shared.audio_lock, &old);
    // The write position is a snapshot under audio_lock. AutoCirculateAudioPlace later takes the
    // actual offset under the same lock.
    audio.write_position = shared.playback_offset;
    KeReleaseSpinLock(&shared.audio_lock, old);
  }
  ULONG audio_bytes = c.options.audio ? b.audio_size : 0;
  // More than one ring of output audio would overwrite itself.
  if (!input && audio_bytes > kAudioRingSize) audio_bytes = kAudioRingSize;

  const NTSTATUS s = DoDmaTransfer(d, {.direction = input ? kDmaBoardToHost : kDmaHostToBoard,
                                       .engine = engine,
                                       .address = b.video_buffer,
                                       .frame = static_cast<ULONG>(frame),
                                       .bytes = b.video_size,
                                       .offset = b.video_offset,
                                       .address2 = b.audio_buffer,
                                       .bytes2 = audio_bytes,
                                       .slot_word = b.audio_slot,
                                       .flag_byte = b.audio_flags,
                                       .wait = TRUE,
                                       .stop_late = TRUE,
                                       .audio = &audio});
  // Success: the completion has marked the frame and unbound the engine. Any failure (a transfer that
  // did not finish in its time included: it was stopped) gave the engine back and unbound it, and left
  // the frame as it was: an output's store free, an input's frame captured for the next transfer.
  if (s == STATUS_IO_TIMEOUT && !input && audio.bytes != 0) TakeBackOutputAudio(d, f.output_audio_start, audio.bytes);
  if (s != STATUS_SUCCESS) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "AutoCirculate channel %u: transfer of frame %d failed (0x%08X)\r\n",
              channel, frame, static_cast<unsigned>(s));
    return none(s);
  }
  // The status is filled only after a completed transfer. By then the completion has set the
  // store's count, so the level and counts include this frame.
  FillTransferStatus(d, c, frame, audio, status);
  return STATUS_SUCCESS;
}

// ---- engine binding

void AutoCirculateDmaStep(COrx2Device* d, ULONG engine) {
  // Engines are numbered from 1. An engine outside that range, or one bound to no channel, is
  // ignored.
  if (engine < 1 || engine > kDmaEngineCount) return;
  const ULONG channel = d->engine_autocirculate_channel[engine];
  if (channel >= kAutoCirculateChannelCount) return;
  AutoCirculateChannel& c = d->autocirculate[channel];
  const AutoCirculateBinding binding = d->engine_autocirculate_frame[engine];
  // Only a binding from the current initialisation may touch the record. A completed input store
  // becomes free to capture again, and a completed output store gets its repeat count of
  // verticals.
  if (binding.generation == c.generation && binding.frame >= 0 &&
      binding.frame < static_cast<LONG>(kAutoCirculateFrameCount)) {
    AutoCirculateFrame& f = c.frames[binding.frame];
    InterlockedExchange(&f.count, c.input ? 0 : f.repeat);
  }
  AutoCirculateUnbindEngine(d, engine);
}

void AutoCirculateUnbindEngine(COrx2Device* d, ULONG engine) {
  if (engine < 1 || engine > kDmaEngineCount) return;
  const ULONG channel = d->engine_autocirculate_channel[engine];
  if (channel >= kAutoCirculateChannelCount) return;
  AutoCirculateChannel& c = d->autocirculate[channel];
  const AutoCirculateBinding binding = d->engine_autocirculate_frame[engine];
  // The in-flight bit is cleared only for a binding of the current generation, so a stale engine
  // cannot free a store of the new ring.
  if (binding.generation == c.generation && binding.frame >= 0 &&
      binding.frame < static_cast<LONG>(kAutoCirculateFrameCount))
    InterlockedAnd(&c.transfers, ~static_cast<LONG>(1u << binding.frame));
  ULONG bound = engine;
  // The channel's engine is cleared only if it is still this engine, so a later transfer's engine
  // is not erased.
  c.engine.compare_exchange_strong(bound, 0);
  d->engine_autocirculate_channel[engine] = kNoAutoCirculateChannel;
}

// Returns false when no audio should move: an invalid engine, an engine bound to no channel, or a
// channel without audio. An input returns true without placing anything, since its region comes
// from the store's capture.
bool AutoCirculateAudioPlace(COrx2Device* d, UserDmaRequest* r) {
  const ULONG engine = r->engine;
  if (engine < 1 || engine > kDmaEngineCount) return false;
  const ULONG channel = d->engine_autocirculate_channel[engine];
  if (channel >= kAutoCirculateChannelCount) return false;
  AutoCirculateChannel& c = d->autocirculate[channel];
  if (!c.options.audio) return false;
  if (c.input) return true;

  const LONG frame = d->engine_autocirculate_frame[engine].frame;
  const ULONG bytes = r->second.bytes;
  AutoCirculateShared& s = d->autocirculate_shared;
  KIRQL old;
  KeAcquireSpinLock(&s.audio_lock, &old);
  // The placement is decided under audio_lock, so two outputs' transfers never take the same part
  // of the ring.
  const ULONG start = s.playback_offset % kOutputRingEnd;
  if (frame >= 0 && frame < static_cast<LONG>(kAutoCirculateFrameCount)) c.frames[frame].output_audio_start = start;
  s.last_write_start = start;
  r->audio_position = start;
  // A write that reaches the ring end is split. With start 0xFE000 and 0x2000 bytes, the first
  // part is 0x1000, the second is 0x1000, and the offset becomes 0x1000. A write that ends exactly
  // at the ring end also takes this branch, with a second part of 0.
  if (bytes >= kOutputRingEnd - start) {
    s.last_write_length1 = kOutputRingEnd - start;
    s.last_write_length2 = bytes - s.last_write_length1;
  } else {
    s.last_write_length1 = bytes;
    s.last_write_length2 = 0;
  }
  // However long the audio, the offset stays inside the ring.
  s.playback_offset = static_cast<ULONG>((static_cast<ULONGLONG>(start) + bytes) % kOutputRingEnd);
  KeReleaseSpinLock(&s.audio_lock, old);
  return true;
}

// ---- audio mode and vertical service

void AutoCirculateSetAudioMode(COrx2Device* d, ULONG mode) {
  d->autocirculate_audio_mode = mode;
  // Mode 0 releases playback at once if the device is started. Mode 1 leaves the release to the
  // next vertical service of any channel.
  if (mode == 0 && d->IsStarted()) PlaybackRelease(d);
  if (mode == 1) InterlockedExchange(&d->autocirculate_shared.release_at_vertical, 1);
}

bool AutoCirculateVerticalService(COrx2Device* d, ULONG channel) {
  if (channel >= kAutoCirculateChannelCount) return false;
  AutoCirculateChannel& c = d->autocirculate[channel];
  AutoCirculateShared& shared = d->autocirculate_shared;
  const ULONG state = c.state;
  // A disabled channel is serviced only to deliver a pending release. Its state then falls to the
  // default case and changes nothing.
  if (state == kAutoCircDisabled && !shared.release_at_vertical) return false;
  // For an interlaced standard, the service runs only when this channel's frame-start bit is
  // clear, using the numbering in kFrameStartChannel.
  if (!IsProgressiveStandard(d) && !FrameStartBitClear(d, kFrameStartChannel[channel])) return false;
  // The exchange consumes the pending release once, in whichever channel's service reaches it
  // first.
  if (InterlockedExchange(&shared.release_at_vertical, 0)) PlaybackRelease(d);

  VerticalContext v{d, channel, c, 0, 0, 0};
  if (state == kAutoCircInitialised || state == kAutoCircStarting || state == kAutoCircPaused ||
      state == kAutoCircRunning) {
    // vertical_time is shared by all channels. previous_vertical_time is therefore the time of the
    // last service of any channel, which frame stamps report for outputs.
    shared.previous_vertical_time = shared.vertical_time;
    shared.vertical_time = AutoCirculateNow();
    v.now = shared.vertical_time;
    v.audio_time = GetAudioTime(d);
  }
  LONG old_active = c.active_frame;
  if (state == kAutoCircStarting || state == kAutoCircPaused || state == kAutoCircRunning) {
    const ULONG position = ReadBoardRegister(d, RegAudOutputLastAddr);
    // The output audio position is stored in shared state for the device, not only in this
    // channel's context.
    shared.audio_output_position = position - position % kSampleFrameBytes;
    v.audio_position = shared.audio_output_position;
    const LONG reg = static_cast<LONG>(ReadBoardRegister(d, c.frame_register));
    // A frame register outside the ring, perhaps written by other means, is treated as the start
    // frame, so every store index used below stays inside the ring.
    c.active_frame = Inside(c, reg) ? reg : c.start_frame;
  }

  switch (state) {
    case kAutoCircInitialised:
      c.last_vertical_time = v.now;
      return false;
    case kAutoCircPaused:
      // A paused channel keeps the active frame it had before the register read. A paused output
      // with audio sets kAudOutputPause until PutOnAir clears it.
      c.active_frame = old_active;
      if (!c.input && c.options.audio) UpdateAudControl(d, kAudOutputPause, 0xFFFFFFFF);
      return false;
    case kAutoCircStopping:
      if (!c.input) {
        // Stopping holds the audio as Release does. It disables the channel from the service
        // itself, so no later vertical works on the record.
        if (c.options.audio || (channel == kAutoCircOutput1 && d->autocirculate_audio_mode == 3)) PlaybackHold(d);
      } else if (c.options.audio) {
        CaptureHold(d);
      }
      c.state = kAutoCircDisabled;
      c.owner = 0;
      GiveRingBack(d, channel);
      return false;
    case kAutoCircStarting:
      // Only the Starting and Running handlers return true. Every other state returns false from
      // this service.
      return c.input ? InputStarting(v, old_active) : OutputStarting(v);
    case kAutoCircRunning:
      return c.input ? InputRunning(v, old_active) : OutputRunning(v);
    default:
      return false;
  }
}
