#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fixtures.h"
#include "test_util.h"

namespace {

TEST(WinBmp, CreateGivesZeroedTopFirstLinesWithDibStride) {
  CWinBmp bmp;
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(bmp.GetLineArray(), nullptr);
  bmp.Create(5, 3, 24, false);
  EXPECT_EQ(bmp.GetBytesPerLine(), 16u);  // 15 bytes rounded up to whole words
  EXPECT_EQ(bmp.GetLineArray()[1], bmp.GetLine(0) + 16);
  EXPECT_EQ(bmp.GetBMI()->biHeight, -3);  // the kit's own lines run top-down
  for (LONG y = 0; y < 3; ++y)
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(bmp.GetLine(y)[i], 0);

  bmp.Create(2, 2, 32, true);
  EXPECT_TRUE(bmp.HasAlpha());
  EXPECT_EQ(bmp.GetBitsPerPixel(), 32);
  EXPECT_EQ(bmp.GetNumColors(), 0);
  bmp.Create(2, 2, 8, false);
  ASSERT_EQ(bmp.GetNumColors(), 256);
  EXPECT_EQ(bmp.GetPalette()[200].rgbGreen, 200);
}

// An image its caller overwrites whole is not zero-filled first, and the buffer of an image of the same size
// is used again (a grab after a grab); another size, a copy or an attached image gets its own. Create still
// gives zeros, also after an image was overwritten in the same object.
TEST(WinBmp, AnImageForOverwriteKeepsItsBufferForTheSameSize) {
  CWinBmp bmp;
  bmp.CreateForOverwrite(1920, 1080, 32, true);
  EXPECT_TRUE(bmp.HasAlpha());
  EXPECT_EQ(bmp.GetBytesPerLine(), 7680u);
  BYTE* first = bmp.GetLine(0);
  std::memset(first, 0x77, 7680);
  bmp.CreateForOverwrite(1920, 1080, 32, false);
  EXPECT_EQ(bmp.GetLine(0), first);
  EXPECT_FALSE(bmp.HasAlpha());
  EXPECT_EQ(bmp.GetLine(1079), first + 1079 * 7680);
  bmp.CreateForOverwrite(1080, 1920, 32, false);  // the same bytes in another shape: lines follow the stride
  EXPECT_EQ(bmp.GetLine(0), first);
  EXPECT_EQ(bmp.GetLine(1), first + 1080 * 4);

  CWinBmp copy(bmp);
  EXPECT_NE(copy.GetLine(0), first);
  EXPECT_EQ(std::memcmp(copy.GetLine(0), first, 1080 * 4), 0);

  bmp.Create(1080, 1920, 32, false);
  for (LONG y : {0, 1919}) {
    EXPECT_TRUE(std::all_of(bmp.GetLine(y), bmp.GetLine(y) + 1080 * 4, [](BYTE b) { return b == 0; })) << y;
  }
  bmp.CreateForOverwrite(100, 100, 24, false);
  EXPECT_EQ(bmp.GetBytesPerLine(), 300u);
}

TEST(WinBmp, CreateRefusesBadShapesAndOversizedImages) {
  struct Case {
    LONG w, h;
    WORD bpp;
    ImgErr code;
  } cases[] = {
      {0, 5, 32, ImgErr::kBadArgument},      {5, -1, 32, ImgErr::kBadArgument},
      {5, 5, 16, ImgErr::kBadArgument},      {32769, 1, 32, ImgErr::kTooLarge},
      {10000, 10000, 32, ImgErr::kTooLarge},
  };
  for (const Case& c : cases) {
    CWinBmp bmp;
    bmp.Create(1, 1, 32, false);
    try {
      bmp.Create(c.w, c.h, c.bpp, false);
      ADD_FAILURE() << c.w << "x" << c.h << "x" << c.bpp << " accepted";
    } catch (const CTextException& e) {
      EXPECT_EQ(e.GetCode(), c.code) << e.what();
    }
    EXPECT_EQ(bmp.GetWidth(), 1) << "a refused Create must keep the old image";
  }
}

TEST(WinBmp, AttachedDibIsUsedInPlaceWithBottomUpOrTopDownLines) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = 3;
  h.biHeight = 2;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  std::vector<BYTE> host(3 * 4 * 2, 0);
  CWinBmp bmp;
  bmp.AttachDIB(&h, host.data());
  EXPECT_FALSE(bmp.OwnsPixels());
  EXPECT_EQ(std::memcmp(bmp.GetBMI(), &h, sizeof(h)), 0);
  // Bottom-up: line 0 (top) is the last row in memory.
  EXPECT_EQ(bmp.GetLine(0), host.data() + 12);
  bmp.GetLine(0)[0] = 0x11;
  EXPECT_EQ(host[12], 0x11);

  h.biHeight = -2;
  bmp.AttachDIB(&h, host.data());
  EXPECT_EQ(bmp.GetLine(0), host.data());

  CWinBmp copy = bmp;
  EXPECT_TRUE(copy.OwnsPixels());
  copy.GetLine(0)[0] = 0x22;
  EXPECT_EQ(host[0], 0) << "a copy must not write into the host's memory";

  h.biBitCount = 16;
  EXPECT_THROW(bmp.AttachDIB(&h, host.data()), CTextException);
  h.biBitCount = 32;
  h.biCompression = BI_RLE8;
  EXPECT_THROW(bmp.AttachDIB(&h, host.data()), CTextException);
}

