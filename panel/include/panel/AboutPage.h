// The panel's name and version and what the board reports about itself; a dropped ".bit" file is programmed.
#pragma once

#include "panel/PropertyPage.h"

class AboutPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 102;
  static constexpr const char* kTitle = "About";

  // Controls of the dialog.
  enum : int {
    kHardwareVersion = 1143,
    kMainFpgaVersion = 1144,
    kDriverVersion = 1145,
    kBoardId = 1146,
    kTitleLine = 1147,
    kPciFpgaVersion = 1148,
    kBitfile = 1149,
    kSerialNumber = 1150,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
};
