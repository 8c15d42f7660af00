// Memory descriptor lists: allocation, probe and lock of host or client pages, system mappings.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "bus_space.h"
#include "ryx/kernel/client.h"

namespace ryx::kernel::dma {
namespace {

// The same tag is used for the pool allocation and for both frees, in IoAllocateMdl and IoFreeMdl.
constexpr ULONG kMdlTag = PoolTag("Mdl ");
// ProbeAndLock refuses a user range whose page-rounded end goes past the limit, though it may end
// exactly at it. The 32-bit limit applies when the client's pointer width is 32.
constexpr uint64_t kUserLimit64 = 0x800000000000ull;
constexpr uint64_t kUserLimit32 = 0x100000000ull;

// State kept beside each MDL and keyed by its address. An MDL without a record was not allocated
// by IoAllocateMdl, and every entry point here refuses or ignores it.
struct MdlRecord {
  bool probed = false;    // MmProbeAndLockPages succeeded, MmUnlockPages not yet called
  bool nonpaged = false;  // MmBuildMdlForNonPagedPool
  LOCK_OPERATION operation = IoModifyAccess;
  // Set only by a user-mode probe and dropped by Unlock, so a reference to the client lives as
  // long as the lock does.
  std::shared_ptr<ClientTarget> client;
  // A heap buffer of ByteCount bytes, read from the client when the MDL is first mapped. EndCopy
  // writes it back unless the lock was IoReadAccess, and then frees it.
  uint8_t* copy = nullptr;  // system mapping of a client's pages
};

struct MdlTable {
  std::mutex mu;
  std::unordered_map<const MDL*, MdlRecord> records;
};

MdlTable& Table() {
  // Allocated once and never destroyed.
  static MdlTable* t = new MdlTable();
  return *t;
}

// True when every page of [start, end) is mapped in the process of `maps_path` with the access asked.
bool PagesMapped(const std::string& maps_path, uint64_t start, uint64_t end, bool need_read, bool need_write) {
  std::ifstream in(maps_path);
  if (!in) return false;
  std::string line;
  // next is the first byte not yet covered. The walk relies on the maps file listing ranges in
  // ascending order.
  uint64_t next = start;
  while (next < end && std::getline(in, line)) {
    uint64_t lo = 0, hi = 0;
    char perms[8] = {};
    int name_at = 0;
    // A line that does not parse is skipped, not treated as failure. %n records where the name
    // starts, and stays 0 when the line has no name.
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %n", &lo, &hi, perms, &name_at) < 3)
      continue;
    // The range ends at or before next, so it is either already covered or below start.
    if (hi <= next) continue;
    // Ranges come in order, so a range that starts past next means the bytes [next, lo) are not
    // mapped.
    if (lo > next) return false;  // a hole
    // Kernel-provided pages that the DMA path cannot reach.
    const char* name = name_at > 0 ? line.c_str() + name_at : "";
    if (std::strncmp(name, "[vvar", 5) == 0 || std::strncmp(name, "[vsyscall]", 10) == 0) return false;
    if ((need_read && perms[0] != 'r') || (need_write && perms[1] != 'w')) return false;
    // Adjacent ranges join up. For example, covering [0x1000, 0x3000) with [0x0, 0x2000) rw-p and
    // [0x2000, 0x4000) r--p succeeds for read but fails for write on the second line.
    next = hi;
  }
  // Also false when the file ends before the whole range is covered.
  return next >= end;
}

void EndCopy(MDL* mdl, MdlRecord& r) {
  if (!r.copy) return;
  // Runs with the table lock held. The copy is written back for IoWriteAccess and IoModifyAccess,
  // and a failed write-back is only logged: the copy is freed all the same.
  if (r.operation != IoReadAccess && r.client &&
      !r.client->Write(reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl)), r.copy, mdl->ByteCount))
    DbgPrint("MmUnmapLockedPages: the client's pages at %p could not be written back\n",
             MmGetMdlVirtualAddress(mdl));
  delete[] r.copy;
  r.copy = nullptr;
  mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = nullptr;
}

void Unlock(MDL* mdl, MdlRecord& r) {
  EndCopy(mdl, r);
  r.probed = false;
  r.client.reset();
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
  mdl->Process = nullptr;
  // A nonpaged MDL keeps MappedSystemVa, which MmBuildMdlForNonPagedPool pointed at the buffer
  // itself.
  if (!r.nonpaged) mdl->MappedSystemVa = nullptr;
}

}  // namespace

// The record is copied under the lock, so the caller holds its own reference to the client even if
// the MDL is unlocked afterwards.
bool DescribeMdl(const MDL* mdl, MdlView* view) {
  MdlTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.records.find(mdl);
  if (it == t.records.end()) return false;
  // Nonpaged pool counts as locked without a probe, and is reported as IoModifyAccess so that both
  // directions are allowed.
  view->locked = it->second.probed || it->second.nonpaged;
  view->operation = it->second.nonpaged ? IoModifyAccess : it->second.operation;
  view->client = it->second.client;
  return true;
}

