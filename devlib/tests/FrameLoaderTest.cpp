// The frame loader: its line scalers and filters on their own, then placement, filters, output codes and
// raw files against the in-process board host and the real driver, and pictures that go through the loader
// and come back through the grabber.
#include "devlib/COrx2FrameLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devlib/COrx2FrameGrabber.h"
#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/imaging/imaging.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"

// The driver's entry point; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

// Repeats v into all four bytes, so Gray(3) is 0x03030303; for v above 255 the bytes would run
// into each other.
uint32_t Gray(uint32_t v) { return v * 0x01010101u; }

// ---- Scalers and filters

TEST(LineScalerTest, CubicPhasesFollowTheirWeights) {
  // Room for one pixel before and two after the four of the line.
  uint32_t buffer[7] = {};
  // Starting one word into the seven-word buffer leaves src[-1] before the line and src[4], src[5]
  // after it; the checks at the end show that the scaler fills these with copies of the edge
  // samples.
  uint32_t* src = buffer + 1;
  const uint32_t values[4] = {10, 50, 90, 130};
  // Each value goes into bytes 0 and 2, with bytes 1 and 3 zero, so two channels are checked at
  // once; with values up to 130, none carries into a neighbour.
  for (int i = 0; i < 4; ++i) src[i] = values[i] | (values[i] << 16);
  uint32_t dst[16] = {};
  ScaleLineRGBA(src, dst, 0, 4, 4, 16);
  // Index k lands on sample k / 4 at phase 8k mod 32; a straight ramp stays straight inside the line.
  const struct {
    int k;
    uint32_t value;
  } cases[] = {{0, 10}, {1, 17}, {2, 27}, {3, 39}, {6, 70}, {15, 130}};
  // Index 1 is sample 0 at phase 8: a straight ramp would give 20, but the edge copy src[-1] = 10
  // flattens the curve to 17. Index 6 is sample 1 at phase 16, halfway inside the ramp, so it is
  // exactly (50 + 90) / 2 = 70. Index 15 lies past the last sample, where the copies hold it at
  // 130.
  for (const auto& c : cases) {
    EXPECT_EQ(dst[c.k], c.value | (c.value << 16)) << c.k;
  }
  // The buffer started all zero, so these equalities mean the scaler itself wrote the edge copies
  // into the padding.
  EXPECT_EQ(src[-1], src[0]);
  EXPECT_EQ(src[4], src[3]);
  EXPECT_EQ(src[5], src[3]);
}

TEST(LineScalerTest, OvershootIsClampedPerByte) {
  uint32_t buffer[7] = {};
  uint32_t* src = buffer + 1;
  // Samples 1 and 2 are equal and their outer neighbours are opposite, so the curve between them
  // swings past both ends. Bytes 1 and 3 peak above 255, byte 2 dips below 0, and byte 0 is zero
  // throughout.
  const uint32_t line[4] = {0x00FF0000u, 0xFF00FF00u, 0xFF00FF00u, 0x00FF0000u};
  std::memcpy(src, line, sizeof line);
  uint32_t dst[8] = {};
  // Doubling puts output k on sample k / 2 at phase 16k mod 32. So dst[3] lies halfway between
  // samples 1 and 2, and dst[1] halfway between samples 0 and 1.
  ScaleLineRGBA(src, dst, 0, 4, 4, 8);
  // Between the two middle samples: the peak rises above 255 and the dip below 0.
  EXPECT_EQ(dst[3], 0xFF00FF00u);
  // Byte 1 of dst[1] is halfway up its edge from 0 to 255 and comes out at 0x7F, with no clamping
  // involved.
  EXPECT_EQ(dst[1] & 0xFF00, 0x7F00u);
}

TEST(LineScalerTest, SameWidthReproducesTheLineAndRangesLimitTheOutput) {
  // The fixed seed keeps the line the same on every run. The 723 words are one padding word, 720
  // pixels and two padding words; original holds only the pixels, because the scaler writes the
  // padding.
  std::mt19937 random(7);
  std::vector<uint32_t> src(723), dst(720);
  for (uint32_t& p : src) p = random();
  const std::vector<uint32_t> original(src.begin() + 1, src.begin() + 721);
  // At equal widths every output lands on phase 0 of its own sample, so the copy must be
  // bit-exact.
  ScaleLineRGBA(src.data() + 1, dst.data(), 0, 720, 720, 720);
  EXPECT_EQ(dst, original);

  std::vector<uint32_t> wide(200, 0xDEADBEEF);
  // A source width of 100 scaled to 200 with the range 10 to 20 covers outputs 20 to 39. The
  // marker check shows nothing outside that range is touched.
  ScaleLineRGBA(src.data() + 1, wide.data(), 10, 20, 100, 200);
  for (size_t i = 0; i < wide.size(); ++i) {
    EXPECT_EQ(wide[i] == 0xDEADBEEF, i < 20 || i >= 40) << i;
  }
}

