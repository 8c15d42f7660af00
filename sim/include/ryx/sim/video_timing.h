// Signal timing of the video formats as the board's inputs and outputs run them.
#pragma once

#include <cstdint>
#include <span>

#include "ryx/clock.h"

namespace ryx::sim {

struct SignalFormat {
  uint32_t format;      // VideoFormat number
  uint32_t standard;    // VideoStandard
  uint32_t geometry;    // FrameGeometry
  uint32_t rate;        // 4-bit frame-rate code
  uint32_t kind;        // input-status kind (1 525, 2 625, 3 720p, 4 1080, 8 2K 1080, 9 2K 1556)
  bool progressive;     // input-status progressive bit
};

// nullptr for 0 and for numbers that are no format.
const SignalFormat* FindSignalFormat(uint32_t video_format);
// Every format an input or the reference can carry, in number order.
std::span<const SignalFormat> SignalFormats();

// Frame duration in 100 ns units for a 4-bit rate code; 0 for codes without timing.
Time FrameDuration(uint32_t rate_code);

// Interlaced and segmented-frame standards (0, 2, 3, 5) interrupt per field, the others per frame.
uint32_t VerticalsPerFrame(uint32_t standard);

}  // namespace ryx::sim
