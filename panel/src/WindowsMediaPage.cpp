/*
 * Drives a property page of playback settings for one board. It holds video and audio delay
 * sliders with millisecond readouts, a restore-defaults button, dithering, strict timing, a 64-bit
 * option and the choice of board or player output. OnInitDialog binds the controls, labels the
 * single tab with the board number and sets slider ranges. UpdateControls reads each value from
 * the PanelBoard and opens a COrx2Card to learn whether the board sits in a 64-bit PCI slot.
 * OnCommand and OnScroll write a change to the board, then redraw the page from it.
 */
#include "panel/WindowsMediaPage.h"

#include <cstdio>
#include <string>

#include "devlib/COrx2Card.h"
#include "panel/PanelBoard.h"

namespace {

constexpr uint32_t kCardDeviceTypes = 0xF;
// Delays in milliseconds written by Restore Defaults.
constexpr DWORD kDefaultVideoDelay = 48;
constexpr DWORD kDefaultAudioDelay = 10;

// Example: -20 gives "-20 ms".
std::string Milliseconds(long value) {
  char text[32];
  snprintf(text, sizeof text, "%ld ms", value);
  return text;
}

}  // namespace

void WindowsMediaPage::OnInitDialog(HWND page) {
  tabs_.Bind(page, kTabs);
  video_delay_.Bind(page, kVideoDelay);
  video_delay_text_.Bind(page, kVideoDelayText);
  audio_delay_.Bind(page, kAudioDelay);
  audio_delay_text_.Bind(page, kAudioDelayText);
  restore_.Bind(page, kRestoreDefaults);
  dither_.Bind(page, kDither);
  to_board_.Bind(page, kOutputToBoard);
  to_player_.Bind(page, kOutputToPlayer);
  force64_.Bind(page, kForce64);
  strict_timing_.Bind(page, kStrictTiming);

  char tab[32];
  snprintf(tab, sizeof tab, "Board %d", GetBoardNumber());
  // The tab carries the board number as its item data.
  tabs_.InsertTab(tab, GetBoardNumber());

  if (PanelBoard* board = GetBoard()) {
    video_delay_.Send(TBM_SETRANGEMIN, FALSE, 0);
    video_delay_.Send(TBM_SETRANGEMAX, TRUE, kVideoDelayRange);
    // The video slider position is the delay plus kVideoDelayOffset, so negative delays fit a
    // range that starts at 0; OnScroll subtracts the same offset.
    video_delay_.Send(TBM_SETPOS, TRUE,
                      static_cast<LPARAM>(static_cast<int32_t>(board->GetRelativeVideoPlaybackDelay())) +
                          kVideoDelayOffset);
    audio_delay_.Send(TBM_SETRANGEMIN, FALSE, 0);
    audio_delay_.Send(TBM_SETRANGEMAX, TRUE, kAudioDelayRange);
    audio_delay_.Send(TBM_SETPOS, TRUE, static_cast<LPARAM>(board->GetAudioRecordPinDelay()));
  }
  UpdateControls();
  DragAcceptFiles(page, TRUE);
}

void WindowsMediaPage::UpdateControls() {
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  // The delays are signed: the video delay runs from -80 ms.
  const auto video = static_cast<int32_t>(board.GetRelativeVideoPlaybackDelay());
  const auto audio = static_cast<int32_t>(board.GetAudioRecordPinDelay());
  // Dithering is read and written for index 1 only.
  const DWORD dither = board.GetDitherFor8BitInputs(1);
  // The start leaves these two as the board has them, so the page shows the board's.
  const DWORD force64 = board.BoardForce64();
  const DWORD strict = board.BoardStrictTiming();
  const DWORD preference = board.GetWindowsMediaPlayerPreference();

  video_delay_.Send(TBM_SETPOS, TRUE, static_cast<LPARAM>(video) + kVideoDelayOffset);
  audio_delay_.Send(TBM_SETPOS, TRUE, static_cast<LPARAM>(audio));
  video_delay_text_.SetText(Milliseconds(video));
  audio_delay_text_.SetText(Milliseconds(audio));
  dither_.SetCheck(dither != 0);

  // The card is opened only for this query and closed at the end of the block; a card that won't
  // open or answer counts as no 64-bit slot.
  uint32_t slot64 = 0;
  {
    COrx2Card card(static_cast<uint16_t>(GetBoardNumber()), false, kCardDeviceTypes);
    if (!card.IsOpen() || !card.Get64BitPCISlot(&slot64)) slot64 = 0;
  }
  // In a 64-bit slot the option is forced on and locked; otherwise it shows the stored setting.
  if (slot64) {
    force64_.Enable(false);
    force64_.SetCheck(true);
  } else {
    force64_.Enable(true);
    force64_.SetCheck(force64 != 0);
  }
  strict_timing_.SetCheck(strict != 0);
  // Preference 0 checks the board button; any other value checks the player button.
  CheckRadioButton(PageWindow(), kOutputToBoard, kOutputToPlayer, preference == 0 ? kOutputToBoard : kOutputToPlayer);
}

bool WindowsMediaPage::OnCommand(HWND page, WORD controlId, WORD) {
  PanelBoard* board = GetBoard();
  // Cancel hides the page even when there is no board.
  if (controlId == IDCANCEL) {
    ShowWindow(page, SW_HIDE);
    return true;
  }
  if (!board) return false;
  switch (controlId) {
    case kRestoreDefaults:
      // Restore writes both delays, and the sliders move to them in the redraw below.
      board->SetRelativeVideoPlaybackDelay(kDefaultVideoDelay);
      board->SetAudioRecordPinDelay(kDefaultAudioDelay);
      break;
    case kDither:
      board->SetDitherFor8BitInputs(1, dither_.IsChecked() ? 1 : 0);
      break;
    case kOutputToBoard:
      board->SetWindowsMediaPlayerPreference(0);
      break;
    case kOutputToPlayer:
      board->SetWindowsMediaPlayerPreference(1);
      break;
    case kStrictTiming:
      board->SetStrictTiming(strict_timing_.IsChecked() ? 1 : 0);
      break;
    case kForce64:
      board->SetForce64(force64_.IsChecked() ? 1 : 0);
      break;
    default:
      return false;
  }
  // Every handled command redraws, so sliders and texts show what the board kept.
  UpdateControls();
  return true;
}

bool WindowsMediaPage::OnScroll(WORD, HWND control) {
  PanelBoard* board = GetBoard();
  if (!control || !board) return false;
  // Every notification stores, thumb tracking included, so the driver follows the slider while it moves.
  if (control == video_delay_.GetHandle()) {
    const auto position = static_cast<int32_t>(video_delay_.Send(TBM_GETPOS));
    // Example: a slider at kVideoDelayOffset stores a delay of 0.
    board->SetRelativeVideoPlaybackDelay(static_cast<DWORD>(position - kVideoDelayOffset));
  } else if (control == audio_delay_.GetHandle()) {
    board->SetAudioRecordPinDelay(static_cast<DWORD>(audio_delay_.Send(TBM_GETPOS)));
  } else {
    return false;
  }
  UpdateControls();
  return true;
}

bool WindowsMediaPage::OnNotify(HWND, WPARAM, NMHDR* header) {
  // Claims only a selection change on this page's tab control.
  if (!header || header->idFrom != static_cast<UINT_PTR>(kTabs) || header->code != TCN_SELCHANGE) return false;
  tabs_.Send(TCM_GETCURSEL);
  return true;
}

bool WindowsMediaPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }
