// The real path across processes: a client process using the device access library, the board host with
// the boards' driver, and the simulated boards behind it.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "devlib/BoardTables.h"
#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "windriver/driver.h"
#include "start_probe.h"

namespace ryx::boardhost {
namespace {

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_host_.Ok()) << test_host_.Error(); }
  Host& host() { return test_host_.host(); }
  int InChild(const std::function<int()>& body) { return RunInChild(body); }

  TestHost test_host_{DriverEntry, {BoardSpec{0x10196500}, BoardSpec{0x10133900}}};
};

TEST_F(EndToEndTest, ClientProcessDrivesTwoBoards) {
  int code = InChild([] {
    COrx2WinDriverInterface a, b;
    if (!a.Open(0, false, 0) || !b.Open(1, false, 0)) return 1;
    uint32_t id_a = 0, id_b = 0;
    if (!a.ReadRegister(RegBoardID, &id_a) || !b.ReadRegister(RegBoardID, &id_b)) return 2;
    if (id_a != 0x10196500 || id_b != 0x10133900) return 3;
    // A field write: bits 12-15 of the flat matte register, aligned to the mask.
    if (!b.WriteRegister(RegFlatMattleValue, 0xFFFFFFFF) || !b.WriteRegister(RegFlatMattleValue, 3, 0xF000, 0xFFFFFFFF)) {
      return 4;
    }
    uint32_t version = 0;
    if (!b.GetDriverVersion(&version) || version != 0x2052) return 5;
    // Bytes written through the mapped frame buffer land in the board's frame 2.
    uint8_t* frame = nullptr;
    if (!b.MapFrameBuffers() || !b.GetFrameBufferAddress(1, 2, &frame) || !frame) return 6;
    for (int i = 0; i < 4096; ++i) frame[i] = static_cast<uint8_t>(i * 7);
    a.Close();
    b.Close();
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(host().Board(1).Read(RegFlatMattleValue), 0xFFFF3FFFu);
  EXPECT_EQ(host().Board(0).Read(RegFlatMattleValue), 0u);
  std::vector<uint8_t> bytes(4096);
  ASSERT_TRUE(host().Board(1).ReadFrameMemory(2ull * GetFrameSize(0x10133900), bytes.data(), bytes.size()));
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7)) << i;
}

namespace {
sigjmp_buf g_fault_return;
void ReturnFromFault(int) { siglongjmp(g_fault_return, 1); }

// Stores a byte at p; false when the store faults.
bool StoreFaults(volatile uint8_t* p, uint8_t value) {
  struct sigaction action {}, old_segv{}, old_bus{};
  action.sa_handler = ReturnFromFault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &old_segv);
  sigaction(SIGBUS, &action, &old_bus);
  // Volatile: set between sigsetjmp and the jump back, an optimiser may otherwise set it before the store.
  volatile bool faulted = true;
  if (sigsetjmp(g_fault_return, 1) == 0) {
    *p = value;
    faulted = false;
  }
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return faulted;
}
}  // namespace

// After UnmapFrameBuffers a pointer into the old view faults, as an unmapped view does, whether or not the
// client keeps the mapping for the next map; the next map works as before and shows what the board holds.
TEST_F(EndToEndTest, StaleFrameBufferPointerFaults) {
  int code = InChild([] {
    COrx2WinDriverInterface b;
    if (!b.Open(0, false, 0)) return 1;
    uint8_t* frame = nullptr;
    if (!b.MapFrameBuffers() || !b.GetFrameBufferAddress(1, 3, &frame) || !frame) return 2;
    frame[0] = 0x5A;
    if (!b.UnmapFrameBuffers()) return 3;
    if (!StoreFaults(frame, 0xA5)) return 4;
    uint8_t* again = nullptr;
    if (!b.MapFrameBuffers() || !b.GetFrameBufferAddress(1, 3, &again) || !again) return 5;
    if (again[0] != 0x5A || StoreFaults(again + 1, 0x3C)) return 6;
    b.Close();
    if (!StoreFaults(again, 0xA5)) return 7;
    return 0;
  });
  ASSERT_EQ(code, 0);
  uint8_t bytes[2] = {};
  ASSERT_TRUE(host().Board(0).ReadFrameMemory(3ull * GetFrameSize(0x10196500), bytes, sizeof bytes));
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(bytes[1], 0x3C);
}

