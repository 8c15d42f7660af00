/*
 * Checks the any-format decoder against the shared fixtures and against hand-built edge cases. A
 * parameterised suite decodes each fixture by its index in AllFixtures and compares the detected
 * format, the reported format, a 32-bit result, its alpha flag and the pixels within the fixture's
 * tolerance. A temporary-directory fixture writes bytes to disk to test decoding from files. The
 * other tests cover formats that are recognised but refused, unknown or empty input, a failed
 * decode that must leave its target untouched, and particular BMP and GIF behaviours traced pixel
 * by pixel.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "test_util.h"

namespace {

using fixtures::Bytes;

class EveryFormat : public ::testing::TestWithParam<size_t> {};

TEST_P(EveryFormat, DecodesToTheExpectedImage) {
  // Built once per process. The index from GetParam is valid because the Range below is sized from
  // the same function.
  static const std::vector<fixtures::Fixture> all = fixtures::AllFixtures();
  const fixtures::Fixture& f = all[GetParam()];
  SCOPED_TRACE(f.name);
  EXPECT_EQ(CAnyPicDecoder::DetectFormat(f.bytes.data(), f.bytes.size()), f.format);
  CAnyPicDecoder dec;
  CWinBmp bmp;
  ASSERT_NO_THROW(dec.MakeBmpFromMemory(f.bytes.data(), f.bytes.size(), &bmp));
  EXPECT_EQ(dec.GetLastFormat(), f.format);
  EXPECT_EQ(bmp.GetBitsPerPixel(), 32);
  EXPECT_EQ(bmp.HasAlpha(), f.alpha);
  EXPECT_TRUE(SameImage(bmp, f.expected, f.tolerance));
}

// AllFixtures is called again here and in the name generator, so it must return the same fixtures
// in the same order on every call for names and parameters to match.
INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFormat, ::testing::Range<size_t>(0, fixtures::AllFixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string n = fixtures::AllFixtures()[info.param].name;
                           // gtest names may hold only letters, digits and underscores, so every
                           // other character becomes '_', e.g. bmp-8-topdown gives bmp_8_topdown.
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so tests don't share files.
    // TearDown deletes the directory with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("ryx_imaging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

using DecodeFile = TempDir;

TEST_F(DecodeFile, FormatComesFromTheContentNotTheName) {
  for (const fixtures::Fixture& f : fixtures::AllFixtures()) {
    // Only three fixtures are tried, and each is stored under a .JPG name that doesn't match its
    // content.
    if (f.name != "tga-24" && f.name != "bmp-24" && f.name != "png-rgb8") continue;
    std::string path = Write("PICTURE.JPG", f.bytes);
    CAnyPicDecoder dec;
    CWinBmp bmp;
    // There is no exception check here: a throw fails the test by itself.
    dec.MakeBmpFromFile(path.c_str(), &bmp);
    EXPECT_EQ(dec.GetLastFormat(), f.format) << f.name;
    EXPECT_TRUE(SameImage(bmp, f.expected)) << f.name;
  }
}

TEST_F(DecodeFile, MissingFileNamesThePath) {
  CWinBmp bmp;
  std::string path = (dir_ / "nothing.bmp").string();
  try {
    // FAIL is reached only if no exception came. An exception of another type is not caught here
    // and also fails the test.
    CAnyPicDecoder().MakeBmpFromFile(path.c_str(), &bmp);
    FAIL();
  } catch (const CTextException& e) {
    EXPECT_EQ(e.GetCode(), ImgErr::kFileOpen);
    // The message must contain the full path exactly as it was given.
    EXPECT_NE(std::string(e.GetText()).find(path), std::string::npos) << e.GetText();
  }
}

TEST(Decode, RecognisedButUnreadableFormatsAreRefusedByName) {
  std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n";
  Bytes epsNoPreview(30, 0);
  // The header gives the PostScript section's start, 30, and its length, and leaves the preview
  // fields zero, so the file claims no TIFF preview.
  const uint32_t magic = 0xC6D3D0C5u, psLen = static_cast<uint32_t>(ps.size()), start = 30;
  std::memcpy(&epsNoPreview[0], &magic, 4);
  std::memcpy(&epsNoPreview[4], &start, 4);
  std::memcpy(&epsNoPreview[8], &psLen, 4);
  epsNoPreview.insert(epsNoPreview.end(), ps.begin(), ps.end());
  struct Case {
    const char* name;
    Bytes bytes;
    PicFormat format;
    const char* word;
  } cases[] = {
      {"wmf", fixtures::WmfFile(), PicFormat::kWmf, "WMF"},
      {"emf", fixtures::EmfFile(), PicFormat::kEmf, "EMF"},
      {"pict", fixtures::PictFile(), PicFormat::kPict, "PICT"},
      {"eps without preview", epsNoPreview, PicFormat::kEps, "no TIFF preview"},
      {"plain PostScript", Bytes(ps.begin(), ps.end()), PicFormat::kEps, "TIFF preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CAnyPicDecoder::DetectFormat(c.bytes.data(), c.bytes.size()), c.format);
    std::string text;
    EXPECT_EQ(DecodeCode(c.bytes, nullptr, &text), ImgErr::kUnsupported);
    // Each refusal message must name the format or the missing preview.
    EXPECT_NE(text.find(c.word), std::string::npos) << text;
  }
}

TEST(Decode, UnknownAndEmptyContent) {
  std::string text;
  EXPECT_EQ(DecodeCode(Bytes{}, nullptr, &text), ImgErr::kUnknownFormat);
  // The empty and the unknown case are told apart by their exact texts, and both return
  // kUnknownFormat.
  EXPECT_EQ(text, "The image file is empty.");
  Bytes noise(300);
  // i * 7 + 200 wraps within a byte, giving a repeating sequence that the test expects no detector
  // to accept.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<BYTE>(i * 7 + 200);
  EXPECT_EQ(DecodeCode(noise, nullptr, &text), ImgErr::kUnknownFormat);
  EXPECT_EQ(text, "Unknown image file format.");
  Bytes yuvLike(933120, 0x40);  // a raw frame file is for the frame loader, not the kit
  EXPECT_EQ(DecodeCode(yuvLike), ImgErr::kUnknownFormat);
}

TEST(Decode, FailedDecodeKeepsTheTargetImage) {
  CWinBmp bmp = fixtures::RefImage(3, 2, false);
  Bytes broken = fixtures::BmpIndexed(8, 7, 3, false);
  broken.resize(broken.size() - 5);
  // The 8-bit BMP loses its last 5 bytes, and the 3 x 2 target must come out unchanged: not
  // resized to 7 x 3 and not partly filled.
  EXPECT_EQ(DecodeCode(broken, &bmp), ImgErr::kTruncated);
  EXPECT_TRUE(SameImage(bmp, fixtures::RefImage(3, 2, false)));
}

// Reads the 4 bytes of pixel x in line y of a 32-bit image. There is no bounds check, so x and y
// must lie inside the image.
RGBQUAD Pixel(const CWinBmp& bmp, LONG x, LONG y) {
  RGBQUAD q;
  std::memcpy(&q, bmp.GetLine(y) + 4 * x, 4);
  return q;
}

TEST(DecodeBmp, IndexBeyondTheUsedColoursIsBlack) {
  Bytes b = fixtures::BmpIndexed(8, 7, 3, false);
  const uint32_t used = 2;  // palette entries 2 and 3 are no longer part of the palette
  // Offset 46 is 14 + 32, the used-colours count in the 40-byte info header. It drops from 4 to 2
  // while the palette bytes stay in place.
  std::memcpy(&b[46], &used, 4);
  // The pixels still follow at the file header's offset.
  CWinBmp bmp;
  ASSERT_EQ(DecodeCode(b, &bmp), ImgErr::kOk);
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 7; ++x) {
      int idx = fixtures::RefIndex(x, y, 4);
      // With 4 colours RefIndex gives indices 0..3, and indices 2 and 3 must decode as opaque
      // black.
      RGBQUAD want = idx < 2 ? fixtures::Pal4(idx) : RGBQUAD{0, 0, 0, 255};
      RGBQUAD got = Pixel(bmp, x, y);
      ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << x << "," << y;
    }
}

TEST(DecodeBmp, RleDeltaSkipsPixelsAndRunsAreClippedAtTheLineEnd) {
  Bytes rle = fixtures::BmpRle(8, 4, 3);
  // Replace the pixel data: bottom line a run of 9 (clipped to 4) of index 1; then a delta of (2, 1) and one
  // pixel of index 2; end of bitmap. Everything skipped keeps index 0.
  uint32_t off;
  std::memcpy(&off, &rle[10], 4);
  // Cutting the file at the pixel offset from the header removes the old RLE data and keeps the
  // headers and the palette.
  rle.resize(off);
  // Trace for the 4 x 3 image. 9 1 fills bottom line y = 2 with index 1, cut to 4 pixels. 0 0 ends
  // the line, so writing goes on at (0, 1). The delta 0 2 2 1 moves to (2, 0). 1 2 writes one
  // pixel of index 2, and 0 1 ends the bitmap.
  for (int b : {9, 1, 0, 0, 0, 2, 2, 1, 1, 2, 0, 1}) rle.push_back(static_cast<BYTE>(b));
  CWinBmp bmp;
  ASSERT_EQ(DecodeCode(rle, &bmp), ImgErr::kOk);
  auto idx = [&](LONG x, LONG y) {
    RGBQUAD q = Pixel(bmp, x, y);
    for (int i = 0; i < 4; ++i) {
      RGBQUAD p = fixtures::Pal4(i);
      // Only blue, green and red are compared, so alpha doesn't affect the lookup. -1 means no
      // palette colour matched.
      if (std::memcmp(&q, &p, 3) == 0) return i;
    }
    return -1;
  };
  for (LONG x = 0; x < 4; ++x) EXPECT_EQ(idx(x, 2), 1);
  EXPECT_EQ(idx(2, 0), 2);
  EXPECT_EQ(idx(3, 0), 0);
  EXPECT_EQ(idx(0, 1), 0);
}

TEST(DecodeBmp, ZeroFourthBytesMeanAnOpaqueImage) {
  CWinBmp src = fixtures::RefImage(3, 2, false);
  std::vector<BYTE> dib = src.GetPackedDIB();
  // The loop treats the DIB as a 40-byte header followed by 4-byte pixels, and zeroes each pixel's
  // fourth byte.
  for (size_t i = 40 + 3; i < dib.size(); i += 4) dib[i] = 0;
  CWinBmp bmp;
  bmp.CreateFromPackedDIB(dib.data(), dib.size());
  EXPECT_FALSE(bmp.HasAlpha());
  // Because every fourth byte is zero, the image counts as opaque, and alpha reads 255 rather than
  // 0.
  EXPECT_EQ(Pixel(bmp, 2, 1).rgbReserved, 255);
}

}  // namespace

namespace {

TEST(DecodeGif, FrameIsClippedToTheScreenOrSetsItWhenThereIsNone) {
  struct Case {
    int sw, sh;
    LONG wantW, wantH;
  } cases[] = {{4, 3, 4, 3}, {0, 0, 6, 4}};
  for (const Case& c : cases) {
    CWinBmp bmp;
    ASSERT_EQ(DecodeCode(fixtures::GifFile(c.sw, c.sh, 2, 1, 4, 3, false, false), &bmp), ImgErr::kOk);
    ASSERT_EQ(bmp.GetWidth(), c.wantW);
    ASSERT_EQ(bmp.GetHeight(), c.wantH);
    RGBQUAD got = Pixel(bmp, 3, 2), want = fixtures::Pal4(fixtures::RefIndex(1, 1, 4));
    EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << "frame pixel (1, 1) lands at (3, 2)";
  }
}

}  // namespace
