// The board host against clients that misbehave: silent connections, unanswered upcalls, clients killed in
// the middle of a request, clients that scribble over the clock memory they were given, connection churn,
// and processes with several connections. Throughout, a well-behaved client (this process, through the
// user-mode layer) is served, and afterwards the host's threads, descriptors, mappings and memory are back
// where they were. Hostile clients are forked processes speaking the wire protocol by hand.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/streaming_client.h"
#include "ryx/win32.h"
#include "ryx/wire.h"
#include "ryx/wire_stream.h"
#include "hostile_support.h"
#include "test_driver.h"

namespace ryx::boardhost {
namespace {

using testing::Child;
using testing::Eventually;
using testing::kTestSet;
using testing::Make;
using testing::Measure;
using testing::Record;
using testing::Usage;
using testing::kRuntimeMaps;

HANDLE OpenBoard() { return OpenDeviceInterface(kTestSet); }

bool ReadsBoardId(HANDLE h) {
  Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), &r, sizeof(r), &n, nullptr) && r.b == 0x10196500u;
}

// A client speaking the protocol by hand. In this process (which is also the host) it takes a hand-off token
// for each request, as the user-mode layer does; in a forked child there is no clock to keep.
class RawClient {
 public:
  RawClient(const std::string& path, bool self) : self_(self) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    wire::Message m;
    m.fds = fds;
    wire::CloseFds(&m);
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  bool Send(wire::Op op, const std::vector<uint8_t>& body, uint64_t seq = 0) {
    if (self_) Clock::Get().TokenAcquire();
    bool ok = wire::Send(fd_, op, seq ? seq : ++seq_, body);
    if (!ok && self_) Clock::Get().TokenRelease();
    return ok;
  }
  // Waits busy: none of what it asks needs time to pass, and so the virtual clock cannot move between the
  // host's answer and this thread taking it.
  bool Receive(wire::Message* m) { return wire::Receive(fd_, m); }
  // The status of a reply (and its body after the status).
  NTSTATUS Call(wire::Op op, const std::vector<uint8_t>& body, std::vector<uint8_t>* rest = nullptr) {
    wire::Message m;
    if (!Send(op, body) || !Receive(&m)) return STATUS_DEVICE_NOT_CONNECTED;
    wire::Reader r(m.body);
    NTSTATUS s = r.I32();
    if (rest) rest->assign(m.body.begin() + 4, m.body.end());
    if (m.fds.size()) fds.insert(fds.end(), m.fds.begin(), m.fds.end());
    return s;
  }
  NTSTATUS Hello(uint64_t token, uint32_t prefix) {
    wire::Writer w;
    w.U32(wire::kProtocolVersion).U32(getpid()).U32(64).U64(token).U64(0).U32(prefix).U32(0);
    // The hello holds no token: the host does not know this connection's clock yet.
    wire::Message m;
    if (!wire::Send(fd_, wire::Op::kHello, 1, w.Data()) || !Receive(&m)) return STATUS_DEVICE_NOT_CONNECTED;
    fds = m.fds;
    return wire::Reader(m.body).I32();
  }
  // Opens the test board's filter; its file id.
  uint64_t Open() {
    wire::Writer e;
    e.Bytes(&kTestSet, sizeof(GUID)).U32(DIGCF_DEVICEINTERFACE);
    std::vector<uint8_t> rest;
    if (Call(wire::Op::kEnumerate, e.Data(), &rest) != STATUS_SUCCESS) return 0;
    wire::Reader r(rest);
    if (r.U32() == 0) return 0;
    wire::Writer o;
    o.Str(r.Str()).U32(0).U32(0).U32(0).U32(0);
    if (Call(wire::Op::kOpen, o.Data(), &rest) != STATUS_SUCCESS) return 0;
    return wire::Reader(rest).U64();
  }
  static std::vector<uint8_t> Ioctl(uint64_t file, const Record& record) {
    wire::Writer w;
    w.U64(file).U32(IOCTL_KS_PROPERTY).Bytes(&record, sizeof(record)).U32(sizeof(record)).Bytes(&record, sizeof(record));
    return w.Data();
  }
  // A reference clock of this connection's process; its file id in *clock.
  NTSTATUS CreateClock(uint64_t* clock) {
    wire::Writer w;
    w.U32(static_cast<uint32_t>(wire::StreamOp::kCreateClock)).U64(1).U64(1);
    std::vector<uint8_t> rest;
    NTSTATUS s = Call(wire::Op::kStream, w.Data(), &rest);
    *clock = wire::Reader(rest).U64();
    return s;
  }
  NTSTATUS Close(uint64_t file) {
    wire::Writer w;
    w.U64(file);
    return Call(wire::Op::kClose, w.Data());
  }
  NTSTATUS ReadBoardId(uint64_t file, uint32_t* value) {
    std::vector<uint8_t> rest;
    NTSTATUS s = Call(wire::Op::kIoctl, Ioctl(file, Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50)), &rest);
    wire::Reader r(rest);
    r.U64();
    auto data = r.Bytes();
    if (data.size() == sizeof(Record)) *value = reinterpret_cast<Record*>(data.data())->b;
    return s;
  }

  std::vector<int> fds;

 private:
  int fd_ = -1;
  bool self_;
  uint64_t seq_ = 0;
};

