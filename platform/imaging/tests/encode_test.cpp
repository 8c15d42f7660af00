/*
 * Tests the BMP, TIFF and JPEG encoders by reading their output back. It checks the BMP header and
 * rows byte by byte, round trips through the decoder, JPEG size against quality and the clamping
 * of quality, and writing over an existing larger file. It also checks the errors for an
 * unwritable path and for an empty or null bitmap, and a write cut off by a file-size limit, which
 * runs in a child process. The file tests work in a directory named after the process id, which
 * TearDown removes after each test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.h"
#include "ryx/byteorder.h"
#include "test_util.h"

namespace {

using fixtures::Bytes;

uint32_t Le32(const Bytes& b, size_t o) { return ryx::LoadLe32(b, o); }
uint16_t Le16(const Bytes& b, size_t o) { return ryx::LoadLe16(b, o); }

TEST(BmpEncoder, Writes24BitBottomUpLinesPaddedToWords) {
  CWinBmp src = fixtures::RefImage(5, 3, true);
  Bytes b = CBmpEncoder().MakeMemoryFromBmp(src);
  const size_t stride = 16;  // 5 x 3 bytes padded to 16
  // 54 is the 14-byte file header plus the 40-byte info header, followed by 3 rows of 16 bytes.
  ASSERT_EQ(b.size(), 54 + stride * 3);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  // The size field at offset 2 covers the whole file.
  EXPECT_EQ(Le32(b, 2), b.size());
  EXPECT_EQ(Le32(b, 10), 54u);
  EXPECT_EQ(Le32(b, 14), 40u);
  EXPECT_EQ(static_cast<int32_t>(Le32(b, 22)), 3) << "positive height: bottom-up";
  EXPECT_EQ(Le16(b, 28), 24);
  EXPECT_EQ(Le32(b, 30), BI_RGB);
  for (LONG y = 0; y < 3; ++y) {
    const BYTE* row = &b[54 + (2 - y) * stride];
    for (LONG x = 0; x < 5; ++x) {
      RGBQUAD c = fixtures::RefColor(x, y);
      ASSERT_EQ(row[3 * x], c.rgbBlue);
      ASSERT_EQ(row[3 * x + 1], c.rgbGreen);
      ASSERT_EQ(row[3 * x + 2], c.rgbRed);
    }
    // Five pixels take 15 bytes, so row[15] is the only padding byte.
    EXPECT_EQ(row[15], 0) << "padding";
  }
  CWinBmp back;
  ASSERT_EQ(DecodeCode(b, &back), ImgErr::kOk);
  EXPECT_FALSE(back.HasAlpha()) << "the alpha byte is dropped";
  // The reference is opaque because the alpha byte is not written.
  EXPECT_TRUE(SameImage(back, fixtures::RefImage(5, 3, false)));
}

TEST(TiffEncoder, RoundTripsOpaqueAlphaAndPaletteImages) {
  for (bool alpha : {false, true}) {
    CWinBmp src = fixtures::RefImage(6, 5, alpha);
    CWinBmp back;
    ASSERT_EQ(DecodeCode(CTIFFEncoder().MakeMemoryFromBmp(src), &back), ImgErr::kOk);
    EXPECT_EQ(back.HasAlpha(), alpha);
    EXPECT_TRUE(SameImage(back, src));
  }
  CWinBmp pal;
  // An 8-bit palette image: entry 7 gets a colour, and pixel (2, 1) is set to index 7.
  pal.Create(3, 2, 8, false);
  pal.SetPaletteEntry(7, 10, 20, 30, 255);
  pal.GetLine(1)[2] = 7;
  CWinBmp back;
  ASSERT_EQ(DecodeCode(CTIFFEncoder().MakeMemoryFromBmp(pal), &back), ImgErr::kOk);
  // The decoded pixels are 32-bit, so pixel 2 starts at byte 8. Byte 8 is its blue and byte 10 its
  // red, and the entry's 30 and 10 must come back there.
  EXPECT_EQ(back.GetLine(1)[8], 30);
  EXPECT_EQ(back.GetLine(1)[10], 10);
}

// Texture that the coder cannot flatten, so the quality shows in the size.
CWinBmp Noise(LONG w, LONG h) {
  CWinBmp bmp;
  bmp.Create(w, h, 32, false);
  // Each byte takes bits 16..23 of a linear congruential state, because the lowest bits of such a
  // generator repeat with short periods. All four bytes of each pixel are filled, alpha included.
  uint32_t s = 12345;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w * 4; ++x) {
      s = s * 1103515245 + 12345;
      bmp.GetLine(y)[x] = static_cast<BYTE>(s >> 16);
    }
  return bmp;
}

TEST(JpegEncoder, HigherQualityGivesLargerFilesThatDecode) {
  CWinBmp src = Noise(64, 48);
  CJPEGEncoder enc;
  size_t last = 0;
  for (int q : {6, 50, 99}) {
    enc.SetQuality(q);
    Bytes b = enc.MakeMemoryFromBmp(src);
    // Sizes must grow strictly from quality 6 to 50 to 99. last starts at 0, so the first file
    // only has to be non-empty.
    EXPECT_GT(b.size(), last) << "quality " << q;
    last = b.size();
    CWinBmp back;
    ASSERT_EQ(DecodeCode(b, &back), ImgErr::kOk);
    EXPECT_EQ(back.GetWidth(), 64);
    EXPECT_EQ(back.GetHeight(), 48);
  }
  // Out-of-range qualities are clamped to the range 0..100.
  enc.SetQuality(150);
  EXPECT_EQ(enc.GetQuality(), 100);
  enc.SetQuality(-3);
  EXPECT_EQ(enc.GetQuality(), 0);
}

class EncodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // There is one directory per process id. TearDown removes it after each test, so the tests of
    // this suite don't see each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("ryx_imaging_enc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(EncodeFile, EachEncoderWritesAFileTheDecoderReadsBack) {
  CWinBmp src = fixtures::RefImage(9, 7, false);
  CJPEGEncoder jpeg;
  jpeg.SetQuality(99);
  struct Case {
    const char* name;
    std::function<void(const char*)> write;
    PicFormat format;
    int tol;
  } cases[] = {
      {"a.bmp", [&](const char* p) { CBmpEncoder().MakeFileFromBmp(p, &src); }, PicFormat::kBmp, 0},
      {"a.tif", [&](const char* p) { CTIFFEncoder().MakeFileFromBmp(p, &src); }, PicFormat::kTiff, 0},
      {"a.jpg", [&](const char* p) { jpeg.MakeFileFromBmp(p, &src); }, PicFormat::kJpeg, 255},  // lossy: size only
  };
  for (const Case& c : cases) {
    std::string path = (dir_ / c.name).string();
    // Writing over a larger file leaves no old bytes behind.
    { std::ofstream(path, std::ios::binary) << std::string(100000, 'x'); }
    c.write(path.c_str());
    // A file under 100000 bytes shows that the old content was cut off, not just overwritten at
    // the front.
    EXPECT_LT(std::filesystem::file_size(path), 100000u) << c.name;
    CAnyPicDecoder dec;
    CWinBmp back;
    dec.MakeBmpFromFile(path.c_str(), &back);
    EXPECT_EQ(dec.GetLastFormat(), c.format) << c.name;
    EXPECT_TRUE(SameImage(back, src, c.tol)) << c.name;
  }
}

TEST_F(EncodeFile, UnwritablePathsAndEmptyBitmapsAreErrors) {
  CWinBmp src = fixtures::RefImage(2, 2, false), empty;
  // The directory "missing" is never created, so the file cannot be opened.
  std::string bad = (dir_ / "missing" / "a.bmp").string();
  try {
    CBmpEncoder().MakeFileFromBmp(bad.c_str(), &src);
    FAIL();
  } catch (const CTextException& e) {
    EXPECT_EQ(e.GetCode(), ImgErr::kFileWrite);
    EXPECT_NE(std::string(e.GetText()).find(bad), std::string::npos);
  }
  EXPECT_THROW(CJPEGEncoder().MakeFileFromBmp(bad.c_str(), &src), CTextException);
  EXPECT_THROW(CTIFFEncoder().MakeFileFromBmp(bad.c_str(), &src), CTextException);
  std::string ok = (dir_ / "e.bmp").string();
  // A unary + turns each capture-free lambda into a plain function pointer, so the braced list has
  // one element type.
  for (auto write : {+[](const char* p, const CWinBmp* b) { CBmpEncoder().MakeFileFromBmp(p, b); },
                     +[](const char* p, const CWinBmp* b) { CJPEGEncoder().MakeFileFromBmp(p, b); },
                     +[](const char* p, const CWinBmp* b) { CTIFFEncoder().MakeFileFromBmp(p, b); }}) {
    try {
      // An empty bitmap must be refused with kBadArgument, while a null bitmap only has to throw
      // some CTextException.
      write(ok.c_str(), &empty);
      ADD_FAILURE();
    } catch (const CTextException& e) {
      EXPECT_EQ(e.GetCode(), ImgErr::kBadArgument);
    }
    EXPECT_THROW(write(ok.c_str(), nullptr), CTextException);
  }
}

// Writes a picture into `path` under a file-size limit it does not fit (ends the process: 0 when the encoder
// threw its file-write error).
[[noreturn]] void WriteUnderALimit(const std::string& path) {
  // If it were not ignored, SIGXFSZ would kill the process once the limit is passed. Ignored, the
  // write fails with an error that the encoder turns into its exception.
  signal(SIGXFSZ, SIG_IGN);
  // The soft and hard limits are 100 bytes. A 64 x 64 24-bit BMP is 54 + 64 * 192 = 12342 bytes,
  // far over that.
  const rlimit limit{100, 100};
  setrlimit(RLIMIT_FSIZE, &limit);
  const CWinBmp picture = fixtures::RefImage(64, 64, false);
  try {
    CBmpEncoder().MakeFileFromBmp(path.c_str(), &picture);
  } catch (const CTextException& e) {
    std::fprintf(stderr, "%s\n", e.GetText());
    // The exit codes tell the parent what happened: 0 for the file-write error, 2 for any other
    // code, and 1 when no exception came.
    _exit(e.GetCode() == ImgErr::kFileWrite ? 0 : 2);
  }
  _exit(1);
}

// A write that fails (the file-size limit here, a full disk alike) leaves the file that was there whole and
// nothing beside it: the encoded file takes the name only once it is complete.
TEST_F(EncodeFile, AFailedWriteLeavesTheFileThereAsItWas) {
  const std::string path = (dir_ / "kept.bmp").string();
  { std::ofstream(path, std::ios::binary) << "the user's picture"; }
  // EXPECT_EXIT runs the writer in a child, so neither the limit nor the signal setting reaches
  // the test process. Its stderr must match the message, including the path.
  EXPECT_EXIT(WriteUnderALimit(path), ::testing::ExitedWithCode(0),
              "Cannot write the file \".*kept.bmp\": File too large");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's picture");
  // Exactly one entry may be left: no temporary file stays beside kept.bmp.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
