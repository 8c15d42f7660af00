// ryx-capture: records a board's input to a file, in any of the capture pin's formats, for a count of
// frames or seconds, with its audio (or the audio alone, to a WAV file); then reports the frames, the drops
// and the time stamps.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "board_pins.h"
#include "ryx/cli.h"
#include "ryx/clock.h"
#include "ryx/ksrecords.h"

using namespace ryx;

namespace {

const cli::Program kProgram(
    "ryx-capture",
    {"[--board N] [--format N [--force]] (--frames N | --seconds S) [--audio | --audio-only]\n"
     "                   [--container NAME] [--buffers N] [--verbose] OUTPUT",
     "[--board N] --list-formats", "--list-boards"},
    "Records a board's input into a file, in the capture pin's format that matches what the input carries (or\n"
    "the one --format names), for a count of frames or seconds, with the board's audio or the audio alone.\n"
    "Reports go to the standard error.",
    {{"--board", "N", "the board to record, numbered from 0 (default 0; --list-boards lists them)"},
     {"--format", "N", "the capture pin's format N (--list-formats); refused when it does not match the input"},
     {"--force", "", "record a format that does not match the input all the same"},
     {"--frames", "N", "record N frames"},
     {"--seconds", "S", "record S seconds"},
     {"--audio", "", "record the board's audio into the same file"},
     {"--audio-only", "", "record the audio alone (measured in --seconds)"},
     {"--container", "NAME", "nut, avi, mkv, mov or wav; default: by OUTPUT's extension"},
     {"--buffers", "N", "capture buffers, 2 to 64 (default 6)"},
     {"--verbose", "", "a line for each frame (also -v)"},
     {"--list-formats", "", "list the capture pin's formats (the numbers --format takes) and which take the input"},
     tools::ListBoardsOption()},
    "OUTPUT's extension picks the container (.nut, .avi, .mkv, .mov; .wav for --audio-only), unless --container\n"
    "does; OUTPUT - writes the file to the standard output and needs --container.\n"
    "The numbers --format and --list-formats take are the capture pin's own, not the board's video format\n"
    "numbers (ryx-demo --formats lists those).");

struct Options {
  int board = 0;
  long format = -1;  // the one that matches the input
  long frames = -1;
  double seconds = -1;
  bool audio = false;
  bool audio_only = false;
  bool force = false;
  bool list = false;
  bool list_boards = false;
  bool verbose = false;
  int buffers = 6;
  std::string container;  // FFmpeg's name for it; empty: by the output's extension
  std::string output;
};

// The containers the recorder writes, by the names a user gives them.
struct ContainerName {
  const char* given;
  const char* muxer;
  bool video;  // takes the pictures (all do the audio)
};
constexpr ContainerName kContainers[] = {
    {"nut", "nut", true}, {"avi", "avi", true}, {"mkv", "matroska", true}, {"matroska", "matroska", true},
    {"mov", "mov", true}, {"wav", "wav", false},
};

// The options of a command line; nullopt when it is refused (reported) or there is nothing to run (--help).
std::optional<Options> Parse(int argc, char** argv, int* exit_code) {
  const auto args = tools::ParseCommandLine(kProgram, argc, argv, exit_code);
  if (!args) return std::nullopt;
  auto refuse = [&](const std::string& why) {
    *exit_code = kProgram.Usage(why);
    return std::nullopt;
  };
  Options o;
  long board = o.board, buffers = o.buffers;
  if (!tools::NumberOption(kProgram, *args, "--board", 0, 255, "a board number", &board, exit_code) ||
      !tools::NumberOption(kProgram, *args, "--format", 0, 1000, "a format number", &o.format, exit_code) ||
      !tools::NumberOption(kProgram, *args, "--frames", 1, 10'000'000, "a count", &o.frames, exit_code) ||
      !tools::NumberOption(kProgram, *args, "--buffers", 2, 64, "a count", &buffers, exit_code)) {
    return std::nullopt;
  }
  o.board = static_cast<int>(board);
  o.buffers = static_cast<int>(buffers);
  if (args->Has("--seconds")) {
    const std::string t = args->Get("--seconds");
    char* end = nullptr;
    o.seconds = t.empty() ? -1 : strtod(t.c_str(), &end);
    if (t.empty() || *end || !(o.seconds > 0) || o.seconds > 86400) {
      return refuse("--seconds takes a duration above 0 and up to 86400, not '" + t + "'");
    }
  }
  if (args->Has("--container")) {
    const std::string name = args->Get("--container");
    for (const ContainerName& c : kContainers) {
      if (c.given == name) o.container = c.muxer;
    }
    if (o.container.empty()) return refuse("no container " + name + ": nut, avi, mkv, mov or wav");
  }
  o.force = args->Has("--force");
  o.audio = args->Has("--audio");
  o.audio_only = args->Has("--audio-only");
  o.list = args->Has("--list-formats");
  o.list_boards = args->Has("--list-boards");
  o.verbose = args->Has("--verbose");
  const auto& files = args->Positional();
  if (files.size() > 1) return refuse("one output file only");
  if (files.size() == 1) o.output = files[0];
  if (o.list || o.list_boards) return o;
  if (o.output.empty()) return refuse("no output file");
  if ((o.frames > 0) == (o.seconds > 0)) return refuse("give either --frames or --seconds");
  if (o.audio_only && o.frames > 0) return refuse("an audio-only capture is measured in --seconds");
  if (o.output == "-" && o.container.empty()) return refuse("writing to standard output (-) needs --container");
  return o;
}

// A packet holding a copy of `size` bytes, so that the pin's buffer can go back before the muxer runs.
AVPacket* CopyPacket(const uint8_t* data, size_t size) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
    av_packet_free(&pkt);
    return nullptr;
  }
  std::memcpy(pkt->data, data, size);
  pkt->flags |= AV_PKT_FLAG_KEY;
  return pkt;
}

