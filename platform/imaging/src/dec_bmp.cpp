// BMP files and packed DIBs: core, info, V2-V5 and OS/2 2.x headers; 1, 4, 8, 16, 24 and 32 bits; RLE4, RLE8
// and bit fields; lines bottom-up or top-down.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "BMP";
// Compression value 6 is treated as bit fields that carry a fourth mask, for alpha.
constexpr DWORD kBiAlphaBitfields = 6;

// One colour channel of a packed pixel: its mask, and the position and width of that mask.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
};

// Example: mask 0x03E0 gives shift 5; 0x03E0 >> 5 is 0x1F, so bits is 5. A zero mask leaves bits
// at 0, which marks the channel as absent.
Channel MakeChannel(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = std::countr_zero(mask);
  c.bits = 32 - std::countl_zero(mask >> c.shift);
  return c;
}

// An absent channel yields the given default; the caller passes 255, so missing colour or alpha
// reads as full.
uint8_t Extract(uint32_t pixel, const Channel& c, uint8_t absent) {
  if (c.bits == 0) return absent;
  uint64_t v = (pixel & c.mask) >> c.shift;
  // Channels of 8 bits or more keep their top 8 bits: a 10-bit value of 0x3FF shifted right by 2
  // gives 255.
  if (c.bits >= 8) return static_cast<uint8_t>(v >> (c.bits - 8));
  // Narrower channels are scaled to the full range: a 5-bit 31 gives 31*255/31 = 255, and 16 gives
  // 16*255/31 = 131.
  return static_cast<uint8_t>(v * 255 / ((uint64_t{1} << c.bits) - 1));
}

using Palette = std::array<RGBQUAD, 256>;

// idx is row-major with the top line first; each index becomes an opaque B, G, R, A pixel through
// the palette.
void PutIndexLine(const std::vector<uint8_t>& idx, size_t rowStart, LONG width, const Palette& pal, BYTE* out) {
  for (LONG x = 0; x < width; ++x, out += 4) {
    const RGBQUAD& q = pal[idx[rowStart + static_cast<size_t>(x)]];
    out[0] = q.rgbBlue;
    out[1] = q.rgbGreen;
    out[2] = q.rgbRed;
    out[3] = 255;
  }
}

// RLE8 and RLE4 both run bottom-up; pixels the stream skips keep palette entry 0.
void DecodeRle(const ByteReader& r, size_t pos, bool rle8, LONG width, LONG height, const Palette& pal,
               CWinBmp& out) {
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  // The index buffer is top line first, while the stream's y counts from the bottom, so put flips
  // the row when it stores a pixel.
  std::vector<uint8_t> idx(static_cast<size_t>(w * h), 0);
  uint64_t x = 0, y = 0;  // y counts from the bottom line
  auto put = [&](uint8_t v) {
    // Pixels outside the image are dropped, but x still advances, so later positions on the line
    // stay correct.
    if (x < w && y < h) idx[static_cast<size_t>((h - 1 - y) * w + x)] = v;
    ++x;
  };
  const BYTE* d = r.data();
  bool ended = false;
  while (!ended && y < h) {
    if (!r.Has(pos, 2)) Fail(ImgErr::kTruncated, kFmt, "the compressed pixel data ends early");
    uint8_t n = d[pos], c = d[pos + 1];
    pos += 2;
    if (n > 0) {
      // Once x is past the right edge, an encoded run only moves x; none of its pixels can land in
      // the image.
      if (x >= w) {
        x += n;
        continue;
      }
      // In RLE4 a run alternates the high and low nibbles of c, starting with the high one.
      for (unsigned i = 0; i < n; ++i) put(rle8 ? c : static_cast<uint8_t>(i & 1 ? c & 15 : c >> 4));
      continue;
    }
    switch (c) {
      // Escape 0 ends the line, escape 1 ends the bitmap, and escape 2 is a delta that moves right
      // by one byte and up by the next.
      case 0:
        x = 0;
        ++y;
        break;
      case 1:
        ended = true;
        break;
      case 2:
        if (!r.Has(pos, 2)) Fail(ImgErr::kTruncated, kFmt, "the compressed pixel data ends early");
        x += d[pos];
        y += d[pos + 1];
        pos += 2;
        break;
      default: {
        // An absolute run of c pixels takes c bytes in RLE8 and half that, rounded up, in RLE4;
        // for example, c = 5 in RLE4 reads 3 bytes and then skips 1 pad byte.
        size_t bytes = rle8 ? c : (c + 1u) / 2;
        if (!r.Has(pos, bytes)) Fail(ImgErr::kTruncated, kFmt, "the compressed pixel data ends early");
        for (unsigned i = 0; i < c; ++i) {
          uint8_t b = d[pos + (rle8 ? i : i / 2)];
          put(rle8 ? b : static_cast<uint8_t>(i & 1 ? b & 15 : b >> 4));
        }
        pos += bytes + (bytes & 1);  // absolute runs are padded to a 16-bit boundary
        break;
      }
    }
  }
  // Every output line is filled from idx, so pixels the stream never set show palette entry 0.
  for (LONG row = 0; row < height; ++row)
    PutIndexLine(idx, static_cast<size_t>(row) * static_cast<size_t>(w), width, pal, out.GetLine(row));
}

}  // namespace

