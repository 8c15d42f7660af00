/*
 * Drives a property page for a board's video format, reference source, input select,
 * down-conversion and analog input and output types, and shows live input and reference status.
 * OnInitDialog binds controls, builds formats_ to map list positions to format codes, fills the
 * lists and hides the controls the board type lacks; UpdateControls then selects what the board
 * has stored. OnCommand writes each choice to the PanelBoard and redraws from it when a store is
 * refused. While the page is active, a timer polls a COrx2Status for the detected formats;
 * OnNotify starts and stops it.
 */
#include "panel/VideoSettingsPage.h"

#include <array>

#include "devlib/COrx2Status.h"
#include "devlib/VideoFormats.h"
#include "panel/PanelBoard.h"

namespace {

constexpr uint32_t kStatusDeviceTypes = 0xF;

constexpr std::array kDownConvertModes = {"Letterbox", "Crop", "Anamorphic"};

// The combo index is the stored analog input type, so entries may only be appended; the analog HD
// board's four extra items follow these twelve at indexes 12 to 15.
constexpr std::array kAnalogInputs = {
    "525 Component Beta US",    "525 Component SMPTE US", "525 S-Video US",      "525 Composite US",
    "525 Component Beta Japan", "525 Component SMPTE Japan", "525 S-Video Japan", "525 Composite Japan",
    "625 Component Beta",       "625 Component SMPTE",    "625 S-Video",         "625 Composite",
};
// Only the analog HD board takes these.
constexpr std::array kAnalogHDInputs = {"720p 60/59.94 Hz", "1080i 30/29.97 Hz", "720p 50 Hz", "1080i 25 Hz"};

// These nine outputs take indexes 0 to 8; the HD outputs, where added, follow at 9 to 16.
constexpr std::array kAnalogOutputs = {
    "525 Component RGB", "525 Component US",    "525 Component Beta US", "525 Component Beta Japan", "525 Composite US",
    "525 Composite Japan", "625 Component RGB", "625 Component SMPTE",   "625 Composite",
};
// "720p SMPTE" stands twice: the stored value is the index, so both items stay.
constexpr std::array kAnalogHDOutputs = {"1080i RGB",  "1080psf RGB", "720p SMPTE",  "1080psf SMPTE",
                                         "720p SMPTE", "1080i XVGA",  "1080psf XVGA", "720p XVGA"};

constexpr const char* kAutotimed = "Autotimed";
// Blanks written in place of kAutotimed, so the label is overwritten rather than left showing old
// text.
constexpr const char* kNotAutotimed = "         ";

bool IsSecondGeneration(uint32_t id) { return id == kBoardPemu2 || id == kBoardPemu2Single; }
bool IsAnalog(uint32_t id) { return id == kBoardPemuLS || id == kBoardPemuLH; }

}  // namespace

// Rebuilds formats_ from the board's SD, HD and 2K lists, in that order; each entry pairs a name
// with its format code, SD from 32, HD from 1 and 2K from 64. Example: with two SD formats, the
// first HD format sits at list position 2 with code 1. With no board the list stays empty.
void VideoSettingsPage::BuildFormatList() {
  formats_.clear();
  PanelBoard* board = GetBoard();
  if (!board) return;
  for (uint32_t i = 0; i < board->GetSDFormatCount(); ++i) {
    formats_.push_back({static_cast<int>(32 + i), board->GetSDFormatName(i)});
  }
  for (uint32_t i = 0; i < board->GetHDFormatCount(); ++i) {
    formats_.push_back({static_cast<int>(1 + i), board->GetHDFormatName(i)});
  }
  for (uint32_t i = 0; i < board->Get2KFormatCount(); ++i) {
    formats_.push_back({static_cast<int>(64 + i), board->Get2KFormatName(i)});
  }
}

