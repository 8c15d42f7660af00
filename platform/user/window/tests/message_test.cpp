// Message queues: ordering, sends between threads, nested modal loops, the quit message and timers.
#include <thread>

#include "fixture.h"

namespace wt {
namespace {

using ryx::Clock;
using ryx::Milliseconds;

class MessageTest : public WindowTest {};

std::vector<UINT> UserMessages(HWND hwnd) {
  std::vector<UINT> out;
  for (const auto& m : Log()) {
    if (m.hwnd == hwnd && m.message >= WM_USER && m.message < WM_APP) out.push_back(m.message);
  }
  return out;
}

TEST_F(MessageTest, SentMessagesComeBeforePostedOnesAndQuitAfterThem) {
  HWND w = MakeWindow();
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_USER + 1, 0, 0);
  PostMessageA(w, WM_USER + 2, 0, 0);
  PostQuitMessage(7);
  PostMessageA(w, WM_USER + 3, 0, 0);
  LRESULT sent_result = 0;
  std::thread other([&] { sent_result = SendMessageA(w, WM_USER + 9, 0, 0); });
  // The other thread's send is handled inside GetMessage, before anything posted is returned.
  while (UserMessages(w).empty()) {
    MSG peek;
    PeekMessageA(&peek, nullptr, 0, 0, PM_NOREMOVE);
  }
  other.join();
  MSG m;
  std::vector<UINT> got;
  while (GetMessageA(&m, nullptr, 0, 0)) {
    DispatchMessageA(&m);
    got.push_back(m.message);
  }
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
  EXPECT_EQ(UserMessages(w), (std::vector<UINT>{WM_USER + 9, WM_USER + 1, WM_USER + 2, WM_USER + 3}));
}

TEST_F(MessageTest, SendsBetweenTwoThreadsThatSendToEachOtherDoNotLockUp) {
  HWND mine = MakeWindow("mine");
  HWND theirs = nullptr;
  std::atomic<bool> made{false}, stop{false};
  std::thread other([&] {
    theirs = MakeWindow("theirs");
    made = true;
    MSG m;
    while (!stop) {
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      if (!stop) WaitMessage();
    }
    DestroyWindow(theirs);
  });
  while (!made) std::this_thread::yield();
  // Their window, while handling our send, sends back to us: we answer it while we wait.
  g_handler = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT* r) {
    if (h == theirs && msg == WM_USER + 1) {
      *r = SendMessageA(mine, WM_USER + 2, 0, 0) + 1;
      return true;
    }
    if (h == mine && msg == WM_USER + 2) {
      *r = 40;
      return true;
    }
    return false;
  };
  EXPECT_EQ(SendMessageA(theirs, WM_USER + 1, 0, 0), 41);
  g_handler = nullptr;
  stop = true;
  PostMessageA(theirs, WM_NULL, 0, 0);
  other.join();
}

TEST_F(MessageTest, NestedModalLoopDispatchesEveryWindowOfTheThread) {
  HWND main = MakeWindow("main");
  HWND other = MakeWindow("other");
  INT_PTR result = 0;
  HWND seen_dialog = nullptr;
  g_dialog_handler = [&](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message == WM_INITDIALOG) {
      seen_dialog = dialog;
      PostMessageA(other, WM_USER + 5, 0, 0);
      PostMessageA(dialog, WM_USER + 6, 0, 0);
      return TRUE;
    }
    if (message == WM_USER + 6) {
      // The other window was served by the dialog's loop first.
      EXPECT_EQ(UserMessages(other), std::vector<UINT>{WM_USER + 5});
      EndDialog(dialog, 42);
      return TRUE;
    }
    return FALSE;
  };
  g_handler = [&](HWND h, UINT msg, WPARAM, LPARAM, LRESULT*) {
    if (h == main && msg == WM_USER + 1) {
      result = DialogBoxParamA(Module(), MAKEINTRESOURCEA(kDialog), main, RecordingDialogProc, 0);
      // The owner was disabled while the dialog ran and is enabled again.
      EXPECT_TRUE(IsWindowEnabled(main));
    }
    return false;
  };
  PostMessageA(main, WM_USER + 1, 0, 0);
  Pump();
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(IsWindow(seen_dialog));
  EXPECT_EQ(UserMessages(other), std::vector<UINT>{WM_USER + 5});
}

