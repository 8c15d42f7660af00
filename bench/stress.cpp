// ryx-stress: many clients of mixed requests against a real-time board host, while some of them are killed
// and others stopped and continued, for a given time. Prints the requests per second and the failures of
// each kind, and the board host's threads, descriptors, mappings and resident memory before and after.
//
//   ryx-stress [--clients N] [--seconds S] [--kill-every MS] [--stop-every MS] [--stop-for MS] [--boardhost PATH]
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "ryx/win32.h"

extern char** environ;

namespace {

enum Kind { kRead, kWrite, kMap, kOpenClose, kDma, kKinds };
const char* const kKindNames[kKinds] = {"register read", "register write", "map/unmap", "open/close", "DMA"};

// Counted in memory shared with the clients, so a killed client's work still counts.
struct Counters {
  std::atomic<uint64_t> ok[kKinds];
  std::atomic<uint64_t> failed[kKinds];
  std::atomic<uint64_t> busy[kKinds];  // of the failures: refused for want of a free resource (a DMA engine)
};

struct Options {
  int clients = 16;
  double seconds = 10;
  int kill_every_ms = 200;
  int stop_every_ms = 300;
  int stop_for_ms = 500;
  std::string boardhost = RYX_BOARDHOST_PROGRAM;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

struct Resources {
  int threads = 0;
  int fds = 0;
  int maps = 0;
  long rss_kb = 0;
};

int CountEntries(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

Resources Measure(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Resources r;
  r.threads = CountEntries(proc + "/task");
  r.fds = CountEntries(proc + "/fd");
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) ++r.maps;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stol(line.substr(6));
  }
  return r;
}

// One client: mixed requests until killed.
[[noreturn]] void RunClient(Counters* counters, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> buffer(4096);
  auto count = [&](Kind kind, bool ok) {
    (ok ? counters->ok : counters->failed)[kind].fetch_add(1);
    if (!ok && GetLastError() == ERROR_NO_SYSTEM_RESOURCES) counters->busy[kind].fetch_add(1);
  };
  for (;;) {
    COrx2WinDriverInterface board;
    bool open = board.Open(0, false, 0);
    count(kOpenClose, open);
    if (!open) {
      SleepMs(10);
      continue;
    }
    for (int i = 0; i < 200; ++i) {
      uint32_t value = 0;
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          count(kRead, board.ReadRegister(RegBoardID, &value) && value != 0);
          break;
        case 4:
        case 5:
          count(kWrite, board.WriteStrictTiming(random() & 1));
          break;
        case 6:
        case 7:
          count(kMap, board.MapFrameBuffers() && board.UnmapFrameBuffers());
          break;
        default:
          count(kDma, board.DmaTransfer(kDmaEngineFirstFree, true, 2, buffer.data(), 0,
                                        static_cast<uint32_t>(buffer.size()), true));
          break;
      }
    }
    board.Close();
  }
}

pid_t SpawnClient(Counters* counters, unsigned seed) {
  pid_t pid = fork();
  if (pid == 0) RunClient(counters, seed);
  return pid;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--clients") {
      o->clients = std::stoi(v);
    } else if (a == "--seconds") {
      o->seconds = std::stod(v);
    } else if (a == "--kill-every") {
      o->kill_every_ms = std::stoi(v);
    } else if (a == "--stop-every") {
      o->stop_every_ms = std::stoi(v);
    } else if (a == "--stop-for") {
      o->stop_for_ms = std::stoi(v);
    } else if (a == "--boardhost") {
      o->boardhost = v;
    } else {
      return false;
    }
  }
  return o->clients > 0 && o->seconds > 0;
}

