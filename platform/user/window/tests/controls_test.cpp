// The controls' messages and the notifications a user's input to them produces.
#include "fixture.h"

namespace wt {
namespace {

using ryx::user::ChooseComboItem;
using ryx::user::ChooseTab;
using ryx::user::ClickWindow;

class ControlsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The dialog procedure records what reaches the dialog into Log(), which From and Commands
    // read; the dialog is shown and pumped before the log is cleared, so a test sees only the
    // messages its own steps cause.
    d_ = CreateDialogParamA(Module(), MAKEINTRESOURCEA(kDialog), nullptr, RecordingDialogProc, 0);
    ASSERT_NE(d_, nullptr);
    ShowWindow(d_, SW_SHOW);
    Pump(d_);
    Log().clear();
  }
  void TearDown() override {
    DestroyWindow(d_);
    WindowTest::TearDown();
  }
  HWND Item(int id) { return GetDlgItem(d_, id); }
  // Keeps the (control id, notification code) pairs that Commands reports for one control, in the
  // order they came; for example {kCheck, BN_CLICKED}.
  std::vector<std::pair<int, int>> From(int id) {
    std::vector<std::pair<int, int>> out;
    for (auto& c : Commands(d_)) {
      if (c.first == id) out.push_back(c);
    }
    return out;
  }
  HWND d_ = nullptr;
};

TEST_F(ControlsTest, ButtonsClickedByTheUserNotifyAndKeepTheirCheckState) {
  ASSERT_TRUE(ClickWindow(Item(kCheck)));
  Pump(d_);
  EXPECT_EQ(IsDlgButtonChecked(d_, kCheck), BST_CHECKED);
  // The first click on the automatic check box checks it and sends exactly one BN_CLICKED; the
  // second click below unchecks it.
  EXPECT_EQ(From(kCheck), (std::vector<std::pair<int, int>>{{kCheck, BN_CLICKED}}));
  ClickWindow(Item(kCheck));
  Pump(d_);
  EXPECT_EQ(IsDlgButtonChecked(d_, kCheck), BST_UNCHECKED);

  // A plain check box leaves its state to the program.
  ClickWindow(Item(kManualCheck));
  Pump(d_);
  EXPECT_EQ(IsDlgButtonChecked(d_, kManualCheck), BST_UNCHECKED);
  // The click is still reported once, even though the state stays unchecked.
  EXPECT_EQ(From(kManualCheck).size(), 1u);

  // Automatic radio buttons of one group clear each other.
  ClickWindow(Item(kRadio1));
  Pump(d_);
  ClickWindow(Item(kRadio2));
  Pump(d_);
  EXPECT_EQ(IsDlgButtonChecked(d_, kRadio1), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d_, kRadio2), BST_CHECKED);

  // A disabled button takes no click; programs set states without notifications.
  EXPECT_FALSE(ClickWindow(Item(kDisabledButton)));
  Pump(d_);
  EXPECT_TRUE(From(kDisabledButton).empty());
  // The log is cleared here so that the empty Commands below covers CheckDlgButton alone.
  Log().clear();
  CheckDlgButton(d_, kCheck, BST_CHECKED);
  EXPECT_TRUE(Commands(d_).empty());
  ClickWindow(Item(IDOK));
  Pump(d_);
  EXPECT_EQ(From(IDOK), (std::vector<std::pair<int, int>>{{IDOK, BN_CLICKED}}));
}

