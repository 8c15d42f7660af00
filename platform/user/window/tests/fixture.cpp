/*
 * Builds the test module's resources (a dialog with one control of each kind, three property-sheet
 * pages, a menu, a string and an icon) and registers them so Module() returns their instance.
 * RecorderProc and RecordingDialogProc append every message they see to one shared log, then defer
 * to g_handler or g_dialog_handler when set. Script queues steps on a hidden driver window that
 * runs one per WM_APP and posts itself again while steps remain. WindowTest::SetUp gives each test
 * a fresh temporary folder for windows and clipboard, captures message boxes and clears the log
 * and both handlers; TearDown undoes this.
 */
#include "fixture.h"

#include <stdlib.h>

#include <deque>
#include <filesystem>

namespace wt {

using namespace ryx::user;

namespace {

DialogResource MakeDialog() {
  DialogResource d;
  d.name = kDialog;
  d.caption = "Test Dialog";
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  d.x = 10;
  d.y = 10;
  d.cx = 220;
  d.cy = 150;
  d.items = {
      GroupBox("Settings", kGroup, 5, 5, 130, 95),
      LText("&Format:", kLabel, 12, 18, 40, 8, SS_NOTIFY),
      ComboBox(kCombo, 55, 16, 75, 60, CBS_DROPDOWNLIST | WS_VSCROLL),
      AutoCheckBox("Dither", kCheck, 12, 34, 60, 10),
      AutoRadioButton("Input 1", kRadio1, 12, 48, 50, 10, WS_GROUP | WS_TABSTOP),
      AutoRadioButton("Input 2", kRadio2, 70, 48, 50, 10),
      EditText(kEdit, 12, 62, 118, 12),
      Control("", kTrack, TRACKBAR_CLASSA, TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, 12, 78, 118, 14),
      CheckBox("Manual", kManualCheck, 140, 90, 60, 10),
      Control("", kTab, WC_TABCONTROLA, WS_TABSTOP, 140, 5, 75, 40),
      DefPushButton("OK", IDOK, 160, 110, 50, 14),
      PushButton("Cancel", IDCANCEL, 160, 128, 50, 14),
      PushButton("Off", kDisabledButton, 100, 110, 50, 14, WS_DISABLED),
      AutoCheckBox("Hidden", kHiddenCheck, 140, 60, 60, 10),
  };
  // Only the last item, the "Hidden" check box, starts hidden; this relies on it staying at the
  // end of the list.
  d.items.back().hidden = true;
  return d;
}

DialogResource MakePage(int id, const char* text) {
  DialogResource d;
  d.name = id;
  d.style = WS_CHILD | WS_CAPTION | DS_SETFONT;
  d.cx = 180;
  // Each page is 10 units taller than the one before: kPage1 gives 90, kPage3 gives 110.
  d.cy = 90 + (id - kPage1) * 10;
  d.caption = std::string("Page ") + text;
  d.items = {LText(text, IDC_STATIC, 7, 7, 100, 8), AutoCheckBox("Option", 10, 7, 20, 80, 10),
             PushButton("Hidden cancel", IDCANCEL, 7, 40, 60, 14)};
  // Hides the IDCANCEL button, the last of the three page items.
  d.items.back().hidden = true;
  return d;
}

ImageResource MakeIcon() {
  ImageResource im;
  im.name = kIcon;
  im.kind = ImageResource::kIcon;
  im.width = im.height = 8;
  // 8 × 8 = 64 pixels, all the same opaque colour.
  im.argb.assign(64, 0xFF00A000);
  return im;
}

const ResourceTable kTable = {
    .dialogs = {MakeDialog(), MakePage(kPage1, "one"), MakePage(kPage2, "two"), MakePage(kPage3, "three")},
    .menus = {{kMenu,
               {{"PlaceHolder",
                 0,
                 0,
                 {{"Capture", 40012},
                  {"Test Patterns", 40006},
                  {"", 0, MF_SEPARATOR},
                  {"Grayed", 40020, MF_GRAYED},
                  {"Exit", 40010}}}}}},
    .strings = {{kString, "Pemu HD Control Panel"}},
    .images = {MakeIcon()},
};
// Built at static initialization from kTable, so Module() and DialogTemplate see the same table.
const ModuleResources kRegistered(kTable);

std::vector<Msg>* g_log = new std::vector<Msg>();
// A deque, because push_back keeps earlier elements in place, so log entries that point at copied
// headers stay valid.
std::deque<NMHDR>* g_headers = new std::deque<NMHDR>();

LRESULT RecorderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  g_log->push_back({hwnd, message, wparam, lparam});
  LRESULT r = 0;
  // When the handler returns true, its value in r is the result and DefWindowProc is skipped.
  if (g_handler && g_handler(hwnd, message, wparam, lparam, &r)) return r;
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

std::deque<std::function<void()>>* g_steps = new std::deque<std::function<void()>>();
HWND g_driver = nullptr;

LRESULT DriverProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_APP) return DefWindowProcA(hwnd, message, wparam, lparam);
  // A WM_APP with no steps left does nothing, so extra posts from repeated Script calls are
  // harmless.
  if (g_steps->empty()) return 0;
  auto step = g_steps->front();
  g_steps->pop_front();
  step();
  // Posting only now puts the next step behind anything the current step queued.
  if (!g_steps->empty()) PostMessageA(hwnd, WM_APP, 0, 0);
  return 0;
}

}  // namespace

