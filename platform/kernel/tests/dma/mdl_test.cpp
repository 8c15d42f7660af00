// MDLs over host memory and over a client's memory: probe and lock, system addresses, and the bus
// reaching a client's pages after its request returned and after it died.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "dma_test_util.h"
#include "ryx/kernel/client.h"

namespace ryx::kernel::testing {
namespace {

// The child's read-write region is this many pages; one more page after it is made the guard page.
constexpr size_t kClientPages = 4;

// Byte i of the child's read-write region holds i*7+3, kept to its low eight bits. For example,
// Pattern(100) is 703 mod 256, which is 191. Tests compare bytes seen through MDLs or the bus
// against this.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// A forked process playing a client: four read-write pages with a pattern (then a guard page) and one
// read-only page.
// It waits until it is killed.
class ChildClient {
 public:
  // Two pipes: the child writes its two region addresses up to the parent, and the parent holds
  // the write end of `down` so that the child stays blocked on its read. If either pipe fails, the
  // constructor returns with pid_ at -1, so Ready() is false.
  ChildClient() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      // Lets another process ptrace-attach to the child. Linux checks cross-process memory access
      // like an attach, so this keeps Yama from refusing the host's reads and writes of the child.
      prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
      auto* rw = static_cast<uint8_t*>(
          mmap(nullptr, (kClientPages + 1) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      // Touching the fifth page faults, so a range that runs past the four pages ends in an access
      // violation rather than in other memory.
      mprotect(rw + kClientPages * 4096, 4096, PROT_NONE);  // a guard page after the buffer
      auto* ro = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      // The pattern is written before the addresses go up, so the parent sees the filled region as
      // soon as it has them.
      for (size_t i = 0; i < kClientPages * 4096; ++i) rw[i] = Pattern(i);
      const uint64_t addresses[2] = {reinterpret_cast<uint64_t>(rw), reinterpret_cast<uint64_t>(ro)};
      // A short write makes the child exit. The parent's read then comes back short, and Ready()
      // stays false.
      if (write(up[1], addresses, sizeof addresses) != sizeof addresses) _exit(1);
      char c;
      // Blocks until the parent writes or closes its end. A return of 0 (end of file) ends the
      // loop; -1, for example after a signal, tries again.
      while (read(down[0], &c, 1) < 0) {
      }
      // _exit keeps the forked copy from running the test framework's exit handlers and static
      // destructors.
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    // Holding the write end open is what keeps the child alive until Kill() or destruction.
    keep_ = down[1];
    uint64_t addresses[2] = {};
    // On a failed fork, pid_ is -1 and the read is skipped, so rw_ stays 0.
    if (pid_ > 0 && read(up[0], addresses, sizeof addresses) == sizeof addresses) {
      rw_ = addresses[0];
      ro_ = addresses[1];
    }
    close(up[0]);
    // The request names the child as a 64-bit client process. ScopedRequest uses it to make
    // user-mode probes resolve against the child's memory.
    process_ = std::make_shared<ClientProcess>(pid_, 64);
    request_.process = process_;
  }
  // Kills and reaps the child before closing the pipe end, so the child cannot see end of file and
  // exit on its own first.
  ~ChildClient() {
    Kill();
    if (keep_ >= 0) close(keep_);
  }
  bool Ready() const { return pid_ > 0 && rw_ != 0; }
  // Can be called more than once: after the first call pid_ is -1. waitpid reaps the child, so
  // tests see a client that has really ended.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint64_t rw() const { return rw_; }
  uint64_t ro() const { return ro_; }
  RequestContext* request() { return &request_; }
  const ClientProcess& process() const { return *process_; }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;
  uint64_t rw_ = 0;
  uint64_t ro_ = 0;
  std::shared_ptr<ClientProcess> process_;
  RequestContext request_;
};

// Records the DMA counters before each test. TearDown then fails any test that left MDLs, locked
// MDLs or bus pages behind.
class MdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = QueryDmaCounters();
    DEVICE_DESCRIPTION d = BoardDescription();
    adapter_ = IoGetDmaAdapter(nullptr, &d, nullptr);
    ASSERT_NE(adapter_, nullptr);
  }
  void TearDown() override {
    adapter_->DmaOperations->PutDmaAdapter(adapter_);
    const DmaCounters now = QueryDmaCounters();
    EXPECT_EQ(now.mdls, baseline_.mdls);
    EXPECT_EQ(now.locked_mdls, baseline_.locked_mdls);
    EXPECT_EQ(now.bus_pages, baseline_.bus_pages);
  }

