// What tests of plug-ins with dialogs share: steps that run one by one inside whatever message loop runs next
// (a plug-in's modal or modeless dialog), and a pump that stands for a host's own loop between calls.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "ryx/winuser.h"

namespace ryx::plugintest {

// Steps run one by one from inside whatever message loop runs next (a module's dialog loop), each after the
// messages the previous one caused.
class Steps {
 public:
  void Post(std::vector<std::function<void()>> steps) {
    if (!driver_) {
      WNDCLASSEXA wc{sizeof(wc), 0, &Steps::Proc, 0, 0, GetModuleHandleA(nullptr), nullptr, nullptr, nullptr, nullptr,
                     "PluginTestSteps", nullptr};
      RegisterClassExA(&wc);
      driver_ = CreateWindowExA(0, "PluginTestSteps", "steps", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, this);
    }
    for (auto& s : steps) Queue().push_back(std::move(s));
    PostMessageA(driver_, WM_APP, 0, 0);
    // A dialog still waiting for input long after the last step (in the clock's time) fails the test and is
    // ended, rather than waiting for ever.
    SetTimer(driver_, 1, kWatchdogMs, nullptr);
  }
  bool Done() const { return Queue().empty(); }
  ~Steps() {
    Queue().clear();
    if (driver_) DestroyWindow(driver_);
  }

 private:
  static std::deque<std::function<void()>>& Queue() {
    static std::deque<std::function<void()>> queue;
    return queue;
  }
  static constexpr UINT kWatchdogMs = 10 * 60 * 1000;
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER) {
      KillTimer(hwnd, 1);
      const struct {
        const char* title;
        int button;
      } dialogs[] = {{"Pemu HD Import", 2}, {"Pemu-HD Export", IDCANCEL}, {"Orx Hardware Settings Dialog", IDCANCEL}};
      for (const auto& d : dialogs) {
        if (HWND w = FindWindowA(nullptr, d.title)) {
          ADD_FAILURE() << "\"" << d.title << "\" waited for input no step gave";
          PostMessageA(w, WM_COMMAND, static_cast<WPARAM>(d.button), 0);
        }
      }
      return 0;
    }
    if (message != WM_APP || Queue().empty()) return DefWindowProcA(hwnd, message, wparam, lparam);
    auto step = std::move(Queue().front());
    Queue().pop_front();
    step();
    if (!Queue().empty()) PostMessageA(hwnd, WM_APP, 0, 0);
    return 0;
  }
  HWND driver_ = nullptr;
};

// Runs what is queued now, as a host's own message loop does between calls.
inline void PumpMessages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

}  // namespace ryx::plugintest