TEST(LineScalerTest, ComponentScalerHalvesInPlace) {
  // 3840 components are 1920 pixels of alternating chroma and luma; (i * 13) & 0x3FF keeps every
  // value within 10 bits.
  std::vector<uint16_t> line(3840 + 8, 0x3FF);
  for (uint32_t i = 0; i < 3840; ++i) line[i] = static_cast<uint16_t>((i * 13) & 0x3FF);
  const std::vector<uint16_t> src = line;
  // Source and destination share the buffer. The checks show plain decimation with no averaging:
  // luma comes from every second pixel, and each chroma pair from every second pair of pixels.
  ScaleLineYCbCr(line.data(), line.data(), 1920, 960);
  for (uint32_t k = 0; k < 960; ++k) ASSERT_EQ(line[2 * k + 1], src[4 * k + 1]) << k;
  for (uint32_t k = 0; k < 480; ++k) {
    ASSERT_EQ(line[4 * k], src[8 * k]) << k;
    ASSERT_EQ(line[4 * k + 2], src[8 * k + 2]) << k;
  }
  // The output is 1920 components for 960 pixels, so everything from index 1920 on, the trailing
  // 0x3FF padding included, must be left as it was.
  EXPECT_TRUE(std::equal(line.begin() + 1920, line.end(), src.begin() + 1920));
}

TEST(LineScalerTest, ComponentScalerKeepsAFlatLineFlat) {
  // The buffer is sized for the doubled 1440 pixels; the first 1440 entries hold 720 pixels whose
  // chroma slots alternate 300 and 700 and whose luma is 500.
  std::vector<uint16_t> line(2 * 1440);
  for (uint32_t i = 0; i < 720; ++i) {
    line[2 * i] = (i & 1) ? 700 : 300;
    line[2 * i + 1] = 500;
  }
  // Doubling must keep the two chroma values in their own slots, 300 at 4k and 700 at 4k + 2,
  // instead of interpolating them into each other.
  ScaleLineYCbCr(line.data(), line.data(), 720, 1440);
  for (uint32_t k = 0; k < 720; ++k) {
    ASSERT_EQ(line[4 * k], 300) << k;
    ASSERT_EQ(line[4 * k + 1], 500) << k;
    ASSERT_EQ(line[4 * k + 2], 700) << k;
    ASSERT_EQ(line[4 * k + 3], 500) << k;
  }
}

TEST(LineFilterTest, BlendsTruncatePerByte) {
  const uint32_t white[1] = {0xFFFFFFFF}, a[1] = {0xFF00FF00}, b[1] = {0x00FF00FF};
  uint32_t out[1];
  // Each byte is (p >> 2) + (c >> 1) + (n >> 2), each term truncated. White gives 63 + 127 + 63 =
  // 253, and 3 gives 0 + 1 + 0 = 1, so the sum never leaves a byte.
  BlendLines121(white, white, white, out, 1);
  EXPECT_EQ(out[0], Gray(253));
  // (a + b) >> 1 per byte: (255 + 0) >> 1 = 127 in all four bytes, with no carry between them.
  BlendLines11(a, b, out, 1);
  EXPECT_EQ(out[0], Gray(127));
  const uint32_t p[1] = {Gray(3)}, c[1] = {Gray(3)}, n[1] = {Gray(3)};
  BlendLines121(p, c, n, out, 1);
  EXPECT_EQ(out[0], Gray(1));
}

TEST(RawFrameFileTest, SizesAreTheOnlyRecognition) {
  const struct {
    uint64_t size;
    uint32_t lines, pixels;
  } cases[] = {{933120, 486, 720}, {1105920, 576, 720}, {2488320, 720, 1280}, {5529600, 1080, 1920},
               {933121, 0, 0},     {0, 0, 0}};
  // Each size is lines times bytes per line: 486 × 1920, 576 × 1920, 720 × 3456 and 1080 × 5120.
  // One byte more than the 525-line size, like a size of 0, matches no kind and yields null.
  for (const auto& c : cases) {
    const RawFrameFileKind* k = FindRawFrameFileKind(c.size);
    ASSERT_EQ(k != nullptr, c.lines != 0) << c.size;
    if (k) {
      EXPECT_EQ(k->lines, c.lines);
      EXPECT_EQ(k->pixels, c.pixels);
      EXPECT_EQ(uint64_t{k->lines} * k->bytesPerLine, c.size);
    }
  }
  // The buffer is seeded with 7 so that a write past the line shows. FillBlackLine writes chroma
  // 512 from index 0 through luma 64 at index 3839 and leaves index 3840 alone.
  std::vector<uint16_t> black(3842, 7);
  COrx2FrameLoader::FillBlackLine(black.data());
  EXPECT_EQ(black[0], 512);
  EXPECT_EQ(black[3839], 64);
  EXPECT_EQ(black[3840], 7);
}

