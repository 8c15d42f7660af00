// The first page of the sheet: the board's video format, genlock reference, input select and down-converter
// (second-generation boards) or analog formats (analog boards), and what arrives at the inputs and the
// reference, polled every 20 ms while the page is in front.
#pragma once

#include <string>
#include <vector>

#include "panel/DialogControl.h"
#include "panel/PropertyPage.h"

struct VideoFormatEntry {
  int format;        // VideoFormat number
  std::string name;  // as the Video Format box shows it
};

class VideoSettingsPage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 131;
  static constexpr const char* kTitle = "Video Settings";
  static constexpr UINT_PTR kInputTimer = 20;
  static constexpr UINT kInputTimerMs = 20;
  // How long leaving the page waits after stopping the poll.
  static constexpr DWORD kStopWaitMs = 200;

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
  void OnTimer(UINT_PTR timerId, LPARAM timerProc) override;
  bool OnDropFiles(HDROP drop) override;
  // Shows the stored settings in the controls; nothing while the page's dialog does not exist.
  void UpdateControls();
  void StartInputTimer();
  void StopInputTimer();

  const std::vector<VideoFormatEntry>& GetFormatList() const { return formats_; }

 private:
  void BuildFormatList();
  void ShowSecondaryFormat();
  void SelectInput(DWORD input);

  DialogControl video_format_, reference_source_, reference_name_, input1_name_, input2_name_;
  DialogControl input1_autotimed_, input2_autotimed_, input1_label_, input2_label_;
  DialogControl input_select_[3], secondary_group_, down_convert_, down_convert_label_;
  DialogControl secondary_format_, secondary_format_label_;
  DialogControl analog_input_, analog_input_label_, analog_output_, analog_output_label_;
  std::vector<VideoFormatEntry> formats_;
  HWND timer_window_ = nullptr;
  UINT_PTR timer_id_ = 0;
};
