// The audio capture and playback pins: creation, format checks, states, processing with the drift
// correction, position, and the pin clock.
#include "windriver/audio_pins.h"

#include <cstring>
#include <new>

#include "windriver/audio_transfer.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/trace.h"

namespace {

// Pool tag of every pin context made by CreateContext; FreeRecordPin, FreePlaybackPin and the
// failure path of CreateContext free with the same tag.
constexpr ULONG kPinTag = PoolTag("Vqzt");
// Tag under which KsEdit makes the pin's private copies of its descriptor and allocator framing.
constexpr ULONG kEditTag = PoolTag("RyxV");
constexpr ULONG kCaptureFramesPerBuffer = 768;       // 16 ms at 48 kHz
constexpr ULONG kPlaybackFramesPerBuffer = 1152;     // 24 ms
constexpr ULONGLONG kPlaybackDmaStartFrames = 1920;  // 40 ms prepared before the engine starts
// How far, in frames, DriftStep lets the offset wander from its base before it hands the amount to
// the correction.
constexpr LONGLONG kDriftThreshold = 100;            // frames
// In frames: a playback delay increase may push the correction no lower than minus this, and the
// rest of the increase waits in pending_delay_ms.
constexpr LONG kDelayCorrectionRoom = 200;
// Capture Process writes a progress trace once per this many calls.
constexpr ULONG kProcessTraceEvery = 60;
// Stream, reference clock and header times are in 100 ns units, 10^7 per second.
constexpr LONGLONG kUnitsPerSecond = 10000000;
constexpr LONGLONG kClockGranularity = 208;  // one sample period in 100 ns units
// A buffer larger than this moves in parts: neither ring may ever hold a whole second, so a bigger one
// would wait for room forever. A capture buffer returns with what one part filled.
constexpr ULONG kMaxTransferFrames = 8192;

// ---- traces of the capture pin

void RecordTrace(ULONG audio_system, const char* text) {
  // With logging off the line is never formatted; the printf cuts anything past 200 bytes.
  if (GetLogLevel() == 0) return;
  char line[200];
  RtlStringCbPrintfA(line, sizeof(line), "[%lu] %s", static_cast<unsigned long>(audio_system), text);
  TraceMessage("Audio Capture", line);
}

// Prints each field of the connection wave format on its own trace line, indented by 27 blanks.
void DumpFormat(ULONG audio_system, const WAVEFORMATEX& w) {
  if (GetLogLevel() == 0) return;
  RecordTrace(audio_system, "Connection Format");
  const struct {
    const char* label;
    ULONG value;
  } rows[] = {
      {"--- nChannels                 ", w.nChannels},     {"--- nSamplesPerSec        ", w.nSamplesPerSec},
      {"--- wBitsPerSample           ", w.wBitsPerSample}, {"--- nBlockAlign               ", w.nBlockAlign},
      {"--- nAvgBytesPerSec      ", w.nAvgBytesPerSec},    {"--- cbSize                   ", w.cbSize},
  };
  for (const auto& row : rows) {
    char line[120];
    RtlStringCbPrintfA(line, sizeof(line), "%27s%s%lu\r\n", "", row.label, static_cast<unsigned long>(row.value));
    TraceLine(line);
  }
}

// Audio system number of the pin's parent filter, or 0 when there is no filter or filter context;
// it only tags traces.
ULONG SystemOfPin(PKSPIN pin) {
  PKSFILTER filter = KsPinGetParentFilter(pin);
  auto* context = filter ? static_cast<AudioFilterContext*>(filter->Context) : nullptr;
  return context ? context->audio_system : 0;
}

// The connection format's checks against the matching range; the first that fails ends with NO_MATCH.
NTSTATUS CheckFormat(PKSPIN pin, const KSDATARANGE* range, bool traced) {
  // The system is looked up only for tracing; the playback pin passes traced false and skips the
  // filter walk.
  const ULONG system = traced ? SystemOfPin(pin) : 0;
  auto deny = [&](const char* reason) {
    if (traced) RecordTrace(system, reason);
    return STATUS_NO_MATCH;
  };
  if (traced) RecordTrace(system, "CRecordPin::DispatchSetFormat Entered");
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  if (f->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return deny("Pin Intersection Denied -- Not WAVEFORMATEX");
  // The size check comes before the cast below: only a format exactly the size of the extensible
  // layout is read as one.
  if (f->FormatSize != sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) return deny("Pin Intersection Denied -- Format Size");
  const auto& format = *reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(f);
  const WAVEFORMATEX& w = format.WaveFormatExt.Format;
  if (traced) DumpFormat(system, w);
  // Only an audio range has the limits to compare with; the wildcard range does not.
  if (!range || range->FormatSize < sizeof(KSDATARANGE_AUDIO)) return deny("Pin Intersection Denied -- Channels");
  const auto& r = *reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  // The channel count must equal the range's maximum exactly, not merely fit under it.
  if (w.nChannels != r.MaximumChannels) return deny("Pin Intersection Denied -- Channels");
  if (w.nSamplesPerSec < r.MinimumSampleFrequency || w.nSamplesPerSec > r.MaximumSampleFrequency)
    return deny("Pin Intersection Denied -- Samples Per Second");
  if (w.wBitsPerSample < r.MinimumBitsPerSample || w.wBitsPerSample > r.MaximumBitsPerSample)
    return deny("Pin Intersection Denied -- Bits Per Sample");
  if (w.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return deny("Pin Intersection Denied -- Format Tag");
  // Block align must be one whole frame: 2 channels of 24 bits give 2 * 24 / 8 = 6 bytes; the
  // product is cut to WORD before the compare.
  if (w.nBlockAlign != static_cast<WORD>(w.nChannels * w.wBitsPerSample / 8))
    return deny("Pin Intersection Denied -- Block Align");
  // At 48000 Hz with 6-byte frames the average must be exactly 288000 bytes per second.
  if (w.nSamplesPerSec * w.nBlockAlign != w.nAvgBytesPerSec)
    return deny("Pin Intersection Denied -- Average Bytes Per Second");
  // 22 is the size of the extensible part that follows WAVEFORMATEX, so any other value is not
  // that layout.
  if (w.cbSize != 22) return deny("Pin Intersection Denied -- Control Block Size");
  // The KS sample size must also equal one frame.
  if (w.nBlockAlign != f->SampleSize) return deny("Pin Intersection Denied -- Sample Size");
  return STATUS_SUCCESS;
}

WAVEFORMATEX ConnectionWave(PKSPIN pin) {
  WAVEFORMATEX w;
  // The WAVEFORMATEX follows straight after the KSDATAFORMAT header; memcpy copies it byte by byte
  // into an aligned local.
  std::memcpy(&w, reinterpret_cast<const UCHAR*>(pin->ConnectionFormat) + sizeof(KSDATAFORMAT), sizeof(w));
  return w;
}

// The pin's own copy of its descriptor and framing, sized for one buffer of `frames` frames.
NTSTATUS SizeFraming(PKSPIN pin, const WAVEFORMATEX& w, ULONG frames) {
  // KsEdit gives the pin its own descriptor first, so the framing pointer edited next belongs to
  // that copy and not to the descriptor other pins share.
  NTSTATUS s = KsEdit(pin, &pin->Descriptor, kEditTag);
  if (!NT_SUCCESS(s)) return s;
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  s = KsEdit(pin, &descriptor->AllocatorFraming, kEditTag);
  if (!NT_SUCCESS(s)) return s;
  KS_FRAMING_ITEM& item = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming)->FramingItem[0];
  const ULONG size = w.nBlockAlign * frames;
  // Frames is the buffer count for about one second plus a thousandth: 48000 Hz stereo 16-bit is
  // 192000 bytes/s, size 4 * 768 = 3072, and 192000 * 1001 / 3072000 gives 62 buffers. A zero size
  // leaves the count 0.
  item.Frames = size ? static_cast<ULONG>(ULONGLONG{w.nAvgBytesPerSec} * 1001 / (ULONGLONG{size} * 1000)) : 0;
  // Physical and framing ranges both pin each buffer to exactly one size.
  item.PhysicalRange = {size, size, 0};
  item.FramingRange.Range = {size, size, 0};
  return STATUS_SUCCESS;
}

// A format change after creation: only in STOP, and then the pin takes it.
template <class Pin>
NTSTATUS TakeFormat(PKSPIN pin, ULONG frames) {
  // Any state but STOP refuses the change, so a transfer never sees its frame size change under
  // it.
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  auto* p = static_cast<Pin*>(pin->Context);
  // With no context yet there is nothing to update, and the change is accepted as is.
  if (!p) return STATUS_SUCCESS;
  p->format = ConnectionWave(pin);
  return SizeFraming(pin, p->format, frames);
}

// Sets or clears the device's entry for a pin under the pin spin lock; a slot held by another pin stays.
void SetEntry(COrx2Device* d, PVOID* slot, PVOID pin, bool set) {
  KIRQL old;
  KeAcquireSpinLock(&d->pin_lock, &old);
  if (set) {
    *slot = pin;
  } else if (*slot == pin) {
    *slot = nullptr;
  }
  KeReleaseSpinLock(&d->pin_lock, old);
}

// The drift between the stream's clock and the card's audio time, in frames; the pin's correction moves
// by what the offset has wandered since the base once that exceeds 100 frames.
LONGLONG DriftStep(PIKSREFERENCECLOCK clock, COrx2Device* d, ULONG rate, LONGLONG* base) {
  const LONGLONG stream = clock->GetTime();
  const auto audio = static_cast<LONGLONG>(GetAudioTime(d));
  // The clock gap becomes frames: a stream clock 50000 units (5 ms) ahead of the audio time at
  // 48000 Hz gives 240.
  const LONGLONG offset = (stream - audio) * static_cast<LONGLONG>(rate) / kUnitsPerSecond;
  // A zero base counts as unset, so the first call adopts its own offset and returns 0.
  if (*base == 0) *base = offset;
  const LONGLONG moved = offset - *base;
  // Base 240 and offset 345 give 105, over the threshold: 105 is returned and 345 becomes the
  // base; 340 would return 0 and keep the base.
  if (moved > kDriftThreshold || moved < -kDriftThreshold) {
    *base = offset;
    return moved;
  }
  return 0;
}

PUCHAR BufferOf(PKSSTREAM_POINTER sp) {
  PMDL mdl = KsStreamPointerGetMdl(sp);
  // A buffer with no MDL, or one that cannot be mapped, yields null, which both Process loops
  // treat as unusable.
  return mdl ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) : nullptr;
}

// applied is signed: 5 adds 5 to total and inserted; -3 takes 3 from total and adds 3 to dropped.
void Count(LONG applied, LONG* total, LONG* inserted, LONG* dropped) {
  *total += applied;
  if (applied > 0) *inserted += applied;
  if (applied < 0) *dropped -= applied;
}

// Advances the leading edge past a finished frame: SUCCESS ends processing at the end of the queue.
NTSTATUS Advance(PKSSTREAM_POINTER leading, bool* more, ULONG system, bool traced) {
  const NTSTATUS s = KsStreamPointerAdvance(leading);
  *more = NT_SUCCESS(s);
  if (NT_SUCCESS(s)) return STATUS_SUCCESS;
  if (traced) RecordTrace(system, "CRecordPin::Process -- Failed to advance leading edge");
  // STATUS_DEVICE_NOT_READY is KsStreamPointerAdvance's result at the end of the queue and counts
  // as success; any other failure leaves the pin pending.
  return s == STATUS_DEVICE_NOT_READY ? STATUS_SUCCESS : STATUS_PENDING;
}

CRecordPin* RecordOf(PKSPIN pin) { return static_cast<CRecordPin*>(pin->Context); }
CPlaybackPin* PlaybackOf(PKSPIN pin) { return static_cast<CPlaybackPin*>(pin->Context); }

// Object-bag callback when the pin goes: drops the device entry, the clock and the engine claim if
// STOP left any, then runs the destructor matching placement new and frees the block.
void FreeRecordPin(PVOID p) {
  auto* r = static_cast<CRecordPin*>(p);
  COrx2Device* d = r->device;
  SetEntry(d, &d->audio_capture_pins[r->audio_system], r, false);
  if (r->clock) r->clock->Release();
  if (r->claimed) ReleaseAudioCapture(d, r->audio_system);
  r->~CRecordPin();
  ExFreePoolWithTag(r, kPinTag);
}

// Same teardown for the playback context, with the playback entry and claim.
void FreePlaybackPin(PVOID p) {
  auto* r = static_cast<CPlaybackPin*>(p);
  COrx2Device* d = r->device;
  SetEntry(d, &d->audio_playback_pins[r->audio_system], r, false);
  if (r->clock) r->clock->Release();
  if (r->claimed) ReleaseAudioPlayback(d, r->audio_system);
  r->~CPlaybackPin();
  ExFreePoolWithTag(r, kPinTag);
}

// Allocates and fills a pin context; it lives in the pin's object bag.
template <class Pin>
NTSTATUS CreateContext(PKSPIN pin, void (*free)(PVOID), Pin** out) {
  PKSFILTER filter = KsPinGetParentFilter(pin);
  auto* filter_context = filter ? static_cast<AudioFilterContext*>(filter->Context) : nullptr;
  if (!filter_context) return STATUS_NO_SUCH_DEVICE;
  // Non-paged memory, as the context is used under spin locks.
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Pin), kPinTag);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroed before placement new, so any member the constructor leaves alone starts at zero.
  RtlZeroMemory(memory, sizeof(Pin));
  auto* p = new (memory) Pin();
  p->pin = pin;
  p->device = filter_context->device;
  p->filter = filter_context;
  p->audio_system = filter_context->audio_system;
  // From here the bag owns the context and frees it with `free`; if adding fails it is still owned
  // here and is destroyed and freed at once.
  NTSTATUS s = KsAddItemToObjectBag(pin->Bag, p, free);
  if (!NT_SUCCESS(s)) {
    p->~Pin();
    ExFreePoolWithTag(p, kPinTag);
    return s;
  }
  // The context is published only once the bag holds it, so a failed create leaves pin->Context
  // untouched.
  pin->Context = p;
  p->format = ConnectionWave(pin);
  *out = p;
  return STATUS_SUCCESS;
}

