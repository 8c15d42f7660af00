// The board host at its limits, through the real path (the device access library and the media framework
// over the socket, the host in this process on the virtual clock): memory that runs out inside it refuses
// the request that needed it and nothing else, and a host with no descriptor left refuses what needs one,
// at once and in words, while the connections it has and everything held through them stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/ksrecords.h"
#include "ryx/media/framework.h"
#include "ryx/win32.h"
#include "dma_in_use.h"
#include "memory_limit.h"
#include "windriver/driver.h"

namespace ryx::boardhost {
namespace {

constexpr uint32_t kBoard = 0x10196500;
constexpr uint32_t kFormat625 = 33;
constexpr ULONG kCaptureRange625 = 4;  // UYVY 720x576 at 25 frames a second
constexpr uint32_t kOutputVertical = 0;

BoardSpec Board625() {
  BoardSpec b{kBoard};
  b.input1_format = kFormat625;
  return b;
}

HANDLE OpenControl() {
  GUID guid;
  guid.Data1 = kRyxCustomPropsSet.data1;
  guid.Data2 = kRyxCustomPropsSet.data2;
  guid.Data3 = kRyxCustomPropsSet.data3;
  std::memcpy(guid.Data4, kRyxCustomPropsSet.data4.data(), 8);
  return OpenDeviceInterface(guid);
}

// Property 11: `event` subscribed to interrupts of `type` (GET) or cancelled (SET), as the library sends it
// with an event made beforehand (this process's table may be full).
bool Subscription(HANDLE device, HANDLE event, uint32_t type, bool subscribe) {
  SubscriptionRequest r;
  r.header = PropertyHeader{kRyxCustomPropsSet, kPropSubscribeByHandle, subscribe ? kPropertyFlagGet : kPropertyFlagSet};
  r.reference = static_cast<uint64_t>(reinterpret_cast<intptr_t>(event));
  r.type = type;
  uint8_t record[40] = {};
  if (!r.Build(record, RecordLayout::k64Bit)) return false;
  DWORD n = 0;
  return DeviceIoControl(device, IOCTL_KS_PROPERTY, record, sizeof record, record, sizeof record, &n, nullptr);
}

// While it lives, this process (and so the host in it) has no descriptor left: its soft limit a little
// above the highest in use and every one below taken.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &was_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    rlimit tight = was_;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 16;
    setrlimit(RLIMIT_NOFILE, &tight);
    TakeWhatCameFree();
  }
  // What the host let go of meanwhile (a client's pidfd whose last locked buffer went) is taken too.
  void TakeWhatCameFree() {
    for (int fd; (fd = dup(2)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() { Free(); }
  // Gives them back; a forked child does so for itself first.
  void Free() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &was_);
  }

 private:
  rlimit was_{};
  std::vector<int> taken_;
};

// A video capture through the media framework: its pin running with every buffer handed to it.
struct Capture {
  std::unique_ptr<media::Filter> filter;
  std::unique_ptr<media::Pin> pin;

  // The pin made, in STOP, with its buffers.
  bool Open() {
    auto entries = media::EnumerateFilters(KSCATEGORY_CAPTURE);
    if (entries.empty()) return false;
    filter = media::Filter::Open(entries[0].path);
    std::vector<media::PinInfo> pins;
    if (!filter || !NT_SUCCESS(filter->Pins(&pins)) || pins.empty()) return false;
    std::vector<uint8_t> format;
    if (!NT_SUCCESS(filter->Intersect(0, pins[0].ranges.at(kCaptureRange625), &format))) return false;
    pin = media::Pin::Create(*filter, 0, format);
    if (!pin) return false;
    const auto* v = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    pin->AllocateBuffers(4, v->VideoInfoHeader.bmiHeader.biSizeImage);
    return true;
  }

  bool SubmitAll() {
    for (size_t i = 0; i < pin->BufferCount(); ++i) {
      if (pin->Submit(i) != STATUS_PENDING) return false;
    }
    return true;
  }

