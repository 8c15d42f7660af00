// The registry-backed settings of PanelBoard: one getter and (mostly) one setter per stored value.
#include <array>
#include <cstring>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "panel/CRegistryKey.h"
#include "panel/MediaPlayerTweak.h"
#include "panel/PanelBoard.h"
#include "panel/SettingsStore.h"

namespace {

// Board values.
constexpr const char* kVideoFormat = "VideoFormat";
constexpr const char* kReferenceSource = "ReferenceSource";
constexpr const char* kRelativeVideoPlaybackDelay = "RelativeVideoPlaybackDelay";
constexpr const char* kAudioRecordPinDelay = "AudioRecordPinDelay";
constexpr const char* kCh1DitherFor8BitInputs = "Ch1DitherFor8BitInputs";
constexpr const char* kCh2DitherFor8BitInputs = "Ch2DitherFor8BitInputs";
constexpr const char* kForce64 = "Force64";
constexpr const char* kStrictTiming = "StrictTiming";
constexpr const char* kTestPatternCh1 = "TestPatternCh1";
constexpr const char* kTestPatternCh2 = "TestPatternCh2";
constexpr const char* kTestpatternSignalMaskCh1 = "TestpatternSignalMaskCh1";
constexpr const char* kTestpatternSignalMaskCh2 = "TestpatternSignalMaskCh2";
constexpr const char* kVideoProcessingEnable = "VideoProcessing Enable";
constexpr const char* kForegroundVideoCrosspoint = "ForegroundVideoCrosspoint";
constexpr const char* kForegroundKeyCrosspoint = "ForegroundKeyCrosspoint";
constexpr const char* kBackgroundVideoCrosspoint = "BackgroundVideoCrosspoint";
constexpr const char* kBackgroundKeyCrosspoint = "BackgroundKeyCrosspoint";
constexpr const char* kVidProcMode = "VidProcMode";
constexpr const char* kCh2OutputMode = "Ch2OutputMode";
constexpr const char* kSplitMode = "SplitMode";
constexpr const char* kMixCoefficient = "MixCoefficient";
constexpr const char* kWipePosition = "WipePosition";
constexpr const char* kWipeSoftness = "WipeSoftness";
constexpr const char* kSlitStart = "SlitStart";
constexpr const char* kSlitWidth = "SlitWidth";
constexpr const char* kPemu2Input = "Pemu2Input";
constexpr const char* kPemu2SecondaryFormat = "Pemu2SecondaryFormat";
constexpr const char* kPemu2DownConvertMode = "Pemu2DownConvertMode";
constexpr const char* kPemu2SDIOutput1VideoSelect = "Pemu2SDIOutput1VideoSelect";
constexpr const char* kPemu2SDIOutput2VideoSelect = "Pemu2SDIOutput2VideoSelect";
constexpr const char* kPemu2AnalogOutputVideoSelect = "Pemu2AnalogOutputVideoSelect";
constexpr const char* kPemu2AnalogOutputType = "Pemu2AnalogOutputType";
constexpr const char* kPemu2AnalogBlackLevel = "Pemu2AnalogBlackLevel";
constexpr const char* kPemuLSAnalogOutputType = "PemuLSAnalogOutputType";
constexpr const char* kPemuLSAnalogInputType = "PemuLSAnalogInputType";

// Shared values.
constexpr const char* kWindowsMediaPlayerPreference = "WindowsMediaPlayerPreference";
constexpr const char* kCaptureFrom = "CaptureFrom";
constexpr const char* kCaptureTo = "CaptureTo";
constexpr const char* kCaptureMode = "CaptureMode";
constexpr const char* kCaptureSize = "CaptureSize";
constexpr const char* kCaptureJPGQuality = "CaptureJPGQuality";
constexpr const char* kCaptureAutoIncrement = "CaptureAutoIncrement";
constexpr const char* kCaptureAspectConvert = "CaptureAspectConvert";
constexpr const char* kCaptureFileName = "CaptureFileName";
constexpr const char* kAutoClipboardDownload = "AutoClipboardDownload";

constexpr const char* kApplyCaution =
    "This will alter Windows Media Player's behavior.  Windows Media Player will no longer ouput video to its own "
    "window.  This procedure will alter the Registry.  Backing up the Registry before proceeding is advised.  "
    "Changes will not take effect until after a reboot.  If Windows Media Player is running, please exit Windows "
    "Media Player before proceeding.";
constexpr const char* kRemoveCaution =
    "This will return Windows Media Player to its default behavior.  This procedure will alter the Registry.  "
    "Backing up the Registry before proceeding is advised.  Changes will not take effect until after a reboot.  If "
    "Windows Media Player is running, please exit Windows Media Player before proceeding.";

// The capture path is read into a buffer of this many bytes; a longer stored path counts as malformed.
constexpr DWORD kCaptureFileNameBuffer = 255;

DWORD DefaultVideoFormat() { return GetDefaultDeviceType() == kDeviceTypeInterface2 ? 32 : 3; }

constexpr std::array kSDFormatNames = {"525 59.94Hz", "625 50.00Hz"};
constexpr std::array kHDFormatNames = {
    "1080i 50.00 Hz.   ",    "1080i 59.94 Hz.   ",    "1080i 60.00 Hz.   ",      "720p 59.94 Hz.    ",
    "720p 60.00 Hz.    ",    "1080p sf 23.98 Hz.",    "1080p sf 24.00 Hz.",      "1080p 29.97 Hz.   ",
    "1080p 30.00 Hz.   ",    "1080p 25.00 Hz.   ",    "1080p 23.98 Hz.   ",      "1080p 24.00 Hz.   ",
    "1080p 2K 23.98 Hz.   ", "1080p 2K 24.00 Hz.   ", "1080psf 2K 23.98 Hz.   ", "1080psf 2K 24.00 Hz.   ",
    "720p 50 Hz.",
};
constexpr std::array k2KFormatNames = {"1556psf 2K 14.98Hz", "1556psf 2K 15.00Hz"};
constexpr std::array kReferenceSourceNames = {"External", "Input1", "Input2", "FreeRun"};

template <size_t N>
const char* NameAt(const std::array<const char*, N>& names, uint32_t index) {
  return index < N ? names[index] : "";
}

}  // namespace