// With no reference clock the run time stamps start from 0.
LONGLONG ClockTime(PIKSREFERENCECLOCK clock) { return clock ? clock->GetTime() : 0; }

// The pin clock of both pins: the card's audio time.
LONGLONG PinClockCorrelatedTime(PKSPIN pin, PLONGLONG system_time) {
  // Both pins share this clock; the time comes from the card's audio clock, or 0 when the pin has
  // no device.
  COrx2Device* d = DeviceFromKsDevice(KsPinGetDevice(pin));
  if (!d) return 0;
  return AudioClockCorrelatedTime(d, system_time);
}

void PinClockResolution(PKSPIN, KSRESOLUTION* resolution) {
  resolution->Granularity = kClockGranularity;
  resolution->Error = 0;
}

// Timer set and cancel are left null; only correlated time and resolution are provided.
const KSCLOCK_DISPATCH kClockDispatch = {nullptr, nullptr, PinClockCorrelatedTime, PinClockResolution};

}  // namespace

// ---- the capture pin

NTSTATUS CRecordPin::DispatchCreate(PKSPIN pin, PIRP) {
  CRecordPin* r = nullptr;
  NTSTATUS s = CreateContext(pin, FreeRecordPin, &r);
  if (!NT_SUCCESS(s)) return s;
  // Starts the countdown, so the first progress trace comes on the 60th Process call.
  r->trace_countdown = kProcessTraceEvery;
  RecordTrace(r->audio_system, "Record Pin Creation");
  s = SizeFraming(pin, r->format, kCaptureFramesPerBuffer);
  RecordTrace(r->audio_system, "CRecordPin::DispatchCreate Exit");
  return s;
}

