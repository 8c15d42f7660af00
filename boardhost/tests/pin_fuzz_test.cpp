// The video pins under careless clients: random state changes, flushes, stream requests good and bad,
// clocks, properties and closes at any moment, from this process and from second processes (programs of
// their own, some of which end without closing anything), all at once. Afterwards the board host must hold
// nothing of theirs (by its own accounting) and a well-behaved client must still capture and play.
//
// A few seconds of the shared clock by default; RYX_PIN_FUZZ_SECONDS runs longer, RYX_PIN_FUZZ_SEED
// repeats the choices of a run (the seed is printed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devlib/Registers.h"
#include "pin_fuzz.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/ksrecords.h"
#include "ryx/media/framework.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "windriver/device.h"
#include "windriver/driver.h"
#include "windriver/interrupts.h"

extern char** environ;

namespace ryx::boardhost {
namespace {

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kStandard625 = 3;
constexpr uint32_t kStandard525 = 2;
constexpr uint32_t kFbf8BitYCbCr = 1;
constexpr size_t kCaptureRange625 = 4;
constexpr size_t kRenderRange525 = 0;
constexpr Time k525Frame = 333667;

// What the host holds, by its own accounting.
struct Holdings {
  uint64_t pool_blocks = 0;
  uint64_t pool_bytes = 0;
  uint64_t pool_errors = 0;
  size_t handles = 0;
  uint64_t map_register_bases = 0;
  uint64_t scatter_gather_lists = 0;
  uint64_t mdls = 0;
  uint64_t locked_mdls = 0;

