// The test patterns against the in-process board host and the real driver: the frames they leave on the
// simulated board, read back from its frame memory.
#include "devlib/COrx2TestPattern.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/kernel/faults.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace {

// SetUp gives the boards these ids in this order, so board 0 is kPemu2, board 1 kPemuHD22 and
// board 2 kPemuHD22MM.
constexpr uint32_t kPemu2 = 0x10196500;     // SD and HD, two channels, 8 MB frames
constexpr uint32_t kPemuHD22 = 0x10148300;  // HD and 2K (16 MB frames in the 2K standard)
constexpr uint32_t kPemuHD22MM = 0x10160100;  // each channel's frame seen through a window of its own

// One pixel's 10-bit samples. The defaulted == and the stream operator let gtest compare and print
// whole pixels.
struct Pixel {
  uint16_t y, cb, cr;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.y << ", " << p.cb << ", " << p.cr << ")";
}

// One frame line of the 10-bit YCbCr layout, unpacked.
struct ComponentLine {
  // Samples in Cb Y Cr Y order, two per pixel.
  std::vector<uint16_t> c;
  // x is rounded down to even to find the pair's chroma. For x = 5 the pair is 4, so Y is c[11],
  // Cb c[8] and Cr c[10], the same chroma pixel 4 gets.
  Pixel At(uint32_t x) const {
    const uint32_t pair = x & ~1u;
    return {c[2 * x + 1], c[2 * pair], c[2 * pair + 2]};
  }
};

ComponentLine LineOf(const std::vector<uint8_t>& frame, uint32_t line, uint32_t words, uint32_t pixels) {
  ComponentLine l;
  l.c.resize(2 * pixels + 8);
  Unpack10BitYCbCrLine(reinterpret_cast<const uint32_t*>(frame.data() + size_t{line} * words * 4), l.c.data(), pixels);
  l.c.resize(2 * pixels);
  return l;
}

class PatternHostTest : public ::testing::Test {
 protected:
  // Three boards per test, in the order of the constants above. Message boxes are captured from
  // here on, so refusals can be read back through Messages.
  void SetUp() override {
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(
        DriverEntry, std::vector<ryx::boardhost::BoardSpec>{{.board_id = kPemu2}, {.board_id = kPemuHD22},
                                                            {.board_id = kPemuHD22MM}});
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    ryx::user::CaptureMessageBoxes(true);
  }
  // Capture is switched off before the host goes away, and host_ is cleared because it pointed
  // into the destroyed test host.
  void TearDown() override {
    ryx::user::CaptureMessageBoxes(false);
    test_host_.reset();
    host_ = nullptr;
  }

  ryx::sim::Board& Board(size_t i) { return host_->Board(i); }

  // A pattern object on board b with the board set to the video format.
  std::unique_ptr<COrx2TestPattern> Open(size_t b, VideoFormat format, bool showErrors = true) {
    // EXPECT rather than ASSERT, so the object is returned even when opening or setting the format
    // fails, and the test carries on with it.
    auto tp = std::make_unique<COrx2TestPattern>(static_cast<uint16_t>(b), showErrors);
    EXPECT_TRUE(tp->IsOpen());
    EXPECT_TRUE(tp->SetVideoFormat(format));
    return tp;
  }

  // The frame on air on the channel, as the board's output sees it.
  std::vector<uint8_t> OnAir(size_t b, int channel = 1) { return Board(b).OutputFrame(channel); }

  // Each call takes every box captured so far, so tests call it once before an action to start
  // from an empty list.
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (auto& m : ryx::user::TakeMessageBoxes()) texts.push_back(m.text);
    return texts;
  }

  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

// ---- Without a board

