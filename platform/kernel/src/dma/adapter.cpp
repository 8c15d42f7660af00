// DMA adapters: common buffers, scatter/gather lists and map registers over the host's bus space.
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "../fault_switch.h"
#include "bus_space.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/busmemory.h"

namespace ryx::kernel::dma {
namespace {

constexpr ULONG kListTag = PoolTag("DmaS");

// One allocation made by AllocateCommonBuffer. `length` is the caller's byte count. `bus` is the
// page-aligned bus address that MapContiguous returned. `pages` counts the mmap'd pages, and
// ReleaseCommon unmaps exactly that many bus pages starting at `bus >> 12`.
struct CommonBuffer {
  ULONG length;
  uint32_t bus;
  uint32_t pages;
};

// The record behind a MapRegisterBase: the handle the execution routine receives is this object's
// address. `count` is the number of registers granted. `pages` grows by one for each successful
// MapTransfer and never holds more than `count` entries.
struct RegisterBase {
  ULONG count = 0;
  std::vector<uint32_t> pages;  // one per register used by MapTransfer
};

// Callers only ever hold `&header`, which is also the key in DmaState::adapters. The Adapter owns
// every common buffer, list and register set made through it, and PutDmaAdapter releases whatever
// is left. `map_registers` caps how many pages one channel or list may use.
struct Adapter {
  DMA_ADAPTER header{};
  ULONG map_registers = 0;
  std::unordered_map<void*, CommonBuffer> commons;
  std::unordered_map<PSCATTER_GATHER_LIST, std::vector<uint32_t>> lists;
  std::unordered_map<PVOID, std::unique_ptr<RegisterBase>> bases;
  PVOID channel = nullptr;  // registers kept with the adapter object (KeepObject)
};

using detail::FaultSwitch;

// An adapter-channel grant that waits for RunDeferredAdapterGrants.
struct PendingGrant {
  PDMA_ADAPTER adapter;
  PDEVICE_OBJECT device;
  PDRIVER_CONTROL routine;
  PVOID context;
  PVOID base;
};

// The single mutex `mu` guards every field here and every Adapter's maps. `grant` only affects
// adapters created after it changes.
struct DmaState {
  std::mutex mu;
  std::unordered_map<PDMA_ADAPTER, std::unique_ptr<Adapter>> adapters;
  ULONG grant = kDefaultMapRegisterGrant;
  FaultSwitch adapter_fault;
  FaultSwitch common_fault;
  bool defer_grants = false;
  std::vector<PendingGrant> pending_grants;
};

DmaState& State() {
  // Never deleted, so its destructor never runs at exit.
  static DmaState* s = new DmaState();
  return *s;
}

// Callers must already hold State().mu.
Adapter* Find(PDMA_ADAPTER a) {
  auto it = State().adapters.find(a);
  return it == State().adapters.end() ? nullptr : it->second.get();
}

// Returns a pointer to the whole map entry, so callers can read both the stored key and the value;
// returns nullptr when the key is absent.
template <class Map, class Key>
typename Map::value_type* Lookup(Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

void UnmapPages(const std::vector<uint32_t>& pages) { BusSpace::Get().Unmap(pages); }

// The bus pages are dropped first, so the table never points at host memory after munmap has
// released it.
void ReleaseCommon(void* va, const CommonBuffer& c) {
  BusSpace::Get().Unmap(c.bus >> 12, c.pages);
  munmap(va, static_cast<size_t>(c.pages) * kPageSize);
}

// Only exactly DISPATCH_LEVEL passes; a lower or higher IRQL is reported and refused.
bool AtDispatch(const char* what) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql == DISPATCH_LEVEL) return true;
  DbgPrint("%s called at IRQL %u, not DISPATCH_LEVEL\n", what, irql);
  return false;
}

// The part of [va, va + length) the MDL covers, or false.
bool InsideMdl(const MDL* mdl, const void* va, uint64_t length) {
  const auto start = reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl));
  const auto at = reinterpret_cast<uint64_t>(va);
  // The length is compared with the bytes remaining rather than computing at + length, so a huge
  // length cannot overflow. Example: start 0x1000, ByteCount 0x3000, va 0x2800 leaves 0x1800
  // bytes. A length of 0x1800 passes and 0x1801 fails.
  return at >= start && at < start + mdl->ByteCount && length <= start + mdl->ByteCount - at;
}

