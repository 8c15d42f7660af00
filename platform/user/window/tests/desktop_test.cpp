// The window layer on a real X server (Xvfb), driven by real pointer events (XTest through xdotool): the
// pointer position, a push button held down, the tray icon's stand-in on a bare server (where it stands, its
// clicks and double-clicks, its tip), and the icon in a real notification area of a desktop session, which may
// come and go. Posted messages cannot show any of this; these tests run the real clock.
#include <QApplication>
#include <QToolTip>

#include <sys/stat.h>

#include "fixture.h"
#include "ryx/testing/xserver.h"
#include "ryx/win32.h"

namespace wt {
namespace {

using ryx::testing::PollUntil;
using ryx::testing::XServer;

constexpr UINT kTrayMessage = WM_USER + 1000;

class DesktopTest : public WindowTest {
 protected:
  void SetUp() override {
    if (!ryx::testing::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    WindowTest::SetUp();
    std::string error;
    x_ = XServer::Shared(&error);
    ASSERT_NE(x_, nullptr) << error;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt's runtime files stay in the test's folder.
    const std::string runtime = dir_ + "/runtime";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The owner window of the tray icons; Qt starts with it, on the X server.
    owner_ = MakeWindow("tray owner", WS_OVERLAPPEDWINDOW);
    ASSERT_NE(owner_, nullptr);
    ASSERT_EQ(ryx::user::RendererPlatform(), "xcb");
    QApplication::setDoubleClickInterval(ryx::testing::kDesktopDoubleClickMs);
  }
  void TearDown() override {
    // Its icons go with it.
    if (owner_) DestroyWindow(owner_);
    Pump();
    WindowTest::TearDown();
  }

  // Serves this thread's messages until `done` holds or `seconds` of real time have passed.
  static bool PumpUntil(const std::function<bool()>& done, double seconds = 30) {
    return PollUntil(
        [&] {
          Pump();
          return done();
        },
        seconds);
  }

  // Lets the desktop settle: everything it sends within `ms` is served.
  static void Settle(int ms) {
    PollUntil(
        [] {
          Pump();
          return false;
        },
        ms / 1000.0);
  }

  NOTIFYICONDATAA Icon(UINT id, const char* tip) {
    NOTIFYICONDATAA d{};
    d.cbSize = sizeof(d);
    d.hWnd = owner_;
    d.uID = id;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kTrayMessage;
    d.hIcon = LoadIconA(Module(), MAKEINTRESOURCEA(kIcon));
    snprintf(d.szTip, sizeof(d.szTip), "%s", tip);
    return d;
  }

  // The stand-in's place on the screen, as the X server has it.
  XServer::Geometry StandIn(const std::string& tip) {
    std::vector<XServer::Geometry> found;
    PumpUntil([&] {
      found = x_->FindWindows(tip);
      return found.size() == 1;
    });
    EXPECT_EQ(found.size(), 1u) << tip;
    return found.empty() ? XServer::Geometry{} : found[0];
  }

  // The mouse messages the icon reported, in order.
  static std::vector<LPARAM> TrayClicks() {
    std::vector<LPARAM> out;
    for (const Msg& m : Logged(kTrayMessage)) out.push_back(m.lparam);
    return out;
  }

  // The mouse messages the icon reported once `last` has come (bounded, for a loaded machine), and longer than
  // the double-click time after it, so that a message reported late would be there too.
  static std::vector<LPARAM> TrayClicksEndingWith(LPARAM last) {
    const bool came = PumpUntil(
        [&] {
          const auto clicks = TrayClicks();
          return std::find(clicks.begin(), clicks.end(), last) != clicks.end();
        },
        30);
    EXPECT_TRUE(came) << "no message " << last << " from the icon";
    Settle(QApplication::doubleClickInterval() + 600);
    return TrayClicks();
  }

  // Two clicks of a button `gap_ms` apart at (x, y), for each case: the icon reports exactly the one
  // double-click and no press.
  struct DoubleClickCase {
    int button, gap_ms;
    LPARAM message;
  };
  void ExpectDoubleClicks(int x, int y, const std::vector<DoubleClickCase>& cases) {
    for (const DoubleClickCase& c : cases) {
      Log().clear();
      ASSERT_TRUE(x_->DoubleClick(x, y, c.gap_ms, c.button));
      const auto clicks = TrayClicksEndingWith(c.message);
      EXPECT_EQ(std::count(clicks.begin(), clicks.end(), c.message), 1) << c.button << " " << c.gap_ms;
      for (LPARAM down : {WM_LBUTTONDOWN, WM_RBUTTONDOWN}) {
        EXPECT_EQ(std::count(clicks.begin(), clicks.end(), down), 0) << c.button << " " << c.gap_ms;
      }
    }
  }

  XServer* x_ = nullptr;
  HWND owner_ = nullptr;
};

TEST_F(DesktopTest, ThePointerPositionIsTheDesktopsWhereverThePointerIs) {
  // Over no window of this process: nothing of ours sees the pointer move.
  for (POINT p : {POINT{321, 234}, POINT{1000, 700}}) {
    ASSERT_TRUE(x_->MovePointer(p.x, p.y));
    POINT at{};
    EXPECT_TRUE(PumpUntil([&] {
      GetCursorPos(&at);
      return at.x == p.x && at.y == p.y;
    })) << "at " << at.x << "," << at.y << " for " << p.x << "," << p.y;
  }
  // SetCursorPos moves the desktop's pointer.
  ASSERT_TRUE(SetCursorPos(123, 456));
  std::string where;
  x_->Run({"xdotool", "getmouselocation", "--shell"}, &where);
  EXPECT_NE(where.find("X=123\nY=456\n"), std::string::npos) << where;
}

TEST_F(DesktopTest, AClickOnTheIconReportsThePointerAtTheIcon) {
  NOTIFYICONDATAA d = Icon(1, "Pemu HD Control Panel\n1 board found");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  const XServer::Geometry g = StandIn("1 board found");
  ASSERT_GT(g.width, 0);
  // The pointer was somewhere else before.
  ASSERT_TRUE(x_->MovePointer(600, 500));
  POINT at_click{-1, -1};
  g_handler = [&](HWND, UINT message, WPARAM, LPARAM lparam, LRESULT*) {
    if (message == kTrayMessage && (lparam == WM_LBUTTONDOWN || lparam == WM_RBUTTONDOWN)) {
      GetCursorPos(&at_click);
      HMENU menu = LoadMenuA(Module(), MAKEINTRESOURCEA(kMenu));
      TrackPopupMenu(GetSubMenu(menu, 0), TPM_RETURNCMD, at_click.x, at_click.y, 0, owner_, nullptr);
      DestroyMenu(menu);
    }
    return false;
  };
  for (int button : {1, 3}) {
    const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
    ASSERT_TRUE(x_->Click(cx, cy, button));
    const LPARAM down = button == 1 ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
    ASSERT_TRUE(PumpUntil([&] {
      auto clicks = TrayClicks();
      return std::find(clicks.begin(), clicks.end(), down) != clicks.end();
    })) << button;
    EXPECT_EQ(at_click.x, cx) << button;
    EXPECT_EQ(at_click.y, cy) << button;
    const auto menus = ryx::user::TakeMenus();
    ASSERT_EQ(menus.size(), 1u) << button;
    EXPECT_EQ(menus[0].x, cx);
    EXPECT_EQ(menus[0].y, cy);
    Log().clear();
  }
}

TEST_F(DesktopTest, TwoClicksOfTheMouseOnTheIconAreOneDoubleClick) {
  NOTIFYICONDATAA d = Icon(1, "double click icon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  const XServer::Geometry g = StandIn("double click icon");
  const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
  ExpectDoubleClicks(cx, cy, {{1, 80, WM_LBUTTONDBLCLK}, {1, 30, WM_LBUTTONDBLCLK}, {3, 80, WM_RBUTTONDBLCLK}});
  // One click alone is a press and a release.
  Log().clear();
  ASSERT_TRUE(x_->Click(cx, cy, 1));
  EXPECT_EQ(TrayClicksEndingWith(WM_LBUTTONUP), (std::vector<LPARAM>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
}

// A hand holds the button down for a while: the press moves the focus to the button, and the window layer
// shows that focus before the release comes. The click still counts.
TEST_F(DesktopTest, APushButtonHeldDownWhileTheFocusMovesToItIsClicked) {
  HWND dialog = CreateDialogParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0);
  ASSERT_NE(dialog, nullptr);
  ShowWindow(dialog, SW_SHOW);
  HWND edit = GetDlgItem(dialog, kEdit), cancel = GetDlgItem(dialog, IDCANCEL);
  ASSERT_TRUE(PumpUntil([&] { return !x_->FindWindows("^Test Dialog$").empty(); }));
  auto middle = [](HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  };
  // A click in the edit field first makes the dialog the active window.
  ASSERT_TRUE(x_->Click(middle(edit).x, middle(edit).y));
  ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() != nullptr; }));
  ASSERT_NE(GetFocus(), cancel);
  const int x = middle(cancel).x, y = middle(cancel).y;
  ASSERT_EQ(x_->Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return GetFocus() == cancel; }));
  Pump();  // the focus mark drawn
  ASSERT_EQ(x_->Run({"xdotool", "mouseup", "1"}), 0);
  const std::pair<int, int> clicked{IDCANCEL, BN_CLICKED};
  EXPECT_TRUE(PumpUntil([&] {
    const auto c = Commands(dialog);
    return std::find(c.begin(), c.end(), clicked) != c.end();
  }));
  DestroyWindow(dialog);
}

