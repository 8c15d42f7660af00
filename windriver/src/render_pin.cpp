// The video render pin: the client's frames into ring 0 (stores 0-14, DMA engine 1) of channel 1's
// output, numbered from their presentation times and kept on the reference clock by dropping and holding
// frames; a single prerolled frame in PAUSE; single frames on request with an event for each.
#include <new>

#include "devlib/Registers.h"
#include "windriver/driver_log.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"
#include "windriver/property_server.h"
#include "windriver/registers.h"
#include "windriver/stream_dma.h"
#include "windriver/trace.h"
#include "windriver/video_pins.h"

namespace {

// Values held by state; this file compares them only for equality, never by order.
constexpr LONG kStopped = 0, kAcquired = 1, kPaused = 2, kRunning = 6;
constexpr LONGLONG kTimerPeriod = -5000000;  // 0.5 s, relative
// One second in the clock's 100 ns units; beyond it, a non-strict pin stops correcting drift.
constexpr LONGLONG kOneSecond = 10000000;
// Net count of danger-zone frames at which UpdateAntiJitter flips the phase.
constexpr ULONG kDangerLimit = 16;

CRenderPin* RenderOf(PKSPIN pin) { return static_cast<CRenderPin*>(pin->Context); }

// Widens a value to long long for the %lld log arguments.
long long Wide(LONGLONG v) { return v; }

// Takes the low 32 bits of a pointer for the %X log arguments.
unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// A no-op routine: when it is passed to Synchronized, only the serialisation around the call has
// any effect.
BOOLEAN Nothing(PVOID) { return TRUE; }

// Object-bag free callback, also called directly when adding to the bag fails. The pin is
// unregistered first so the device stops reaching it. State is set to stopped before the timer
// work so that RenderTimerDpc no longer re-arms.
void FreeRenderPin(PVOID p) {
  auto* r = static_cast<CRenderPin*>(p);
  COrx2Device* d = r->device;
  UnregisterVideoPin(d, &d->video_render_pin, r);
  r->state = kStopped;
  // No timer, DPC or interrupt may touch the pin after this.
  KeCancelTimer(&r->timer);
  Synchronized(d, Nothing, nullptr);
  KeFlushQueuedDpcs();
  // Cancels once more after the flush, so a timer set by a DPC that ran before it is not left
  // pending.
  KeCancelTimer(&r->timer);
  if (r->clock) r->clock->Release();
  r->~CRenderPin();
  ExFreePoolWithTag(r, kPinTag);
}

// Picks the channel frame buffer format code for the client's compression; a compression not
// listed keeps current. The 640 by 360 test compares signed values, so a top-down frame with
// height -360 gets 1.
ULONG FormatOfCompression(const KS_BITMAPINFOHEADER& b, ULONG current) {
  switch (b.biCompression) {
    case kFourccUYVY: return b.biWidth == 640 && b.biHeight == 360 ? 10 : 1;
    case KS_BI_RGB: return 2;
    case kFourccYUY2: return 5;
    case kFourccV210: return 0;
    default: return current;
  }
}

}  // namespace

// ---- creation and format

NTSTATUS CRenderPin::DispatchCreate(PKSPIN pin, PIRP) {
  pin->StreamHeaderSize = kPinStreamHeaderSize;
  COrx2Device* d = DeviceFromKsDevice(KsPinGetDevice(pin));
  if (!d) return STATUS_NO_SUCH_DEVICE;
  // Non-paged, since the pin is used from the timer DPC and under spin locks.
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CRenderPin), kPinTag);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing before placement new leaves any member the constructor does not set at zero.
  RtlZeroMemory(memory, sizeof(CRenderPin));
  auto* r = new (memory) CRenderPin();
  r->pin = pin;
  r->device = d;
  KeInitializeSpinLock(&r->offset_lock);
  KeInitializeSpinLock(&r->completion_lock);
  KeInitializeSpinLock(&r->clone_lock);
  // The DPC context is the pin itself, as RenderTimerDpc expects.
  KeInitializeDpc(&r->timer_dpc, RenderTimerDpc, r);
  KeInitializeTimer(&r->timer);
  r->resources.kind = kPinRenderChannel1;
  // -1 marks that no presentation time has been taken as the numbering origin yet; Process checks
  // for it.
  r->first_presentation_time = -1;
  // From here the bag owns r and frees it with the pin. If adding fails, r is freed at once,
  // before Context points at it.
  NTSTATUS s = KsAddItemToObjectBag(pin->Bag, r, FreeRenderPin);
  if (!NT_SUCCESS(s)) {
    FreeRenderPin(r);
    return s;
  }
  pin->Context = r;
  // On failure r stays in the bag and is freed with the pin.
  if (!NT_SUCCESS(CopyPinFormat(pin, &r->format))) return STATUS_INSUFFICIENT_RESOURCES;
  return SetPinFraming(pin, r->format->bmiHeader.biSizeImage);
}