  bool Start() { return Open() && pin->SetState(media::State::kRun) == STATUS_SUCCESS && SubmitAll(); }

  // The buffers that come back within `time`, each handed to the pin again; how many carried a picture.
  int Pictures(Time time) {
    const Time end = Now() + time;
    int pictures = 0;
    media::Frame f;
    while (Now() < end && pin->Next(&f, end - Now()) == STATUS_SUCCESS) {
      if (f.status == STATUS_SUCCESS && f.used > 0) ++pictures;
      pin->Submit(f.buffer);
    }
    return pictures;
  }
};

class HostLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This thread plays the clients: the limits are the host's.
    testing::KeepThreadOutOfMemoryLimit();
    ASSERT_TRUE(test_host_.Ok()) << test_host_.Error();
    ASSERT_TRUE(board_.Open(0, false, 0));
  }
  void TearDown() override {
    testing::LiftHostMemoryLimit();
    board_.Close();
  }

  bool Served() {
    uint32_t id = 0;
    return board_.ReadRegister(RegBoardID, &id) && id == kBoard;
  }

  TestHost test_host_{DriverEntry, {Board625()}};
  COrx2WinDriverInterface board_;
};

// 8 MB transfers need more than the host may still take and are refused for resources, one by one;
// register requests, small transfers and the frames of a capture go on meanwhile. With no memory at all
// for the host every request is refused, none is lost and nothing waits on a lock left held; once memory
// is back everything is served again, and the host stops with nothing of it left behind.
TEST_F(HostLimitsTest, AllocationsThatFailInsideTheHostRefuseTheirRequestAndTheRestIsServed) {
  const testing::DmaInUse idle = testing::DmaNowInUse();
  Capture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_GT(capture.Pictures(Milliseconds(200)), 0);
  std::vector<uint8_t> large(8 << 20), small(8192);

  testing::LimitHostMemory(256 << 10);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SetLastError(0);
    EXPECT_FALSE(board_.DmaTransfer(kDmaEngineFirstFree, true, 2, large.data(), 0, 8 << 20, true));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_TRUE(Served());
    EXPECT_TRUE(board_.DmaTransfer(kDmaEngineFirstFree, false, 2, small.data(), 0, 8192, true));
    EXPECT_GT(capture.Pictures(Milliseconds(200)), 0);
  }
  EXPECT_GT(testing::RefusedAllocations(), 0u);

  testing::LimitHostMemory(0);
  for (int round = 0; round < 3; ++round) {
    SetLastError(0);
    EXPECT_FALSE(Served());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(board_.DmaTransfer(kDmaEngineFirstFree, true, 2, large.data(), 0, 8 << 20, true));
    capture.Pictures(Milliseconds(100));
  }

  testing::LiftHostMemoryLimit();
  EXPECT_TRUE(Served());
  EXPECT_TRUE(board_.DmaTransfer(kDmaEngineFirstFree, true, 2, large.data(), 0, 8 << 20, true));
  EXPECT_GT(capture.Pictures(Milliseconds(400)), 0);
  capture.pin.reset();
  capture.filter.reset();
  EXPECT_TRUE(testing::DmaNowInUse() == idle) << "a list, map registers, a locked buffer or a bus page kept";
}

// A subscription whose event the host has no descriptor for is refused for resources; the connection it
// came on stays, with the board handle and every other file of the process, and the same subscription
// goes through once a descriptor is free.
TEST_F(HostLimitsTest, AtItsDescriptorLimitTheHostRefusesASubscriptionAndKeepsTheConnection) {
  HANDLE control = OpenControl();
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    NoDescriptorsLeft full;
    SetLastError(0);
    EXPECT_FALSE(Subscription(control, event, kOutputVertical, true));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_TRUE(Served());
  }
  EXPECT_TRUE(Subscription(control, event, kOutputVertical, true));
  EXPECT_TRUE(Subscription(control, event, kOutputVertical, false));
  EXPECT_TRUE(Served());
  CloseHandle(event);
  CloseHandle(control);
}

