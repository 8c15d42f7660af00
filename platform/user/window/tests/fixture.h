// What the window layer's tests share: a private folder for the cross-process channel and the clipboard,
// scripted answers, the test module's resources, a recording window class and message pumps.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ryx/clock.h"
#include "ryx/user/resources.h"
#include "ryx/winuser.h"

namespace wt {

// Resource ids of the test module.
constexpr int kDialog = 100;       // a dialog with one control of each kind
constexpr int kPage1 = 201, kPage2 = 202, kPage3 = 203;
constexpr int kMenu = 300;
constexpr int kIcon = 400;
constexpr int kString = 500;

// Control ids of kDialog.
enum : int {
  kCheck = 1001,
  kRadio1 = 1002,
  kRadio2 = 1003,
  kCombo = 1004,
  kEdit = 1005,
  kTrack = 1006,
  kTab = 1007,
  kLabel = 1008,
  kHiddenCheck = 1009,
  kDisabledButton = 1010,
  kGroup = 1011,
  kManualCheck = 1012,
};

HINSTANCE Module();
const ryx::user::DialogResource& DialogTemplate(int id);

struct Msg {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
// Everything the recording procedures saw, in order.
std::vector<Msg>& Log();
std::vector<Msg> Logged(UINT message);
// WM_COMMAND notifications (id, code) and WM_NOTIFY codes sent to a window.
std::vector<std::pair<int, int>> Commands(HWND to);

// A window class whose procedure logs every message; `handler` may answer instead of DefWindowProc.
extern std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> g_handler;
extern const char kRecorder[];
HWND MakeWindow(const char* title = "recorder", DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr);

// A dialog procedure that logs every message; `g_dialog_handler` may handle it.
extern std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_dialog_handler;
INT_PTR RecordingDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Dispatches what is queued now (dialog messages through IsDialogMessage). False when WM_QUIT came.
bool Pump(HWND dialog = nullptr);

// Runs `steps` one by one from inside whatever message loop runs, each after the previous one's messages.
void Script(std::vector<std::function<void()>> steps);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A virtual clock for this process (and children forked from it), driven by a pump thread.
  void UseVirtualClock();
  std::string dir_;
};

}  // namespace wt