uint32_t RandomPrefix() { return static_cast<uint32_t>(std::random_device{}()) | 1; }

// Waits until cond holds while virtual time stands still (a token holds it): for what processes that are no
// participants of the clock do meanwhile. At most half a minute of real time.
bool WhileTimeStands(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Clock::Get().TokenAcquire();
  Clock::Get().Wait({}, kForever, [&] { return cond() || std::chrono::steady_clock::now() >= limit; }, 1);
  Clock::Get().TokenRelease();
  return cond();
}


ServerLimits SmallLimits() {
  ServerLimits l;
  l.max_connections = 48;
  l.max_connections_per_process = 6;
  l.max_pending = 24;
  l.max_pending_per_peer = 8;
  l.max_processes = 64;
  l.hello_timeout = Milliseconds(2000);
  l.reply_timeout = Milliseconds(2000);
  l.thread_stack = 256 << 10;
  return l;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_host_.Ok()) << test_host_.Error();
    board_ = OpenBoard();
    ASSERT_NE(board_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadsBoardId(board_));
  }
  void TearDown() override { CloseHandle(board_); }

  Host& host() { return test_host_.host(); }
  const std::string& Socket() { return host().SocketPath(); }
  bool Served() { return ReadsBoardId(board_); }

  // The host at rest: only our own connection, nothing pending, every finished thread joined.
  bool Settled() {
    return Eventually([&] {
      ServerStats s = host().Stats();
      return s.connections == 1 && s.pending == 0 && s.threads == 1 && s.requests == 0 && s.clocks == 1;
    });
  }
  // Threads and descriptors exactly as before; mappings and memory within what the sanitizer's allocator
  // keeps for itself (a leak per connection would be far beyond it).
  void ExpectBackTo(const Usage& idle) {
    ASSERT_TRUE(Settled());
    // What a finished connection held is let go on the host's own threads, a moment after it ended.
    Eventually([&] {
      Usage u = Measure();
      return u.threads == idle.threads && u.fds == idle.fds;
    });
    Usage now = Measure();
    EXPECT_EQ(now.threads, idle.threads);
    EXPECT_EQ(now.fds, idle.fds);
    EXPECT_LE(now.maps, idle.maps + 24 + kRuntimeMaps);
    EXPECT_LE(now.rss_kb, idle.rss_kb + 48 * 1024);
  }
  Usage Idle() {
    EXPECT_TRUE(Settled());
    return Measure();
  }
  // Lets a child that waits for the word end well, and expects the host back where it was.
  void EndAndExpectBackTo(std::unique_ptr<Child> child, const Usage& idle) {
    child->Go();
    EXPECT_EQ(child->Wait(), 0);
    child.reset();
    ExpectBackTo(idle);
  }

  TestHost test_host_{testing::TestDriverEntry, {BoardSpec{0x10196500}}, true, nullptr, SmallLimits()};
  HANDLE board_ = INVALID_HANDLE_VALUE;
};

