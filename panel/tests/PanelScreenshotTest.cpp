// The property sheet's pages and the tray menu drawn offscreen into PNG files of the build folder
// (screenshots/), and the layout the templates ask for: every control inside its page, and no two controls
// overlapping that the template keeps apart.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QMenu>
#include <QPixmap>
#include <filesystem>
#include <string>
#include <vector>

#include "PageRules.h"
#include "PanelUiTestSupport.h"
#include "panel/PanelResources.h"

namespace panel_test {
namespace {

using ryx::user::DialogItem;
using ryx::user::DialogResource;

// A combo box's template height is its dropped list's; the closed box is one line.
constexpr short kComboHeight = 12;
constexpr short kIconSize = 20;

RECT TemplateRect(const DialogItem& item) {
  short cy = item.cls == "COMBOBOX" ? kComboHeight : item.cy;
  short cx = item.cx;
  if ((item.style & SS_TYPEMASK) == SS_ICON && item.cls == "STATIC" && cx == 0) cx = cy = kIconSize;
  return {item.x, item.y, item.x + cx, item.y + cy};
}

bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool Contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
         inner.bottom <= outer.bottom;
}

bool IsGroupBox(const DialogItem& item) {
  return item.cls == "BUTTON" && (item.style & BS_TYPEMASK) == BS_GROUPBOX;
}

std::string Describe(const DialogItem& item) { return item.cls + " " + std::to_string(item.id) + " \"" + item.text + "\""; }

const DialogResource* DialogByCaption(const std::string& caption) {
  for (const DialogResource& d : PanelResources().dialogs) {
    if (d.caption == caption) return &d;
  }
  return nullptr;
}

TEST(PanelTemplateTest, ControlsStayInsideTheirDialogAndApartUnlessAGroupFramesThem) {
  ASSERT_EQ(PanelResources().dialogs.size(), 7u);
  for (const DialogResource& d : PanelResources().dialogs) {
    const RECT dialog{0, 0, d.cx, d.cy};
    for (size_t i = 0; i < d.items.size(); ++i) {
      const DialogItem& a = d.items[i];
      if (a.hidden) continue;
      EXPECT_TRUE(Contains(dialog, TemplateRect(a))) << d.caption << ": " << Describe(a);
      for (size_t j = i + 1; j < d.items.size(); ++j) {
        const DialogItem& b = d.items[j];
        if (b.hidden || !Overlap(TemplateRect(a), TemplateRect(b))) continue;
        const bool framed = (IsGroupBox(a) && Contains(TemplateRect(a), TemplateRect(b))) ||
                            (IsGroupBox(b) && Contains(TemplateRect(b), TemplateRect(a)));
        EXPECT_TRUE(framed) << d.caption << ": " << Describe(a) << " overlaps " << Describe(b);
      }
    }
  }
}

// The dialog font as the window layer draws it: DejaVu Sans at the 8-point size.
bool TextFits(HWND control, const char* text) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  RECT r;
  GetWindowRect(control, &r);
  // Trailing blanks draw nothing.
  return QFontMetrics(font).horizontalAdvance(QString::fromUtf8(text).trimmed()) <= r.right - r.left;
}