DWORD PanelBoard::ReadBoardValue(const char* name, DWORD defaultValue) {
  return ReadSettingDWORD(static_cast<int>(board_index_), name, defaultValue);
}

bool PanelBoard::WriteBoardValue(const char* name, DWORD value) {
  return WriteSettingDWORD(static_cast<int>(board_index_), name, value);
}

// ---- Video format and reference

DWORD PanelBoard::GetVideoFormat() { return ReadBoardValue(kVideoFormat, DefaultVideoFormat()); }

bool PanelBoard::SetVideoFormat(DWORD format) {
  const bool stored = WriteBoardValue(kVideoFormat, format);
  if (!card_.IsOpen()) return stored;
  const uint32_t id = GetBoardID();
  // Asked before the change: afterwards the board already runs the new format.
  const bool switching = card_.GetBitfileForFormat(id, format) != kBitfileNone;
  bool ok = card_.SetVideoFormat(static_cast<VideoFormat>(format)) && stored;
  if ((id == kBoardPemuHS || id == kBoardPemuLH) && switching) {
    // A new design starts from its own defaults.
    ok = SetReferenceSource(GetReferenceSource()) && ok;
    ok = SetRelativeVideoPlaybackDelay(GetRelativeVideoPlaybackDelay()) && ok;
    ok = SetAudioRecordPinDelay(GetAudioRecordPinDelay()) && ok;
    ok = SetDitherFor8BitInputs(1, GetDitherFor8BitInputs(1)) && ok;
    ok = SeparateAccessFrame(1) && ok;
    ok = SeparateAccessFrame(2) && ok;
    ok = ApplyVideoProcessing() && ok;
  }
  if (id == kBoardPemu2Single || id == kBoardPemu2) ok = SetPemu2SecondaryFormat(SecondaryFormatFor()) && ok;
  return ok;
}

DWORD PanelBoard::GetReferenceSource() { return ReadBoardValue(kReferenceSource, 0); }

bool PanelBoard::SetReferenceSource(DWORD source) {
  const bool stored = WriteBoardValue(kReferenceSource, source);
  return card_.IsOpen() ? card_.SetReferenceSource(source) && stored : stored;
}

DWORD PanelBoard::SecondaryFormatFor() {
  switch (GetVideoFormat()) {
    case 1:
    case 17:
    case 33: return 33;
    case 2:
    case 4:
    case 8:
    case 32: return 32;
    case 3:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return GetVideoFormat();
    default: return GetPemu2SecondaryFormat();
  }
}

