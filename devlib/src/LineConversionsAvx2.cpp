// AVX2 variants of the table's conversions, built with target attributes and chosen only on CPUs that have
// AVX2. The arithmetic is that of the SSE2 variants (split coefficients, exact while components are 10-bit,
// scalar for any block that is not; rounding by 0x8000 ahead of the clamp) at twice the width.
//
// AVX2 shuffles stay within 128-bit lanes. A YCbCr to RGB block of 16 pixels is read as two vectors of eight
// pixels each, so packing their halves leaves pixels 0-3 and 8-11 in the low lane and 4-7 and 12-15 in the
// high one; the interleaves of the stores take exactly that order back to pixels 0-7 and 8-15, so no
// cross-lane step is needed on the way.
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

RYX_AVX2 inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
RYX_AVX2 inline void Store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
// Two 16-byte loads as the low and the high lane.
RYX_AVX2 inline __m256i LoadLanes(const void* low, const void* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
}

// The shuffle that reverses the bytes of each 32-bit word.
RYX_AVX2 inline __m256i ReverseBytes() {
  return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8,
                          15, 14, 13, 12);
}

// ----- YCbCr to RGB

// Hides a value from constant folding.
RYX_AVX2 inline __m256i Opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// The small constants of the YCbCr to RGB blocks, made once per line and hidden from constant folding: short
// of registers, the compiler otherwise builds them again from immediates in every block, three instructions
// each, where reading back a spilled copy costs nothing.
struct BlockConstants {
  __m256i tenBit, low, y64, c512, two, crHigh, max1023;
};

RYX_AVX2 inline BlockConstants MakeBlockConstants() {
  return {Opaque(_mm256_set1_epi16(static_cast<int16_t>(0xFC00))), Opaque(_mm256_set1_epi32(0xFFFF)),
          Opaque(_mm256_set1_epi16(64)),                          Opaque(_mm256_set1_epi16(512)),
          Opaque(_mm256_set1_epi16(2)),                           Opaque(_mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))),
          Opaque(_mm256_set1_epi16(1023))};
}

// The second half of each luma pair, taken with the coefficient 16384: 2 brings the rounding's 0x8000 in, and
// for a kY past 16 bits, 4 (Y - 64) brings in the 65536 (Y - 64) its low half leaves out.
template <YCbCrToRgbMatrix M>
RYX_AVX2 inline __m256i LumaPartner(__m256i y, const BlockConstants& k) {
  static_assert(Hi(M.kY) == 0 || Hi(M.kY) == 1);
  if constexpr (Hi(M.kY) == 0) return k.two;
  return _mm256_add_epi16(_mm256_slli_epi16(y, 2), k.two);
}

struct Rgb16 {
  __m256i b, g, r;  // 16 pixels, low lane 0-3 and 8-11, high lane 4-7 and 12-15; signed 16-bit, not clamped
};

// Eight pixels: yy holds (Y - 64, LumaPartner) and cc (Cb - 512, Cr - 512) per pixel; the results are 32-bit.
template <YCbCrToRgbMatrix M>
RYX_AVX2 inline void ToRgbHalf(__m256i yy, __m256i cc, const BlockConstants& k, __m256i* b, __m256i* g, __m256i* r) {
  // Only B's Cb coefficient and G's and R's Cr coefficients pass 16 bits.
  static_assert(Hi(M.kGb) == 0 && (Hi(M.kBb) == 1 || Hi(M.kBb) == 2));
  const __m256i yt = _mm256_madd_epi16(yy, _mm256_set1_epi32(PairWord(Lo(M.kY), 16384)));
  const __m256i cr16 = _mm256_and_si256(cc, k.crHigh);
  __m256i vb = _mm256_add_epi32(yt, _mm256_madd_epi16(cc, _mm256_set1_epi32(PairWord(Lo(M.kBb), 0))));
  __m256i vg = _mm256_add_epi32(yt, _mm256_madd_epi16(cc, _mm256_set1_epi32(PairWord(Lo(M.kGb), Lo(M.kGr)))));
  __m256i vr = _mm256_add_epi32(yt, _mm256_madd_epi16(cc, _mm256_set1_epi32(PairWord(0, Lo(M.kRr)))));
  vb = _mm256_add_epi32(vb, _mm256_slli_epi32(cc, Hi(M.kBb) == 1 ? 16 : 17));  // Hi(kBb) x Cb x 65536
  vg = AddScaled<Hi(M.kGr)>(vg, cr16);
  vr = AddScaled<Hi(M.kRr)>(vr, cr16);
  *b = _mm256_srai_epi32(vb, 16);
  *g = _mm256_srai_epi32(vg, 16);
  *r = _mm256_srai_epi32(vr, 16);
}

