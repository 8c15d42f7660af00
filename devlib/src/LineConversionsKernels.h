// The hot line conversions as a table of functions: a scalar reference and SIMD variants beside it, one of
// which is chosen at first use. Private to the library, its checker test and its benchmark.
#pragma once

#include <cstdint>
#include <span>

#include "devlib/VideoTypes.h"

namespace ryx::lineconv {

// Matrix of the YCbCr to RGB conversions: results are kY (Y - 64) + k?b (Cb - 512) + k?r (Cr - 512) in 16.16.
struct YCbCrToRgbMatrix {
  int32_t kY, kRr, kBb, kGb, kGr;
};
inline constexpr YCbCrToRgbMatrix kSd8 = {19078, 26150, 33051, -6419, -13320};
inline constexpr YCbCrToRgbMatrix kHd8 = {19123, 30684, 35489, -3585, -8972};
inline constexpr YCbCrToRgbMatrix kSd10 = {76309, 104597, 132201, -25674, -53279};
inline constexpr YCbCrToRgbMatrix kHd10 = {76495, 122737, 141958, -14342, -35890};

// Matrix of the RGB to YCbCr conversion, sums >> 14: Y = (yB B + yG G + yR R) >> 14 + 64 and so on.
struct RgbToYCbCrMatrix {
  int32_t yB, yG, yR, cbB, cbG, cbR, crB, crG, crR;
};
inline constexpr RgbToYCbCrMatrix kSdToYCbCr = {6416, 33039, 16828, 28784, -19070, -9713, -4681, -24103, 28784};
inline constexpr RgbToYCbCrMatrix kHdToYCbCr = {4050, 40095, 11914, 28073, -21595, -6388, -2566, -25349, 28017};

// Byte order of the 8-bit pixels a conversion writes: formats 2, 3 and 6. The fourth byte is written as 0. The
// pixel past an odd line's end, which whole pairs also write, stays B, G, R, 0.
enum class PixelOrder { kBgra, kArgb, kRgba };

struct Kernels {
  const char* name;
  // words whole words, three components each.
  void (*unpack)(const uint32_t* packed, uint16_t* components, uint32_t words);
  // steps packing steps of twelve components into four words; bigEndian then byte-swaps them as byteSwap does
  // (format 8).
  void (*pack)(const uint16_t* components, uint32_t* packed, uint32_t steps, bool bigEndian);
  // The pixel pairs starting at begin, begin + 2, ... below end of a line of count pixels (begin even); out
  // receives pixel begin first, whole pairs. A pair is the line's last when its index + 2 reaches count.
  void (*toPixels)(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd,
                   PixelOrder order);
  void (*toRgb10)(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count,
                  bool sd);
  // The same pixels as one 10-bit RGB word each, exactly end - begin of them: (B << 20) + (G << 10) + R
  // little-endian (format 4), or ((R << 20) + (G << 10) + B) << 2 big-endian (format 7).
  void (*toRgb10Words)(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end, uint32_t count,
                       bool sd, bool bigEndian);
  // count pixels; out is the component line at the first (even) output pixel.
  void (*fromBgra)(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd);
  // fromBgra of count pixels into components, then pack of PackSteps(count) steps into packed. The packed
  // words are the result; components holds only what the last steps read, among them whatever the line held
  // past 2 x count.
  void (*fromBgraPacked)(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count, bool sd);
  // 2 x pixels components to bytes, component >> 2 (format 1); with yuy2 each group of four bytes then swaps
  // its pairs over whole groups, as ConvertLineToYUY2 does (format 5).
  void (*to8Bit)(const uint16_t* components, uint8_t* out, uint32_t pixels, bool yuy2);
  // In place: each word w becomes (w << 2) stored big-endian (format 8).
  void (*byteSwap)(uint32_t* words, uint32_t count);
};

extern const Kernels kScalarKernels;
// Variants built for this machine's architecture, best first, whether or not this CPU runs them.
const Kernels* Sse2Kernels();  // nullptr when not built
const Kernels* Avx2Kernels();  // nullptr when not built

// Whole steps of twelve components while the component index is below 2 x pixels. The index is wide enough
// for any count, so a line of 32768 pixels or more ends instead of wrapping forever.
inline uint32_t PackSteps(uint32_t pixels) { return static_cast<uint32_t>((uint64_t{pixels} * 2 + 11) / 12); }

// WriteFrameBufferLine through the given variant.
void WriteLine(const Kernels& k, const uint16_t* components, void* line, FrameBufferFormat format, uint32_t pixels,
               uint32_t words, bool sd);

// The variants this CPU can run, scalar last.
std::span<const Kernels* const> SupportedKernels();
// The variant in use, chosen once.
const Kernels& ActiveKernels();

}  // namespace ryx::lineconv

namespace ryx::lineconv {

// Nearest integer of a 16.16 value, halves away from zero, computed without overflow.
inline int32_t RoundFixed16Exact(int32_t value) {
  const int64_t v = value;
  return static_cast<int32_t>(v >= 0 ? (v + 0x8000) >> 16 : -((0x8000 - v) >> 16));
}

// Signed 32-bit arithmetic that wraps like the hardware instead of overflowing; only inputs outside the
// 10-bit range get that far.
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// One pixel: each result rounded, taken as a signed 16-bit value and clamped to 0-kMax.
template <int32_t kMax, typename Out>
inline void YCbCrPixelToRgb(const YCbCrToRgbMatrix& m, uint32_t y, uint32_t cb, uint32_t cr, Out* out) {
  const int32_t yt = WrapMul(static_cast<int32_t>(y) - 64, m.kY);
  const int32_t b = static_cast<int32_t>(cb) - 512;
  const int32_t r = static_cast<int32_t>(cr) - 512;
  const auto channel = [](int32_t fixed) {
    const int32_t v = static_cast<int16_t>(RoundFixed16Exact(fixed));
    return static_cast<Out>(v < 0 ? 0 : v > kMax ? kMax : v);
  };
  out[0] = channel(WrapAdd(yt, WrapMul(m.kBb, b)));
  out[1] = channel(WrapAdd(WrapAdd(yt, WrapMul(m.kGb, b)), WrapMul(m.kGr, r)));
  out[2] = channel(WrapAdd(yt, WrapMul(m.kRr, r)));
}

}  // namespace ryx::lineconv