// Connections that never say hello: refused past the bounds at once, dropped at the hello time-out.
TEST_F(HostileTest, SilentConnectionsAreBoundedAndTimeOut) {
  const ServerLimits limits = SmallLimits();
  const Usage idle = Idle();
  constexpr int kChildren = 4;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<Child>> children;
  // All forked before any connects, so that none holds a copy of another's accepted socket.
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>([&](Child& self) {
      self.AwaitGo();
      std::vector<std::unique_ptr<RawClient>> silent;
      for (int k = 0; k < kEach; ++k) silent.push_back(std::make_unique<RawClient>(Socket(), false));
      self.Report(0);
      self.AwaitGo();
      // Every one of them was closed by the host.
      int ended = 0;
      for (auto& c : silent) {
        char b;
        ended += c->fd() >= 0 && recv(c->fd(), &b, 1, 0) == 0;
      }
      return ended;
    }));
  }
  for (auto& c : children) c->Go();
  for (auto& c : children) EXPECT_EQ(c->Next(), 0u);
  // The children's connections are queued or being accepted; those past the bounds are closed at once. Time
  // stands meanwhile: the first ones accepted must not reach their time-out before the last.
  EXPECT_TRUE(WhileTimeStands([&] { return host().Stats().pending == limits.max_pending; }));
  EXPECT_TRUE(Served());
  EXPECT_EQ(host().Stats().pending, limits.max_pending);
  EXPECT_TRUE(Eventually([&] { return host().Stats().pending == 0; }));
  EXPECT_TRUE(Served());
  for (auto& c : children) {
    c->Go();
    EXPECT_EQ(c->Wait(), kEach);
  }
  children.clear();
  ExpectBackTo(idle);
}