// ---- Against a board

// Counts the frame-buffer mappings.
class CountingLoader : public COrx2FrameLoader {
 public:
  using COrx2FrameLoader::COrx2FrameLoader;
  // Counts only the calls made while no frame buffer is mapped, so a call on an already mapped
  // buffer is not counted. The raw-file tests expect exactly one mapping per download and a null
  // base afterwards.
  bool MapFrameBuffers() override {
    if (!FrameBufferBase()) ++maps;
    return COrx2FrameLoader::MapFrameBuffers();
  }
  int maps = 0;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::vector<ryx::boardhost::BoardSpec>{ryx::boardhost::BoardSpec{.board_id = 0x10196500}});
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    dir_ = test_host_->Folder();
    // Each channel writes one frame and shows another.
    Board().Write(RegCh1OutputFrame, 0);
    Board().Write(RegCh1PCIAccessFrame, 1);
    Board().Write(RegCh2OutputFrame, 4);
    Board().Write(RegCh2PCIAccessFrame, 5);
  }
  void TearDown() override {
    test_host_.reset();
    host_ = nullptr;
  }

  ryx::sim::Board& Board() { return host_->Board(0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Sets the format through a short-lived card object on board 0, before the test creates any
  // loader.
  void SetFormat(VideoFormat format) {
    COrx2Card card(0);
    ASSERT_TRUE(card.SetVideoFormat(format));
  }

  // A 32-bit image with its alpha flag set. Each pixel is one word in B G R A byte order, so
  // 0x801E140A is alpha 0x80, red 0x1E, green 0x14 and blue 0x0A.
  static CWinBmp Solid(LONG width, LONG height, uint32_t pixel) {
    CWinBmp image;
    image.Create(width, height, 32, true);
    for (LONG y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<uint32_t*>(image.GetLine(y));
      std::fill(line, line + width, pixel);
    }
    return image;
  }

  // 32-bit word i of line y of the frame on air on a channel.
  static uint32_t Word(const std::vector<uint8_t>& frame, uint32_t wordsPerLine, uint32_t y, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, frame.data() + (size_t{y} * wordsPerLine + i) * 4, 4);
    return v;
  }

  // The components of line y of a packed frame.
  static std::vector<uint16_t> Components(const std::vector<uint8_t>& frame, uint32_t wordsPerLine, uint32_t y,
                                          uint32_t pixels) {
    // Each 32-bit word carries three 10-bit components, so wordsPerLine × 3 entries hold the
    // unpacked line; 480 words give 1440 components, two per pixel for 720 pixels.
    std::vector<uint16_t> out(size_t{wordsPerLine} * 3);
    Unpack10BitYCbCrLine(reinterpret_cast<const uint32_t*>(frame.data() + size_t{y} * wordsPerLine * 4), out.data(),
                         pixels);
    return out;
  }

  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

TEST_F(LoaderTest, PlacementByRaster) {
  // A fitted 640 × 480 picture grows to 648 × 486 in the 486-line raster and, unscaled, is centred
  // at (720 − 648) / 2 = 36. With rescaling the target becomes lines × 4 / 3: 648 for 525 lines
  // and 768 for 625, where 720 × 576 is centred at 24. An unfitted 100 × 50 picture is centred at
  // (1920 − 100) / 2 = 910 and (1080 − 50) / 2 = 515. Channel 1 uses one word per pixel; channel 2
  // packs 480 or 864.
  const struct {
    VideoFormat format;
    int32_t width, height;
    bool rescale, fit;
    Channel channel;
    FrameRect source, placement;
    uint32_t lines, target, raster, words;
  } cases[] = {
      {kFormat525_5994, 640, 480, false, true, 1, {0, 0, 648, 486}, {36, 0, 684, 486}, 486, 720, 720, 720},
      {kFormat525_5994, 640, 480, true, true, 2, {0, 0, 648, 486}, {0, 0, 648, 486}, 486, 648, 720, 480},
      {kFormat625_5000, 720, 576, true, false, 2, {0, 0, 720, 576}, {24, 0, 744, 576}, 576, 768, 720, 480},
      {kFormat1080i5994, 1920, 1080, false, true, 1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1080, 1920, 1920, 1920},
      {kFormat720p5994, 1920, 1080, false, true, 2, {0, 0, 1280, 720}, {0, 0, 1280, 720}, 720, 1280, 1280, 864},
      {kFormat1080i5994, 3000, 2000, false, false, 1, {0, 0, 1920, 2000}, {0, 0, 1920, 1080}, 1080, 1920, 1920, 1920},
      {kFormat1080i5994, 100, 50, false, false, 1, {0, 0, 100, 50}, {910, 515, 1010, 565}, 1080, 1920, 1920, 1920},
      // A picture far wider than tall keeps one line.
      {kFormat1080i5994, 8000, 2, false, true, 1, {0, 0, 1920, 1}, {0, 539, 1920, 540}, 1080, 1920, 1920, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
    ASSERT_NO_FATAL_FAILURE(SetFormat(c.format));
    COrx2FrameLoader loader(0);
    FrameRect source{0, 0, c.width, c.height}, placement;
    uint32_t lines = 0, target = 0, raster = 0, words = 0;
    // source is both input and output: it comes back as the part of the picture that is used. For
    // 8000 × 2, fitting would give 2 × 1920 / 8000 = 0.48 lines, yet one line is kept, centred at
    // (1080 − 1) / 2 = 539.
    ASSERT_TRUE(loader.FitImageToRaster(&source, &placement, &lines, &target, &raster, &words, c.rescale, c.fit,
                                        c.channel));
    EXPECT_EQ(std::vector<int32_t>({source.left, source.top, source.right, source.bottom}),
              std::vector<int32_t>({c.source.left, c.source.top, c.source.right, c.source.bottom}));
    EXPECT_EQ(std::vector<int32_t>({placement.left, placement.top, placement.right, placement.bottom}),
              std::vector<int32_t>({c.placement.left, c.placement.top, c.placement.right, c.placement.bottom}));
    EXPECT_EQ(std::vector<uint32_t>({lines, target, raster, words}),
              std::vector<uint32_t>({c.lines, c.target, c.raster, c.words}));
  }
}

TEST_F(LoaderTest, ChannelOneGetsThePictureWithItsKeyInsideBlackMargins) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  // Alpha 0x80 is the key. As in PlacementByRaster, the unfitted, unscaled 100 × 50 picture covers
  // 910 to 1009 across and 515 to 564 down.
  CWinBmp image = Solid(100, 50, 0x801E140A);
  COrx2FrameLoader loader(0);
  ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel1, kFilterNone, false, false));
  // Written into the PCI-access frame, then flipped on air.
  EXPECT_EQ(Board().Read(RegCh1OutputFrame), 1u);
  EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), 0u);
  // Bits 1 to 4 of a channel's control register hold its frame-buffer format.
  EXPECT_EQ((Board().Read(RegCh1Control) >> 1) & 0xF, uint32_t{kFbf8BitBGRA});
  const std::vector<uint8_t> frame = Board().OutputFrame(1);
  const struct {
    uint32_t y, x, pixel;
  } probes[] = {{515, 910, 0x801E140A}, {564, 1009, 0x801E140A}, {514, 910, 0}, {515, 909, 0},
                {565, 1009, 0},         {515, 1010, 0},          {0, 0, 0},     {1079, 1919, 0}};
  // The probes cover the picture's first and last pixels, the pixel just outside each of its
  // edges, and the raster's corners, which must be black with a zero key.
  for (const auto& p : probes) EXPECT_EQ(Word(frame, 1920, p.y, p.x), p.pixel) << p.y << "," << p.x;
}