RECT ChildRect(HWND parent, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string FileName(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

class PanelScreenshotTest : public PanelUiTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  std::string Shot(const std::string& what) const {
    char id[16];
    snprintf(id, sizeof(id), "%08X", GetParam());
    return std::string(PANEL_SCREENSHOT_DIR) + "/panel_" + id + "_" + FileName(what) + ".png";
  }

  // The page in front, against its template.
  void CheckPage() {
    HWND sheet = Sheet();
    ASSERT_NE(sheet, nullptr);
    const int tab = static_cast<int>(SendMessageA(SheetTab(sheet), TCM_GETCURSEL, 0, 0));
    const std::string title = TabTitles(sheet).at(static_cast<size_t>(tab));
    const DialogResource* d = DialogByCaption(title);
    ASSERT_NE(d, nullptr) << title;
    HWND page = CurrentPage(sheet);
    std::vector<HWND> children;
    for (HWND c = GetWindow(page, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
    ASSERT_EQ(children.size(), d->items.size()) << title;

    RECT client;
    GetClientRect(page, &client);
    std::vector<RECT> at(children.size());
    // The page hides what its board lacks; what the template hides stays hidden.
    std::vector<bool> shown(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      at[i] = ChildRect(page, children[i]);
      shown[i] = IsWindowVisible(children[i]) != FALSE;
      if (d->items[i].hidden) {
        EXPECT_FALSE(shown[i]) << title << ": " << Describe(d->items[i]);
        continue;
      }
      EXPECT_EQ(shown[i], !HiddenByPage(d->name.id.value_or(0), GetParam()).count(d->items[i].id)) << title << ": " << Describe(d->items[i]);
      EXPECT_TRUE(Contains(client, at[i])) << title << ": " << Describe(d->items[i]) << " at " << at[i].left << ","
                                           << at[i].top << "-" << at[i].right << "," << at[i].bottom;
      // A text the page set fits its control.
      if (d->items[i].cls == "STATIC" && shown[i]) {
        char text[256] = {};
        GetWindowTextA(children[i], text, sizeof text);
        EXPECT_TRUE(TextFits(children[i], text)) << title << ": " << Describe(d->items[i]) << " \""
                                                                  << text << "\"";
      }
    }
    for (size_t i = 0; i < children.size(); ++i) {
      for (size_t j = i + 1; j < children.size(); ++j) {
        if (!shown[i] || !shown[j]) continue;
        if (Overlap(TemplateRect(d->items[i]), TemplateRect(d->items[j]))) continue;
        EXPECT_FALSE(Overlap(at[i], at[j])) << title << ": " << Describe(d->items[i]) << " overlaps "
                                            << Describe(d->items[j]);
      }
    }
    // The page sits inside the sheet, clear of its buttons.
    RECT sheet_client;
    GetClientRect(sheet, &sheet_client);
    const RECT page_at = ChildRect(sheet, page);
    EXPECT_TRUE(Contains(sheet_client, page_at)) << title;
    for (int id : {IDOK, IDCANCEL, ID_APPLY_NOW}) {
      if (HWND button = GetDlgItem(sheet, id)) {
        EXPECT_FALSE(Overlap(page_at, ChildRect(sheet, button))) << title;
      }
    }
    EXPECT_TRUE(ryx::user::GrabWindowPng(sheet, Shot("sheet_" + title))) << title;
  }
};

TEST_P(PanelScreenshotTest, SheetPagesAndTrayMenuAreDrawnOffscreen) {
  std::filesystem::create_directories(PANEL_SCREENSHOT_DIR);
  StartHost({GetParam()});
  // The video processor on, split with a horizontal slit, so the sliders carry their longest captions.
  StoreDword(BoardKey(1), "VideoProcessing Enable", 1);
  StoreDword(BoardKey(1), "VidProcMode", 1);
  StoreDword(BoardKey(1), "SplitMode", 2);
  // Signals at the inputs, so the polled lines have something to show.
  Board(0).SetInputSignal(1, 3, true);
  Board(0).SetInputSignal(2, 33, false);
  Board(0).SetReferenceSignal(3);
  std::vector<Step> steps = {[&] { ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_LBUTTONDBLCLK); }};
  for (int i = 0; i < 6; ++i) {
    steps.push_back([&, i] {
      ASSERT_NE(Sheet(), nullptr);
      ryx::user::ChooseTab(SheetTab(Sheet()), i);
    });
    steps.push_back([&] {
      Pump(60);
      CheckPage();
    });
  }
  steps.push_back([&] {
    ryx::user::ClickWindow(GetDlgItem(Sheet(), IDCANCEL));
    TrayMenuChoice(0);
  });
  steps.push_back([&] {
    // The menu as the tray showed it, drawn by the toolkit the window layer draws with.
    const auto menus = ryx::user::TakeMenus();
    ASSERT_EQ(menus.size(), 1u);
    ASSERT_NE(QApplication::instance(), nullptr);
    QMenu menu;
    for (const auto& item : menus[0].items) {
      if (item.flags & MF_SEPARATOR) {
        menu.addSeparator();
      } else {
        menu.addAction(QString::fromStdString(item.text));
      }
    }
    menu.adjustSize();
    EXPECT_GT(menu.height(), 8 * menu.fontMetrics().height());
    EXPECT_TRUE(menu.grab().save(QString::fromStdString(Shot("tray_menu")), "PNG"));
  });
  RunPanel(std::move(steps));
  for (const char* name : {"sheet_Video Settings", "sheet_About", "tray_menu"}) {
    EXPECT_TRUE(std::filesystem::exists(Shot(name))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, PanelScreenshotTest, ::testing::Values(kBoardPemuHS, kBoardPemu2, kBoardPemuLH),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           char name[16];
                           snprintf(name, sizeof(name), "Board%08X", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace panel_test