TEST_F(MessageTest, QuitInsideAModalLoopEndsItAndReachesTheOuterLoop) {
  HWND main = MakeWindow("main");
  g_dialog_handler = [&](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message == WM_INITDIALOG) PostQuitMessage(3);
    return message == WM_INITDIALOG;
  };
  INT_PTR r = DialogBoxParamA(Module(), MAKEINTRESOURCEA(kDialog), main, RecordingDialogProc, 0);
  EXPECT_EQ(r, 0);
  MSG m;
  EXPECT_FALSE(GetMessageA(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(MessageTest, WindowHandlesAreNeverReused) {
  std::vector<HWND> seen;
  for (int i = 0; i < 40; ++i) {
    HWND h = MakeWindow();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0);
    seen.push_back(h);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
    ASSERT_TRUE(DestroyWindow(h));
    EXPECT_FALSE(IsWindow(h));
  }
  // Messages posted to a window that has gone are dropped, sends fail.
  EXPECT_FALSE(PostMessageA(seen.front(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessageTest, TimersFireByVirtualTimeWhileTheThreadWaitsInGetMessage) {
  UseVirtualClock();
  HWND w = MakeWindow();
  static std::vector<DWORD> proc_ticks;
  proc_ticks.clear();
  DWORD start = GetTickCount();
  ASSERT_EQ(SetTimer(w, 7, 20, nullptr), 7u);
  ASSERT_NE(SetTimer(w, 8, 50, [](HWND, UINT, UINT_PTR, DWORD t) { proc_ticks.push_back(t); }), 0u);
  std::vector<std::pair<UINT_PTR, DWORD>> ticks;
  MSG m;
  while (ticks.size() < 5 && GetMessageA(&m, nullptr, 0, 0)) {
    if (m.message == WM_TIMER && m.wParam == 7) ticks.emplace_back(m.wParam, GetTickCount() - start);
    DispatchMessageA(&m);
  }
  EXPECT_EQ(ticks, (std::vector<std::pair<UINT_PTR, DWORD>>{{7, 20}, {7, 40}, {7, 60}, {7, 80}, {7, 100}}));
  EXPECT_EQ(proc_ticks, std::vector<DWORD>{start + 50});
  EXPECT_EQ(Logged(WM_TIMER).size(), 5u);  // the one with a procedure never reaches the window
  ASSERT_TRUE(KillTimer(w, 7));
  ASSERT_TRUE(KillTimer(w, 8));
  EXPECT_FALSE(KillTimer(w, 7));
  Clock::Get().AdvanceBy(Milliseconds(200));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  // Timers of a destroyed window die with it.
  SetTimer(w, 9, 10, nullptr);
  DestroyWindow(w);
  Clock::Get().AdvanceBy(Milliseconds(50));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE) && m.message == WM_TIMER);
}

// A timer whose handler takes longer than its period is due again each time it returns: the others are
// served all the same, the one due longest first.
TEST_F(MessageTest, ATimerThatOutlastsItsPeriodStarvesNoOther) {
  UseVirtualClock();
  HWND w = MakeWindow();
  ASSERT_EQ(SetTimer(w, 7, 10, nullptr), 7u);
  ASSERT_EQ(SetTimer(w, 8, 50, nullptr), 8u);
  int slow = 0, other = 0;
  MSG m;
  while (other == 0 && slow < 50 && GetMessageA(&m, nullptr, 0, 0)) {
    if (m.message != WM_TIMER) continue;
    if (m.wParam == 7) {
      ++slow;
      Sleep(15);  // the handler's work
    } else if (m.wParam == 8) {
      ++other;
    }
  }
  EXPECT_EQ(other, 1) << "after " << slow << " ticks of the slow timer";
  EXPECT_LE(slow, 5);
  KillTimer(w, 7);
  KillTimer(w, 8);
}

}  // namespace
}  // namespace wt