TEST_F(LoaderTest, ChannelTwoGetsPackedComponentsByTheStandardsMatrix) {
  const struct {
    VideoFormat format;
    uint32_t words, pixels, lines;
    uint16_t whiteY, whiteChroma;
  } cases[] = {
      {kFormat525_5994, 480, 720, 486, 939, 512},
      {kFormat1080i5994, 1280, 1920, 1080, 936, 513},
  };
  // White goes through each standard's own matrix: luma 939 and chroma 512 for 525 lines, but 936
  // and 513 for 1080. The margins are black, with luma 64 and chroma 512.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_NO_FATAL_FAILURE(SetFormat(c.format));
    CWinBmp image = Solid(64, 64, 0xFFFFFFFF);
    COrx2FrameLoader loader(0);
    ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel2, kFilterNone, false, false));
    EXPECT_EQ((Board().Read(RegCh2Control) >> 1) & 0xF, uint32_t{kFbf10BitYCbCr});
    const std::vector<uint8_t> frame = Board().OutputFrame(2);
    // The 64 × 64 picture is centred, for example at top 211 and left 328 in the 486 × 720 raster.
    const uint32_t top = (c.lines - 64) / 2, left = (c.pixels - 64) / 2;
    const std::vector<uint16_t> picture = Components(frame, c.words, top, c.pixels);
    EXPECT_EQ(picture[2 * left + 1], c.whiteY);
    EXPECT_EQ(picture[2 * left], c.whiteChroma);
    EXPECT_EQ(picture[2 * (left - 2) + 1], 64);
    // The first line, the line just above the picture and the last line are black at the picture's
    // column.
    for (uint32_t y : {0u, top - 1, c.lines - 1}) {
      const std::vector<uint16_t> black = Components(frame, c.words, y, c.pixels);
      EXPECT_EQ(black[2 * left], 512) << y;
      EXPECT_EQ(black[2 * left + 1], 64) << y;
    }
  }
}

