// The board model, the bus and DMA against clients that misbehave, through the real path: client processes
// (forked) using the device access library, the board host with the boards' driver, the board model. A
// well-behaved client (this process, through the same library) is served throughout, and afterwards the
// host's threads, descriptors, mappings and memory are back where they were.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/ksproperty.h"
#include "ryx/ksrecords.h"
#include "ryx/media/formats.h"
#include "ryx/media/framework.h"
#include "ryx/sim/board.h"
#include "ryx/streaming_client.h"
#include "ryx/testing/work_cost.h"
#include "ryx/win32.h"
#include "ryx/wire.h"
#include "ryx/wire_stream.h"
#include "hostile_support.h"
#include "windriver/driver.h"

namespace ryx::boardhost {
namespace {

constexpr uint32_t kBoard = 0x10196500;

using testing::Child;
using testing::Eventually;
using testing::Measure;
using testing::Usage;
using testing::kRuntimeMaps;

// The class of the boards' control interface, which the capture filter registers.
GUID ControlInterfaceClass() {
  GUID guid;
  guid.Data1 = kRyxCustomPropsSet.data1;
  guid.Data2 = kRyxCustomPropsSet.data2;
  guid.Data3 = kRyxCustomPropsSet.data3;
  std::memcpy(guid.Data4, kRyxCustomPropsSet.data4.data(), 8);
  return guid;
}

// The board's device interface opened by hand, for requests the library does not make.
HANDLE OpenDevice() { return OpenDeviceInterface(ControlInterfaceClass()); }

// A subscription by handle (property 11) with whatever event the caller names, or (property 4) through a
// pointer to the handle.
bool SubscribeWith(HANDLE device, HANDLE event, uint32_t type, uint32_t property = kPropSubscribeByHandle) {
  SubscriptionRequest r;
  r.header = PropertyHeader{kRyxCustomPropsSet, property, kPropertyFlagGet};
  r.reference = property == kPropSubscribe ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event))
                                           : static_cast<uint64_t>(reinterpret_cast<intptr_t>(event));
  r.type = type;
  uint8_t record[40] = {};
  if (!r.Build(record, RecordLayout::k64Bit)) return false;
  DWORD n = 0;
  return DeviceIoControl(device, IOCTL_KS_PROPERTY, record, sizeof record, record, sizeof record, &n, nullptr);
}

// The eventfds this process holds.
std::vector<int> EventFds() {
  std::vector<int> found;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strcmp(link, "anon_inode:[eventfd]") == 0)
      found.push_back(atoi(e->d_name));
  }
  closedir(d);
  return found;
}

// An event and the eventfd behind it (the one that was not there before).
HANDLE NewEvent(int* fd) {
  const std::vector<int> before = EventFds();
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  *fd = -1;
  for (int f : EventFds()) {
    if (std::find(before.begin(), before.end(), f) == before.end()) *fd = f;
  }
  return event;
}

// 1080i 59.94 on the output: a vertical every 16.7 ms.
bool StartOutputTiming(COrx2WinDriverInterface& d) {
  return d.WriteRegister(RegGlobalControl, 0, 0x380, 7) && d.WriteRegister(RegGlobalControl, 4, 0x7, 0);
}

// A round trip of a page through the board by DMA.
bool DmaRoundTrip(COrx2WinDriverInterface& d, uint32_t engine, uint8_t seed) {
  std::vector<uint8_t> out(8192), in(8192);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + seed);
  return d.DmaTransfer(engine, false, 2, out.data(), 0, 8192, true) &&
         d.DmaTransfer(engine, true, 2, in.data(), 0, 8192, true) && in == out;
}

class BoardHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_host_.Ok()) << test_host_.Error();
    ASSERT_TRUE(me_.Open(0, false, 0));
    uint32_t id = 0;
    ASSERT_TRUE(me_.ReadRegister(RegBoardID, &id));
    ASSERT_EQ(id, kBoard);
  }
  void TearDown() override { me_.Close(); }

  Host& host() { return test_host_.host(); }
  sim::Board& board() { return host().Board(0); }

  // Threads and descriptors exactly as before; mappings and memory within what the sanitizer's allocator
  // keeps for itself.
  void ExpectBackTo(const Usage& idle) {
    Eventually([&] {
      const Usage u = Measure();
      return u.threads <= idle.threads && u.fds <= idle.fds && board().ClientPortCount() == 1;
    });
    const Usage now = Measure();
    EXPECT_LE(now.threads, idle.threads);
    EXPECT_LE(now.fds, idle.fds);
    EXPECT_LE(now.maps, idle.maps + 16 + kRuntimeMaps);
    EXPECT_LE(now.rss_kb, idle.rss_kb + 32 * 1024);
    EXPECT_EQ(board().ClientPortCount(), 1u);  // this process's
  }
  // The host at rest with this process's register view in place.
  Usage Idle() {
    uint32_t v = 0;
    EXPECT_TRUE(me_.ReadMappedRegister(RegBoardID, &v));
    EXPECT_TRUE(DmaRoundTrip(me_, 1, 0));
    return Measure();
  }

  TestHost test_host_{DriverEntry, {BoardSpec{kBoard}}};
  COrx2WinDriverInterface me_;
};

// An event that is no eventfd is refused; one whose client keeps its count at the limit and clears
// O_NONBLOCK again and again never holds the DPC thread: the others' interrupts and DMA go on.
TEST_F(BoardHostileTest, EventsAreEventfdsAndNeverBlockTheDpcThread) {
  const Usage idle = Idle();
  ASSERT_TRUE(StartOutputTiming(me_));
  ASSERT_TRUE(me_.ConfigureInterrupt(true, kIntOutputVertical));
  Child child([](Child& c) {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return 1;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 2;
    int fd = -1;
    HANDLE event = NewEvent(&fd);
    if (!event || fd < 0) return 3;
    const int saved = dup(fd);
    dup2(pipe_fds[1], fd);  // the "event" is a pipe now
    if (SubscribeWith(device, event, kIntOutputVertical)) return 4;
    // A blocking eventfd at its limit.
    const int full = eventfd(0, 0);
    const uint64_t most = 0xFFFFFFFFFFFFFFFEull;
    if (write(full, &most, sizeof most) != sizeof most) return 5;
    dup2(full, fd);
    if (!SubscribeWith(device, event, kIntOutputVertical)) return 6;
    // The meddler is a process of its own sharing the descriptor (a thread started in a fork of the
    // threaded test is more than the thread sanitizer's runtime can follow).
    const pid_t meddler = fork();
    if (meddler < 0) return 7;
    if (meddler == 0) {
      for (;;) fcntl(fd, F_SETFL, 0);
    }
    c.Report(1);
    c.AwaitGoWhileTimePasses();
    kill(meddler, SIGKILL);
    waitpid(meddler, nullptr, 0);
    close(saved);
    return 0;
  });
  ASSERT_EQ(child.NextWhileTimePasses(), 1u) << child.Wait();
  void** slot = me_.EventHandleSlot(kIntOutputVertical);
  ASSERT_TRUE(me_.ConfigureSubscription(true, kIntOutputVertical, slot));
  const Time t0 = Clock::Get().Now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(me_.WaitForInterrupt(kIntOutputVertical, 42)) << i;
  EXPECT_LE(Clock::Get().Now() - t0, Milliseconds(6 * 42));
  EXPECT_TRUE(DmaRoundTrip(me_, 1, 7));
  ASSERT_TRUE(me_.ConfigureSubscription(false, kIntOutputVertical, slot));
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  ExpectBackTo(idle);
}