TEST(TestPatternTest, DefaultsNamesAndSetters) {
  // Built without a board index, the object is not open.
  COrx2TestPattern tp;
  EXPECT_FALSE(tp.IsOpen());
  const std::vector<std::string> names = {"100% ColorBars", "75% ColorBars", "Ramp",       "Multiburst",
                                          "Linesweep",      "Check Field",   "Flat Field", "Multi Pattern",
                                          "Black",          "Border",        "Slant Ramp"};
  ASSERT_EQ(tp.GetTestPatternList().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(tp.GetTestPatternList()[i], names[i]);
  EXPECT_EQ(tp.GetChannel(), 1u);
  EXPECT_EQ(tp.GetSignalMask(), 7u);
  EXPECT_EQ(tp.frame_buffer_format, kFbf10BitYCbCr);
  EXPECT_EQ(tp.global_control_bit27, 0);
  EXPECT_FALSE(tp.use_dma);

  // Only 1 and 2 are accepted as channels; 3 and 0 leave the last accepted value, 2.
  tp.SetChannel(2);
  tp.SetChannel(3);
  tp.SetChannel(0);
  EXPECT_EQ(tp.GetChannel(), 2u);
  // The mask keeps its low three bits: 0x0F gives 7 and 0x12 gives 2.
  tp.SetSignalMask(0x0F);
  EXPECT_EQ(tp.GetSignalMask(), 7u);
  tp.SetSignalMask(0x12);
  EXPECT_EQ(tp.GetSignalMask(), 2u);
  // Nothing to write to: every download fails.
  for (uint32_t i = 0; i < kTestPatternCount; ++i) EXPECT_FALSE(tp.DownloadTestPattern(i)) << i;
}

// ---- Picture contents (10-bit YCbCr layout)

TEST_F(PatternHostTest, ColorBarsCarryTheirPlateauLevels) {
  // Each bar is pixels / 8 wide and is sampled at its centre. For 1920 pixels, bar 3 is read at
  // 240 * 3 + 120 = 840. The line still starts and ends black although the first bar is white at
  // its centre.
  struct Case {
    VideoFormat format;
    uint32_t index;
    uint32_t pixels, words;
    std::vector<Pixel> bars;
  };
  const Case cases[] = {
      {kFormat1080i5994, kPattern100ColorBars, 1920, 1280,
       {{940, 512, 512}, {877, 64, 553}, {754, 615, 64}, {690, 167, 105}, {314, 857, 919}, {250, 409, 960},
        {127, 960, 471}, {64, 512, 512}}},
      {kFormat720p5994, kPattern75ColorBars, 1280, 864,
       {{940, 512, 512}, {674, 176, 543}, {581, 589, 176}, {534, 253, 207}, {251, 771, 817}, {204, 435, 848},
        {111, 848, 481}, {64, 512, 512}}},
      {kFormat525_5994, kPattern100ColorBars, 720, 480,
       {{940, 512, 512}, {840, 64, 585}, {678, 663, 64}, {578, 215, 137}, {426, 809, 887}, {326, 361, 960},
        {164, 960, 439}, {64, 512, 512}}},
      {kFormat625_5000, kPattern75ColorBars, 720, 480,
       {{940, 512, 512}, {646, 176, 567}, {525, 625, 176}, {450, 289, 231}, {335, 735, 793}, {260, 399, 848},
        {139, 848, 457}, {64, 512, 512}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format);
    auto tp = Open(0, k.format);
    ASSERT_TRUE(tp->DownloadTestPattern(k.index));
    const std::vector<uint8_t> frame = OnAir(0);
    for (uint32_t line : {0u, 100u, 485u}) {
      const ComponentLine l = LineOf(frame, line, k.words, k.pixels);
      const uint32_t bar = k.pixels / 8;
      for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(l.At(bar * i + bar / 2), k.bars[i]) << "bar " << i;
      EXPECT_EQ(l.At(0), (Pixel{64, 512, 512}));  // begins and ends with black
      EXPECT_EQ(l.At(k.pixels - 1), (Pixel{64, 512, 512}));
    }
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_F(PatternHostTest, FieldRampAndBurstLines) {
  auto tp = Open(0, kFormat1080i5994);
  const Pixel black{64, 512, 512};

  ASSERT_TRUE(tp->DownloadTestPattern(kPatternCheckField));
  std::vector<uint8_t> frame = OnAir(0);
  const ComponentLine start = LineOf(frame, 0, 1280, 1920);
  EXPECT_EQ(start.At(0), (Pixel{400, 768, 768}));
  EXPECT_EQ(start.At(1), (Pixel{408, 768, 768}));
  EXPECT_EQ(LineOf(frame, 1, 1280, 1920).At(0), (Pixel{408, 768, 768}));
  EXPECT_EQ(LineOf(frame, 2, 1280, 1920).At(0).y, 400);
  EXPECT_EQ(LineOf(frame, 542, 1280, 1920).At(1919), (Pixel{408, 768, 768}));
  EXPECT_EQ(LineOf(frame, 543, 1280, 1920).At(0), (Pixel{272, 512, 512}));

  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  frame = OnAir(0);
  ComponentLine flat = LineOf(frame, 700, 1280, 1920);
  EXPECT_EQ(flat.At(0), black);
  EXPECT_EQ(flat.At(960), (Pixel{502, 512, 512}));
  EXPECT_EQ(flat.At(1919), black);

  ASSERT_TRUE(tp->DownloadTestPattern(kPatternRamp));
  ComponentLine ramp = LineOf(OnAir(0), 10, 1280, 1920);
  EXPECT_EQ(ramp.At(0), black);
  // lo and hi serve the multiburst span further down.
  uint16_t lo = 1023, hi = 0;
  // Between the black margins (1/32 of the line each side) luma rises from 64 to 940 and never falls.
  EXPECT_EQ(ramp.At(60).y, 64);
  EXPECT_EQ(ramp.At(1859).y, 940);
  EXPECT_EQ(ramp.At(1860), black);
  for (uint32_t x = 61; x < 1860; ++x) ASSERT_GE(ramp.At(x).y, ramp.At(x - 1).y) << x;
  EXPECT_EQ(ramp.At(60).cb, 64);
  EXPECT_EQ(ramp.At(1858).cr, 960);

  ASSERT_TRUE(tp->DownloadTestPattern(kPatternMultiburst));
  ComponentLine burst = LineOf(OnAir(0), 10, 1280, 1920);
  EXPECT_EQ(burst.At(0), black);
  EXPECT_EQ(burst.At(80), (Pixel{940, 960, 960}));  // white flag
  EXPECT_EQ(burst.At(230), (Pixel{64, 64, 64}));    // black flag
  EXPECT_EQ(burst.At(350), (Pixel{502, 502, 502}));  // pedestal
  // Over pixels 384 to 1859 the bursts reach both 64 and 940 but go no further.
  lo = 1023, hi = 0;
  for (uint32_t x = 384; x < 1860; ++x) lo = std::min(lo, burst.At(x).y), hi = std::max(hi, burst.At(x).y);
  EXPECT_EQ(lo, 64);
  EXPECT_EQ(hi, 940);

  // 525 lines: the ramp runs over the whole line, Y 20 to 984.
  auto sd = Open(0, kFormat525_5994);
  ASSERT_TRUE(sd->DownloadTestPattern(kPatternRamp));
  ramp = LineOf(OnAir(0), 0, 480, 720);
  EXPECT_EQ(ramp.At(0), (Pixel{20, 19, 19}));
  EXPECT_EQ(ramp.At(719).y, 984);
  EXPECT_EQ(ramp.At(718).cb, 1005);
  // In 525 lines the flat field's grey is 511, not HD's 502.
  ASSERT_TRUE(sd->DownloadTestPattern(kPatternFlatField));
  EXPECT_EQ(LineOf(OnAir(0), 300, 480, 720).At(360), (Pixel{511, 512, 512}));
}

TEST_F(PatternHostTest, MultiPatternStacksFiveBands) {
  auto tp = Open(0, kFormat1080i5994);
  const size_t lineBytes = 1280 * 4;
  const uint32_t bands[5] = {kPattern100ColorBars, kPattern75ColorBars, kPatternRamp, kPatternMultiburst,
                             kPatternFlatField};
  std::vector<std::vector<uint8_t>> single;
  for (uint32_t p : bands) {
    ASSERT_TRUE(tp->DownloadTestPattern(p));
    single.push_back(OnAir(0));
  }
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternMultiPattern));
  const std::vector<uint8_t> multi = OnAir(0);
  for (uint32_t line = 0; line < 1080; ++line) {
    const auto& expect = single[line / 216];
    ASSERT_EQ(0, std::memcmp(multi.data() + line * lineBytes, expect.data() + line * lineBytes, lineBytes)) << line;
  }
}

TEST_F(PatternHostTest, TwoKRasterStartsWithGreyAndEndsEachLineInBlack) {
  auto tp = Open(1, kFormat1556psf2K1500);
  ASSERT_EQ(tp->FrameSize(), 16u << 20);
  for (uint32_t p : {kPattern100ColorBars, kPatternLinesweep, kPatternCheckField}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(tp->DownloadTestPattern(p));
    const std::vector<uint8_t> frame = OnAir(1);
    ASSERT_EQ(frame.size(), 16u << 20);
    // Grey lines first (the check field's lower lines have the same level).
    for (uint32_t line : {0u, 31u}) {
      const ComponentLine l = LineOf(frame, line, 1376, 2048);
      EXPECT_EQ(l.At(0), (Pixel{272, 512, 512}));
      EXPECT_EQ(l.At(1919), (Pixel{272, 512, 512}));
    }
    for (uint32_t line : {32u, 800u, 1587u}) {
      const ComponentLine l = LineOf(frame, line, 1376, 2048);
      for (uint32_t x = 1920; x < 2048; ++x) ASSERT_EQ(l.At(x), (Pixel{64, 512, 512})) << line << " " << x;
    }
    if (p == kPattern100ColorBars) {
      EXPECT_EQ(LineOf(frame, 32, 1376, 2048).At(120), (Pixel{940, 512, 512}));
    }
    if (p == kPatternCheckField) {
      EXPECT_EQ(LineOf(frame, 32, 1376, 2048).At(0).y, 400);
      EXPECT_EQ(LineOf(frame, 33, 1376, 2048).At(0).y, 408);
      EXPECT_EQ(LineOf(frame, 814, 1376, 2048).At(0).y, 272);
    }
  }
}

// With the full mask the border colour, Y 940, Cb 448, Cr 960, fills the outer lines and both ends
// of inner lines. Pixel 1 has black luma but shares the border's chroma with pixel 0, its pair
// partner. From pixel 2 the inside is neutral black.
TEST_F(PatternHostTest, BorderFollowsTheSignalMask) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternBorder));
  std::vector<uint8_t> frame = OnAir(0);
  const Pixel border{940, 448, 960};
  const ComponentLine top = LineOf(frame, 0, 1280, 1920);
  for (uint32_t x = 0; x < 1920; ++x) ASSERT_EQ(top.At(x), border) << x;
  const ComponentLine mid = LineOf(frame, 500, 1280, 1920);
  EXPECT_EQ(mid.At(0), border);
  EXPECT_EQ(mid.At(1), (Pixel{64, 448, 960}));
  EXPECT_EQ(mid.At(2), (Pixel{64, 512, 512}));
  EXPECT_EQ(mid.At(1917), (Pixel{64, 512, 512}));
  EXPECT_EQ(mid.At(1918), border);
  EXPECT_EQ(mid.At(1919), border);
  EXPECT_EQ(LineOf(frame, 1079, 1280, 1920).At(960), border);

  // Luma only: the last pixel pair is black, then white.
  tp->SetSignalMask(1);
  // Luma only: chroma stays 512 everywhere, so the border shows as plain white.
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternBorder));
  frame = OnAir(0);
  EXPECT_EQ(LineOf(frame, 0, 1280, 1920).At(5), (Pixel{940, 512, 512}));
  const ComponentLine luma = LineOf(frame, 500, 1280, 1920);
  EXPECT_EQ(luma.At(1918), (Pixel{64, 512, 512}));
  EXPECT_EQ(luma.At(1919), (Pixel{940, 512, 512}));
}

