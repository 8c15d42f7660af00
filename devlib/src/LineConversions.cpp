/*
 * Wraps line conversions around a set of kernels chosen once per process: SupportedList probes the
 * CPU and lists the AVX2, SSE2 and scalar sets in order of preference, and ActiveKernels binds to
 * the first. The exported functions either forward to the active set or run plain loops for byte
 * reorderings and fills. WriteLine picks the kernel call for each frame buffer format. Component
 * lines hold Cb, Y, Cr, Y per pixel pair, four uint16 values per pair.
 */
#include "devlib/LineConversions.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "LineConversionsKernels.h"

namespace ryx::lineconv {
namespace {

// Up to three kernel sets, best first; size counts the filled entries.
struct Supported {
  std::array<const Kernels*, 3> list{};
  size_t size = 0;
};

const Supported& SupportedList() {
  // Built once on first use; the scalar set is appended last without condition, so the list is
  // never empty and front() in ActiveKernels always has an entry.
  static const Supported supported = [] {
    Supported s;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The AVX2 set is listed only when it was built in, so its pointer is not null, and the CPU
    // reports AVX2.
    if (const Kernels* k = Avx2Kernels(); k && __builtin_cpu_supports("avx2")) s.list[s.size++] = k;
    if (const Kernels* k = Sse2Kernels(); k && __builtin_cpu_supports("sse2")) s.list[s.size++] = k;
#endif
    s.list[s.size++] = &kScalarKernels;
    return s;
  }();
  return supported;
}

}  // namespace

std::span<const Kernels* const> SupportedKernels() {
  const Supported& s = SupportedList();
  return {s.list.data(), s.size};
}

const Kernels& ActiveKernels() {
  static const Kernels& active = *SupportedKernels().front();
  return active;
}

}  // namespace ryx::lineconv

using ryx::lineconv::ActiveKernels;

void Unpack10BitYCbCrLine(const uint32_t* packed, uint16_t* components, uint32_t pixels) {
  // Three components fill a word and each pixel has two, so a line needs ceil(2 pixels / 3) words:
  // 1920 pixels give 1280, 5 pixels give 12 / 3 = 4.
  const uint64_t words = (uint64_t{pixels} * 2 + 2) / 3;
  ActiveKernels().unpack(packed, components, static_cast<uint32_t>(words));
}

void Pack10BitYCbCrLine(const uint16_t* components, uint32_t* packed, uint32_t pixels) {
  ActiveKernels().pack(components, packed, ryx::lineconv::PackSteps(pixels), false);
}

void ByteSwap10BitYCbCrLine(uint32_t* words, uint32_t wordCount) { ActiveKernels().byteSwap(words, wordCount); }

void ApplySignalMask(uint16_t* components, uint32_t mask, uint32_t pixels) {
  const uint32_t m = mask & 0xFFFF;
  // Only the low 16 bits count. Bits 1, 2 and 4 keep Y, Cb and Cr, so 7 or more keeps everything
  // and returns; a dropped Y becomes 64 and a dropped chroma 512.
  if (m >= 7) return;
  const bool keepY = m & 1, keepCb = m & 2, keepCr = m & 4;
  // An odd count rounds up to a whole pair: 5 pixels make 3 groups.
  const size_t groups = (size_t{pixels} + 1) / 2;
  for (size_t g = 0; g < groups; ++g) {
    uint16_t* c = components + 4 * g;
    if (!keepCb) c[0] = 512;
    if (!keepY) c[1] = c[3] = 64;
    if (!keepCr) c[2] = 512;
  }
}

void MakeBlackLine(uint16_t* components, uint32_t pixels) {
  // Only the low 16 bits of the count are used; every even slot becomes chroma 512 and every odd
  // slot luma 64.
  const size_t n = pixels & 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    components[2 * i] = 512;
    components[2 * i + 1] = 64;
  }
}

