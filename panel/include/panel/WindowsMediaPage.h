// The media player's settings: where its video goes (the board or its own window, which runs the routing
// switch), the audio/video delays the driver applies, dither on channel 1, the 64-bit slot and strict timing.
#pragma once

#include "panel/DialogControl.h"
#include "panel/PropertyPage.h"

class WindowsMediaPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 120;
  static constexpr const char* kTitle = "Windows Media";
  // The video delay slider starts at -80 ms.
  static constexpr int kVideoDelayOffset = 80;
  static constexpr int kVideoDelayRange = 480;
  static constexpr int kAudioDelayRange = 132;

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
  bool OnScroll(WORD scrollCode, HWND control) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored settings, and the board's own 64-bit transfer flag and strict timing; nothing while
  // the page's dialog does not exist.
  void UpdateControls();

 private:
  DialogControl tabs_, video_delay_, video_delay_text_, audio_delay_, audio_delay_text_, restore_;
  DialogControl dither_, to_board_, to_player_, force64_, strict_timing_;
};
