// The driver interface class: the paths that need no board, then (with the in-process board host) the
// requests against a running driver.
#include "devlib/COrx2WinDriverInterface.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "ryx/clock.h"
#include "ryx/win32.h"

#include "ryx/boardhost/host.h"
// The driver's entry point; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

// Reaches the interface's protected state (device-info set, detail buffer, handle, open flag, board number),
// and counts or fails register reads.
class ProbeInterface : public COrx2WinDriverInterface {
 public:
  // Each accessor reports a protected member. A handle equal to INVALID_HANDLE_VALUE, or a null
  // detail buffer, means none is held.
  bool HasDeviceInfoSet() const { return device_info_ != INVALID_HANDLE_VALUE; }
  bool HasDetailBuffer() const { return detail_ != nullptr; }
  bool HasDevice() const { return device_ != INVALID_HANDLE_VALUE; }
  bool IsOpen() const { return open_; }
  uint16_t BoardNumber() const { return board_number_; }
  uint32_t BoardId() const { return board_id_; }
  uint8_t* Channel2() const { return channel2_; }

  // Counts every call, failed ones included. For fail_reads_of it reports through DisplayError,
  // with the same text the real read shows on failure, and returns false without sending a
  // request.
  bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                    uint32_t shift = 0xFFFFFFFF) override {
    ++reads;
    if (reg == fail_reads_of) {
      DisplayError("ReadRegister failed");
      return false;
    }
    return COrx2WinDriverInterface::ReadRegister(reg, value, mask, shift);
  }

  // Register reads made through this object since construction, or since a test last reset the
  // count.
  int reads = 0;
  // Matches no register by default, so no read fails until a test sets it.
  uint32_t fail_reads_of = 0xFFFFFFFF;
};

// A fresh folder for one test; the test fails when none can be made.
void MakeTempDir(std::string* dir) {
  // mkdtemp fills in the X characters in place, so the template must be a writable array. The
  // ASSERT returns only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  char tmpl[] = "/tmp/ryx-driverinterface-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
  *dir = tmpl;
}

// ---- Without a board: the board host socket leads nowhere, so any request would fail (and, with
// error display on, show a box).

class NoBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeTempDir(&dir_));
    // A socket path in the fresh folder that no host listens on.
    ryx::user::SetBoardHostSocket(dir_ + "/nobody.sock");
    // Captured boxes are recorded instead of shown, and tests collect them with TakeMessageBoxes.
    ryx::user::CaptureMessageBoxes(true);
    // Open fails, but it keeps the show-errors flag: every later message becomes visible.
    ASSERT_FALSE(probe_.Open(0, true, kDeviceTypeDefault));
    // The failed Open itself raises no box.
    ASSERT_TRUE(ryx::user::TakeMessageBoxes().empty());
  }
  // dir_ stays empty when no folder was made, so nothing is removed in that case.
  void TearDown() override {
    ryx::user::CaptureMessageBoxes(false);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  ProbeInterface probe_;
};

TEST_F(NoBoardTest, FailedOpenLeavesNothingBehind) {
  EXPECT_FALSE(probe_.IsOpen());
  EXPECT_FALSE(probe_.HasDeviceInfoSet());
  EXPECT_FALSE(probe_.HasDetailBuffer());
  EXPECT_FALSE(probe_.HasDevice());
  // Device type 3 is refused outright, as is the legacy type with no board present. Close on an
  // interface that never opened still returns true, and the default device type is 4.
  EXPECT_FALSE(probe_.Open(0, false, 3));  // not a device type
  EXPECT_FALSE(probe_.Open(0, false, kDeviceTypeLegacy));
  EXPECT_TRUE(probe_.Close());
  EXPECT_EQ(GetDefaultDeviceType(), 4u);
}

// A command number above 10 returns true without reaching the driver, so no box appears even
// though errors are shown and there is no board. A null command returns false.
TEST_F(NoBoardTest, AutoCirculateCommandAboveTenSendsNothing) {
  AutoCirculateCommand c;
  c.command = 11;
  EXPECT_TRUE(probe_.AutoCirculate(&c));
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
  EXPECT_FALSE(probe_.AutoCirculate(nullptr));
}

