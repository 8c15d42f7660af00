// The panel program through the window layer (offscreen, virtual clock) and the real path to the simulated
// boards: one instance per board number, its hidden main window, tray tip and menu by board ID, the stored
// settings re-applied to the board at start, and its end through "Exit".
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PanelUiTestSupport.h"
#include "devlib/Registers.h"
#include "panel/BoardNumberClaim.h"
#include "panel/PanelResources.h"

namespace panel_test {
namespace {

std::vector<std::string> MenuTexts(const ryx::user::MenuRecord& menu) {
  std::vector<std::string> texts;
  for (const auto& item : menu.items) texts.push_back(item.text.empty() ? "-" : item.text);
  return texts;
}

class PanelStartupTest : public PanelUiTest {};

TEST_F(PanelStartupTest, OneBoardStartsHiddenWithItsTipAndMenuAndTheStoredSettingsOnTheBoard) {
  StartHost({kBoardPemu2});
  StoreDword(BoardKey(1), "ReferenceSource", 2);
  StoreDword(BoardKey(1), "RelativeVideoPlaybackDelay", 100);
  StoreDword(BoardKey(1), "Ch1DitherFor8BitInputs", 0);
  StoreDword(BoardKey(1), "Pemu2Input", 1);
  StoreDword(BoardKey(1), "Pemu2DownConvertMode", 2);
  ASSERT_NE(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 2u);

  const int result = RunPanel({
      [&] {
        HWND main = FindWindowA(nullptr, "Pemu HD Control Panel 1");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main, MainWindow());
        EXPECT_FALSE(IsWindowVisible(main));
        char class_name[64] = {};
        GetClassNameA(main, class_name, sizeof(class_name));
        EXPECT_STREQ(class_name, "Pemu HD Control Panel 1");

        const auto icons = ryx::user::TrayIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].hwnd, main);
        EXPECT_EQ(icons[0].id, 1u);
        EXPECT_EQ(icons[0].callback_message, 2024u);
        EXPECT_EQ(icons[0].tip, "Pemu HD Control Panel\n1 board found");
        EXPECT_TRUE(icons[0].has_icon);

        // The stored settings reached the board while the window was made.
        EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 2u);
        EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 100u);
        EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs), 0u);
        EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskInputSelect, kRegShiftInputSelect), 1u);
        EXPECT_EQ(VReg(0, kRegInputSelect), 1u);
        EXPECT_EQ(Field(Reg(0, RegRavu2ConversionControl), kRegMaskDownConvertMode, kRegShiftDownConvertMode), 2u);
        EXPECT_NE(Reg(0, RegCh1OutputFrame), Reg(0, RegCh1PCIAccessFrame));
        EXPECT_NE(Reg(0, RegCh2OutputFrame), Reg(0, RegCh2PCIAccessFrame));
        // A command this board has no setting for is refused (0); the panel's user messages answer 0.
        uint8_t payload[8] = {0, 0, 0, 0, 5, 0, 0, 0};
        COPYDATASTRUCT data{302, sizeof(payload), payload};
        EXPECT_EQ(SendMessageA(main, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
        EXPECT_EQ(SendMessageA(main, kMsgReserved1, 1, 2), 0);
        EXPECT_EQ(SendMessageA(main, kMsgSetDialog, 0, reinterpret_cast<LPARAM>(main)), 0);
        EXPECT_EQ(PanelDialogHandle(), main);
        SendMessageA(main, kMsgSetDialog, 0, 0);
        EXPECT_EQ(PanelDialogHandle(), nullptr);
        // Values that were missing are in the registry now.
        EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 3u);
        EXPECT_TRUE(StoredString(kParams, "CaptureFileName").has_value());

        TrayMenuChoice(0);
      },
      [&] {
        const auto menus = ryx::user::TakeMenus();
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(MenuTexts(menus[0]),
                  (std::vector<std::string>{"Output", "Capture", "Test Patterns", "Windows Media Prefs",
                                            "Video Settings", "-", "About", "-", "Exit"}));
        EXPECT_EQ(menus[0].items.back().id, kCmdExit);
        EXPECT_EQ(menus[0].items[0].id, kCmdOutputControl);
        TrayMenuChoice(kCmdExit);
      },
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ClosedByTest());
  EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr);
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
  EXPECT_EQ(GetClipboardViewer(), nullptr);  // the chain was left
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(PanelStartupTest, NoBoardStartsOneInstanceThatStoresOnly) {
  StartHost({});
  RunPanel({[&] {
    ASSERT_NE(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr);
    const auto icons = ryx::user::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, "Pemu HD Control Panel\n no boards found");
    EXPECT_FALSE(App().Board().IsOpen());
    EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 3u);
    EXPECT_EQ(StoredDword(BoardKey(1), "ReferenceSource"), 0u);
    TrayMenuChoice(0);
  },
            [&] {
              const auto menus = ryx::user::TakeMenus();
              ASSERT_EQ(menus.size(), 1u);
              EXPECT_EQ(menus[0].items[0].text, "Video Processing");  // no board ID: menu 112
            }});
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

