// ryx-stress: many clients of mixed requests against a real-time board host, while some of them are killed
// and others stopped and continued, for a given time. Prints the requests per second and the failures of
// each kind, and the board host's threads, descriptors, mappings and resident memory before and after.
//
//   ryx-stress [--clients=N] [--seconds=S] [--kill-every=MS] [--stop-every=MS] [--stop-for=MS] [--boardhost=PATH]
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "ryx/cli.h"
#include "ryx/process.h"
#include "ryx/shipped_files.h"
#include "ryx/win32.h"

extern char** environ;

namespace {

enum Kind { kRead, kWrite, kMap, kOpenClose, kDma, kKinds };
const char* const kKindNames[kKinds] = {"register read", "register write", "map/unmap", "open/close", "DMA"};

// How a failed request ended, by the error code the client saw: one slot per distinct code.
constexpr int kErrorSlots = 16;

// Counted in memory shared with the clients, so a killed client's work still counts.
struct Counters {
  std::atomic<uint64_t> ok[kKinds];
  // Refused for want of a free DMA engine: with every client asking for the first free one, most requests
  // find them all taken. Expected under contention, and not a failure.
  std::atomic<uint64_t> busy[kKinds];
  // Transfers the driver gave up waiting for (its 100 ms): with the machine loaded, or a stopped client's
  // transfer ahead on the engine, a real-time host is late now and then. Counted, and not a failure either.
  std::atomic<uint64_t> late[kKinds];
  std::atomic<uint64_t> failed[kKinds];
  std::atomic<uint32_t> error_code[kKinds][kErrorSlots];  // 0: slot free
  std::atomic<uint64_t> error_count[kKinds][kErrorSlots];
  std::atomic<uint64_t> other_errors[kKinds];  // codes past the slots

