// ryx-play: plays a video file that the FFmpeg libraries read through the video renderer the filter
// registry picks: a board's render pin (the picture scaled and converted to the pin's format) or the
// player's own window; the file's audio goes to the board's audio playback pin.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "board_pins.h"
#include "convert.h"
#include "ryx/cli.h"
#include "ryx/clock.h"
#include "ryx/ksrecords.h"
#include "ryx/media/renderer_choice.h"
#include "ryx/output_file.h"
#include "ryx/winuser.h"

using namespace ryx;

namespace {

const cli::Program kProgram(
    "ryx-play",
    {"[--renderer board|window] [--board N] [--format N] [--frames N] [--no-audio] [--snapshot PNG]\n"
     "                [--verbose] FILE",
     "[--board N] --list-formats", "--list-boards"},
    "Plays a video file that the FFmpeg libraries read through the video renderer the filter registrations\n"
    "pick (a board's render filter, or the player's own window), or the one --renderer names; the file's sound\n"
    "goes to the board's audio.",
    {{"--renderer", "KIND", "board (the render filter of --board's board) or window (the player's own)"},
     {"--board", "N", "the board for --renderer board and for the sound, numbered from 0 (default 0)"},
     {"--format", "N", "the render pin's format N (--list-formats lists them)"},
     {"--frames", "N", "play the first N pictures and the sound that goes with them"},
     {"--no-audio", "", "leave the file's sound out"},
     {"--snapshot", "PNG", "save the player's own window as a PNG file after the last picture"},
     {"--verbose", "", "the render pin's formats and a line for each frame (also -v)"},
     {"--list-formats", "", "list the render pin's formats (the numbers --format takes) and which the output shows"},
     tools::ListBoardsOption()},
    "The numbers --format and --list-formats take are the render pin's own, not the board's video format\n"
    "numbers (ryx-demo --formats lists those; the panel's Video Settings page sets what the output runs).");

struct Options {
  int board = 0;
  bool board_given = false;
  std::string renderer;  // "board" or "window"; empty: as the registrations choose
  long format = -1;
  long frames = -1;
  bool audio = true;
  bool verbose = false;
  bool list_boards = false;
  bool list_formats = false;
  std::string snapshot;  // the player's window as a PNG after the last picture
  std::string file;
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
  long board = o.board;
  if (!tools::NumberOption(kProgram, *args, "--board", 0, 255, "a board number", &board, exit_code) ||
      !tools::NumberOption(kProgram, *args, "--format", 0, 1000, "a format number", &o.format, exit_code) ||
      !tools::NumberOption(kProgram, *args, "--frames", 1, 100'000'000, "a count", &o.frames, exit_code)) {
    return std::nullopt;
  }
  o.board = static_cast<int>(board);
  o.board_given = args->Has("--board");
  o.renderer = args->Get("--renderer");
  if (args->Has("--renderer") && o.renderer != "board" && o.renderer != "window") {
    return refuse("--renderer takes board or window, not '" + o.renderer + "'");
  }
  o.snapshot = args->Get("--snapshot");
  if (args->Has("--snapshot") && o.snapshot.empty()) return refuse("--snapshot needs a file");
  o.audio = !args->Has("--no-audio");
  o.verbose = args->Has("--verbose");
  o.list_boards = args->Has("--list-boards");
  o.list_formats = args->Has("--list-formats");
  const auto& files = args->Positional();
  if (files.size() > 1) return refuse("one file only");
  if (files.size() == 1) o.file = files[0];
  if (o.list_boards || o.list_formats) return o;
  if (o.file.empty()) return refuse("no file to play");
  return o;
}

int Fail(const std::string& what) { return kProgram.Fail(what); }

// A pin with its buffers: a free one, waiting for the pin to give one back when all are out.
class Feeder {
 public:
  Feeder(media::Pin& pin, size_t count, size_t bytes) : pin_(pin) {
    pin_.AllocateBuffers(count, bytes);
    for (size_t i = 0; i < pin_.BufferCount(); ++i) free_.push_back(i);
  }
  // A free buffer's index; -1 when the pin gives none back within its time (Trouble tells why).
  long Take() {
    while (free_.empty()) {
      media::Frame f;
      if ((status_ = pin_.Next(&f, Milliseconds(5000))) != STATUS_SUCCESS) return -1;
      Back(f);
    }
    const size_t b = free_.front();
    free_.pop_front();
    return static_cast<long>(b);
  }
  uint8_t* Data(long b) { return pin_.BufferData(static_cast<size_t>(b)); }
  bool Submit(long b, uint32_t used, int64_t time, uint32_t options) {
    if ((status_ = pin_.Submit(static_cast<size_t>(b), used, time, options)) == STATUS_PENDING) return true;
    free_.push_back(static_cast<size_t>(b));
    return false;
  }
  // Waits until the pin has given every buffer back.
  bool Drain() {
    while (pin_.InFlight() > 0) {
      media::Frame f;
      if ((status_ = pin_.Next(&f, Milliseconds(5000))) != STATUS_SUCCESS) return false;
      Back(f);
    }
    return true;
  }
  // What a failed Take, Submit or Drain met: `what` ("the render pin gives no buffer back"), unless the board
  // host went away.
  std::string Trouble(const std::string& what) const {
    return status_ == STATUS_DEVICE_NOT_CONNECTED ? tools::HostStopped()
           : status_ == STATUS_TIMEOUT            ? tools::UnlessHostStopped(what)
                                                  : what;
  }
  size_t Played() const { return played_; }
  size_t Failed() const { return failed_; }

