#include "panel/PanelSignals.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "panel/PanelApp.h"
#include "ryx/registry_store.h"
#include "ryx/winuser.h"

namespace {

void ServeSignals(sigset_t signals, DWORD loop_thread) {
  bool asked = false;
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (asked) _exit(128 + signal);
    asked = true;
    // Nothing may keep the loop from the close: a box waiting for its answer, or the registry waiting for a
    // lock that another process may hold for minutes.
    ryx::registry::AbandonLockWaits();
    ryx::user::EndModalLoops();
    if (HWND window = PanelMainWindow()) {
      PostMessageA(window, WM_CLOSE, 0, 0);
    } else {
      PostThreadMessageA(loop_thread, WM_QUIT, 0, 0);
    }
  }
}

}  // namespace

void EndOnTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(ServeSignals, signals, GetCurrentThreadId()).detach();
}