// ---------------------------------------------------------------------------------------------------
// The operations

void PutDmaAdapter(PDMA_ADAPTER a) {
  // The adapter is unlinked under the lock, and its bus pages and pools are released afterwards.
  // Queued grants for it are dropped, so RunDeferredAdapterGrants never runs them.
  std::unique_ptr<Adapter> adapter;
  {
    std::lock_guard lock(State().mu);
    auto it = State().adapters.find(a);
    if (it == State().adapters.end()) {
      DbgPrint("PutDmaAdapter: %p is not an adapter of this system\n", a);
      return;
    }
    adapter = std::move(it->second);
    State().adapters.erase(it);
    std::erase_if(State().pending_grants, [a](const PendingGrant& g) { return g.adapter == a; });
  }
  // Resources still held are only reported; the loops below release them all anyway.
  if (!adapter->commons.empty() || !adapter->lists.empty() || !adapter->bases.empty())
    DbgPrint("PutDmaAdapter: adapter %p put with %zu common buffers, %zu lists, %zu map-register sets\n", a,
             adapter->commons.size(), adapter->lists.size(), adapter->bases.size());
  for (auto& [va, c] : adapter->commons) ReleaseCommon(va, c);
  for (auto& [list, pages] : adapter->lists) {
    UnmapPages(pages);
    ExFreePoolWithTag(list, kListTag);
  }
  for (auto& [key, base] : adapter->bases) UnmapPages(base->pages);
}

PVOID AllocateCommonBuffer(PDMA_ADAPTER a, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN) {
  if (!LogicalAddress || Length == 0) return nullptr;
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  if (!adapter || State().common_fault.Hit()) return nullptr;
  // The mmap covers whole pages, but MapContiguous is given Length itself. With 4096-byte pages,
  // Length 5000 maps two pages and the device may reach only 904 bytes of the second.
  const size_t size = ROUND_TO_PAGES(Length);
  void* va = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (va == MAP_FAILED) return nullptr;
  const uint32_t bus = BusSpace::Get().MapContiguous(static_cast<uint8_t*>(va), Length);
  // A bus address of 0 means no run of free pages (or no memory) was found; the common region
  // never starts at page 0.
  if (bus == 0) {
    munmap(va, size);
    return nullptr;
  }
  const CommonBuffer common{Length, bus, static_cast<uint32_t>(size / kPageSize)};
  try {
    // If the record cannot be stored, the buffer is unmapped from both bus and host, so nothing
    // leaks.
    adapter->commons[va] = common;
  } catch (const std::bad_alloc&) {
    ReleaseCommon(va, common);
    return nullptr;
  }
  // The logical address is the bus address the device uses, not a host physical address.
  LogicalAddress->QuadPart = bus;
  return va;
}

void FreeCommonBuffer(PDMA_ADAPTER a, ULONG Length, PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                      BOOLEAN) {
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  auto* it = adapter ? Lookup(adapter->commons, VirtualAddress) : nullptr;
  // Both the virtual address and the bus address must match the record; a mismatch frees nothing.
  if (!it || static_cast<uint64_t>(LogicalAddress.QuadPart) != it->second.bus) {
    DbgPrint("FreeCommonBuffer: %p at 0x%llX is not a common buffer of adapter %p\n", VirtualAddress,
             static_cast<unsigned long long>(LogicalAddress.QuadPart), a);
    return;
  }
  // A wrong length is only reported. The release still uses the recorded page count.
  if (Length != it->second.length)
    DbgPrint("FreeCommonBuffer: %p freed with length %u, allocated with %u\n", VirtualAddress, Length,
             it->second.length);
  void* va = it->first;
  ReleaseCommon(va, it->second);
  // Erased last because ReleaseCommon reads the entry.
  adapter->commons.erase(va);
}