void VideoSettingsPage::OnInitDialog(HWND page) {
  video_format_.Bind(page, kVideoFormat);
  reference_source_.Bind(page, kReferenceSource);
  reference_name_.Bind(page, kReferenceFormatName);
  input1_name_.Bind(page, kInput1FormatName);
  input2_name_.Bind(page, kInput2FormatName);
  input1_autotimed_.Bind(page, kInput1Autotimed);
  input2_autotimed_.Bind(page, kInput2Autotimed);
  input1_label_.Bind(page, kInput1Label);
  input2_label_.Bind(page, kInput2Label);
  input_select_[0].Bind(page, kInputSelect0);
  input_select_[1].Bind(page, kInputSelect1);
  input_select_[2].Bind(page, kInputSelect2);
  secondary_group_.Bind(page, kSecondaryGroup);
  down_convert_.Bind(page, kDownConvertMode);
  down_convert_label_.Bind(page, kDownConvertModeLabel);
  secondary_format_.Bind(page, kSecondaryFormat);
  secondary_format_label_.Bind(page, kSecondaryFormatLabel);
  analog_input_.Bind(page, kAnalogInputFormat);
  analog_input_label_.Bind(page, kAnalogInputLabel);
  analog_output_.Bind(page, kAnalogOutputFormat);
  analog_output_label_.Bind(page, kAnalogOutputLabel);

  BuildFormatList();
  video_format_.ResetContent();
  // Items are added in formats_ order, so a list index indexes formats_ directly.
  for (const VideoFormatEntry& entry : formats_) video_format_.AddItem(entry.name.c_str());

  PanelBoard* board = GetBoard();
  reference_source_.ResetContent();
  if (board) {
    for (uint32_t i = 0; i < board->GetReferenceSourceCount(); ++i) {
      reference_source_.AddItem(board->GetReferenceSourceName(i));
    }
  }

  const uint32_t id = board ? board->GetBoardID() : kBoardIdNone;
  down_convert_.ResetContent();
  for (const char* mode : kDownConvertModes) down_convert_.AddItem(mode);
  analog_input_.ResetContent();
  for (const char* format : kAnalogInputs) analog_input_.AddItem(format);
  // Only kBoardPemuLH gets the HD inputs; the HD outputs go to it and to the second-generation
  // boards.
  if (id == kBoardPemuLH) {
    for (const char* format : kAnalogHDInputs) analog_input_.AddItem(format);
  }
  analog_output_.ResetContent();
  for (const char* format : kAnalogOutputs) analog_output_.AddItem(format);
  if (IsSecondGeneration(id) || id == kBoardPemuLH) {
    for (const char* format : kAnalogHDOutputs) analog_output_.AddItem(format);
  }

  // Second-generation boards hide the analog controls. Analog boards hide down-conversion, the
  // secondary format and the third input, and relabel the two inputs. Any other id hides all of
  // these.
  if (IsSecondGeneration(id)) {
    for (const DialogControl* c : {&analog_output_, &analog_input_, &analog_input_label_, &analog_output_label_}) {
      c->Show(false);
    }
  } else if (IsAnalog(id)) {
    for (const DialogControl* c : {&down_convert_label_, &down_convert_, &secondary_format_, &secondary_format_label_,
                                   &input_select_[2], &secondary_group_}) {
      c->Show(false);
    }
    input1_label_.SetText("SDI Input");
    input2_label_.SetText("Analog Input");
    // On analog boards the second input's format line is hidden, though the timer still writes to
    // it.
    input2_name_.Show(false);
  } else {
    for (const DialogControl* c : {&down_convert_label_, &down_convert_, &secondary_format_, &secondary_format_label_,
                                   &input_select_[0], &input_select_[1], &input_select_[2], &secondary_group_,
                                   &analog_input_label_, &analog_input_, &analog_output_label_, &analog_output_}) {
      c->Show(false);
    }
  }

  DragAcceptFiles(page, TRUE);
  UpdateControls();
}

// Needs a board: its callers, UpdateControls and OnCommand, have checked for one. The list holds
// only the board's derived secondary format, so it shows a value and offers no choice.
void VideoSettingsPage::ShowSecondaryFormat() {
  std::string name;
  GetVideoFormatName(GetBoard()->GetPemu2SecondaryFormat(), name);
  secondary_format_.ResetContent();
  secondary_format_.AddItem(name.c_str());
  secondary_format_.Select(0);
}

// Checks the button for input 0, 1 or 2 and clears the others.
void VideoSettingsPage::SelectInput(DWORD input) {
  for (DWORD i = 0; i < 3; ++i) input_select_[i].SetCheck(i == input);
}

void VideoSettingsPage::UpdateControls() {
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  const DWORD format = board.GetVideoFormat();
  // Looks up the stored format code in formats_; a code not in the list leaves the selection as it
  // was.
  for (size_t i = 0; i < formats_.size(); ++i) {
    if (static_cast<DWORD>(formats_[i].format) == format) {
      video_format_.Select(static_cast<int>(i));
      break;
    }
  }
  reference_source_.Select(static_cast<int>(board.GetReferenceSource()));
  // Another value (possible through the registry) leaves the buttons as they are.
  if (const DWORD input = board.GetPemu2Input(); input <= 2) SelectInput(input);
  down_convert_.Select(static_cast<int>(board.GetPemu2DownConvertMode()));
  ShowSecondaryFormat();
  analog_input_.Select(static_cast<int>(board.GetPemuLSAnalogInputType()));
  analog_output_.Select(static_cast<int>(board.GetPemuLSAnalogOutputType()));
}