void MakeBorderLine(uint16_t* components, uint16_t y, uint16_t cb, uint16_t cr, uint32_t pixels) {
  const size_t groups = (size_t{pixels} + 1) / 2;
  for (size_t g = 0; g < groups; ++g) {
    uint16_t* c = components + 4 * g;
    c[0] = cb;
    c[1] = y;
    c[2] = cr;
    c[3] = y;
  }
}

int32_t RoundFixed16(int32_t value) { return ryx::lineconv::RoundFixed16Exact(value); }

void ConvertLineRGBAToYCbCr(const uint8_t* bgra, uint16_t* components, uint32_t count, uint32_t start, bool sd) {
  // Output starts at the pair holding start, as start & ~1 clears its low bit: start 5 writes from
  // component 8, the pair of pixels 4 and 5.
  ActiveKernels().fromBgra(bgra, components + 2 * size_t{start & ~1u}, count, sd);
}

void ConvertLineRGBAToPacked10Bit(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count,
                                  bool sd) {
  ActiveKernels().fromBgraPacked(bgra, components, packed, count, sd);
}

void ConvertLineYCbCrToRGBA(const uint16_t* components, uint8_t* bgra, uint32_t count, bool sd) {
  ActiveKernels().toPixels(components, bgra, 0, count, count, sd, ryx::lineconv::PixelOrder::kBgra);
}

void ConvertLineYCbCrToRGB10(const uint16_t* components, uint16_t* rgb10, uint32_t count, bool sd) {
  ActiveKernels().toRgb10(components, rgb10, 0, count, count, sd);
}

void ConvertPixelYCbCrToRGBA(const YCbCrPixel& pixel, uint8_t out[4]) {
  // Single pixels always use the HD matrices.
  ryx::lineconv::YCbCrPixelToRgb<255>(ryx::lineconv::kHd8, pixel.y, pixel.cb, pixel.cr, out);
  out[3] = static_cast<uint8_t>(pixel.alpha);
}

void ConvertPixelYCbCrToRGB10(const YCbCrPixel& pixel, uint16_t out[4]) {
  ryx::lineconv::YCbCrPixelToRgb<1023>(ryx::lineconv::kHd10, pixel.y, pixel.cb, pixel.cr, out);
  out[3] = pixel.alpha;
}

void ConvertLine10To8Bit(const uint16_t* components, uint8_t* bytes, uint32_t pixels) {
  ActiveKernels().to8Bit(components, bytes, pixels, false);
}

void ConvertLineToYUY2(uint8_t* bytes, uint32_t pixels) {
  // Swapping the bytes within each 16-bit position turns every Cb Y Cr Y group into Y Cb Y Cr.
  for (size_t i = 0; i < size_t{pixels} * 2; i += 4) {
    std::swap(bytes[i], bytes[i + 1]);
    std::swap(bytes[i + 2], bytes[i + 3]);
  }
}

void ConvertLineBGRAToARGB(uint8_t* pixels, uint32_t count) {
  // Reversing each pixel's four bytes turns B G R A into A R G B.
  for (size_t i = 0; i < count; ++i) std::reverse(pixels + 4 * i, pixels + 4 * i + 4);
}

void ConvertLineBGRAToRGBA(uint8_t* pixels, uint32_t count) {
  // Swapping bytes 0 and 2 turns B G R A into R G B A.
  for (size_t i = 0; i < count; ++i) std::swap(pixels[4 * i], pixels[4 * i + 2]);
}

namespace {

// Reads pixel i's B, G, R before word i is stored over bytes 4i to 4i + 3, which only pixels up to i occupied.
template <typename Word>
void PackRgb10InPlace(uint16_t* rgb10, uint32_t pixels, Word word) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(rgb10);
  // Pixel i is read from bytes 8i to 8i + 5: pixel 3 comes from bytes 24-29 and its word lands on
  // bytes 12-15, which only pixel 1 held.
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t* p = rgb10 + 4 * i;
    const uint32_t b = p[0], g = p[1], r = p[2];
    const uint32_t w = word(b, g, r);
    std::memcpy(bytes + 4 * i, &w, 4);
  }
}