// A packet of one picture as a file keeps it: lines of the board's own layout (a 1280-pixel v210 line is 27
// groups of 128 bytes, as FFmpeg reads it too), top line first (the pin gives RGB bottom-up), the whole
// raster even when the pin filled less of it.
AVPacket* PicturePacket(const media::VideoFormat& f, const uint8_t* data, size_t used) {
  const size_t line = tools::LineBytes(f.pixels, f.width);
  const size_t size = line * static_cast<size_t>(f.height);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
    av_packet_free(&pkt);
    return nullptr;
  }
  pkt->flags |= AV_PKT_FLAG_KEY;
  used = std::min(used, size);
  if (f.bottom_up) {
    for (size_t y = 0; y < static_cast<size_t>(f.height); ++y) {
      const size_t from = (static_cast<size_t>(f.height) - 1 - y) * line;
      uint8_t* to = pkt->data + y * line;
      const size_t n = from < used ? std::min(line, used - from) : 0;
      std::memcpy(to, data + from, n);
      std::memset(to + n, 0, line - n);
    }
  } else {
    std::memcpy(pkt->data, data, used);
    std::memset(pkt->data + used, 0, size - used);
  }
  return pkt;
}

// The output file: a video stream of the pin's raw pictures and/or a 16-bit PCM stream, on one time line.
// The first picture's time stamp is the file's zero (for audio alone, the first audio buffer's); the audio
// is placed by its own time stamps on that line and cut to the span of the pictures, so that both streams
// start and end together and keep their sync when pictures were dropped.
class Output {
 public:
  ~Output() { Close(); }
  // `path` "-" is standard output; `container` is FFmpeg's name for it (empty: by the path's extension).
  bool Open(const std::string& path, const std::string& container, std::string* error) {
    pipe_ = path == "-";
    int e = avformat_alloc_output_context2(&ctx_, nullptr, container.empty() ? nullptr : container.c_str(),
                                           pipe_ ? nullptr : path.c_str());
    if (e < 0 || !ctx_) {
      *error = "cannot write " + path + ": no container for its extension (" + tools::AvError(e) + ")";
      return false;
    }
    path_ = path;
    name_ = pipe_ ? "standard output" : path;
    bool known = false;
    for (const ContainerName& c : kContainers) known |= ctx_->oformat->name == std::string(c.muxer);
    if (!known) return Fail("cannot write " + path + ": the recorder writes .nut, .avi, .mkv and .mov files (and .wav for the audio alone)", error);
    return true;
  }
  bool AddVideo(const media::VideoFormat& f, tools::Scan scan, std::string* error) {
    const std::string muxer = ctx_->oformat->name;
    if (muxer == "wav") return Fail("a .wav file takes no pictures: record the audio alone (--audio-only)", error);
    if (pipe_ && muxer == "avi") return Fail("an AVI file cannot be written to a pipe: use --container nut, mkv or mov", error);
    video_ = avformat_new_stream(ctx_, nullptr);
    if (!video_) return Fail("no video stream", error);
    AVCodecParameters* p = video_->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->width = f.width;
    p->height = f.height;
    if (f.pixels == media::PixelFormat::kV210) {
      p->codec_id = AV_CODEC_ID_V210;
      p->codec_tag = MKTAG('v', '2', '1', '0');
      p->format = AV_PIX_FMT_YUV422P10LE;
      p->bits_per_coded_sample = 20;
    } else {
      p->codec_id = AV_CODEC_ID_RAWVIDEO;
      p->format = tools::AvPixelFormat(f.pixels);
      if (p->format == AV_PIX_FMT_NONE) return Fail("the pin's pixel format has no file form", error);
      const auto pixels = static_cast<AVPixelFormat>(p->format);
      p->bits_per_coded_sample = av_get_bits_per_pixel(av_pix_fmt_desc_get(pixels));
      // AVI and Matroska name 32-bit RGB by its depth alone (a bitmap header with no compression).
      p->codec_tag = f.pixels == media::PixelFormat::kRGB32 && muxer != "nut" ? 0 : avcodec_pix_fmt_to_codec_tag(pixels);
      if (f.pixels == media::PixelFormat::kRGB32 && muxer == "matroska") av_dict_set(&options_, "allow_raw_vfw", "1", 0);
    }
    if (f.pixels != media::PixelFormat::kRGB32) {
      // The board codes its standard-definition rasters by BT.601, the others (640x360 of 720p too) by BT.709.
      const bool sd = f.height == 480 || f.height == 486 || f.height == 576;
      p->color_range = AVCOL_RANGE_MPEG;
      p->color_space = !sd ? AVCOL_SPC_BT709 : f.height == 576 ? AVCOL_SPC_BT470BG : AVCOL_SPC_SMPTE170M;
      p->color_primaries = !sd ? AVCOL_PRI_BT709 : f.height == 576 ? AVCOL_PRI_BT470BG : AVCOL_PRI_SMPTE170M;
      p->color_trc = !sd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
    }
    p->field_order = scan == tools::Scan::kTopFieldFirst      ? AV_FIELD_TT
                     : scan == tools::Scan::kBottomFieldFirst ? AV_FIELD_BB
                                                               : AV_FIELD_PROGRESSIVE;
    p->bit_rate = static_cast<int64_t>(f.image_size) * 8 * 10'000'000 / std::max<int64_t>(f.frame_time, 1);
    // The frame time as the nearest plain rate (333667 is 1001/30000 s, rounded to 100 ns): one tick a
    // picture in AVI, and a time scale QuickTime takes without a word.
    av_reduce(&video_->time_base.num, &video_->time_base.den, f.frame_time, 10'000'000, 100'000);
    // The rate itself, for the containers whose time base is not one frame (NUT, Matroska, QuickTime).
    video_->avg_frame_rate = video_->r_frame_rate = av_inv_q(video_->time_base);
    frame_time_ = f.frame_time;
    video_format_ = f;
    // NUT and AVI keep no field order: say it where the reader sees it, once the capture is done.
    if (scan != tools::Scan::kProgressive && (muxer == "nut" || muxer == "avi")) {
      unsaid_ = std::string("the pictures are interlaced, ") +
                (scan == tools::Scan::kTopFieldFirst ? "top" : "bottom") + " field first; " +
                (muxer == "nut" ? "a NUT" : "an AVI") + " file does not record that (.mkv and .mov do)";
    }
    return true;
  }
  // What the file cannot say about its pictures; empty when nothing.
  const std::string& Unsaid() const { return unsaid_; }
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
      int e = avio_open(&ctx_->pb, pipe_ ? "pipe:1" : path_.c_str(), AVIO_FLAG_WRITE);
      if (e < 0) return Fail("cannot create " + name_ + ": " + tools::AvError(e), error);
      created_ = !pipe_;
    }
    // A QuickTime file on a pipe is written in fragments, its header first.
    if (pipe_ && ctx_->oformat->name == std::string("mov")) {
      av_dict_set(&options_, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    }
    int e = avformat_write_header(ctx_, &options_);
    if (e < 0) {
      Discard();
      return Fail("cannot write to " + name_ + " (" + tools::AvError(e) + "): the container may not take raw video", error);
    }
    started_ = true;
    return true;
  }
  const media::VideoFormat& VideoFormat() const { return video_format_; }
  const std::string& Name() const { return name_; }