std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> g_handler;
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_dialog_handler;
const char kRecorder[] = "WindowTestRecorder";

HINSTANCE Module() { return kRegistered.Instance(); }

// Only dialogs named by a number match; a miss throws.
const DialogResource& DialogTemplate(int id) {
  for (const auto& d : kTable.dialogs) {
    if (d.name.id && *d.name.id == id) return d;
  }
  throw std::runtime_error("no such dialog");
}

std::vector<Msg>& Log() { return *g_log; }

std::vector<Msg> Logged(UINT message) {
  std::vector<Msg> out;
  for (const auto& m : *g_log) {
    if (m.message == message) out.push_back(m);
  }
  return out;
}

std::vector<std::pair<int, int>> Commands(HWND to) {
  std::vector<std::pair<int, int>> out;
  for (const auto& m : *g_log) {
    if (m.hwnd != to) continue;
    if (m.message == WM_COMMAND) out.emplace_back(LOWORD(m.wparam), HIWORD(m.wparam));
    if (m.message == WM_NOTIFY) {
      // For entries logged by RecordingDialogProc this points at the copy kept in g_headers.
      auto* h = reinterpret_cast<NMHDR*>(m.lparam);
      out.emplace_back(static_cast<int>(h->idFrom), static_cast<int>(h->code));
    }
  }
  return out;
}

HWND MakeWindow(const char* title, DWORD style, HWND parent) {
  // The class is registered once per process; later calls reuse it.
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXA wc{sizeof(wc), CS_DBLCLKS, RecorderProc, 0, 0, Module(), nullptr, nullptr,
                   reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), nullptr, kRecorder, nullptr};
    EXPECT_NE(RegisterClassExA(&wc), 0);
    registered = true;
  }
  // A child window of a parent gets control id 77; other windows get no menu.
  return CreateWindowExA(0, kRecorder, title, style, 20, 20, 200, 120, parent,
                         parent && (style & WS_CHILD) ? reinterpret_cast<HMENU>(77) : nullptr, Module(), nullptr);
}

INT_PTR RecordingDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  g_log->push_back({dialog, message, wparam, lparam});
  if (message == WM_NOTIFY) {
    // The header is gone after the call; keep what the tests look at in a copy.
    g_headers->push_back(*reinterpret_cast<NMHDR*>(lparam));
    g_log->back().lparam = reinterpret_cast<LPARAM>(&g_headers->back());
  }
  if (g_dialog_handler) return g_dialog_handler(dialog, message, wparam, lparam);
  // With no handler, TRUE on WM_INITDIALOG lets the dialog manager set the default focus.
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

bool Pump(HWND dialog) {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) return false;
    // The IsWindow check sends messages for a dialog that has already gone through plain dispatch.
    if (dialog && IsWindow(dialog) && IsDialogMessageA(dialog, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return true;
}

void Script(std::vector<std::function<void()>> steps) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXA wc{sizeof(wc), 0, DriverProc, 0, 0, Module(), nullptr, nullptr, nullptr, nullptr, "TestDriver", nullptr};
    EXPECT_NE(RegisterClassExA(&wc), 0);
    registered = true;
    // The driver window is created once, together with its class, and every later Script call
    // posts to it.
    g_driver = CreateWindowExA(0, "TestDriver", "driver", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, Module(), nullptr);
  }
  for (auto& s : steps) g_steps->push_back(std::move(s));
  PostMessageA(g_driver, WM_APP, 0, 0);
}

void WindowTest::SetUp() {
  // mkdtemp fills in the XXXXXX in place, so dir_ takes the real folder name.
  char tmpl[] = "/tmp/ryx-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  setenv("RYX_WINDOWS", (dir_ + "/windows").c_str(), 1);
  setenv("RYX_CLIPBOARD", (dir_ + "/clipboard").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ryx::user::CaptureMessageBoxes(true);
  g_log->clear();
  g_handler = nullptr;
  g_dialog_handler = nullptr;
}

void WindowTest::TearDown() {
  ryx::user::CaptureMessageBoxes(false);
  // Deletes the folder that SetUp pointed RYX_WINDOWS and RYX_CLIPBOARD at, with anything written
  // into it.
  std::filesystem::remove_all(dir_);
}

void WindowTest::UseVirtualClock() {
  ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
  // Starts a pump thread that drives the virtual clock.
  ryx::Clock::Get().StartPump();
}

}  // namespace wt