  bool operator==(const Holdings&) const = default;
  std::string Text() const {
    std::ostringstream o;
    o << "pool " << pool_blocks << " blocks / " << pool_bytes << " bytes, " << pool_errors << " pool errors, "
      << handles << " handles, " << map_register_bases << " map register bases, " << scatter_gather_lists
      << " scatter/gather lists, " << mdls << " MDLs (" << locked_mdls << " locked)";
    return o.str();
  }
};

Holdings Held() {
  Holdings h;
  const kernel::PoolTagInfo pool = kernel::QueryPoolTotals();
  h.pool_blocks = pool.blocks_in_use;
  h.pool_bytes = pool.bytes_in_use;
  h.pool_errors = kernel::PoolErrorCount();
  h.handles = kernel::OpenHandleCount();
  const kernel::DmaCounters dma = kernel::QueryDmaCounters();
  h.map_register_bases = dma.map_register_bases;
  h.scatter_gather_lists = dma.scatter_gather_lists;
  h.mdls = dma.mdls;
  h.locked_mdls = dma.locked_mdls;
  return h;
}

uint64_t Seed() {
  if (const char* v = getenv("RYX_PIN_FUZZ_SEED"); v && *v) return strtoull(v, nullptr, 10);
  return std::random_device{}();
}

BoardSpec Board() {
  BoardSpec b;
  b.input1_format = kFormat625;
  return b;
}

class PinFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Ok()) << host_.Error();
    device_ = static_cast<COrx2Device*>(kernel::KsDeviceOf(0)->Context);
  }

  sim::Board& board() { return host_.host().Board(0); }

  // One second process: its exit status and what it reported.
  struct Child {
    int status = -1;
    std::string report;
  };

  Child RunChild(uint64_t seed, Time duration, int64_t end_at) {
    Child child;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      child.report = "no pipe";
      return child;
    }
    std::vector<std::string> variables = {"RYX_BOARDHOST_SOCKET=" + host_.host().SocketPath()};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("RYX_BOARDHOST_SOCKET=", 0) != 0) variables.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {PIN_FUZZ_CHILD, std::to_string(seed), std::to_string(duration / Milliseconds(1))};
    if (end_at >= 0) args.push_back(std::to_string(end_at));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    // Time holds from here until the child has adopted its clock segment at its first hello to the host
    // (it sends "+" then).
    Clock::Get().TokenAcquire();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PIN_FUZZ_CHILD, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      Clock::Get().TokenRelease();
      close(fds[0]);
      child.report = "cannot start " + std::string(PIN_FUZZ_CHILD);
      return child;
    }
    std::string text;
    {
      Clock::IdleScope idle;
      char c;
      bool joined = false;
      while (read(fds[0], &c, 1) == 1) {
        if (!joined) {
          joined = true;
          Clock::Get().TokenRelease();
          if (c == '+') continue;
        }
        text.push_back(c);
      }
      if (!joined) Clock::Get().TokenRelease();
      int status = 0;
      waitpid(pid, &status, 0);
      child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    close(fds[0]);
    child.report = text;
    return child;
  }

  // The device holds no engine, ring, descriptor page, queued transfer or pin, and the host's accounting
  // is back where it was, once the host has closed what the processes that went away left open.
  ::testing::AssertionResult SettlesTo(const Holdings& before) {
    auto device_idle = [&] {
      for (LONG f : device_->claims.dma_busy) if (f) return false;
      for (LONG f : device_->claims.pin_engine) if (f) return false;
      for (LONG f : device_->claims.ring) if (f) return false;
      for (LONG f : device_->descriptor_page_busy) if (f) return false;
      bool queued = false;
      auto look = [&] {
        for (const EngineQueue& q : device_->engine_queues) queued = queued || q.count;
      };
      Synchronized(device_, look);
      return !queued && !device_->video_capture_pin && !device_->video_render_pin;
    };
    for (int i = 0; i < 100 && !(device_idle() && Held() == before); ++i) Clock::Get().SleepFor(Milliseconds(100));
    if (!device_idle()) return ::testing::AssertionFailure() << "the device still holds a pin's resources";
    const Holdings now = Held();
    if (!(now == before))
      return ::testing::AssertionFailure() << "the host holds " << now.Text() << "\n  where it held " << before.Text();
    return ::testing::AssertionSuccess();
  }

  // A pin of the first filter of the category, on the format its intersection grants for range `index`.
  struct Opened {
    std::unique_ptr<media::Filter> filter;
    std::unique_ptr<media::Pin> pin;
    uint32_t image = 0;
  };
  ::testing::AssertionResult Open(const GUID& category, size_t index, Opened* out) {
    auto entries = media::EnumerateFilters(category);
    if (entries.empty()) return ::testing::AssertionFailure() << "no filter";
    out->filter = media::Filter::Open(entries[0].path);
    std::vector<media::PinInfo> pins;
    std::vector<uint8_t> format;
    if (!out->filter || out->filter->Pins(&pins) != STATUS_SUCCESS || pins.empty() || pins[0].ranges.size() <= index ||
        out->filter->Intersect(0, pins[0].ranges[index], &format) != STATUS_SUCCESS)
      return ::testing::AssertionFailure() << "no format";
    NTSTATUS s = STATUS_SUCCESS;
    out->pin = media::Pin::Create(*out->filter, 0, format, &s);
    if (!out->pin) return ::testing::AssertionFailure() << "no pin: 0x" << std::hex << s;
    out->image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    return ::testing::AssertionSuccess();
  }

  // A recorder that behaves: eight frames of the board's input, each with its picture.
  ::testing::AssertionResult CaptureWorks() {
    Opened o;
    if (auto opened = Open(KSCATEGORY_CAPTURE, kCaptureRange625, &o); !opened) return opened;
    media::Pin* pin = o.pin.get();
    const uint32_t image = o.image;
    Clock::Get().SleepFor(1);  // between verticals
    if (pin->SetState(media::State::kRun) != STATUS_SUCCESS) return ::testing::AssertionFailure() << "no RUN";
    pin->AllocateBuffers(4, image);
    for (size_t i = 0; i < 4; ++i) pin->Submit(i);
    for (int pictures = 0; pictures < 8;) {
      media::Frame f;
      if (pin->Next(&f, Milliseconds(2000)) != STATUS_SUCCESS)
        return ::testing::AssertionFailure() << "no frame after " << pictures;
      if (f.used != image || !sim::DecodeBurnIn(f.data, image, kStandard625, kFbf8BitYCbCr))
        return ::testing::AssertionFailure() << "a frame without its picture after " << pictures;
      ++pictures;
      pin->Submit(f.buffer);
    }
    return ::testing::AssertionSuccess();
  }

  // A player that behaves: twelve numbered pictures, the last one on air at the end.
  ::testing::AssertionResult PlayWorks() {
    board().Write(RegGlobalControl, (kStandard525 << 7) | 4);  // the output runs 525 lines at 29.97
    Opened o;
    if (auto opened = Open(KSCATEGORY_RENDER, kRenderRange525, &o); !opened) return opened;
    media::Pin* pin = o.pin.get();
    const size_t image = o.image;
    if (pin->SetState(media::State::kRun) != STATUS_SUCCESS) return ::testing::AssertionFailure() << "no RUN";
    pin->AllocateBuffers(4, image);
    constexpr uint32_t kFrames = 12, kTag = 7;
    uint32_t next = 0;
    auto give = [&](size_t buffer) {
      sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {kTag, next++}, pin->BufferData(buffer), image);
      return pin->Submit(buffer, static_cast<uint32_t>(image)) == STATUS_PENDING;
    };
    for (size_t i = 0; i < 4; ++i) give(i);
    for (uint32_t back = 0; back < kFrames; ++back) {
      media::Frame f;
      if (pin->Next(&f, Milliseconds(2000)) != STATUS_SUCCESS)
        return ::testing::AssertionFailure() << "only " << back << " frames back";
      if (next < kFrames) give(f.buffer);
    }
    auto on_air = [&]() -> int64_t {
      std::vector<uint8_t> picture = board().OutputFrame(1);
      auto burn = sim::DecodeBurnIn(picture.data(), picture.size(), kStandard525, kFbf8BitYCbCr);
      return burn && burn->input == kTag ? static_cast<int64_t>(burn->counter) : -1;
    };
    for (int i = 0; i < 40 && on_air() != kFrames - 1; ++i) Clock::Get().SleepFor(k525Frame);
    if (on_air() != kFrames - 1) return ::testing::AssertionFailure() << "picture " << on_air() << " on air";
    return ::testing::AssertionSuccess();
  }

  TestHost host_{DriverEntry, {Board()}};
  COrx2Device* device_ = nullptr;
};