// A client that connects while the host has no descriptor left hears so at once, in words (without them it
// waited for its hello's time-out and then found no host), and is served once one is free.
TEST_F(HostLimitsTest, AtItsDescriptorLimitANewClientIsToldAtOnceAndServedOnceOneIsFree) {
  auto client = [](NoDescriptorsLeft* full) {
    return RunInChild([full] {
      if (full) full->Free();  // the child's own table, inherited full
      alarm(30);               // a client left without an answer ends here rather than hang the test
      user::CaptureDebugOutput(true);
      COrx2WinDriverInterface d;
      SetLastError(0);
      const bool open = d.Open(0, false, 0);
      if (!full) return open ? 0 : 1;
      if (open) return 2;
      if (GetLastError() != ERROR_NO_SYSTEM_RESOURCES) return 3;
      const std::vector<std::string> said = user::TakeDebugOutput();
      const bool told = std::any_of(said.begin(), said.end(), [](const std::string& line) {
        return line.find("the board host has no descriptors left") != std::string::npos;
      });
      return told ? 0 : 4;
    });
  };
  {
    NoDescriptorsLeft full;
    EXPECT_TRUE(Served());
    full.TakeWhatCameFree();
    EXPECT_EQ(client(&full), 0);
    EXPECT_TRUE(Served());
  }
  EXPECT_EQ(client(nullptr), 0);
}

// A render pin whose client ends with it open holds engine 1 until the host has closed it: a capture pin
// started on the same board meanwhile is refused, stays stopped each time, and once the render pin is gone
// its RUN succeeds and delivers frames, whatever state the render pin was left in.
TEST_F(HostLimitsTest, ACaptureStartedWhileAnEndedClientsRenderPinClosesFailsUntilItIsGoneThenDeliversFrames) {
  for (const media::State left : {media::State::kRun, media::State::kPause, media::State::kAcquire}) {
    SCOPED_TRACE(static_cast<int>(left));
    const int rendered = RunInChild([left] {
      auto entries = media::EnumerateFilters(KSCATEGORY_RENDER);
      if (entries.empty()) return 1;
      auto filter = media::Filter::Open(entries[0].path);
      std::vector<media::PinInfo> pins;
      std::vector<uint8_t> format;
      if (!filter || !NT_SUCCESS(filter->Pins(&pins)) || pins.empty() ||
          !NT_SUCCESS(filter->Intersect(0, pins[0].ranges.at(0), &format)))
        return 2;
      auto pin = media::Pin::Create(*filter, 0, format);
      if (!pin) return 3;
      const uint32_t image =
          reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
      pin->AllocateBuffers(4, image);
      if (pin->SetState(media::State::kRun) != STATUS_SUCCESS) return 4;
      for (size_t i = 0; i < pin->BufferCount(); ++i) {
        if (pin->Submit(i, image) != STATUS_PENDING) return 5;
      }
      Clock::Get().SleepFor(Milliseconds(100));
      if (pin->SetState(left) != STATUS_SUCCESS) return 6;
      _exit(0);  // its files are the host's to close
    });
    ASSERT_EQ(rendered, 0);
    Capture capture;
    ASSERT_TRUE(capture.Open());
    NTSTATUS s;
    int refused = 0;
    while ((s = capture.pin->SetState(media::State::kRun)) != STATUS_SUCCESS && refused < 2000) {
      ++refused;
      EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
      media::State now = media::State::kRun;
      EXPECT_EQ(capture.pin->GetState(&now), STATUS_SUCCESS);
      EXPECT_EQ(now, media::State::kStop) << "a refused start left the pin half started";
      Clock::Get().SleepFor(Milliseconds(1));
    }
    ASSERT_EQ(s, STATUS_SUCCESS);
    ASSERT_TRUE(capture.SubmitAll());
    EXPECT_GT(capture.Pictures(Milliseconds(400)), 0);
  }
}

}  // namespace
}  // namespace ryx::boardhost
