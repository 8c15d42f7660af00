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
#include "panel/PanelResources.h"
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

  // A key (an X keysym, "ctrl+Tab") pressed and let go on whatever window has the keyboard.
  Poll Key(const std::string& keysym) {
    return Do("key " + keysym, [this, keysym] { Later(x_->Spawn({"xdotool", "key", keysym})); });
  }
  // Tab until the focus is where `there` says, at most `most` presses, each once the last has moved the focus.
  Poll TabUntil(std::string what, std::function<bool()> there, int most = 12) {
    struct State {
      pid_t pending = -1;
      HWND before = nullptr;
      int presses = 0;
    };
    auto state = std::make_shared<State>();
    return {"Tab until " + what, [this, state, there, most] {
              if (there()) return true;
              if (state->pending > 0) {
                int code;
                if (!XServer::WaitFor(state->pending, 0, &code) || GetFocus() == state->before) return false;
                state->pending = -1;
              }
              if (state->presses++ >= most) {
                ADD_FAILURE() << most << " presses of Tab did not get there";
                return true;
              }
              state->before = GetFocus();
              state->pending = x_->Spawn({"xdotool", "key", "Tab"});
              return false;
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

  static int FocusedId() { return GetFocus() ? GetDlgCtrlID(GetFocus()) : 0; }
  static bool Checked(int id) { return IsDlgButtonChecked(CurrentPage(Sheet()), id) == BST_CHECKED; }

  static QWidget* SheetWidget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      const QVariant v = w->property("ryx_hwnd");
      if (v.isValid() && v.toULongLong() == reinterpret_cast<uintptr_t>(Sheet())) return w;
    }
    return nullptr;
  }
  // Keys go where the desktop's keyboard focus is: a step waits for the window to have it, as a user does.
  static Poll SheetHasKeyboard() {
    return {"the sheet has the keyboard", [] { return SheetWidget() && QApplication::activeWindow() == SheetWidget(); }};
  }
  static Poll BoxHasKeyboard() {
    return {"a question box has the keyboard", [] {
              QWidget* box = QApplication::activeModalWidget();
              return qobject_cast<QMessageBox*>(box) && QApplication::activeWindow() == box;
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
      Do("double-click it", [&] { Later(x_->DoubleClickLater(Middle(icon).x, Middle(icon).y, 80, 1)); }),
      {"Video Settings", [] { return FrontPage() == "Video Settings"; }},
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
    steps.push_back(Do(what, [&, gap_ms] {
      menu_seen = false;
      Later(x_->DoubleClickLater(Middle(icon).x, Middle(icon).y, gap_ms, 3));
    }));
    steps.push_back({"Windows Media after " + what, [&] {
                       menu_seen = menu_seen || OpenMenu() != nullptr;
                       return FrontPage() == "Windows Media";
                     }});
    // Longer than the double-click time: a menu the first click opened would show by now.
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    steps.push_back(Do("wait", [until] { *until = std::chrono::steady_clock::now() + std::chrono::seconds(1); }));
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
  Append(&steps, {
                     Do("right click", [&] { Later(x_->ClickLater(Middle(icon).x, Middle(icon).y, 3)); }),
                     {"the menu at the icon",
                      [&] {
                        QMenu* menu = OpenMenu();
                        if (!menu) return false;
                        EXPECT_TRUE(menu->geometry().adjusted(-2, -2, 2, 2).contains(QPoint(Middle(icon).x, Middle(icon).y)));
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
      Do("double-click the icon", [&] { Later(x_->DoubleClickLater(Middle(icon).x, Middle(icon).y, 80, 1)); }),
      {"Video Settings", [] { return FrontPage() == "Video Settings"; }},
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
      {"Windows Media", [] { return FrontPage() == "Windows Media"; }},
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
      {"Video Settings", [] { return FrontPage() == "Video Settings"; }},
      Key("ctrl+Next"),
      {"Windows Media", [] { return FrontPage() == "Windows Media"; }},
      Key("ctrl+Next"),
      {"Test Pattern", [] { return FrontPage() == "Test Pattern"; }},
      Key("ctrl+Prior"),
      {"Windows Media", [] { return FrontPage() == "Windows Media"; }},
      Key("Escape"),
      {"the sheet closes", [] { return Sheet() == nullptr; }},
  });
}

}  // namespace
}  // namespace panel_test
