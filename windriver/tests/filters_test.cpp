// The video filters' pins and data ranges, and the intersection handler both pins share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nt/ks.h"
#include "ryx/kernel/services.h"
#include "windriver/driver_log.h"
#include "windriver/filters.h"

namespace {

// Checks both pins' descriptors, then walks every range of each list by index; only the capture
// descriptor's pin count is asserted before its first pin is read.
TEST(VideoRanges, EachPinListsItsTwentyOneRanges) {
  const KSFILTER_DESCRIPTOR* capture = GetVideoCaptureFilterDescriptor();
  const KSFILTER_DESCRIPTOR* render = GetVideoRenderFilterDescriptor();
  ASSERT_EQ(capture->PinDescriptorsCount, 1u);
  const KSPIN_DESCRIPTOR_EX& cp = capture->PinDescriptors[0];
  const KSPIN_DESCRIPTOR_EX& rp = render->PinDescriptors[0];
  EXPECT_EQ(cp.PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(rp.PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(cp.Flags, 0x10001u);
  EXPECT_EQ(rp.Flags, 0x200001u);
  EXPECT_EQ(*cp.PinDescriptor.Category, PINNAME_VIDEO_CAPTURE);
  EXPECT_EQ(*rp.PinDescriptor.Category, KSCATEGORY_RENDER);
  // Both lists have the same count, so one index i names the i-th range of each: twelve shared
  // ranges followed by the render pin's own nine.
  ASSERT_EQ(cp.PinDescriptor.DataRangesCount, kVideoRangeCount);
  ASSERT_EQ(rp.PinDescriptor.DataRangesCount, kVideoRangeCount);
  EXPECT_EQ(cp.AllocatorFraming->FramingItem[0].Frames, 10u);
  EXPECT_EQ(cp.AllocatorFraming->FramingItem[0].FramingRange.Range.MinFrameSize, 8192u);
  for (ULONG i = 0; i < kVideoRangeCount; ++i) {
    const KS_DATARANGE_VIDEO& c = *CaptureRange(i);
    const KS_DATARANGE_VIDEO& r = *RenderRange(i);
    // 296 is also the smallest FormatSize the intersection accepts; the refusal test below drops
    // it to 295 and gets STATUS_NO_MATCH.
    EXPECT_EQ(c.DataRange.FormatSize, 296u);
    EXPECT_EQ(c.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO);
    EXPECT_EQ(c.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) << i;
    EXPECT_EQ(c.bFixedSizeSamples, 1);
    EXPECT_EQ(c.VideoInfoHeader.bmiHeader.biSize, 40u);
    // Every capture range states its width twice, in the caps and in the bitmap header, and the
    // two must agree.
    EXPECT_EQ(c.ConfigCaps.InputSize.cx, c.VideoInfoHeader.bmiHeader.biWidth);
    // The first twelve are the same objects in both lists; the render pin's own nine carry no specifier.
    if (i < 12) {
      EXPECT_EQ(&c, &r);
    } else {
      EXPECT_EQ(r.DataRange.Specifier, GUID_NULL_VALUE) << i;
      EXPECT_EQ(r.ConfigCaps.guid, GUID_NULL_VALUE) << i;
    }
  }
  // The 1280x720 v210 ranges: biSizeImage 2488320 but SampleSize 2457600.
  EXPECT_EQ(CaptureRange(19)->DataRange.SampleSize, 2457600u);
  EXPECT_EQ(CaptureRange(19)->VideoInfoHeader.bmiHeader.biSizeImage, 2488320u);
  EXPECT_EQ(CaptureRange(2)->VideoInfoHeader.bmiHeader.biCompression, KS_BI_RGB);
  EXPECT_EQ(RenderRange(17)->ConfigCaps.MaxFrameInterval, 667334);
}

// Calls VideoIntersectHandler directly with a caller's range and a pin's range, and keeps the
// bytes and the size the handler produced.
class Intersection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 1 turns on the handler's trace lines; taking the debug output here discards anything
    // earlier, so each test's log holds only its own calls.
    ASSERT_TRUE(SetLogLevel(1));
    ryx::kernel::TakeDebugOutput();
  }
  void TearDown() override { SetLogLevel(0); }

  // The buffer is zeroed to the requested size, and a size of 0 passes a null buffer, which the
  // handler answers as a size-only query. KS_DATARANGE_VIDEO begins with its KSDATARANGE, so the
  // casts hand over the whole range; const_cast only fits the handler's non-const parameters.
  NTSTATUS Run(const KS_DATARANGE_VIDEO& caller, const KS_DATARANGE_VIDEO& mine, ULONG size) {
    out_.assign(size, 0);
    produced_ = 0;
    return VideoIntersectHandler(nullptr, nullptr, nullptr,
                                 const_cast<PKSDATARANGE>(reinterpret_cast<const KSDATARANGE*>(&caller)),
                                 const_cast<PKSDATARANGE>(reinterpret_cast<const KSDATARANGE*>(&mine)), size,
                                 size ? out_.data() : nullptr, &produced_);
  }
  // Reads the output as a video format; it is meaningful only after a granted run with a buffer of
  // at least 152 bytes.
  const KS_DATAFORMAT_VIDEOINFOHEADER& Format() const {
    return *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(out_.data());
  }

  std::vector<uint8_t> out_;
  ULONG produced_ = 0;
};

TEST_F(Intersection, RefusalsAndTheirTraceLines) {
  struct Case {
    const char* what;
    ULONG range;
    void (*change)(KS_DATARANGE_VIDEO&);
    NTSTATUS status;
    const char* line;
  };
  // Each case copies one capture range, changes a single field and offers it against the unchanged
  // range, so that field is the only possible cause. Every refusal is STATUS_NO_MATCH except a bad
  // biSize, which gives STATUS_INVALID_PARAMETER.
  const Case cases[] = {
      {"other specifier", 0, [](KS_DATARANGE_VIDEO& r) { r.DataRange.Specifier = GUID_NULL_VALUE; }, STATUS_NO_MATCH,
       "Rejected -- VIDEOINFOHEADER"},
      {"short range", 0, [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize = 295; }, STATUS_NO_MATCH,
       "Rejected -- VIDEOINFOHEADER"},
      {"temporal compression", 0, [](KS_DATARANGE_VIDEO& r) { r.bTemporalCompression = 1; }, STATUS_NO_MATCH,
       "Rejected -- bTemporalCompression"},
      {"max bits one more", 0, [](KS_DATARANGE_VIDEO& r) { ++r.ConfigCaps.MaxBitsPerSecond; }, STATUS_NO_MATCH,
       "Rejected -- KS_VIDEO_STREAM_CONFIG_CAPS MaxBitsPerSecond"},
      {"320x240", 0,
       [](KS_DATARANGE_VIDEO& r) {
         // InputSize, biWidth and biHeight move together so the range stays self-consistent, and
         // only the size mismatch with the pin's 720x486 is reported.
         r.ConfigCaps.InputSize = {320, 240};
         r.VideoInfoHeader.bmiHeader.biWidth = 320;
         r.VideoInfoHeader.bmiHeader.biHeight = 240;
       },
       STATUS_NO_MATCH, "Rejected -- KS_VIDEO_STREAM_CONFIG_CAPS InputSize [320x240] [720x486]"},
      {"frame time", 4, [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.AvgTimePerFrame = 333667; }, STATUS_NO_MATCH,
       "Rejected -- VideoInfoHeader.AvgTimePerFrame"},
      {"target", 0, [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.rcTarget.right = 720; }, STATUS_NO_MATCH,
       "Rejected -- VideoInfoHeader.rcTarget"},
      {"width", 0, [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biWidth = 704; }, STATUS_NO_MATCH,
       "Rejected -- VideoInfoHeader.bmiHeader.biWidth or VideoInfoHeader.bmiHeader.biHeight"},
      {"compression", 0, [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biCompression = kFourccYUY2; },
       STATUS_NO_MATCH, "Rejected -- VideoInfoHeader.bmiHeader.biCompression"},
      {"header size", 0, [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 41; },
       STATUS_INVALID_PARAMETER, "Rejected -- VideoInfoHeader.bmiHeader.biSize"},
  };
  for (const Case& c : cases) {
    KS_DATARANGE_VIDEO caller = *CaptureRange(c.range);
    c.change(caller);
    EXPECT_EQ(Run(caller, *CaptureRange(c.range), 152), c.status) << c.what;
    const std::string log = ryx::kernel::TakeDebugOutput();
    // Each refusal is traced on its own line, indented by 22 spaces and ended by CR LF; matching
    // the indent as well keeps the same words elsewhere in the log from passing.
    EXPECT_NE(log.find(std::string("                      ") + c.line + "\r\n"), std::string::npos)
        << c.what << ": " << log;
  }
  // The caps differ: the field line, then the summary.
  KS_DATARANGE_VIDEO caller = *CaptureRange(0);
  caller.ConfigCaps.MinFrameInterval = 1;
  Run(caller, *CaptureRange(0), 152);
  const std::string log = ryx::kernel::TakeDebugOutput();
  // A caps mismatch logs the differing field first, so its position must come before the summary
  // line's.
  EXPECT_LT(log.find("CAPS MinFrameInterval"), log.find("Rejected -- ConfigCaps"));
}

TEST_F(Intersection, GrantsAndSizeQueries) {
  // 1280x720 v210: the board's line of 1280 pixels is 214 groups of six (16 bytes each) padded to 128
  // bytes, 3456 bytes, as the range's own image size says.
  ASSERT_EQ(Run(*CaptureRange(19), *CaptureRange(19), 152), STATUS_SUCCESS);
  EXPECT_EQ(produced_, 152u);
  EXPECT_EQ(Format().DataFormat.FormatSize, 152u);
  // The grant takes SampleSize from the computed image size, 720 x 3456 = 2488320, not from the
  // range's own SampleSize of 2457600.
  EXPECT_EQ(Format().DataFormat.SampleSize, 720u * 3456);
  EXPECT_EQ(Format().VideoInfoHeader.bmiHeader.biSizeImage, 720u * 3456);
  EXPECT_EQ(Format().DataFormat.SubFormat, MEDIASUBTYPE_v210);
  EXPECT_NE(ryx::kernel::TakeDebugOutput().find("Granted"), std::string::npos);
  // A top-down RGB32 1080 frame.
  KS_DATARANGE_VIDEO rgb = *CaptureRange(13);
  // A negative height asks for a top-down frame. The grant keeps the sign but sizes the image from
  // the absolute height: 7680 bytes per line x 1080 = 8294400.
  rgb.VideoInfoHeader.bmiHeader.biHeight = -1080;
  ASSERT_EQ(Run(rgb, *CaptureRange(13), 200), STATUS_SUCCESS);
  EXPECT_EQ(Format().VideoInfoHeader.bmiHeader.biSizeImage, 8294400u);
  EXPECT_EQ(Format().VideoInfoHeader.bmiHeader.biHeight, -1080);
  // The size alone for an empty buffer, too small for a short one.
  EXPECT_EQ(Run(*CaptureRange(0), *CaptureRange(0), 0), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(produced_, 152u);
  EXPECT_NE(ryx::kernel::TakeDebugOutput().find("Processed -- Size Only Query"), std::string::npos);
  EXPECT_EQ(Run(*CaptureRange(0), *CaptureRange(0), 151), STATUS_BUFFER_TOO_SMALL);
}

// Every range's picture is |height| lines of the board's line for its format: the image size of each of the
// 42 ranges, and what the intersection grants for each range of the capture list (the render pin's own
// nine carry no specifier and are matched by the pin's format check alone).
TEST_F(Intersection, EveryRangeGetsTheBoardsLineForItsFormat) {
  // A separate statement of the line size. v210 packs 48 pixels into 128 bytes and rounds up, so a
  // width of 1280 gives (1280 + 47) / 48 = 27 groups, or 3456 bytes. Other formats use width x
  // bits / 8, so 1920 x 32 / 8 = 7680.
  auto line_bytes = [](const KS_BITMAPINFOHEADER& b) -> ULONG {
    const ULONG w = static_cast<ULONG>(b.biWidth);
    if (b.biCompression == kFourccV210) return (w + 47) / 48 * 128;
    return w * b.biBitCount / 8;
  };
  using List = const KS_DATARANGE_VIDEO* (*)(ULONG);
  // Both lists are walked, so the twelve shared ranges are checked twice; the trace names the
  // list, the index and the size of a failing range.
  for (List list : {List{CaptureRange}, List{RenderRange}}) {
    for (ULONG i = 0; i < kVideoRangeCount; ++i) {
      const KS_DATARANGE_VIDEO& r = *list(i);
      const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
      SCOPED_TRACE(::testing::Message() << (list == List{CaptureRange} ? "capture " : "render ") << i << ": " << b.biWidth
                                        << "x" << b.biHeight);
      EXPECT_EQ(VideoLineBytes(b), line_bytes(b));
      EXPECT_EQ(VideoImageSize(b), ULONGLONG{line_bytes(b)} * Absolute(b.biHeight));
      EXPECT_EQ(VideoImageSize(b), b.biSizeImage);
      // Only ranges with the VIDEOINFO specifier are offered to the handler. Each is intersected
      // with itself and must grant its own image size as both biSizeImage and SampleSize.
      if (r.DataRange.Specifier != KSDATAFORMAT_SPECIFIER_VIDEOINFO) continue;
      ASSERT_EQ(Run(r, r, 152), STATUS_SUCCESS);
      EXPECT_EQ(Format().VideoInfoHeader.bmiHeader.biSizeImage, b.biSizeImage);
      EXPECT_EQ(Format().DataFormat.SampleSize, b.biSizeImage);
    }
  }
}

}  // namespace