TEST_F(DesktopTest, StandInsStandSideBySideAndShowTheirTipsUnderThePointer) {
  NOTIFYICONDATAA one = Icon(1, "first icon"), two = Icon(2, "second icon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &one));
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &two));
  const XServer::Geometry a = StandIn("first icon"), b = StandIn("second icon");
  ASSERT_GT(a.width, 0);
  ASSERT_GT(b.width, 0);
  EXPECT_EQ(a.y, b.y);
  EXPECT_TRUE(a.x + a.width <= b.x || b.x + b.width <= a.x) << a.x << " and " << b.x;
  EXPECT_LE(std::abs(a.x - b.x), a.width + 8) << "side by side";
  // In the notification area's corner of the screen, clear of its edges.
  for (const auto& g : {a, b}) {
    EXPECT_GE(g.x, 0);
    EXPECT_LE(g.x + g.width, x_->Width());
    EXPECT_LE(g.y + g.height, x_->Height());
  }

  for (const auto& [g, tip] : {std::pair{a, "first icon"}, std::pair{b, "second icon"}}) {
    // Off the middle, where the tests before click: Qt takes a motion to the place it last saw the pointer
    // for no motion, and shows no tip.
    ASSERT_TRUE(x_->MovePointer(g.x + g.width / 4, g.y + g.height / 4));
    EXPECT_TRUE(PumpUntil([&] { return QToolTip::isVisible() && QToolTip::text() == tip; })) << tip;
  }

  // A place let go is taken again.
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &one));
  NOTIFYICONDATAA three = Icon(3, "third icon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &three));
  const XServer::Geometry c = StandIn("third icon");
  EXPECT_EQ(c.x, a.x);
  EXPECT_EQ(c.y, a.y);
}


// The same on a desktop session: a window manager (openbox) and a real notification area (trayer, the XEmbed
// system-tray protocol), which may come after the icons and go again.
class TrayDesktopTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(x_->StartWindowManager(&error)) << error;
  }
  void TearDown() override {
    std::string error;
    if (x_) {
      EXPECT_TRUE(x_->StopTray(&error)) << error;
    }
    DesktopTest::TearDown();
  }

  // This process's icons in the notification area.
  std::vector<XServer::Docked> Docked() {
    std::vector<XServer::Docked> mine;
    for (const auto& d : x_->DockedIcons()) {
      if (d.pid == getpid()) mine.push_back(d);
    }
    return mine;
  }
  // Waits until the icon stands in the notification area and nowhere else.
  XServer::Docked InTray(const std::string& tip) {
    std::vector<XServer::Docked> docked;
    const bool there = PumpUntil([&] {
      docked = Docked();
      return docked.size() == 1 && x_->FindWindows(tip).empty();
    });
    EXPECT_TRUE(there) << tip << ": " << docked.size() << " docked";
    EXPECT_TRUE(!ryx::user::TrayIcons().empty() && ryx::user::TrayIcons()[0].system_tray);
    return docked.empty() ? XServer::Docked{} : docked[0];
  }
};

TEST_F(TrayDesktopTest, TheIconMovesIntoANotificationAreaThatAppearsAndBackToAStandInWhenItGoes) {
  NOTIFYICONDATAA d = Icon(1, "early icon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  ASSERT_GT(StandIn("early icon").width, 0);
  EXPECT_FALSE(ryx::user::TrayIcons()[0].system_tray);
  std::string error;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(x_->StartTray(&error)) << error;
    const XServer::Docked icon = InTray("early icon");
    EXPECT_GT(icon.width, 0) << round;
    ASSERT_TRUE(x_->StopTray(&error)) << error;
    EXPECT_GT(StandIn("early icon").width, 0) << round;
    EXPECT_TRUE(Docked().empty());
    EXPECT_FALSE(ryx::user::TrayIcons()[0].system_tray);
  }
  // The tip and the icon changed meanwhile are what the notification area shows.
  snprintf(d.szTip, sizeof(d.szTip), "%s", "changed tip");
  d.uFlags = NIF_TIP;
  ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &d));
  ASSERT_TRUE(x_->StartTray(&error)) << error;
  InTray("changed tip");
  EXPECT_EQ(ryx::user::TrayIcons()[0].tip, "changed tip");
}

TEST_F(TrayDesktopTest, TwoClicksInTheNotificationAreaAreOneDoubleClickWhateverTheTrayReports) {
  std::string error;
  ASSERT_TRUE(x_->StartTray(&error)) << error;
  NOTIFYICONDATAA d = Icon(1, "docked icon");
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  const XServer::Docked g = InTray("docked icon");
  const int cx = g.x + g.width / 2, cy = g.y + g.height / 2;
  ExpectDoubleClicks(cx, cy,
                     {{3, 40, WM_RBUTTONDBLCLK}, {3, 120, WM_RBUTTONDBLCLK}, {3, 200, WM_RBUTTONDBLCLK},
                      {1, 40, WM_LBUTTONDBLCLK}, {1, 200, WM_LBUTTONDBLCLK}});
  // One click alone is a press and a release, with the pointer where the icon is.
  for (int button : {1, 3}) {
    Log().clear();
    ASSERT_TRUE(x_->Click(cx, cy, button));
    const LPARAM down = button == 1 ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, up = button == 1 ? WM_LBUTTONUP : WM_RBUTTONUP;
    EXPECT_EQ(TrayClicksEndingWith(up), (std::vector<LPARAM>{down, up})) << button;
    POINT at{};
    GetCursorPos(&at);
    EXPECT_EQ(at.x, cx);
    EXPECT_EQ(at.y, cy);
  }
}
}  // namespace
}  // namespace wt