 private:
  void Back(const media::Frame& f) {
    free_.push_back(f.buffer);
    if (NT_SUCCESS(f.status)) ++played_;
    else ++failed_;
  }
  media::Pin& pin_;
  std::deque<size_t> free_;
  size_t played_ = 0, failed_ = 0;
  NTSTATUS status_ = STATUS_SUCCESS;
};

// The player's own window (the window layer): each picture converted to 32-bit RGB at its time on the
// clock, put into the window's bitmap and painted, stretched to the window.
class WindowRenderer {
 public:
  ~WindowRenderer() {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
    if (memory_) DeleteDC(memory_);
    if (bitmap_) DeleteObject(bitmap_);
  }
  bool Create(const std::string& title, int width, int height) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = "RyxPlayWindow";
    RegisterClassA(&wc);
    // The picture's size is the window's inside; its frame comes around it.
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    hwnd_ = CreateWindowExA(0, "RyxPlayWindow", title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd_) return false;
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    memory_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateCompatibleBitmap(nullptr, width, height);
    if (!memory_ || !bitmap_) return false;
    SelectObject(memory_, bitmap_);
    width_ = width;
    height_ = height;
    ShowWindow(hwnd_, SW_SHOW);
    Pump();
    return true;
  }
  // Shows a picture at its time; false when it cannot, or when the user closed the window.
  bool Show(const AVFrame* frame, int64_t time, media::ReferenceClock& clock) {
    for (;;) {
      Pump();
      if (closed_) return false;
      int64_t now = 0;
      const NTSTATUS s = clock.Read(&now);
      // The clock is the board host's: without the host nothing is timed any more.
      if (s == STATUS_DEVICE_NOT_CONNECTED) {
        host_gone_ = true;
        return false;
      }
      if (s != STATUS_SUCCESS || now >= time) break;
      Clock::Get().SleepFor(std::min<int64_t>(time - now, Milliseconds(10)));
    }
    media::VideoFormat rgb;
    rgb.pixels = media::PixelFormat::kRGB32;
    rgb.width = width_;
    rgb.height = height_;
    picture_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
    if (!converter_.Convert(frame, rgb, picture_.data(), picture_.size())) return false;
    SetBitmapBits(bitmap_, static_cast<DWORD>(picture_.size()), picture_.data());
    InvalidateRect(hwnd_, nullptr, FALSE);
    UpdateWindow(hwnd_);
    Pump();
    ++shown_;
    return true;
  }
  size_t Shown() const { return shown_; }
  bool Closed() const { return closed_; }
  bool HostGone() const { return host_gone_; }
  bool Snapshot(const std::string& path) {
    Pump();
    return hwnd_ && user::GrabWindowPng(hwnd_, path);
  }