PageTarget TargetOf(const MdlView& view, const void* va, uint32_t bytes, BOOLEAN write_to_device,
                    const std::shared_ptr<RunBinding>& binding) {
  PageTarget t;
  // The bus page covers [begin, end) of the page that holds va. For example, page offset 0xF00
  // with bytes 0x100 gives begin 0xF00 and end 0x1000.
  const uint64_t page = reinterpret_cast<uint64_t>(PAGE_ALIGN(va));
  if (view.client) {
    t.client = view.client;
    t.binding = binding;
    t.user = page;
  } else {
    t.host = reinterpret_cast<uint8_t*>(page);
  }
  t.begin = BYTE_OFFSET(va);
  t.end = t.begin + bytes;
  t.device_reads = true;
  // The device may always read. It may write only when this mapping is not a transfer to the
  // device and the lock allowed writing.
  t.device_writes = !write_to_device && view.operation != IoReadAccess;
  return t;
}

uint64_t MdlCount() {
  std::lock_guard lock(Table().mu);
  return Table().records.size();
}

uint64_t LockedMdlCount() {
  std::lock_guard lock(Table().mu);
  uint64_t n = 0;
  // Nonpaged MDLs that were never probed are not counted.
  for (const auto& [mdl, r] : Table().records) n += r.probed ? 1 : 0;
  return n;
}

}  // namespace ryx::kernel::dma

using ryx::kernel::dma::MdlRecord;
using ryx::kernel::dma::Table;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PIRP) {
  const auto va = reinterpret_cast<uint64_t>(VirtualAddress);
  // A zero length, or a range that wraps past the top of the address space, is refused before any
  // allocation.
  if (Length == 0 || va + Length < va) return nullptr;
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), ryx::kernel::dma::kMdlTag));
  if (!mdl) return nullptr;
  *mdl = MDL{};
  mdl->Size = static_cast<CSHORT>(sizeof(MDL));
  mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  // Inserting into the map may throw bad_alloc. The block is freed in that case, so no MDL without
  // a record is ever returned.
  try {
    std::lock_guard lock(Table().mu);
    Table().records[mdl] = MdlRecord{};
  } catch (const std::bad_alloc&) {
    ExFreePoolWithTag(mdl, ryx::kernel::dma::kMdlTag);
    return nullptr;
  }
  return mdl;
}

void IoFreeMdl(PMDL Mdl) {
  if (!Mdl) return;
  {
    std::lock_guard lock(Table().mu);
    auto it = Table().records.find(Mdl);
    // An unknown pointer is logged and left alone, not freed.
    if (it == Table().records.end()) {
      DbgPrint("IoFreeMdl: %p is not an MDL of this system\n", Mdl);
      return;
    }
    if (it->second.probed) {
      DbgPrint("IoFreeMdl: MDL %p freed with its pages locked\n", Mdl);
      // Unlocking also writes back and frees any client copy.
      ryx::kernel::dma::Unlock(Mdl, it->second);
    }
    Table().records.erase(it);
  }
  // Freed outside the lock, after the record is gone, so no other call can still find it.
  ExFreePoolWithTag(Mdl, ryx::kernel::dma::kMdlTag);
}

namespace ryx::kernel::dma {
namespace {

NTSTATUS ProbeAndLock(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  // The MDL is checked twice: before the maps scan, which runs without the lock, and again when
  // the lock is committed. A probe or free that lands in between makes this call fail with
  // STATUS_INVALID_PARAMETER rather than lock twice.
  if (!Mdl || Operation < IoReadAccess || Operation > IoModifyAccess) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(Table().mu);
    auto it = Table().records.find(Mdl);
    if (it == Table().records.end() || it->second.probed) return STATUS_INVALID_PARAMETER;
  }
  const uint64_t start = reinterpret_cast<uint64_t>(Mdl->StartVa);
  // The end is rounded up to a page. For example, StartVa 0x10000, ByteOffset 0x10 and ByteCount
  // 0x1000 give 0x12000, which is two pages. The test end <= start also catches a wrap.
  const uint64_t end = ROUND_TO_PAGES(start + Mdl->ByteOffset + Mdl->ByteCount);
  if (start == 0 || end <= start) return STATUS_ACCESS_VIOLATION;

