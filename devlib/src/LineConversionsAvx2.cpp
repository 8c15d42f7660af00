// AVX2 variants of the table's conversions, built with target attributes and chosen only on CPUs that have
// AVX2. The arithmetic is that of the SSE2 variants (split coefficients, exact while components are 10-bit,
// scalar for any block that is not) at twice the width. AVX2 shuffles stay within 128-bit lanes, so each lane
// works on its own run of pixels and the halves are put back in order when stored.
#include "LineConversionsKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <cstddef>

#define RYX_AVX2 __attribute__((target("avx2")))

namespace ryx::lineconv {
namespace {

constexpr int32_t Hi(int32_t k) { return (k + 32768) >> 16; }
constexpr int32_t Lo(int32_t k) { return k - Hi(k) * 65536; }
constexpr int32_t PairWord(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(low) | (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

template <int32_t h>
RYX_AVX2 inline __m256i AddScaled(__m256i t, __m256i s) {
  static_assert(h >= -2 && h <= 2);
  if constexpr (h == 1) return _mm256_add_epi32(t, s);
  if constexpr (h == 2) return _mm256_add_epi32(t, _mm256_slli_epi32(s, 1));
  if constexpr (h == -1) return _mm256_sub_epi32(t, s);
  if constexpr (h == -2) return _mm256_sub_epi32(t, _mm256_slli_epi32(s, 1));
  return t;
}

template <int32_t kb, int32_t kr>
RYX_AVX2 inline __m256i ChromaTerm(__m256i cc) {
  __m256i t = _mm256_madd_epi16(cc, _mm256_set1_epi32(PairWord(Lo(kb), Lo(kr))));
  t = AddScaled<Hi(kb)>(t, _mm256_slli_epi32(cc, 16));
  t = AddScaled<Hi(kr)>(t, _mm256_and_si256(cc, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  return t;
}

RYX_AVX2 inline __m256i Round16(__m256i v) {
  v = _mm256_add_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(0x8000)), _mm256_srai_epi32(v, 31));
  return _mm256_srai_epi32(v, 16);
}

struct Rgb16 {
  __m256i b, g, r;  // 16 pixels in order, signed 16-bit, not yet clamped
};

// Sixteen pixels from components lo (0-15) and hi (16-31); next is Cb | Cr << 16 of the following pair (or of
// the block's last pair when it ends the line).
template <YCbCrToRgbMatrix M>
RYX_AVX2 inline Rgb16 ToRgbBlock(__m256i lo, __m256i hi, uint32_t next) {
  const __m256i a = _mm256_permute2x128_si256(lo, hi, 0x20);  // components 0-7 | 16-23
  const __m256i b = _mm256_permute2x128_si256(lo, hi, 0x31);  // components 8-15 | 24-31
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  __m256i y = _mm256_packs_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16));
  __m256i c = _mm256_packs_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  // Each lane's chroma of the following pair: lane 0 takes lane 1's first, lane 1 takes next.
  const __m256i following = _mm256_permute2x128_si256(c, _mm256_setr_epi32(static_cast<int32_t>(next), 0, 0, 0, 0, 0, 0, 0), 0x21);
  const __m256i cn = _mm256_alignr_epi8(following, c, 4);
  __m256i avg = _mm256_srli_epi16(_mm256_add_epi16(c, cn), 1);
  const __m256i chromaOffset = _mm256_set1_epi16(512);
  y = _mm256_sub_epi16(y, _mm256_set1_epi16(64));
  c = _mm256_sub_epi16(c, chromaOffset);
  avg = _mm256_sub_epi16(avg, chromaOffset);

  const __m256i zero = _mm256_setzero_si256();
  const __m256i ccs[2] = {_mm256_unpacklo_epi32(c, avg), _mm256_unpackhi_epi32(c, avg)};
  const __m256i yys[2] = {_mm256_unpacklo_epi16(y, zero), _mm256_unpackhi_epi16(y, zero)};
  __m256i b32[2], g32[2], r32[2];
  for (int half = 0; half < 2; ++half) {
    __m256i yt = _mm256_madd_epi16(yys[half], _mm256_set1_epi32(PairWord(Lo(M.kY), 0)));
    yt = AddScaled<Hi(M.kY)>(yt, _mm256_slli_epi32(yys[half], 16));
    b32[half] = Round16(_mm256_add_epi32(yt, ChromaTerm<M.kBb, 0>(ccs[half])));
    g32[half] = Round16(_mm256_add_epi32(yt, ChromaTerm<M.kGb, M.kGr>(ccs[half])));
    r32[half] = Round16(_mm256_add_epi32(yt, ChromaTerm<0, M.kRr>(ccs[half])));
  }
  return {_mm256_packs_epi32(b32[0], b32[1]), _mm256_packs_epi32(g32[0], g32[1]),
          _mm256_packs_epi32(r32[0], r32[1])};
}

RYX_AVX2 inline bool AllTenBit(__m256i v) {
  return _mm256_testz_si256(v, _mm256_set1_epi16(static_cast<int16_t>(0xFC00)));
}

RYX_AVX2 inline __m256i Clamp16(__m256i v, int16_t max) {
  return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(max));
}

RYX_AVX2 inline void StoreBgra(uint8_t* out, const Rgb16& px) {
  const __m256i bg = _mm256_or_si256(Clamp16(px.b, 255), _mm256_slli_epi16(Clamp16(px.g, 255), 8));
  const __m256i r = Clamp16(px.r, 255);
  const __m256i p0 = _mm256_unpacklo_epi16(bg, r);  // pixels 0-3 | 8-11
  const __m256i p1 = _mm256_unpackhi_epi16(bg, r);  // pixels 4-7 | 12-15
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
}

RYX_AVX2 inline void StoreRgb10(uint16_t* out, const Rgb16& px) {
  const __m256i b = Clamp16(px.b, 1023), g = Clamp16(px.g, 1023), r = Clamp16(px.r, 1023);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bgLo = _mm256_unpacklo_epi16(b, g), bgHi = _mm256_unpackhi_epi16(b, g);
  const __m256i rLo = _mm256_unpacklo_epi16(r, zero), rHi = _mm256_unpackhi_epi16(r, zero);
  const __m256i p01 = _mm256_unpacklo_epi32(bgLo, rLo);  // pixels 0, 1 | 8, 9
  const __m256i p23 = _mm256_unpackhi_epi32(bgLo, rLo);  // pixels 2, 3 | 10, 11
  const __m256i p45 = _mm256_unpacklo_epi32(bgHi, rHi);
  const __m256i p67 = _mm256_unpackhi_epi32(bgHi, rHi);
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(p01, p23, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p45, p67, 0x20));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p01, p23, 0x31));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p45, p67, 0x31));
}

