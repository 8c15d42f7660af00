// The control panel on a real desktop: a private X server (Xvfb, no window manager, no notification area),
// driven by a real pointer and keyboard (XTest through xdotool) and, for the clipboard, by xclip as another
// desktop program. The tray's menu opens at its icon, a double-click opens a page and never the menu, a
// slider dragged with the mouse stores its value, two panels' icons stand side by side with their tips, a
// path copied on the desktop reaches the board, and every page of three board generations is drawn on the
// screen (the pictures go to the test's folder, or to $RYX_SCREENSHOTS when it names a folder).
//
// The desktop runs on the real clock, and so do the board host and the panel here; each step waits for what
// another process (the X server, xdotool, xclip) does, bounded generously, and never for a length of time.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <chrono>
#include <filesystem>

#include "PanelDesktopTestSupport.h"
#include "panel/PanelResources.h"
#include "panel/WindowsMediaPage.h"
#include "ryx/testing/xserver.h"

namespace panel_test {
namespace {

using ryx::testing::XServer;
using Geometry = XServer::Geometry;

class PanelDesktopTest : public PanelDesktopUiTest {
 protected:
  void SetUp() override {
    PanelDesktopUiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("RYX_CLIPBOARD");  // the desktop's clipboard
  }

  using PanelDesktopUiTest::Middle;
  // The pointer on the stand-in icon whose tip matches.
  Poll PointerOnIcon(const std::string& tip) {
    return PointerOnOurs("the icon \"" + tip + "\"", [this, tip] {
      const auto found = x_->FindWindows(tip);
      return found.size() == 1 ? Middle(found[0]) : POINT{-1, -1};
    });
  }
  // The middle of a window of ours on the screen.
  static POINT Middle(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  // Closes the sheet with a click on its Cancel button.
  std::vector<Poll> CancelSheet() {
    return {PointerOnOurs("the sheet's Cancel button", [] { return Middle(GetDlgItem(Sheet(), IDCANCEL)); }),
            ClickHere(1),
            {"the sheet closes", [] { return Sheet() == nullptr; }}};
  }

  // The Qt widget of a window of ours.
  template <class T>
  static T* WidgetOf(HWND hwnd) {
    for (QWidget* w : QApplication::allWidgets()) {
      const QVariant v = w->property("ryx_hwnd");
      if (v.isValid() && v.toULongLong() == reinterpret_cast<uintptr_t>(hwnd)) return qobject_cast<T*>(w);
    }
    return nullptr;
  }

  // Where a slider's thumb is on the screen.
  static QPoint Thumb(QSlider* s) {
    QStyleOptionSlider opt;
    opt.initFrom(s);
    opt.orientation = s->orientation();
    opt.minimum = s->minimum();
    opt.maximum = s->maximum();
    opt.sliderPosition = s->sliderPosition();
    opt.sliderValue = s->value();
    opt.singleStep = s->singleStep();
    opt.pageStep = s->pageStep();
    opt.tickPosition = s->tickPosition();
    opt.tickInterval = s->tickInterval();
    opt.upsideDown = s->orientation() == Qt::Horizontal ? s->invertedAppearance() : !s->invertedAppearance();
    if (s->orientation() == Qt::Horizontal) opt.state |= QStyle::State_Horizontal;
    opt.subControls = QStyle::SC_None;
    const QRect handle = s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s);
    return s->mapToGlobal(handle.center());
  }
};

TEST_F(PanelDesktopTest, TheTrayMenuOpensAtTheIconWhereverThePointerWasBefore) {
  StartDesktopHost({kBoardPemuHS});
  Geometry icon;
  POINT click{};
  Play({
      FindIcon("board found", &icon),
      // The pointer was elsewhere, over nothing of the panel's.
      Do("move away", [&] { ASSERT_TRUE(x_->MovePointer(200, 150)); }),
      Do("click the icon", [&] {
        click = Middle(icon);
        Later(x_->ClickLater(click.x, click.y));
      }),
      {"the menu opens at the icon",
       [&] {
         QMenu* menu = OpenMenu();
         if (!menu) return false;
         const QRect r = menu->geometry();
         // The menu opens beside the pointer: the pointer is on one of its edges (where the screen leaves no
         // room on one side, Qt moves it along that edge).
         const QPoint p(click.x, click.y);
         const bool on_edge = std::abs(p.y() - r.top()) <= 2 || std::abs(p.y() - (r.bottom() + 1)) <= 2 ||
                              std::abs(p.x() - r.left()) <= 2 || std::abs(p.x() - (r.right() + 1)) <= 2;
         const bool at_pointer = r.adjusted(-2, -2, 2, 2).contains(p) && on_edge;
         EXPECT_TRUE(at_pointer) << "menu at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
                                 << ", clicked at " << click.x << "," << click.y;
         EXPECT_GE(menu->actions().size(), 9);
         return true;
       }},
      Key("Escape"),
      {"the menu closes", [] { return OpenMenu() == nullptr; }},
  });
}

TEST_F(PanelDesktopTest, ADoubleClickOfTheMouseOpensItsPageAndNeverTheMenu) {
  StartDesktopHost({kBoardPemuHS});
  Geometry icon;
  bool menu_seen = false;
  std::vector<Poll> steps = {FindIcon("board found", &icon)};
  struct Case {
    int button, gap_ms;
    const char* page;
  } cases[] = {{1, 80, "Video Settings"}, {1, 30, "Video Settings"}, {3, 80, "Windows Media"}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.page) + " after two clicks " + std::to_string(c.gap_ms) + " ms apart";
    steps.push_back(PointerOnIcon("board found"));
    steps.push_back(ClickHere(c.button, 2, c.gap_ms));
    steps.push_back({"the sheet opens at " + what, [&, c] {
                       menu_seen = menu_seen || OpenMenu() != nullptr;
                       return FrontPage() == c.page;
                     }});
    // Longer than the double-click time: a menu the first click opened would show now.
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    steps.push_back(Do("wait", [until] {
      *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(QApplication::doubleClickInterval() + 1000);
    }));
    steps.push_back({"no menu", [&, until] {
                       menu_seen = menu_seen || OpenMenu() != nullptr;
                       return std::chrono::steady_clock::now() > *until;
                     }});
    steps.push_back(Do("check", [&, what] { EXPECT_FALSE(menu_seen) << what; }));
    Append(&steps, CancelSheet());
  }
  Play(std::move(steps));
}

TEST_F(PanelDesktopTest, ASliderDraggedWithTheMouseStoresItsValue) {
  StartDesktopHost({kBoardPemuHS});
  Geometry icon;
  QSlider* slider = nullptr;
  QPoint from, to;
  std::vector<Poll> steps = {
      FindIcon("board found", &icon),
      PointerOnIcon("board found"),
      ClickHere(3, 2, 60),
      PageInFront("Windows Media"),
      {"the video delay slider", [&] {
         slider = WidgetOf<QSlider>(GetDlgItem(CurrentPage(Sheet()), WindowsMediaPage::kVideoDelay));
         if (!slider || !slider->isVisible()) return false;
         from = Thumb(slider);
         to = slider->mapToGlobal(QPoint(slider->width() * 3 / 4, slider->height() / 2));
         return true;
       }},
      Do("drag its thumb", [&] { Later(x_->DragLater(from.x(), from.y(), to.x(), to.y())); }),
      {"the value is stored", [&] {
         const auto stored = StoredDword(BoardKey(1), "RelativeVideoPlaybackDelay");
         const int position = static_cast<int>(SendMessageA(GetDlgItem(CurrentPage(Sheet()), WindowsMediaPage::kVideoDelay),
                                                            TBM_GETPOS, 0, 0));
         // Three quarters of the way: well past the 48 ms it started at.
         return stored && position > WindowsMediaPage::kVideoDelayRange / 2 &&
                static_cast<int>(*stored) == position - WindowsMediaPage::kVideoDelayOffset &&
                slider->value() == position && !slider->isSliderDown();
       }},
      Do("the board has it", [&] {
        EXPECT_EQ(static_cast<int32_t>(VReg(0, 10000)), static_cast<int32_t>(*StoredDword(BoardKey(1), "RelativeVideoPlaybackDelay")));
      }),
  };
  Append(&steps, CancelSheet());
  Play(std::move(steps));
}

TEST_F(PanelDesktopTest, APathCopiedByADesktopProgramReachesTheBoard) {
  StartDesktopHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  WriteBmp(Path("white.bmp"), 320, 180, 0xFFFFFFFF);
  WriteBmp(Path("black picture.bmp"), 320, 180, 0xFF000000);
  auto level_near = [&](int want) {
    const int level = MiddleLevel(0, 1);
    return level >= want - 8 && level <= want + 8;
  };
  Play({
      Do("copy a path", [&] {
        ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, Path("white.bmp")), 0);
      }),
      {"the white picture on air", [&] { return level_near(255); }},
      Do("copy another", [&] {
        ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard", "-t", "UTF8_STRING"}, nullptr,
                          Path("black picture.bmp")),
                  0);
      }),
      {"the black picture on air", [&] { return level_near(0); }},
  });
}

