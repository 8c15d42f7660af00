#include "board_pins.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "ryx/ksrecords.h"

namespace ryx::tools {

std::string StatusText(NTSTATUS s) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
  switch (s) {
    case STATUS_NO_MATCH: return std::string(text) + " (no data range takes the format)";
    case STATUS_INSUFFICIENT_RESOURCES: return std::string(text) + " (the pin or its engine is in use)";
    case STATUS_DEVICE_NOT_CONNECTED: return std::string(text) + " (no board host)";
    default: return text;
  }
}

std::string AvError(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

bool OpenVideoPin(int board, const GUID& category, BoardPin* out, std::string* error) {
  for (const media::FilterEntry& e : media::EnumerateFilters(category)) {
    if (e.board != board) continue;
    NTSTATUS s = STATUS_SUCCESS;
    out->filter = media::Filter::Open(e.path, &s);
    if (!out->filter) {
      *error = "cannot open " + e.path + ": " + StatusText(s);
      return false;
    }
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(s = out->filter->Pins(&pins))) {
      *error = "cannot list the pins of " + e.path + ": " + StatusText(s);
      return false;
    }
    for (media::PinInfo& p : pins) {
      if (!p.ranges.empty() && media::IsVideoRecord(p.ranges[0])) {
        out->pin = std::move(p);
        return true;
      }
    }
  }
  *error = "board " + std::to_string(board) + " has no video " +
           std::string(category == KSCATEGORY_RENDER ? "render" : "capture") + " filter";
  return false;
}

bool OpenAudioPin(int board, uint32_t dataflow, BoardPin* out, std::string* error) {
  bool any = false;
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_AUDIO)) {
    if (e.board != board) continue;
    any = true;
    out->filter = media::Filter::Open(e.path);
    if (!out->filter) continue;  // boards without audio refuse to open their audio filters
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(out->filter->Pins(&pins))) continue;
    for (media::PinInfo& p : pins) {
      if (p.dataflow != dataflow) continue;
      for (const auto& r : p.ranges) {
        if (media::IsAudioRecord(r) && r.size() >= sizeof(KSDATARANGE) &&
            std::memcmp(r.data() + offsetof(KSDATAFORMAT, SubFormat), &KSDATAFORMAT_SUBTYPE_PCM, 16) == 0) {
          out->pin = std::move(p);
          return true;
        }
      }
    }
  }
  out->filter.reset();
  *error = "board " + std::to_string(board) + " has no audio" + (any ? " (its audio filters do not open)" : "");
  return false;
}

bool FormatForRange(BoardPin& p, size_t index, std::vector<uint8_t>* format, std::string* error) {
  if (index >= p.pin.ranges.size()) {
    *error = "no format " + std::to_string(index) + ": the pin offers formats 0 to " +
             std::to_string(p.pin.ranges.size() - 1) + " (see --list-formats)";
    return false;
  }
  NTSTATUS s = p.filter->Intersect(p.pin.id, p.pin.ranges[index], format);
  if (!NT_SUCCESS(s)) {
    *error = "the filter grants no format for range " + std::to_string(index) + ": " + StatusText(s);
    return false;
  }
  return true;
}

bool RunOnClock(media::Pin& pin, media::ReferenceClock& clock, std::string* error) {
  NTSTATUS s = pin.SetClock(&clock);
  if (!NT_SUCCESS(s)) {
    *error = "cannot give the pin its clock: " + StatusText(s);
    return false;
  }
  if (!NT_SUCCESS(s = pin.SetState(media::State::kRun))) {
    *error = "cannot run the pin: " + StatusText(s);
    return false;
  }
  return true;
}

AVPixelFormat AvPixelFormat(media::PixelFormat p) {
  switch (p) {
    case media::PixelFormat::kUYVY: return AV_PIX_FMT_UYVY422;
    case media::PixelFormat::kYUY2: return AV_PIX_FMT_YUYV422;
    case media::PixelFormat::kRGB32: return AV_PIX_FMT_BGRA;
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace ryx::tools