// A client that sends mapping requests and never answers the upcall: each request fails with a time-out
// status, the process gets no more connections than its bound, and everything goes when it does.
TEST_F(HostileTest, UnansweredUpcallsTimeOut) {
  const ServerLimits limits = SmallLimits();
  const Usage idle = Idle();
  auto child = std::make_unique<Child>([&](Child& self) {
    const uint64_t token = 0xBAD;
    const uint32_t prefix = RandomPrefix();
    std::vector<std::unique_ptr<RawClient>> accepted;
    uint32_t refused = 0;
    for (int k = 0; k < limits.max_connections_per_process + 3; ++k) {
      auto c = std::make_unique<RawClient>(Socket(), false);
      NTSTATUS s = c->Hello(token, prefix);
      if (s == STATUS_SUCCESS) {
        accepted.push_back(std::move(c));
      } else {
        refused += s == STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    uint64_t file = accepted.front()->Open();  // one process: the file is good on every connection
    for (auto& c : accepted) {
      c->Send(wire::Op::kIoctl, RawClient::Ioctl(file, Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_GET)));
      wire::Message upcall;
      if (!c->Receive(&upcall) || upcall.op != wire::Op::kUpcall) return 1;
      wire::CloseFds(&upcall);  // and never answer it
    }
    self.Report(static_cast<uint32_t>(accepted.size()));
    self.Report(refused);
    uint32_t timed_out = 0;
    for (auto& c : accepted) {
      wire::Message reply;
      if (c->Receive(&reply) && reply.op == wire::Op::kReply) {
        timed_out += wire::Reader(reply.body).I32() == STATUS_IO_TIMEOUT;
      }
    }
    self.Report(timed_out);
    self.AwaitGo();
    return 0;
  });
  const uint32_t accepted = child->Next();
  EXPECT_EQ(accepted, static_cast<uint32_t>(limits.max_connections_per_process));
  EXPECT_EQ(child->Next(), 3u);
  EXPECT_EQ(host().Stats().connections, 1 + limits.max_connections_per_process);
  EXPECT_TRUE(Served());
  // The time-outs run on the virtual clock; the well-behaved client is served while they wait.
  EXPECT_EQ(child->NextWhileTimePasses(), accepted);
  EXPECT_TRUE(Served());
  EndAndExpectBackTo(std::move(child), idle);
  // No clock slot is left to a thread or process that is gone (host threads take theirs on first use).
  EXPECT_LE(Clock::Get().ParticipantCount(), idle.threads);
}

// A process is its pid, whatever process tokens its hellos name: one that says it is ten processes gets the
// connections of one, and another program still finds room on the host.
TEST_F(HostileTest, AProcessIsItsPidWhateverTokensItNames) {
  const ServerLimits limits = SmallLimits();
  const Usage idle = Idle();
  constexpr int kTokens = 10;
  auto child = std::make_unique<Child>([&](Child& self) {
    std::vector<std::unique_ptr<RawClient>> accepted;
    uint32_t refused = 0;
    for (uint64_t token = 1; token <= kTokens; ++token) {
      // A new prefix as well, as a program after exec has: the bound still counts the pid.
      const uint32_t prefix = RandomPrefix();
      for (int k = 0; k <= limits.max_connections_per_process; ++k) {
        auto c = std::make_unique<RawClient>(Socket(), false);
        const NTSTATUS s = c->Hello(token, prefix);
        if (s == STATUS_SUCCESS) {
          accepted.push_back(std::move(c));
        } else {
          refused += s == STATUS_INSUFFICIENT_RESOURCES;
        }
      }
    }
    self.Report(static_cast<uint32_t>(accepted.size()));
    self.Report(refused);
    self.AwaitGo();
    return 0;
  });
  const uint32_t accepted = child->Next();
  EXPECT_EQ(accepted, static_cast<uint32_t>(limits.max_connections_per_process));
  EXPECT_EQ(child->Next(), kTokens * (limits.max_connections_per_process + 1) - accepted);
  EXPECT_EQ(host().Stats().connections, 1 + static_cast<int>(accepted));
  // Another program opens the board and is served while the first holds what it got. Time stands meanwhile
  // (this thread waits busy): its hello must not meet the hello time-out, whatever the machine's load.
  {
    Child other([](Child& self) {
      HANDLE h = OpenBoard();
      self.Report(h == INVALID_HANDLE_VALUE ? GetLastError() : ReadsBoardId(h) ? 0 : 1);
      return 0;
    });
    EXPECT_EQ(other.Next(), 0u);
    EXPECT_EQ(other.Wait(), 0);
  }
  EXPECT_TRUE(Served());
  EndAndExpectBackTo(std::move(child), idle);
}

// Reference clocks (and every other file object) are bounded per process, over all of its tokens: the one
// past the bound is refused with a clear status, one closed makes room again, and another process (this one)
// is not affected. Everything goes with the process.
TEST_F(HostileTest, FileObjectsAreBoundedPerProcess) {
  const Usage idle = Idle();
  auto child = std::make_unique<Child>([&](Child& self) {
    const uint32_t prefix = RandomPrefix();
    RawClient a(Socket(), false), b(Socket(), false);
    if (a.Hello(1, prefix) != STATUS_SUCCESS || b.Hello(2, prefix) != STATUS_SUCCESS) return 1;
    uint32_t made = 0;
    NTSTATUS refusal = STATUS_SUCCESS;
    uint64_t first = 0;
    for (uint32_t i = 0; i < 3 * kernel::kMaxFilesPerProcess; ++i) {
      uint64_t clock = 0;
      refusal = (i % 2 ? b : a).CreateClock(&clock);
      if (refusal != STATUS_SUCCESS) break;
      if (!first) first = clock;
      ++made;
    }
    self.Report(made);
    self.Report(static_cast<uint32_t>(refusal));
    uint64_t again = 0;
    self.Report(a.Close(first) == STATUS_SUCCESS && b.CreateClock(&again) == STATUS_SUCCESS &&
                b.CreateClock(&again) == STATUS_INSUFFICIENT_RESOURCES);
    self.AwaitGo();
    return 0;
  });
  EXPECT_EQ(child->Next(), kernel::kMaxFilesPerProcess);
  EXPECT_EQ(static_cast<NTSTATUS>(child->Next()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(child->Next(), 1u);
  HANDLE mine = nullptr;
  EXPECT_EQ(user::KsCreateClock(1, 1, &mine), STATUS_SUCCESS);
  EXPECT_TRUE(CloseHandle(mine));
  EXPECT_TRUE(Served());
  EndAndExpectBackTo(std::move(child), idle);
}

// Clients killed in the middle of a request, one after another: nothing of theirs stays (their clock
// segment goes when the process ends, whatever the clock's mode, and their connection when its request did).
TEST_F(HostileTest, KilledClientsLeaveNothingBehind) {
  const Usage idle = Idle();
  for (int i = 0; i < 40; ++i) {
    Child child([&](Child& self) {
      HANDLE h = OpenBoard();
      self.Report(h != INVALID_HANDLE_VALUE);
      Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 1000);
      DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr);
      return 0;
    });
    ASSERT_EQ(child.Next(), 1u);
    ASSERT_TRUE(Eventually([&] { return host().Stats().requests == 1; }));
    kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.Wait(), 100 + SIGKILL);
    // Its clock goes with the process; its request runs to its end, and then its connection goes.
    EXPECT_TRUE(Eventually([&] { return host().Stats().clocks == 1; }));
    EXPECT_TRUE(Eventually([&] { return host().Stats().requests == 0; }));
  }
  EXPECT_TRUE(Served());
  ExpectBackTo(idle);
  // No clock slot is left to a thread or process that is gone (host threads take theirs on first use).
  EXPECT_LE(Clock::Get().ParticipantCount(), idle.threads);
}