TEST_F(LoaderTest, FilterModesBlendOrRebuildFields) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  auto v = [](int32_t y) -> uint32_t { return y < 0 || y >= 1080 ? 0 : static_cast<uint32_t>((y * 37 + 11) & 0xFF); };
  const auto blend121 = [&](int32_t y) { return (v(y - 1) >> 2) + (v(y) >> 1) + (v(y + 1) >> 2); };
  const auto blend11 = [&](int32_t y) { return (v(y - 1) + v(y + 1)) >> 1; };
  const struct {
    uint32_t mode;
    std::function<uint32_t(int32_t)> expected;
  } cases[] = {
      {kFilterNone, v},
      {kFilter121, blend121},
      {kFilterEvenField, [&](int32_t y) { return y % 2 ? blend11(y) : v(y); }},
      {kFilterOddField, [&](int32_t y) { return y % 2 ? v(y) : blend11(y); }},
      {9, v},  // not a mode: lines as they are
  };
  // Even-field mode keeps the even lines and rebuilds each odd line as the mean of its neighbours;
  // odd-field mode does the reverse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CWinBmp image;
    image.Create(1920, 1080, 32, true);
    for (LONG y = 0; y < 1080; ++y) {
      auto* line = reinterpret_cast<uint32_t*>(image.GetLine(y));
      std::fill(line, line + 1920, Gray(v(y)));
    }
    COrx2FrameLoader loader(0);
    ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel1, c.mode, false, false));
    const std::vector<uint8_t> frame = Board().OutputFrame(1);
    for (int32_t y : {0, 1, 2, 3, 540, 541, 1078, 1079}) {
      // Gray fills every byte, alpha included, so each filter result is checked in all four bytes
      // of the word.
      EXPECT_EQ(Word(frame, 1920, y, 700), Gray(c.expected(y))) << y;
    }
  }
}

TEST_F(LoaderTest, HorizontalRescaleSpreadsTheTargetOverTheRaster) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat525_5994));
  CWinBmp image;
  image.Create(648, 486, 32, true);
  for (LONG y = 0; y < 486; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.GetLine(y));
    for (LONG x = 0; x < 648; ++x) line[x] = x < 324 ? Gray(40) : Gray(200);
  }
  COrx2FrameLoader loader(0);
  // Rescaling and fitting in the 525-line raster give a 648-pixel target, which is spread over the
  // 720-pixel raster of channel 1.
  ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel1, kFilterNone, true, true));
  const std::vector<uint8_t> frame = Board().OutputFrame(1);
  // The edge at 324 of 648 target pixels lands at 360 of 720 raster pixels.
  EXPECT_EQ(Word(frame, 720, 100, 0), Gray(40));
  // 357 and 362 stay a few pixels clear of 360, because the scaler's transition spreads over the
  // neighbouring pixels.
  EXPECT_EQ(Word(frame, 720, 100, 357), Gray(40));
  EXPECT_EQ(Word(frame, 720, 100, 362), Gray(200));
  EXPECT_EQ(Word(frame, 720, 100, 719), Gray(200));
}

TEST_F(LoaderTest, OutputCodesChooseTheChannelAndTheFlip) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat525_5994));
  const struct {
    uint32_t code, xpt;
    Channel channel;
    bool flip;
  } cases[] = {
      {kOutputChannel1, 0, 1, true},         {kOutputChannel2, 0, 2, true},
      {kOutputChannel1NoFlip, 0, 1, false},  {kOutputChannel2NoFlip, 0, 2, false},
      {kOutputByForegroundVideo, 0x30, 1, true}, {kOutputByForegroundVideo, 0x03, 2, true},
      {kOutputByBackgroundVideo, 0x03, 1, true}, {kOutputByBackgroundVideo, 0x30, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.xpt);
    // Foreground resolves to channel 1 with crosspoint 0x30 and to channel 2 with 0x03; background
    // is the reverse. Both controls start with format 7, so a change shows which channel was
    // written.
    Board().Write(RegVidProcXptControl, c.xpt);
    Board().Write(RegCh1Control, 7u << 1);
    Board().Write(RegCh2Control, 7u << 1);
    const uint32_t out1 = Board().Read(RegCh1OutputFrame), out2 = Board().Read(RegCh2OutputFrame);
    CWinBmp image = Solid(16, 16, 0xFF808080);
    COrx2FrameLoader loader(0);
    EXPECT_EQ(loader.ResolveOutputChannel(c.code), c.channel);
    ASSERT_TRUE(loader.DownloadBitmap(&image, c.code, kFilterNone, false, true));
    const uint32_t written = c.channel == 1 ? RegCh1Control : RegCh2Control;
    const uint32_t untouched = c.channel == 1 ? RegCh2Control : RegCh1Control;
    // The written channel's format field moves off 7, to 2 for channel 1 and 0 for channel 2 in
    // this standard, while the other channel keeps 7.
    EXPECT_EQ((Board().Read(written) >> 1) & 0xF, c.channel == 1 ? 2u : 0u);
    EXPECT_EQ((Board().Read(untouched) >> 1) & 0xF, 7u);
    // Only the flipping codes move the written channel's output frame; the no-flip codes leave
    // both frames where they were.
    EXPECT_EQ(Board().Read(RegCh1OutputFrame) != out1, c.channel == 1 && c.flip);
    EXPECT_EQ(Board().Read(RegCh2OutputFrame) != out2, c.channel == 2 && c.flip);
  }
  COrx2FrameLoader loader(0);
  // An unrecognised code comes back unchanged.
  EXPECT_EQ(loader.ResolveOutputChannel(9), 9);
}

