// Adapters, common buffers, scatter/gather lists and map registers over host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "dma_test_util.h"

namespace ryx::kernel::testing {
namespace {

// SetUp clears fault switches and the grant override before taking the counter baseline, then gets
// an adapter for the board. TearDown puts it back and compares the counters, so any adapter, bus
// page or MDL a test leaves behind fails it.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearDmaFaults();
    // With 0 here, the board's adapter receives kDefaultMapRegisterGrant, as the first test
    // checks.
    SetMapRegisterGrant(0);
    baseline_ = QueryDmaCounters();
    DEVICE_DESCRIPTION d = BoardDescription();
    adapter_ = IoGetDmaAdapter(nullptr, &d, &map_registers_);
    ASSERT_NE(adapter_, nullptr);
    ops_ = adapter_->DmaOperations;
  }
  void TearDown() override {
    // Tests that put the adapter themselves set adapter_ to null, which skips a second put here.
    if (adapter_) ops_->PutDmaAdapter(adapter_);
    SetMapRegisterGrant(0);
    ClearDmaFaults();
    // Everything the test took was given back: nothing of it is left on the bus.
    const DmaCounters now = QueryDmaCounters();
    EXPECT_EQ(now.adapters, baseline_.adapters);
    EXPECT_EQ(now.bus_pages, baseline_.bus_pages);
    EXPECT_EQ(now.mdls, baseline_.mdls);
    EXPECT_EQ(now.locked_mdls, baseline_.locked_mdls);
  }

  // A host buffer described by a KernelMode MDL locked for `op`.
  PMDL LockedMdl(void* va, ULONG length, LOCK_OPERATION op = IoModifyAccess) {
    // The pages are probed and locked for op. Callers must pair this with Release, or the mdls and
    // locked_mdls counters will not return to baseline.
    PMDL mdl = IoAllocateMdl(va, length, FALSE, FALSE, nullptr);
    EXPECT_NE(mdl, nullptr);
    EXPECT_EQ(MmProbeAndLockPages(mdl, KernelMode, op), STATUS_SUCCESS);
    return mdl;
  }
  // Pages are unlocked before the MDL that describes them is freed.
  static void Release(PMDL mdl) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }

  // The baseline is taken before adapter_ is got, so the adapter counts against it until TearDown
  // puts it.
  DmaCounters baseline_;
  PDMA_ADAPTER adapter_ = nullptr;
  PDMA_OPERATIONS ops_ = nullptr;
  ULONG map_registers_ = 0;
};

TEST_F(AdapterTest, GrantsTheDefaultMapRegistersOrWhatMaximumLengthNeeds) {
  // No MaximumLength override and no grant override, so the default grant applies.
  EXPECT_EQ(map_registers_, kDefaultMapRegisterGrant);
  DEVICE_DESCRIPTION d = BoardDescription();
  d.MaximumLength = 0x4000;
  ULONG n = 0;
  PDMA_ADAPTER small = IoGetDmaAdapter(nullptr, &d, &n);
  ASSERT_NE(small, nullptr);
  // 0x4000 is four 4096-byte pages. A transfer starting mid-page touches one page more, so 5
  // registers are granted.
  EXPECT_EQ(n, 5u);  // four pages, one more for an unaligned start
  small->DmaOperations->PutDmaAdapter(small);

  d = BoardDescription();
  d.Master = FALSE;
  // Only bus-master descriptions get an adapter; a null description also gets none.
  EXPECT_EQ(IoGetDmaAdapter(nullptr, &d, &n), nullptr);
  EXPECT_EQ(IoGetDmaAdapter(nullptr, nullptr, &n), nullptr);
}

