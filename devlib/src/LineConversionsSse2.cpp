// SSE2 variants of the table's conversions. Exact 32-bit sums from 16-bit multiplies: a coefficient k is split
// into hi * 65536 + lo with lo a signed 16-bit value, and the hi part is a shift of the operand. That is exact
// while every component is 10-bit; a block holding a larger value goes to the scalar reference instead.
//
// The YCbCr to RGB blocks round by adding 0x8000 before the shift, without the reference's correction for
// negative sums: a negative sum rounds to 0 or below either way, and the clamp makes both 0.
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

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline bool AllTenBit(__m128i v) {
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFC00)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

// ----- YCbCr to RGB

// The second half of each luma pair, taken with the coefficient 16384: 2 brings the rounding's 0x8000 in, and
// for a kY past 16 bits, 4 (Y - 64) brings in the 65536 (Y - 64) its low half leaves out.
template <YCbCrToRgbMatrix M>
inline __m128i LumaPartner(__m128i y) {
  static_assert(Hi(M.kY) == 0 || Hi(M.kY) == 1);
  const __m128i two = _mm_set1_epi16(2);
  if constexpr (Hi(M.kY) == 0) return two;
  return _mm_add_epi16(_mm_slli_epi16(y, 2), two);
}

struct Rgb16 {
  __m128i b, g, r;  // 8 pixels in order, signed 16-bit, not yet clamped
};

// Four pixels: yy holds (Y - 64, LumaPartner) and cc (Cb - 512, Cr - 512) per pixel; the results are 32-bit.
template <YCbCrToRgbMatrix M>
inline void ToRgbQuarter(__m128i yy, __m128i cc, __m128i* b, __m128i* g, __m128i* r) {
  const __m128i yt = _mm_madd_epi16(yy, _mm_set1_epi32(PairWord(Lo(M.kY), 16384)));
  const __m128i cb16 = _mm_slli_epi32(cc, 16);
  const __m128i cr16 = _mm_and_si128(cc, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u)));
  __m128i vb = _mm_add_epi32(yt, _mm_madd_epi16(cc, _mm_set1_epi32(PairWord(Lo(M.kBb), 0))));
  __m128i vg = _mm_add_epi32(yt, _mm_madd_epi16(cc, _mm_set1_epi32(PairWord(Lo(M.kGb), Lo(M.kGr)))));
  __m128i vr = _mm_add_epi32(yt, _mm_madd_epi16(cc, _mm_set1_epi32(PairWord(0, Lo(M.kRr)))));
  vb = AddScaled<Hi(M.kBb)>(vb, cb16);
  vg = AddScaled<Hi(M.kGr)>(AddScaled<Hi(M.kGb)>(vg, cb16), cr16);
  vr = AddScaled<Hi(M.kRr)>(vr, cr16);
  *b = _mm_srai_epi32(vb, 16);
  *g = _mm_srai_epi32(vg, 16);
  *r = _mm_srai_epi32(vr, 16);
}

// Eight pixels from the component line at p (pairs 0-3); the chroma of the pair after them is read at p + 16
// unless the block ends the line, where pair 3 stands in for it. False, with nothing computed, when a value
// the block reads is not 10-bit.
template <YCbCrToRgbMatrix M, bool kLast>
inline bool ToRgbBlock(const uint16_t* p, Rgb16* out) {
  const __m128i lo = Load(p), hi = Load(p + 8);
  // The components one pair on: the next pair's chroma under each pair's own.
  const __m128i loNext = Load(p + 4);
  const __m128i hiNext = kLast ? _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 2, 3, 2)) : Load(p + 12);
  if (!AllTenBit(_mm_or_si128(_mm_or_si128(lo, hi), hiNext))) return false;
  const __m128i low = _mm_set1_epi32(0xFFFF);
  const __m128i y = _mm_sub_epi16(_mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16)), _mm_set1_epi16(64));
  const __m128i c = _mm_packs_epi32(_mm_and_si128(lo, low), _mm_and_si128(hi, low));  // (Cb, Cr) of pairs 0-3
  const __m128i cn = _mm_packs_epi32(_mm_and_si128(loNext, low), _mm_and_si128(hiNext, low));
  const __m128i offset = _mm_set1_epi16(512);
  const __m128i avg = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(c, cn), 1), offset);
  const __m128i own = _mm_sub_epi16(c, offset);
  const __m128i partner = LumaPartner<M>(y);
  __m128i b[2], g[2], r[2];
  // Even pixels take their pair's chroma, odd pixels the average.
  ToRgbQuarter<M>(_mm_unpacklo_epi16(y, partner), _mm_unpacklo_epi32(own, avg), &b[0], &g[0], &r[0]);
  ToRgbQuarter<M>(_mm_unpackhi_epi16(y, partner), _mm_unpackhi_epi32(own, avg), &b[1], &g[1], &r[1]);
  out->b = _mm_packs_epi32(b[0], b[1]);
  out->g = _mm_packs_epi32(g[0], g[1]);
  out->r = _mm_packs_epi32(r[0], r[1]);
  return true;
}