template <bool kFloorAtZero>
RYX_AVX2 inline __m256i Pack16(__m256i low, __m256i high) {
  return kFloorAtZero ? _mm256_packus_epi32(low, high) : _mm256_packs_epi32(low, high);
}

// Sixteen pixels from the component line at p (pairs 0-7); the chroma of the pair after them is read at p + 32
// unless the block ends the line, where pair 7 stands in for it. False, with nothing computed, when a value
// the block reads is not 10-bit. kFloorAtZero packs the results with unsigned saturation, which is the lower
// half of the 10-bit clamp.
template <YCbCrToRgbMatrix M, bool kLast, bool kFloorAtZero>
RYX_AVX2 inline bool ToRgbBlock(const uint16_t* p, const BlockConstants& k, Rgb16* out) {
  const __m256i lo = Load(p), hi = Load(p + 16);
  // The components one pair on: the next pair's chroma under each pair's own.
  const __m256i loNext = Load(p + 4);
  const __m256i hiNext =
      kLast ? _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 6, 7)) : Load(p + 20);
  if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(lo, hi), hiNext), k.tenBit)) return false;
  const __m256i low = k.low;
  const __m256i y = _mm256_sub_epi16(_mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16)), k.y64);
  // (Cb, Cr) of pairs 0, 1, 4, 5 | 2, 3, 6, 7, and of the pairs after each.
  const __m256i c = _mm256_packs_epi32(_mm256_and_si256(lo, low), _mm256_and_si256(hi, low));
  const __m256i cn = _mm256_packs_epi32(_mm256_and_si256(loNext, low), _mm256_and_si256(hiNext, low));
  const __m256i offset = k.c512;
  const __m256i avg = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(c, cn), 1), offset);
  const __m256i own = _mm256_sub_epi16(c, offset);
  const __m256i partner = LumaPartner<M>(y, k);
  __m256i b[2], g[2], r[2];
  // Even pixels take their pair's chroma, odd pixels the average: pixels 0-7, then 8-15.
  ToRgbHalf<M>(_mm256_unpacklo_epi16(y, partner), _mm256_unpacklo_epi32(own, avg), k, &b[0], &g[0], &r[0]);
  ToRgbHalf<M>(_mm256_unpackhi_epi16(y, partner), _mm256_unpackhi_epi32(own, avg), k, &b[1], &g[1], &r[1]);
  out->b = Pack16<kFloorAtZero>(b[0], b[1]);
  out->g = Pack16<kFloorAtZero>(g[0], g[1]);
  out->r = Pack16<kFloorAtZero>(r[0], r[1]);
  return true;
}

// 8-bit pixels in the given order: packus clamps to 0-255, and the byte and word interleaves place the four
// bytes (first, second) and (third, fourth) of every pixel.
template <PixelOrder kOrder>
RYX_AVX2 inline void StorePixels(uint8_t* out, const Rgb16& px, const BlockConstants&) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i first, second;  // bytes 0-1 and 2-3 of each pixel
  if constexpr (kOrder == PixelOrder::kBgra) {
    const __m256i p = _mm256_packus_epi16(px.b, px.r), q = _mm256_packus_epi16(px.g, zero);
    first = _mm256_unpacklo_epi8(p, q);   // B G
    second = _mm256_unpackhi_epi8(p, q);  // R 0
  } else if constexpr (kOrder == PixelOrder::kArgb) {
    const __m256i p = _mm256_packus_epi16(px.g, zero), q = _mm256_packus_epi16(px.b, px.r);
    first = _mm256_unpackhi_epi8(p, q);   // 0 R
    second = _mm256_unpacklo_epi8(p, q);  // G B
  } else {
    const __m256i p = _mm256_packus_epi16(px.r, px.b), q = _mm256_packus_epi16(px.g, zero);
    first = _mm256_unpacklo_epi8(p, q);   // R G
    second = _mm256_unpackhi_epi8(p, q);  // B 0
  }
  Store(out, _mm256_unpacklo_epi16(first, second));
  Store(out + 32, _mm256_unpackhi_epi16(first, second));
}