  void CountFailure(Kind kind, uint32_t code) {
    if (code == ERROR_NO_SYSTEM_RESOURCES) {
      busy[kind].fetch_add(1);
      return;
    }
    if (code == ERROR_SEM_TIMEOUT && kind == kDma) {
      late[kind].fetch_add(1);
      return;
    }
    failed[kind].fetch_add(1);
    const uint32_t key = code ? code : 0xFFFFFFFFu;  // a failure that set no code has a slot of its own
    for (int i = 0; i < kErrorSlots; ++i) {
      uint32_t seen = 0;
      if (error_code[kind][i].compare_exchange_strong(seen, key) || seen == key) {
        error_count[kind][i].fetch_add(1);
        return;
      }
    }
    other_errors[kind].fetch_add(1);
  }
};

// The system's text for an error code, as a person reads it.
std::string ErrorText(uint32_t code) {
  if (code == 0xFFFFFFFFu) return "failed without an error code (a wrong value read back)";
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string s = text ? text : "";
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Options {
  int clients = 16;
  double seconds = 10;
  int kill_every_ms = 200;
  int stop_every_ms = 300;
  int stop_for_ms = 500;
  std::string boardhost = ryx::ShippedFile(std::string(ryx::InstallBinDir()) + "/boardhost", RYX_BUILT_BOARDHOST);
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Returns early when a signal comes.
void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The signal that ends the run (SIGINT, SIGTERM or SIGHUP), 0 while none came. The handler only notes it: the
// run stops at its next look, and everything it started is ended and its folder removed on the way out.
volatile sig_atomic_t g_signal = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void NoteSignal(int sig) { g_signal = sig; }

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// Waits for a child of ours to end, through signals that come meanwhile; its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// What the run started, ended however the run ends: clients killed (a stopped one continued, so that it
// goes), the board host asked to stop (and killed when it does not within 10 s), each of them reaped, and
// the run's folder removed.
struct Started {
  std::string dir;
  pid_t host = 0;
  std::vector<pid_t> clients;  // not yet reaped

  void EndClient(size_t i) {
    kill(clients[i], SIGKILL);
    kill(clients[i], SIGCONT);
    Reap(clients[i]);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void EndClients() {
    while (!clients.empty()) EndClient(clients.size() - 1);
  }
  // The host's wait status.
  int EndHost() {
    if (host <= 0) return 0;
    kill(host, SIGTERM);
    kill(host, SIGCONT);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = waitpid(host, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (done == 0 || (done < 0 && errno == EINTR)) {
      kill(host, SIGKILL);
      status = Reap(host);
    }
    host = 0;
    return status;
  }
  ~Started() {
    EndClients();
    EndHost();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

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
    if (ok) {
      counters->ok[kind].fetch_add(1);
    } else {
      counters->CountFailure(kind, GetLastError());
    }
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
          SetLastError(0);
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
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A client ends as a program does on these signals (Ctrl-C reaches the whole group), and with the run
    // however that ends, even killed.
    for (int sig : kEndingSignals) signal(sig, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    RunClient(counters, seed);
  }
  return pid;
}

const ryx::cli::Program kProgram(
    "ryx-stress", {"[--clients=N] [--seconds=S] [--kill-every=MS] [--stop-every=MS] [--stop-for=MS] [--boardhost=PATH]"},
    "Runs client processes of mixed requests (register reads and writes, map and unmap, open and close, DMA)\n"
    "against a real-time board host of its own while it kills some of them and stops and continues others.\n"
    "Shows progress every second on the standard error; prints the requests per second, the failures of each\n"
    "kind with their reasons, and the host's threads, descriptors, mappings and memory before and after. Exits\n"
    "with 1 when the host stopped serving, failed a request for another reason than a busy engine or a late\n"
    "transfer, or did not stop cleanly. The host's socket, data and registry are in a folder of the run's own in\n"
    "$TMPDIR (else /tmp); SIGINT, SIGTERM and SIGHUP end the run early, and however it ends its host and clients\n"
    "end with it and the folder goes.",
    {{"--clients", "N", "client processes at once (default 16)"},
     {"--seconds", "S", "how long the clients run (default 10)"},
     {"--kill-every", "MS", "kill a client every MS milliseconds (default 200; 0: never)"},
     {"--stop-every", "MS", "stop a client every MS milliseconds (default 300; 0: never)"},
     {"--stop-for", "MS", "how long a stopped client stays stopped (default 500)"},
     {"--boardhost", "PATH", "the board host program to run (default: the installed one beside it, or the build's)"}});

// Whether the line could be read into o and the stress run is to go ahead; else *code is the exit code (0 after
// --help or --version).
bool ParseArgs(int argc, char** argv, Options* o, int* code) {
  *code = ryx::cli::kDone;
  const auto args = kProgram.Parse(argc, argv, 1, code);
  if (!args) return false;
  auto refuse = [&](const std::string& why) {
    *code = kProgram.Usage(why);
    return false;
  };
  if (!args->Positional().empty()) return refuse("unexpected " + args->Positional()[0]);
  struct Number {
    const char* name;
    int* value;
    long long lo, hi;
  } numbers[] = {{"--clients", &o->clients, 1, 512},
                 {"--kill-every", &o->kill_every_ms, 0, 3600000},
                 {"--stop-every", &o->stop_every_ms, 0, 3600000},
                 {"--stop-for", &o->stop_for_ms, 0, 3600000}};
  for (const Number& n : numbers) {
    if (!args->Has(n.name)) continue;
    const auto v = ryx::cli::ParseInteger(args->Get(n.name), n.lo, n.hi);
    if (!v) {
      return refuse(std::string(n.name) + " is a whole number from " + std::to_string(n.lo) + " to " +
                    std::to_string(n.hi));
    }
    *n.value = static_cast<int>(*v);
  }
  if (args->Has("--seconds")) {
    const auto v = ryx::cli::ParseInteger(args->Get("--seconds"), 1, 86400);
    if (!v) return refuse("--seconds is a whole number from 1 to 86400");
    o->seconds = static_cast<double>(*v);
  }
  o->boardhost = args->Get("--boardhost", o->boardhost);
  return true;
}

uint64_t Sum(const std::atomic<uint64_t> (&a)[kKinds]) {
  uint64_t n = 0;
  for (const auto& x : a) n += x.load();
  return n;
}

void Print(const char* what, const Resources& r) {
  std::printf("  %-28s threads %4d  fds %4d  maps %5d  RSS %7ld kB\n", what, r.threads, r.fds, r.maps, r.rss_kb);
}

// The run; its exit code. Whatever it started is in `run`, which ends it.
int Stress(const Options& o, Started* run) {
  if (o.boardhost.empty()) {
    return kProgram.Fail("this program is neither installed nor in its build tree: --boardhost names the host");
  }
  // The folder's parent is the user's choice of temporary folder, as for every program.
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryx-stress-XXXXXX";
  if (!mkdtemp(tmpl.data())) return kProgram.Fail("cannot make a folder " + tmpl + ": " + ryx::cli::ErrnoText(errno));
  run->dir = tmpl;
  const std::string& dir = run->dir;
  const std::string socket = dir + "/run/boardhost.sock";
  const std::string data = dir + "/data", registry = dir + "/registry.sqlite3";

  // The board host on the real clock, its readiness read from its standard output. It ends on these signals
  // as it does by default, not as this program does.
  int out[2];
  if (pipe(out) != 0) return kProgram.Fail(std::string("cannot make a pipe: ") + ryx::cli::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kEndingSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const char* host_argv[] = {o.boardhost.c_str(), "--socket", socket.c_str(), "--data", data.c_str(),
                             "--registry", registry.c_str(), nullptr};
  const int spawned =
      posix_spawn(&run->host, o.boardhost.c_str(), &actions, &attr, const_cast<char**>(host_argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (spawned != 0) {
    run->host = 0;
    close(out[0]);
    return kProgram.Fail("cannot start " + o.boardhost + ": " + ryx::cli::ErrnoText(spawned));
  }
  FILE* host_out = fdopen(out[0], "r");
  std::unique_ptr<FILE, int (*)(FILE*)> host_out_closer(host_out, fclose);
  char line[512] = {};
  if (!fgets(line, sizeof(line), host_out)) {
    if (g_signal) return ryx::cli::kFailed;
    return kProgram.Fail("the board host " + o.boardhost + " did not come up");
  }
  std::printf("%s", line);
  std::fflush(stdout);
  ryx::user::SetBoardHostSocket(socket);
  setenv("RYX_BOARDHOST_SOCKET", socket.c_str(), 1);
  // One client first, so that what the host makes once for all clients is there before the count.
  {
    COrx2WinDriverInterface board;
    uint32_t value = 0;
    if (!board.Open(0, false, 0) || !board.ReadRegister(RegBoardID, &value)) {
      if (g_signal) return ryx::cli::kFailed;
      return kProgram.Fail("the board host does not serve");
    }
  }
  ryx::user::Disconnect();

  auto* counters = static_cast<Counters*>(
      mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counters == MAP_FAILED) return kProgram.Fail(std::string("out of memory: ") + ryx::cli::ErrnoText(errno));
  std::mt19937 random(1234);
  std::vector<pid_t>& clients = run->clients;
  // A warm-up with every client at once, so that what the host keeps once made (its allocator's per-thread
  // arenas, up to glibc's bound) is there before the count.
  {
    new (counters) Counters();
    for (int i = 0; i < o.clients && !g_signal; ++i) clients.push_back(SpawnClient(counters, random()));
    if (!g_signal) SleepMs(1000);
    run->EndClients();
    if (!g_signal) SleepMs(500);
  }
  if (g_signal) return ryx::cli::kFailed;
  kProgram.Say(std::to_string(o.clients) + " clients for " + std::to_string(static_cast<int>(o.seconds)) + " s");
  const pid_t host = run->host;
  const Resources before = Measure(host);
  new (counters) Counters();
  for (int i = 0; i < o.clients && !g_signal; ++i) clients.push_back(SpawnClient(counters, random()));

  struct Stopped {
    pid_t pid;
    double until;
  };
  std::vector<Stopped> stopped;
  int kills = 0, stops = 0;
  const double start = Now();
  double next_kill = start + o.kill_every_ms / 1000.0;
  double next_stop = start + o.stop_every_ms / 1000.0;
  double next_report = start + 1;
  while (Now() < start + o.seconds && !g_signal) {
    const double now = Now();
    if (now >= next_report) {
      const uint64_t done = Sum(counters->ok) + Sum(counters->busy) + Sum(counters->late) + Sum(counters->failed);
      std::fprintf(stderr, "ryx-stress: %3.0f s  %10llu requests (%.0f /s)  %llu failed  %d killed  %d stopped\n",
                   now - start, static_cast<unsigned long long>(done), done / (now - start),
                   static_cast<unsigned long long>(Sum(counters->failed)), kills, stops);
      next_report += 1;
    }
    if (o.kill_every_ms > 0 && now >= next_kill) {
      size_t i = random() % clients.size();
      const pid_t killed = clients[i];
      run->EndClient(i);
      for (auto it = stopped.begin(); it != stopped.end();) {
        it = it->pid == killed ? stopped.erase(it) : it + 1;
      }
      clients.push_back(SpawnClient(counters, random()));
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
  if (g_signal) return ryx::cli::kFailed;
  const double elapsed = Now() - start;
  run->EndClients();

  // The host lets go of what the clients held as it sees them end.
  Resources after = Measure(host);
  for (int i = 0; i < 200 && !g_signal && (after.threads != before.threads || after.fds != before.fds); ++i) {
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

  uint64_t total = 0, failed = 0, busy = 0, late = 0;
  std::printf("\n%d clients for %.1f s, %d killed, %d stopped for %d ms\n", o.clients, elapsed, kills, stops,
              o.stop_for_ms);
  std::printf("  %-16s %10s  %10s  %11s  %10s\n", "", "requests/s", "failed", "engine busy", "late");
  for (int k = 0; k < kKinds; ++k) {
    const uint64_t ok = counters->ok[k].load(), bad = counters->failed[k].load(), refused = counters->busy[k].load(),
                   slow = counters->late[k].load();
    total += ok + bad + refused + slow;
    failed += bad;
    busy += refused;
    late += slow;
    std::printf("  %-16s %10.0f  %10llu  %11llu  %10llu\n", kKindNames[k], (ok + bad + refused + slow) / elapsed,
                static_cast<unsigned long long>(bad), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(slow));
  }
  std::printf("  %-16s %10.0f  %10llu  %11llu  %10llu\n", "all requests", total / elapsed,
              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(busy),
              static_cast<unsigned long long>(late));
  if (busy) {
    std::printf("\n\"engine busy\": the DMA requests asked for the first free engine while every engine served another\n"
                "client; the driver refuses those at once, as it should. They are not failures.\n");
  }
  if (late) {
    std::printf("\"late\": DMA transfers the driver stopped waiting for after its 100 ms (a loaded machine, or a stopped\n"
                "client's transfer ahead on the engine); the client is told so and may send again. Not failures.\n");
  }
  if (failed) {
    std::printf("\nfailures by reason:\n");
    for (int k = 0; k < kKinds; ++k) {
      for (int i = 0; i < kErrorSlots; ++i) {
        const uint32_t code = counters->error_code[k][i].load();
        if (!code) break;
        std::printf("  %-16s %8llu  error %u: %s\n", kKindNames[k],
                    static_cast<unsigned long long>(counters->error_count[k][i].load()), code == 0xFFFFFFFFu ? 0 : code,
                    ErrorText(code).c_str());
      }
      if (uint64_t n = counters->other_errors[k].load()) {
        std::printf("  %-16s %8llu  other errors\n", kKindNames[k], static_cast<unsigned long long>(n));
      }
    }
  }
  std::printf("\nboard host (pid %d)\n", host);
  Print("before (after a warm-up)", before);
  Print("after (clients all gone)", after);
  std::printf("  still serving: %s\n", serves ? "yes" : "NO");

  const int status = run->EndHost();
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  stopped cleanly: %s\n", clean_exit ? "yes" : "NO");
  return serves && clean_exit && failed == 0 ? ryx::cli::kDone : ryx::cli::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int exit_code = ryx::cli::kDone;
  if (!ParseArgs(argc, argv, &o, &exit_code)) return exit_code;
  signal(SIGPIPE, SIG_IGN);
  // No SA_RESTART: a wait for the host's first line, or a sleep, ends when the signal comes.
  struct sigaction on_signal = {};
  on_signal.sa_handler = NoteSignal;
  sigemptyset(&on_signal.sa_mask);
  for (int sig : kEndingSignals) sigaction(sig, &on_signal, nullptr);
  {
    Started run;
    exit_code = Stress(o, &run);
    if (g_signal) {
      kProgram.Say(std::string(SignalName(g_signal)) + ": the run stops; its clients and board host end and " +
                   (run.dir.empty() ? std::string("nothing is left") : run.dir + " goes"));
    }
  }
  std::fflush(stdout);
  if (const int sig = g_signal) {
    // Ended by the signal, as the caller asked: its shell sees that.
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
  }
  return exit_code;
}