 private:
  void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    user::PumpRenderer();
  }
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowRenderer*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    switch (message) {
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (self && self->memory_) {
          RECT r;
          GetClientRect(hwnd, &r);
          SetStretchBltMode(dc, HALFTONE);
          StretchBlt(dc, 0, 0, r.right - r.left, r.bottom - r.top, self->memory_, 0, 0, self->width_, self->height_,
                     SRCCOPY);
        }
        EndPaint(hwnd, &ps);
        return 0;
      }
      case WM_DESTROY:
        if (self) {
          self->closed_ = true;
          self->hwnd_ = nullptr;
        }
        return 0;
      default:
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
  }

  HWND hwnd_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  int width_ = 0, height_ = 0;
  bool closed_ = false;
  bool host_gone_ = false;
  tools::Converter converter_;
  std::vector<uint8_t> picture_;
  size_t shown_ = 0;
};

// Picks the render pin's format for pictures of width x height: on an output whose raster is known, one it
// shows as it is: UYVY of the pictures' size, else UYVY of the output's own raster (the pictures scaled to
// it); else, or where none is, UYVY of the pictures' size, else one of their size, else the first.
size_t PickRange(const media::PinInfo& pin, int width, int height, const tools::OutputTiming& output) {
  long same_size = -1, uyvy = -1, output_uyvy = -1;
  for (size_t i = 0; i < pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(pin.ranges[i]);
    if (!f) continue;
    const bool is_uyvy = f->pixels == media::PixelFormat::kUYVY;
    if (is_uyvy && output_uyvy < 0 && f->width == output.width && f->height == output.height) output_uyvy = static_cast<long>(i);
    if (f->width != width || f->height != height) continue;
    if (is_uyvy && uyvy < 0) uyvy = static_cast<long>(i);
    if (same_size < 0) same_size = static_cast<long>(i);
  }
  if (output.Shows(width, height) && uyvy >= 0) return static_cast<size_t>(uyvy);
  if (output_uyvy >= 0) return static_cast<size_t>(output_uyvy);
  if (uyvy >= 0) return static_cast<size_t>(uyvy);
  return same_size >= 0 ? static_cast<size_t>(same_size) : 0;
}

// The frame time to ask of a render range: the output's, when the output shows the range's pictures and the
// range takes that rate (the pin counts the pictures' times in it); else 0, the range's own.
int64_t RenderFrameTime(const std::vector<uint8_t>& range, const tools::OutputTiming& output) {
  auto f = media::ParseVideoRange(range);
  if (!f || !output.Shows(f->width, f->height) || output.frame_time < f->min_frame_time ||
      output.frame_time > f->max_frame_time || tools::SameRate(output.frame_time, f->frame_time)) {
    return 0;
  }
  return output.frame_time;
}

