// Pool allocations with per-tag accounting and a fault switch, and non-paged lookaside lists.
//
// Blocks come straight from the C allocator (so the address sanitizer sees overruns of the exact size);
// their tags and sizes are kept in a side table.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace {

constexpr SIZE_T kPageSize = 4096;
constexpr SIZE_T kLargestBlock = SIZE_T{1} << 30;  // nothing the driver asks for comes near this
constexpr UCHAR kFreshFill = 0xBD;                  // fresh blocks are not zeroed, as on the real system
constexpr ULONG kUntagged = PoolTag("None");

struct Block {
  ULONG tag;
  SIZE_T size;
};

struct Pool {
  std::mutex mu;
  std::unordered_map<void*, Block> blocks;
  std::map<ULONG, ryx::kernel::PoolTagInfo> tags;
  ryx::kernel::PoolTagInfo totals;
  uint64_t errors = 0;
  // Fault switch.
  bool fault = false;
  ULONG fault_tag = 0;
  uint64_t fault_skip = 0;
  int64_t fault_count = 0;
};

Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

// Under the pool lock: whether this allocation is to fail.
bool ShouldFail(Pool& p, ULONG tag) {
  if (!p.fault || (p.fault_tag != 0 && p.fault_tag != tag)) return false;
  if (p.fault_skip > 0) {
    --p.fault_skip;
    return false;
  }
  if (p.fault_count == 0) return false;
  if (p.fault_count > 0) --p.fault_count;
  return true;
}

std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

}  // namespace

namespace ryx::kernel {

PoolTagInfo QueryPoolTag(ULONG tag) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  auto it = p.tags.find(tag);
  return it == p.tags.end() ? PoolTagInfo{} : it->second;
}

PoolTagInfo QueryPoolTotals() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.totals;
}

void FailPoolAllocations(ULONG tag, uint64_t skip, int64_t count) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  p.fault = true;
  p.fault_tag = tag;
  p.fault_skip = skip;
  p.fault_count = count;
}

void ClearPoolFaults() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  p.fault = false;
}

uint64_t PoolErrorCount() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.errors;
}

}  // namespace ryx::kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
  Pool& p = ThePool();
  // The tag's record is made first: a block then never goes out without its accounting. Without memory
  // for it, or for the block's entry, the allocation fails as the pool would.
  auto count_failure = [&] {
    ++p.totals.failures;
    try {
      ++p.tags[Tag].failures;
    } catch (const std::bad_alloc&) {
    }
  };
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (ShouldFail(p, Tag) || NumberOfBytes > kLargestBlock) {
      count_failure();
      return nullptr;
    }
  }
  void* mem = nullptr;
  SIZE_T align = NumberOfBytes >= kPageSize ? kPageSize : 16;
  if (posix_memalign(&mem, align, NumberOfBytes ? NumberOfBytes : 1) != 0) mem = nullptr;
  std::lock_guard<std::mutex> lk(p.mu);
  ryx::kernel::PoolTagInfo* tag = nullptr;
  if (mem) {
    try {
      tag = &p.tags[Tag];
      p.blocks[mem] = {Tag, NumberOfBytes};
    } catch (const std::bad_alloc&) {
      std::free(mem);
      mem = nullptr;
    }
  }
  if (!mem) {
    count_failure();
    return nullptr;
  }
  ryx::kernel::PoolTagInfo& info = *tag;
  std::memset(mem, kFreshFill, NumberOfBytes);
  for (auto* i : {&info, &p.totals}) {
    ++i->allocations;
    ++i->blocks_in_use;
    i->bytes_in_use += NumberOfBytes;
  }
  return mem;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kUntagged);
}