// Stores to the DMA engines' registers are refused, by request and through a mapped view, and logged;
// the engines and everyone's transfers are as before.
TEST_F(BoardHostileTest, DmaEngineRegistersAreTheDriversAlone) {
  const Usage idle = Idle();
  const uint32_t control = board().Read(RegDMAControl);
  const uint64_t refused = board().RefusedStores();
  Child child([](Child&) {
    COrx2WinDriverInterface d;
    if (!d.Open(0, false, 0)) return 1;
    // By request: the descriptor registers of every engine, their control and interrupt control.
    for (uint32_t reg = RegDMA1HostAddr; reg <= RegDMAIntControl; ++reg) {
      if (d.WriteRegister(reg, 0x1000)) return 2;
    }
    // The one plain setting of the control register stays the client's.
    if (!d.WriteRegister(RegDMAControl, 1, kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers)) return 3;
    // Through the mapped view: the go bits, a chain of its own, acknowledge bits.
    if (!d.WriteMappedRegister(RegDMA1HostAddr, 0x10000000) || !d.WriteMappedRegister(RegDMA1NextDesc, 0x100000) ||
        !d.WriteMappedRegister(RegDMAControl, 0xF) || !d.WriteMappedRegister(RegDMAIntControl, 0x78000000))
      return 4;
    // The view itself is read-only.
    volatile uint32_t* regs = nullptr;
    if (!d.GetMappedRegisterAddress(0, &regs)) return 5;
    if (mprotect(const_cast<uint32_t*>(regs), 4096, PROT_READ | PROT_WRITE) == 0) return 9;
    // Its own stores elsewhere still reach the board, in order.
    if (!d.WriteMappedRegister(RegMixerCoefficient, 0x4321)) return 6;
    uint32_t v = 0;
    if (!d.ReadMappedRegister(RegMixerCoefficient, &v) || v != 0x4321) return 7;
    if (!DmaRoundTrip(d, 2, 3)) return 8;
    d.Close();
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(board().RefusedStores(), refused + 4);
  EXPECT_NE(board().LastGuestError().find("refused"), std::string::npos) << board().LastGuestError();
  // Bit 26 sums up the board's pending interrupt status (a vertical may be waiting): no store sets it.
  constexpr uint32_t kUnstored = kRegMaskForce64BitTransfers | (1u << 26);
  EXPECT_EQ(board().Read(RegDMAControl) & ~kUnstored, control & ~kUnstored);
  EXPECT_NE(board().Read(RegDMAControl) & kRegMaskForce64BitTransfers, 0u);
  for (uint32_t reg = RegDMA1HostAddr; reg < RegDMAControl; ++reg) EXPECT_NE(board().Read(reg), 0x1000u) << reg;
  EXPECT_EQ(board().DmaFaultCount(), 0u);
  EXPECT_TRUE(DmaRoundTrip(me_, 1, 9));
  ExpectBackTo(idle);
}

// An engine that stops without completing (its go bit cleared under a running transfer) is reset and given
// back after the transfer's time-out; every later transfer, of that client and of others, works.
TEST_F(BoardHostileTest, EngineStoppedWithoutCompletionIsResetAfterTheTimeOut) {
  const Usage idle = Idle();
  sim::Faults stall;
  stall.stalled_dma_engines = 0x1;
  board().SetFaults(stall);
  Child child([](Child& c) {
    COrx2WinDriverInterface d;
    if (!d.Open(0, false, 0)) return 1;
    std::vector<uint8_t> buffer(65536, 0x5A);
    c.Report(1);
    const bool first = d.DmaTransfer(1, false, 3, buffer.data(), 0, 65536, true);
    c.Report(first ? 2 : 3);
    c.AwaitGoWhileTimePasses();
    if (!DmaRoundTrip(d, 1, 11)) return 4;
    d.Close();
    return 0;
  });
  ASSERT_EQ(child.NextWhileTimePasses(), 1u);
  // The engine runs (and stands still); then something clears its go bit.
  ASSERT_TRUE(Eventually([&] { return (board().Read(RegDMAControl) & 1) != 0; }));
  board().Write(RegDMAControl, board().Read(RegDMAControl) & ~1u);
  board().SetFaults(sim::Faults{});
  EXPECT_EQ(child.NextWhileTimePasses(), 3u);  // the wait timed out
  // Given back: the well-behaved client's transfers on that engine work again.
  ASSERT_TRUE(Eventually([&] { return DmaRoundTrip(me_, 1, 13); }));
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(DmaRoundTrip(me_, 1, 15));
  ExpectBackTo(idle);
}

// Subscriptions of processes that ended are freed: sixteen subscribers killed leave the type open to others.
TEST_F(BoardHostileTest, SubscriptionsOfEndedProcessesAreFreed) {
  void** slot = me_.EventHandleSlot(kIntOutputVertical);
  // Sixteen subscribers that are killed, the type full while they live. Each child is forked once the one
  // before has reported, while the host's threads wait (a fork beside a thread inside the allocator would
  // leave the child without one).
  auto round = [&] {
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 16; ++i) {
      children.push_back(std::make_unique<Child>([](Child& c) {
        COrx2WinDriverInterface d;
        if (!d.Open(0, false, 0)) return 1;
        void** mine = d.EventHandleSlot(kIntOutputVertical);
        c.Report(d.ConfigureSubscription(true, kIntOutputVertical, mine) ? 1 : 0);
        c.AwaitGoWhileTimePasses();
        return 0;
      }));
      ASSERT_EQ(children.back()->NextWhileTimePasses(), 1u) << i;
    }
    void* full = nullptr;
    EXPECT_FALSE(me_.ConfigureSubscription(true, kIntOutputVertical, &full));  // all sixteen slots taken
    for (auto& c : children) kill(c->pid(), SIGKILL);
    for (auto& c : children) EXPECT_EQ(c->Wait(), 100 + SIGKILL);
    // Freed once the host has seen them end.
    ASSERT_TRUE(Eventually([&] { return me_.ConfigureSubscription(true, kIntOutputVertical, slot); }));
    ASSERT_TRUE(me_.ConfigureSubscription(false, kIntOutputVertical, slot));
  };
  round();  // the host's allocator has seen this much once before it is measured
  const Usage idle = Idle();
  round();
  round();
  ExpectBackTo(idle);
}

// One process that subscribes a type again and again (by handle and through a pointer alike) gets its share
// of the sixteen slots, not all of them: a library client's vertical waits go on meanwhile.
TEST_F(BoardHostileTest, OneProcessCannotTakeEverySlotOfAType) {
  const Usage idle = Idle();
  ASSERT_TRUE(StartOutputTiming(me_));
  Child hog([](Child& c) {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return 1;
    uint32_t taken = 0;
    for (uint32_t property : {kPropSubscribe, kPropSubscribeByHandle}) {
      for (int i = 0; i < 16; ++i)
        taken += SubscribeWith(device, CreateEventA(nullptr, FALSE, FALSE, nullptr), kIntOutputVertical, property);
    }
    c.Report(taken);
    c.AwaitGoWhileTimePasses();
    return 0;
  });
  const uint32_t taken = hog.NextWhileTimePasses();
  EXPECT_GE(taken, 1u);
  EXPECT_LT(taken, 16u);
  void** slot = me_.EventHandleSlot(kIntOutputVertical);
  ASSERT_TRUE(me_.ConfigureSubscription(true, kIntOutputVertical, slot));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(me_.WaitForInterrupt(kIntOutputVertical, 42)) << i;
  ASSERT_TRUE(me_.ConfigureSubscription(false, kIntOutputVertical, slot));
  hog.Go();
  EXPECT_EQ(hog.Wait(), 0);
  ExpectBackTo(idle);
}

// Processes that each open as many filters as they may and then end together: every filter goes with them,
// and the host is back at rest once they are gone.
TEST_F(BoardHostileTest, ProcessesAtTheirFileBoundEndingTogetherLeaveTheHostAtRest) {
  const Usage idle = Idle();
  constexpr int kProcesses = 3;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>([](Child& c) {
      uint32_t n = 0;
      while (OpenDevice() != INVALID_HANDLE_VALUE) ++n;
      c.Report(n);
      c.AwaitGoWhileTimePasses();
      return 0;
    }));
    EXPECT_EQ(children.back()->NextWhileTimePasses(), kernel::kMaxFilesPerProcess) << i;
  }
  for (auto& c : children) kill(c->pid(), SIGKILL);
  for (auto& c : children) EXPECT_EQ(c->Wait(), 100 + SIGKILL);
  children.clear();
  // Threads and descriptors as before (the memory the sanitizer's allocator keeps aside is no measure here).
  EXPECT_TRUE(Eventually([&] {
    const Usage u = Measure();
    return u.threads <= idle.threads && u.fds <= idle.fds && board().ClientPortCount() == 1 &&
           host().Stats().processes == 1;
  }));
}

// Processes at their file bound that end one after another cost the host, for each filter, what one such
// process alone costs, not a walk of the filters the others still hold: twelve of them cost twelve times what
// one does. Measured where the host's work is, through the kernel layer's own doors (the connection's end
// calls them as here), as this thread's CPU time.
TEST_F(BoardHostileTest, EndingProcessesCostsTheHostWorkInProportionToWhatTheyHeld) {
  const std::vector<std::string> paths = kernel::EnumerateDeviceInterfaces(ControlInterfaceClass());
  ASSERT_EQ(paths.size(), 1u);
  constexpr size_t kEach = kernel::kMaxFilesPerProcess;
  size_t refused = 0;
  pid_t next_pid = 0x7FFF0000;  // no process has such a pid: each counts as ended once its files are closed
  auto run = [&](size_t filters) {
    std::vector<std::shared_ptr<kernel::ClientProcess>> processes;
    for (size_t opened = 0; opened < filters; opened += kEach) {
      auto process = std::make_shared<kernel::ClientProcess>(next_pid++, 64);
      kernel::RequestContext context{process, nullptr};
      kernel::ScopedRequest request(&context);
      for (size_t i = 0; i < kEach; ++i) {
        uint64_t id = 0;
        refused += kernel::OpenFile(paths[0], *process, &id) != STATUS_SUCCESS;
      }
      processes.push_back(std::move(process));
    }
    const auto start = ryx::testing::ThreadCpuTime();
    for (auto& process : processes) kernel::CloseProcessFiles(*process);
    return ryx::testing::ThreadCpuTime() - start;
  };
  const ryx::testing::CostPerItem cost = ryx::testing::LeastCostPerItem(kEach, 12 * kEach, 3, run);
  EXPECT_EQ(refused, 0u);
  EXPECT_LE(cost.large_ns, 3 * cost.small_ns)
      << cost.small_ns << " ns a filter for one process, " << cost.large_ns << " for twelve";
}