  std::shared_ptr<ClientTarget> client;
  // A kernel-mode probe checks the host's own mappings, and user mode switches to the client's
  // file.
  std::string maps = "/proc/self/maps";
  if (AccessMode == UserMode) {
    ryx::kernel::RequestContext* request = ryx::kernel::CurrentRequest();
    if (!request || !request->process) return STATUS_ACCESS_VIOLATION;
    const uint64_t limit = request->process->PointerWidth() == 32 ? kUserLimit32 : kUserLimit64;
    if (end > limit) return STATUS_ACCESS_VIOLATION;
    client = ClientTarget::Open(request->process->Pid());
    if (!client) return STATUS_ACCESS_VIOLATION;
    maps = "/proc/" + std::to_string(request->process->Pid()) + "/maps";
  }
  // IoReadAccess needs read permission only, IoWriteAccess needs write permission only, and
  // IoModifyAccess needs both.
  const bool need_read = Operation != IoWriteAccess;
  const bool need_write = Operation != IoReadAccess;
  if (!PagesMapped(maps, start, end, need_read, need_write)) return STATUS_ACCESS_VIOLATION;

  std::lock_guard lock(Table().mu);
  auto it = Table().records.find(Mdl);
  if (it == Table().records.end() || it->second.probed) return STATUS_INVALID_PARAMETER;
  MdlRecord& r = it->second;
  r.probed = true;
  r.operation = Operation;
  r.client = client;
  Mdl->MdlFlags |= MDL_PAGES_LOCKED;
  // A raw pointer that stays valid while the record holds the shared_ptr, which is until Unlock
  // clears both. It is null for a kernel-mode lock.
  Mdl->Process = client.get();
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace ryx::kernel::dma

NTSTATUS MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  // The look at the caller's mappings takes memory; without it the pages are not locked, as the caller
  // of a lock that fails for want of resources expects.
  try {
    return ryx::kernel::dma::ProbeAndLock(Mdl, AccessMode, Operation);
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

void MmUnlockPages(PMDL Mdl) {
  if (!Mdl) return;
  std::lock_guard lock(Table().mu);
  auto it = Table().records.find(Mdl);
  // Unlocking an MDL that is not locked is logged and otherwise does nothing.
  if (it == Table().records.end() || !it->second.probed) {
    DbgPrint("MmUnlockPages: MDL %p has no locked pages\n", Mdl);
    return;
  }
  ryx::kernel::dma::Unlock(Mdl, it->second);
}

void MmBuildMdlForNonPagedPool(PMDL Mdl) {
  if (!Mdl) return;
  std::lock_guard lock(Table().mu);
  auto it = Table().records.find(Mdl);
  if (it == Table().records.end()) {
    DbgPrint("MmBuildMdlForNonPagedPool: %p is not an MDL of this system\n", Mdl);
    return;
  }
  // No probe is needed: DescribeMdl then reports the MDL as locked, and mapping it returns the
  // buffer itself.
  it->second.nonpaged = true;
  Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
  // Mapping into a user process is not something this system asks for.
  if (!Mdl || AccessMode != KernelMode) return nullptr;
  std::lock_guard lock(Table().mu);
  auto it = Table().records.find(Mdl);
  if (it == Table().records.end()) return nullptr;
  MdlRecord& r = it->second;
  if (!r.probed && !r.nonpaged) return nullptr;
  // Host memory is its own system mapping, so the MDL's virtual address is returned and nothing is
  // copied.
  if (!r.client) {
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    return Mdl->MappedSystemVa;
  }
  // The copy is made once. Later maps return the same buffer, so stores through it build up until
  // EndCopy. If the read fails, nothing is kept and the result is null.
  if (!r.copy) {
    auto* copy = new (std::nothrow) uint8_t[Mdl->ByteCount];
    if (!copy) return nullptr;
    // Reads ByteCount bytes from StartVa plus ByteOffset, not whole pages.
    if (!r.client->Read(reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(Mdl)), copy, Mdl->ByteCount)) {
      delete[] copy;
      return nullptr;
    }
    r.copy = copy;
  }
  Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  Mdl->MappedSystemVa = r.copy;
  return r.copy;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl) {
  if (!Mdl) return;
  std::lock_guard lock(Table().mu);
  auto it = Table().records.find(Mdl);
  if (it == Table().records.end()) return;
  MdlRecord& r = it->second;
  if (r.copy) {
    // A client copy ends only when the caller passes back the address it was given. Any other
    // address leaves the copy in place.
    if (BaseAddress == r.copy) ryx::kernel::dma::EndCopy(Mdl, r);
    return;
  }
  if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    // For host memory only the flag is cleared, and a nonpaged MDL keeps its buffer address.
    if (!r.nonpaged) Mdl->MappedSystemVa = nullptr;
  }
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  if (!Mdl) return nullptr;
  // An MDL that is already mapped, or is nonpaged, returns its stored address. Otherwise a
  // kernel-mode map is done, which gives null for an MDL that was neither probed nor built as
  // nonpaged.
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
