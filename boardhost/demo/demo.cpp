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
#include "ryx/cli.h"
#include "ryx/wire.h"

extern char** environ;

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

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
  // Programs count boards from 0; the control panel's titles count them from 1.
  printf("board %u: ID 0x%08X  name \"%s\"  (the panel's \"Pemu HD Control Panel %u\")\n", n, id,
         Trimmed(name).c_str(), n + 1);
  printf("         driver version 0x%04X (%u.%u, build %u)\n", version, (version >> 4) & 0xF, version & 0xF,
         (version >> 8) & 0x3F);
  if (format.ok) {
    printf("         video format %u, %s\n", format.format, Trimmed(format_name).c_str());
  } else {
    printf("         video format: %s\n", format.message.c_str());
  }
  board.Close();
}

// The video format numbers the board host's configuration and the panel's commands take.
void ListFormats() {
  printf("format  name\n");
  for (uint32_t f = 1; f < 128; ++f) {
    if (!IsAssignedVideoFormat(f)) continue;
    const VideoFormatInfo& info = GetVideoFormatInfo(f);
    printf("%6u  %s\n", f, Trimmed(info.displayName).c_str());
  }
}

const ryx::cli::Program kProgram(
    "ryx-demo", {"[--host=PATH] [--keep]", "--formats"},
    "Lists the boards of the running board host (starting one with --host when none runs): each board's number,\n"
    "ID, name, driver version and video format. Boards are numbered from 0 in every program; the control\n"
    "panel's window titles count them from 1.",
    {{"--host", "PATH", "the boardhost program to start when no board host answers"},
     {"--keep", "", "leave the board host --host started running"},
     {"--formats", "", "list the video format numbers and names instead"}});

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (!args->Positional().empty()) return kProgram.Usage("unexpected " + args->Positional()[0]);
  if (args->Has("--formats")) {
    ListFormats();
    return ryx::cli::kDone;
  }
  const std::string host_binary = args->Get("--host");
  const bool keep = args->Has("--keep");
  std::string socket_path = ryx::wire::DefaultSocketPath();
  pid_t host = 0;
  if (!HostAnswers(socket_path)) {
    if (host_binary.empty()) {
      return kProgram.Fail("no board host is running on " + socket_path + " (start boardhost, or give --host)");
    }
    char* spawn_args[] = {const_cast<char*>(host_binary.c_str()), nullptr};
    if (int e = posix_spawn(&host, host_binary.c_str(), nullptr, nullptr, spawn_args, environ)) {
      return kProgram.Fail("cannot start " + host_binary + ": " + ryx::cli::ErrnoText(e));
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
  if (shown == 0) kProgram.Say("the board host on " + socket_path + " has no boards");
  if (host && !keep) {
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
  } else if (host) {
    printf("board host left running (pid %d) on %s\n", host, socket_path.c_str());
  }
  return shown ? ryx::cli::kDone : ryx::cli::kFailed;
}