TEST_F(PatternHostTest, HalfSizeBorderOnChannelTwoControlBit11) {
  auto tp = Open(0, kFormat720p5994);
  ASSERT_TRUE(tp->WriteRegister(RegCh2Control, 1, 0x800, 11));
  // Mark the line after the half-size raster: it must stay as it was.
  uint32_t access = 0;
  ASSERT_TRUE(tp->GetPCIAccessFrame(1, &access));
  // The access frame's byte address is its index times the board's frame size.
  const uint64_t base = uint64_t{access} * Board(0).FrameSize();
  const std::vector<uint8_t> marker(432 * 4, 0xA5);
  ASSERT_TRUE(Board(0).WriteFrameMemory(base + 360 * 432 * 4, marker.data(), marker.size()));
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternBorder));
  const std::vector<uint8_t> frame = OnAir(0);
  // 360 lines of 640 pixels, 432 words apart.
  EXPECT_EQ(LineOf(frame, 0, 432, 640).At(639), (Pixel{940, 448, 960}));
  EXPECT_EQ(LineOf(frame, 100, 432, 640).At(2), (Pixel{64, 512, 512}));
  EXPECT_EQ(LineOf(frame, 100, 432, 640).At(639), (Pixel{940, 448, 960}));
  EXPECT_EQ(LineOf(frame, 359, 432, 640).At(320), (Pixel{940, 448, 960}));
  EXPECT_EQ(0, std::memcmp(frame.data() + 360 * 432 * 4, marker.data(), marker.size()));
}