// Client events the host holds for a process (each an eventfd of its) are bounded: one that enables an audio
// filter's control-change event again and again is refused past the bound with a clear status, everyone else
// subscribes as before, and everything goes with the process.
TEST_F(BoardHostileTest, ClientEventsAreBoundedPerProcess) {
  const Usage idle = Idle();
  Child child([](Child& c) {
    HANDLE filter = OpenDeviceInterface(KSCATEGORY_AUDIO);
    if (filter == INVALID_HANDLE_VALUE) return 1;
    uint8_t enable[24] = {};
    std::memcpy(enable, &KSEVENTSETID_AudioControlChange, 16);
    StoreLe32(std::span<uint8_t>(enable), 16, KSEVENT_CONTROL_CHANGE);
    StoreLe32(std::span<uint8_t>(enable), 20, KSEVENT_TYPE_ENABLE);
    uint32_t enabled = 0;
    DWORD error = ERROR_SUCCESS;
    for (size_t i = 0; i < kernel::kMaxEventsPerProcess + 64; ++i) {
      HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      uint8_t data[32] = {};
      StoreLe32(std::span<uint8_t>(data), 0, KSEVENTF_EVENT_HANDLE);
      StoreLe64(std::span<uint8_t>(data), 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event)));
      DWORD n = 0;
      if (!DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, enable, sizeof enable, data, sizeof data, &n, nullptr)) {
        error = GetLastError();
        break;
      }
      ++enabled;
    }
    c.Report(enabled);
    c.Report(error);
    c.AwaitGoWhileTimePasses();
    return 0;
  });
  EXPECT_EQ(child.NextWhileTimePasses(), kernel::kMaxEventsPerProcess);
  EXPECT_EQ(child.Next(), static_cast<uint32_t>(ERROR_NO_SYSTEM_RESOURCES));
  void** slot = me_.EventHandleSlot(kIntOutputVertical);
  EXPECT_TRUE(me_.ConfigureSubscription(true, kIntOutputVertical, slot));
  EXPECT_TRUE(me_.ConfigureSubscription(false, kIntOutputVertical, slot));
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  ExpectBackTo(idle);
}