TEST_F(ControlsTest, ComboBoxKeepsItsListAndReportsTheUsersChoice) {
  HWND c = Item(kCombo);
  for (const char* s : {"525 59.94Hz", "625 50.00Hz", "1080i 50.00 Hz."}) {
    SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  }
  EXPECT_EQ(SendMessageA(c, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 1, 0), 1);
  // Index 7 is past the three items: CB_ERR comes back, and the selection of item 1 is cleared
  // too, as the next line shows.
  EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_TRUE(Commands(d_).empty());  // the program's own changes are not notified
  char text[32];
  // 15 is the length of "1080i 50.00 Hz." without its terminator, which fits the 32-byte buffer.
  EXPECT_EQ(SendMessageA(c, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text)), 15);
  EXPECT_STREQ(text, "1080i 50.00 Hz.");
  EXPECT_EQ(SendMessageA(c, CB_GETLBTEXT, 3, reinterpret_cast<LPARAM>(text)), CB_ERR);
  // A start index of -1 searches the whole list, and the match ignores case, so "HZ" finds "625
  // 50.00Hz" at index 1.
  EXPECT_EQ(SendMessageA(c, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("625 50.00HZ")), 1);

  ASSERT_TRUE(ChooseComboItem(c, 2));
  Pump(d_);
  EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
  // A user's choice is reported in this order: the selection accepted, the list closed, then the
  // change.
  EXPECT_EQ(From(kCombo), (std::vector<std::pair<int, int>>{
                              {kCombo, CBN_SELENDOK}, {kCombo, CBN_CLOSEUP}, {kCombo, CBN_SELCHANGE}}));
  GetWindowTextA(c, text, sizeof(text));
  EXPECT_STREQ(text, "1080i 50.00 Hz.");
  SendMessageA(c, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageA(c, CB_GETCOUNT, 0, 0), 0);
  // With the list emptied, there is no item 0 to choose.
  EXPECT_FALSE(ChooseComboItem(c, 0));
}

TEST_F(ControlsTest, TrackbarClampsAndReportsTheUsersMovesToItsParent) {
  HWND t = Item(kTrack);
  SendMessageA(t, TBM_SETRANGEMIN, FALSE, 0);
  SendMessageA(t, TBM_SETRANGEMAX, TRUE, 480);
  SendMessageA(t, TBM_SETPOS, TRUE, 128);
  EXPECT_EQ(SendMessageA(t, TBM_GETPOS, 0, 0), 128);
  SendMessageA(t, TBM_SETPOS, TRUE, 900);
  EXPECT_EQ(SendMessageA(t, TBM_GETPOS, 0, 0), 480);
  // Lowering the maximum pulls a position beyond it down: 480 becomes 132.
  SendMessageA(t, TBM_SETRANGEMAX, TRUE, 132);
  EXPECT_EQ(SendMessageA(t, TBM_GETPOS, 0, 0), 132);
  SendMessageA(t, TBM_SETRANGEMAX, TRUE, 480);
  SendMessageA(t, TBM_SETPOS, TRUE, 100);
  // Setting range and position from the program sends no WM_HSCROLL to the parent.
  EXPECT_TRUE(Logged(WM_HSCROLL).empty());

  ASSERT_TRUE(ryx::user::MoveTrackbar(t, 300));
  Pump(d_);
  EXPECT_EQ(SendMessageA(t, TBM_GETPOS, 0, 0), 300);
  std::vector<std::pair<int, int>> scrolls;
  for (auto& m : Logged(WM_HSCROLL)) {
    // lparam carries the trackbar's handle; the low word of wparam is the scroll code and the high
    // word the position.
    EXPECT_EQ(reinterpret_cast<HWND>(m.lparam), t);
    scrolls.emplace_back(LOWORD(m.wparam), HIWORD(m.wparam));
  }
  // A drag reports tracking and the final position at 300, then TB_ENDTRACK with 0 as its
  // position.
  EXPECT_EQ(scrolls, (std::vector<std::pair<int, int>>{{TB_THUMBTRACK, 300}, {TB_THUMBPOSITION, 300}, {TB_ENDTRACK, 0}}));
  Log().clear();
  SendMessageA(t, TBM_SETPAGESIZE, 0, 50);
  ASSERT_TRUE(ryx::user::StepTrackbar(t, TB_PAGEDOWN));
  Pump(d_);
  // One page down adds the page size: 300 + 50 = 350.
  EXPECT_EQ(SendMessageA(t, TBM_GETPOS, 0, 0), 350);
  ASSERT_EQ(Logged(WM_HSCROLL).size(), 2u);
  EXPECT_EQ(LOWORD(Logged(WM_HSCROLL)[0].wparam), TB_PAGEDOWN);
}