// The audio size must be a multiple of 4, and this is checked before the address. The address must
// be a multiple of 4 too, but only when there is audio. A block that passes both checks reaches
// the request, which fails here and shows the system error text in its box.
TEST_F(NoBoardTest, TransferChecksTheAudioBufferBeforeAnyRequest) {
  struct Case {
    uint32_t audio_size;
    uint64_t audio_buffer;
    const char* message;  // nullptr: passes the checks and reaches the (failing) request
  };
  const Case cases[] = {
      {6, 0x1000, "TransferAutoCirculate failed - audio buffer size not mod 4"},
      {6, 0x1002, "TransferAutoCirculate failed - audio buffer size not mod 4"},
      {8, 0x1002, "TransferAutoCirculate failed - audio buffer address not mod 4"},
      {0, 0x1002, nullptr},  // no audio: the address is not checked
      {8, 0x1000, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.audio_size);
    AutoCirculateTransfer block;
    block.audio_size = k.audio_size;
    block.audio_buffer = k.audio_buffer;
    std::array<uint8_t, kAutoCirculateTransferStatusSize> status{};
    AutoCirculateCommand c;
    c.command = kAutoCircTransfer;
    c.data = &block;
    c.transfer_status = status.data();
    // Standard output is captured to tell the two failure kinds apart: the failed request prints
    // its text, while the checks print nothing.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(probe_.AutoCirculate(&c));
    std::string out = testing::internal::GetCapturedStdout();
    auto boxes = ryx::user::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "COrx2WinDriverInterface");
    EXPECT_EQ(boxes[0].type, MB_ICONERROR);
    if (k.message) {
      EXPECT_EQ(boxes[0].text, k.message);
      EXPECT_EQ(out, "");
    } else {
      // The failed request reports the system text of the last error, also on standard output.
      EXPECT_EQ(out, "DmaTransfer failed: " + boxes[0].text + "\n");
    }
  }
}

