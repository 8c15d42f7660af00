// An 8 MB DMA chain into a client's pages against memcpy of the same bytes, measured in the same run:
// the board model's engine walks 2048 descriptors in a common buffer and moves the card's bytes through the
// host bus into the scattered pages of a locked client buffer. The client is this process, reached as any
// client is (process_vm_writev). The board runs without a host on a virtual clock that the benchmark steps,
// so what is timed is the work of moving the data, not the model's simulated bus time.
//
// Each iteration times the chain's run only; the driver's part (lock, list, descriptors) is set up again
// untimed, since a client's pages serve one engine run. "x_memcpy" is the chain's time over memcpy's.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nt/dma.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/client.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"

namespace ryx::bench {
namespace {

using kernel::ClientProcess;
using kernel::RequestContext;
using kernel::ScopedRequest;

constexpr size_t kBytes = 8 << 20;
constexpr uint32_t kCardToHost = 0x80000000u;
constexpr uint32_t kCardAddress = 0x100000;
constexpr uint32_t kRegDma1First = 32;
constexpr uint32_t kRegDmaControl = 48;
constexpr uint32_t kRegDmaIntControl = 49;
constexpr uint32_t kEngine1Done = 1u << 27;

// Anonymous pages, touched once so that nothing timed pays for first faults.
struct Pages {
  explicit Pages(size_t bytes) : size(bytes) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (data) std::memset(data, 0, size);
  }
  ~Pages() {
    if (data) munmap(data, size);
  }
  size_t size;
  uint8_t* data;
};

void KeepList(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  *static_cast<PSCATTER_GATHER_LIST*>(context) = list;
}

struct Side {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::BoardRunner> runner;
  PDMA_ADAPTER adapter = nullptr;
  RequestContext self;
  ~Side() {
    runner.reset();
    if (adapter) adapter->DmaOperations->PutDmaAdapter(adapter);
  }
};

// One card-to-host chain over the client's buffer, as the driver builds it.
class Chain {
 public:
  Chain(Side& side, uint8_t* buffer) : side_(side) {
    mdl_ = IoAllocateMdl(buffer, kBytes, FALSE, FALSE, nullptr);
    if (!mdl_) return;
    {
      ScopedRequest in(&side_.self);
      if (MmProbeAndLockPages(mdl_, UserMode, IoWriteAccess) != STATUS_SUCCESS) return;
    }
    locked_ = true;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS s = side_.adapter->DmaOperations->GetScatterGatherList(
        side_.adapter, nullptr, mdl_, MmGetMdlVirtualAddress(mdl_), kBytes, KeepList, &list_, FALSE);
    KeLowerIrql(old);
    if (s != STATUS_SUCCESS || !list_) return;
    bytes_ = (list_->NumberOfElements * 16 + 4095) & ~4095u;
    descriptors_ = static_cast<uint32_t*>(
        side_.adapter->DmaOperations->AllocateCommonBuffer(side_.adapter, bytes_, &logical_, FALSE));
    if (!descriptors_) return;
    uint32_t card = kCardAddress;
    for (ULONG i = 0; i < list_->NumberOfElements; ++i) {
      const SCATTER_GATHER_ELEMENT& e = list_->Elements[i];
      uint32_t* d = descriptors_ + 4 * i;
      d[0] = static_cast<uint32_t>(e.Address.QuadPart);
      d[1] = card;
      d[2] = kCardToHost | (e.Length / 4);
      d[3] = i + 1 < list_->NumberOfElements ? static_cast<uint32_t>(logical_.QuadPart) + 16 * (i + 1) : 0;
      card += e.Length;
    }
    ready_ = true;
  }
  ~Chain() {
    if (descriptors_)
      side_.adapter->DmaOperations->FreeCommonBuffer(side_.adapter, bytes_, logical_, descriptors_, FALSE);
    if (list_) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      side_.adapter->DmaOperations->PutScatterGatherList(side_.adapter, list_, FALSE);
      KeLowerIrql(old);
    }
    if (locked_) MmUnlockPages(mdl_);
    if (mdl_) IoFreeMdl(mdl_);
  }
  bool Ready() const { return ready_; }

  // Engine 1 on the chain, as the driver starts it, stepped until it is done.
  bool Run() {
    sim::Board& board = *side_.board;
    board.Write(kRegDmaIntControl, board.Read(kRegDmaIntControl) | kEngine1Done);
    for (uint32_t r = 0; r < 4; ++r) board.Write(kRegDma1First + r, descriptors_[r]);
    board.Write(kRegDmaControl, board.Read(kRegDmaControl) | 1u);
    for (int i = 0; i < 16; ++i) {
      const Time next = side_.runner->Service();
      if (!(board.Read(kRegDmaControl) & 1u)) return true;
      if (next == kForever) return false;
      const Time now = Clock::Get().Now();
      if (next > now) Clock::Get().AdvanceBy(next - now);
    }
    return false;
  }

 private:
  Side& side_;
  PMDL mdl_ = nullptr;
  bool locked_ = false;
  PSCATTER_GATHER_LIST list_ = nullptr;
  ULONG bytes_ = 0;
  uint32_t* descriptors_ = nullptr;
  PHYSICAL_ADDRESS logical_{};
  bool ready_ = false;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DmaChain8MB(benchmark::State& state) {
  Clock::InstallNew(ClockMode::kVirtual);
  Side side;
  std::string error;
  side.board = sim::Board::Create(sim::BoardConfig{}, &error);
  if (!side.board) {
    state.SkipWithError(error.c_str());
    return;
  }
  side.runner = std::make_unique<sim::BoardRunner>(*side.board, kernel::HostBus());
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION1;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0xFFFFFFFF;
  side.adapter = IoGetDmaAdapter(nullptr, &d, nullptr);
  if (!side.adapter) {
    state.SkipWithError("no DMA adapter");
    return;
  }
  side.self.process = std::make_shared<ClientProcess>(getpid(), 64);

  std::vector<uint8_t> pattern(kBytes);
  for (size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 12) + 1);
  side.board->WriteFrameMemory(kCardAddress, pattern.data(), pattern.size());
  Pages client(kBytes), from(kBytes), to(kBytes);
  if (!client.data || !from.data || !to.data) {
    state.SkipWithError("no memory");
    return;
  }
  std::memset(from.data, 0x5A, kBytes);
  const uint64_t faults = side.board->DmaFaultCount();
  {
    Chain first(side, client.data);
    if (!first.Ready() || !first.Run() || std::memcmp(client.data, pattern.data(), kBytes) != 0 ||
        side.board->DmaFaultCount() != faults) {
      state.SkipWithError("the chain did not deliver the card's bytes");
      return;
    }
  }

  double chain_seconds = 0, memcpy_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<Chain>(side, client.data);
    if (!chain->Ready()) {
      state.SkipWithError("the chain could not be set up");
      break;
    }
    // memcpy of the same bytes, next to each chain, so both see the same machine.
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data, from.data, kBytes);
    benchmark::DoNotOptimize(to.data);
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
