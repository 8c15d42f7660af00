/*
 * Builds at compile time a table giving the lines, pixels per line and 32-bit words per line for
 * six video standards and twelve frame buffer formats, and answers lookups from it. Each Row holds
 * a standard's full raster, its packed 10-bit word count and the reduced rasters; Cell derives one
 * format's entry from a row, and MakeTable fills every cell into kTable once.
 */
#include "devlib/FrameBufferGeometry.h"

namespace {

constexpr int kStandards = 6;
constexpr int kFormats = 12;

// One row per standard. Formats 0 and 8 pad each line to whole groups of 32 words.
struct Row {
  uint32_t lines;
  uint32_t pixels;
  uint32_t packedWords;  // formats 0 and 8
  uint32_t reduced[3][3];  // formats 9, 10, 11 as {lines, pixels, words}
};

constexpr Row kRows[kStandards] = {
    {1080, 1920, 1280, {{1080, 1280, 640}, {540, 960, 480}, {1080, 1440, 720}}},  // 1080
    {720, 1280, 864, {{720, 960, 480}, {360, 640, 320}, {720, 960, 480}}},        // 720p
    {486, 720, 480, {}},                                                          // 525
    {576, 720, 480, {}},                                                          // 625
    {1080, 1920, 1280, {{1080, 1280, 640}, {540, 960, 480}, {1080, 1440, 720}}},  // 1080p
    {1588, 2048, 1376, {}},                                                       // 2K
};

constexpr FrameBufferGeometry Cell(const Row& row, int format) {
  switch (format) {
    case kFbf10BitYCbCr:
    case kFbf10BitYCbCrBigEndian:
      return {row.lines, row.pixels, row.packedWords};
    case kFbf8BitYCbCr:
    case kFbf8BitYUY2:
      // Two bytes per pixel make pixels / 2 words: a 1920-pixel row gives 960.
      return {row.lines, row.pixels, row.pixels / 2};
    case kFbf8BitBGRA:
    case kFbf8BitARGB:
    case kFbf10BitRGB:
    case kFbf8BitRGBA:
    case kFbf10BitRGBBigEndian:
      return {row.lines, row.pixels, row.pixels};
    default: {
      // The three formats no case names pick their reduced row by offset from kFbfDVCPro; rows
      // written with {} give {0, 0, 0} for them.
      const uint32_t* r = row.reduced[format - kFbfDVCPro];
      return {r[0], r[1], r[2]};
    }
  }
}

struct Table {
  FrameBufferGeometry cells[kStandards][kFormats];
};

constexpr Table MakeTable() {
  Table t{};
  for (int s = 0; s < kStandards; ++s) {
    for (int f = 0; f < kFormats; ++f) t.cells[s][f] = Cell(kRows[s], f);
  }
  return t;
}

constexpr Table kTable = MakeTable();

}  // namespace

FrameBufferGeometry GetFrameBufferGeometry(VideoStandard standard, FrameBufferFormat format) {
  // A standard or format past the table's end gets an all-zero geometry instead of a table read.
  if (standard >= kStandards || format >= kFormats) return {0, 0, 0};
  return kTable.cells[standard][format];
}
