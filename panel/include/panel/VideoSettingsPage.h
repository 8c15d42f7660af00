// The first page of the sheet: the board's video format, genlock reference, input select and down-converter.
#pragma once

#include "panel/PropertyPage.h"

class VideoSettingsPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 131;
  static constexpr const char* kTitle = "Video Settings";

  // Controls of the dialog.
  enum : int {
    kTabs = 1000,
    kReferenceSource = 1010,
    kVideoFormat = 1014,
    kAnalogInputFormat = 1015,
    kAnalogInputLabel = 1017,
    kReferenceFormatName = 1018,
    kInput1FormatName = 1019,
    kInput2FormatName = 1020,
    kInput1Autotimed = 1021,
    kInput2Autotimed = 1022,
    kAnalogOutputFormat = 1023,
    kAnalogOutputLabel = 1024,
    kInput1Label = 1034,
    kInput2Label = 1035,
    kDownConvertMode = 2000,
    kSecondaryFormat = 2001,
    kSecondaryFormatLabel = 2002,
    kInputSelect0 = 2003,
    kInputSelect1 = 2004,
    kInputSelect2 = 2005,
    kSecondaryGroup = 2006,
    kDownConvertModeLabel = 2008,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored settings in the controls; nothing while the page's dialog does not exist.
  void UpdateControls();
};