// Luma steps one code per pixel from 64 and wraps after 940: 64 + 876 = 940 at pixel 876, then 64
// again at pixel 877. Each line starts one code higher than the line before.
TEST_F(PatternHostTest, SlantRampStepsOneCodePerPixelAndLine) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternSlantRamp));
  const std::vector<uint8_t> frame = OnAir(0);
  const ComponentLine l0 = LineOf(frame, 0, 1280, 1920);
  EXPECT_EQ(l0.At(0).y, 64);
  EXPECT_EQ(l0.At(876).y, 940);
  EXPECT_EQ(l0.At(877).y, 64);
  for (uint32_t x = 0; x + 1 < 1920; x += 2) {
    // Each chroma sample equals the luma that follows it in the line: Cb that of the even pixel, Cr the odd.
    ASSERT_EQ(l0.At(x).cb, l0.At(x).y) << x;
    ASSERT_EQ(l0.At(x).cr, l0.At(x + 1).y) << x;
  }
  EXPECT_EQ(LineOf(frame, 1, 1280, 1920).At(0).y, 65);
  EXPECT_EQ(LineOf(frame, 876, 1280, 1920).At(0).y, 64);  // the line counter wraps at 876
}

// Every even sample in c is Cb or Cr, so stepping 0, 2, ... 3838 covers all chroma of a 1920-pixel
// line, for each of the 11 patterns.
TEST_F(PatternHostTest, LumaOnlyMaskLeavesChromaNeutralInEveryPattern) {
  auto tp = Open(0, kFormat1080i5994);
  tp->SetSignalMask(1);
  for (uint32_t p = 0; p < kTestPatternCount; ++p) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(tp->DownloadTestPattern(p));
    const std::vector<uint8_t> frame = OnAir(0);
    for (uint32_t line : {0u, 1u, 300u, 700u, 1079u}) {
      const ComponentLine l = LineOf(frame, line, 1280, 1920);
      for (uint32_t i = 0; i < 3840; i += 2) ASSERT_EQ(l.c[i], 512) << line << " " << i;
    }
  }
}

// ---- Frames, registers and refusals