// The upper half of the 10-bit clamp, for results packed with kFloorAtZero.
RYX_AVX2 inline __m256i Clamp10(__m256i v, const BlockConstants& k) { return _mm256_min_epu16(v, k.max1023); }

RYX_AVX2 inline void StoreRgb10(uint16_t* out, const Rgb16& px, const BlockConstants& k) {
  const __m256i b = Clamp10(px.b, k), g = Clamp10(px.g, k), r = Clamp10(px.r, k);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bgLo = _mm256_unpacklo_epi16(b, g), bgHi = _mm256_unpackhi_epi16(b, g);
  const __m256i rLo = _mm256_unpacklo_epi16(r, zero), rHi = _mm256_unpackhi_epi16(r, zero);
  const __m256i p01 = _mm256_unpacklo_epi32(bgLo, rLo);  // pixels 0, 1 | 4, 5
  const __m256i p23 = _mm256_unpackhi_epi32(bgLo, rLo);  // pixels 2, 3 | 6, 7
  const __m256i p89 = _mm256_unpacklo_epi32(bgHi, rHi);
  const __m256i p1011 = _mm256_unpackhi_epi32(bgHi, rHi);
  Store(out, _mm256_permute2x128_si256(p01, p23, 0x20));
  Store(out + 16, _mm256_permute2x128_si256(p01, p23, 0x31));
  Store(out + 32, _mm256_permute2x128_si256(p89, p1011, 0x20));
  Store(out + 48, _mm256_permute2x128_si256(p89, p1011, 0x31));
}

// One word per pixel, built as its low and high 16-bit halves.
template <bool kBigEndian>
RYX_AVX2 inline void StoreRgb10Words(uint32_t* out, const Rgb16& px, const BlockConstants& k) {
  const __m256i b = Clamp10(px.b, k), g = Clamp10(px.g, k), r = Clamp10(px.r, k);
  __m256i low, high;
  if constexpr (kBigEndian) {
    // Word R << 22 | G << 12 | B << 2, its bytes then reversed.
    low = _mm256_or_si256(_mm256_slli_epi16(g, 12), _mm256_slli_epi16(b, 2));
    high = _mm256_or_si256(_mm256_slli_epi16(r, 6), _mm256_srli_epi16(g, 4));
  } else {
    // Word B << 20 | G << 10 | R.
    low = _mm256_or_si256(r, _mm256_slli_epi16(g, 10));
    high = _mm256_or_si256(_mm256_srli_epi16(g, 6), _mm256_slli_epi16(b, 4));
  }
  __m256i first = _mm256_unpacklo_epi16(low, high), second = _mm256_unpackhi_epi16(low, high);
  if constexpr (kBigEndian) {
    first = _mm256_shuffle_epi8(first, ReverseBytes());
    second = _mm256_shuffle_epi8(second, ReverseBytes());
  }
  Store(out, first);
  Store(out + 8, second);
}

// The line's blocks of sixteen pixels; the rest, and any block with a value past 10 bits, by the reference.
// The blocks run in a loop of their own that stops at a block it cannot take, so that no call inside it
// forces the constants out of their registers.
template <YCbCrToRgbMatrix M, bool kFloorAtZero, typename Out, typename StoreBlock, typename Scalar>
RYX_AVX2 inline void ToRgbLine(const uint16_t* components, Out* out, uint32_t begin, uint32_t end, uint32_t count,
                         size_t perPixel, StoreBlock store, Scalar scalar) {
  constexpr size_t kBlock = 16;
  const BlockConstants k = MakeBlockConstants();
  const size_t full = begin + (end - begin) / kBlock * kBlock;
  // Only a block ending the line lacks a pair after it.
  const bool endsLine = full == count && full > begin;
  const size_t plain = endsLine ? full - kBlock : full;
  size_t i = begin;
  while (i < plain) {
    for (; i < plain; i += kBlock) {
      Rgb16 px;
      if (!ToRgbBlock<M, false, kFloorAtZero>(components + 2 * i, k, &px)) break;
      store(out + perPixel * (i - begin), px, k);
    }
    if (i < plain) {
      scalar(static_cast<uint32_t>(i), static_cast<uint32_t>(i + kBlock), out + perPixel * (i - begin));
      i += kBlock;
    }
  }
  if (endsLine) {
    Rgb16 px;
    if (ToRgbBlock<M, true, kFloorAtZero>(components + 2 * i, k, &px)) {
      store(out + perPixel * (i - begin), px, k);
    } else {
      scalar(static_cast<uint32_t>(i), static_cast<uint32_t>(i + kBlock), out + perPixel * (i - begin));
    }
    i += kBlock;
  }
  if (i < end) scalar(static_cast<uint32_t>(i), end, out + perPixel * (i - begin));
}

