// ryx-capture and ryx-play as processes against a board host running in this test process on the virtual
// clock: what they write and play is checked against the board model (its burnt-in frame counters, its
// output log, its audio tone and its played audio).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "devlib/Registers.h"
#include "panel/MediaPlayerTweak.h"
#include "ryx/boardhost/host.h"
#include "ryx/filter_registration.h"
#include "ryx/win32.h"
#include "ryx/winreg.h"
#include "ryx/clock.h"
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
      s.channels = ctx->streams[index]->codecpar->ch_layout.nb_channels;
      AVPacket* pkt = av_packet_alloc();
      while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == index) {
          s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
          s.pts.push_back(pkt->pts);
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
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartHost(std::vector<ryx::boardhost::BoardSpec> boards) {
    ryx::boardhost::HostOptions options;
    options.driver_entry = DriverEntry;
    options.virtual_clock = true;
    options.boards = std::move(boards);
    options.socket_path = dir_ + "/run/boardhost.sock";
    options.data_folder = dir_ + "/data";
    options.registry_path = dir_ + "/registry.sqlite3";
    host_ = std::make_unique<ryx::boardhost::Host>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }

  static ryx::boardhost::BoardSpec Board(uint32_t id, uint32_t input = kFormat625) {
    ryx::boardhost::BoardSpec b;
    b.board_id = id;
    b.input1_format = input;
    return b;
  }

  ryx::sim::Board& board(size_t i = 0) { return host_->Board(i); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs a program of this build with arguments; collects its output.
  ToolRun Tool(const char* program, std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      setenv("RYX_BOARDHOST_SOCKET", (dir_ + "/run/boardhost.sock").c_str(), 1);
      setenv("RYX_REGISTRY", (dir_ + "/registry.sqlite3").c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ToolRun run;
    ryx::Clock::IdleScope idle;
    auto drain = [](int fd, std::string* into) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) into->append(buffer, static_cast<size_t>(n));
      close(fd);
    };
    drain(out[0], &run.out);
    drain(err[0], &run.err);
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return run;
  }
  ToolRun Capture(std::vector<std::string> args) { return Tool(RYX_CAPTURE_PATH, std::move(args)); }
  ToolRun Play(std::vector<std::string> args) { return Tool(RYX_PLAY_PATH, std::move(args)); }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::Host> host_;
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
  EXPECT_NE(r.out.find("captured 40 frames of 720x576 UYVY 25.00 fps from board 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dropped 0 frames"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frame 39 picture"), std::string::npos) << r.out;
  Stream video = ReadStream(file, AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video.found);
  ASSERT_EQ(video.packets.size(), 40u);
  std::vector<uint32_t> counters = Counters(video);
  for (size_t i = 1; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i], counters[i - 1] + 1) << i;
    EXPECT_EQ(video.pts[i] - video.pts[i - 1], video.pts[1] - video.pts[0]) << i;  // one frame time apart
  }
}

// The board's frames that went on air on channel 1, as indexes into `pictures` (by the output log's hash).
std::vector<int> OnAir(ryx::sim::Board& b, const std::vector<std::vector<uint8_t>>& pictures) {
  std::map<uint64_t, int> index;
  for (size_t i = 0; i < pictures.size(); ++i) index[ryx::sim::PictureHash(pictures[i].data(), pictures[i].size())] = static_cast<int>(i);
  std::vector<int> shown;
  for (const ryx::sim::OutputLogEntry& e : b.OutputLog()) {
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = index.find(e.hash);
    if (it != index.end() && (shown.empty() || shown.back() != it->second)) shown.push_back(it->second);
  }
  return shown;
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
  const std::string file = Path("round.avi");
  ToolRun r = Capture({"--frames", "30", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Stream captured = ReadStream(file, AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(captured.packets.size(), 30u);

  RouteVideoToBoards();
  board().Write(RegGlobalControl, (kStandard625 << 7) | 4);  // the output runs 625 lines
  board().EnableOutputLog(true);
  r = Play({"-v", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("a board's render filter"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("board 0 renders 720x576 UYVY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("played 30 frames on board 0 (0 came back failed)"), std::string::npos) << r.out;
  // The same pictures, in order and none skipped; the last waits on its store for a next frame.
  std::vector<int> shown = OnAir(board(), captured.packets);
  ASSERT_GE(shown.size(), 29u) << r.out;
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int>(i));
}

TEST_F(MediaTools, ThePlayerFollowsThePanelsRoutingSwitch) {
  StartHost({Board(kAudioBoard)});
  const std::string file = Path("clip.nut");
  ASSERT_EQ(Capture({"--frames", "6", file}).code, 0);
  // A fresh installation: the player's own window.
  ToolRun r = Play({"--no-audio", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("video renderer: Video Renderer (merit 0x800000), the player's own window"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("showed 6 frames in the player's window"), std::string::npos) << r.out;

  setenv("XDG_DATA_HOME", Path("xdg").c_str(), 1);
  ryx::user::CaptureMessageBoxes(true);
  ryx::user::CaptureDebugOutput(true);
  {
    CMediaPlayerTweak tweak;
    ASSERT_TRUE(tweak.ApplyTweak());
  }
  board().EnableOutputLog(true);
  r = Play({"--no-audio", file});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(merit 0x800001), a board's render filter"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("played 6 frames on board 0"), std::string::npos) << r.out;
  EXPECT_FALSE(OnAir(board(), ReadStream(file, AVMEDIA_TYPE_VIDEO).packets).empty());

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
    EXPECT_NE(r.err.find("ryx-play: cannot read " + path + ": "), std::string::npos) << r.err;
  }
}

TEST_F(MediaTools, BadCaptureRequestsAreRefusedBeforeAFileIsMade) {
  StartHost({Board(kAudioBoard), Board(kSilentBoard)});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--format", "99", "--frames", "5"}, "no format 99: the pin offers formats 0 to 20"},
      {{"--board", "1", "--audio-only", "--seconds", "1"}, "board 1 has no audio"},
      {{"--board", "1", "--audio", "--frames", "5"}, "board 1 has no audio"},
      {{"--board", "5", "--frames", "5"}, "board 5 has no video capture filter"},
      {{"--frames", "5", "--seconds", "1"}, "give either --frames or --seconds"},
  };
  for (Case& c : cases) {
    const std::string out = Path("refused.nut");
    c.args.push_back(out);
    ToolRun r = Capture(c.args);
    EXPECT_NE(r.code, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
  }
}

}  // namespace
