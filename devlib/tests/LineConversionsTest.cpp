/*
 * Exercises the line conversion library with gtest: a table of frame-buffer geometry per standard
 * and format, the exact bit and byte layouts of the 10-bit packers and unpackers, the
 * component-line fillers, the fixed-point rounding and colour matrices, and the frame-buffer line
 * writer checked against the plain chain of conversions for each format. The Checker fixture then
 * runs each kernel table that SupportedKernels reports, other than the scalar one, against
 * kScalarKernels over many widths and value classes. Output buffers are prefilled with 0xEE or
 * random bytes, so a skipped or different write shows up as a differing sample. Random inputs come
 * from fixed seeds, so each run draws the same values.
 */
#include "devlib/LineConversions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "LineConversionsKernels.h"

namespace {

using ryx::lineconv::Kernels;

// Two-pixel groups in a line, rounded up: 333 pixels give 167 pairs, the unit the YCbCr
// conversions write in.
size_t Pairs(uint32_t pixels) { return (size_t{pixels} + 1) / 2; }
// Words needed to hold 2 * pixels components at three per word, rounded up: 1280 pixels need (2560
// + 2) / 3 = 854 words.
size_t UnpackWords(uint32_t pixels) { return (size_t{pixels} * 2 + 2) / 3; }
// Pack steps of twelve components (four words), rounded up: 1280 pixels give (2560 + 11) / 12 =
// 214 steps, so 856 words, two more than UnpackWords.
size_t PackSteps(uint32_t pixels) { return (size_t{pixels} * 2 + 11) / 12; }

// Copies an object's raw bytes so packed layouts are compared as they sit in memory rather than as
// integer values.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return {p, p + size};
}

// Returns the index of the first unequal element; when one vector is a prefix of the other it
// returns the shorter length, and nullopt only when both are equal.
template <typename T>
std::optional<size_t> FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return i;
  }
  if (a.size() != b.size()) return std::min(a.size(), b.size());
  return std::nullopt;
}

// Fails with the first sample where a variant's output leaves the reference's.
template <typename T>
void ExpectSameSamples(const std::vector<T>& reference, const std::vector<T>& variant, const std::string& what) {
  const std::optional<size_t> at = FirstDifference(reference, variant);
  if (at) {
    // The unary plus prints uint8_t samples as numbers instead of characters.
    ADD_FAILURE() << what << ": first difference at sample " << *at << " of " << reference.size()
                  << ": reference " << +reference[*at] << ", variant " << +variant[*at];
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Frame-buffer geometry

TEST(FrameBufferGeometry, Table) {
  // One row: the standard and format passed in, and the lines, pixels and words expected back.
  struct Case {
    VideoStandard standard;
    FrameBufferFormat format;
    FrameBufferGeometry expected;
  };
  // Unsupported pairs, invalid standards and out-of-range formats all expect {0, 0, 0}. In the
  // words column, 8-bit YCbCr and YUY2 give pixels / 2 (1920 -> 960), four-byte pixels give one
  // word per pixel, and 10-bit YCbCr gives 1280 for 1920 pixels but 864 for 1280, above the 854
  // that UnpackWords computes.
  const Case cases[] = {
      {kStandard1080, kFbf10BitYCbCr, {1080, 1920, 1280}},     {kStandard1080, kFbf8BitYCbCr, {1080, 1920, 960}},
      {kStandard1080, kFbf8BitBGRA, {1080, 1920, 1920}},       {kStandard1080, kFbf10BitRGBBigEndian, {1080, 1920, 1920}},
      {kStandard1080, kFbf8BitYUY2, {1080, 1920, 960}},        {kStandard1080, kFbf10BitYCbCrBigEndian, {1080, 1920, 1280}},
      {kStandard1080, kFbfDVCPro, {1080, 1280, 640}},          {kStandard1080, kFbfQRez, {540, 960, 480}},
      {kStandard1080, kFbfHDV, {1080, 1440, 720}},             {kStandard720, kFbf10BitYCbCr, {720, 1280, 864}},
      {kStandard720, kFbf8BitYCbCr, {720, 1280, 640}},         {kStandard720, kFbf10BitRGB, {720, 1280, 1280}},
      {kStandard720, kFbf10BitYCbCrBigEndian, {720, 1280, 864}}, {kStandard720, kFbfDVCPro, {720, 960, 480}},
      {kStandard720, kFbfQRez, {360, 640, 320}},               {kStandard720, kFbfHDV, {720, 960, 480}},
      {kStandard525, kFbf10BitYCbCr, {486, 720, 480}},         {kStandard525, kFbf8BitYUY2, {486, 720, 360}},
      {kStandard525, kFbf8BitARGB, {486, 720, 720}},           {kStandard525, kFbfDVCPro, {0, 0, 0}},
      {kStandard625, kFbf10BitYCbCrBigEndian, {576, 720, 480}}, {kStandard625, kFbf8BitRGBA, {576, 720, 720}},
      {kStandard625, kFbfHDV, {0, 0, 0}},                      {kStandard2K, kFbf10BitYCbCr, {1588, 2048, 1376}},
      {kStandard2K, kFbf8BitYCbCr, {1588, 2048, 1024}},        {kStandard2K, kFbf8BitBGRA, {1588, 2048, 2048}},
      {kStandard2K, kFbf10BitYCbCrBigEndian, {1588, 2048, 1376}}, {kStandard2K, kFbfQRez, {0, 0, 0}},
      {kStandardInvalid, kFbf10BitYCbCr, {0, 0, 0}},           {static_cast<VideoStandard>(99), kFbf8BitBGRA, {0, 0, 0}},
      {kStandard1080, kFbfCount, {0, 0, 0}},                   {kStandard720, static_cast<FrameBufferFormat>(255), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The trace names the row in any failure from the three checks below.
    SCOPED_TRACE(testing::Message() << "standard " << c.standard << " format " << c.format);
    const FrameBufferGeometry g = GetFrameBufferGeometry(c.standard, c.format);
    EXPECT_EQ(g.lines, c.expected.lines);
    EXPECT_EQ(g.pixels, c.expected.pixels);
    EXPECT_EQ(g.words, c.expected.words);
  }
  // 1080p shares the 1080 row.
  for (uint32_t f = 0; f < kFbfCount; ++f) {
    // Walks every format index below kFbfCount, so a format handled differently for kStandard1080p
    // fails with its number.
    const FrameBufferGeometry a = GetFrameBufferGeometry(kStandard1080p, static_cast<FrameBufferFormat>(f));
    const FrameBufferGeometry b = GetFrameBufferGeometry(kStandard1080, static_cast<FrameBufferFormat>(f));
    EXPECT_EQ(std::make_tuple(a.lines, a.pixels, a.words), std::make_tuple(b.lines, b.pixels, b.words)) << f;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Packed 10-bit lines

TEST(PackedLine, PacksThreeComponentsPerWordAndSwapsForFormat8) {
  // Only the first three components are nonzero; the rest of the one twelve-component step is
  // zero. Packing puts 1, 2 and 3 at bits 0, 10 and 20: 0x00300801, stored little-endian as 01 08
  // 30 00.
  const uint16_t components[12] = {1, 2, 3};
  uint32_t words[4];
  Pack10BitYCbCrLine(components, words, 6);
  EXPECT_EQ(Bytes(words, 4), (std::vector<uint8_t>{0x01, 0x08, 0x30, 0x00}));
  // The swap shifts the word up two bits and stores it most-significant byte first: 0x00300801 <<
  // 2 = 0x00C02004, giving 00 C0 20 04.
  ByteSwap10BitYCbCrLine(words, 1);
  EXPECT_EQ(Bytes(words, 4), (std::vector<uint8_t>{0x00, 0xC0, 0x20, 0x04}));
}

TEST(PackedLine, PackDoesNotMaskAndUnpackDoes) {
  // A component past 10 bits adds into its neighbour's field; unpacking masks each field.
  const uint16_t components[12] = {0x400, 0, 0, 0x3FF, 0x3FF, 0x3FF};
  uint32_t words[4];
  Pack10BitYCbCrLine(components, words, 6);
  // 0x400 is bit 10, so it reads back as a 1 in the second component's field.
  EXPECT_EQ(words[0], 0x400u);
  // Three full 10-bit values fill bits 0 to 29: 0x3FFFFFFF.
  EXPECT_EQ(words[1], 0x3FFFFFFFu);
  // The top two bits of each word lie outside every field: 0xFFFFFFFF unpacks to three 0x3FF and
  // 0xC0000000 to three zeros.
  const uint32_t packed[2] = {0xFFFFFFFFu, 0xC0000000u};
  uint16_t unpacked[6];
  // Three pixels are six components, read from two words.
  Unpack10BitYCbCrLine(packed, unpacked, 3);
  EXPECT_EQ(std::vector<uint16_t>(unpacked, unpacked + 6), (std::vector<uint16_t>{0x3FF, 0x3FF, 0x3FF, 0, 0, 0}));
}

TEST(PackedLine, RoundTripWithExactBuffers) {
  // Fixed seed, so every run packs the same components.
  std::mt19937 rng(7);
  for (uint32_t pixels : {720u, 1280u, 1920u, 2048u}) {
    SCOPED_TRACE(pixels);
    // The pack reads whole steps of twelve components; the unpack writes three per word read.
    std::vector<uint16_t> components(PackSteps(pixels) * 12);
    // Components are masked to 10 bits so the round trip can be exact.
    for (uint16_t& c : components) c = rng() & 0x3FF;
    std::vector<uint32_t> packed(PackSteps(pixels) * 4);
    Pack10BitYCbCrLine(components.data(), packed.data(), pixels);
    // The unpack writes three components per word read, so 1280 pixels fill 854 * 3 = 2562
    // entries; only the first 2 * pixels are compared.
    std::vector<uint16_t> unpacked(UnpackWords(pixels) * 3);
    Unpack10BitYCbCrLine(packed.data(), unpacked.data(), pixels);
    EXPECT_TRUE(std::equal(unpacked.begin(), unpacked.begin() + 2 * pixels, components.begin()));
  }
  // 720 pixels divide evenly into steps, so unpack and pack agree on 480 words; 1280 and 2048
  // leave a partial step and the pack writes two more words than the unpack reads.
  EXPECT_EQ(UnpackWords(720), 480u);
  EXPECT_EQ(PackSteps(720) * 4, 480u);
  EXPECT_EQ(UnpackWords(1280), 854u);
  EXPECT_EQ(PackSteps(1280) * 4, 856u);
  EXPECT_EQ(UnpackWords(2048), 1366u);
  EXPECT_EQ(PackSteps(2048) * 4, 1368u);
}

TEST(PackedLine, LongLinesEnd) {
  // 40000 pixels take 80000 components: a 16-bit component index would never reach that.
  const uint32_t pixels = 40000;
  // 40000 pixels give (80000 + 11) / 12 = 6667 steps: 80004 components and 26668 words, every
  // component 5.
  std::vector<uint16_t> components(PackSteps(pixels) * 12, 5);
  std::vector<uint32_t> packed(PackSteps(pixels) * 4);
  Pack10BitYCbCrLine(components.data(), packed.data(), pixels);
  // The last word holds three 5s at bits 0, 10 and 20, which needs the loop to run past 65535
  // components.
  EXPECT_EQ(packed.back(), (5u << 20) + (5u << 10) + 5u);
  // 70000 words is also past what a 16-bit count holds; each 1 shifts to 4 and is stored
  // most-significant byte first.
  std::vector<uint32_t> words(70000, 1);
  ByteSwap10BitYCbCrLine(words.data(), 70000);
  EXPECT_EQ(Bytes(&words.back(), 4), (std::vector<uint8_t>{0, 0, 0, 4}));
}

// ---------------------------------------------------------------------------------------------------------------
// Component lines

TEST(ComponentLine, SignalMask) {
  // One row: the mask passed in and the components expected afterwards.
  struct Case {
    uint32_t mask;
    std::vector<uint16_t> expected;  // one group Cb Y Cr Y, then the second group the same way
  };
  // Two groups in Cb, Y, Cr, Y order, with distinct values so each position can be traced.
  const std::vector<uint16_t> line = {100, 200, 300, 400, 101, 201, 301, 401};
  // By the table, bit 0 keeps luma (else 64), bit 1 keeps Cb and bit 2 keeps Cr (else 512). Only
  // the low 16 bits count: 0x10000 acts as 0 and 0x10005 as 5. Mask 8, with none of the three low
  // bits set, still leaves the line unchanged.
  const Case cases[] = {
      {0, {512, 64, 512, 64, 512, 64, 512, 64}},       {1, {512, 200, 512, 400, 512, 201, 512, 401}},
      {2, {100, 64, 512, 64, 101, 64, 512, 64}},       {3, {100, 200, 512, 400, 101, 201, 512, 401}},
      {4, {512, 64, 300, 64, 512, 64, 301, 64}},       {5, {512, 200, 300, 400, 512, 201, 301, 401}},
      {6, {100, 64, 300, 64, 101, 64, 301, 64}},       {7, line},
      {8, line},                                       {0xFFFF, line},
      {0x10000, {512, 64, 512, 64, 512, 64, 512, 64}}, {0x10005, {512, 200, 300, 400, 512, 201, 301, 401}},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, since the mask works in place.
    std::vector<uint16_t> components = line;
    ApplySignalMask(components.data(), c.mask, 3);  // 3 pixels: two whole groups
    EXPECT_EQ(components, c.expected) << "mask " << c.mask;
  }
}

TEST(ComponentLine, BlackAndBorderLines) {
  std::vector<uint16_t> black(6, 7);
  // Two pixels write one group of black: Cb and Cr at 512, luma at 64; the rest keeps 7.
  MakeBlackLine(black.data(), 2);
  EXPECT_EQ(black, (std::vector<uint16_t>{512, 64, 512, 64, 7, 7}));
  std::vector<uint16_t> wrapped(6, 7);
  MakeBlackLine(wrapped.data(), 0x10001);  // only the low 16 bits count
  // 0x10001 keeps one pixel, which writes just two components: the black line writes two per pixel
  // and does not round up to a pair.
  EXPECT_EQ(wrapped, (std::vector<uint16_t>{512, 64, 7, 7, 7, 7}));

  std::vector<uint16_t> border(10, 7);
  // By the expected values, 940 lands in luma, 100 in Cb and 900 in Cr. Three pixels write two
  // whole groups, unlike the black line, and the last two entries keep 7.
  MakeBorderLine(border.data(), 940, 100, 900, 3);
  EXPECT_EQ(border, (std::vector<uint16_t>{100, 940, 900, 940, 100, 940, 900, 940, 7, 7}));
}

TEST(ComponentLine, ZeroPixelsTouchNothing) {
  std::vector<uint16_t> components(16, 7);
  std::vector<uint8_t> bytes(64, 7);
  std::vector<uint32_t> words(8, 7);
  std::vector<uint16_t> rgb10(32, 7);
  // Snapshots taken before any call, compared after all of them.
  const std::vector<uint16_t> components0 = components, rgb100 = rgb10;
  const std::vector<uint8_t> bytes0 = bytes;
  const std::vector<uint32_t> words0 = words;
  Unpack10BitYCbCrLine(words.data(), components.data(), 0);
  Pack10BitYCbCrLine(components.data(), words.data(), 0);
  ByteSwap10BitYCbCrLine(words.data(), 0);
  ApplySignalMask(components.data(), 0, 0);
  MakeBlackLine(components.data(), 0);
  MakeBorderLine(components.data(), 1, 2, 3, 0);
  ConvertLineRGBAToYCbCr(bytes.data(), components.data(), 0, 0, true);
  ConvertLineYCbCrToRGBA(components.data(), bytes.data(), 0, false);
  ConvertLineYCbCrToRGB10(components.data(), rgb10.data(), 0, true);
  ConvertLine10To8Bit(components.data(), bytes.data(), 0);
  ConvertLineToYUY2(bytes.data(), 0);
  ConvertLineBGRAToARGB(bytes.data(), 0);
  ConvertLineBGRAToRGBA(bytes.data(), 0);
  Pack10BitRGBLine(rgb10.data(), 0);
  Pack10BitRGBLineBigEndian(rgb10.data(), 0);
  // Runs one past the last format, to kFbfCount, so the out-of-range branch also has to write
  // nothing for zero pixels.
  for (uint32_t f = 0; f <= kFbfCount; ++f) {
    WriteFrameBufferLine(components.data(), bytes.data(), static_cast<FrameBufferFormat>(f), 0, 0, true);
  }
  EXPECT_EQ(components, components0);
  EXPECT_EQ(bytes, bytes0);
  EXPECT_EQ(words, words0);
  EXPECT_EQ(rgb10, rgb100);
}

// ---------------------------------------------------------------------------------------------------------------
// Fixed point and the colour matrices

TEST(Matrices, RoundFixed16) {
  // Each pair is a 16.16 fixed-point value and its expected integer. Halves round away from zero
  // (0x8000 -> 1, -0x8000 -> -1, 0x18000 -> 2), anything below a half truncates toward zero, and
  // INT_MAX must give 32768 and INT_MIN -32768 without overflowing.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},          {0x8000, 1},       {-0x8000, -1},      {0x7FFF, 0},          {-0x7FFF, 0},
      {0x18000, 2},    {-0x18000, -2},    {0x17FFF, 1},       {-0x17FFF, -1},       {0x10000, 1},
      {-0x10000, -1},  {INT_MAX, 32768},  {INT_MIN, -32768},  {-0x8001, -1},        {0x28000, 3},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(RoundFixed16(value), expected) << value;
}

TEST(Matrices, RgbToYCbCr) {
  // One row: a pixel's blue, green and red bytes, the matrix flag, and the Cb, Y and Cr expected.
  struct Case {
    uint8_t b, g, r;
    bool sd;
    uint16_t cb, y, cr;
  };
  // White gives luma 939 with the sd matrix and 936 without, and chroma 513 rather than 512
  // without it; black gives 64 and 512 with both.
  const Case cases[] = {
      {255, 255, 255, true, 512, 939, 512}, {255, 255, 255, false, 513, 936, 513},
      {0, 0, 0, true, 512, 64, 512},        {0, 0, 0, false, 512, 64, 512},
      {10, 200, 30, true, 278, 502, 267},   {10, 200, 30, false, 253, 577, 252},
      {255, 0, 0, true, 959, 163, 439},     {0, 0, 255, false, 412, 249, 948},
  };
  for (const Case& c : cases) {
    // Bytes run blue, green, red, alpha; two equal pixels make one pair whose two luma values must
    // match, and the alpha byte 99 must not change the result.
    const uint8_t bgra[8] = {c.b, c.g, c.r, 99, c.b, c.g, c.r, 99};
    uint16_t components[4] = {};
    // Two pixels from start 0, written as Cb, Y, Cr, Y.
    ConvertLineRGBAToYCbCr(bgra, components, 2, 0, c.sd);
    EXPECT_EQ(std::vector<uint16_t>(components, components + 4), (std::vector<uint16_t>{c.cb, c.y, c.cr, c.y}))
        << int{c.b} << " " << int{c.g} << " " << int{c.r} << " sd " << c.sd;
  }
}

TEST(Matrices, RgbToYCbCrSitesChromaOnEvenPixelsAndHonoursStart) {
  // Pixel 0 white, pixel 1 blue, pixel 2 black: the pair's chroma is pixel 0's alone.
  const uint8_t bgra[12] = {255, 255, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint16_t> components(12, 7);
  // Three pixels from start 3, read from the first byte of the input. The third pixel begins a
  // pair of its own, so it writes Cb, Y and Cr and leaves the final luma slot at 7.
  ConvertLineRGBAToYCbCr(bgra, components.data(), 3, 3, true);
  // start 3 writes from the even pixel before it: component 4.
  EXPECT_EQ(components, (std::vector<uint16_t>{7, 7, 7, 7, 512, 939, 512, 163, 512, 64, 512, 7}));
}

TEST(Matrices, YCbCrToRgbPixels) {
  // One row: Cb, Y and Cr, then the red, green and blue expected from the 8-bit and 10-bit
  // converters with and without the sd flag.
  struct Case {
    uint16_t cb, y, cr;
    uint8_t sd8[3], hd8[3];
    uint16_t sd10[3], hd10[3];
  };
  // Y 940 is full white: 255 in 8 bits, but 1020 in 10 bits with sd and 1022 without. Y 1023 stays
  // 1023 and Y 0 stays 0.
  const Case cases[] = {
      {512, 64, 512, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {512, 940, 512, {255, 255, 255}, {255, 255, 255}, {1020, 1020, 1020}, {1022, 1022, 1022}},
      {512, 1023, 512, {255, 255, 255}, {255, 255, 255}, {1023, 1023, 1023}, {1023, 1023, 1023}},
      {512, 0, 512, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {600, 500, 400, {171, 141, 82}, {175, 138, 75}, {685, 564, 329}, {700, 551, 299}},
      {300, 700, 900, {78, 127, 255}, {71, 144, 255}, {313, 508, 1023}, {283, 576, 1023}},
      // Past 10 bits the 32-bit products wrap and the rounded result is taken as a signed 16-bit value.
      {512, 34418, 512, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cb << " " << c.y << " " << c.cr);
    // A two-pixel line: both pixels use the pair's own chroma.
    const uint16_t components[4] = {c.cb, c.y, c.cr, c.y};
    uint8_t sd8[8], hd8[8];
    uint16_t sd10[8], hd10[8];
    // Each pixel takes four samples in the output, in both widths and with both matrices.
    ConvertLineYCbCrToRGBA(components, sd8, 2, true);
    ConvertLineYCbCrToRGBA(components, hd8, 2, false);
    ConvertLineYCbCrToRGB10(components, sd10, 2, true);
    ConvertLineYCbCrToRGB10(components, hd10, 2, false);
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sd8[4 * p + k], c.sd8[k]);
        EXPECT_EQ(hd8[4 * p + k], c.hd8[k]);
        EXPECT_EQ(sd10[4 * p + k], c.sd10[k]);
        EXPECT_EQ(hd10[4 * p + k], c.hd10[k]);
      }
      // The line converters write alpha as 0.
      EXPECT_EQ(sd8[4 * p + 3], 0);
      EXPECT_EQ(sd10[4 * p + 3], 0);
    }
    uint8_t one8[4];
    uint16_t one10[4];
    // The single-pixel converters take alpha, Cb, Y, Cr and must match the hd line results; 8 bits
    // keep only the low byte of alpha 0x1AB, which is 0xAB, while 10 bits keep 0x1AB.
    ConvertPixelYCbCrToRGBA({0x1AB, c.cb, c.y, c.cr}, one8);
    ConvertPixelYCbCrToRGB10({0x1AB, c.cb, c.y, c.cr}, one10);
    EXPECT_EQ(std::vector<uint8_t>(one8, one8 + 4), (std::vector<uint8_t>{c.hd8[0], c.hd8[1], c.hd8[2], 0xAB}));
    EXPECT_EQ(std::vector<uint16_t>(one10, one10 + 4),
              (std::vector<uint16_t>{c.hd10[0], c.hd10[1], c.hd10[2], 0x1AB}));
  }
}

TEST(Matrices, OddPixelsAverageWithTheNextPair) {
  // Pair 0 (Cb 600, Cr 400), pair 1 (Cb 300, Cr 900): pixel 1 takes (450, 650), pixel 3 pair 1's own chroma.
  const uint16_t components[8] = {600, 500, 400, 700, 300, 700, 900, 500};
  uint8_t out[16];
  ConvertLineYCbCrToRGBA(components, out, 4, false);
  uint8_t expected[4][4];
  ConvertPixelYCbCrToRGBA({0, 600, 500, 400}, expected[0]);
  ConvertPixelYCbCrToRGBA({0, 450, 700, 650}, expected[1]);
  ConvertPixelYCbCrToRGBA({0, 300, 700, 900}, expected[2]);
  ConvertPixelYCbCrToRGBA({0, 300, 500, 900}, expected[3]);
  EXPECT_EQ(Bytes(out, 16), Bytes(expected, 16));

  uint16_t out10[16];
  // The 10-bit path must site chroma the same way.
  ConvertLineYCbCrToRGB10(components, out10, 4, false);
  uint16_t expected10[4][4];
  ConvertPixelYCbCrToRGB10({0, 600, 500, 400}, expected10[0]);
  ConvertPixelYCbCrToRGB10({0, 450, 700, 650}, expected10[1]);
  ConvertPixelYCbCrToRGB10({0, 300, 700, 900}, expected10[2]);
  ConvertPixelYCbCrToRGB10({0, 300, 500, 900}, expected10[3]);
  EXPECT_EQ(Bytes(out10, 32), Bytes(expected10, 32));

  // The average truncates: (601 + 300) >> 1 = 450.
  const uint16_t odd[8] = {601, 64, 512, 940, 300, 64, 512, 64};
  uint8_t sd[16];
  ConvertLineYCbCrToRGBA(odd, sd, 4, true);
  // sd matrix in 16.16: luma above 64 scales by 19078 and each step of Cb from 512 adds 33051 to
  // blue; the sum is rounded and clamped to 0..255.
  const int32_t yt = (940 - 64) * 19078;
  const int32_t b = RoundFixed16(yt + 33051 * (450 - 512));
  // sd[4] is pixel 1's first byte, blue in BGRA order.
  EXPECT_EQ(sd[4], std::clamp(b, 0, 255));
}

// ---------------------------------------------------------------------------------------------------------------
// Byte layouts

TEST(ByteLayouts, EightBitAndRgbPackers) {
  const uint16_t components[4] = {0x3FF, 0x103, 0x200, 0x0FF};
  uint8_t bytes[4];
  // The 8-bit conversion drops the low two bits: 0x3FF -> 0xFF, 0x103 -> 0x40, 0x200 -> 0x80,
  // 0x0FF -> 0x3F.
  ConvertLine10To8Bit(components, bytes, 2);
  EXPECT_EQ(Bytes(bytes, 4), (std::vector<uint8_t>{0xFF, 0x40, 0x80, 0x3F}));
  // YUY2 swaps each byte pair in place, turning Cb Y Cr Y into Y Cb Y Cr.
  ConvertLineToYUY2(bytes, 2);
  EXPECT_EQ(Bytes(bytes, 4), (std::vector<uint8_t>{0x40, 0xFF, 0x3F, 0x80}));

  uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // ARGB reverses each pixel's four bytes; RGBA below swaps only the first and third.
  ConvertLineBGRAToARGB(pixels, 2);
  EXPECT_EQ(Bytes(pixels, 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ConvertLineBGRAToRGBA(rgba, 2);
  EXPECT_EQ(Bytes(rgba, 8), (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

  // In place over three pixels: word i overwrites only pixel i's first half.
  uint16_t rgb10[12] = {1, 2, 3, 77, 0x3FF, 0, 0x3FF, 77, 4, 5, 6, 77};
  // Each pixel's first component goes to bit 20, second to bit 10 and third to bit 0, and the
  // fourth is ignored: 1, 2, 3 give 0x00100803, little-endian 03 08 10 00.
  Pack10BitRGBLine(rgb10, 3);
  EXPECT_EQ(Bytes(rgb10, 12), (std::vector<uint8_t>{0x03, 0x08, 0x10, 0x00, 0xFF, 0x03, 0xF0, 0x3F, 0x06, 0x14,
                                                     0x40, 0x00}));
  uint16_t big[12] = {1, 2, 3, 77, 0x3FF, 0, 0x3FF, 77, 4, 5, 6, 77};
  // The big-endian packer puts the first component at bit 0 instead, shifts up two bits and stores
  // most-significant byte first: pixel 0 gives 0x00300801 << 2 = 0x00C02004, and 0x3FF, 0, 0x3FF
  // give 0x3FF003FF, stored as FF C0 0F FC.
  Pack10BitRGBLineBigEndian(big, 3);
  EXPECT_EQ(Bytes(big, 12), (std::vector<uint8_t>{0x00, 0xC0, 0x20, 0x04, 0xFF, 0xC0, 0x0F, 0xFC, 0x01, 0x80,
                                                   0x50, 0x10}));
}

// The frame-buffer line writer, through every variant, against the plain chain of each format, with the
// writer's buffer sized exactly.
TEST(ByteLayouts, FrameBufferLineWriter) {
  // Fixed seed; the 333-pixel width gives an odd line that ends inside a pack step and inside a
  // pair.
  std::mt19937 rng(11);
  struct Width {
    uint32_t pixels, words;
  };
  // Pixel and word counts match the geometry table's 10-bit rows for 1920, 1280 and 2048; 333 with
  // 112 words has no table row.
  for (const Width w : {Width{1920, 1280}, Width{1280, 864}, Width{2048, 1376}, Width{333, 112}}) {
    // Twelve spare components let the pack read its whole last step from defined values.
    std::vector<uint16_t> components(Pairs(w.pixels) * 4 + 12);
    for (uint16_t& c : components) c = rng() & 0x3FF;
    for (const bool sd : {true, false}) {
      for (uint32_t f = 0; f < kFbfCount; ++f) {
        SCOPED_TRACE(testing::Message() << w.pixels << " pixels, format " << f << ", sd " << sd);
        const auto format = static_cast<FrameBufferFormat>(f);
        // The chain, in roomy buffers.
        std::vector<uint8_t> expected(w.pixels * 8 + 64 + w.words * 4, 0xEE);
        size_t size = 2 * size_t{w.pixels};
        switch (format) {
          case kFbf10BitYCbCr:
          case kFbf10BitYCbCrBigEndian:
            Pack10BitYCbCrLine(components.data(), reinterpret_cast<uint32_t*>(expected.data()), w.pixels);
            // Whole steps of 16 bytes: 1920 pixels give 320 steps, 5120 bytes, the table's 1280
            // words.
            size = PackSteps(w.pixels) * 16;
            if (format == kFbf10BitYCbCrBigEndian) {
              // Only the first w.words words are swapped; the compared size covers the larger of
              // that and the packed steps.
              ByteSwap10BitYCbCrLine(reinterpret_cast<uint32_t*>(expected.data()), w.words);
              size = std::max<size_t>(size, w.words * 4);
            }
            break;
          case kFbf8BitYUY2:
            ConvertLine10To8Bit(components.data(), expected.data(), w.pixels);
            ConvertLineToYUY2(expected.data(), w.pixels);
            // Whole pairs of four bytes each: 333 pixels give 668 bytes.
            size = Pairs(w.pixels) * 4;
            break;
          case kFbf8BitBGRA:
          case kFbf8BitARGB:
          case kFbf8BitRGBA:
            ConvertLineYCbCrToRGBA(components.data(), expected.data(), w.pixels, sd);
            if (format == kFbf8BitARGB) ConvertLineBGRAToARGB(expected.data(), w.pixels);
            if (format == kFbf8BitRGBA) ConvertLineBGRAToRGBA(expected.data(), w.pixels);
            // The conversion writes whole pairs, eight bytes each.
            size = Pairs(w.pixels) * 8;
            break;
          case kFbf10BitRGB:
          case kFbf10BitRGBBigEndian: {
            // Four 16-bit samples per pixel over whole pairs; the packers then overwrite it in
            // place with one 32-bit word per pixel.
            std::vector<uint16_t> rgb10(Pairs(w.pixels) * 8);
            ConvertLineYCbCrToRGB10(components.data(), rgb10.data(), w.pixels, sd);
            if (format == kFbf10BitRGB) {
              Pack10BitRGBLine(rgb10.data(), w.pixels);
            } else {
              Pack10BitRGBLineBigEndian(rgb10.data(), w.pixels);
            }
            // Only the packed words, four bytes per pixel, are taken from the scratch buffer.
            size = 4 * size_t{w.pixels};
            std::memcpy(expected.data(), rgb10.data(), size);
            break;
          }
          default:
            // Any remaining format expects the plain 10-to-8-bit bytes, two per pixel.
            ConvertLine10To8Bit(components.data(), expected.data(), w.pixels);
            break;
        }
        // Both buffers start as 0xEE at the same size, so a byte the writer skips or writes
        // differently shows as a difference.
        expected.resize(size);
        std::vector<uint8_t> line(size, 0xEE);
        WriteFrameBufferLine(components.data(), line.data(), format, w.pixels, w.words, sd);
        ExpectSameSamples(expected, line, "writer");
        // WriteLine runs the same writer through one kernel table, so each supported variant must
        // also give the chain's bytes.
        for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
          std::vector<uint8_t> variant(size, 0xEE);
          ryx::lineconv::WriteLine(*k, components.data(), variant.data(), format, w.pixels, w.words, sd);
          ExpectSameSamples(expected, variant, std::string("writer through ") + k->name);
        }
      }
    }
  }
  std::vector<uint8_t> untouched(64, 0xEE);
  // kFbfCount is past the last format: with 16 pixels the writer must leave every byte at 0xEE.
  WriteFrameBufferLine(std::vector<uint16_t>(64, 1).data(), untouched.data(), kFbfCount, 16, 16, true);
  EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE));
}

// ---------------------------------------------------------------------------------------------------------------
// Checker: every SIMD variant this CPU runs against the scalar reference.

class Checker : public testing::Test {
 protected:
  // Widths of every tail class of the 16- and 24-wide blocks plus the line widths in use.
  static std::vector<uint32_t> Widths() {
    // 0 to 70 spans each remainder of both 16 and 24 at least twice; 719, 1281 and 2047 sit one
    // off the larger line widths.
    std::vector<uint32_t> widths;
    for (uint32_t w = 0; w <= 70; ++w) widths.push_back(w);
    for (uint32_t w : {640u, 719u, 720u, 960u, 1280u, 1281u, 1440u, 1920u, 2047u, 2048u}) widths.push_back(w);
    return widths;
  }

  // Value classes: 10-bit, full 16-bit, and 10-bit with a rare wide value so both paths meet in one line.
  enum class Values { kTenBit, kWide, kMixed };

  // Draws one component for a value class from rng_, so every call advances the shared generator.
  uint16_t Component(Values values) {
    switch (values) {
      case Values::kTenBit:
        return rng_() & 0x3FF;
      case Values::kWide:
        return static_cast<uint16_t>(rng_());
      case Values::kMixed:
        // About one component in 97 takes a full 16-bit value; the rest stay 10-bit.
        return rng_() % 97 == 0 ? static_cast<uint16_t>(rng_()) : rng_() & 0x3FF;
    }
    return 0;
  }

  std::vector<uint16_t> ComponentLine(size_t size, Values values) {
    std::vector<uint16_t> line(size);
    for (uint16_t& c : line) c = Component(values);
    return line;
  }

  // Every supported table except the scalar one, which each test uses as its reference; with no
  // other table the test loops run zero times.
  std::vector<const Kernels*> Variants() {
    std::vector<const Kernels*> variants;
    for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
      if (k != &ryx::lineconv::kScalarKernels) variants.push_back(k);
    }
    return variants;
  }

  // Each TEST_F builds a fresh fixture, so draws repeat run to run but depend on the order of
  // calls within a test.
  std::mt19937 rng_{2024};
};

TEST_F(Checker, ScalarIsAlwaysSupportedAndActiveIsTheBest) {
  const auto supported = ryx::lineconv::SupportedKernels();
  ASSERT_FALSE(supported.empty());
  // SupportedKernels is ordered best first, with the scalar table last and ActiveKernels equal to
  // the first.
  EXPECT_EQ(supported.back(), &ryx::lineconv::kScalarKernels);
  EXPECT_EQ(&ryx::lineconv::ActiveKernels(), supported.front());
#if defined(__x86_64__)
  // On x86-64 both the SSE2 and AVX2 tables must exist whatever this CPU supports, and a CPU with
  // AVX2 must make avx2 the active table.
  EXPECT_NE(ryx::lineconv::Sse2Kernels(), nullptr);
  EXPECT_NE(ryx::lineconv::Avx2Kernels(), nullptr);
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(ryx::lineconv::ActiveKernels().name, "avx2");
  }
#endif
}

TEST_F(Checker, UnpackAndPack) {
  const Kernels& ref = ryx::lineconv::kScalarKernels;
  for (const Kernels* k : Variants()) {
    for (uint32_t pixels : Widths()) {
      const std::string what = std::string(k->name) + " width " + std::to_string(pixels);
      // The kernel unpack takes a word count, not a pixel count; random words set the top two bits
      // too, so both kernels must treat them alike.
      const size_t words = UnpackWords(pixels);
      std::vector<uint32_t> packed(words);
      for (uint32_t& w : packed) w = static_cast<uint32_t>(rng_());
      // Three components per word, prefilled so an unwritten slot differs.
      std::vector<uint16_t> a(words * 3, 0xEEEE), b(words * 3, 0xEEEE);
      ref.unpack(packed.data(), a.data(), static_cast<uint32_t>(words));
      k->unpack(packed.data(), b.data(), static_cast<uint32_t>(words));
      ExpectSameSamples(a, b, what + " unpack");

      for (Values values : {Values::kTenBit, Values::kWide}) {
        const size_t steps = PackSteps(pixels);
        // Wide values make both packs agree on components past 10 bits as well.
        const std::vector<uint16_t> components = ComponentLine(steps * 12, values);
        for (const bool bigEndian : {false, true}) {
          // Four spare words past the steps catch a variant writing beyond the last step.
          std::vector<uint32_t> pa(steps * 4 + 4, 0xEEEEEEEE), pb(pa);
          // The kernel pack takes a step count, twelve components to four words each, and a flag
          // for the byte-swapped layout.
          ref.pack(components.data(), pa.data(), static_cast<uint32_t>(steps), bigEndian);
          k->pack(components.data(), pb.data(), static_cast<uint32_t>(steps), bigEndian);
          ExpectSameSamples(pa, pb, what + (bigEndian ? " pack big-endian" : " pack"));
        }
      }
    }
  }
}

TEST_F(Checker, YCbCrToRgb) {
  const Kernels& ref = ryx::lineconv::kScalarKernels;
  using ryx::lineconv::PixelOrder;
  constexpr size_t kGuard = 16;  // past the end of what the reference writes; a variant must leave it alone
  for (const Kernels* k : Variants()) {
    for (uint32_t pixels : Widths()) {
      for (Values values : {Values::kTenBit, Values::kWide, Values::kMixed}) {
        for (const bool sd : {true, false}) {
          const std::string what = std::string(k->name) + " width " + std::to_string(pixels) + " values " +
                                   std::to_string(static_cast<int>(values)) + (sd ? " sd" : " hd");
          // Whole pairs of components, four per pair.
          const std::vector<uint16_t> components = ComponentLine(Pairs(pixels) * 4, values);
          // The whole line, then a random run of pairs of it.
          uint32_t begin = 0, end = pixels;
          // Runs begin on an even pixel, and output is sized from the run's own pairs, so the
          // kernels write relative to begin.
          for (int run = 0; run < 2; ++run) {
            const std::string where = what + " from " + std::to_string(begin) + " to " + std::to_string(end);
            // An odd run rounds up to whole pairs: a 5-pixel run sizes the output as 6 pixels.
            const size_t outPixels = Pairs(end - begin) * 2;
            for (PixelOrder order : {PixelOrder::kBgra, PixelOrder::kArgb, PixelOrder::kRgba}) {
              std::vector<uint8_t> a(outPixels * 4 + kGuard, 0xEE), b(a);
              // begin and end pick the run, and pixels is the whole line's width.
              ref.toPixels(components.data(), a.data(), begin, end, pixels, sd, order);
              k->toPixels(components.data(), b.data(), begin, end, pixels, sd, order);
              ExpectSameSamples(a, b, where + " to 8-bit order " + std::to_string(static_cast<int>(order)));
            }
            std::vector<uint16_t> a10(outPixels * 4 + kGuard, 0xEEEE), b10(a10);
            ref.toRgb10(components.data(), a10.data(), begin, end, pixels, sd);
            k->toRgb10(components.data(), b10.data(), begin, end, pixels, sd);
            ExpectSameSamples(a10, b10, where + " to RGB10");
            for (const bool bigEndian : {false, true}) {
              // One packed word per pixel of the run, without rounding up to pairs.
              std::vector<uint32_t> aw(end - begin + kGuard, 0xEEEEEEEE), bw(aw);
              ref.toRgb10Words(components.data(), aw.data(), begin, end, pixels, sd, bigEndian);
              k->toRgb10Words(components.data(), bw.data(), begin, end, pixels, sd, bigEndian);
              ExpectSameSamples(aw, bw, where + (bigEndian ? " to RGB10 big-endian words" : " to RGB10 words"));
            }
            // Zero pixels would make the modulo below divide by zero, and one pixel has no run but
            // the whole line already checked.
            if (pixels < 2) break;
            // begin is forced even, and end lands between begin + 1 and pixels: with 10 pixels and
            // draws 7 and 9, begin is 6 and end is 6 + 1 + 9 % 4 = 8.
            begin = static_cast<uint32_t>(rng_() % pixels) & ~1u;
            end = begin + 1 + static_cast<uint32_t>(rng_() % (pixels - begin));
          }
        }
      }
    }
  }
}

TEST_F(Checker, RgbToYCbCr) {
  const Kernels& ref = ryx::lineconv::kScalarKernels;
  for (const Kernels* k : Variants()) {
    for (uint32_t pixels : Widths()) {
      for (const bool sd : {true, false}) {
        const std::string what = std::string(k->name) + " width " + std::to_string(pixels) + (sd ? " sd" : " hd");
        // Random bytes, alpha included, so both kernels see the same arbitrary pixels.
        std::vector<uint8_t> bgra(size_t{pixels} * 4);
        for (uint8_t& v : bgra) v = static_cast<uint8_t>(rng_());
        // fromBgra writes whole pairs, four components each.
        std::vector<uint16_t> a(Pairs(pixels) * 4, 0xEEEE), b(Pairs(pixels) * 4, 0xEEEE);
        ref.fromBgra(bgra.data(), a.data(), pixels, sd);
        k->fromBgra(bgra.data(), b.data(), pixels, sd);
        ExpectSameSamples(a, b, what + " from BGRA");
        // Straight to packed words; the last step reads whatever the component line held past the pixels.
        const size_t steps = PackSteps(pixels);
        // The scratch line holds whole steps plus three, filled with random 10-bit values; the
        // copy gives the variant the same leftovers.
        std::vector<uint16_t> ca(steps * 12 + 3);
        for (uint16_t& c : ca) c = static_cast<uint16_t>(rng_() & 0x3FF);
        std::vector<uint16_t> cb = ca;
        // Four spare words past the steps, as in the pack check.
        std::vector<uint32_t> pa(steps * 4 + 4, 0xEEEEEEEE), pb(pa);
        ref.fromBgraPacked(bgra.data(), ca.data(), pa.data(), pixels, sd);
        k->fromBgraPacked(bgra.data(), cb.data(), pb.data(), pixels, sd);
        ExpectSameSamples(pa, pb, what + " from BGRA to packed words");
      }
    }
  }
}

TEST_F(Checker, BytesAndByteSwap) {
  const Kernels& ref = ryx::lineconv::kScalarKernels;
  for (const Kernels* k : Variants()) {
    for (uint32_t pixels : Widths()) {
      for (Values values : {Values::kTenBit, Values::kWide}) {
        const std::vector<uint16_t> components = ComponentLine(Pairs(pixels) * 4, values);
        for (const bool yuy2 : {false, true}) {
          const std::string what = std::string(k->name) + " width " + std::to_string(pixels) + " values " +
                                   std::to_string(static_cast<int>(values)) + (yuy2 ? " to YUY2" : " to 8-bit");
          // An odd width's last group of four swaps two bytes the conversion did not write: both must agree.
          std::vector<uint8_t> a(Pairs(pixels) * 4 + 16);
          // Random fill rather than a constant, so bytes the conversion leaves alone must match
          // too.
          for (uint8_t& v : a) v = static_cast<uint8_t>(rng_());
          std::vector<uint8_t> b = a;
          // The flag selects YUY2 order on top of the 8-bit conversion.
          ref.to8Bit(components.data(), a.data(), pixels, yuy2);
          k->to8Bit(components.data(), b.data(), pixels, yuy2);
          ExpectSameSamples(a, b, what);
        }
      }
      // byteSwap takes a word count; the eight extra random words past it must stay equal.
      std::vector<uint32_t> words(pixels + 8);
      for (uint32_t& w : words) w = static_cast<uint32_t>(rng_());
      std::vector<uint32_t> a = words, b = words;
      ref.byteSwap(a.data(), pixels);
      k->byteSwap(b.data(), pixels);
      ExpectSameSamples(a, b, std::string(k->name) + " byte swap of " + std::to_string(pixels) + " words");
    }
  }
}

}  // namespace
