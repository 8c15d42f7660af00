// The video capture pin: channel 1's input through ring 2 (stores 0-14, DMA engine 1) into the client's
// buffers, one stream transfer per frame, stamped, numbered and counted when it completes.
#include <new>

#include "devlib/Registers.h"
#include "windriver/bitfile_loader.h"
#include "windriver/driver_log.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/stream_dma.h"
#include "windriver/trace.h"
#include "windriver/video_pins.h"

namespace {

// Codes passed to the board's frame buffer format, geometry and standard fields through the
// setters below.
constexpr ULONG kFbf10BitYCbCr = 0;
constexpr ULONG kFbf8BitYCbCr = 1;
constexpr ULONG kFbf8BitBGRA = 2;
constexpr ULONG kFbf8BitYUY2 = 5;
constexpr ULONG kFbfQRez = 10;
constexpr ULONG kGeometry1920x1080 = 0;
constexpr ULONG kGeometry1280x720 = 1;
constexpr ULONG kGeometry525 = 2;
constexpr ULONG kGeometry625 = 3;
constexpr ULONG kStandard1080 = 0;
constexpr ULONG kStandard720 = 1;
constexpr ULONG kStandard525 = 2;
constexpr ULONG kStandard625 = 3;
constexpr ULONG kFrameInfoSize = sizeof(KS_FRAME_INFO);

CCapturePin* CaptureOf(PKSPIN pin) { return static_cast<CCapturePin*>(pin->Context); }

BOOLEAN Nothing(PVOID) { return TRUE; }

// Runs from the pin's object bag when the pin is freed, or straight from DispatchCreate when
// bagging fails. The pin leaves the device slot first, then the wait and the DPC flush follow, and
// only after them is the memory destroyed and freed.
void FreeCapturePin(PVOID p) {
  auto* c = static_cast<CCapturePin*>(p);
  COrx2Device* d = c->device;
  UnregisterVideoPin(d, &d->video_capture_pin, c);
  // The ISR and the DPC read the slot without the lock: neither may still be using this pin.
  Synchronized(d, Nothing, nullptr);
  KeFlushQueuedDpcs();
  if (c->clock) c->clock->Release();
  // The object was built with placement new in pool memory, so its destructor is called by hand
  // before the pool free.
  c->~CCapturePin();
  ExFreePoolWithTag(c, kPinTag);
}

KS_FRAME_INFO* FrameInfoOf(PKSSTREAM_HEADER h) {
  // Only headers of at least the pin's extended size carry a KS_FRAME_INFO, which sits right after
  // the KSSTREAM_HEADER, so smaller headers get no frame info.
  if (h->Size < kPinStreamHeaderSize) return nullptr;
  return reinterpret_cast<KS_FRAME_INFO*>(reinterpret_cast<PUCHAR>(h) + sizeof(KSSTREAM_HEADER));
}

void SetFrameInfo(PKSSTREAM_HEADER h, LONGLONG picture, LONGLONG dropped) {
  if (KS_FRAME_INFO* info = FrameInfoOf(h)) {
    info->ExtendedHeaderSize = kFrameInfoSize;
    info->dwFrameFlags = 0;
    info->PictureNumber = picture;
    info->DropCount = dropped;
  }
}

// One capture rate: duration is the frame interval in 100 ns units, as in AvgTimePerFrame;
// rate_code is written to the frame rate field; rate is text for the log only.
struct RateEntry {
  LONGLONG duration;
  ULONG rate_code;
  const char* rate;
};

// Each interval must equal a format's AvgTimePerFrame exactly; for example, 333667 selects code 2
// and logs 29.97.
constexpr RateEntry k720Rates[] = {
    {166667, 1, "60"},     {333333, 1, "30"},     {500000, 1, "20"},     {666667, 1, "15"},
    {833333, 1, "12"},     {1000000, 1, "10"},    {1666667, 1, "6"},     {2000000, 1, "5"},
    {2500000, 1, "4"},     {3333333, 1, "3"},     {5000000, 1, "2"},     {10000000, 1, "1"},
    {166834, 2, "59.94"},  {333667, 2, "29.97"},  {500501, 2, "19.98"},  {667334, 2, "14.99"},
    {834168, 2, "11.99"},  {1001001, 2, "9.99"},  {1668335, 2, "5.99"},  {2002002, 2, "4.995"},
    {2502503, 2, "3.996"}, {3336670, 2, "2.997"}, {5005005, 2, "1.998"}, {10010010, 2, "0.999"},
};
constexpr RateEntry k1080Rates[] = {
    {333333, 3, "30"},    {666667, 3, "15"},    {1000000, 3, "10"},   {1333333, 3, "7.5"},  {1666667, 3, "6"},
    {2000000, 3, "5"},    {3333333, 3, "3"},    {5000000, 3, "2"},    {10000000, 3, "1"},   {333667, 4, "29.97"},
    {667334, 4, "14.99"}, {1001001, 4, "9.99"}, {2002002, 4, "4.995"}, {3336670, 4, "2.997"}, {5005005, 4, "1.998"},
    {10010010, 4, "0.999"},
};
// SD intervals carry no rate code: a match only marks the rate as locked.
constexpr LONGLONG kSDRates[] = {333333,  333667,  370074,  370370,  400000,  400400,  416667,  417084,
                                 666667,  667334,  1000000, 1001001, 1333333, 1334668, 1666667, 1668335,
                                 2000000, 2002002, 3333333, 3336670, 5000000, 5005005, 10000000, 10010010};

bool IsProgressive(COrx2Device* d) { return IsProgressiveStandard(d); }

}  // namespace