template <YCbCrToRgbMatrix M, PixelOrder kOrder>
RYX_AVX2 void ToPixelsWith(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count,
                           bool sd) {
  ToRgbLine<M, false>(
      components, out, begin, end, count, 4,
      [](uint8_t* o, const Rgb16& px, const BlockConstants& k) RYX_AVX2 { StorePixels<kOrder>(o, px, k); },
      [&](uint32_t b, uint32_t e, uint8_t* o) { kScalarKernels.toPixels(components, o, b, e, count, sd, kOrder); });
}

template <PixelOrder kOrder>
RYX_AVX2 void ToPixelsIn(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count,
                         bool sd) {
  if (sd) {
    ToPixelsWith<kSd8, kOrder>(components, out, begin, end, count, sd);
  } else {
    ToPixelsWith<kHd8, kOrder>(components, out, begin, end, count, sd);
  }
}

RYX_AVX2 void ToPixels(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count,
                       bool sd, PixelOrder order) {
  switch (order) {
    case PixelOrder::kBgra:
      return ToPixelsIn<PixelOrder::kBgra>(components, out, begin, end, count, sd);
    case PixelOrder::kArgb:
      return ToPixelsIn<PixelOrder::kArgb>(components, out, begin, end, count, sd);
    case PixelOrder::kRgba:
      return ToPixelsIn<PixelOrder::kRgba>(components, out, begin, end, count, sd);
  }
}

template <YCbCrToRgbMatrix M>
RYX_AVX2 void ToRgb10With(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count,
                          bool sd) {
  ToRgbLine<M, true>(
      components, out, begin, end, count, 4, [](uint16_t* o, const Rgb16& px, const BlockConstants& k) RYX_AVX2 { StoreRgb10(o, px, k); },
      [&](uint32_t b, uint32_t e, uint16_t* o) { kScalarKernels.toRgb10(components, o, b, e, count, sd); });
}

RYX_AVX2 void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count,
                      bool sd) {
  if (sd) {
    ToRgb10With<kSd10>(components, out, begin, end, count, sd);
  } else {
    ToRgb10With<kHd10>(components, out, begin, end, count, sd);
  }
}

template <YCbCrToRgbMatrix M, bool kBigEndian>
RYX_AVX2 void ToRgb10WordsWith(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end,
                               uint32_t count, bool sd) {
  ToRgbLine<M, true>(
      components, out, begin, end, count, 1,
      [](uint32_t* o, const Rgb16& px, const BlockConstants& k) RYX_AVX2 {
        StoreRgb10Words<kBigEndian>(o, px, k);
      },
      [&](uint32_t b, uint32_t e, uint32_t* o) {
        kScalarKernels.toRgb10Words(components, o, b, e, count, sd, kBigEndian);
      });
}

RYX_AVX2 void ToRgb10Words(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end, uint32_t count,
                           bool sd, bool bigEndian) {
  if (sd) {
    bigEndian ? ToRgb10WordsWith<kSd10, true>(components, out, begin, end, count, sd)
              : ToRgb10WordsWith<kSd10, false>(components, out, begin, end, count, sd);
  } else {
    bigEndian ? ToRgb10WordsWith<kHd10, true>(components, out, begin, end, count, sd)
              : ToRgb10WordsWith<kHd10, false>(components, out, begin, end, count, sd);
  }
}

// ----- RGB to YCbCr

