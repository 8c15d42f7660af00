// ryx-demo: the end-to-end demonstration behind scripts/run. Starts the board host when none is running,
// then, for each board present, reads its identity and state through the device access library.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "devlib/VideoFormats.h"
#include "ryx/cli.h"
#include "ryx/win32.h"
#include "ryx/wire.h"

// posix_spawn takes the environment explicitly; passing environ gives the host started with --host
// this program's whole environment.
extern char** environ;

namespace {

// Removes trailing spaces only and keeps leading ones, so a name that ends in blanks prints right
// against its closing quote.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// 0 when something listens on the socket, else why not (the connect's errno).
int ConnectError(const std::string& path) {
  // Each probe is a fresh socket, closed before returning, so repeated polling leaves no
  // descriptors behind.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy writes no terminator of its own; the zero-initialised addr and the one byte held back
  // keep sun_path terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // errno is read before close(), which could otherwise overwrite it.
  const int e = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
  close(fd);
  return e;
}

// The system refuses the socket to this user: its folder is another user's.
std::string AnotherUsersHost(const std::string& path) {
  return "permission denied: the board host at " + path + " belongs to another user";
}

void ShowBoard(uint16_t n) {
  COrx2WinDriverInterface board;
  // A board that does not open is skipped without a line; main has already probed it, so this only
  // happens if it went away in between.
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
  // The version packs the minor number in bits 0-3, the major in bits 4-7 and the build in bits
  // 8-13: 0x0312 prints as 1.2, build 3.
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
  // Walks every number from 1 to 127 and prints only the assigned ones, so gaps in the numbering
  // simply do not appear.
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
  // Line buffering sends each line as soon as it is printed, even when stdout is a pipe, so it
  // keeps its place among lines from a spawned host on the same output.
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
  int refused = ConnectError(socket_path);
  // A permission error means a socket exists but is barred to this user; starting another host
  // would not help, so the program stops here.
  if (refused == EACCES || refused == EPERM) return kProgram.Fail(AnotherUsersHost(socket_path));
  // Any other error (nothing at the path, or nothing accepting) is where --host is used, and only
  // then.
  if (refused != 0) {
    if (host_binary.empty()) {
      return kProgram.Fail("no board host answers at " + socket_path + " (start boardhost, or give --host)");
    }
    char* spawn_args[] = {const_cast<char*>(host_binary.c_str()), nullptr};
    if (int e = posix_spawn(&host, host_binary.c_str(), nullptr, nullptr, spawn_args, environ)) {
      return kProgram.Fail("cannot start " + host_binary + ": " + ryx::cli::ErrnoText(e));
    }
    // Interactive start-up: wait (in real time) until the host answers, or until the program ended without.
    int status = 0;
    bool ended = false;
    // 100 tries 50 ms apart make the 5 s in the message. The condition reassigns refused on each
    // turn, so after the loop it holds the last probe's result.
    for (int i = 0; i < 100 && (refused = ConnectError(socket_path)) != 0; ++i) {
      if ((ended = waitpid(host, &status, WNOHANG) == host)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (refused != 0) {
      std::string why = host_binary + " did not answer there within 5 s";
      if (ended) {
        why = host_binary + " ended (" +
              (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status))) +
              ") without serving there";
      } else {
        // A host that is still running but never answered is stopped and reaped, so none is left
        // behind.
        kill(host, SIGTERM);
        waitpid(host, nullptr, 0);
      }
      return kProgram.Fail("no board host answers at " + socket_path + ": " + why);
    }
  }
  // Whatever answers must be a board host of ours that lets us in.
  GUID interface_class{kRyxCustomPropsSet.data1, kRyxCustomPropsSet.data2, kRyxCustomPropsSet.data3, {}};
  // data4 is an array and cannot go in the brace initialiser with the other fields, so it is
  // copied in afterwards.
  std::copy(kRyxCustomPropsSet.data4.begin(), kRyxCustomPropsSet.data4.end(), interface_class.Data4);
  // Asking for the present custom-property interfaces also tests whether whatever answers is a
  // board host. The error codes below separate refused access, a listener that is not a board
  // host, and other failures.
  HDEVINFO set = SetupDiGetClassDevsA(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  std::string failure;
  if (set == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    failure = e == ERROR_ACCESS_DENIED ? AnotherUsersHost(socket_path)
              : e == ERROR_DEV_NOT_EXIST
                  ? "no board host answers at " + socket_path + " (something else listens there)"
                  : "the board host at " + socket_path + " does not list its boards (error " + std::to_string(e) + ")";
  } else {
    // Only the list is needed, not its contents, so it is freed at once.
    SetupDiDestroyDeviceInfoList(set);
  }
  int shown = 0;
  // Board numbers are probed from 0 upwards, up to 8, and only when the interface check found no
  // failure.
  for (uint16_t n = 0; failure.empty() && n < 8; ++n) {
    COrx2WinDriverInterface probe;
    // The first number that does not open ends the search, so boards are expected to be numbered
    // without gaps.
    if (!probe.Open(n, false, 0)) break;
    probe.Close();
    ShowBoard(n);
    ++shown;
  }
  if (failure.empty() && shown == 0) kProgram.Say("the board host at " + socket_path + " has no boards");
  // host is non-zero only when this program spawned it. A host that was already running is never
  // stopped.
  if (host && !keep) {
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
  } else if (host) {
    printf("board host left running (pid %d) on %s\n", host, socket_path.c_str());
  }
  if (!failure.empty()) return kProgram.Fail(failure);
  return shown ? ryx::cli::kDone : ryx::cli::kFailed;
}
