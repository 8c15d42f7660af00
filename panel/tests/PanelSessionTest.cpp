// The control panel in a desktop session: a private X server with a window manager (openbox) and a real
// notification area (trayer, the freedesktop XEmbed system-tray protocol), driven by a real pointer and
// keyboard (XTest through xdotool). The icon moves into a notification area that starts after the panel and
// back to its stand-in when it ends; a right double-click in the tray opens Windows Media and never the menu;
// and the sheet is worked with the keyboard alone, the media-player switch's question box included (the
// pictures of the focus marks go to the test's folder, or to $RYX_SCREENSHOTS when it names a folder).
//
// The desktop runs on the real clock, and so do the board host and the panel here; each step waits for what
// another process (the X server, the tray, xdotool) does, bounded, and never for a length of time.
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "MediaPlayerMachine.h"
#include "PanelDesktopTestSupport.h"
#include "panel/PanelFolders.h"
#include "panel/CapturePage.h"
#include "panel/OutputControlPage.h"
#include "panel/PanelResources.h"
#include "panel/TestPatternPage.h"
#include "panel/VideoSettingsPage.h"
#include "panel/WindowsMediaPage.h"
#include "ryx/registry_store.h"
#include "ryx/testing/xserver.h"

namespace panel_test {
namespace {

using ryx::testing::XServer;

class PanelSessionTest : public PanelDesktopUiTest {
 protected:
  PanelSessionTest() : PanelDesktopUiTest(30) {}
  void SetUp() override {
    PanelDesktopUiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(x_->StartWindowManager(&error)) << error;
  }
  void TearDown() override {
    EndXClients();
    std::string error;
    if (x_) {
      EXPECT_TRUE(x_->StopTray(&error)) << error;
    }
    PanelDesktopUiTest::TearDown();
  }

  // Tab until the focus is where `there` says, at most `most` presses, each once the last one has been played
  // to its end (xdotool ended, the X server holds no key) and has moved the focus.
  Poll TabUntil(std::string what, std::function<bool()> there, int most = 12) {
    struct State {
      pid_t pending = -1;  // the xdotool of the last press, until it has ended
      HWND before = nullptr;
      int presses = 0;
    };
    auto state = std::make_shared<State>();
    return {"Tab until " + what,
            [this, state, there, most] {
              if (there()) return true;
              int code;
              if (state->pending > 0 && Ended(state->pending, &code)) state->pending = -1;
              if (state->pending > 0 || !x_->HeldInput().empty() ||
                  (state->presses > 0 && GetFocus() == state->before)) {
                return false;
              }
              if (state->presses++ >= most) {
                ADD_FAILURE() << most << " presses of Tab did not get there";
                return true;
              }
              state->before = GetFocus();
              state->pending = x_->Spawn({"xdotool", "key", "Tab"});
              Later(state->pending);
              return false;
            },
            [this, state] {
              return std::to_string(state->presses) + " presses of Tab; " +
                     (state->pending > 0 ? "xdotool still runs for the last; " : "") +
                     (x_->HeldInput().empty() ? "" : "the X server holds " + x_->HeldInput() + "; ") +
                     (GetFocus() == state->before ? "the last moved no focus; " : "") + DesktopNow();
            }};
  }

  // This process's icon in the notification area (empty while it has none there).
  std::vector<XServer::Docked> Docked() {
    std::vector<XServer::Docked> mine;
    for (const auto& d : x_->DockedIcons()) {
      if (d.pid == getpid()) mine.push_back(d);
    }
    return mine;
  }
  Poll InTray(XServer::Docked* at) {
    return {"the icon in the notification area, and no stand-in", [this, at] {
              const auto docked = Docked();
              if (docked.size() != 1 || !x_->FindWindows("board found").empty()) return false;
              *at = docked[0];
              return true;
            }};
  }
  Poll StandIn() {
    return {"the stand-in icon, and none in a notification area",
            [this] { return x_->FindWindows("board found").size() == 1 && Docked().empty(); }};
  }
  static POINT Middle(const XServer::Docked& d) { return {d.x + d.width / 2, d.y + d.height / 2}; }
  // The pointer on the panel's icon in the notification area, wherever the area has laid it out by now.
  Poll PointerOnTheIcon(POINT* where = nullptr) {
    return PointerOnOurs(
        "the panel's icon in the notification area",
        [this] {
          const auto docked = Docked();
          return docked.size() == 1 ? Middle(docked[0]) : POINT{-1, -1};
        },
        where);
  }