// With the none bitfile type, the call returns true and makes no register read at all.
TEST_F(NoBoardTest, SwitchBitfileTypeZeroTouchesNoRegister) {
  probe_.reads = 0;
  EXPECT_TRUE(probe_.SwitchBitfile(0x10196500, kBitfileNone));
  EXPECT_EQ(probe_.reads, 0);
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(NoBoardTest, SubscriptionThatIsAlreadyInPlaceSendsNothing) {
  // Any non-null handle counts as already subscribed, and the call leaves it as it was.
  void* handle = reinterpret_cast<void*>(0x1234);
  EXPECT_TRUE(probe_.ConfigureSubscription(true, kIntOutputVertical, &handle));
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  void* none = nullptr;
  // Unsubscribing a null handle is likewise treated as already done.
  EXPECT_TRUE(probe_.ConfigureSubscription(false, kIntOutputVertical, &none));
  // A request would have read the driver version first (and failed with a box).
  EXPECT_EQ(probe_.reads, 0);
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

// DisplayError returns whether a box was shown. probe_ was opened with errors shown, while a fresh
// instance never set that flag and shows nothing.
TEST_F(NoBoardTest, DisplayErrorShowsOnlyWhenAsked) {
  EXPECT_TRUE(probe_.DisplayError("boom"));
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "COrx2WinDriverInterface");
  EXPECT_EQ(boxes[0].text, "boom");
  EXPECT_EQ(boxes[0].type, MB_ICONERROR);

  ProbeInterface quiet;
  EXPECT_FALSE(quiet.DisplayError("boom"));
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

class VirtualClockTest : public NoBoardTest {
 protected:
  // The virtual clock is installed after the base setup and its pump is started, so the waits and
  // sleeps below advance virtual time that can be compared exactly. Teardown stops the pump before
  // the base teardown.
  void SetUp() override {
    NoBoardTest::SetUp();
    ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
    ryx::Clock::Get().StartPump();
  }
  void TearDown() override {
    ryx::Clock::Get().StopPump();
    NoBoardTest::TearDown();
  }
};

TEST_F(VirtualClockTest, WaitWithoutSubscriptionSleepsTheTimeout) {
  // Without a subscription, each wait returns false after sleeping the whole timeout. This holds
  // alike for output vertical, the mask and query types, and numbers 13 and 16, and the wait count
  // stays 0.
  for (uint32_t type : {uint32_t{kIntOutputVertical}, uint32_t{kIntEnableMask}, uint32_t{kIntCountQuery}, 13u, 16u}) {
    SCOPED_TRACE(type);
    ryx::Time t0 = ryx::Now();
    EXPECT_FALSE(probe_.WaitForInterrupt(type, 42));
    EXPECT_EQ(ryx::Now() - t0, ryx::Milliseconds(42));
  }
  EXPECT_EQ(probe_.GetWaitCount(kIntOutputVertical), 0u);
}

TEST_F(VirtualClockTest, SleepReturnsTheTimeCutToSixteenBits) {
  ryx::Time t0 = ryx::Now();
  // The return value is cut to 16 bits: 70000 & 0xFFFF is 4464, while the virtual clock still
  // moves the full 70000 ms.
  EXPECT_EQ(probe_.Sleep(70000), 70000 & 0xFFFF);
  EXPECT_EQ(ryx::Now() - t0, ryx::Milliseconds(70000));
}

// ---- Against the in-process board host and the driver.

// A feature the driver does not have yet answers STATUS_NOT_IMPLEMENTED, and only that status skips: any
// other failure fails, so the test cannot pass by skipping once the feature is there.
#define SKIP_IF_NOT_IMPLEMENTED(call)                                                        \
  do {                                                                                       \
    const bool ok_ = (call);                                                                 \
    if (!ok_ && GetLastError() == ERROR_INVALID_FUNCTION &&                                  \
        RtlGetLastNtStatus() == STATUS_NOT_IMPLEMENTED) {                                    \
      GTEST_SKIP() << "the driver does not serve this request yet: " #call;                  \
    }                                                                                        \
    ASSERT_TRUE(ok_) << #call;                                                               \
  } while (0)

class BoardHostTest : public ::testing::Test {
 protected:
  // Starts a host on a fresh folder with the given number of boards, all with the same id, each
  // with its own serial, and with the virtual clock. The client library is then pointed at the
  // host's socket, and boxes are captured.
  void StartHost(size_t boards, uint32_t board_id = 0x10196500) {
    ASSERT_NO_FATAL_FAILURE(MakeTempDir(&dir_));
    ryx::boardhost::HostOptions options{
        .driver_entry = DriverEntry,
        .boards = std::vector<ryx::boardhost::BoardSpec>(boards, ryx::boardhost::BoardSpec{.board_id = board_id}),
        .socket_path = dir_ + "/s.sock",
        .data_folder = dir_,
        .registry_path = dir_ + "/registry.db",
        .virtual_clock = true,
    };
    // Serials are numbered from 1: RYX00001, RYX00002 and so on.
    for (size_t i = 0; i < boards; ++i) options.boards[i].serial = "RYX0000" + std::to_string(i + 1);
    host_ = std::make_unique<ryx::boardhost::Host>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    ryx::user::SetBoardHostSocket(host_->SocketPath());
    ryx::user::CaptureMessageBoxes(true);
  }
  void SetUp() override { StartHost(1); }
  // The client disconnects before the host stops. host_ may be null and dir_ empty when StartHost
  // failed early.
  void TearDown() override {
    ryx::user::CaptureMessageBoxes(false);
    ryx::user::Disconnect();
    if (host_) host_->Stop();
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::Host> host_;
};

// Open reads the board id and the memory layout that goes with it: 8 MiB frames, 16 of them,
// channel 2 starting at 32 MiB, 128 MiB in all, and an 8192-byte register space. Close gives back
// the device handle and the device-info set.
TEST_F(BoardHostTest, OpenReadsTheBoardIdAndItsMemoryLayout) {
  ProbeInterface d;
  ASSERT_TRUE(d.Open(0, true, kDeviceTypeDefault));
  EXPECT_TRUE(d.IsOpen());
  EXPECT_EQ(d.BoardId(), 0x10196500u);
  EXPECT_EQ(d.FrameSize(), 8u << 20);
  EXPECT_EQ(d.FrameCount(), 16u);
  EXPECT_EQ(d.Channel2Offset(), 32u << 20);
  EXPECT_EQ(d.MemorySize(), 128u << 20);
  EXPECT_EQ(d.RegisterSpaceSize(), 8192u);
  EXPECT_TRUE(d.Close());
  EXPECT_FALSE(d.HasDevice());
  EXPECT_FALSE(d.HasDeviceInfoSet());
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(BoardHostTest, OpenWhoseBoardIdReadFailsReportsNoOpenBoard) {
  ProbeInterface d;
  // The board id read fails, so Open must release everything it had acquired before that read.
  d.fail_reads_of = RegBoardID;
  EXPECT_FALSE(d.Open(0, false, kDeviceTypeDefault));
  EXPECT_FALSE(d.IsOpen());
  EXPECT_FALSE(d.HasDevice());
  EXPECT_FALSE(d.HasDeviceInfoSet());
  EXPECT_FALSE(d.HasDetailBuffer());
  d.fail_reads_of = 0xFFFFFFFF;
  EXPECT_TRUE(d.Open(0, false, kDeviceTypeDefault));  // nothing was left half-open
}

TEST_F(BoardHostTest, RegistersReadAndWriteAsFields) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, true, kDeviceTypeInterface4));
  uint32_t v = 0;
  ASSERT_TRUE(d.WriteRegister(RegMixerCoefficient, 0x12345678));
  ASSERT_TRUE(d.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x12345678u);
  // Mask 0xF0 with the default shift takes the shift from the mask: 0x78 & 0xF0 is 0x70, and
  // shifting right by 4 gives 7.
  ASSERT_TRUE(d.ReadRegister(RegMixerCoefficient, &v, 0xF0, 0xFFFFFFFF));
  EXPECT_EQ(v, 0x7u);
  // Writes only the bits under 0xF00: 0xA shifted by 8 replaces the 6 in 0x12345678, giving
  // 0x12345A78.
  ASSERT_TRUE(d.WriteRegister(RegMixerCoefficient, 0xA, 0xF00, 8));
  ASSERT_TRUE(d.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x12345A78u);
  ASSERT_TRUE(d.GetDriverVersion(&v));
  EXPECT_EQ(v, 0x2052u);
  // An unassigned virtual register fails, and the reader says so.
  EXPECT_FALSE(d.ReadRegister(10004, &v));
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "ReadRegister failed");
}