TEST_F(PatternHostTest, DownloadWritesThePciFrameAndFlipsItOnAir) {
  // Channel 2 starts with access frame 5, output frame 9 and 8-bit frames. The download writes
  // frame 5 and then swaps, so 5 goes on air and 9 becomes the next access frame. It also sets the
  // control format field in bits 1 to 4 (1 here), clears bit 10 and copies global_control_bit27
  // into bit 27 of the global control register.
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->WriteRegister(RegGlobalControl, 1, 0x8000000, 27));
  ASSERT_TRUE(tp->WriteRegister(RegCh2Control, 1, 0x400, 10));
  ASSERT_TRUE(tp->SetPCIAccessFrame(2, 5));
  ASSERT_TRUE(tp->SetOutputFrame(2, 9));
  tp->SetChannel(2);
  tp->frame_buffer_format = kFbf8BitYCbCr;
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  EXPECT_EQ(Board(0).Read(RegCh2OutputFrame), 5u);
  EXPECT_EQ(Board(0).Read(RegCh2PCIAccessFrame), 9u);
  EXPECT_EQ((Board(0).Read(RegCh2Control) >> 1) & 0xF, 1u);
  EXPECT_EQ(Board(0).Read(RegCh2Control) & 0x400, 0u);
  EXPECT_EQ(Board(0).Read(RegGlobalControl) & 0x8000000, 0u);  // the member's 0
  // 8-bit Cb Y Cr Y: mid-line grey.
  const std::vector<uint8_t> frame = OnAir(0, 2);
  const uint8_t* line = frame.data() + 200 * 960 * 4;
  EXPECT_EQ(line[960 * 2 + 0], 512 >> 2);
  EXPECT_EQ(line[960 * 2 + 1], 502 >> 2);

  // The second download swaps again, so 9 returns to air.
  tp->global_control_bit27 = 1;
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternBlack));
  EXPECT_EQ(Board(0).Read(RegGlobalControl) & 0x8000000, 0x8000000u);
  EXPECT_EQ(Board(0).Read(RegCh2OutputFrame), 9u);
}

// Only the low 16 bits of the index count. 0x2000B cuts to 11, past the last pattern, and 0x10001
// cuts to 1, the 75% bars.
TEST_F(PatternHostTest, IndexIsCutToSixteenBits) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 1));
  ASSERT_TRUE(tp->SetOutputFrame(1, 2));
  Board(0).ClearWriteLog();
  EXPECT_FALSE(tp->DownloadTestPattern(11));
  EXPECT_FALSE(tp->DownloadTestPattern(0xFFFF));  // the panel's "no selection"
  EXPECT_FALSE(tp->DownloadTestPattern(0x2000B));
  // Refused downloads write only registers numbered above RegCh2InputFrame.
  for (const auto& w : Board(0).WriteLog()) EXPECT_GT(w.reg, RegCh2InputFrame) << "register " << w.reg;
  ASSERT_TRUE(tp->DownloadTestPattern(0x10001));
  const std::vector<uint8_t> cut = OnAir(0);
  ASSERT_TRUE(tp->DownloadTestPattern(1));
  EXPECT_EQ(cut, OnAir(0));
  // Bar 1 of 1920 pixels is centred at 240 + 120 = 360.
  EXPECT_EQ(LineOf(cut, 0, 1280, 1920).At(360).y, 674);  // 75% yellow
}

