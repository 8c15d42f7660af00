// What the DMA benchmarks share: a board with its runner on the host bus, a bus-master adapter and this
// process as the client, and one card-to-host chain over a client buffer as the driver builds it. The
// benchmark's thread serves the board as the board thread does.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "nt/dma.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/client.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"

namespace ryx::bench {

using kernel::ClientProcess;
using kernel::RequestContext;
using kernel::ScopedRequest;

inline constexpr uint32_t kCardToHost = 0x80000000u;
inline constexpr uint32_t kCardAddress = 0x100000;  // clear of frame 0's first lines, inside every board's memory
inline constexpr uint32_t kRegDma1First = 32;       // engine 1's first descriptor, four words
inline constexpr uint32_t kRegDmaControl = 48;      // go bits 0-3
inline constexpr uint32_t kRegDmaIntControl = 49;   // writing bit 27 acknowledges engine 1's completion
inline constexpr uint32_t kEngine1Done = 1u << 27;

// Anonymous pages, touched once so that no benchmark pays for first faults.
class Pages {
 public:
  explicit Pages(size_t bytes) : size_((bytes + 4095) & ~size_t{4095}) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_) std::memset(base_, 0, size_);
  }
  ~Pages() {
    if (base_) munmap(base_, size_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data() const { return base_; }

 private:
  size_t size_;
  uint8_t* base_ = nullptr;
};

// The list routine runs inside GetScatterGatherList; it only keeps the list.
inline void KeepList(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  *static_cast<PSCATTER_GATHER_LIST*>(context) = list;
}

class AtDispatch {
 public:
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

// A board, its runner on the host bus, a bus-master adapter, and this process as the client.
struct DmaSide {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::BoardRunner> runner;
  PDMA_ADAPTER adapter = nullptr;
  RequestContext self;

  ~DmaSide() {
    runner.reset();
    if (adapter) adapter->DmaOperations->PutDmaAdapter(adapter);
  }
};

// The side with its board and adapter, or null with the reason.
inline std::unique_ptr<DmaSide> MakeDmaSide(std::string* error) {
  auto side = std::make_unique<DmaSide>();
  side->board = sim::Board::Create(sim::BoardConfig{}, error);
  if (!side->board) return nullptr;
  side->runner = std::make_unique<sim::BoardRunner>(*side->board, kernel::HostBus());
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION1;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0xFFFFFFFF;
  side->adapter = IoGetDmaAdapter(nullptr, &d, nullptr);
  if (!side->adapter) {
    *error = "no DMA adapter";
    return nullptr;
  }
  side->self.process = std::make_shared<ClientProcess>(getpid(), 64);
  return side;
}

// One card-to-host transfer of a client buffer, as a driver sets it up: the buffer locked, its
// scatter/gather list, and one descriptor per element in a common buffer.
class Chain {
 public:
  Chain(DmaSide& side, uint8_t* buffer, ULONG bytes) : side_(side) {
    mdl_ = IoAllocateMdl(buffer, bytes, FALSE, FALSE, nullptr);
    if (!mdl_) return;
    {
      ScopedRequest in(&side_.self);
      if (MmProbeAndLockPages(mdl_, UserMode, IoWriteAccess) != STATUS_SUCCESS) return;
    }
    locked_ = true;
    {
      AtDispatch raised;
      if (side_.adapter->DmaOperations->GetScatterGatherList(side_.adapter, nullptr, mdl_,
                                                             MmGetMdlVirtualAddress(mdl_), bytes, KeepList,
                                                             &list_, FALSE) != STATUS_SUCCESS) {
        list_ = nullptr;
        return;
      }
    }
    if (!list_) return;
    descriptor_bytes_ = (list_->NumberOfElements * 16 + 4095) & ~4095u;
    descriptors_ = static_cast<uint32_t*>(side_.adapter->DmaOperations->AllocateCommonBuffer(
        side_.adapter, descriptor_bytes_, &logical_, FALSE));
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
    if (descriptors_) {
      side_.adapter->DmaOperations->FreeCommonBuffer(side_.adapter, descriptor_bytes_, logical_, descriptors_,
                                                     FALSE);
    }
    if (list_) {
      AtDispatch raised;
      side_.adapter->DmaOperations->PutScatterGatherList(side_.adapter, list_, FALSE);
    }
    if (locked_) MmUnlockPages(mdl_);
    if (mdl_) IoFreeMdl(mdl_);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  bool Ready() const { return ready_; }
  ULONG Elements() const { return list_ ? list_->NumberOfElements : 0; }

  // Starts engine 1 on the chain as the driver does and serves the board as its thread does until the engine
  // is done: a service when the model's next event is due, the clock moved on in between (at once on the
  // virtual clock, a sleep on the real one). `host_seconds` gets the time the services took: the host's work
  // for the chain, without the model's bus time (8 ms for 8 MB at its 1 GB/s) between them.
  bool Run(double* host_seconds = nullptr) {
    sim::Board& board = *side_.board;
    board.Write(kRegDmaIntControl, board.Read(kRegDmaIntControl) | kEngine1Done);
    for (uint32_t r = 0; r < 4; ++r) board.Write(kRegDma1First + r, descriptors_[r]);
    double busy = 0;
    auto t0 = std::chrono::steady_clock::now();
    board.Write(kRegDmaControl, board.Read(kRegDmaControl) | 1u);
    // The bound only stops an engine that never finishes.
    for (int i = 0; i < (1 << 16); ++i) {
      const Time next = side_.runner->Service();
      busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!(board.Read(kRegDmaControl) & 1u)) {
        if (host_seconds) *host_seconds = busy;
        return true;
      }
      if (next == kForever) return false;
      const Time now = Clock::Get().Now();
      if (next > now) Clock::Get().AdvanceBy(next - now);
      t0 = std::chrono::steady_clock::now();
    }
    return false;
  }

 private:
  DmaSide& side_;
  PMDL mdl_ = nullptr;
  bool locked_ = false;
  PSCATTER_GATHER_LIST list_ = nullptr;
  ULONG descriptor_bytes_ = 0;
  uint32_t* descriptors_ = nullptr;
  PHYSICAL_ADDRESS logical_{};
  bool ready_ = false;
};

}  // namespace ryx::bench