TEST_F(AdapterTest, CommonBuffersLieBelow4GBAndAreReadAndWrittenThroughTheBus) {
  // The driver's set of descriptor pages.
  struct Page {
    PVOID va;
    PHYSICAL_ADDRESS logical;
  };
  // 208 single-page buffers. Each must be zeroed, page-aligned in both views, at a non-zero bus
  // address, and end below 4 GB: bus + 4096 < 0x100000000.
  std::vector<Page> pages(208);
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].va = ops_->AllocateCommonBuffer(adapter_, 4096, &pages[i].logical, FALSE);
    ASSERT_NE(pages[i].va, nullptr);
    const uint64_t bus = static_cast<uint64_t>(pages[i].logical.QuadPart);
    EXPECT_NE(bus, 0u);
    EXPECT_LT(bus + 4096, 0x100000000ull);
    EXPECT_EQ(bus % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages[i].va) % 4096, 0u);
    EXPECT_EQ(static_cast<uint8_t*>(pages[i].va)[100], 0);
    // Each page is filled with the low byte of its index, so bus reads can tell the pages apart.
    std::memset(pages[i].va, static_cast<int>(i), 4096);
  }
  EXPECT_EQ(QueryDmaCounters().common_buffers, 208u);
  for (size_t i = 0; i < pages.size(); ++i) {
    bool ok = false;
    // The device's view through the bus sees the kernel's writes, checked at the first and last
    // byte.
    auto bytes = BusRead(static_cast<uint64_t>(pages[i].logical.QuadPart), 4096, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(i));
    EXPECT_EQ(bytes[4095], static_cast<uint8_t>(i));
  }
  // A descriptor the board writes lands in the kernel's view.
  const uint32_t words[4] = {0x11223344, 0x1000, 0x80000004, 0};
  // The board writes four words 16 bytes into page 7, and the same bytes appear at that offset in
  // the kernel's mapping.
  ASSERT_TRUE(HostBus()->Write(static_cast<uint64_t>(pages[7].logical.QuadPart) + 16, words, sizeof words));
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(pages[7].va) + 16, words, sizeof words), 0);

  for (const Page& p : pages) ops_->FreeCommonBuffer(adapter_, 4096, p.logical, p.va, FALSE);
  bool ok = true;
  // Once freed, the first buffer's bus address no longer resolves, and the common buffer counter
  // drops back to 0.
  BusRead(static_cast<uint64_t>(pages[0].logical.QuadPart), 16, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(QueryDmaCounters().common_buffers, 0u);
}

TEST_F(AdapterTest, CommonBufferIsContiguousOnTheBusAndEndsAtItsLength) {
  PHYSICAL_ADDRESS logical{};
  // Three pages and 100 bytes, 12388 in all. iota wraps at 256, giving a pattern in which a
  // misplaced read shows.
  const ULONG length = 3 * 4096 + 100;
  auto* va = static_cast<uint8_t*>(ops_->AllocateCommonBuffer(adapter_, length, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  std::iota(va, va + length, uint8_t{0});
  const uint64_t bus = static_cast<uint64_t>(logical.QuadPart);
  bool ok = false;
  // Bytes 4090 to 4109 straddle the boundary at 4096, so the buffer's pages must follow one
  // another on the bus.
  auto across = BusRead(bus + 4090, 20, &ok);  // crosses a page boundary
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::memcmp(across.data(), va + 4090, 20), 0);
  BusRead(bus + length - 4, 4, &ok);
  EXPECT_TRUE(ok);
  // Reading 8 bytes from length - 4 runs 4 bytes past the end. It is refused even though the page
  // itself is mapped, so the bus bounds are exact to the byte.
  BusRead(bus + length - 4, 8, &ok);  // past the buffer's end, inside its last page
  EXPECT_FALSE(ok);

  // A free with the wrong logical address is refused: the buffer stays reachable.
  PHYSICAL_ADDRESS wrong{};
  // Real address + 4096 lies inside this same buffer but is not its start. The free is refused and
  // the buffer stays mapped.
  wrong.QuadPart = logical.QuadPart + 4096;
  ops_->FreeCommonBuffer(adapter_, length, wrong, va, FALSE);
  BusRead(bus, 4, &ok);
  EXPECT_TRUE(ok);
  ops_->FreeCommonBuffer(adapter_, length, logical, va, FALSE);
  BusRead(bus, 4, &ok);
  EXPECT_FALSE(ok);
  // A zero-length common buffer is refused with null.
  EXPECT_EQ(ops_->AllocateCommonBuffer(adapter_, 0, &logical, FALSE), nullptr);
}

TEST_F(AdapterTest, SixteenByteBufferIsOneElementAtDispatchLevel) {
  alignas(16) uint8_t buffer[64];
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
  // The 16 bytes start 16 into a 16-aligned array. They are locked for read access only, since
  // data goes to the device (TRUE below).
  PMDL mdl = LockedMdl(buffer + 16, 16, IoReadAccess);
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, TRUE, &seen), STATUS_SUCCESS);
  ASSERT_EQ(seen.calls, 1);
  // The list routine ran once, at DISPATCH_LEVEL.
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  ASSERT_EQ(seen.list->NumberOfElements, 1u);
  const SCATTER_GATHER_ELEMENT& e = seen.list->Elements[0];
  EXPECT_EQ(e.Length, 16u);
  EXPECT_LT(static_cast<uint64_t>(e.Address.QuadPart), 0x100000000ull);
  // The bus address keeps the buffer's offset within its page, so BYTE_OFFSET of the host address
  // equals the bus address modulo 4096.
  EXPECT_EQ(static_cast<uint64_t>(e.Address.QuadPart) % 4096, BYTE_OFFSET(buffer + 16));
  bool ok = false;
  auto bytes = BusRead(static_cast<uint64_t>(e.Address.QuadPart), 16, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::memcmp(bytes.data(), buffer + 16, 16), 0);
  // The bytes around the buffer are not the device's.
  BusRead(static_cast<uint64_t>(e.Address.QuadPart) - 4, 4, &ok);
  EXPECT_FALSE(ok);
  BusRead(static_cast<uint64_t>(e.Address.QuadPart) + 16, 4, &ok);
  EXPECT_FALSE(ok);
  PutList(adapter_, seen.list, TRUE);
  Release(mdl);
}

TEST_F(AdapterTest, EveryPageIsItsOwnScatteredElement) {
  struct Case {
    size_t offset;
    ULONG length;
    ULONG elements;
    ULONG first_length;
    ULONG last_length;
  };
  const Case cases[] = {
      {0, 256 * 4096, 256, 4096, 4096},    // exactly 256 pages
      {0, 257 * 4096, 257, 4096, 4096},    // one page more
      {100, 256 * 4096, 257, 3996, 100},   // unaligned start
      {4000, 200, 2, 96, 104},             // small, across one boundary
  };
  Pages host(260);
  // Each 4-byte slot gets the first four bytes of its index, so pages and positions differ in
  // content.
  for (size_t i = 0; i < host.size(); i += 4) std::memcpy(host.data() + i, &i, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    PMDL mdl = LockedMdl(host.data() + c.offset, c.length);
    ListSeen seen;
    ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
    const PSCATTER_GATHER_LIST list = seen.list;
    ASSERT_EQ(list->NumberOfElements, c.elements);
    EXPECT_EQ(list->Elements[0].Length, c.first_length);
    EXPECT_EQ(list->Elements[c.elements - 1].Length, c.last_length);
    uint64_t total = 0;
    const uint8_t* expect = host.data() + c.offset;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
      const SCATTER_GATHER_ELEMENT& e = list->Elements[i];
      const uint64_t bus = static_cast<uint64_t>(e.Address.QuadPart);
      ASSERT_LT(bus + e.Length, 0x100000000ull);
      // Pages are scattered on the bus: no element's range runs straight into the next one.
      if (i + 1 < list->NumberOfElements) {
        const uint64_t next = static_cast<uint64_t>(list->Elements[i + 1].Address.QuadPart);
        EXPECT_NE(next, bus + e.Length) << "elements " << i << " and " << i + 1 << " are adjacent";
      }
      bool ok = false;
      auto bytes = BusRead(bus, e.Length, &ok);
      ASSERT_TRUE(ok) << "element " << i;
      // Each element carries the host bytes at the running offset, so elements are in order with
      // none skipped or repeated.
      ASSERT_EQ(std::memcmp(bytes.data(), expect, e.Length), 0) << "element " << i;
      expect += e.Length;
      total += e.Length;
    }
    EXPECT_EQ(total, c.length);
    // The list is put back before its MDL is released.
    PutList(adapter_, list, FALSE);
    Release(mdl);
  }
}

