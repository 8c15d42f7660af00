// A test pattern with its Y, Cb and Cr components for each channel, stored and generated on "Export ".
#pragma once

#include "panel/DialogControl.h"
#include "panel/PropertyPage.h"

class TestPatternPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 142;
  static constexpr const char* kTitle = "Test Pattern";

  // Controls of the dialog.
  enum : int {
    kTabs = 1074,
    kExport1 = 1034,
    kPattern1 = 1035,
    kPattern2 = 1036,
    kY1 = 1037,
    kExport2 = 1038,
    kCb1 = 1039,
    kCr1 = 1040,
    kY2 = 1042,
    kCb2 = 1043,
    kCr2 = 1044,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored patterns and masks; nothing while the page's dialog does not exist.
  void UpdateControls();
  // Stores the channel's choice (mask, then pattern) and generates it.
  void ExportPattern(uint32_t channel);

 private:
  struct ChannelControls {
    DialogControl pattern, y, cb, cr, export_button;
  };
  ChannelControls& Controls(uint32_t channel) { return channel == 1 ? channel1_ : channel2_; }

  DialogControl tabs_;
  ChannelControls channel1_, channel2_;
};
