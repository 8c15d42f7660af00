#include "panel/TestPatternPage.h"

void TestPatternPage::OnInitDialog(HWND page) {
  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

bool TestPatternPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDCANCEL) return false;
  ShowWindow(page, SW_HIDE);
  return true;
}

bool TestPatternPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

bool TestPatternPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }

void TestPatternPage::UpdateControls() {
  if (!HasWindow()) return;
}
