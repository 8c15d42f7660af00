// The kernel layer against a device on its bus, through the PCI device interface alone: windows mapped in
// the kernel and into a client (with the fault switches of both), and the interrupt line.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "../base/fixture.h"
#include "nt/hal.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/faults.h"
#include "ryx/pci_device.h"
#include "ryx/wire.h"

namespace {

// The slot SetUp attaches the fake board at and TearDown detaches it from.
constexpr int kSlot = 6;
constexpr size_t kRegisterBytes = 0x2000;
constexpr size_t kWindowBytes = 0x10000;
constexpr uint64_t kWindowOffset = 0x4000;  // where BA1 starts in its memory object

// Two memory objects: the register window, and a larger object with BA1 at an offset.
class FakeDevice final : public ryx::PciDevice {
 public:
  // mem_fd_ is sized 0x4000 + 0x10000 = 0x14000 bytes, so mapping BA1 at offset 0x4000 stays
  // inside it; that offset is also a whole number of 4 KiB pages, as mmap requires.
  FakeDevice() {
    regs_fd_ = memfd_create("fake-regs", MFD_CLOEXEC);
    mem_fd_ = memfd_create("fake-mem", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(regs_fd_, kRegisterBytes), 0);
    EXPECT_EQ(ftruncate(mem_fd_, kWindowOffset + kWindowBytes), 0);
    regs_ = Map(regs_fd_, kRegisterBytes, 0);
    window_ = Map(mem_fd_, kWindowBytes, kWindowOffset);
  }
  ~FakeDevice() override {
    munmap(regs_, kRegisterBytes);
    munmap(window_, kWindowBytes);
    close(regs_fd_);
    close(mem_fd_);
  }

  // Index 0 is the register window in memory object 0 at offset 0; index 1 is BA1 in memory object
  // 1 at kWindowOffset; any other index returns a default Window.
  Window Bar(int index) const override {
    Window w;
    if (index == 0) w = {kRegisterBytes, regs_, 0, 0, true};
    if (index == 1) w = {kWindowBytes, window_, 1, kWindowOffset, false};
    return w;
  }
  // The order gives each descriptor its memory-object number in Bar, so regs_fd_ is 0 and mem_fd_
  // is 1.
  std::vector<int> MemoryObjects() const override { return {regs_fd_, mem_fd_}; }
  // The store queue a register view comes with; none once ports run out.
  int ClientPort(pid_t pid) override {
    ports_asked.push_back(pid);
    // Post-decrement: with ports_left at 1 one port is handed out, then -1. Any valid descriptor
    // serves as the port, so mem_fd_ is reused.
    return ports_left-- > 0 ? mem_fd_ : -1;
  }
  bool InterruptLine() const override { return line.load(); }
  ryx::WakeId InterruptWakeId() const override { return line_wake; }

  void Raise() {
    // The line is set before the wake, so a waiter woken by it already sees the line up.
    line = true;
    ryx::Clock::Get().Wake(line_wake);
  }

  std::atomic<bool> line{false};
  const ryx::WakeId line_wake = ryx::NewWakeId();
  std::vector<pid_t> ports_asked;
  // High enough that no test runs out unless it sets this to 0.
  int ports_left = 1000;

 private:
  // EXPECT is used instead of ASSERT because gtest's ASSERT can only return from void functions.
  static uint8_t* Map(int fd, size_t size, uint64_t offset) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<uint8_t*>(p);
  }
  int regs_fd_ = -1;
  int mem_fd_ = -1;
  uint8_t* regs_ = nullptr;
  uint8_t* window_ = nullptr;
};

class PciTest : public ktest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bus_ = ryx::kernel::AttachBoard(kSlot, &device_);
  }
  // Faults are cleared first so a limit or failure switch set by one test does not carry into the
  // next.
  void TearDown() override {
    ryx::kernel::ClearMappingFaults();
    ryx::kernel::DetachBoard(kSlot);
    KernelTest::TearDown();
  }
  static PHYSICAL_ADDRESS At(uint64_t physical) {
    PHYSICAL_ADDRESS a;
    a.QuadPart = static_cast<LONGLONG>(physical);
    return a;
  }

  // Declared before bus_, so the device exists when SetUp hands its address to AttachBoard.
  FakeDevice device_;
  ryx::kernel::BusBoard bus_;
};

TEST_F(PciTest, KernelMappingsOfTheWindowsAndTheirLimit) {
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba0_physical + 8), 4, MmNonCached), device_.Bar(0).mapping + 8);
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba1_physical), kWindowBytes, MmNonCached), device_.Bar(1).mapping);
  // BA1 plus 0x1000 with a full window length ends 0x1000 past the window, so it is refused.
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba1_physical + 0x1000), kWindowBytes, MmNonCached), nullptr);  // past the end
  // Starts exactly at the end of the register window.
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba0_physical + kRegisterBytes), 4, MmNonCached), nullptr);
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba0_physical), 0, MmNonCached), nullptr);

  // After this, requests over 0x8000 bytes fail and exactly 0x8000 still maps.
  ryx::kernel::LimitIoSpaceMappings(0x8000);
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba1_physical), kWindowBytes, MmNonCached), nullptr);
  EXPECT_EQ(MmMapIoSpace(At(bus_.ba1_physical), 0x8000, MmNonCached), device_.Bar(1).mapping);
  ryx::kernel::ClearMappingFaults();
  EXPECT_NE(MmMapIoSpace(At(bus_.ba1_physical), kWindowBytes, MmNonCached), nullptr);
}