  DmaCounters baseline_;
  PDMA_ADAPTER adapter_ = nullptr;
};

// Addresses from the child are valid only in the child; here they are passed on as plain values.
PVOID Ptr(uint64_t a) { return reinterpret_cast<PVOID>(a); }

// The MDL starts 100 bytes into the child's region and spans 8192 bytes, so it touches three
// pages: 3996, 4096 and 100 bytes. That gives the three elements checked below.
TEST_F(MdlTest, ClientPagesReachedAfterTheRequestUntilTheClientDies) {
  ChildClient child;
  ASSERT_TRUE(child.Ready());
  PMDL mdl = IoAllocateMdl(Ptr(child.rw() + 100), 2 * 4096, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  {
    // The request scope ends right after the probe. Everything after it shows that the locked
    // pages stay reachable once the client's request has returned.
    ScopedRequest in(child.request());
    ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
  }
  EXPECT_NE(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
  EXPECT_NE(mdl->Process, nullptr);
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
  ASSERT_EQ(seen.list->NumberOfElements, 3u);

  // The board reads and writes the client's pages, element by element, in one engine run; a plain
  // access and any other run are refused.
  constexpr uint64_t kRun = 0x5151;
  {
    bool ok = true;
    // Run 0 makes BusRead a plain host-bus access, which a client's page must refuse.
    BusRead(static_cast<uint64_t>(seen.list->Elements[0].Address.QuadPart), 4, &ok);
    EXPECT_FALSE(ok) << "a client's page outside a run";
  }
  // Starts at 100 because the MDL begins at that offset in the region. Each element then covers
  // the next consecutive bytes: for example element 0 covers offsets 100 to 4095, so its last byte
  // is Pattern(4095).
  size_t at = 100;
  for (ULONG i = 0; i < seen.list->NumberOfElements; ++i) {
    const SCATTER_GATHER_ELEMENT& e = seen.list->Elements[i];
    bool ok = false;
    auto bytes = BusRead(static_cast<uint64_t>(e.Address.QuadPart), e.Length, &ok, kRun);
    ASSERT_TRUE(ok) << "element " << i;
    EXPECT_EQ(bytes[0], Pattern(at));
    EXPECT_EQ(bytes[e.Length - 1], Pattern(at + e.Length - 1));
    at += e.Length;
  }
  // Element 1 is the whole second page of the region. So bus+8 lands at the region's address plus
  // 4104 in the child, which is where the read-back below looks.
  const uint64_t bus = static_cast<uint64_t>(seen.list->Elements[1].Address.QuadPart);
  const uint8_t stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(BusWrite(bus + 8, stamp, sizeof stamp, kRun));
  EXPECT_FALSE(BusWrite(bus + 8, stamp, sizeof stamp, kRun + 1)) << "another run";
  EXPECT_FALSE(HostBus()->Write(bus + 8, stamp, sizeof stamp));
  uint8_t back[8] = {};
  ASSERT_TRUE(child.process().ReadMemory(child.rw() + 4096 + 8, back, sizeof back));
  EXPECT_EQ(std::memcmp(back, stamp, sizeof stamp), 0);

  // Once the client is dead, even the run that worked before is refused in both directions.
  child.Kill();
  bool ok = true;
  BusRead(bus, 16, &ok, kRun);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(BusWrite(bus, stamp, sizeof stamp, kRun));

  // The list is still put back and the MDL unlocked after the client died, so the counters in
  // TearDown return to their baseline.
  PutList(adapter_, seen.list, FALSE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, ProbeOfClientPagesChecksTheirAccess) {
  ChildClient child;
  ASSERT_TRUE(child.Ready());
  struct Case {
    const char* what;
    uint64_t address;
    ULONG length;
    LOCK_OPERATION op;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"read-write pages for modify", child.rw(), kClientPages * 4096, IoModifyAccess, STATUS_SUCCESS},
      {"read-only page for read", child.ro() + 16, 64, IoReadAccess, STATUS_SUCCESS},
      {"read-only page for write", child.ro() + 16, 64, IoWriteAccess, STATUS_ACCESS_VIOLATION},
      {"read-only page for modify", child.ro(), 4096, IoModifyAccess, STATUS_ACCESS_VIOLATION},
      {"running past the mapping", child.rw() + 4096, kClientPages * 4096, IoReadAccess, STATUS_ACCESS_VIOLATION},
      {"page zero", 0x10, 16, IoReadAccess, STATUS_ACCESS_VIOLATION},
      {"kernel half", 0xFFFF800000001000ull, 16, IoReadAccess, STATUS_ACCESS_VIOLATION},
  };
  // One request scope covers every case, so each user-mode probe resolves against the child.
  ScopedRequest in(child.request());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PMDL mdl = IoAllocateMdl(Ptr(c.address), c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, c.op), c.status);
    // A failed probe must leave the MDL unlocked; only a successful one sets MDL_PAGES_LOCKED.
    EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.status == STATUS_SUCCESS);
    if (c.status == STATUS_SUCCESS) {
      // Probing an MDL that is already locked is refused, and the earlier lock stays in place
      // until MmUnlockPages.
      EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, c.op), STATUS_INVALID_PARAMETER);  // already locked
      MmUnlockPages(mdl);
    }
    IoFreeMdl(mdl);
  }
  // A client that has died has no pages to lock.
  child.Kill();
  // The request scope from above still names the now-dead child, so the probe finds no pages to
  // lock.
  PMDL mdl = IoAllocateMdl(Ptr(child.rw()), 16, FALSE, FALSE, nullptr);
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_ACCESS_VIOLATION);
  IoFreeMdl(mdl);
}

