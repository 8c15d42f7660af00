// Decoded pictures converted into the pixel formats and sizes of the render pin and the player's window.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ryx/media/formats.h"

namespace ryx::tools {

// Converts decoded pictures into one target format and size, scaled by libswscale.
class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();
  // The picture into `out` (`size` bytes) as `to` lays it out: lines of LineBytes, bottom line first for a
  // bottom-up format. False when the format has no conversion or `out` is too small.
  bool Convert(const AVFrame* in, const media::VideoFormat& to, uint8_t* out, size_t size);

 private:
  SwsContext* sws_ = nullptr;
  AVFrame* scaled_ = nullptr;  // what the scaler writes, in lines with the room it needs
};

// 4:2:2 10-bit planes packed as v210: six pixels in four little-endian words, lines of 128-byte groups.
void PackV210(const AVFrame* f, int width, int height, uint8_t* out);

}  // namespace ryx::tools
