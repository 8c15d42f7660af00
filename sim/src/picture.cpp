// Synthetic input pictures: eight 75% colour bars, and in lines 8-15 a row of 48 blocks of 8 pixels,
// white for 1 and black for 0: an 8-bit tag (0xB0 | input), the 32-bit frame counter and an 8-bit check,
// most significant bit first, starting at pixel 16.
#include "ryx/sim/picture.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ryx/byteorder.h"

namespace ryx::sim {
namespace {

constexpr uint32_t kBurnTop = 8;
constexpr uint32_t kBurnLines = 8;
constexpr uint32_t kBurnLeft = 16;
constexpr uint32_t kBlockWidth = 8;
constexpr int kBurnBits = 48;

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
constexpr Rgb kWhite = {255, 255, 255};
constexpr Rgb kBlack = {0, 0, 0};

struct Ycc {
  uint16_t y, cb, cr;
};

// Studio-range 10-bit components; SD (525/625) uses the BT.601 weights, the rest BT.709.
Ycc ToYcc(Rgb c, bool sd) {
  // For the HD 75% white bar, y = 191/255 = 0.749, so Y = lround(64 + 876 * 0.749) = 720, and Cb =
  // Cr = 512.
  const double kr = sd ? 0.299 : 0.2126, kb = sd ? 0.114 : 0.0722, kg = 1 - kr - kb;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = kr * r + kg * g + kb * b;
  return {static_cast<uint16_t>(std::lround(64 + 876 * y)),
          static_cast<uint16_t>(std::lround(512 + 896 * (b - y) / (2 * (1 - kb)))),
          static_cast<uint16_t>(std::lround(512 + 896 * (r - y) / (2 * (1 - kr))))};
}

// Rounds 0-255 onto 0-1023: 255 gives 1023, and 191 gives (195393 + 127) / 255 = 766.
uint16_t To10(uint8_t v) { return static_cast<uint16_t>((v * 1023 + 127) / 255); }

uint8_t BurnCheck(uint8_t tag, uint32_t counter) {
  // XOR of the tag, the counter's four bytes and 0x5A, kept to 8 bits.
  return static_cast<uint8_t>(tag ^ counter ^ (counter >> 8) ^ (counter >> 16) ^ (counter >> 24) ^ 0x5A);
}

uint64_t BurnBits(const BurnIn& b) {
  const uint8_t tag = static_cast<uint8_t>(0xB0 | (b.input & 0xF));
  // The tag sits in bits 40-47, the counter in 8-39 and the check in 0-7; input 1 gives tag 0xB1.
  return (uint64_t{tag} << 40) | (uint64_t{b.counter} << 8) | BurnCheck(tag, b.counter);
}

bool IsSd(uint32_t standard) { return standard == 2 || standard == 3; }

uint8_t KeyOfColour(Rgb c, bool sd) {
  const double kr = sd ? 0.299 : 0.2126, kb = sd ? 0.114 : 0.0722, kg = 1 - kr - kb;
  // The weights sum to 1, so greys keep their level: white keys 255, and the 191 bar keys 191.
  return static_cast<uint8_t>(std::lround(kr * c.r + kg * c.g + kb * c.b));
}

// Renders line y of the picture into out (words x 4 bytes); `key`: channel 1's key capture, with the burn-in
// of input 2's picture when there is one.
void RenderLine(uint32_t standard, uint32_t fmt, const FrameGeometryCell& geo, uint32_t y, const BurnIn* burn,
                uint8_t* out, const KeyFill& key = {}, const BurnIn* key_burn = nullptr) {
  const uint32_t w = geo.pixels;
  const bool sd = IsSd(standard);
  const bool burn_line = y >= kBurnTop && y < kBurnTop + kBurnLines;
  // Colours 0-7 are the bars, 8 white and 9 black; converted once per line, not per pixel.
  Rgb rgb[10];
  Ycc ycc[10];
  uint8_t keys[10];
  for (int i = 0; i < 10; ++i) {
    rgb[i] = i < 8 ? kBars[i] : i == 8 ? kWhite : kBlack;
    ycc[i] = ToYcc(rgb[i], sd);
    keys[i] = KeyOfColour(rgb[i], sd);
  }
  const uint64_t bits = burn ? BurnBits(*burn) : 0, key_bits = key_burn ? BurnBits(*key_burn) : 0;
  // The colour index of pixel x of a picture with burn-in bits `b` (`burnt` false: the bars line).
  auto index_of = [&](bool burnt, uint64_t b, uint32_t x) -> int {
    if (burnt && burn_line && x >= kBurnLeft && x < kBurnLeft + kBurnBits * kBlockWidth) {
      int bit = static_cast<int>((x - kBurnLeft) / kBlockWidth);
      // Block 0 takes bit 47, so the tag comes first; set bits are white and clear ones black.
      return (b >> (kBurnBits - 1 - bit)) & 1 ? 8 : 9;
    }
    // Bars are eighths of the width: with 1920 pixels, x = 240 gives bar 1.
    return static_cast<int>(x * 8 / w);
  };
  auto index = [&](uint32_t x) { return index_of(burn != nullptr, bits, x); };
  auto colour = [&](uint32_t x) { return rgb[index(x)]; };
  // The fourth byte of a 32-bit pixel: 0xFF, or the key of channel 1's key capture.
  auto fourth = [&](uint32_t x) -> uint8_t {
    // With no capture the byte is opaque 0xFF; with capture but no input 2 picture it is 0;
    // otherwise it is input 2's key at the same x, burn-in included.
    if (!key.capture) return 0xFF;
    return key.input2 ? keys[index_of(key_burn != nullptr, key_bits, x)] : 0;
  };
  auto luma = [&](uint32_t x) { return ycc[index(x)]; };
  memset(out, 0, geo.words * 4);
  switch (fmt) {
    case 0:
    case 8: {
      // Components Cb Y Cr Y, three per little-endian word; chroma from the even pixel.
      uint32_t word = 0;
      int slot = 0;
      uint32_t index = 0;
      // Fills 10-bit slots from bit 0 up; a pair's four components straddle words, so 1920 pixels
      // make 3840 components in 1280 words.
      auto put = [&](uint16_t c) {
        word |= uint32_t{c} << (10 * slot);
        if (++slot == 3) {
          if (fmt == 8) {
            StoreBe32(out + 4 * index, word << 2);
          } else {
            StoreLe32(out + 4 * index, word);
          }
          ++index;
          word = 0;
          slot = 0;
        }
      };
      for (uint32_t x = 0; x < w; x += 2) {
        Ycc a = luma(x), b = luma(x + 1);
        put(a.cb);
        put(a.y);
        put(a.cr);
        put(b.y);
      }
      while (slot != 0) put(0);
      break;
    }
    case 1:
    case 5:
    case 9:
    case 10:
    case 11:
      for (uint32_t x = 0; x < w; x += 2) {
        Ycc a = luma(x), b = luma(x + 1);
        uint8_t* p = out + 2 * x;
        uint8_t cb = static_cast<uint8_t>(a.cb >> 2), y0 = static_cast<uint8_t>(a.y >> 2);
        uint8_t cr = static_cast<uint8_t>(a.cr >> 2), y1 = static_cast<uint8_t>(b.y >> 2);
        // Keeps each 10-bit component's top 8 bits; format 5 orders the bytes Y Cb Y Cr, the rest
        // Cb Y Cr Y.
        if (fmt == 5) {
          p[0] = y0, p[1] = cb, p[2] = y1, p[3] = cr;
        } else {
          p[0] = cb, p[1] = y0, p[2] = cr, p[3] = y1;
        }
      }
      break;
    case 2:
    case 3:
    case 6:
      for (uint32_t x = 0; x < w; ++x) {
        Rgb c = colour(x);
        uint8_t* p = out + 4 * x;
        const uint8_t a = fourth(x);
        if (fmt == 2) p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = a;
        if (fmt == 3) p[0] = a, p[1] = c.r, p[2] = c.g, p[3] = c.b;
        if (fmt == 6) p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = a;
      }
      break;
    case 4:
    case 7:
      for (uint32_t x = 0; x < w; ++x) {
        Rgb c = colour(x);
        uint32_t r = To10(c.r), g = To10(c.g), b = To10(c.b);
        // Format 4 is little-endian with R in bits 0-9; format 7 is big-endian with R highest, and
        // all three components are moved up to bits 2-31.
        if (fmt == 4) {
          StoreLe32(out + 4 * x, (b << 20) | (g << 10) | r);
        } else {
          StoreBe32(out + 4 * x, ((r << 20) | (g << 10) | b) << 2);
        }
      }
      break;
    default:
      break;
  }
}

// Brightness of pixel x in a line, as 0-1023 (luma for YCbCr formats, green for RGB ones).
uint32_t Brightness(uint32_t fmt, const uint8_t* line, uint32_t x) {
  switch (fmt) {
    case 0:
    case 8: {
      const uint32_t c = 2 * x + 1;  // the pixel's Y component
      // Pairs run Cb Y0 Cr Y1, so pixel x's Y is component 2x + 1: pixel 1 is component 3, slot 0
      // of word 1; format 8 is shifted back down by 2.
      uint32_t word = fmt == 0 ? LoadLe32(line + 4 * (c / 3)) : LoadBe32(line + 4 * (c / 3)) >> 2;
      return (word >> (10 * (c % 3))) & 0x3FF;
    }
    case 1:
    case 9:
    case 10:
    case 11:
      // 8-bit samples are shifted up by 2 into the 0-1023 range.
      return line[2 * x + 1] << 2;
    case 5:
      return line[2 * x] << 2;
    case 2:
    case 6:
      // Green is byte 1 in formats 2 and 6, and byte 2 in format 3.
      return line[4 * x + 1] << 2;
    case 3:
      return line[4 * x + 2] << 2;
    case 4:
      return (LoadLe32(line + 4 * x) >> 10) & 0x3FF;
    case 7:
      // Green sits at bits 10-19 before format 7's shift by 2, so at bits 12-21 after it.
      return (LoadBe32(line + 4 * x) >> 12) & 0x3FF;
    default:
      return 0;
  }
}

}  // namespace

FrameGeometryCell FrameBufferGeometry(uint32_t standard, uint32_t fmt) {
  // Unknown pairs give an all-zero cell, which callers take as unsupported; standard 4 shares row
  // 0.
  if (standard > 5 || fmt > 11) return {0, 0, 0};
  if (standard == 4) standard = 0;
  // Columns: format 0, 1, 2/3/4/6/7, 5, 8, 9, 10, 11.
  static constexpr FrameGeometryCell kTable[6][8] = {
      {{1080, 1920, 1280}, {1080, 1920, 960}, {1080, 1920, 1920}, {1080, 1920, 960},
       {1080, 1920, 1280}, {1080, 1280, 640}, {540, 960, 480}, {1080, 1440, 720}},
      {{720, 1280, 864}, {720, 1280, 640}, {720, 1280, 1280}, {720, 1280, 640},
       {720, 1280, 864}, {720, 960, 480}, {360, 640, 320}, {720, 960, 480}},
      {{486, 720, 480}, {486, 720, 360}, {486, 720, 720}, {486, 720, 360}, {486, 720, 480}, {}, {}, {}},
      {{576, 720, 480}, {576, 720, 360}, {576, 720, 720}, {576, 720, 360}, {576, 720, 480}, {}, {}, {}},
      {},
      {{1588, 2048, 1376}, {1588, 2048, 1024}, {1588, 2048, 2048}, {1588, 2048, 1024},
       {1588, 2048, 1376}, {}, {}, {}},
  };
  // Formats 2, 3, 4, 6 and 7 share a column, as each uses one word per pixel; empty cells give
  // zero lines.
  static constexpr int kColumn[12] = {0, 1, 2, 2, 2, 3, 2, 2, 4, 5, 6, 7};
  return kTable[standard][kColumn[fmt]];
}

uint8_t KeyOf(uint8_t r, uint8_t g, uint8_t b, uint32_t standard) { return KeyOfColour({r, g, b}, IsSd(standard)); }

size_t PictureSize(uint32_t standard, uint32_t fb_format) {
  FrameGeometryCell g = FrameBufferGeometry(standard, fb_format);
  return size_t{g.lines} * g.words * 4;
}

bool RenderPicture(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, uint8_t* dst, size_t size,
                   const KeyFill& key) {
  FrameGeometryCell g = FrameBufferGeometry(standard, fb_format);
  const size_t stride = size_t{g.words} * 4;
  // Nothing is written for an unsupported pair or for a dst shorter than a whole picture.
  if (g.lines == 0 || size < stride * g.lines) return false;
  const BurnIn* key_burn = key.input2 ? &*key.input2 : nullptr;
  // Bars are the same on every line: render one and copy it, then the pattern lines.
  RenderLine(standard, fb_format, g, 0, nullptr, dst, key);
  for (uint32_t y = 1; y < g.lines; ++y) memcpy(dst + y * stride, dst, stride);
  for (uint32_t y = kBurnTop; y < kBurnTop + kBurnLines; ++y) {
    RenderLine(standard, fb_format, g, y, &burn_in, dst + y * stride, key, key_burn);
  }
  return true;
}

std::optional<BurnIn> DecodeBurnIn(const uint8_t* frame, size_t size, uint32_t standard, uint32_t fb_format) {
  FrameGeometryCell g = FrameBufferGeometry(standard, fb_format);
  const size_t stride = size_t{g.words} * 4;
  if (g.lines < kBurnTop + kBurnLines || size < stride * (kBurnTop + kBurnLines)) return std::nullopt;
  const uint8_t* line = frame + stride * (kBurnTop + kBurnLines / 2);
  uint64_t bits = 0;
  for (int i = 0; i < kBurnBits; ++i) {
    uint32_t v = Brightness(fb_format, line, kBurnLeft + kBlockWidth * i + kBlockWidth / 2);
    // Half of 1023 separates white's Y of 940, or a key of 255 (1020), from black's Y of 64, or a
    // key of 0.
    bits = (bits << 1) | (v >= 512 ? 1 : 0);
  }
  const uint8_t tag = static_cast<uint8_t>(bits >> 40);
  const uint32_t counter = static_cast<uint32_t>(bits >> 8);
  // A wrong tag nibble or check gives nullopt, so plain bars yield no counter.
  if ((tag & 0xF0) != 0xB0 || static_cast<uint8_t>(bits) != BurnCheck(tag, counter)) return std::nullopt;
  return BurnIn{static_cast<uint32_t>(tag & 0xF), counter};
}

// Rebuilds the BGRA picture that a keyed capture should match: input 1's burn-in comes from the
// colours and input 2's from the fourth bytes, then a fresh picture is rendered with input 2's
// key. Returns nullopt unless both decode as inputs 1 and 2.
std::optional<std::vector<uint8_t>> KeyedPictureLike(const uint8_t* picture, size_t size, uint32_t standard) {
  constexpr uint32_t kBgra = 2;
  std::vector<uint8_t> key(size);
  // Copying the fourth byte into all four makes a grey picture whose byte 1, which the BGRA decode
  // reads, is the key.
  for (size_t i = 0; i + 3 < size; i += 4) key[i] = key[i + 1] = key[i + 2] = key[i + 3] = picture[i + 3];
  const auto input1 = DecodeBurnIn(picture, size, standard, kBgra);
  const auto input2 = DecodeBurnIn(key.data(), key.size(), standard, kBgra);
  if (!input1 || !input2 || input1->input != 1 || input2->input != 2) return std::nullopt;
  std::vector<uint8_t> out(PictureSize(standard, kBgra));
  if (!RenderPicture(standard, kBgra, *input1, out.data(), out.size(), KeyFill{true, *input2})) return std::nullopt;
  return out;
}

uint64_t PictureHash(const uint8_t* data, size_t size) {
  // A 64-bit FNV-style hash with the size folded into the start value; words are read in host byte
  // order, whatever their alignment.
  uint64_t h = 0xCBF29CE484222325ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    memcpy(&w, data + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

void Rp188TimeCode(uint64_t frame, uint32_t fps, uint32_t* low, uint32_t* high) {
  if (fps == 0) fps = 30;
  const uint32_t ff = static_cast<uint32_t>(frame % fps);
  const uint64_t seconds = frame / fps;
  // Units and tens fill successive bytes: frame 1234 at 30 fps is 41 s plus 4 frames, so low =
  // 0x04010004 and high = 0; hours wrap at 24.
  const uint32_t ss = static_cast<uint32_t>(seconds % 60), mm = static_cast<uint32_t>(seconds / 60 % 60),
                 hh = static_cast<uint32_t>(seconds / 3600 % 24);
  *low = (ff % 10) | (ff / 10) << 8 | (ss % 10) << 16 | (ss / 10) << 24;
  *high = (mm % 10) | (mm / 10) << 8 | (hh % 10) << 16 | (hh / 10) << 24;
}

void Rp188UserBits(uint32_t bits, uint32_t* low, uint32_t* high) {
  // Group g goes to bits 4-7 of byte g % 4, with groups 0-3 in low and 4-7 in high, and other bits
  // are kept; Rp188TimeCode assigns whole words, so call it first.
  for (int g = 0; g < 8; ++g) {
    uint32_t* word = g < 4 ? low : high;
    const int shift = 4 + 8 * (g % 4);
    *word = (*word & ~(0xFu << shift)) | (((bits >> (4 * g)) & 0xF) << shift);
  }
}

size_t PictureCache::Lines(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, size_t size,
                           const KeyFill& key) {
  FrameGeometryCell g = FrameBufferGeometry(standard, fb_format);
  io_.clear();
  if (g.lines == 0) return 0;
  const size_t stride = size_t{g.words} * 4;
  const BurnIn* key_burn = key.input2 ? &*key.input2 : nullptr;
  std::vector<uint8_t>& bars = lines_[{standard, fb_format, !key.capture ? 0 : key.input2 ? 1 : 2}];
  if (bars.empty()) {
    bars.resize(stride);
    RenderLine(standard, fb_format, g, 0, nullptr, bars.data(), key);
  }
  burn_.resize(stride * kBurnLines);
  // A smaller size truncates the picture, and the last entry may be only part of a line.
  const size_t n = std::min(size, stride * g.lines);
  for (size_t at = 0, y = 0; at < n; at += stride, ++y) {
    // A burn line cut short by n is taken from the bars line instead.
    const bool burn = y >= kBurnTop && y < kBurnTop + kBurnLines && at + stride <= n;
    uint8_t* line = bars.data();
    if (burn) {
      line = burn_.data() + (y - kBurnTop) * stride;
      RenderLine(standard, fb_format, g, static_cast<uint32_t>(y), &burn_in, line, key, key_burn);
    }
    io_.push_back({line, std::min(stride, n - at)});
  }
  return n;
}

size_t PictureCache::Render(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, uint8_t* dst,
                            size_t size, const KeyFill& key) {
  const size_t n = Lines(standard, fb_format, burn_in, size, key);
  for (const iovec& line : io_) {
    memcpy(dst, line.iov_base, line.iov_len);
    dst += line.iov_len;
  }
  return n;
}

size_t PictureCache::Render(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, int fd, uint64_t offset,
                            size_t size, const KeyFill& key) {
  Lines(standard, fb_format, burn_in, size, key);
  std::vector<iovec>& io = io_;
  size_t done = 0, next = 0;
  while (next < io.size()) {
    // Passes at most IOV_MAX entries per pwritev call, the limit on vector length.
    const int count = static_cast<int>(std::min<size_t>(io.size() - next, IOV_MAX));
    const ssize_t w = pwritev(fd, io.data() + next, count, static_cast<off_t>(offset + done));
    // An error or a zero-byte write returns the count so far, so a short count signals failure.
    if (w <= 0) return done;
    done += static_cast<size_t>(w);
    // Past what was written; a short write leaves a line part-way.
    size_t left = static_cast<size_t>(w);
    while (next < io.size() && left >= io[next].iov_len) left -= io[next++].iov_len;
    if (left) {
      io[next].iov_base = static_cast<uint8_t*>(io[next].iov_base) + left;
      io[next].iov_len -= left;
    }
  }
  return done;
}

}  // namespace ryx::sim
