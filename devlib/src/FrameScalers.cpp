// The loader's line scalers (a 4-tap, 32-phase cubic filter) and its vertical line filters. The test
// patterns use the component scaler for the reduced rasters.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "devlib/COrx2FrameLoader.h"

namespace {

// Catmull-Rom weights (a = -0.5) x 65536 for samples n - 1, n, n + 1, n + 2 at phase p / 32.
constexpr int32_t WeightM1(int32_t p) { return -p * p * p + 64 * p * p - 1024 * p; }
constexpr int32_t Weight0(int32_t p) { return 3 * p * p * p - 160 * p * p + 65536; }
constexpr int32_t Weight1(int32_t p) { return -3 * p * p * p + 128 * p * p + 1024 * p; }
constexpr int32_t Weight2(int32_t p) { return p * p * p - 32 * p * p; }

template <int32_t (*W)(int32_t)>
constexpr std::array<int32_t, 32> MakeTable() {
  std::array<int32_t, 32> t{};
  for (int32_t p = 0; p < 32; ++p) t[static_cast<size_t>(p)] = W(p);
  return t;
}

constexpr std::array<int32_t, 32> kWm1 = MakeTable<WeightM1>();
constexpr std::array<int32_t, 32> kW0 = MakeTable<Weight0>();
constexpr std::array<int32_t, 32> kW1 = MakeTable<Weight1>();
constexpr std::array<int32_t, 32> kW2 = MakeTable<Weight2>();

static_assert(kWm1[8] == -4608 && kW0[8] == 56832 && kW1[8] == 14848 && kW2[8] == -1536);
static_assert(kWm1[31] == -31 && kW0[31] == 1149 && kW1[31] == 65379 && kW2[31] == -961);

// One filtered sample around s[n] (s may be read at n - 1 .. n + 2), clamped to 0..maximum.
inline int32_t Tap(int32_t a, int32_t b, int32_t c, int32_t d, uint32_t phase, int32_t maximum) {
  const int32_t sum = kWm1[phase] * a + kW0[phase] * b + kW1[phase] * c + kW2[phase] * d;
  return std::clamp(sum >> 16, 0, maximum);
}

inline uint32_t Byte(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

// A plane with one sample before and two after, repeated from the ends; index 0 is the first sample.
class PaddedPlane {
 public:
  explicit PaddedPlane(uint32_t count) : samples_(static_cast<size_t>(count) + 3) {}
  void Set(uint32_t i, int32_t v) { samples_[static_cast<size_t>(i) + 1] = v; }
  void Pad(uint32_t count) {
    samples_[0] = samples_[1];
    samples_[static_cast<size_t>(count) + 1] = samples_[count];
    samples_[static_cast<size_t>(count) + 2] = samples_[count];
  }
  int32_t At(int64_t i) const { return samples_[static_cast<size_t>(i + 1)]; }

 private:
  std::vector<int32_t> samples_;
};

int32_t SamplePlane(const PaddedPlane& plane, uint64_t position) {
  const int64_t n = static_cast<int64_t>(position >> 16);
  const uint32_t p = static_cast<uint32_t>(position >> 11) & 31;
  return Tap(plane.At(n - 1), plane.At(n), plane.At(n + 1), plane.At(n + 2), p, 1023);
}

}  // namespace

void ScaleLineRGBA(uint32_t* src, uint32_t* dst, uint32_t first, uint32_t last, uint32_t srcCount,
                   uint32_t dstCount) {
  if (srcCount == 0 || dstCount == 0) return;
  src[-1] = src[0];
  src[srcCount] = src[srcCount - 1];
  src[srcCount + 1] = src[srcCount - 1];

  const uint64_t step = (static_cast<uint64_t>(srcCount) << 16) / dstCount;
  const uint64_t begin = static_cast<uint64_t>(first & 0xFFFF) * dstCount / srcCount;
  const uint64_t end = static_cast<uint64_t>(last & 0xFFFF) * dstCount / srcCount;
  for (uint64_t k = begin; k < end; ++k) {
    const uint64_t position = k * step;
    const int64_t n = static_cast<int64_t>(position >> 16);
    const uint32_t p = static_cast<uint32_t>(position >> 11) & 31;
    const uint32_t a = src[n - 1], b = src[n], c = src[n + 1], d = src[n + 2];
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const int32_t v = Tap(static_cast<int32_t>(Byte(a, shift)), static_cast<int32_t>(Byte(b, shift)),
                            static_cast<int32_t>(Byte(c, shift)), static_cast<int32_t>(Byte(d, shift)), p, 255);
      out |= static_cast<uint32_t>(v) << shift;
    }
    dst[k] = out;
  }
}

void ScaleLineYCbCr(const uint16_t* src, uint16_t* dst, uint32_t srcPixels, uint32_t dstPixels) {
  if (srcPixels == 0 || dstPixels == 0) return;
  const uint32_t pairs = srcPixels / 2;
  // The planes are taken apart first, so the destination may overwrite the source.
  PaddedPlane luma(srcPixels), cb(std::max(pairs, 1u)), cr(std::max(pairs, 1u));
  for (uint32_t i = 0; i < srcPixels; ++i) luma.Set(i, src[2 * i + 1]);
  for (uint32_t i = 0; i < pairs; ++i) {
    cb.Set(i, src[4 * i]);
    cr.Set(i, src[4 * i + 2]);
  }
  luma.Pad(srcPixels);
  if (pairs > 0) {
    cb.Pad(pairs);
    cr.Pad(pairs);
  }

  const uint64_t step = (static_cast<uint64_t>(srcPixels) << 16) / dstPixels;
  for (uint32_t k = 0; k < dstPixels; ++k) {
    dst[2 * k + 1] = static_cast<uint16_t>(SamplePlane(luma, k * step));
  }
  if (pairs == 0) return;
  // Chroma pair k sits at luma position 2k, which is position k in the half-width planes.
  for (uint32_t k = 0; k < dstPixels / 2; ++k) {
    dst[4 * k] = static_cast<uint16_t>(SamplePlane(cb, k * step));
    dst[4 * k + 2] = static_cast<uint16_t>(SamplePlane(cr, k * step));
  }
}

void BlendLines121(const uint32_t* previous, const uint32_t* current, const uint32_t* next, uint32_t* out,
                   uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    uint32_t v = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const uint32_t b = (Byte(previous[i], shift) >> 2) + (Byte(current[i], shift) >> 1) + (Byte(next[i], shift) >> 2);
      v |= b << shift;
    }
    out[i] = v;
  }
}

void BlendLines11(const uint32_t* previous, const uint32_t* next, uint32_t* out, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    uint32_t v = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      v |= ((Byte(previous[i], shift) + Byte(next[i], shift)) >> 1) << shift;
    }
    out[i] = v;
  }
}
