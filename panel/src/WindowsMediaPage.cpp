#include "panel/WindowsMediaPage.h"

void WindowsMediaPage::OnInitDialog(HWND page) {
  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

bool WindowsMediaPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDCANCEL) return false;
  ShowWindow(page, SW_HIDE);
  return true;
}

bool WindowsMediaPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

bool WindowsMediaPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }

void WindowsMediaPage::UpdateControls() {
  if (!HasWindow()) return;
}
