// The board's video processor: on/off, mix, split (wipe or slit) or key, its sources, what output 2
// carries, the mix or wipe/slit amounts on two sliders, and the export of an image into a channel.
#pragma once

#include "panel/DialogControl.h"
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
    // Each slider's caption is three words: at its left end, in the middle (the caption controls) and at its
    // right end, so that they stand there in whatever font the dialog is drawn.
    kSlider1Caption = 1130,
    kSlider2Caption = 1131,
    kSlider1CaptionLeft = 1132,
    kSlider1CaptionRight = 1133,
    kSlider2CaptionLeft = 1134,
    kSlider2CaptionRight = 1135,
    kHorizontalWipe = 1139,
    kVerticalWipe = 1140,
    kHorizontalSlit = 1141,
    kVerticalSlit = 1142,
  };

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  bool OnScroll(WORD scrollCode, HWND control) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored state; nothing while the page's dialog does not exist.
  void UpdateControls();
  // Ranges, positions, captions and enabling of the two sliders by the stored mode.
  void UpdateSliders();
  // Stores what the sliders say for the stored mode; slider 1 or 2 moved to `position`.
  void StoreSliders(int slider, int position);
  // True when a file was chosen (it then goes to the export channel).
  bool SelectExportFile();
  // 1 or 2: where a chosen or dropped image goes.
  uint32_t GetExportChannel() const { return export_channel_; }

  // The single-channel boards, whose output-2 and channel-2 export controls are greyed.
  static bool IsSingleChannelModel(uint32_t boardId);

 private:
  DialogControl enable_, modes_[3], splits_[4], output2_[3], foreground_video_, foreground_key_, background_video_;
  struct Caption {
    DialogControl left, middle, right;
    void Bind(HWND page, int leftId, int middleId, int rightId);
    // A caption text with runs of blanks between its words, as "Left   Wipe Position   Right".
    void Show(const char* text) const;
  };
  DialogControl slider1_, slider2_, export1_, export2_;
  Caption caption1_, caption2_;
  uint32_t export_channel_ = 1;
};
