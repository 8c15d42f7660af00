// ryx-capture: records a board's input to a file, in any of the capture pin's formats, for a count of
// frames or seconds, with its audio (or the audio alone, to a WAV file); then reports the frames, the drops
// and the time stamps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "board_pins.h"
#include "ryx/clock.h"
#include "ryx/ksrecords.h"

using namespace ryx;

namespace {

const char kUsage[] =
    "usage: ryx-capture [--board N] [--format N] (--frames N | --seconds S) [--audio | --audio-only]\n"
    "                   [--buffers N] [-v] OUTPUT\n"
    "       ryx-capture [--board N] --list-formats\n"
    "  OUTPUT's extension picks the container (.nut, .avi, .mkv, .mov; .wav for --audio-only).\n"
    "  --audio records the board's audio into the same file; --audio-only records only audio.\n";

struct Options {
  int board = 0;
  size_t format = 4;  // 720x576 UYVY at 25: the default board's input
  long frames = -1;
  double seconds = -1;
  bool audio = false;
  bool audio_only = false;
  bool list = false;
  bool verbose = false;
  int buffers = 6;
  std::string output;
};

bool Parse(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        *error = a + " needs " + what;
        return nullptr;
      }
      return argv[++i];
    };
    auto number = [&](const char* text, long lo, long hi, long* out) {
      char* end = nullptr;
      long v = text ? strtol(text, &end, 10) : 0;
      if (!text || *end || v < lo || v > hi) {
        *error = "bad value for " + a;
        return false;
      }
      *out = v;
      return true;
    };
    long n = 0;
    if (a == "--board") {
      if (!number(value("a board number"), 0, 7, &n)) return false;
      o->board = static_cast<int>(n);
    } else if (a == "--format") {
      if (!number(value("a format number"), 0, 1000, &n)) return false;
      o->format = static_cast<size_t>(n);
    } else if (a == "--frames") {
      if (!number(value("a count"), 1, 10'000'000, &o->frames)) return false;
    } else if (a == "--seconds") {
      const char* t = value("a duration");
      char* end = nullptr;
      o->seconds = t ? strtod(t, &end) : -1;
      if (!t || *end || !(o->seconds > 0) || o->seconds > 86400) {
        *error = "bad value for --seconds";
        return false;
      }
    } else if (a == "--buffers") {
      if (!number(value("a count"), 2, 64, &n)) return false;
      o->buffers = static_cast<int>(n);
    } else if (a == "--audio") {
      o->audio = true;
    } else if (a == "--audio-only") {
      o->audio_only = true;
    } else if (a == "--list-formats") {
      o->list = true;
    } else if (a == "-v") {
      o->verbose = true;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (o->output.empty()) {
      o->output = a;
    } else {
      *error = "one output file only";
      return false;
    }
  }
  if (o->list) return true;
  if (o->output.empty()) {
    *error = "no output file";
    return false;
  }
  if ((o->frames > 0) == (o->seconds > 0)) {
    *error = "give either --frames or --seconds";
    return false;
  }
  if (o->audio_only && o->frames > 0) {
    *error = "an audio-only capture is measured in --seconds";
    return false;
  }
  return true;
}

