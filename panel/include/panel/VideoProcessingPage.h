// The board's video processor: mix, split and key, its sources, what output 2 carries, and image export.
#pragma once

#include "panel/PropertyPage.h"

class VideoProcessingPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 122;
  static constexpr const char* kTitle = "Video Processing";

  // Controls of the dialog.
  enum : int {
    kEnable = 1023,
    kExportFile = 1107,
    kForegroundVideo = 1109,
    kForegroundKey = 1110,
    kBackgroundVideo = 1111,
    kExportChannel1 = 1119,
    kExportChannel2 = 1120,
    kModeMix = 1121,
    kModeSplit = 1122,
    kModeKey = 1123,
    kOutput2Background = 1124,
    kOutput2Foreground = 1125,
    kOutput2KeyMix = 1126,
    kSlider1 = 1128,
    kSlider2 = 1129,
    kSlider1Caption = 1130,
    kSlider2Caption = 1131,
    kHorizontalWipe = 1139,
    kVerticalWipe = 1140,
    kHorizontalSlit = 1141,
    kVerticalSlit = 1142,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
  void UpdateControls();
  // 1 or 2: where a dropped image goes.
  uint32_t GetExportChannel() const { return export_channel_; }

 private:
  uint32_t export_channel_ = 1;
};