// Each interface has one view, so mapping again returns the same base. A frame address is the base
// plus the frame number times FrameSize, and only frames wholly inside the view are handed out;
// even 0xFFFFFFFF is refused.
TEST_F(BoardHostTest, FrameBufferViewIsMappedOnceAndAddressesStayInside) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(d.MapFrameBuffers());
  uint8_t* base = d.FrameBufferBase();
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(d.MapFrameBuffers());
  EXPECT_EQ(d.FrameBufferBase(), base);
  const uint32_t size = d.FrameBufferViewSize();
  EXPECT_GT(size, 0u);

  uint8_t* frame = nullptr;
  ASSERT_TRUE(d.GetFrameBufferAddress(1, 1, &frame));
  EXPECT_EQ(frame, base + d.FrameSize());
  const uint32_t frames_in_view = size / d.FrameSize();
  EXPECT_TRUE(d.GetFrameBufferAddress(1, frames_in_view - 1, &frame));
  EXPECT_FALSE(d.GetFrameBufferAddress(1, frames_in_view, &frame));
  EXPECT_FALSE(d.GetFrameBufferAddress(1, 0xFFFFFFFF, &frame));
  // A range must end at or before base + size: 4 bytes ending at the end fit, 5 do not, and a byte
  // before the base does not.
  EXPECT_TRUE(d.IsInFrameBufferView(base + size - 4, 4));
  EXPECT_FALSE(d.IsInFrameBufferView(base + size - 4, 5));
  EXPECT_FALSE(d.IsInFrameBufferView(base - 1, 1));

  ASSERT_TRUE(d.UnmapFrameBuffers());
  EXPECT_EQ(d.FrameBufferBase(), nullptr);
  EXPECT_FALSE(d.IsInFrameBufferView(base, 1));
}