TEST_F(PinFuzzTest, CarelessClientsLeaveTheHostSoundAndWellBehavedOnesStream) {
  const double seconds = pin_fuzz::FuzzSeconds(3);
  const uint64_t seed = Seed();
  std::cout << "pin fuzz: seed " << seed << ", " << seconds << " s (RYX_PIN_FUZZ_SEED, RYX_PIN_FUZZ_SECONDS)\n";
  SCOPED_TRACE(::testing::Message() << "RYX_PIN_FUZZ_SEED=" << seed);
  // This process says hello once, and the driver makes its lookaside and grant state, before the count.
  ASSERT_TRUE(CaptureWorks());
  const Holdings before = Held();
  ASSERT_TRUE(SettlesTo(before));

  const Time end = ryx::Now() + static_cast<Time>(seconds * 1e7);
  std::vector<std::string> children;
  int ran = 0, ended_abruptly = 0;
  std::thread second = StartThread([&] {
    std::mt19937_64 random(seed ^ 0x9E3779B97F4A7C15ull);
    for (uint64_t k = 1; ryx::Now() < end; ++k) {
      const Time slice = std::min<Time>(end - ryx::Now(), Milliseconds(300 + static_cast<int64_t>(random() % 1200)));
      const int64_t end_at = random() % 3 == 0 ? static_cast<int64_t>(random() % 300) : -1;
      Child c = RunChild(seed + k, slice, end_at);
      ++ran;
      if (end_at >= 0 && c.report.empty() && c.status == 0) {
        ++ended_abruptly;
      } else if (c.status != 0) {
        children.push_back("child " + std::to_string(k) + " (seed " + std::to_string(seed + k) + ") status " +
                           std::to_string(c.status) + ": " + c.report);
      }
    }
  });
  pin_fuzz::Options options;
  options.seed = seed;
  options.duration = end - ryx::Now();
  const pin_fuzz::Report mine = pin_fuzz::Run(options);
  {
    Clock::IdleScope idle;
    second.join();
  }
  std::cout << "pin fuzz: this process: " << mine.Summary() << "\n"
            << "pin fuzz: " << ran << " second processes, " << ended_abruptly
            << " of them ended without closing anything\n";
  EXPECT_TRUE(mine.faults.empty()) << mine.Summary();
  for (const std::string& c : children) ADD_FAILURE() << c;
  EXPECT_GT(mine.queued, 0u);
  EXPECT_GT(mine.state_changes, 0u);

  EXPECT_TRUE(SettlesTo(before));
  EXPECT_TRUE(CaptureWorks());
  EXPECT_TRUE(PlayWorks());
  EXPECT_TRUE(SettlesTo(before));
}

}  // namespace
}  // namespace ryx::boardhost