// ---- Delays, dither, transfers, timing

DWORD PanelBoard::GetRelativeVideoPlaybackDelay() { return ReadBoardValue(kRelativeVideoPlaybackDelay, 48); }

bool PanelBoard::SetRelativeVideoPlaybackDelay(DWORD milliseconds) {
  const bool stored = WriteBoardValue(kRelativeVideoPlaybackDelay, milliseconds);
  return card_.IsOpen() ? card_.WriteRelativeVideoPlaybackDelay(milliseconds) && stored : stored;
}

DWORD PanelBoard::GetAudioRecordPinDelay() { return ReadBoardValue(kAudioRecordPinDelay, 10); }

bool PanelBoard::SetAudioRecordPinDelay(DWORD milliseconds) {
  const bool stored = WriteBoardValue(kAudioRecordPinDelay, milliseconds);
  return card_.IsOpen() ? card_.WriteAudioRecordPinDelay(milliseconds) && stored : stored;
}

DWORD PanelBoard::GetDitherFor8BitInputs(uint32_t channel) {
  return ReadBoardValue(channel == 1 ? kCh1DitherFor8BitInputs : kCh2DitherFor8BitInputs, 1);
}

bool PanelBoard::SetDitherFor8BitInputs(uint32_t channel, DWORD value) {
  const bool stored = WriteBoardValue(channel == 1 ? kCh1DitherFor8BitInputs : kCh2DitherFor8BitInputs, value);
  return card_.IsOpen() ? card_.SetDitherFor8BitInputs(channel == 1 ? 1 : 2, value != 0) && stored : stored;
}

DWORD PanelBoard::GetForce64() { return ReadBoardValue(kForce64, 0); }

bool PanelBoard::SetForce64(DWORD value) {
  const bool stored = WriteBoardValue(kForce64, value);
  return card_.IsOpen() ? card_.SetForce64(value) && stored : stored;
}

DWORD PanelBoard::GetStrictTiming() { return ReadBoardValue(kStrictTiming, 0); }

bool PanelBoard::SetStrictTiming(DWORD value) {
  const bool stored = WriteBoardValue(kStrictTiming, value);
  return card_.IsOpen() ? card_.WriteStrictTiming(value) && stored : stored;
}

// ---- Test patterns (stored only)

DWORD PanelBoard::GetTestPattern(uint32_t channel) {
  return ReadBoardValue(channel == 1 ? kTestPatternCh1 : kTestPatternCh2, 0);
}

bool PanelBoard::SetTestPattern(uint32_t channel, DWORD pattern) {
  return WriteBoardValue(channel == 1 ? kTestPatternCh1 : kTestPatternCh2, pattern);
}

DWORD PanelBoard::GetTestpatternSignalMask(uint32_t channel) {
  return ReadBoardValue(channel == 1 ? kTestpatternSignalMaskCh1 : kTestpatternSignalMaskCh2, 7);
}

bool PanelBoard::SetTestpatternSignalMask(uint32_t channel, DWORD mask) {
  return WriteBoardValue(channel == 1 ? kTestpatternSignalMaskCh1 : kTestpatternSignalMaskCh2, mask);
}

// ---- Video processing

bool PanelBoard::GetVideoProcessingEnable() { return ReadBoardValue(kVideoProcessingEnable, 0) != 0; }

bool PanelBoard::SetVideoProcessingEnable(bool enable) {
  const bool stored = WriteBoardValue(kVideoProcessingEnable, enable ? 1 : 0);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetForegroundVideoCrosspoint() { return ReadBoardValue(kForegroundVideoCrosspoint, 0); }

bool PanelBoard::SetForegroundVideoCrosspoint(DWORD source) {
  const bool stored = WriteBoardValue(kForegroundVideoCrosspoint, source);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetForegroundKeyCrosspoint() { return ReadBoardValue(kForegroundKeyCrosspoint, 0); }

bool PanelBoard::SetForegroundKeyCrosspoint(DWORD source) {
  const bool stored = WriteBoardValue(kForegroundKeyCrosspoint, source);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetBackgroundVideoCrosspoint() { return ReadBoardValue(kBackgroundVideoCrosspoint, 0); }

bool PanelBoard::SetBackgroundVideoCrosspoint(DWORD source) {
  const bool stored = WriteBoardValue(kBackgroundVideoCrosspoint, source);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetBackgroundKeyCrosspoint() { return ReadBoardValue(kBackgroundKeyCrosspoint, 0); }

DWORD PanelBoard::GetVidProcMode() { return ReadBoardValue(kVidProcMode, 0); }

bool PanelBoard::SetVidProcMode(DWORD mode) {
  const bool stored = WriteBoardValue(kVidProcMode, mode);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetCh2OutputMode() { return ReadBoardValue(kCh2OutputMode, 0); }

bool PanelBoard::SetCh2OutputMode(DWORD mode) {
  const bool stored = WriteBoardValue(kCh2OutputMode, mode);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetSplitMode() { return ReadBoardValue(kSplitMode, 0); }

bool PanelBoard::SetSplitMode(DWORD mode) {
  const bool stored = WriteBoardValue(kSplitMode, mode);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetMixCoefficient() { return ReadBoardValue(kMixCoefficient, 0); }

bool PanelBoard::SetMixCoefficient(DWORD value) {
  const bool stored = WriteBoardValue(kMixCoefficient, value);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetWipePosition() { return ReadBoardValue(kWipePosition, 0x8000); }

bool PanelBoard::SetWipePosition(DWORD value) {
  const bool stored = WriteBoardValue(kWipePosition, value);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetWipeSoftness() { return ReadBoardValue(kWipeSoftness, 0); }

bool PanelBoard::SetWipeSoftness(DWORD value) {
  const bool stored = WriteBoardValue(kWipeSoftness, value);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetSlitStart() { return ReadBoardValue(kSlitStart, 21845); }

bool PanelBoard::SetSlitStart(DWORD value) {
  const bool stored = WriteBoardValue(kSlitStart, value);
  return ApplyVideoProcessing() && stored;
}

DWORD PanelBoard::GetSlitWidth() { return ReadBoardValue(kSlitWidth, 0x8000); }

bool PanelBoard::SetSlitWidth(DWORD value) {
  const bool stored = WriteBoardValue(kSlitWidth, value);
  return ApplyVideoProcessing() && stored;
}

bool PanelBoard::ApplyVideoProcessing() {
  const bool enabled = GetVideoProcessingEnable();
  if (!card_.IsOpen()) return true;
  if (!enabled) {
    const bool reset = card_.Reset();
    return card_.SetCh2OutputMode(GetCh2OutputMode()) && reset;
  }
  // Every value is read again at its step, so a change made meanwhile is what reaches the board.
  bool ok = card_.SetForegroundVideoCrosspoint(GetForegroundVideoCrosspoint());
  ok = card_.SetBackgroundVideoCrosspoint(GetBackgroundVideoCrosspoint()) && ok;
  ok = card_.SetForegroundKeyCrosspoint(GetForegroundKeyCrosspoint()) && ok;
  ok = card_.SetBackgroundKeyCrosspoint(GetBackgroundKeyCrosspoint()) && ok;
  ok = card_.SetCh2OutputMode(GetCh2OutputMode()) && ok;
  ok = card_.SetSplitMode(GetSplitMode()) && ok;
  ok = card_.SetVidProcMode(GetVidProcMode()) && ok;
  switch (GetVidProcMode()) {
    case 0: ok = card_.SetMixCoefficient(GetMixCoefficient()) && ok; break;
    case 1:
      switch (GetSplitMode()) {
        case 0:
        case 1: ok = card_.SetWipePositionAndSoftness(GetWipePosition(), GetWipeSoftness()) && ok; break;
        case 2:
        case 3: ok = card_.SetSlitStartAndWidth(GetSlitStart(), GetSlitWidth()) && ok; break;
        default: break;
      }
      break;
    default: break;
  }
  return ok;
}

// ---- Second-generation and analog boards

DWORD PanelBoard::GetPemu2Input() { return ReadBoardValue(kPemu2Input, 0); }

bool PanelBoard::SetPemu2Input(DWORD input) {
  const bool stored = WriteBoardValue(kPemu2Input, input);
  if (!card_.IsOpen()) return stored;
  const bool written = card_.WriteRegister(kRegInputSelect, input, kRegMaskWhole, kRegShiftWhole);
  return card_.SetInputSelect(input) && written && stored;
}

DWORD PanelBoard::GetPemu2SecondaryFormat() { return ReadBoardValue(kPemu2SecondaryFormat, 32); }

bool PanelBoard::SetPemu2SecondaryFormat(DWORD format) {
  const bool stored = WriteBoardValue(kPemu2SecondaryFormat, format);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegSecondaryFormat, format, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemu2DownConvertMode() { return ReadBoardValue(kPemu2DownConvertMode, 0); }

bool PanelBoard::SetPemu2DownConvertMode(DWORD mode) {
  const bool stored = WriteBoardValue(kPemu2DownConvertMode, mode);
  return card_.IsOpen() ? card_.SetDownConvertMode(mode) && stored : stored;
}

DWORD PanelBoard::GetPemu2SDIOutput1VideoSelect() { return ReadBoardValue(kPemu2SDIOutput1VideoSelect, 0); }

bool PanelBoard::SetPemu2SDIOutput1VideoSelect(DWORD source) {
  const bool stored = WriteBoardValue(kPemu2SDIOutput1VideoSelect, source);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegSDIOutput1VideoSelect, source, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemu2SDIOutput2VideoSelect() { return ReadBoardValue(kPemu2SDIOutput2VideoSelect, 0); }

bool PanelBoard::SetPemu2SDIOutput2VideoSelect(DWORD source) {
  const bool stored = WriteBoardValue(kPemu2SDIOutput2VideoSelect, source);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegSDIOutput2VideoSelect, source, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemu2AnalogOutputVideoSelect() { return ReadBoardValue(kPemu2AnalogOutputVideoSelect, 0); }

bool PanelBoard::SetPemu2AnalogOutputVideoSelect(DWORD source) {
  const bool stored = WriteBoardValue(kPemu2AnalogOutputVideoSelect, source);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegAnalogOutputVideoSelect, source, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemu2AnalogOutputType() { return ReadBoardValue(kPemu2AnalogOutputType, 1); }

bool PanelBoard::SetPemu2AnalogOutputType(DWORD type) {
  const bool stored = WriteBoardValue(kPemu2AnalogOutputType, type);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegAnalogOutputType, type, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemu2AnalogBlackLevel() { return ReadBoardValue(kPemu2AnalogBlackLevel, 0); }

bool PanelBoard::SetPemu2AnalogBlackLevel(DWORD level) {
  const bool stored = WriteBoardValue(kPemu2AnalogBlackLevel, level);
  if (!card_.IsOpen()) return stored;
  return card_.WriteRegister(kRegAnalogBlackLevel, level, kRegMaskWhole, kRegShiftWhole) && stored;
}

DWORD PanelBoard::GetPemuLSAnalogOutputType() { return ReadBoardValue(kPemuLSAnalogOutputType, 1); }

bool PanelBoard::SetPemuLSAnalogOutputType(DWORD type) {
  const bool stored = WriteBoardValue(kPemuLSAnalogOutputType, type);
  return card_.IsOpen() ? card_.SetAnalogOutputType(type) && stored : stored;
}

DWORD PanelBoard::GetPemuLSAnalogInputType() { return ReadBoardValue(kPemuLSAnalogInputType, 1); }

bool PanelBoard::SetPemuLSAnalogInputType(DWORD type) {
  const bool stored = WriteBoardValue(kPemuLSAnalogInputType, type);
  return card_.IsOpen() ? card_.SetAnalogInputType(type) && stored : stored;
}

// ---- Shared values

DWORD PanelBoard::GetWindowsMediaPlayerPreference() {
  return ReadSettingDWORD(kParamsKeyIndex, kWindowsMediaPlayerPreference, 1);
}

bool PanelBoard::StoreWindowsMediaPlayerPreference(DWORD value) {
  return WriteSettingDWORD(kParamsKeyIndex, kWindowsMediaPlayerPreference, value);
}

bool PanelBoard::SetWindowsMediaPlayerPreference(DWORD value) {
  const DWORD current = GetWindowsMediaPlayerPreference();
  if (current == value) return true;
  // The new preference is stored only once the user agreed and the switch did its work, so a refusal or a
  // failure leaves the old one as it was.
  bool switched = false;
  if (current == 1) {
    if (MessageBoxA(nullptr, kApplyCaution, "Caution", MB_OKCANCEL) == IDOK) switched = CMediaPlayerTweak().ApplyTweak();
  } else {
    if (MessageBoxA(nullptr, kRemoveCaution, "Caution", MB_OKCANCEL) == IDOK) switched = CMediaPlayerTweak().RemoveTweak();
  }
  return switched && StoreWindowsMediaPlayerPreference(value);
}

DWORD PanelBoard::GetCaptureFrom() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureFrom, 0); }
bool PanelBoard::SetCaptureFrom(DWORD value) { return WriteSettingDWORD(kParamsKeyIndex, kCaptureFrom, value); }
DWORD PanelBoard::GetCaptureTo() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureTo, 1); }
bool PanelBoard::SetCaptureTo(DWORD value) { return WriteSettingDWORD(kParamsKeyIndex, kCaptureTo, value); }
DWORD PanelBoard::GetCaptureMode() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureMode, 1); }
bool PanelBoard::SetCaptureMode(DWORD value) { return WriteSettingDWORD(kParamsKeyIndex, kCaptureMode, value); }
DWORD PanelBoard::GetCaptureSize() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureSize, 0); }
bool PanelBoard::SetCaptureSize(DWORD value) { return WriteSettingDWORD(kParamsKeyIndex, kCaptureSize, value); }
DWORD PanelBoard::GetCaptureJPGQuality() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureJPGQuality, 0); }

bool PanelBoard::SetCaptureJPGQuality(DWORD value) {
  return WriteSettingDWORD(kParamsKeyIndex, kCaptureJPGQuality, value);
}

bool PanelBoard::GetCaptureAutoIncrement() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureAutoIncrement, 0) != 0; }

bool PanelBoard::SetCaptureAutoIncrement(bool on) {
  return WriteSettingDWORD(kParamsKeyIndex, kCaptureAutoIncrement, on ? 1 : 0);
}

bool PanelBoard::GetCaptureAspectConvert() { return ReadSettingDWORD(kParamsKeyIndex, kCaptureAspectConvert, 0) != 0; }

bool PanelBoard::SetCaptureAspectConvert(bool on) {
  return WriteSettingDWORD(kParamsKeyIndex, kCaptureAspectConvert, on ? 1 : 0);
}

bool PanelBoard::GetAutoClipboardDownload() {
  return ReadSettingDWORD(kParamsKeyIndex, kAutoClipboardDownload, 0) != 0;
}

void PanelBoard::ReadCaptureFileName(std::string& path) {
  CRegistryKey key;
  key.Open(kParamsKeyPath);
  std::string fallback;
  CFilePath::GetDefaultFileName(fallback);
  char buffer[kCaptureFileNameBuffer];
  DWORD size = sizeof buffer;
  if (key.ReadString(kCaptureFileName, buffer, &size, fallback.c_str())) {
    capture_file_settings_.SetPath(buffer);
  } else {
    // The default went to the registry; it is used whole even when it would not fit the buffer.
    capture_file_settings_.SetPath(fallback);
  }
  capture_file_settings_.GetPath(path);
}

bool PanelBoard::SetCaptureFileName(std::string& path) {
  CRegistryKey key;
  const bool opened = key.Open(kParamsKeyPath);
  capture_file_settings_.SetPathAndDirectory(path);
  return opened && key.WriteString(kCaptureFileName, path.c_str());
}

// ---- Format and reference names

uint32_t PanelBoard::GetSDFormatCount() { return BoardSupportsSD(GetBoardID()) ? kSDFormatNames.size() : 0; }
uint32_t PanelBoard::GetHDFormatCount() { return BoardSupportsHD(GetBoardID()) ? kHDFormatNames.size() : 0; }
uint32_t PanelBoard::Get2KFormatCount() { return BoardSupports2K(GetBoardID()) ? k2KFormatNames.size() : 0; }
uint32_t PanelBoard::GetReferenceSourceCount() { return kReferenceSourceNames.size(); }
const char* PanelBoard::GetSDFormatName(uint32_t index) { return NameAt(kSDFormatNames, index); }
const char* PanelBoard::GetHDFormatName(uint32_t index) { return NameAt(kHDFormatNames, index); }
const char* PanelBoard::Get2KFormatName(uint32_t index) { return NameAt(k2KFormatNames, index); }
const char* PanelBoard::GetReferenceSourceName(uint32_t index) { return NameAt(kReferenceSourceNames, index); }
