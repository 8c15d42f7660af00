/*
 * Drives a property page that edits a board's video processing: an enable switch, the processing
 * mode, the split pattern, three crosspoint lists, two sliders and the channel-2 output mode, plus
 * an image export to one of two channels. OnInitDialog binds the controls and fills the lists.
 * UpdateControls then reads each value back from the PanelBoard and calls UpdateSliders, which
 * sets slider ranges, positions and captions for the current mode. User actions arrive through
 * OnCommand and OnScroll, which write to the board and redraw from it when a mode changes or a
 * store is refused.
 */
#include "panel/VideoProcessingPage.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "panel/FileDialog.h"
#include "panel/PanelBoard.h"

namespace {

// Order matters: a combo item's index is the crosspoint value written to and read from the board,
// so both video lists share this order.
constexpr std::array kVideoSources = {"Channel 1 Video", "Channel 2 Video", "Input 1",
                                      "Input 2",         "Matte",           "Channel 1 Key"};
// The same rule holds here: the key list index is the stored key crosspoint.
constexpr std::array kKeySources = {"Channel 1 Key", "Channel 2 Key", "Input 1", "Input 2", "Matte"};

// Mode values as the board stores them; the third mode, 2, has no named constant here and turns
// both sliders off in UpdateSliders.
constexpr DWORD kModeMixValue = 0;
constexpr DWORD kModeSplitValue = 1;

// Slider ranges: mix runs 0..512 and split 0..2048; with the shifts below, both span a stored
// range of 0..0x10000 (512 << 7 and 2048 << 5).
constexpr int kMixRange = 512;
constexpr int kSplitRange = 2048;
constexpr int kMixShift = 7;
constexpr int kSplitShift = 5;
// The stored mix coefficient for slider position 0; StoreSliders computes kMixFull - position *
// 128, so position 512 stores 0.
constexpr int32_t kMixFull = 0x10000;

// The words of each caption, parted by runs of blanks; the page puts them at the slider's ends and middle.
constexpr const char* kMixCaption = "FGV                  Mix Coefficient                 BGV";
constexpr const char* kWipeSoftnessCaption = "Min                  Wipe Softness                  Max";
constexpr const char* kHorizontalWipeCaption = "Left                 Wipe Position                Right";
constexpr const char* kVerticalWipeCaption = "Top                  Wipe Position               Bottom";
constexpr const char* kHorizontalSlitCaption = "Left                    Slit Start                    Right";
constexpr const char* kVerticalSlitCaption = "Top                     Slit Start                   Bottom";
constexpr const char* kSlitWidthCaption = "Min                     Slit Width                      Max";

// Board ids for which the page greys the channel-2 output and export controls;
// IsSingleChannelModel compares against them exactly.
constexpr std::array kSingleChannelModels = {0x10111900u, 0x10113800u, 0x10113801u, 0x10114400u,
                                             0x10120900u, 0x10120901u, 0x10133700u, 0x10133900u,
                                             0x10133901u, 0x10182800u, 0x10184500u};

// The stored values are 32-bit; the shifts are arithmetic.
LPARAM Shifted(DWORD value, int shift) { return static_cast<LPARAM>(static_cast<int32_t>(value) >> shift); }

}  // namespace

// Binds the three static texts that hold the left, middle and right words of one slider caption.
void VideoProcessingPage::Caption::Bind(HWND page, int leftId, int middleId, int rightId) {
  left.Bind(page, leftId);
  middle.Bind(page, middleId);
  right.Bind(page, rightId);
}

void VideoProcessingPage::Caption::Show(const char* text) const {
  // Words are parted by two blanks or more; a single blank stays inside a word ("Mix Coefficient").
  const std::string caption = text;
  std::vector<std::string> words;
  // Each pass starts at the next non-blank, takes the text up to the next double blank or the end,
  // and resumes scanning there; kMixCaption yields "FGV", "Mix Coefficient", "BGV".
  for (size_t at = caption.find_first_not_of(' '); at != std::string::npos; at = caption.find_first_not_of(' ', at)) {
    const size_t end = std::min(caption.find("  ", at), caption.size());
    words.push_back(caption.substr(at, end - at));
    at = end;
  }
  // Padding or cutting to exactly three words lets an empty caption blank all three texts and
  // drops any fourth word.
  words.resize(3);
  left.SetText(words[0]);
  middle.SetText(words[1]);
  right.SetText(words[2]);
}

