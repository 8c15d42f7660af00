// AutoCirculate at the rate of a 1080-line format on the real clock: a playout and a capture of 10-bit
// 4:2:2 1920 x 1080 frames at 29.97 frames a second with six channels of 48 kHz audio, each for a minute
// (--seconds=N for another length), through the device access library, the board host in this process,
// the driver and the board model. Reported per run: frames moved, frames the channel dropped (zero when
// the path keeps up with the format), transfers that did not finish in their time (the driver stops them
// and the bench sends the frame again, or takes the capture's frame again: a loaded machine makes some),
// other failed transfers, and the time one frame transfer takes, mean and worst, as a fraction of the
// frame period. Run by hand, not by ctest.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/byteorder.h"
#include "ryx/sim/picture.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace ryx::bench {
namespace {

double g_seconds = 60;

constexpr uint32_t kStandard1080 = 0, kGeometry1920x1080 = 0, kRate2997 = 4;
constexpr uint32_t kFormat1080i5994 = 2;  // the input's signal
constexpr uint32_t kFbf10Bit = 0;
constexpr double kFramePeriod = 1001.0 / 30000.0;  // seconds
constexpr uint32_t kRingEnd = 7;                   // stores 0-7
constexpr uint32_t kHeader = 24;                   // one sample frame ahead of the client's audio
constexpr uint32_t kAudioBuffer = 2 * 1602 * 24 + kHeader;

using Clock = std::chrono::steady_clock;

// Audio samples of frame k at 29.97 and 48 kHz, as the driver counts them.
uint32_t Samples(uint64_t k) { return k % 5 == 0 || k % 5 == 2 || k % 5 == 4 ? 1602 : 1601; }

struct Buffer {
  explicit Buffer(size_t bytes) : size(bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) p = nullptr;
    data = static_cast<uint8_t*>(p);
    if (data) std::memset(data, 0, bytes);
  }
  ~Buffer() { free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint64_t address() const { return reinterpret_cast<uint64_t>(data); }
  uint8_t* data;
  size_t size;
};

// A board host in this process on the real clock with one board, and the library's board.
class Session {
 public:
  explicit Session(uint32_t input_format) {
    char tmpl[] = "/tmp/ryx-acbench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    boardhost::HostOptions options;
    options.driver_entry = DriverEntry;
    options.virtual_clock = false;
    options.boards[0].input1_format = input_format;
    options.socket_path = dir_ + "/run/boardhost.sock";
    options.data_folder = dir_ + "/data";
    options.registry_path = dir_ + "/registry.sqlite3";
    host_ = std::make_unique<boardhost::Host>(options);
    if (!host_->Start(&error_)) return;
    user::SetBoardHostSocket(options.socket_path);
    if (!d.Open(0, false, 0)) {
      error_ = "the library could not open board 0";
      return;
    }
    d.WriteRegister(RegGlobalControl, kStandard1080 << 7 | kGeometry1920x1080 << 3 | kRate2997, 0x3FF, 0);
    d.WriteRegister(RegCh1Control, kFbf10Bit << 1, 0x1E, 0xFFFFFFFF);
    ok_ = true;
  }
  ~Session() {
    d.Close();
    user::Disconnect();
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  bool Command(uint32_t command, uint32_t channel, uint32_t value1 = 0, uint32_t value2 = 0,
               std::array<uint8_t, 6> params = {}) {
    AutoCirculateCommand c;
    c.command = command;
    c.channel = channel;
    c.value1 = value1;
    c.value2 = value2;
    c.params = params;
    return d.AutoCirculate(&c);
  }
  uint32_t Dropped(uint32_t channel) {
    std::array<uint8_t, kAutoCirculateStatusSize> status{};
    AutoCirculateCommand c;
    c.command = kAutoCircGetStatus;
    c.channel = channel;
    c.data = status.data();
    return d.AutoCirculate(&c) ? LoadLe32(status, 60) : 0;
  }
  // One transfer; the time it took when it moved a frame, nothing when the channel had no room or frame.
  NTSTATUS Transfer(const AutoCirculateTransfer& block, double* seconds) {
    AutoCirculateTransfer copy = block;
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    AutoCirculateCommand c;
    c.command = kAutoCircTransfer;
    c.data = &copy;
    c.transfer_status = out.data();
    const auto t0 = Clock::now();
    const bool ok = d.AutoCirculate(&c);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok ? STATUS_SUCCESS : RtlGetLastNtStatus();
  }
  // Waits for the next vertical interrupt of a type (at most 50 ms).
  void WaitVertical(uint32_t type) { d.WaitForInterrupt(type, 50); }
  void Subscribe(uint32_t type) { d.ConfigureSubscription(true, type, d.EventHandleSlot(type)); }

  COrx2WinDriverInterface d;

 private:
  std::string dir_;
  std::unique_ptr<boardhost::Host> host_;
  std::string error_;
  bool ok_ = false;
};

// A run gives up only when transfers keep failing for other reasons than lateness.
constexpr int kFailuresInARow = 100;

struct Tally {
  uint64_t frames = 0;
  double total = 0;
  double worst = 0;
  uint64_t late = 0;    // not finished in their time: stopped by the driver, the frame sent or taken again
  uint64_t failed = 0;  // any other failure
  int failures_in_a_row = 0;
  NTSTATUS last_failure = STATUS_SUCCESS;
  void Add(double seconds) {
    ++frames;
    total += seconds;
    worst = std::max(worst, seconds);
    failures_in_a_row = 0;
  }
  // A transfer that moved nothing; false once the run should end.
  bool Failed(NTSTATUS status) {
    if (status == STATUS_IO_TIMEOUT) {
      ++late;
      return true;
    }
    ++failed;
    last_failure = status;
    return ++failures_in_a_row < kFailuresInARow;
  }
};

void Report(benchmark::State& state, const char* what, const Tally& t, uint32_t drops, double elapsed) {
  const double mean = t.frames ? t.total / t.frames : 0;
  state.SetIterationTime(elapsed);
  state.counters["frames"] = static_cast<double>(t.frames);
  state.counters["drops"] = drops;
  state.counters["late"] = static_cast<double>(t.late);
  state.counters["failed"] = static_cast<double>(t.failed);
  state.counters["transfer_ms"] = mean * 1e3;
  state.counters["worst_ms"] = t.worst * 1e3;
  state.counters["of_period"] = mean / kFramePeriod;
  state.counters["worst_of_period"] = t.worst / kFramePeriod;
  std::printf("%s: %llu frames in %.1f s (%.2f a second), %u dropped, %llu transfers late (stopped and repeated)",
              what, static_cast<unsigned long long>(t.frames), elapsed, t.frames / elapsed, drops,
              static_cast<unsigned long long>(t.late));
  if (t.failed) {
    std::printf(", %llu failed (the last with 0x%08X)", static_cast<unsigned long long>(t.failed),
                static_cast<unsigned>(t.last_failure));
  }
  std::printf("; a transfer takes %.2f ms = %.3f of the %.2f ms frame period, at worst %.2f ms = %.3f\n", mean * 1e3,
              mean / kFramePeriod, kFramePeriod * 1e3, t.worst * 1e3, t.worst / kFramePeriod);
  if (t.failures_in_a_row >= kFailuresInARow) {
    state.SkipWithError("transfers kept failing");
  }
}

void BM_Playout(benchmark::State& state) {
  for (auto _ : state) {
    Session s(0);
    if (!s.Ok()) {
      state.SkipWithError(s.Error().c_str());
      return;
    }
    const size_t picture = sim::PictureSize(kStandard1080, kFbf10Bit);
    Buffer video(picture), audio(kAudioBuffer);
    for (size_t w = 0; w + 4 <= picture; w += 4) StoreLe32(video.data + w, static_cast<uint32_t>(w * 2654435761u));
    for (size_t b = kHeader; b + 4 <= audio.size; b += 4) StoreLe32(audio.data + b, static_cast<uint32_t>(b << 8));
    if (!s.Command(kAutoCircInit, 0, 0, kRingEnd, {1, 0, 0, 0, 0, 0})) {
      state.SkipWithError("initialisation refused");
      return;
    }
    s.Subscribe(kIntOutputVertical);
    AutoCirculateTransfer b;
    b.channel = 0;
    b.video_buffer = video.address();
    b.video_size = static_cast<uint32_t>(picture);
    b.audio_buffer = audio.address();
    b.repeat = 1;
    Tally prefill, tally;
    uint64_t k = 0;
    double seconds = 0;
    // Fill the ring, then start: from here on the client must keep up with the output. A frame whose
    // transfer was late is sent again: the driver stopped it, so it goes out once.
    while (k < kRingEnd) {
      b.audio_size = Samples(k) * 24;
      const NTSTATUS status = s.Transfer(b, &seconds);
      if (status == STATUS_SUCCESS) {
        ++k;
      } else if (status == STATUS_DEVICE_BUSY || !prefill.Failed(status)) {
        break;
      }
    }
    s.Command(kAutoCircStart, 0);
    const uint32_t dropped_before = s.Dropped(0);
    const auto t0 = Clock::now();
    double elapsed = 0;
    while (elapsed < g_seconds) {
      b.audio_size = Samples(k) * 24;
      const NTSTATUS status = s.Transfer(b, &seconds);
      if (status == STATUS_SUCCESS) {
        tally.Add(seconds);
        ++k;
      } else if (status == STATUS_DEVICE_BUSY) {
        s.WaitVertical(kIntOutputVertical);
      } else if (!tally.Failed(status)) {
        break;
      }
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const uint32_t drops = s.Dropped(0) - dropped_before;
    s.Command(kAutoCircRelease, 0);
    tally.late += prefill.late;
    tally.failed += prefill.failed;
    Report(state, "playout", tally, drops, elapsed);
  }
}

void BM_Capture(benchmark::State& state) {
  for (auto _ : state) {
    Session s(kFormat1080i5994);
    if (!s.Ok()) {
      state.SkipWithError(s.Error().c_str());
      return;
    }
    const size_t picture = sim::PictureSize(kStandard1080, kFbf10Bit);
    Buffer video(picture), audio(kAudioBuffer);
    if (!s.Command(kAutoCircInit, 2, 0, kRingEnd, {1, 1, 0, 0, 0, 0}) || !s.Command(kAutoCircStart, 2)) {
      state.SkipWithError("initialisation refused");
      return;
    }
    s.Subscribe(kIntInput1Vertical);
    AutoCirculateTransfer b;
    b.channel = 2;
    b.video_buffer = video.address();
    b.video_size = static_cast<uint32_t>(picture);
    b.audio_buffer = audio.address();
    b.audio_size = static_cast<uint32_t>(audio.size);
    Tally tally;
    double seconds = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    while (elapsed < g_seconds) {
      // A late transfer leaves its frame captured: the next one takes it.
      const NTSTATUS status = s.Transfer(b, &seconds);
      if (status == STATUS_SUCCESS) {
        tally.Add(seconds);
      } else if (status == STATUS_DEVICE_BUSY) {
        s.WaitVertical(kIntInput1Vertical);
      } else if (!tally.Failed(status)) {
        break;
      }
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const uint32_t drops = s.Dropped(2);
    s.Command(kAutoCircRelease, 2);
    Report(state, "capture", tally, drops, elapsed);
  }
}

}  // namespace
}  // namespace ryx::bench

int main(int argc, char** argv) {
  using namespace ryx::bench;
  // --seconds=N: the length of each run (a minute by default).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::atof(argv[i] + 10);
      if (g_seconds <= 0) {
        std::fprintf(stderr, "--seconds wants a positive number\n");
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::RegisterBenchmark("autocirculate_playout_1080", BM_Playout)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("autocirculate_capture_1080", BM_Capture)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
