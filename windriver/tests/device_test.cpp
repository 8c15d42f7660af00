/*
 * Tests starting, stopping and powering a device over a simulated board, with the DMA, mapping and
 * thread faults the kernel layer can inject. The DeviceStart fixture attaches a board on the bus,
 * creates a device object, hands PnpStart a resource list built by hand, and checks what was
 * mapped, allocated and logged; ReleaseHardware must then give everything back. DevicePower and
 * PlaybackDelay reuse the shared DriverTest fixture and its register array to drive the power
 * callbacks and the delay arithmetic directly. The DriverThroughKernel tests instead load the
 * driver through the kernel layer and reach it only as a client would, by opening the device
 * interface and sending property requests.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "devlib/BitfileWriter.h"
#include "fixture.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "windriver/bitfile_loader.h"
#include "windriver/driver.h"
#include "windriver/driver_log.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

namespace {

// SetUp attaches and TearDown detaches at this same slot, so each test leaves the bus empty for
// the next.
constexpr int kBusIndex = 3;

// A device object over a simulated board placed on the bus, started by hand with a resource list.
class DeviceStart : public ::testing::Test {
 public:
  // Order matters: AttachBoard returns the physical window addresses, vector and IRQL that
  // StandardResources copies into the list, and ks.Context must hold the device before PnpStart,
  // which finds the device through it. Debug level 1 turns the trace on so tests can match its
  // messages, and the final take discards what setup printed.
  void SetUp() override {
    board = ryx::sim::Board::Create(ryx::sim::BoardConfig{});
    ASSERT_TRUE(board);
    bus = ryx::kernel::AttachBoard(kBusIndex, board.get());
    device = CreateDeviceObject(&ks);
    ks.Context = device;
    SetDebugLevel(1);
    ryx::kernel::TakeDebugOutput();
  }
  // Hardware is released before the object is destroyed, and DMA faults are cleared so a fault
  // injected by one test cannot reach the next.
  void TearDown() override {
    ReleaseHardware(device);
    DestroyDeviceObject(device);
    ryx::kernel::DetachBoard(kBusIndex);
    ryx::kernel::ClearDmaFaults();
    SetDebugLevel(0);
  }

  void AddMemory(ULONGLONG start, ULONG length) {
    // Appends to the one full descriptor list, so descriptors appear in call order; tests reset
    // the list before reusing it because nothing here removes an entry.
    auto& d = list.List[0].PartialResourceList.PartialDescriptors[list.List[0].PartialResourceList.Count++];
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Memory.Length = length;
  }
  // Shared interrupt at the IRQL the bus reported; affinity 1 is the mask for the first processor
  // only.
  void AddInterrupt(ULONG vector) {
    auto& d = list.List[0].PartialResourceList.PartialDescriptors[list.List[0].PartialResourceList.Count++];
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.u.Interrupt.Level = bus.irql;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = 1;
  }
  // The set a start needs: an 8 KB register window (0x2000), a frame-buffer window the size of the
  // board's BA1, and its interrupt.
  void StandardResources() {
    AddMemory(bus.ba0_physical, 0x2000);
    AddMemory(bus.ba1_physical, static_cast<ULONG>(board->Ba1Size()));
    AddInterrupt(bus.vector);
  }
  // One full descriptor list, passed both as the raw and as the translated resources.
  NTSTATUS Start() {
    list.Count = 1;
    return PnpStart(&ks, nullptr, &list, &list);
  }
  bool Logged(const std::string& text) { return log.find(text) != std::string::npos; }
  // A client's read of the board ID (property id 0).
  NTSTATUS ReadBoardId() {
    std::vector<uint8_t> rec(RegisterRequest::kSize);
    RegisterRequest r;
    r.header = PropertyHeader{kRyxCustomPropsSet, kPropRegister, kPropertyFlagGet};
    r.reg = RegBoardID;
    r.mask = r.shift = 0xFFFFFFFF;
    r.Build(rec);
    std::vector<uint8_t> out = rec;
    PropertyCall call;
    call.device = device;
    call.id = kPropRegister;
    call.property = rec;
    call.data = out;
    return ServeCustomGet(call);
  }
  // Replaces the buffer rather than appending, so Logged sees only what the latest step printed.
  void TakeLog() { log = ryx::kernel::TakeDebugOutput(); }

  std::unique_ptr<ryx::sim::Board> board;
  ryx::kernel::BusBoard bus;
  KSDEVICE ks{};
  COrx2Device* device = nullptr;
  CM_RESOURCE_LIST list{};
  std::string log;
};

// 0x10196500 is the board ID the default simulated board reports and 0x8000000 is its 128 MB BA1;
// no BA2 window is given, so its size stays 0.
TEST_F(DeviceStart, AcquiresAndGivesBackEverything) {
  StandardResources();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TakeLog();
  EXPECT_TRUE(Logged("COrx2Device: PnpStart (HD Driver) \r\n"));
  EXPECT_TRUE(Logged("Pemu BA1 Memory Found"));
  EXPECT_TRUE(Logged("Couldn't download bit file!\r\n"));  // no data folder with bit files: start goes on
  EXPECT_TRUE(Logged("PnpStart - boardID = 0x10196500\r\n"));
  EXPECT_TRUE(device->IsStarted());
  EXPECT_EQ(device->board_id, 0x10196500u);
  EXPECT_EQ(device->ba1.size, 0x8000000u);
  EXPECT_EQ(device->ba2.size, 0u);
  EXPECT_NE(device->interrupt, nullptr);
  EXPECT_NE(device->frame_buffer_base, nullptr);
  for (const CommonPage& p : device->descriptor_pages) ASSERT_NE(p.kernel, nullptr);
  for (const CommonPage& p : device->audio_playback_pages) ASSERT_NE(p.kernel, nullptr);
  EXPECT_EQ(board->Read(RegVidIntControl) & 0x1FF, 0x7u);  // output and both input verticals
  EXPECT_EQ(board->Read(RegDMAIntControl) & 0xF, 0xFu);

  // Releasing must undo every acquisition and disable the vertical interrupts; TearDown releases a
  // second time, so a release of a released device has to be harmless.
  ReleaseHardware(device);
  EXPECT_FALSE(device->IsStarted());
  EXPECT_EQ(device->interrupt, nullptr);
  EXPECT_EQ(device->adapter1, nullptr);
  EXPECT_EQ(device->audio_capture_pages[0].kernel, nullptr);
  EXPECT_EQ(board->Read(RegVidIntControl) & 0x1FF, 0u);
  EXPECT_EQ(device->board_id, 0x10196500u);  // kept
}

// Every frame-buffer window the family's boards have starts, the 16 MB one of the SD boards that show one
// frame at a time included; it is mapped whole.
TEST_F(DeviceStart, EveryFrameBufferWindowOfTheFamilyStarts) {
  // 16 MB, 64 MB and 128 MB windows; each must map whole, so the 16 MB fallback message must never
  // appear.
  for (ULONG size : {0x1000000u, 0x4000000u, 0x8000000u}) {  // the fixture's board has 128 MB
    SCOPED_TRACE(size);
    // Reset because AddMemory only appends; without it the second pass would carry the first
    // pass's descriptors.
    list = CM_RESOURCE_LIST{};
    AddMemory(bus.ba0_physical, 0x2000);
    AddMemory(bus.ba1_physical, size);
    AddInterrupt(bus.vector);
    // Drops the previous pass's output before the start whose messages are checked.
    TakeLog();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TakeLog();
    EXPECT_TRUE(Logged("BA1 Memory Found")) << log;
    EXPECT_FALSE(Logged("Trying 16 Meg")) << log;
    EXPECT_EQ(device->ba1.size, size);
    EXPECT_TRUE(device->IsStarted());
    ReleaseHardware(device);
  }
}

TEST_F(DeviceStart, FailureTable) {
  struct Case {
    const char* name;
    void (*resources)(DeviceStart&);
    NTSTATUS status;
    const char* message;
  };
  // A 32 MB window is none of the family's sizes and counts as missing; 0x1000 is not the board's
  // register window, so mapping BA0 fails; the high BA1 address cannot be mapped at full size nor
  // at 16 MB; and vector 0x4F is not the board's, so connecting fails.
  const Case cases[] = {
      {"frame-buffer window of 32 MB",
       [](DeviceStart& t) {
         t.AddMemory(t.bus.ba0_physical, 0x2000);
         t.AddMemory(t.bus.ba1_physical, 0x2000000);
         t.AddInterrupt(t.bus.vector);
       },
       STATUS_UNSUCCESSFUL, "Missing resource (memoryspace or interrupt) \r\n"},
      {"no interrupt",
       [](DeviceStart& t) {
         t.AddMemory(t.bus.ba0_physical, 0x2000);
         t.AddMemory(t.bus.ba1_physical, 0x8000000);
       },
       STATUS_UNSUCCESSFUL, "Missing resource (memoryspace or interrupt) \r\n"},
      {"nothing", [](DeviceStart&) {}, STATUS_UNSUCCESSFUL, "Missing resource (memoryspace or interrupt) \r\n"},
      {"register window not mappable",
       [](DeviceStart& t) {
         t.AddMemory(0x1000, 0x2000);
         t.AddMemory(t.bus.ba1_physical, 0x8000000);
         t.AddInterrupt(t.bus.vector);
       },
       STATUS_INSUFFICIENT_RESOURCES, "Failed to map BA0!\r\n"},
      {"frame buffer not mappable even at 16 MB",
       [](DeviceStart& t) {
         t.AddMemory(t.bus.ba0_physical, 0x2000);
         t.AddMemory(0x7000000000ull, 0x8000000);
         t.AddInterrupt(t.bus.vector);
       },
       STATUS_UNSUCCESSFUL, "Could not map 16 Meg!  Failed to map BA1!\r\n"},
      {"interrupt not connectable",
       [](DeviceStart& t) {
         t.AddMemory(t.bus.ba0_physical, 0x2000);
         t.AddMemory(t.bus.ba1_physical, 0x8000000);
         t.AddInterrupt(0x4F);
       },
       STATUS_INSUFFICIENT_RESOURCES, "PnpStart - Can't connect interrupt!\r\n"},
  };
  for (const Case& c : cases) {
    // Each after a start and a stop, so that nothing of the earlier start makes the device look started.
    list = CM_RESOURCE_LIST{};
    StandardResources();
    // A successful start and release before each case makes the failure checks show that a failed
    // start does not inherit the earlier start's state.
    ASSERT_EQ(Start(), STATUS_SUCCESS) << c.name;
    ReleaseHardware(device);
    list = CM_RESOURCE_LIST{};
    c.resources(*this);
    TakeLog();
    EXPECT_EQ(Start(), c.status) << c.name;
    TakeLog();
    EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << log;
    EXPECT_FALSE(device->IsStarted()) << c.name;
    // After a failed start, register reads are refused with STATUS_DEVICE_NOT_READY rather than
    // touching the board.
    EXPECT_EQ(ReadBoardId(), STATUS_DEVICE_NOT_READY) << c.name;
    // Whatever the failed start acquired before failing must be released: mapped registers, the
    // first DMA adapter and the interrupt all end null.
    ReleaseHardware(device);
    EXPECT_EQ(device->ba0.mapped, nullptr) << c.name;
    EXPECT_EQ(device->adapter1, nullptr) << c.name;
    EXPECT_EQ(device->interrupt, nullptr) << c.name;
  }
}

// No resource lists at all: the start fails without touching the device.
TEST_F(DeviceStart, MissingResourceListFails) {
  EXPECT_EQ(PnpStart(&ks, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceStart, FrameBufferFallsBackTo16MB) {
  // Caps every I/O-space mapping at 16 MB, so the full 128 MB BA1 fails and the 16 MB retry
  // succeeds. The cap is cleared before the assertion so a failed assertion, which returns at
  // once, cannot leave it in force for TearDown.
  ryx::kernel::LimitIoSpaceMappings(0x1000000);
  StandardResources();
  const NTSTATUS started = Start();
  ryx::kernel::ClearMappingFaults();
  ASSERT_EQ(started, STATUS_SUCCESS);
  TakeLog();
  EXPECT_EQ(device->ba1.size, 0x1000000u);
  EXPECT_TRUE(Logged("Failed to map full BA1_MEMORYSPACE!  Trying 16 Meg.\r\n"));
  EXPECT_TRUE(Logged("Mapped only 16 Meg BA1_MEMORYSPACE.  PIO access will be restricted.\r\n"));
}

TEST_F(DeviceStart, LaterResourceOfTheSameKindReplacesTheEarlier) {
  // PnpStart keeps the last memory descriptor it sees for a window, so this unmappable one is
  // overridden by the standard ones appended after it and the start succeeds.
  AddMemory(0x1000, 0x2000);  // not mappable, replaced below
  StandardResources();
  EXPECT_EQ(Start(), STATUS_SUCCESS);
}

TEST_F(DeviceStart, MissingDmaResourcesFailTheStart) {
  StandardResources();
  // A failed second adapter leaves the first one held until ReleaseHardware, and the device is not
  // marked started.
  ryx::kernel::FailDmaAdapters(1, 1);  // the second adapter
  EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(device->adapter1, nullptr);
  EXPECT_FALSE(device->IsStarted());
  ReleaseHardware(device);
  ryx::kernel::ClearDmaFaults();

  // Descriptor page 207 is still allocated when the failure hits, so descriptor pages are taken
  // before the audio capture pages; after release the counters show no common buffer and no
  // adapter left over.
  ryx::kernel::FailCommonBuffers(300, 1);  // among the audio capture pages
  EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(device->descriptor_pages[207].kernel, nullptr);
  EXPECT_FALSE(device->IsStarted());
  ReleaseHardware(device);
  EXPECT_EQ(device->descriptor_pages[0].kernel, nullptr);
  EXPECT_EQ(ryx::kernel::QueryDmaCounters().common_buffers, 0u);
  EXPECT_EQ(ryx::kernel::QueryDmaCounters().adapters, 0u);
}

TEST_F(DeviceStart, StartEmptiesTheSubscriptions) {
  StandardResources();
  ClientEvents events;
  events.Add(0, 0x40);
  ULONG count = 0;
  // The subscription exists before the start, and the start leaves none for client 0.
  ASSERT_EQ(SubscribeEvent(device, 0x40, 0, &count, 0), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(SubscriptionCount(device, 0), 0u);
}

// ---- power and the busy rule

class DevicePower : public DriverTest {
 protected:
  // The power callbacks find the device through ks.Context, so it must point at the fixture's
  // device.
  void SetUp() override {
    DriverTest::SetUp();
    ks.Context = device;
  }
  KSDEVICE ks{};
};

// While any one pin exists, a query stop is refused, and of the power queries only the move from
// D0 to D3 for sleep is refused; returning to D0, or going to D3 from D2, is allowed. With every
// slot empty again the sleep query succeeds.
TEST_F(DevicePower, BusyWhileAnyPinExists) {
  EXPECT_EQ(PnpQueryStop(&ks, nullptr), STATUS_SUCCESS);
  int pin;
  PVOID* slots[] = {&device->video_capture_pin,     &device->video_render_pin,
                    &device->audio_capture_pins[0], &device->audio_capture_pins[2],
                    &device->audio_playback_pins[0], &device->audio_playback_pins[1]};
  // Any non-null address marks a pin present; each slot is cleared again so only one pin exists at
  // a time.
  for (PVOID* slot : slots) {
    *slot = &pin;
    EXPECT_EQ(PnpQueryStop(&ks, nullptr), STATUS_DEVICE_BUSY);
    EXPECT_EQ(PnpQueryPower(&ks, nullptr, PowerDeviceD3, PowerDeviceD0, PowerSystemSleeping3, PowerSystemWorking,
                            PowerActionSleep),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(PnpQueryPower(&ks, nullptr, PowerDeviceD0, PowerDeviceD3, PowerSystemWorking, PowerSystemSleeping3,
                            PowerActionNone),
              STATUS_SUCCESS);
    EXPECT_EQ(PnpQueryPower(&ks, nullptr, PowerDeviceD3, PowerDeviceD2, PowerSystemSleeping3, PowerSystemWorking,
                            PowerActionSleep),
              STATUS_SUCCESS);
    *slot = nullptr;
  }
  EXPECT_EQ(PnpQueryPower(&ks, nullptr, PowerDeviceD3, PowerDeviceD0, PowerSystemSleeping3, PowerSystemWorking,
                          PowerActionSleep),
            STATUS_SUCCESS);
}

// Going to D3 records the state and clears the low nine bits of the vertical interrupt control.
TEST_F(DevicePower, LeavingAndFailingToReturnToD0) {
  regs[RegVidIntControl] = 0x7;
  PnpSetPower(&ks, nullptr, PowerDeviceD3, PowerDeviceD0);
  EXPECT_EQ(device->power_state, static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(regs[RegVidIntControl] & 0x1FF, 0u);
  regs[RegDMAControl] = 0x4000000;
  regs[RegStatus] = 0x80000000;
  // Even with these bits set in the DMA control and status registers, the interrupt routine claims
  // nothing while the device is in D3.
  EXPECT_FALSE(InterruptService(nullptr, device));

  // The bit file cannot be loaded (no data folder here): the board stays out of D0.
  PnpSetPower(&ks, nullptr, PowerDeviceD0, PowerDeviceD3);
  EXPECT_EQ(device->power_state, static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(regs[RegVidIntControl] & 0x1FF, 0u);
  EXPECT_EQ(RegisterGet(0).status, STATUS_DEVICE_NOT_READY);

  // Going to D2 needs no design load, so the state is recorded.
  PnpSetPower(&ks, nullptr, PowerDeviceD2, PowerDeviceD3);
  EXPECT_EQ(device->power_state, static_cast<ULONG>(PowerDeviceD2));
}

// ---- playback delay

using PlaybackDelay = DriverTest;

// With 33 ms frames the result keeps frames times 33 minus the remainder equal to the request,
// with at least one frame: 48 gives 2 frames, 66 ms, less 18; 33 gives 2 frames less 33; 1000
// gives 31 frames, 1023 ms, less 23; and -80 gives 1 frame less 113.
TEST_F(PlaybackDelay, WholeFramesAndRemainder) {
  struct Case {
    LONG requested, frames, remainder;
  };
  for (Case c : {Case{48, 2, 18}, Case{0, 1, 33}, Case{-80, 1, 113}, Case{33, 2, 33}, Case{1000, 31, 23}}) {
    device->requested_playback_delay = c.requested;
    ApplyPlaybackDelay(device, 33);
    EXPECT_EQ(device->playback_delay_frames, c.frames) << c.requested;
    EXPECT_EQ(device->audio_playback_delay, c.remainder) << c.requested;
    EXPECT_EQ(device->applied_playback_delay, c.requested);
  }
}

// With register 0 at zero there is no frame rate, so the DPC applies nothing and
// applied_playback_delay stays 0.
TEST_F(PlaybackDelay, NoFrameRateChangesNothing) {
  regs[0] = 0;
  device->requested_playback_delay = 48;
  PlaybackDelayDpc(nullptr, device, nullptr, nullptr);
  EXPECT_EQ(device->playback_delay_frames, 2);
  EXPECT_EQ(device->audio_playback_delay, 18);
  EXPECT_EQ(device->applied_playback_delay, 0);
}

TEST_F(PlaybackDelay, RewriteRestartsTheWait) {
  regs[0] = 3;  // 29.97: 33 ms frames
  // Runs any timer already due so that the counts below cover only the delay writes.
  ryx::kernel::RunExpiredTimers();
  EXPECT_EQ(RegisterSet(kRegRelativeVideoPlaybackDelay, 10).status, STATUS_SUCCESS);
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(500));
  EXPECT_EQ(RegisterSet(kRegRelativeVideoPlaybackDelay, 48).status, STATUS_SUCCESS);
  // The second write restarts the wait: nothing expires 0.9 s after it, and exactly one timer
  // expires by 1.3 s after it; its DPC then applies 48 as 2 frames and 18 ms.
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(900));
  EXPECT_EQ(ryx::kernel::RunExpiredTimers(), 0u);  // 1.4 s after the first write, 0.9 s after the second
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(400));
  EXPECT_EQ(ryx::kernel::RunExpiredTimers(), 1u);
  EXPECT_EQ(ryx::kernel::RunPendingDpcs(), 1u);
  EXPECT_EQ(device->applied_playback_delay, 48);
  EXPECT_EQ(device->playback_delay_frames, 2);
  EXPECT_EQ(device->audio_playback_delay, 18);
}

// ---- entry, descriptors and the whole path through the kernel layer

TEST(DriverDescriptor, PropertyTableMatchesTheSet) {
  // Capture and render share one automation table, and the custom property set lists the entries
  // of kCustomProperties in the same order with the same minimum input and output sizes and both
  // handlers.
  const KSFILTER_DESCRIPTOR* capture = GetVideoCaptureFilterDescriptor();
  const KSFILTER_DESCRIPTOR* render = GetVideoRenderFilterDescriptor();
  ASSERT_EQ(capture->AutomationTable, render->AutomationTable);
  ASSERT_GE(capture->CategoriesCount, 3u);
  EXPECT_EQ(capture->Categories[0], KSCATEGORY_VIDEO_GUID);
  EXPECT_EQ(capture->Categories[1], KSCATEGORY_CAPTURE_GUID);
  EXPECT_EQ(capture->Categories[2], kRyxCustomPropsGuid);

  const KSPROPERTY_SET& set = capture->AutomationTable->PropertySets[0];
  EXPECT_EQ(*set.Set, kRyxCustomPropsGuid);
  ASSERT_EQ(set.PropertiesCount, std::size(kCustomProperties));
  for (size_t i = 0; i < std::size(kCustomProperties); ++i) {
    EXPECT_EQ(set.PropertyItem[i].PropertyId, kCustomProperties[i].id);
    EXPECT_EQ(set.PropertyItem[i].MinProperty, kCustomProperties[i].min_in) << kCustomProperties[i].name;
    EXPECT_EQ(set.PropertyItem[i].MinData, kCustomProperties[i].min_out) << kCustomProperties[i].name;
    EXPECT_NE(set.PropertyItem[i].GetPropertyHandler, nullptr);
    EXPECT_NE(set.PropertyItem[i].SetPropertyHandler, nullptr);
  }
}

// The board goes on bus index 6, and the driver loads, adds and starts the device through the
// kernel layer, which must then expose exactly one custom-property interface.
TEST(DriverThroughKernel, OpenAndReadTheBoardId) {
  auto board = ryx::sim::Board::Create(ryx::sim::BoardConfig{});
  ASSERT_TRUE(board);
  ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(6, board.get());
  ASSERT_EQ(ryx::kernel::LoadDriver(DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::StartDevice(6), STATUS_SUCCESS);

  auto paths = ryx::kernel::EnumerateDeviceInterfaces(kRyxCustomPropsGuid);
  ASSERT_EQ(paths.size(), 1u);
  ryx::kernel::ClientProcess process(getpid(), 32);
  ClientScope client(getpid(), 32);
  uint64_t file = 0;
  ASSERT_EQ(ryx::kernel::OpenFile(paths[0], process, &file), STATUS_SUCCESS);

  // The request is built and answered in the 32-bit record layout, 40 bytes; information reports
  // all 40 bytes written back and the parsed value is the simulated board's ID.
  std::vector<uint8_t> rec(40);
  RegisterRequest req;
  req.header.flags = kPropertyFlagGet;
  req.reg = RegBoardID;
  req.Build(rec);
  std::vector<uint8_t> out = rec;
  uint64_t information = 0;
  EXPECT_EQ(ryx::kernel::DeviceControl(process, file, IOCTL_KS_PROPERTY, rec, &out, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 40u);
  RegisterRequest answer;
  ASSERT_TRUE(RegisterRequest::Parse(out, RecordLayout::k32Bit, &answer));
  EXPECT_EQ(answer.value, 0x10196500u);

  // A 32-bit caller's subscription record of the wrong length reaches the handler and is refused there.
  std::vector<uint8_t> sub(44);
  PropertyHeader{kRyxCustomPropsSet, kPropSubscribeByHandle, kPropertyFlagGet}.Build(sub);
  out.assign(44, 0);
  EXPECT_EQ(ryx::kernel::DeviceControl(process, file, IOCTL_KS_PROPERTY, sub, &out, &information),
            STATUS_NOT_SUPPORTED);

  // Close the file before unloading the driver, and unload before detaching the board it runs on.
  EXPECT_EQ(ryx::kernel::CloseFile(process, file), STATUS_SUCCESS);
  ryx::kernel::UnloadDriver();
  ryx::kernel::DetachBoard(6);
}

// A return to full power whose FPGA load fails leaves the device out of D0, for the system as for the
// driver: every later request for D0 loads the design again, and only a load that succeeds starts and
// initialises the board.
TEST(DriverThroughKernel, FailedReturnToFullPowerIsTriedAgain) {
  // A private data folder holds the startup design under drivers/, named for this board ID, so the
  // first start can load it.
  char tmpl[] = "/tmp/ryx-power-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  ASSERT_TRUE(ryx::kernel::SetKernelDataFolder(folder));
  constexpr ULONG kId = 0x10184500;
  const std::string design = folder + "/drivers/" + StartupBitfileName(kId);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(BuildBitfile({"zlh_sd_top.ncd", "ryxsim", "2005/06/17", "12:00:00"},
                           ryx::sim::BuildConfigStream(kId, 5, 4096), &bytes));
  // Writes the design file; called before the start and again once the failed returns to D0 have
  // been checked.
  auto install = [&] {
    std::ofstream(design, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
  };
  install();
  ryx::sim::BoardConfig config;
  config.board_id = kId;
  auto board = ryx::sim::Board::Create(config);
  ASSERT_TRUE(board);
  const int index = 5;
  ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(index, board.get());
  ASSERT_EQ(ryx::kernel::LoadDriver(DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::StartDevice(index), STATUS_SUCCESS);
  COrx2Device* d = DeviceFromKsDevice(ryx::kernel::KsDeviceOf(index));
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->IsStarted());
  // Loads so far, so the checks below count only the loads the power changes cause.
  const uint64_t loads = board->LoadedDesign().loads;

  EXPECT_EQ(ryx::kernel::SetPowerDevice(index, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(board->Read(RegVidIntControl) & 0x1FF, 0u);
  // With the design removed, each request for D0 fails; both attempts leave the kernel and the
  // driver in D3, the device not started, the verticals off and the load count unchanged.
  std::filesystem::remove(design);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(ryx::kernel::SetPowerDevice(index, PowerDeviceD0), STATUS_UNSUCCESSFUL) << attempt;
    EXPECT_EQ(ryx::kernel::KsDeviceOf(index)->DevicePowerState, PowerDeviceD3) << attempt;
    EXPECT_EQ(d->power_state, static_cast<ULONG>(PowerDeviceD3)) << attempt;
    EXPECT_FALSE(d->IsStarted()) << attempt;
    EXPECT_EQ(board->Read(RegVidIntControl) & 0x1FF, 0u) << attempt;  // not initialised
  }
  EXPECT_EQ(board->LoadedDesign().loads, loads);

  // With the design back, the next request for D0 loads it once, starts the device and turns the
  // three verticals on again.
  install();
  EXPECT_EQ(ryx::kernel::SetPowerDevice(index, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(ryx::kernel::KsDeviceOf(index)->DevicePowerState, PowerDeviceD0);
  EXPECT_TRUE(d->IsStarted());
  EXPECT_EQ(board->LoadedDesign().loads, loads + 1);
  EXPECT_EQ(board->Read(RegVidIntControl) & 0x7, 0x7u);  // initialised: the verticals are on again

  ryx::kernel::UnloadDriver();
  ryx::kernel::DetachBoard(index);
  ryx::kernel::SetKernelDataFolder("");
  std::filesystem::remove_all(folder);
}

}  // namespace
