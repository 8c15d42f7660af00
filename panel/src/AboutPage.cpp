#include "panel/AboutPage.h"

#include <string>

namespace {
constexpr const char* kPanelVersion = "5.2";
}

void AboutPage::OnInitDialog(HWND page) {
  const std::string title = std::string("Pemu HD Control Panel ") + kPanelVersion;
  SetDlgItemTextA(page, kTitleLine, title.c_str());
  DragAcceptFiles(page, TRUE);
}

bool AboutPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDOK && controlId != IDCANCEL) return false;
  EndDialog(page, controlId == IDOK ? 1 : 0);
  return true;
}

bool AboutPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

bool AboutPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }
