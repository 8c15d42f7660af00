// The capture path of the media framework on the real clock: a board input at the format's rate through the
// capture pin into buffers of this process, for 1080-line formats (8-bit UYVY and 10-bit v210 of 1080i at
// 29.97), through the framework, the board host in this process, the driver and the board model. Reported
// per run: frames delivered against frames the input offered (by the time stamps), drops (the pin's count),
// frames missing by the input's own counter burnt into each picture, the latency from a frame's time stamp to
// the client, and the time the path spends on one frame from the moment the driver sets the DMA engine going
// (by the board's write log) until the picture is in the client's hands (DMA into the client's buffer,
// completion, time stamp, the stream request back), as a fraction of the frame period and as a ratio to a
// memcpy of the same bytes measured in the same run. Of the path, the board model's bus time (its DMA rate,
// the same for every run) is shown apart from the rest, the host's share: the copy into the client's pages
// beyond that time, the interrupt, the completion and the request back. --seconds=N sets each run's length
// (default 5; the figures in README.md are of a minute). On a loaded machine a run goes on through late and
// dropped frames and reports them; it ends early only when the pin stops answering. Run by hand, not by
// ctest.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <set>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ryx/boardhost/host.h"
#include "ryx/ksrecords.h"
#include "ryx/media/formats.h"
#include "ryx/media/framework.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"
#include "ryx/sim/picture.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace {

using namespace ryx;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kFormat1080i5994 = 2;  // the input's signal
constexpr uint32_t kRegDmaControl = 48;   // its low four bits set an engine going
constexpr uint32_t kRegDmaIntControl = 49;
constexpr uint32_t kDmaAcknowledgeBits = 0x78000000;  // the interrupt service acknowledges a completion

struct Case {
  const char* name;
  uint32_t input;
  size_t range;        // of the capture pin
  uint32_t fb_format;  // of the pictures it brings (1080-line standard)
};

double MemcpySeconds(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Steady::now();
    std::memcpy(b.data(), a.data(), bytes);
    best = std::min(best, std::chrono::duration<double>(Steady::now() - t0).count());
    a[i] = b[bytes - 1 - static_cast<size_t>(i)];
  }
  return best;
}

