// ryx-demo: the end-to-end demonstration behind scripts/run. Starts the board host when none is running,
// then, for each board present, reads its identity and state through the device access library.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "ryx/wire.h"

extern char** environ;

namespace {

bool HostAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

void ShowBoard(uint16_t n) {
  COrx2WinDriverInterface board;
  if (!board.Open(n, false, 0)) return;
  uint32_t id = 0, version = 0, control = 0;
  board.ReadRegister(RegBoardID, &id);
  board.GetDriverVersion(&version);
  board.ReadRegister(RegGlobalControl, &control);
  std::string name = "unknown board ";
  GetBoardName(id, name);
  auto format = VideoFormatFromGlobalControl(control);
  std::string format_name = "Not Detected";
  if (format.ok) GetVideoFormatName(format.format, format_name);
  printf("board %u: ID 0x%08X  name \"%s\"\n", n + 1, id, name.c_str());
  printf("         driver version 0x%04X (%u.%u, build %u)\n", version, (version >> 4) & 0xF, version & 0xF,
         (version >> 8) & 0x3F);
  printf("         video format %s%s\n", format.ok ? format_name.c_str() : format.message.c_str(),
         format.ok ? "" : "");
  board.Close();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string host_binary;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host_binary = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      fprintf(stderr, "usage: ryx-demo [--host PATH-TO-boardhost] [--keep]\n");
      return 2;
    }
  }
  std::string socket_path = ryx::wire::DefaultSocketPath();
  pid_t host = 0;
  if (!HostAnswers(socket_path)) {
    if (host_binary.empty()) {
      fprintf(stderr, "ryx-demo: no board host is running on %s (give --host)\n", socket_path.c_str());
      return 1;
    }
    char* args[] = {host_binary.data(), nullptr};
    if (posix_spawn(&host, host_binary.c_str(), nullptr, nullptr, args, environ) != 0) {
      fprintf(stderr, "ryx-demo: cannot start %s\n", host_binary.c_str());
      return 1;
    }
    // Interactive start-up: wait (in real time) until the host answers.
    for (int i = 0; i < 100 && !HostAnswers(socket_path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int shown = 0;
  for (uint16_t n = 0; n < 8; ++n) {
    COrx2WinDriverInterface probe;
    if (!probe.Open(n, false, 0)) break;
    probe.Close();
    ShowBoard(n);
    ++shown;
  }
  if (shown == 0) printf("no boards found\n");
  if (host && !keep) {
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
  } else if (host) {
    printf("board host left running (pid %d) on %s\n", host, socket_path.c_str());
  }
  return shown ? 0 : 1;
}