TEST_F(PanelDesktopTest, TheIconsOfTwoPanelsStandSideBySideAndShowTheirTips) {
  StartDesktopHost({kBoardPemuHS, kBoardPemu2});
  Child other = StartPanelInChild();
  ASSERT_NE(Read(other).find("board 1 of 2"), std::string::npos);
  Geometry mine, theirs;
  Play({
      FindIcon("board 2 of 2", &mine),
      FindIcon("board 1 of 2", &theirs),
      Do("side by side", [&] {
        EXPECT_EQ(mine.y, theirs.y);
        EXPECT_TRUE(mine.x + mine.width <= theirs.x || theirs.x + theirs.width <= mine.x)
            << mine.x << " and " << theirs.x;
        EXPECT_LE(std::abs(mine.x - theirs.x), mine.width + 8);
        ASSERT_TRUE(x_->MovePointer(Middle(mine).x, Middle(mine).y));
      }),
      {"the tip under the pointer",
       [] { return QToolTip::isVisible() && QToolTip::text() == "Pemu HD Control Panel\n board 2 of 2"; }},
  });
}

// Every page of a board on the screen, as the X server shows it: drawn in full, nothing cut off.
class PanelDesktopPagesTest : public PanelDesktopTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PanelDesktopPagesTest, EveryPageIsShownWhole) {
  StartDesktopHost({GetParam()});
  // The video processor on, split with a horizontal slit, so the sliders carry their longest captions.
  StoreDword(BoardKey(1), "VideoProcessing Enable", 1);
  StoreDword(BoardKey(1), "VidProcMode", 1);
  StoreDword(BoardKey(1), "SplitMode", 2);
  Geometry icon;
  char id[16];
  snprintf(id, sizeof id, "%08X", GetParam());
  std::vector<Poll> steps = {
      FindIcon("board found", &icon),
      PointerOnIcon("board found"),
      ClickHere(1, 2, 60),
      {"the sheet", [] { return !FrontPage().empty(); }},
  };
  for (int i = 0; i < 6; ++i) {
    steps.push_back({"tab " + std::to_string(i), [i] {
                       const auto titles = TabTitles(Sheet());
                       if (static_cast<size_t>(i) >= titles.size()) return true;  // five pages on this board
                       ryx::user::ChooseTab(SheetTab(Sheet()), i);
                       return true;
                     }});
    auto settled = std::make_shared<int>(0);
    steps.push_back({"page " + std::to_string(i) + " drawn", [settled] { return ++*settled > 20; }});
    steps.push_back(Do("look at page " + std::to_string(i), [&, i] {
      HWND sheet = Sheet();
      const auto titles = TabTitles(sheet);
      if (static_cast<size_t>(i) >= titles.size()) return;
      const std::string title = titles[static_cast<size_t>(i)];
      // The screen where the sheet is (with no window manager it has no frame).
      const QRect r = WidgetOf<QWidget>(sheet)->geometry();
      const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
      std::string name = title;
      for (char& c : name) c = c == ' ' ? '_' : c;
      EXPECT_TRUE(shot.save(QString::fromStdString(shots_ + "/desktop_" + id + "_" + name + ".png"), "PNG"));
      // What the page shows is not cut off: each caption fits its control.
      HWND page = CurrentPage(sheet);
      for (HWND c = GetWindow(page, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (!IsWindowVisible(c)) continue;
        QWidget* w = WidgetOf<QWidget>(c);
        if (!w) continue;
        QString text;
        int room = w->width();
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap()) text = l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
          text = b->text();
          // The box or circle and its gap come before the caption.
          if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) room -= 20;
          if (qobject_cast<QPushButton*>(w)) room -= 4;
        }
        if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title(), room -= 8;
        if (text.trimmed().isEmpty()) continue;
        EXPECT_LE(w->fontMetrics().horizontalAdvance(text.trimmed()), room)
            << title << ": \"" << text.toStdString() << "\"";
      }
    }));
  }
  Append(&steps, CancelSheet());
  Play(std::move(steps));
}

INSTANTIATE_TEST_SUITE_P(Boards, PanelDesktopPagesTest, ::testing::Values(kBoardPemuHS, kBoardPemu2, kBoardPemuLH),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           char name[16];
                           snprintf(name, sizeof(name), "Board%08X", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace panel_test
