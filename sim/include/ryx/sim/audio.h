// The card's audio: two circular buffers in the board's last frame store (output at the audio base,
// input 0x100000 above it, 0xFF000 bytes each, sample frames of six left-justified 32-bit samples),
// run by the 48 kHz sample clock of register 28.
#pragma once

#include <cstdint>

namespace ryx::sim {

inline constexpr uint32_t kAudioBufferSize = 0xFF000;
inline constexpr uint32_t kAudioInputOffset = 0x100000;
inline constexpr uint32_t kAudioFrameBytes = 24;
inline constexpr uint32_t kAudioChannels = 6;
inline constexpr uint32_t kAudioInterruptFrames = 1152;  // one audio interrupt every 24 ms
inline constexpr uint32_t kPlayedFrames = 65536;         // played audio kept for read-back

// What the card records on input channel `channel` (0-5) in sample frame `frame` counted from the
// start of capture: a ramp that encodes the frame and channel in the top 24 bits.
inline int32_t InputAudioSample(uint64_t frame, int channel) {
  return static_cast<int32_t>(static_cast<uint32_t>((frame * kAudioChannels + channel) & 0xFFFFFF) << 8);
}

}  // namespace ryx::sim