uint32_t ToBigEndian(uint32_t w) {
  uint32_t out;
  const uint8_t bytes[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                            static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
  std::memcpy(&out, bytes, 4);
  return out;
}

uint32_t ToLittleEndian(uint32_t w) {
  uint32_t out;
  const uint8_t bytes[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                            static_cast<uint8_t>(w >> 24)};
  std::memcpy(&out, bytes, 4);
  return out;
}

}  // namespace

void Pack10BitRGBLine(uint16_t* rgb10, uint32_t pixels) {
  PackRgb10InPlace(rgb10, pixels,
                   [](uint32_t b, uint32_t g, uint32_t r) { return ToLittleEndian((b << 20) + (g << 10) + r); });
}

void Pack10BitRGBLineBigEndian(uint16_t* rgb10, uint32_t pixels) {
  // Word R << 22 | G << 12 | B << 2 with the low two bits zero, stored high byte first.
  PackRgb10InPlace(rgb10, pixels,
                   [](uint32_t b, uint32_t g, uint32_t r) { return ToBigEndian(((r << 20) + (g << 10) + b) << 2); });
}

namespace ryx::lineconv {

void WriteLine(const Kernels& k, const uint16_t* components, void* line, FrameBufferFormat format, uint32_t pixels,
               uint32_t words, bool sd) {
  uint8_t* bytes = static_cast<uint8_t*>(line);
  switch (format) {
    case kFbf10BitYCbCr:
      k.pack(components, static_cast<uint32_t*>(line), PackSteps(pixels), false);
      return;
    case kFbf10BitYCbCrBigEndian: {
      // The swap covers the geometry's words, which may run past the packed ones.
      const uint32_t packedWords = PackSteps(pixels) * 4;
      // With room for all packed words, pack writes them big-endian itself and only the extra
      // words are swapped afterwards; otherwise pack writes them plain and the first words words
      // are swapped in place.
      k.pack(components, static_cast<uint32_t*>(line), PackSteps(pixels), words >= packedWords);
      if (words >= packedWords) {
        k.byteSwap(static_cast<uint32_t*>(line) + packedWords, words - packedWords);
      } else {
        k.byteSwap(static_cast<uint32_t*>(line), words);
      }
      return;
    }
    case kFbf8BitYCbCr:
    case kFbfDVCPro:
    case kFbfQRez:
    case kFbfHDV:
      // The reduced formats share the 8-bit YCbCr byte layout; YUY2 differs only by the flag that
      // swaps byte pairs.
      k.to8Bit(components, bytes, pixels, false);
      return;
    case kFbf8BitYUY2:
      k.to8Bit(components, bytes, pixels, true);
      return;
    case kFbf8BitBGRA:
      k.toPixels(components, bytes, 0, pixels, pixels, sd, PixelOrder::kBgra);
      return;
    case kFbf8BitARGB:
      k.toPixels(components, bytes, 0, pixels, pixels, sd, PixelOrder::kArgb);
      return;
    case kFbf8BitRGBA:
      k.toPixels(components, bytes, 0, pixels, pixels, sd, PixelOrder::kRgba);
      return;
    case kFbf10BitRGB:
    case kFbf10BitRGBBigEndian:
      // The words straight from the components: no 10-bit RGB line in between, so the line needs no more room
      // than its four bytes per pixel.
      k.toRgb10Words(components, static_cast<uint32_t*>(line), 0, pixels, pixels, sd,
                     format == kFbf10BitRGBBigEndian);
      return;
    // Any other format leaves the line as it was.
    default:
      return;
  }
}

}  // namespace ryx::lineconv

void WriteFrameBufferLine(const uint16_t* components, void* line, FrameBufferFormat format, uint32_t pixels,
                          uint32_t words, bool sd) {
  ryx::lineconv::WriteLine(ActiveKernels(), components, line, format, pixels, words, sd);
}
