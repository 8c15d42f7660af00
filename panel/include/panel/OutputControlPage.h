// The outputs of the second-generation boards: primary or secondary picture on each output, analog format.
#pragma once

#include "panel/PropertyPage.h"

class OutputControlPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 129;
  static constexpr const char* kTitle = "Output Control";

  // Controls of the dialog.
  enum : int {
    kAnalogFormat = 1033,
    kBlackLevel = 1034,
    kSdi1Primary = 2029,
    kSdi1Secondary = 2030,
    kSdi1PrimaryName = 2031,
    kSdi1SecondaryName = 2032,
    kSdi2Primary = 2033,
    kSdi2Secondary = 2034,
    kSdi1DualLink = 2035,
    kSdi2PrimaryName = 2036,
    kSdi2SecondaryName = 2037,
    kAnalogPrimary = 2038,
    kAnalogSecondary = 2039,
    kAnalogPrimaryName = 2040,
    kAnalogSecondaryName = 2041,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
  void UpdateControls();
};