// Caller holds the lock. An unknown base is ignored. If the base is the kept channel, the channel
// is cleared so FreeAdapterChannel cannot free it twice.
void FreeRegisters(Adapter* adapter, PVOID base) {
  auto it = adapter->bases.find(base);
  if (it == adapter->bases.end()) return;
  UnmapPages(it->second->pages);
  adapter->bases.erase(it);
  if (adapter->channel == base) adapter->channel = nullptr;
}

// Runs a granted channel's execution routine and does what it answers.
void Grant(PDMA_ADAPTER a, PDEVICE_OBJECT DeviceObject, PDRIVER_CONTROL ExecutionRoutine, PVOID Context, PVOID key) {
  // The routine runs without the lock, so it may itself call MapTransfer or FreeMapRegisters,
  // which take State().mu.
  const IO_ALLOCATION_ACTION action = ExecutionRoutine(DeviceObject, nullptr, key, Context);
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  // The adapter may have been put while the routine ran.
  if (!adapter) return;
  // Any answer other than these two leaves the base in `bases` until FreeMapRegisters.
  if (action == DeallocateObject) {
    FreeRegisters(adapter, key);
  } else if (action == KeepObject) {
    // A second KeepObject replaces the kept base. The earlier one stays in `bases` and is still
    // freed by FreeMapRegisters or PutDmaAdapter.
    if (adapter->channel) DbgPrint("AllocateAdapterChannel: adapter %p already held\n", a);
    adapter->channel = key;
  }
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER a, PDEVICE_OBJECT DeviceObject, ULONG NumberOfMapRegisters,
                                PDRIVER_CONTROL ExecutionRoutine, PVOID Context) {
  if (!AtDispatch("AllocateAdapterChannel")) return STATUS_INVALID_DEVICE_STATE;
  if (!ExecutionRoutine) return STATUS_INVALID_PARAMETER;
  PVOID key;
  {
    std::lock_guard lock(State().mu);
    Adapter* adapter = Find(a);
    if (!adapter) return STATUS_INVALID_PARAMETER;
    // Zero registers is allowed; MapTransfer then maps nothing through the base.
    if (NumberOfMapRegisters > adapter->map_registers) return STATUS_INSUFFICIENT_RESOURCES;
    // The registers' record, with room for every page they will map: MapTransfer then takes no memory.
    try {
      auto base = std::make_unique<RegisterBase>();
      base->count = NumberOfMapRegisters;
      base->pages.reserve(NumberOfMapRegisters);
      key = base.get();
      // The queue's room is made before the base is stored, so push_back below cannot throw after
      // the table has changed.
      if (State().defer_grants) State().pending_grants.reserve(State().pending_grants.size() + 1);
      adapter->bases.emplace(key, std::move(base));
    } catch (const std::bad_alloc&) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A deferred grant returns success now; its routine runs later, from RunDeferredAdapterGrants.
    if (State().defer_grants) {
      State().pending_grants.push_back({a, DeviceObject, ExecutionRoutine, Context, key});
      return STATUS_SUCCESS;
    }
  }
  Grant(a, DeviceObject, ExecutionRoutine, Context, key);
  return STATUS_SUCCESS;
}

// Device accesses go through BusSpace when they happen, so nothing is buffered here to flush.
BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }

void FreeAdapterChannel(PDMA_ADAPTER a) {
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  // Frees only a base kept through KeepObject; otherwise the call does nothing.
  if (adapter && adapter->channel) FreeRegisters(adapter, adapter->channel);
}

