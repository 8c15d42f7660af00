#include "panel/CapturePage.h"

void CapturePage::OnInitDialog(HWND) {
  UpdateControls();
}

bool CapturePage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDCANCEL) return false;
  ShowWindow(page, SW_HIDE);
  return true;
}

bool CapturePage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

void CapturePage::UpdateControls() {
  if (!HasWindow()) return;
}
