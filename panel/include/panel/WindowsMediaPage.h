// The media player's settings: where its video goes, the audio/video delays, dither, 64-bit slot, strict timing.
#pragma once

#include "panel/PropertyPage.h"

class WindowsMediaPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 120;
  static constexpr const char* kTitle = "Windows Media";

  // Controls of the dialog.
  enum : int {
    kTabs = 1000,
    kRestoreDefaults = 1001,
    kVideoDelay = 1008,
    kAudioDelay = 1010,
    kVideoDelayText = 1017,
    kAudioDelayText = 1019,
    kDither = 1021,
    kOutputToBoard = 1022,
    kOutputToPlayer = 1023,
    kStrictTiming = 1024,
    kForce64 = 1176,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnDropFiles(HDROP drop) override;
  void UpdateControls();
};