  // The file's zero on the time line (100 ns), once: the first picture's time stamp.
  void SetOrigin(int64_t time) {
    std::lock_guard<std::mutex> lk(mu_);
    if (origin_set_) return;
    origin_ = time;
    origin_set_ = true;
    FlushAudio();
  }
  // Where the audio ends, in samples from the origin: the end of the last picture (or the length asked
  // for audio alone). Audio past it is cut.
  void SetAudioEnd(int64_t samples) {
    std::lock_guard<std::mutex> lk(mu_);
    audio_end_ = samples;
    FlushAudio();
  }
  // Whether the audio has reached its end.
  bool AudioComplete() {
    std::lock_guard<std::mutex> lk(mu_);
    return audio_end_ >= 0 && origin_set_ && audio_next_ >= audio_end_;
  }
  int64_t AudioSamples() {
    std::lock_guard<std::mutex> lk(mu_);
    return audio_written_;
  }

  // A picture, `index` frame times after the origin; takes the packet.
  bool WriteVideo(AVPacket* pkt, int64_t index) {
    std::lock_guard<std::mutex> lk(mu_);
    pkt->stream_index = video_->index;
    const AVRational from{static_cast<int>(frame_time_), 10'000'000};
    pkt->pts = pkt->dts = av_rescale_q(index, from, video_->time_base);
    pkt->duration = av_rescale_q(1, from, video_->time_base);
    Mux(pkt);
    // Audio may now go into the file up to this picture's end.
    video_end_ = av_rescale(index + 1, frame_time_ * media::kAudioRate, 10'000'000);
    FlushAudio();
    return ok_;
  }
  // Audio whose first sample has the time stamp `time` (100 ns; -1 when the buffer has none, so that it
  // follows the one before); takes the packet. It waits until the pictures have come as far, so that the
  // file's audio can end with the last picture.
  bool WriteAudio(AVPacket* pkt, int64_t time) {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.push_back({pkt, time});
    FlushAudio();
    return ok_;
  }