void Print(const char* what, const Resources& r) {
  std::printf("  %-28s threads %4d  fds %4d  maps %5d  RSS %7ld kB\n", what, r.threads, r.fds, r.maps, r.rss_kb);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: ryx-stress [--clients N] [--seconds S] [--kill-every MS] [--stop-every MS] [--stop-for MS]"
                 " [--boardhost PATH]\n  (0 for --kill-every or --stop-every turns that off)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/ryx-stress-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string socket = dir + "/run/boardhost.sock";
  const std::string data = dir + "/data", registry = dir + "/registry.sqlite3";

  // The board host on the real clock, its readiness read from its standard output.
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* host_argv[] = {o.boardhost.c_str(), "--socket", socket.c_str(), "--data", data.c_str(),
                             "--registry", registry.c_str(), nullptr};
  pid_t host = 0;
  if (posix_spawn(&host, o.boardhost.c_str(), &actions, nullptr, const_cast<char**>(host_argv), environ) != 0) {
    std::fprintf(stderr, "ryx-stress: cannot start %s\n", o.boardhost.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* host_out = fdopen(out[0], "r");
  char line[512] = {};
  if (!fgets(line, sizeof(line), host_out)) {
    std::fprintf(stderr, "ryx-stress: the board host did not come up\n");
    return 1;
  }
  std::printf("%s", line);
  ryx::user::SetBoardHostSocket(socket);
  setenv("RYX_BOARDHOST_SOCKET", socket.c_str(), 1);
  // One client first, so that what the host makes once for all clients is there before the count.
  {
    COrx2WinDriverInterface board;
    uint32_t value = 0;
    if (!board.Open(0, false, 0) || !board.ReadRegister(RegBoardID, &value)) {
      std::fprintf(stderr, "ryx-stress: the board host does not serve\n");
      return 1;
    }
  }
  ryx::user::Disconnect();

  auto* counters = static_cast<Counters*>(
      mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counters == MAP_FAILED) return 1;
  std::mt19937 random(1234);
  // A warm-up with every client at once, so that what the host keeps once made (its allocator's per-thread
  // arenas, up to glibc's bound) is there before the count.
  {
    new (counters) Counters();
    std::vector<pid_t> warm;
    for (int i = 0; i < o.clients; ++i) warm.push_back(SpawnClient(counters, random()));
    SleepMs(1000);
    for (pid_t pid : warm) kill(pid, SIGKILL);
    for (pid_t pid : warm) waitpid(pid, nullptr, 0);
    SleepMs(500);
  }
  const Resources before = Measure(host);
  new (counters) Counters();
  std::vector<pid_t> clients;
  for (int i = 0; i < o.clients; ++i) clients.push_back(SpawnClient(counters, random()));

  struct Stopped {
    pid_t pid;
    double until;
  };
  std::vector<Stopped> stopped;
  int kills = 0, stops = 0;
  const double start = Now();
  double next_kill = start + o.kill_every_ms / 1000.0;
  double next_stop = start + o.stop_every_ms / 1000.0;
  while (Now() < start + o.seconds) {
    const double now = Now();
    if (o.kill_every_ms > 0 && now >= next_kill) {
      size_t i = random() % clients.size();
      kill(clients[i], SIGKILL);
      waitpid(clients[i], nullptr, 0);
      for (auto it = stopped.begin(); it != stopped.end();) {
        it = it->pid == clients[i] ? stopped.erase(it) : it + 1;
      }
      clients[i] = SpawnClient(counters, random());
      ++kills;
      next_kill += o.kill_every_ms / 1000.0;
    }
    if (o.stop_every_ms > 0 && now >= next_stop) {
      pid_t pid = clients[random() % clients.size()];
      if (kill(pid, SIGSTOP) == 0) {
        stopped.push_back({pid, now + o.stop_for_ms / 1000.0});
        ++stops;
      }
      next_stop += o.stop_every_ms / 1000.0;
    }
    for (auto it = stopped.begin(); it != stopped.end();) {
      if (now >= it->until) {
        kill(it->pid, SIGCONT);
        it = stopped.erase(it);
      } else {
        ++it;
      }
    }
    SleepMs(5);
  }
  const double elapsed = Now() - start;
  for (pid_t pid : clients) {
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
  }
  for (pid_t pid : clients) waitpid(pid, nullptr, 0);

  // The host lets go of what the clients held as it sees them end.
  Resources after = Measure(host);
  for (int i = 0; i < 200 && (after.threads != before.threads || after.fds != before.fds); ++i) {
    SleepMs(50);
    after = Measure(host);
  }
  // And it still serves.
  bool serves = false;
  {
    COrx2WinDriverInterface board;
    uint32_t value = 0;
    serves = board.Open(0, false, 0) && board.ReadRegister(RegBoardID, &value) && value != 0;
  }
  ryx::user::Disconnect();

  uint64_t total = 0, failed = 0;
  std::printf("\n%d clients for %.1f s, %d killed, %d stopped for %d ms\n", o.clients, elapsed, kills, stops,
              o.stop_for_ms);
  uint64_t busy = 0;
  for (int k = 0; k < kKinds; ++k) {
    uint64_t ok = counters->ok[k].load(), bad = counters->failed[k].load(), refused = counters->busy[k].load();
    total += ok + bad;
    failed += bad;
    busy += refused;
    std::printf("  %-16s %10.0f /s  %8llu failed (%llu for want of a free engine)\n", kKindNames[k],
                (ok + bad) / elapsed, static_cast<unsigned long long>(bad), static_cast<unsigned long long>(refused));
  }
  std::printf("  %-16s %10.0f /s  %8llu failed (%llu for want of a free engine)\n", "all requests", total / elapsed,
              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(busy));
  std::printf("\nboard host (pid %d)\n", host);
  Print("before (after a warm-up)", before);
  Print("after (clients all gone)", after);
  std::printf("  still serving: %s\n", serves ? "yes" : "NO");

  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  fclose(host_out);
  std::filesystem::remove_all(dir);
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  stopped cleanly: %s\n", clean_exit ? "yes" : "NO");
  return serves && clean_exit ? 0 : 1;
}