NTSTATUS CRecordPin::DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                       const KSATTRIBUTE_LIST*) {
  NTSTATUS s = CheckFormat(pin, range, true);
  // A failed check returns NO_MATCH; with a null old format a passing check ends here, and only a
  // change of an existing format reaches the context and framing.
  if (!NT_SUCCESS(s) || !old_format) return s;
  return TakeFormat<CRecordPin>(pin, kCaptureFramesPerBuffer);
}

NTSTATUS CRecordPin::DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CRecordPin* r = RecordOf(pin);
  COrx2Device* d = r->device;
  char name[32];
  RtlStringCbPrintfA(name, sizeof(name), "Audio Capture [%lu]", static_cast<unsigned long>(r->audio_system));
  TraceStateChange(name, "Capture", to, from);
  switch (to) {
    // STOP undoes ACQUIRE and RUN: the clock reference, the device entry and the engine claim go,
    // each only if held.
    case KSSTATE_STOP:
      if (r->clock) r->clock->Release();
      r->clock = nullptr;
      SetEntry(d, &d->audio_capture_pins[r->audio_system], r, false);
      if (r->claimed) ReleaseAudioCapture(d, r->audio_system);
      r->claimed = false;
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      // Only the step up from STOP claims the engine; coming down from PAUSE keeps the claim
      // already held.
      if (from != KSSTATE_STOP) return STATUS_SUCCESS;
      // The device must be started and this system's capture claim must succeed; if either fails,
      // the state is refused.
      if (!d->IsStarted() || !ClaimAudioCapture(d, r->audio_system)) return STATUS_UNSUCCESSFUL;
      r->claimed = true;
      // A pin without a reference clock still runs, stamping no presentation times.
      if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &r->clock))) r->clock = nullptr;
      RecordTrace(r->audio_system, r->clock ? "CRecordPin::Clock available" : "CRecordPin::Clock is NULL");
      SetAudioCapturePinConnected(d, 1);
      TraceLine("ZT_SetAudioCapturePinConnected(1)\r\n");
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      // Only leaving RUN stops the engine; PAUSE reached from ACQUIRE has nothing running.
      if (from == KSSTATE_RUN) StopAudioCapture(d);
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      // The entry is set before the engine starts and removed again if it does not start.
      SetEntry(d, &d->audio_capture_pins[r->audio_system], r, true);
      // The sample count at run is both the base of Position and the ring position of the first
      // frame read.
      r->capture_count_at_run = GetCaptureSampleCount(d);
      if (StartAudioCapture(d, r->audio_system) == 0) {
        // Engine 3 stayed with a user transfer: the pin stays paused.
        SetEntry(d, &d->audio_capture_pins[r->audio_system], r, false);
        return STATUS_DEVICE_BUSY;
      }
      r->reference_time_at_run = ClockTime(r->clock);
      r->audio_time_at_run = GetAudioTime(d);
      r->ring_position = r->capture_count_at_run;
      r->frames_delivered = 0;
      // Frames of leading silence: 48000 Hz with an audio_record_delay of 50 gives 48000 * 50 /
      // 1000 = 2400.
      r->delay_frames = ULONGLONG{r->format.nSamplesPerSec} * d->audio_record_delay / 1000;
      r->drift_base = 0;
      r->correction = r->total_applied = r->frames_inserted = r->frames_dropped = 0;
      r->last_left = r->last_right = 0;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CRecordPin::Process(PKSPIN pin) {
  CRecordPin* r = RecordOf(pin);
  COrx2Device* d = r->device;
  const ULONG system = r->audio_system;
  ++r->process_count;
  // Every 60th call logs the time and frames since the last such log, then resets both marks even
  // with logging off.
  if (--r->trace_countdown == 0) {
    r->trace_countdown = kProcessTraceEvery;
    r->counter_now = KeQueryPerformanceCounter(nullptr).QuadPart;
    if (GetLogLevel() != 0) {
      char since[kTimeFieldSize], text[160];
      FormatSeconds(since, sizeof(since), 13, static_cast<ULONGLONG>(r->counter_now - r->counter_at_last_trace));
      RtlStringCbPrintfA(text, sizeof(text), "Record Pin Process Entered %s %lu %llu %llu", since,
                         static_cast<unsigned long>(r->process_count),
                         static_cast<unsigned long long>(r->frames_transferred),
                         static_cast<unsigned long long>(r->frames_transferred - r->frames_at_last_trace));
      RecordTrace(system, text);
    }
    r->counter_at_last_trace = r->counter_now;
    r->frames_at_last_trace = r->frames_transferred;
  }
  // The leading edge comes locked; each path below either advances it or unlocks it before
  // returning PENDING.
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!leading) {
    RecordTrace(system, "CRecordPin::Process -- Failed to get leading edge");
    return STATUS_SUCCESS;
  }
  const ULONG block = r->format.nBlockAlign;
  const ULONG rate = r->format.nSamplesPerSec;
  for (bool more = true; more;) {
    PKSSTREAM_HEADER h = leading->StreamHeader;
    PUCHAR buffer = block ? BufferOf(leading) : nullptr;
    // An unmapped buffer, a frame smaller than one block or a zero rate gets an empty header, and
    // the loop moves to the next frame.
    if (!buffer || h->FrameExtent < block || rate == 0) {
      RecordTrace(system, "CRecordPin::Process -- Frame too small or invalid buffer");
      h->Duration = 0;
      h->PresentationTime.Time = 0;
      h->OptionsFlags = 0;
      h->DataUsed = 0;
      const NTSTATUS s = Advance(leading, &more, system, true);
      if (!more) return s;
      continue;
    }
    if (r->clock) {
      // The drift moved since the base adds to the correction that the transfer below spreads.
      r->correction += static_cast<LONG>(DriftStep(r->clock, d, rate, &r->drift_base));
      h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
      // The stamp counts frames already given out: 4800 frames at 48000 Hz are 1000000 units (100
      // ms) after the reference time at run.
      h->PresentationTime.Time =
          static_cast<LONGLONG>(r->frames_delivered * kUnitsPerSecond / rate) + r->reference_time_at_run;
    } else {
      h->OptionsFlags = 0;
      h->PresentationTime.Time = 0;
    }
    h->DataUsed = 0;
    h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
    // Capacity is whole frames, at most 8192: a 3072-byte frame with 4-byte blocks holds 768
    // frames, 3072 bytes.
    const ULONG capacity = std::min(h->FrameExtent / block, kMaxTransferFrames) * block;
    ULONGLONG zero_frames = 0;
    if (r->frames_delivered < r->delay_frames) {
      // The record delay: the stream starts with silence.
      const ULONG bytes =
          static_cast<ULONG>(std::min<ULONGLONG>(block * (r->delay_frames - r->frames_delivered), capacity));
      RtlZeroMemory(buffer, bytes);
      zero_frames = bytes / block;
      r->frames_delivered += zero_frames;
      h->DataUsed = bytes;
    }
    bool failed = false;
    // Ring data goes into whatever room is left after any silence.
    if (capacity > h->DataUsed) {
      ULONG frames = 0;
      LONG applied = 0;
      if (TransferAudioBufferData(d, &r->ring_position, buffer + h->DataUsed, capacity - h->DataUsed,
                                  r->format.wBitsPerSample / 8, &frames, r->correction, &applied, &r->last_left,
                                  &r->last_right, system, AudioDirection::kCapture)) {
        h->DataUsed += block * frames;
        r->frames_delivered += frames;
        // The part of the correction that the transfer applied is taken off; the rest stays for
        // later buffers.
        r->correction -= applied;
        Count(applied, &r->total_applied, &r->frames_inserted, &r->frames_dropped);
        r->frames_transferred += frames;
      } else {
        // The silence counted above is taken back, so the retry writes the same zeros again.
        r->frames_delivered -= zero_frames;
        failed = true;
      }
    }
    // Duration of the filled frames: 768 frames at 48000 Hz are 160000 units (16 ms).
    h->Duration = static_cast<LONGLONG>(ULONGLONG{h->DataUsed / block} * kUnitsPerSecond / rate);
    h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (failed) {
      // The ring does not hold the frames yet: the engine's DPC asks again.
      KsStreamPointerUnlock(leading, FALSE);
      return STATUS_PENDING;
    }
    // A buffer that got nothing is kept and retried rather than sent on empty.
    if (h->DataUsed == 0) {
      KsStreamPointerUnlock(leading, FALSE);
      RecordTrace(system, "CRecordPin:: Stream Pointer unlocked due to zero length");
      return STATUS_PENDING;
    }
    const NTSTATUS s = Advance(leading, &more, system, true);
    if (!more) return s;
  }
  return STATUS_SUCCESS;
}

