// Helpers shared by the DMA layer's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "nt/dma.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/faults.h"

namespace ryx::kernel::testing {

// Raises the calling thread to DISPATCH_LEVEL for its lifetime.
class AtDispatch {
 public:
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

inline DEVICE_DESCRIPTION BoardDescription() {
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION1;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0xFFFFFFFF;
  return d;
}

// What an execution routine saw.
struct ListSeen {
  PSCATTER_GATHER_LIST list = nullptr;
  KIRQL irql = 0xFF;
  int calls = 0;
};

inline void RecordList(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  auto* seen = static_cast<ListSeen*>(context);
  seen->list = list;
  seen->irql = KeGetCurrentIrql();
  ++seen->calls;
}

// Asks the adapter for the list of the whole MDL at DISPATCH_LEVEL.
inline NTSTATUS ListOf(PDMA_ADAPTER adapter, PMDL mdl, BOOLEAN write_to_device, ListSeen* seen) {
  AtDispatch raised;
  return adapter->DmaOperations->GetScatterGatherList(adapter, nullptr, mdl, MmGetMdlVirtualAddress(mdl),
                                                      MmGetMdlByteCount(mdl), RecordList, seen, write_to_device);
}

inline void PutList(PDMA_ADAPTER adapter, PSCATTER_GATHER_LIST list, BOOLEAN write_to_device) {
  AtDispatch raised;
  adapter->DmaOperations->PutScatterGatherList(adapter, list, write_to_device);
}

// Anonymous pages, unmapped on destruction.
class Pages {
 public:
  explicit Pages(size_t count, int prot = PROT_READ | PROT_WRITE) : size_(count * 4096) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, size_, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Pages() { munmap(base_, size_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* base_;
};

// run 0: a plain access (host memory only); else a move of the engine run `run`.
inline std::vector<uint8_t> BusRead(uint64_t bus, size_t n, bool* ok = nullptr, uint64_t run = 0) {
  std::vector<uint8_t> out(n);
  const BusIo io{bus, out.data(), n};
  const bool r = run ? HostBus()->Move(&io, 1, false, run) : HostBus()->Read(bus, out.data(), n);
  if (ok) *ok = r;
  return out;
}

inline bool BusWrite(uint64_t bus, const void* data, size_t n, uint64_t run) {
  const BusIo io{bus, static_cast<uint8_t*>(const_cast<void*>(data)), n};
  return HostBus()->Move(&io, 1, true, run);
}

}  // namespace ryx::kernel::testing
