// boardhost: plays the kernel for the boards' driver and serves the boards to this user's programs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/cli.h"
#include "ryx/clock.h"
#include "windriver/driver.h"

namespace {

const ryx::cli::Program kProgram(
    "boardhost", {"[--config=FILE] [--socket=PATH] [--data=DIR] [--registry=FILE] [--virtual-clock]"},
    "Plays the kernel for the boards' driver: starts the driver with the configured simulated boards (0 to 8)\n"
    "and serves them to this user's programs on a local socket until SIGINT or SIGTERM. When ready it prints\n"
    "\"boardhost: N board(s) on SOCKET\".",
    {{"--config", "FILE", "the boards, one line each (below); without it one board 0x10196500"},
     {"--socket", "PATH", "the socket (default $XDG_RUNTIME_DIR/ryx/boardhost.sock, else /tmp/ryx-<uid>/...)"},
     {"--data", "DIR", "the driver's files: its bit files and its log (default ~/.local/share/ryx/boardhost)"},
     {"--registry", "FILE", "the registry database (default $RYX_REGISTRY, else ~/.local/share/ryx/registry.sqlite3)"},
     {"--virtual-clock", "", "a discrete-event clock, as the tests use"}},
    "The configuration: one line per board, '#' starts a comment:\n"
    "  board <ID> [serial=XXXXXXXX] [revision=0-15] [input1=FORMAT] [input2=FORMAT] [reference=FORMAT]\n"
    "        [audio=tone[:<hz>[:<dBFS>]]|ramp|silence]\n"
    "FORMAT is a video format number (0 for no signal; ryx-demo --formats lists them).");

// The whole configuration file; a file that size is no configuration (a device, a wrong name).
constexpr size_t kMaxConfigBytes = 1 << 20;

bool ReadConfig(const std::string& path, std::string* text, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = ryx::cli::ErrnoText(errno);
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() <= kMaxConfigBytes) text->append(buf, n);
  const int error = errno;
  close(fd);
  if (n < 0) {
    *why = ryx::cli::ErrnoText(error);
    return false;
  }
  if (text->size() > kMaxConfigBytes) {
    *why = "larger than 1 MB, which is no board configuration";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (!args->Positional().empty()) return kProgram.Usage("unexpected " + args->Positional()[0]);

  ryx::boardhost::HostOptions options;
  options.driver_entry = DriverEntry;
  options.install_driver_files = ryx::boardhost::InstallShippedBitfiles;
  if (args->Has("--config")) {
    const std::string path = args->Get("--config");
    std::string text, why;
    if (!ReadConfig(path, &text, &why)) return kProgram.Fail("cannot read the configuration file " + path + ": " + why);
    if (!ryx::boardhost::ParseBoardConfig(text, &options.boards, &why)) return kProgram.Fail(path + ": " + why);
  }
  options.socket_path = args->Get("--socket");
  options.data_folder = args->Get("--data");
  options.registry_path = args->Get("--registry");
  options.virtual_clock = args->Has("--virtual-clock");

  // Signals are taken by sigwait on this thread; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ryx::boardhost::Host host(options);
  std::string error;
  if (!host.Start(&error)) return kProgram.Fail(error);
  // The ready signal that scripts and tests wait for: keep its words.
  printf("boardhost: %zu board(s) on %s\n", host.BoardCount(), host.SocketPath().c_str());
  fflush(stdout);
  int sig = 0;
  {
    ryx::Clock::IdleScope idle;
    sigwait(&set, &sig);
  }
  host.Stop();
  printf("boardhost: stopped\n");
  return ryx::cli::kDone;
}