// Whether a file ended before its end: cut before it was played, or while it played. Told by what the
// container promised (its frame count, its length from its header or its last time stamps), by a last video
// packet cut short or refused by the decoder, by the file having shrunk since it was opened, and by what the
// demuxers say of a file that stops inside an element (Matroska) or lacks the index at its end (NUT).
class FileEnd {
 public:
  explicit FileEnd(const std::string& path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
    g_cut_said = false;
  }
  // The demuxers' words go to the user only with -v; those that tell a cut file are noted.
  static void Log(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_WARNING && format &&
        (std::strstr(format, "File ended prematurely") || std::strstr(format, "no index at the end"))) {
      g_cut_said = true;
    }
    av_log_default_callback(avcl, level, format, args);
  }
  void Packet(const AVFormatContext* in, const AVPacket* p, int video_index) {
    const AVStream* st = in->streams[p->stream_index];
    int64_t end = -1;
    if (p->pts != AV_NOPTS_VALUE) {
      const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
      end = av_rescale_q(p->pts - start + std::max<int64_t>(p->duration, 0), st->time_base, AV_TIME_BASE_Q);
      end_ = std::max(end_, end);
    }
    if (p->stream_index != video_index) return;
    video_end_ = std::max(video_end_, end);
    ++video_packets_;
    last_video_bad_ = (p->flags & AV_PKT_FLAG_CORRUPT) != 0;
  }
  void DecodeFailed() { last_video_bad_ = true; }
  void ReadEnded(int result) {
    read_to_end_ = true;
    result_ = result;
  }
  // Whether the reading came to the file's end (not stopped by --frames or the user).
  bool ReadToEnd() const { return read_to_end_; }
  // A read that failed for another reason than the end of the file.
  bool ReadFailed() const { return read_to_end_ && result_ != AVERROR_EOF; }
  int Result() const { return result_; }
  // Whether the file ended early, and what says so.
  bool Early(const AVFormatContext* in, int video_index, std::string* why) const {
    if (!read_to_end_) return false;
    struct stat st;
    if (size_ >= 0 && stat(path_.c_str(), &st) == 0 && st.st_size < size_) {
      *why = "it was cut short while it played";
      return true;
    }
    if (last_video_bad_) {
      *why = "its last picture is cut short";
      return true;
    }
    int64_t period = 0;  // a picture's time, where the file tells it
    if (video_index >= 0) {
      const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext*>(in), in->streams[video_index], nullptr);
      if (rate.num > 0 && rate.den > 0) period = av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q);
    }
    // The pictures the container counts (AVI counts a dropped one too, as a picture of no bytes: by the time
    // of the last one they are there all the same).
    const int64_t promised = video_index >= 0 ? in->streams[video_index]->nb_frames : 0;
    const int64_t by_time = period > 0 ? (video_end_ + period / 2) / period : 0;
    if (promised > video_packets_ && promised > by_time) {
      *why = "its container counts " + std::to_string(promised) + " pictures";
      return true;
    }
    if (in->duration > 0 && in->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
        in->duration > end_ + std::max<int64_t>(period * 3 / 2, AV_TIME_BASE / 20)) {
      char length[64];
      std::snprintf(length, sizeof length, "its container says it lasts %.3f s", static_cast<double>(in->duration) / AV_TIME_BASE);
      *why = length;
      return true;
    }
    if (g_cut_said) {
      *why = "it stops where its container does not end";
      return true;
    }
    return false;
  }

 private:
  static inline std::atomic<bool> g_cut_said{false};
  std::string path_;
  off_t size_ = -1;
  int64_t end_ = 0;  // the end of the last packet read, from the file's start (AV_TIME_BASE)
  int64_t video_end_ = 0;  // of the last picture
  int64_t video_packets_ = 0;
  bool last_video_bad_ = false;
  bool read_to_end_ = false;
  int result_ = 0;
};

