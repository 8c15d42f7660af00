// PemuControlPanel: the control panel program. SIGINT and SIGTERM close the main window as "Exit" does, so
// the tray icon goes and the clipboard chain is left in order; a second signal ends the program at once.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "panel/PanelApp.h"
#include "panel/PanelResources.h"

namespace {

void ServeSignals(sigset_t signals, DWORD loop_thread) {
  bool asked = false;
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (asked) _exit(128 + signal);
    asked = true;
    if (HWND window = PanelMainWindow()) {
      PostMessageA(window, WM_CLOSE, 0, 0);
    } else {
      PostThreadMessageA(loop_thread, WM_QUIT, 0, 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only the signal thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(ServeSignals, signals, GetCurrentThreadId()).detach();

  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  return WinMain(PanelModule(), nullptr, command_line.data(), SW_SHOWDEFAULT);
}