NTSTATUS CRenderPin::DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM,
                                       const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  const bool videoinfo = f->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // Only the VIDEOINFO specifier or GUID_NULL_VALUE passes, and the format must hold at least a
  // full video info header before v is read.
  if ((!videoinfo && f->Specifier != GUID_NULL_VALUE) || f->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
    return STATUS_NO_MATCH;
  const KS_VIDEOINFOHEADER& v = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f)->VideoInfoHeader;
  const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
  DumpVideoFormat(v);
  const KS_BITMAPINFOHEADER& b = v.bmiHeader;
  // The sum is widened to 64 bits so that a large biSize cannot wrap it below FormatSize.
  if (b.biSize >= 0xFFFFFFD0 || f->FormatSize < static_cast<ULONGLONG>(b.biSize) + 112) {
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: biSize misMatch.\r\n");
    return STATUS_INVALID_PARAMETER;
  }
  // Both frame interval limits are inclusive.
  if (v.AvgTimePerFrame < r.ConfigCaps.MinFrameInterval || v.AvgTimePerFrame > r.ConfigCaps.MaxFrameInterval) {
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: Frame Interval (out of range) %d (100nS units).\r\n",
              static_cast<int>(v.AvgTimePerFrame));
    return STATUS_NO_MATCH;
  }
  if (videoinfo && (v.rcTarget.right != v.rcTarget.left || v.rcTarget.bottom != v.rcTarget.top))
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: empty rcTarget\r\n");
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
  // Magnitudes are compared, so the negative height of a top-down image passes the same range as a
  // positive one.
  const LONG w = Absolute(b.biWidth), h = Absolute(b.biHeight);
  if (w < Absolute(caps.MinOutputSize.cx) || w > Absolute(caps.MaxOutputSize.cx) ||
      h < Absolute(caps.MinOutputSize.cy) || h > Absolute(caps.MaxOutputSize.cy)) {
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: Output Size out of range\r\n");
    return STATUS_NO_MATCH;
  }
  if (b.biCompression != r.VideoInfoHeader.bmiHeader.biCompression) {
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: Compression type mismatch\r\n");
    return STATUS_NO_MATCH;
  }
  // biSizeImage may exceed the computed image size but must not fall short of it.
  if (b.biSizeImage < VideoImageSize(b)) {
    DriverLog(kLogLevel1, kLogPrefixRenderPin, "DispatchSetFormat: biSizeImage mismatch\r\n");
    return STATUS_INVALID_PARAMETER;
  }
  DriverLog(kLogLevel1, kLogPrefixRenderPin, "CRenderPin::DispatchSetFormat: Accepted\r\n");
  // Without an old format this is the initial format at creation, which DispatchCreate copies
  // itself.
  if (!old_format) return STATUS_SUCCESS;
  // A format change is refused while running; in other states the copy and the framing are redone.
  if (pin->DeviceState == KSSTATE_RUN) return STATUS_INVALID_DEVICE_STATE;
  CRenderPin* rp = RenderOf(pin);
  if (!NT_SUCCESS(CopyPinFormat(pin, &rp->format))) return STATUS_INSUFFICIENT_RESOURCES;
  return SetPinFraming(pin, rp->format->bmiHeader.biSizeImage);
}

// ---- states

void CRenderPin::ArmTimer() {
  // Once stopped, no new timer is set. KeSetTimer replaces any due time already set, so the timer
  // fires once per period.
  if (state == kStopped) return;
  LARGE_INTEGER due;
  due.QuadPart = kTimerPeriod;
  KeSetTimer(&timer, due, &timer_dpc);
}

void CRenderPin::RenderTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<CRenderPin*>(context);
  // Once stopping, the timer is not set again.
  if (r->state == kStopped) return;
  // Re-armed before processing, so as long as the pin is not stopped the DPC requests a processing
  // attempt every half second.
  r->ArmTimer();
  KsPinAttemptProcessing(r->pin, TRUE);
}