// Reads a DIB header, its masks and palette, and its pixels into a 32-bit owned image. bitsOffset
// counts from the start of the header and is used only when haveBitsOffset is set; otherwise the
// pixels follow the palette.
void DecodeDib(const BYTE* dib, size_t size, size_t bitsOffset, bool haveBitsOffset, CWinBmp& out) {
  ByteReader r(dib, size, kFmt);
  const uint32_t hsize = r.Le32(0);
  int64_t width, height;
  uint16_t bpp;
  uint32_t compression = BI_RGB, clrUsed = 0;
  size_t entrySize = 4;
  bool os2v2 = false;
  // Core header: 16-bit width and height (the height signed) and 3-byte palette entries with no
  // reserved byte.
  if (hsize == 12) {
    width = r.Le16(4);
    height = static_cast<int16_t>(r.Le16(6));
    bpp = r.Le16(10);
    entrySize = 3;
  } else if (hsize >= 16 && hsize <= 124) {
    r.Need(0, hsize);
    width = static_cast<int32_t>(r.Le32(4));
    height = static_cast<int32_t>(r.Le32(8));
    bpp = r.Le16(14);
    if (hsize >= 20) compression = r.Le32(16);
    if (hsize >= 36) clrUsed = r.Le32(32);
    // Any size that is not a Windows header size is taken as OS/2 2.x, where compression values 3
    // and 4 mean Huffman and RLE24 rather than bit fields and JPEG.
    os2v2 = hsize != 40 && hsize != 52 && hsize != 56 && hsize != 108 && hsize != 124;
  } else {
    Fail(ImgErr::kCorrupt, kFmt, "the header size " + std::to_string(hsize) + " is not a known one");
  }
  if (os2v2 && (compression == 3 || compression == 4))
    Fail(ImgErr::kUnsupported, kFmt, "OS/2 Huffman and RLE24 compression cannot be read");

  size_t pos = hsize;
  Channel ch[4];  // blue, green, red, alpha
  bool bitfields = compression == BI_BITFIELDS || compression == kBiAlphaBitfields;
  if (bitfields) {
    uint32_t m[4] = {0, 0, 0, 0};
    // Headers of 52 bytes or more carry the masks inside the header. Shorter ones are followed by
    // the masks, which is why pos moves past them.
    if (hsize >= 52) {
      for (int i = 0; i < 3; ++i) m[i] = r.Le32(40 + 4 * i);
      if (hsize >= 56) m[3] = r.Le32(52);
    } else {
      int n = compression == kBiAlphaBitfields ? 4 : 3;
      for (int i = 0; i < n; ++i) m[i] = r.Le32(pos + 4 * i);
      pos += 4 * static_cast<size_t>(n);
    }
    // The masks are stored red, green, blue, alpha but placed in ch in blue, green, red, alpha
    // order, matching the output bytes.
    ch[2] = MakeChannel(m[0]);
    ch[1] = MakeChannel(m[1]);
    ch[0] = MakeChannel(m[2]);
    ch[3] = MakeChannel(m[3]);
  } else if (bpp == 16) {
    ch[2] = MakeChannel(0x7C00);
    ch[1] = MakeChannel(0x03E0);
    ch[0] = MakeChannel(0x001F);
  }

  if (width <= 0) Fail(ImgErr::kCorrupt, kFmt, "the width is not positive");
  // INT32_MIN is refused because its negation below would not fit in 32 bits.
  if (height == 0 || height == INT32_MIN) Fail(ImgErr::kCorrupt, kFmt, "the height is invalid");
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    Fail(ImgErr::kUnsupported, kFmt, std::to_string(bpp) + " bits per pixel cannot be read");
  switch (compression) {
    case BI_RGB:
      break;
    case BI_RLE8:
    case BI_RLE4:
      if (bpp != (compression == BI_RLE8 ? 8 : 4)) Fail(ImgErr::kCorrupt, kFmt, "RLE does not match the depth");
      if (topDown) Fail(ImgErr::kCorrupt, kFmt, "RLE images cannot be stored top-down");
      break;
    case BI_BITFIELDS:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32) Fail(ImgErr::kCorrupt, kFmt, "bit fields need 16 or 32 bits per pixel");
      break;
    case BI_JPEG:
    case BI_PNG:
      Fail(ImgErr::kUnsupported, kFmt, "embedded JPEG or PNG pixels cannot be read");
    default:
      Fail(ImgErr::kUnsupported, kFmt, "compression " + std::to_string(compression) + " cannot be read");
  }
  CheckDimensions(static_cast<uint64_t>(width), static_cast<uint64_t>(height), kFmt);

  Palette pal;
  // Entries default to opaque black, so indices beyond the stored table read as black.
  pal.fill(RGBQUAD{0, 0, 0, 255});
  if (bpp <= 8) {
    uint32_t maxColors = 1u << bpp;
    // A clrUsed of 0 or above the depth's maximum means a full table: at 8 bpp, a clrUsed of 300
    // reads 256 entries.
    uint32_t count = clrUsed == 0 || clrUsed > maxColors ? maxColors : clrUsed;
    r.Need(pos, count * entrySize);
    for (uint32_t i = 0; i < count; ++i) {
      const BYTE* e = dib + pos + i * entrySize;
      pal[i] = RGBQUAD{e[0], e[1], e[2], 255};
    }
    pos += count * entrySize;
  } else if (clrUsed > 0 && !haveBitsOffset) {
    // Deeper images may still carry a colour table; in a packed DIB the pixels follow it.
    if (!r.Has(pos, uint64_t{clrUsed} * entrySize)) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
    pos += size_t{clrUsed} * entrySize;
  }
  // The pixel position comes from the file header when it is usable; otherwise it is the position
  // right after the colour table.
  size_t bitsPos = haveBitsOffset ? bitsOffset : pos;
  if (bitsPos > size) Fail(ImgErr::kTruncated, kFmt, "the pixel data lies outside the file");

  const LONG w = static_cast<LONG>(width), h = static_cast<LONG>(height);
  // Create zero-fills the image, and RLE depends on that: every line is written from idx in any
  // case.
  out.Create(w, h, 32, false);
  if (compression == BI_RLE8 || compression == BI_RLE4) {
    DecodeRle(r, bitsPos, compression == BI_RLE8, w, h, pal, out);
    return;
  }

  const size_t stride = CWinBmp::DibStride(w, bpp);
  // The last line is only required to hold its used bytes, not its padding. For example, w = 3 at
  // 24 bpp has a stride of 12 but needs only 9 bytes.
  const size_t lastLine = (static_cast<size_t>(w) * bpp + 7) / 8;
  r.Need(bitsPos, stride * static_cast<size_t>(h - 1) + lastLine);
  for (LONG i = 0; i < h; ++i) {
    const BYTE* s = dib + bitsPos + stride * static_cast<size_t>(i);
    BYTE* o = out.GetLine(topDown ? i : h - 1 - i);
    for (LONG x = 0; x < w; ++x, o += 4) {
      uint32_t px;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          size_t bit = static_cast<size_t>(x) * bpp;
          // Pixels are packed from the high bit down. At 4 bpp and x = 3, bit is 12: byte 1,
          // shifted by 8-4-4 = 0, which gives the low nibble.
          unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          const RGBQUAD& q = pal[idx];
          o[0] = q.rgbBlue;
          o[1] = q.rgbGreen;
          o[2] = q.rgbRed;
          o[3] = 255;
          continue;
        }
        case 24:
          o[0] = s[3 * x];
          o[1] = s[3 * x + 1];
          o[2] = s[3 * x + 2];
          o[3] = 255;
          continue;
        case 16:
          px = LoadLe16(s + 2 * x);
          break;
        default:
          px = LoadLe32(s + 4 * x);
          if (!bitfields) {
            // 32-bit BI_RGB bytes are copied as they are; ResolveAlphaByte then decides what the
            // fourth byte means.
            std::memcpy(o, s + 4 * x, 4);
            continue;
          }
          break;
      }
      // 16-bit pixels and 32-bit bit-field pixels go through the channels; a channel with no mask
      // gives 255.
      for (int c = 0; c < 4; ++c) o[c] = Extract(px, ch[c], 255);
    }
  }
  if (bpp == 32 && !bitfields) {
    ResolveAlphaByte(out);  // BI_RGB's fourth byte is reserved but often carries alpha
  } else if (bitfields && ch[3].bits > 0) {
    out.SetHasAlpha(true);
  }
}

void DecodeBmp(const BYTE* data, size_t size, CWinBmp& out) {
  ByteReader r(data, size, kFmt);
  // 18 bytes cover the file header plus the DIB header-size field, so size - 14 below cannot
  // underflow.
  r.Need(0, kBitmapFileHeaderSize + 4);
  uint32_t offBits = r.Le32(10);
  uint32_t hsize = r.Le32(14);
  const BYTE* dib = data + kBitmapFileHeaderSize;
  size_t dibSize = size - kBitmapFileHeaderSize;
  if (offBits > size) Fail(ImgErr::kTruncated, kFmt, "the pixel data lies outside the file");
  // Some writers leave the offset at zero: the pixels then follow the palette.
  bool haveOffset = offBits >= kBitmapFileHeaderSize + static_cast<uint64_t>(hsize);
  // The file offset is made relative to the DIB, which starts after the 14-byte file header.
  DecodeDib(dib, dibSize, haveOffset ? offBits - kBitmapFileHeaderSize : 0, haveOffset, out);
}

}  // namespace ryx::imaging
