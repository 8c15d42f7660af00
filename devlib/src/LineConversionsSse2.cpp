// SSE2 variants of the table's conversions. Exact 32-bit sums from 16-bit multiplies: a coefficient k is split
// into hi * 65536 + lo with lo a signed 16-bit value, and the hi part is a shift of the operand. That is exact
// while every component is 10-bit; a block holding a larger value goes to the scalar reference instead.
#include "LineConversionsKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include <cstddef>

namespace ryx::lineconv {
namespace {

constexpr int32_t Hi(int32_t k) { return (k + 32768) >> 16; }
constexpr int32_t Lo(int32_t k) { return k - Hi(k) * 65536; }
constexpr int32_t PairWord(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint16_t>(low) | (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// t + h * s for the small h the matrices need.
template <int32_t h>
inline __m128i AddScaled(__m128i t, __m128i s) {
  static_assert(h >= -2 && h <= 2);
  if constexpr (h == 1) return _mm_add_epi32(t, s);
  if constexpr (h == 2) return _mm_add_epi32(t, _mm_slli_epi32(s, 1));
  if constexpr (h == -1) return _mm_sub_epi32(t, s);
  if constexpr (h == -2) return _mm_sub_epi32(t, _mm_slli_epi32(s, 1));
  return t;
}

// kb * cb + kr * cr per pixel; cc holds (cb, cr) as the low and high half of each 32-bit lane.
template <int32_t kb, int32_t kr>
inline __m128i ChromaTerm(__m128i cc) {
  __m128i t = _mm_madd_epi16(cc, _mm_set1_epi32(PairWord(Lo(kb), Lo(kr))));
  t = AddScaled<Hi(kb)>(t, _mm_slli_epi32(cc, 16));
  t = AddScaled<Hi(kr)>(t, _mm_and_si128(cc, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  return t;
}

// RoundFixed16 on each lane: (v + 0x8000 - (v < 0)) >> 16. The arithmetic shift leaves a signed 16-bit value.
inline __m128i Round16(__m128i v) {
  v = _mm_add_epi32(_mm_add_epi32(v, _mm_set1_epi32(0x8000)), _mm_srai_epi32(v, 31));
  return _mm_srai_epi32(v, 16);
}

struct Rgb16 {
  __m128i b, g, r;  // 8 pixels, signed 16-bit, not yet clamped
};

// Eight pixels from components a (pairs 0, 1) and b (pairs 2, 3); next holds the Cb | Cr << 16 of the pair
// that follows (or of pair 3 when it is the line's last) in its low lane.
template <YCbCrToRgbMatrix M>
inline Rgb16 ToRgbBlock(__m128i a, __m128i b, __m128i next) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  __m128i y = _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
  __m128i c = _mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low));  // Cb0 Cr0 Cb2 Cr2 ...
  const __m128i cn = _mm_or_si128(_mm_srli_si128(c, 4), _mm_slli_si128(next, 12));
  __m128i avg = _mm_srli_epi16(_mm_add_epi16(c, cn), 1);
  const __m128i chromaOffset = _mm_set1_epi16(512);
  y = _mm_sub_epi16(y, _mm_set1_epi16(64));
  c = _mm_sub_epi16(c, chromaOffset);
  avg = _mm_sub_epi16(avg, chromaOffset);

  Rgb16 out;
  __m128i b32[2], g32[2], r32[2];
  for (int half = 0; half < 2; ++half) {
    // Even pixels take their pair's chroma, odd pixels the average.
    const __m128i cc = half == 0 ? _mm_unpacklo_epi32(c, avg) : _mm_unpackhi_epi32(c, avg);
    const __m128i yy = half == 0 ? _mm_unpacklo_epi16(y, _mm_setzero_si128())
                                 : _mm_unpackhi_epi16(y, _mm_setzero_si128());
    __m128i yt = _mm_madd_epi16(yy, _mm_set1_epi32(PairWord(Lo(M.kY), 0)));
    yt = AddScaled<Hi(M.kY)>(yt, _mm_slli_epi32(yy, 16));
    b32[half] = Round16(_mm_add_epi32(yt, ChromaTerm<M.kBb, 0>(cc)));
    g32[half] = Round16(_mm_add_epi32(yt, ChromaTerm<M.kGb, M.kGr>(cc)));
    r32[half] = Round16(_mm_add_epi32(yt, ChromaTerm<0, M.kRr>(cc)));
  }
  out.b = _mm_packs_epi32(b32[0], b32[1]);
  out.g = _mm_packs_epi32(g32[0], g32[1]);
  out.r = _mm_packs_epi32(r32[0], r32[1]);
  return out;
}

inline bool AllTenBit(__m128i v) {
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFC00)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

inline __m128i Clamp16(__m128i v, int16_t max) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(max));
}

inline void StoreBgra(uint8_t* out, const Rgb16& px) {
  const __m128i bg = _mm_or_si128(Clamp16(px.b, 255), _mm_slli_epi16(Clamp16(px.g, 255), 8));
  const __m128i r = Clamp16(px.r, 255);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, r));
}