// Linear search of kSingleChannelModels; any id not listed counts as multi-channel.
bool VideoProcessingPage::IsSingleChannelModel(uint32_t boardId) {
  for (uint32_t id : kSingleChannelModels) {
    if (id == boardId) return true;
  }
  return false;
}

void VideoProcessingPage::OnInitDialog(HWND page) {
  enable_.Bind(page, kEnable);
  // The ids are consecutive: three mode buttons from kModeMix, four split buttons from
  // kHorizontalWipe and three output buttons from kOutput2Background. OnCommand relies on the same
  // layout to turn an id into a stored value.
  for (int i = 0; i < 3; ++i) modes_[i].Bind(page, kModeMix + i);
  for (int i = 0; i < 4; ++i) splits_[i].Bind(page, kHorizontalWipe + i);
  for (int i = 0; i < 3; ++i) output2_[i].Bind(page, kOutput2Background + i);
  foreground_video_.Bind(page, kForegroundVideo);
  foreground_key_.Bind(page, kForegroundKey);
  background_video_.Bind(page, kBackgroundVideo);
  slider1_.Bind(page, kSlider1);
  slider2_.Bind(page, kSlider2);
  caption1_.Bind(page, kSlider1CaptionLeft, kSlider1Caption, kSlider1CaptionRight);
  caption2_.Bind(page, kSlider2CaptionLeft, kSlider2Caption, kSlider2CaptionRight);
  export1_.Bind(page, kExportChannel1);
  export2_.Bind(page, kExportChannel2);

  // Export goes back to channel 1 each time the page is built; OnCommand keeps the two checks in
  // step by hand.
  export_channel_ = 1;
  export1_.SetCheck(true);
  export2_.SetCheck(false);
  // Lists are cleared before filling, so a second init does not duplicate items.
  background_video_.ResetContent();
  foreground_video_.ResetContent();
  foreground_key_.ResetContent();
  for (const char* source : kVideoSources) {
    background_video_.AddItem(source);
    foreground_video_.AddItem(source);
  }
  for (const char* source : kKeySources) foreground_key_.AddItem(source);
  DragAcceptFiles(page, TRUE);

  // This list decides, not the channel count.
  const bool single = GetBoard() && IsSingleChannelModel(GetBoard()->GetBoardID());
  // With no board, single is false and the channel-2 controls stay enabled.
  for (const DialogControl& button : output2_) button.Enable(!single);
  export2_.Enable(!single);
  UpdateControls();
}

void VideoProcessingPage::UpdateControls() {
  // Returns early before the page has a window or when there is no board, so any handler may call
  // it.
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  const bool enabled = board.GetVideoProcessingEnable();
  // The enable box itself always stays usable, so processing can be switched back on.
  enable_.Enable(true);
  for (const DialogControl* c : {&modes_[0], &modes_[1], &modes_[2], &splits_[0], &splits_[1], &splits_[2], &splits_[3],
                                 &background_video_, &foreground_video_, &foreground_key_, &slider1_, &slider2_}) {
    c->Enable(enabled);
  }
  // Off, the controls are greyed but show what is stored: what "Enable" puts on the board.
  enable_.SetCheck(enabled);
  // A stored mode or split outside the button range leaves every button in that group unchecked.
  const DWORD mode = board.GetVidProcMode();
  for (DWORD i = 0; i < 3; ++i) modes_[i].SetCheck(i == mode);
  const DWORD split = board.GetSplitMode();
  for (DWORD i = 0; i < 4; ++i) splits_[i].SetCheck(i == split);
  background_video_.Select(static_cast<int>(board.GetBackgroundVideoCrosspoint()));
  foreground_video_.Select(static_cast<int>(board.GetForegroundVideoCrosspoint()));
  foreground_key_.Select(static_cast<int>(board.GetForegroundKeyCrosspoint()));
  // This must run before the disable below: UpdateSliders enables sliders by mode, and the
  // explicit disable then overrides it when processing is off.
  UpdateSliders();
  if (!enabled) {
    slider1_.Enable(false);
    slider2_.Enable(false);
  }
  // The channel-2 output buttons are only checked here; their enabled state comes from
  // OnInitDialog alone.
  const DWORD output2 = board.GetCh2OutputMode();
  for (DWORD i = 0; i < 3; ++i) output2_[i].SetCheck(i == output2);
}

