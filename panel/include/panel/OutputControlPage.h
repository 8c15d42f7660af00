// The outputs of the second-generation boards: the primary or the secondary (down-converted) picture on each
// output, the analog format and black level. The two formats' names are refreshed every 20 ms.
#pragma once

#include "panel/DialogControl.h"
#include "panel/PropertyPage.h"

class OutputControlPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 129;
  static constexpr const char* kTitle = "Output Control";
  static constexpr UINT_PTR kNameTimer = 21;
  static constexpr UINT kNameTimerMs = 20;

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
  void OnTimer(UINT_PTR timerId, LPARAM timerProc) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored settings, and the board's own black level; nothing while the page's dialog does not
  // exist.
  void UpdateControls();

 private:
  DialogControl sdi1_[3], sdi2_[2], analog_[2], primary_names_[3], secondary_names_[3];
  DialogControl analog_format_, black_level_;
  HWND timer_window_ = nullptr;
  int timer_id_ = -1;
};
