#include "panel/TestPatternPage.h"

#include <cstdio>

#include "devlib/COrx2TestPattern.h"
#include "panel/PanelBoard.h"

namespace {
constexpr uint32_t kPatternDeviceTypes = kDeviceTypeInterface4;
}

void TestPatternPage::OnInitDialog(HWND page) {
  tabs_.Bind(page, kTabs);
  channel1_.pattern.Bind(page, kPattern1);
  channel1_.y.Bind(page, kY1);
  channel1_.cb.Bind(page, kCb1);
  channel1_.cr.Bind(page, kCr1);
  channel1_.export_button.Bind(page, kExport1);
  channel2_.pattern.Bind(page, kPattern2);
  channel2_.y.Bind(page, kY2);
  channel2_.cb.Bind(page, kCb2);
  channel2_.cr.Bind(page, kCr2);
  channel2_.export_button.Bind(page, kExport2);
  PanelBoard* board = GetBoard();
  if (board && board->GetBoardID() == kBoardPemu2Single) channel2_.export_button.Enable(false);

  char tab[32];
  snprintf(tab, sizeof tab, "Board %d", GetBoardNumber());
  tabs_.InsertTab(tab, GetBoardNumber());

  // The names come from the test-pattern class, which opens the board for as long as this takes.
  COrx2TestPattern patterns(static_cast<uint16_t>(GetBoardNumber()), false, kPatternDeviceTypes);
  channel1_.pattern.ResetContent();
  channel2_.pattern.ResetContent();
  for (const char* name : patterns.GetTestPatternList()) {
    channel1_.pattern.AddItem(name);
    channel2_.pattern.AddItem(name);
  }
  UpdateControls();
  DragAcceptFiles(page, TRUE);
}

void TestPatternPage::UpdateControls() {
  if (!HasWindow() || !GetBoard()) return;
  for (uint32_t channel : {1u, 2u}) {
    ChannelControls& c = Controls(channel);
    // A stored pattern outside the list leaves the box without a selection.
    c.pattern.Select(static_cast<int>(GetBoard()->GetTestPattern(channel)));
    const DWORD mask = GetBoard()->GetTestpatternSignalMask(channel);
    c.y.SetCheck(mask & 1);
    c.cb.SetCheck(mask & 2);
    c.cr.SetCheck(mask & 4);
  }
}

void TestPatternPage::ExportPattern(uint32_t channel) {
  PanelBoard* board = GetBoard();
  if (!board) return;
  ChannelControls& c = Controls(channel);
  const DWORD mask = (c.y.IsChecked() ? 1 : 0) | (c.cb.IsChecked() ? 2 : 0) | (c.cr.IsChecked() ? 4 : 0);
  // No selection gives 0xFFFF (CB_ERR's low half), which is no pattern: the store refuses it. A choice that
  // is not stored is not put on air either; the controls go back to what is stored.
  const DWORD pattern = static_cast<DWORD>(c.pattern.GetSelection()) & 0xFFFF;
  if (board->SetTestPattern(channel, pattern) && board->SetTestpatternSignalMask(channel, mask)) {
    board->ApplyTestPattern(channel);
  } else {
    UpdateControls();
  }
}

bool TestPatternPage::OnCommand(HWND page, WORD controlId, WORD) {
  switch (controlId) {
    case IDCANCEL:
      ShowWindow(page, SW_HIDE);
      return true;
    case kExport1:
      ExportPattern(1);
      return true;
    case kExport2:
      ExportPattern(2);
      return true;
    default:
      // The pattern boxes and check boxes store nothing until "Export ".
      return false;
  }
}

bool TestPatternPage::OnNotify(HWND, WPARAM, NMHDR* header) {
  if (!header || header->idFrom != static_cast<UINT_PTR>(kTabs) || header->code != TCN_SELCHANGE) return false;
  tabs_.Send(TCM_GETCURSEL);
  return true;
}

bool TestPatternPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }
