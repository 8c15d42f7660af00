// ZSoft PCX: 1-bit (1-4 planes), 2- and 4-bit indexed, 8-bit indexed or grey, 24-bit and 32-bit planar;
// run-length encoded (or, rarely, raw).
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "PCX";
constexpr size_t kHeader = 128;

// 1-bit images with up to 4 planes build an index of up to 16 colours, one bit from each plane.
// 8-bit images with 3 or 4 planes are R, G, B and maybe A.
bool Supported(unsigned bpp, unsigned planes) {
  if (bpp == 1) return planes >= 1 && planes <= 4;
  if (bpp == 2 || bpp == 4) return planes == 1;
  if (bpp == 8) return planes == 1 || planes == 3 || planes == 4;
  return false;
}

}  // namespace

// Checks the 0x0A first byte, version, encoding and depth. With 68 bytes or more it also checks
// the image window, the plane count and the line length.
bool LooksLikePcx(const BYTE* d, size_t size) {
  if (size < 4 || d[0] != 0x0A) return false;
  unsigned version = d[1], encoding = d[2], bpp = d[3];
  if (version != 0 && version != 2 && version != 3 && version != 4 && version != 5) return false;
  if (encoding > 1 || (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8)) return false;
  if (size < 68) return true;  // too short to check further: the decoder reports the truncation
  unsigned xmin = d[4] | d[5] << 8, ymin = d[6] | d[7] << 8, xmax = d[8] | d[9] << 8, ymax = d[10] | d[11] << 8;
  unsigned planes = d[65], bpl = d[66] | d[67] << 8;
  return xmax >= xmin && ymax >= ymin && planes >= 1 && planes <= 4 && bpl > 0;
}

void DecodePcx(const BYTE* data, size_t size, CWinBmp& out) {
  ByteReader r(data, size, kFmt);
  r.Need(0, kHeader);
  if (!LooksLikePcx(data, size)) Fail(ImgErr::kCorrupt, kFmt, "the header is not valid");
  const bool rle = r.U8(2) == 1;
  const unsigned bpp = r.U8(3), planes = r.U8(65), bpl = r.Le16(66);
  // The window is inclusive: xmin 0 and xmax 639 give a width of 640. LooksLikePcx has already
  // made sure max is not below min.
  const uint64_t width = uint64_t{r.Le16(8)} - r.Le16(4) + 1, height = uint64_t{r.Le16(10)} - r.Le16(6) + 1;
  if (!Supported(bpp, planes))
    Fail(ImgErr::kUnsupported, kFmt,
         std::to_string(planes) + " planes of " + std::to_string(bpp) + " bits cannot be read");
  // A plane line of bpl bytes must hold width × bpp bits. For example, 640 pixels at 1 bit need at
  // least 80 bytes.
  if (uint64_t{bpl} * 8 < width * bpp) Fail(ImgErr::kCorrupt, kFmt, "the line length is too short");
  CheckDimensions(width, height, kFmt);

  // 256-colour images keep their palette behind the pixels, after a 12 marker.
  size_t end = size;
  bool pal256 = false;
  // The trailer is the 0x0C marker plus 768 palette bytes. Setting end before it keeps the pixel
  // decoding out of the palette.
  if (bpp == 8 && planes == 1 && size >= kHeader + 769 && data[size - 769] == 0x0C) {
    pal256 = true;
    end = size - 769;
  } else if (bpp == 8 && planes == 1 && r.U8(1) == 5 && r.Le16(68) != 2) {
    // Version 5 colour images end in their palette; only grey ones (palette info 2) may go without.
    Fail(ImgErr::kTruncated, kFmt, "the palette is missing");
  }
  const size_t lineBytes = size_t{planes} * bpl;
  const uint64_t total = lineBytes * height;
  const uint64_t avail = end - kHeader;
  // A two-byte run expands to at most 63 bytes, under 32 per input byte. So 100 bytes can give at
  // most 3150 bytes, and needing more than 3200 is surely short.
  if (rle ? avail * 32 < total : avail < total) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");

  BYTE pal[256][3];
  // A grey ramp is the default, used by 8-bit single-plane files that have no trailing palette.
  for (int i = 0; i < 256; ++i) pal[i][0] = pal[i][1] = pal[i][2] = static_cast<BYTE>(i);
  if (pal256) {
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c) pal[i][c] = data[size - 768 + 3 * i + c];
  } else if (!(bpp == 1 && planes == 1) && bpp < 8) {
    // 2- and 4-bit images and multi-plane 1-bit images use the 16-entry palette stored in the
    // header at offset 16.
    for (int i = 0; i < 16; ++i)
      for (int c = 0; c < 3; ++c) pal[i][c] = data[16 + 3 * i + c];
  } else if (bpp == 1 && planes == 1) {
    // Monochrome: index 0 stays black from the ramp and index 1 becomes white.
    pal[1][0] = pal[1][1] = pal[1][2] = 255;
  }

  out.Create(static_cast<LONG>(width), static_cast<LONG>(height), 32, planes == 4 && bpp == 8);
  std::vector<BYTE> line(lineBytes);
  size_t pos = kHeader;
  unsigned runLeft = 0;  // runs may cross line ends
  BYTE runValue = 0;
  for (uint64_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < lineBytes; ++i) {
      if (!rle) {
        if (pos >= end) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
        line[i] = data[pos++];
        continue;
      }
      while (runLeft == 0) {
        if (pos >= end) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
        BYTE b = data[pos++];
        // When the top two bits are set, the low six give the count and the next byte the value. A
        // count of 0 consumes the pair and outputs nothing, so the loop reads on.
        if ((b & 0xC0) == 0xC0) {
          if (pos >= end) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
          runLeft = b & 0x3F;
          runValue = data[pos++];
        } else {
          runLeft = 1;
          runValue = b;
        }
      }
      line[i] = runValue;
      --runLeft;
    }
    BYTE* o = out.GetLine(static_cast<LONG>(y));
    for (uint64_t x = 0; x < width; ++x, o += 4) {
      // Each line stores its R plane, then G, then B (then A), each bpl bytes long.
      if (bpp == 8 && planes >= 3) {
        o[2] = line[x];
        o[1] = line[bpl + x];
        o[0] = line[2 * size_t{bpl} + x];
        o[3] = planes == 4 ? line[3 * size_t{bpl} + x] : 255;
        continue;
      }
      unsigned idx = 0;
      if (bpp == 8) {
        idx = line[x];
      } else if (bpp == 1) {
        // Plane p gives bit p of the index, most significant bit first: x = 10 reads byte 1, bit 5
        // of each plane.
        for (unsigned p = 0; p < planes; ++p) idx |= ((line[p * bpl + x / 8] >> (7 - x % 8)) & 1u) << p;
      } else {
        uint64_t bit = x * bpp;
        // Packed pixels, high bits first. For bpp 4 and x = 3, bit 12 is byte 1 with a shift of 8
        // − 4 − 4 = 0, which is the low nibble.
        idx = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
      }
      // Palette entries are R, G, B and the bitmap wants B, G, R.
      o[0] = pal[idx][2];
      o[1] = pal[idx][1];
      o[2] = pal[idx][0];
      o[3] = 255;
    }
  }
}

}  // namespace ryx::imaging