// The board's audio capture pin, running.
struct AudioCapture {
  std::unique_ptr<media::Filter> filter;
  std::unique_ptr<media::Pin> pin;
};

AudioCapture RunAudioCapture() {
  AudioCapture a;
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_CAPTURE)) {
    a.filter = media::Filter::Open(e.path);
    std::vector<media::PinInfo> pins;
    if (!a.filter || a.filter->Pins(&pins) != STATUS_SUCCESS) continue;
    for (const media::PinInfo& p : pins) {
      std::vector<uint8_t> format;
      if (!a.pin && p.dataflow == 2 && !p.ranges.empty() && media::IsAudioRecord(p.ranges[0]) &&
          a.filter->Intersect(p.id, p.ranges[0], &format) == STATUS_SUCCESS)
        a.pin = media::Pin::Create(*a.filter, p.id, format);
    }
    if (a.pin) break;
  }
  if (a.pin && a.pin->SetState(media::State::kRun) != STATUS_SUCCESS) a.pin.reset();
  return a;
}

// Stream requests of headers as large as a header may be, each for a small buffer of `buffers`.
class LargeHeaderRequests {
 public:
  static constexpr size_t kHeaderSize = 4096, kExtent = 192;
  LargeHeaderRequests(media::Pin& pin, size_t headers, size_t requests)
      : pin_(pin), headers_(headers), buffers_(requests * headers * kExtent) {}

  // Request r; STATUS_PENDING once taken.
  NTSTATUS Submit(size_t r) {
    std::vector<uint8_t> headers(headers_ * kHeaderSize);
    for (size_t k = 0; k < headers_; ++k) {
      StoreLe32(headers, k * kHeaderSize, kHeaderSize);
      StoreLe32(headers, k * kHeaderSize + 32, kExtent);
      StoreLe64(headers, k * kHeaderSize + 40,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffers_.data() + (r * headers_ + k) * kExtent)));
    }
    return user::KsSubmitStream(pin_.Handle(), true, headers, 0x5000 + r);
  }
  // Request r once the pin has room for it (it holds a bounded number of frames: the capture fills some
  // first); the first other refusal.
  NTSTATUS SubmitWhenRoom(size_t r) {
    NTSTATUS s = Submit(r);
    for (int tries = 0; s == STATUS_INSUFFICIENT_RESOURCES && tries < 10; ++tries) {
      Clock::Get().SleepFor(Milliseconds(50));
      s = Submit(r);
    }
    return s;
  }
  // Collects every completion there is (over as many waits as it takes): their tags.
  std::set<uint64_t> Collect(int* waits) {
    std::set<uint64_t> tags;
    for (;;) {
      std::vector<user::StreamCompletion> done;
      const NTSTATUS s = user::KsWaitForStreams(Milliseconds(100), &done);
      if (s != STATUS_SUCCESS) {
        EXPECT_EQ(s, STATUS_TIMEOUT);
        return tags;
      }
      ++*waits;
      for (const user::StreamCompletion& c : done) {
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(c.headers.size(), headers_ * kHeaderSize);
        EXPECT_TRUE(tags.insert(c.tag).second);
      }
    }
  }

 private:
  media::Pin& pin_;
  size_t headers_;
  std::vector<uint8_t> buffers_;
};

