#include "panel/OutputControlPage.h"

void OutputControlPage::OnInitDialog(HWND page) {
  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

bool OutputControlPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDCANCEL) return false;
  ShowWindow(page, SW_HIDE);
  return true;
}

bool OutputControlPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

bool OutputControlPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }

void OutputControlPage::UpdateControls() {
  if (!HasWindow()) return;
}
