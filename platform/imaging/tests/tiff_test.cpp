// TIFF files as other programs write them, and the tags our own files carry for other programs to read.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "fixtures.h"
#include "test_util.h"

namespace {

using fixtures::Bytes;
using fixtures::TiffLayout;

// Copies the four bytes of pixel (x, y) from row y into an RGBQUAD without checking bounds, so x
// and y must lie inside the bitmap.
RGBQUAD Pixel(const CWinBmp& bmp, LONG x, LONG y) {
  RGBQUAD q;
  std::memcpy(&q, bmp.GetLine(y) + 4 * x, 4);
  return q;
}

// Each case decodes a file written by libtiff and compares it byte for byte with TiffStored. The
// layouts vary sample size, planar, tiling, extra sample, photometric, orientation, byte order and
// compression.
TEST(DecodeTiff, SamplesAreReadAsStoredInEveryLayout) {
  constexpr int kNone = TiffLayout::kNoExtra, kUntagged = TiffLayout::kUntagged;
  constexpr int kAssoc = EXTRASAMPLE_ASSOCALPHA;
  constexpr uint16_t kGrey = PHOTOMETRIC_MINISBLACK;
  struct Case {
    const char* name;
    TiffLayout layout;
  } cases[] = {
      {"rgba8 strips", {}},
      {"rgba8 planar strips", {.planar = true}},
      {"rgba8 tiles", {.tiled = true}},
      {"rgba16 strips", {.bits = 16}},
      {"rgba16 planar tiles big-endian", {.bits = 16, .planar = true, .tiled = true, .bigEndian = true}},
      {"rgba16 tiles deflate", {.bits = 16, .tiled = true, .compression = COMPRESSION_ADOBE_DEFLATE}},
      {"rgba8 associated strips", {.extra = kAssoc}},
      {"rgba8 associated tiles", {.tiled = true, .extra = kAssoc}},
      {"rgba16 associated planar strips", {.bits = 16, .planar = true, .extra = kAssoc}},
      {"rgb8 strips", {.extra = kNone}},
      {"rgb16 tiles", {.bits = 16, .tiled = true, .extra = kNone}},
      {"rgba8 without ExtraSamples", {.extra = kUntagged}},
      {"rgba16 planar without ExtraSamples", {.bits = 16, .planar = true, .extra = kUntagged}},
      {"grey+alpha8 strips", {.photometric = kGrey}},
      {"grey+alpha16 planar tiles", {.photometric = kGrey, .bits = 16, .planar = true, .tiled = true}},
      {"grey16 strips", {.photometric = kGrey, .bits = 16, .extra = kNone}},
      {"rgba8 tiles top-right", {.tiled = true, .orientation = ORIENTATION_TOPRIGHT}},
      {"rgba8 planar strips bottom-left", {.planar = true, .orientation = ORIENTATION_BOTLEFT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWinBmp bmp;
    std::string text;
    ASSERT_EQ(DecodeCode(fixtures::TiffFile(c.layout), &bmp, &text), ImgErr::kOk) << text;
    // Alpha is expected whenever the layout has an extra sample, including one that has no
    // ExtraSamples tag.
    EXPECT_EQ(bmp.HasAlpha(), c.layout.extra != kNone);
    EXPECT_TRUE(SameImage(bmp, fixtures::TiffStored(c.layout)));
    // The exact check of the first two pixels runs only for unassociated RGB alpha in top-left
    // order. There, (0, 0) and (1, 0) must come out as the samples TiffStored documents.
    if (c.layout.extra == EXTRASAMPLE_UNASSALPHA && c.layout.photometric == PHOTOMETRIC_RGB &&
        c.layout.orientation == ORIENTATION_TOPLEFT) {
      // Neither darkened by its alpha nor lost where the alpha is 0.
      RGBQUAD p = Pixel(bmp, 0, 0), q = Pixel(bmp, 1, 0);
      EXPECT_EQ((std::array<int, 4>{p.rgbRed, p.rgbGreen, p.rgbBlue, p.rgbReserved}),
                (std::array<int, 4>{30, 180, 60, 192}));
      EXPECT_EQ((std::array<int, 4>{q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved}),
                (std::array<int, 4>{200, 100, 50, 0}));
    }
  }
}

// Sets the value of a SHORT or LONG tag of the first directory of a little-endian file.
void SetTag(Bytes& b, uint16_t tag, uint32_t value) {
  // le reads n bytes at offset o as a little-endian number. For example, bytes 08 00 00 00 at
  // offset 4 give 8.
  auto le = [&](size_t o, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[o + i];
    return v;
  };
  // Offset 4 of the header holds the first directory's offset. The directory starts with a 2-byte
  // entry count, followed by 12-byte entries.
  const size_t ifd = le(4, 4);
  for (uint32_t i = 0, n = le(ifd, 2); i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (le(e, 2) != tag) continue;
    // An entry is tag (2 bytes), type (2), count (4), then value (4). A single SHORT or LONG sits
    // in the value field itself, so it is overwritten in place, using 2 bytes for SHORT and 4
    // otherwise.
    const int size = le(e + 2, 2) == TIFF_SHORT ? 2 : 4;
    for (int k = 0; k < size; ++k) b[e + 8 + k] = static_cast<BYTE>(value >> (8 * k));
    return;
  }
  // FAIL returns from SetTag only, so the calling test goes on with the bytes unchanged.
  FAIL() << "no tag " << tag;
}

// Tiles of 32768 x 32768 mean 2^30 pixels per tile. The decoder must report kTooLarge from the tag
// values even though the file's data is still the 16 x 16 tiles it was written with.
TEST(DecodeTiff, TilesBeyondTheMemoryCapAreRefused) {
  Bytes b = fixtures::TiffFile({.tiled = true});
  SetTag(b, TIFFTAG_TILEWIDTH, 32768);
  SetTag(b, TIFFTAG_TILELENGTH, 32768);
  std::string text;
  EXPECT_EQ(DecodeCode(b, nullptr, &text), ImgErr::kTooLarge) << text;
}

struct Resolution {
  float x = 0, y = 0;
  uint16_t unit = 0;
};

// Rationals are read as float and the unit as uint16. A missing tag adds a failure and leaves its
// field at 0.
Resolution ReadResolution(const Bytes& file) {
  fixtures::TiffBuffer buffer{file};
  fixtures::TiffPtr tif = fixtures::OpenTiff(buffer, "r");
  Resolution r;
  EXPECT_TRUE(TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &r.x));
  EXPECT_TRUE(TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &r.y));
  EXPECT_TRUE(TIFFGetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, &r.unit));
  return r;
}

