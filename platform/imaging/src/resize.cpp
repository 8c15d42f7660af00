/*
 * Scales a 24- or 32-bit bitmap to a set size by bilinear interpolation in 16.16 fixed point. Taps
 * precomputes, for each output column and row, two source indices and the weight of the second.
 * Apply blends each channel horizontally, then vertically, and swaps the result into the
 * destination only at the end.
 */
#include "ryx/imaging/resize.h"

#include <string>
#include <vector>

namespace {

struct Tap {
  size_t i0, i1;
  uint32_t frac;  // weight of i1, 0-65536
};

// Pixel centres map onto pixel centres: source position (d + 0.5) * src / dst - 0.5, clamped to the edges.
std::vector<Tap> Taps(LONG src, LONG dst) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (LONG d = 0; d < dst; ++d) {
    // For example, going from 2 to 4 pixels with d = 1 gives 3 * 2 * 65536 / 8 - 32768 = 16384,
    // which is i0 0 with weight 0.25, so 0 and 255 blend to 64; d = 0 falls below 0 and is
    // clamped.
    int64_t pos = ((2 * int64_t{d} + 1) * src * 65536) / (2 * int64_t{dst}) - 32768;
    if (pos < 0) pos = 0;
    int64_t i0 = pos >> 16;
    uint32_t frac = static_cast<uint32_t>(pos & 0xFFFF);
    if (i0 >= src - 1) {
      i0 = src - 1;
      frac = 0;
    }
    // With no weight on i1, i1 equals i0, so the last column or row never reads past the edge.
    taps[static_cast<size_t>(d)] = {static_cast<size_t>(i0), static_cast<size_t>(i0 + (frac ? 1 : 0)), frac};
  }
  return taps;
}

}  // namespace

void CFilterResizeBilinear::Apply(const CWinBmp& src, CWinBmp* dst) const {
  if (dst == nullptr || src.IsEmpty()) throw CTextException(ImgErr::kBadArgument, "No bitmap to resize.");
  const WORD bpp = src.GetBitsPerPixel();
  if (bpp != 24 && bpp != 32)
    throw CTextException(ImgErr::kBadArgument, "Only 24- and 32-bit bitmaps can be resized.");
  if (width_ <= 0 || height_ <= 0)
    throw CTextException(ImgErr::kBadArgument, "Cannot resize to " + std::to_string(width_) + " x " +
                                                    std::to_string(height_) + " pixels.");
  CWinBmp out;
  out.Create(width_, height_, bpp, src.HasAlpha());
  const size_t n = bpp / 8;
  const std::vector<Tap> xs = Taps(src.GetWidth(), width_), ys = Taps(src.GetHeight(), height_);
  std::vector<uint32_t> top(static_cast<size_t>(width_) * n), bottom(top.size());
  auto horizontal = [&](const BYTE* line, std::vector<uint32_t>& row) {
    for (size_t x = 0; x < xs.size(); ++x)
      for (size_t c = 0; c < n; ++c) {
        uint32_t a = line[xs[x].i0 * n + c], b = line[xs[x].i1 * n + c];
        row[x * n + c] = a * (65536 - xs[x].frac) + b * xs[x].frac;
      }
  };
  for (LONG y = 0; y < height_; ++y) {
    const Tap& t = ys[static_cast<size_t>(y)];
    horizontal(src.GetLine(static_cast<LONG>(t.i0)), top);
    horizontal(src.GetLine(static_cast<LONG>(t.i1)), bottom);
    BYTE* o = out.GetLine(y);
    for (size_t i = 0; i < top.size(); ++i) {
      // Each pass multiplies by at most 65536, so values reach 255 * 2^32 and need 64 bits; adding
      // 2^31 rounds to the nearest value before the shift.
      uint64_t v = uint64_t{top[i]} * (65536 - t.frac) + uint64_t{bottom[i]} * t.frac;
      o[i] = static_cast<BYTE>((v + (uint64_t{1} << 31)) >> 32);
    }
  }
  dst->Swap(out);
}
