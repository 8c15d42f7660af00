// The panel's name and version and what the board reports about itself: model and revision, FPGA and driver
// versions, board ID, serial number and the loaded FPGA design. A dropped ".bit" file is programmed.
#pragma once

#include <string>

#include "devlib/RyxCustomProps.h"
#include "panel/PropertyPage.h"

class AboutPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 102;
  static constexpr const char* kTitle = "About";
  static constexpr const char* kPanelVersion = "5.2";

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
  // Rewrites the design line from the driver's record.
  void UpdateBitfileText();

  // "<design>.bit <date> <time>": the first ".ncd" of the design name becomes ".bit".
  static std::string DesignLine(const BitFileInfo& info);
};