// ---- creation and format

NTSTATUS CCapturePin::DispatchCreate(PKSPIN pin, PIRP) {
  // Set before any buffer flows, so the headers this pin gets have room for the frame info
  // SetFrameInfo writes; FrameInfoOf still checks each header's Size.
  pin->StreamHeaderSize = kPinStreamHeaderSize;
  COrx2Device* d = DeviceFromKsDevice(KsPinGetDevice(pin));
  if (!d) return STATUS_NO_SUCH_DEVICE;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CCapturePin), kPinTag);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(memory, sizeof(CCapturePin));
  auto* c = new (memory) CCapturePin();
  c->pin = pin;
  c->device = d;
  KeInitializeSpinLock(&c->completion_lock);
  KeInitializeSpinLock(&c->clone_lock);
  c->resources.kind = kPinCaptureChannel1;
  if (d->IsStarted()) c->saved_reference_source = (ReadBoardRegister(d, RegGlobalControl) >> 10) & 0x3;
  NTSTATUS s = KsAddItemToObjectBag(pin->Bag, c, FreeCapturePin);
  if (!NT_SUCCESS(s)) {
    // The object is not in the bag yet, so it is freed here; Context is set only past this point.
    FreeCapturePin(c);
    return s;
  }
  pin->Context = c;
  s = CopyPinFormat(pin, &c->format);
  // Any failure to copy the format is reported as a lack of memory.
  if (!NT_SUCCESS(s)) return STATUS_INSUFFICIENT_RESOURCES;
  return SetPinFraming(pin, c->format->bmiHeader.biSizeImage);
}