// Reads mode and split from the board, then sets ranges, positions and captions. The mix slider is
// drawn reversed, so a full coefficient sits at the FGV end on the left.
void VideoProcessingPage::UpdateSliders() {
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  // The minimum is set without redraw and the maximum with one, so the trackbar repaints once.
  auto range = [](const DialogControl& slider, int maximum) {
    slider.Send(TBM_SETRANGEMIN, FALSE, 0);
    slider.Send(TBM_SETRANGEMAX, TRUE, maximum);
  };
  switch (board.GetVidProcMode()) {
    case kModeMixValue:
      slider1_.Enable(true);
      slider2_.Enable(false);
      range(slider1_, kMixRange);
      // Example: coefficient 0x8000 shifts to 256 and shows at 512 - 256 = 256; coefficient
      // 0x10000 shows at 0.
      slider1_.Send(TBM_SETPOS, TRUE, kMixRange - Shifted(board.GetMixCoefficient(), kMixShift));
      caption1_.Show(kMixCaption);
      caption2_.Show("");
      return;
    case kModeSplitValue: {
      range(slider1_, kSplitRange);
      range(slider2_, kSplitRange);
      const DWORD split = board.GetSplitMode();
      // A split above 3 returns with the ranges set but positions, enable states and captions
      // untouched.
      if (split > 3) return;
      slider1_.Enable(true);
      slider2_.Enable(true);
      // Splits 0 and 1 are the wipes and 2 and 3 the slits, matching the button order from
      // kHorizontalWipe.
      if (split <= 1) {
        slider1_.Send(TBM_SETPOS, TRUE, Shifted(board.GetWipePosition(), kSplitShift));
        slider2_.Send(TBM_SETPOS, TRUE, Shifted(board.GetWipeSoftness(), kSplitShift));
        caption1_.Show(split == 0 ? kHorizontalWipeCaption : kVerticalWipeCaption);
        caption2_.Show(kWipeSoftnessCaption);
      } else {
        slider1_.Send(TBM_SETPOS, TRUE, Shifted(board.GetSlitStart(), kSplitShift));
        slider2_.Send(TBM_SETPOS, TRUE, Shifted(board.GetSlitWidth(), kSplitShift));
        caption1_.Show(split == 2 ? kHorizontalSlitCaption : kVerticalSlitCaption);
        caption2_.Show(kSlitWidthCaption);
      }
      return;
    }
    // Mode 2 has no slider values, so both sliders are off and all six caption texts are blanked.
    case 2:
      slider1_.Enable(false);
      slider2_.Enable(false);
      caption1_.Show("");
      caption2_.Show("");
      return;
    // An unknown mode leaves the sliders as they are.
    default:
      return;
  }
}

// Turns slider positions back into stored values, the inverse of UpdateSliders. Mix mode uses the
// position passed in, while split mode reads both sliders again.
void VideoProcessingPage::StoreSliders(int slider, int position) {
  PanelBoard* board = GetBoard();
  if (!board) return;
  switch (board->GetVidProcMode()) {
    // In mix mode only slider 1 is stored and a slider-2 event is dropped. Example: position 256
    // stores 0x10000 - 256 * 128 = 0x8000.
    case kModeMixValue:
      // A slider whose value the store refuses snaps back to what the board has.
      if (slider == 1 && !board->SetMixCoefficient(static_cast<DWORD>(kMixFull - position * 128))) UpdateSliders();
      return;
    case kModeSplitValue: {
      // Both sliders are read again and both values stored, whichever moved.
      const auto first = static_cast<DWORD>(slider1_.Send(TBM_GETPOS) * 32);
      const auto second = static_cast<DWORD>(slider2_.Send(TBM_GETPOS) * 32);
      bool stored = false;
      if (board->GetSplitMode() <= 1) {
        stored = board->SetWipePosition(first);
        // The setter sits left of &&, so both setters always run even if the first refuses; one
        // refusal is enough to redraw.
        stored = board->SetWipeSoftness(second) && stored;
      } else {
        stored = board->SetSlitStart(first);
        stored = board->SetSlitWidth(second) && stored;
      }
      if (!stored) UpdateSliders();
      return;
    }
    default:
      return;
  }
}

// Claims scroll messages from the two sliders only. The scroll code is ignored, so every
// notification stores, thumb tracking included.
bool VideoProcessingPage::OnScroll(WORD, HWND control) {
  if (!control) return false;
  if (control == slider1_.GetHandle()) {
    StoreSliders(1, static_cast<int>(slider1_.Send(TBM_GETPOS)));
  } else if (control == slider2_.GetHandle()) {
    StoreSliders(2, static_cast<int>(slider2_.Send(TBM_GETPOS)));
  } else {
    return false;
  }
  return true;
}