  static int FocusedId() { return GetFocus() ? GetDlgCtrlID(GetFocus()) : 0; }
  // Waits for the focus to be where `there` says.
  static Poll FocusOn(const std::string& what, std::function<bool()> there) {
    return {"the focus on " + what, std::move(there)};
  }
  static Poll FocusOn(const std::string& what, int id) {
    return FocusOn(what, [id] { return FocusedId() == id && IsChild(CurrentPage(Sheet()), GetFocus()); });
  }
  static Poll FocusOnTheTabs() {
    return FocusOn("the row of tabs", [] { return Sheet() && GetFocus() == SheetTab(Sheet()); });
  }
  static bool Checked(int id) { return IsDlgButtonChecked(CurrentPage(Sheet()), id) == BST_CHECKED; }

  static QWidget* SheetWidget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      const QVariant v = w->property("ryx_hwnd");
      if (v.isValid() && v.toULongLong() == reinterpret_cast<uintptr_t>(Sheet())) return w;
    }
    return nullptr;
  }
  // Keys go where the X server's keyboard focus is: a step waits until the server has given it to the
  // window, and the toolkit has heard of it, as a user waits for the window to be active.
  Poll SheetHasKeyboard() {
    return {"the sheet has the keyboard", [this] {
              QWidget* sheet = SheetWidget();
              return sheet && QApplication::activeWindow() == sheet &&
                     x_->KeyboardFocus() == sheet->windowTitle().toStdString();
            }};
  }
  Poll BoxHasKeyboard() {
    return {"a question box has the keyboard", [this] {
              QWidget* box = QApplication::activeModalWidget();
              return qobject_cast<QMessageBox*>(box) && QApplication::activeWindow() == box &&
                     x_->KeyboardFocus() == box->windowTitle().toStdString();
            }};
  }

  // The sheet as the screen shows it, kept as a picture.
  void Shoot(const std::string& name) {
    QWidget* sheet = SheetWidget();
    ASSERT_NE(sheet, nullptr);
    const QRect r = sheet->geometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    EXPECT_TRUE(shot.save(QString::fromStdString(shots_ + "/session_" + name + ".png"), "PNG"));
  }
};

TEST_F(PanelSessionTest, TheIconMovesIntoANotificationAreaThatStartsAfterThePanelAndBackWhenItEnds) {
  StartDesktopHost({kBoardPemuHS});
  XServer::Docked icon;
  Play({
      StandIn(),
      Do("start the notification area", [&] {
        std::string error;
        ASSERT_TRUE(x_->StartTray(&error)) << error;
      }),
      InTray(&icon),
      // It is the panel's icon there, and it answers.
      PointerOnTheIcon(),
      ClickHere(1, 2),
      PageInFront("Video Settings"),
      SheetHasKeyboard(),
      Key("Escape"),
      {"the sheet closes", [] { return Sheet() == nullptr; }},
      Do("end the notification area", [&] {
        std::string error;
        ASSERT_TRUE(x_->StopTray(&error)) << error;
      }),
      StandIn(),
      Do("start it again", [&] {
        std::string error;
        ASSERT_TRUE(x_->StartTray(&error)) << error;
      }),
      InTray(&icon),
  });
}

TEST_F(PanelSessionTest, ARightDoubleClickInTheNotificationAreaOpensWindowsMediaAndNeverTheMenu) {
  std::string error;
  ASSERT_TRUE(x_->StartTray(&error)) << error;
  StartDesktopHost({kBoardPemuHS});
  XServer::Docked icon;
  bool menu_seen = false;
  std::vector<Poll> steps = {InTray(&icon)};
  for (int gap_ms : {40, 120, 200}) {
    const std::string what = "two right clicks " + std::to_string(gap_ms) + " ms apart";
    steps.push_back(PointerOnTheIcon());
    steps.push_back(Do("no menu yet", [&] { menu_seen = false; }));
    steps.push_back(ClickHere(3, 2, gap_ms));
    steps.push_back({"Windows Media after " + what, [&] {
                       menu_seen = menu_seen || OpenMenu() != nullptr;
                       return FrontPage() == "Windows Media";
                     }});
    // Longer than the double-click time: a menu the first click opened would show by now.
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    steps.push_back(Do("wait", [until] {
      *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(QApplication::doubleClickInterval() + 1000);
    }));
    steps.push_back({"no menu", [&, until] {
                       menu_seen = menu_seen || OpenMenu() != nullptr;
                       return std::chrono::steady_clock::now() > *until;
                     }});
    steps.push_back(Do("no menu after " + what, [&, what] { EXPECT_FALSE(menu_seen) << what; }));
    steps.push_back(SheetHasKeyboard());
    steps.push_back(Key("Escape"));
    steps.push_back({"the sheet closes", [] { return Sheet() == nullptr; }});
  }
  // One right click is the menu, at the icon.
  POINT at{};
  Append(&steps, {
                     PointerOnTheIcon(&at),
                     ClickHere(3),
                     {"the menu at the icon",
                      [&] {
                        QMenu* menu = OpenMenu();
                        if (!menu) return false;
                        EXPECT_TRUE(menu->geometry().adjusted(-2, -2, 2, 2).contains(QPoint(at.x, at.y)));
                        return true;
                      }},
                     Key("Escape"),
                     {"the menu closes", [] { return OpenMenu() == nullptr; }},
                 });
  Play(std::move(steps));
}

TEST_F(PanelSessionTest, TheSheetIsWorkedWithTheKeyboardAloneQuestionBoxIncluded) {
  std::string error;
  ASSERT_TRUE(x_->StartTray(&error)) << error;
  StartDesktopHost({kBoardPemu2});
  // The switch's registration program is another process: it finds the same registry through the environment.
  ScopedEnv registry{"RYX_REGISTRY", ryx::registry::DatabasePath().c_str()};
  SeedMediaPlayerMachine();
  std::string data;
  ASSERT_TRUE(PanelDataFolder(data));
  std::ofstream(data + "/" + kStubRuntimeFile) << "runtime";
  using V = VideoSettingsPage;
  using W = WindowsMediaPage;
  auto in = [](std::initializer_list<int> ids) {
    return [ids] {
      const int f = FocusedId();
      return std::find(ids.begin(), ids.end(), f) != ids.end();
    };
  };
  auto focused_and_chosen = [](int id) { return [id] { return FocusedId() == id && Checked(id); }; };
  auto stored = [](const char* key, const char* name) {
    return StoredDword(std::string(key) == "params" ? kParams : BoardKey(1), name);
  };
  XServer::Docked icon;
  Play({
      InTray(&icon),
      // The mouse opens the sheet; from here on only keys.
      PointerOnTheIcon(),
      ClickHere(1, 2),
      PageInFront("Video Settings"),
      SheetHasKeyboard(),
      TabUntil("the input buttons", in({V::kInputSelect0, V::kInputSelect1, V::kInputSelect2})),
      {"Input 1 chosen", focused_and_chosen(V::kInputSelect0)},
      Key("Down"),
      {"Input 2", focused_and_chosen(V::kInputSelect1)},
      {"Input 2 stored", [&] { return stored("board", "Pemu2Input") == 1u; }},
      Do("look", [&] { Shoot("video_settings_input2_focused"); }),
      Key("Down"),
      {"Dual Link", focused_and_chosen(V::kInputSelect2)},
      {"Dual Link stored", [&] { return stored("board", "Pemu2Input") == 2u; }},
      Do("look", [&] { Shoot("video_settings_dual_link_focused"); }),
      Key("ctrl+Tab"),
      PageInFront("Windows Media"),
      TabUntil("the player buttons", in({W::kOutputToBoard, W::kOutputToPlayer})),
      {"the player's window chosen", focused_and_chosen(W::kOutputToPlayer)},
      Key("Up"),
      BoxHasKeyboard(),
      Do("look", [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), "Caution");
      }),
      Key("Return"),
      {"output to the board", focused_and_chosen(W::kOutputToBoard)},
      SheetHasKeyboard(),
      {"stored", [&] { return stored("params", "WindowsMediaPlayerPreference") == 0u; }},
      Do("look", [&] { Shoot("windows_media_board_focused"); }),
      // And back, the keyboard alone: Escape answers the question with Cancel, which keeps the board.
      Key("Down"),
      BoxHasKeyboard(),
      Key("Escape"),
      {"the question is gone", [] { return QApplication::activeModalWidget() == nullptr; }},
      SheetHasKeyboard(),
      // The focus stays on the button the arrow reached; Space chooses it.
      {"still the board", [] { return FocusedId() == W::kOutputToPlayer && Checked(W::kOutputToBoard); }},
      Key("space"),
      BoxHasKeyboard(),
      Key("Return"),
      {"output to the player's window again", focused_and_chosen(W::kOutputToPlayer)},
      SheetHasKeyboard(),
      {"stored", [&] { return stored("params", "WindowsMediaPlayerPreference") == 1u; }},
      Key("ctrl+shift+Tab"),
      PageInFront("Video Settings"),
      Key("ctrl+Next"),
      PageInFront("Windows Media"),
      Key("ctrl+Next"),
      PageInFront("Test Pattern"),
      Key("ctrl+Prior"),
      PageInFront("Windows Media"),
      Key("Escape"),
      {"the sheet closes", [] { return Sheet() == nullptr; }},
  });
}

