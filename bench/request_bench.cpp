// What a request costs, as ratios to references measured in the same run:
//
//  - one register read through the device access library, the socket and a board host running in another
//    process on the real clock, against a two-process ping-pong of the same message sizes (116-byte request,
//    68-byte reply) over the same kind of socket: the request path's cost beyond the socket it travels on;
//  - register reads per second from 32 client processes at once, against the same from 8: whether the
//    board host keeps its throughput when it has more clients than cores (beside the same ratio for bare
//    socket ping-pong pairs, which shows what the machine itself loses with more processes than cores).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/host.h"
#include "ryx/win32.h"

// The boards' driver; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

constexpr size_t kRequestBytes = 116;  // the library's register read on the wire, header included
constexpr size_t kReplyBytes = 68;
constexpr uint32_t kDefaultBoardId = 0x10196500;

double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// A board host with one default board in a child process, stopped when the object goes.
class HostProcess {
 public:
  bool Start(std::string* error) {
    char tmpl[] = "/tmp/ryx-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = "no temporary folder";
      return false;
    }
    dir_ = tmpl;
    socket_ = dir_ + "/run/boardhost.sock";
    int ready[2];
    if (pipe(ready) != 0 || pipe(stop_) != 0) {
      *error = "no pipe";
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop_[1]);
      ryx::boardhost::HostOptions options;
      options.driver_entry = DriverEntry;
      options.socket_path = socket_;
      options.data_folder = dir_ + "/data";
      options.registry_path = dir_ + "/registry.sqlite3";
      ryx::boardhost::Host host(options);
      std::string why;
      char ok = host.Start(&why) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      while (read(stop_[0], &c, 1) > 0) {
      }
      host.Stop();
      _exit(0);
    }
    close(ready[1]);
    close(stop_[0]);
    char ok = 'n';
    bool started = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    if (!started) *error = "the board host did not start";
    return started;
  }
  ~HostProcess() {
    if (stop_[1] >= 0) close(stop_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& Socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
};

std::unique_ptr<HostProcess> g_host;

HostProcess* Host(std::string* error) {
  if (!g_host) {
    auto host = std::make_unique<HostProcess>();
    if (!host->Start(error)) return nullptr;
    ryx::user::SetBoardHostSocket(host->Socket());
    g_host = std::move(host);
  }
  return g_host.get();
}

// The far end of a ping-pong pair: answers each request until the other end closes.
[[noreturn]] void Echo(int fd) {
  char request[kRequestBytes];
  char reply[kReplyBytes] = {};
  while (recv(fd, request, sizeof(request), 0) > 0) {
    if (send(fd, reply, sizeof(reply), MSG_NOSIGNAL) < 0) break;
  }
  _exit(0);
}

// One round trip from the near end.
bool Bounce(int fd) {
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  return send(fd, request, sizeof(request), MSG_NOSIGNAL) == sizeof(request) &&
         recv(fd, reply, sizeof(reply), 0) == sizeof(reply);
}

// The reference: the same message sizes bounced off another process over a SOCK_SEQPACKET socket.
void BM_PingPong(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Echo(sv[1]);
  }
  close(sv[1]);
  for (auto _ : state) {
    if (!Bounce(sv[0])) {
      state.SkipWithError("the echo process went away");
      break;
    }
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}

void BM_LibraryRead(benchmark::State& state) {
  std::string error;
  if (!Host(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  COrx2WinDriverInterface board;
  uint32_t value = 0;
  if (!board.Open(0, false, 0) || !board.ReadRegister(RegBoardID, &value) || value != kDefaultBoardId) {
    state.SkipWithError("the library could not read the board ID");
    return;
  }
  for (auto _ : state) {
    if (!board.ReadRegister(RegBoardID, &value)) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

constexpr double kRateSeconds = 2.0;

// Runs `n` client processes at once and returns the steps per second of all of them together (0 when one
// failed). Each client prepares with setup(i) (connects, and so on) and says it is ready; once all are,
// they share one end time, so the 8 and the 32 count over the same window and a client the scheduler starts
// late counts less rather than beyond it. Steps counted are whole batches that finished before the end.
double RunClients(int n, const std::function<std::function<bool()>(int)>& setup) {
  int go[2];
  int ready[2];
  int counts[2];
  if (pipe(go) != 0 || pipe(ready) != 0 || pipe(counts) != 0) return 0;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(go[1]);
      close(ready[0]);
      close(counts[0]);
      std::function<bool()> step = setup(i);
      char ok = step ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      double end = 0;
      if (read(go[0], &end, sizeof(end)) != sizeof(end)) _exit(1);
      uint64_t done = 0;
      bool fine = ok == 'y';
      while (fine && Seconds() < end) {
        for (int k = 0; k < 64 && fine; ++k) fine = step();
        if (fine && Seconds() <= end) done += 64;
      }
      if (!fine) done = 0;
      (void)!write(counts[1], &done, sizeof(done));
      _exit(fine ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  close(counts[1]);
  bool failed = static_cast<int>(pids.size()) != n;
  for (size_t i = 0; i < pids.size(); ++i) {
    char ok = 'n';
    failed |= read(ready[0], &ok, 1) != 1 || ok != 'y';
  }
  close(ready[0]);
  const double end = Seconds() + kRateSeconds;
  for (size_t i = 0; i < pids.size(); ++i) (void)!write(go[1], &end, sizeof(end));
  close(go[1]);
  uint64_t total = 0;
  for (size_t i = 0; i < pids.size(); ++i) {
    uint64_t done = 0;
    failed |= read(counts[0], &done, sizeof(done)) != sizeof(done) || done == 0;
    total += done;
  }
  close(counts[0]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return failed ? 0 : static_cast<double>(total) / kRateSeconds;
}

// `clients` processes, each with its own connection to the host, read a register as fast as they can.
void BM_Throughput(benchmark::State& state, int clients) {
  std::string error;
  if (!Host(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    double rate = RunClients(clients, [](int) -> std::function<bool()> {
      auto board = std::make_shared<COrx2WinDriverInterface>();
      uint32_t value = 0;
      if (!board->Open(0, false, 0) || !board->ReadRegister(RegBoardID, &value)) return nullptr;
      return [board] {
        uint32_t v = 0;
        return board->ReadRegister(RegBoardID, &v) && v == kDefaultBoardId;
      };
    });
    if (rate <= 0) {
      state.SkipWithError("a client failed");
      return;
    }
    state.counters["reads_per_second"] = rate;
    state.SetIterationTime(kRateSeconds);
  }
}

// The same for bare socket ping-pong pairs: how the machine itself scales from 8 pairs of processes to 32.
void BM_PairsThroughput(benchmark::State& state, int pairs) {
  for (auto _ : state) {
    std::vector<pid_t> echoes;
    std::vector<int> ends;
    for (int i = 0; i < pairs; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) break;
      pid_t echo = fork();
      if (echo == 0) {
        close(sv[0]);
        for (int fd : ends) close(fd);
        Echo(sv[1]);
      }
      close(sv[1]);
      if (echo > 0) echoes.push_back(echo);
      ends.push_back(sv[0]);
    }
    double rate = 0;
    if (static_cast<int>(echoes.size()) == pairs) {
      rate = RunClients(pairs, [&ends](int i) -> std::function<bool()> {
        const int fd = ends[i];
        return [fd] { return Bounce(fd); };
      });
    }
    for (int fd : ends) close(fd);  // the echoes see the end and go
    for (pid_t pid : echoes) waitpid(pid, nullptr, 0);
    if (rate <= 0) {
      state.SkipWithError("a pair failed");
      return;
    }
    state.counters["reads_per_second"] = rate;
    state.SetIterationTime(kRateSeconds);
  }
}

// Prints the ratios after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // The best repetition of each: on a shared machine the others measure the neighbours as much as the code
  // (the repetitions of all benchmarks are interleaved, so both sides of a ratio see the same machine).
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      const double t = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (auto it = times_.find(name); it == times_.end() || t < it->second) times_[name] = t;
      if (auto it = run.counters.find("reads_per_second"); it != run.counters.end()) {
        if (auto r = rates_.find(name); r == rates_.end() || it->second > r->second) rates_[name] = it->second;
        if (auto r = worst_.find(name); r == worst_.end() || it->second < r->second) worst_[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSummary (ratios to a reference measured in the same run)\n");
    std::printf("register read, reference: a two-process socket ping-pong of the same sizes (bar: at most x1.5)\n");
    Ratio("library ReadRegister", Find(times_, "library_read"), Find(times_, "ping_pong"));
    std::printf("  (best of the repetitions: %.2f us against %.2f us)\n", Find(times_, "library_read") * 1e6,
                Find(times_, "ping_pong") * 1e6);
    std::printf("reads per second, reference: 8 client processes (bar: not below x1.0)\n");
    Ratio("32 client processes", Find(rates_, "throughput/32"), Find(rates_, "throughput/8"));
    std::printf("  (best of the repetitions: %.0f against %.0f reads per second; ranges %.0f-%.0f and %.0f-%.0f)\n",
                Find(rates_, "throughput/32"), Find(rates_, "throughput/8"), Find(worst_, "throughput/32"),
                Find(rates_, "throughput/32"), Find(worst_, "throughput/8"), Find(rates_, "throughput/8"));
    std::printf("  for comparison, bare socket ping-pong pairs, 32 against 8: ");
    Ratio("", Find(rates_, "pairs/32"), Find(rates_, "pairs/8"));
    std::printf("  (best of the repetitions: %.0f against %.0f exchanges per second; ranges %.0f-%.0f and %.0f-%.0f)\n",
                Find(rates_, "pairs/32"), Find(rates_, "pairs/8"), Find(worst_, "pairs/32"), Find(rates_, "pairs/32"),
                Find(worst_, "pairs/8"), Find(rates_, "pairs/8"));
    // How near the host comes to what the machine allows: each read is one exchange of a pair.
    const double p8 = Find(rates_, "pairs/8");
    const double p32 = Find(rates_, "pairs/32");
    if (p8 > 0 && p32 > 0) {
      std::printf("  reads per second against bare pairs' exchanges: x%.2f at 8, x%.2f at 32\n",
                  Find(rates_, "throughput/8") / p8, Find(rates_, "throughput/32") / p32);
    }
  }

 private:
  static void Ratio(const std::string& what, double value, double reference) {
    if (value <= 0 || reference <= 0) {
      std::printf("  %-24s not measured\n", what.c_str());
    } else if (what.empty()) {
      std::printf("x%.2f\n", value / reference);
    } else {
      std::printf("  %-24s x%.2f\n", what.c_str(), value / reference);
    }
  }
  static double Find(const std::map<std::string, double>& m, const std::string& prefix) {
    for (auto& [name, v] : m) {
      if (name.rfind(prefix, 0) == 0) return v;
    }
    return 0.0;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
  std::map<std::string, double> worst_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("ping_pong", BM_PingPong)->Unit(benchmark::kMicrosecond)->Repetitions(5);
  benchmark::RegisterBenchmark("library_read", BM_LibraryRead)->Unit(benchmark::kMicrosecond)->Repetitions(5);
  for (int clients : {8, 32}) {
    benchmark::RegisterBenchmark(("throughput/" + std::to_string(clients)).c_str(), BM_Throughput, clients)
        ->Iterations(1)
        ->Repetitions(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // a later flag of the caller's still wins
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  for (int pairs : {8, 32}) {
    benchmark::RegisterBenchmark(("pairs/" + std::to_string(pairs)).c_str(), BM_PairsThroughput, pairs)
        ->Iterations(1)
        ->Repetitions(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ryx::user::Disconnect();
  g_host.reset();
  return 0;
}