NTSTATUS CCapturePin::DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM,
                                        const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  const KSDATAFORMAT* f = pin->ConnectionFormat;
  // Only a VIDEOINFO format longer than 151 bytes passes: the KSDATAFORMAT and the
  // KS_VIDEOINFOHEADER fields before bmiHeader take 112 bytes, and a whole 40-byte
  // KS_BITMAPINFOHEADER brings that to 152.
  if (f->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO || f->FormatSize <= 151) return STATUS_NO_MATCH;
  const KS_VIDEOINFOHEADER& v = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f)->VideoInfoHeader;
  const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
  DumpVideoFormat(v);
  DumpVideoRange("DataRange", r);
  const KS_BITMAPINFOHEADER& b = v.bmiHeader;
  // The bitmap header, biSize bytes from offset 112, must lie inside the format; the sum is taken
  // in 64 bits, and sizes near the top of the 32-bit range are turned away first.
  if (b.biSize >= 0xFFFFFFD0 || f->FormatSize < static_cast<ULONGLONG>(b.biSize) + 112) {
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "DispatchSetFormat: biSize misMatch.\r\n");
    return STATUS_INVALID_PARAMETER;
  }
  // Both ends are inclusive: with a range of 333333 to 10000000, an AvgTimePerFrame of 333667
  // passes and 166667 is rejected.
  if (v.AvgTimePerFrame < r.ConfigCaps.MinFrameInterval || v.AvgTimePerFrame > r.ConfigCaps.MaxFrameInterval) {
    if (GetLogLevel() != 0) {
      char t[kTimeFieldSize], lo[kTimeFieldSize], hi[kTimeFieldSize], line[200];
      FormatSeconds(t, sizeof(t), 9, static_cast<ULONGLONG>(v.AvgTimePerFrame));
      FormatSeconds(lo, sizeof(lo), 9, static_cast<ULONGLONG>(r.ConfigCaps.MinFrameInterval));
      FormatSeconds(hi, sizeof(hi), 9, static_cast<ULONGLONG>(r.ConfigCaps.MaxFrameInterval));
      RtlStringCbPrintfA(line, sizeof(line),
                         "                      Connection Rejected -- Interval out of range [%s] [%s-%s]\r\n", t,
                         lo, hi);
      TraceLine(line);
    }
    return STATUS_NO_MATCH;
  }
  // Only a zero-size target rectangle is accepted.
  if (v.rcTarget.right != v.rcTarget.left || v.rcTarget.bottom != v.rcTarget.top) {
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "DispatchSetFormat: empty rcTarget\r\n");
    return STATUS_NO_MATCH;
  }
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
  // Absolute values, so a negative height or width is checked by its size alone.
  const LONG w = Absolute(b.biWidth), h = Absolute(b.biHeight);
  if (w < Absolute(caps.MinOutputSize.cx) || w > Absolute(caps.MaxOutputSize.cx) ||
      h < Absolute(caps.MinOutputSize.cy) || h > Absolute(caps.MaxOutputSize.cy)) {
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "DispatchSetFormat: Output Size out of range\r\n");
    return STATUS_NO_MATCH;
  }
  if (b.biCompression != r.VideoInfoHeader.bmiHeader.biCompression) {
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "DispatchSetFormat: Compression type mismatch\r\n");
    return STATUS_NO_MATCH;
  }
  if (b.biSizeImage < VideoImageSize(b)) {
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "DispatchSetFormat: biSizeImage mismatch\r\n");
    return STATUS_INVALID_PARAMETER;
  }
  // A null old format means the first connection, whose format DispatchCreate already copied; a
  // later change is taken only in STOP and replaces the copy and the framing.
  if (!old_format) return STATUS_SUCCESS;
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  CCapturePin* c = CaptureOf(pin);
  if (!NT_SUCCESS(CopyPinFormat(pin, &c->format))) return STATUS_INSUFFICIENT_RESOURCES;
  return SetPinFraming(pin, c->format->bmiHeader.biSizeImage);
}

// ---- states

void CCapturePin::LogLocked(const char* size, const char* rate) {
  if (GetLogLevel() == 0) return;
  ULONGLONG now = 0;
  QueryTime100ns(&now);
  char stamp[kTimeFieldSize], line[120];
  FormatSeconds(stamp, sizeof(stamp), 13, now);
  RtlStringCbPrintfA(line, sizeof(line), "Capture  %s %s at %s\r\n", stamp, size, rate);
  TraceLine(line);
}

void CCapturePin::RateTable720() {
  for (const RateEntry& e : k720Rates) {
    // Exact match only: an interval missing from the table leaves the rate field and locked as
    // Acquire set them.
    if (e.duration != format->AvgTimePerFrame) continue;
    SetFrameRateField(device, e.rate_code);
    locked = 1;
    LogLocked("1280x720", e.rate);
    return;
  }
}

void CCapturePin::RateTable1080() {
  for (const RateEntry& e : k1080Rates) {
    if (e.duration != format->AvgTimePerFrame) continue;
    SetFrameRateField(device, e.rate_code);
    locked = 1;
    LogLocked("1920x1080", e.rate);
    if (e.duration == 3333333) DriverLog(kLogLevel1, kLogPrefixCapturePin, "Capturing 1920x1080 at 3.0 fps\r\n");
    return;
  }
  DriverLog(kLogLevel1, kLogPrefixCapturePin, "Capturing 1920x1080 NO MATCH");
}

