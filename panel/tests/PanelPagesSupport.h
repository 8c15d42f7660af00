// What the page tests share: the panel's window tests with the page in front of its sheet and its controls
// reached as a user reaches them.
#pragma once

#include <string>

#include "PanelUiTestSupport.h"
#include "panel/VideoProcessingPage.h"

namespace panel_test {

class PanelPagesTest : public PanelUiTest {
 protected:
  // The page in front and its controls.
  static HWND Page() { return CurrentPage(Sheet()); }
  static HWND Item(int id) { return GetDlgItem(Page(), id); }
  static std::string Text(int id) {
    char text[256] = {};
    GetWindowTextA(Item(id), text, sizeof text);
    return text;
  }
  static bool Visible(int id) { return IsWindowVisible(Item(id)) != FALSE; }
  static bool Enabled(int id) { return IsWindowEnabled(Item(id)) != FALSE; }
  static bool Checked(int id) { return SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  static int Count(int id) { return static_cast<int>(SendMessageA(Item(id), CB_GETCOUNT, 0, 0)); }
  static int Selection(int id) { return static_cast<int>(SendMessageA(Item(id), CB_GETCURSEL, 0, 0)); }
  static std::string ItemText(int id, int index) {
    char text[256] = {};
    SendMessageA(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    return text;
  }
  static int Position(int id) { return static_cast<int>(SendMessageA(Item(id), TBM_GETPOS, 0, 0)); }
  // Near the left edge: a check box or radio button takes clicks on its box and its text only.
  static void Click(int id) {
    RECT r{};
    GetClientRect(Item(id), &r);
    ASSERT_TRUE(ryx::user::ClickWindowAt(Item(id), {6, r.bottom / 2})) << id;
  }
  static void Choose(int id, int index) { ASSERT_TRUE(ryx::user::ChooseComboItem(Item(id), index)) << id; }
  static void Slide(int id, int position) { ASSERT_TRUE(ryx::user::MoveTrackbar(Item(id), position)) << id; }
  static void Tab(int index) { ASSERT_TRUE(ryx::user::ChooseTab(SheetTab(Sheet()), index)); }

  // A Video Processing slider's caption words, left, middle and right, joined by '|'.
  static std::string Caption(int slider) {
    using P = VideoProcessingPage;
    return slider == 1 ? Text(P::kSlider1CaptionLeft) + "|" + Text(P::kSlider1Caption) + "|" + Text(P::kSlider1CaptionRight)
                       : Text(P::kSlider2CaptionLeft) + "|" + Text(P::kSlider2Caption) + "|" + Text(P::kSlider2CaptionRight);
  }

  DWORD Stored(const char* name, int board = 1) { return StoredDword(BoardKey(board), name).value_or(0xBADBAD); }
  DWORD Shared(const char* name) { return StoredDword(kParams, name).value_or(0xBADBAD); }
};

}  // namespace panel_test