TEST_F(AdapterTest, MapRegisterLimitRefusesLargerLists) {
  // The adapter is put back before the grant override, so the new adapter gets 8 registers and
  // TearDown still puts exactly one.
  ops_->PutDmaAdapter(adapter_);
  SetMapRegisterGrant(8);
  DEVICE_DESCRIPTION d = BoardDescription();
  adapter_ = IoGetDmaAdapter(nullptr, &d, &map_registers_);
  ASSERT_NE(adapter_, nullptr);
  EXPECT_EQ(map_registers_, 8u);

  Pages host(10);
  PMDL fits = LockedMdl(host.data(), 8 * 4096);
  // Bytes 1 through 32768 touch pages 0 to 8, one more than the grant.
  PMDL too_big = LockedMdl(host.data() + 1, 8 * 4096);  // spans nine pages
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, fits, FALSE, &seen), STATUS_SUCCESS);
  EXPECT_EQ(seen.list->NumberOfElements, 8u);
  PutList(adapter_, seen.list, FALSE);
  ListSeen refused;
  EXPECT_EQ(ListOf(adapter_, too_big, FALSE, &refused), STATUS_INSUFFICIENT_RESOURCES);
  // A refused list never calls its routine.
  EXPECT_EQ(refused.calls, 0);
  {
    AtDispatch raised;
    // A null routine is refused as an invalid parameter. With a routine, asking for 9 of 8
    // registers fails at once and the routine is not run.
    EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 9, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    auto never = [](PDEVICE_OBJECT, PIRP, PVOID, PVOID) -> IO_ALLOCATION_ACTION {
      ADD_FAILURE() << "granted beyond the limit";
      return DeallocateObject;
    };
    EXPECT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 9, never, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  }
  Release(fits);
  Release(too_big);
}

TEST_F(AdapterTest, PutListMakesItsAddressesResolveToNothing) {
  Pages host(3);
  PMDL mdl = LockedMdl(host.data() + 8, 2 * 4096);
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
  std::vector<uint64_t> addresses;
  for (ULONG i = 0; i < seen.list->NumberOfElements; ++i)
    addresses.push_back(static_cast<uint64_t>(seen.list->Elements[i].Address.QuadPart));
  const uint32_t word = 0x5A5A5A5A;
  // The MDL starts 8 bytes into page 0, so the first element holds 4088 bytes and the second
  // begins exactly at host.data() + 4096.
  ASSERT_TRUE(HostBus()->Write(addresses[1], &word, 4));
  EXPECT_EQ(std::memcmp(host.data() + 4096, &word, 4), 0);
  PutList(adapter_, seen.list, FALSE);
  // After the put, every former element address refuses both reads and writes from the device.
  for (uint64_t bus : addresses) {
    uint32_t value = 0;
    EXPECT_FALSE(HostBus()->Read(bus, &value, 4));
    EXPECT_FALSE(HostBus()->Write(bus, &word, 4));
  }
  // Unknown and nonsense addresses too.
  uint8_t byte;
  // Address 0, the last byte below 4 GB, an address above 4 GB and a range running across 4 GB all
  // fail.
  EXPECT_FALSE(HostBus()->Read(0, &byte, 1));
  EXPECT_FALSE(HostBus()->Read(0xFFFFFFFF, &byte, 1));
  EXPECT_FALSE(HostBus()->Read(0x1FFFFFFFFull, &byte, 1));
  EXPECT_FALSE(HostBus()->Read(0xFFFFFFF0, &byte, 0x100));
  Release(mdl);
}