// One sum per 32-bit lane: kB B + kR R from the (B, R) pairs and kG G from the (G, G) pairs, the G coefficient
// split over both halves so that each fits 16 bits.
template <int32_t kB, int32_t kG, int32_t kR>
RYX_AVX2 inline __m256i RgbSum(__m256i br, __m256i gg) {
  constexpr int32_t kG0 = kG / 2, kG1 = kG - kG / 2;
  return _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(PairWord(kB, kR))),
                          _mm256_madd_epi16(gg, _mm256_set1_epi32(PairWord(kG0, kG1))));
}

// Eight pixels to Cb0 Y0 Cr0 Y1 ... Cr6 Y7. Chroma is computed for the even pixels only: their B, G, R are
// spread over both lanes of their pair, the first lane taking the Cb coefficients and the second the Cr ones.
// The offsets ride in the sums: (s >> 14) + k equals (s + (k << 14)) >> 14. From 8-bit pixels Cb and Cr come
// out 64-959 before the reference's 10-bit mask, which therefore changes nothing.
template <RgbToYCbCrMatrix M>
RYX_AVX2 inline __m256i FromBgraBlock(__m256i px) {
  constexpr int8_t z = -1;  // a zero byte
  const __m256i br = _mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF));
  const __m256i gg = _mm256_shuffle_epi8(
      px, _mm256_setr_epi8(1, z, 1, z, 5, z, 5, z, 9, z, 9, z, 13, z, 13, z, 1, z, 1, z, 5, z, 5, z, 9, z, 9, z, 13, z,
                           13, z));
  const __m256i brEven = _mm256_shuffle_epi8(
      px, _mm256_setr_epi8(0, z, 2, z, 0, z, 2, z, 8, z, 10, z, 8, z, 10, z, 0, z, 2, z, 0, z, 2, z, 8, z, 10, z, 8, z,
                           10, z));
  const __m256i gEven = _mm256_shuffle_epi8(
      px, _mm256_setr_epi8(1, z, z, z, 1, z, z, z, 9, z, z, z, 9, z, z, z, 1, z, z, z, 1, z, z, z, 9, z, z, z, 9, z,
                           z, z));
  const __m256i y =
      _mm256_srai_epi32(_mm256_add_epi32(RgbSum<M.yB, M.yG, M.yR>(br, gg), _mm256_set1_epi32(64 << 14)), 14);
  const __m256i chromaBR = _mm256_set1_epi64x(static_cast<int64_t>(
      static_cast<uint64_t>(static_cast<uint32_t>(PairWord(M.crB, M.crR))) << 32 |
      static_cast<uint32_t>(PairWord(M.cbB, M.cbR))));
  const __m256i chromaG = _mm256_set1_epi64x(static_cast<int64_t>(
      static_cast<uint64_t>(static_cast<uint32_t>(M.crG & 0xFFFF)) << 32 | static_cast<uint32_t>(M.cbG & 0xFFFF)));
  __m256i chroma = _mm256_add_epi32(_mm256_madd_epi16(brEven, chromaBR), _mm256_madd_epi16(gEven, chromaG));
  chroma = _mm256_srai_epi32(_mm256_add_epi32(chroma, _mm256_set1_epi32(512 << 14)), 14);
  return _mm256_or_si256(chroma, _mm256_slli_epi32(y, 16));
}

template <RgbToYCbCrMatrix M>
RYX_AVX2 void FromBgraLine(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) Store(out + 2 * i, FromBgraBlock<M>(Load(bgra + 4 * i)));
  if (i < count) kScalarKernels.fromBgra(bgra + 4 * i, out + 2 * i, static_cast<uint32_t>(count - i), sd);
}

RYX_AVX2 void FromBgra(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  if (sd) {
    FromBgraLine<kSdToYCbCr>(bgra, out, count, sd);
  } else {
    FromBgraLine<kHdToYCbCr>(bgra, out, count, sd);
  }
}

// ----- RGB straight to packed words