void CCapturePin::RateTableSD() {
  for (LONGLONG duration : kSDRates) {
    if (duration != format->AvgTimePerFrame) continue;
    locked = 1;
    // The SD table has no rate code of its own: the frame rate it locks to, in frames a second.
    char rate[24];
    // Frames a second times 1000, rounded: for 333667, (10^10 + 166833) / 333667 gives 29970,
    // printed as 29.970.
    const ULONGLONG millis = (10000000000ull + static_cast<ULONGLONG>(duration) / 2) / static_cast<ULONGLONG>(duration);
    RtlStringCbPrintfA(rate, sizeof(rate), "%u.%03u", static_cast<ULONG>(millis / 1000), static_cast<ULONG>(millis % 1000));
    LogLocked("720x486", rate);
    return;
  }
}

void CCapturePin::ProgramHD() {
  const LONG w = format->bmiHeader.biWidth, h = format->bmiHeader.biHeight;
  // A 640x360 picture runs on the 720-line geometry and standard with the quarter frame buffer
  // format and scan mode 3, and shares the 720 rate table.
  if (w == 640 && h == 360) {
    SetGeometryField(device, kGeometry1280x720);
    SetStandardField(device, kStandard720);
    SetCh1FrameBufferFormat(device, kFbfQRez);
    SetScanModeField(device, 3);
    RateTable720();
  } else if (w == 1280 && h == 720) {
    SetGeometryField(device, kGeometry1280x720);
    SetStandardField(device, kStandard720);
    RateTable720();
  } else if (w == 1920 && h == 1080) {
    SetGeometryField(device, kGeometry1920x1080);
    SetStandardField(device, kStandard1080);
    RateTable1080();
  }
}

void CCapturePin::ProgramSD() {
  const LONG w = format->bmiHeader.biWidth, h = format->bmiHeader.biHeight;
  // Only 720-wide pictures are programmed: 480 and 486 lines go to the 525 setup, 576 to 625, and
  // any other size leaves the board as Acquire set it.
  if (w != 720) return;
  if (h == 480 || h == 486) {
    SetGeometryField(device, kGeometry525);
    SetStandardField(device, kStandard525);
    SetFrameRateField(device, 4);
    SetScanModeField(device, 1);
    SetFrameRateField(device, 4);
    WriteOutputTimingReg(device, kOutputTiming525);
    RateTableSD();
  } else if (h == 576) {
    SetGeometryField(device, kGeometry625);
    SetStandardField(device, kStandard625);
    // This branch writes a fixed rate code and looks up no table, so locked stays 0.
    SetFrameRateField(device, 5);
  }
}

NTSTATUS CCapturePin::Acquire() {
  COrx2Device* d = device;
  if (!d->IsStarted()) return STATUS_UNSUCCESSFUL;
  // On failure taken is cleared, so Stop restores none of the registers saved below.
  if (!TakePinResources(d, &resources)) {
    resources.taken = 0;
    return STATUS_UNSUCCESSFUL;
  }
  // The video processor, mixer and reference source as they stand now, which Stop writes back once
  // capture ends.
  saved_vid_proc_control = ReadBoardRegister(d, RegVidProcControl);
  saved_vid_proc_xpt_control = ReadBoardRegister(d, RegVidProcXptControl);
  saved_mixer_coefficient = ReadBoardRegister(d, RegMixerCoefficient);
  saved_reference_source = (ReadBoardRegister(d, RegGlobalControl) >> 10) & 0x3;

  SetReferenceSourceField(d, 1);
  WriteMixerCoefficientReg(d, 0x10000);
  // The control value has bits 0x3A cleared and 0x5 set, and the crosspoint value has 0xD cleared
  // and 0x2 set; every other saved bit is kept.
  WriteVidProcControlReg(d, (saved_vid_proc_control & ~0x3Au) | 5);
  WriteVidProcXptControlReg(d, (saved_vid_proc_xpt_control & ~0xDu) | 2);
  SetCh1CaptureMode(d, 1);

  const KS_BITMAPINFOHEADER& b = format->bmiHeader;
  // Only UYVY at 640x360 uses the quarter format; other UYVY sizes get 8-bit YCbCr, and an
  // unlisted compression leaves the format as it was.
  const bool quarter = b.biCompression == kFourccUYVY && b.biWidth == 640 && b.biHeight == 360;
  switch (b.biCompression) {
    case kFourccUYVY: SetCh1FrameBufferFormat(d, quarter ? kFbfQRez : kFbf8BitYCbCr); break;
    case KS_BI_RGB: SetCh1FrameBufferFormat(d, kFbf8BitBGRA); break;
    case kFourccYUY2: SetCh1FrameBufferFormat(d, kFbf8BitYUY2); break;
    case kFourccV210: SetCh1FrameBufferFormat(d, kFbf10BitYCbCr); break;
    default: break;
  }
  // A first rate taken from the interval; ProgramHD and ProgramSD below may overwrite it with a
  // table code and set locked.
  SetFrameRateFromDuration(d, format->AvgTimePerFrame);
  locked = 0;
  SetVideoCapturePinConnected(d, 1);
  TraceLine("ZT_SetVideoCapturePinConnected(1)\r\n");
  if (UsesHDCaptureSetup(d)) ProgramHD();
  if (UsesSDCaptureSetup(d)) ProgramSD();
  // The scan mode follows the standard just programmed, not the one the board had before.
  SetScanModeField(d, quarter ? 3 : IsProgressive(d) ? 0 : 1);

  // Without a reference clock, CompleteFrames marks only durations as valid, never times.
  if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock))) clock = nullptr;
  return STATUS_SUCCESS;
}

