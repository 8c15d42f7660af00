// Pool accounting and faults, lookaside lists, and objects with handles.
#include "fixture.h"

namespace ktest {
namespace {

using namespace ryx::kernel;
using PoolTest = KernelTest;

// The tag's totals are compared as differences from a snapshot, so the test holds whatever the tag
// already counted before it ran.
TEST_F(PoolTest, TagsCountBlocksAndBytes) {
  const ULONG tag = PoolTag("Tst1");
  const PoolTagInfo before = QueryPoolTag(tag);
  void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 100, tag);
  void* large = ExAllocatePoolWithTag(PagedPool, 5000, tag);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);  // a page or more is page aligned
  PoolTagInfo now = QueryPoolTag(tag);
  EXPECT_EQ(now.allocations - before.allocations, 2u);
  EXPECT_EQ(now.blocks_in_use - before.blocks_in_use, 2u);
  // bytes_in_use adds the sizes asked for, 100 + 5000 = 5100, not the page-rounded size of the
  // large block.
  EXPECT_EQ(now.bytes_in_use - before.bytes_in_use, 5100u);
  ExFreePoolWithTag(small, tag);
  // A block freed without its tag still comes off that tag's counts, so both frees show below.
  ExFreePool(large);
  now = QueryPoolTag(tag);
  EXPECT_EQ(now.blocks_in_use, before.blocks_in_use);
  EXPECT_EQ(now.bytes_in_use, before.bytes_in_use);
  EXPECT_EQ(now.frees - before.frees, 2u);
}

TEST_F(PoolTest, FaultSwitchFailsTheChosenAllocations) {
  const ULONG chosen = PoolTag("Flt1"), other = PoolTag("Flt2");
  const uint64_t failures = QueryPoolTag(chosen).failures;
  // Trace: the first pass succeeds, the next two fail and the fourth succeeds again. The
  // interleaved allocations under the other tag never fail, so the switch counts only allocations
  // of the chosen tag.
  FailPoolAllocations(chosen, 1, 2);  // one more succeeds, then two fail
  std::vector<bool> got;
  for (int i = 0; i < 4; ++i) {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, chosen);
    got.push_back(p != nullptr);
    void* q = ExAllocatePoolWithTag(NonPagedPoolNx, 8, other);
    EXPECT_NE(q, nullptr);
    ExFreePoolWithTag(q, other);
    if (p) ExFreePoolWithTag(p, chosen);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(QueryPoolTag(chosen).failures - failures, 2u);

  // With tag 0 the switch reaches allocations under any tag, including the block behind a work
  // item, so IoAllocateWorkItem gives null as well.
  FailPoolAllocations(0, 0, -1);  // everything, until cleared
  EXPECT_EQ(ExAllocatePool(NonPagedPool, 1), nullptr);
  EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
  ClearPoolFaults();
  void* p = ExAllocatePool(NonPagedPool, 1);
  EXPECT_NE(p, nullptr);
  ExFreePool(p);
}

TEST_F(PoolTest, BadFreesAreReportedNotFatal) {
  const ULONG tag = PoolTag("Tst2");
  const uint64_t errors = PoolErrorCount();
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tag);
  // The wrong tag raises the error count and writes a message naming both tags, checked below.
  ExFreePoolWithTag(p, PoolTag("Oops"));
  EXPECT_EQ(PoolErrorCount(), errors + 1);
  EXPECT_EQ(QueryPoolTag(tag).blocks_in_use, 0u);  // freed all the same
  int not_pool = 0;
  // A stack address is not a pool block: it is reported and counted, and the free goes no further.
  ExFreePool(&not_pool);
  EXPECT_EQ(PoolErrorCount(), errors + 2);
  // TakeDebugOutput returns the collected text and empties it.
  std::string out = TakeDebugOutput();
  EXPECT_NE(out.find("tagged 'Tst2' freed with tag 'Oops'"), std::string::npos) << out;
  EXPECT_NE(out.find("is not a pool block"), std::string::npos) << out;
}

TEST_F(PoolTest, LookasideReusesEntriesAndGivesThemBackOnDelete) {
  const ULONG tag = PoolTag("ryxv");
  const uint64_t blocks = QueryPoolTag(tag).blocks_in_use;
  NPAGED_LOOKASIDE_LIST list;
  // Entries are 40 bytes under the tag, and the list caches at most 2 freed entries. Trace: a
  // comes from the pool (one miss), goes back to the list on free, and b is that same entry,
  // giving 2 allocates and 1 miss.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, tag, 2);
  void* a = ExAllocateFromNPagedLookasideList(&list);
  ASSERT_NE(a, nullptr);
  ExFreeToNPagedLookasideList(&list, a);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(b, a);
  EXPECT_EQ(list.TotalAllocates, 2u);
  EXPECT_EQ(list.AllocateMisses, 1u);

  // While the pool fails, a cached entry is still served; a miss is null.
  ExFreeToNPagedLookasideList(&list, b);
  // Fails every allocation under this tag from now on, none skipped and with no limit.
  FailPoolAllocations(tag, 0, -1);
  void* c = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(c, a);
  // The list is empty after c, so this request reaches the pool, which refuses it.
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  ClearPoolFaults();

  // Beyond its depth the list gives entries back to the pool.
  void* d = ExAllocateFromNPagedLookasideList(&list);
  // d and e are new pool blocks, since the list is empty. Freeing c and d fills the list to its
  // depth of 2; e is one too many, counts as a free miss and goes back to the pool. The two cached
  // entries still count as blocks in use.
  void* e = ExAllocateFromNPagedLookasideList(&list);
  ExFreeToNPagedLookasideList(&list, c);
  ExFreeToNPagedLookasideList(&list, d);
  ExFreeToNPagedLookasideList(&list, e);
  EXPECT_EQ(list.FreeMisses, 1u);
  EXPECT_EQ(QueryPoolTag(tag).blocks_in_use, blocks + 2);
  // Deleting the list frees its cached entries, so the count returns to the snapshot.
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(QueryPoolTag(tag).blocks_in_use, blocks);
}

// Counts runs of the delete callback, which is a capture-free lambda and so can only reach a
// global.
int g_deleted = 0;

TEST_F(PoolTest, ObjectsLiveUntilTheLastReference) {
  g_deleted = 0;
  // The first access mask, 0x1, is what GENERIC_READ becomes for this type, as the granted access
  // below shows.
  OBJECT_TYPE type{"Test", 0x1, 0x2, 0x4, 0xF};
  PVOID body;
  // 24 is the body size; the callback runs once, when the last reference to the body is dropped.
  ASSERT_EQ(CreateObject(&type, 24, [](PVOID) { ++g_deleted; }, &body), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(InsertHandle(body, GENERIC_READ, &h), STATUS_SUCCESS);
  OBJECT_HANDLE_INFORMATION info;
  PVOID again;
  ASSERT_EQ(ObReferenceObjectByHandle(h, 0, &type, KernelMode, &again, &info), STATUS_SUCCESS);
  EXPECT_EQ(again, body);
  EXPECT_EQ(info.GrantedAccess, 0x1u);  // generic read mapped by the type
  EXPECT_EQ(ObjectTypeOf(body), &type);
  ObDereferenceObject(body);  // the creator's
  ZwClose(h);
  EXPECT_EQ(g_deleted, 0);
  // Dropping the lookup's reference, the last one held, returns 0 and runs the delete callback.
  EXPECT_EQ(ObDereferenceObject(again), 0);
  EXPECT_EQ(g_deleted, 1);
  int stray = 0;
  EXPECT_EQ(ObDereferenceObject(&stray), 0);  // reported, not a crash
  EXPECT_NE(TakeDebugOutput().find("is not an object"), std::string::npos);
}

TEST_F(PoolTest, ClientHandlesGoToTheResolver) {
  // Static so the capture-free resolver lambda can reach them.
  static ACCESS_MASK seen = 0;
  static int object = 0;
  SetUserHandleResolver([](HANDLE, ACCESS_MASK desired, POBJECT_TYPE, PVOID* out) {
    seen = desired;
    *out = &object;
    return STATUS_SUCCESS;
  });
  PVOID got;
  HANDLE client = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(ObReferenceObjectByHandle(client, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &got, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(got, &object);
  EXPECT_EQ(seen, EVENT_MODIFY_STATE);
  // The same handle from kernel mode still reaches the resolver, but with no access asked.
  ObReferenceObjectByHandle(client, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &got, nullptr);
  EXPECT_EQ(seen, 0u);  // kernel-mode callers are not access-checked
  SetUserHandleResolver(nullptr);
  // With no resolver installed, a user-mode handle is refused.
  EXPECT_EQ(ObReferenceObjectByHandle(client, 0, nullptr, UserMode, &got, nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace ktest