template <YCbCrToRgbMatrix M, typename Out, void (*Store)(Out*, const Rgb16&)>
RYX_AVX2 void ToRgbLine(const uint16_t* components, Out* out, uint32_t begin, uint32_t end, uint32_t count,
                        void (*scalar)(const uint16_t*, Out*, uint32_t, uint32_t, uint32_t, bool), bool sd) {
  size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const uint16_t* p = components + 2 * i;
    const uint16_t* next = i + 16 >= count ? p + 28 : p + 32;
    const uint32_t nextChroma = next[0] | uint32_t{next[2]} << 16;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    Out* o = out + 4 * (i - begin);
    if (!AllTenBit(_mm256_or_si256(lo, hi)) || (nextChroma & 0xFC00FC00u) != 0) {
      scalar(components, o, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 16), count, sd);
      continue;
    }
    Store(o, ToRgbBlock<M>(lo, hi, nextChroma));
  }
  if (i < end) scalar(components, out + 4 * (i - begin), static_cast<uint32_t>(i), end, count, sd);
}

RYX_AVX2 void ToBgra(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count,
                     bool sd) {
  if (sd) {
    ToRgbLine<kSd8, uint8_t, StoreBgra>(components, out, begin, end, count, kScalarKernels.toBgra, sd);
  } else {
    ToRgbLine<kHd8, uint8_t, StoreBgra>(components, out, begin, end, count, kScalarKernels.toBgra, sd);
  }
}

