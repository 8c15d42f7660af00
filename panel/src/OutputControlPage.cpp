/*
 * Property page for the Pemu2 boards' outputs. Radio groups choose what feeds SDI output 1 (three
 * choices), SDI output 2 and the analog output (two choices each), and two drop-down lists set the
 * analog format and the black level. OnInitDialog binds the controls, fills the lists and shows
 * the board's settings through UpdateControls, which also undoes a change the board refuses.
 * OnCommand checks the new choice before handing it to the board's setter. While the page is
 * visible, a timer keeps the six name labels showing the primary and secondary format names.
 */
#include "panel/OutputControlPage.h"

#include <array>
#include <string>

#include "devlib/VideoFormats.h"
#include "panel/PanelBoard.h"

namespace {

// The list position is the value: choosing the third entry passes 2 to SetPemu2AnalogOutputType,
// and UpdateControls selects the entry at the board's value.
constexpr std::array kAnalogFormats = {"Composite + Y/C", "Component(SMPTE/EBU N10)", "Component(Beta)",
                                       "Component(RGB)", "Component(RGB-HV)"};
// Index 0 or 1 is what SetPemu2AnalogBlackLevel receives and what BoardPemu2AnalogBlackLevel is
// shown as.
constexpr std::array kBlackLevels = {"75 IRE", "0 IRE"};

// Checks the button of `value`; a value without a button leaves them all as they are.
template <size_t N>
void CheckOne(const DialogControl (&buttons)[N], DWORD value) {
  // For example, the value 2 for the two SDI 2 buttons is ignored, so the group keeps its current
  // check.
  if (value >= N) return;
  // Exactly one button ends up checked: the one whose index matches, with every other one cleared.
  for (DWORD i = 0; i < N; ++i) buttons[i].SetCheck(i == value);
}

}  // namespace

void OutputControlPage::OnInitDialog(HWND page) {
  // SDI output 1: primary, secondary, dual link.
  sdi1_[0].Bind(page, kSdi1Primary);
  sdi1_[1].Bind(page, kSdi1Secondary);
  sdi1_[2].Bind(page, kSdi1DualLink);
  sdi2_[0].Bind(page, kSdi2Primary);
  sdi2_[1].Bind(page, kSdi2Secondary);
  analog_[0].Bind(page, kAnalogPrimary);
  analog_[1].Bind(page, kAnalogSecondary);
  primary_names_[0].Bind(page, kSdi1PrimaryName);
  primary_names_[1].Bind(page, kSdi2PrimaryName);
  primary_names_[2].Bind(page, kAnalogPrimaryName);
  secondary_names_[0].Bind(page, kSdi1SecondaryName);
  secondary_names_[1].Bind(page, kSdi2SecondaryName);
  secondary_names_[2].Bind(page, kAnalogSecondaryName);
  analog_format_.Bind(page, kAnalogFormat);
  black_level_.Bind(page, kBlackLevel);

  // The lists are filled before UpdateControls, because Select picks an entry by its index and
  // needs the entries to exist.
  analog_format_.ResetContent();
  for (const char* format : kAnalogFormats) analog_format_.AddItem(format);
  black_level_.ResetContent();
  for (const char* level : kBlackLevels) black_level_.AddItem(level);
  UpdateControls();
  // Files dropped on the page reach OnDropFiles, which passes them to the board.
  DragAcceptFiles(page, TRUE);

  // Runs until the sheet closes; it ends with the page's dialog.
  timer_window_ = page;
  timer_id_ = static_cast<int>(kNameTimer);
  // The timer is tied to the page window, so OnTimer ignores any other timer id it receives.
  SetTimer(page, kNameTimer, kNameTimerMs, nullptr);
}

void OutputControlPage::UpdateControls() {
  // This runs before binding, and with no board attached; in either case the controls are left
  // unchanged.
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  CheckOne(sdi1_, board.GetPemu2SDIOutput1VideoSelect());
  CheckOne(sdi2_, board.GetPemu2SDIOutput2VideoSelect());
  CheckOne(analog_, board.GetPemu2AnalogOutputVideoSelect());
  analog_format_.Select(static_cast<int>(board.GetPemu2AnalogOutputType()));
  // The start leaves the black level as the board has it, so the page shows the board's.
  black_level_.Select(static_cast<int>(board.BoardPemu2AnalogBlackLevel()));
}

bool OutputControlPage::OnCommand(HWND page, WORD controlId, WORD notifyCode) {
  if (controlId == IDCANCEL) {
    // Cancel only hides the page window, and the command is still handled here.
    ShowWindow(page, SW_HIDE);
    return true;
  }
  PanelBoard* board = GetBoard();
  if (!board) return false;
  // A choice the store refuses goes back to what the board has.
  switch (controlId) {
    case kSdi1Primary:
    case kSdi1Secondary:
    case kSdi1DualLink: {
      // SDI 1's buttons map to 0, 1 and 2 in the order primary, secondary, dual link.
      const DWORD value = controlId == kSdi1Primary ? 0 : controlId == kSdi1Secondary ? 1 : 2;
      // The button is checked before the store is asked, so a refusal has to restore the old check
      // through UpdateControls.
      CheckOne(sdi1_, value);
      if (!board->SetPemu2SDIOutput1VideoSelect(value)) UpdateControls();
      break;
    }
    case kSdi2Primary:
    case kSdi2Secondary: {
      const DWORD value = controlId == kSdi2Primary ? 0 : 1;
      CheckOne(sdi2_, value);
      if (!board->SetPemu2SDIOutput2VideoSelect(value)) UpdateControls();
      break;
    }
    case kAnalogPrimary:
    case kAnalogSecondary: {
      const DWORD value = controlId == kAnalogPrimary ? 0 : 1;
      CheckOne(analog_, value);
      if (!board->SetPemu2AnalogOutputVideoSelect(value)) UpdateControls();
      break;
    }
    case kAnalogFormat:
      // Only a confirmed selection is sent, and GetSelection of -1 (nothing chosen) sends nothing.
      if (notifyCode == CBN_SELENDOK && analog_format_.GetSelection() >= 0 &&
          !board->SetPemu2AnalogOutputType(static_cast<DWORD>(analog_format_.GetSelection()))) {
        UpdateControls();
      }
      break;
    case kBlackLevel:
      if (notifyCode == CBN_SELENDOK && black_level_.GetSelection() >= 0 &&
          !board->SetPemu2AnalogBlackLevel(static_cast<DWORD>(black_level_.GetSelection()))) {
        UpdateControls();
      }
      break;
    default:
      break;
  }
  // Reported as not handled, these included.
  return false;
}

// The page answers no sheet notification.
bool OutputControlPage::OnNotify(HWND, WPARAM, NMHDR*) { return false; }

void OutputControlPage::OnTimer(UINT_PTR timerId, LPARAM) {
  // Names are refreshed only while the page is visible and a board is attached.
  if (timerId != kNameTimer || !HasWindow() || !IsWindowVisible(PageWindow()) || !GetBoard()) return;
  // From the store, not from the board.
  std::string primary, secondary;
  GetVideoFormatName(GetBoard()->GetVideoFormat(), primary);
  GetVideoFormatName(GetBoard()->GetPemu2SecondaryFormat(), secondary);
  // All three outputs show the same primary name, and below the same secondary name.
  for (const DialogControl& name : primary_names_) name.SetText(primary);
  for (const DialogControl& name : secondary_names_) name.SetText(secondary);
}

bool OutputControlPage::OnDropFiles(HDROP drop) { return DropFileOnBoard(drop); }