NTSTATUS CRenderPin::DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  TraceStateChange("Video Render", "Render", to, from);
  CRenderPin* r = RenderOf(pin);
  COrx2Device* d = r->device;
  const LONGLONG t = r->format->AvgTimePerFrame;
  switch (to) {
    case KSSTATE_STOP:
      // state is set first so that a DPC running now sees it and stops re-arming.
      r->state = kStopped;
      KeCancelTimer(&r->timer);
      // A timer DPC already running finishes before the timer is cancelled for good.
      KeFlushQueuedDpcs();
      KeCancelTimer(&r->timer);
      WaitForRingSpace(d, kRingCh1Output, t);
      r->RetireTransfers();
      if (r->clock) r->clock->Release();
      r->clock = nullptr;
      // The ring stops only after the transfers are retired, and before the pin is unregistered
      // and its reservation released.
      StopRing(d, kRingCh1Output);
      UnregisterVideoPin(d, &d->video_render_pin, r);
      ReleasePinResources(d, &r->resources);
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE: {
      if (from != KSSTATE_STOP) {
        r->state = kAcquired;
        // Clones are not released in ACQUIRE: what is in flight goes back now rather than never.
        r->RetireTransfers();
        return STATUS_SUCCESS;
      }
      // From STOP the device must be started and the pin's ring and engine reserved. If the
      // reservation fails, taken is cleared and state stays stopped.
      if (!d->IsStarted()) return STATUS_UNSUCCESSFUL;
      if (!TakePinResources(d, &r->resources)) {
        r->resources.taken = 0;
        return STATUS_UNSUCCESSFUL;
      }
      r->state = kAcquired;
      // Whole-register writes under the spin lock, then bit 0 of channel 1's control register is
      // cleared.
      WriteVidProcControlReg(d, 5);
      WriteVidProcXptControlReg(d, 0);
      WriteMixerCoefficientReg(d, 0x10000);
      SetCh1CaptureMode(d, 0);
      // The first frame after PAUSE goes to the preroll ring, which is started when leaving
      // ACQUIRE.
      r->preroll = 1;
      // An unknown compression keeps the format already stored for channel 0.
      d->channel_frame_buffer_format[0] = FormatOfCompression(r->format->bmiHeader, d->channel_frame_buffer_format[0]);
      DriverLog(kLogLevel1, kLogPrefixRenderPin,
                "Playing stream at AvgTimePerFrame: %u (100 nS units), in Pixel Format %04X\r\n",
                static_cast<ULONG>(t), r->format->bmiHeader.biCompression);
      // Without a reference clock, Process numbers frames and applies no drift correction.
      if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &r->clock))) r->clock = nullptr;
      return STATUS_SUCCESS;
    }
    case KSSTATE_PAUSE:
      r->state = kPaused;
      // Fresh indexes only once no transfer is left that a completion could match to them.
      if (from != KSSTATE_RUN) {
        r->RetireTransfers();
        // The dropped count restarts only when the pause does not come from RUN.
        InterlockedExchange64(&r->dropped_frames, 0);
      }
      // Numbering restarts in every PAUSE: the next frame is first again and may set the time
      // origin and the clock baseline.
      r->first_presentation_time = -1;
      r->frames_processed = 0;
      r->last_frame_number = 0;
      r->frame_offset = 0;
      r->log_countdown = 0;
      // Frames start half a period off the theoretical boundaries.
      r->anti_jitter_phase = t / 2;
      r->danger_count = 0;
      if (from == KSSTATE_ACQUIRE) {
        // On leaving ACQUIRE the reserved ring is stopped, and the preroll ring, stores 0-1 on
        // engine 1, takes the preroll frame; the processing attempt asks for that frame at once.
        StopRing(d, r->resources.ring);
        StartOutputRing(d, kRingCh1Output, 0, 1, 1, kFrameRingPlayback);
        RegisterVideoPin(d, &d->video_render_pin, r);
        KsPinAttemptProcessing(pin, TRUE);
      }
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      KIRQL old;
      // state and preroll change together under the completion lock, which ReleaseClones holds
      // while it reads both.
      KeAcquireSpinLock(&r->completion_lock, &old);
      r->state = kRunning;
      r->preroll = 0;
      KeReleaseSpinLock(&r->completion_lock, old);
      // Transfers still queued (a preroll, or frames of the run before) hold stores of the ring about to
      // start again: the one it starts on among them, the output would never move.
      if (r->producer != r->consumer) r->RetireTransfers();
      // The run ring uses the reserved first store, last store and engine.
      r->StartRunRing();
      RegisterVideoPin(d, &d->video_render_pin, r);
      KsPinAttemptProcessing(pin, TRUE);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

void CRenderPin::StartRunRing() {
  const PinReservation& res = resources;
  StopRing(device, res.ring);
  // A set render_control selects the output start; otherwise the same stores start as an input
  // ring.
  if (device->render_control) {
    StartOutputRing(device, res.ring, static_cast<LONG>(res.first_frame), static_cast<LONG>(res.last_frame),
                    static_cast<LONG>(res.engine), kFrameRingPlayback);
  } else {
    StartInputRing(device, res.ring, static_cast<LONG>(res.first_frame), static_cast<LONG>(res.last_frame),
                   static_cast<LONG>(res.engine), kFrameRingPlayback);
  }
}