void FreeMapRegisters(PDMA_ADAPTER a, PVOID MapRegisterBase, ULONG NumberOfMapRegisters) {
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  auto* it = adapter ? Lookup(adapter->bases, MapRegisterBase) : nullptr;
  if (!it) {
    DbgPrint("FreeMapRegisters: %p is not a map-register base of adapter %p\n", MapRegisterBase, a);
    return;
  }
  // A count mismatch is only reported; all of the base's pages are freed.
  if (NumberOfMapRegisters != it->second->count)
    DbgPrint("FreeMapRegisters: %u registers freed, %u granted\n", NumberOfMapRegisters, it->second->count);
  FreeRegisters(adapter, MapRegisterBase);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER a, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa, PULONG Length,
                             BOOLEAN WriteToDevice) {
  PHYSICAL_ADDRESS address{};
  // Without Length there is nowhere to report a mapped size, so nothing is mapped.
  if (!Length) return address;
  const ULONG asked = *Length;
  *Length = 0;
  MdlView view;
  // Only the first byte has to lie inside a locked MDL; the length is clipped below.
  if (!Mdl || asked == 0 || !DescribeMdl(Mdl, &view) || !view.locked || !InsideMdl(Mdl, CurrentVa, 1))
    return address;
  const auto end = reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(Mdl)) + Mdl->ByteCount;
  const auto at = reinterpret_cast<uint64_t>(CurrentVa);
  // Each call maps at most one page. Example: CurrentVa at page offset 0xF00 with asked 0x2000
  // maps 0x100 bytes, and the caller calls again for the rest.
  const uint32_t bytes =
      static_cast<uint32_t>(std::min<uint64_t>({asked, kPageSize - BYTE_OFFSET(CurrentVa), end - at}));

  // Map registers are used page by page: each page serves one run. Without memory for its record the page
  // is not mapped, as when the bus has no room for it (the caller sees a length of 0).
  std::shared_ptr<RunBinding> binding;
  try {
    binding = std::make_shared<RunBinding>();
  } catch (const std::bad_alloc&) {
    return address;
  }
  std::lock_guard lock(State().mu);
  Adapter* adapter = Find(a);
  auto* it = adapter ? Lookup(adapter->bases, MapRegisterBase) : nullptr;
  if (!it) return address;
  RegisterBase& base = *it->second;
  // Once every granted register holds a page, further calls map nothing.
  if (base.pages.size() >= base.count) return address;
  const PageTarget target = TargetOf(view, CurrentVa, bytes, WriteToDevice, binding);
  // Passing the previous page makes BusSpace skip that page's neighbours, so a transfer's pages
  // are never adjacent on the bus.
  const uint32_t page = BusSpace::Get().MapScattered(target, base.pages.empty() ? 0 : base.pages.back());
  if (page == 0) return address;
  base.pages.push_back(page);  // room made when the registers were granted
  *Length = bytes;
  // Example: page 0x10002 at offset 0x300 gives bus address 0x10002300.
  address.QuadPart = (static_cast<LONGLONG>(page) << 12) | BYTE_OFFSET(CurrentVa);
  return address;
}

// An alignment of 1 means no alignment is required.
ULONG GetDmaAlignment(PDMA_ADAPTER) { return 1; }

