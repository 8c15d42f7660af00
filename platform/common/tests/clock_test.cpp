#include "ryx/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ryx {
namespace {

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::InstallNew(ClockMode::kVirtual); }
};

TEST_F(VirtualClockTest, SleepJumpsWithoutRealWait) {
  Clock& c = Clock::Get();
  c.StartPump();
  Time t0 = c.Now();
  auto real0 = std::chrono::steady_clock::now();
  c.SleepFor(Milliseconds(5000));
  EXPECT_EQ(c.Now(), t0 + Milliseconds(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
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

TEST(RealClockTest, WakeEndsWaitAndTimeoutIsReal) {
  Clock::InstallNew(ClockMode::kReal);
  Clock& c = Clock::Get();
  WakeId id = NewWakeId();
  std::atomic<bool> flag{false};
  std::thread t([&] {
    flag = true;
    Clock::Get().Wake(id);
  });
  EXPECT_TRUE(c.Wait({id}, c.Now() + Milliseconds(5000), [&] { return flag.load(); }));
  t.join();
  Time t0 = c.Now();
  EXPECT_FALSE(c.Wait({id}, t0 + Milliseconds(2), [] { return false; }));
  EXPECT_GE(c.Now(), t0 + Milliseconds(2));
}

}  // namespace
}  // namespace ryx
