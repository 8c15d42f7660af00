// ryx-capture: records a board's input to a file, in any of the capture pin's formats, for a count of
// frames or seconds, with its audio (or the audio alone, to a WAV file); then reports the frames, the drops
// and the time stamps.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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
     {"--force", "", "record a format of the input's raster at another rate, or while the input has no signal"},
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

// The signal that asked the recording to stop (SIGINT, SIGTERM); 0 while none has.
std::atomic<int> g_stop_signal{0};

bool StopAsked() { return g_stop_signal.load() != 0; }

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT (Ctrl-C)" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

// Takes SIGINT and SIGTERM on a thread of its own (every thread the program makes later blocks them): the first
// asks the recording to stop, its file to be finished and the summary told; a second ends the program at once,
// as the signal does.
void CatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      int none = 0;
      if (g_stop_signal.compare_exchange_strong(none, sig)) continue;
      static const char kText[] = "ryx-capture: stopped at once: the file is left unfinished\n";
      if (write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
        // Nothing more to tell it with.
      }
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
    }
  }).detach();
}

// The pin's next frame within `timeout`, asked for in short waits so that a stop is seen at once:
// STATUS_CANCELLED once the user asked for one.
NTSTATUS NextFrame(media::Pin& pin, media::Frame* frame, Time timeout) {
  constexpr Time kSlice = Milliseconds(100);
  for (Time waited = 0;; waited += kSlice) {
    if (StopAsked()) return STATUS_CANCELLED;
    const NTSTATUS s = pin.Next(frame, std::min(kSlice, timeout - waited));
    if (s != STATUS_TIMEOUT || waited + kSlice >= timeout) return s;
  }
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

// The frame period of a frame time (100 ns) as an exact fraction of a second: 1/25, 1001/30000 (the board's
// 333667 is that rounded to 100 ns), else the frame time itself.
AVRational FramePeriod(int64_t frame_time) {
  for (int64_t ticks : {int64_t{1}, int64_t{1001}}) {
    const int64_t frames = (ticks * 10'000'000 + frame_time / 2) / std::max<int64_t>(frame_time, 1);
    if (frames > 0 && std::llabs(frames * frame_time - ticks * 10'000'000) <= frames) {
      return AVRational{static_cast<int>(ticks), static_cast<int>(frames)};
    }
  }
  AVRational period{0, 1};
  av_reduce(&period.num, &period.den, frame_time, 10'000'000, 1 << 30);
  return period;
}

// The file under the muxer, written through a descriptor of our own: before each packet the room it needs is
// made sure of, with room kept behind it for the container's index and trailer, so that a full disk or the
// file-size limit stops the recording between two packets and the file can still be finished. Where room
// cannot be reserved (a file system without fallocate) a failed write ends the file after the last whole
// packet.
class FileSink {
 public:
  ~FileSink() { Close(); }
  bool Create(const std::string& path, int* error) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      *error = errno;
      return false;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      size_limit_ = static_cast<int64_t>(limit.rlim_cur);
    }
    constexpr int kBuffer = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    io_ = buffer ? avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &FileSink::Write, &FileSink::Seek) : nullptr;
    if (!io_) {
      av_free(buffer);
      *error = ENOMEM;
      return false;
    }
    return true;
  }
  AVIOContext* Io() const { return io_; }

  // Whether `bytes` more (a packet the muxer is given) fit, with the room for the index; else false with the
  // system's reason, and nothing of the packet is written.
  bool Room(int64_t bytes, int* error) {
    handed_ += bytes + kPacketOverhead;
    const int64_t need = std::max(end_, handed_) + kTrailerRoom;
    if (size_limit_ >= 0 && need > size_limit_) {
      *error = EFBIG;
      return false;
    }
    if (reserve_ && need > reserved_) {
      if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, need - reserved_) == 0) {
        reserved_ = need;
      } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
        reserve_ = false;
      } else {
        *error = errno;
        return false;
      }
    }
    return true;
  }
  // The muxer has written everything it was given up to a packet's end: the file can be cut there.
  void Committed() {
    if (!write_error_) committed_ = end_;
  }
  int WriteError() const { return write_error_; }

  // Ends the file: after the last whole packet when a write failed (`cut`), else as written; the room kept
  // past its end goes back.
  bool Finish(bool cut) {
    if (fd_ < 0) return false;
    bool ok = ftruncate(fd_, cut ? committed_ : end_) == 0;
    ok = close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }
  void Close() {
    if (io_) av_free(io_->buffer);
    avio_context_free(&io_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // A packet's framing in any of the containers, and its entry in the index at the end.
  static constexpr int64_t kPacketOverhead = 128;
  static constexpr int64_t kTrailerRoom = 1 << 20;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
  static int Write(void* opaque, const uint8_t* data, int size) {
#else
  static int Write(void* opaque, uint8_t* data, int size) {
#endif
    auto* self = static_cast<FileSink*>(opaque);
    for (int done = 0; done < size;) {
      const ssize_t n = write(self->fd_, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->write_error_ = n < 0 ? errno : EIO;
        self->end_ = std::max(self->end_, self->position_ + done);
        return AVERROR(self->write_error_);
      }
      done += static_cast<int>(n);
    }
    self->position_ += size;
    self->end_ = std::max(self->end_, self->position_);
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileSink*>(opaque);
    if (whence == AVSEEK_SIZE) return self->end_;
    const off_t at = lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    if (at < 0) return AVERROR(errno);
    self->position_ = at;
    return at;
  }

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  int64_t size_limit_ = -1;  // RLIMIT_FSIZE; -1 none
  bool reserve_ = true;      // fallocate works here
  int64_t reserved_ = 0;     // bytes from the start held for the file
  int64_t handed_ = 0;       // the bytes the muxer was given, with their framing
  int64_t position_ = 0;
  int64_t end_ = 0;
  int64_t committed_ = 0;  // the end of the last whole packet
  int write_error_ = 0;
};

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
    // One tick a picture, of the exact period (1001/30000 s, not the 100 ns the board rounds it to): AVI,
    // NUT and QuickTime store 30000/1001 as it is; Matroska keeps its own milliseconds.
    period_ = FramePeriod(f.frame_time);
    video_->time_base = period_;
    video_->avg_frame_rate = video_->r_frame_rate = av_inv_q(period_);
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
    if (pipe_) {
      int e = avio_open(&ctx_->pb, "pipe:1", AVIO_FLAG_WRITE);
      if (e < 0) return Fail("cannot write to " + name_ + ": " + tools::AvError(e), error);
    } else {
      int why = 0;
      if (!file_.Create(path_, &why)) return Fail("cannot create " + name_ + ": " + cli::ErrnoText(why), error);
      created_ = true;
      ctx_->pb = file_.Io();
      ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
      if (!file_.Room(0, &why)) {
        Discard();
        return Fail("cannot write to " + name_ + ": " + cli::ErrnoText(why), error);
      }
    }
    // A QuickTime file on a pipe is written in fragments, its header first.
    if (pipe_ && ctx_->oformat->name == std::string("mov")) {
      av_dict_set(&options_, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    }
    int e = avformat_write_header(ctx_, &options_);
    if (e >= 0) avio_flush(ctx_->pb);
    if (e >= 0 && ctx_->pb->error < 0) e = ctx_->pb->error;
    if (e < 0) {
      const bool written = file_.WriteError() != 0;
      Discard();
      if (written) return Fail("cannot write to " + name_ + ": " + cli::ErrnoText(file_.WriteError()), error);
      return Fail("cannot write to " + name_ + " (" + tools::AvError(e) + "): the container may not take raw video", error);
    }
    file_.Committed();
    started_ = true;
    return true;
  }
  // Why the file took no more: the system's reason; empty while it takes everything.
  std::string WriteError() {
    std::lock_guard<std::mutex> lk(mu_);
    return write_error_;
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

  // A picture, `index` frame times after the origin; takes the packet. False when the file took it not.
  bool WriteVideo(AVPacket* pkt, int64_t index) {
    std::lock_guard<std::mutex> lk(mu_);
    pkt->stream_index = video_->index;
    pkt->pts = pkt->dts = av_rescale_q(index, period_, video_->time_base);
    pkt->duration = av_rescale_q(1, period_, video_->time_base);
    if (!Mux(pkt)) return false;
    // Audio may now go into the file up to this picture's end.
    video_end_ = av_rescale(index + 1, int64_t{period_.num} * media::kAudioRate, period_.den);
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

  // Finishes the file (its trailer and index, for what it took); false when it could not be (the reason in
  // WriteError). A file that cannot be read back unfinished (QuickTime's index is at its end) is then removed.
  bool Close() {
    bool ok = true;
    av_dict_free(&options_);
    if (ctx_) {
      for (Pending& p : pending_) av_packet_free(&p.packet);
      pending_.clear();
      // After a write that failed within a packet the muxer can finish the file no more: it ends with its
      // last whole packet.
      ok = !cut_;
      if (started_ && ok) {
        ok = av_write_trailer(ctx_) >= 0;
        if (ctx_->pb) avio_flush(ctx_->pb);
        ok = ok && ctx_->pb->error >= 0;
        if (!ok && write_error_.empty()) write_error_ = file_.WriteError() ? cli::ErrnoText(file_.WriteError()) : "its trailer failed";
      }
      if (pipe_) {
        avio_closep(&ctx_->pb);
      } else if (ctx_->pb) {
        ok = file_.Finish(!ok) && ok;
        ctx_->pb = nullptr;
        file_.Close();
        if (!ok && started_ && ctx_->oformat->name == std::string("mov")) Remove();
      }
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
    return ok;
  }
  // Whether the file is still there (not removed by Close).
  bool Kept() const { return !removed_; }
  // Closes without finishing and removes the file this made.
  void Discard() {
    started_ = false;
    Close();
    Remove();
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
    if (Mux(pkt)) audio_written_ += last - first;
  }
  // Under mu_: a packet into the file, when it has room for it; takes the packet.
  bool Mux(AVPacket* pkt) {
    int why = 0;
    if (ok_ && !pipe_ && !file_.Room(pkt->size, &why)) {
      ok_ = false;
      write_error_ = cli::ErrnoText(why);
    }
    if (ok_) {
      const int e = av_interleaved_write_frame(ctx_, pkt);
      if (e >= 0) avio_flush(ctx_->pb);
      if (e < 0 || ctx_->pb->error < 0) {
        ok_ = false;
        cut_ = true;
        write_error_ = file_.WriteError() ? cli::ErrnoText(file_.WriteError())
                                          : tools::AvError(e < 0 ? e : ctx_->pb->error);
      } else if (!pipe_) {
        file_.Committed();
      }
    }
    av_packet_free(&pkt);
    return ok_;
  }
  void Remove() {
    if (created_) std::remove(path_.c_str());
    created_ = false;
    removed_ = true;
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
  AVRational period_{1, 1};
  std::string path_;
  FileSink file_;
  bool created_ = false;
  bool removed_ = false;
  bool started_ = false;
  bool ok_ = true;
  bool cut_ = false;  // a packet was cut short: the file has no trailer
  std::string write_error_;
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
  // Audio alone stops when the user asks; with pictures it runs on to the end of the last one.
  while (!stop.load() && !(own_origin && StopAsked()) && !out.AudioComplete()) {
    media::Frame f;
    NTSTATUS s = pin.Next(&f, Milliseconds(100));
    if (s == STATUS_TIMEOUT) {
      if ((silent += Milliseconds(100)) >= Milliseconds(2000)) {
        result->error = tools::UnlessHostStopped("no audio from the board for 2 s");
        return;
      }
      continue;
    }
    if (!NT_SUCCESS(s)) {
      result->error = s == STATUS_DEVICE_NOT_CONNECTED ? tools::HostStopped()
                                                       : "no audio from the board: " + tools::StatusText(s);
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
    if ((s = pin.Submit(f.buffer)) != STATUS_PENDING) {
      av_packet_free(&pkt);
      result->error = s == STATUS_DEVICE_NOT_CONNECTED ? tools::HostStopped() : "the audio pin refused a buffer";
      return;
    }
    if (bytes == 0) continue;
    if (!pkt) {
      result->error = "out of memory for the audio";
      return;
    }
    if (own_origin) out.SetOrigin(std::max<int64_t>(time, 0));
    if (!out.WriteAudio(pkt, time)) {
      result->error = "cannot write the audio to " + out.Name() + ": " + out.WriteError();
      return;
    }
  }
}

// Whether a capture range can take the input: its raster, at the input's rate within its bounds.
bool Matches(const tools::InputSignal& in, const media::VideoFormat& range) {
  return in.Carries(range.width, range.height) && in.frame_time >= range.min_frame_time &&
         in.frame_time <= range.max_frame_time;
}

// The capture formats of a raster the board runs whose pictures the input carries (at the input's rate, when
// `at_its_rate`), the full raster's UYVY first.
std::vector<size_t> FormatsOfTheInput(const tools::InputSignal& in, const media::PinInfo& pin, const BoardModel* model,
                                      bool at_its_rate) {
  std::vector<size_t> out;
  for (size_t i = 0; i < pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(pin.ranges[i]);
    if (f && (at_its_rate ? Matches(in, *f) : in.Carries(f->width, f->height)) &&
        tools::BoardRuns(model, f->width, f->height)) {
      out.push_back(i);
    }
  }
  std::stable_partition(out.begin(), out.end(), [&](size_t i) {
    auto f = media::ParseVideoRange(pin.ranges[i]);
    return f->pixels == media::PixelFormat::kUYVY && f->width == in.width && f->height == in.height;
  });
  return out;
}

// The capture formats of a raster the board runs that take the input.
std::vector<size_t> MatchingFormats(const tools::InputSignal& in, const media::PinInfo& pin, const BoardModel* model) {
  return FormatsOfTheInput(in, pin, model, true);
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

// The rasters of the pin's formats that the board runs, for a refusal: "720x486, 720x576, 1920x1080".
std::string PinRasters(const media::PinInfo& pin, const BoardModel* model) {
  std::vector<std::pair<int, int>> seen;
  for (const auto& range : pin.ranges) {
    auto f = media::ParseVideoRange(range);
    if (!f || !tools::BoardRuns(model, f->width, f->height)) continue;
    if (std::find(seen.begin(), seen.end(), std::pair{f->width, f->height}) != seen.end()) continue;
    seen.emplace_back(f->width, f->height);
  }
  std::string text;
  for (size_t i = 0; i < seen.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == seen.size() ? " and " : ", ") + std::to_string(seen[i].first) + "x" +
            std::to_string(seen[i].second);
  }
  return text;
}

// "1920x1080 pictures at 29.97 fps, top field first": what a file says of its pictures.
std::string Claims(const media::VideoFormat& f, tools::Scan scan) {
  char text[96];
  std::snprintf(text, sizeof text, "%dx%d pictures at %.2f fps, %s", f.width, f.height,
                1e7 / static_cast<double>(std::max<int64_t>(f.frame_time, 1)),
                scan == tools::Scan::kTopFieldFirst      ? "top field first"
                : scan == tools::Scan::kBottomFieldFirst ? "bottom field first"
                                                         : "progressive");
  return text;
}

// The first capture format of a raster the board runs, 720x576 UYVY at 25 where it does: what --force
// records while the input has no signal (or cannot be read).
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

// The capture format and what a file of it says of its pictures. A recording never claims a raster, rate or
// field order it did not record, so what --force can do is narrow: it records a format of the input's own
// raster at the format's rate where the input's rate is not one the format takes (the pin passes over the
// pictures that come sooner), and a format while the input has no signal yet or cannot be read (the
// recording then checks the first picture's signal). An input no format of the pin takes, a raster the board
// does not run, and a format of another raster than the input's are refused, --force or not: the board
// fills its stores with the input's own pictures, which another raster would show torn.
struct Choice {
  size_t index = 0;
  int64_t frame_time = 0;  // the input's, when it is not the range's own; 0: the range's
  tools::Scan scan = tools::Scan::kProgressive;
  tools::InputSignal input;  // what the input carried when the format was chosen; not present: unknown
};

bool ChooseFormat(const Options& o, tools::BoardPin& capture, const BoardModel* model, Choice* choice,
                  std::string* error) {
  tools::InputSignal in;
  if (!tools::ReadInput(capture, &in, error)) {
    if (!o.force) {
      *error += " (--force captures without knowing it)";
      return false;
    }
    in = tools::InputSignal{};
  }
  const std::vector<size_t> matching = MatchingFormats(in, capture.pin, model);
  const std::vector<size_t> of_its_raster = FormatsOfTheInput(in, capture.pin, model, false);
  if (in.present && !tools::BoardRuns(model, in.width, in.height)) {
    *error = tools::BoardText(o.board, model) + " " + tools::WhatBoardRuns(*model) + ": it cannot capture " +
             InputText(o.board, in);
    return false;
  }
  if (in.present && of_its_raster.empty()) {
    *error = "no capture format takes " + InputText(o.board, in) + " (" + std::to_string(in.width) + "x" +
             std::to_string(in.height) + " pictures): the capture pin records " + PinRasters(capture.pin, model) +
             " pictures only, --force or not";
    return false;
  }
  size_t& index = choice->index;
  if (o.format >= 0) {
    index = static_cast<size_t>(o.format);
  } else if (!matching.empty()) {
    index = matching.front();
  } else if (o.force) {
    index = in.present ? of_its_raster.front() : ForcedFormat(capture.pin, model);
  } else {
    *error = "no capture format takes " + InputText(o.board, in) + " (--force captures anyway)";
    return false;
  }
  if (index >= capture.pin.ranges.size()) return true;  // refused with the formats there are
  auto range = media::ParseVideoRange(capture.pin.ranges[index]);
  if (!range) {
    *error = "format " + std::to_string(index) + " is not a video format";
    return false;
  }
  if (!tools::BoardRuns(model, range->width, range->height)) {
    *error = tools::BoardText(o.board, model) + " " + tools::WhatBoardRuns(*model) + ": it cannot capture format " +
             std::to_string(index) + " (" + range->Describe() + ")";
    *error += matching.empty() ? "" : "; formats that take the input: " + FormatList(matching) + " (see --list-formats)";
    return false;
  }
  const bool matches = Matches(in, *range);
  const bool its_raster = in.present && in.Carries(range->width, range->height);
  if (!matches && (!o.force || (in.present && !its_raster))) {
    *error = "format " + std::to_string(index) + " (" + range->Describe() + ") does not match " + InputText(o.board, in);
    *error += !matching.empty() ? "; formats that do: " + FormatList(matching) + " (see --list-formats)" : "; no format does";
    // --force takes another rate of the input's own pictures, never another picture.
    *error += its_raster || !in.present ? "; --force captures anyway" : "";
    return false;
  }
  choice->frame_time = matches && !tools::SameRate(in.frame_time, range->frame_time) ? in.frame_time : 0;
  choice->scan = its_raster ? in.scan : tools::UsualScan(range->width, range->height);
  choice->input = in;
  if (o.format < 0 && matches) {
    media::VideoFormat taken = *range;
    if (choice->frame_time) taken.frame_time = choice->frame_time;
    std::fprintf(stderr, "format %zu (%s) matches %s\n", index, taken.Describe().c_str(), InputText(o.board, in).c_str());
  }
  return true;
}

// Keeps a recording to what its file says: at each picture, what the input carries now. A picture that came
// while the input changed is not recorded; an empty string while the recording may go on.
class InputWatch {
 public:
  InputWatch(tools::BoardPin& capture, int board, const media::VideoFormat& format, tools::Scan scan,
             const tools::InputSignal& at_start)
      : capture_(capture), board_(board), format_(format), scan_(scan), expected_(at_start) {}

  std::string Check() {
    tools::InputSignal now;
    std::string unused;
    // An input that cannot be read or has lost its signal brings no further pictures: the wait for them says so.
    if (!tools::ReadInput(capture_, &now, &unused) || !now.present) return "";
    const std::string where = "input 1 of board " + std::to_string(board_);
    if (expected_.present) {
      if (now.name == expected_.name) return "";
      return where + " changed from " + expected_.name + " to " + now.name + " during the recording";
    }
    // Started without knowing the input: its first picture's signal must be what the file says.
    if (!now.Carries(format_.width, format_.height) || now.scan != scan_ ||
        !tools::SameRate(now.frame_time, format_.frame_time)) {
      return "the signal that came to " + where + " carries " + now.name + ", not the " + Claims(format_, scan_) +
             " the file records";
    }
    expected_ = now;
    return "";
  }

 private:
  tools::BoardPin& capture_;
  int board_;
  media::VideoFormat format_;
  tools::Scan scan_;
  tools::InputSignal expected_;
};

}  // namespace

int main(int argc, char** argv) {
  int code = cli::kDone;
  const std::optional<Options> parsed = Parse(argc, argv, &code);
  if (!parsed) return code;
  const Options& o = *parsed;
  if (o.list_boards) return tools::ListBoards(kProgram);
  if (o.list) return ListFormats(o.board);

  auto fail = [](const std::string& what) { return kProgram.Fail(what); };

  CatchStopSignals();
  // Pins first: no board host, no such board, a bad format or a board without audio is refused before any
  // file is made.
  std::string error;
  if (!tools::CheckBoard(o.board, &error)) return fail(error);
  tools::BoardPin capture, audio;
  std::vector<uint8_t> format;
  std::optional<media::VideoFormat> video;
  tools::Scan scan = tools::Scan::kProgressive;
  std::optional<InputWatch> watch;
  if (!o.audio_only) {
    if (!tools::OpenVideoPin(o.board, KSCATEGORY_CAPTURE, &capture, &error)) return fail(error);
    const BoardModel* model = tools::ModelOf(capture);
    if (!tools::CheckStreams(o.board, model, &error)) return fail(error);
    Choice choice;
    if (!ChooseFormat(o, capture, model, &choice, &error)) return fail(error);
    if (!tools::FormatForRange(capture, choice.index, &format, &error, choice.frame_time)) return fail(error);
    video = media::ParseVideoFormat(format);
    if (!video || video->frame_time <= 0) return fail("the filter granted a format this program cannot read");
    scan = choice.scan;
    watch.emplace(capture, o.board, *video, scan, choice.input);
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

  const std::string board_name = "board " + std::to_string(o.board);
  // The pictures a --seconds capture takes: those whose time stamps fall within that time of the first.
  const AVRational period = video ? FramePeriod(video->frame_time) : AVRational{1, 1};
  const bool by_time = o.seconds > 0;
  const int64_t want_frames =
      !video ? 0 : by_time ? std::max<int64_t>(1, llround(o.seconds * period.den / period.num)) : o.frames;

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
  if (video_pin && failure.empty()) {
    tools::RunOnClock(*video_pin, *clock, board_name + "'s capture pin",
                      "a capture from " + board_name + " or a play to it runs", &failure);
  }
  if (audio_pin && failure.empty()) {
    tools::RunOnClock(*audio_pin, *clock, board_name + "'s audio capture pin",
                      "another capture records " + board_name + "'s audio", &failure);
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
        failure = s == STATUS_DEVICE_NOT_CONNECTED ? tools::HostStopped()
                                                   : "the capture pin refused a buffer: " + tools::StatusText(s);
        break;
      }
    }
    bool done = false;
    while (failure.empty() && !done && !StopAsked()) {
      if (audio_result.failed.load()) break;
      media::Frame f;
      s = NextFrame(*video_pin, &f, Milliseconds(3000));
      if (s == STATUS_CANCELLED) break;  // the user stopped it
      if (s == STATUS_DEVICE_NOT_CONNECTED) {
        failure = tools::HostStopped();
        break;
      }
      if (s == STATUS_TIMEOUT || !NT_SUCCESS(s)) {
        failure = tools::UnlessHostStopped("no frame from the board for 3 s (is there a signal at the input?)");
        break;
      }
      AVPacket* pkt = nullptr;
      int64_t index = 0;
      const int64_t index_before = last_index;
      if (!NT_SUCCESS(f.status)) {
        ++failed;
      } else if (f.used == 0) {
        ++empty;  // a picture that came before its time for the format's rate: the pin passes it over
      } else if (std::string changed = watch->Check(); !changed.empty()) {
        failure = changed;  // this picture may be of either signal: the file ends before it
        break;
      } else {
        const bool timed = (f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
        if (first_picture < 0 && timed) first_time = f.time;
        if (first_picture < 0) out.SetOrigin(timed ? f.time : 0);
        // The file's time follows the time stamps, so a dropped picture leaves its gap.
        index = frames;
        if (timed && first_time >= 0) {
          index = av_rescale_rnd(f.time - first_time, period.den, int64_t{period.num} * 10'000'000, AV_ROUND_NEAR_INF);
        }
        index = std::max(index, last_index + 1);  // the muxer takes increasing times only
        if (by_time && index >= want_frames) {
          done = true;  // the first picture past the time asked for: the capture is complete without it
        } else {
          if (last_index >= 0) skipped += index - last_index - 1;
          // The pin numbers a picture by its time from the first (which is 1); the frame info carries the
          // number of the picture before.
          const int64_t number = index + 1;
          if (o.verbose) {
            std::fprintf(stderr, "frame %lld picture %lld time %.6f s drops %lld\n", static_cast<long long>(frames),
                         static_cast<long long>(number), Seconds(f.time), static_cast<long long>(f.drop_count));
          }
          if (!(pkt = PicturePacket(*video, f.data, f.used))) {
            failure = "out of memory for frame " + std::to_string(frames);
            break;
          }
          if (first_picture < 0) first_picture = number;
          last_picture = number;
          last_index = index;
          if (timed) last_time = f.time;
          drops = std::max<int64_t>(drops, f.drop_count);
          ++frames;
          done = !by_time && frames >= want_frames;
        }
      }
      // The buffer goes back before the file is written, so the pin is not kept waiting by the file.
      if (!done && (s = video_pin->Submit(f.buffer)) != STATUS_PENDING) {
        failure = s == STATUS_DEVICE_NOT_CONNECTED ? tools::HostStopped() : "the capture pin refused a buffer";
      }
      if (pkt && !out.WriteVideo(pkt, index)) {
        // The file took it not: it keeps the frames before.
        failure = "cannot write frame " + std::to_string(frames - 1) + " to " + out.Name() + ": " + out.WriteError();
        --frames;
        last_index = index_before;
        break;
      }
    }
    // The audio ends with the last picture.
    out.SetAudioEnd(av_rescale(last_index + 1, int64_t{period.num} * media::kAudioRate, period.den));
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
  const int stopped_by = g_stop_signal.load();
  const int64_t samples = out.AudioSamples();
  const bool kept = video ? frames > 0 : samples > 0;
  if (!kept) {
    out.Discard();
    if (!failure.empty()) return fail(failure);
    if (stopped_by) {
      kProgram.Say(std::string("stopped by ") + SignalName(stopped_by) + " before anything was recorded: no file left");
      return cli::kDone;
    }
  }
  // What the file keeps: "412 frames (16.480 s)", "2.000 s of audio".
  char what[160];
  if (video) {
    std::snprintf(what, sizeof what, "%lld frames (%.3f s)", static_cast<long long>(frames),
                  av_q2d(period) * static_cast<double>(last_index + 1));
  } else {
    std::snprintf(what, sizeof what, "%.3f s of audio", static_cast<double>(samples) / media::kAudioRate);
  }
  if (!out.Close()) {
    if (!out.Kept()) {
      return fail((failure.empty() ? "" : failure + "; ") + "cannot finish " + out.Name() + " (" + out.WriteError() +
                  "), which cannot be read unfinished: it is removed");
    }
    return fail((failure.empty() ? "" : failure + "; ") + "cannot finish " + out.Name() + " (" + out.WriteError() +
                "); it keeps the " + what + " recorded before, without its index");
  }
  // What came before the failure stays: say what it is.
  if (!failure.empty()) return fail(failure + "; " + out.Name() + " keeps the " + what + " recorded before");

  if (stopped_by) {
    kProgram.Say(std::string("stopped by ") + SignalName(stopped_by) + ": " + out.Name() + " keeps the " + what +
                 " recorded");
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
