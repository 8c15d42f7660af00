#include "panel/PanelBoard.h"

#include <cstdio>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "panel/SettingsStore.h"

namespace {

std::string BoardText(const char* format, uint32_t boardIndex) {
  char text[256];
  snprintf(text, sizeof text, format, static_cast<int>(boardIndex + 1));
  return text;
}

}  // namespace

std::string PanelBoard::OtherProgramsNumber() const {
  char text[128];
  snprintf(text, sizeof text, " (board %u to ryx-demo, ryx-capture --board and the other programs, which count from 0)",
           static_cast<unsigned>(board_index_));
  return text;
}

PanelBoard::PanelBoard() {
  // Without the keys every setting falls back to its default; the panel still runs.
  CreateRegistryKeys();
}

PanelBoard::~PanelBoard() { card_.Close(); }

bool PanelBoard::OpenBoard(uint32_t boardIndex) {
  board_index_ = boardIndex;
  lost_ = false;
  const bool opened = boardIndex <= 0xFFFF && card_.Open(static_cast<uint16_t>(boardIndex), false, kDeviceTypeDefault);
  board_id_ = opened ? card_.ReadBoardID() : kBoardIdNone;
  Reapply();
  return opened && card_.IsOpen();
}

void PanelBoard::Reapply() {
  // Every step runs the full setter. The test patterns go on air only on request; the 64-bit transfer flag,
  // strict timing, channel 2's dither and the analog black level stay as the board has them (another
  // program may have set them), and the pages show the board's values for them.
  const RestoreScope restoring(*this);
  SetVideoFormat(GetVideoFormat());
  SetReferenceSource(GetReferenceSource());
  SetRelativeVideoPlaybackDelay(GetRelativeVideoPlaybackDelay());
  SetAudioRecordPinDelay(GetAudioRecordPinDelay());
  SetDitherFor8BitInputs(1, GetDitherFor8BitInputs(1));
  const uint32_t id = GetBoardID();
  SeparateAccessFrame(1);
  SeparateAccessFrame(2);
  ApplyVideoProcessing();
  StoreWindowsMediaPlayerPreference(GetWindowsMediaPlayerPreference());
  std::string capture_path;
  ReadCaptureFileName(capture_path);

  if (id == kBoardPemu2 || id == kBoardPemu2Single) {
    SetPemu2Input(GetPemu2Input());
    SetPemu2DownConvertMode(GetPemu2DownConvertMode());
    SetPemu2SDIOutput1VideoSelect(GetPemu2SDIOutput1VideoSelect());
    SetPemu2SDIOutput2VideoSelect(GetPemu2SDIOutput2VideoSelect());
    SetPemu2AnalogOutputVideoSelect(GetPemu2AnalogOutputVideoSelect());
    SetPemu2AnalogOutputType(GetPemu2AnalogOutputType());
  }
  if (id == kBoardPemuLS || id == kBoardPemuLH) {
    SetPemu2Input(GetPemu2Input());
    SetPemuLSAnalogOutputType(GetPemuLSAnalogOutputType());
    SetPemuLSAnalogInputType(GetPemuLSAnalogInputType());
  }
}

void PanelBoard::Poll() {
  // A box shown while telling runs a loop of its own, in which the timer comes round again.
  if (polling_) return;
  polling_ = true;
  if (card_.IsOpen()) {
    Reachable();
  } else if (board_index_ <= 0xFFFF && card_.Open(static_cast<uint16_t>(board_index_), false, kDeviceTypeDefault)) {
    board_id_ = card_.ReadBoardID();
    lost_ = false;
    Reapply();
    if (card_.IsOpen()) {
      Tell(Notice::kBoardBack, BoardText("Board %d is back; its stored settings are on it again.", board_index_));
    }
  }
  polling_ = false;
}

bool PanelBoard::Reachable() {
  if (lost_) return false;
  if (!card_.IsOpen()) return true;  // no board: the registry alone
  uint32_t id = 0;
  if (card_.ReadRegister(RegBoardID, &id)) return true;
  // Its handle died with the board host; a new one is opened when the host is back.
  card_.Close();
  lost_ = true;
  Tell(Notice::kBoardLost,
       BoardText("Board %d", board_index_) + OtherProgramsNumber() +
           " is not reachable: its board host has stopped. No setting is changed or stored until it is back; the "
           "panel then puts the stored settings on it again.");
  return false;
}

void PanelBoard::NotStored(int keyIndex, const char* name, DWORD error) {
  if (told_not_stored_) return;
  told_not_stored_ = true;
  std::string path;
  SettingKeyPath(keyIndex, path);
  std::string why;
  if (error == ERROR_ACCESS_DENIED) {
    why = "the registry key " + path + " may only be read";
  } else if (std::string problem = SettingsStoreProblem(); !problem.empty()) {
    why = "the settings store cannot be used (" + problem + ")";
  } else {
    char code[32];
    snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
    why = std::string("the registry refused it (") + code + ")";
  }
  Tell(Notice::kNotStored, std::string("\"") + name + "\" cannot be stored: " + why +
                               ". The change is not made; the board keeps its setting.");
}

void PanelBoard::Tell(Notice notice, const std::string& text) {
  if (notice_) notice_(notice, text);
}

bool PanelBoard::SeparateAccessFrame(uint32_t channel) {
  if (!card_.IsOpen()) return true;
  const Channel c = channel == 1 ? 1 : 2;
  uint32_t output = 0, access = 0;
  // Unknown frames are left alone rather than overwritten with a guess.
  if (!card_.GetOutputFrame(c, &output) || !card_.GetPCIAccessFrame(c, &access)) return false;
  if (access == output) access = output + 1 >= card_.FrameCount() ? 0 : output + 1;
  return card_.SetPCIAccessFrame(c, access, true);
}