void CRenderPin::DispatchReset(PKSPIN pin) {
  CRenderPin* r = RenderOf(pin);
  COrx2Device* d = r->device;
  // In STOP the pin holds no ring or engine: the ones it would restart may be another pin's, playing.
  if (r->state == kStopped) {
    // Only the preroll flag is reset, so the next PAUSE prerolls again.
    r->preroll = 1;
    return;
  }
  WaitForRingSpace(d, kRingCh1Output, r->format->AvgTimePerFrame);
  // Back to the preroll ring under the completion lock: a preroll ending in the DPC meanwhile (which stops
  // the ring) ends wholly before.
  RetireInFlight(d, kRingCh1Output, &r->completion_lock, &r->pending_completions, [r, d] {
    r->ReleaseAllClones();
    StopRing(d, kRingCh1Output);
    StartOutputRing(d, kRingCh1Output, 0, 1, 1, kFrameRingPlayback);
    r->preroll = 1;
  });
  // The clock is dropped, and Process corrects no drift until the pin passes through ACQUIRE from
  // STOP again.
  if (r->clock) r->clock->Release();
  r->clock = nullptr;
  // FALSE requests processing synchronously. The timer is cancelled afterwards, and the next
  // Process call in RUN re-arms it.
  KsPinAttemptProcessing(pin, FALSE);
  KeCancelTimer(&r->timer);
}

bool CRenderPin::AdjustPlaybackDelay(LONG delta) {
  // Without a clock there is no drift to steer, and a zero delta changes nothing; both cases
  // return false.
  if (!clock || delta == 0) return false;
  KIRQL old;
  KeAcquireSpinLock(&offset_lock, &old);
  // Lowering frame_offset by delta raises the next drift by delta, so a positive delta repeats
  // frames and a negative one discards them. delay_changed makes Process act even below the
  // three-frame threshold. Example: delta 2 turns a drift of 0 into 2, which is held as two
  // repeats.
  frame_offset -= delta;
  delay_changed = 1;
  KeReleaseSpinLock(&offset_lock, old);
  return true;
}

// ---- frames

void CRenderPin::UpdateAntiJitter(LONGLONG d) {
  const LONGLONG t = format->AvgTimePerFrame;
  // d is the distance from the nearest frame boundary, and less than an eighth of a period counts
  // as danger. With t = 400000, a distance under 50000 raises the count, and any other distance
  // lowers it toward zero.
  if (d < t / 8) {
    danger_count += 1;
    DriverLog(kLogLevel2, kLogPrefixRenderPin, "One more frame in danger zone. Total count is: %u\r\n", danger_count);
  } else if (danger_count > 0) {
    danger_count -= 1;
    DriverLog(kLogLevel2, kLogPrefixRenderPin,
              "One frame out of danger zone while count was not 0. Current count is now: %u\r\n", danger_count);
  }
  // When the count reaches 16 it resets, and the phase flips between 0 and half a period, which
  // moves the boundaries relative to where the timestamps land.
  if (danger_count == kDangerLimit) {
    danger_count = 0;
    if (anti_jitter_phase != 0) {
      anti_jitter_phase = 0;
      DriverLog(kLogLevel1, kLogPrefixRenderPin,
                "Changed Anti-Jitter phase polarity. Currently aligned on theoritical frame boundaries! (phase=0)\r\n");
    } else {
      anti_jitter_phase = t / 2;
      DriverLog(kLogLevel1, kLogPrefixRenderPin,
                "Changed Anti-Jitter phase polarity. Currently centered around theoritical frame boundaries! "
                "(phase=1/2 period)\r\n");
    }
  }
}