// Each list choice is written to the board as its index, except the video format, which goes
// through formats_.
bool VideoSettingsPage::OnCommand(HWND page, WORD controlId, WORD notifyCode) {
  PanelBoard* board = GetBoard();
  auto selected = [](const DialogControl& box, int* index) {
    *index = box.GetSelection();
    return *index >= 0;
  };
  int index = 0;
  switch (controlId) {
    case IDCANCEL:
      // Cancel hides the page window and changes nothing on the board.
      ShowWindow(page, SW_HIDE);
      return true;
    case kVideoFormat:
      // The bounds check keeps an index beyond formats_ from being used.
      if (notifyCode == CBN_SELENDOK && board && selected(video_format_, &index) &&
          static_cast<size_t>(index) < formats_.size()) {
        // The store may load another bit file and, on the second-generation boards, derives the secondary format.
        // A choice the store refuses goes back to what the board has.
        if (!board->SetVideoFormat(static_cast<DWORD>(formats_[static_cast<size_t>(index)].format))) UpdateControls();
        // Refreshed after every accepted choice, refused or not, so the shown secondary format
        // comes from the board.
        ShowSecondaryFormat();
      }
      return true;
    case kReferenceSource:
      if (notifyCode == CBN_SELENDOK && board && selected(reference_source_, &index)) {
        if (!board->SetReferenceSource(static_cast<DWORD>(index))) UpdateControls();
      }
      return true;
    case kAnalogInputFormat:
      if (notifyCode == CBN_SELENDOK && board && selected(analog_input_, &index)) {
        if (!board->SetPemuLSAnalogInputType(static_cast<DWORD>(index))) UpdateControls();
      }
      return true;
    case kAnalogOutputFormat:
      if (notifyCode == CBN_SELENDOK && board && selected(analog_output_, &index)) {
        if (!board->SetPemuLSAnalogOutputType(static_cast<DWORD>(index))) UpdateControls();
      }
      return true;
    case kDownConvertMode:
      if (notifyCode == CBN_SELENDOK && board && selected(down_convert_, &index)) {
        if (!board->SetPemu2DownConvertMode(static_cast<DWORD>(index))) UpdateControls();
      }
      return true;
    case kInput1Label:
    case kInputSelect0:
    case kInput2Label:
    case kInputSelect1:
    case kInputSelect2: {
      // A label acts as its button does; where the board has no input select, the buttons are hidden and the
      // labels only name the format lines.
      if (!board || !(IsSecondGeneration(board->GetBoardID()) || IsAnalog(board->GetBoardID()))) return false;
      // Example: kInput2Label and kInputSelect1 both give 1; kInputSelect2 gives 2.
      const DWORD input = controlId == kInput1Label || controlId == kInputSelect0   ? 0
                          : controlId == kInput2Label || controlId == kInputSelect1 ? 1
                                                                                    : 2;
      // The button is checked first, so the click shows at once; a refused store redraws back to
      // the board's input.
      SelectInput(input);
      if (!board->SetPemu2Input(input)) UpdateControls();
      return true;
    }
    default:
      return false;
  }
}

bool VideoSettingsPage::OnNotify(HWND, WPARAM, NMHDR* header) {
  if (!header) return false;
  // The status timer runs only while the page is active: it starts on activation and stops when
  // the page is left, reset or cancelled.
  switch (header->code) {
    case PSN_SETACTIVE:
      StartInputTimer();
      return true;
    case PSN_KILLACTIVE:
    case PSN_RESET:
      StopInputTimer();
      return false;
    case PSN_QUERYCANCEL:
      StopInputTimer();
      return true;
    default:
      return false;
  }
}

// Remembers the window and id, so StopInputTimer kills this same timer; it ticks every
// kInputTimerMs.
void VideoSettingsPage::StartInputTimer() {
  timer_window_ = PageWindow();
  timer_id_ = kInputTimer;
  SetTimer(timer_window_, timer_id_, kInputTimerMs, nullptr);
}

void VideoSettingsPage::StopInputTimer() {
  KillTimer(timer_window_, timer_id_);
  Sleep(kStopWaitMs);
}

void VideoSettingsPage::OnTimer(UINT_PTR timerId, LPARAM) {
  // Ticks from other timers are ignored, as are ticks while the page has no window or is hidden.
  if (timerId != kInputTimer || !HasWindow() || !IsWindowVisible(PageWindow())) return;
  // Every tick opens and closes the board once.
  COrx2Status status(static_cast<uint16_t>(GetBoardNumber()), false, kStatusDeviceTypes);
  std::string text;
  status.GetInput1VideoFormatName(text);
  input1_name_.SetText(text);
  status.GetInput2VideoFormatName(text);
  input2_name_.SetText(text);
  status.GetReferenceVideoFormatName(text);
  reference_name_.SetText(text);
  // "Autotimed" shows only for an input that is autotimed and has a known format; otherwise the
  // label is blanked.
  input1_autotimed_.SetText(status.IsInput1Autotimed() && status.GetInput1VideoFormat() != kFormatUnknown
                                ? kAutotimed
                                : kNotAutotimed);
  input2_autotimed_.SetText(status.IsInput2Autotimed() && status.GetInput2VideoFormat() != kFormatUnknown
                                ? kAutotimed
                                : kNotAutotimed);
}

// Dropped files go to DropFileOnBoard with no channel argument.
bool VideoSettingsPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }
