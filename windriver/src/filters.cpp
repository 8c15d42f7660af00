// The video capture and render filters: their descriptors, the pins' descriptors with the 21 data
// ranges of each, the intersection handler both pins share, and the pins' property and event tables.
#include "windriver/filters.h"

#include <cstring>

#include "windriver/autocirculate.h"
#include "windriver/device.h"
#include "windriver/driver_log.h"
#include "windriver/property_server.h"
#include "windriver/trace.h"
#include "windriver/video_pins.h"

const GUID KSCATEGORY_VIDEO_GUID = KSCATEGORY_VIDEO;
const GUID KSCATEGORY_CAPTURE_GUID = KSCATEGORY_CAPTURE;
const GUID KSCATEGORY_RENDER_GUID = KSCATEGORY_RENDER;

namespace {

constexpr ULONG kFilterContextTag = PoolTag("Vqzt");
// Length of the range header that the intersection copies from the descriptor to start the granted
// format. KSDATARANGE and KSDATAFORMAT share one layout, so this header becomes the result's
// KSDATAFORMAT.
constexpr ULONG kRangeHeaderSize = sizeof(KSDATARANGE);
// Offset of the caller's video info header within its range. The intersection copies the header
// from here into the result, directly after the header it copied from the descriptor.
constexpr ULONG kRangeVideoInfoOffset = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader);
// Indentation for rejection notes, the same as the handler's Processed and Granted trace lines
// use.
constexpr char kRejected[] = "                      Rejected -- ";

// Reference GUIDs that tell the two filter descriptors apart; GetVideoCaptureFilterDescriptor and
// GetVideoRenderFilterDescriptor pass them to MakeDescriptor.
const GUID kCaptureFilterReference = {0x9B365890, 0x165F, 0x11D0, {0xA1, 0x95, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
const GUID kRenderFilterReference = {0x1CD48DCE, 0x1C1D, 0x4363, {0x98, 0x33, 0x1B, 0xB9, 0x29, 0xED, 0xE9, 0xC0}};

// ---- the data ranges

enum Fourcc { kUYVY, kV210, kRGB32, kYUY2 };

// One advertised data range, which MakeRange turns into a KS_DATARANGE_VIDEO. Its width and height
// become every size in the range's caps, so a range fits one picture size only.
struct RangeRow {
  Fourcc format;
  LONG width, height;
  WORD bit_count;
  // Bytes per frame, as advertised in biSizeImage. For 16-bit UYVY at 720 x 486 this is 720 x 486
  // x 2 = 699840. The intersection recomputes the granted frame's size with VideoImageSize and
  // does not copy this value.
  ULONG size_image;
  // Goes into DataRange.SampleSize of the advertised range; the granted format's SampleSize is
  // recomputed instead.
  ULONG sample_size;
  // Times in 100-ns units. min_interval and max_interval bound the caller's AvgTimePerFrame in the
  // intersection. Row 0 accepts 333333 to 10010010 inclusive; its own avg_time of 333667 lies
  // inside that range.
  LONGLONG avg_time, min_interval, max_interval;
  // Copied into the caps' bits-per-second limits. CapsDiffer requires the caller's caps to carry
  // the same two numbers exactly.
  LONG min_bps, max_bps;
  // The advertised dwBitRate. The intersection compares the caller's header only on frame time,
  // size and compression, so the caller's own bit rate passes into the result.
  ULONG bit_rate;
};

// Capture list 0-20; the render list shares 0-11 and has 12-20 of its own.
constexpr RangeRow kShared[12] = {
    {kUYVY, 720, 486, 16, 699840, 699840, 333667, 333333, 10010010, 83896903, 167961600, 167793806},
    {kV210, 720, 486, 16, 933120, 933120, 333667, 333333, 10010010, 110114685, 220449600, 220229370},
    {kRGB32, 720, 486, 32, 1399680, 1399680, 333667, 333333, 10010010, 83896903, 167961600, 335587612},
    {kYUY2, 720, 486, 16, 699840, 699840, 333667, 333333, 10010010, 83896903, 167961600, 167793806},
    {kUYVY, 720, 576, 16, 829440, 829440, 400000, 400000, 800000, 82944000, 165888000, 165888000},
    {kV210, 720, 576, 16, 1105920, 1105920, 400000, 400000, 800000, 108864000, 217728000, 217728000},
    {kRGB32, 720, 576, 32, 1658880, 1658880, 400000, 400000, 800000, 165888000, 331776000, 331776000},
    {kYUY2, 720, 576, 16, 829440, 829440, 400000, 400000, 800000, 82944000, 165888000, 165888000},
    {kUYVY, 720, 480, 16, 691200, 691200, 333667, 333333, 10010010, 82861138, 165888000, 165722277},
    {kV210, 720, 480, 16, 921600, 921600, 333667, 333666, 10010010, 108755244, 217728000, 217510489},
    {kRGB32, 720, 480, 32, 1382400, 1382400, 333667, 333333, 10010010, 165722277, 331776000, 331444555},
    {kYUY2, 720, 480, 16, 691200, 691200, 333667, 333666, 10010010, 82861138, 165888000, 165722277},
};
// Entries 12 to 20 of the capture pin's list, built with the VIDEOINFO specifier like the shared
// rows.
constexpr RangeRow kCaptureOnly[9] = {
    {kUYVY, 1920, 1080, 16, 4147200, 4147200, 333667, 333333, 10010010, 497166833, 995328000, 994333666},
    {kRGB32, 1920, 1080, 32, 8294400, 8294400, 333667, 333333, 10010010, 994333666, 1990656000, 1988667332},
    {kYUY2, 1920, 1080, 16, 4147200, 4147200, 333667, 333333, 10010010, 497166833, 995328000, 994333666},
    {kV210, 1920, 1080, 16, 5529600, 5529600, 333667, 333333, 10010010, 652531468, 1306368000, 1305062937},
    {kUYVY, 1280, 720, 16, 1843200, 1843200, 166833, 166666, 10010010, 441926073, 884736000, 883852147},
    {kRGB32, 1280, 720, 32, 3686400, 3686400, 166833, 166666, 10010010, 883852147, 1769472000, 1767704295},
    {kYUY2, 1280, 720, 16, 1843200, 1843200, 166833, 166666, 10010010, 441926073, 884736000, 883852147},
    {kV210, 1280, 720, 16, 2488320, 2457600, 166833, 166666, 10010010, 580027972, 1161216000, 1160055944},
    {kUYVY, 640, 360, 16, 460800, 460800, 166833, 166666, 10010010, 110481518, 221184000, 220963036},
};
// Entries 12 to 20 of the render pin's list. These rows are built with videoinfo false, so their
// caps GUID is null. CapsDiffer then requires the caller's caps GUID to be null as well, while the
// handler still requires the caller's Specifier to be VIDEOINFO.
constexpr RangeRow kRenderOnly[9] = {
    {kUYVY, 1280, 720, 16, 1843200, 1843200, 166833, 166666, 333667, 441926073, 884736000, 883852147},
    {kRGB32, 1280, 720, 32, 3686400, 3686400, 166833, 166666, 333667, 883852147, 1769472000, 1767704295},
    {kYUY2, 1280, 720, 16, 1843200, 1843200, 166833, 166666, 333667, 441926073, 884736000, 883852147},
    {kV210, 1280, 720, 16, 2488320, 2457600, 166833, 166666, 333667, 580027972, 1161216000, 1160055944},
    {kUYVY, 640, 360, 16, 460800, 460800, 166833, 166666, 333667, 110481518, 221184000, 220963036},
    {kUYVY, 1920, 1080, 16, 4147200, 4147200, 333667, 333333, 667334, 497166833, 995328000, 994333666},
    {kRGB32, 1920, 1080, 32, 8294400, 8294400, 333667, 333333, 667334, 994333666, 1990656000, 1988667332},
    {kYUY2, 1920, 1080, 16, 4147200, 4147200, 333667, 333333, 667334, 497166833, 995328000, 994333666},
    {kV210, 1920, 1080, 16, 5529600, 5529600, 333667, 333333, 667334, 652531468, 1306368000, 1305062937},
};

// kYUY2, and any value outside the enum, maps to YUY2.
const GUID& SubtypeOf(Fourcc f) {
  switch (f) {
    case kUYVY: return MEDIASUBTYPE_UYVY;
    case kV210: return MEDIASUBTYPE_v210;
    case kRGB32: return MEDIASUBTYPE_RGB32;
    default: return MEDIASUBTYPE_YUY2;
  }
}

// The biCompression of the advertised header. The intersection requires the caller's biCompression
// to equal it exactly, and VideoLineBytes picks the v210 line layout by this value.
DWORD CompressionOf(Fourcc f) {
  switch (f) {
    case kUYVY: return kFourccUYVY;
    case kV210: return kFourccV210;
    case kRGB32: return KS_BI_RGB;
    default: return kFourccYUY2;
  }
}

// Value-initialisation leaves every field the row does not set at zero. This includes
// VideoStandard, the stretch and shrink taps, the rectangles, bTemporalCompression and both flag
// words. The intersection requires the caller to echo those zeros exactly.
KS_DATARANGE_VIDEO MakeRange(const RangeRow& row, bool videoinfo) {
  KS_DATARANGE_VIDEO r{};
  r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  r.DataRange.SampleSize = row.sample_size;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r.DataRange.SubFormat = SubtypeOf(row.format);
  r.DataRange.Specifier = videoinfo ? KSDATAFORMAT_SPECIFIER_VIDEOINFO : GUID_NULL_VALUE;
  r.bFixedSizeSamples = 1;
  KS_VIDEO_STREAM_CONFIG_CAPS& c = r.ConfigCaps;
  c.guid = videoinfo ? KSDATAFORMAT_SPECIFIER_VIDEOINFO : GUID_NULL_VALUE;
  const KS_SIZE size = {row.width, row.height};
  // One size serves as input, cropping and output size. Min and max are therefore equal, and the
  // handler's size check accepts only this width and height.
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = size;
  c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  c.MinFrameInterval = row.min_interval;
  c.MaxFrameInterval = row.max_interval;
  c.MinBitsPerSecond = row.min_bps;
  c.MaxBitsPerSecond = row.max_bps;
  KS_VIDEOINFOHEADER& v = r.VideoInfoHeader;
  v.dwBitRate = row.bit_rate;
  v.AvgTimePerFrame = row.avg_time;
  v.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  v.bmiHeader.biWidth = row.width;
  v.bmiHeader.biHeight = row.height;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = row.bit_count;
  v.bmiHeader.biCompression = CompressionOf(row.format);
  v.bmiHeader.biSizeImage = row.size_image;
  return r;
}

// Owns all 30 range structures. The capture and render arrays are the pins' range lists: entries 0
// to 11 of both point at the same shared ranges, and 12 to 20 point at each pin's own. The loops
// fill entries 0 through 20.
struct RangeTables {
  KS_DATARANGE_VIDEO shared[12];
  KS_DATARANGE_VIDEO capture_only[9];
  KS_DATARANGE_VIDEO render_only[9];
  // These pointers aim into this object's own members, so the tables must not move or be copied
  // once built.
  PKSDATARANGE capture[kVideoRangeCount];
  PKSDATARANGE render[kVideoRangeCount];
  RangeTables() {
    for (int i = 0; i < 12; ++i) shared[i] = MakeRange(kShared[i], true);
    for (int i = 0; i < 9; ++i) capture_only[i] = MakeRange(kCaptureOnly[i], true);
    for (int i = 0; i < 9; ++i) render_only[i] = MakeRange(kRenderOnly[i], false);
    for (int i = 0; i < 12; ++i) capture[i] = render[i] = &shared[i].DataRange;
    for (int i = 0; i < 9; ++i) {
      capture[12 + i] = &capture_only[i].DataRange;
      render[12 + i] = &render_only[i].DataRange;
    }
  }
};

// A function-local static built on the first call. The pin descriptors, CaptureRange and
// RenderRange all hand out pointers into this one instance.
const RangeTables& Ranges() {
  static const RangeTables tables;
  return tables;
}

// ---- the intersection handler

void Reject(const char* what) {
  // RtlStringCbPrintfA truncates anything longer than the 160-byte buffer and still terminates it,
  // so a long field name shortens the trace line but does not overflow.
  char line[160];
  RtlStringCbPrintfA(line, sizeof(line), "%s%s\r\n", kRejected, what);
  TraceLine(line);
}

// The first field of the configuration caps that differs, by name; null when they agree.
const char* CapsDiffer(const KS_VIDEO_STREAM_CONFIG_CAPS& a, const KS_VIDEO_STREAM_CONFIG_CAPS& b) {
  // The fields are tested in a fixed order, and the first mismatch's name, a string literal, is
  // returned. Every field, frame intervals included, must match exactly; the caller's
  // AvgTimePerFrame is checked against the intervals afterwards.
  auto same = [](const KS_SIZE& x, const KS_SIZE& y) { return x.cx == y.cx && x.cy == y.cy; };
  if (a.guid != b.guid) return "GUID";
  if (a.VideoStandard != b.VideoStandard) return "VideoStandard";
  if (!same(a.InputSize, b.InputSize)) return "InputSize";
  if (!same(a.MinCroppingSize, b.MinCroppingSize)) return "MinCroppingSize";
  if (!same(a.MaxCroppingSize, b.MaxCroppingSize)) return "MaxCroppingSize";
  if (a.CropGranularityX != b.CropGranularityX) return "CropGranularityX";
  if (a.CropGranularityY != b.CropGranularityY) return "CropGranularityY";
  if (a.CropAlignX != b.CropAlignX) return "CropAlignX";
  if (a.CropAlignY != b.CropAlignY) return "CropAlignY";
  if (!same(a.MinOutputSize, b.MinOutputSize)) return "MinOutputSize";
  if (!same(a.MaxOutputSize, b.MaxOutputSize)) return "MaxOutputSize";
  if (a.OutputGranularityX != b.OutputGranularityX) return "OutputGranularityX";
  if (a.OutputGranularityY != b.OutputGranularityY) return "OutputGranularityY";
  if (a.StretchTapsX != b.StretchTapsX) return "StretchTapsX";
  if (a.StretchTapsY != b.StretchTapsY) return "StretchTapsY";
  if (a.ShrinkTapsX != b.ShrinkTapsX) return "ShrinkTapsX";
  if (a.ShrinkTapsY != b.ShrinkTapsY) return "ShrinkTapsY";
  if (a.MinFrameInterval != b.MinFrameInterval) return "MinFrameInterval";
  if (a.MaxFrameInterval != b.MaxFrameInterval) return "MaxFrameInterval";
  if (a.MinBitsPerSecond != b.MinBitsPerSecond) return "MinBitsPerSecond";
  if (a.MaxBitsPerSecond != b.MaxBitsPerSecond) return "MaxBitsPerSecond";
  return nullptr;
}

// ---- filter creation and the pins' tables

void FreeFilterContext(PVOID context) {
  // The device is told before the memory goes. This runs from the filter's object bag when KS
  // destroys the filter, and directly from VideoFilterCreate when adding to the bag fails.
  NoteFilterClosed(static_cast<VideoFilterContext*>(context));
  ExFreePoolWithTag(context, kFilterContextTag);
}

// The filter kind is fixed by which dispatch table KS calls; the IRP is not needed.
NTSTATUS CaptureFilterCreate(PKSFILTER filter, PIRP) { return VideoFilterCreate(filter, kFilterKindCapture); }
NTSTATUS RenderFilterCreate(PKSFILTER filter, PIRP) { return VideoFilterCreate(filter, kFilterKindRender); }

// No close handler: subscriptions and device state outlive the client's handle.
const KSFILTER_DISPATCH kCaptureFilterDispatch = {.Create = CaptureFilterCreate};
const KSFILTER_DISPATCH kRenderFilterDispatch = {.Create = RenderFilterCreate};

// GetVideoCaptureFilterDescriptor passes a category count of 3 and the render one passes 2; these
// counts must follow the arrays' lengths.
const GUID kCaptureCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE, kRyxCustomPropsGuid};
const GUID kRenderCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_RENDER};

// Pin chooses the class that pin->Context is cast to, so each table entry must pair with the pin
// whose context holds that class. The request is copied into the output first, so the reply keeps
// the caller's identifier. memmove tolerates the two buffers overlapping.
template <class Pin>
NTSTATUS DroppedFramesGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  // A pin with no context yet has no counts to report, so the call fails as STATUS_NO_SUCH_DEVICE.
  if (!pin || !pin->Context) return STATUS_NO_SUCH_DEVICE;
  auto* out = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(data);
  std::memmove(out, request, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S));
  static_cast<Pin*>(pin->Context)->DroppedFrames(out);
  irp->IoStatus.Information = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
  return STATUS_SUCCESS;
}

// The pin's existence is checked; any proposed format is then refused with STATUS_NOT_SUPPORTED.
NTSTATUS ProposeDataFormatSet(PIRP irp, PKSIDENTIFIER, PVOID) {
  if (!KsGetPinFromIrp(irp)) return STATUS_NO_SUCH_DEVICE;
  return STATUS_NOT_SUPPORTED;
}

// The entry has a get handler and no set handler; the two 48s are the minimum property and data
// lengths KS checks before calling DroppedFramesGet.
const KSPROPERTY_ITEM kDroppedFramesItems[] = {{KSPROPERTY_DROPPEDFRAMES_CURRENT, DroppedFramesGet<CCapturePin>, 48,
                                                48, nullptr, nullptr, 0, nullptr, nullptr, 0}};
// The render pin counts the frames it discarded (too early, or to correct the drift) the same way.
const KSPROPERTY_ITEM kRenderDroppedFramesItems[] = {{KSPROPERTY_DROPPEDFRAMES_CURRENT, DroppedFramesGet<CRenderPin>,
                                                      48, 48, nullptr, nullptr, 0, nullptr, nullptr, 0}};
// Set handler only, with no get; KS checks 64 bytes minimum for both the property and the data.
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT, nullptr, 64, 64, ProposeDataFormatSet, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kCapturePinSets[] = {
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr},
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
};
const KSPROPERTY_SET kRenderPinSets[] = {
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kRenderDroppedFramesItems, 0, nullptr},
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
};

// Capture pins get the two property sets and no methods or events.
const KSAUTOMATION_TABLE kCapturePinTable = {2, sizeof(KSPROPERTY_ITEM), kCapturePinSets, 0, 0, nullptr, 0, 0, nullptr};
// Render pins get one event set from RenderFrameEventSets in addition to the same two property
// sets.
const KSAUTOMATION_TABLE kRenderPinTable = {2,       sizeof(KSPROPERTY_ITEM), kRenderPinSets, 0, 0, nullptr,
                                            1,       sizeof(KSEVENT_ITEM),    RenderFrameEventSets()};

// One framing item of 10 frames of 8192 bytes in nonpaged kernel memory. PREFERENCES_ONLY makes
// these requests preferences rather than requirements, and the physical range spans the full
// 32-bit space.
KSALLOCATOR_FRAMING_EX MakeFraming() {
  KSALLOCATOR_FRAMING_EX f{};
  f.CountItems = 1;
  f.OutputCompression = {1, 1, 0};
  KS_FRAMING_ITEM& item = f.FramingItem[0];
  item.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  item.Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
  item.Frames = 10;
  item.FileAlignment = 7;  // quad word
  item.PhysicalRange = {0, 0xFFFFFFFF, 1};
  item.FramingRange.Range = {8192, 8192, 1};
  return f;
}
// Built during static initialisation; both pins point at this one object.
const KSALLOCATOR_FRAMING_EX kFraming = MakeFraming();

// Builds the one pin of either filter: capture flows out, render flows in, and Name reuses
// Category. Each filter instance allows one pin and needs none. The capture pin processes only in
// the run state, and the render pin generates end-of-stream events.
KSPIN_DESCRIPTOR_EX MakePin(bool capture) {
  KSPIN_DESCRIPTOR_EX d{};
  d.Dispatch = capture ? CapturePinDispatch() : RenderPinDispatch();
  d.AutomationTable = capture ? &kCapturePinTable : &kRenderPinTable;
  d.PinDescriptor.DataRangesCount = kVideoRangeCount;
  // The first call to Ranges builds the range tables here.
  d.PinDescriptor.DataRanges = capture ? Ranges().capture : Ranges().render;
  d.PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  d.PinDescriptor.Category = capture ? &PINNAME_VIDEO_CAPTURE : &KSCATEGORY_RENDER;
  d.PinDescriptor.Name = d.PinDescriptor.Category;
  d.Flags = capture ? KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY
                    : KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_GENERATE_EOS_EVENTS;
  d.InstancesPossible = 1;
  d.InstancesNecessary = 0;
  d.AllocatorFraming = &kFraming;
  d.IntersectHandler = VideoIntersectHandler;
  return d;
}

// Every filter built here has exactly one pin and shares the filter automation table returned by
// GetVideoFilterAutomationTable.
KSFILTER_DESCRIPTOR MakeDescriptor(const KSFILTER_DISPATCH* dispatch, const GUID* reference,
                                   const KSPIN_DESCRIPTOR_EX* pin, const GUID* categories, ULONG category_count) {
  KSFILTER_DESCRIPTOR d{};
  d.Dispatch = dispatch;
  d.AutomationTable = GetVideoFilterAutomationTable();
  d.Version = 1;
  d.ReferenceGuid = reference;
  d.PinDescriptorsCount = 1;
  d.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  d.PinDescriptors = pin;
  d.CategoriesCount = category_count;
  d.Categories = categories;
  return d;
}

// ---- dumps

void DumpLine(const char* label, const char* value) {
  // The label is padded to 26 columns so values line up.
  char line[160];
  RtlStringCbPrintfA(line, sizeof(line), "%-26s%s\r\n", label, value);
  TraceLine(line);
}

// Values are widened to a signed 64-bit number, so biCompression prints as a decimal number, not
// as four characters.
void DumpNumber(const char* label, LONGLONG value) {
  char text[32];
  RtlStringCbPrintfA(text, sizeof(text), "%I64d", value);
  DumpLine(label, text);
}

void DumpRect(const char* label, const KS_RECT& r) {
  char text[64];
  RtlStringCbPrintfA(text, sizeof(text), "[%d, %d, %d, %d]", r.left, r.top, r.right, r.bottom);
  DumpLine(label, text);
}

// Has no log-level check of its own; DumpVideoRange and DumpVideoFormat return at level 0 before
// calling it.
void DumpVideoInfo(const KS_VIDEOINFOHEADER& v) {
  DumpRect("          rcSource", v.rcSource);
  DumpRect("          rcTarget", v.rcTarget);
  DumpNumber("          dwBitRate", v.dwBitRate);
  DumpNumber("          dwBitErrorRate", v.dwBitErrorRate);
  DumpNumber("          AvgTimePerFrame", v.AvgTimePerFrame);
  TraceLine("          BITMAPINFOHEADER\r\n");
  const KS_BITMAPINFOHEADER& b = v.bmiHeader;
  DumpNumber("          biSize", b.biSize);
  DumpNumber("          biWidth", b.biWidth);
  DumpNumber("          biHeight", b.biHeight);
  DumpNumber("          biPlanes", b.biPlanes);
  DumpNumber("          biBitCount", b.biBitCount);
  DumpNumber("          biCompression", b.biCompression);
  DumpNumber("          biSizeImage", b.biSizeImage);
  DumpNumber("          biXPelsPerMeter", b.biXPelsPerMeter);
  DumpNumber("          biYPelsPerMeter", b.biYPelsPerMeter);
  DumpNumber("          biClrUsed", b.biClrUsed);
  DumpNumber("          biClrImportant", b.biClrImportant);
}

// At log level 0 no line is written. Otherwise the line is the prefix, the current time formatted
// by FormatSeconds, and the text.
void DumpHeading(const char* first, const char* text) {
  if (GetLogLevel() == 0) return;
  ULONGLONG now = 0;
  QueryTime100ns(&now);
  char stamp[kTimeFieldSize];
  FormatSeconds(stamp, sizeof(stamp), 13, now);
  char line[160];
  RtlStringCbPrintfA(line, sizeof(line), "%s%s %s\r\n", first, stamp, text);
  TraceLine(line);
}

}  // namespace

// Used to discard the sign of biWidth and biHeight, which in a bitmap header marks the row order.
LONG Absolute(LONG v) { return v < 0 ? -v : v; }

// Other formats use bit-depth lines rounded up to a multiple of 4 bytes: 720 pixels at 16 bits
// give (11520 + 31) / 32 x 4 = 1440. For v210, 720 pixels give (767 / 48) x 128 = 15 x 128 = 1920
// bytes, and 1920 pixels give 40 x 128 = 5120.
ULONG VideoLineBytes(const KS_BITMAPINFOHEADER& b) {
  const ULONGLONG width = static_cast<ULONG>(b.biWidth);
  // v210: six pixels in 16 bytes, the line padded to 128 bytes, as the board keeps it (3456 bytes for
  // 1280 pixels, not 1280 x 8 / 3).
  if (b.biCompression == kFourccV210) return static_cast<ULONG>((width + 47) / 48 * 128);
  return static_cast<ULONG>(((width * b.biBitCount + 31) / 32) * 4);
}

// The frame size is the line length times the height. v210 at 720 x 486 gives 1920 x 486 = 933120,
// the same as the shared table's second row.
ULONGLONG VideoImageSize(const KS_BITMAPINFOHEADER& b) {
  return static_cast<ULONGLONG>(Absolute(b.biHeight)) * VideoLineBytes(b);
}

// The "Intersec " and "Connect  " prefixes have the same width, so both headings line up in the
// trace.
void DumpVideoRange(const char* label, const KS_DATARANGE_VIDEO& range) {
  if (GetLogLevel() == 0) return;
  char text[64];
  RtlStringCbPrintfA(text, sizeof(text), "PKS_DATARANGE_VIDEO -- %s", label);
  DumpHeading("Intersec ", text);
  DumpVideoInfo(range.VideoInfoHeader);
}

void DumpVideoFormat(const KS_VIDEOINFOHEADER& format) {
  if (GetLogLevel() == 0) return;
  DumpHeading("Connect  ", "VIDEOINFOHEADER");
  DumpVideoInfo(format);
}

// Both lookups return null for an index past the list. The cast back holds because DataRange is
// the first member of KS_DATARANGE_VIDEO.
const KS_DATARANGE_VIDEO* CaptureRange(ULONG index) {
  return index < kVideoRangeCount ? reinterpret_cast<const KS_DATARANGE_VIDEO*>(Ranges().capture[index]) : nullptr;
}

const KS_DATARANGE_VIDEO* RenderRange(ULONG index) {
  return index < kVideoRangeCount ? reinterpret_cast<const KS_DATARANGE_VIDEO*>(Ranges().render[index]) : nullptr;
}

// The context is registered with the device before it goes into the object bag, so
// FreeFilterContext can undo both on the failure path. filter->Context is set only once the bag
// owns the memory.
NTSTATUS VideoFilterCreate(PKSFILTER filter, ULONG kind) {
  auto* context = static_cast<VideoFilterContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(VideoFilterContext), kFilterContextTag));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->filter = filter;
  context->kind = kind;
  context->device = nullptr;
  context->process = 0;
  context->leads = FALSE;
  NoteFilterOpened(DeviceFromKsDevice(KsFilterGetDevice(filter)), context);
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeFilterContext);
  if (!NT_SUCCESS(status)) {
    FreeFilterContext(context);
    return status;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

// KS calls this for a caller's range paired with one of the pin's ranges. Checks run in order and
// stop at the first mismatch, tracing its name; mismatches return STATUS_NO_MATCH. A match yields
// a KS_DATAFORMAT_VIDEOINFOHEADER: the descriptor's header, then the caller's video info header
// with its sizes recomputed.
NTSTATUS VideoIntersectHandler(PVOID, PIRP, PKSP_PIN, PKSDATARANGE caller_range, PKSDATARANGE descriptor_range,
                               ULONG buffer_size, PVOID data, PULONG data_size) {
  // FormatSize is checked before any KS_DATARANGE_VIDEO field is read. Only the caller's Specifier
  // is tested here; the descriptor's is not.
  if (caller_range->Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO ||
      caller_range->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
    Reject("VIDEOINFOHEADER");
    return STATUS_NO_MATCH;
  }
  const auto& caller = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(caller_range);
  const auto& mine = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(descriptor_range);
  DumpVideoRange("Caller", caller);
  DumpVideoRange("Descriptor", mine);

  // The descriptor's values are 1 for bFixedSizeSamples and zero for the next three fields, as
  // MakeRange leaves them, so the caller must carry exactly these.
  if (caller.bFixedSizeSamples != mine.bFixedSizeSamples) {
    Reject("bFixedSizeSamples");
    return STATUS_NO_MATCH;
  }
  if (caller.bTemporalCompression != mine.bTemporalCompression) {
    Reject("bTemporalCompression");
    return STATUS_NO_MATCH;
  }
  if (caller.StreamDescriptionFlags != mine.StreamDescriptionFlags) {
    Reject("StreamDescriptionFlags");
    return STATUS_NO_MATCH;
  }
  if (caller.MemoryAllocationFlags != mine.MemoryAllocationFlags) {
    Reject("MemoryAllocationFlags");
    return STATUS_NO_MATCH;
  }
  // An InputSize mismatch traces both sizes; for example, a caller at 1280 x 720 against a 720 x
  // 486 range logs [1280x720] [720x486]. The rejection is traced twice, first with the field and
  // then as ConfigCaps.
  if (const char* field = CapsDiffer(caller.ConfigCaps, mine.ConfigCaps)) {
    char what[160];
    if (std::strcmp(field, "InputSize") == 0) {
      RtlStringCbPrintfA(what, sizeof(what), "KS_VIDEO_STREAM_CONFIG_CAPS InputSize [%ux%u] [%ux%u]",
                         static_cast<ULONG>(caller.ConfigCaps.InputSize.cx),
                         static_cast<ULONG>(caller.ConfigCaps.InputSize.cy),
                         static_cast<ULONG>(mine.ConfigCaps.InputSize.cx),
                         static_cast<ULONG>(mine.ConfigCaps.InputSize.cy));
    } else {
      RtlStringCbPrintfA(what, sizeof(what), "KS_VIDEO_STREAM_CONFIG_CAPS %s", field);
    }
    Reject(what);
    Reject("ConfigCaps");
    return STATUS_NO_MATCH;
  }
  const KS_VIDEOINFOHEADER& v = caller.VideoInfoHeader;
  // Inclusive bounds from the descriptor's caps: against row 0, an AvgTimePerFrame of 333333
  // passes and 333332 fails.
  if (v.AvgTimePerFrame < mine.ConfigCaps.MinFrameInterval || v.AvgTimePerFrame > mine.ConfigCaps.MaxFrameInterval) {
    Reject("VideoInfoHeader.AvgTimePerFrame");
    return STATUS_NO_MATCH;
  }
  // rcTarget must be an empty rectangle. A zeroed one passes, and so does any rectangle whose two
  // x values and two y values coincide.
  if (v.rcTarget.right != v.rcTarget.left || v.rcTarget.bottom != v.rcTarget.top) {
    Reject("VideoInfoHeader.rcTarget");
    return STATUS_NO_MATCH;
  }
  // Signs are ignored, so a top-down 720 x -486 header fits a 720 x 486 range. Min and max output
  // sizes are equal, so only that exact size passes.
  const LONG width = Absolute(v.bmiHeader.biWidth), height = Absolute(v.bmiHeader.biHeight);
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = mine.ConfigCaps;
  if (width < Absolute(caps.MinOutputSize.cx) || width > Absolute(caps.MaxOutputSize.cx) ||
      height < Absolute(caps.MinOutputSize.cy) || height > Absolute(caps.MaxOutputSize.cy)) {
    Reject("VideoInfoHeader.bmiHeader.biWidth or VideoInfoHeader.bmiHeader.biHeight");
    return STATUS_NO_MATCH;
  }
  if (v.bmiHeader.biCompression != mine.VideoInfoHeader.bmiHeader.biCompression) {
    Reject("VideoInfoHeader.bmiHeader.biCompression");
    return STATUS_NO_MATCH;
  }
  const ULONG bi_size = v.bmiHeader.biSize;
  // The 64-bit sum requires FormatSize to be at least biSize + 256; a 40-byte biSize needs 296.
  // That caps biSize at FormatSize - 256, so the later 32-bit sums cannot wrap. A bad biSize
  // returns STATUS_INVALID_PARAMETER, not STATUS_NO_MATCH.
  if (bi_size >= 0xFFFFFFD0 || caller_range->FormatSize < static_cast<ULONGLONG>(bi_size) + 256) {
    Reject("VideoInfoHeader.bmiHeader.biSize");
    return STATUS_INVALID_PARAMETER;
  }
  // The granted format's length is 112 bytes plus biSize: with biSize 40 it is 152. The same value
  // goes into FormatSize and *data_size.
  const ULONG result_size = bi_size + 112;
  // A zero-length buffer asks for the size only: KS receives the needed length with
  // STATUS_BUFFER_OVERFLOW, and nothing is written to data.
  if (buffer_size == 0) {
    *data_size = result_size;
    TraceLine("                      Processed -- Size Only Query\r\n");
    return STATUS_BUFFER_OVERFLOW;
  }
  if (buffer_size < result_size) {
    Reject("Buffer too small");
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<uint8_t*>(data);
  // The GUIDs, flags and SampleSize field come from the descriptor, not the caller; FormatSize and
  // SampleSize are then overwritten.
  std::memcpy(out, descriptor_range, kRangeHeaderSize);
  reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = result_size;
  // Copies bi_size + 48 bytes of the caller's video info header, from its rectangles through the
  // end of its bitmap header.
  std::memcpy(out + kRangeHeaderSize, reinterpret_cast<const uint8_t*>(caller_range) + kRangeVideoInfoOffset,
              bi_size + 48);
  auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out);
  // The copied header's own width, height, bit count and compression determine the size. A 1920 x
  // 1080 v210 caller gets 5120 x 1080 = 5529600 bytes, whatever biSizeImage it sent, and the value
  // is truncated to 32 bits.
  const ULONG image = static_cast<ULONG>(VideoImageSize(format->VideoInfoHeader.bmiHeader));
  format->DataFormat.SampleSize = image;
  format->VideoInfoHeader.bmiHeader.biSizeImage = image;
  *data_size = result_size;
  TraceLine("                      Granted\r\n");
  return STATUS_SUCCESS;
}

// The pin and descriptor are statics built on the first call, so the returned pointer stays valid
// for every later caller.
const KSFILTER_DESCRIPTOR* GetVideoCaptureFilterDescriptor() {
  static const KSPIN_DESCRIPTOR_EX pin = MakePin(true);
  static const KSFILTER_DESCRIPTOR descriptor =
      MakeDescriptor(&kCaptureFilterDispatch, &kCaptureFilterReference, &pin, kCaptureCategories, 3);
  return &descriptor;
}

const KSFILTER_DESCRIPTOR* GetVideoRenderFilterDescriptor() {
  static const KSPIN_DESCRIPTOR_EX pin = MakePin(false);
  static const KSFILTER_DESCRIPTOR descriptor =
      MakeDescriptor(&kRenderFilterDispatch, &kRenderFilterReference, &pin, kRenderCategories, 2);
  return &descriptor;
}
