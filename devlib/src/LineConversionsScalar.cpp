// The scalar reference of the table's conversions; the SIMD variants must match it sample for sample.
#include <cstddef>

#include "LineConversionsKernels.h"

namespace ryx::lineconv {
namespace {

void Unpack(const uint32_t* packed, uint16_t* components, uint32_t words) {
  for (size_t w = 0; w < words; ++w) {
    const uint32_t v = packed[w];
    components[3 * w] = v & 0x3FF;
    components[3 * w + 1] = (v >> 10) & 0x3FF;
    components[3 * w + 2] = (v >> 20) & 0x3FF;
  }
}

void Pack(const uint16_t* components, uint32_t* packed, uint32_t steps) {
  for (size_t i = 0; i < size_t{steps} * 4; ++i) {
    const uint16_t* c = components + 3 * i;
    packed[i] = (uint32_t{c[2]} << 20) + (uint32_t{c[1]} << 10) + c[0];
  }
}

template <int32_t kMax, typename Out>
void ToRgb(const YCbCrToRgbMatrix& m, const uint16_t* components, Out* out, uint32_t begin, uint32_t end,
           uint32_t count) {
  for (size_t i = begin; i < end; i += 2) {
    const uint16_t* pair = components + 2 * i;
    const uint16_t* next = i + 2 >= count ? pair : pair + 4;
    Out* o = out + 4 * (i - begin);
    YCbCrPixelToRgb<kMax>(m, pair[1], pair[0], pair[2], o);
    o[3] = 0;
    YCbCrPixelToRgb<kMax>(m, pair[3], (pair[0] + next[0]) >> 1, (pair[2] + next[2]) >> 1, o + 4);
    o[7] = 0;
  }
}

void ToBgra(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  ToRgb<255>(sd ? kSd8 : kHd8, components, out, begin, end, count);
}

void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  ToRgb<1023>(sd ? kSd10 : kHd10, components, out, begin, end, count);
}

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

}  // namespace

const Kernels kScalarKernels = {"scalar", Unpack, Pack, ToBgra, ToRgb10, FromBgra};

}  // namespace ryx::lineconv