// What a client gets of the clock: the shared segment only for reading, however it tries; its own slot
// segment for writing, and anything it writes there harms nobody else.
TEST_F(HostileTest, ClientsCannotWriteTheSharedClock) {
  const Usage idle = Idle();
  auto child = std::make_unique<Child>([&](Child& self) {
    RawClient c(Socket(), false);
    if (c.Hello(0xC10C, RandomPrefix()) != STATUS_SUCCESS || c.fds.size() != 3) return 1;
    const int shared = c.fds[0], slots = c.fds[1], nudge = c.fds[2];
    uint32_t refused = 0;
    refused |= (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0) == MAP_FAILED) << 0;
    void* ro = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, shared, 0);
    refused |= (ro != MAP_FAILED && mprotect(ro, 4096, PROT_READ | PROT_WRITE) != 0) << 1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", shared);
    int again = open(path, O_RDWR);
    refused |= (again < 0 || (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0) == MAP_FAILED &&
                              pwrite(again, "x", 1, 0) != 1))
               << 2;
    refused |= (ftruncate(shared, 0) != 0) << 3;
    refused |= (ftruncate(slots, 0) != 0 && ftruncate(slots, 1 << 30) != 0) << 4;
    self.Report(refused);
    // Its own segment: garbage everywhere, and the host told to look at it again and again.
    struct stat st;
    fstat(slots, &st);
    auto* seg = static_cast<uint8_t*>(mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, slots, 0));
    if (seg == MAP_FAILED) return 2;
    std::mt19937_64 random(42);
    for (int round = 0; round < 50; ++round) {
      for (off_t i = 0; i + 8 <= st.st_size; i += 8) {
        uint64_t v = random();
        std::memcpy(seg + i, &v, 8);
      }
      uint64_t one = 1;
      (void)!write(nudge, &one, sizeof(one));
    }
    self.Report(0);
    self.AwaitGo();
    return 0;
  });
  EXPECT_EQ(child->Next(), 0x1Fu);
  EXPECT_EQ(child->Next(), 0u);
  EXPECT_TRUE(Served());
  EXPECT_EQ(host().Stats().clocks, 2);
  child->Go();
  EXPECT_EQ(child->Wait(), 0);
  child.reset();
  // Once it is gone its segment no longer counts, and time moves again for everyone.
  const Time t0 = Clock::Get().Now();
  Clock::Get().SleepFor(Milliseconds(100));
  EXPECT_EQ(Clock::Get().Now(), t0 + Milliseconds(100));
  EXPECT_TRUE(Served());
  ExpectBackTo(idle);
}

// Connections opened and closed by the thousand: their threads are joined and their stacks unmapped.
TEST_F(HostileTest, ConnectionChurnLeavesNothingBehind) {
  const Usage idle = Idle();
  const uint32_t prefix = WakePrefix();
  for (int i = 0; i < 1500; ++i) {
    RawClient c(Socket(), true);
    NTSTATUS s = c.Hello(1000 + i, prefix);
    if (s == STATUS_INSUFFICIENT_RESOURCES) {
      // Faster than the host lets go of those that went (the bound counts this process's connections, the
      // library's included): let it catch up.
      ASSERT_TRUE(Eventually([&] {
        const ServerStats st = host().Stats();
        return st.threads < 8 && st.connections < SmallLimits().max_connections_per_process;
      }));
      continue;
    }
    ASSERT_EQ(s, STATUS_SUCCESS);
    if (i % 100 == 0) {
      uint64_t file = c.Open();
      uint32_t id = 0;
      EXPECT_EQ(c.ReadBoardId(file, &id), STATUS_SUCCESS);
    }
  }
  EXPECT_TRUE(Served());
  ExpectBackTo(idle);
}

