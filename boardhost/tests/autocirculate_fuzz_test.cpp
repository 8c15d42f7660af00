// The AutoCirculate fuzzer: random sequences of initialisations, starts, stops, pauses and resumes, flushes,
// extends, releases and transfers (before the start and after it, often with bad arguments), status and
// frame stamps, channel switches, timing changes and closes, from two threads of the test and, in the runs
// with a second process, from two threads of a program of its own that then closes, dies, or dies in the
// middle of a request. Now and then the board's DMA engines stall, so transfers run late and are stopped.
// Every answer must be one a client may be given. Afterwards the driver's records are sound, nothing of any
// client is held, and a well-behaved client circulates frames out and in as on a fresh board.
//
// RYX_AUTOCIRC_FUZZ_SECONDS sets the virtual seconds of traffic (2 by default); RYX_AUTOCIRC_FUZZ_SEED
// replays a run (each run prints its seed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <thread>

#include "autocirculate_fuzz.h"
#include "autocirculate_probe.h"
#include "page_buffer.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "windriver/driver.h"

extern char** environ;

namespace ryx::boardhost {
namespace {

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kStandard625 = 3;
constexpr uint32_t kTiming625 = kStandard625 << 7 | 3u << 3 | 5;
constexpr uint32_t kFbf8Bit = 1;
constexpr uint32_t kOutput1 = 0, kInput1 = 2;
constexpr double kDefaultSeconds = 2;

using testing::Buffer;

uint64_t Seed() {
  if (const char* v = getenv(fuzz::kSeedVariable)) return strtoull(v, nullptr, 0);
  return std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
}

// The child program on this test's host and clock; its exit code, or 100 + the signal that ended it.
int RunChild(TestHost& host, uint64_t seed, Time length, const char* ending) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> variables = {"RYX_BOARDHOST_SOCKET=" + host.host().SocketPath()};
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("RYX_BOARDHOST_SOCKET=", 0) != 0) variables.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string seed_text = std::to_string(seed), milliseconds = std::to_string(length / Milliseconds(1));
  char* argv[] = {const_cast<char*>(AUTOCIRC_FUZZ_CHILD_PATH), const_cast<char*>(seed_text.c_str()),
                  const_cast<char*>(milliseconds.c_str()), const_cast<char*>(ending), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // Time holds from here until the child has adopted the clock at its first hello (it sends "+" then).
  Clock::Get().TokenAcquire();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, AUTOCIRC_FUZZ_CHILD_PATH, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    Clock::Get().TokenRelease();
    close(fds[0]);
    return -1;
  }
  char joined = 0;
  {
    Clock::IdleScope idle;
    while (read(fds[0], &joined, 1) < 0 && errno == EINTR) {
    }
  }
  close(fds[0]);
  Clock::Get().TokenRelease();
  int status = 0;
  {
    Clock::IdleScope idle;
    waitpid(pid, &status, 0);
  }
  if (joined != '+') return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A well-behaved client after the storm: it takes every channel back, plays numbered pictures out in
// order and captures consecutive input frames.
void ExpectAGoodClientCirculates(sim::Board& board) {
  testing::AutoCirculateClient c;
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.d.WriteRegister(RegGlobalControl, kTiming625, 0x3FF, 0));
  ASSERT_TRUE(c.d.WriteRegister(RegCh1Control, kFbf8Bit, 0x1E, 0xFFFFFFFF));
  ASSERT_TRUE(c.d.WriteRegister(kRegAutoCirculateAudioMode, 0));
  for (uint32_t channel = 0; channel < 4; ++channel) {
    // The host may not yet have seen a dead owner go.
    NTSTATUS released = STATUS_ACCESS_DENIED;
    for (int i = 0; i < 200 && released == STATUS_ACCESS_DENIED; ++i) {
      released = c.Command(kAutoCircRelease, channel);
      if (released == STATUS_ACCESS_DENIED) c.d.Sleep(10);
    }
    ASSERT_EQ(released, STATUS_SUCCESS) << channel;
  }
  AutoCirculateTransfer b;
  b.repeat = 1;
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};

  // Out: six numbered pictures, each once and in order from the start. Whoever played out last may have
  // left the output on any store, one of the coming ring's among them: until the start puts the ring's
  // first store on air, the board shows that store, with whatever this client has loaded into it. That is
  // no part of the playout (the worst case, made sure of here: a frame period passes before the start).
  const size_t picture = sim::PictureSize(kStandard625, kFbf8Bit);
  ASSERT_TRUE(c.d.WriteRegister(RegCh1OutputFrame, 2));
  board.ClearOutputLog();
  board.EnableOutputLog(true);
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput1, 0, 3), STATUS_SUCCESS);
  Buffer video(picture);
  b.video_buffer = video.address();
  b.video_size = static_cast<uint32_t>(picture);
  std::map<uint64_t, int> by_hash;
  size_t started_at = 0, started_by = 0;  // the log before the start was asked for, and once it was done
  for (int i = 0; i < 6; ++i) {
    for (size_t w = 0; w + 4 <= picture; w += 4)
      StoreLe32(video.data() + w, static_cast<uint32_t>(i) << 24 ^ static_cast<uint32_t>(w * 2654435761u));
    by_hash[sim::PictureHash(video.data(), picture)] = i;
    if (i == 3) {
      c.d.Sleep(2 * 40);
      started_at = board.OutputLog().size();
      ASSERT_EQ(c.Command(kAutoCircStart, kOutput1), STATUS_SUCCESS);
      started_by = board.OutputLog().size();
    }
    b.channel = kOutput1;
    ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS) << i;
  }
  c.d.Sleep(8 * 40);
  board.EnableOutputLog(false);
  // The playout begins where its first picture goes on air: what a vertical showed while the start was on
  // its way may be the store from before; from its answer on, the first picture is on air.
  std::vector<int> shown;
  const std::vector<sim::OutputLogEntry> log = board.OutputLog();
  for (size_t k = started_at; k < log.size(); ++k) {
    const sim::OutputLogEntry& e = log[k];
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = by_hash.find(e.hash);
    if (it == by_hash.end() || (shown.empty() && it->second != 0 && k < started_by)) continue;
    if (shown.empty() || shown.back() != it->second) shown.push_back(it->second);
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // In: consecutive frames of the input.
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 4, 7), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);
  b.channel = kInput1;
  int64_t counter = -1;
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS) << k;
    auto burn = sim::DecodeBurnIn(video.data(), picture, kStandard625, kFbf8Bit);
    ASSERT_TRUE(burn) << k;
    if (counter >= 0) {
      EXPECT_EQ(burn->counter, counter + 1) << k;
    }
    counter = burn->counter;
  }
  EXPECT_EQ(c.Command(kAutoCircRelease, kOutput1), STATUS_SUCCESS);
  EXPECT_EQ(c.Command(kAutoCircRelease, kInput1), STATUS_SUCCESS);
  c.d.Close();
}

class AutoCirculateFuzz : public ::testing::TestWithParam<const char*> {};

TEST_P(AutoCirculateFuzz, RandomStateChangesLeaveTheHostSoundAndAClientStillCirculates) {
  const std::string ending = GetParam();
  const uint64_t seed = Seed();
  const Time length = static_cast<Time>(fuzz::SecondsFromEnvironment(kDefaultSeconds) * kTicksPerSecond);
  printf("seed 0x%llX (%s=0x%llX replays it)\n", static_cast<unsigned long long>(seed), fuzz::kSeedVariable,
         static_cast<unsigned long long>(seed));
  BoardSpec made;
  made.input1_format = kFormat625;
  TestHost host(DriverEntry, {made});
  ASSERT_TRUE(host.Ok()) << host.Error();
  sim::Board& board = host.host().Board(0);
  const probe::Transfers before = probe::MeasureTransfers();

  // Now and then the engines stall for a while: transfers run into their time-out and are stopped.
  Time stalled_until = 0;
  auto stalls = [&](std::mt19937_64& rng) {
    sim::Faults faults = board.GetFaults();
    if (faults.stalled_dma_engines && Now() >= stalled_until) {
      faults.stalled_dma_engines = 0;
    } else if (!faults.stalled_dma_engines && rng() % 100 < 3) {
      faults.stalled_dma_engines = rng() % 2 ? 0x7 : 0x1;
      stalled_until = Now() + Milliseconds(50 + rng() % 200);
    } else {
      return;
    }
    board.SetFaults(faults);
  };
  fuzz::Actor first(seed, "test", stalls);
  fuzz::Actor second(seed ^ 0x2D, "test's second thread");
  ASSERT_TRUE(first.Open()) << first.Failure();
  const Time until = Now() + length;
  std::string second_failure;
  std::thread other = StartThread([&] {
    if (!second.RunUntil(until)) second_failure = second.Failure();
  });
  int child = 0;
  std::thread child_thread;
  if (ending != "none") {
    child_thread = StartThread([&] { child = RunChild(host, seed ^ 0xC41D, length, ending.c_str()); });
  }
  EXPECT_TRUE(first.RunUntil(until)) << first.Failure();
  {
    Clock::IdleScope idle;  // the others need the clock to move
    other.join();
    if (child_thread.joinable()) child_thread.join();
  }
  EXPECT_EQ(second_failure, "");
  EXPECT_EQ(child, 0) << "the child program (" << ending << ") failed; its standard error says why";
  sim::Faults faults = board.GetFaults();
  faults.stalled_dma_engines = 0;
  board.SetFaults(faults);
  printf("%llu + %llu steps, %llu + %llu frames moved\n", static_cast<unsigned long long>(first.Steps()),
         static_cast<unsigned long long>(second.Steps()), static_cast<unsigned long long>(first.Transfers()),
         static_cast<unsigned long long>(second.Transfers()));

  // Whatever the child was doing when it went has ended in the host.
  for (int i = 0; i < 1000 && (host.host().Stats().requests > 0 || host.host().Stats().processes > 1); ++i)
    Clock::Get().SleepFor(Milliseconds(10));
  EXPECT_EQ(probe::AutoCirculateUnsound(0), "");
  ASSERT_NO_FATAL_FAILURE(ExpectAGoodClientCirculates(board));
  EXPECT_EQ(probe::AutoCirculateUnsound(0), "");
  const probe::Transfers after = probe::MeasureTransfers();
  EXPECT_EQ(after.locked_mdls, before.locked_mdls);
  EXPECT_EQ(after.mdls, before.mdls);
  EXPECT_EQ(after.scatter_gather_lists, before.scatter_gather_lists);
  EXPECT_EQ(after.pool_errors, before.pool_errors) << "a block freed twice or not at all";
}

INSTANTIATE_TEST_SUITE_P(Processes, AutoCirculateFuzz, ::testing::Values("none", "close", "die", "die-busy"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           if (name == "none") return std::string("OneProcess");
                           if (name == "close") return std::string("SecondProcessCloses");
                           if (name == "die") return std::string("SecondProcessDies");
                           return std::string("SecondProcessDiesInARequest");
                         });

}  // namespace
}  // namespace ryx::boardhost