// Ramp is one of the table patterns, and each case pairs a standard with a frame-buffer format it
// refuses; 12 lies past formats 0 to 11. Before each case the access frame is 3, the output frame
// 4 and the format field BGRA. After the refusal all three stay so, and exactly one message box
// appears.
TEST_F(PatternHostTest, TableRefusalsWriteNothingAndFlipNothing) {
  struct Case {
    size_t board;
    VideoFormat format;
    FrameBufferFormat fbf;
    const char* message;
  };
  const Case cases[] = {
      {0, kFormat525_5994, kFbfQRez, "DVCPro, HDV, and QRez framebuffer formats not supported in 525 and 625."},
      {0, kFormat625_5000, kFbfDVCPro, "DVCPro, HDV, and QRez framebuffer formats not supported in 525 and 625."},
      {1, kFormat1556psf2K1500, kFbfHDV, "Unsupported video standard/framebuffer format."},
      {1, kFormat1080p2K_2398, kFbf10BitYCbCrBigEndian, "Unsupported video standard/framebuffer format."},
      {0, kFormat1080i5994, static_cast<FrameBufferFormat>(12), "Unsupported video standard/framebuffer format."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    auto tp = Open(k.board, k.format);
    ASSERT_TRUE(tp->SetPCIAccessFrame(1, 3));
    ASSERT_TRUE(tp->SetOutputFrame(1, 4));
    ASSERT_TRUE(tp->SetFrameBufferFormat(1, kFbf8BitBGRA));
    // Empties the capture so only the refusal's box is compared.
    Messages();
    tp->frame_buffer_format = k.fbf;
    EXPECT_FALSE(tp->DownloadTestPattern(kPatternRamp));
    EXPECT_EQ(Messages(), std::vector<std::string>{k.message});
    EXPECT_EQ(Board(k.board).Read(RegCh1OutputFrame), 4u);
    EXPECT_EQ((Board(k.board).Read(RegCh1Control) >> 1) & 0xF, uint32_t{kFbf8BitBGRA});
  }
}

// Black, Border and Slant Ramp are the generated patterns. In format 12 each reports failure with
// a message box, yet still writes 12 into the control format field and flips. Starting from access
// 3 and output 4, three flips leave 3 on air: 3, then 4, then 3.
TEST_F(PatternHostTest, GeneratedPatternsInAnUnknownFormatStillCloseTheFrame) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 3));
  ASSERT_TRUE(tp->SetOutputFrame(1, 4));
  const uint64_t base = 3ull * Board(0).FrameSize();
  const std::vector<uint8_t> marker(4096, 0x3C);
  ASSERT_TRUE(Board(0).WriteFrameMemory(base, marker.data(), marker.size()));
  tp->frame_buffer_format = static_cast<FrameBufferFormat>(12);
  for (uint32_t p : {kPatternBlack, kPatternBorder, kPatternSlantRamp}) {
    SCOPED_TRACE(p);
    Messages();
    EXPECT_FALSE(tp->DownloadTestPattern(p));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Unsupported framebuffer standard requested."});
    EXPECT_EQ((Board(0).Read(RegCh1Control) >> 1) & 0xF, 12u);
  }
  // Three flips: frame 3 ends on air, untouched.
  EXPECT_EQ(Board(0).Read(RegCh1OutputFrame), 3u);
  std::vector<uint8_t> back(marker.size());
  ASSERT_TRUE(Board(0).ReadFrameMemory(base, back.data(), back.size()));
  EXPECT_EQ(back, marker);
}

TEST_F(PatternHostTest, QuarterRasterHalvesTheLines) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 6));
  const uint64_t base = 6ull * Board(0).FrameSize();
  const std::vector<uint8_t> marker(480 * 4, 0x77);
  ASSERT_TRUE(Board(0).WriteFrameMemory(base + 540 * 480 * 4, marker.data(), marker.size()));
  tp->frame_buffer_format = kFbfQRez;
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  std::vector<uint8_t> frame(541 * 480 * 4);
  ASSERT_TRUE(Board(0).ReadFrameMemory(base, frame.data(), frame.size()));
  // 960 pixels of 8-bit Cb Y Cr Y: grey in the middle of lines 0 and 539, line 540 untouched.
  for (uint32_t line : {0u, 539u}) {
    // Byte 960 is the Cb of pixel pair 480, the middle of 960 pixels, with its Y at byte 961.
    EXPECT_EQ(frame[line * 1920 + 960 + 1], 502 >> 2) << line;
    EXPECT_EQ(frame[line * 1920 + 960], 512 >> 2) << line;
  }
  EXPECT_EQ(0, std::memcmp(frame.data() + 540 * 1920, marker.data(), marker.size()));

  // Segments of single lines and odd lengths still cover every line of the quarter raster.
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 6));
  // The access frame was just set back to 6, since the first download flipped it away. Markers on
  // the first and last lines of the quarter raster must both be overwritten by the check field.
  ASSERT_TRUE(Board(0).WriteFrameMemory(base, marker.data(), marker.size()));
  ASSERT_TRUE(Board(0).WriteFrameMemory(base + 539 * 480 * 4, marker.data(), marker.size()));
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternCheckField));
  ASSERT_TRUE(Board(0).ReadFrameMemory(base, frame.data(), frame.size()));
  EXPECT_EQ(frame[1], 408 >> 2);
  EXPECT_EQ(frame[539 * 1920 + 1], 272 >> 2);
}

TEST_F(PatternHostTest, PciFrameEqualToTheFrameCountMeansFrameZero) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, tp->FrameCount()));
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  std::vector<uint8_t> line(1280 * 4);
  ASSERT_TRUE(Board(0).ReadFrameMemory(700 * line.size(), line.data(), line.size()));
  std::vector<uint16_t> c(3840 + 8);
  Unpack10BitYCbCrLine(reinterpret_cast<const uint32_t*>(line.data()), c.data(), 1920);
  EXPECT_EQ(c[2 * 960 + 1], 502);
}

// Same as the mapped path but through DMA, and it too raises no message box.
TEST_F(PatternHostTest, DmaPathTakesFrameZeroForTheFrameCountToo) {
  auto tp = Open(0, kFormat1080i5994);
  tp->use_dma = true;
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, tp->FrameCount()));
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  EXPECT_TRUE(Messages().empty());
  std::vector<uint8_t> line(1280 * 4);
  ASSERT_TRUE(Board(0).ReadFrameMemory(700 * line.size(), line.data(), line.size()));
  std::vector<uint16_t> c(3840 + 8);
  Unpack10BitYCbCrLine(reinterpret_cast<const uint32_t*>(line.data()), c.data(), 1920);
  EXPECT_EQ(c[2 * 960 + 1], 502);
}

