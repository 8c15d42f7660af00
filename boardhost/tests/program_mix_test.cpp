// The programs a user runs, all at once against one board host with several boards (in this process, on the
// virtual clock): a recorder with its sound and a player on a render pin, each asking for the pin's
// dropped-frames count as it ends; the image editor's plug-ins and the graphics host's; and a recorder
// killed while it records, after which its board records again. Under ThreadSanitizer (scripts/tsan) a
// race anywhere in the host ends the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nt/ks.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/kernel/pnp.h"
#include "ryx/testing/programs.h"
#include "windriver/device.h"
#include "windriver/driver.h"

namespace ryx::boardhost {
namespace {

using ryx::testing::Ran;

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kFormat1080i5994 = 2;

BoardSpec Board(uint32_t id, uint32_t input) {
  BoardSpec b;
  b.board_id = id;
  b.input1_format = input;
  return b;
}

class ProgramMix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Ok()) << host_.Error();
    env_ = {"RYX_BOARDHOST_SOCKET=" + host_.Folder() + "/run/boardhost.sock",
            "RYX_REGISTRY=" + host_.Folder() + "/registry.sqlite3", "QT_QPA_PLATFORM=offscreen"};
  }

  std::string Path(const std::string& name) const { return host_.Folder() + "/" + name; }

  // Runs a program to its end in a folder of its own (named after the run) for what it writes.
  Ran Run(const std::string& name, const char* program, const std::vector<std::string>& args) {
    const std::string folder = Path(name);
    std::filesystem::create_directories(folder);
    return ryx::testing::RunProgram(program, args, folder, env_);
  }

  // Nothing of any board is held once every program has ended: no video pin, no engine, no ring.
  void ExpectBoardsFree() {
    for (size_t i = 0; i < 4; ++i) {
      auto* d = static_cast<COrx2Device*>(kernel::KsDeviceOf(static_cast<int>(i))->Context);
      EXPECT_EQ(d->video_capture_pin, nullptr) << i;
      EXPECT_EQ(d->video_render_pin, nullptr) << i;
      for (LONG f : d->claims.dma_busy) EXPECT_EQ(f, 0) << i;
      for (LONG f : d->claims.ring) EXPECT_EQ(f, 0) << i;
    }
  }

  // Board 0 records and is drawn on by the graphics host, board 1 plays, board 2 is the plug-ins' (a board
  // of the generation they know), board 3 records and is killed.
  TestHost host_{DriverEntry,
                 {Board(0x10196500, kFormat625), Board(0x10196500, kFormat625), Board(0x10133900, kFormat1080i5994),
                  Board(0x10196500, kFormat1080i5994)},
                 true,
                 InstallShippedBitfiles};
  std::vector<std::string> env_;
};

TEST_F(ProgramMix, CapturesPlaysPlugInsAndAKilledRecorderAtOnce) {
  const Ran clip = Run("clip", RYX_CAPTURE_PROGRAM, {"--board", "0", "--frames", "20", Path("clip.mkv")});
  ASSERT_EQ(clip.code, 0) << clip.out << clip.err;

  // The recorder killed while it records: its pictures stream to this test, which kills it once some
  // have come.
  const ryx::testing::Started doomed = ryx::testing::StartProgram(
      RYX_CAPTURE_PROGRAM, {"--board", "3", "--seconds", "600", "--container", "nut", "-"}, env_);
  ASSERT_GT(doomed.pid, 0);

  struct Job {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    Ran ran;
  };
  const std::string pictures = Path("pictures");
  std::vector<Job> jobs = {
      {"record", RYX_CAPTURE_PROGRAM, {"--board", "0", "--frames", "50", "--audio", Path("record.nut")}, {}},
      {"play", RYX_PLAY_PROGRAM, {"--renderer", "board", "--board", "1", Path("clip.mkv")}, {}},
      {"acquire",
       RYX_IMAGEHOST_PROGRAM,
       {"acquire", "--board", "2", "--source", "input1", "--out", pictures, "--format", "png"},
       {}},
      {"draw", RYX_FBHOST_PROGRAM, {"fill", "100", "50", "200", "100", "FF8000", "close"}, {}},
  };
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    threads.push_back(ryx::StartThread([&] { job.ran = Run(job.name, job.program, job.args); }));
  }

  // Some of the doomed recorder's pictures (a 1080-line picture is 4 MB), then its end.
  size_t streamed = 0;
  {
    Clock::IdleScope idle;
    char buffer[65536];
    for (size_t n; streamed < (8u << 20) && (n = fread(buffer, 1, sizeof buffer, doomed.out)) > 0;) streamed += n;
  }
  kill(doomed.pid, SIGKILL);
  const int status = ryx::testing::WaitStatus(doomed.pid);
  fclose(doomed.out);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_GE(streamed, 8u << 20) << "the recorder ended before it was killed";

  {
    Clock::IdleScope idle;
    for (std::thread& t : threads) t.join();
  }
  for (const Job& job : jobs) EXPECT_EQ(job.ran.code, 0) << job.name << ":\n" << job.ran.out << job.ran.err;
  EXPECT_NE(jobs[0].ran.err.find("captured 50 frames"), std::string::npos) << jobs[0].ran.err;
  EXPECT_NE(jobs[1].ran.out.find("played 20 frames on board 1"), std::string::npos) << jobs[1].ran.out;
  EXPECT_TRUE(std::filesystem::exists(pictures + "/PemuHDImport-1.png"));

  // The killed recorder's board records again: its process's end gave everything back.
  const Ran again = Run("again", RYX_CAPTURE_PROGRAM, {"--board", "3", "--frames", "10", Path("again.mkv")});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  // And the plug-in sends what it brought in back out to a board.
  const Ran exported = Run("export", RYX_IMAGEHOST_PROGRAM,
                           {"export", pictures + "/PemuHDImport-1.png", "--board", "2", "--channel", "2"});
  EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
  ExpectBoardsFree();
}

}  // namespace
}  // namespace ryx::boardhost
