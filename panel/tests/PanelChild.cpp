// A control panel in a process of its own, for the tests that run several at once: a fresh program started from
// an argument vector, never a fork of the test process, whose threads (Qt's, the window layer's listener, the
// clock's pump) could leave a forked child holding their locks for ever.
//
//   panel_child [--signals] [--boxes]
//                 fd 3 is a pipe to the test. The first request says hello to the test's board host and adopts
//                 its clock; then the program sends "+". Once the panel's message loop runs it sends a line with
//                 the main window's title and the tray tip ("<title>|<tip>", the tip's lines joined by '|', or
//                 "<title>|no tray icon"), and the panel runs until it is closed. A panel that finds no free
//                 number ends without a line. With --signals it ends on SIGINT, SIGTERM and SIGHUP as the
//                 program PemuControlPanel does; with --boxes its message boxes, file dialogs and menus are real
//                 ones on the display, answered by the user (else each is recorded and takes its default).
#include <unistd.h>

#include <string>

#include "panel/PanelApp.h"
#include "panel/PanelResources.h"
#include "panel/PanelSignals.h"
#include "ryx/win32.h"
#include "ryx/winuser.h"

namespace {

constexpr int kTestPipe = 3;
constexpr UINT kMsgReport = WM_APP + 7;

std::string Report() {
  char title[64] = {};
  GetWindowTextA(PanelMainWindow(), title, sizeof(title));
  const auto icons = ryx::user::TrayIcons();
  std::string tip = icons.size() == 1 ? icons[0].tip : "no tray icon";
  for (char& c : tip) {
    if (c == '\n') c = '|';
  }
  return std::string(title) + "|" + tip;
}

LRESULT ReporterProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kMsgReport) return DefWindowProcA(hwnd, message, wparam, lparam);
  const std::string line = Report() + "\n";
  if (write(kTestPipe, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  return 0;
}

// Any request connects: the host answers the hello with this process's clock segment, adopted before the
// reply is read, so the calling thread counts on the test's clock from here.
bool JoinTheHostsClock() {
  const GUID none{};
  HDEVINFO set = SetupDiGetClassDevsA(&none, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  SetupDiDestroyDeviceInfoList(set);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool signals = false, boxes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--signals") {
      signals = true;
    } else if (arg == "--boxes") {
      boxes = true;
    } else {
      return 2;
    }
  }
  // Before any thread starts, as the program does.
  if (signals) EndOnTerminationSignals();
  ryx::user::CaptureMessageBoxes(!boxes);
  if (!JoinTheHostsClock() || write(kTestPipe, "+", 1) != 1) return 6;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = ReporterProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "PanelChildReporter";
  if (!RegisterClassExA(&wc)) return 7;
  HWND reporter = CreateWindowExA(0, "PanelChildReporter", "panel child reporter", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
  // Posted now, it is served from inside the panel's message loop, so once the panel is up.
  if (!reporter || !PostMessageA(reporter, kMsgReport, 0, 0)) return 8;
  return WinMain(PanelModule(), nullptr, nullptr, SW_SHOWDEFAULT);
}
