// ryx-capture and ryx-play as processes against a board host running in this test process on the virtual
// clock: what they write and play is checked against the board model (its burnt-in frame counters, its
// output log, its audio tone and its played audio).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "devlib/BoardModels.h"
#include "devlib/Registers.h"
#include "panel/MediaPlayerTweak.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/filter_registration.h"
#include "ryx/win32.h"
#include "ryx/winreg.h"
#include "ryx/clock.h"
#include "ryx/kernel/faults.h"
#include "ryx/sim/audio.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "windriver/driver.h"

namespace {

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kStandard625 = 3;
constexpr uint32_t kFbf8BitYCbCr = 1;
constexpr uint32_t kAudioBoard = 0x10196500;
constexpr uint32_t kSilentBoard = 0x10152100;  // no audio

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The packets of one stream of a file.
struct Stream {
  bool found = false;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> pts;
  std::vector<int64_t> durations;
  AVRational time_base{0, 1};
  int sample_rate = 0;
  int channels = 0;
};

Stream ReadStream(const std::string& path, AVMediaType type) {
  Stream s;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return s;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    const int index = av_find_best_stream(ctx, type, -1, -1, nullptr, 0);
    if (index >= 0) {
      s.found = true;
      s.sample_rate = ctx->streams[index]->codecpar->sample_rate;
      s.time_base = ctx->streams[index]->time_base;
      s.channels = ctx->streams[index]->codecpar->ch_layout.nb_channels;
      AVPacket* pkt = av_packet_alloc();
      while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index) {
          s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
          s.pts.push_back(pkt->pts);
          s.durations.push_back(pkt->duration);
        }
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
    }
  }
  avformat_close_input(&ctx);
  return s;
}

