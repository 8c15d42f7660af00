// Netpbm grey maps: P2 (text samples) and P5 (binary, 8 or 16 bits big-endian), any maxval up to 65535.
#include <cctype>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "PGM";

// Skips white space and '#' comments up to the end of their line. It stops at any other byte or at
// the end of the data.
void SkipSpace(const ByteReader& r, size_t& pos) {
  while (pos < r.size()) {
    BYTE c = r.data()[pos];
    if (c == '#') {
      while (pos < r.size() && r.data()[pos] != '\n' && r.data()[pos] != '\r') ++pos;
    } else if (std::isspace(c)) {
      ++pos;
    } else {
      return;
    }
  }
}

uint32_t ReadNumber(const ByteReader& r, size_t& pos) {
  SkipSpace(r, pos);
  if (pos >= r.size()) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
  if (!std::isdigit(r.data()[pos])) Fail(ImgErr::kCorrupt, kFmt, "a number was expected");
  uint64_t v = 0;
  while (pos < r.size() && std::isdigit(r.data()[pos])) {
    v = v * 10 + (r.data()[pos++] - '0');
    // The check runs after each digit, so v never grows past 10 × 0xFFFFFFFF + 9 and cannot
    // overflow.
    if (v > 0xFFFFFFFFu) Fail(ImgErr::kCorrupt, kFmt, "a number is too large");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

void DecodePgm(const BYTE* data, size_t size, CWinBmp& out) {
  ByteReader r(data, size, kFmt);
  // Only byte 1 is looked at here: anything other than '5' is read as text samples.
  const bool binary = r.U8(1) == '5';
  size_t pos = 2;
  uint32_t width = ReadNumber(r, pos);
  uint32_t height = ReadNumber(r, pos);
  uint32_t maxval = ReadNumber(r, pos);
  if (maxval == 0 || maxval > 65535) Fail(ImgErr::kCorrupt, kFmt, "the maximum grey value is invalid");
  CheckDimensions(width, height, kFmt);
  // The header must end in white space, so hitting the end of the data here means truncation.
  if (pos >= size || !std::isspace(data[pos])) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
  ++pos;  // exactly one white-space character before binary samples
  const uint64_t count = uint64_t{width} * height;
  const unsigned bytes = maxval > 255 ? 2 : 1;
  // Every text sample takes a digit and a separator, except the last. For example, "1 2 3" is 5
  // bytes for 3 samples, and 5 + 1 ≥ 3 × 2 passes.
  if (binary) r.Need(pos, static_cast<size_t>(count * bytes));
  else if (size - pos + 1 < count * 2) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");

  out.Create(static_cast<LONG>(width), static_cast<LONG>(height), 32, false);
  for (uint32_t y = 0; y < height; ++y) {
    BYTE* o = out.GetLine(static_cast<LONG>(y));
    for (uint32_t x = 0; x < width; ++x, o += 4) {
      uint32_t v;
      if (binary) {
        v = bytes == 2 ? r.Be16(pos) : r.U8(pos);
        pos += bytes;
      } else {
        v = ReadNumber(r, pos);
      }
      if (v > maxval) Fail(ImgErr::kCorrupt, kFmt, "a sample exceeds the maximum grey value");
      // Rounded scaling to 0–255. With maxval 1023 and v 512: (130560 + 511) / 1023 = 128. 65535 ×
      // 255 still fits in 32 bits.
      o[0] = o[1] = o[2] = static_cast<BYTE>((v * 255u + maxval / 2) / maxval);
      o[3] = 255;
    }
  }
}

}  // namespace ryx::imaging