inline void StoreRgb10(uint16_t* out, const Rgb16& px) {
  const __m128i b = Clamp16(px.b, 1023), g = Clamp16(px.g, 1023), r = Clamp16(px.r, 1023);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bgLo = _mm_unpacklo_epi16(b, g), bgHi = _mm_unpackhi_epi16(b, g);
  const __m128i rLo = _mm_unpacklo_epi16(r, zero), rHi = _mm_unpackhi_epi16(r, zero);
  __m128i* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_unpacklo_epi32(bgLo, rLo));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(bgLo, rLo));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(bgHi, rHi));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(bgHi, rHi));
}

template <YCbCrToRgbMatrix M, typename Out, typename Store, typename Scalar>
void ToRgbLine(const uint16_t* components, Out* out, uint32_t begin, uint32_t end, uint32_t count, Store store,
               Scalar scalar, bool sd) {
  size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const uint16_t* p = components + 2 * i;
    const uint16_t* next = i + 8 >= count ? p + 12 : p + 16;
    const uint32_t nextCb = next[0], nextCr = next[2];
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    Out* o = out + 4 * (i - begin);
    if (!AllTenBit(_mm_or_si128(a, b)) || ((nextCb | nextCr) & 0xFC00) != 0) {
      scalar(components, o, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 8), count, sd);
      continue;
    }
    store(o, ToRgbBlock<M>(a, b, _mm_cvtsi32_si128(static_cast<int32_t>(nextCb | nextCr << 16))));
  }
  if (i < end) scalar(components, out + 4 * (i - begin), static_cast<uint32_t>(i), end, count, sd);
}

void ToBgra(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  if (sd) {
    ToRgbLine<kSd8>(components, out, begin, end, count, StoreBgra, kScalarKernels.toBgra, sd);
  } else {
    ToRgbLine<kHd8>(components, out, begin, end, count, StoreBgra, kScalarKernels.toBgra, sd);
  }
}

void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  if (sd) {
    ToRgbLine<kSd10>(components, out, begin, end, count, StoreRgb10, kScalarKernels.toRgb10, sd);
  } else {
    ToRgbLine<kHd10>(components, out, begin, end, count, StoreRgb10, kScalarKernels.toRgb10, sd);
  }
}

// Sum of (kB B + kG G + kR R) for four pixels given as 16-bit B G R A quadruples (two pixels per register).
template <int32_t kB, int32_t kG, int32_t kR>
inline __m128i RgbSum(__m128i px01, __m128i px23, __m128i px) {
  const __m128i coef = _mm_set_epi16(0, static_cast<int16_t>(Lo(kR)), static_cast<int16_t>(Lo(kG)),
                                     static_cast<int16_t>(Lo(kB)), 0, static_cast<int16_t>(Lo(kR)),
                                     static_cast<int16_t>(Lo(kG)), static_cast<int16_t>(Lo(kB)));
  const __m128 m01 = _mm_castsi128_ps(_mm_madd_epi16(px01, coef));
  const __m128 m23 = _mm_castsi128_ps(_mm_madd_epi16(px23, coef));
  __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0))),
                              _mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i byte = _mm_set1_epi32(0xFF);
  sum = AddScaled<Hi(kB)>(sum, _mm_slli_epi32(_mm_and_si128(px, byte), 16));
  sum = AddScaled<Hi(kG)>(sum, _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(px, 8), byte), 16));
  sum = AddScaled<Hi(kR)>(sum, _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(px, 16), byte), 16));
  return sum;
}