namespace {

void FreeBlock(PVOID P, ULONG tag, bool check_tag) {
  if (!P) return;
  Pool& p = ThePool();
  char complaint[96] = "";
  {
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.blocks.find(P);
    if (it == p.blocks.end()) {
      // A double free or a stray pointer: the real system stops with a bug check; report it instead
      // of corrupting the heap.
      ++p.errors;
      snprintf(complaint, sizeof complaint, "ExFreePool: %p is not a pool block\n", P);
    } else {
      Block b = it->second;
      if (check_tag && b.tag != tag) {
        ++p.errors;
        snprintf(complaint, sizeof complaint, "ExFreePoolWithTag: block tagged '%s' freed with tag '%s'\n",
                 TagText(b.tag).c_str(), TagText(tag).c_str());
      }
      p.blocks.erase(it);
      auto& info = p.tags.find(b.tag)->second;  // made with the block
      for (auto* i : {&info, &p.totals}) {
        ++i->frees;
        --i->blocks_in_use;
        i->bytes_in_use -= b.size;
      }
      std::free(P);
    }
  }
  if (complaint[0]) ryx::kernel::detail::DebugWrite(complaint);
}

}  // namespace

void ExFreePoolWithTag(PVOID P, ULONG Tag) { FreeBlock(P, Tag, true); }

void ExFreePool(PVOID P) { FreeBlock(P, 0, false); }

// ---------------------------------------------------------------------------------------------------
// Lookaside lists keep up to Depth freed entries for reuse; the rest go back to the pool.

namespace {
constexpr USHORT kDefaultDepth = 256;
}

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG, SIZE_T Size, ULONG Tag, USHORT Depth) {
  Lookaside->ListHead.Next = nullptr;
  Lookaside->Depth = Depth ? Depth : kDefaultDepth;
  Lookaside->Count = 0;
  Lookaside->TotalAllocates = 0;
  Lookaside->AllocateMisses = 0;
  Lookaside->TotalFrees = 0;
  Lookaside->FreeMisses = 0;
  Lookaside->Type = NonPagedPoolNx;
  Lookaside->Tag = Tag;
  Lookaside->Size = static_cast<ULONG>(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
  Lookaside->Allocate = Allocate;
  Lookaside->Free = Free;
  KeInitializeSpinLock(&Lookaside->Lock);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  KIRQL old;
  KeAcquireSpinLock(&Lookaside->Lock, &old);
  ++Lookaside->TotalAllocates;
  PSINGLE_LIST_ENTRY entry = PopEntryList(&Lookaside->ListHead);
  if (entry) {
    --Lookaside->Count;
  } else {
    ++Lookaside->AllocateMisses;
  }
  KeReleaseSpinLock(&Lookaside->Lock, old);
  if (entry) return entry;
  return Lookaside->Allocate ? Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag)
                             : ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  KIRQL old;
  KeAcquireSpinLock(&Lookaside->Lock, &old);
  ++Lookaside->TotalFrees;
  bool keep = Lookaside->Count < Lookaside->Depth;
  if (keep) {
    PushEntryList(&Lookaside->ListHead, static_cast<PSINGLE_LIST_ENTRY>(Entry));
    ++Lookaside->Count;
  } else {
    ++Lookaside->FreeMisses;
  }
  KeReleaseSpinLock(&Lookaside->Lock, old);
  if (keep) return;
  if (Lookaside->Free) {
    Lookaside->Free(Entry);
  } else {
    ExFreePoolWithTag(Entry, Lookaside->Tag);
  }
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  KIRQL old;
  KeAcquireSpinLock(&Lookaside->Lock, &old);
  PSINGLE_LIST_ENTRY entries = Lookaside->ListHead.Next;
  Lookaside->ListHead.Next = nullptr;
  Lookaside->Count = 0;
  KeReleaseSpinLock(&Lookaside->Lock, old);
  while (entries) {
    PSINGLE_LIST_ENTRY next = entries->Next;
    if (Lookaside->Free) {
      Lookaside->Free(entries);
    } else {
      ExFreePoolWithTag(entries, Lookaside->Tag);
    }
    entries = next;
  }
}
