#include "ryx/clock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ryx/wire.h"

namespace ryx {
namespace {

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::InstallNew(ClockMode::kVirtual); }
};

// An hour of virtual sleep against a bound of real time no loaded machine comes near for one jump, and that a
// real wait of the hour would be far beyond.
TEST_F(VirtualClockTest, SleepJumpsWithoutRealWait) {
  Clock& c = Clock::Get();
  c.StartPump();
  Time t0 = c.Now();
  auto real0 = std::chrono::steady_clock::now();
  c.SleepFor(Milliseconds(3'600'000));
  EXPECT_EQ(c.Now(), t0 + Milliseconds(3'600'000));
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(60));
  c.StopPump();
}

TEST_F(VirtualClockTest, SleepersWakeInDeadlineOrder) {
  Clock& c = Clock::Get();
  Time t0 = c.Now();
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i : {3, 1, 2}) {
    threads.push_back(StartThread([&, i] {
      Clock::Get().SleepUntil(t0 + Milliseconds(10 * i));
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      EXPECT_EQ(Clock::Get().Now(), t0 + Milliseconds(10 * i));
    }));
  }
  c.AdvanceBy(Milliseconds(100));
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c.Now(), t0 + Milliseconds(100));
}

TEST_F(VirtualClockTest, WakeHandsOverBeforeTimeMoves) {
  Clock& c = Clock::Get();
  c.StartPump();
  WakeId id = NewWakeId();
  std::atomic<bool> flag{false};
  Time t0 = c.Now();
  std::thread waiter = StartThread([&] {
    bool ok = Clock::Get().Wait({id}, Clock::Get().Now() + Milliseconds(42), [&] { return flag.load(); });
    EXPECT_TRUE(ok);
  });
  // A second thread sets the condition after sleeping 10 ms of virtual time.
  std::thread setter = StartThread([&] {
    Clock::Get().SleepFor(Milliseconds(10));
    flag = true;
    Clock::Get().Wake(id);
  });
  {
    Clock::IdleScope idle;
    setter.join();
    waiter.join();
  }
  EXPECT_GE(c.Now(), t0 + Milliseconds(10));
  EXPECT_LT(c.Now(), t0 + Milliseconds(42));
  c.StopPump();
}

TEST_F(VirtualClockTest, WaitTimesOutAtDeadline) {
  Clock& c = Clock::Get();
  c.StartPump();
  Time t0 = c.Now();
  bool ok = c.Wait({NewWakeId()}, t0 + Milliseconds(42), [] { return false; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.Now(), t0 + Milliseconds(42));
  c.StopPump();
}

TEST_F(VirtualClockTest, ForkedChildSharesTime) {
  Clock& c = Clock::Get();
  c.StartPump();
  Time t0 = c.Now();
  pid_t pid = fork();
  if (pid == 0) {
    Clock::Get().SleepFor(Milliseconds(250));
    _exit(Clock::Get().Now() == t0 + Milliseconds(250) ? 0 : 1);
  }
  int status = 0;
  {
    Clock::IdleScope idle;
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  c.StopPump();
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A client process runs on a slot segment of its own and sees the shared part read-only. Its sleeps are
// scheduled by the owner's pump, and its wake of an owner's waiter, posted for the owner to carry out, holds
// the clock until it has been: a sleeper due later must not get ahead of the woken thread.
TEST_F(VirtualClockTest, ClientProcessOnItsOwnSlotSegment) {
  Clock& c = Clock::Get();
  c.StartPump();
  int sv[2];
  int done[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(pipe(done), 0);
  const WakeId owner_id = NewWakeId();
  const Time t0 = c.Now();
  pid_t pid = fork();
  if (pid == 0) {
    uint32_t prefix = WakePrefix();
    if (write(sv[1], &prefix, sizeof(prefix)) != sizeof(prefix)) _exit(1);
    wire::Message m;
    if (!wire::Receive(sv[1], &m) || m.fds.size() != 3 || !Clock::Adopt(m.fds[0], m.fds[1], m.fds[2])) _exit(2);
    if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, m.fds[0], 0) != MAP_FAILED) _exit(3);
    Clock::Get().SleepFor(Milliseconds(250));
    if (Clock::Get().Now() != t0 + Milliseconds(250)) _exit(4);
    if (write(done[1], "x", 1) != 1) _exit(5);
    Clock::Get().Wake(owner_id);
    _exit(0);
  }
  uint32_t prefix = 0;
  {
    Clock::IdleScope idle;
    ASSERT_EQ(read(sv[0], &prefix, sizeof(prefix)), static_cast<ssize_t>(sizeof(prefix)));
  }
  std::string error;
  auto client = ClientClock::Create(pid, prefix, &error);
  ASSERT_NE(client, nullptr) << error;
  // Time holds from here until the child has adopted the segment, although none of its threads counts yet.
  client->HoldForAdoption();
  ASSERT_TRUE(wire::Send(sv[0], wire::Op::kReply, 0, {}, {c.SharedFd(), client->SlotsFd(), client->NudgeFd()}));

  // The owner's side: a thread that carries out the wakes the client posts.
  int stop = eventfd(0, EFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {client->NudgeFd(), stop}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::thread agent = StartThread([&] {
    for (;;) {
      Clock::Get().WaitFd(ep, POLLIN, kForever);
      if (Readable(stop)) return;
      client->ServeWakeRequests();
    }
  });
  std::thread later = StartThread([&] { Clock::Get().SleepUntil(t0 + Milliseconds(1000)); });
  // (A child that failed ends without writing: the wait ends then too.)
  auto ended = [pid] {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  EXPECT_TRUE(c.Wait({owner_id}, kForever, [&] { return Readable(done[0]) || ended(); }, 100));
  EXPECT_TRUE(Readable(done[0]));
  EXPECT_EQ(c.Now(), t0 + Milliseconds(250));
  uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  int status = 0;
  {
    Clock::IdleScope idle;
    agent.join();
    waitpid(pid, &status, 0);
  }
  client->Detach();  // the child has ended (the board host learns it from a pidfd)
  {
    Clock::IdleScope idle;
    later.join();
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(c.Now(), t0 + Milliseconds(1000));
  client.reset();
  c.StopPump();
  for (int fd : {sv[0], sv[1], done[0], done[1], stop, ep}) close(fd);
}

TEST(RealClockTest, WakeEndsWaitAndTimeoutIsReal) {
  Clock::InstallNew(ClockMode::kReal);
  Clock& c = Clock::Get();
  WakeId id = NewWakeId();
  std::atomic<bool> flag{false};
  std::thread t([&] {
    flag = true;
    Clock::Get().Wake(id);
  });
  // The wake ends the wait, however late a loaded machine starts the thread (the deadline is only a bound).
  EXPECT_TRUE(c.Wait({id}, c.Now() + Milliseconds(120'000), [&] { return flag.load(); }));
  t.join();
  Time t0 = c.Now();
  EXPECT_FALSE(c.Wait({id}, t0 + Milliseconds(2), [] { return false; }));
  EXPECT_GE(c.Now(), t0 + Milliseconds(2));
}

}  // namespace
}  // namespace ryx
