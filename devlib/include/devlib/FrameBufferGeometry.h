// Size of one channel's frame buffer by video standard and frame-buffer format.
#pragma once

#include <cstdint>

#include "devlib/VideoTypes.h"

struct FrameBufferGeometry {
  uint32_t lines;
  uint32_t pixels;  // pixels per line
  uint32_t words;   // 32-bit words per line, including the padding of formats 0 and 8
};

// The geometry of standard 0-5 and format 0-11; all zero for a standard of 6 or more, a format of 12 or more,
// and the reduced formats 9-11 outside the HD standards.
FrameBufferGeometry GetFrameBufferGeometry(VideoStandard standard, FrameBufferFormat format);