// A host that cannot start a serving thread refuses the connection with a clear status and goes on.
TEST(ServingThreadsTest, RefusesConnectionsItCannotServe) {
  ServerLimits limits;
  limits.thread_stack = size_t{1} << 50;  // no thread can be given such a stack
  TestHost test_host(testing::TestDriverEntry, {BoardSpec{0x10196500}}, true, nullptr, limits);
  ASSERT_TRUE(test_host.Ok()) << test_host.Error();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(OpenBoard(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  }
  ServerStats s = test_host.host().Stats();
  EXPECT_EQ(s.connections, 0);
  EXPECT_EQ(s.threads, 0);
  EXPECT_EQ(s.processes, 0);
}

// Files belong to the process, whichever of its connections opened them; another process object of the
// same pid (another token) has files of its own.
TEST_F(HostileTest, FilesLiveWhileAnyConnectionOfTheProcessDoes) {
  const uint32_t prefix = WakePrefix();
  auto first = std::make_unique<RawClient>(Socket(), true);
  RawClient second(Socket(), true);
  RawClient other(Socket(), true);
  ASSERT_EQ(first->Hello(77, prefix), STATUS_SUCCESS);
  ASSERT_EQ(second.Hello(77, prefix), STATUS_SUCCESS);
  ASSERT_EQ(other.Hello(78, prefix), STATUS_SUCCESS);
  const uint64_t file = second.Open();
  const uint64_t others = other.Open();
  ASSERT_NE(file, 0u);
  ASSERT_NE(others, 0u);
  first.reset();
  ASSERT_TRUE(Eventually([&] { return host().Stats().connections == 3; }));
  uint32_t id = 0;
  EXPECT_EQ(second.ReadBoardId(file, &id), STATUS_SUCCESS);
  EXPECT_EQ(id, 0x10196500u);
  // Not the other process object's file, and the other keeps its own.
  EXPECT_EQ(other.ReadBoardId(file, &id), STATUS_INVALID_HANDLE);
  EXPECT_EQ(other.ReadBoardId(others, &id), STATUS_SUCCESS);
}

// Requests from two threads of one program run at once, each on a connection of the process's pool, and no
// thread is made for a request.
TEST_F(HostileTest, RequestsOfOneProgramRunConcurrently) {
  const Time t0 = Clock::Get().Now();
  std::atomic<bool> slept{false};
  std::thread sleeper = StartThread([&] {
    Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 1000);
    slept = DeviceIoControl(board_, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return host().Stats().requests == 1; }));
  // The handle opened on the main thread's connection serves the sleeper's request, and ours meanwhile.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Served());
  EXPECT_LT(Clock::Get().Now() - t0, Milliseconds(1000));
  EXPECT_FALSE(slept.load());
  {
    Clock::IdleScope idle;
    sleeper.join();
  }
  EXPECT_TRUE(slept.load());
  EXPECT_GE(Clock::Get().Now() - t0, Milliseconds(1000));
  // Two connections of the process's pool, each with its serving thread: none was made per request.
  ServerStats s = host().Stats();
  EXPECT_EQ(s.connections, 2);
  EXPECT_EQ(s.threads, 2);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Served());
  EXPECT_EQ(host().Stats().threads, 2);
}

// The socket's folder: made private when it is ours to make, never changed when it is not, and for a bare
// name the current folder under the same rule.
TEST(SocketFolderTest, OnlyAPrivateFolderOfOursIsUsed) {
  char tmpl[] = "/tmp/ryx-folder-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string error;
  EXPECT_TRUE(wire::PrepareSocketFolder(dir + "/run/b.sock", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(wire::PrepareSocketFolder(dir + "/b.sock", &error));
  EXPECT_NE(error.find(dir), std::string::npos);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(chmod((dir + "/run").c_str(), 0750), 0);
  EXPECT_FALSE(wire::PrepareSocketFolder(dir + "/run/b.sock", &error));
  EXPECT_FALSE(wire::PrepareSocketFolder("/b.sock", &error));
  // A bare name means the current folder (in a child, so that this process's folder stays).
  int code = RunInChild([&] {
    if (chdir((dir + "/run").c_str()) != 0) return 1;
    std::string why;
    if (wire::PrepareSocketFolder("b.sock", &why)) return 2;  // mode 0750: not private
    if (chmod(".", 0700) != 0 || !wire::PrepareSocketFolder("b.sock", &why)) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The host refuses to start on a folder it may not use, and leaves it as it was.
  ASSERT_EQ(chmod((dir + "/run").c_str(), 0755), 0);
  HostOptions options;
  options.driver_entry = testing::TestDriverEntry;
  options.socket_path = dir + "/run/b.sock";
  options.data_folder = dir + "/data";
  options.registry_path = dir + "/registry.sqlite3";
  options.virtual_clock = true;
  {
    Host host(options);
    EXPECT_FALSE(host.Start(&error));
    EXPECT_NE(error.find("socket folder"), std::string::npos) << error;
  }
  ASSERT_EQ(stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ryx::boardhost
