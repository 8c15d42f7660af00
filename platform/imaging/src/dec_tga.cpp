// Truevision TGA: colour-mapped, true-colour and grey images, raw or run-length encoded, 8/15/16/24/32 bits,
// any of the four origins.
#include <cstring>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "TGA";
constexpr size_t kHeader = 18;

// type & 7 folds the run-length types 9, 10 and 11 onto 1, 2 and 3 (mapped, true-colour, grey).
bool ValidDepth(unsigned type, unsigned depth) {
  switch (type & 7) {
    case 1: return depth == 8 || depth == 16;
    case 2: return depth == 15 || depth == 16 || depth == 24 || depth == 32;
    case 3: return depth == 8 || depth == 16;
  }
  return false;
}

// One pixel of the file's own layout into B, G, R, A.
void Unpack(const BYTE* p, unsigned bytes, unsigned type, bool alpha16, BYTE* o) {
  // Grey: one byte of grey, and in 16-bit files a second byte of alpha.
  if ((type & 7) == 3) {
    o[0] = o[1] = o[2] = p[0];
    o[3] = bytes == 2 ? p[1] : 255;
    return;
  }
  switch (bytes) {
    case 2: {
      // Little-endian 5-5-5 with blue in the low bits, and each field is scaled by 255 / 31. For
      // example, 16 becomes 131.
      unsigned v = p[0] | p[1] << 8;
      o[0] = static_cast<BYTE>((v & 31) * 255 / 31);
      o[1] = static_cast<BYTE>((v >> 5 & 31) * 255 / 31);
      o[2] = static_cast<BYTE>((v >> 10 & 31) * 255 / 31);
      // The top bit is alpha only when the file declares one attribute bit. Otherwise the pixel is
      // opaque.
      o[3] = alpha16 ? (v & 0x8000 ? 255 : 0) : 255;
      break;
    }
    case 3:
      o[0] = p[0];
      o[1] = p[1];
      o[2] = p[2];
      o[3] = 255;
      break;
    default:
      // 32-bit pixels are already stored as B, G, R, A.
      std::memcpy(o, p, 4);
      break;
  }
}

}  // namespace

// Checks the map type, image type, colour map entry size, depth and a nonzero size. Descriptor
// bits 6 and 7 must be zero.
bool LooksLikeTga(const BYTE* data, size_t size) {
  if (size < kHeader) return false;
  unsigned cmapType = data[1], type = data[2], depth = data[16], desc = data[17];
  if (cmapType > 1) return false;
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return false;
  if ((type & 7) == 1) {
    unsigned entry = data[7];
    if (cmapType != 1 || (entry != 15 && entry != 16 && entry != 24 && entry != 32)) return false;
  }
  unsigned width = data[12] | data[13] << 8, height = data[14] | data[15] << 8;
  return ValidDepth(type, depth) && width > 0 && height > 0 && (desc & 0xC0) == 0;
}

void DecodeTga(const BYTE* data, size_t size, CWinBmp& out) {
  ByteReader r(data, size, kFmt);
  r.Need(0, kHeader);
  const unsigned idLength = r.U8(0), cmapType = r.U8(1), type = r.U8(2);
  const unsigned cmapFirst = r.Le16(3), cmapLength = r.Le16(5), cmapEntry = r.U8(7);
  const unsigned width = r.Le16(12), height = r.Le16(14), depth = r.U8(16), desc = r.U8(17);
  if (!LooksLikeTga(data, size)) Fail(ImgErr::kCorrupt, kFmt, "the header is not valid");
  CheckDimensions(width, height, kFmt);
  const unsigned attrBits = desc & 0x0F;
  const bool mapped = (type & 7) == 1;
  const bool rle = type >= 9;

  size_t pos = kHeader + idLength;
  std::vector<BYTE> cmap;  // B, G, R, A per entry
  if (cmapType == 1) {
    // Bits are rounded up to whole bytes: entries of 15 or 16 bits take 2 bytes, 24 bits take 3.
    unsigned entryBytes = (cmapEntry + 7) / 8;
    const BYTE* e = r.Span(pos, static_cast<size_t>(cmapLength) * entryBytes);
    if (mapped) {
      cmap.resize(static_cast<size_t>(cmapLength) * 4);
      for (unsigned i = 0; i < cmapLength; ++i)
        Unpack(e + i * entryBytes, entryBytes, 2, cmapEntry == 16 && attrBits == 1, &cmap[i * 4]);
    }
    // The map is skipped even when the image is not colour-mapped, so the pixels are found after
    // it.
    pos += static_cast<size_t>(cmapLength) * entryBytes;
  }

  const unsigned bytes = (depth + 7) / 8;
  const uint64_t count = uint64_t{width} * height;
  // Refuse short data before allocating: a run packet yields at most 128 pixels.
  r.Need(pos, 0);
  if (!rle) r.Need(pos, static_cast<size_t>(count) * bytes);
  else if ((size - pos) * 128 < count) Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
  // Decode the pixel stream in file order first; the origin bits say where each line goes.
  std::vector<BYTE> pixels(static_cast<size_t>(count) * bytes);
  if (!rle) {
    std::memcpy(pixels.data(), r.Span(pos, pixels.size()), pixels.size());
  } else {
    size_t done = 0;
    while (done < pixels.size()) {
      uint8_t head = r.U8(pos++);
      // The low seven bits give the count minus one: a header of 0x85 means 6 pixels.
      size_t n = (head & 0x7Fu) + 1;
      size_t room = (pixels.size() - done) / bytes;
      if (n > room) n = room;  // a packet running past the last pixel is cut there
      // A run packet repeats one stored pixel n times. A raw packet copies n stored pixels.
      if (head & 0x80) {
        const BYTE* p = r.Span(pos, bytes);
        for (size_t i = 0; i < n; ++i) std::memcpy(&pixels[done + i * bytes], p, bytes);
        pos += bytes;
      } else {
        std::memcpy(&pixels[done], r.Span(pos, n * bytes), n * bytes);
        pos += n * bytes;
      }
      done += n * bytes;
    }
  }

  const bool alpha16 = depth == 16 && attrBits == 1;
  out.Create(static_cast<LONG>(width), static_cast<LONG>(height), 32, false);
  const bool topOrigin = desc & 0x20, rightOrigin = desc & 0x10;
  for (unsigned row = 0; row < height; ++row) {
    // Without the top-origin bit, the first row in the file is the bottom line of the image.
    BYTE* line = out.GetLine(static_cast<LONG>(topOrigin ? row : height - 1 - row));
    for (unsigned col = 0; col < width; ++col) {
      const BYTE* p = &pixels[(static_cast<size_t>(row) * width + col) * bytes];
      BYTE* o = line + 4 * static_cast<size_t>(rightOrigin ? width - 1 - col : col);
      if (mapped) {
        unsigned index = bytes == 2 ? p[0] | p[1] << 8 : p[0];
        // Indexes outside cmapFirst .. cmapFirst + cmapLength − 1 become opaque black. The check
        // on the left keeps the unsigned subtraction from wrapping.
        if (index < cmapFirst || index - cmapFirst >= cmapLength) {
          o[0] = o[1] = o[2] = 0;
          o[3] = 255;
        } else {
          std::memcpy(o, &cmap[(index - cmapFirst) * 4], 4);
        }
      } else {
        Unpack(p, bytes, type, alpha16, o);
      }
    }
  }
  // Declared attribute bits make the fourth byte alpha. Without them, the choice is left to
  // ResolveAlphaByte.
  if (depth == 32 && !mapped) {
    if (attrBits > 0) out.SetHasAlpha(true);
    else ResolveAlphaByte(out);
  } else if ((alpha16 && !mapped) || ((type & 7) == 3 && depth == 16) ||
             (mapped && (cmapEntry == 32 || (cmapEntry == 16 && attrBits == 1)))) {
    out.SetHasAlpha(true);
  }
}

}  // namespace ryx::imaging