  bool Close() {
    bool ok = ok_;
    av_dict_free(&options_);
    if (ctx_) {
      for (Pending& p : pending_) av_packet_free(&p.packet);
      pending_.clear();
      if (started_) ok = av_write_trailer(ctx_) >= 0 && ok;
      if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
    return ok;
  }
  // Closes without finishing and removes the file this made.
  void Discard() {
    started_ = false;
    Close();
    if (created_) std::remove(path_.c_str());
    created_ = false;
  }

 private:
  struct Pending {
    AVPacket* packet;
    int64_t time;
  };
  // Under mu_: the waiting audio that can be placed now, in order.
  void FlushAudio() {
    while (origin_set_ && !pending_.empty()) {
      Pending p = pending_.front();
      int64_t at = audio_next_;
      if (!audio_placed_) {
        // The first buffer sets where the audio starts; the rest follow it sample for sample.
        at = p.time >= 0 ? av_rescale(p.time - origin_, media::kAudioRate, 10'000'000) : 0;
      }
      const int64_t n = p.packet->size / media::kAudioBlock;
      if (audio_end_ < 0 && video_ && at + n > video_end_) return;  // the pictures have not come that far
      pending_.pop_front();
      audio_placed_ = true;
      audio_next_ = at + n;
      PlaceAudio(p.packet, at);
    }
  }
  // Under mu_: the packet starting `at` samples from the origin, cut to [0, audio_end_).
  void PlaceAudio(AVPacket* pkt, int64_t at) {
    const int64_t n = pkt->size / media::kAudioBlock;
    int64_t first = std::max<int64_t>(0, -at), last = n;  // the samples of the packet that are kept
    if (audio_end_ >= 0) last = std::min(last, audio_end_ - at);
    if (first >= last) {
      av_packet_free(&pkt);
      return;
    }
    if (first > 0 || last < n) {
      AVPacket* cut = CopyPacket(pkt->data + first * media::kAudioBlock,
                                 static_cast<size_t>(last - first) * media::kAudioBlock);
      av_packet_free(&pkt);
      if (!cut) {
        ok_ = false;
        return;
      }
      pkt = cut;
    }
    pkt->stream_index = audio_->index;
    const AVRational from{1, media::kAudioRate};
    pkt->pts = pkt->dts = av_rescale_q(at + first, from, audio_->time_base);
    pkt->duration = av_rescale_q(last - first, from, audio_->time_base);
    audio_written_ += last - first;
    Mux(pkt);
  }
  bool Mux(AVPacket* pkt) {
    if (ok_ && av_interleaved_write_frame(ctx_, pkt) < 0) ok_ = false;
    av_packet_free(&pkt);
    return ok_;
  }
  bool Fail(const std::string& what, std::string* error) {
    *error = what;
    return false;
  }
  std::mutex mu_;
  AVFormatContext* ctx_ = nullptr;
  AVDictionary* options_ = nullptr;
  bool pipe_ = false;
  std::string name_;  // the path, or "standard output"
  std::string unsaid_;
  media::VideoFormat video_format_;
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
  int64_t frame_time_ = 1;
  std::string path_;
  bool created_ = false;
  bool started_ = false;
  bool ok_ = true;
  bool origin_set_ = false;
  int64_t origin_ = 0;
  std::deque<Pending> pending_;  // audio not yet placed: before the first picture, or ahead of the last
  int64_t video_end_ = 0;        // the end of the last picture written, in samples from the origin
  bool audio_placed_ = false;
  int64_t audio_next_ = 0;  // where the next audio buffer starts, in samples from the origin
  int64_t audio_end_ = -1;
  int64_t audio_written_ = 0;
};

struct AudioResult {
  std::string error;
  std::atomic<bool> failed{false};  // set once `error` is
};

// Records audio from the pin into the output until it has reached its end, the capture stops, or the pin
// fails. With `own_origin` (audio alone) the first buffer's time stamp is the file's zero.
void RecordAudio(media::Pin& pin, Output& out, bool own_origin, const std::atomic<bool>& stop, AudioResult* result) {
  constexpr uint32_t kFramesPerBuffer = 768;
  pin.AllocateBuffers(16, kFramesPerBuffer * media::kAudioBlock);
  for (size_t i = 0; i < pin.BufferCount(); ++i) {
    NTSTATUS s = pin.Submit(i);
    if (s != STATUS_PENDING) {
      result->error = "the audio pin refused a buffer: " + tools::StatusText(s);
      return;
    }
  }
  Time silent = 0;  // how long no buffer came
  while (!stop.load() && !out.AudioComplete()) {
    media::Frame f;
    NTSTATUS s = pin.Next(&f, Milliseconds(100));
    if (s == STATUS_TIMEOUT) {
      if ((silent += Milliseconds(100)) >= Milliseconds(2000)) {
        result->error = "no audio from the board for 2 s";
        return;
      }
      continue;
    }
    if (!NT_SUCCESS(s)) {
      result->error = "no audio from the board: " + tools::StatusText(s);
      return;
    }
    silent = 0;
    if (!NT_SUCCESS(f.status)) {
      result->error = "an audio buffer failed: " + tools::StatusText(f.status);
      return;
    }
    const size_t bytes = f.used / media::kAudioBlock * media::kAudioBlock;
    const int64_t time = (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) ? f.time : -1;
    AVPacket* pkt = bytes > 0 ? CopyPacket(f.data, bytes) : nullptr;
    if (pin.Submit(f.buffer) != STATUS_PENDING) {
      av_packet_free(&pkt);
      result->error = "the audio pin refused a buffer";
      return;
    }
    if (bytes == 0) continue;
    if (!pkt) {
      result->error = "out of memory for the audio";
      return;
    }
    if (own_origin) out.SetOrigin(std::max<int64_t>(time, 0));
    if (!out.WriteAudio(pkt, time)) {
      result->error = "cannot write the audio";
      return;
    }
  }
}

// Whether a capture range can take the input: its raster, at the input's rate within its bounds.
bool Matches(const tools::InputSignal& in, const media::VideoFormat& range) {
  return in.Carries(range.width, range.height) && in.frame_time >= range.min_frame_time &&
         in.frame_time <= range.max_frame_time;
}

// The capture formats of a raster the board runs that take the input, the full raster's UYVY first.
std::vector<size_t> MatchingFormats(const tools::InputSignal& in, const media::PinInfo& pin, const BoardModel* model) {
  std::vector<size_t> out;
  for (size_t i = 0; i < pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(pin.ranges[i]);
    if (f && Matches(in, *f) && tools::BoardRuns(model, f->width, f->height)) out.push_back(i);
  }
  std::stable_partition(out.begin(), out.end(), [&](size_t i) {
    auto f = media::ParseVideoRange(pin.ranges[i]);
    return f->pixels == media::PixelFormat::kUYVY && f->width == in.width && f->height == in.height;
  });
  return out;
}

std::string FormatList(std::vector<size_t> formats) {
  std::sort(formats.begin(), formats.end());
  std::string text;
  for (size_t i : formats) text += (text.empty() ? "" : ", ") + std::to_string(i);
  return text;
}

int ListFormats(int board) {
  tools::BoardPin capture;
  std::string error;
  if (!tools::CheckBoard(board, &error) || !tools::OpenVideoPin(board, KSCATEGORY_CAPTURE, &capture, &error)) {
    return kProgram.Fail(error);
  }
  tools::InputSignal in;
  const bool known = tools::ReadInput(capture, &in, &error);
  const BoardModel* model = tools::ModelOf(capture);
  std::printf("capture formats of board %d (input 1: %s):\n", board,
              !known ? "unknown" : in.present ? in.name.c_str() : "no signal");
  for (size_t i = 0; i < capture.pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(capture.pin.ranges[i]);
    if (f) {
      const bool runs = tools::BoardRuns(model, f->width, f->height);
      std::printf("  %2zu: %s, %u bytes a frame%s\n", i, f->Describe().c_str(), f->image_size,
                  !runs ? ", not one the board runs" : known && Matches(in, *f) ? ", matches the input" : "");
    }
  }
  return 0;
}

double Seconds(int64_t t) { return static_cast<double>(t) / 1e7; }

// What the input carries, for a message: "input 1 of board 0, which carries 1080i 59.94".
std::string InputText(int board, const tools::InputSignal& in) {
  return "input 1 of board " + std::to_string(board) + ", which " + (in.present ? "carries " + in.name : "has no signal");
}

// The first capture format of a raster the board runs, 720x576 UYVY at 25 where it does: what --force
// records when nothing takes the input.
size_t ForcedFormat(const media::PinInfo& pin, const BoardModel* model) {
  constexpr size_t kPal = 4;
  auto runs = [&](size_t i) {
    auto f = i < pin.ranges.size() ? media::ParseVideoRange(pin.ranges[i]) : std::nullopt;
    return f && tools::BoardRuns(model, f->width, f->height);
  };
  if (runs(kPal)) return kPal;
  for (size_t i = 0; i < pin.ranges.size(); ++i)
    if (runs(i)) return i;
  return kPal;
}

// The capture format: the one asked for when it takes the input (or with --force), else the first that
// does; its frame time when it is not the range's own (0), and how its lines were taken. A format of a
// raster the board does not run is refused, --force or not: the board would fill its stores with another
// standard than the pictures. False with a message.
bool ChooseFormat(const Options& o, tools::BoardPin& capture, const BoardModel* model, size_t* index,
                  int64_t* frame_time, tools::Scan* scan, std::string* error) {
  tools::InputSignal in;
  if (!tools::ReadInput(capture, &in, error)) {
    if (!o.force) {
      *error += " (--force captures without knowing it)";
      return false;
    }
    in = tools::InputSignal{};
  }
  const std::vector<size_t> matching = MatchingFormats(in, capture.pin, model);
  // An input of a standard the board does not run: why nothing takes it.
  const std::string cannot_run = in.present && !tools::BoardRuns(model, in.width, in.height)
                                     ? tools::BoardText(o.board, model) + " " + tools::WhatBoardRuns(*model)
                                     : "";
  if (o.format >= 0) {
    *index = static_cast<size_t>(o.format);
  } else if (!matching.empty()) {
    *index = matching.front();
  } else if (o.force) {
    *index = ForcedFormat(capture.pin, model);
  } else if (!cannot_run.empty()) {
    *error = cannot_run + ": it cannot capture " + InputText(o.board, in) + " (--force records a format it runs anyway)";
    return false;
  } else {
    *error = "no capture format takes " + InputText(o.board, in) + " (--force captures anyway)";
    return false;
  }
  if (*index >= capture.pin.ranges.size()) return true;  // refused with the formats there are
  auto range = media::ParseVideoRange(capture.pin.ranges[*index]);
  if (!range) {
    *error = "format " + std::to_string(*index) + " is not a video format";
    return false;
  }
  if (!tools::BoardRuns(model, range->width, range->height)) {
    *error = tools::BoardText(o.board, model) + " " + tools::WhatBoardRuns(*model) + ": it cannot capture format " +
             std::to_string(*index) + " (" + range->Describe() + ")";
    *error += matching.empty() ? "" : "; formats that take the input: " + FormatList(matching) + " (see --list-formats)";
    return false;
  }
  const bool matches = Matches(in, *range);
  if (!matches && !o.force) {
    *error = "format " + std::to_string(*index) + " (" + range->Describe() + ") does not match " + InputText(o.board, in);
    *error += !matching.empty()     ? "; formats that do: " + FormatList(matching) + " (see --list-formats)"
              : cannot_run.empty() ? "; no format does"
                                   : "; no format does: " + cannot_run;
    *error += "; --force captures anyway";
    return false;
  }
  *frame_time = matches && !tools::SameRate(in.frame_time, range->frame_time) ? in.frame_time : 0;
  *scan = matches ? in.scan : tools::UsualScan(range->width, range->height);
  if (o.format < 0 && matches) {
    media::VideoFormat taken = *range;
    if (*frame_time) taken.frame_time = *frame_time;
    std::fprintf(stderr, "format %zu (%s) matches %s\n", *index, taken.Describe().c_str(), InputText(o.board, in).c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int code = cli::kDone;
  const std::optional<Options> parsed = Parse(argc, argv, &code);
  if (!parsed) return code;
  const Options& o = *parsed;
  if (o.list_boards) return tools::ListBoards(kProgram);
  if (o.list) return ListFormats(o.board);

  auto fail = [](const std::string& what) { return kProgram.Fail(what); };

  // Pins first: no board host, no such board, a bad format or a board without audio is refused before any
  // file is made.
  std::string error;
  if (!tools::CheckBoard(o.board, &error)) return fail(error);
  tools::BoardPin capture, audio;
  std::vector<uint8_t> format;
  std::optional<media::VideoFormat> video;
  tools::Scan scan = tools::Scan::kProgressive;
  if (!o.audio_only) {
    if (!tools::OpenVideoPin(o.board, KSCATEGORY_CAPTURE, &capture, &error)) return fail(error);
    const BoardModel* model = tools::ModelOf(capture);
    if (!tools::CheckStreams(o.board, model, &error)) return fail(error);
    size_t index = 0;
    int64_t frame_time = 0;
    if (!ChooseFormat(o, capture, model, &index, &frame_time, &scan, &error)) return fail(error);
    if (!tools::FormatForRange(capture, index, &format, &error, frame_time)) return fail(error);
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
      video ? (o.frames > 0 ? o.frames
                            : std::max<int64_t>(1, static_cast<int64_t>(o.seconds * 1e7 / static_cast<double>(video->frame_time) + 0.5)))
            : 0;

  Output out;
  if (!out.Open(o.output, o.container, &error)) return fail(error);
  if (video && !out.AddVideo(*video, scan, &error)) return fail(error);
  if (audio_pin && !out.AddAudio(&error)) return fail(error);
  if (!out.Start(&error)) return fail(error);
  if (!video) out.SetAudioEnd(static_cast<int64_t>(o.seconds * media::kAudioRate + 0.5));

  // From here on a failure removes the file when nothing was recorded, else finishes what was. The clock
  // runs before the pins, so that every frame and buffer is stamped on it (a stopped clock would put the
  // first ones before its zero).
  std::string failure;
  auto clock = media::ReferenceClock::Create(1, 1, &s);
  if (!clock) failure = "no reference clock: " + tools::StatusText(s);
  if (failure.empty() && !NT_SUCCESS(s = clock->SetState(media::State::kRun))) {
    failure = "cannot run the reference clock: " + tools::StatusText(s);
  }
  for (media::Pin* p : {video_pin.get(), audio_pin.get()}) {
    if (p && failure.empty()) tools::RunOnClock(*p, *clock, &failure);
  }

  AudioResult audio_result;
  std::atomic<bool> stop_audio{false};
  std::thread audio_thread;
  if (audio_pin && failure.empty()) {
    audio_thread = StartThread([&] {
      RecordAudio(*audio_pin, out, !video, stop_audio, &audio_result);
      if (!audio_result.error.empty()) audio_result.failed = true;
    });
  }

  int64_t last_index = -1, skipped = 0;  // frame times between delivered frames that brought none
  int64_t frames = 0, empty = 0, failed = 0, first_picture = -1, last_picture = -1, first_time = -1, last_time = -1,
          drops = 0;
  if (video_pin && failure.empty()) {
    // Room for the whole raster as the file keeps it, whatever the pin fills of it.
    const size_t picture = tools::LineBytes(video->pixels, video->width) * static_cast<size_t>(video->height);
    video_pin->AllocateBuffers(static_cast<size_t>(o.buffers), std::max<size_t>(video->image_size, picture));
    for (size_t i = 0; i < video_pin->BufferCount(); ++i) {
      if ((s = video_pin->Submit(i)) != STATUS_PENDING) {
        failure = "the capture pin refused a buffer: " + tools::StatusText(s);
        break;
      }
    }
    while (failure.empty() && frames < want_frames) {
      if (audio_result.failed.load()) break;
      media::Frame f;
      s = video_pin->Next(&f, Milliseconds(3000));
      if (s == STATUS_TIMEOUT || !NT_SUCCESS(s)) {
        failure = "no frame from the board for 3 s (is there a signal at the input?)";
        break;
      }
      AVPacket* pkt = nullptr;
      int64_t index = 0;
      if (!NT_SUCCESS(f.status)) {
        ++failed;
      } else if (f.used == 0) {
        ++empty;  // a picture that came before its time for the format's rate: the pin passes it over
      } else {
        const bool timed = (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
        if (first_picture < 0 && timed) first_time = f.time;
        if (first_picture < 0) out.SetOrigin(timed ? f.time : 0);
        // The file's time follows the time stamps, so a dropped picture leaves its gap.
        index = frames;
        if (timed && first_time >= 0) index = (f.time - first_time + video->frame_time / 2) / video->frame_time;
        index = std::max(index, last_index + 1);  // the muxer takes increasing times only
        if (last_index >= 0) skipped += index - last_index - 1;
        last_index = index;
        if (timed) last_time = f.time;
        // The pin numbers a picture by its time from the first (which is 1); the frame info carries the
        // number of the picture before.
        const int64_t number = index + 1;
        if (first_picture < 0) first_picture = number;
        last_picture = number;
        drops = std::max<int64_t>(drops, f.drop_count);
        if (o.verbose) {
          std::fprintf(stderr, "frame %lld picture %lld time %.6f s drops %lld\n", static_cast<long long>(frames),
                       static_cast<long long>(number), Seconds(f.time), static_cast<long long>(f.drop_count));
        }
        if (!(pkt = PicturePacket(*video, f.data, f.used))) {
          failure = "out of memory for frame " + std::to_string(frames);
          break;
        }
        ++frames;
      }
      // The buffer goes back before the file is written, so the pin is not kept waiting by the file.
      if (frames < want_frames && video_pin->Submit(f.buffer) != STATUS_PENDING) failure = "the capture pin refused a buffer";
      if (pkt && !out.WriteVideo(pkt, index)) failure = "cannot write frame " + std::to_string(frames - 1) + " to " + out.Name();
    }
    // The audio ends with the last picture.
    out.SetAudioEnd(av_rescale(last_index + 1, video->frame_time * media::kAudioRate, 10'000'000));
  }
  if (!failure.empty()) stop_audio = true;
  if (audio_thread.joinable()) {
    Clock::IdleScope idle;
    audio_thread.join();
  }
  if (failure.empty()) failure = audio_result.error;
  int64_t pin_pictures = -1, pin_drops = -1;
  if (video_pin) video_pin->DroppedFrames(&pin_pictures, &pin_drops);
  video_pin.reset();
  audio_pin.reset();
  const int64_t samples = out.AudioSamples();
  const bool kept = video ? frames > 0 : samples > 0;
  if (!failure.empty() && !kept) {
    out.Discard();
    return fail(failure);
  }
  if (!out.Close()) {
    if (failure.empty()) failure = "cannot finish " + out.Name();
    return fail(failure);
  }
  if (!failure.empty()) {
    // What came before the failure stays: say what it is.
    char what[160];
    if (video) {
      std::snprintf(what, sizeof what, "%lld frames (%.3f s)", static_cast<long long>(frames),
                    Seconds((last_index + 1) * video->frame_time));
    } else {
      std::snprintf(what, sizeof what, "%.3f s of audio", static_cast<double>(samples) / media::kAudioRate);
    }
    return fail(failure + "; " + out.Name() + " keeps the " + what + " recorded before");
  }

  if (video) {
    std::fprintf(stderr, "captured %lld frames of %s from board %d into %s\n", static_cast<long long>(frames),
                 video->Describe().c_str(), o.board, out.Name().c_str());
    std::fprintf(stderr, "dropped %lld frames by the time stamps (the pin counts %lld)\n", static_cast<long long>(skipped),
                 static_cast<long long>(std::max(drops, pin_drops)));
    std::fprintf(stderr, "time stamps %.6f s to %.6f s, pictures %lld to %lld\n", Seconds(first_time), Seconds(last_time),
                 static_cast<long long>(first_picture), static_cast<long long>(last_picture));
    if (empty > 0) {
      // One now and then is a picture that came early on a busy machine; many are an input of another rate.
      std::fprintf(stderr, "passed over %lld picture%s that came sooner than %.2f fps allows%s\n",
                   static_cast<long long>(empty), empty == 1 ? "" : "s", 1e7 / static_cast<double>(video->frame_time),
                   empty * 20 > frames ? " (does the input run at another rate?)" : "");
    }
    if (failed > 0) std::fprintf(stderr, "%lld buffers came back failed\n", static_cast<long long>(failed));
    if (!out.Unsaid().empty()) std::fprintf(stderr, "%s\n", out.Unsaid().c_str());
  }
  if (audio.filter) {
    std::fprintf(stderr, "captured %lld audio frames (%.3f s) at %d Hz, %d channels, 16 bits%s%s\n",
                 static_cast<long long>(samples), static_cast<double>(samples) / media::kAudioRate, media::kAudioRate,
                 media::kAudioChannels, video ? "" : " into ", video ? "" : out.Name().c_str());
  }
  return 0;
}
