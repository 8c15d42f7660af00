// What the hostile-client tests share: the host's resources as the process sees them, waiting for a
// condition on the clock, and forked client processes that report and wait for a go.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "ryx/clock.h"

namespace ryx::boardhost::testing {

// Mappings a sanitizer's runtime adds for itself as a run goes on, beyond what the tests allow for their own
// allocator: the thread sanitizer maps the shadow of memory a region at a time as it is first touched.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kRuntimeMaps = 128;
#else
inline constexpr int kRuntimeMaps = 0;
#endif

// What the host process holds.
struct Usage {
  int threads = 0;
  int fds = 0;
  int maps = 0;
  long rss_kb = 0;
};

inline int CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline Usage Measure() {
  Usage u;
  u.threads = CountEntries("/proc/self/task");
  u.fds = CountEntries("/proc/self/fd");
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++u.maps;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  }
  return u;
}

// Lets virtual time pass in small steps until cond holds: at least a minute of it, and at least half a minute
// of real time, since what cond waits for may be another process (or a host thread woken by one) that a
// loaded machine runs late, while virtual time runs ahead of it.
inline bool Eventually(const std::function<bool()>& cond) {
  const Time end = Clock::Get().Now() + Milliseconds(60'000);
  const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (Clock::Get().Now() >= end && std::chrono::steady_clock::now() >= real_end) return false;
    Clock::Get().SleepFor(Milliseconds(5));
  }
  return true;
}

// A forked child and a pipe each way: the child reports, the parent lets it go on.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (pipe2(up_, O_CLOEXEC) != 0 || pipe2(down_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up_[0]);
      close(down_[1]);
      _exit(body(*this));
    }
    close(up_[1]);
    close(down_[0]);
    up_[1] = down_[0] = -1;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : {up_[0], down_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // In the child.
  void Report(uint32_t value) { (void)!write(up_[1], &value, sizeof(value)); }
  void AwaitGo() {
    char c;
    (void)!read(down_[0], &c, 1);
  }
  // For a child that is a participant of the clock (it uses the user-mode layer): it waits idle.
  void AwaitGoWhileTimePasses() {
    Clock::IdleScope idle;
    AwaitGo();
  }
  // In the parent. The child is no participant of the clock: while it works toward its report, virtual time
  // stands still (the parent stays busy), unless the report waits for time to pass.
  uint32_t Next() {
    uint32_t v = 0xFFFFFFFF;
    (void)!read(up_[0], &v, sizeof(v));
    return v;
  }
  uint32_t NextWhileTimePasses() {
    Clock::IdleScope idle;
    return Next();
  }
  void Go() { (void)!write(down_[1], "g", 1); }
  int Wait() {
    int status = 0;
    Clock::IdleScope idle;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

}  // namespace ryx::boardhost::testing