TEST(WinBmp, PackedDibRoundTripsAndIsBottomUp32Bit) {
  CWinBmp src = fixtures::RefImage(5, 3, false);
  std::vector<BYTE> dib = src.GetPackedDIB();
  ASSERT_EQ(dib.size(), 40u + 5 * 4 * 3);
  BITMAPINFOHEADER h;
  std::memcpy(&h, dib.data(), sizeof(h));
  EXPECT_EQ(h.biHeight, 3);
  EXPECT_EQ(h.biBitCount, 32);
  EXPECT_EQ(std::memcmp(dib.data() + 40, src.GetLine(2), 20), 0) << "first stored row is the bottom line";

  CWinBmp back;
  back.CreateFromPackedDIB(dib.data(), dib.size());
  EXPECT_TRUE(SameImage(back, src));

  // An 8-bit DIB with a palette, as another program may leave on the clipboard.
  std::vector<BYTE> file = fixtures::BmpIndexed(8, 7, 3, false);
  back.CreateFromPackedDIB(file.data() + kBitmapFileHeaderSize, file.size() - kBitmapFileHeaderSize);
  EXPECT_EQ(back.GetBitsPerPixel(), 32);
  EXPECT_EQ(back.GetWidth(), 7);
  RGBQUAD q;
  std::memcpy(&q, back.GetLine(1) + 4, 4);
  RGBQUAD want = fixtures::Pal4(fixtures::RefIndex(1, 1, 4));
  EXPECT_EQ(q.rgbRed, want.rgbRed);
  EXPECT_EQ(q.rgbBlue, want.rgbBlue);

  EXPECT_THROW(back.CreateFromPackedDIB(dib.data(), 20), CTextException);

  // A 32-bit DIB that carries a colour table of two entries: the pixels follow the table.
  std::vector<BYTE> withTable = src.GetPackedDIB();
  const DWORD used = 2;
  std::memcpy(&withTable[32], &used, 4);
  withTable.insert(withTable.begin() + 40, 8, 0x99);
  back.CreateFromPackedDIB(withTable.data(), withTable.size());
  EXPECT_TRUE(SameImage(back, src));
}

// One row of single-channel values spread over all four bytes of 32-bit pixels.
CWinBmp Row(std::initializer_list<int> values, LONG height = 1) {
  CWinBmp bmp;
  bmp.Create(static_cast<LONG>(values.size()), height, 32, false);
  for (LONG y = 0; y < height; ++y) {
    LONG x = 0;
    for (int v : values) std::memset(bmp.GetLine(y) + 4 * x++, v, 4);
  }
  return bmp;
}

std::vector<int> FirstBytes(const CWinBmp& bmp, LONG y = 0) {
  std::vector<int> out;
  for (LONG x = 0; x < bmp.GetWidth(); ++x) out.push_back(bmp.GetLine(y)[4 * x]);
  return out;
}

TEST(ResizeBilinear, KnownResultsOnSmallImages) {
  struct Case {
    std::initializer_list<int> src;
    LONG width;
    std::vector<int> want;
  } cases[] = {
      {{0, 255}, 4, {0, 64, 191, 255}},            // pixel centres map onto pixel centres
      {{0, 0, 255, 255}, 2, {0, 255}},
      {{10, 20, 30}, 3, {10, 20, 30}},             // same size: unchanged
      {{0, 100, 200}, 1, {100}},
      {{77}, 3, {77, 77, 77}},
  };
  for (const Case& c : cases) {
    CWinBmp out;
    CFilterResizeBilinear(c.width, 1).Apply(Row(c.src), &out);
    EXPECT_EQ(FirstBytes(out), c.want);
  }
}

TEST(ResizeBilinear, InterpolatesBothDirectionsAndEveryByte) {
  // 2 x 2 with the values 0, 100 / 100, 200 to 3 x 3: the centre is the mean of all four.
  CWinBmp src = Row({0, 100}, 2);
  std::memset(src.GetLine(1), 100, 4);
  std::memset(src.GetLine(1) + 4, 200, 4);
  src.SetHasAlpha(true);
  CFilterResizeBilinear(3, 3).ApplyInPlace(&src);
  ASSERT_EQ(src.GetWidth(), 3);
  ASSERT_EQ(src.GetHeight(), 3);
  EXPECT_TRUE(src.HasAlpha());
  EXPECT_EQ(FirstBytes(src, 0), (std::vector<int>{0, 50, 100}));
  EXPECT_EQ(FirstBytes(src, 1), (std::vector<int>{50, 100, 150}));
  EXPECT_EQ(FirstBytes(src, 2), (std::vector<int>{100, 150, 200}));
  EXPECT_EQ(src.GetLine(1)[4 + 3], 100) << "alpha is interpolated like the colours";
}

TEST(ResizeBilinear, HalfSizeOfAFullHdFrame) {
  CWinBmp frame;
  frame.Create(1920, 1080, 32, false);
  CFilterResizeBilinear(50 * 1920 / 100, 50 * 1080 / 100).ApplyInPlace(&frame);
  EXPECT_EQ(frame.GetWidth(), 960);
  EXPECT_EQ(frame.GetHeight(), 540);
}

TEST(ResizeBilinear, RefusesBadSizesAndDepths) {
  CWinBmp src = Row({1, 2});
  CWinBmp empty, out;
  EXPECT_THROW(CFilterResizeBilinear(0, 1).Apply(src, &out), CTextException);
  EXPECT_THROW(CFilterResizeBilinear(2, 2).Apply(empty, &out), CTextException);
  CWinBmp grey;
  grey.Create(2, 2, 8, false);
  EXPECT_THROW(CFilterResizeBilinear(4, 4).Apply(grey, &out), CTextException);
  EXPECT_THROW(CFilterResizeBilinear(40000, 40000).Apply(src, &out), CTextException);
}

}  // namespace