// However many of a client's buffers are locked at once (stream requests in flight), the host holds one
// descriptor for the client, not one each.
TEST_F(MdlTest, LockedBuffersOfAClientShareOneDescriptor) {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor appears in every count, so
  // differences between counts are still exact.
  auto descriptors = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
  };
  ChildClient child;
  ASSERT_TRUE(child.Ready());
  const int before = descriptors();
  std::vector<PMDL> locked;
  {
    ScopedRequest in(child.request());
    for (int i = 0; i < 64; ++i) {
      // Sixty-four 64-byte buffers, side by side, cover exactly the first page of the child's
      // region.
      PMDL mdl = IoAllocateMdl(Ptr(child.rw() + 64 * i), 64, FALSE, FALSE, nullptr);
      ASSERT_NE(mdl, nullptr);
      ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS) << i;
      locked.push_back(mdl);
    }
  }
  // Sixty-four locks add at most one host descriptor in all.
  EXPECT_LE(descriptors(), before + 1);
  for (PMDL mdl : locked) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  // Once the last lock is gone, the descriptor for the client is closed again.
  EXPECT_EQ(descriptors(), before);
}

TEST_F(MdlTest, UserProbeNeedsARequestAndRespectsA32BitClient) {
  Pages pages(1);
  PMDL mdl = IoAllocateMdl(pages.data(), 64, FALSE, FALSE, nullptr);
  // Without a request there is no client, so a user-mode probe fails even on this process's own
  // pages.
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_ACCESS_VIOLATION);  // no request
  // This process as its own client.
  RequestContext self;
  self.process = std::make_shared<ClientProcess>(getpid(), 64);
  {
    ScopedRequest in(&self);
    EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
    MmUnlockPages(mdl);
  }
  // A 32-bit client owns nothing at or above 4 GB.
  if (reinterpret_cast<uint64_t>(pages.data()) >= 0x100000000ull) {
    // The same process again, now declared 32-bit, so the page is outside what it can own.
    self.process = std::make_shared<ClientProcess>(getpid(), 32);
    ScopedRequest in(&self);
    EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_ACCESS_VIOLATION);
  }
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, KernelProbeChecksHostPages) {
  Pages open(3);
  Pages closed(1, PROT_NONE);
  Pages holed(3);
  munmap(holed.data() + 4096, 4096);
  struct Case {
    const char* what;
    void* va;
    ULONG length;
    NTSTATUS status;
  };
  // "open pages" ends exactly at the end of the third page (5 + 3*4096 - 5). "hole in the middle"
  // loses its second page to the munmap above.
  const Case cases[] = {
      {"open pages", open.data() + 5, 3 * 4096 - 5, STATUS_SUCCESS},
      {"no access", closed.data(), 16, STATUS_ACCESS_VIOLATION},
      {"hole in the middle", holed.data(), 3 * 4096, STATUS_ACCESS_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PMDL mdl = IoAllocateMdl(c.va, c.length, FALSE, FALSE, nullptr);
    // A kernel-mode probe needs no request and checks this process's own mappings.
    EXPECT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess), c.status);
    if (c.status == STATUS_SUCCESS) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
}

