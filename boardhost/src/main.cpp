// boardhost: plays the kernel for the boards' driver and serves the boards to this user's programs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/clock.h"
#include "windriver/driver.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: boardhost [--config FILE] [--socket PATH] [--data DIR] [--registry FILE] [--virtual-clock]\n"
          "  --config FILE    boards, one line each: board <id> [serial=S] [revision=n] [input1=fmt]\n"
          "                   [input2=fmt] [reference=fmt] [audio=tone[:hz[:dBFS]]|ramp|silence];\n"
          "                   without it: one board 0x10196500\n");
}

}  // namespace

int main(int argc, char** argv) {
  ryx::boardhost::HostOptions options;
  options.driver_entry = DriverEntry;
  options.install_driver_files = ryx::boardhost::InstallShippedBitfiles;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--config") {
      std::ifstream f(next());
      if (!f) {
        fprintf(stderr, "boardhost: cannot read the configuration file %s\n", argv[i]);
        return 2;
      }
      std::stringstream text;
      text << f.rdbuf();
      std::string error;
      if (!ryx::boardhost::ParseBoardConfig(text.str(), &options.boards, &error)) {
        fprintf(stderr, "boardhost: %s: %s\n", argv[i], error.c_str());
        return 2;
      }
    } else if (a == "--socket") {
      options.socket_path = next();
    } else if (a == "--data") {
      options.data_folder = next();
    } else if (a == "--registry") {
      options.registry_path = next();
    } else if (a == "--virtual-clock") {
      options.virtual_clock = true;
    } else {
      Usage();
      return 2;
    }
  }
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
  if (!host.Start(&error)) {
    fprintf(stderr, "boardhost: %s\n", error.c_str());
    return 1;
  }
  printf("boardhost: %zu board(s) on %s\n", host.BoardCount(), host.SocketPath().c_str());
  fflush(stdout);
  int sig = 0;
  {
    ryx::Clock::IdleScope idle;
    sigwait(&set, &sig);
  }
  host.Stop();
  printf("boardhost: stopped\n");
  return 0;
}
