#include "panel/VideoProcessingPage.h"

void VideoProcessingPage::OnInitDialog(HWND page) {
  export_channel_ = 1;
  CheckDlgButton(page, kExportChannel1, BST_CHECKED);
  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

bool VideoProcessingPage::OnCommand(HWND page, WORD controlId, WORD) {
  switch (controlId) {
    case kExportChannel1:
    case kExportChannel2:
      export_channel_ = controlId == kExportChannel1 ? 1 : 2;
      CheckDlgButton(page, kExportChannel1, export_channel_ == 1 ? BST_CHECKED : BST_UNCHECKED);
      CheckDlgButton(page, kExportChannel2, export_channel_ == 2 ? BST_CHECKED : BST_UNCHECKED);
      return true;
    default:
      return false;
  }
}

bool VideoProcessingPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

// A bit file is programmed whatever the channel; an image goes to the export channel.
bool VideoProcessingPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop, export_channel_); }

void VideoProcessingPage::UpdateControls() {
  if (!HasWindow()) return;
}