// Whether this process has the page of p in its page table (bit 63 of its pagemap entry).
bool PagePresent(const void* p) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / 4096 * sizeof entry);
  const bool read = fd >= 0 && pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  if (fd >= 0) close(fd);
  return read && (entry >> 63) != 0;
}

// The frame buffer is mapped around every still-frame operation, and the first access to each page of a fresh
// mapping is slow on a virtualised host: an unmapped view is kept, and the next map of the window gets it
// back with its pages in place. Two views at once are still two, and unmapping one leaves the other.
TEST_F(BoardHostTest, AnUnmappedFrameBufferViewComesBackWithItsPages) {
  COrx2WinDriverInterface a, b;
  ASSERT_TRUE(a.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(b.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(a.MapFrameBuffers());
  uint8_t* base = a.FrameBufferBase();
  // Touching page 3 makes it present before the unmap.
  base[3 * 4096] = 0x5A;
  ASSERT_TRUE(a.UnmapFrameBuffers());
  ASSERT_TRUE(a.MapFrameBuffers());
  ASSERT_EQ(a.FrameBufferBase(), base);
  // The kept view comes back at the same address, with the touched page still present and its byte
  // intact.
  EXPECT_TRUE(PagePresent(base + 3 * 4096));
  EXPECT_EQ(base[3 * 4096], 0x5A);

  // A second interface gets its own view at another address, over the same memory.
  ASSERT_TRUE(b.MapFrameBuffers());
  uint8_t* other = b.FrameBufferBase();
  ASSERT_NE(other, base);
  EXPECT_EQ(other[3 * 4096], 0x5A);
  // Unmapping a leaves b's view working, and b's write shows in a's view once that view comes
  // back.
  ASSERT_TRUE(a.UnmapFrameBuffers());
  other[3 * 4096] = 0x33;
  ASSERT_TRUE(a.MapFrameBuffers());
  EXPECT_EQ(a.FrameBufferBase(), base);
  EXPECT_EQ(base[3 * 4096], 0x33);
  ASSERT_TRUE(b.UnmapFrameBuffers());
  ASSERT_TRUE(a.UnmapFrameBuffers());
}

TEST_F(BoardHostTest, MappedRegistersGoThroughTheAccessors) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  uint32_t v = 0;
  // The mapped accessors reach the same registers as the request path: the board id reads back,
  // and a mapped write is seen by ReadRegister.
  ASSERT_TRUE(d.ReadMappedRegister(RegBoardID, &v));
  EXPECT_EQ(v, 0x10196500u);
  ASSERT_TRUE(d.WriteMappedRegister(RegMixerCoefficient, 0x8000));
  ASSERT_TRUE(d.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x8000u);
  volatile uint32_t* p = nullptr;
  // Register 2047 is the last one inside the 8192-byte space (2048 four-byte registers), so 2048
  // is refused.
  EXPECT_TRUE(d.GetMappedRegisterAddress(2047, &p));
  EXPECT_FALSE(d.GetMappedRegisterAddress(2048, &p));
  ASSERT_TRUE(d.MapRegisters());  // already mapped: the same view
  EXPECT_TRUE(d.UnmapRegisters());
}

TEST_F(BoardHostTest, DmaMovesDataBothWaysAndBufferLocksAreRefused) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, true, kDeviceTypeDefault));
  std::vector<uint8_t> out(4096), in(4096, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  // The second argument picks the direction: false sends the pattern out, and true reads it back
  // into a zeroed buffer using the same frame and offset arguments.
  ASSERT_TRUE(d.DmaTransfer(kDmaEngineFirstFree, false, 2, out.data(), 0x100, 4096, true));
  ASSERT_TRUE(d.DmaTransfer(kDmaEngineFirstFree, true, 2, in.data(), 0x100, 4096, true));
  EXPECT_EQ(in, out);

  // What is written through the frame-buffer view is what the board's frame holds.
  uint8_t* frame = nullptr;
  // No MapFrameBuffers call comes before this, yet the address is handed out. Bytes written there
  // are what a DMA read of frame 3 returns.
  ASSERT_TRUE(d.GetFrameBufferAddress(1, 3, &frame));
  std::memset(frame, 0x5A, 64);
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(d.DmaTransfer(kDmaEngineFirstFree, true, 3, back.data(), 0, 64, true));
  EXPECT_EQ(back, std::vector<uint8_t>(64, 0x5A));

  // Drains any earlier boxes so that the count below sees only the lock's box.
  ryx::user::TakeMessageBoxes();
  EXPECT_FALSE(d.LockDmaBuffer(in.data(), 4096));  // engine 0 is refused by this driver
  EXPECT_EQ(d.LockedBufferCount(), 0u);
  auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The refused lock reports with the DMA failure text.
  EXPECT_EQ(boxes[0].text, "DmaTransfer failed");
}