// The menu, the sheet's pages and its start page by board ID.
struct BoardCase {
  uint32_t id;
  std::vector<std::string> menu;
  std::vector<std::string> pages;
};

void PrintTo(const BoardCase& c, std::ostream* out) { *out << "board 0x" << std::hex << c.id; }

class PanelByBoardTest : public PanelUiTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(PanelByBoardTest, MenuAndSheetFollowTheBoardID) {
  const BoardCase& c = GetParam();
  StartHost({c.id});
  RunPanel({
      [&] { TrayMenuChoice(0); },
      [&] {
        const auto menus = ryx::user::TakeMenus();
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(MenuTexts(menus[0]), c.menu);
        TrayMenuChoice(kCmdAbout);
      },
      [&] {
        HWND sheet = Sheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(TabTitles(sheet), c.pages);
        // "About" opens the About page wherever it stands.
        EXPECT_EQ(SendMessageA(SheetTab(sheet), TCM_GETCURSEL, 0, 0), static_cast<LRESULT>(c.pages.size() - 1));
        EXPECT_EQ(PageObject(CurrentPage(sheet)), &App().About());
        ryx::user::ClickWindow(GetDlgItem(sheet, IDCANCEL));
      },
      [&] { EXPECT_EQ(Sheet(), nullptr); },
  });
}

const std::vector<std::string> kMenu112 = {"Video Processing", "Capture", "Test Patterns", "Windows Media Prefs",
                                           "Video Settings", "-", "About", "-", "Exit"};
const std::vector<std::string> kMenu128 = {"Output", "Capture", "Test Patterns", "Windows Media Prefs",
                                           "Video Settings", "-", "About", "-", "Exit"};
const std::vector<std::string> kMenu135 = {"Capture", "Test Patterns", "Windows Media Prefs", "Video Settings",
                                           "-", "About", "-", "Exit"};

INSTANTIATE_TEST_SUITE_P(
    Boards, PanelByBoardTest,
    ::testing::Values(
        BoardCase{kBoardPemu2, kMenu128,
                  {"Video Settings", "Windows Media", "Test Pattern", "Capture", "Output Control", "About"}},
        BoardCase{kBoardPemu2Single, kMenu128,
                  {"Video Settings", "Windows Media", "Test Pattern", "Capture", "Output Control", "About"}},
        BoardCase{kBoardPemuLS, kMenu135, {"Video Settings", "Windows Media", "Test Pattern", "Capture", "About"}},
        BoardCase{kBoardPemuHS, kMenu112,
                  {"Video Settings", "Windows Media", "Test Pattern", "Capture", "Video Processing", "About"}}),
    [](const ::testing::TestParamInfo<BoardCase>& info) {
      char name[16];
      snprintf(name, sizeof(name), "Board%08X", info.param.id);
      return std::string(name);
    });