// Ring samples since run plus the record delay, adjusted by the applied correction: 48000 elapsed
// with 30 frames dropped (total -30) give 47970; a drop larger than elapsed gives 0.
KSAUDIO_POSITION CRecordPin::Position() {
  const LONGLONG t = total_applied;
  const ULONGLONG elapsed = GetCaptureSampleCount(device) + delay_frames - capture_count_at_run;
  ULONGLONG frames;
  if (t > 0) {
    frames = elapsed + static_cast<ULONGLONG>(t);
  } else {
    const auto magnitude = static_cast<ULONGLONG>(-t);
    frames = elapsed <= magnitude ? 0 : elapsed - magnitude;
  }
  KSAUDIO_POSITION p;
  p.PlayOffset = frames * format.nBlockAlign;
  // The write offset is always one frame past the play offset.
  p.WriteOffset = p.PlayOffset + format.nBlockAlign;
  return p;
}

// ---- the playback pin

NTSTATUS CPlaybackPin::DispatchCreate(PKSPIN pin, PIRP) {
  CPlaybackPin* p = nullptr;
  NTSTATUS s = CreateContext(pin, FreePlaybackPin, &p);
  if (!NT_SUCCESS(s)) return s;
  return SizeFraming(pin, p->format, kPlaybackFramesPerBuffer);
}