void CCapturePin::Stop() {
  COrx2Device* d = device;
  // Transfers are retired first, so no completion can touch a clone or a register this pin is
  // about to give back.
  RetireTransfers();
  if (clock) clock->Release();
  clock = nullptr;
  // Registers are restored only if Acquire took the resources and the board is still started.
  if (resources.taken && d->IsStarted()) {
    WriteMixerCoefficientReg(d, saved_mixer_coefficient);
    WriteVidProcControlReg(d, saved_vid_proc_control);
    WriteVidProcXptControlReg(d, saved_vid_proc_xpt_control);
    SetReferenceSourceField(d, saved_reference_source);
    SetCh1CaptureMode(d, 0);
    SetReferenceSourceField(d, saved_reference_source);
  }
  StopRing(d, kRingCh1Input);
  UnregisterVideoPin(d, &d->video_capture_pin, this);
  ReleasePinResources(d, &resources);
}

NTSTATUS CCapturePin::DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  TraceStateChange("Video Capture", "Capture", to, from);
  CCapturePin* c = CaptureOf(pin);
  switch (to) {
    case KSSTATE_STOP:
      c->Stop();
      return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) return c->Acquire();
      // Completions are not taken in ACQUIRE: what is in flight goes back now rather than never.
      c->RetireTransfers();
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from != KSSTATE_RUN) {
        // Fresh indexes only once no transfer is left that a completion could match to them.
        c->RetireTransfers();
        c->on_time_count = 0;
        c->base_time = 0;
        KIRQL old;
        KeAcquireSpinLock(&c->clone_lock, &old);
        c->dropped_frames = 0;
        c->last_picture_number = 0;
        KeReleaseSpinLock(&c->clone_lock, old);
      }
      return STATUS_SUCCESS;
    case KSSTATE_RUN: {
      const PinReservation& r = c->resources;
      // Transfers of the run before were queued against the ring about to start again.
      c->RetireTransfers();
      StopRing(c->device, r.ring);
      // The ring runs over the reservation's frame stores with its engine; registering after the
      // start lets the ISR and DPC find this pin.
      StartInputRing(c->device, r.ring, static_cast<LONG>(r.first_frame), static_cast<LONG>(r.last_frame),
                     static_cast<LONG>(r.engine), kFrameRingCapture);
      RegisterVideoPin(c->device, &c->device->video_capture_pin, c);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

// ---- frames

NTSTATUS CCapturePin::Process(PKSPIN pin) {
  CCapturePin* c = CaptureOf(pin);
  COrx2Device* d = c->device;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!leading) return STATUS_SUCCESS;
  const ULONG image = c->format->bmiHeader.biSizeImage;
  for (;;) {
    PKSSTREAM_HEADER h = leading->StreamHeader;
    // A buffer gets a transfer only if its extent holds a whole image and it has an MDL.
    if (h->FrameExtent >= image && KsStreamPointerGetMdl(leading)) {
      KIRQL old;
      KeAcquireSpinLock(&c->clone_lock, &old);
      // A stall gives back the clone if one was made, leaves the leading edge where it is and
      // returns STATUS_PENDING. The KsPinAttemptProcessing in CompleteFrames runs Process again
      // later.
      auto stall = [&](PKSSTREAM_POINTER clone) {
        if (clone) {
          ReleaseClone(clone);
          c->clones[c->producer] = nullptr;
        }
        KeReleaseSpinLock(&c->clone_lock, old);
        KsStreamPointerUnlock(leading, FALSE);
        return STATUS_PENDING;
      };
      // Every slot holds a frame in flight: the next waits for a completion.
      if ((c->producer + 1) % kCloneSlots == c->consumer) return stall(nullptr);
      PKSSTREAM_POINTER clone = nullptr;
      if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, sizeof(CloneContext), &clone))) return stall(nullptr);
      c->clones[c->producer] = clone;
      RtlZeroMemory(clone->Context, sizeof(CloneContext));
      std::array<ULONG, kStreamChainPageLimit> pages;
      LONG store = 0;
      // The clone's buffer is mapped into pages for the channel 1 input ring with the device's
      // capture flip applied; store, passed by address, goes on to the queued transfer.
      if (!BuildScatterGatherList(d, kRingCh1Input, clone, pages, &store, *c->format, d->capture_flip))
        return stall(clone);
      // The clone's PresentationTime.Time is passed by address, and CompleteFrames later adds the
      // clock's stream-minus-system offset to what it holds.
      if (!QueueStreamTransfer(d, pages, kRingCh1Input, &clone->StreamHeader->PresentationTime.Time, store, 0)) {
        FreeDescriptorPages(d, pages);
        return stall(clone);
      }
      // producer moves only once the transfer is queued, so a failed frame leaves its slot free.
      // One slot always stays empty, so equal indexes mean nothing is in flight.
      c->producer = (c->producer + 1) % kCloneSlots;
      KeReleaseSpinLock(&c->clone_lock, old);
    } else {
      // Too small for a picture: it goes back empty.
      h->Duration = 0;
      h->PresentationTime.Time = 0;
      h->OptionsFlags = 0;
      h->DataUsed = 0;
      KIRQL old;
      KeAcquireSpinLock(&c->clone_lock, &old);
      SetFrameInfo(h, c->last_picture_number, c->dropped_frames);
      KeReleaseSpinLock(&c->clone_lock, old);
    }
    const NTSTATUS s = KsStreamPointerAdvance(leading);
    // STATUS_DEVICE_NOT_READY means no frame is left to advance to and ends this pass with
    // success; any other failure returns STATUS_PENDING.
    if (!NT_SUCCESS(s)) return s == STATUS_DEVICE_NOT_READY ? STATUS_SUCCESS : STATUS_PENDING;
  }
}