NTSTATUS CRenderPin::Process(PKSPIN pin) {
  CRenderPin* r = RenderOf(pin);
  COrx2Device* d = r->device;
  const LONGLONG t = r->format->AvgTimePerFrame;
  const ULONG image = r->format->bmiHeader.biSizeImage;
  // In PAUSE, once the preroll frame has been taken, nothing more is queued: the timer is stopped
  // and the frame stays pending.
  if (pin->DeviceState == KSSTATE_PAUSE && !r->preroll) {
    KeCancelTimer(&r->timer);
    return STATUS_PENDING;
  }
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading)
    DriverLog(kLogLevel3, kLogPrefixRenderPin, "Got LeadingEdge. StreamHeader is at %0X.\r\n",
              Low32(leading->StreamHeader));
  // In RUN every call re-arms the timer, so a frame that cannot be queued now is retried later.
  if (pin->DeviceState == KSSTATE_RUN) r->ArmTimer();
  // No frame, or a frame interval that is not positive, ends the call with success.
  if (!leading || t <= 0) return STATUS_SUCCESS;

  // The result of advancing the leading edge past a frame: go on, or return with this status.
  auto advance = [&](bool* go_on) {
    const NTSTATUS s = KsStreamPointerAdvance(leading);
    *go_on = NT_SUCCESS(s);
    if (!*go_on) DriverLog(kLogLevel2, kLogPrefixRenderPin, "StreamPointerAdvance failed.\n");
    // Only STATUS_DEVICE_NOT_READY, meaning the stream has no more data, ends the call with
    // success; any other failure returns STATUS_PENDING.
    return s == STATUS_DEVICE_NOT_READY ? STATUS_SUCCESS : STATUS_PENDING;
  };

  for (;;) {
    PKSSTREAM_HEADER h = leading->StreamHeader;
    DriverLog(kLogLevel3, kLogPrefixRenderPin, "StreamHeader at %0X.\r\n", Low32(h));
    // dist stays one full period, outside the danger zone, unless the frame is numbered from its
    // presentation time.
    LONGLONG dist = t;
    const LONGLONG now = r->clock ? r->clock->GetTime() : 0;
    LONGLONG pts = 0;
    bool untimed = false, drop = false;
    // first means no frame, kept or dropped, has been counted since PAUSE.
    const bool first = r->frames_processed == 0;
    LONGLONG n = 0, drift = 0, gap = 0;
    const bool timed = (h->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
    // The picture that ends the stream goes on air whatever the numbering or the drift say: it is what the
    // output shows when the stream is over.
    const bool ends = (h->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) != 0;

    // End of stream waits, unlocked and pending, until every queued transfer has been retired.
    if (ends && r->producer != r->consumer) {
      KsStreamPointerUnlock(leading, FALSE);
      return STATUS_PENDING;
    }
    // A header holding less than one image, or one without an MDL, is rejected without being
    // numbered.
    if (h->DataUsed < image || !KsStreamPointerGetMdl(leading)) {
      untimed = true;
    } else {
      if (timed) {
        if (h->PresentationTime.Denominator != 0) {
          // The 128-bit product keeps Numerator * Time from overflowing before the division.
          pts = static_cast<LONGLONG>(static_cast<__int128>(h->PresentationTime.Numerator) *
                                      h->PresentationTime.Time / h->PresentationTime.Denominator);
          // Only the first frame after PAUSE can set the origin.
          if (r->first_presentation_time == -1 && first) r->first_presentation_time = pts;
        } else {
          untimed = true;
        }
        if (r->first_presentation_time == -1) {
          // With no origin, as when the first frame carried no usable time, frames continue in
          // sequence.
          n = r->last_frame_number + 1;
        } else {
          // The frame number and the distance to the nearest boundary are measured from the
          // phase-shifted origin. Example: t = 400000, phase 200000 and a pts 1150000 past the
          // origin give x = 1350000, n = 3 and a remainder of 150000; that is under t/2, so it
          // becomes dist.
          const LONGLONG x = r->anti_jitter_phase + pts - r->first_presentation_time;
          n = x / t;
          const LONGLONG rem = x % t;
          dist = rem > t / 2 ? t - rem : rem;
        }
      } else {
        // Untimed headers start from 0 on the first frame, then continue in sequence.
        n = first ? 0 : r->last_frame_number + 1;
      }
      if (r->clock) {
        KIRQL old = KeGetCurrentIrql();
        // Raised to DISPATCH so the clock time and the output frame count are read with no
        // preemption between them.
        const bool raise = old < DISPATCH_LEVEL;
        if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
        const LONGLONG c = r->clock->GetTime();
        const LONGLONG frames = static_cast<LONGLONG>(d->output_frame_count);
        if (raise) KeLowerIrql(old);
        // difference compares output frames with clock frames. The first frame takes it as the
        // baseline, and drift is its change since then. Example: a baseline of 10 and a difference
        // of 7 now give a drift of -3.
        const LONGLONG difference = frames - c / t;
        KIRQL o;
        KeAcquireSpinLock(&r->offset_lock, &o);
        if (first) r->frame_offset = difference;
        drift = difference - r->frame_offset;
        const bool changed = r->delay_changed != 0;
        r->delay_changed = 0;
        // A drift of one or two frames either way is ignored unless the delay was just changed.
        if (!(drift >= 3 || drift <= -3 || changed)) drift = 0;
        KeReleaseSpinLock(&r->offset_lock, o);
      } else {
        drift = 0;
        r->frame_offset = 0;
      }
      // The end-of-stream frame is moved to the next number so that it is never discarded as
      // early.
      if (ends && !first && n <= r->last_frame_number) n = r->last_frame_number + 1;
      // gap counts the numbers skipped since the last frame: a last frame of 5 and n = 8 give gap
      // 2.
      gap = first ? 0 : n - r->last_frame_number - 1;
      const LONGLONG away = pts - now;
      // off means a non-strict pin received a timestamp more than a second from the clock, and
      // that frame is not worth correcting.
      const bool off = d->strict_timing == 0 && !first && (away > kOneSecond || away < -kOneSecond);

      // A number not past the last frame's is discarded, whatever the drift.
      if (n <= r->last_frame_number && !first) {
        DriverLog(kLogLevel1, kLogPrefixRenderPin, "Early Frame#:%u, Received at:%lld, Timestamped:%lld, Discarded!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts));
        r->log_countdown = 6;
        drop = true;
      } else if (drift >= 0) {
      } else if (gap + drift >= 0) {
        // A lag that the skipped numbers already cover is absorbed by them: gap 2 and drift -2
        // leave gap 0 and move the baseline by -2.
        gap += drift;
        KIRQL o;
        KeAcquireSpinLock(&r->offset_lock, &o);
        r->frame_offset += drift;
        KeReleaseSpinLock(&r->offset_lock, o);
        DriverLog(kLogLevel1, kLogPrefixRenderPin, "Drift corrected by discarding:%lld\r\n", Wide(drift));
        drift = 0;
      } else if (ends) {
        // The end-of-stream frame is kept whatever the lag.
        drift = 0;
      } else if (off) {
        // A frame far from the clock is kept, and no correction applies.
        drift = 0;
        r->last_frame_number = n;
        DriverLog(kLogLevel1, kLogPrefixRenderPin,
                  "Frame#:%u, Received at:%lld, Timestamped:%lld, Not Discarded. Drift correction disabled!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts));
      } else {
        // Otherwise this frame is discarded and the baseline moves by -1 - gap. With gap 0 and
        // drift -3, the next drift is -2.
        const LONGLONG c = -1 - gap;
        KIRQL o;
        KeAcquireSpinLock(&r->offset_lock, &o);
        r->frame_offset += c;
        KeReleaseSpinLock(&r->offset_lock, o);
        r->last_frame_number = n;
        DriverLog(kLogLevel3, kLogPrefixRenderPin, "Drift corrected by discarding:%lld\r\n", Wide(c));
        DriverLog(kLogLevel1, kLogPrefixRenderPin,
                  "Frame#:%u, Received at:%lld, Timestamped:%lld, Discarded because of drift to correct!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts));
        r->log_countdown = 6;
        drop = true;
      }
    }

    // Unusable headers are always rejected. A drift discard is not applied to a preroll frame,
    // which is always shown.
    if (untimed || (drop && !r->preroll)) {
      r->UpdateAntiJitter(dist);
      r->frames_processed += 1;
      if (h->DataUsed > 0) InterlockedIncrement64(&r->dropped_frames);  // a picture, not an empty header
      DriverLog(kLogLevel2, kLogPrefixRenderPin, "Frame Rejected! (StreamHeader at %0X)\r\n", Low32(h));
      bool go_on;
      const NTSTATUS s = advance(&go_on);
      if (!go_on) return s;
      continue;
    }
    if (drop) DriverLog(kLogLevel2, kLogPrefixRenderPin, "Frame NOT Rejected! (StreamHeader at %0X)\r\n", Low32(h));

    // A set render_control requests one frame per call, without holds.
    const bool single = d->render_control != 0;
    LONGLONG hold = 0;
    if (!single && !r->preroll) {
      // A non-strict pin holds frames only for skipped numbers, not for drift.
      if (d->strict_timing == 0) drift = 0;
      LONGLONG lead = 0;
      if (first && r->clock && timed) {
        const LONGLONG clock_now = r->clock->GetTime();
        // The first timed frame is held until its time: the frames up to pts, rounded up, minus
        // one, plus the configured delay. Example: with t = 400000 and pts 1000000 ahead, this
        // gives 3 - 1 = 2.
        if (clock_now < pts) lead = (t + pts - clock_now - 1) / t - 1;
        lead += d->playback_delay_frames;
      }
      // hold is the number of extra repeats and is never negative; the log reports hold + 1
      // displays.
      hold = lead != 0 ? drift + lead : drift + gap;
      if (hold < 0) hold = 0;
    }

    // One transfer: clone the frame, map and describe it, queue it.
    KIRQL old;
    // The clone lock covers the slot, the frame's description and queueing, and the producer step,
    // so the release paths see either none of it or all of it.
    KeAcquireSpinLock(&r->clone_lock, &old);
    PKSSTREAM_POINTER clone = nullptr;
    std::array<ULONG, kStreamChainPageLimit> pages;
    LONG store = 0;
    bool queued = false;
    // One slot always stays empty, so producer == consumer means no transfer is queued.
    if ((r->producer + 1) % kCloneSlots != r->consumer &&
        NT_SUCCESS(KsStreamPointerClone(leading, nullptr, sizeof(CloneContext), &clone))) {
      r->clones[r->producer] = clone;
      RtlZeroMemory(clone->Context, sizeof(CloneContext));
      DriverLog(kLogLevel3, kLogPrefixRenderPin, "Cloned StreamPointer.  StreamHeader at %0X.\n",
                Low32(clone->StreamHeader));
      if (BuildScatterGatherList(d, kRingCh1Output, clone, pages, &store, *r->format, d->render_flip)) {
        DriverLog(kLogLevel3, kLogPrefixRenderPin, "Submitted StreamHeader at %0X.\n", Low32(clone->StreamHeader));
        queued = QueueStreamTransfer(d, pages, kRingCh1Output, nullptr, store, static_cast<LONG>(hold));
        // A described frame that cannot be queued has its pages freed here.
        if (!queued) FreeDescriptorPages(d, pages);
      }
      // The slot is cleared and the clone released, so the frame stays at the leading edge.
      if (!queued) {
        r->clones[r->producer] = nullptr;
        ReleaseClone(clone);
      }
    }
    // The frame stays at the leading edge, unlocked, and is retried on a later processing attempt.
    if (!queued) {
      KeReleaseSpinLock(&r->clone_lock, old);
      KsStreamPointerUnlock(leading, FALSE);
      return STATUS_PENDING;
    }

    // Single frames and the preroll frame are queued one per call, with no holds.
    if (single || r->preroll) {
      r->frames_processed += 1;
      r->last_frame_number = n;
      r->producer = (r->producer + 1) % kCloneSlots;
      KeReleaseSpinLock(&r->clone_lock, old);
      bool go_on;
      const NTSTATUS s = advance(&go_on);
      // The event is raised only after the leading edge has advanced.
      if (single) r->RaiseRenderFrameEvent();
      return go_on ? STATUS_PENDING : s;
    }

    if (!first) {
      if (drift > 0) DriverLog(kLogLevel1, kLogPrefixRenderPin, "Drift corrected by replication:%lld\r\n", Wide(drift));
      if (hold != 0) {
        DriverLog(kLogLevel1, kLogPrefixRenderPin, "Frame#:%u, Received at:%lld, Timestamped:%lld, Displayed (%u times)!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts), static_cast<ULONG>(hold + 1));
        // After an irregular frame, the next six regular frames also log at level 1.
        r->log_countdown = 6;
      } else if (r->log_countdown > 0) {
        r->log_countdown -= 1;
        DriverLog(kLogLevel1, kLogPrefixRenderPin, "Frame#:%u, Received at:%lld, Timestamped:%lld, Displayed (1 time)!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts));
      } else {
        DriverLog(kLogLevel2, kLogPrefixRenderPin, "Frame#:%u, Received at:%lld, Timestamped:%lld, Displayed (1 time)!\r\n",
                  static_cast<ULONG>(n), Wide(now), Wide(pts));
      }
    }
    r->UpdateAntiJitter(dist);
    r->frames_processed += 1;
    r->last_frame_number = n;
    // Holding the clone lock already puts the thread at DISPATCH level, so the offset lock is
    // taken at DPC level.
    KeAcquireSpinLockAtDpcLevel(&r->offset_lock);
    // Drift just replicated by the hold moves the baseline by the same amount, so that drift is
    // not corrected twice.
    r->frame_offset += drift;
    KeReleaseSpinLockFromDpcLevel(&r->offset_lock);
    // Only now, with the frame fully queued, does the slot become visible to the release paths.
    r->producer = (r->producer + 1) % kCloneSlots;
    KeReleaseSpinLock(&r->clone_lock, old);
    bool go_on;
    const NTSTATUS s = advance(&go_on);
    if (!go_on) return s;
    DriverLog(kLogLevel3, kLogPrefixRenderPin, "Leading Edge advanced.  New StreamHeader at %0X.\n",
              Low32(leading->StreamHeader));
  }
}

void CRenderPin::ReleaseClones() {
  // Outside PAUSE and RUN, completions are forgotten; the state changes retire the clones.
  if (pin->DeviceState != KSSTATE_PAUSE && pin->DeviceState != KSSTATE_RUN) {
    pending_completions = 0;
    return;
  }
  COrx2Device* d = device;
  KIRQL old;
  KeAcquireSpinLock(&completion_lock, &old);
  // Each completion retires the oldest clone; a completion that finds the ring empty is consumed
  // without a release.
  while (pending_completions > 0) {
    InterlockedDecrement(&pending_completions);
    KeAcquireSpinLockAtDpcLevel(&clone_lock);
    if (consumer != producer) {
      PKSSTREAM_POINTER clone = clones[consumer];
      clones[consumer] = nullptr;
      DriverLog(kLogLevel3, kLogPrefixRenderPin, "Releasing Clone.  StreamHeader at %0X.\n",
                Low32(clone ? clone->StreamHeader : nullptr));
      if (clone) ReleaseClone(clone);
      consumer = (consumer + 1) % kCloneSlots;
    }
    KeReleaseSpinLockFromDpcLevel(&clone_lock);
  }
  // A single-frame completion ends single-frame mode; otherwise the completion of the preroll
  // frame switches rings.
  if (d->render_control) {
    d->render_control = 0;
  } else if (preroll) {
    preroll = 0;
    WaitForRingSpace(d, kRingCh1Output, format->AvgTimePerFrame);
    // Under the clone lock: a Process describing and queueing a frame meanwhile does so wholly on the
    // preroll ring, before it ends, or wholly on the ring that follows it.
    KeAcquireSpinLockAtDpcLevel(&clone_lock);
    AbortEngine(d, kRingCh1Output);
    // Completions counted so far belong to the aborted preroll ring and are dropped along with its
    // clones.
    pending_completions = 0;
    ReleaseAllClonesLocked();
    // The prerolled frame went to a store off the air: it goes on now, and stays.
    ShowDmaStore(d, kRingCh1Output);
    StopRing(d, kRingCh1Output);
    // The preroll after a flush in RUN: the frames after it play on the running ring, as after a RUN.
    if (state == kRunning) StartRunRing();
    KeReleaseSpinLockFromDpcLevel(&clone_lock);
  }
  KeReleaseSpinLock(&completion_lock, old);
  // In PAUSE nothing more is requested after the preroll; otherwise the next frame is processed.
  if (state != kPaused) KsPinAttemptProcessing(pin, FALSE);
}

void CRenderPin::RetireTransfers() {
  // Passes the completion lock and counter to RetireInFlight with a step that releases every
  // clone.
  RetireInFlight(device, kRingCh1Output, &completion_lock, &pending_completions, [this] { ReleaseAllClones(); });
}

void CRenderPin::ReleaseAllClones() {
  KIRQL old;
  KeAcquireSpinLock(&clone_lock, &old);
  ReleaseAllClonesLocked();
  KeReleaseSpinLock(&clone_lock, old);
}

void CRenderPin::ReleaseAllClonesLocked() {
  // The caller holds the clone lock. Empty slots are skipped, and both indexes restart at 0 once
  // the ring is empty.
  while (consumer != producer) {
    PKSSTREAM_POINTER clone = clones[consumer];
    clones[consumer] = nullptr;
    consumer = (consumer + 1) % kCloneSlots;
    if (!clone) continue;
    DriverLog(kLogLevel3, kLogPrefixRenderPin, "Releasing Clone.  StreamHeader at %0X.\n", Low32(clone->StreamHeader));
    ReleaseClone(clone);
  }
  consumer = producer = 0;
}

void CRenderPin::DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* out) const {
  out->PictureNumber = last_frame_number;
  out->DropCount = dropped_frames.load();
  // A pin with no format reports a frame size of 0.
  out->AverageFrameSize = format ? format->bmiHeader.biSizeImage : 0;
}

void CRenderPin::RaiseRenderFrameEvent() {
  // Raises event id 1 of the render event set on the parent filter, with no data.
  KsGenerateEvents(KsPinGetParentFilter(pin), &kRenderEventSetGuid, 1, 0, nullptr, nullptr, nullptr);
}

const KSPIN_DISPATCH* RenderPinDispatch() {
  // Only these five handlers are set; the other dispatch members stay null.
  static const KSPIN_DISPATCH dispatch = {.Create = CRenderPin::DispatchCreate,
                                          .Process = CRenderPin::Process,
                                          .Reset = CRenderPin::DispatchReset,
                                          .SetDataFormat = CRenderPin::DispatchSetFormat,
                                          .SetDeviceState = CRenderPin::DispatchSetState};
  return &dispatch;
}