// Twelve pixels make eight words, four per lane: words 0-3 from pixels 0-5 in the low lane, words 4-7 from
// pixels 6-11 in the high one. Field f (bits 10f to 10f + 9) of a lane's four words holds
//   field 0: Cb, Y, Cr, Y of pixels 0, 1, 2, 4
//   field 1: Y, Cb, Y, Cr of pixels 0, 2, 3, 4
//   field 2: Cr, Y, Cb, Y of pixels 0, 2, 4, 5
// so each field is one vector of sums, every lane with the coefficients of its component. From 8-bit pixels
// every sum with its offset is positive and below 1024 << 14, so the fields need no mask to be joined.
enum class Component { kY, kCb, kCr };

template <RgbToYCbCrMatrix M>
constexpr int32_t BRCoefficients(Component c) {
  return c == Component::kY ? PairWord(M.yB, M.yR) : c == Component::kCb ? PairWord(M.cbB, M.cbR) : PairWord(M.crB, M.crR);
}
template <RgbToYCbCrMatrix M>
constexpr int32_t GGCoefficients(Component c) {
  const int32_t k = c == Component::kY ? M.yG : c == Component::kCb ? M.cbG : M.crG;
  return PairWord(k / 2, k - k / 2);
}
constexpr int32_t FieldOffset(Component c) { return c == Component::kY ? 64 << 14 : 512 << 14; }

template <RgbToYCbCrMatrix M, Component c0, Component c1, Component c2, Component c3>
RYX_AVX2 inline __m256i Field(__m256i px) {
  constexpr int8_t z = -1;
  const __m256i br = _mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF));
  const __m256i gg = _mm256_shuffle_epi8(
      px, _mm256_setr_epi8(1, z, 1, z, 5, z, 5, z, 9, z, 9, z, 13, z, 13, z, 1, z, 1, z, 5, z, 5, z, 9, z, 9, z, 13, z,
                           13, z));
  static constexpr Component kLanes[4] = {c0, c1, c2, c3};
  static constexpr std::array<int32_t, 8> kBR = [] {
    std::array<int32_t, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = BRCoefficients<M>(kLanes[i % 4]);
    return a;
  }();
  static constexpr std::array<int32_t, 8> kGG = [] {
    std::array<int32_t, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = GGCoefficients<M>(kLanes[i % 4]);
    return a;
  }();
  static constexpr std::array<int32_t, 8> kOffset = [] {
    std::array<int32_t, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = FieldOffset(kLanes[i % 4]);
    return a;
  }();
  const __m256i sum = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(br, Load(kBR.data())), _mm256_madd_epi16(gg, Load(kGG.data()))),
      Load(kOffset.data()));
  return _mm256_srli_epi32(sum, 14);
}

template <int kImm>
RYX_AVX2 inline __m256i ShuffleWords(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), kImm));
}

// Eight words from the twelve pixels at p. A block that is not the line's last reads two pixels past itself.
template <RgbToYCbCrMatrix M, bool kLast>
RYX_AVX2 inline __m256i PackedBlock(const uint8_t* p) {
  const __m256i x = LoadLanes(p, p + 24);  // pixels 0-3 | 6-9
  __m256i z;                               // pixels 4-7 | 10-13
  if constexpr (kLast) {
    z = _mm256_castps_si256(_mm256_permutevar_ps(_mm256_castsi256_ps(LoadLanes(p + 16, p + 32)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 2, 3, 2, 3)));
  } else {
    z = LoadLanes(p + 16, p + 40);
  }
  const __m256i x2z0 = _mm256_alignr_epi8(z, x, 8);   // pixels 2, 3, 4, 5
  const __m256i x3z0 = _mm256_alignr_epi8(z, x, 12);  // pixels 3, 4, 5, 6
  const __m256i first = Field<M, Component::kCb, Component::kY, Component::kCr, Component::kY>(
      ShuffleWords<_MM_SHUFFLE(2, 0, 1, 0)>(x, x2z0));
  const __m256i second = Field<M, Component::kY, Component::kCb, Component::kY, Component::kCr>(
      ShuffleWords<_MM_SHUFFLE(1, 0, 2, 0)>(x, x3z0));
  const __m256i third = Field<M, Component::kCr, Component::kY, Component::kCb, Component::kY>(
      ShuffleWords<_MM_SHUFFLE(1, 0, 2, 0)>(x, z));
  return _mm256_or_si256(_mm256_or_si256(first, _mm256_slli_epi32(second, 10)), _mm256_slli_epi32(third, 20));
}