// 8-bit pixels in the given order: packus clamps to 0-255, and the byte and word interleaves place the four
// bytes (first, second) and (third, fourth) of every pixel.
template <PixelOrder kOrder>
inline void StorePixels(uint8_t* out, const Rgb16& px) {
  const __m128i zero = _mm_setzero_si128();
  __m128i first, second;  // bytes 0-1 and 2-3 of each pixel
  if constexpr (kOrder == PixelOrder::kBgra) {
    const __m128i p = _mm_packus_epi16(px.b, px.r), q = _mm_packus_epi16(px.g, zero);
    first = _mm_unpacklo_epi8(p, q);   // B G
    second = _mm_unpackhi_epi8(p, q);  // R 0
  } else if constexpr (kOrder == PixelOrder::kArgb) {
    const __m128i p = _mm_packus_epi16(px.g, zero), q = _mm_packus_epi16(px.b, px.r);
    first = _mm_unpackhi_epi8(p, q);   // 0 R
    second = _mm_unpacklo_epi8(p, q);  // G B
  } else {
    const __m128i p = _mm_packus_epi16(px.r, px.b), q = _mm_packus_epi16(px.g, zero);
    first = _mm_unpacklo_epi8(p, q);   // R G
    second = _mm_unpackhi_epi8(p, q);  // B 0
  }
  Store(out, _mm_unpacklo_epi16(first, second));
  Store(out + 16, _mm_unpackhi_epi16(first, second));
}

inline __m128i Clamp10(__m128i v) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(1023));
}

inline void StoreRgb10(uint16_t* out, const Rgb16& px) {
  const __m128i b = Clamp10(px.b), g = Clamp10(px.g), r = Clamp10(px.r);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bgLo = _mm_unpacklo_epi16(b, g), bgHi = _mm_unpackhi_epi16(b, g);
  const __m128i rLo = _mm_unpacklo_epi16(r, zero), rHi = _mm_unpackhi_epi16(r, zero);
  Store(out, _mm_unpacklo_epi32(bgLo, rLo));
  Store(out + 8, _mm_unpackhi_epi32(bgLo, rLo));
  Store(out + 16, _mm_unpacklo_epi32(bgHi, rHi));
  Store(out + 24, _mm_unpackhi_epi32(bgHi, rHi));
}

inline __m128i SwapBytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// One word per pixel, built as its low and high 16-bit halves.
template <bool kBigEndian>
inline void StoreRgb10Words(uint32_t* out, const Rgb16& px) {
  const __m128i b = Clamp10(px.b), g = Clamp10(px.g), r = Clamp10(px.r);
  __m128i low, high;
  if constexpr (kBigEndian) {
    // Word R << 22 | G << 12 | B << 2, its bytes most significant first.
    low = SwapBytes16(_mm_or_si128(_mm_slli_epi16(r, 6), _mm_srli_epi16(g, 4)));
    high = SwapBytes16(_mm_or_si128(_mm_slli_epi16(g, 12), _mm_slli_epi16(b, 2)));
  } else {
    // Word B << 20 | G << 10 | R.
    low = _mm_or_si128(r, _mm_slli_epi16(g, 10));
    high = _mm_or_si128(_mm_srli_epi16(g, 6), _mm_slli_epi16(b, 4));
  }
  Store(out, _mm_unpacklo_epi16(low, high));
  Store(out + 4, _mm_unpackhi_epi16(low, high));
}