// A client's view names the device, whether it is a register window, which memory object holds it and
// where; the client is handed every memory object, and with a register window its own port.
TEST_F(PciTest, ClientViewsNameTheMemoryObjectAndFailOnTheSwitch) {
  // Mirrors the map-view upcall body in the order the upcall reads it.
  struct Seen {
    uint64_t uid;
    uint32_t registers, which;
    uint64_t offset, length;
    size_t fds;
  };
  std::vector<Seen> seen;
  ryx::kernel::RequestContext context;
  context.process = std::make_shared<ryx::kernel::ClientProcess>(getpid(), 64);
  context.upcall = [&](ryx::wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
    ryx::kernel::UpcallResult r;
    EXPECT_EQ(kind, ryx::wire::Upcall::kMapView);
    ryx::wire::Reader in(body);
    Seen s{};
    s.uid = in.U64();
    s.registers = in.U32();
    s.which = in.U32();
    s.offset = in.U64();
    s.length = in.U64();
    s.fds = fds.size();
    seen.push_back(s);
    r.status = STATUS_SUCCESS;
    ryx::wire::Writer w;
    // Each view gets its own address: the first is 0x7f0000100000, the second 0x7f0000200000.
    w.U64(0x7f0000000000ull + 0x100000 * seen.size());
    r.body = w.Data();
    return r;
  };
  // Makes `context` current while the scope lasts, so the section calls below reach this upcall.
  ryx::kernel::ScopedRequest scope(&context);

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE section = nullptr;
  ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  auto map = [&](uint64_t physical, SIZE_T size) {
    PVOID base = nullptr;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(physical);
    SIZE_T view = size;
    return ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &offset, &view, ViewUnmap, 0,
                              PAGE_READWRITE);
  };

  // 0x1010 is rounded down to 0x1000, so the offset becomes 0x4000 + 0x1000 and the length grows
  // by 0x10 to 0x110.
  ASSERT_EQ(map(bus_.ba1_physical + 0x1010, 0x100), STATUS_SUCCESS);
  ASSERT_EQ(map(bus_.ba0_physical, kRegisterBytes), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uid, bus_.uid);
  EXPECT_EQ(seen[0].registers, 0u);
  EXPECT_EQ(seen[0].which, 1u);
  EXPECT_EQ(seen[0].offset, kWindowOffset + 0x1000);  // rounded down to the page
  EXPECT_EQ(seen[0].length, 0x110u);
  EXPECT_EQ(seen[0].fds, 2u);
  EXPECT_EQ(seen[1].registers, 1u);
  EXPECT_EQ(seen[1].which, 0u);
  EXPECT_EQ(seen[1].offset, 0u);
  // Two memory objects plus the client port from ClientPort.
  EXPECT_EQ(seen[1].fds, 3u);
  ASSERT_EQ(device_.ports_asked.size(), 1u);
  EXPECT_EQ(device_.ports_asked[0], getpid());

  // As traced below, one mapping passes, the next two fail and later ones pass again; only
  // successful mappings reach the upcall, which brings seen to 4.
  ryx::kernel::FailSectionMappings(1, 2);
  EXPECT_EQ(map(bus_.ba0_physical, 4), STATUS_SUCCESS);
  EXPECT_EQ(map(bus_.ba0_physical, 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(map(bus_.ba0_physical, 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(map(bus_.ba0_physical, 4), STATUS_SUCCESS);
  EXPECT_EQ(seen.size(), 4u);
  // No port for the client: no register view.
  device_.ports_left = 0;
  // ClientPort now returns -1, so the register view fails, while the BA1 view below needs no port.
  EXPECT_EQ(map(bus_.ba0_physical, 4), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(map(bus_.ba1_physical, 4), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
}

struct IsrState {
  FakeDevice* device;
  std::atomic<int> calls{0};
  ryx::WakeId done = ryx::NewWakeId();
};

BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* s = static_cast<IsrState*>(context);
  // A lowered line means the interrupt is not this device's, so FALSE is returned.
  if (!s->device->line.load()) return FALSE;
  // Lowering the line stops the level-sensitive interrupt from running the routine again.
  s->device->line = false;  // acknowledged
  ++s->calls;
  ryx::Clock::Get().Wake(s->done);
  return TRUE;
}

TEST_F(PciTest, TheLineRunsTheServiceRoutine) {
  IsrState state{&device_};
  PKINTERRUPT interrupt = nullptr;
  // No device sits on that vector, so the connection is refused.
  ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &state, nullptr, bus_.vector + 100, bus_.irql, bus_.irql,
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_INVALID_PARAMETER);  // nothing on that vector
  ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &state, nullptr, bus_.vector, bus_.irql, bus_.irql, LevelSensitive,
                               TRUE, 1, FALSE),
            STATUS_SUCCESS);
  for (int n = 1; n <= 2; ++n) {
    device_.Raise();
    // Waits until the count reaches n, so each raise is matched by exactly one call before the
    // next.
    EXPECT_TRUE(ryx::Clock::Get().Wait({state.done}, ryx::kForever, [&] { return state.calls.load() == n; }));
  }
  IoDisconnectInterrupt(interrupt);
  // Still 2 after disconnecting, so no extra run followed the last raise.
  EXPECT_EQ(state.calls.load(), 2);
}

}  // namespace
