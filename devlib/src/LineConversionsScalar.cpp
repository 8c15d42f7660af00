// The scalar reference of the table's conversions; the SIMD variants must match it sample for sample.
#include <cstddef>
#include <cstring>
#include <utility>

#include "LineConversionsKernels.h"

namespace ryx::lineconv {
namespace {

// Each word carries three 10-bit fields, lowest first, and the top two bits are dropped; a word of
// 0x3FF + (1 << 10) unpacks to 1023, 1, 0.
void Unpack(const uint32_t* packed, uint16_t* components, uint32_t words) {
  for (size_t w = 0; w < words; ++w) {
    const uint32_t v = packed[w];
    components[3 * w] = v & 0x3FF;
    components[3 * w + 1] = (v >> 10) & 0x3FF;
    components[3 * w + 2] = (v >> 20) & 0x3FF;
  }
}

// Declared here because Pack swaps its output before ByteSwap is defined.
void ByteSwap(uint32_t* words, uint32_t count);

// The reverse of Unpack: each step reads twelve components and writes four words. The components
// buffer must therefore hold 12 x steps values, even when the line ends mid-step.
void Pack(const uint16_t* components, uint32_t* packed, uint32_t steps, bool bigEndian) {
  for (size_t i = 0; i < size_t{steps} * 4; ++i) {
    const uint16_t* c = components + 3 * i;
    packed[i] = (uint32_t{c[2]} << 20) + (uint32_t{c[1]} << 10) + c[0];
  }
  if (bigEndian) ByteSwap(packed, steps * 4);
}

// The components run Cb, Y0, Cr, Y1 per pixel pair, so pixel i's pair starts at 2 x i, and each
// pixel takes four outputs.
template <int32_t kMax, typename Out>
void ToRgb(const YCbCrToRgbMatrix& m, const uint16_t* components, Out* out, uint32_t begin, uint32_t end,
           uint32_t count) {
  for (size_t i = begin; i < end; i += 2) {
    const uint16_t* pair = components + 2 * i;
    // With no pair after this one, its own chroma is averaged with itself. Otherwise the odd pixel
    // takes the mean of both pairs, for example Cb 500 and 520 give 510.
    const uint16_t* next = i + 2 >= count ? pair : pair + 4;
    // Outputs are counted from begin, not from the line's start.
    Out* o = out + 4 * (i - begin);
    YCbCrPixelToRgb<kMax>(m, pair[1], pair[0], pair[2], o);
    o[3] = 0;
    YCbCrPixelToRgb<kMax>(m, pair[3], (pair[0] + next[0]) >> 1, (pair[2] + next[2]) >> 1, o + 4);
    o[7] = 0;
  }
}

// Pixel i's bytes B, G, R, 0 in the order asked for.
void StorePixel(const uint8_t bgr[3], uint8_t* out, PixelOrder order) {
  switch (order) {
    case PixelOrder::kBgra:
      out[0] = bgr[0], out[1] = bgr[1], out[2] = bgr[2], out[3] = 0;
      return;
    case PixelOrder::kArgb:
      out[0] = 0, out[1] = bgr[2], out[2] = bgr[1], out[3] = bgr[0];
      return;
    case PixelOrder::kRgba:
      out[0] = bgr[2], out[1] = bgr[1], out[2] = bgr[0], out[3] = 0;
      return;
  }
}

void ToPixels(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd,
              PixelOrder order) {
  uint8_t bgra[8];
  for (size_t i = begin; i < end; i += 2) {
    // Converting one pair at a time into the small buffer lets StorePixel reorder its bytes before
    // they reach out.
    ToRgb<255>(sd ? kSd8 : kHd8, components, bgra, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 2), count);
    StorePixel(bgra, out + 4 * (i - begin), order);
    // The half pair past an odd line's end stays B, G, R, 0, as the reorder of count pixels leaves it.
    StorePixel(bgra + 4, out + 4 * (i - begin) + 4, i + 1 < count ? order : PixelOrder::kBgra);
  }
}

void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  ToRgb<1023>(sd ? kSd10 : kHd10, components, out, begin, end, count);
}

void ToRgb10Words(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd,
                  bool bigEndian) {
  uint16_t rgb[8];
  for (size_t i = begin; i < end; i += 2) {
    ToRgb<1023>(sd ? kSd10 : kHd10, components, rgb, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 2), count);
    // Only pixels below end are written, so an odd end drops the pair's second pixel and out gets
    // exactly end - begin words.
    for (size_t p = 0; p < 2 && i + p < end; ++p) {
      const uint32_t b = rgb[4 * p], g = rgb[4 * p + 1], r = rgb[4 * p + 2];
      const uint32_t w = bigEndian ? ((r << 20) + (g << 10) + b) << 2 : (b << 20) + (g << 10) + r;
      // The bytes are built by hand so the stored layout does not depend on the host's byte order.
      // For example, big-endian R = 1023 with G = B = 0 stores FF C0 00 00.
      const uint8_t bytes[4] = {
          static_cast<uint8_t>(bigEndian ? w >> 24 : w), static_cast<uint8_t>(bigEndian ? w >> 16 : w >> 8),
          static_cast<uint8_t>(bigEndian ? w >> 8 : w >> 16), static_cast<uint8_t>(bigEndian ? w : w >> 24)};
      std::memcpy(out + (i - begin) + p, bytes, 4);
    }
  }
}

// Y is written for every pixel. Cb and Cr are taken only from even pixels, so an odd pixel's
// colour is discarded. For an odd count, the last pixel's Cr lands at index 2 x count.
void FromBgra(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  const RgbToYCbCrMatrix& m = sd ? kSdToYCbCr : kHdToYCbCr;
  for (size_t i = 0; i < count; ++i) {
    const int32_t b = bgra[4 * i], g = bgra[4 * i + 1], r = bgra[4 * i + 2];
    out[2 * i + 1] = static_cast<uint16_t>(((m.yB * b + m.yG * g + m.yR * r) >> 14) + 64);
    if (i % 2 == 0) {
      out[2 * i] = static_cast<uint16_t>((((m.cbB * b + m.cbG * g + m.cbR * r) >> 14) + 512) & 0x3FF);
      out[2 * i + 2] = static_cast<uint16_t>((((m.crB * b + m.crG * g + m.crR * r) >> 14) + 512) & 0x3FF);
    }
  }
}

void FromBgraPacked(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count, bool sd) {
  FromBgra(bgra, components, count, sd);
  // Pack reads the whole last step, including components FromBgra did not write.
  Pack(components, packed, PackSteps(count), false);
}

void To8Bit(const uint16_t* components, uint8_t* out, uint32_t pixels, bool yuy2) {
  // Dropping the two low bits maps 10-bit to 8-bit, for example 940 to 235.
  for (size_t i = 0; i < size_t{pixels} * 2; ++i) out[i] = static_cast<uint8_t>(components[i] >> 2);
  if (!yuy2) return;
  // This turns each Cb, Y, Cr, Y group into Y, Cb, Y, Cr.
  for (size_t i = 0; i < size_t{pixels} * 2; i += 4) {
    std::swap(out[i], out[i + 1]);
    std::swap(out[i + 2], out[i + 3]);
  }
}

void ByteSwap(uint32_t* words, uint32_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The shift makes the three fields start at bit 2, then the word is stored most significant
    // byte first. For example, 0x3FF becomes 0xFFC and is stored as 00 00 0F FC.
    const uint32_t w = words[i] << 2;
    const uint8_t bytes[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                              static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    std::memcpy(&words[i], bytes, 4);
  }
}

}  // namespace

// This is positional initialisation, so the order must follow the fields of Kernels.
const Kernels kScalarKernels = {"scalar", Unpack,         Pack,   ToPixels, ToRgb10, ToRgb10Words,
                                FromBgra, FromBgraPacked, To8Bit, ByteSwap};

}  // namespace ryx::lineconv
