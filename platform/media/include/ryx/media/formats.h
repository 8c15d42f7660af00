// The video and audio formats a pin takes, read from and written to their kernel-streaming records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ryx/wintypes.h"

namespace ryx::media {

enum class PixelFormat { kUYVY, kYUY2, kV210, kRGB32, kOther };

struct VideoFormat {
  PixelFormat pixels = PixelFormat::kOther;
  int width = 0;
  int height = 0;       // rows (positive)
  bool bottom_up = false;  // RGB with a positive biHeight: the last row first
  uint32_t image_size = 0;
  int64_t frame_time = 0;  // 100 ns
  int64_t min_frame_time = 0, max_frame_time = 0;  // a range's bounds on it; 0 for a format
  std::string Describe() const;  // "720x576 UYVY 25.00 fps"
};

// A video data range (296 bytes) or data format (152 bytes and more) read; nothing for other records.
std::optional<VideoFormat> ParseVideoRange(const std::vector<uint8_t>& range);
std::optional<VideoFormat> ParseVideoFormat(const std::vector<uint8_t>& format);
// The range a caller offers for one a video pin states: the same range, described by a video info header
// as a caller's always is (a pin may state ranges without the specifier, to take formats without it too),
// at `frame_time` (100 ns) unless that is 0. Other records come back as they are.
std::vector<uint8_t> CallerRange(const std::vector<uint8_t>& pin_range, int64_t frame_time = 0);
bool IsAudioRecord(const std::vector<uint8_t>& record);  // a range or format of the audio major type
bool IsVideoRecord(const std::vector<uint8_t>& record);
const char* PixelFormatName(PixelFormat p);

// The audio the boards carry: 48 kHz, two channels, 16-bit PCM (WAVEFORMATEXTENSIBLE, 104 bytes).
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr int kAudioBlock = 4;  // bytes of one stereo 16-bit frame
std::vector<uint8_t> AudioFormat16();

}  // namespace ryx::media