template <RgbToYCbCrMatrix M>
RYX_AVX2 void FromBgraPackedLine(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count,
                                 bool sd) {
  size_t i = 0;
  for (; i + 14 <= count; i += 12) Store(packed + i / 3 * 2, PackedBlock<M, false>(bgra + 4 * i));
  if (i + 12 <= count) {
    Store(packed + i / 3 * 2, PackedBlock<M, true>(bgra + 4 * i));
    i += 12;
  }
  // The rest through the component line, whose last step may read past the converted pixels.
  if (i < count) {
    kScalarKernels.fromBgra(bgra + 4 * i, components + 2 * i, static_cast<uint32_t>(count - i), sd);
    kScalarKernels.pack(components + 2 * i, packed + i / 3 * 2, PackSteps(count) - static_cast<uint32_t>(i / 6),
                        false);
  }
}

RYX_AVX2 void FromBgraPacked(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count, bool sd) {
  if (sd) {
    FromBgraPackedLine<kSdToYCbCr>(bgra, components, packed, count, sd);
  } else {
    FromBgraPackedLine<kHdToYCbCr>(bgra, components, packed, count, sd);
  }
}

// ----- Packed lines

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

// The shuffle and the scale of two runs, one per lane.
struct UnpackPair {
  __m256i shuffle, scale;
};

RYX_AVX2 inline UnpackPair MakeUnpackPair(int first, int second) {
  return {LoadLanes(kUnpackRuns[first].shuffle.data(), kUnpackRuns[second].shuffle.data()),
          LoadLanes(kUnpackRuns[first].scale.data(), kUnpackRuns[second].scale.data())};
}

RYX_AVX2 inline __m256i UnpackTwoRuns(const uint32_t* first, const uint32_t* second, const UnpackPair& runs) {
  return _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(LoadLanes(first, second), runs.shuffle), runs.scale),
                           6);
}

RYX_AVX2 void Unpack(const uint32_t* packed, uint16_t* components, uint32_t words) {
  const UnpackPair runs01 = MakeUnpackPair(0, 1), runs20 = MakeUnpackPair(2, 0), runs12 = MakeUnpackPair(1, 2);
  size_t w = 0;
  for (; w + 16 <= words; w += 16) {
    const uint32_t* p = packed + w;
    uint16_t* o = components + 3 * w;
    Store(o, UnpackTwoRuns(p, p + 2, runs01));
    Store(o + 16, UnpackTwoRuns(p + 4, p + 8, runs20));
    Store(o + 32, UnpackTwoRuns(p + 10, p + 12, runs12));
  }
  if (w < words) kScalarKernels.unpack(packed + w, components + 3 * w, static_cast<uint32_t>(words - w));
}

// Packing 24 components into eight words, two words per lane and source vector: each lane takes six
// components (c0 .. c5) and brings (c0, c1) and (c3, c4) into the 32-bit slots of its two words and c2 and c5
// into the high halves of two more; then word = c0 + (c1 << 10) + (c2 << 20), exact and wrapping like the
// reference for components of any width. The second vector fills the other two slots of each lane.
constexpr int8_t kZero = -1;

// The byte indexes for the lane's six components starting at byte `at`, into slots `slot` and `slot` + 1.
struct PackControls {
  std::array<int8_t, 16> low, high;  // (c0 | c1 << 16) and c2 << 16 of each word
};

constexpr PackControls MakePackControls(int at, int slot) {
  PackControls c{};
  for (int i = 0; i < 16; ++i) c.low[i] = c.high[i] = kZero;
  for (int w = 0; w < 2; ++w) {
    const int first = at + 6 * w, out = 4 * (slot + w);
    for (int b = 0; b < 4; ++b) c.low[out + b] = static_cast<int8_t>(first + b);
    c.high[out + 2] = static_cast<int8_t>(first + 4);
    c.high[out + 3] = static_cast<int8_t>(first + 5);
  }
  return c;
}

// Words 0, 1 | 4, 5 from components 0 | 12, and words 2, 3 | 6, 7 from components 6 | 16 (read from 16 so
// that the block reads nothing past its 24 components; its six start at byte 4).
constexpr PackControls kPackFirst = MakePackControls(0, 0);
constexpr PackControls kPackSecondLow = MakePackControls(0, 2);
constexpr PackControls kPackSecondHigh = MakePackControls(4, 2);