TEST_F(BoardHostTest, SubscribedWaitSeesTheVerticalInterrupt) {
  ProbeInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  // The output runs 525 lines at 29.97 frames: a vertical interrupt per field.
  ASSERT_TRUE(d.WriteRegister(RegGlobalControl, kStandard525, kRegMaskVideoStandard, kRegShiftVideoStandard));
  ASSERT_TRUE(d.WriteRegister(RegGlobalControl, kFrameRate2997, kRegMaskFrameRate, kRegShiftFrameRate));
  // The interrupt is enabled on the board before the subscription. EventHandleSlot gives the
  // interface's own stored handle for that type, which the subscription then fills.
  ASSERT_TRUE(d.ConfigureInterrupt(true, kIntOutputVertical));
  void** slot = d.EventHandleSlot(kIntOutputVertical);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(d.ConfigureSubscription(true, kIntOutputVertical, slot));
  ASSERT_NE(*slot, nullptr);
  EXPECT_TRUE(d.WaitForInterrupt(kIntOutputVertical, 100));
  // GetWaitCount counts the successful waits made through this interface, while getInterruptCount
  // asks the driver, so the driver's count may be higher.
  EXPECT_EQ(d.GetWaitCount(kIntOutputVertical), 1u);
  uint32_t count = 0;
  ASSERT_TRUE(d.getInterruptCount(kIntOutputVertical, &count));
  EXPECT_GE(count, 1u);
  // The mask and query types have no handle slot.
  EXPECT_EQ(d.EventHandleSlot(kIntEnableMask), nullptr);
  EXPECT_EQ(d.EventHandleSlot(kIntCountQuery), nullptr);
  d.Close();
  EXPECT_EQ(*slot, nullptr);  // cancelled and closed
}

TEST_F(BoardHostTest, BitFileInformationRoundTripsThroughTheDriver) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  BitFileInfo info;
  info.stream_length = 123456;
  BitFileInfo::SetText(info.date, "2005/06/17");
  BitFileInfo::SetText(info.time, "10:11:12");
  BitFileInfo::SetText(info.design_name, "pemu2_top.ncd");
  ASSERT_TRUE(d.DriverSetBitFileInformation(info));
  BitFileInfo back;
  ASSERT_TRUE(d.DriverGetBitFileInformation(&back));
  EXPECT_EQ(back.stream_length, 123456u);
  EXPECT_EQ(BitFileInfo::Text(back.design_name), "pemu2_top.ncd");
  // The test never set version, yet it reads back as 3.
  EXPECT_EQ(back.version, 3u);
}

