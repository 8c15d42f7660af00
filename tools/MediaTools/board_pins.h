// What ryx-capture and ryx-play share: finding a board's video and audio filters and pins, the FFmpeg
// names of the pins' pixel formats, and the texts of statuses and FFmpeg errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ryx/media/formats.h"
#include "ryx/media/framework.h"

namespace ryx::tools {

// An open filter with the pin chosen on it.
struct BoardPin {
  std::unique_ptr<media::Filter> filter;
  media::PinInfo pin;
};

// The board's video filter of a category (capture or render) with its video pin; false with a message.
bool OpenVideoPin(int board, const GUID& category, BoardPin* out, std::string* error);
// The board's first audio filter with a PCM pin of the direction (dataflow 2 capture, 1 playback).
bool OpenAudioPin(int board, uint32_t dataflow, BoardPin* out, std::string* error);

// The pin format for range `index` as the filter grants it; false with a message.
bool FormatForRange(BoardPin& p, size_t index, std::vector<uint8_t>* format, std::string* error);
// Gives the pin the clock and runs it; false with a message.
bool RunOnClock(media::Pin& pin, media::ReferenceClock& clock, std::string* error);

AVPixelFormat AvPixelFormat(media::PixelFormat p);  // AV_PIX_FMT_NONE for v210 and others
std::string StatusText(NTSTATUS s);
std::string AvError(int e);  // an FFmpeg error code's text

}  // namespace ryx::tools