TEST_F(MdlTest, SystemAddressOfClientPagesIsACopyWrittenBackForWriteAccess) {
  ChildClient child;
  ASSERT_TRUE(child.Ready());
  ScopedRequest in(child.request());
  for (LOCK_OPERATION op : {IoReadAccess, IoModifyAccess}) {
    SCOPED_TRACE(op == IoReadAccess ? "read access" : "modify access");
    // Read access uses offsets 40 to 6183 and modify access uses 8232 to 14375. The ranges do not
    // overlap, so the second case never sees the first one's write.
    const uint64_t address = child.rw() + (op == IoReadAccess ? 0 : 8192) + 40;
    PMDL mdl = IoAllocateMdl(Ptr(address), 6144, FALSE, FALSE, nullptr);
    // Before locking there is no system address to hand out.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);  // not locked yet
    ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, op), STATUS_SUCCESS);
    auto* system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    // Asking again returns the same copy rather than a new one.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), system);
    const size_t first = address - child.rw();
    EXPECT_EQ(system[0], Pattern(first));
    EXPECT_EQ(system[6143], Pattern(first + 6143));
    // Changes only the host-side copy. The read-back after unlocking shows whether that change was
    // written back to the client.
    system[0] = static_cast<uint8_t>(~Pattern(first));
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    uint8_t now = 0;
    ASSERT_TRUE(child.process().ReadMemory(address, &now, 1));
    // Read access drops the change; modify access writes it back, so the client then holds the
    // inverted byte.
    EXPECT_EQ(now, op == IoReadAccess ? Pattern(first) : static_cast<uint8_t>(~Pattern(first)));
  }
}

TEST_F(MdlTest, HostMdlsNeedNoProbeForNonPagedMemory) {
  Pages pages(2);
  // 5000 bytes starting at offset 24 run from 24 to 5023, which crosses into the second page. That
  // is why the list below has two elements.
  PMDL mdl = IoAllocateMdl(pages.data() + 24, 5000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), pages.data() + 24);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), 24u);
  EXPECT_EQ(mdl->StartVa, pages.data());
  // Fills in the MDL's pages without a probe. The system address is then the caller's own address
  // and not a copy.
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pages.data() + 24);
  ListSeen seen;
  ASSERT_EQ(ListOf(adapter_, mdl, FALSE, &seen), STATUS_SUCCESS);
  EXPECT_EQ(seen.list->NumberOfElements, 2u);
  PutList(adapter_, seen.list, FALSE);
  IoFreeMdl(mdl);

  // A zero length is refused, and so is a range that would wrap past the top of the address space.
  EXPECT_EQ(IoAllocateMdl(pages.data(), 0, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(IoAllocateMdl(reinterpret_cast<PVOID>(~uintptr_t{0} - 10), 100, FALSE, FALSE, nullptr), nullptr);
  // Makes allocations tagged "Mdl " fail, so the next IoAllocateMdl returns null. ClearPoolFaults
  // lifts this again.
  FailPoolAllocations(PoolTag("Mdl "), 0, 1);
  EXPECT_EQ(IoAllocateMdl(pages.data(), 16, FALSE, FALSE, nullptr), nullptr);
  ClearPoolFaults();
  // A locked MDL that is freed is unlocked on the way.
  PMDL locked = IoAllocateMdl(pages.data(), 16, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(locked, KernelMode, IoReadAccess), STATUS_SUCCESS);
  // Frees the MDL while it is still locked. The lock counter checked in TearDown shows that the
  // free also unlocked it.
  IoFreeMdl(locked);
}

}  // namespace
}  // namespace ryx::kernel::testing
