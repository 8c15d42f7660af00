// The main window's command interface (WM_COPYDATA).
#include "panel/CommandInterface.h"

#include <optional>
#include <string>

#include "devlib/BoardTables.h"
#include "devlib/COrx2Card.h"
#include "devlib/COrx2TestPattern.h"
#include "devlib/VideoFormats.h"
#include "panel/PanelApp.h"

namespace {

enum class Page { kVideoSettings, kVideoProcessing, kOutputControl };

struct CommandRule {
  uint32_t command;
  std::optional<uint32_t> bound;  // highest value accepted; none: any value
  Page page;
  bool (PanelBoard::*setter)(DWORD);
};

bool SetEnable(PanelBoard& board, DWORD value) { return board.SetVideoProcessingEnable(value != 0); }

const CommandRule kRules[] = {
    {kCommandVideoProcessingEnable, std::nullopt, Page::kVideoProcessing, nullptr},
    {kCommandForegroundVideoCrosspoint, 5, Page::kVideoProcessing, &PanelBoard::SetForegroundVideoCrosspoint},
    {kCommandBackgroundVideoCrosspoint, 5, Page::kVideoProcessing, &PanelBoard::SetBackgroundVideoCrosspoint},
    {kCommandForegroundKeyCrosspoint, 4, Page::kVideoProcessing, &PanelBoard::SetForegroundKeyCrosspoint},
    {kCommandVidProcMode, 2, Page::kVideoProcessing, &PanelBoard::SetVidProcMode},
    {kCommandCh2OutputMode, 1, Page::kVideoProcessing, &PanelBoard::SetCh2OutputMode},
    {kCommandSplitMode, 3, Page::kVideoProcessing, &PanelBoard::SetSplitMode},
    {kCommandMixCoefficient, std::nullopt, Page::kVideoProcessing, &PanelBoard::SetMixCoefficient},
    {kCommandWipePosition, std::nullopt, Page::kVideoProcessing, &PanelBoard::SetWipePosition},
    {kCommandWipeSoftness, std::nullopt, Page::kVideoProcessing, &PanelBoard::SetWipeSoftness},
    {kCommandSlitStart, std::nullopt, Page::kVideoProcessing, &PanelBoard::SetSlitStart},
    {kCommandSlitWidth, std::nullopt, Page::kVideoProcessing, &PanelBoard::SetSlitWidth},
    {kCommandVideoFormat, 33, Page::kVideoSettings, &PanelBoard::SetVideoFormat},
    {kCommandReferenceSource, 3, Page::kVideoSettings, &PanelBoard::SetReferenceSource},
    {kCommandInputSelect, 2, Page::kVideoSettings, &PanelBoard::SetPemu2Input},
    {kCommandSDIOutput1VideoSelect, 3, Page::kOutputControl, &PanelBoard::SetPemu2SDIOutput1VideoSelect},
    {kCommandSDIOutput2VideoSelect, 3, Page::kOutputControl, &PanelBoard::SetPemu2SDIOutput2VideoSelect},
    {kCommandAnalogOutputVideoSelect, 3, Page::kOutputControl, &PanelBoard::SetPemu2AnalogOutputVideoSelect},
};

bool IsSecondGeneration(uint32_t id) { return id == kBoardPemu2 || id == kBoardPemu2Single; }

// Whether the board has the setting: its page is in the sheet and shows the control. A command for a setting
// the board does not have is refused before anything is stored.
bool BoardHasSetting(const CommandRule& rule, uint32_t id, uint32_t value) {
  switch (rule.page) {
    case Page::kVideoProcessing:
      return !IsSecondGeneration(id) && id != kBoardPemuLS;
    case Page::kOutputControl:
      return IsSecondGeneration(id);
    case Page::kVideoSettings:
      break;
  }
  switch (rule.command) {
    case kCommandVideoFormat:
      // Only formats of the table that the board offers in its Video Format list.
      if (!IsAssignedVideoFormat(value)) return false;
      return GetVideoFormatInfo(value).standard == kStandard525 || GetVideoFormatInfo(value).standard == kStandard625
                 ? BoardSupportsSD(id)
                 : BoardSupportsHD(id);
    case kCommandInputSelect:
      // Dual link (2) is a second-generation input.
      return IsSecondGeneration(id) || ((id == kBoardPemuLS || id == kBoardPemuLH) && value < 2);
    default:
      return true;
  }
}

}  // namespace

bool PanelApp::OnCopyData(HWND, const COPYDATASTRUCT* data) {
  if (!data || !data->lpData) return false;
  const auto* payload = static_cast<const uint8_t*>(data->lpData);

  if (data->dwData == kCommandTestPattern) {
    if (data->cbData != CopyDataTestPattern::kSize) return false;
    const CopyDataTestPattern command = CopyDataTestPattern::Parse(payload);
    // A channel, mask or pattern out of range would be taken as another one by the pattern class.
    if (command.channel < 1 || command.channel > 2 || command.mask > 7 || command.pattern >= kTestPatternCount) {
      return false;
    }
    if (command.channel == 2 && board_.GetBoardID() == kBoardPemu2Single) return false;
    return board_.GenerateTestPattern(command.channel, command.pattern, command.mask);
  }

  const CommandRule* rule = nullptr;
  for (const CommandRule& r : kRules) {
    if (r.command == data->dwData) rule = &r;
  }
  if (!rule || data->cbData != CopyDataCommand::kSize) return false;
  const CopyDataCommand command = CopyDataCommand::Parse(payload);
  // The index only has to name a present board: every instance serves its own.
  if (command.board >= CountBoards()) return false;
  // Compared unsigned: a negative value is out of range, not below the bound.
  const auto value = static_cast<uint32_t>(command.value);
  if (rule->bound && value > *rule->bound) return false;
  if (!BoardHasSetting(*rule, board_.GetBoardID(), value)) return false;

  const bool done = rule->setter ? (board_.*rule->setter)(value) : SetEnable(board_, value);
  switch (rule->page) {
    case Page::kVideoSettings: video_settings_.UpdateControls(); break;
    case Page::kVideoProcessing: video_processing_.UpdateControls(); break;
    case Page::kOutputControl: output_control_.UpdateControls(); break;
  }
  return done;
}
