// A control panel in a process of its own, for the tests that run several at once: a fresh program started from
// an argument vector, never a fork of the test process, whose threads (Qt's, the window layer's listener, the
// clock's pump) could leave a forked child holding their locks for ever.
//
//   panel_child [--signals] [--boxes] [--report]
//                 fd 3 is a pipe to the test. The first request says hello to the test's board host and adopts
//                 its clock; then the program sends "+". Once the panel's message loop runs it sends a line with
//                 the main window's title and the tray tip ("<title>|<tip>", the tip's lines joined by '|', or
//                 "<title>|no tray icon"), and the panel runs until it is closed. A panel that finds no free
//                 number ends without a line. With --signals it ends on SIGINT, SIGTERM and SIGHUP as the
//                 program PemuControlPanel does; with --boxes its message boxes, file dialogs and menus are real
//                 ones on the display, answered by the user (else each is recorded and takes its default).
//                 With --report it also sends, whenever it changes, a line saying what the user has in front:
//                 "sheet <front page title>" with " <control id>@<x>,<y>" for each control of that page (where
//                 a click takes it on the screen as the X server has it: its middle, a check box's box), or
//                 "sheet" without one; then "|box <title>" for a modal box (a message box, a file dialog) or
//                 "|menu" for an open menu. For tests that work it with the real pointer and keys from outside,
//                 and see what a signal found open.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

#include "panel/PanelApp.h"
#include "panel/PanelResources.h"
#include "panel/PanelSignals.h"
#include "ryx/win32.h"
#include "ryx/winuser.h"

namespace {

constexpr int kTestPipe = 3;
constexpr UINT kMsgReport = WM_APP + 7;
constexpr UINT_PTR kWatchTimer = 1;
std::string g_front;  // what the last front line said

void Send(const std::string& line) {
  const std::string text = line + "\n";
  if (write(kTestPipe, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

QWidget* WidgetOf(HWND hwnd) {
  for (QWidget* w : QApplication::allWidgets()) {
    const QVariant v = w->property("ryx_hwnd");
    if (v.isValid() && v.toULongLong() == reinterpret_cast<uintptr_t>(hwnd)) return w;
  }
  return nullptr;
}

// Where a point of a widget is on the screen, as the X server has its window now: the toolkit hears of a move
// the window manager made (placing the window, framing it) only some time later, and a click at its idea of the
// place would miss.
QPoint OnScreen(QWidget* w, QPoint point) {
  static xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  QWidget* top = w->window();
  const WId id = top->internalWinId();
  if (!id || xcb_connection_has_error(x)) return w->mapToGlobal(point);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_translate_coordinates_reply_t* r = xcb_translate_coordinates_reply(
      x, xcb_translate_coordinates(x, static_cast<xcb_window_t>(id), root, 0, 0), nullptr);
  if (!r) return w->mapToGlobal(point);
  const QPoint at = QPoint(r->dst_x, r->dst_y) + w->mapTo(top, point);
  free(r);
  return at;
}

// This process's sheet, whatever its caption (the other panels' have theirs).
HWND OwnSheet() {
  for (int number = 0; number <= 8; ++number) {
    char caption[64];
    if (number == 0) {
      snprintf(caption, sizeof caption, "%s", kSheetCaption);
    } else {
      snprintf(caption, sizeof caption, kSheetCaptionFormat, number);
    }
    HWND sheet = FindWindowA(nullptr, caption);
    DWORD process = 0;
    if (sheet && GetWindowThreadProcessId(sheet, &process) && process == static_cast<DWORD>(getpid())) return sheet;
  }
  return nullptr;
}

std::string Front() {
  std::string front;
  if (HWND sheet = OwnSheet(); sheet && IsWindowVisible(sheet)) {
    front = "sheet";
    HWND tab = GetDlgItem(sheet, IDD_PROPSHEET_TAB);
    const int at = static_cast<int>(SendMessageA(tab, TCM_GETCURSEL, 0, 0));
    char title[64] = {};
    TCITEMA item{TCIF_TEXT, 0, 0, title, sizeof title, 0, 0};
    HWND page = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    if (at >= 0 && page && SendMessageA(tab, TCM_GETITEMA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&item))) {
      front += std::string(" ") + title;
      for (HWND c = GetWindow(page, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        QWidget* w = WidgetOf(c);
        if (!w || !w->isVisible() || GetDlgCtrlID(c) <= 0) continue;
        // A check box or radio button takes clicks on its box and its caption only: its box then.
        const bool boxed = qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w);
        const QPoint middle = OnScreen(w, boxed ? QPoint(8, w->height() / 2) : w->rect().center());
        char place[64];
        snprintf(place, sizeof place, " %d@%d,%d", GetDlgCtrlID(c), middle.x(), middle.y());
        front += place;
      }
    }
  }
  if (QWidget* popup = QApplication::activePopupWidget(); popup && popup->isVisible()) {
    front += "|menu";
  } else if (QWidget* box = QApplication::activeModalWidget(); box && box->isVisible() && !box->property("ryx_hwnd").isValid()) {
    front.append("|box ").append(box->windowTitle().toStdString());
  }
  return front;
}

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
  if (message == WM_TIMER && wparam == kWatchTimer) {
    if (std::string front = Front(); front != g_front) {
      g_front = front;
      Send(front);
    }
    return 0;
  }
  if (message != kMsgReport) return DefWindowProcA(hwnd, message, wparam, lparam);
  Send(Report());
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
  bool take_signals = false, boxes = false, report = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--signals") {
      take_signals = true;
    } else if (arg == "--boxes") {
      boxes = true;
    } else if (arg == "--report") {
      report = true;
    } else {
      return 2;
    }
  }
  // Before any thread starts, as the program does.
  if (take_signals) EndOnTerminationSignals();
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
  if (report) SetTimer(reporter, kWatchTimer, 50, nullptr);
  return WinMain(PanelModule(), nullptr, nullptr, SW_SHOWDEFAULT);
}