// Board 2 sees each channel's frame through its own window. Channel 1 gets colour bars and channel
// 2 the flat field, and each flips only its own output frame, to 1 and to 3.
TEST_F(PatternHostTest, SeparateChannelWindowsCarryOnePatternEach) {
  auto tp = Open(2, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 1));
  ASSERT_TRUE(tp->SetOutputFrame(1, 2));
  ASSERT_TRUE(tp->SetPCIAccessFrame(2, 3));
  ASSERT_TRUE(tp->SetOutputFrame(2, 4));
  ASSERT_TRUE(tp->DownloadTestPattern(kPattern100ColorBars));
  tp->SetChannel(2);
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternFlatField));
  EXPECT_EQ(Board(2).Read(RegCh1OutputFrame), 1u);
  EXPECT_EQ(Board(2).Read(RegCh2OutputFrame), 3u);
  EXPECT_EQ(LineOf(OnAir(2, 1), 400, 1280, 1920).At(120), (Pixel{940, 512, 512}));
  EXPECT_EQ(LineOf(OnAir(2, 2), 400, 1280, 1920).At(120), (Pixel{502, 512, 512}));
}

// While mappings fail, the download refuses and leaves output frame 2 on air.
TEST_F(PatternHostTest, UnmappableFrameBufferWritesAndFlipsNothing) {
  auto tp = Open(0, kFormat1080i5994);
  ASSERT_TRUE(tp->SetPCIAccessFrame(1, 1));
  ASSERT_TRUE(tp->SetOutputFrame(1, 2));
  ryx::kernel::FailSectionMappings(0, 30);  // every attempt the driver makes for one mapping
  EXPECT_FALSE(tp->DownloadTestPattern(kPatternRamp));
  EXPECT_EQ(Board(0).Read(RegCh1OutputFrame), 2u);
  // The next download maps the frame buffer afresh.
  ASSERT_TRUE(tp->DownloadTestPattern(kPatternRamp));
  EXPECT_EQ(Board(0).Read(RegCh1OutputFrame), 1u);
}

// kStandard2K goes straight into bits 7 to 9 of the global control register, bypassing
// SetVideoFormat. The download results are not checked, and each download flips, so the access
// frame is set back after every one. A marker at the start of the next frame must survive. The
// last frame has no next frame to mark, so there only the downloads and resets must complete.
TEST_F(PatternHostTest, RasterLargerThanTheFrameStopsAtTheFrameEnd) {
  // The 2K standard written straight into the register: the library keeps its 8 MB frames, but the 2K
  // raster needs 8.7 MB. The last frame of the view is the hard case.
  auto tp = Open(0, kFormat1080i5994);
  const uint32_t last = tp->FrameCount() - 1;
  ASSERT_TRUE(tp->WriteRegister(RegGlobalControl, kStandard2K, 0x380, 7));
  ASSERT_EQ(tp->FrameSize(), 8u << 20);
  for (uint32_t frame : {2u, last}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(tp->SetPCIAccessFrame(1, frame));
    const std::vector<uint8_t> marker(64, 0x5A);
    if (frame + 1 < tp->FrameCount()) {
      ASSERT_TRUE(Board(0).WriteFrameMemory(uint64_t{frame + 1} * tp->FrameSize(), marker.data(), marker.size()));
    }
    for (uint32_t p : {kPattern100ColorBars, kPatternBlack, kPatternBorder, kPatternSlantRamp}) {
      tp->DownloadTestPattern(p);
      ASSERT_TRUE(tp->SetPCIAccessFrame(1, frame));
    }
    if (frame + 1 < tp->FrameCount()) {
      std::vector<uint8_t> back(marker.size());
      ASSERT_TRUE(Board(0).ReadFrameMemory(uint64_t{frame + 1} * tp->FrameSize(), back.data(), back.size()));
      EXPECT_EQ(back, marker);
    }
  }
}


// ---- Frame checksums: every pattern in every frame-buffer format of every standard

struct ChecksumRow {
  // name labels the test instance and the printed table row; board indexes the fixture's boards.
  const char* name;
  size_t board;
  VideoFormat format;
};

constexpr ChecksumRow kChecksumRows[] = {
    {"1080i", 0, kFormat1080i5994},        {"720p", 0, kFormat720p5994},
    {"525", 0, kFormat525_5994},           {"625", 0, kFormat625_5000},
    {"1080p", 0, kFormat1080p2997},        {"2K 1556", 1, kFormat1556psf2K1500},
    {"1080p 2048", 1, kFormat1080p2K_2398},  // the 2048 x 1080 frame geometry widens the lines
};
constexpr size_t kRowCount = std::size(kChecksumRows);