TEST_F(EndToEndTest, SubscriberWakesOnVerticalInterrupts) {
  int code = InChild([] {
    COrx2WinDriverInterface d;
    if (!d.Open(0, false, 0)) return 1;
    // 1080i 59.94: a field every 16.68 ms.
    if (!d.WriteRegister(RegGlobalControl, 0, 0x380, 7) || !d.WriteRegister(RegGlobalControl, 4, 0x7, 0)) return 2;
    if (!d.ConfigureInterrupt(true, kIntOutputVertical)) return 3;
    // The library keeps the subscription in its own slot for the type, which WaitForInterrupt uses.
    void** slot = d.EventHandleSlot(kIntOutputVertical);
    if (!d.ConfigureSubscription(true, kIntOutputVertical, slot) || !*slot) return 4;
    Time t0 = Clock::Get().Now();
    for (int i = 0; i < 4; ++i) {
      if (!d.WaitForInterrupt(kIntOutputVertical, 42)) return 5;
    }
    if (Clock::Get().Now() - t0 > Milliseconds(4 * 42)) return 6;
    uint32_t count = 0;
    if (!d.getInterruptCount(kIntOutputVertical, &count) || count < 4) return 7;
    if (!d.ConfigureSubscription(false, kIntOutputVertical, slot) || *slot) return 8;
    d.Close();
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A client that declares itself 32-bit sends the 32-bit records; views come back below 4 GB.
TEST_F(EndToEndTest, ThirtyTwoBitClientMapsTheRegisterWindow) {
  int code = InChild([] {
    user::DeclarePointerWidth(32);
    COrx2WinDriverInterface d;
    if (!d.Open(1, false, 0)) return 1;
    uint8_t record[40] = {};
    MemoryMapRequest req;
    req.header.flags = kPropertyFlagGet;
    req.region = kRegionRegisters;
    if (!req.Build(record, RecordLayout::k32Bit)) return 2;
    HDEVINFO set = SetupDiGetClassDevsA(reinterpret_cast<const GUID*>(&kRyxCustomPropsSet), nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, reinterpret_cast<const GUID*>(&kRyxCustomPropsSet), 1, &data)) {
      return 3;
    }
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    std::vector<char> buf(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
    detail->cbSize = 5;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) return 4;
    HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_KS_PROPERTY, record, 40, record, 40, &n, nullptr) || n != 40) return 5;
    MemoryMapRequest reply;
    if (!MemoryMapRequest::Parse(record, RecordLayout::k32Bit, &reply)) return 6;
    if (reply.size != 8192 || reply.address == 0 || reply.address > 0xFFFFFFFFull) return 7;
    if (record[32] != kRegionRegisters) return 8;
    auto* regs = reinterpret_cast<volatile uint32_t*>(reply.address);
    if (RegRead32(regs + RegBoardID) != 0x10133900) return 9;
    CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ryx::boardhost

namespace ryx::boardhost {
namespace {

// The driver loads the shipped design at start and switches designs on request; the board model sees each load.
TEST(EndToEndBitfiles, StartLoadsTheDesignAndASwitchReplacesIt) {
  TestHost test_host(DriverEntry, {BoardSpec{0x10182800}}, true, InstallShippedBitfiles);
  ASSERT_TRUE(test_host.Ok()) << test_host.Error();
  sim::FpgaDesign design = test_host.host().Board(0).LoadedDesign();
  EXPECT_TRUE(design.configured);
  EXPECT_EQ(design.board_id, 0x10182800u);
  uint64_t loads = design.loads;
  int code = RunInChild([] {
    COrx2WinDriverInterface d;
    if (!d.Open(0, false, 0)) return 1;
    if (!d.SwitchBitfile(0x10182800, kBitfilePemuHsHD)) return 2;
    BitFileInfo info;
    if (!d.DriverGetBitFileInformation(&info)) return 3;
    if (info.bitfile_type != kBitfilePemuHsHD) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
  design = test_host.host().Board(0).LoadedDesign();
  EXPECT_EQ(design.type, static_cast<uint32_t>(kBitfilePemuHsHD));
  EXPECT_GT(design.loads, loads);
}

}  // namespace
}  // namespace ryx::boardhost

namespace ryx::boardhost {
namespace {

// After a failed start the removed board answers no more, and the board left is served as before.
void ExpectOnlyTheOtherBoardServed(Host& host, COrx2WinDriverInterface& removed, COrx2WinDriverInterface& other) {
  uint32_t v = 0;
  EXPECT_FALSE(removed.ReadRegister(RegBoardID, &v));
  host.Board(1).Write(RegMixerCoefficient, 0x1234);
  EXPECT_TRUE(other.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x1234u);
  std::vector<uint8_t> out(4096), in(4096);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 3);
  EXPECT_TRUE(other.DmaTransfer(kDmaEngineFirstFree, false, 1, out.data(), 0, 4096, true));
  EXPECT_TRUE(other.DmaTransfer(kDmaEngineFirstFree, true, 1, in.data(), 0, 4096, true));
  EXPECT_EQ(in, out);
  COrx2WinDriverInterface second;
  EXPECT_FALSE(second.Open(1, false, 0));  // one board is left to enumerate
}

// Whatever step of a restart fails, the board host removes the device as Plug and Play does: nothing the
// start acquired stays held, and the device with it is gone.
TEST(EndToEndStartFailure, FailedRestartLeavesNothingHeld) {
  struct Case {
    const char* name;
    probe::StartFault fault;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"register window", probe::StartFault::kRegisterWindow, STATUS_INSUFFICIENT_RESOURCES},
      {"frame buffer at 16 MB", probe::StartFault::kFrameBuffer, STATUS_UNSUCCESSFUL},
      {"DMA adapter 1", probe::StartFault::kAdapter1, STATUS_INSUFFICIENT_RESOURCES},
      {"DMA adapter 2", probe::StartFault::kAdapter2, STATUS_INSUFFICIENT_RESOURCES},
      {"descriptor page", probe::StartFault::kDescriptorPage, STATUS_INSUFFICIENT_RESOURCES},
      {"audio page", probe::StartFault::kAudioPage, STATUS_INSUFFICIENT_RESOURCES},
      {"interrupt", probe::StartFault::kInterrupt, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost test_host(DriverEntry, {BoardSpec{0x10196500}, BoardSpec{0x10196500}});
    ASSERT_TRUE(test_host.Ok()) << test_host.Error();
    Host& host = test_host.host();
    COrx2WinDriverInterface a, b;
    ASSERT_TRUE(a.Open(0, false, 0));
    ASSERT_TRUE(b.Open(1, false, 0));
    // A stop gives the hardware back; the device object stays for the next start.
    ASSERT_EQ(host.StopDevice(0), STATUS_SUCCESS);
    const probe::Held stopped = probe::Measure();
    probe::Inject(c.fault);
    EXPECT_EQ(host.StartDevice(0), c.status);
    probe::ClearFaults();
    const probe::Held after = probe::Measure();
    EXPECT_FALSE(probe::DeviceExists(0));
    EXPECT_EQ(after.device_objects + 1, stopped.device_objects);
    EXPECT_EQ(after.other_pool_blocks, stopped.other_pool_blocks);
    EXPECT_EQ(after.adapters, stopped.adapters);
    EXPECT_EQ(after.common_buffers, stopped.common_buffers);
    EXPECT_EQ(after.interrupts, stopped.interrupts);
    ExpectOnlyTheOtherBoardServed(host, a, b);
  }
}

// A board whose first start fails is removed at once; the host comes up with the others.
TEST(EndToEndStartFailure, BoardWhoseFirstStartFailsIsLeftOut) {
  probe::Inject(probe::StartFault::kAdapter2);  // the first board's second adapter
  TestHost test_host(DriverEntry, {BoardSpec{0x10196500}, BoardSpec{0x10196500}});
  probe::ClearFaults();
  ASSERT_TRUE(test_host.Ok()) << test_host.Error();
  Host& host = test_host.host();
  EXPECT_EQ(host.StartStatus(0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(host.StartStatus(1), STATUS_SUCCESS);
  EXPECT_FALSE(probe::DeviceExists(0));
  EXPECT_TRUE(probe::DeviceExists(1));
  const probe::Held held = probe::Measure();
  EXPECT_EQ(held.adapters, 2u);  // the other board's
  EXPECT_EQ(held.common_buffers, 208u + 283u + 71u);
  EXPECT_EQ(held.interrupts, 1u);
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, 0));  // the first present board is now the other one
  host.Board(1).Write(RegMixerCoefficient, 0x4321);
  uint32_t v = 0;
  EXPECT_TRUE(d.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x4321u);
}

}  // namespace
}  // namespace ryx::boardhost