int ListFormats(int board) {
  tools::BoardPin render;
  std::string error;
  if (!tools::CheckBoard(board, &error) || !tools::OpenVideoPin(board, KSCATEGORY_RENDER, &render, &error)) {
    return Fail(error);
  }
  tools::OutputTiming output;
  const bool known = tools::ReadOutput(render, &output, &error) && output.width > 0;
  std::printf("render formats of board %d (its output runs %s):\n", board, known ? output.Describe().c_str() : "unknown");
  for (size_t i = 0; i < render.pin.ranges.size(); ++i) {
    auto f = media::ParseVideoRange(render.pin.ranges[i]);
    if (f) {
      std::printf("  %2zu: %s, %u bytes a frame%s\n", i, f->Describe().c_str(), f->image_size,
                  known && output.Shows(f->width, f->height) ? ", shown as it is" : "");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each report as it happens, also into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int code = cli::kDone;
  const std::optional<Options> parsed = Parse(argc, argv, &code);
  if (!parsed) return code;
  const Options& o = *parsed;
  if (o.list_boards) return tools::ListBoards(kProgram);
  if (o.list_formats) return ListFormats(o.board);
  // A signal ends the player as it would, never inside the snapshot's file, and says so.
  files::LetWritesFail();
  files::EndOnStopSignalsBetweenWrites(
      [](int sig) { return "ryx-play: stopped by " + files::SignalText(sig) + "\n"; });
  // A snapshot that could not be saved is refused before anything plays.
  if (!o.snapshot.empty()) {
    files::Target target;
    std::string unwritable;
    if (!files::Inspect(o.snapshot, &target, &unwritable)) return Fail(unwritable);
  }
  // The player runs on the board host's clock: without a host nothing plays.
  std::string error;
  std::vector<int> boards;
  if (!tools::BoardNumbers(&boards, &error)) return Fail(error);
  // A board named that the host does not have is refused, whatever it would have served.
  if ((o.board_given || o.renderer == "board") && !tools::HasBoard(boards, o.board, &error)) return Fail(error);
  // A file that cannot be read is told in one line of ours; the libraries' guesses stay for -v.
  if (!o.verbose) av_log_set_level(AV_LOG_FATAL);
  FileEnd file_end(o.file);
  av_log_set_callback(&FileEnd::Log);

  AVFormatContext* input = nullptr;
  int e = avformat_open_input(&input, o.file.c_str(), nullptr, nullptr);
  if (e < 0) return Fail("cannot read " + o.file + ": " + tools::AvError(e));
  struct CloseInput {
    AVFormatContext** c;
    ~CloseInput() { avformat_close_input(c); }
  } close_input{&input};
  if ((e = avformat_find_stream_info(input, nullptr)) < 0) return Fail("cannot read " + o.file + ": " + tools::AvError(e));
  const int video_index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio_index = o.audio ? av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  if (video_index < 0 && audio_index < 0) return Fail("cannot read " + o.file + ": it has no video or audio stream");

  auto open_decoder = [&](int index, AVCodecContext** out) -> bool {
    const AVCodecParameters* par = input->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return false;
    *out = avcodec_alloc_context3(codec);
    return *out && avcodec_parameters_to_context(*out, par) >= 0 && avcodec_open2(*out, codec, nullptr) >= 0;
  };
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  struct FreeDecoders {
    AVCodecContext** a;
    AVCodecContext** b;
    ~FreeDecoders() {
      avcodec_free_context(a);
      avcodec_free_context(b);
    }
  } free_decoders{&vdec, &adec};
  if (video_index >= 0 && !open_decoder(video_index, &vdec)) return Fail("cannot read " + o.file + ": no decoder for its video");
  if (audio_index >= 0 && !open_decoder(audio_index, &adec)) return Fail("cannot read " + o.file + ": no decoder for its audio");

  // The renderer, as the registrations have it unless --renderer says.
  media::RendererChoice choice = media::ChooseVideoRenderer();
  const bool to_board = video_index >= 0 && (o.renderer.empty() ? choice.chosen.kind == media::RendererCandidate::kBoard
                                                                 : o.renderer == "board");
  int board = o.board;
  tools::BoardPin render;
  std::unique_ptr<media::Pin> render_pin;
  media::VideoFormat render_format;
  NTSTATUS s = STATUS_SUCCESS;
  if (video_index >= 0 && o.renderer.empty()) {
    std::printf("video renderer: %s (merit 0x%X)%s\n", choice.chosen.name.c_str(), choice.chosen.merit,
                to_board ? ", a board's render filter" : ", the player's own window");
  } else if (video_index >= 0) {
    std::printf("video renderer: %s (--renderer %s)\n",
                to_board ? ("board " + std::to_string(o.board) + "'s render filter").c_str() : "the player's own window",
                o.renderer.c_str());
  }
  if (to_board && !o.renderer.empty()) {
    if (!tools::OpenVideoPin(o.board, KSCATEGORY_RENDER, &render, &error)) return Fail(error);
  } else if (to_board) {
    render.filter = media::Filter::Open(choice.chosen.filter_path, &s);
    if (!render.filter) return Fail("cannot open the board's render filter " + choice.chosen.filter_path + ": " + tools::StatusText(s));
    if (const int b = media::BoardOfPath(choice.chosen.filter_path); b >= 0) board = b;
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(s = render.filter->Pins(&pins)) || pins.empty()) return Fail("the render filter shows no pin: " + tools::StatusText(s));
    render.pin = pins[0];
  }
  if (to_board) {
    if (!tools::CheckStreams(board, tools::ModelOf(render), &error)) return Fail(error);
    if (o.verbose) {
      for (size_t i = 0; i < render.pin.ranges.size(); ++i) {
        auto f = media::ParseVideoRange(render.pin.ranges[i]);
        std::printf("  render format %zu: %s\n", i, f ? f->Describe().c_str() : "?");
      }
      std::printf("file: %dx%d\n", vdec->width, vdec->height);
    }
    // What the board's output runs is the user's choice of the board's format: the pictures go out in the
    // format that it shows, at its rate; a format asked for that it cannot show is said.
    tools::OutputTiming output;
    std::string unread;
    if (!tools::ReadOutput(render, &output, &unread)) output = tools::OutputTiming{};
    const size_t range = o.format >= 0 ? static_cast<size_t>(o.format) : PickRange(render.pin, vdec->width, vdec->height, output);
    std::vector<uint8_t> format;
    const int64_t frame_time = range < render.pin.ranges.size() ? RenderFrameTime(render.pin.ranges[range], output) : 0;
    if (!tools::FormatForRange(render, range, &format, &error, frame_time)) return Fail(error);
    auto parsed = media::ParseVideoFormat(format);
    if (!parsed) return Fail("the filter granted a format this program cannot read (" + std::to_string(format.size()) + " bytes for range " + std::to_string(range) + ")");
    render_format = *parsed;
    render_pin = media::Pin::Create(*render.filter, render.pin.id, format, &s);
    if (!render_pin) return Fail("cannot create the render pin for " + render_format.Describe() + ": " + tools::StatusText(s));
    std::printf("board %d renders %s\n", board, render_format.Describe().c_str());
    if (output.width > 0 && !output.Shows(render_format.width, render_format.height)) {
      std::printf("note: board %d's output runs %s, which does not show %dx%d pictures as they are (the panel's "
                  "Video Settings page sets the board's video format)\n",
                  board, output.Describe().c_str(), render_format.width, render_format.height);
    }
  }

  WindowRenderer window;
  if (video_index >= 0 && !to_board) {
    // The window takes the file's picture size (at most 1920 x 1080, for a window on a desktop).
    int w = std::min(vdec->width, 1920), h = std::min(vdec->height, 1080);
    if (w <= 0 || h <= 0) return Fail("cannot read " + o.file + ": its video has no picture size");
    if (!window.Create("ryx-play - " + o.file, w, h)) return Fail("cannot open the player's window");
  }

  tools::BoardPin playback;
  std::unique_ptr<media::Pin> audio_pin;
  SwrContext* swr = nullptr;
  struct FreeSwr {
    SwrContext** s;
    ~FreeSwr() { swr_free(s); }
  } free_swr{&swr};
  if (adec) {
    if (!tools::HasBoard(boards, board, &error) || !tools::OpenAudioPin(board, 1, &playback, &error)) {
      kProgram.Say(error + ": the file's sound is not played (--no-audio leaves it out without this note)");
    } else {
      audio_pin = media::Pin::Create(*playback.filter, playback.pin.id, media::AudioFormat16(), &s);
      if (!audio_pin) return Fail("cannot create the audio playback pin: " + tools::StatusText(s));
      AVChannelLayout stereo;
      av_channel_layout_default(&stereo, media::kAudioChannels);
      if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, media::kAudioRate, &adec->ch_layout, adec->sample_fmt,
                              adec->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        return Fail("cannot convert the file's audio to 48 kHz stereo");
      }
      std::printf("board %d plays the audio track (%d Hz, %d channels, as 48000 Hz stereo 16-bit)\n", board,
                  adec->sample_rate, adec->ch_layout.nb_channels);
    }
  }

  auto clock = media::ReferenceClock::Create(1, 1, &s);
  if (!clock) return Fail("no reference clock: " + tools::StatusText(s));
  constexpr uint32_t kAudioFrames = 1152;
  std::unique_ptr<Feeder> video_feed, audio_feed;
  // Room for the whole raster as the board lays it out, whatever part of it the pin takes.
  const size_t picture_bytes =
      tools::LineBytes(render_format.pixels, render_format.width) * static_cast<size_t>(render_format.height);
  if (render_pin) video_feed = std::make_unique<Feeder>(*render_pin, 8, std::max<size_t>(render_format.image_size, picture_bytes));
  if (audio_pin) audio_feed = std::make_unique<Feeder>(*audio_pin, 16, kAudioFrames * media::kAudioBlock);
  const std::string board_name = "board " + std::to_string(board);
  if (render_pin && !tools::RunOnClock(*render_pin, *clock, board_name + "'s render pin",
                                       "a play to " + board_name + " or a capture from it runs", &error)) {
    return Fail(error);
  }
  if (audio_pin && !tools::RunOnClock(*audio_pin, *clock, board_name + "'s audio playback pin",
                                      "another program plays " + board_name + "'s audio", &error)) {
    return Fail(error);
  }
  clock->SetState(media::State::kRun);

  tools::Converter converter;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  int64_t video_frames = 0, first_pts = AV_NOPTS_VALUE, audio_samples = 0;
  double video_end = -1;  // with --frames: where the last picture played ends (s of the file), the sound too
  std::vector<uint8_t> pcm;  // converted audio not yet in a buffer
  std::string play_error;
  bool stop = false;  // the user closed the player's window
  // The board's latest picture waits for the next one: the last goes with the end of the stream, which the
  // render pin never discards, so that it goes on air and stays.
  long held = -1;
  int64_t held_time = 0;
  auto submit_held = [&](uint32_t ending) {
    if (held < 0) return;
    const uint32_t options = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | ending;
    if (!video_feed->Submit(held, render_format.image_size, held_time, options)) {
      play_error = video_feed->Trouble("the render pin refused a frame");
    }
    held = -1;
  };

  auto flush_audio = [&](bool all) {
    const size_t block = kAudioFrames * media::kAudioBlock;
    size_t at = 0;
    while (play_error.empty() && (pcm.size() - at >= block || (all && pcm.size() > at))) {
      const size_t n = std::min(block, pcm.size() - at);
      long b = audio_feed->Take();
      if (b < 0) {
        play_error = audio_feed->Trouble("the audio pin gives no buffer back");
        break;
      }
      std::memcpy(audio_feed->Data(b), pcm.data() + at, n);
      if (!audio_feed->Submit(b, static_cast<uint32_t>(n), 0, 0)) {
        play_error = audio_feed->Trouble("the audio pin refused a buffer");
      }
      at += n;
    }
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<long>(at));
  };
  auto on_video = [&](AVFrame* f) {
    if (o.frames > 0 && video_frames >= o.frames) return;
    const AVRational tb = input->streams[video_index]->time_base;
    int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : video_frames;
    if (first_pts == AV_NOPTS_VALUE) first_pts = pts;
    const int64_t time = av_rescale_q(pts - first_pts, tb, AVRational{1, 10'000'000});
    if (video_feed) {
      long b = video_feed->Take();
      if (b < 0) {
        play_error = video_feed->Trouble("the render pin gives no buffer back");
        return;
      }
      if (!converter.Convert(f, render_format, video_feed->Data(b), std::max<size_t>(render_format.image_size, picture_bytes))) {
        play_error = "cannot convert the picture to " + render_format.Describe();
        return;
      }
      submit_held(0);
      held = b;
      held_time = time;
      if (!play_error.empty()) return;
    } else if (!window.Show(f, time, *clock)) {
      if (!window.Closed()) play_error = window.HostGone() ? tools::HostStopped() : "cannot show the picture";
      stop = true;
      return;
    }
    if (o.verbose) std::printf("frame %lld at %.6f s\n", static_cast<long long>(video_frames), static_cast<double>(time) / 1e7);
    ++video_frames;
    if (o.frames > 0 && video_frames == o.frames) {
      const AVRational rate = av_guess_frame_rate(input, input->streams[video_index], f);
      const double length = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0;
      video_end = av_q2d(tb) * static_cast<double>(pts) + length;
    }
  };
  auto on_audio = [&](AVFrame* f) {
    const int room = swr_get_out_samples(swr, f->nb_samples);
    if (room <= 0) return;
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(room) * media::kAudioBlock);
    uint8_t* out[1] = {pcm.data() + at};
    const int got = swr_convert(swr, out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    pcm.resize(at + static_cast<size_t>(std::max(got, 0)) * media::kAudioBlock);
    audio_samples += std::max(got, 0);
    flush_audio(false);
  };
  auto decode = [&](AVCodecContext* dec, const AVPacket* p, bool video) {
    if (avcodec_send_packet(dec, p) < 0) {
      if (video && p) file_end.DecodeFailed();
      return;
    }
    int got = 0;
    while (play_error.empty() && (got = avcodec_receive_frame(dec, frame)) >= 0) {
      if (video) on_video(frame);
      else if (audio_feed) on_audio(frame);
      av_frame_unref(frame);
    }
    if (video && p && got != AVERROR(EAGAIN) && got != AVERROR_EOF && got < 0) file_end.DecodeFailed();
  };
  while (play_error.empty() && !stop) {
    if (const int e = av_read_frame(input, pkt); e < 0) {
      file_end.ReadEnded(e);
      break;
    }
    file_end.Packet(input, pkt, video_index);
    if (pkt->stream_index == video_index && vdec) decode(vdec, pkt, true);
    if (pkt->stream_index == audio_index && adec && audio_feed) {
      // With --frames the sound ends with the last picture.
      const double at = pkt->pts == AV_NOPTS_VALUE ? -1 : av_q2d(input->streams[audio_index]->time_base) * static_cast<double>(pkt->pts);
      if (video_end >= 0 && at >= video_end) {
        av_packet_unref(pkt);
        break;
      }
      decode(adec, pkt, false);
    }
    av_packet_unref(pkt);
    if (o.frames > 0 && video_frames >= o.frames && !audio_feed) break;
  }
  if (play_error.empty() && !stop && vdec) decode(vdec, nullptr, true);
  if (play_error.empty()) submit_held(KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM);
  if (play_error.empty() && audio_feed) {
    if (adec) decode(adec, nullptr, false);
    flush_audio(true);
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);

  // Everything handed over plays out before the pins stop.
  if (video_feed && !video_feed->Drain() && play_error.empty()) {
    play_error = video_feed->Trouble("the render pin did not give its frames back");
  }
  if (audio_feed && !audio_feed->Drain() && play_error.empty()) {
    play_error = audio_feed->Trouble("the audio pin did not give its buffers back");
  }
  // (A board host that went away plays nothing more.)
  const bool host_gone = play_error == tools::HostStopped();
  if (render_pin && !host_gone) Clock::Get().SleepFor(4 * std::max<int64_t>(render_format.frame_time, 1));
  if (audio_pin && !host_gone) {
    // A buffer comes back once the pin has taken it into the card's ring: wait until the card has played
    // all of it (its position), as long as the position moves.
    const uint64_t total = static_cast<uint64_t>(audio_samples) * media::kAudioBlock;
    uint64_t last = 0;
    Time moved = Now();
    while (Now() - moved < Milliseconds(500)) {
      std::vector<uint8_t> position(16);
      if (media::Property(audio_pin->Handle(), KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, {},
                          &position) != STATUS_SUCCESS ||
          position.size() < 8) {
        Clock::Get().SleepFor(Milliseconds(200));
        break;
      }
      uint64_t played = 0;
      std::memcpy(&played, position.data(), 8);
      if (played >= total) break;
      if (played != last) {
        last = played;
        moved = Now();
      }
      Clock::Get().SleepFor(Milliseconds(10));
    }
    Clock::Get().SleepFor(Milliseconds(20));  // the last samples leave the card's output
  }

  if (video_index >= 0) {
    if (to_board) {
      // What the render pin discarded to keep to the clock (too early, or for the drift), as it counts them.
      int64_t picture = 0, discarded = 0;
      const bool counted = render_pin->DroppedFrames(&picture, &discarded) == STATUS_SUCCESS;
      std::printf("played %lld frames on board %d (%s%zu came back failed)\n", static_cast<long long>(video_frames),
                  board, counted ? (std::to_string(discarded) + " discarded by the board to keep time, ").c_str() : "",
                  video_feed->Failed());
    } else {
      std::printf("showed %zu frames in the player's window\n", window.Shown());
      files::WriteScope whole;
      if (!o.snapshot.empty() && !window.Snapshot(o.snapshot) && play_error.empty()) {
        play_error = "cannot save the window to " + o.snapshot;
      }
    }
  }
  if (audio_feed) {
    std::printf("played %lld audio frames (%.3f s) on board %d\n", static_cast<long long>(audio_samples),
                static_cast<double>(audio_samples) / media::kAudioRate, board);
  }
  render_pin.reset();
  audio_pin.reset();
  if (!play_error.empty()) return Fail(play_error);
  // A file that ends before its end has played what it had; it says so after what, and ends with exit code 1.
  char after[96];
  if (video_index >= 0) {
    std::snprintf(after, sizeof after, "after frame %lld", static_cast<long long>(video_frames));
  } else {
    std::snprintf(after, sizeof after, "after %.3f s of its sound", static_cast<double>(audio_samples) / media::kAudioRate);
  }
  if (file_end.ReadFailed()) return Fail("cannot read " + o.file + " " + after + ": " + tools::AvError(file_end.Result()));
  std::string why;
  if (file_end.Early(input, video_index, &why)) return Fail(o.file + " ended early, " + after + " (" + why + ")");
  return 0;
}