RYX_AVX2 void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count,
                      bool sd) {
  if (sd) {
    ToRgbLine<kSd10, uint16_t, StoreRgb10>(components, out, begin, end, count, kScalarKernels.toRgb10, sd);
  } else {
    ToRgbLine<kHd10, uint16_t, StoreRgb10>(components, out, begin, end, count, kScalarKernels.toRgb10, sd);
  }
}

template <int32_t kB, int32_t kG, int32_t kR>
RYX_AVX2 inline __m256i RgbSum(__m256i px01, __m256i px23, __m256i px) {
  const __m256i coef = _mm256_set1_epi64x(static_cast<int64_t>(
      static_cast<uint64_t>(static_cast<uint32_t>(PairWord(Lo(kR), 0))) << 32 |
      static_cast<uint32_t>(PairWord(Lo(kB), Lo(kG)))));
  const __m256 m01 = _mm256_castsi256_ps(_mm256_madd_epi16(px01, coef));
  const __m256 m23 = _mm256_castsi256_ps(_mm256_madd_epi16(px23, coef));
  __m256i sum = _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0))),
                                 _mm256_castps_si256(_mm256_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  sum = AddScaled<Hi(kB)>(sum, _mm256_slli_epi32(_mm256_and_si256(px, byte), 16));
  sum = AddScaled<Hi(kG)>(sum, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte), 16));
  sum = AddScaled<Hi(kR)>(sum, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte), 16));
  return sum;
}

template <RgbToYCbCrMatrix M>
RYX_AVX2 void FromBgraLine(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  const __m256i tenBits = _mm256_set1_epi32(0x3FF);
  const __m256i offset = _mm256_set1_epi32(512);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * i));
    // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7; the sums come back as 0-3 | 4-7.
    const __m256i px01 = _mm256_unpacklo_epi8(px, zero), px23 = _mm256_unpackhi_epi8(px, zero);
    const __m256i y =
        _mm256_add_epi32(_mm256_srai_epi32(RgbSum<M.yB, M.yG, M.yR>(px01, px23, px), 14), _mm256_set1_epi32(64));
    const __m256i cb = _mm256_and_si256(
        _mm256_add_epi32(_mm256_srai_epi32(RgbSum<M.cbB, M.cbG, M.cbR>(px01, px23, px), 14), offset), tenBits);
    const __m256i cr = _mm256_and_si256(
        _mm256_add_epi32(_mm256_srai_epi32(RgbSum<M.crB, M.crG, M.crR>(px01, px23, px), 14), offset), tenBits);
    const __m256i chroma =
        _mm256_or_si256(_mm256_and_si256(cb, even), _mm256_andnot_si256(even, _mm256_slli_si256(cr, 4)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_or_si256(chroma, _mm256_slli_epi32(y, 16)));
  }
  if (i < count) kScalarKernels.fromBgra(bgra + 4 * i, out + 2 * i, static_cast<uint32_t>(count - i), sd);
}

RYX_AVX2 void FromBgra(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  if (sd) {
    FromBgraLine<kSdToYCbCr>(bgra, out, count, sd);
  } else {
    FromBgraLine<kHdToYCbCr>(bgra, out, count, sd);
  }
}

// Unpacking eight words into 24 components as three runs of eight: run t reads 16 bytes from word {0, 2, 4}[t]
// and brings each component's two bytes into its 16-bit slot; a multiply moves the field to the top of the slot
// and a shift by 6 brings it down, dropping the neighbours' bits.
struct UnpackRun {
  std::array<uint8_t, 16> shuffle;
  std::array<uint16_t, 8> scale;
};

constexpr UnpackRun MakeUnpackRun(int t) {
  constexpr int kBaseWord[3] = {0, 2, 4};
  constexpr uint16_t kScale[3] = {64, 16, 4};
  UnpackRun run{};
  for (int j = 0; j < 8; ++j) {
    const int m = 8 * t + j, word = m / 3, field = m % 3;
    const int offset = (word - kBaseWord[t]) * 4 + field;
    run.shuffle[2 * j] = static_cast<uint8_t>(offset);
    run.shuffle[2 * j + 1] = static_cast<uint8_t>(offset + 1);
    run.scale[j] = kScale[field];
  }
  return run;
}

constexpr UnpackRun kUnpackRuns[3] = {MakeUnpackRun(0), MakeUnpackRun(1), MakeUnpackRun(2)};

RYX_AVX2 inline __m256i UnpackTwoRuns(const uint32_t* first, int firstRun, const uint32_t* second, int secondRun) {
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
  const __m256i shuffle = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kUnpackRuns[firstRun].shuffle.data()))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUnpackRuns[secondRun].shuffle.data())), 1);
  const __m256i scale = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kUnpackRuns[firstRun].scale.data()))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUnpackRuns[secondRun].scale.data())), 1);
  return _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, shuffle), scale), 6);
}

RYX_AVX2 void Unpack(const uint32_t* packed, uint16_t* components, uint32_t words) {
  size_t w = 0;
  for (; w + 16 <= words; w += 16) {
    const uint32_t* p = packed + w;
    __m256i* o = reinterpret_cast<__m256i*>(components + 3 * w);
    _mm256_storeu_si256(o, UnpackTwoRuns(p, 0, p + 2, 1));
    _mm256_storeu_si256(o + 1, UnpackTwoRuns(p + 4, 2, p + 8, 0));
    _mm256_storeu_si256(o + 2, UnpackTwoRuns(p + 10, 1, p + 12, 2));
  }
  if (w < words) kScalarKernels.unpack(packed + w, components + 3 * w, static_cast<uint32_t>(words - w));
}

// Packing 24 components into eight words: the components widened to three vectors of eight 32-bit values, and
// field f of word j (component 3j + f) gathered by one permute per source vector and blends.
constexpr int SourceMask(int field, int minSource) {
  int mask = 0;
  for (int j = 0; j < 8; ++j) {
    if ((3 * j + field) / 8 >= minSource) mask |= 1 << j;
  }
  return mask;
}

template <int field>
RYX_AVX2 inline __m256i GatherField(__m256i c0, __m256i c1, __m256i c2) {
  const __m256i index = _mm256_setr_epi32(field % 8, (3 + field) % 8, (6 + field) % 8, (9 + field) % 8,
                                          (12 + field) % 8, (15 + field) % 8, (18 + field) % 8, (21 + field) % 8);
  constexpr int kFromSecond = SourceMask(field, 1), kFromThird = SourceMask(field, 2);
  __m256i v = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c0, index), _mm256_permutevar8x32_epi32(c1, index),
                                 kFromSecond);
  return _mm256_blend_epi32(v, _mm256_permutevar8x32_epi32(c2, index), kFromThird);
}

RYX_AVX2 void Pack(const uint16_t* components, uint32_t* packed, uint32_t steps) {
  size_t s = 0;
  for (; s + 2 <= steps; s += 2) {
    const uint16_t* c = components + 12 * s;
    const __m256i c0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    const __m256i c1 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8)));
    const __m256i c2 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16)));
    const __m256i words =
        _mm256_add_epi32(_mm256_add_epi32(GatherField<0>(c0, c1, c2), _mm256_slli_epi32(GatherField<1>(c0, c1, c2), 10)),
                         _mm256_slli_epi32(GatherField<2>(c0, c1, c2), 20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + 4 * s), words);
  }
  if (s < steps) kScalarKernels.pack(components + 12 * s, packed + 4 * s, static_cast<uint32_t>(steps - s));
}

}  // namespace

const Kernels* Avx2Kernels() {
  static const Kernels kernels = {"avx2", Unpack, Pack, ToBgra, ToRgb10, FromBgra};
  return &kernels;
}

}  // namespace ryx::lineconv

#else

namespace ryx::lineconv {
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace ryx::lineconv

#endif