TEST_F(LoaderTest, RefusedPicturesTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  COrx2FrameLoader loader(0);
  CWinBmp rgb;
  rgb.Create(32, 32, 24, false);
  Board().ClearWriteLog();
  EXPECT_FALSE(loader.DownloadBitmap(&rgb, kOutputChannel1, kFilterNone, false, true));
  EXPECT_FALSE(loader.DownloadBitmap(nullptr, kOutputChannel1, kFilterNone, false, true));
  // No raster is defined for the 2K standard.
  ASSERT_TRUE(loader.SetVideoStandard(kStandard2K));
  // The log is cleared after the standard change, so the log check covers only the refused 2K
  // download. The frame-memory check below covers all three refusals.
  Board().ClearWriteLog();
  CWinBmp image = Solid(32, 32, 0xFFFFFFFF);
  EXPECT_FALSE(loader.DownloadBitmap(&image, kOutputChannel1, kFilterNone, false, true));
  EXPECT_EQ(image.GetWidth(), 32);
  for (const ryx::sim::WriteLogEntry& e : Board().WriteLog()) EXPECT_FALSE(e.reg >= 1 && e.reg <= 8) << e.reg;
  std::vector<uint8_t> frame(4096);
  // Frame 1 is channel 1's PCI-access frame from SetUp, the frame a download fills; its first 4096
  // bytes must still be zero.
  ASSERT_TRUE(Board().ReadFrameMemory(Board().FrameSize(), frame.data(), frame.size()));
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 4096);
}

// The 4096-line raster is larger than a frame store: lines past the frame are dropped, not written.
TEST_F(LoaderTest, LargeRasterStopsAtTheEndOfTheFrame) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  Board().Write(RegRollControl, 0x80000000);
  // Frame 2 follows frame 1, the frame this download fills, so the marker at its start catches any
  // line written past the frame store.
  const std::vector<uint8_t> marker(4096, 0xA5);
  ASSERT_TRUE(Board().WriteFrameMemory(2ull * Board().FrameSize(), marker.data(), marker.size()));
  // 600 unfitted lines in the 4096-line raster start at (4096 − 600) / 2 = 1748.
  CWinBmp image = Solid(4096, 600, 0xFF204060);
  COrx2FrameLoader loader(0);
  ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel1, kFilterNone, false, false));
  std::vector<uint8_t> after(marker.size());
  ASSERT_TRUE(Board().ReadFrameMemory(2ull * Board().FrameSize(), after.data(), after.size()));
  EXPECT_EQ(after, marker);
  // What fits is there: black above the picture, the picture from line 1748 on.
  const std::vector<uint8_t> frame = Board().OutputFrame(1);
  const uint32_t lastLine = static_cast<uint32_t>(Board().FrameSize() / (4096 * 4)) - 1;
  EXPECT_EQ(Word(frame, 4096, 0, 0), 0u);
  EXPECT_EQ(Word(frame, 4096, lastLine, 100), lastLine >= 1748 ? 0xFF204060u : 0u);
}

// ---- Raw files

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Byte i is (i × 131) >> 7 cut to a byte, so byte 1000 is 1023, that is 255. Lines at different
  // offsets differ, which exposes a line copied from the wrong place.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131) >> 7);
  return bytes;
}

TEST_F(LoaderTest, RawHdFileIsCopiedStraightIntoTheFrame) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  const std::vector<uint8_t> bytes = Pattern(5529600);
  WriteFile(Path("hd.yuv"), bytes);
  // 5529600 bytes / 1080 lines = 5120 bytes per line.
  const uint32_t lineBytes = 5120;
  const struct {
    uint32_t mode;
    int lineOf[4];  // file line written to frame lines 0-3
  } cases[] = {{kFilterNone, {0, 1, 2, 3}}, {kFilter121, {0, 1, 2, 3}}, {kFilterEvenField, {0, 0, 2, 2}},
               {kFilterOddField, {1, 1, 3, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CountingLoader loader(0);
    ASSERT_TRUE(loader.DownloadYUVFile(Path("hd.yuv"), kOutputChannel1, c.mode));
    // One mapping per download, released by the time the download returns.
    EXPECT_EQ(loader.maps, 1);
    EXPECT_EQ(loader.FrameBufferBase(), nullptr);
    EXPECT_EQ((Board().Read(RegCh1Control) >> 1) & 0xF, uint32_t{kFbf10BitYCbCr});
    const std::vector<uint8_t> frame = Board().OutputFrame(1);
    for (int y = 0; y < 4; ++y) {
      EXPECT_TRUE(std::equal(frame.begin() + y * lineBytes, frame.begin() + (y + 1) * lineBytes,
                             bytes.begin() + c.lineOf[y] * lineBytes))
          << y;
    }
    EXPECT_TRUE(std::equal(frame.begin() + 1078 * lineBytes, frame.begin() + 1079 * lineBytes,
                           bytes.begin() + (c.mode == kFilterOddField ? 1079 : 1078) * lineBytes));
  }
}

TEST_F(LoaderTest, RawFilesThatDoNotFitAreRefused) {
  // 933121 bytes match no raw kind; the HD file is valid, but it has 1080 lines.
  WriteFile(Path("odd.yuv"), std::vector<uint8_t>(933121));
  WriteFile(Path("hd.yuv"), Pattern(5529600));
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat525_5994));
  COrx2FrameLoader loader(0);
  Board().ClearWriteLog();
  EXPECT_FALSE(loader.DownloadYUVFile(Path("missing.yuv"), kOutputChannel1, kFilterNone));
  EXPECT_FALSE(loader.DownloadYUVFile(Path("odd.yuv"), kOutputChannel1, kFilterNone));
  // A 1080-line file is larger than the 525-line raster: never copied past it.
  EXPECT_FALSE(loader.DownloadYUVFile(Path("hd.yuv"), kOutputChannel1, kFilterNone));
  for (const ryx::sim::WriteLogEntry& e : Board().WriteLog()) EXPECT_FALSE(e.reg >= 1 && e.reg <= 8) << e.reg;
  std::vector<uint8_t> beyond(4096);
  // 933120 is a 525-line file's size, so these are the first bytes past where a 525-line copy into
  // frame 1 would end; they must stay zero.
  ASSERT_TRUE(Board().ReadFrameMemory(Board().FrameSize() + 933120, beyond.data(), beyond.size()));
  EXPECT_EQ(std::count(beyond.begin(), beyond.end(), 0), 4096);
}

// An SD file through the default device type goes through an image, fitted to the raster.
TEST_F(LoaderTest, RawSdFileTakesTheImagePathOnce) {
  std::vector<uint16_t> components(1440);
  std::vector<uint32_t> packed(480);
  std::vector<uint32_t> red(720, 0x00BF0000);  // 75% red, B G R A in memory
  ConvertLineRGBAToYCbCr(reinterpret_cast<const uint8_t*>(red.data()), components.data(), 720, 0, true);
  // One 720-pixel line packs into 480 words, or 1920 bytes; 486 copies make the 933120-byte
  // 525-line file.
  Pack10BitYCbCrLine(components.data(), packed.data(), 720);
  std::vector<uint8_t> bytes;
  for (int y = 0; y < 486; ++y) {
    const auto* p = reinterpret_cast<const uint8_t*>(packed.data());
    bytes.insert(bytes.end(), p, p + 1920);
  }
  WriteFile(Path("sd.yuv"), bytes);

  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat525_5994));
  {
    COrx2FrameLoader loader(0);
    CWinBmp image;
    // Reading the file back decodes the packed lines into a 720 × 486 image whose red stays within
    // 2 of 191.
    ASSERT_TRUE(loader.ReadYUVFileToBitmap(Path("sd.yuv"), &image));
    ASSERT_EQ(image.GetWidth(), 720);
    ASSERT_EQ(image.GetHeight(), 486);
    const BYTE* p = image.GetLine(200) + 4 * 300;
    EXPECT_NEAR(p[2], 191, 2);
    EXPECT_NEAR(p[1], 0, 2);
    EXPECT_NEAR(p[0], 0, 2);
    EXPECT_FALSE(loader.ReadYUVFileToBitmap(Path("missing.yuv"), &image));
  }

  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  CountingLoader loader(0);
  // In the 1080 standard this 525-line file is not copied raw but goes through an image, hence the
  // 8-bit BGRA format; it still maps only once.
  ASSERT_TRUE(loader.DownloadYUVFile(Path("sd.yuv"), kOutputChannel1, kFilterNone));
  EXPECT_EQ(loader.maps, 1);
  EXPECT_EQ(loader.FrameBufferBase(), nullptr);
  EXPECT_EQ((Board().Read(RegCh1Control) >> 1) & 0xF, uint32_t{kFbf8BitBGRA});
  // 720 x 486 fitted to 1080 lines is 1600 pixels wide, centred; the SD file keeps its colour.
  const std::vector<uint8_t> frame = Board().OutputFrame(1);
  // Fitted to 1080 lines, 720 × 486 becomes 720 × 1080 / 486 = 1600 wide, centred on 160 to 1759,
  // so pixels 159 and 1760 are black margin.
  EXPECT_EQ(Word(frame, 1920, 540, 159), 0u);
  EXPECT_EQ(Word(frame, 1920, 540, 1760), 0u);
  const uint32_t middle = Word(frame, 1920, 540, 960);
  EXPECT_NEAR(static_cast<int>((middle >> 16) & 0xFF), 191, 2);
  EXPECT_NEAR(static_cast<int>((middle >> 8) & 0xFF), 0, 2);
  EXPECT_NEAR(static_cast<int>(middle & 0xFF), 0, 2);

  // The image path reports what its steps did: no raster in the 2K standard.
  ASSERT_TRUE(loader.SetVideoStandard(kStandard2K));
  EXPECT_FALSE(loader.DownloadYUVFile(Path("sd.yuv"), kOutputChannel1, kFilterNone));
}