TEST_F(BoardHostTest, SwitchBitfileKeepsTheSavedRegisters) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(d.WriteRegister(RegMixerCoefficient, 0x4321));
  // The switch's result is not checked. Only the register written before it must read back
  // unchanged.
  d.SwitchBitfile(0x10196500, kBitfileType4);
  uint32_t v = 0;
  ASSERT_TRUE(d.ReadRegister(RegMixerCoefficient, &v));
  EXPECT_EQ(v, 0x4321u);
}

TEST_F(BoardHostTest, AutoCirculateCommandsReachTheChannel) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  AutoCirculateCommand c;
  // Initialises channel 0 with values 0 and 3. Status is then read into the same buffer each time:
  // byte 4 is 1 after init and 0 after release.
  c.command = kAutoCircInit;
  c.channel = 0;
  c.value1 = 0;
  c.value2 = 3;
  ASSERT_TRUE(d.AutoCirculate(&c));
  std::array<uint8_t, kAutoCirculateStatusSize> status{};
  c.command = kAutoCircGetStatus;
  c.data = status.data();
  ASSERT_TRUE(d.AutoCirculate(&c));
  EXPECT_EQ(status[4], 1);  // initialised
  c.command = kAutoCircRelease;
  ASSERT_TRUE(d.AutoCirculate(&c));
  c.command = kAutoCircGetStatus;
  ASSERT_TRUE(d.AutoCirculate(&c));
  EXPECT_EQ(status[4], 0);
}

class TwoBoardHostTest : public BoardHostTest {
 protected:
  void SetUp() override { StartHost(2); }
};

TEST_F(TwoBoardHostTest, OpenPastThePresentBoardsFailsAndKeepsNothing) {
  ProbeInterface d;
  // The host has boards 0 and 1, so board 2 fails, and neither failure leaves a device-info set or
  // a detail buffer behind.
  EXPECT_FALSE(d.Open(2, false, kDeviceTypeDefault));
  EXPECT_FALSE(d.IsOpen());
  EXPECT_FALSE(d.HasDeviceInfoSet());
  EXPECT_FALSE(d.HasDetailBuffer());
  // Another interface class has no boards at all.
  EXPECT_FALSE(d.Open(0, false, kDeviceTypeInterface8));
  EXPECT_FALSE(d.HasDeviceInfoSet());
}

TEST_F(TwoBoardHostTest, ReopenKeepsTheSameBoardAndClosesAnother) {
  ProbeInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(d.MapFrameBuffers());
  uint8_t* view = d.FrameBufferBase();
  const int reads = d.reads;
  // Reopening the same board with the same type makes no register read and keeps the mapped view.
  // Opening board 1 then closes board 0 and drops its view.
  EXPECT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  EXPECT_EQ(d.reads, reads);
  EXPECT_EQ(d.FrameBufferBase(), view);

  ASSERT_TRUE(d.Open(1, false, kDeviceTypeDefault));
  EXPECT_EQ(d.BoardNumber(), 1);
  EXPECT_EQ(d.FrameBufferBase(), nullptr);
}

// A board whose channels each have a window of their own in the frame-buffer view.
class SeparateWindowBoardTest : public BoardHostTest {
 protected:
  void SetUp() override { StartHost(1, 0x10113800); }
};

TEST_F(SeparateWindowBoardTest, ChannelWindowsDoNotMoveWithTheFrame) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, false, kDeviceTypeDefault));
  ASSERT_TRUE(d.MapFrameBuffers());
  uint8_t* base = d.FrameBufferBase();
  uint8_t* address = nullptr;
  // Channel 1 always gives the window's base, here for frame 5. Channel 2 gives the base plus 32
  // MiB for both frame 0 and frame 31, so the frame number does not move the address.
  ASSERT_TRUE(d.GetFrameBufferAddress(1, 5, &address));
  EXPECT_EQ(address, base);
  ASSERT_TRUE(d.GetFrameBufferAddress(2, 0, &address));
  EXPECT_EQ(address, base + (32u << 20));
  ASSERT_TRUE(d.GetFrameBufferAddress(2, 31, &address));
  EXPECT_EQ(address, base + (32u << 20));
}

