// An 8 MB DMA chain into a client's pages against memcpy of the same bytes, measured in the same run:
// the board model's engine walks 2048 descriptors in a common buffer and moves the card's bytes through the
// host bus into the scattered pages of a locked client buffer. The client is this process, reached as any
// client is (process_vm_writev). The board runs without a host on a virtual clock that the benchmark steps,
// so what is timed is the work of moving the data, not the model's simulated bus time.
//
// Each iteration times the chain's run only; the driver's part (lock, list, descriptors) is set up again
// untimed, since a client's pages serve one engine run. "x_memcpy" is the chain's time over memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dma_side.h"

namespace ryx::bench {
namespace {

constexpr size_t kBytes = 8 << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

  double chain_seconds = 0, memcpy_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<Chain>(side, client.data(), kBytes);
    if (!chain->Ready()) {
      state.SkipWithError("the chain could not be set up");
      break;
    }
    // memcpy of the same bytes, next to each chain, so both see the same machine.
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    memcpy_seconds += Seconds(std::chrono::steady_clock::now() - t0);
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    const bool ok = chain->Run();
    chain_seconds += Seconds(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the engine did not finish");
      break;
    }
  }
  if (side.board->DmaFaultCount() != faults) state.SkipWithError("the engine faulted while timed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  if (memcpy_seconds > 0) state.counters["x_memcpy"] = chain_seconds / memcpy_seconds;
}

BENCHMARK(BM_DmaChain8MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace ryx::bench

BENCHMARK_MAIN();