// ---- Through the loader and back through the grabber

TEST_F(LoaderTest, PictureLoadedIntoChannelTwoGrabsBackToBmp) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat625_5000));
  CWinBmp image;
  image.Create(720, 576, 32, true);
  for (LONG y = 0; y < 576; ++y) {
    auto* line = image.GetLine(y);
    // Blue and red vary across the line and green down the picture, all within a byte, with alpha
    // opaque.
    for (LONG x = 0; x < 720; ++x) {
      line[4 * x] = static_cast<BYTE>(40 + x / 4);       // B
      line[4 * x + 1] = static_cast<BYTE>(30 + y / 3);   // G
      line[4 * x + 2] = static_cast<BYTE>(200 - x / 5);  // R
      line[4 * x + 3] = 0xFF;
    }
  }
  const CWinBmp original = image;
  {
    COrx2FrameLoader loader(0);
    // Channel 2 stores packed components, so the round trip goes through both colour conversions;
    // the check below allows 3 steps.
    ASSERT_TRUE(loader.DownloadBitmap(&image, kOutputChannel2, kFilterNone, false, true));
  }
  {
    COrx2FrameGrabber grabber(0);
    grabber.SetCaptureFrom(kCaptureInput2);
    grabber.SetCaptureTo(kCaptureToBmp);
    grabber.SetCaptureFileName(Path("back.bmp"));
    ASSERT_TRUE(grabber.GrabFrame());
  }
  CWinBmp back;
  CAnyPicDecoder().MakeBmpFromFile(Path("back.bmp").c_str(), &back);
  ASSERT_EQ(back.GetWidth(), 720);
  ASSERT_EQ(back.GetHeight(), 576);
  int worst = 0;
  for (LONG y = 0; y < 576; y += 5) {
    for (LONG x = 0; x < 718; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        worst = std::max(worst, std::abs(back.GetLine(y)[4 * x + ch] - original.GetLine(y)[4 * x + ch]));
      }
    }
  }
  EXPECT_LE(worst, 3);
}

TEST_F(LoaderTest, GrabbedVideoAndKeyPairLoadsBack) {
  ASSERT_NO_FATAL_FAILURE(SetFormat(kFormat1080i5994));
  const std::vector<uint8_t> video = Pattern(5529600);
  std::vector<uint8_t> key = video;
  std::reverse(key.begin(), key.end());
  // Frames 0 and 4 are the output frames SetUp gives channels 1 and 2. The pattern and its reverse
  // placed there must come back from the grab of both inputs.
  ASSERT_TRUE(Board().WriteFrameMemory(0, video.data(), video.size()));
  ASSERT_TRUE(Board().WriteFrameMemory(4ull * Board().FrameSize(), key.data(), key.size()));
  {
    COrx2FrameGrabber grabber(0);
    grabber.SetCaptureFrom(kCaptureBothInputs);
    grabber.SetCaptureTo(kCaptureToRaw);
    // The folder name holds a dot, so the key name must come from the file's own last dot,
    // clip.Key.yuv. The folder is created before the grab so that the path resolves.
    grabber.SetCaptureFileName(Path("pair.d/../clip.yuv"));
    std::filesystem::create_directory(Path("pair.d"));
    ASSERT_TRUE(grabber.GrabFrame());
  }
  const std::string file = Path("pair.d/../clip.yuv");
  {
    COrx2FrameLoader loader(0);
    ASSERT_TRUE(loader.DownloadYUVFile(file, kOutputChannel1, kFilterNone));
    // MakeKeyFileName gives the same key path the grabber wrote, so the pair loads back into
    // channels 1 and 2.
    ASSERT_TRUE(loader.DownloadYUVFile(MakeKeyFileName(file), kOutputChannel2, kFilterNone));
  }
  const std::vector<uint8_t> out1 = Board().OutputFrame(1), out2 = Board().OutputFrame(2);
  // Both channels end up showing the exact bytes first written to the board.
  EXPECT_TRUE(std::equal(video.begin(), video.end(), out1.begin()));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), out2.begin()));
}

}  // namespace