// A client that declares itself 32-bit sends the 32-bit records; its buffers must lie below 4 GB.
class ThirtyTwoBitClientTest : public BoardHostTest {
 protected:
  void SetUp() override {
    // The width is declared before the host starts and restored only after teardown, so every
    // request of the test runs with the 32-bit records.
    ryx::user::DeclarePointerWidth(32);
    BoardHostTest::SetUp();
  }
  void TearDown() override {
    BoardHostTest::TearDown();
    ryx::user::DeclarePointerWidth(64);
  }
};

TEST_F(ThirtyTwoBitClientTest, OpenMapAndSubscribeWithTheNarrowRecords) {
  ProbeInterface d;
  ASSERT_TRUE(d.Open(0, true, kDeviceTypeDefault));
  EXPECT_EQ(d.BoardId(), 0x10196500u);
  ASSERT_TRUE(d.MapFrameBuffers());
  // The view lies below 4 GB, so a 32-bit record can name it.
  EXPECT_LT(reinterpret_cast<uintptr_t>(d.FrameBufferBase()), uintptr_t{1} << 32);
  EXPECT_GT(d.FrameBufferViewSize(), 0u);
  uint32_t v = 0;
  ASSERT_TRUE(d.ReadMappedRegister(RegBoardID, &v));
  EXPECT_EQ(v, 0x10196500u);

  void** slot = d.EventHandleSlot(kIntInput1Vertical);
  ASSERT_TRUE(d.ConfigureSubscription(true, kIntInput1Vertical, slot));
  EXPECT_NE(*slot, nullptr);
  ASSERT_TRUE(d.ConfigureSubscription(false, kIntInput1Vertical, slot));
  EXPECT_EQ(*slot, nullptr);
  // Seeded with 0xFFFF so the test can see that the call wrote a count.
  uint32_t count = 0xFFFF;
  EXPECT_TRUE(d.getInterruptCount(kIntOutputVertical, &count));
  EXPECT_NE(count, 0xFFFFu);
  EXPECT_TRUE(d.Close());
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(ThirtyTwoBitClientTest, DmaTakesBuffersBelowFourGigabytesOnly) {
  COrx2WinDriverInterface d;
  ASSERT_TRUE(d.Open(0, true, kDeviceTypeDefault));
  // A buffer the 32-bit record cannot name is refused rather than cut short.
  std::vector<uint8_t> high(4096);
  // Checked only when the vector happens to land above 4 GB, which depends on the allocator.
  if (reinterpret_cast<uintptr_t>(high.data()) > 0xFFFFFFFFu) {
    EXPECT_FALSE(d.DmaTransfer(kDmaEngineFirstFree, true, 1, high.data(), 0, 4096, true));
    auto boxes = ryx::user::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "DmaTransfer failed");
  }

  // MAP_32BIT asks Linux for an address in the low 2 GB. So both 4096-byte halves fit the 32-bit
  // records: the data is sent from the first and read into the second.
  void* low = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  auto* out = static_cast<uint8_t*>(low);
  uint8_t* in = out + 4096;
  for (int i = 0; i < 4096; ++i) out[i] = static_cast<uint8_t>(i ^ 0x3C);
  EXPECT_TRUE(d.DmaTransfer(kDmaEngineFirstFree, false, 1, out, 0, 4096, true));
  EXPECT_TRUE(d.DmaTransfer(kDmaEngineFirstFree, true, 1, in, 0, 4096, true));
  EXPECT_EQ(std::memcmp(in, out, 4096), 0);
  // Closed before the buffer is unmapped.
  d.Close();
  munmap(low, 8192);
}

}  // namespace
