#include "panel/PanelBoard.h"

#include "devlib/Registers.h"
#include "panel/SettingsStore.h"

PanelBoard::PanelBoard() {
  // Without the keys every setting falls back to its default; the panel still runs.
  CreateRegistryKeys();
}

PanelBoard::~PanelBoard() { card_.Close(); }

uint32_t PanelBoard::GetBoardID() { return card_.IsOpen() ? card_.ReadBoardID() : kBoardIdNone; }

bool PanelBoard::OpenBoard(uint32_t boardIndex) {
  board_index_ = boardIndex;
  const bool opened = boardIndex <= 0xFFFF && card_.Open(static_cast<uint16_t>(boardIndex), false, kDeviceTypeDefault);

  // Every step runs the full setter, so each value is stored again before it goes to the board. Test
  // patterns, Force64, strict timing, channel 2's dither and the analog black level are left as they are.
  SetVideoFormat(GetVideoFormat());
  SetReferenceSource(GetReferenceSource());
  SetRelativeVideoPlaybackDelay(GetRelativeVideoPlaybackDelay());
  SetAudioRecordPinDelay(GetAudioRecordPinDelay());
  SetDitherFor8BitInputs(1, GetDitherFor8BitInputs(1));
  SeparateAccessFrame(1);
  SeparateAccessFrame(2);
  ApplyVideoProcessing();
  StoreWindowsMediaPlayerPreference(GetWindowsMediaPlayerPreference());
  std::string capture_path;
  ReadCaptureFileName(capture_path);

  const uint32_t id = GetBoardID();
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
  return opened;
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