// Shows an open dialog filtered to image types. Returns false only when the user cancels, and true
// even when there is no board to send the file to.
bool VideoProcessingPage::SelectExportFile() {
  CFileDialog dialog(CFileDialog::kOpen, "bmp", "", OFN_HIDEREADONLY,
                     CFileDialog::MakeFilter({{"(BMP,JPG,TIF,TGA,YUV)", "*.bmp;*.jpg;*.tif;*.tga;*.yuv"},
                                              {"JPG", "*.jpg"},
                                              {"BMP", "*.bmp"},
                                              {"TIF", "*.tif"},
                                              {"TGA", "*.tga"},
                                              {"YUV", "*.yuv"}}));
  if (!dialog.Choose()) return false;
  // The file goes to the channel picked with the export buttons, channel 1 unless changed.
  if (GetBoard()) GetBoard()->DownloadFileToChannel(dialog.GetPath(), export_channel_);
  return true;
}

bool VideoProcessingPage::OnCommand(HWND, WORD controlId, WORD notifyCode) {
  PanelBoard* board = GetBoard();
  if (!board) return false;
  // Writes the list index even when the choice is rejected. The choice counts only on CBN_SELENDOK
  // with a real selection; a negative index means none.
  auto chosen = [&](const DialogControl& box, DWORD* value) {
    const int index = box.GetSelection();
    *value = static_cast<DWORD>(index);
    return notifyCode == CBN_SELENDOK && index >= 0;
  };
  DWORD value = 0;
  switch (controlId) {
    case kEnable:
      // Toggles the board's stored state rather than reading the checkbox, then redraws so the box
      // and the greying follow the board.
      board->SetVideoProcessingEnable(!board->GetVideoProcessingEnable());
      UpdateControls();
      return true;
    case kModeMix:
    case kModeSplit:
    case kModeKey:
      // The offset from kModeMix is the mode: kModeSplit stores 1 and kModeKey 2. The setter's
      // result is not checked; the redraw shows what the board kept.
      board->SetVidProcMode(static_cast<DWORD>(controlId - kModeMix));
      UpdateControls();
      return true;
    case kHorizontalWipe:
    case kVerticalWipe:
    case kHorizontalSlit:
    case kVerticalSlit:
      // Example: kVerticalSlit stores 3, which UpdateSliders reads as a slit.
      board->SetSplitMode(static_cast<DWORD>(controlId - kHorizontalWipe));
      UpdateControls();
      return true;
    case kOutput2Background:
    case kOutput2Foreground:
    case kOutput2KeyMix:
      board->SetCh2OutputMode(static_cast<DWORD>(controlId - kOutput2Background));
      UpdateControls();
      return true;
    // A choice the store refuses goes back to what the board has.
    case kForegroundVideo:
      if (chosen(foreground_video_, &value) && !board->SetForegroundVideoCrosspoint(value)) UpdateControls();
      return true;
    case kForegroundKey:
      if (chosen(foreground_key_, &value) && !board->SetForegroundKeyCrosspoint(value)) UpdateControls();
      return true;
    case kBackgroundVideo:
      if (chosen(background_video_, &value) && !board->SetBackgroundVideoCrosspoint(value)) UpdateControls();
      return true;
    case kExportChannel1:
    case kExportChannel2:
      // Only the page remembers the channel; nothing goes to the board until an export or a drop.
      export_channel_ = controlId == kExportChannel1 ? 1 : 2;
      export1_.SetCheck(export_channel_ == 1);
      export2_.SetCheck(export_channel_ == 2);
      return true;
    case kExportFile:
      // Only a click opens the dialog; other notifications from the button are claimed and
      // ignored.
      if (notifyCode == BN_CLICKED) SelectExportFile();
      return true;
    default:
      return false;
  }
}

bool VideoProcessingPage::OnNotify(HWND, WPARAM, NMHDR* header) {
  if (!header) return false;
  // Redraws each time the page becomes active, so it shows the board's current values.
  if (header->code == PSN_SETACTIVE) {
    UpdateControls();
    return true;
  }
  // Cancel queries are reported as handled; any other code is left to the caller.
  return header->code == PSN_QUERYCANCEL;
}

// A bit file is programmed whatever the channel; an image goes to the export channel.
bool VideoProcessingPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop, export_channel_); }