template <RgbToYCbCrMatrix M>
void FromBgraLine(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i even = _mm_set_epi32(0, -1, 0, -1);
  const __m128i tenBits = _mm_set1_epi32(0x3FF);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * i));
    const __m128i px01 = _mm_unpacklo_epi8(px, zero), px23 = _mm_unpackhi_epi8(px, zero);
    const __m128i y = _mm_add_epi32(_mm_srai_epi32(RgbSum<M.yB, M.yG, M.yR>(px01, px23, px), 14), _mm_set1_epi32(64));
    const __m128i offset = _mm_set1_epi32(512);
    const __m128i cb = _mm_and_si128(
        _mm_add_epi32(_mm_srai_epi32(RgbSum<M.cbB, M.cbG, M.cbR>(px01, px23, px), 14), offset), tenBits);
    const __m128i cr = _mm_and_si128(
        _mm_add_epi32(_mm_srai_epi32(RgbSum<M.crB, M.crG, M.crR>(px01, px23, px), 14), offset), tenBits);
    // Lanes Cb0 | Y0, Cr0 | Y1, Cb2 | Y2, Cr2 | Y3.
    const __m128i chroma = _mm_or_si128(_mm_and_si128(cb, even), _mm_andnot_si128(even, _mm_slli_si128(cr, 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_or_si128(chroma, _mm_slli_epi32(y, 16)));
  }
  if (i < count) {
    kScalarKernels.fromBgra(bgra + 4 * i, out + 2 * i, static_cast<uint32_t>(count - i), sd);
  }
}

void FromBgra(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  if (sd) {
    FromBgraLine<kSdToYCbCr>(bgra, out, count, sd);
  } else {
    FromBgraLine<kHdToYCbCr>(bgra, out, count, sd);
  }
}

// Two words as three components each in the low 48 bits of a 64-bit lane, then joined into 12 bytes.
inline __m128i UnpackTwoWords(__m128i words) {
  const __m128i x = _mm_unpacklo_epi32(words, _mm_setzero_si128());
  const __m128i field = _mm_set1_epi64x(0x3FF);
  __m128i q = _mm_and_si128(x, field);
  q = _mm_or_si128(q, _mm_and_si128(_mm_slli_epi64(x, 6), _mm_slli_epi64(field, 16)));
  q = _mm_or_si128(q, _mm_and_si128(_mm_slli_epi64(x, 12), _mm_slli_epi64(field, 32)));
  const __m128i secondWord = _mm_set_epi32(0, -1, static_cast<int32_t>(0xFFFF0000u), 0);  // bytes 6-11
  return _mm_or_si128(_mm_move_epi64(q), _mm_and_si128(_mm_srli_si128(q, 2), secondWord));
}

void Unpack(const uint32_t* packed, uint16_t* components, uint32_t words) {
  size_t w = 0;
  for (; w + 8 <= words; w += 8) {
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + w));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed + w + 4));
    const __m128i p0 = UnpackTwoWords(w0), p1 = UnpackTwoWords(_mm_srli_si128(w0, 8));
    const __m128i p2 = UnpackTwoWords(w1), p3 = UnpackTwoWords(_mm_srli_si128(w1, 8));
    __m128i* o = reinterpret_cast<__m128i*>(components + 3 * w);
    _mm_storeu_si128(o, _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
  }
  if (w < words) kScalarKernels.unpack(packed + w, components + 3 * w, static_cast<uint32_t>(words - w));
}

}  // namespace

const Kernels* Sse2Kernels() {
  // The twelve-to-four packing has no cheap SSE2 shuffle; the scalar loop is as fast.
  static const Kernels kernels = {"sse2", Unpack, kScalarKernels.pack, ToBgra, ToRgb10, FromBgra};
  return &kernels;
}

}  // namespace ryx::lineconv

#else

namespace ryx::lineconv {
const Kernels* Sse2Kernels() { return nullptr; }
}  // namespace ryx::lineconv

#endif
