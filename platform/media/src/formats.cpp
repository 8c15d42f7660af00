/*
 * Reads and builds the kernel-streaming format records that pins exchange as raw byte vectors.
 * Video ranges and formats are checked for length and the video major type, copied into their
 * typed records, and reduced to a VideoFormat by one shared header reader. CallerRange rewrites a
 * pin's own range before it is offered back for intersection, and AudioFormat16 builds the single
 * PCM format record the audio side uses.
 */
#include "ryx/media/formats.h"

#include <cstdio>
#include <cstring>

#include "ryx/ksrecords.h"

namespace ryx::media {
namespace {

// True only when the record is long enough to hold a GUID at `at` and those bytes match, so a
// short record compares false instead of being read past its end.
bool GuidAt(const std::vector<uint8_t>& record, size_t at, const GUID& guid) {
  return record.size() >= at + sizeof(GUID) && std::memcmp(record.data() + at, &guid, sizeof(GUID)) == 0;
}

constexpr size_t kMajorAt = offsetof(KSDATAFORMAT, MajorFormat);

VideoFormat FromHeader(const KSDATAFORMAT& head, const KS_VIDEOINFOHEADER& v) {
  VideoFormat f;
  const GUID& sub = head.SubFormat;
  // A subtype outside these four leaves pixels as VideoFormat initialises it.
  if (sub == MEDIASUBTYPE_UYVY) f.pixels = PixelFormat::kUYVY;
  else if (sub == MEDIASUBTYPE_YUY2) f.pixels = PixelFormat::kYUY2;
  else if (sub == MEDIASUBTYPE_v210) f.pixels = PixelFormat::kV210;
  else if (sub == MEDIASUBTYPE_RGB32) f.pixels = PixelFormat::kRGB32;
  f.width = v.bmiHeader.biWidth;
  // A negative biHeight marks a top-down image and is reported positive, e.g. -1080 becomes 1080.
  f.height = v.bmiHeader.biHeight < 0 ? -v.bmiHeader.biHeight : v.bmiHeader.biHeight;
  // Only RGB32 with a positive height counts as bottom-up; the YUV formats are taken as top-down
  // whatever the sign.
  f.bottom_up = f.pixels == PixelFormat::kRGB32 && v.bmiHeader.biHeight > 0;
  f.image_size = v.bmiHeader.biSizeImage;
  f.frame_time = v.AvgTimePerFrame;
  return f;
}

}  // namespace

const char* PixelFormatName(PixelFormat p) {
  switch (p) {
    case PixelFormat::kUYVY: return "UYVY";
    case PixelFormat::kYUY2: return "YUY2";
    case PixelFormat::kV210: return "v210";
    case PixelFormat::kRGB32: return "RGB32";
    default: return "other";
  }
}

std::string VideoFormat::Describe() const {
  char text[96];
  // AvgTimePerFrame is in 100 ns units, so 333667 gives 1e7 / 333667 = 29.97 fps; a zero or
  // negative frame time prints 0.00.
  std::snprintf(text, sizeof text, "%dx%d %s %.2f fps", width, height, PixelFormatName(pixels),
                frame_time > 0 ? 1e7 / static_cast<double>(frame_time) : 0.0);
  return text;
}

bool IsVideoRecord(const std::vector<uint8_t>& record) { return GuidAt(record, kMajorAt, KSDATAFORMAT_TYPE_VIDEO); }
bool IsAudioRecord(const std::vector<uint8_t>& record) { return GuidAt(record, kMajorAt, KSDATAFORMAT_TYPE_AUDIO); }

std::optional<VideoFormat> ParseVideoRange(const std::vector<uint8_t>& range) {
  // The memcpy below needs the whole KS_DATARANGE_VIDEO, so a shorter or non-video record yields
  // nothing.
  if (range.size() < sizeof(KS_DATARANGE_VIDEO) || !IsVideoRecord(range)) return std::nullopt;
  KS_DATARANGE_VIDEO r;
  std::memcpy(&r, range.data(), sizeof r);
  VideoFormat f = FromHeader(r.DataRange, r.VideoInfoHeader);
  f.min_frame_time = r.ConfigCaps.MinFrameInterval;
  f.max_frame_time = r.ConfigCaps.MaxFrameInterval;
  return f;
}

std::vector<uint8_t> CallerRange(const std::vector<uint8_t>& pin_range, int64_t frame_time) {
  std::vector<uint8_t> r = pin_range;
  // Short or non-video ranges come back as the unchanged copy.
  if (r.size() < sizeof(KS_DATARANGE_VIDEO) || !IsVideoRecord(r)) return r;
  std::memcpy(r.data() + offsetof(KSDATAFORMAT, Specifier), &KSDATAFORMAT_SPECIFIER_VIDEOINFO, sizeof(GUID));
  // A frame_time of zero or less keeps the pin's own AvgTimePerFrame.
  if (frame_time > 0) {
    std::memcpy(r.data() + offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) + offsetof(KS_VIDEOINFOHEADER, AvgTimePerFrame),
                &frame_time, sizeof frame_time);
  }
  return r;
}

std::optional<VideoFormat> ParseVideoFormat(const std::vector<uint8_t>& format) {
  if (format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || !IsVideoRecord(format)) return std::nullopt;
  KS_DATAFORMAT_VIDEOINFOHEADER f;
  std::memcpy(&f, format.data(), sizeof f);
  return FromHeader(f.DataFormat, f.VideoInfoHeader);
}

std::vector<uint8_t> AudioFormat16() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  // SampleSize is one block, the bytes of a single sample across every channel.
  f.DataFormat.SampleSize = kAudioBlock;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEX& w = f.WaveFormatExt.Format;
  w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.nChannels = kAudioChannels;
  w.nSamplesPerSec = kAudioRate;
  w.nBlockAlign = kAudioBlock;
  w.nAvgBytesPerSec = kAudioRate * kAudioBlock;
  w.wBitsPerSample = 16;
  // 22 is the extension past WAVEFORMATEX: valid bits (2), channel mask (4) and subformat GUID
  // (16).
  w.cbSize = 22;
  f.WaveFormatExt.wValidBitsPerSample = 16;
  f.WaveFormatExt.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(bytes, bytes + sizeof f);
}

}  // namespace ryx::media