NTSTATUS CPlaybackPin::DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM,
                                         const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  // The same format checks as capture, without traces.
  NTSTATUS s = CheckFormat(pin, range, false);
  if (!NT_SUCCESS(s) || !old_format) return s;
  return TakeFormat<CPlaybackPin>(pin, kPlaybackFramesPerBuffer);
}

NTSTATUS CPlaybackPin::DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CPlaybackPin* p = PlaybackOf(pin);
  COrx2Device* d = p->device;
  switch (to) {
    case KSSTATE_STOP:
      if (p->clock) p->clock->Release();
      p->clock = nullptr;
      SetEntry(d, &d->audio_playback_pins[p->audio_system], p, false);
      if (p->claimed) ReleaseAudioPlayback(d, p->audio_system);
      p->claimed = false;
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      // As for capture, only the step up from STOP claims the playback engine.
      if (from != KSSTATE_STOP) return STATUS_SUCCESS;
      if (!d->IsStarted() || !ClaimAudioPlayback(d, p->audio_system)) return STATUS_UNSUCCESSFUL;
      p->claimed = true;
      if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &p->clock))) p->clock = nullptr;
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      // The engine stops with the pin's ring position and last samples handed over.
      if (from == KSSTATE_RUN) StopAudioPlayback(d, p->audio_system, p->ring_position, p->last_left, p->last_right);
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      KIRQL old;
      KeAcquireSpinLock(&d->playback_delay_lock, &old);
      const LONG delay_ms = d->audio_playback_delay;
      KeReleaseSpinLock(&d->playback_delay_lock, old);
      // Position, counters and the delay change start clean before the pin can be reached.
      p->playback_count_at_run = GetPlaybackSampleCount(d);
      // 40 ms at 48000 Hz give 1920 frames; a zero or negative delay gives none.
      p->delay_frames = delay_ms > 0 ? ULONGLONG{p->format.nSamplesPerSec} * static_cast<ULONG>(delay_ms) / 1000 : 0;
      // The first frame written lands that many frames past the current playback count.
      p->ring_position = p->playback_count_at_run + p->delay_frames;
      p->frames_transferred = 0;
      p->drift_base = 0;
      p->correction = p->total_applied = p->frames_inserted = p->frames_dropped = 0;
      p->last_left = p->last_right = 0;
      p->dma_started = 0;
      p->frame_consumed = 0;
      p->partial_header = nullptr;
      // Delay changes queued before this run are dropped.
      InterlockedExchange(&p->pending_delay_ms, 0);
      p->reported_offset = 0;
      // A busy engine refuses RUN before the pin is entered in the device's table.
      if (StartAudioPlayback(d, p->audio_system, p->ring_position) == 0) return STATUS_DEVICE_BUSY;
      SetEntry(d, &d->audio_playback_pins[p->audio_system], p, true);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CPlaybackPin::Process(PKSPIN pin) {
  CPlaybackPin* p = PlaybackOf(pin);
  COrx2Device* d = p->device;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!leading) return STATUS_SUCCESS;
  const ULONG block = p->format.nBlockAlign;
  const ULONG rate = p->format.nSamplesPerSec;
  for (bool more = true; more;) {
    PKSSTREAM_HEADER h = leading->StreamHeader;
    // A flush may have taken the frame that was partly moved.
    if (h != p->partial_header) p->frame_consumed = 0;
    p->partial_header = h;
    PUCHAR buffer = block ? BufferOf(leading) : nullptr;
    // Only whole frames within the extent move: DataUsed 4098 with 4-byte frames gives 4096.
    const ULONG used = std::min(h->DataUsed, h->FrameExtent) / (block ? block : 1) * block;
    // A frame with no mapped buffer, no usable format or no unmoved bytes goes straight to the
    // advance below.
    if (buffer && block && rate && used > p->frame_consumed) {
      // Drift enters the correction with the opposite sign to capture.
      if (p->clock) p->correction -= static_cast<LONG>(DriftStep(p->clock, d, rate, &p->drift_base));
      // Changes queued by AudioPlaybackPinAddDelay are taken and cleared in one exchange.
      const LONG change = InterlockedExchange(&p->pending_delay_ms, 0);
      if (change != 0) {
        const LONG f = static_cast<LONG>(static_cast<LONGLONG>(rate) * change / 1000);
        if (change < 0) {
          // A cut moves the ring position forward at once: -10 ms at 48000 Hz gives f = -480, so
          // the position moves 480 frames on and reported_offset drops by 480.
          p->ring_position += static_cast<ULONG>(-f);
          p->reported_offset += f;
        } else {
          // An increase enters the correction only down to -200: at correction 0, 10 ms (480
          // frames) takes 200, and the other 280 return as 280 * 1000 / 48000 = 5 ms for a later
          // call; at -200 nothing is taken.
          const LONG t = p->correction <= -kDelayCorrectionRoom ? 0 : std::min(f, p->correction + kDelayCorrectionRoom);
          p->correction -= t;
          InterlockedAdd(&p->pending_delay_ms, static_cast<LONG>(static_cast<LONGLONG>(f - t) * 1000 / rate));
        }
      }
      ULONG frames = 0;
      LONG applied = 0;
      // Each transfer moves at most 8192 frames; a larger buffer goes in parts through the
      // continue below.
      const ULONG part = std::min(used - p->frame_consumed, kMaxTransferFrames * block);
      // On failure frame_consumed and the counters stay as they were, so the same part is tried
      // again.
      if (!TransferAudioBufferData(d, &p->ring_position, buffer + p->frame_consumed, part, p->format.wBitsPerSample / 8,
                                   &frames, p->correction, &applied, &p->last_left, &p->last_right, p->audio_system,
                                   AudioDirection::kPlayback)) {
        // No room prepared in the ring yet: the engine's DPC asks again.
        KsStreamPointerUnlock(leading, FALSE);
        return STATUS_PENDING;
      }
      p->frame_consumed += part;
      p->frames_transferred += frames;
      p->correction -= applied;
      Count(applied, &p->total_applied, &p->frames_inserted, &p->frames_dropped);
      // DMA starts once, after 1920 frames (40 ms) have gone into the ring.
      if (!p->dma_started && p->frames_transferred >= kPlaybackDmaStartFrames) {
        p->dma_started = 1;
        StartPlaybackDma(d);
      }
      if (p->frame_consumed < used) continue;  // the rest of a large buffer
    }
    // A finished or unusable frame is done, so the partial state clears before the edge moves on.
    p->frame_consumed = 0;
    p->partial_header = nullptr;
    const NTSTATUS s = Advance(leading, &more, p->audio_system, false);
    if (!more) return s;
  }
  return STATUS_SUCCESS;
}