TEST_F(AdapterTest, DirectionOfTheMappingBindsTheDevice) {
  Pages host(1);
  const uint32_t word = 0xC0FFEE00;
  struct Case {
    LOCK_OPERATION op;
    BOOLEAN write_to_device;
    bool device_writes;
  };
  const Case cases[] = {
      {IoReadAccess, TRUE, false},   // host to card
      {IoReadAccess, FALSE, false},  // pages locked for reading only
      {IoWriteAccess, FALSE, true},  // card to host
      {IoModifyAccess, TRUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " write to device " << int{c.write_to_device});
    std::memset(host.data(), 0, 16);
    PMDL mdl = LockedMdl(host.data(), 16, c.op);
    ListSeen seen;
    ASSERT_EQ(ListOf(adapter_, mdl, c.write_to_device, &seen), STATUS_SUCCESS);
    const uint64_t bus = static_cast<uint64_t>(seen.list->Elements[0].Address.QuadPart);
    uint32_t value = 1;
    EXPECT_TRUE(HostBus()->Read(bus, &value, 4));
    EXPECT_EQ(HostBus()->Write(bus, &word, 4), c.device_writes);
    // Host memory changes exactly when the bus write was accepted.
    EXPECT_EQ(std::memcmp(host.data(), &word, 4) == 0, c.device_writes);
    PutList(adapter_, seen.list, c.write_to_device);
    Release(mdl);
  }
}

TEST_F(AdapterTest, ListRequestsAreRefusedCleanly) {
  Pages host(2);
  PMDL mdl = LockedMdl(host.data(), 4096);
  PMDL unlocked = IoAllocateMdl(host.data(), 4096, FALSE, FALSE, nullptr);
  ListSeen seen;
  // The list call is accepted only at DISPATCH_LEVEL; at PASSIVE_LEVEL it fails before any other
  // check is shown to apply.
  EXPECT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, mdl, host.data(), 16, RecordList, &seen, FALSE),
            STATUS_INVALID_DEVICE_STATE);  // at PASSIVE_LEVEL
  {
    AtDispatch raised;
    EXPECT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, unlocked, host.data(), 16, RecordList, &seen, FALSE),
              STATUS_INVALID_PARAMETER);
    // 4000 + 200 passes the MDL's 4096 bytes. The next call starts right at the MDL's end, and the
    // one after asks for zero bytes.
    EXPECT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, mdl, host.data() + 4000, 200, RecordList, &seen,
                                         FALSE),
              STATUS_INVALID_PARAMETER);  // runs past the MDL
    EXPECT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, mdl, host.data() + 4096, 16, RecordList, &seen, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, mdl, host.data(), 0, RecordList, &seen, FALSE),
              STATUS_INVALID_PARAMETER);
    // A sub-range of the MDL is fine.
    ASSERT_EQ(ops_->GetScatterGatherList(adapter_, nullptr, mdl, host.data() + 64, 32, RecordList, &seen, FALSE),
              STATUS_SUCCESS);
  }
  // Only the accepted sub-range call reached RecordList, so one call and a 32-byte element are
  // seen.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.list->Elements[0].Length, 32u);
  PutList(adapter_, seen.list, FALSE);
  PutList(adapter_, seen.list, FALSE);  // a second put is ignored
  Release(mdl);
  IoFreeMdl(unlocked);
}

// The user transfer's pattern: the routine of the second segment asks for the first one and either
// keeps both lists or, on failure, puts both back from inside the routine.
struct TwoSegments {
  // calls indexes lists. inner starts as STATUS_UNSUCCESSFUL, so a nested request that was never
  // made shows up in the test.
  PDMA_ADAPTER adapter;
  PMDL first;
  bool fail;
  int calls = 0;
  PSCATTER_GATHER_LIST lists[2] = {};
  NTSTATUS inner = STATUS_UNSUCCESSFUL;
};

// The first call stores the outer list and, from inside the routine, asks for the list of first
// with this same routine. The second call stores that list and, when failing, puts both lists back
// before returning.
void BuildTwoSegments(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
  auto* t = static_cast<TwoSegments*>(context);
  t->lists[t->calls++] = list;
  if (t->calls == 1) {
    t->inner = t->adapter->DmaOperations->GetScatterGatherList(t->adapter, nullptr, t->first,
                                                               MmGetMdlVirtualAddress(t->first),
                                                               MmGetMdlByteCount(t->first), BuildTwoSegments, t, TRUE);
    return;
  }
  if (t->fail) {
    t->adapter->DmaOperations->PutScatterGatherList(t->adapter, t->lists[0], TRUE);
    t->adapter->DmaOperations->PutScatterGatherList(t->adapter, t->lists[1], TRUE);
  }
}