void CCapturePin::CompleteFrames() {
  if (pin->DeviceState != KSSTATE_PAUSE && pin->DeviceState != KSSTATE_RUN) {
    pending_completions = 0;
    DriverLog(kLogLevel1, kLogPrefixCapturePin, "_DMACompletedCount = 0\r\n");
    return;
  }
  KIRQL old;
  KeAcquireSpinLock(&completion_lock, &old);
  const LONGLONG t = format->AvgTimePerFrame;
  while (pending_completions > 0) {
    // completion_lock is always taken before clone_lock, here at DPC level. Each pass uses up one
    // counted completion, whether or not a clone is waiting.
    KeAcquireSpinLockAtDpcLevel(&clone_lock);
    // A zero interval is skipped, since the picture number below divides by it.
    if (consumer != producer && t > 0) {
      PKSSTREAM_POINTER clone = clones[consumer];
      PKSSTREAM_HEADER h = clone->StreamHeader;
      h->Duration = t;
      h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
      if (clock) {
        LONGLONG system = 0;
        const LONGLONG stream = clock->GetCorrelatedTime(&system);
        // With a clock the stored time becomes stream time by adding the gap between the clock's
        // correlated stream and system times.
        h->PresentationTime.Time += stream - system;
        h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
      } else {
        h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
      }
      const LONGLONG time = h->PresentationTime.Time;
      bool first = false;
      if (base_time == 0) {
        base_time = time;
        first = true;
      }
      const LONGLONG elapsed = time - base_time;
      // Rounds elapsed time to whole intervals and counts from 1: with t 333667, elapsed 1001001
      // gives (1001001 + 166833) / 333667 = 3, so picture 4.
      const LONGLONG picture = (elapsed + t / 2) / t + 1;
      if (locked) {
        const LONGLONG expected = t * on_time_count;
        const LONGLONG off = elapsed - expected;
        // Locked, a frame is delivered within a quarter interval of its slot or later than it.
        // With t 333667 and on_time_count 3, expected is 1001001: elapsed 950000 passes (off 51001
        // < 83416), while 900000 goes back empty.
        if ((off < 0 ? -off : off) < t / 4 || elapsed > expected) {
          h->DataUsed = format->bmiHeader.biSizeImage;
          h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
          on_time_count += 1;
        } else {
          h->DataUsed = 0;
        }
      } else {
        // Unlocked, a frame counts only if its picture number moved past the last one; a second
        // frame rounding to the same number goes back empty.
        if (picture > last_picture_number || first) {
          h->DataUsed = format->bmiHeader.biSizeImage;
          h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
        } else {
          h->DataUsed = 0;
        }
      }
      // Frame times in which no frame came at all are lost frames, locked to the rate or not: counted,
      // and the frame after them marked, so the client's count matches what it never got.
      const LONGLONG skipped = first ? 0 : picture - last_picture_number - 1;
      // For example, last picture 2 and picture 4 give skipped 1, so dropped_frames grows by 1.
      if (skipped > 0) {
        dropped_frames += skipped;
        h->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
        TraceMessage("Video Capture", "Discontinuity");
      }
      // The frame info carries the picture number before this frame (0 for the first) and a drop
      // total that includes this frame's gap.
      SetFrameInfo(h, first ? 0 : last_picture_number, dropped_frames);
      clones[consumer] = nullptr;
      ReleaseClone(clone);
      last_picture_number = picture;
      consumer = (consumer + 1) % kCloneSlots;
    }
    InterlockedDecrement(&pending_completions);
    KeReleaseSpinLockFromDpcLevel(&clone_lock);
  }
  KeReleaseSpinLock(&completion_lock, old);
  // Freed slots may unblock a Process that stalled, so processing is retried once both locks are
  // released.
  KsPinAttemptProcessing(pin, FALSE);
}