TEST_F(ControlsTest, EditTextChangesNotifyTheParent) {
  HWND e = Item(kEdit);
  SetWindowTextA(e, "Orx2");
  // Unlike a button's state, text set by the program does notify the parent with EN_CHANGE.
  EXPECT_EQ(From(kEdit).back(), std::make_pair(static_cast<int>(kEdit), static_cast<int>(EN_CHANGE)));
  Log().clear();
  ASSERT_TRUE(ryx::user::TypeText(e, "Capture"));
  Pump(d_);
  char text[64];
  GetDlgItemTextA(d_, kEdit, text, sizeof(text));
  EXPECT_STREQ(text, "Orx2Capture");
  // 11 is "Orx2" (4 characters) plus "Capture" (7).
  EXPECT_EQ(GetWindowTextLengthA(e), 11);
  EXPECT_EQ(SendMessageA(e, EM_GETMODIFY, 0, 0), TRUE);
  int changes = 0;
  for (auto& c : From(kEdit)) changes += c.second == EN_CHANGE;
  // One EN_CHANGE comes for each of the 7 characters typed.
  EXPECT_EQ(changes, 7);
  // A short buffer gets what fits.
  char small[5];
  // A 5-byte buffer holds 4 characters and the terminator, and the count copied is returned.
  EXPECT_EQ(GetWindowTextA(e, small, sizeof(small)), 4);
  EXPECT_STREQ(small, "Orx2");
  // With the signed flag set, the bit pattern of -80 is written as "-80" and read back as a
  // negative number.
  SetDlgItemInt(d_, kEdit, static_cast<UINT>(-80), TRUE);
  BOOL ok = FALSE;
  EXPECT_EQ(static_cast<int>(GetDlgItemInt(d_, kEdit, &ok, TRUE)), -80);
  EXPECT_TRUE(ok);
}

TEST_F(ControlsTest, TabControlAsksBeforeChangingAndTellsAfter) {
  HWND t = Item(kTab);
  for (int i = 0; i < 3; ++i) {
    std::string text = "Board " + std::to_string(i);
    TCITEMA item{TCIF_TEXT, 0, 0, text.data(), 0, -1, 0};
    EXPECT_EQ(SendMessageA(t, TCM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item)), i);
  }
  // The first tab inserted becomes the selection.
  EXPECT_EQ(SendMessageA(t, TCM_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(SendMessageA(t, TCM_GETITEMCOUNT, 0, 0), 3);
  ASSERT_TRUE(ChooseTab(t, 2));
  Pump(d_);
  EXPECT_EQ(SendMessageA(t, TCM_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(From(kTab), (std::vector<std::pair<int, int>>{{kTab, static_cast<int>(TCN_SELCHANGING)},
                                                           {kTab, static_cast<int>(TCN_SELCHANGE)}}));
  // A parent that refuses the change keeps the tab.
  Log().clear();
  // A dialog procedure returns a notification's result through DWLP_MSGRESULT; its own return
  // value only says the message was handled. TRUE there refuses TCN_SELCHANGING.
  g_dialog_handler = [](HWND dialog, UINT message, WPARAM, LPARAM lparam) -> INT_PTR {
    if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == TCN_SELCHANGING) {
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    return FALSE;
  };
  ChooseTab(t, 0);
  Pump(d_);
  EXPECT_EQ(SendMessageA(t, TCM_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(From(kTab), (std::vector<std::pair<int, int>>{{kTab, static_cast<int>(TCN_SELCHANGING)}}));
  char text[16];
  // cchTextMax gives the control the 16-byte buffer size, which is enough for "Board 1".
  TCITEMA get{TCIF_TEXT, 0, 0, text, sizeof(text), 0, 0};
  SendMessageA(t, TCM_GETITEMA, 1, reinterpret_cast<LPARAM>(&get));
  EXPECT_STREQ(text, "Board 1");
}

TEST_F(ControlsTest, AStaticThatNotifiesReportsClicks) {
  ASSERT_TRUE(ClickWindow(Item(kLabel)));
  Pump(d_);
  EXPECT_EQ(From(kLabel), (std::vector<std::pair<int, int>>{{kLabel, STN_CLICKED}}));
  char text[16];
  GetDlgItemTextA(d_, kLabel, text, sizeof(text));
  // The stored text keeps the ampersand that marks the mnemonic.
  EXPECT_STREQ(text, "&Format:");
}

}  // namespace
}  // namespace wt
