/*
 * Runs a board host inside the test process. TestHost makes a temporary folder, places the host's
 * socket, data folder and registry database inside it, starts the host, and points this process's
 * user-mode layer at the socket. Its destructor undoes these steps in reverse. RunInChild forks a
 * child to run a test body and waits for it. OpenDeviceInterface enumerates device interfaces
 * through the setup layer and opens one, as an application would.
 */
#include "ryx/boardhost/test_host.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "ryx/clock.h"
#include "ryx/win32.h"

namespace ryx::boardhost {

TestHost::TestHost(DriverEntryFn driver, std::vector<BoardSpec> boards, bool virtual_clock,
                   InstallFilesFn install_files, ServerLimits limits) {
  // mkdtemp fills in the trailing XXXXXX in place, so tmpl must be a writable array. On failure
  // folder_ stays empty, host_ stays null and Ok() is false.
  char tmpl[] = "/tmp/ryx-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  folder_ = tmpl;
  HostOptions options;
  options.driver_entry = driver;
  options.install_driver_files = install_files;
  options.virtual_clock = virtual_clock;
  options.boards = std::move(boards);
  options.socket_path = folder_ + "/run/boardhost.sock";
  options.data_folder = folder_ + "/data";
  options.registry_path = folder_ + "/registry.sqlite3";
  options.limits = limits;
  host_ = std::make_unique<Host>(options);
  ok_ = host_->Start(&error_);
  // The socket is set whether or not Start succeeded.
  user::SetBoardHostSocket(options.socket_path);
}

TestHost::~TestHost() {
  // The client connection is closed first, then the host is destroyed, and only then are its
  // folder and files removed.
  user::Disconnect();
  host_.reset();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // The child leaves through _exit, which skips the atexit handlers and static destructors it
  // inherited from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  // The scope is created after the fork, so only the parent holds it, and only while waitpid
  // blocks. An exit code of 3 returns 3; a kill by signal 9 returns 109.
  Clock::IdleScope idle;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

HANDLE OpenDeviceInterface(const GUID& interface_class, DWORD index, DWORD share) {
  HDEVINFO set = SetupDiGetClassDevsA(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(data);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, index, &data)) {
    DWORD need = 0;
    // This first call passes no buffer; it only asks for the size needed, so its failure is
    // expected.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    std::vector<char> buf(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
    // cbSize must be the fixed structure size, not the size of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
      h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return h;
}

}  // namespace ryx::boardhost
