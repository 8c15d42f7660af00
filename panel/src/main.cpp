// PemuControlPanel: the control panel program. SIGINT and SIGTERM close the main window as "Exit" does, so
// the tray icon goes and the clipboard chain is left in order; a second signal ends the program at once.
//
// It lives in the desktop's notification area, so without a display it stops and says so, unless it is
// asked to run offscreen (for scripts and headless machines: commands and the clipboard still work).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

constexpr char kUsage[] =
    "usage: PemuControlPanel [--offscreen]\n"
    "The control panel of one Pemu HD board: an icon in the desktop's notification area (or a small window\n"
    "at the bottom right of the screen where the desktop has none) whose menu opens the board's settings.\n"
    "Each start takes the lowest board number that has no panel yet; \"Exit\" in the menu ends it.\n"
    "\n"
    "  --offscreen  run without a display: nothing is shown, the command interface and the automatic\n"
    "               clipboard download work; SIGTERM or SIGINT ends it\n"
    "  -h, --help   show this text and end\n";

}  // namespace

int main(int argc, char** argv) {
  bool offscreen = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--offscreen")) {
      offscreen = true;
      continue;
    }
    fprintf(stderr, "PemuControlPanel: unknown option \"%s\"\n%s", argv[i], kUsage);
    return 2;
  }
  if (offscreen) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's remarks about what an offscreen screen cannot do (raise a window, ...) are of no use here.
    setenv("QT_LOGGING_RULES", "default.warning=false", 0);
  } else if (const std::string problem = ryx::user::DisplayProblem(); !problem.empty()) {
    fprintf(stderr,
            "PemuControlPanel: no display (%s). Start it from a desktop session, or with --offscreen to run it "
            "without one.\n",
            problem.c_str());
    return 1;
  }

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