KSAUDIO_POSITION CPlaybackPin::Position() {
  const LONGLONG t = total_applied;
  // Frames since run, less the delay lead and any inserted frames, or plus dropped ones: 50000
  // elapsed with 1920 delay frames and no correction give 48080; results below zero become 0.
  const ULONGLONG elapsed = GetPlaybackSampleCount(device) - playback_count_at_run;
  ULONGLONG frames;
  if (t > 0) {
    const ULONGLONG skip = static_cast<ULONGLONG>(t) + delay_frames;
    frames = elapsed <= skip ? 0 : elapsed - skip;
  } else {
    const ULONGLONG ahead = elapsed + static_cast<ULONGLONG>(-t);
    frames = ahead <= delay_frames ? 0 : ahead - delay_frames;
  }
  // reported_offset from delay cuts lowers the position; a lowering larger than the position gives
  // 0.
  if (reported_offset < 0 && static_cast<ULONGLONG>(-reported_offset) > frames) {
    frames = 0;
  } else {
    frames += static_cast<ULONGLONG>(reported_offset);
  }
  KSAUDIO_POSITION position;
  position.PlayOffset = frames * format.nBlockAlign;
  position.WriteOffset = position.PlayOffset + format.nBlockAlign;
  return position;
}

// ---- the device's side

void AudioPinWake(PVOID pin, bool capture) {
  // The direction says which context type the untyped pointer holds.
  PKSPIN ks = capture ? static_cast<CRecordPin*>(pin)->pin : static_cast<CPlaybackPin*>(pin)->pin;
  // TRUE asks KS to run processing asynchronously rather than within this call.
  KsPinAttemptProcessing(ks, TRUE);
}

void AudioPlaybackPinAddDelay(PVOID pin, LONG ms) {
  // A null pin ignores the change; the next Process call with frames to move applies it.
  if (pin) InterlockedAdd(&static_cast<CPlaybackPin*>(pin)->pending_delay_ms, ms);
}

NTSTATUS GetAudioPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
  irp->IoStatus.Information = 0;
  PKSPIN pin = KsGetPinFromIrp(irp);
  // Only a pin with a context answers; the pin id picks capture or playback.
  if (!pin || !pin->Context) return STATUS_NO_SUCH_DEVICE;
  const KSAUDIO_POSITION position =
      pin->Id == kAudioCapturePinId ? RecordOf(pin)->Position() : PlaybackOf(pin)->Position();
  std::memcpy(data, &position, sizeof(position));
  irp->IoStatus.Information = sizeof(position);
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH* RecordPinDispatch() {
  // Both tables are function statics built once, and both share one clock dispatch.
  static const KSPIN_DISPATCH dispatch = {.Create = CRecordPin::DispatchCreate,
                                          .Process = CRecordPin::Process,
                                          .SetDataFormat = CRecordPin::DispatchSetFormat,
                                          .SetDeviceState = CRecordPin::DispatchSetState,
                                          .Clock = &kClockDispatch};
  return &dispatch;
}

const KSPIN_DISPATCH* PlaybackPinDispatch() {
  static const KSPIN_DISPATCH dispatch = {.Create = CPlaybackPin::DispatchCreate,
                                          .Process = CPlaybackPin::Process,
                                          .SetDataFormat = CPlaybackPin::DispatchSetFormat,
                                          .SetDeviceState = CPlaybackPin::DispatchSetState,
                                          .Clock = &kClockDispatch};
  return &dispatch;
}