// A wait's reply stays under the message limit however much has completed: twelve audio capture requests of
// 32 headers of 4 KiB (1.5 MiB of headers) come back over several waits, every one of them, and the
// connection they came on stays.
TEST_F(BoardHostileTest, WaitRepliesStayUnderTheMessageLimitAndLoseNothing) {
  AudioCapture capture = RunAudioCapture();
  ASSERT_TRUE(capture.pin) << "no audio capture pin";
  constexpr size_t kRequests = 12, kHeaders = 32;
  static_assert(kRequests * kHeaders * LargeHeaderRequests::kHeaderSize > wire::kMaxMessage);
  LargeHeaderRequests requests(*capture.pin, kHeaders, kRequests);
  for (size_t r = 0; r < kRequests; ++r) ASSERT_EQ(requests.SubmitWhenRoom(r), STATUS_PENDING) << r;
  Clock::Get().SleepFor(Milliseconds(1000));  // every buffer filled, nothing collected yet
  int waits = 0;
  EXPECT_EQ(requests.Collect(&waits).size(), kRequests);
  EXPECT_GE(waits, 2);
  EXPECT_TRUE(DmaRoundTrip(me_, 1, 3));
}

// The headers the host holds for a process's stream requests, in flight or uncollected, are bounded in
// bytes as well as in number: a client that never collects requests of large headers is refused with a
// clear status once they reach the bound, and has room again as soon as it collects them.
TEST_F(BoardHostileTest, UncollectedStreamHeadersAreBoundedInBytes) {
  AudioCapture capture = RunAudioCapture();
  ASSERT_TRUE(capture.pin) << "no audio capture pin";
  constexpr size_t kHeaders = 64;
  constexpr size_t kRequestBytes = kHeaders * LargeHeaderRequests::kHeaderSize;
  constexpr size_t kFit = wire::kMaxStreamHeaderBytes / kRequestBytes;
  static_assert(kFit < wire::kMaxStreamRequests);
  LargeHeaderRequests requests(*capture.pin, kHeaders, kFit + 2);
  for (size_t r = 0; r < kFit; ++r) ASSERT_EQ(requests.SubmitWhenRoom(r), STATUS_PENDING) << r;
  Clock::Get().SleepFor(Milliseconds(2000));  // every buffer filled, nothing collected yet
  EXPECT_EQ(requests.Submit(kFit), STATUS_INSUFFICIENT_RESOURCES);
  int waits = 0;
  EXPECT_EQ(requests.Collect(&waits).size(), kFit);
  EXPECT_EQ(requests.SubmitWhenRoom(kFit + 1), STATUS_PENDING);
  Clock::Get().SleepFor(Milliseconds(500));
  EXPECT_EQ(requests.Collect(&waits).size(), 1u);
}

