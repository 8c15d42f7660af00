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

#include "ryx/boardhost/host.h"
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

}  // namespace