template <bool kBigEndian>
RYX_AVX2 void PackIn(const uint16_t* components, uint32_t* packed, uint32_t steps) {
  const __m256i firstLow = LoadLanes(kPackFirst.low.data(), kPackFirst.low.data());
  const __m256i firstHigh = LoadLanes(kPackFirst.high.data(), kPackFirst.high.data());
  const __m256i secondLow = LoadLanes(kPackSecondLow.low.data(), kPackSecondHigh.low.data());
  const __m256i secondHigh = LoadLanes(kPackSecondLow.high.data(), kPackSecondHigh.high.data());
  const __m256i lowField = _mm256_set1_epi32(0xFFFF);
  const __m256i middleField = _mm256_set1_epi32(static_cast<int32_t>(0xFFFFFC00u));
  size_t s = 0;
  for (; s + 2 <= steps; s += 2) {
    const uint16_t* c = components + 12 * s;
    const __m256i first = LoadLanes(c, c + 12), second = LoadLanes(c + 6, c + 16);
    const __m256i pairs =
        _mm256_or_si256(_mm256_shuffle_epi8(first, firstLow), _mm256_shuffle_epi8(second, secondLow));
    const __m256i thirds =
        _mm256_or_si256(_mm256_shuffle_epi8(first, firstHigh), _mm256_shuffle_epi8(second, secondHigh));
    const __m256i words = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_and_si256(pairs, lowField), _mm256_and_si256(_mm256_srli_epi32(pairs, 6), middleField)),
        _mm256_slli_epi32(thirds, 4));
    Store(packed + 4 * s, kBigEndian ? _mm256_shuffle_epi8(_mm256_slli_epi32(words, 2), ReverseBytes()) : words);
  }
  if (s < steps) {
    kScalarKernels.pack(components + 12 * s, packed + 4 * s, static_cast<uint32_t>(steps - s), kBigEndian);
  }
}

RYX_AVX2 void Pack(const uint16_t* components, uint32_t* packed, uint32_t steps, bool bigEndian) {
  if (bigEndian) {
    PackIn<true>(components, packed, steps);
  } else {
    PackIn<false>(components, packed, steps);
  }
}

// ----- Bytes

// Thirty-two components to bytes in order; the mask keeps the byte a cast would for a component past 10 bits.
RYX_AVX2 inline __m256i ToBytes(const uint16_t* c) {
  const __m256i byte = _mm256_set1_epi16(0xFF);
  const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(_mm256_srli_epi16(Load(c), 2), byte),
                                             _mm256_and_si256(_mm256_srli_epi16(Load(c + 16), 2), byte));
  return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
}

RYX_AVX2 void To8Bit(const uint16_t* components, uint8_t* out, uint32_t pixels, bool yuy2) {
  size_t i = 0;
  const size_t n = size_t{pixels} * 2;
  if (yuy2) {
    const __m256i swapPairs = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                               7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    for (; i + 32 <= n; i += 32) Store(out + i, _mm256_shuffle_epi8(ToBytes(components + i), swapPairs));
  } else {
    for (; i + 32 <= n; i += 32) Store(out + i, ToBytes(components + i));
  }
  if (i < n) kScalarKernels.to8Bit(components + i, out + i, static_cast<uint32_t>((n - i) / 2), yuy2);
}

RYX_AVX2 void ByteSwap(uint32_t* words, uint32_t count) {
  const __m256i reverse = ReverseBytes();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Store(words + i, _mm256_shuffle_epi8(_mm256_slli_epi32(Load(words + i), 2), reverse));
  }
  if (i < count) kScalarKernels.byteSwap(words + i, static_cast<uint32_t>(count - i));
}

}  // namespace

const Kernels* Avx2Kernels() {
  static const Kernels kernels = {"avx2",   Unpack,         Pack,   ToPixels, ToRgb10, ToRgb10Words,
                                  FromBgra, FromBgraPacked, To8Bit, ByteSwap};
  return &kernels;
}

}  // namespace ryx::lineconv

#else

namespace ryx::lineconv {
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace ryx::lineconv

#endif