void CCapturePin::RetireTransfers() {
  // RetireInFlight works on the channel 1 input ring with the completion lock and counter, and
  // ReleasePendingFrames is the step handed to it for queued clones.
  RetireInFlight(device, kRingCh1Input, &completion_lock, &pending_completions, [this] { ReleasePendingFrames(); });
}

void CCapturePin::ReleasePendingFrames() {
  KIRQL old;
  KeAcquireSpinLock(&clone_lock, &old);
  // Every clone from consumer to producer goes back empty with no valid time; null slots are
  // passed over.
  while (consumer != producer) {
    PKSSTREAM_POINTER clone = clones[consumer];
    clones[consumer] = nullptr;
    consumer = (consumer + 1) % kCloneSlots;
    if (!clone) continue;
    PKSSTREAM_HEADER h = clone->StreamHeader;
    h->Duration = format ? format->AvgTimePerFrame : 0;
    h->PresentationTime.Time = 0;
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    h->DataUsed = 0;
    SetFrameInfo(h, last_picture_number, dropped_frames);
    ReleaseClone(clone);
  }
  consumer = producer = 0;
  KeReleaseSpinLock(&clone_lock, old);
}

void CCapturePin::DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* out) {
  // Under the lock the completions count them with, so the two belong to the same frame.
  KIRQL old;
  KeAcquireSpinLock(&clone_lock, &old);
  out->PictureNumber = last_picture_number;
  out->DropCount = dropped_frames;
  KeReleaseSpinLock(&clone_lock, old);
  out->AverageFrameSize = format ? format->bmiHeader.biSizeImage : 0;
}

const KSPIN_DISPATCH* CapturePinDispatch() {
  static const KSPIN_DISPATCH dispatch = {.Create = CCapturePin::DispatchCreate,
                                          .Process = CCapturePin::Process,
                                          .SetDataFormat = CCapturePin::DispatchSetFormat,
                                          .SetDeviceState = CCapturePin::DispatchSetState};
  return &dispatch;
}