TEST(TiffEncoder, WritesTheResolution72PerInchUnlessGivenAnother) {
  const CWinBmp src = fixtures::RefImage(3, 2, true);
  CTIFFEncoder enc;
  Resolution r = ReadResolution(enc.MakeMemoryFromBmp(src));
  EXPECT_EQ(r.x, 72);
  EXPECT_EQ(r.y, 72);
  EXPECT_EQ(r.unit, RESUNIT_INCH);
  // SetResolution takes x then y. Writing 0.5 checks that a fraction survives the rational tag
  // exactly.
  enc.SetResolution(300, 0.5);
  r = ReadResolution(enc.MakeMemoryFromBmp(src));
  EXPECT_EQ(r.x, 300);
  EXPECT_EQ(r.y, 0.5);
  EXPECT_EQ(r.unit, RESUNIT_INCH);
}

// Setting 150 x 200 first lets the test see that a refused call leaves both values untouched. Each
// bad value is tried once as x and once as y.
TEST(TiffEncoder, ResolutionsOutOfRangeAreRefusedAndChangeNothing) {
  CTIFFEncoder enc;
  enc.SetResolution(150, 200);
  for (double bad : {0.0, -72.0, 1e7, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The unary + turns each captureless lambda into a plain function pointer, so both share one
    // type in the initializer list.
    for (auto set : {+[](CTIFFEncoder& e, double v) { e.SetResolution(v, 72); },
                     +[](CTIFFEncoder& e, double v) { e.SetResolution(72, v); }}) {
      try {
        set(enc, bad);
        // Reached only if SetResolution returned without throwing.
        ADD_FAILURE();
      } catch (const CTextException& e) {
        EXPECT_EQ(e.GetCode(), ImgErr::kBadArgument);
      }
      EXPECT_EQ(enc.GetXResolution(), 150);
      EXPECT_EQ(enc.GetYResolution(), 200);
    }
  }
}

}  // namespace
