// An 8 MB DMA chain into a client's pages against memcpy of the same bytes, measured in the same run:
// the board model's engine walks 2048 descriptors in a common buffer and moves the card's bytes through the
// host bus into the scattered pages of a locked client buffer. The client is this process, reached as any
// client is (process_vm_writev). The board is served by this thread as the board host's board thread serves
// it, on a virtual clock moved on to each of the model's events; what is timed is the host's work for the
// chain (its services: the data moves in one go when the engine starts), not the model's bus time between
// them, which on the real clock the board thread sleeps through.
//
// Each iteration times the chain's services and, just before, a memcpy of the same bytes; the driver's part
// (lock, list, descriptors) is set up again untimed, since a client's pages serve one engine run.
// "x_memcpy" is the median over the iterations of the chain's time over its memcpy's (paired per
// iteration, so both see the same machine), printed again as one line after the table; "x_writev" the same
// over one process_vm_writev of the whole 8 MB into the same client pages, the floor of any copy into another
// process's memory.
#include <benchmark/benchmark.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dma_side.h"

namespace ryx::bench {
namespace {

constexpr size_t kBytes = 8 << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<double> g_ratios, g_floor_ratios;  // of the last run, for the summary line

void BM_DmaChain8MB(benchmark::State& state) {
  Clock::InstallNew(ClockMode::kVirtual);
  std::string error;
  const std::unique_ptr<DmaSide> made = MakeDmaSide(&error);
  if (!made) {
    state.SkipWithError(error.c_str());
    return;
  }
  DmaSide& side = *made;

  std::vector<uint8_t> pattern(kBytes);
  for (size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 12) + 1);
  side.board->WriteFrameMemory(kCardAddress, pattern.data(), pattern.size());
  Pages client(kBytes), from(kBytes), to(kBytes);
  if (!client.data() || !from.data() || !to.data()) {
    state.SkipWithError("no memory");
    return;
  }
  std::memset(from.data(), 0x5A, kBytes);
  const uint64_t faults = side.board->DmaFaultCount();
  {
    Chain first(side, client.data(), kBytes);
    if (!first.Ready() || !first.Run() || std::memcmp(client.data(), pattern.data(), kBytes) != 0 ||
        side.board->DmaFaultCount() != faults) {
      state.SkipWithError("the chain did not deliver the card's bytes");
      return;
    }
  }

  std::vector<double> ratios, floor_ratios;
  double chain_seconds = 0, memcpy_seconds = 0;
  for (auto _ : state) {
    auto chain = std::make_unique<Chain>(side, client.data(), kBytes);
    if (!chain->Ready()) {
      state.SkipWithError("the chain could not be set up");
      break;
    }
    // memcpy of the same bytes, next to each chain, so both see the same machine.
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const double copy = Seconds(std::chrono::steady_clock::now() - t0);
    const iovec local{from.data(), kBytes}, remote{client.data(), kBytes};
    const auto t1 = std::chrono::steady_clock::now();
    if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kBytes)) {
      state.SkipWithError("process_vm_writev failed");
      break;
    }
    const double writev = Seconds(std::chrono::steady_clock::now() - t1);
    double host = 0;
    if (!chain->Run(&host)) {
      state.SkipWithError("the engine did not finish");
      break;
    }
    state.SetIterationTime(host);
    chain_seconds += host;
    memcpy_seconds += copy;
    if (copy > 0) ratios.push_back(host / copy);
    if (writev > 0) floor_ratios.push_back(host / writev);
  }
  if (side.board->DmaFaultCount() != faults) state.SkipWithError("the engine faulted while timed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["x_memcpy"] = ratios[ratios.size() / 2];
    state.counters["memcpy_ms"] = memcpy_seconds * 1e3 / static_cast<double>(ratios.size());
  }
  std::sort(floor_ratios.begin(), floor_ratios.end());
  if (!floor_ratios.empty()) state.counters["x_writev"] = floor_ratios[floor_ratios.size() / 2];
  g_ratios = std::move(ratios);
  g_floor_ratios = std::move(floor_ratios);
}

BENCHMARK(BM_DmaChain8MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace ryx::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::vector<double>& r = ryx::bench::g_ratios;
  const std::vector<double>& f = ryx::bench::g_floor_ratios;
  if (!r.empty() && !f.empty()) {
    std::printf("8 MB DMA chain into client pages: x%.2f memcpy (median of %zu paired iterations, %.2f-%.2f), "
                "x%.2f one whole-buffer process_vm_writev\n",
                r[r.size() / 2], r.size(), r.front(), r[r.size() - 1], f[f.size() / 2]);
  }
  return 0;
}