class MediaTools : public ::testing::Test {
 protected:
  // The test's files go into the host's temporary folder, which goes with the host.
  void StartHost(std::vector<ryx::boardhost::BoardSpec> boards) {
    host_.reset();
    host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::move(boards));
    ASSERT_TRUE(host_->Ok()) << host_->Error();
    dir_ = host_->Folder();
  }

  static ryx::boardhost::BoardSpec Board(uint32_t id, uint32_t input = kFormat625) {
    ryx::boardhost::BoardSpec b;
    b.board_id = id;
    b.input1_format = input;
    return b;
  }

  ryx::sim::Board& board(size_t i = 0) { return host_->host().Board(i); }
  // Where the programs look for the board host: the test's own, unless a test sends them elsewhere.
  std::string Socket() const { return socket_.empty() ? dir_ + "/run/boardhost.sock" : socket_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A program of this build running with arguments, its output not yet collected.
  struct Running {
    pid_t pid = -1;
    int out = -1, err = -1;
    ToolRun run;        // what it said so far
    size_t told = 0;    // of its standard output, the lines told so far
  };
  // Starts a program of this build with arguments; `file_size`: the most it may write into a file (the
  // system's limit, which a full disk stands for), 0 for none; `out_file`: a file its standard output goes
  // to (made anew), else a pipe that Read reads.
  Running Start(const char* program, std::vector<std::string> args, rlim_t file_size = 0,
                const std::string& out_file = "") {
    Running r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    r.pid = fork();
    if (r.pid == 0) {
      const int to = out_file.empty() ? out[1] : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(to, STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      setenv("RYX_BOARDHOST_SOCKET", Socket().c_str(), 1);
      setenv("RYX_REGISTRY", (dir_ + "/registry.sqlite3").c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      if (file_size) {
        // A write past the limit fails with EFBIG, as one onto a full disk fails with ENOSPC.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size, file_size};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(program)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    r.out = out[0];
    r.err = err[0];
    if (!out_file.empty()) {
      close(r.out);
      r.out = -1;
    }
    return r;
  }
  // Reads what the program says, telling `on_line` each line of the standard output as it comes, until
  // `until` holds (then true) or the program has closed both (then false).
  bool Read(Running& r, const std::function<void(const std::string&)>& on_line,
            const std::function<bool()>& until = nullptr) {
    ryx::Clock::IdleScope idle;
    pollfd fds[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};  // (a closed one is -1, which poll passes over)
    for (;;) {
      if (until && until()) return true;
      if (fds[0].fd < 0 && fds[1].fd < 0) return false;
      if (poll(fds, 2, -1) < 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          (i == 0 ? r.out : r.err) = -1;
          continue;
        }
        (i == 0 ? r.run.out : r.run.err).append(buffer, static_cast<size_t>(n));
      }
      for (size_t end; on_line && (end = r.run.out.find('\n', r.told)) != std::string::npos; r.told = end + 1) {
        on_line(r.run.out.substr(r.told, end - r.told));
      }
    }
  }
  // Reads what the program says until its standard error holds `text`; false when it ended first.
  bool WaitForError(Running& r, const std::string& text) {
    return Read(r, nullptr, [&] { return r.run.err.find(text) != std::string::npos; });
  }
  // Reads the standard output until a line of it holds `text`; false when the program ended first.
  bool WaitForLine(Running& r, const std::string& text) {
    bool seen = false;
    return Read(r, [&](const std::string& line) { seen |= line.find(text) != std::string::npos; }, [&] { return seen; });
  }
  // Collects the rest of what the program says and its exit code (100 + the signal that ended it).
  ToolRun Finish(Running& r, const std::function<void(const std::string&)>& on_line = nullptr) {
    Read(r, on_line);
    int status = 0;
    {
      ryx::Clock::IdleScope idle;
      waitpid(r.pid, &status, 0);
    }
    r.run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return r.run;
  }
  // Runs a program of this build with arguments; collects its output, telling `on_line` each line of the
  // standard output as it comes.
  ToolRun Tool(const char* program, std::vector<std::string> args,
               const std::function<void(const std::string&)>& on_line = nullptr) {
    Running r = Start(program, std::move(args));
    if (r.pid < 0) return {};
    return Finish(r, on_line);
  }
  ToolRun Capture(std::vector<std::string> args) { return Tool(RYX_CAPTURE_PATH, std::move(args)); }
  ToolRun Play(std::vector<std::string> args) { return Tool(RYX_PLAY_PATH, std::move(args)); }
  // Plays with board 0's output log on, and keeps what the log showed meanwhile in output_. The log has
  // room for a bounded count of verticals, and while no participant runs (a program starting or ending
  // under load) the virtual clock runs free: a thread on the clock copies the log out often enough that
  // nothing is lost.
  ToolRun PlayLogged(std::vector<std::string> args) {
    output_.clear();
    board().ClearOutputLog();
    board().EnableOutputLog(true);
    auto collect = [&] {
      for (const ryx::sim::OutputLogEntry& e : board().OutputLog()) {
        if (output_.empty() || e.vertical > output_.back().vertical) output_.push_back(e);
      }
    };
    std::atomic<bool> stop{false};
    std::thread copier = ryx::StartThread([&] {
      while (!stop.load()) {
        ryx::Clock::Get().SleepFor(ryx::Milliseconds(100));
        collect();
      }
    });
    ToolRun r = Tool(RYX_PLAY_PATH, std::move(args));
    stop = true;
    {
      ryx::Clock::IdleScope idle;
      copier.join();
    }
    collect();
    board().EnableOutputLog(false);
    return r;
  }

  std::vector<ryx::sim::OutputLogEntry> output_;  // what the last PlayLogged saw on air
  std::string dir_;
  std::string socket_;
  std::unique_ptr<ryx::boardhost::TestHost> host_;
};

// Burnt-in counters of the pictures of a file's video stream (625-line UYVY).
std::vector<uint32_t> Counters(const Stream& video) {
  std::vector<uint32_t> out;
  for (const auto& p : video.packets) {
    auto burn = ryx::sim::DecodeBurnIn(p.data(), p.size(), kStandard625, kFbf8BitYCbCr);
    out.push_back(burn ? burn->counter : 0xFFFFFFFF);
  }
  return out;
}

TEST_F(MediaTools, CaptureWritesConsecutiveFramesOfTheInputAndReportsThem) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("input.nut");
  ToolRun r = Capture({"--frames", "40", "-v", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");  // every report goes to the standard error
  EXPECT_NE(r.err.find("format 4 (720x576 UYVY 25.00 fps) matches input 1 of board 0, which carries 625 lines 25"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("captured 40 frames of 720x576 UYVY 25.00 fps from board 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dropped 0 frames by the time stamps (the pin counts 0)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("passed over"), std::string::npos) << r.err;  // an input of the format's own rate
  // The pin numbers the first picture 1; the stamps start after the clock did.
  EXPECT_NE(r.err.find("frame 0 picture 1 time "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 39 picture 40 time "), std::string::npos) << r.err;
  double first = -1, last = -1;
  long long low = -1, high = -1;
  const size_t at = r.err.find("\ntime stamps ");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(sscanf(r.err.c_str() + at, "\ntime stamps %lf s to %lf s, pictures %lld to %lld", &first, &last, &low, &high), 4);
  EXPECT_GE(first, 0);
  EXPECT_NEAR(last - first, 39 * 0.04, 1.5e-6);  // each figure rounded to the microsecond
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 40);
  Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video.found);
  ASSERT_EQ(video.packets.size(), 40u);
  std::vector<uint32_t> counters = Counters(video);
  for (size_t i = 1; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i], counters[i - 1] + 1) << i;
    EXPECT_EQ(video.pts[i] - video.pts[i - 1], video.pts[1] - video.pts[0]) << i;  // one frame time apart
  }
}

// On a loaded machine each vertical interrupt is served late, and a recording may start between a vertical
// and its service. That vertical ended a picture from before the recording: the first frame is the input's
// next picture, stamped after the recorder's clock started, never a picture left in the store before.
TEST_F(MediaTools, AVerticalServedAfterTheRecordingStartedEndsNoFrameOfIt) {
  StartHost({Board(kAudioBoard)});
  struct Late {
    // 0.4 of a frame time: within a field, so the routine keeps up with the verticals.
    Late() { ryx::kernel::DelayInterrupts(ryx::Milliseconds(16), -1); }
    ~Late() { ryx::kernel::DelayInterrupts(0, 0); }
  } late;
  // A start lands in that gap about every other run (the framework's test makes it land there every time);
  // from the second run on the stores hold the pictures of the runs before.
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    const std::string file = Path("late" + std::to_string(run) + ".nut");
    ToolRun r = Capture({"--frames", "4", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    double first = -1, last = -1;
    const size_t at = r.err.find("\ntime stamps ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + at, "\ntime stamps %lf s to %lf s", &first, &last), 2);
    EXPECT_GE(first, 0) << r.err;
    // The summary prints microseconds: each stamp is rounded by up to half of one.
    EXPECT_NEAR(last - first, 3 * 0.04, 1.5e-6) << r.err;
    const std::vector<uint32_t> counters = Counters(ReadStream(file, AVMEDIA_TYPE_VIDEO));
    ASSERT_EQ(counters.size(), 4u);
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1) << i;
  }
}

// The frames that went on air on channel 1 from the first of `pictures` on, as indexes into them (by the
// output log's hash).
std::vector<int> OnAir(const std::vector<ryx::sim::OutputLogEntry>& log, const std::vector<std::vector<uint8_t>>& pictures) {
  std::map<uint64_t, int> index;
  for (size_t i = 0; i < pictures.size(); ++i) index[ryx::sim::PictureHash(pictures[i].data(), pictures[i].size())] = static_cast<int>(i);
  std::vector<int> shown;
  for (const ryx::sim::OutputLogEntry& e : log) {
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = index.find(e.hash);
    // Before the first frame played the output may show a store the capture wrote last.
    if (it == index.end() || (shown.empty() && it->second != 0)) continue;
    if (shown.empty() || shown.back() != it->second) shown.push_back(it->second);
  }
  return shown;
}

// The colours along the middle row of a picture file (24-bit RGB after decoding), and its size.
size_t DistinctColoursAcross(const std::string& path, int* width = nullptr, int* height = nullptr) {
  std::set<uint32_t> colours;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const AVCodecParameters* par = ctx->streams[0]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (dec && avcodec_parameters_to_context(dec, par) >= 0 && avcodec_open2(dec, codec, nullptr) >= 0 &&
      av_read_frame(ctx, pkt) >= 0 && avcodec_send_packet(dec, pkt) >= 0 && avcodec_receive_frame(dec, frame) >= 0 &&
      frame->format == AV_PIX_FMT_RGB24) {
    if (width) *width = frame->width;
    if (height) *height = frame->height;
    const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(frame->height / 2) * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) colours.insert(row[3 * x] << 16 | row[3 * x + 1] << 8 | row[3 * x + 2]);
  }
  avcodec_free_context(&dec);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return colours.size();
}

// What the panel's switch leaves after Apply, for the board's render filters only.
void RouteVideoToBoards() {
  namespace mr = ryx::media_registry;
  HKEY classes = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, mr::kRenderDeviceClasses, 0, KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
  char name[512];
  DWORD chars = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(classes, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(classes);
  const auto record = mr::BuildFilterData(0x800001);
  HKEY key = nullptr;
  const std::string parameters = std::string(mr::kRenderDeviceClasses) + "\\" + name + "\\" + mr::kDeviceParameters;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, parameters.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  RegSetValueExA(key, "FilterData", 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, mr::kRenderCategory, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const DWORD merit = 0x800001;
  RegSetValueExA(key, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&merit), sizeof merit);
  RegCloseKey(key);
}

TEST_F(MediaTools, AFileCapturedFromABoardPlaysBackOutThroughTheBoard) {
  StartHost({Board(kAudioBoard)});
  RouteVideoToBoards();
  // 8-bit UYVY kept as raw pictures, and 10-bit v210 through FFmpeg's decoder and the player's packing.
  struct Case {
    const char* format;
    const char* file;
    const char* described;
  } cases[] = {{"4", "uyvy.avi", "720x576 UYVY"}, {"5", "v210.mov", "720x576 v210"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = Path(c.file);
    ToolRun r = Capture({"--format", c.format, "--frames", "30", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    Stream captured = ReadStream(file, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(captured.packets.size(), 30u);

    board().Write(RegGlobalControl, (kStandard625 << 7) | 4);  // the output runs 625 lines
    r = PlayLogged({"--format", c.format, file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("a board's render filter"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("board 0 renders ") + c.described), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("played 30 frames on board 0 (0 discarded by the board to keep time, 0 came back failed)"),
              std::string::npos)
        << r.out;
    // The same pictures, in order and none skipped; the last waits on its store for a next frame.
    std::vector<int> shown = OnAir(output_, captured.packets);
    ASSERT_GE(shown.size(), 29u) << r.out;
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int>(i));
  }
}

TEST_F(MediaTools, ThePlayerFollowsThePanelsRoutingSwitch) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("clip.nut");
  ASSERT_EQ(Capture({"--frames", "6", file}).code, 0);
  // A fresh installation: the player's own window.
  const std::string shot = Path("window.png");
  ToolRun r = Play({"--no-audio", "--snapshot", shot, file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("video renderer: Video Renderer (merit 0x800000), the player's own window"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("showed 6 frames in the player's window"), std::string::npos) << r.out;
  // The window shows the last picture at its own size: the input's eight colour bars.
  int width = 0, height = 0;
  EXPECT_GE(DistinctColoursAcross(shot, &width, &height), 8u);
  EXPECT_EQ(width, 720);
  EXPECT_EQ(height, 576);

  setenv("XDG_DATA_HOME", Path("xdg").c_str(), 1);
  ryx::user::CaptureMessageBoxes(true);
  ryx::user::CaptureDebugOutput(true);
  {
    CMediaPlayerTweak tweak;
    ASSERT_TRUE(tweak.ApplyTweak());
  }
  r = PlayLogged({"--no-audio", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(merit 0x800001), a board's render filter"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("played 6 frames on board 0"), std::string::npos) << r.out;
  EXPECT_FALSE(OnAir(output_, ReadStream(file, AVMEDIA_TYPE_VIDEO).packets).empty());
  // --renderer overrides the registrations' choice for one run.
  r = Play({"--no-audio", "--renderer", "window", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("video renderer: the player's own window (--renderer window)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("showed 6 frames in the player's window"), std::string::npos) << r.out;

  {
    CMediaPlayerTweak tweak;
    ASSERT_TRUE(tweak.RemoveTweak());
  }
  r = Play({"--no-audio", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the player's own window"), std::string::npos) << r.out;
  ryx::user::CaptureMessageBoxes(false);
  ryx::user::CaptureDebugOutput(false);
  unsetenv("XDG_DATA_HOME");
}

TEST_F(MediaTools, PlayingTheFirstFramesOfAFilePlaysTheirSoundOnly) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("clip.nut");
  ASSERT_EQ(Capture({"--frames", "25", "--audio", file}).code, 0);
  ToolRun r = Play({"--frames", "5", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("showed 5 frames in the player's window"), std::string::npos) << r.out;
  // 0.2 s, give or take the last audio packet read.
  long long samples = -1;
  const size_t at = r.out.find("played ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "played %lld audio frames", &samples), 1) << r.out;
  EXPECT_GE(samples, 9600);
  EXPECT_LE(samples, 9600 + 2 * 768);
}

TEST_F(MediaTools, AFileThatCannotBeReadGetsAClearError) {
  StartHost({Board(kAudioBoard)});
  const std::string junk = Path("junk.mkv");
  FILE* f = fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("this is not a video", f);
  fclose(f);
  for (const std::string& path : {junk, Path("missing.avi")}) {
    ToolRun r = Play({path});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.err.rfind("ryx-play: cannot read " + path + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // that line alone
  }
}

TEST_F(MediaTools, ARecorderKilledWhileItCapturesLeavesTheBoardToTheNext) {
  StartHost({Board(kAudioBoard)});
  const std::string first = Path("killed.nut");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("RYX_BOARDHOST_SOCKET", (dir_ + "/run/boardhost.sock").c_str(), 1);
    setenv("RYX_REGISTRY", (dir_ + "/registry.sqlite3").c_str(), 1);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(RYX_CAPTURE_PATH, "ryx-capture", "--seconds", "100", "--audio", first.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until it has written a few frames: it is capturing video and audio then.
  std::error_code ec;
  for (int i = 0; i < 20000 && std::filesystem::file_size(first, ec) < 4'000'000; ++i) {
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(100));
  }
  ASSERT_GE(std::filesystem::file_size(first, ec), 4'000'000u);
  kill(pid, SIGKILL);
  {
    ryx::Clock::IdleScope idle;
    waitpid(pid, nullptr, 0);
  }
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(200));
  ToolRun r = Capture({"--frames", "10", "--audio", Path("next.nut")});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("captured 10 frames"), std::string::npos) << r.err;
}

// What a user may have at the path a program is told to write: nothing, a file of their own, a FIFO, a device
// (a node of /dev/null's; as a user who may not make one, a link to /dev/null).
enum class Kind { kNothing, kFile, kFifo, kDevice };
const char* KindName(Kind k) {
  return k == Kind::kNothing ? "nothing there" : k == Kind::kFile ? "a file there" : k == Kind::kFifo ? "a FIFO" : "a device";
}
constexpr char kUsersOwn[] = "the user's own file\n";
void Make(Kind kind, const std::string& path) {
  std::filesystem::remove(path);
  switch (kind) {
    case Kind::kNothing:
      break;
    case Kind::kFile:
      std::ofstream(path, std::ios::binary) << kUsersOwn;
      break;
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case Kind::kDevice:
      if (geteuid() == 0) {
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      } else {
        std::filesystem::create_symlink("/dev/null", path);
      }
      break;
  }
}
// Whether what was made at the path is still as it was: nothing made, the file whole, the FIFO and the device
// still there.
void ExpectUntouched(Kind kind, const std::string& path) {
  SCOPED_TRACE(KindName(kind));
  namespace fs = std::filesystem;
  switch (kind) {
    case Kind::kNothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      break;
    case Kind::kFile: {
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kUsersOwn) << path;
      break;
    }
    case Kind::kFifo:
      EXPECT_TRUE(fs::is_fifo(path)) << path;
      break;
    case Kind::kDevice:
      EXPECT_TRUE(fs::is_character_file(path)) << path;
      break;
  }
}

TEST_F(MediaTools, BadCaptureRequestsAreRefusedBeforeAFileIsMade) {
  StartHost({Board(kAudioBoard), Board(kSilentBoard)});
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const char* file = "refused.nut";
  } cases[] = {
      {{"--format", "99", "--frames", "5"}, "no format 99: the pin offers formats 0 to 20"},
      {{"--board", "1", "--audio-only", "--seconds", "1"}, "board 1 has no audio"},
      {{"--board", "1", "--audio", "--frames", "5"}, "board 1 has no audio"},
      {{"--board", "5", "--frames", "5"}, "no board 5 (the board host at "},
      {{"--frames", "5", "--seconds", "1"}, "give either --frames or --seconds"},
      {{"--frames", "5"}, "a .wav file takes no pictures: record the audio alone (--audio-only)", "refused.wav"},
      {{"--frames", "5"}, "the recorder writes .nut, .avi, .mkv and .mov files", "refused.mp4"},
      {{"--frames", "5", "--container", "avi"}, "an AVI file cannot be written to standard output", "-"},
      {{"--frames", "5"}, "writing to standard output (-) needs --container", "-"},
      {{"--frames", "5"}, "cannot write " + Path("none/x.nut") + ": there is no folder " + Path("none"), "none/x.nut"},
      {{"--frames", "5"}, "cannot write " + Path(".") + ": it is a folder", "."},
  };
  for (Case& c : cases) {
    const bool pipe = c.file == std::string("-");
    const std::string out = pipe ? "-" : Path(c.file);
    c.args.push_back(out);
    // Whatever is at the path stays as it was.
    for (Kind kind : {Kind::kNothing, Kind::kFile, Kind::kFifo}) {
      SCOPED_TRACE(c.message + std::string(": ") + KindName(kind));
      const bool path = !pipe && std::string(c.file).find('/') == std::string::npos && c.file != std::string(".");
      if (!path && kind != Kind::kNothing) continue;
      if (path) Make(kind, out);
      ToolRun r = Capture(c.args);
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      if (path) ExpectUntouched(kind, out);
    }
  }
  // A FIFO takes no AVI file (it is written in one go, never gone back into), as standard output takes none.
  const std::string fifo = Path("refused.avi");
  Make(Kind::kFifo, fifo);
  ToolRun r = Capture({"--frames", "5", fifo});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("an AVI file cannot be written to a FIFO or a device: use --container nut, mkv or mov"),
            std::string::npos)
      << r.err;
  ExpectUntouched(Kind::kFifo, fifo);
}

// Interleaved 16-bit samples of a file's audio stream.
std::vector<int16_t> Samples(const Stream& audio) {
  std::vector<int16_t> out;
  for (const auto& p : audio.packets) {
    for (size_t i = 0; i + 1 < p.size(); i += 2) out.push_back(static_cast<int16_t>(p[i] | p[i + 1] << 8));
  }
  return out;
}

// Power of one frequency in a mono sequence (Goertzel).
double Power(const std::vector<double>& x, double hz, double rate) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST_F(MediaTools, ACapturedToneHasTheBoardsFrequencyAndLevel) {
  StartHost({Board(kAudioBoard)});
  board().SetAudioSource(1, ryx::sim::AudioSignal::Tone(997, 0x40000000));
  const std::string file = Path("tone.wav");
  ToolRun r = Capture({"--audio-only", "--seconds", "1", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("captured 48000 audio frames (1.000 s) at 48000 Hz, 2 channels, 16 bits into " + file),
            std::string::npos) << r.err;
  Stream audio = ReadStream(file, AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(audio.found);
  EXPECT_EQ(audio.sample_rate, 48000);
  EXPECT_EQ(audio.channels, 2);
  const std::vector<int16_t> samples = Samples(audio);
  ASSERT_EQ(samples.size(), 2u * 48000);
  // After the record delay (99 ms) and the DC blocker's settling, 0.5 s of the left channel.
  std::vector<double> left;
  double square = 0;
  for (size_t k = 4752 + 4800; k < 4752 + 4800 + 24000; ++k) {
    left.push_back(samples[2 * k]);
    square += static_cast<double>(samples[2 * k]) * samples[2 * k];
    EXPECT_EQ(samples[2 * k], samples[2 * k + 1]) << k;
  }
  const double rms = std::sqrt(square / static_cast<double>(left.size()));
  EXPECT_NEAR(rms, 16384 / std::sqrt(2.0), 16384 * 0.01);
  // The strongest of the frequencies around it, within a hertz.
  double best = 0, best_hz = 0;
  for (double hz = 980; hz <= 1015; hz += 0.5) {
    const double p = Power(left, hz, 48000);
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  EXPECT_NEAR(best_hz, 997, 1.0);
  EXPECT_GT(best, 1000 * Power(left, 1200, 48000));
}

// Where a stream's packets start and end, in seconds, and whether each starts where the one before ended
// (by its duration, or where the container keeps none, by its samples or else the first step), within a
// millisecond: Matroska keeps its times in milliseconds, so a last audio packet of a few samples reads
// as lasting nothing.
struct Span {
  double start = -1, end = -1;
  bool contiguous = true;
};
Span SpanOf(const Stream& s) {
  Span span;
  if (s.pts.size() < 2) return span;
  auto length = [&](size_t i) -> int64_t {
    if (s.durations[i] > 0) return s.durations[i];
    if (s.sample_rate > 0 && s.channels > 0) {  // 16-bit PCM
      const auto samples = static_cast<int64_t>(s.packets[i].size() / (2 * static_cast<size_t>(s.channels)));
      return av_rescale_q(samples, AVRational{1, s.sample_rate}, s.time_base);
    }
    return s.pts[1] - s.pts[0];
  };
  const double unit = av_q2d(s.time_base);
  span.start = static_cast<double>(s.pts.front()) * unit;
  span.end = static_cast<double>(s.pts.back() + length(s.pts.size() - 1)) * unit;
  for (size_t i = 1; i < s.pts.size(); ++i) {
    span.contiguous &= std::abs(static_cast<double>(s.pts[i] - s.pts[i - 1] - length(i - 1)) * unit) <= 1e-3 + 1e-9;
  }
  return span;
}

TEST_F(MediaTools, VideoAndAudioGoIntoOneFileOfEveryContainerOnOneTimeLine) {
  StartHost({Board(kAudioBoard)});
  board().SetAudioSource(1, ryx::sim::AudioSignal::Tone(997, 0x40000000));
  for (const char* name : {"both.nut", "both.mkv", "both.avi", "both.mov"}) {
    SCOPED_TRACE(name);
    const std::string file = Path(name);
    ToolRun r = Capture({"--frames", "25", "--audio", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find(" @ 0x"), std::string::npos) << r.err;  // no word from the muxer
    EXPECT_NE(r.err.find("captured 48000 audio frames (1.000 s)"), std::string::npos) << r.err;
    Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO), audio = ReadStream(file, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(video.packets.size(), 25u);
    EXPECT_EQ(Samples(audio).size(), 2u * 48000);
    // Both start at the first picture and end with the last, each packet where the one before ended.
    const Span v = SpanOf(video), a = SpanOf(audio);
    EXPECT_NEAR(v.start, 0, 1e-6);
    EXPECT_NEAR(v.end, 1.0, 1e-3);
    EXPECT_NEAR(a.start, 0, 1e-3);
    EXPECT_NEAR(a.end, 1.0, 2e-3);
    EXPECT_TRUE(v.contiguous);
    EXPECT_TRUE(a.contiguous);
  }
}

// Waits on the clock until a file has grown to `bytes`.
void WaitForSize(const std::string& file, uintmax_t bytes) {
  std::error_code ec;
  for (int i = 0; i < 20000; ++i) {
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size >= bytes) return;
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(100));
  }
}

TEST_F(MediaTools, PicturesThatNeverCameLeaveAGapWhileTheAudioRunsOnAndEndsWithTheLast) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("gap.nut");
  // The input goes away for a moment after some 15 frames.
  std::thread blink = ryx::StartThread([&] {
    WaitForSize(file, 15 * 829440);
    board().SetInputSignal(1, 0);
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(400));
    board().SetInputSignal(1, kFormat625);
  });
  ToolRun r = Capture({"--frames", "50", "--audio", file});
  blink.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(" @ 0x"), std::string::npos) << r.err;
  Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO), audio = ReadStream(file, AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(video.packets.size(), 50u);
  const Span v = SpanOf(video), a = SpanOf(audio);
  EXPECT_FALSE(v.contiguous);  // the gap
  EXPECT_GT(v.end, 2.2);
  EXPECT_TRUE(a.contiguous);
  EXPECT_NEAR(a.start, 0, 1e-3);
  EXPECT_NEAR(a.end, v.end, 2e-3);
  EXPECT_EQ(Samples(audio).size(), static_cast<size_t>(2 * std::lround(v.end * 48000)));
}

TEST_F(MediaTools, ACaptureWithNoSignalSaysOnlyThatAndLeavesNoFile) {
  StartHost({Board(kAudioBoard, 0)});
  for (const char* name : {"nothing.mkv", "nothing.nut"}) {
    const std::string file = Path(name);
    ToolRun r = Capture({"--frames", "50", "--audio", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ryx-capture: no capture format takes input 1 of board 0, which has no signal (--force captures "
                     "anyway)\n");
    EXPECT_FALSE(std::filesystem::exists(file)) << name;
    // Forced, it waits for pictures that do not come.
    r = Capture({"--force", "--frames", "50", "--audio", file});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ryx-capture: no frame from the board for 3 s (is there a signal at the input?)\n");
    EXPECT_FALSE(std::filesystem::exists(file)) << name;
  }
}

TEST_F(MediaTools, ASignalLostDuringACaptureKeepsWhatCameAndSaysSo) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("cut.nut");
  // Once it has written some 50 frames.
  std::thread unplug = ryx::StartThread([&] {
    WaitForSize(file, 50 * 829440);
    board().SetInputSignal(1, 0);
  });
  ToolRun r = Capture({"--seconds", "100", "--audio", file});
  unplug.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ryx-capture: no frame from the board for 3 s (is there a signal at the input?); " + file +
                       " keeps the "),
            std::string::npos)
      << r.err;
  // A finished file of what came, its audio as long as its pictures.
  Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO), audio = ReadStream(file, AVMEDIA_TYPE_AUDIO);
  ASSERT_GE(video.packets.size(), 40u);
  EXPECT_NE(r.err.find("keeps the " + std::to_string(video.packets.size()) + " frames"), std::string::npos) << r.err;
  EXPECT_NEAR(SpanOf(audio).end, SpanOf(video).end, 2e-3);
}

// A format of another raster than the input's would show the input's lines torn and claim a raster, rate and
// field order the file does not hold: --force does not record it.
TEST_F(MediaTools, AFormatOfAnotherRasterIsNotRecordedEvenWhenForced) {
  StartHost({Board(kAudioBoard, 2)});  // 1080i 29.97 at the input, 625 lines at 25 asked for, and forced
  const std::string file = Path("torn.mov");
  for (const char* format : {"4", "16"}) {
    ToolRun r = Capture({"--format", format, "--force", "--frames", "5", file});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(") does not match input 1 of board 0, which carries 1080i 59.94; formats that do: 12, 13, 14, "
                         "15 (see --list-formats)\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--force captures anyway"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// The command line as every program of ours takes it: --help and --version answer on the standard output,
// "--option=value" is "--option value", and a line that cannot be run is refused with exit code 2.
TEST_F(MediaTools, CommandLinesFollowTheConvention) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("refused.nut");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int code;
    const char* out;  // in the standard output
    const char* err;  // in the standard error (empty: nothing there)
  } cases[] = {
      {RYX_CAPTURE_PATH, {"--help"}, 0, "usage: ryx-capture ", ""},
      {RYX_CAPTURE_PATH, {"-h"}, 0, "usage: ryx-capture ", ""},
      {RYX_CAPTURE_PATH, {"--help"}, 0, "the capture pin's own, not the board's video format", ""},
      {RYX_CAPTURE_PATH, {"--help"}, 0, "--list-boards ", ""},
      {RYX_PLAY_PATH, {"--help"}, 0, "usage: ryx-play ", ""},
      {RYX_PLAY_PATH, {"-h"}, 0, "usage: ryx-play ", ""},
      {RYX_PLAY_PATH, {"--help"}, 0, "the render pin's own, not the board's video format", ""},
      {RYX_CAPTURE_PATH, {"--version"}, 0, "ryx-capture ", ""},
      {RYX_PLAY_PATH, {"--version"}, 0, "ryx-play ", ""},
      {RYX_CAPTURE_PATH, {"--frames", "3"}, 2, "", "ryx-capture: no output file\n"},
      {RYX_CAPTURE_PATH, {"--frames", "x", file}, 2, "", "--frames takes a count from 1 to 10000000, not 'x'"},
      {RYX_CAPTURE_PATH, {"--frames=3", "--bogus", file}, 2, "", "ryx-capture: unknown option --bogus\n"},
      {RYX_CAPTURE_PATH, {"--board=-1", "--frames", "3", file}, 2, "", "--board takes a board number"},
      {RYX_CAPTURE_PATH, {"--audio=yes", "--frames", "3", file}, 2, "", "--audio takes no value"},
      {RYX_CAPTURE_PATH, {"--seconds=0", file}, 2, "", "--seconds takes a duration"},
      {RYX_PLAY_PATH, {}, 2, "", "ryx-play: no file to play\n"},
      {RYX_PLAY_PATH, {"--renderer=tv", file}, 2, "", "--renderer takes board or window, not 'tv'"},
      {RYX_PLAY_PATH, {"--frames", "0", file}, 2, "", "--frames takes a count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.out + c.err);
    ToolRun r = Tool(c.program, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Try '"), std::string::npos) << r.err;  // where the options are told
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The DC blocker the driver applies to every sample it hands on.
int32_t DcBlock(int64_t* a, int32_t x) {
  const int64_t c = (*a + x) / 9600;
  *a += x - c;
  return static_cast<int32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(static_cast<uint64_t>(x - c) & ~0xFFull), INT32_MIN, INT32_MAX));
}

// Whether the played pairs are the given samples through the DC blocker, apart from the pin's drift
// corrections: an insert (the mean of two neighbours played between them) or a drop (the pair before the
// dropped one and the one after it each played as its mean with the dropped one). Counts both.
struct Corrections {
  size_t inserted = 0;
  size_t dropped = 0;
};
bool PlayedAsGiven(const std::vector<int32_t>& played, const std::vector<int16_t>& given, Corrections* made,
                   std::string* why) {
  const size_t frames = given.size() / 2;
  auto in = [&](size_t f, int c) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(given[2 * f + c])) << 16);
  };
  auto mean = [](int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} + b) / 2); };
  size_t j = 0;
  while (j + 1 < played.size() && played[j] == 0 && played[j + 1] == 0) j += 2;
  int64_t acc[2] = {0, 0};
  // Plays `values` (pairs) from played[j] on through a copy of the blocker; true when they are all there.
  auto plays = [&](std::initializer_list<std::array<int32_t, 2>> values, int64_t* state) {
    state[0] = acc[0];
    state[1] = acc[1];
    size_t k = j;
    for (const auto& v : values) {
      if (k + 1 >= played.size() || played[k] != DcBlock(&state[0], v[0]) || played[k + 1] != DcBlock(&state[1], v[1]))
        return false;
      k += 2;
    }
    return true;
  };
  *made = {};
  bool corrected = false;  // no two corrections in a row
  for (size_t f = 0; f < frames;) {
    int64_t state[2];
    if (plays({{in(f, 0), in(f, 1)}}, state)) {
      corrected = false;
    } else if (!corrected && f > 0 && plays({{mean(in(f - 1, 0), in(f, 0)), mean(in(f - 1, 1), in(f, 1))}}, state)) {
      ++made->inserted;
      corrected = true;
      acc[0] = state[0];
      acc[1] = state[1];
      j += 2;
      continue;  // the frame itself follows
    } else if (!corrected && f + 2 < frames &&
               plays({{mean(in(f, 0), in(f + 1, 0)), mean(in(f, 1), in(f + 1, 1))},
                      {mean(in(f + 2, 0), in(f + 1, 0)), mean(in(f + 2, 1), in(f + 1, 1))}},
                     state)) {
      ++made->dropped;
      corrected = true;
      acc[0] = state[0];
      acc[1] = state[1];
      j += 4;
      f += 3;
      continue;
    } else {
      *why = j + 1 >= played.size() ? "the played output ends at frame " + std::to_string(f)
                                    : "frame " + std::to_string(f) + " is not played frame " + std::to_string(j / 2);
      return false;
    }
    acc[0] = state[0];
    acc[1] = state[1];
    j += 2;
    ++f;
  }
  return true;
}

// A 16-bit stereo WAV file at 48 kHz (the fixture writes the header itself; the programs use FFmpeg).
void WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> h(44);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::memcpy(h.data(), "RIFF", 4);
  le32(4, 36 + bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  le32(16, 16);
  le32(20, 1 | 2 << 16);  // PCM, two channels
  le32(24, 48000);
  le32(28, 48000 * 4);
  le32(32, 4 | 16 << 16);  // block 4, 16 bits
  std::memcpy(h.data() + 36, "data", 4);
  le32(40, bytes);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(h.data(), 1, h.size(), f);
  fwrite(samples.data(), 2, samples.size(), f);
  fclose(f);
}

TEST_F(MediaTools, PlayedAudioReachesTheBoardsOutputSampleForSampleApartFromDriftCorrections) {
  std::vector<int16_t> samples(2 * 40000);
  uint32_t seed = 7;
  for (auto& v : samples) {
    seed = seed * 1664525 + 1013904223;
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 3000 - 1500);
    if (v == 0) v = 1;
  }
  // A card on time plays every sample as given; one whose clock runs fast (240 samples a second) gets
  // frames inserted to keep to the player's clock.
  for (int32_t drift : {0, 5000}) {
    SCOPED_TRACE(drift);
    ryx::boardhost::BoardSpec b = Board(kAudioBoard);
    b.audio_drift_ppm = drift;
    host_.reset();
    StartHost({b});
    const std::string file = Path("noise.wav");
    WriteWav(file, samples);
    ToolRun r = Play({file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("played 40000 audio frames (0.833 s) on board 0"), std::string::npos) << r.out;
    // Audio system 0 plays on the first two of the card's six output channels.
    std::vector<int32_t> all = board().PlayedAudio(), pair;
    for (size_t i = 0; i + 5 < all.size(); i += 6) {
      pair.push_back(all[i]);
      pair.push_back(all[i + 1]);
    }
    Corrections made;
    std::string why;
    EXPECT_TRUE(PlayedAsGiven(pair, samples, &made, &why)) << why;
    if (drift == 0) {
      EXPECT_EQ(made.inserted + made.dropped, 0u);
    } else {
      // About 240 a second more inserted than dropped (a drop may come from the playback delay's share).
      EXPECT_GT(made.inserted, 100u);
      EXPECT_LT(made.dropped, 20u);
    }
  }
}

// ---- every capture format into every container

// A file's video as FFmpeg's libraries read it back: each picture in 24-bit RGB (by the file's colour
// matrix, or where it names none the board's for the raster) and in 8-bit UYVY (for the burnt-in counter).
struct DecodedVideo {
  std::string error;  // empty when the file was read
  int width = 0, height = 0;
  AVRational rate{0, 1};
  AVFieldOrder field_order = AV_FIELD_UNKNOWN;
  std::vector<std::vector<uint8_t>> rgb, uyvy;
};

DecodedVideo DecodeVideo(const std::string& path) {
  DecodedVideo v;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
    v.error = "cannot open";
    return v;
  }
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* to_rgb = nullptr;
  SwsContext* to_uyvy = nullptr;
  auto convert = [&](SwsContext** sws, AVPixelFormat to, bool rgb) {
    const auto from = static_cast<AVPixelFormat>(frame->format);
    *sws = sws_getCachedContext(*sws, frame->width, frame->height, from, frame->width, frame->height, to,
                                SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                                nullptr, nullptr);
    const bool yuv = !(av_pix_fmt_desc_get(from)->flags & AV_PIX_FMT_FLAG_RGB);
    if (rgb && yuv) {
      // Untagged: as the board makes it, BT.601 for its standard-definition rasters, else BT.709.
      const bool sd = frame->height == 480 || frame->height == 486 || frame->height == 576;
      const int space = frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace
                        : sd                                       ? SWS_CS_ITU601
                                                                   : SWS_CS_ITU709;
      sws_setColorspaceDetails(*sws, sws_getCoefficients(space), 0, sws_getCoefficients(space), 1, 0, 1 << 16, 1 << 16);
    }
    std::vector<uint8_t> out(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * (rgb ? 3 : 2));
    uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {frame->width * (rgb ? 3 : 2), 0, 0, 0};
    sws_scale(*sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
    return out;
  };
  auto take = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      v.rgb.push_back(convert(&to_rgb, AV_PIX_FMT_RGB24, true));
      v.uyvy.push_back(convert(&to_uyvy, AV_PIX_FMT_UYVY422, false));
      av_frame_unref(frame);
    }
  };
  const int index = avformat_find_stream_info(ctx, nullptr) >= 0
                        ? av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                        : -1;
  const AVCodec* codec = index >= 0 ? avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id) : nullptr;
  if (!codec) {
    v.error = "no video stream FFmpeg decodes";
  } else {
    const AVStream* st = ctx->streams[index];
    v.width = st->codecpar->width;
    v.height = st->codecpar->height;
    v.field_order = st->codecpar->field_order;
    v.rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    dec = avcodec_alloc_context3(codec);
    if (avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
      v.error = "the decoder does not open";
    } else {
      while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0) take();
        av_packet_unref(pkt);
      }
      avcodec_send_packet(dec, nullptr);
      take();
    }
  }
  sws_freeContext(to_rgb);
  sws_freeContext(to_uyvy);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ctx);
  return v;
}

// The eight 75 % bars of the board's input pictures, left to right.
constexpr uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// Where a line's bars are off by more than two levels; empty when none is.
std::string BarsOff(const std::vector<uint8_t>& rgb, int width, int y) {
  for (int bar = 0; bar < 8; ++bar) {
    const int x = (2 * bar + 1) * width / 16;
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    for (int c = 0; c < 3; ++c) {
      if (std::abs(p[c] - kBars[bar][c]) > 2) {
        return "line " + std::to_string(y) + " bar " + std::to_string(bar) + ": " + std::to_string(p[0]) + "," +
               std::to_string(p[1]) + "," + std::to_string(p[2]);
      }
    }
  }
  return "";
}

// The burnt-in counter of a picture read back (8-bit UYVY of the file's raster), or -1.
int64_t CounterOf(const std::vector<uint8_t>& uyvy, int width, int height, uint32_t standard) {
  const uint32_t fb_format = width == 640 ? 10 : kFbf8BitYCbCr;
  std::vector<uint8_t> frame = uyvy;
  frame.resize(std::max(frame.size(), ryx::sim::PictureSize(standard, fb_format)));  // 480 of 486 lines
  (void)height;
  auto burn = ryx::sim::DecodeBurnIn(frame.data(), frame.size(), standard, fb_format);
  return burn ? static_cast<int64_t>(burn->counter) : -1;
}

// One input standard and the capture formats that take it.
struct InputCase {
  const char* name;
  uint32_t input;     // the signal's video format
  uint32_t standard;  // of its pictures
  int64_t frame_time;
  AVFieldOrder field_order;
  std::vector<int> formats;
};

const InputCase kInputCases[] = {
    {"Lines525", 32, 2, 333667, AV_FIELD_BB, {0, 1, 2, 3, 8, 9, 10, 11}},
    {"Lines625", kFormat625, kStandard625, 400000, AV_FIELD_TT, {4, 5, 6, 7}},
    {"HD1080i", 2, 0, 333667, AV_FIELD_TT, {12, 13, 14, 15}},
    {"HD720p", 4, 1, 166833, AV_FIELD_PROGRESSIVE, {16, 17, 18, 19, 20}},
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// An input standard and a container: every capture format that takes the input goes into it.
class CaptureFormats : public MediaTools,
                       public ::testing::WithParamInterface<std::tuple<InputCase, const char*>> {};

// Each file holds the frames asked for, in the input's order by its counter, upright (the counter sits in the
// top lines), every line of it in the bars' colours, at the input's rate; the containers that keep the field
// order say it.
void CheckCapturedFile(const std::string& file, const InputCase& in, int width, int height, bool keeps_field_order) {
  DecodedVideo v = DecodeVideo(file);
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.width, width);
  EXPECT_EQ(v.height, height);
  ASSERT_EQ(v.rgb.size(), 3u);
  EXPECT_NEAR(av_q2d(v.rate), 1e7 / static_cast<double>(in.frame_time), 0.01);
  if (keeps_field_order) {
    EXPECT_EQ(v.field_order, in.field_order);
  }
  std::vector<int64_t> counters;
  for (size_t i = 0; i < v.rgb.size(); ++i) {
    counters.push_back(CounterOf(v.uyvy[i], width, height, in.standard));
    EXPECT_GE(counters.back(), 0) << "picture " << i << " is upside down or has no counter";
    for (int y : {0, height / 2, height - 1}) {
      EXPECT_EQ(BarsOff(v.rgb[i], width, y), "") << "picture " << i;
    }
  }
  // In order; a picture the pin passed over on a busy machine leaves its gap.
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]);
}

TEST_P(CaptureFormats, EveryFormatGoesIntoEveryContainerAsAFileFFmpegReadsBack) {
  const auto& [in, container] = GetParam();
  StartHost({Board(kAudioBoard, in.input)});
  for (int format : in.formats) {
    SCOPED_TRACE(std::to_string(format) + "." + container);
    std::string name = "f";  // built piece by piece: GCC 12 misreads the one-line sum here in Release
    name += std::to_string(format);
    name += '.';
    name += container;
    const std::string file = Path(name);
    ToolRun r = Capture({"--format", std::to_string(format), "--frames", "3", file});
    ASSERT_EQ(r.code, 0) << r.err;
    int width = 0, height = 0;
    const size_t at = r.err.find("captured 3 frames of ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + at, "captured 3 frames of %dx%d", &width, &height), 2) << r.err;
    const bool keeps_field_order = container == std::string("mkv") || container == std::string("mov");
    CheckCapturedFile(file, in, width, height, keeps_field_order);
    // Where the file cannot say the field order, the recorder does.
    const bool interlaced = in.field_order != AV_FIELD_PROGRESSIVE;
    EXPECT_EQ(r.err.find(" file does not record that (.mkv and .mov do)") != std::string::npos,
              interlaced && !keeps_field_order) << r.err;
    std::filesystem::remove(file);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CaptureFormats,
                         ::testing::Combine(::testing::ValuesIn(kInputCases),
                                            ::testing::Values("nut", "avi", "mkv", "mov")),
                         [](const ::testing::TestParamInfo<std::tuple<InputCase, const char*>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                         });

TEST_F(MediaTools, AFormatThatDoesNotMatchTheInputIsRefusedWithTheOnesThatDo) {
  StartHost({Board(kAudioBoard, 2)});  // 1080i 59.94
  const std::string file = Path("wrong.nut");
  for (const char* format : {"4", "16", "0"}) {
    ToolRun r = Capture({"--format", format, "--frames", "3", file});
    EXPECT_EQ(r.code, 1) << format;
    EXPECT_NE(r.err.find("does not match input 1 of board 0, which carries 1080i 59.94; formats that do: 12, 13, 14, 15"),
              std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Without --format, the one that matches.
  ToolRun r = Capture({"--frames", "3", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("format 12 (1920x1080 UYVY 29.97 fps) matches input 1 of board 0, which carries 1080i 59.94\n", 0),
            0u) << r.err;
  // The listing says which take the input.
  r = Capture({"--list-formats"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(input 1: 1080i 59.94)"), std::string::npos) << r.out;
  size_t marked = 0;
  for (size_t at = 0; (at = r.out.find("matches the input", at)) != std::string::npos; ++at) ++marked;
  EXPECT_EQ(marked, 4u) << r.out;
}

// An input of a rate other than the range's own: the format is asked for at the input's rate.
TEST_F(MediaTools, TheFormatTakesTheInputsRate) {
  StartHost({Board(kAudioBoard, 1)});  // 1080i 50
  const std::string file = Path("fifty.mkv");
  ToolRun r = Capture({"--frames", "3", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("format 12 (1920x1080 UYVY 25.00 fps) matches input 1 of board 0, which carries 1080i 50"),
            std::string::npos) << r.err;
  CheckCapturedFile(file, {"1080i 50", 1, 0, 400000, AV_FIELD_TT, {}}, 1920, 1080, true);
}

// "-" writes the file to the standard output, which then carries nothing else.
TEST_F(MediaTools, ACaptureToStandardOutputIsAFileOfTheContainerAsked) {
  StartHost({Board(kAudioBoard, 4)});  // 720p 59.94
  const InputCase& in = kInputCases[3];
  for (const char* container : {"nut", "mkv", "mov"}) {
    for (const char* format : {"17", "19"}) {
      SCOPED_TRACE(std::string(container) + " " + format);
      ToolRun r = Capture({"--format", format, "--frames", "3", "--container", container, "-"});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.err.find("captured 3 frames of 1280x720 "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" into standard output"), std::string::npos) << r.err;
      const std::string file = Path(std::string("piped.") + container);
      FILE* f = fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(r.out.data(), 1, r.out.size(), f);
      fclose(f);
      CheckCapturedFile(file, in, 1280, 720, container != std::string("nut"));
    }
  }
}

// ---- every render format to the board

// One of the render pin's ranges: its raster and pixels, its frame time, and the board's output that shows it.
struct RenderCase {
  int range;
  int width, height;
  uint32_t fb_format;  // the channel's frame-buffer format the pin sets
  int64_t frame_time;
  uint32_t standard, geometry, rate;  // the output's, as register 0 holds them
};

constexpr uint32_t kUYVY = 1, kRGB = 2, kYUY2 = 5, kV210 = 0, kQuarter = 10;
const RenderCase kRenderCases[] = {
    {0, 720, 486, kUYVY, 333667, 2, 2, 4},      {1, 720, 486, kV210, 333667, 2, 2, 4},
    {2, 720, 486, kRGB, 333667, 2, 2, 4},       {3, 720, 486, kYUY2, 333667, 2, 2, 4},
    {4, 720, 576, kUYVY, 400000, 3, 3, 5},      {5, 720, 576, kV210, 400000, 3, 3, 5},
    {6, 720, 576, kRGB, 400000, 3, 3, 5},       {7, 720, 576, kYUY2, 400000, 3, 3, 5},
    {8, 720, 480, kUYVY, 333667, 2, 2, 4},      {9, 720, 480, kV210, 333667, 2, 2, 4},
    {10, 720, 480, kRGB, 333667, 2, 2, 4},      {11, 720, 480, kYUY2, 333667, 2, 2, 4},
    {12, 1280, 720, kUYVY, 166833, 1, 1, 2},    {13, 1280, 720, kRGB, 166833, 1, 1, 2},
    {14, 1280, 720, kYUY2, 166833, 1, 1, 2},    {15, 1280, 720, kV210, 166833, 1, 1, 2},
    {16, 640, 360, kQuarter, 166833, 1, 1, 2},  {17, 1920, 1080, kUYVY, 333667, 0, 0, 4},
    {18, 1920, 1080, kRGB, 333667, 0, 0, 4},    {19, 1920, 1080, kYUY2, 333667, 0, 0, 4},
    {20, 1920, 1080, kV210, 333667, 0, 0, 4},
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << "range " << c.range; }

// A NUT file of pictures in the board's own layout (lines top first) at a frame time: raw UYVY, YUY2 or BGRA,
// or v210.
void WriteBoardPictures(const std::string& path, const RenderCase& c, const std::vector<std::vector<uint8_t>>& pictures) {
  AVFormatContext* ctx = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&ctx, nullptr, "nut", path.c_str()), 0);
  AVStream* st = avformat_new_stream(ctx, nullptr);
  AVCodecParameters* p = st->codecpar;
  p->codec_type = AVMEDIA_TYPE_VIDEO;
  p->width = c.width;
  p->height = c.height;
  if (c.fb_format == kV210) {
    p->codec_id = AV_CODEC_ID_V210;
    p->codec_tag = MKTAG('v', '2', '1', '0');
  } else {
    p->codec_id = AV_CODEC_ID_RAWVIDEO;
    p->format = c.fb_format == kRGB ? AV_PIX_FMT_BGRA : c.fb_format == kYUY2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422;
    p->codec_tag = avcodec_pix_fmt_to_codec_tag(static_cast<AVPixelFormat>(p->format));
  }
  av_reduce(&st->time_base.num, &st->time_base.den, c.frame_time, 10'000'000, 1 << 30);
  st->avg_frame_rate = st->r_frame_rate = av_inv_q(st->time_base);
  ASSERT_GE(avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(ctx, nullptr), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    AVPacket* pkt = av_packet_alloc();
    ASSERT_GE(av_new_packet(pkt, static_cast<int>(pictures[i].size())), 0);
    std::memcpy(pkt->data, pictures[i].data(), pictures[i].size());
    pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->pts = pkt->dts = av_rescale_q(static_cast<int64_t>(i), AVRational{static_cast<int>(c.frame_time), 10'000'000},
                                       st->time_base);
    pkt->duration = av_rescale_q(1, AVRational{static_cast<int>(c.frame_time), 10'000'000}, st->time_base);
    ASSERT_GE(av_interleaved_write_frame(ctx, pkt), 0);
    av_packet_free(&pkt);
  }
  av_write_trailer(ctx);
  avio_closep(&ctx->pb);
  avformat_free_context(ctx);
}

class RenderFormats : public MediaTools, public ::testing::WithParamInterface<RenderCase> {};

// A clip of the range's raster and rate, in the pin's own pixels, plays out through the board's render pin
// with each picture unchanged: the board's output log shows every one of them, in order.
TEST_P(RenderFormats, AClipOfTheRangesSizePlaysEveryFrameOnAirInOrder) {
  const RenderCase& c = GetParam();
  StartHost({Board(kAudioBoard)});
  constexpr int kFrames = 6;
  const size_t picture_size = ryx::sim::PictureSize(c.standard, c.fb_format);
  const size_t line = ryx::sim::FrameBufferGeometry(c.standard, c.fb_format).words * size_t{4};
  const size_t frame = line * static_cast<size_t>(c.height);  // 480 of a 486-line store
  ASSERT_GT(picture_size, 0u);
  std::vector<std::vector<uint8_t>> pictures;
  for (int k = 0; k < kFrames; ++k) {
    std::vector<uint8_t> full(picture_size);
    ASSERT_TRUE(ryx::sim::RenderPicture(c.standard, c.fb_format, {1, static_cast<uint32_t>(100 + k)}, full.data(),
                                        full.size()));
    pictures.emplace_back(full.begin(), full.begin() + static_cast<long>(frame));
  }
  const std::string file = Path("clip.nut");
  WriteBoardPictures(file, c, pictures);
  if (HasFatalFailure()) return;

  board().Write(RegGlobalControl, (c.standard << 7) | (c.geometry << 3) | c.rate);
  ToolRun r = PlayLogged({"--renderer", "board", "--format", std::to_string(c.range), "--no-audio", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("video renderer: board 0's render filter (--renderer board)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("played " + std::to_string(kFrames) +
                       " frames on board 0 (0 discarded by the board to keep time, 0 came back failed)"),
            std::string::npos)
      << r.out;

  // What a store holds past the frame (the lines a 480-line frame leaves of a 486-line store) stays as it was.
  const uint32_t frame_size = board().Layout().frame_size;
  std::map<uint64_t, int> index;
  for (uint32_t store = 0; store < 15; ++store) {
    std::vector<uint8_t> held(picture_size);
    ASSERT_TRUE(board().ReadFrameMemory(uint64_t{store} * frame_size, held.data(), held.size()));
    for (int k = 0; k < kFrames; ++k) {
      std::vector<uint8_t> on_air = held;
      std::memcpy(on_air.data(), pictures[static_cast<size_t>(k)].data(), frame);
      index[ryx::sim::PictureHash(on_air.data(), on_air.size())] = k;
    }
  }
  std::vector<int> shown;
  std::string log;  // store:frame as each frame came on air, for a failure's message
  for (const ryx::sim::OutputLogEntry& e : output_) {
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = index.find(e.hash);
    if (it == index.end() || (!shown.empty() && shown.back() == it->second)) continue;
    shown.push_back(it->second);
    log += " " + std::to_string(e.store) + ":" + std::to_string(it->second);
  }
  std::vector<int> expected;
  for (int k = 0; k < kFrames; ++k) expected.push_back(k);
  EXPECT_EQ(shown, expected) << r.out << "store:frame on air" << log;
}

INSTANTIATE_TEST_SUITE_P(Ranges, RenderFormats, ::testing::ValuesIn(kRenderCases),
                         [](const ::testing::TestParamInfo<RenderCase>& i) {
                           return "Range" + std::to_string(i.param.range);
                         });

// What a board's output runs, as register 0 holds it.
struct OutputCase {
  const char* name;
  uint32_t standard, geometry, rate;
};
const OutputCase kOutputCases[] = {
    {"HD1080i2997", 0, 0, 4}, {"HD720p5994", 1, 1, 2}, {"Lines525", 2, 2, 4}, {"Lines625", 3, 3, 5}};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LastFrame : public MediaTools, public ::testing::WithParamInterface<std::pair<OutputCase, RenderCase>> {};

// Every render range played to an output of every standard, the rate of neither needing to match: whatever
// the pin discards to keep to the clock, the clip's last picture goes on air and stays there after the
// player has gone, in a store that holds it. (One test a pair, so that a loaded machine runs them side by side.)
TEST_P(LastFrame, EveryRangesLastPictureGoesOnAirAndStays) {
  const auto& [out, c] = GetParam();
  StartHost({Board(kAudioBoard)});
  constexpr int kFrames = 6;
  const uint32_t frame_size = board().Layout().frame_size;
  {
    const size_t on_air_size = std::min<size_t>(ryx::sim::PictureSize(out.standard, c.fb_format), frame_size);
    ASSERT_NE(on_air_size, 0u);
    const size_t picture_size = ryx::sim::PictureSize(c.standard, c.fb_format);
    const size_t line = ryx::sim::FrameBufferGeometry(c.standard, c.fb_format).words * size_t{4};
    const size_t frame = line * static_cast<size_t>(c.height);
    std::vector<std::vector<uint8_t>> pictures;
    for (int k = 0; k < kFrames; ++k) {
      std::vector<uint8_t> full(picture_size);
      ASSERT_TRUE(ryx::sim::RenderPicture(c.standard, c.fb_format, {1, static_cast<uint32_t>(100 * c.range + k)},
                                          full.data(), full.size()));
      pictures.emplace_back(full.begin(), full.begin() + static_cast<long>(frame));
    }
    const std::string file = Path("range" + std::to_string(c.range) + ".nut");
    WriteBoardPictures(file, c, pictures);
    if (HasFatalFailure()) return;
    board().Write(RegGlobalControl, (out.standard << 7) | (out.geometry << 3) | (out.rate & 7) | (out.rate >> 3) << 22);
    ToolRun r = PlayLogged({"--renderer", "board", "--format", std::to_string(c.range), "--no-audio", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The pictures as a store that holds them shows them on this output.
    std::map<uint64_t, int> index;
    for (uint32_t store = 0; store < 15; ++store) {
      std::vector<uint8_t> held(std::max(on_air_size, frame));
      ASSERT_TRUE(board().ReadFrameMemory(uint64_t{store} * frame_size, held.data(), held.size()));
      for (int k = 0; k < kFrames; ++k) {
        std::memcpy(held.data(), pictures[static_cast<size_t>(k)].data(), frame);
        index[ryx::sim::PictureHash(held.data(), on_air_size)] = k;
      }
    }
    std::vector<int> shown;
    for (const ryx::sim::OutputLogEntry& e : output_) {
      if (e.channel != 1 || !e.frame_start) continue;
      auto it = index.find(e.hash);
      if (it != index.end() && (shown.empty() || shown.back() != it->second)) shown.push_back(it->second);
    }
    ASSERT_FALSE(shown.empty()) << r.out;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << r.out;
    EXPECT_EQ(shown.back(), kFrames - 1) << r.out;
    // Still there a while after the player ended.
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(200));
    const uint32_t store = board().Read(RegCh1OutputFrame);
    std::vector<uint8_t> held(on_air_size);
    ASSERT_TRUE(board().ReadFrameMemory(uint64_t{store} * frame_size, held.data(), held.size()));
    auto it = index.find(ryx::sim::PictureHash(held.data(), held.size()));
    ASSERT_NE(it, index.end()) << "store " << store << " on air holds no picture of the clip";
    EXPECT_EQ(it->second, kFrames - 1) << "store " << store;
  }
}

// A quarter-size picture has no raster on an SD output: those pairs are not played.
INSTANTIATE_TEST_SUITE_P(Outputs, LastFrame, ::testing::ValuesIn([] {
                           std::vector<std::pair<OutputCase, RenderCase>> pairs;
                           for (const OutputCase& out : kOutputCases)
                             for (const RenderCase& c : kRenderCases)
                               if (ryx::sim::PictureSize(out.standard, c.fb_format) != 0) pairs.emplace_back(out, c);
                           return pairs;
                         }()),
                         [](const ::testing::TestParamInfo<std::pair<OutputCase, RenderCase>>& i) {
                           std::string name = i.param.first.name;
                           name += "Range";
                           name += std::to_string(i.param.second.range);
                           return name;
                         });

// The player's summary counts the frames the board discarded to keep to the clock, as many as the driver's
// log tells: for a clip whose rate the output does not run, and for one it does.
TEST_F(MediaTools, ThePlayersSummaryCountsWhatTheBoardDiscarded) {
  StartHost({Board(kAudioBoard)});
  struct Case {
    const char* name;
    int range;
    int64_t clip_frame_time;
    OutputCase output;
    bool discards;
  } cases[] = {
      {"25 fps as 720p on 1080i 29.97", 12, 400000, kOutputCases[0], true},
      {"525 on 525", 0, 333667, kOutputCases[2], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderCase clip = kRenderCases[c.range];
    clip.frame_time = c.clip_frame_time;
    const size_t picture_size = ryx::sim::PictureSize(clip.standard, clip.fb_format);
    const size_t frame = ryx::sim::FrameBufferGeometry(clip.standard, clip.fb_format).words * size_t{4} *
                         static_cast<size_t>(clip.height);
    std::vector<std::vector<uint8_t>> pictures;
    for (uint32_t k = 0; k < 12; ++k) {
      std::vector<uint8_t> full(picture_size);
      ASSERT_TRUE(ryx::sim::RenderPicture(clip.standard, clip.fb_format, {1, k}, full.data(), full.size()));
      pictures.emplace_back(full.begin(), full.begin() + static_cast<long>(frame));
    }
    const std::string file = Path("rate.nut");
    WriteBoardPictures(file, clip, pictures);
    if (HasFatalFailure()) return;
    const OutputCase& out = c.output;
    board().Write(RegGlobalControl, (out.standard << 7) | (out.geometry << 3) | out.rate);
    // The driver's log, at level 1 while the player plays (the debug-level tool sets it; back at 0 the log
    // is in its file).
    ASSERT_EQ(Tool(RYXLOG_PATH, {"1"}).code, 0);
    ToolRun r = Play({"--renderer", "board", "--format", std::to_string(c.range), "--frames", "10", "--no-audio", file});
    ASSERT_EQ(Tool(RYXLOG_PATH, {"0"}).code, 0);
    std::ifstream in(Path("data/c/RyxLog.txt"), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_NE(log.find("Playing stream at AvgTimePerFrame"), std::string::npos) << log;
    size_t logged = 0;
    for (size_t at = 0; (at = log.find("Discarded", at)) != std::string::npos; ++at) ++logged;
    EXPECT_EQ(logged > 0, c.discards) << log;
    EXPECT_NE(r.out.find("played 10 frames on board 0 (" + std::to_string(logged) + " discarded by the board to keep "
                         "time, 0 came back failed)"),
              std::string::npos)
        << r.out << log;
  }
}

// Without --format the pictures go out in the format the board's output shows as it is, at the output's rate,
// scaled when their size is another; a format asked for that the output cannot show is played and said.
TEST_F(MediaTools, ThePlayerTakesTheFormatTheBoardsOutputShows) {
  StartHost({Board(kAudioBoard)});
  const RenderCase& pal = kRenderCases[4];  // 720x576 UYVY at 25
  std::vector<std::vector<uint8_t>> pictures(3, std::vector<uint8_t>(829440, 0x80));
  const std::string file = Path("pal.nut");
  WriteBoardPictures(file, pal, pictures);
  if (HasFatalFailure()) return;
  struct Case {
    uint32_t control;  // the output's standard, geometry and rate
    std::vector<std::string> args;
    const char* renders;
    const char* note;  // empty: none
  } cases[] = {
      {3 << 7 | 3 << 3 | 5, {}, "board 0 renders 720x576 UYVY 25.00 fps", ""},
      {1 << 7 | 1 << 3 | 1 << 22, {}, "board 0 renders 1280x720 UYVY 50.00 fps", ""},  // rate code 8: bit 22
      {0 << 7 | 0 << 3 | 4, {}, "board 0 renders 1920x1080 UYVY 29.97 fps", ""},
      {2 << 7 | 2 << 3 | 4, {}, "board 0 renders 720x486 UYVY 29.97 fps", ""},
      {0 << 7 | 0 << 3 | 4, {"--format", "4"}, "board 0 renders 720x576 UYVY 25.00 fps",
       "note: board 0's output runs 1920x1080 at 29.97 fps, which does not show 720x576 pictures as they are"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.renders);
    board().Write(RegGlobalControl, c.control);
    std::vector<std::string> args{"--renderer", "board", "--no-audio"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    ToolRun r = Play(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.renders), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("note: ") != std::string::npos, *c.note != 0) << r.out;
    if (*c.note) {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("played 3 frames on board 0 (0 discarded by the board to keep time, 0 came back failed)"),
              std::string::npos)
        << r.out;
  }
  // The numbers --format takes, and the ones the output shows as they are.
  board().Write(RegGlobalControl, 3 << 7 | 3 << 3 | 5);
  ToolRun r = Play({"--list-formats"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("render formats of board 0 (its output runs 720x576 at 25.00 fps):\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n   4: 720x576 UYVY 25.00 fps, 829440 bytes a frame, shown as it is\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  17: 1920x1080 UYVY 29.97 fps, 4147200 bytes a frame\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 22) << r.out;
}

// Without a board host every program says that none answers, and where it looked; nothing is written.
TEST_F(MediaTools, WithoutABoardHostTheProgramsSayWhereNoneAnswers) {
  StartHost({Board(kAudioBoard)});
  const std::string clip = Path("clip.nut");
  ASSERT_EQ(Capture({"--frames", "3", "--audio", clip}).code, 0);
  socket_ = Path("nobody.sock");
  const std::string said = "no board host answers at " + socket_;
  const std::string file = Path("none.nut");
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {RYX_CAPTURE_PATH, {"--frames", "3", file}},
      {RYX_CAPTURE_PATH, {"--audio-only", "--seconds", "1", "--container", "nut", file}},
      {RYX_CAPTURE_PATH, {"--list-formats"}},
      {RYX_CAPTURE_PATH, {"--list-boards"}},
      {RYX_PLAY_PATH, {clip}},
      {RYX_PLAY_PATH, {"--renderer", "window", "--no-audio", clip}},
      {RYX_PLAY_PATH, {"--list-boards"}},
      {RYX_PLAY_PATH, {"--list-formats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    ToolRun r = Tool(c.program, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Boards are numbered from 0 in both programs, which list them beside the control panel's titles (which count
// from 1); a board the host does not have is refused with the ones it has, a board without audio is said.
TEST_F(MediaTools, BoardsAreListedAndOneThatIsNotThereIsRefused) {
  StartHost({Board(kAudioBoard), Board(kSilentBoard)});
  const std::string clip = Path("clip.nut");
  ASSERT_EQ(Capture({"--frames", "3", "--audio", clip}).code, 0);
  for (const char* program : {RYX_CAPTURE_PATH, RYX_PLAY_PATH}) {
    ToolRun r = Tool(program, {"--list-boards"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "boards of the board host at " + Socket() + ", numbered from 0 as --board takes them:\n"
                     "  board 0: ID 0x10196500 \"PEMU2\": video capture, video render, audio; "
                     "the control panel's \"Pemu HD Control Panel 1\"\n"
                     "  board 1: ID 0x10152100 \"PemuSD22\": video capture, video render, no audio; "
                     "the control panel's \"Pemu HD Control Panel 2\"\n");
  }
  const std::string none = " (the board host at " + Socket() + " has 2 boards, 0 and 1; --list-boards lists them)";
  const std::string file = Path("refused.nut");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int code;
    std::string err;  // in the standard error; empty: not "has no audio"
  } cases[] = {
      {RYX_CAPTURE_PATH, {"--board", "5", "--frames", "3", file}, 1, "ryx-capture: no board 5" + none + "\n"},
      {RYX_CAPTURE_PATH, {"--board=2", "--audio-only", "--seconds", "1", file}, 1, "ryx-capture: no board 2" + none},
      {RYX_CAPTURE_PATH, {"--board=7", "--list-formats"}, 1, "ryx-capture: no board 7" + none},
      {RYX_PLAY_PATH, {"--board", "7", clip}, 1, "ryx-play: no board 7" + none + "\n"},
      {RYX_PLAY_PATH, {"--board", "2", "--renderer", "board", clip}, 1, "ryx-play: no board 2" + none},
      {RYX_PLAY_PATH, {"--board=3", "--list-formats"}, 1, "ryx-play: no board 3" + none},
      {RYX_PLAY_PATH, {"--board", "1", "--renderer", "window", clip}, 0,
       "ryx-play: board 1 has no audio: the file's sound is not played (--no-audio leaves it out without this note)\n"},
      {RYX_PLAY_PATH, {"--board", "1", "--renderer", "window", "--no-audio", clip}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1]);
    ToolRun r = Tool(c.program, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("has no audio"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}


// Every program numbers the boards alike, as the library does: by their control interfaces among the
// present ones. The SD boards with a 16 MB window start like the others, and a board whose start failed
// leaves no gap in the numbers.
TEST_F(MediaTools, EveryProgramNumbersTheBoardsAlike) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> inputs;
    int failing_start;  // the board whose start fails, -1 none
  } cases[] = {
      {"16 MB PemuSD MM first", {0x10114400, 0x10196500, 0x10133900}, {kFormat625, 2, 33}, -1},
      {"16 MB PemuSD22 MM first", {0x10128600, 0x10196500, 0x10133900}, {kFormat625, 2, 33}, -1},
      {"the second board does not start", {0x10196500, 0x10133900, 0x10152100}, {2, 2, 33}, 1},
  };
  // "board N: ID 0x..." pairs of a listing, in order.
  auto listed = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = text.find("board ", at)) != std::string::npos; at += 6) {
      const size_t colon = text.find(": ID 0x", at);
      if (colon == std::string::npos || colon > at + 9) continue;
      out.push_back(text.substr(at, colon - at) + text.substr(colon, 15));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ryx::boardhost::BoardSpec> boards;
    for (size_t i = 0; i < c.ids.size(); ++i) boards.push_back(Board(c.ids[i], c.inputs[i]));
    // Each start takes two DMA adapters: the failing board's first one fails.
    if (c.failing_start >= 0) ryx::kernel::FailDmaAdapters(2 * static_cast<uint64_t>(c.failing_start), 1);
    StartHost(boards);
    ryx::kernel::ClearDmaFaults();
    if (HasFatalFailure()) return;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (static_cast<int>(i) == c.failing_start) continue;
      char line[40];
      std::snprintf(line, sizeof line, "board %zu: ID 0x%08X", expected.size(), c.ids[i]);
      expected.push_back(line);
    }
    for (const char* program : {RYX_CAPTURE_PATH, RYX_PLAY_PATH, RYX_DEMO_PATH}) {
      SCOPED_TRACE(program);
      ToolRun r = Tool(program, program == std::string(RYX_DEMO_PATH) ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{"--list-boards"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(listed(r.out), expected) << r.out;
    }
    // The numbers reach the boards they name: the second board's input, and its output.
    const int second = c.failing_start == 1 ? 2 : 1;
    ToolRun r = Capture({"--board", "1", "--list-formats"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.inputs[second] == 2 ? "(input 1: 1080i 59.94)" : "(input 1: 625 lines 25)"),
              std::string::npos)
        << r.out;
    const std::string last = std::to_string(expected.size() - 1);
    r = Play({"--board", last, "--list-formats"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("render formats of board " + last + " ", 0), 0u) << r.out;
  }
}

// Every video format an input can carry, as the recorder names it, with the pictures the board model makes
// of it.
struct SignalCase {
  uint32_t input;
  const char* name;
  int width, height;
  uint32_t standard;  // of the model's pictures
  int64_t frame_time;
  AVFieldOrder field_order;
};
const SignalCase kSignalCases[] = {
    {1, "1080i 50", 1920, 1080, 0, 400000, AV_FIELD_TT},
    {2, "1080i 59.94", 1920, 1080, 0, 333667, AV_FIELD_TT},
    {3, "1080i 60", 1920, 1080, 0, 333333, AV_FIELD_TT},
    {4, "720p 59.94", 1280, 720, 1, 166833, AV_FIELD_PROGRESSIVE},
    {5, "720p 60", 1280, 720, 1, 166667, AV_FIELD_PROGRESSIVE},
    {6, "1080psf 23.98", 1920, 1080, 0, 417084, AV_FIELD_PROGRESSIVE},
    {7, "1080psf 24", 1920, 1080, 0, 416667, AV_FIELD_PROGRESSIVE},
    {8, "1080p 29.97", 1920, 1080, 4, 333667, AV_FIELD_PROGRESSIVE},
    {9, "1080p 30", 1920, 1080, 4, 333333, AV_FIELD_PROGRESSIVE},
    {10, "1080p 25", 1920, 1080, 4, 400000, AV_FIELD_PROGRESSIVE},
    {11, "1080p 23.98", 1920, 1080, 4, 417084, AV_FIELD_PROGRESSIVE},
    {12, "1080p 24", 1920, 1080, 4, 416667, AV_FIELD_PROGRESSIVE},
    {13, "2K 23.98", 2048, 1080, 4, 417084, AV_FIELD_PROGRESSIVE},
    {14, "2K 24", 2048, 1080, 4, 416667, AV_FIELD_PROGRESSIVE},
    {15, "2K 23.98", 2048, 1080, 0, 417084, AV_FIELD_PROGRESSIVE},
    {16, "2K 24", 2048, 1080, 0, 416667, AV_FIELD_PROGRESSIVE},
    {17, "720p 50", 1280, 720, 1, 200000, AV_FIELD_PROGRESSIVE},
    {32, "525 lines 29.97", 720, 486, 2, 333667, AV_FIELD_BB},
    {33, "625 lines 25", 720, 576, 3, 400000, AV_FIELD_TT},
    {64, "2K 1556 lines 14.98", 2048, 1556, 5, 667334, AV_FIELD_PROGRESSIVE},
    {65, "2K 1556 lines 15", 2048, 1556, 5, 666667, AV_FIELD_PROGRESSIVE},
};
const SignalCase& SignalOf(uint32_t input) {
  for (const SignalCase& c : kSignalCases)
    if (c.input == input) return c;
  return kSignalCases[0];
}

// A board of a model with a signal at its input 1.
struct Placed {
  uint32_t model;
  const SignalCase* in;
};

class RecordingTable : public MediaTools {
 protected:
  // The boards on hosts of eight, through the recorder, the media framework, the board host, the driver and
  // the board model: a recording says what the input carried (its raster, rate and field order; the
  // pictures are the input's, whole and in order) or there is none: a standard the board does not run, an
  // input no format of the pin takes (the 2K ones) and a board without DMA engines are refused in words
  // before a file is made, --force or not.
  void RecordOnEach(const std::vector<Placed>& all) {
    constexpr size_t kPerHost = 8;
    for (size_t first = 0; first < all.size(); first += kPerHost) {
      const std::vector<Placed> placed(all.begin() + static_cast<std::ptrdiff_t>(first),
                                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), first + kPerHost)));
      std::vector<ryx::boardhost::BoardSpec> boards;
      for (const Placed& p : placed) boards.push_back(Board(p.model, p.in->input));
      StartHost(boards);
      if (HasFatalFailure()) return;
      // The boards of a host record at once, each with a recorder of its own; then the refused ones forced.
      auto file = [&](size_t b) { return Path("board" + std::to_string(b) + ".mov"); };
      auto record = [&](bool force, const std::vector<size_t>& which) {
        std::vector<Running> running;
        for (size_t b : which) {
          std::vector<std::string> args = {"--board", std::to_string(b), "--frames", "3", file(b)};
          if (force) args.insert(args.begin(), "--force");
          running.push_back(Start(RYX_CAPTURE_PATH, args));
        }
        std::vector<ToolRun> runs;
        for (Running& r : running) runs.push_back(Finish(r));
        return runs;
      };
      std::vector<size_t> every(placed.size()), refused;
      for (size_t b = 0; b < every.size(); ++b) every[b] = b;
      const std::vector<ToolRun> plain = record(false, every);
      for (size_t b = 0; b < placed.size(); ++b) {
        const BoardModel& model = *FindBoardModel(placed[b].model);
        const SignalCase& in = *placed[b].in;
        SCOPED_TRACE(std::string(in.name) + " on " + model.name);
        const ToolRun& r = plain[b];
        const std::string carries = "input 1 of board " + std::to_string(b) + ", which carries " + in.name;
        const bool runs = in.width == 720 ? model.sd : in.width == 2048 ? model.two_k : model.hd;
        if (model.dma_engines > 0 && runs && in.width != 2048) {
          ASSERT_EQ(r.code, 0) << r.err;
          EXPECT_NE(r.err.find(" matches " + carries + "\n"), std::string::npos) << r.err;
          CheckCapturedFile(file(b), {in.name, in.input, in.standard, in.frame_time, in.field_order, {}}, in.width,
                            in.height, true);
          continue;
        }
        EXPECT_EQ(r.code, 1);
        if (model.dma_engines == 0) {
          EXPECT_NE(r.err.find(") streams no video: it has no DMA engine"), std::string::npos) << r.err;
        } else if (!runs) {
          EXPECT_NE(r.err.find(" runs "), std::string::npos) << r.err;
          EXPECT_NE(r.err.find(": it cannot capture " + carries + "\n"), std::string::npos) << r.err;
          refused.push_back(b);
        } else {
          EXPECT_EQ(r.err, "ryx-capture: no capture format takes " + carries + " (" + std::to_string(in.width) + "x" +
                               std::to_string(in.height) + " pictures): the capture pin records 1920x1080, "
                               "1280x720 and 640x360 pictures only, --force or not\n");
          refused.push_back(b);
        }
        EXPECT_FALSE(std::filesystem::exists(file(b)));
      }
      // Forced, the same words and no file.
      const std::vector<ToolRun> forced = record(true, refused);
      for (size_t i = 0; i < refused.size(); ++i) {
        const Placed& p = placed[refused[i]];
        SCOPED_TRACE(std::string(p.in->name) + " forced on " + FindBoardModel(p.model)->name);
        EXPECT_EQ(forced[i].code, 1);
        EXPECT_EQ(forced[i].err, plain[refused[i]].err);
        EXPECT_FALSE(std::filesystem::exists(file(refused[i])));
      }
    }
  }
};

class EveryModel : public RecordingTable, public ::testing::WithParamInterface<uint32_t> {};

// Every model with a signal of each kind that decides what a board records: interlaced, segmented and
// progressive 1080 lines, 720p, 525 and 625 lines, and the two 2K rasters.
TEST_P(EveryModel, RecordsEachKindOfInputAsItIsOrRefusesItInWords) {
  std::vector<Placed> boards;
  for (uint32_t input : {2u, 6u, 8u, 4u, 32u, 33u, 13u, 64u}) boards.push_back({GetParam(), &SignalOf(input)});
  RecordOnEach(boards);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel, ::testing::ValuesIn([] {
                           std::vector<uint32_t> ids;
                           for (const BoardModel& m : kBoardModels)
                             if (m.id != kNoBoardId) ids.push_back(m.id);
                           return ids;
                         }()),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Board%08X", i.param);
                           return std::string(name);
                         });

// Every format an input can carry, each at its own rate and field order: on the default board (SD and HD)
// the ones it runs, the 2K ones on both boards of the 2K family (the row of the issue: 2K 23.98 recorded as
// 1920x1080 at 29.97, top field first, with --force).
TEST_F(RecordingTable, EveryInputFormatIsRecordedAsItIsOrRefusedInWords) {
  std::vector<Placed> boards;
  for (const SignalCase& in : kSignalCases) {
    if (in.width != 2048) {
      boards.push_back({kAudioBoard, &in});
    } else {
      boards.push_back({0x10148300, &in});
      boards.push_back({0x10160100, &in});
    }
  }
  RecordOnEach(boards);
}

// A board of the first family and a board that runs only SD formats: what each refuses, the board list and
// the player say no more than the board can.
TEST_F(MediaTools, BoardsThatCannotCaptureARasterSayWhatTheyCannotDo) {
  // A format of a raster the board does not run is refused, --force or not, with the formats that take the
  // input; the board and its output say no more than they can.
  StartHost({Board(0x10111900, kFormat625), Board(0x00000000)});
  const std::string file = Path("forced.nut");
  ToolRun r = Capture({"--format", "12", "--force", "--frames", "3", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ryx-capture: board 0 (RavuSD, ID 0x10111900) runs only 525- and 625-line formats: it cannot "
                   "capture format 12 (1920x1080 UYVY 29.97 fps); formats that take the input: 4, 5, 6, 7 (see "
                   "--list-formats)\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  r = Tool(RYX_CAPTURE_PATH, {"--list-boards"});
  EXPECT_NE(r.out.find("  board 1: ID 0x00000000 \"HDOrx\": no video capture, no video render (no DMA engine), no audio;"),
            std::string::npos) << r.out;
  const std::string clip = Path("clip.nut");
  WriteBoardPictures(clip, kRenderCases[17], std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(4147200, 0x80)));
  r = Play({"--renderer", "board", "--board", "1", "--no-audio", clip});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("board 1 (HDOrx, ID 0x00000000) streams no video"), std::string::npos) << r.err;
}

// ---- a capture stopped by the user, by a full disk, by the board host; a busy board

// The length a file's container says it has (from its header or index, not from reading every packet), in
// seconds; -1 when the file does not open.
double ContainerSeconds(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
  double seconds = -1;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->duration != AV_NOPTS_VALUE) {
    seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&ctx);
  return seconds;
}

// What a report says a file keeps: "keeps the 12 frames (0.480 s)" or "keeps the 2.304 s of audio".
struct Kept {
  long long frames = -1;
  double seconds = -1;
};
Kept KeptIn(const std::string& err) {
  Kept k;
  const size_t at = err.find("keeps the ");
  if (at == std::string::npos) return k;
  if (sscanf(err.c_str() + at, "keeps the %lld frames (%lf s)", &k.frames, &k.seconds) != 2) {
    sscanf(err.c_str() + at, "keeps the %lf s of audio", &k.seconds);
  }
  return k;
}

// A file the recorder finished: it opens (QuickTime's index is at its end), holds the frames (and audio) the
// report says it keeps, and its container says its length.
void CheckFinished(const std::string& file, const Kept& kept, bool video) {
  SCOPED_TRACE(file);
  const double length = ContainerSeconds(file);
  EXPECT_NEAR(length, kept.seconds, 0.05) << "the container's length";
  if (video) {
    Stream v = ReadStream(file, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(static_cast<long long>(v.packets.size()), kept.frames);
    // Whole pictures: the last as long as the first.
    ASSERT_FALSE(v.packets.empty());
    EXPECT_EQ(v.packets.back().size(), v.packets.front().size());
    EXPECT_NEAR(SpanOf(v).end, kept.seconds, 1e-3);
  } else {
    Stream a = ReadStream(file, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(a.found);
    EXPECT_NEAR(static_cast<double>(Samples(a).size()) / 2 / 48000, kept.seconds, 1e-3);
  }
}

// The recorder looks at the input with every picture: a signal that changes to another format ends the file
// before its first picture, so the file holds only pictures of what it says; one recorded without a signal at
// the start (--force) takes the first signal that comes only when it is what the file says.
TEST_F(MediaTools, ARecordingEndsWhereTheInputChangesAndTakesOnlyTheSignalItSays) {
  StartHost({Board(kAudioBoard, 2)});  // 1080i 59.94
  const std::string file = Path("changed.mov");
  // Once some 10 frames are in: the same raster and rate, but whole frames.
  std::thread change = ryx::StartThread([&] {
    WaitForSize(file, 10 * 4147200);
    board().SetInputSignal(1, 8);
  });
  ToolRun r = Capture({"--seconds", "100", file});
  change.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ryx-capture: input 1 of board 0 changed from 1080i 59.94 to 1080p 29.97 during the recording; " +
                       file + " keeps the "),
            std::string::npos) << r.err;
  // Interlaced pictures only, top field first: the new signal's counter starts again, none of its is there.
  DecodedVideo v = DecodeVideo(file);
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.field_order, AV_FIELD_TT);
  EXPECT_EQ(static_cast<long long>(v.uyvy.size()), KeptIn(r.err).frames);
  for (size_t i = 1; i < v.uyvy.size(); ++i) {
    EXPECT_GT(CounterOf(v.uyvy[i], 1920, 1080, 0), CounterOf(v.uyvy[i - 1], 1920, 1080, 0)) << i;
  }
  EXPECT_NEAR(ContainerSeconds(file), KeptIn(r.err).seconds, 0.05);

  // No signal at the start, forced: a signal of another scan comes, and nothing is recorded.
  board().SetInputSignal(1, 0);
  const std::string blind = Path("blind.mkv");
  std::thread arrive = ryx::StartThread([&] {
    WaitForSize(blind, 1);  // the file is there: the recorder waits for pictures
    board().SetInputSignal(1, 8);
  });
  r = Capture({"--force", "--format", "12", "--frames", "5", blind});
  arrive.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ryx-capture: the signal that came to input 1 of board 0 carries 1080p 29.97, not the 1920x1080 "
                   "pictures at 29.97 fps, top field first the file records\n");
  EXPECT_FALSE(std::filesystem::exists(blind));
  // The signal it says is recorded.
  board().SetInputSignal(1, 0);
  arrive = ryx::StartThread([&] {
    WaitForSize(blind, 1);
    board().SetInputSignal(1, 2);
  });
  r = Capture({"--force", "--format", "12", "--frames", "5", blind});
  arrive.join();
  ASSERT_EQ(r.code, 0) << r.err;
  v = DecodeVideo(blind);
  EXPECT_EQ(v.field_order, AV_FIELD_TT);
  EXPECT_EQ(v.uyvy.size(), 5u);
}

const char* StopText(int sig) {
  return sig == SIGINT ? "SIGINT (Ctrl-C)" : sig == SIGTERM ? "SIGTERM" : "SIGHUP (the terminal closed)";
}

// Ctrl-C (SIGINT), SIGTERM or SIGHUP (the terminal closed): the recorder stops, finishes its file of any
// container (trailer, index and length) and reports as after a capture that ran its course, with exit code 0.
class StopSignals : public MediaTools, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignals, ACaptureStoppedByTheUserFinishesItsFileAndReports) {
  StartHost({Board(kAudioBoard)});
  const int sig = GetParam();
  for (const char* name : {"stop.nut", "stop.avi", "stop.mkv", "stop.mov", "stop.wav"}) {
    {
      const bool video = std::string(name) != "stop.wav";
      SCOPED_TRACE(std::string(name) + " " + StopText(sig));
      const std::string file = Path(name);
      std::vector<std::string> args = {"--seconds", "100", video ? "--audio" : "--audio-only", file};
      Running r = Start(RYX_CAPTURE_PATH, args);
      ASSERT_GT(r.pid, 0);
      WaitForSize(file, video ? 10 * 829440 : 200'000);
      kill(r.pid, sig);
      ToolRun run = Finish(r);
      ASSERT_EQ(run.code, 0) << run.err;
      const std::string said = std::string("ryx-capture: stopped by ") + StopText(sig) + ": " + file + " keeps the ";
      EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(video ? "\ncaptured " : "\ncaptured "), std::string::npos) << run.err;  // the summary
      const Kept kept = KeptIn(run.err);
      EXPECT_GT(kept.seconds, video ? 0.3 : 0.0) << run.err;
      CheckFinished(file, kept, video);
      std::filesystem::remove(file);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "INT" : info.param == SIGTERM ? "TERM" : "HUP");
                         });

// Reads a FIFO to its end on a thread of its own (none for an empty path); what it read, once the writer has
// closed it. A FIFO no writer ever opened is let go.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) : path_(path) {
    if (path.empty()) return;
    thread_ = std::thread([this] {
      std::ifstream in(path_, std::ios::binary);
      text_.assign(std::istreambuf_iterator<char>(in), {});
    });
  }
  ~FifoReader() { Take(); }
  std::string Take() {
    if (!thread_.joinable()) return text_;
    // A reader still waiting for a writer: one that opens and closes lets it end.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    thread_.join();
    return text_;
  }

 private:
  std::string path_, text_;
  std::thread thread_;
};

// A recording into a file the user has, or into a FIFO, stopped by each signal: the file stays whole while the
// recording runs and is replaced by the finished recording only at its end; the FIFO carries a finished file
// and stays a FIFO.
TEST_F(MediaTools, ACaptureStoppedIntoAFileThatWasThereOrAFifoFinishesItAndLeavesNothingElse) {
  StartHost({Board(kAudioBoard)});
  struct Case {
    int sig;
    Kind kind;
    const char* container;
  } cases[] = {{SIGINT, Kind::kFile, "mov"}, {SIGTERM, Kind::kFile, "avi"}, {SIGHUP, Kind::kFile, "mkv"},
               {SIGINT, Kind::kFifo, "nut"}, {SIGTERM, Kind::kFifo, "mkv"}, {SIGHUP, Kind::kFifo, "mov"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.container + " " + StopText(c.sig));
    const std::string file = Path(std::string("there.") + c.container);
    Make(c.kind, file);
    FifoReader reader(c.kind == Kind::kFifo ? file : "");
    Running r = Start(RYX_CAPTURE_PATH, {"--verbose", "--seconds", "100", "--audio", file});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(WaitForError(r, "\nframe 10 ")) << r.run.err;
    if (c.kind == Kind::kFile) ExpectUntouched(c.kind, file);  // while the recording runs
    kill(r.pid, c.sig);
    ToolRun run = Finish(r);
    const std::string piped = reader.Take();
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find(std::string("ryx-capture: stopped by ") + StopText(c.sig) + ": "), std::string::npos)
        << run.err;
    const Kept kept = KeptIn(run.err);
    EXPECT_GE(kept.frames, 10) << run.err;
    if (c.kind == Kind::kFile) {
      CheckFinished(file, kept, true);
    } else {
      ExpectUntouched(c.kind, file);
      const std::string copy = Path(std::string("copy.") + c.container);
      std::ofstream(copy, std::ios::binary) << piped;
      Stream v = ReadStream(copy, AVMEDIA_TYPE_VIDEO);
      EXPECT_EQ(static_cast<long long>(v.packets.size()), kept.frames);
      ASSERT_FALSE(v.packets.empty());
      EXPECT_EQ(v.packets.back().size(), v.packets.front().size());
    }
    // Nothing else is left in the folder: no file of the recording's beside.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".ryx-"), std::string::npos) << e.path();
    }
    std::filesystem::remove(file);
  }
}

// A file that takes no more (the file-size limit here; a full disk alike) ends the capture with the
// system's reason: the file keeps every whole frame before, finished; one that could keep nothing is removed.
TEST_F(MediaTools, ADiskThatTakesNoMoreEndsTheCaptureWithAFinishedFileAndTheReason) {
  StartHost({Board(kAudioBoard)});
  struct Case {
    const char* name;
    rlim_t limit;
    bool kept;
  } cases[] = {
      {"full.nut", 20'000'000, true}, {"full.avi", 20'000'000, true}, {"full.mkv", 20'000'000, true},
      {"full.mov", 20'000'000, true}, {"full.wav", 2'000'000, true},  {"tiny.mov", 1'500'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool video = std::string(c.name).find(".wav") == std::string::npos;
    const std::string file = Path(c.name);
    Running r = Start(RYX_CAPTURE_PATH, {"--seconds", "100", video ? "--audio" : "--audio-only", file}, c.limit);
    ASSERT_GT(r.pid, 0);
    ToolRun run = Finish(r);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string reason = ": File too large";
    EXPECT_NE(run.err.find(video ? "ryx-capture: cannot write frame " : "ryx-capture: cannot write the audio to " + file),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    if (!c.kept) {
      EXPECT_TRUE(run.err.ends_with("\nryx-capture: cannot write frame 0 to " + file + reason + "\n")) << run.err;
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_NE(run.err.find(reason + "; " + file + " keeps the "), std::string::npos) << run.err;
    const Kept kept = KeptIn(run.err);
    EXPECT_GT(kept.seconds, 0.2) << run.err;
    if (video) {
      EXPECT_NE(run.err.find("cannot write frame " + std::to_string(kept.frames) + " to " + file), std::string::npos)
          << run.err;
    }
    CheckFinished(file, kept, video);
    std::filesystem::remove(file);
  }
  // A file that was there, which the limit lets the recording keep nothing of, stays as it was.
  const std::string there = Path("there.mov");
  Make(Kind::kFile, there);
  Running r = Start(RYX_CAPTURE_PATH, {"--seconds", "100", there}, 1'500'000);
  ToolRun run = Finish(r);
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.ends_with("\nryx-capture: cannot write frame 0 to " + there + ": File too large; " + there +
                                " is left as it was\n"))
      << run.err;
  ExpectUntouched(Kind::kFile, there);
}

// Standard output into a file (the shell's "- > o.nut" under "ulimit -f") stops as a named file does: between
// frames, the reason said, the file finished with every whole frame. Into a pipe whose reader goes away, the
// recording ends with that said.
TEST_F(MediaTools, StandardOutputThatTakesNoMoreEndsTheCaptureWithTheReason) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("o.nut");
  Running r = Start(RYX_CAPTURE_PATH, {"--seconds", "100", "--audio", "--container", "nut", "-"}, 20'000'000, file);
  ASSERT_GT(r.pid, 0);
  ToolRun run = Finish(r);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("ryx-capture: cannot write frame "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" to standard output: File too large; standard output keeps the "), std::string::npos)
      << run.err;
  const Kept kept = KeptIn(run.err);
  EXPECT_GT(kept.frames, 5) << run.err;
  Stream v = ReadStream(file, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(static_cast<long long>(v.packets.size()), kept.frames);
  ASSERT_FALSE(v.packets.empty());
  EXPECT_EQ(v.packets.back().size(), v.packets.front().size());
  EXPECT_LE(std::filesystem::file_size(file), 20'000'000u);

  r = Start(RYX_CAPTURE_PATH, {"--seconds", "100", "--container", "mkv", "-"});
  ASSERT_GT(r.pid, 0);
  // The reader takes a few frames, then goes.
  size_t taken = 0;
  ryx::Clock::IdleScope idle;
  while (taken < 5 * 829440) {
    char buffer[65536];
    const ssize_t n = read(r.out, buffer, sizeof buffer);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
  close(r.out);
  r.out = -1;
  run = Finish(r);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find(" to standard output: Broken pipe"), std::string::npos) << run.err;
}

// A second signal ends the recorder at once, and says what it leaves: a file it made unfinished, a file that
// was there as it was (the recording beside it goes with the program).
TEST_F(MediaTools, ASecondSignalEndsTheCaptureAtOnceAndSaysWhatItLeaves) {
  StartHost({Board(kAudioBoard)});
  for (Kind kind : {Kind::kNothing, Kind::kFile}) {
    SCOPED_TRACE(KindName(kind));
    const std::string file = Path("hurry.mkv");
    Make(kind, file);
    Running r = Start(RYX_CAPTURE_PATH, {"--verbose", "--seconds", "100", file});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(WaitForError(r, "\nframe 5 ")) << r.run.err;
    // Both arrive together: the one asks to stop, the other will not wait for it.
    kill(r.pid, SIGSTOP);
    kill(r.pid, SIGINT);
    kill(r.pid, SIGTERM);
    kill(r.pid, SIGCONT);
    ToolRun run = Finish(r);
    EXPECT_TRUE(run.code == 100 + SIGINT || run.code == 100 + SIGTERM) << run.code << run.err;
    const std::string left = kind == Kind::kFile ? file + " is left as it was" : file + " is left unfinished";
    EXPECT_NE(run.err.find("ryx-capture: stopped at once by "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": " + left + "\n"), std::string::npos) << run.err;
    if (kind == Kind::kFile) ExpectUntouched(kind, file);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".ryx-"), std::string::npos) << e.path();
    }
    std::filesystem::remove(file);
  }
}

// Two recorders never write one file: the second is refused before it touches its board, whether the first
// made the file or replaces one that was there.
TEST_F(MediaTools, TwoRecordersNeverWriteOneFile) {
  StartHost({Board(kAudioBoard), Board(kAudioBoard)});
  for (Kind kind : {Kind::kNothing, Kind::kFile}) {
    SCOPED_TRACE(KindName(kind));
    const std::string file = Path("both.mkv");
    Make(kind, file);
    Running first = Start(RYX_CAPTURE_PATH, {"--verbose", "--seconds", "100", file});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(WaitForError(first, "\nframe 5 ")) << first.run.err;
    ToolRun second = Capture({"--board", "1", "--frames", "5", file});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("ryx-capture: cannot write " + file + ": another program of ours is writing it"),
              std::string::npos)
        << second.err;
    kill(first.pid, SIGINT);
    ToolRun run = Finish(first);
    ASSERT_EQ(run.code, 0) << run.err;
    CheckFinished(file, KeptIn(run.err), true);
    std::filesystem::remove(file);
  }
}

// A file removed while it is written, or its folder, ends the recording at once with that said and exit code
// 1: what was recorded went with it. A replacement for a file that was there goes with its folder.
TEST_F(MediaTools, AFileRemovedWhileItIsWrittenIsSaid) {
  StartHost({Board(kAudioBoard)});
  struct Case {
    const char* what;
    Kind kind;
    bool folder;  // the folder removed (rm -rf), else the file
    bool audio_only;
  } cases[] = {{"the file", Kind::kNothing, false, false},
               {"the folder", Kind::kNothing, true, false},
               {"the folder of a file that was there", Kind::kFile, true, false},
               {"the folder, audio alone", Kind::kNothing, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Path("g");
    std::filesystem::create_directory(folder);
    const std::string file = folder + (c.audio_only ? "/a.wav" : "/a.mkv");
    Make(c.kind, file);
    std::vector<std::string> args = {"--verbose", "--seconds", "100", file};
    if (c.audio_only) args.insert(args.begin(), "--audio-only");
    Running r = Start(RYX_CAPTURE_PATH, args);
    ASSERT_GT(r.pid, 0);
    if (c.audio_only) {
      WaitForSize(file, 100'000);
    } else {
      ASSERT_TRUE(WaitForError(r, "\nframe 10 ")) << r.run.err;
    }
    std::filesystem::remove_all(c.folder ? folder : file);
    ToolRun run = Finish(r);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string said = c.folder && c.kind == Kind::kFile ? "the folder of " + file + " was removed while it was written"
                                                               : file + " was removed while it was written";
    EXPECT_NE(run.err.find("ryx-capture: " + said + ": the "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\ncaptured "), std::string::npos) << run.err;  // no summary of a file that is not there
    EXPECT_FALSE(std::filesystem::exists(folder) && std::filesystem::exists(file));
    std::filesystem::remove_all(folder);
  }
}

// A capture of S seconds lasts S seconds of the board's time from its first picture: pictures that never
// came stay gaps, and none is taken past the end.
TEST_F(MediaTools, ACaptureOfSecondsLastsThatLongWhatEverDrops) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("two.nut");
  std::thread blink = ryx::StartThread([&] {
    WaitForSize(file, 15 * 829440);
    board().SetInputSignal(1, 0);
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(400));
    board().SetInputSignal(1, kFormat625);
  });
  ToolRun r = Capture({"--seconds", "2", "--audio", file});
  blink.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO), audio = ReadStream(file, AVMEDIA_TYPE_AUDIO);
  const Span v = SpanOf(video), a = SpanOf(audio);
  EXPECT_FALSE(v.contiguous);  // the gap
  EXPECT_LE(v.end, 2.0 + 1e-6);
  EXPECT_GE(v.end, 2.0 - 0.04 - 1e-6);
  EXPECT_LT(video.packets.size(), 45u);
  EXPECT_NEAR(a.end, v.end, 2e-3);
  EXPECT_NE(r.err.find("captured " + std::to_string(video.packets.size()) + " frames"), std::string::npos) << r.err;
}

// The board's rates of 1000/1001 are kept exactly (as 30000/1001, not 2997/100), in every container that can
// (Matroska keeps milliseconds, near enough).
struct RateCase {
  const char* name;
  uint32_t input;
  const char* format;
  AVRational rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
class ExactRates : public MediaTools, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ExactRates, RatesOfThousandOverThousandAndOneAreStoredExactly) {
  const RateCase& c = GetParam();
  StartHost({Board(kAudioBoard, c.input)});
  for (const char* container : {"nut", "avi", "mov", "mkv"}) {
    SCOPED_TRACE(container);
    const std::string file = Path(std::string("rate.") + container);
    ToolRun r = Capture({"--format", c.format, "--frames", "3", file});
    ASSERT_EQ(r.code, 0) << r.err;
    DecodedVideo v = DecodeVideo(file);
    ASSERT_EQ(v.error, "");
    if (container == std::string("mkv")) {
      EXPECT_NEAR(av_q2d(v.rate), av_q2d(c.rate), av_q2d(c.rate) * 1e-6);
    } else {
      EXPECT_EQ(av_cmp_q(v.rate, c.rate), 0) << v.rate.num << "/" << v.rate.den;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExactRates,
                         ::testing::Values(RateCase{"Input32", 32, "0", {30000, 1001}},
                                           RateCase{"Input2", 2, "12", {30000, 1001}},
                                           RateCase{"Input4", 4, "16", {60000, 1001}},
                                           RateCase{"Input11", 11, "12", {24000, 1001}},
                                           RateCase{"Input625", kFormat625, "4", {25, 1}}),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// A clip that plays for 100 s: tiny pictures, scaled up for the board.
std::string LongClip(const std::string& path) {
  const RenderCase tiny{4, 16, 16, kUYVY, 400000, 3, 3, 5};
  WriteBoardPictures(path, tiny, std::vector<std::vector<uint8_t>>(2500, std::vector<uint8_t>(16 * 16 * 2, 0x80)));
  return path;
}

// The board host stopped while a capture runs, or a play: both end at once, say so, and the capture keeps
// what it recorded.
TEST_F(MediaTools, TheBoardHostStoppingEndsACaptureAndAPlayWithThatSaid) {
  StartHost({Board(kAudioBoard)});
  {
    const std::string file = Path("cut.mkv");
    const std::string said = "the board host at " + Socket() + " stopped";
    Running r = Start(RYX_CAPTURE_PATH, {"--seconds", "100", "--audio", file});
    WaitForSize(file, 10 * 829440);
    host_->host().Stop();
    ToolRun run = Finish(r);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("\nryx-capture: " + said + "; " + file + " keeps the "), std::string::npos) << run.err;
    CheckFinished(file, KeptIn(run.err), true);
  }
  for (const char* renderer : {"board", "window"}) {
    SCOPED_TRACE(renderer);
    StartHost({Board(kAudioBoard)});
    const std::string said = "the board host at " + Socket() + " stopped";
    Running r = Start(RYX_PLAY_PATH, {"--renderer", renderer, LongClip(Path("long.nut"))});
    ASSERT_TRUE(WaitForLine(r, "video renderer: "));
    ryx::Clock::Get().SleepFor(ryx::Milliseconds(1000));
    host_->host().Stop();
    ToolRun run = Finish(r);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_TRUE(run.err.ends_with("ryx-play: " + said + "\n")) << run.err;  // (after what Qt says of its setting)
  }
}

// A file that ends before its end (cut short before it plays, or while it plays) plays what it has, and the
// player says after which frame it ended, with exit code 1; the whole file plays to its end with 0.
TEST_F(MediaTools, AFileThatEndsEarlyIsSaidWithTheFrameAfterWhichItEnded) {
  StartHost({Board(kAudioBoard)});
  for (const char* container : {"nut", "avi", "mkv"}) {
    SCOPED_TRACE(container);
    const std::string whole = Path(std::string("whole.") + container), cut = Path(std::string("cut.") + container);
    ASSERT_EQ(Capture({"--frames", "60", "--audio", whole}).code, 0);
    ToolRun r = Play({"--renderer", "board", whole});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("played 60 frames"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("ended early"), std::string::npos) << r.err;
    // Cut within a picture, as "head -c" cuts.
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 43 / 100);
    r = Play({"--renderer", "board", cut});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    long long played = -1;
    ASSERT_EQ(sscanf(r.out.c_str() + std::min(r.out.size(), r.out.find("played ")), "played %lld frames", &played), 1)
        << r.out;
    EXPECT_GT(played, 10);
    EXPECT_LT(played, 30);
    EXPECT_NE(r.err.find("ryx-play: " + cut + " ended early, after frame " + std::to_string(played) + " ("),
              std::string::npos)
        << r.err;
  }
  // Cut while it plays.
  const std::string clip = LongClip(Path("long.nut"));
  Running r = Start(RYX_PLAY_PATH, {"--verbose", "--renderer", "window", "--no-audio", clip});
  ASSERT_GT(r.pid, 0);
  ASSERT_TRUE(WaitForLine(r, "frame 20 at "));
  std::filesystem::resize_file(clip, std::filesystem::file_size(clip) / 2);
  ToolRun run = Finish(r);
  EXPECT_EQ(run.code, 1) << run.err;
  long long shown = -1;
  ASSERT_EQ(sscanf(run.out.c_str() + std::min(run.out.size(), run.out.find("showed ")), "showed %lld frames", &shown), 1)
      << run.out;
  EXPECT_LT(shown, 2500);
  EXPECT_NE(run.err.find("ryx-play: " + clip + " ended early, after frame " + std::to_string(shown) +
                         " (it was cut short while it played)"),
            std::string::npos)
      << run.err;
}

// A board whose pins another program holds: a second capture, a capture during a play, a second play are
// refused in words, before the output is opened: no file is made, and whatever was at the path (a file, a
// FIFO, a device) stays as it was.
TEST_F(MediaTools, ABusyBoardIsSaidToBeInUseByAnotherProgram) {
  StartHost({Board(kAudioBoard)});
  const std::string clip = LongClip(Path("long.nut"));
  const std::string capture_busy =
      "ryx-capture: board 0's capture pin is in use by another program: a capture from board 0 or a play to it runs";
  const std::string play_busy =
      "ryx-play: board 0's render pin is in use by another program: a play to board 0 or a capture from it runs";
  const std::string second = Path("second.nut");
  for (bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "during a play" : "during a capture");
    const std::string first = Path("first.nut");
    Running r = playing ? Start(RYX_PLAY_PATH, {"--renderer", "board", "--no-audio", clip})
                        : Start(RYX_CAPTURE_PATH, {"--seconds", "100", first});
    if (playing) {
      ASSERT_TRUE(WaitForLine(r, "board 0 renders"));
      ryx::Clock::Get().SleepFor(ryx::Milliseconds(500));
    } else {
      WaitForSize(first, 5 * 829440);
    }
    for (Kind kind : {Kind::kNothing, Kind::kFile, Kind::kFifo, Kind::kDevice}) {
      Make(kind, second);
      ToolRun run = Capture({"--frames", "3", second});
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.err.find("\n" + capture_busy), std::string::npos) << run.err;
      ExpectUntouched(kind, second);
      std::filesystem::remove(second);
    }
    ToolRun run = Play({"--renderer", "board", "--no-audio", clip});
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_NE(run.err.find(play_busy), std::string::npos) << run.err;
    kill(r.pid, SIGINT);  // the player ends as the signal does; the recorder finishes its file
    ToolRun done = Finish(r);
    EXPECT_EQ(done.code, playing ? 100 + SIGINT : 0) << done.err;
    std::filesystem::remove(first);
  }
}

// Files of any picture size play in the player's own window at that size, the right way up, and its snapshot
// has that size: odd ones, ones the scaler writes past the end of a line for, the smallest.
TEST_F(MediaTools, TheWindowShowsAndSnapshotsAPictureOfAnySizeAtItsSize) {
  StartHost({Board(kAudioBoard)});
  struct Size {
    int width, height;
  } sizes[] = {{101, 57}, {1000, 500}, {1004, 500}, {1016, 500}, {3, 2}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    // 32-bit pictures, their top half white and their bottom half black.
    const size_t line = static_cast<size_t>(size.width) * 4;
    std::vector<uint8_t> picture(line * static_cast<size_t>(size.height), 0);
    std::fill_n(picture.begin(), line * static_cast<size_t>((size.height + 1) / 2), 0xFF);
    const std::string file = Path("odd.nut"), shot = Path("odd.png");
    WriteBoardPictures(file, {6, size.width, size.height, kRGB, 400000, 3, 3, 5}, {picture, picture, picture});
    if (HasFatalFailure()) return;
    ToolRun r = Play({"--renderer", "window", "--no-audio", "--snapshot", shot, file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("showed 3 frames in the player's window"), std::string::npos) << r.out;
    DecodedVideo v = DecodeVideo(shot);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.width, size.width);
    EXPECT_EQ(v.height, size.height);
    ASSERT_EQ(v.rgb.size(), 1u);
    const uint8_t* top = v.rgb[0].data();
    const uint8_t* bottom = v.rgb[0].data() + (v.rgb[0].size() - 3);
    EXPECT_GE(top[0], 250);
    EXPECT_LE(bottom[0], 5);
  }
}

}  // namespace