// A client stopped (SIGSTOP) at any instruction while it polls and stores into its mapped registers never
// stalls the host or the other clients: what they do takes no longer than with the client running. The board
// host runs on the real clock here (a stopped participant of the virtual clock would hold time itself), so
// each figure is the best of several tries, judged against the same figure measured with the client running:
// a loaded machine makes single tries slow, a stall makes every try slow.
TEST(BoardHostileRealTime, StoppedClientPollingItsRegistersStallsNobody) {
  TestHost test_host(DriverEntry, {BoardSpec{kBoard}}, false);
  ASSERT_TRUE(test_host.Ok()) << test_host.Error();
  sim::Board& board = test_host.host().Board(0);
  COrx2WinDriverInterface me;
  ASSERT_TRUE(me.Open(0, false, 0));
  ASSERT_TRUE(StartOutputTiming(me));
  ASSERT_TRUE(me.ConfigureInterrupt(true, kIntOutputVertical));
  void** slot = me.EventHandleSlot(kIntOutputVertical);
  ASSERT_TRUE(me.ConfigureSubscription(true, kIntOutputVertical, slot));
  const Usage idle = Measure();

  Child child([](Child& c) {
    COrx2WinDriverInterface d;
    if (!d.Open(0, false, 0) || !d.MapRegisters()) return 1;
    c.Report(1);
    for (uint32_t i = 0;; ++i) {
      uint32_t v = 0;
      d.WriteMappedRegister(RegMixerCoefficient, i);
      d.ReadMappedRegister(RegStatus, &v);
      d.ReadMappedRegister(RegAudCounter, &v);
      d.ReadMappedRegister(RegFlashProgramReg, &v);
    }
  });
  ASSERT_EQ(child.NextWhileTimePasses(), 1u);
  using std::chrono::steady_clock;
  // Everything the host and the others do: requests, the host's own register accesses, interrupts. The
  // best of five tries; duration::max when a try was not served within 10 s (a stall: the client stays
  // stopped, and no machine is that slow).
  bool stalled = false;
  auto best_service = [&](uint32_t value) {
    steady_clock::duration best = steady_clock::duration::max();
    for (int k = 0; k < 5 && !stalled; ++k) {
      auto served = std::async(std::launch::async, [&] {
        uint32_t v = 0;
        const auto t0 = steady_clock::now();
        bool ok = me.ReadRegister(RegBoardID, &v) && v == kBoard && me.WriteRegister(RegMixerCoefficient, value);
        ok = ok && board.Read(RegBoardID) == kBoard && me.ReadMappedRegister(RegMixerCoefficient, &v);
        ok = ok && me.WaitForInterrupt(kIntOutputVertical, 500);
        return ok ? steady_clock::now() - t0 : steady_clock::duration::max();
      });
      if (served.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        stalled = true;
        kill(child.pid(), SIGKILL);  // lets whatever it held go, so the test can end
        served.wait();
        break;
      }
      best = std::min(best, served.get());
    }
    return best;
  };
  auto us = [](steady_clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // A vertical takes up to a field (17 ms at 1080i); beside that a stopped client may make nothing slower
  // than the machine's load makes it anyway (the reference is measured just before, the client running).
  constexpr auto kField = std::chrono::milliseconds(17);
  for (int attempt = 0; attempt < 6 && !stalled; ++attempt) {
    SCOPED_TRACE(attempt);
    const steady_clock::duration running = best_service(2 * attempt);
    ASSERT_NE(running, steady_clock::duration::max()) << "not served even with the client running";
    std::this_thread::sleep_for(std::chrono::microseconds(700 + 1300 * attempt));
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    const steady_clock::duration stopped = best_service(2 * attempt + 1);
    ASSERT_FALSE(stalled) << "the host stalled behind the stopped client";
    EXPECT_LT(stopped, 3 * running + kField) << us(stopped) << " us stopped, " << us(running) << " us running";
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  }
  kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.Wait(), 100 + SIGKILL);
  ASSERT_TRUE(me.ConfigureSubscription(false, kIntOutputVertical, slot));
  // The host lets go of what the client had once it has seen it end, however late the machine runs it.
  const auto until = steady_clock::now() + std::chrono::seconds(60);
  while ((Measure().fds > idle.fds || board.ClientPortCount() != 1) && steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Usage now = Measure();
  EXPECT_LE(now.threads, idle.threads);
  EXPECT_LE(now.fds, idle.fds);
  EXPECT_EQ(board.ClientPortCount(), 1u);
  me.Close();
}

}  // namespace
}  // namespace ryx::boardhost