NTSTATUS GetScatterGatherList(PDMA_ADAPTER a, PDEVICE_OBJECT DeviceObject, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                              PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context, BOOLEAN WriteToDevice) {
  if (!AtDispatch("GetScatterGatherList")) return STATUS_INVALID_DEVICE_STATE;
  if (!Mdl || !ExecutionRoutine || Length == 0) return STATUS_INVALID_PARAMETER;
  MdlView view;
  if (!DescribeMdl(Mdl, &view) || !view.locked || !InsideMdl(Mdl, CurrentVa, Length))
    return STATUS_INVALID_PARAMETER;
  // Example: offset 0xF00 with Length 0x300 spans two pages, giving two elements.
  const ULONG count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(CurrentVa, Length);

  // What the list takes is made before the table changes, so that a failed allocation refuses the list
  // with nothing to undo: its pages, their targets and the list itself.
  std::vector<PageTarget> targets;
  std::vector<uint32_t> pages;
  std::shared_ptr<RunBinding> binding;  // the list's client pages serve one engine run
  try {
    targets.reserve(count);
    pages.reserve(count);
    binding = std::make_shared<RunBinding>();
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PSCATTER_GATHER_LIST list;
  {
    std::lock_guard lock(State().mu);
    Adapter* adapter = Find(a);
    if (!adapter) return STATUS_INVALID_PARAMETER;
    // A list needing more pages than the adapter's registers is refused, not split.
    if (count > adapter->map_registers) return STATUS_INSUFFICIENT_RESOURCES;
    list = static_cast<PSCATTER_GATHER_LIST>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(SCATTER_GATHER_LIST) + count * sizeof(SCATTER_GATHER_ELEMENT), kListTag));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    // The list's pages go on the bus in one hold of the page table.
    auto* at = static_cast<uint8_t*>(CurrentVa);
    ULONG left = Length;
    for (ULONG i = 0; i < count; ++i) {
      // The first element runs to the end of its page, middle ones fill whole pages and the last
      // takes the remainder. For offset 0xF00 and Length 0x300 that is 0x100 then 0x200.
      const ULONG bytes = std::min<ULONG>(left, static_cast<ULONG>(kPageSize) - BYTE_OFFSET(at));
      targets.push_back(TargetOf(view, at, bytes, WriteToDevice, binding));
      list->Elements[i].Length = bytes;
      list->Elements[i].Reserved = 0;
      at += bytes;
      left -= bytes;
    }
    // All or nothing: on failure BusSpace takes back any pages it had mapped for these targets.
    if (!BusSpace::Get().MapScattered(targets, &pages)) {
      ExFreePoolWithTag(list, kListTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    at = static_cast<uint8_t*>(CurrentVa);
    for (ULONG i = 0; i < count; ++i) {
      // Each element keeps its byte offset within the page, so only the first can start unaligned.
      list->Elements[i].Address.QuadPart = (static_cast<LONGLONG>(pages[i]) << 12) | BYTE_OFFSET(at);
      at += list->Elements[i].Length;
    }
    list->NumberOfElements = count;
    list->Reserved = 0;
    try {
      adapter->lists.emplace(list, std::move(pages));
    } catch (const std::bad_alloc&) {
      UnmapPages(pages);
      ExFreePoolWithTag(list, kListTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Runs without the lock, with no IRP. The list stays owned by the adapter until
  // PutScatterGatherList.
  ExecutionRoutine(DeviceObject, nullptr, list, Context);
  return STATUS_SUCCESS;
}

void PutScatterGatherList(PDMA_ADAPTER a, PSCATTER_GATHER_LIST ScatterGather, BOOLEAN) {
  {
    std::lock_guard lock(State().mu);
    Adapter* adapter = Find(a);
    auto* it = adapter ? Lookup(adapter->lists, ScatterGather) : nullptr;
    if (!it) {
      DbgPrint("PutScatterGatherList: %p is not a list of adapter %p\n", ScatterGather, a);
      return;
    }
    UnmapPages(it->second);
    // The entry goes before the pool is freed, so no other call can find a freed list.
    adapter->lists.erase(ScatterGather);
  }
  ExFreePoolWithTag(ScatterGather, kListTag);
}

// Every adapter's header points at this one table.
DMA_OPERATIONS g_operations = {
    .Size = sizeof(DMA_OPERATIONS),
    .PutDmaAdapter = PutDmaAdapter,
    .AllocateCommonBuffer = AllocateCommonBuffer,
    .FreeCommonBuffer = FreeCommonBuffer,
    .AllocateAdapterChannel = AllocateAdapterChannel,
    .FlushAdapterBuffers = FlushAdapterBuffers,
    .FreeAdapterChannel = FreeAdapterChannel,
    .FreeMapRegisters = FreeMapRegisters,
    .MapTransfer = MapTransfer,
    .GetDmaAlignment = GetDmaAlignment,
    .GetScatterGatherList = GetScatterGatherList,
    .PutScatterGatherList = PutScatterGatherList,
};

}  // namespace
}  // namespace ryx::kernel::dma

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters) {
  using namespace ryx::kernel::dma;
  // Descriptions newer than version 2 are refused.
  if (!DeviceDescription || DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION2) return nullptr;
  if (!DeviceDescription->Master) {
    DbgPrint("IoGetDmaAdapter: only bus-master adapters exist here\n");
    return nullptr;
  }
  std::lock_guard lock(State().mu);
  // Fails when the switch armed by FailDmaAdapters fires.
  if (State().adapter_fault.Hit()) return nullptr;
  auto adapter = std::unique_ptr<Adapter>(new (std::nothrow) Adapter());
  if (!adapter) return nullptr;
  // One register per page, plus one for a transfer that does not start on a page boundary.
  const uint64_t pages_of_longest = BYTES_TO_PAGES(DeviceDescription->MaximumLength) + 1ull;
  adapter->map_registers = static_cast<ULONG>(std::min<uint64_t>(State().grant, pages_of_longest));
  adapter->header.Version = 1;
  adapter->header.Size = sizeof(DMA_ADAPTER);
  adapter->header.DmaOperations = &g_operations;
  if (NumberOfMapRegisters) *NumberOfMapRegisters = adapter->map_registers;
  // The handle stays valid while the map owns the heap Adapter, because moving the unique_ptr does
  // not move the object.
  PDMA_ADAPTER handle = &adapter->header;
  try {
    State().adapters.emplace(handle, std::move(adapter));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return handle;
}

namespace ryx::kernel {

void SetMapRegisterGrant(ULONG count) {
  std::lock_guard lock(dma::State().mu);
  // A count of 0 restores the default. Adapters that already exist keep their number.
  dma::State().grant = count ? count : kDefaultMapRegisterGrant;
}

void FailDmaAdapters(uint64_t skip, int64_t count) {
  std::lock_guard lock(dma::State().mu);
  // Arms the switch that IoGetDmaAdapter consults.
  dma::State().adapter_fault.Set(skip, count);
}

void FailCommonBuffers(uint64_t skip, int64_t count) {
  std::lock_guard lock(dma::State().mu);
  // Arms the switch that AllocateCommonBuffer consults.
  dma::State().common_fault.Set(skip, count);
}

void ClearDmaFaults() {
  std::lock_guard lock(dma::State().mu);
  dma::State().adapter_fault = {};
  dma::State().common_fault = {};
}

void DeferAdapterChannelGrants(bool defer) {
  std::lock_guard lock(dma::State().mu);
  // Only grants requested while this is set are queued. Clearing it leaves queued grants waiting
  // for RunDeferredAdapterGrants.
  dma::State().defer_grants = defer;
}

size_t RunDeferredAdapterGrants() {
  std::vector<dma::PendingGrant> grants;
  {
    std::lock_guard lock(dma::State().mu);
    // The queue is taken whole under the lock and run after it is released. Grants queued by the
    // routines themselves wait for the next call.
    grants.swap(dma::State().pending_grants);
  }
  KIRQL old;
  // The routines run at DISPATCH_LEVEL, the same IRQL AllocateAdapterChannel requires of its
  // immediate path.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (const auto& g : grants) dma::Grant(g.adapter, g.device, g.routine, g.context, g.base);
  KeLowerIrql(old);
  return grants.size();
}

DmaCounters QueryDmaCounters() {
  DmaCounters c;
  {
    std::lock_guard lock(dma::State().mu);
    for (const auto& [handle, a] : dma::State().adapters) {
      ++c.adapters;
      c.common_buffers += a->commons.size();
      c.scatter_gather_lists += a->lists.size();
      c.map_register_bases += a->bases.size();
    }
  }
  // These counts are read after the lock is released, so the result is not one consistent
  // snapshot.
  c.mdls = dma::MdlCount();
  c.locked_mdls = dma::LockedMdlCount();
  c.bus_pages = dma::BusSpace::Get().MappedPages();
  return c;
}

}  // namespace ryx::kernel