int RunCase(const Case& c, double seconds) {
  char tmpl[] = "/tmp/ryx-capbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  int result = 1;
  {
    boardhost::HostOptions options;
    options.driver_entry = DriverEntry;
    options.virtual_clock = false;
    options.boards[0].input1_format = c.input;
    options.socket_path = dir + "/run/boardhost.sock";
    options.data_folder = dir + "/data";
    options.registry_path = dir + "/registry.sqlite3";
    boardhost::Host host(options);
    std::string error;
    if (!host.Start(&error)) {
      std::fprintf(stderr, "%s: %s\n", c.name, error.c_str());
      return 1;
    }
    user::SetBoardHostSocket(options.socket_path);
    result = [&]() {
      auto filters = media::EnumerateFilters(KSCATEGORY_CAPTURE);
      if (filters.empty()) return 1;
      auto filter = media::Filter::Open(filters[0].path);
      std::vector<media::PinInfo> pins;
      if (!filter || !NT_SUCCESS(filter->Pins(&pins)) || pins.empty() || c.range >= pins[0].ranges.size()) return 1;
      std::vector<uint8_t> format;
      if (!NT_SUCCESS(filter->Intersect(pins[0].id, pins[0].ranges[c.range], &format))) return 1;
      auto video = media::ParseVideoFormat(format);
      NTSTATUS s = STATUS_SUCCESS;
      auto pin = media::Pin::Create(*filter, pins[0].id, format, &s);
      auto clock = media::ReferenceClock::Create();
      if (!video || !pin || !clock) {
        std::fprintf(stderr, "%s: no pin (0x%08X)\n", c.name, static_cast<unsigned>(s));
        return 1;
      }
      pin->SetClock(clock.get());
      if (const NTSTATUS run = pin->SetState(media::State::kRun); !NT_SUCCESS(run)) {
        std::fprintf(stderr, "%s: the pin does not run (0x%08X)\n", c.name, static_cast<unsigned>(run));
        return 1;
      }
      clock->SetState(media::State::kRun);
      pin->AllocateBuffers(6, video->image_size);
      for (size_t i = 0; i < pin->BufferCount(); ++i) pin->Submit(i);
      int64_t gaps = 0;  // deliveries more than a frame time after the one before (told for the first few)
      constexpr int64_t kGapsTold = 10;
      const double period = static_cast<double>(video->frame_time) / 1e7;
      int64_t frames = 0, empty = 0, drops = 0, first_time = -1, last_time = -1;
      int64_t last_counter = -1, missing = 0;  // by the input's frame counter burnt into each picture
      double latency_total = 0;
      std::vector<Time> arrivals;   // when each picture reached this process
      std::set<Time> starts;        // when the driver set a DMA engine going (the board's write log)
      std::set<Time> acks;          // when its interrupt service acknowledged a completion
      sim::Board& board = host.Board(0);
      auto collect_starts = [&] {
        for (const sim::WriteLogEntry& e : board.WriteLog()) {
          if (e.reg == kRegDmaControl && (e.value & 0xF)) starts.insert(e.time);
          if (e.reg == kRegDmaIntControl && (e.value & kDmaAcknowledgeBits)) acks.insert(e.time);
        }
        board.ClearWriteLog();
      };
      board.ClearWriteLog();
      const auto t0 = Steady::now();
      while (std::chrono::duration<double>(Steady::now() - t0).count() < seconds) {
        media::Frame f;
        const NTSTATUS got = pin->Next(&f, Milliseconds(2000));
        if (got == STATUS_TIMEOUT) {
          std::fprintf(stderr, "%s: no frame for 2 s after %lld frames, %.1f s in\n", c.name,
                       static_cast<long long>(frames), std::chrono::duration<double>(Steady::now() - t0).count());
          continue;
        }
        if (got != STATUS_SUCCESS) {
          std::fprintf(stderr, "%s: the pin stopped answering (0x%08X) after %lld frames; the run ends here\n", c.name,
                       static_cast<unsigned>(got), static_cast<long long>(frames));
          break;
        }
        const Time arrived = Now();
        int64_t now = 0;
        clock->Read(&now);
        if (NT_SUCCESS(f.status) && f.used) {
          ++frames;
          if (last_time >= 0) {
            const int64_t step = (f.time - last_time + video->frame_time / 2) / video->frame_time;
            if (step != 1 && ++gaps <= kGapsTold) {
              std::fprintf(stderr, "%s: frame %lld comes %lld frame times after the one before (drop count %lld)\n",
                           c.name, static_cast<long long>(frames), static_cast<long long>(step),
                           static_cast<long long>(f.drop_count));
            }
          }
          if (auto burn = sim::DecodeBurnIn(f.data, f.used, 0, c.fb_format)) {
            if (last_counter >= 0 && burn->counter > last_counter) missing += burn->counter - last_counter - 1;
            last_counter = burn->counter;
          }
          if (first_time < 0) first_time = f.time;
          last_time = f.time;
          drops = std::max(drops, f.drop_count);
          latency_total += static_cast<double>(now - f.time) / 1e7;
          if (frames > 3) arrivals.push_back(arrived);
        } else {
          ++empty;
        }
        if (const NTSTATUS again = pin->Submit(f.buffer); !NT_SUCCESS(again)) {
          std::fprintf(stderr, "%s: buffer %zu not taken again (0x%08X)\n", c.name, f.buffer,
                       static_cast<unsigned>(again));
        }
        if (frames % 32 == 0) collect_starts();  // the log keeps the last 4096 writes
      }
      if (gaps > kGapsTold) {
        std::fprintf(stderr, "%s: %lld deliveries in all came late (the first %lld told)\n", c.name,
                     static_cast<long long>(gaps), static_cast<long long>(kGapsTold));
      }
      collect_starts();
      // The path of one picture: from the engine's start to the picture in the client's hands.
      // Of the host's share: from the modelled completion to the interrupt's acknowledgement, and from there on.
      const Time bus_time = sim::DmaBusTime(video->image_size);
      double path_total = 0, path_worst = 0, irq_total = 0;
      int64_t path_count = 0;
      for (Time a : arrivals) {
        auto it = starts.upper_bound(a);
        if (it == starts.begin()) continue;
        const Time start = *std::prev(it);
        const double path = static_cast<double>(a - start) / 1e7;
        if (path > period) continue;  // its start fell out of the log
        path_total += path;
        path_worst = std::max(path_worst, path);
        ++path_count;
        auto ack = acks.lower_bound(start + bus_time);
        if (ack != acks.end() && *ack <= a) irq_total += static_cast<double>(*ack - start - bus_time) / 1e7;
      }
      const double copy = MemcpySeconds(video->image_size);
      const double mean = path_count ? path_total / static_cast<double>(path_count) : 0;
      const double bus = static_cast<double>(bus_time) / 1e7;
      const double irq = path_count ? irq_total / static_cast<double>(path_count) : 0;
      const double host_share = std::max(0.0, mean - bus);
      // Pictures the input offered from the first delivered to the last, by their time stamps.
      const int64_t offered = frames ? (last_time - first_time + video->frame_time / 2) / video->frame_time + 1 : 0;
      std::printf("%-22s %7lld %7lld %5lld %7lld %5lld %10.1f %8.3f %9.3f %6.3f %7.3f %8.3f %7.3f %7.3f %9.3f %8.1f %7.2f\n",
                  c.name, static_cast<long long>(frames), static_cast<long long>(offered),
                  static_cast<long long>(drops), static_cast<long long>(missing), static_cast<long long>(empty),
                  frames ? latency_total / static_cast<double>(frames) * 1e3 : 0.0, mean * 1e3, mean / period,
                  path_worst / period, bus * 1e3, host_share * 1e3, host_share / period, irq * 1e3, copy * 1e3,
                  copy > 0 ? mean / copy : 0.0, copy > 0 ? host_share / copy : 0.0);
      return frames > 0 ? 0 : 1;
    }();
    user::Disconnect();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
  }
  const Case cases[] = {
      {"1080i29.97 v210 10-bit", kFormat1080i5994, 15, 0},
      {"1080i29.97 UYVY 8-bit", kFormat1080i5994, 12, 1},
  };
  std::printf("capture path, %.0f s a run, real clock\n", seconds);
  std::printf("path: from the driver's go bit to the picture in the client's hands; bus: the board model's DMA time "
              "in it; host: the rest, of which irq: from the modelled completion to the interrupt's acknowledgement\n");
  std::printf("%-22s %7s %7s %5s %7s %5s %10s %8s %9s %6s %7s %8s %7s %7s %9s %8s %7s\n", "format", "frames", "offered",
              "drops", "missing", "empty", "latency_ms", "path_ms", "of_period", "worst", "bus_ms", "host_ms", "of_per.", "irq_ms",
              "memcpy_ms", "x_memcpy", "host_x");
  int failed = 0;
  for (const Case& c : cases) failed += RunCase(c, seconds);
  std::printf("2K: none of the capture pin's data ranges is a 2K format (the largest is 1920x1080), so there is no 2K "
              "capture path to measure\n");
  return failed ? 1 : 0;
}