// FNV-1a over the raster's 32-bit words, folded to 32 bits. 0 stands for a refused download.
uint32_t Checksum(const uint8_t* bytes, size_t size) {
  // The 64-bit FNV-1a constants are applied to whole 32-bit words; trailing bytes short of a word
  // are skipped. The final | 1 forces the folded result odd, so no real checksum is 0. An empty
  // raster gives the folded offset basis, made odd.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    h = (h ^ w) * 0x100000001b3ull;
  }
  return static_cast<uint32_t>(h ^ (h >> 32)) | 1;
}

// Rows as in kChecksumRows, formats 0-11, patterns 0-10.
constexpr uint32_t kChecksums[kRowCount][kFbfCount][kTestPatternCount] = {
#include "TestPatternChecksums.inc"
};

// One row of the table per test, through the mapped frame or through DMA.
class PatternChecksumTest : public PatternHostTest, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
 protected:
  // Downloads every pattern in every format and checks the raster that went on air.
  void CheckRow(size_t r, bool dma) {
    // With the environment variable set, each sum is printed in the brace layout of
    // TestPatternChecksums.inc instead of being compared.
    const bool print = getenv("RYX_PRINT_PATTERN_CHECKSUMS") != nullptr;
    // 16 MB holds the largest frame, the 2K standard's, and the read below never exceeds one
    // frame.
    std::vector<uint8_t> raster(16u << 20);  // one frame at most
    const ChecksumRow& row = kChecksumRows[r];
    auto tp = Open(row.board, row.format, false);
    tp->use_dma = dma;
    FrameGeometry geometry;
    ASSERT_TRUE(tp->GetFrameGeometry(&geometry));
    VideoStandard standard;
    ASSERT_TRUE(tp->GetVideoStandard(&standard));
    if (print) std::printf("    {  // %s\n", row.name);
    for (uint32_t f = 0; f < kFbfCount; ++f) {
      tp->frame_buffer_format = static_cast<FrameBufferFormat>(f);
      FrameBufferGeometry g = GetFrameBufferGeometry(standard, tp->frame_buffer_format);
      // For the 2048 x 1080 geometry, line widths come from this list rather than from
      // GetFrameBufferGeometry. Formats listed with 0 words get no pixels and no raster.
      if (geometry == kGeometry2048x1080) {
        const uint32_t words[kFbfCount] = {1376, 1024, 2048, 2048, 2048, 1024, 2048, 2048, 0, 0, 0, 0};
        g.pixels = words[f] ? 2048 : 0;
        g.words = words[f];
      }
      const uint32_t stride = g.words * 4;
      // Lines are capped at what fits in one frame, and a zero stride gives no lines. For
      // 1376-word lines, a 16 MB frame holds 16777216 / 5504 = 3048 lines, more than the raster
      // needs.
      const uint32_t lines = stride ? std::min<uint32_t>(g.lines, tp->FrameSize() / stride) : 0;
      if (print) std::printf("        {");
      for (uint32_t p = 0; p < kTestPatternCount; ++p) {
        SCOPED_TRACE(::testing::Message() << row.name << " format " << f << " pattern " << p);
        // Taken before the download, so a refusal can be shown not to flip.
        const uint32_t before = Board(row.board).Read(RegCh1OutputFrame);
        const bool ok = tp->DownloadTestPattern(p);
        uint32_t sum = 0;
        if (ok) {
          // A successful download has flipped, so the frame read back is the one now on air.
          const uint32_t onAir = Board(row.board).Read(RegCh1OutputFrame);
          const size_t size = size_t{lines} * stride;
          ASSERT_TRUE(Board(row.board).ReadFrameMemory(uint64_t{onAir} * Board(row.board).FrameSize(),
                                                       raster.data(), size));
          sum = Checksum(raster.data(), size);
        } else {
          // Only the table patterns refuse, and a refusal leaves the output alone.
          EXPECT_LT(p, uint32_t{kPatternBlack});
          EXPECT_EQ(Board(row.board).Read(RegCh1OutputFrame), before);
        }
        if (print) {
          std::printf("0x%08x%s", sum, p + 1 < kTestPatternCount ? ", " : "},\n");
        } else {
          EXPECT_EQ(sum, kChecksums[r][f][p]);
        }
      }
    }
    if (print) std::printf("    },\n");
  }
};

// The DMA path must leave the same frames as the mapped one.
TEST_P(PatternChecksumTest, Row) {
  // The mapped and DMA instances of a row compare against the same table entries.
  const auto [row, dma] = GetParam();
  CheckRow(row, dma);
}

// Instance names are the row name with spaces turned into underscores, plus the path, e.g.
// "2K_1556_Dma", because gtest names cannot hold spaces.
INSTANTIATE_TEST_SUITE_P(Frames, PatternChecksumTest,
                         ::testing::Combine(::testing::Range<size_t>(0, kRowCount), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                           std::string name = kChecksumRows[std::get<0>(info.param)].name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name + (std::get<1>(info.param) ? "_Dma" : "_Mapped");
                         });

}  // namespace