TEST_F(PanelStartupTest, InstancesTakeTheLowestFreeNumberAndEndWhenNoneIsLeft) {
  StartHost({kBoardPemu2, kBoardPemuHS, kBoardPemu2});
  StoreDword(BoardKey(2), "ReferenceSource", 1);
  StoreDword(BoardKey(3), "ReferenceSource", 3);
  Child first = StartPanelInChild();
  EXPECT_EQ(Read(first), "Pemu HD Control Panel 1|Pemu HD Control Panel| board 1 of 3");
  Child second = StartPanelInChild();
  EXPECT_EQ(Read(second), "Pemu HD Control Panel 2|Pemu HD Control Panel| board 2 of 3");
  Child third = StartPanelInChild();
  EXPECT_EQ(Read(third), "Pemu HD Control Panel 3|Pemu HD Control Panel| board 3 of 3");
  // Each instance brought its own board to its own stored settings.
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 0u);
  EXPECT_EQ(Field(Reg(1, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 1u);
  EXPECT_EQ(Field(Reg(2, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);

  // Every number taken: the next start ends at once, without a window.
  Child fourth = StartPanelInChild();
  EXPECT_EQ(Read(fourth), "");
  EXPECT_EQ(Wait(fourth), 0);

  // Closing instance 2 frees its number for the next start.
  HWND two = FindWindowA(nullptr, "Pemu HD Control Panel 2");
  ASSERT_NE(two, nullptr);
  SendMessageA(two, WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(second), 0);
  EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 2"), nullptr);
  Child again = StartPanelInChild();
  EXPECT_EQ(Read(again), "Pemu HD Control Panel 2|Pemu HD Control Panel| board 2 of 3");

  for (Child* c : {&first, &third, &again}) {
    char title[32];
    snprintf(title, sizeof(title), "Pemu HD Control Panel %d", c == &first ? 1 : (c == &third ? 3 : 2));
    HWND w = FindWindowA(nullptr, title);
    ASSERT_NE(w, nullptr) << title;
    SendMessageA(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(Wait(*c), 0) << title;
  }
}

// A start that finds every number taken ends at once with 0, as an autostart running it again expects, and
// tells the user who started it why.
TEST_F(PanelStartupTest, AStartWithNoBoardLeftSaysSoOnStderr) {
  StartHost({kBoardPemu2, kBoardPemu2});
  const std::string host = host_->host().SocketPath();
  struct Case {
    bool host_up;
    int taken;
    std::string said;
  };
  const Case cases[] = {
      {true, 2,
       "every board has its panel already (boards 1 and 2 have \"Pemu HD Control Panel 1\" and \"Pemu HD Control "
       "Panel 2\"); nothing is started."},
      // Without a host a start takes a number as long as a host could have that board.
      {false, 8, "every board has its panel already (the board host does not answer, and panels 1 to 8 wait for "
                 "it); nothing is started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ryx::user::SetBoardHostSocket(c.host_up ? host : Path("gone.sock"));
    std::vector<std::unique_ptr<BoardNumberClaim>> claims;
    for (int number = 1; number <= c.taken; ++number) {
      claims.push_back(std::make_unique<BoardNumberClaim>());
      ASSERT_TRUE(claims.back()->Claim(number));
    }
    ::testing::internal::CaptureStderr();
    const int result = RunPanel({});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PemuControlPanel: " + c.said + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PanelMainWindow(), nullptr);
    EXPECT_TRUE(ryx::user::TrayIcons().empty());
  }
  ryx::user::SetBoardHostSocket(host);
}

TEST_F(PanelStartupTest, ANumberClaimedBeforeItsWindowExistsIsNotTakenTwice) {
  StartHost({kBoardPemu2, kBoardPemu2, kBoardPemu2});
  StoreDword(BoardKey(2), "ReferenceSource", 2);
  // Another panel between its claim and its window: the title check alone would take number 1 again.
  ASSERT_FALSE(BoardNumberClaim::Folder().empty());
  BoardNumberClaim other;
  ASSERT_TRUE(other.Claim(1));
  const uint32_t untouched = Reg(0, RegGlobalControl);

  RunPanel({
      [&] {
        EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr);
        EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 2"), MainWindow());
        EXPECT_EQ(PanelBoardIndex(), 1u);
        EXPECT_EQ(App().BoardNumberFromTitle(), 2);
        EXPECT_EQ(ryx::user::TrayIcons().at(0).tip, "Pemu HD Control Panel\n board 2 of 3");
        EXPECT_EQ(Field(Reg(1, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 2u);
        EXPECT_EQ(Reg(0, RegGlobalControl), untouched);
        ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_LBUTTONDBLCLK);
      },
      [&] {
        // More than one board: the sheet's caption names this instance's board, and so do its pages.
        HWND sheet = Sheet("Pemu HD Control Panel Property Sheet 2");
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(App().VideoSettings().GetBoardNumber(), 1);
        EXPECT_EQ(App().About().GetBoard(), &App().Board());
        ryx::user::ClickWindow(GetDlgItem(sheet, IDCANCEL));
      },
  });
  // The claim was the panel's only while it ran.
  BoardNumberClaim after;
  EXPECT_TRUE(after.Claim(2));
}

TEST_F(PanelStartupTest, HandEditedValuesDoNotStopTheStart) {
  StartHost({kBoardPemu2});
  const char garbage[] = "garbage";
  StoreRaw(BoardKey(1), "VideoFormat", REG_SZ, garbage, sizeof(garbage));
  const uint64_t wide = 60;
  StoreRaw(BoardKey(1), "RelativeVideoPlaybackDelay", REG_QWORD, &wide, sizeof(wide));
  StoreDword(BoardKey(1), "ReferenceSource", 77);
  StoreDword(BoardKey(1), "Ch1DitherFor8BitInputs", 0);
  RunPanel({[&] {
    ASSERT_NE(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr);
    EXPECT_TRUE(App().Board().IsOpen());
    // Malformed values are back at their defaults; a value outside the setting's list reads as its default
    // and stays, and the well-formed ones stay as the user left them.
    EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 3u);
    EXPECT_EQ(StoredDword(BoardKey(1), "RelativeVideoPlaybackDelay"), 48u);
    EXPECT_EQ(StoredDword(BoardKey(1), "ReferenceSource"), 77u);
    EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 0u);
    EXPECT_EQ(StoredDword(BoardKey(1), "Ch1DitherFor8BitInputs"), 0u);
    EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 48u);
  }});
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

}  // namespace
}  // namespace panel_test
