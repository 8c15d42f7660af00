#include "panel/VideoSettingsPage.h"

void VideoSettingsPage::OnInitDialog(HWND page) {
  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

bool VideoSettingsPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDCANCEL) return false;
  ShowWindow(page, SW_HIDE);
  return true;
}

bool VideoSettingsPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

bool VideoSettingsPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }

void VideoSettingsPage::UpdateControls() {
  if (!HasWindow()) return;
}