TEST_F(AdapterTest, RoutineMayAskForAnotherListAndPutBothBack) {
  Pages host(4);
  PMDL audio = LockedMdl(host.data(), 2 * 4096);
  PMDL video = LockedMdl(host.data() + 2 * 4096, 2 * 4096);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing build" : "good build");
    // first is the video MDL, which the routine requests while handling the audio list.
    TwoSegments t{adapter_, video, fail};
    NTSTATUS s;
    {
      AtDispatch raised;
      s = ops_->GetScatterGatherList(adapter_, nullptr, audio, MmGetMdlVirtualAddress(audio), 2 * 4096,
                                     BuildTwoSegments, &t, TRUE);
    }
    // Both routine calls, including the nested one, have happened by the time the outer call
    // returns.
    ASSERT_EQ(s, STATUS_SUCCESS);
    EXPECT_EQ(t.inner, STATUS_SUCCESS);
    ASSERT_EQ(t.calls, 2);
    // The failing build put both lists back inside its routine; the good build still holds two,
    // which the test puts back in reverse order.
    EXPECT_EQ(QueryDmaCounters().scatter_gather_lists, fail ? 0u : 2u);
    if (!fail) {
      PutList(adapter_, t.lists[1], TRUE);
      PutList(adapter_, t.lists[0], TRUE);
    }
  }
  Release(audio);
  Release(video);
}

// The stream transfer's pattern: grant, map page by page, free the registers later.
struct Grant {
  // count is the number of registers asked for. base is the map register base the routine
  // receives. elements records each mapping. action is what the routine returns.
  PDMA_ADAPTER adapter;
  PMDL mdl;
  ULONG count;
  PVOID base = nullptr;
  std::vector<SCATTER_GATHER_ELEMENT> elements;
  IO_ALLOCATION_ACTION action = DeallocateObjectKeepRegisters;
};

// Maps the MDL one MapTransfer per register. length goes in as the bytes still remaining and comes
// back as what that register covered. The loop stops when either registers or bytes run out.
IO_ALLOCATION_ACTION MapAll(PDEVICE_OBJECT, PIRP, PVOID base, PVOID context) {
  auto* g = static_cast<Grant*>(context);
  g->base = base;
  auto* at = static_cast<uint8_t*>(MmGetMdlVirtualAddress(g->mdl));
  ULONG remaining = MmGetMdlByteCount(g->mdl);
  for (ULONG left = g->count; left > 0 && remaining > 0; --left) {
    ULONG length = remaining;
    PHYSICAL_ADDRESS a = g->adapter->DmaOperations->MapTransfer(g->adapter, g->mdl, base, at, &length, FALSE);
    g->elements.push_back({a, length, 0});
    remaining -= length;
    at += length;
  }
  return g->action;
}

TEST_F(AdapterTest, MapTransferGivesOnePagePerRegisterUntilTheyAreFreed) {
  Pages host(4);
  std::iota(host.data(), host.data() + host.size(), uint8_t{7});
  PMDL mdl = LockedMdl(host.data() + 512, 3 * 4096 - 512);
  // The MDL covers 3 * 4096 - 512 = 11776 bytes, starting 512 into a page, so the three registers
  // map 3584, 4096 and 4096 bytes.
  Grant g{adapter_, mdl, 3};
  {
    AtDispatch raised;
    ASSERT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 3, MapAll, &g), STATUS_SUCCESS);
  }
  ASSERT_EQ(g.elements.size(), 3u);
  EXPECT_EQ(g.elements[0].Length, 4096u - 512);
  EXPECT_EQ(g.elements[1].Length, 4096u);
  EXPECT_EQ(g.elements[2].Length, 4096u);
  const uint8_t* expect = host.data() + 512;
  for (const auto& e : g.elements) {
    bool ok = false;
    auto bytes = BusRead(static_cast<uint64_t>(e.Address.QuadPart), e.Length, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::memcmp(bytes.data(), expect, e.Length), 0);
    expect += e.Length;
  }
  // No register left: nothing more is mapped.
  ULONG length = 16;
  // All three registers are in use, so a further mapping returns address 0 and length 0.
  PHYSICAL_ADDRESS none = ops_->MapTransfer(adapter_, mdl, g.base, host.data() + 512, &length, FALSE);
  EXPECT_EQ(none.QuadPart, 0);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(ops_->FlushAdapterBuffers(adapter_, mdl, g.base, host.data() + 512, 3 * 4096 - 512, FALSE));
  {
    AtDispatch raised;
    // The registers are held after MapAll returns, because its action keeps them until freed here;
    // afterwards their bus addresses stop resolving.
    ops_->FreeMapRegisters(adapter_, g.base, 3);
  }
  bool ok = true;
  BusRead(static_cast<uint64_t>(g.elements[1].Address.QuadPart), 4, &ok);
  EXPECT_FALSE(ok);

  // DeallocateObject gives the registers back when the routine returns.
  Grant once{adapter_, mdl, 1};
  // With DeallocateObject, the registers go back as soon as MapAll returns, so no base remains and
  // the mapping is gone.
  once.action = DeallocateObject;
  {
    AtDispatch raised;
    ASSERT_EQ(ops_->AllocateAdapterChannel(adapter_, nullptr, 1, MapAll, &once), STATUS_SUCCESS);
  }
  EXPECT_EQ(QueryDmaCounters().map_register_bases, 0u);
  BusRead(static_cast<uint64_t>(once.elements[0].Address.QuadPart), 4, &ok);
  EXPECT_FALSE(ok);
  Release(mdl);
}

TEST_F(AdapterTest, PutAdapterGivesBackWhatItStillHolds) {
  Pages host(2);
  PMDL mdl = LockedMdl(host.data(), 2 * 4096);
  PHYSICAL_ADDRESS logical{};
  ASSERT_NE(ops_->AllocateCommonBuffer(adapter_, 4096, &logical, FALSE), nullptr);
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
  const uint64_t element = static_cast<uint64_t>(seen.list->Elements[0].Address.QuadPart);
  // Putting the adapter releases the common buffer and the list it still held. adapter_ is nulled
  // so TearDown does not put it again; the MDL remains the test's to release.
  ops_->PutDmaAdapter(adapter_);
  adapter_ = nullptr;
  bool ok = true;
  BusRead(static_cast<uint64_t>(logical.QuadPart), 4, &ok);
  EXPECT_FALSE(ok);
  BusRead(element, 4, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(QueryDmaCounters().scatter_gather_lists, 0u);
  Release(mdl);
}

TEST_F(AdapterTest, FaultSwitchesFailAdaptersAndCommonBuffers) {
  DEVICE_DESCRIPTION d = BoardDescription();
  FailDmaAdapters(0, 1);
  // With this switch, only the next adapter request fails; a null map register pointer is
  // accepted.
  EXPECT_EQ(IoGetDmaAdapter(nullptr, &d, nullptr), nullptr);
  PDMA_ADAPTER second = IoGetDmaAdapter(nullptr, &d, nullptr);
  ASSERT_NE(second, nullptr);
  second->DmaOperations->PutDmaAdapter(second);

  // With this switch, only the second common buffer request fails: the first and third succeed and
  // are freed.
  FailCommonBuffers(1, 1);
  PHYSICAL_ADDRESS a{}, b{}, c{};
  PVOID first = ops_->AllocateCommonBuffer(adapter_, 4096, &a, FALSE);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ops_->AllocateCommonBuffer(adapter_, 4096, &b, FALSE), nullptr);
  PVOID third = ops_->AllocateCommonBuffer(adapter_, 4096, &c, FALSE);
  EXPECT_NE(third, nullptr);
  ops_->FreeCommonBuffer(adapter_, 4096, a, first, FALSE);
  ops_->FreeCommonBuffer(adapter_, 4096, c, third, FALSE);
}

}  // namespace
}  // namespace ryx::kernel::testing