// The line's blocks of eight pixels; the rest, and any block with a value past 10 bits, by the reference.
// The blocks run in a loop of their own that stops at a block it cannot take, so that no call inside it
// forces the constants out of their registers.
template <YCbCrToRgbMatrix M, typename Out, typename StoreBlock, typename Scalar>
inline void ToRgbLine(const uint16_t* components, Out* out, uint32_t begin, uint32_t end, uint32_t count,
                size_t perPixel, StoreBlock store, Scalar scalar) {
  constexpr size_t kBlock = 8;
  const size_t full = begin + (end - begin) / kBlock * kBlock;
  // Only a block ending the line lacks a pair after it.
  const bool endsLine = full == count && full > begin;
  const size_t plain = endsLine ? full - kBlock : full;
  size_t i = begin;
  while (i < plain) {
    for (; i < plain; i += kBlock) {
      Rgb16 px;
      if (!ToRgbBlock<M, false>(components + 2 * i, &px)) break;
      store(out + perPixel * (i - begin), px);
    }
    if (i < plain) {
      scalar(static_cast<uint32_t>(i), static_cast<uint32_t>(i + kBlock), out + perPixel * (i - begin));
      i += kBlock;
    }
  }
  if (endsLine) {
    Rgb16 px;
    if (ToRgbBlock<M, true>(components + 2 * i, &px)) {
      store(out + perPixel * (i - begin), px);
    } else {
      scalar(static_cast<uint32_t>(i), static_cast<uint32_t>(i + kBlock), out + perPixel * (i - begin));
    }
    i += kBlock;
  }
  if (i < end) scalar(static_cast<uint32_t>(i), end, out + perPixel * (i - begin));
}

template <YCbCrToRgbMatrix M, PixelOrder kOrder>
void ToPixelsWith(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  ToRgbLine<M>(components, out, begin, end, count, 4, [](uint8_t* o, const Rgb16& px) { StorePixels<kOrder>(o, px); }, [&](uint32_t b, uint32_t e, uint8_t* o) {
    kScalarKernels.toPixels(components, o, b, e, count, sd, kOrder);
  });
}

template <PixelOrder kOrder>
void ToPixelsIn(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  if (sd) {
    ToPixelsWith<kSd8, kOrder>(components, out, begin, end, count, sd);
  } else {
    ToPixelsWith<kHd8, kOrder>(components, out, begin, end, count, sd);
  }
}

void ToPixels(const uint16_t* components, uint8_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd,
              PixelOrder order) {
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
void ToRgb10With(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  ToRgbLine<M>(components, out, begin, end, count, 4, [](uint16_t* o, const Rgb16& px) { StoreRgb10(o, px); }, [&](uint32_t b, uint32_t e, uint16_t* o) {
    kScalarKernels.toRgb10(components, o, b, e, count, sd);
  });
}

void ToRgb10(const uint16_t* components, uint16_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd) {
  if (sd) {
    ToRgb10With<kSd10>(components, out, begin, end, count, sd);
  } else {
    ToRgb10With<kHd10>(components, out, begin, end, count, sd);
  }
}

template <YCbCrToRgbMatrix M, bool kBigEndian>
void ToRgb10WordsWith(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end, uint32_t count,
                      bool sd) {
  ToRgbLine<M>(components, out, begin, end, count, 1,
               [](uint32_t* o, const Rgb16& px) { StoreRgb10Words<kBigEndian>(o, px); },
               [&](uint32_t b, uint32_t e, uint32_t* o) {
                 kScalarKernels.toRgb10Words(components, o, b, e, count, sd, kBigEndian);
               });
}

void ToRgb10Words(const uint16_t* components, uint32_t* out, uint32_t begin, uint32_t end, uint32_t count, bool sd,
                  bool bigEndian) {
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
inline __m128i RgbSum(__m128i br, __m128i gg) {
  constexpr int32_t kG0 = kG / 2, kG1 = kG - kG / 2;
  return _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(PairWord(kB, kR))),
                       _mm_madd_epi16(gg, _mm_set1_epi32(PairWord(kG0, kG1))));
}