std::string AvError(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

// The output file: a video stream of the pin's raw pictures and/or a 16-bit PCM stream.
class Output {
 public:
  ~Output() { Close(); }
  bool Open(const std::string& path, std::string* error) {
    int e = avformat_alloc_output_context2(&ctx_, nullptr, nullptr, path.c_str());
    if (e < 0 || !ctx_) {
      *error = "cannot write " + path + ": no container for its extension (" + AvError(e) + ")";
      return false;
    }
    path_ = path;
    return true;
  }
  bool AddVideo(const media::VideoFormat& f, std::string* error) {
    video_ = avformat_new_stream(ctx_, nullptr);
    if (!video_) return Fail("no video stream", error);
    AVCodecParameters* p = video_->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->width = f.width;
    p->height = f.height;
    if (f.pixels == media::PixelFormat::kV210) {
      p->codec_id = AV_CODEC_ID_V210;
      p->codec_tag = MKTAG('v', '2', '1', '0');
    } else {
      p->codec_id = AV_CODEC_ID_RAWVIDEO;
      p->format = tools::AvPixelFormat(f.pixels);
      if (p->format == AV_PIX_FMT_NONE) return Fail("the pin's pixel format has no file form", error);
      p->codec_tag = avcodec_pix_fmt_to_codec_tag(static_cast<AVPixelFormat>(p->format));
    }
    p->bit_rate = static_cast<int64_t>(f.image_size) * 8 * 10'000'000 / std::max<int64_t>(f.frame_time, 1);
    video_->time_base = AVRational{static_cast<int>(f.frame_time), 10'000'000};
    av_reduce(&video_->time_base.num, &video_->time_base.den, f.frame_time, 10'000'000, 1 << 30);
    frame_time_ = f.frame_time;
    return true;
  }
  bool AddAudio(std::string* error) {
    audio_ = avformat_new_stream(ctx_, nullptr);
    if (!audio_) return Fail("no audio stream", error);
    AVCodecParameters* p = audio_->codecpar;
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_PCM_S16LE;
    p->sample_rate = media::kAudioRate;
    av_channel_layout_default(&p->ch_layout, media::kAudioChannels);
    p->bits_per_coded_sample = 16;
    p->block_align = media::kAudioBlock;
    p->bit_rate = media::kAudioRate * media::kAudioBlock * 8;
    audio_->time_base = AVRational{1, media::kAudioRate};
    return true;
  }
  bool Start(std::string* error) {
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) {
      int e = avio_open(&ctx_->pb, path_.c_str(), AVIO_FLAG_WRITE);
      if (e < 0) return Fail("cannot create " + path_ + ": " + AvError(e), error);
    }
    int e = avformat_write_header(ctx_, nullptr);
    if (e < 0) return Fail("cannot write to " + path_ + " (" + AvError(e) + "): the container may not take raw video",
                           error);
    started_ = true;
    return true;
  }
  // pts in the stream's own units (frames, samples).
  bool Write(bool video, const uint8_t* data, size_t size, int64_t pts, int64_t duration) {
    std::lock_guard<std::mutex> lk(mu_);
    AVStream* s = video ? video_ : audio_;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
      av_packet_free(&pkt);
      return false;
    }
    std::memcpy(pkt->data, data, size);
    pkt->stream_index = s->index;
    pkt->flags |= AV_PKT_FLAG_KEY;
    const AVRational from = video ? AVRational{static_cast<int>(frame_time_), 10'000'000} : AVRational{1, media::kAudioRate};
    pkt->pts = pkt->dts = av_rescale_q(pts, from, s->time_base);
    pkt->duration = av_rescale_q(duration, from, s->time_base);
    const bool ok = av_interleaved_write_frame(ctx_, pkt) >= 0;
    av_packet_free(&pkt);
    return ok;
  }
  bool Close() {
    bool ok = true;
    if (ctx_) {
      if (started_) ok = av_write_trailer(ctx_) >= 0;
      if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
    return ok;
  }

 private:
  bool Fail(const std::string& what, std::string* error) {
    *error = what;
    return false;
  }
  std::mutex mu_;
  AVFormatContext* ctx_ = nullptr;
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
  int64_t frame_time_ = 1;
  std::string path_;
  bool started_ = false;
};

struct AudioResult {
  int64_t frames = 0;
  int64_t first_time = -1, last_time = -1;
  std::string error;
};

// Records `frames` stereo frames from the audio pin into the output.
void RecordAudio(media::Pin& pin, Output& out, int64_t want, AudioResult* result) {
  constexpr uint32_t kFramesPerBuffer = 768;
  pin.AllocateBuffers(16, kFramesPerBuffer * media::kAudioBlock);
  for (size_t i = 0; i < pin.BufferCount(); ++i) {
    NTSTATUS s = pin.Submit(i);
    if (s != STATUS_PENDING) {
      result->error = "the audio pin refused a buffer: " + tools::StatusText(s);
      return;
    }
  }
  while (result->frames < want) {
    media::Frame f;
    NTSTATUS s = pin.Next(&f, Milliseconds(2000));
    if (s == STATUS_TIMEOUT || !NT_SUCCESS(s)) {
      result->error = "no audio from the board: " + tools::StatusText(s);
      return;
    }
    if (!NT_SUCCESS(f.status)) {
      result->error = "an audio buffer failed: " + tools::StatusText(f.status);
      return;
    }
    int64_t n = std::min<int64_t>(f.used / media::kAudioBlock, want - result->frames);
    if (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
      if (result->first_time < 0) result->first_time = f.time;
      result->last_time = f.time;
    }
    if (n > 0 && !out.Write(false, f.data, static_cast<size_t>(n) * media::kAudioBlock, result->frames, n)) {
      result->error = "cannot write the audio";
      return;
    }
    result->frames += n;
    if (result->frames < want && pin.Submit(f.buffer) != STATUS_PENDING) {
      result->error = "the audio pin refused a buffer";
      return;
    }
  }
}

int ListFormats(int board) {
  tools::BoardPin capture;
  std::string error;
  if (!tools::OpenVideoPin(board, KSCATEGORY_CAPTURE, &capture, &error)) {
    std::fprintf(stderr, "ryx-capture: %s\n", error.c_str());
    return 1;
  }
  std::printf("capture formats of board %d:\n", board);
  for (size_t i = 0; i < capture.pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(capture.pin.ranges[i]);
    if (f) std::printf("  %2zu: %s, %u bytes a frame\n", i, f->Describe().c_str(), f->image_size);
  }
  return 0;
}

double Seconds(int64_t t) { return static_cast<double>(t) / 1e7; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!Parse(argc, argv, &o, &error)) {
    std::fprintf(stderr, "ryx-capture: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (o.list) return ListFormats(o.board);

  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "ryx-capture: %s\n", what.c_str());
    return 1;
  };

  // Pins first: a bad format or a board without audio is refused before any file is made.
  tools::BoardPin capture, audio;
  std::vector<uint8_t> format;
  std::optional<media::VideoFormat> video;
  if (!o.audio_only) {
    if (!tools::OpenVideoPin(o.board, KSCATEGORY_CAPTURE, &capture, &error)) return fail(error);
    if (!tools::FormatForRange(capture, o.format, &format, &error)) return fail(error);
    video = media::ParseVideoFormat(format);
    if (!video || video->frame_time <= 0) return fail("the filter granted a format this program cannot read");
  }
  if ((o.audio || o.audio_only) && !tools::OpenAudioPin(o.board, 2, &audio, &error)) return fail(error);

  NTSTATUS s = STATUS_SUCCESS;
  std::unique_ptr<media::Pin> video_pin, audio_pin;
  if (video) {
    video_pin = media::Pin::Create(*capture.filter, capture.pin.id, format, &s);
    if (!video_pin) return fail("cannot create the capture pin for " + video->Describe() + ": " + tools::StatusText(s));
  }
  if (audio.filter) {
    audio_pin = media::Pin::Create(*audio.filter, audio.pin.id, media::AudioFormat16(), &s);
    if (!audio_pin) return fail("cannot create the audio capture pin: " + tools::StatusText(s));
  }

  const int64_t want_frames =
      video ? (o.frames > 0 ? o.frames : static_cast<int64_t>(o.seconds * 1e7 / static_cast<double>(video->frame_time) + 0.5))
            : 0;
  const double seconds = video ? static_cast<double>(want_frames * video->frame_time) / 1e7 : o.seconds;
  const int64_t want_samples = static_cast<int64_t>(seconds * media::kAudioRate + 0.5);

  Output out;
  if (!out.Open(o.output, &error)) return fail(error);
  if (video && !out.AddVideo(*video, &error)) return fail(error);
  if (audio_pin && !out.AddAudio(&error)) return fail(error);
  if (!out.Start(&error)) return fail(error);

  auto clock = media::ReferenceClock::Create(1, 1, &s);
  if (!clock) return fail("no reference clock: " + tools::StatusText(s));
  for (media::Pin* p : {video_pin.get(), audio_pin.get()}) {
    if (!p) continue;
    if (!NT_SUCCESS(s = p->SetClock(clock.get()))) return fail("cannot give the pin its clock: " + tools::StatusText(s));
    if (!NT_SUCCESS(s = p->SetState(media::State::kRun))) return fail("cannot run the pin: " + tools::StatusText(s));
  }
  clock->SetState(media::State::kRun);

  AudioResult audio_result;
  std::thread audio_thread;
  if (audio_pin) {
    audio_thread = StartThread([&] { RecordAudio(*audio_pin, out, want_samples, &audio_result); });
  }

  int64_t last_index = -1, skipped = 0;  // frame times between delivered frames that brought none
  int64_t frames = 0, empty = 0, first_picture = -1, last_picture = -1, first_time = -1, last_time = -1, drops = 0;
  std::string video_error;
  if (video_pin) {
    video_pin->AllocateBuffers(static_cast<size_t>(o.buffers), video->image_size);
    for (size_t i = 0; i < video_pin->BufferCount(); ++i) {
      if ((s = video_pin->Submit(i)) != STATUS_PENDING) {
        video_error = "the capture pin refused a buffer: " + tools::StatusText(s);
        break;
      }
    }
    while (video_error.empty() && frames < want_frames) {
      media::Frame f;
      s = video_pin->Next(&f, Milliseconds(3000));
      if (s == STATUS_TIMEOUT || !NT_SUCCESS(s)) {
        video_error = "no frame from the board for 3 s (is there a signal at the input?)";
        break;
      }
      if (!NT_SUCCESS(f.status) || f.used == 0) {
        ++empty;
      } else {
        if (first_picture < 0) first_picture = f.picture_number;
        if (first_time < 0 && (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID)) first_time = f.time;
        // The file's time follows the time stamps, so a dropped picture leaves its gap. (A frame's picture
        // number is the one held before it, so it cannot place the frame after a gap.)
        int64_t index = frames;
        if ((f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) && first_time >= 0) {
          index = (f.time - first_time + video->frame_time / 2) / video->frame_time;
        }
        index = std::max(index, last_index + 1);  // the muxer takes increasing times only
        if (last_index >= 0) skipped += index - last_index - 1;
        last_index = index;
        if (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) last_time = f.time;
        last_picture = f.picture_number;
        drops = std::max<int64_t>(drops, f.drop_count);
        if (o.verbose) {
          std::printf("frame %lld picture %lld time %.6f s drops %lld\n", static_cast<long long>(frames),
                      static_cast<long long>(f.picture_number), Seconds(f.time), static_cast<long long>(f.drop_count));
        }
        if (!out.Write(true, f.data, f.used, index, 1)) {
          video_error = "cannot write frame " + std::to_string(frames);
          break;
        }
        ++frames;
      }
      if (frames < want_frames && video_pin->Submit(f.buffer) != STATUS_PENDING) {
        video_error = "the capture pin refused a buffer";
        break;
      }
    }
  }
  if (audio_thread.joinable()) {
    Clock::IdleScope idle;
    audio_thread.join();
  }
  int64_t pin_pictures = -1, pin_drops = -1;
  if (video_pin) video_pin->DroppedFrames(&pin_pictures, &pin_drops);
  video_pin.reset();
  audio_pin.reset();
  const bool closed = out.Close();

  if (video) {
    std::printf("captured %lld frames of %s from board %d into %s\n", static_cast<long long>(frames),
                video->Describe().c_str(), o.board, o.output.c_str());
    std::printf("dropped %lld frames by the time stamps (the pin counts %lld), %lld buffers came back empty\n",
                static_cast<long long>(skipped), static_cast<long long>(std::max(drops, pin_drops)),
                static_cast<long long>(empty));
    std::printf("time stamps %.6f s to %.6f s, pictures %lld to %lld\n", Seconds(first_time), Seconds(last_time),
                static_cast<long long>(first_picture), static_cast<long long>(last_picture));
  }
  if (audio.filter) {
    std::printf("captured %lld audio frames (%.3f s) at %d Hz, %d channels, 16 bits%s%s\n",
                static_cast<long long>(audio_result.frames),
                static_cast<double>(audio_result.frames) / media::kAudioRate, media::kAudioRate, media::kAudioChannels,
                video ? "" : " into ", video ? "" : o.output.c_str());
  }
  if (!video_error.empty()) return fail(video_error);
  if (!audio_result.error.empty()) return fail(audio_result.error);
  if (!closed) return fail("cannot finish " + o.output);
  return 0;
}
