// The acquire module's own YCbCr to RGB conversion: one BT.601 matrix for every standard, from 10-bit video
// range straight to 8-bit full range, R, G, B bytes.
#include <algorithm>

#include "AcquireModule.h"
#include "devlib/LineConversions.h"

namespace acquire {

void YCbCrToRGBPixel(uint16_t y, uint16_t cb, uint16_t cr, uint8_t* rgb) {
  const int32_t luma = int32_t{y} * 19078 - 1220992;  // (Y - 64) x 19078
  const int32_t r = luma + (int32_t{cr} - 512) * 26150;
  const int32_t b = luma + (int32_t{cb} - 512) * 33051;
  const int32_t g = luma - int32_t{cb} * 6419 - int32_t{cr} * 13320 + 10106368;
  rgb[0] = static_cast<uint8_t>(std::clamp(RoundFixed16(r), 0, 255));
  rgb[1] = static_cast<uint8_t>(std::clamp(RoundFixed16(g), 0, 255));
  rgb[2] = static_cast<uint8_t>(std::clamp(RoundFixed16(b), 0, 255));
}

void YCbCr422LineToRGB(const uint16_t* c, uint8_t* rgb, uint32_t pixels) {
  for (uint32_t x = 0; x < pixels; x += 2) {
    const uint16_t* pair = c + 2 * x;  // Cb Y0 Cr Y1
    YCbCrToRGBPixel(pair[1], pair[0], pair[2], rgb + 3 * x);
    if (x + 1 >= pixels) break;
    // The odd pixel's chroma lies between its pair's and the next pair's; the last pair has only its own.
    const uint16_t* next = x + 2 < pixels ? pair + 4 : pair;
    const auto cb = static_cast<uint16_t>((pair[0] + next[0]) >> 1);
    const auto cr = static_cast<uint16_t>((pair[2] + next[2]) >> 1);
    YCbCrToRGBPixel(pair[3], cb, cr, rgb + 3 * (x + 1));
  }
}

}  // namespace acquire