// Four pixels to Cb0 Y0 Cr0 Y1 Cb2 Y2 Cr2 Y3. Chroma is computed for the even pixels only: their B, G, R are
// spread over both lanes of their pair, the first lane taking the Cb coefficients and the second the Cr ones.
// The offsets ride in the sums: (s >> 14) + k equals (s + (k << 14)) >> 14. From 8-bit pixels Cb and Cr come
// out 64-959 before the reference's 10-bit mask, which therefore changes nothing.
template <RgbToYCbCrMatrix M>
inline __m128i FromBgraBlock(__m128i px) {
  const __m128i br = _mm_and_si128(px, _mm_set1_epi32(0x00FF00FF));
  const __m128i g = _mm_and_si128(_mm_srli_epi32(px, 8), _mm_set1_epi32(0xFF));
  const __m128i gg = _mm_or_si128(g, _mm_slli_epi32(g, 16));
  const __m128i y = _mm_srai_epi32(_mm_add_epi32(RgbSum<M.yB, M.yG, M.yR>(br, gg), _mm_set1_epi32(64 << 14)), 14);
  const __m128i brEven = _mm_shuffle_epi32(br, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i gEven = _mm_shuffle_epi32(g, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i chromaBR = _mm_set_epi32(PairWord(M.crB, M.crR), PairWord(M.cbB, M.cbR), PairWord(M.crB, M.crR),
                                         PairWord(M.cbB, M.cbR));
  const __m128i chromaG = _mm_set_epi32(M.crG & 0xFFFF, M.cbG & 0xFFFF, M.crG & 0xFFFF, M.cbG & 0xFFFF);
  __m128i chroma = _mm_add_epi32(_mm_madd_epi16(brEven, chromaBR), _mm_madd_epi16(gEven, chromaG));
  chroma = _mm_srai_epi32(_mm_add_epi32(chroma, _mm_set1_epi32(512 << 14)), 14);
  return _mm_or_si128(chroma, _mm_slli_epi32(y, 16));
}

template <RgbToYCbCrMatrix M>
void FromBgraLine(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) Store(out + 2 * i, FromBgraBlock<M>(Load(bgra + 4 * i)));
  if (i < count) kScalarKernels.fromBgra(bgra + 4 * i, out + 2 * i, static_cast<uint32_t>(count - i), sd);
}

void FromBgra(const uint8_t* bgra, uint16_t* out, uint32_t count, bool sd) {
  if (sd) {
    FromBgraLine<kSdToYCbCr>(bgra, out, count, sd);
  } else {
    FromBgraLine<kHdToYCbCr>(bgra, out, count, sd);
  }
}

// ----- Packed lines and bytes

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
    const __m128i w0 = Load(packed + w);
    const __m128i w1 = Load(packed + w + 4);
    const __m128i p0 = UnpackTwoWords(w0), p1 = UnpackTwoWords(_mm_srli_si128(w0, 8));
    const __m128i p2 = UnpackTwoWords(w1), p3 = UnpackTwoWords(_mm_srli_si128(w1, 8));
    uint16_t* o = components + 3 * w;
    Store(o, _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
    Store(o + 8, _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
    Store(o + 16, _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
  }
  if (w < words) kScalarKernels.unpack(packed + w, components + 3 * w, static_cast<uint32_t>(words - w));
}

// Sixteen components to bytes; the mask keeps the byte a cast would for a component past 10 bits.
inline __m128i ToBytes(const uint16_t* c) {
  const __m128i byte = _mm_set1_epi16(0xFF);
  return _mm_packus_epi16(_mm_and_si128(_mm_srli_epi16(Load(c), 2), byte),
                          _mm_and_si128(_mm_srli_epi16(Load(c + 8), 2), byte));
}

void To8Bit(const uint16_t* components, uint8_t* out, uint32_t pixels, bool yuy2) {
  size_t i = 0;
  const size_t n = size_t{pixels} * 2;
  if (yuy2) {
    for (; i + 16 <= n; i += 16) Store(out + i, SwapBytes16(ToBytes(components + i)));
  } else {
    for (; i + 16 <= n; i += 16) Store(out + i, ToBytes(components + i));
  }
  if (i < n) kScalarKernels.to8Bit(components + i, out + i, static_cast<uint32_t>((n - i) / 2), yuy2);
}

void ByteSwap(uint32_t* words, uint32_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i swapped = SwapBytes16(_mm_slli_epi32(Load(words + i), 2));
    Store(words + i, _mm_shufflehi_epi16(_mm_shufflelo_epi16(swapped, 0xB1), 0xB1));
  }
  if (i < count) kScalarKernels.byteSwap(words + i, static_cast<uint32_t>(count - i));
}

void FromBgraPacked(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count, bool sd) {
  FromBgra(bgra, components, count, sd);
  kScalarKernels.pack(components, packed, PackSteps(count), false);
}

// The twelve-to-four packing has no cheap SSE2 shuffle; the scalar loop is as fast.
void Pack(const uint16_t* components, uint32_t* packed, uint32_t steps, bool bigEndian) {
  kScalarKernels.pack(components, packed, steps, false);
  if (bigEndian) ByteSwap(packed, steps * 4);
}

}  // namespace

const Kernels* Sse2Kernels() {
  static const Kernels kernels = {"sse2",   Unpack,         Pack,   ToPixels, ToRgb10, ToRgb10Words,
                                  FromBgra, FromBgraPacked, To8Bit, ByteSwap};
  return &kernels;
}

}  // namespace ryx::lineconv

#else

namespace ryx::lineconv {
const Kernels* Sse2Kernels() { return nullptr; }
}  // namespace ryx::lineconv

#endif
