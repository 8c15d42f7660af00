// The property sheet as the tray opens it: its start pages, pages made when first shown and made again at
// the next opening, OK and Cancel, one sheet per board, and Exit or a close from outside while it is open.
#include <gtest/gtest.h>

#include "PanelUiTestSupport.h"
#include "panel/PanelResources.h"

namespace panel_test {
namespace {

class PanelSheetTest : public PanelUiTest {
 protected:
  void SetUp() override {
    PanelUiTest::SetUp();
    StartHost({kBoardPemuHS});
  }
  static int CurrentTab() { return static_cast<int>(SendMessageA(SheetTab(Sheet()), TCM_GETCURSEL, 0, 0)); }
};

TEST_F(PanelSheetTest, DoubleClicksOpenTheirPagesAndOkOrCancelCloseTheSheet) {
  HWND first_page = nullptr;
  RunPanel({
      [&] { ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_LBUTTONDBLCLK); },
      [&] {
        HWND sheet = Sheet();
        ASSERT_NE(sheet, nullptr);
        char caption[64] = {};
        GetWindowTextA(sheet, caption, sizeof(caption));
        EXPECT_STREQ(caption, "Pemu HD Control Panel Property Sheet");  // one board: no number
        EXPECT_TRUE(GetWindowLongPtrA(sheet, GWL_STYLE) & WS_SYSMENU);
        EXPECT_EQ(CurrentTab(), 0);
        first_page = CurrentPage(sheet);
        EXPECT_EQ(PageObject(first_page), &App().VideoSettings());
        EXPECT_EQ(App().VideoSettings().PageWindow(), first_page);
        // Pages are made when first shown.
        EXPECT_EQ(App().Capture().PageWindow(), nullptr);
        ryx::user::ChooseTab(SheetTab(sheet), 3);
      },
      [&] {
        EXPECT_EQ(CurrentTab(), 3);
        EXPECT_TRUE(App().Capture().HasWindow());
        EXPECT_FALSE(IsWindowVisible(first_page));
        ryx::user::ClickWindow(GetDlgItem(Sheet(), IDOK));
      },
      [&] {
        EXPECT_EQ(Sheet(), nullptr);
        // The page objects stay, with their board; their dialogs went with the sheet.
        EXPECT_FALSE(App().VideoSettings().HasWindow());
        EXPECT_FALSE(App().Capture().HasWindow());
        EXPECT_EQ(App().Capture().GetBoard(), &App().Board());
        EXPECT_EQ(App().Capture().GetBoardNumber(), 0);
        ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_RBUTTONDBLCLK);
      },
      [&] {
        ASSERT_NE(Sheet(), nullptr);
        EXPECT_EQ(CurrentTab(), 1);
        EXPECT_EQ(PageObject(CurrentPage(Sheet())), &App().WindowsMedia());
        ryx::user::ChooseTab(SheetTab(Sheet()), 0);
      },
      [&] {
        // Made again for this opening.
        EXPECT_TRUE(App().VideoSettings().HasWindow());
        EXPECT_NE(App().VideoSettings().PageWindow(), first_page);
        ryx::user::PressKey(CurrentPage(Sheet()), VK_ESCAPE);
      },
      [&] {
        EXPECT_EQ(Sheet(), nullptr);
        EXPECT_NE(MainWindow(), nullptr);
      },
  });
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(PanelSheetTest, ATrayCommandWhileTheSheetIsOpenOnlyRaisesIt) {
  RunPanel({
      [&] { TrayMenuChoice(kCmdCapture); },
      [&] {
        ASSERT_NE(Sheet(), nullptr);
        EXPECT_EQ(CurrentTab(), 3);
        TrayMenuChoice(kCmdAbout);
      },
      [&] {
        // No second sheet: the open one stays at its page and the About page was never made.
        EXPECT_EQ(CurrentTab(), 3);
        EXPECT_EQ(App().About().PageWindow(), nullptr);
        ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_LBUTTONDBLCLK);
      },
      [&] {
        EXPECT_EQ(CurrentTab(), 3);
        ryx::user::ClickWindow(GetDlgItem(Sheet(), IDCANCEL));
      },
  });
}

TEST_F(PanelSheetTest, ExitWhileTheSheetIsOpenClosesTheSheetFirst) {
  const int result = RunPanel({
      [&] { TrayMenuChoice(kCmdVideoProcessing); },
      [&] {
        ASSERT_NE(Sheet(), nullptr);
        EXPECT_EQ(PageObject(CurrentPage(Sheet())), &App().VideoProcessing());
        TrayMenuChoice(kCmdExit);
      },
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ClosedByTest());
  EXPECT_EQ(Sheet(), nullptr);
  EXPECT_EQ(PanelMainWindow(), nullptr);
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
}

TEST_F(PanelSheetTest, ACloseFromAnotherProgramWhileTheSheetIsOpenWaitsForIt) {
  const int result = RunPanel({
      [&] { TrayMenuChoice(kCmdTestPatterns); },
      [&] {
        ASSERT_NE(Sheet(), nullptr);
        SendMessageA(MainWindow(), WM_CLOSE, 0, 0);
        // Still there while the sheet's handler runs; the sheet is asked to cancel.
        EXPECT_TRUE(IsWindow(MainWindow()));
      },
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ClosedByTest());
  EXPECT_EQ(Sheet(), nullptr);
}

}  // namespace
}  // namespace panel_test
