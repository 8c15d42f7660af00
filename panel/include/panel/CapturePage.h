// Grabs a still frame from the board's inputs into the clipboard or a file.
#pragma once

#include "panel/PropertyPage.h"

class CapturePage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 124;
  static constexpr const char* kTitle = "Capture";

  // Controls of the dialog.
  enum : int {
    kCapture = 1160,
    kBrowse = 1161,
    kAutoIncrement = 1163,
    kJpegQuality = 1164,
    kCaptureSize = 1165,
    kFieldCapture = 1166,
    kFieldFreeze = 1167,
    kCaptureFrom = 1168,
    kCaptureTo = 1169,
    kTabs = 1170,
    kDirectory = 1171,
    kCaptureMode = 1172,
    kAspectConvert = 1173,
    kFileName = 1174,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  void UpdateControls();
};