// Shift+Tab leaves a group of radio buttons from its chosen button as Tab does, wherever that button stands in
// the group; after a page change the focus is on the row of tabs, and the first Tab reaches the new page's first
// control, on every page.
TEST_F(PanelSessionTest, ShiftTabLeavesARadioGroupAndTheFirstTabAfterAPageChangeReachesThePagesFirstControl) {
  StartDesktopHost({kBoardPemu2});
  StoreDword(BoardKey(1), "Pemu2Input", 1);  // Input 2, the group's second button
  using V = VideoSettingsPage;
  using W = WindowsMediaPage;
  using O = OutputControlPage;
  auto chosen_of = [](std::vector<int> group) {
    return [group] {
      return std::find(group.begin(), group.end(), FocusedId()) != group.end() && Checked(FocusedId());
    };
  };
  std::vector<Poll> steps = {
      {"the panel's stand-in icon", [this] { return x_->FindWindows("board found").size() == 1; }},
      // The sheet opens as the icon's double-click opens it; from here on only keys.
      Do("open the sheet", [] { PostMessageA(MainWindow(), kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDBLCLK); }),
      PageInFront("Video Settings"),
      SheetHasKeyboard(),
      TabUntil("Input 2", [] { return FocusedId() == V::kInputSelect1; }),
      Do("look", [&] { Shoot("keys_input2"); }),
      Key("shift+Tab"),
      FocusOn("Reference Source, before the input buttons", V::kReferenceSource),
      Do("look", [&] { Shoot("keys_reference_source"); }),
      Key("Tab"),
      FocusOn("Input 2 again", V::kInputSelect1),
      Key("ctrl+Tab"),
      PageInFront("Windows Media"),
      FocusOnTheTabs(),
      Do("look", [&] { Shoot("keys_windows_media_tabs"); }),
      Key("Tab"),
      FocusOn("the video delay, the page's first control", W::kVideoDelay),
      // The player's window is the group's second button, and chosen out of the box.
      TabUntil("the player buttons", chosen_of({W::kOutputToBoard, W::kOutputToPlayer})),
      {"the player's window", [] { return FocusedId() == W::kOutputToPlayer; }},
      Key("shift+Tab"),
      FocusOn("64-bit PCI slot, before the player buttons", W::kForce64),
  };
  struct PageCase {
    const char* title;
    std::string first;
    std::function<bool()> there;
  };
  const PageCase pages[] = {
      {TestPatternPage::kTitle, "channel 1's pattern", [] { return FocusedId() == TestPatternPage::kPattern1; }},
      {CapturePage::kTitle, "Capture From", [] { return FocusedId() == CapturePage::kCaptureFrom; }},
      {O::kTitle, "SDI Output 1's chosen button", chosen_of({O::kSdi1Primary, O::kSdi1Secondary, O::kSdi1DualLink})},
  };
  for (const PageCase& c : pages) {
    std::string name = c.title;
    for (char& ch : name) ch = ch == ' ' ? '_' : ch;
    Append(&steps, {
                       Key("ctrl+Tab"),
                       PageInFront(c.title),
                       FocusOnTheTabs(),
                       Key("Tab"),
                       FocusOn(c.first + ", the first control of " + c.title,
                               [there = c.there] { return there() && IsChild(CurrentPage(Sheet()), GetFocus()); }),
                       Do("look", [this, name] { Shoot("keys_" + name + "_first"); }),
                   });
  }
  Append(&steps, {
                     // Shift+Tab from a page's first control goes back to the row of tabs, and Ctrl+Shift+Tab
                     // from there changes the page and keeps the focus on it.
                     Key("shift+Tab"),
                     FocusOnTheTabs(),
                     Key("ctrl+shift+Tab"),
                     PageInFront("Capture"),
                     FocusOnTheTabs(),
                     Key("Escape"),
                     {"the sheet closes", [] { return Sheet() == nullptr; }},
                 });
  Play(std::move(steps));
}

// Without a notification area the icon's stand-in is part of the desktop: the window manager keeps it out of
// its task list and pager, and its title is the tip on one line.
TEST_F(PanelSessionTest, WithoutANotificationAreaTheStandInStaysOutOfTheTaskListUnderAOneLineTitle) {
  StartDesktopHost({kBoardPemuHS, kBoardPemu2});
  Child other = StartPanelInChild();
  ASSERT_NE(Read(other).find("board 1 of 2"), std::string::npos);
  std::vector<XServer::Client> clients;
  auto has = [](const std::vector<std::string>& atoms, const char* name) {
    return std::find(atoms.begin(), atoms.end(), name) != atoms.end();
  };
  Play({
      {"both stand-ins taken by the window manager",
       [&] {
         clients = x_->Clients("Pemu HD Control Panel");
         return clients.size() == 2 &&
                std::all_of(clients.begin(), clients.end(), [](const XServer::Client& c) { return c.managed; });
       },
       [&] { return std::to_string(clients.size()) + " stand-ins"; }},
      Do("look at them as a task list does", [&] {
        std::vector<std::string> names;
        for (const XServer::Client& c : clients) {
          names.push_back(c.name);
          EXPECT_EQ(c.name.find('\n'), std::string::npos) << c.name;
          EXPECT_EQ(c.types, std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DOCK"}) << c.name;
          EXPECT_TRUE(has(c.states, "_NET_WM_STATE_SKIP_TASKBAR")) << c.name;
          EXPECT_TRUE(has(c.states, "_NET_WM_STATE_SKIP_PAGER")) << c.name;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Pemu HD Control Panel - board 1 of 2",
                                                   "Pemu HD Control Panel - board 2 of 2"}));
      }),
  });
}

}  // namespace
}  // namespace panel_test
