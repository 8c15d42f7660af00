// The registry-backed settings of PanelBoard: one getter and (mostly) one setter per stored value.
#include <array>
#include <cstring>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "panel/CRegistryKey.h"
#include "panel/MediaPlayerTweak.h"
#include "panel/PanelBoard.h"
#include "panel/SettingsStore.h"

namespace {

using Check = bool (*)(DWORD value, uint32_t boardId);

// Accepts 0 through kHighest inclusive and ignores the board; UpTo<3> takes 0, 1, 2 and 3.
template <DWORD kHighest>
bool UpTo(DWORD value, uint32_t) {
  return value <= kHighest;
}
// Accepts every value, so a stored value of this kind is never refused.
bool AnyValue(DWORD, uint32_t) { return true; }
// The video slider runs from -80 ms to 400 ms; the value is stored as a signed 32-bit number.
bool VideoDelay(DWORD value, uint32_t) {
  // The DWORD is reinterpreted as signed: 0xFFFFFFB0 is -80 ms and is accepted, while 0xFFFFFFAF,
  // which is -81, is not.
  const auto ms = static_cast<int32_t>(value);
  return ms >= -80 && ms <= 400;
}

// The family codes give two SD, seventeen HD and two 2K formats, matching the lengths of the name
// lists below.
bool IsSDFormat(DWORD format) { return format == 32 || format == 33; }
bool IsHDFormat(DWORD format) { return format >= 1 && format <= 17; }
bool Is2KFormat(DWORD format) { return format == 64 || format == 65; }

// A format of the board's Video Format list; without a board, one that some board offers.
bool OfferedFormat(DWORD format, uint32_t boardId) {
  // A code the device library does not assign is refused, whatever the board.
  if (!IsAssignedVideoFormat(format)) return false;
  if (boardId == kBoardIdNone) return IsSDFormat(format) || IsHDFormat(format) || Is2KFormat(format);
  // For example, format 3 on a board without HD support is refused, since 3 lies only in the HD
  // range.
  return (IsSDFormat(format) && BoardSupportsSD(boardId)) || (IsHDFormat(format) && BoardSupportsHD(boardId)) ||
         (Is2KFormat(format) && BoardSupports2K(boardId));
}

// The stored default, or where the board does not offer it (the SD-only boards), the first format of its list.
DWORD DefaultVideoFormat(uint32_t boardId) {
  // When GetDefaultDeviceType gives kDeviceTypeInterface2 the default is 32, otherwise it is 3.
  const DWORD format = GetDefaultDeviceType() == kDeviceTypeInterface2 ? 32 : 3;
  if (OfferedFormat(format, boardId)) return format;
  // Tries each family's first code in SD, HD, 2K order; an SD-only board with default 3 gets 32.
  for (DWORD first : {32u, 1u, 64u}) {
    if (OfferedFormat(first, boardId)) return first;
  }
  // If no family is offered, the default stands, and Accepts still takes it because it equals
  // DefaultOf.
  return format;
}

// What the secondary format map can give.
bool SecondaryFormat(DWORD format, uint32_t) {
  // Accepts 32, 33, 3, and 5 through 16 without 8: exactly the codes SecondaryFormatFor can
  // produce from a primary format.
  return format == 32 || format == 33 || format == 3 || (format >= 5 && format <= 16 && format != 8);
}

// Dual link (2) is a second-generation input; the analog boards choose SDI (0) or analog (1).
bool InputSelect(DWORD input, uint32_t boardId) {
  // kBoardPemuLS and kBoardPemuLH take 0 or 1; every other id, kBoardIdNone included, takes 0 to
  // 2.
  return input <= (boardId == kBoardPemuLS || boardId == kBoardPemuLH ? 1u : 2u);
}

// Accepts 0 up to one below the board's count; on kBoardPemuLS, with 12 input types, 11 is the
// highest.
bool AnalogInputType(DWORD type, uint32_t boardId) { return type < PanelBoard::AnalogInputTypeCount(boardId); }
bool AnalogOutputType(DWORD type, uint32_t boardId) { return type < PanelBoard::AnalogOutputTypeCount(boardId); }

}  // namespace

// One registry value: its value name, the default used when there is no board-specific one, the
// check that a stored or new value must pass, and optionally a function that gives the default
// from the board id.
struct StoredValue {
  const char* name;
  DWORD fallback;
  Check accepts;
  DWORD (*board_default)(uint32_t boardId) = nullptr;  // instead of `fallback` where the board decides
};

namespace {

// Board values.
constexpr StoredValue kVideoFormat{"VideoFormat", 3, OfferedFormat, DefaultVideoFormat};
// Board values live in each board's own key through Read and Change; the shared values further
// down live in the common parameters key through ReadShared and ChangeShared.
constexpr StoredValue kReferenceSource{"ReferenceSource", 0, UpTo<3>};
constexpr StoredValue kRelativeVideoPlaybackDelay{"RelativeVideoPlaybackDelay", 48, VideoDelay};
constexpr StoredValue kAudioRecordPinDelay{"AudioRecordPinDelay", 10, UpTo<132>};
constexpr StoredValue kCh1DitherFor8BitInputs{"Ch1DitherFor8BitInputs", 1, UpTo<1>};
constexpr StoredValue kCh2DitherFor8BitInputs{"Ch2DitherFor8BitInputs", 1, UpTo<1>};
constexpr StoredValue kForce64{"Force64", 0, UpTo<1>};
constexpr StoredValue kStrictTiming{"StrictTiming", 0, UpTo<1>};
// Patterns run from 0 to one below kTestPatternCount.
constexpr StoredValue kTestPatternCh1{"TestPatternCh1", 0, UpTo<kTestPatternCount - 1>};
constexpr StoredValue kTestPatternCh2{"TestPatternCh2", 0, UpTo<kTestPatternCount - 1>};
// Takes 0 to 7, with every one of the three bits set by default.
constexpr StoredValue kTestpatternSignalMaskCh1{"TestpatternSignalMaskCh1", 7, UpTo<7>};
constexpr StoredValue kTestpatternSignalMaskCh2{"TestpatternSignalMaskCh2", 7, UpTo<7>};
// Read as on for any value but 0.
constexpr StoredValue kVideoProcessingEnable{"VideoProcessing Enable", 0, AnyValue};
constexpr StoredValue kForegroundVideoCrosspoint{"ForegroundVideoCrosspoint", 0, UpTo<5>};
constexpr StoredValue kForegroundKeyCrosspoint{"ForegroundKeyCrosspoint", 0, UpTo<4>};
constexpr StoredValue kBackgroundVideoCrosspoint{"BackgroundVideoCrosspoint", 0, UpTo<5>};
constexpr StoredValue kBackgroundKeyCrosspoint{"BackgroundKeyCrosspoint", 0, UpTo<4>};
constexpr StoredValue kVidProcMode{"VidProcMode", 0, UpTo<2>};
constexpr StoredValue kCh2OutputMode{"Ch2OutputMode", 0, UpTo<2>};
constexpr StoredValue kSplitMode{"SplitMode", 0, UpTo<3>};
// 16.16 fractions (0x10000 is one); the processor takes any value, and so do the page's commands.
constexpr StoredValue kMixCoefficient{"MixCoefficient", 0, AnyValue};
constexpr StoredValue kWipePosition{"WipePosition", 0x8000, AnyValue};
constexpr StoredValue kWipeSoftness{"WipeSoftness", 0, AnyValue};
// As 16.16 fractions, 21845 is about one third and 0x8000 is one half.
constexpr StoredValue kSlitStart{"SlitStart", 21845, AnyValue};
constexpr StoredValue kSlitWidth{"SlitWidth", 0x8000, AnyValue};
// Which inputs are allowed depends on the board, through InputSelect.
constexpr StoredValue kPemu2Input{"Pemu2Input", 0, InputSelect};
constexpr StoredValue kPemu2SecondaryFormat{"Pemu2SecondaryFormat", 32, SecondaryFormat};
constexpr StoredValue kPemu2DownConvertMode{"Pemu2DownConvertMode", 0, UpTo<2>};
// The command interface takes 0-3 for each output select.
constexpr StoredValue kPemu2SDIOutput1VideoSelect{"Pemu2SDIOutput1VideoSelect", 0, UpTo<3>};
constexpr StoredValue kPemu2SDIOutput2VideoSelect{"Pemu2SDIOutput2VideoSelect", 0, UpTo<3>};
constexpr StoredValue kPemu2AnalogOutputVideoSelect{"Pemu2AnalogOutputVideoSelect", 0, UpTo<3>};
// Takes 0 to 4 on every board, unlike the LS type values below, whose limits come from the board's
// counts.
constexpr StoredValue kPemu2AnalogOutputType{"Pemu2AnalogOutputType", 1, UpTo<4>};
constexpr StoredValue kPemu2AnalogBlackLevel{"Pemu2AnalogBlackLevel", 0, UpTo<1>};
constexpr StoredValue kPemuLSAnalogOutputType{"PemuLSAnalogOutputType", 1, AnalogOutputType};
constexpr StoredValue kPemuLSAnalogInputType{"PemuLSAnalogInputType", 1, AnalogInputType};

// Shared values.
constexpr StoredValue kWindowsMediaPlayerPreference{"WindowsMediaPlayerPreference", 1, UpTo<1>};
// The capture choices are kept once for all boards, and none of their limits depends on the board.
constexpr StoredValue kCaptureFrom{"CaptureFrom", 0, UpTo<2>};
constexpr StoredValue kCaptureTo{"CaptureTo", 1, UpTo<4>};
constexpr StoredValue kCaptureMode{"CaptureMode", 1, UpTo<1>};
constexpr StoredValue kCaptureSize{"CaptureSize", 0, UpTo<3>};
constexpr StoredValue kCaptureJPGQuality{"CaptureJPGQuality", 0, UpTo<2>};
constexpr StoredValue kCaptureAutoIncrement{"CaptureAutoIncrement", 0, UpTo<1>};
constexpr StoredValue kCaptureAspectConvert{"CaptureAspectConvert", 0, UpTo<1>};
// Set from outside the panel; read as on for any value but 0.
constexpr StoredValue kAutoClipboardDownload{"AutoClipboardDownload", 0, AnyValue};
// Value name of the capture path, a string that is read and written outside StoredValue.
constexpr const char* kCaptureFileName = "CaptureFileName";

// Shown in a Caution box with OK and Cancel before the media player tweak is applied.
constexpr const char* kApplyCaution =
    "This will alter Windows Media Player's behavior.  Windows Media Player will no longer ouput video to its own "
    "window.  This procedure will alter the Registry.  Backing up the Registry before proceeding is advised.  "
    "Changes will not take effect until after a reboot.  If Windows Media Player is running, please exit Windows "
    "Media Player before proceeding.";
// Shown in the same kind of box before the tweak is removed.
constexpr const char* kRemoveCaution =
    "This will return Windows Media Player to its default behavior.  This procedure will alter the Registry.  "
    "Backing up the Registry before proceeding is advised.  Changes will not take effect until after a reboot.  If "
    "Windows Media Player is running, please exit Windows Media Player before proceeding.";

// The capture path is read into a buffer of this many bytes; a longer stored path counts as malformed.
constexpr DWORD kCaptureFileNameBuffer = 255;

// Names handed out by index through the Get...FormatName methods below.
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

// An index out of range gives an empty string instead of reading past the array.
template <size_t N>
const char* NameAt(const std::array<const char*, N>& names, uint32_t index) {
  return index < N ? names[index] : "";
}

}  // namespace

// Used by AnalogInputType: kBoardPemuLH and no board allow 16 types, and any other board allows
// 12.
uint32_t PanelBoard::AnalogInputTypeCount(uint32_t boardId) {
  // Without a board, the longest list.
  return boardId == kBoardPemuLH || boardId == kBoardIdNone ? 16 : 12;
}

// Gives 17 output types for kBoardPemu2, kBoardPemu2Single, kBoardPemuLH and no board, and 9 for
// the rest.
uint32_t PanelBoard::AnalogOutputTypeCount(uint32_t boardId) {
  return boardId == kBoardPemu2 || boardId == kBoardPemu2Single || boardId == kBoardPemuLH ||
                 boardId == kBoardIdNone
             ? 17
             : 9;
}

// A candidate passes when its check accepts it for the current board_id_ or when it equals the
// value's default, so a default is accepted even when the check would refuse it.
bool PanelBoard::Accepts(const StoredValue& value, DWORD candidate) const {
  return value.accepts(candidate, board_id_) || candidate == DefaultOf(value);
}

// board_default, when set, is called with board_id_ on every call, so the default follows the
// board.
DWORD PanelBoard::DefaultOf(const StoredValue& value) const {
  return value.board_default ? value.board_default(board_id_) : value.fallback;
}

DWORD PanelBoard::Read(const StoredValue& value) {
  // Reads this board's key (board_index_) and tests the stored value with Accepts for the current
  // board; DefaultOf is what ReadSettingDWORD is given to use instead.
  return ReadSettingDWORD(static_cast<int>(board_index_), value.name, DefaultOf(value),
                          [&](DWORD stored) { return Accepts(value, stored); });
}

DWORD PanelBoard::ReadShared(const StoredValue& value) {
  // Same as Read but on the shared parameters key; the checks still use this board's id.
  return ReadSettingDWORD(kParamsKeyIndex, value.name, DefaultOf(value),
                          [&](DWORD stored) { return Accepts(value, stored); });
}

// Checks the value, tests reachability, writes the registry, then applies the value to the open
// card. Outside restoring, it returns true only when the registry write succeeded and, with the
// card open, apply succeeded as well.
bool PanelBoard::Change(const StoredValue& value, DWORD candidate, const std::function<bool()>& apply) {
  // A value the setting cannot have would be read back as absent; it is refused before anything changes.
  if (!Accepts(value, candidate)) return false;
  // Nothing is stored that cannot reach the board: a lost board takes no change until it is back.
  if (!Reachable()) return false;
  // Putting the stored settings back on a board writes nothing over what the registry holds: a value this
  // board does not offer reads as its default, and stays for the board model it was right for.
  if (restoring_ && Read(value) == candidate) return !card_.IsOpen() || apply();
  // Written even when it equals the stored value, unless restoring.
  const bool stored = WriteSettingDWORD(static_cast<int>(board_index_), value.name, candidate);
  if (stored) {
    told_not_stored_ = false;
  } else {
    // Saved before Read, whose registry access can change the last error.
    const DWORD error = GetLastError();
    // The board keeps what the registry holds. A value the registry holds already (as when the stored
    // settings are put on a board just opened) still goes on.
    if (Read(value) != candidate) {
      NotStored(static_cast<int>(board_index_), value.name, error);
      return false;
    }
  }
  // Without an open card, apply is never called and the value waits in the registry.
  if (!card_.IsOpen()) return stored;
  // apply runs before stored is tested, so the board still takes a value whose write failed but
  // which the registry already held.
  return apply() && stored;
}

// Like Change but for the shared key, with no reachability test and nothing applied to a board; in
// the restoring_ case it returns true without writing.
bool PanelBoard::ChangeShared(const StoredValue& value, DWORD candidate) {
  if (!Accepts(value, candidate)) return false;
  if (restoring_ && ReadShared(value) == candidate) return true;
  if (WriteSettingDWORD(kParamsKeyIndex, value.name, candidate)) {
    told_not_stored_ = false;
    return true;
  }
  const DWORD error = GetLastError();
  // The failure is reported only when the key does not already hold the candidate.
  if (ReadShared(value) != candidate) NotStored(kParamsKeyIndex, value.name, error);
  return false;
}

// ---- Video format and reference

DWORD PanelBoard::GetVideoFormat() { return Read(kVideoFormat); }

bool PanelBoard::SetVideoFormat(DWORD format) {
  // The lambda runs only after Change got past its checks, and only with the card open.
  return Change(kVideoFormat, format, [&] {
    const uint32_t id = GetBoardID();
    // Asked before the change: afterwards the board already runs the new format.
    const bool switching = card_.GetBitfileForFormat(id, format) != kBitfileNone;
    bool ok = card_.SetVideoFormat(static_cast<VideoFormat>(format));
    // Only on kBoardPemuHS and kBoardPemuLH does a bitfile switch send the stored settings again.
    if ((id == kBoardPemuHS || id == kBoardPemuLH) && switching) {
      // A new design starts from its own defaults.
      const RestoreScope restoring(*this);
      // Each setter is given what its getter reads back, so with restoring_ set, Change writes
      // nothing and only applies the value. Each setter is called before ok is tested, so one
      // failure does not stop the rest, and ok ends false if any of them failed.
      ok = SetReferenceSource(GetReferenceSource()) && ok;
      ok = SetRelativeVideoPlaybackDelay(GetRelativeVideoPlaybackDelay()) && ok;
      ok = SetAudioRecordPinDelay(GetAudioRecordPinDelay()) && ok;
      ok = SetDitherFor8BitInputs(1, GetDitherFor8BitInputs(1)) && ok;
      ok = SeparateAccessFrame(1) && ok;
      ok = SeparateAccessFrame(2) && ok;
      ok = ApplyVideoProcessing() && ok;
    }
    // Change wrote the new format before applying, so SecondaryFormatFor already reads it, and the
    // secondary format follows the new primary.
    if (id == kBoardPemu2Single || id == kBoardPemu2) ok = SetPemu2SecondaryFormat(SecondaryFormatFor()) && ok;
    return ok;
  });
}

DWORD PanelBoard::GetReferenceSource() { return Read(kReferenceSource); }

bool PanelBoard::SetReferenceSource(DWORD source) {
  return Change(kReferenceSource, source, [&] { return card_.SetReferenceSource(source); });
}

// Derives the secondary format from the stored primary: 1, 17 or 33 give 33; 2, 4, 8 or 32 give
// 32; 5 gives 5. A format outside these cases, such as a 2K code, keeps the stored secondary
// format.
DWORD PanelBoard::SecondaryFormatFor() {
  switch (const DWORD format = GetVideoFormat()) {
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
    case 16: return format;
    default: return GetPemu2SecondaryFormat();
  }
}

// ---- Delays, dither, transfers, timing

DWORD PanelBoard::GetRelativeVideoPlaybackDelay() { return Read(kRelativeVideoPlaybackDelay); }

bool PanelBoard::SetRelativeVideoPlaybackDelay(DWORD milliseconds) {
  return Change(kRelativeVideoPlaybackDelay, milliseconds,
                [&] { return card_.WriteRelativeVideoPlaybackDelay(milliseconds); });
}

DWORD PanelBoard::GetAudioRecordPinDelay() { return Read(kAudioRecordPinDelay); }

bool PanelBoard::SetAudioRecordPinDelay(DWORD milliseconds) {
  return Change(kAudioRecordPinDelay, milliseconds, [&] { return card_.WriteAudioRecordPinDelay(milliseconds); });
}

DWORD PanelBoard::GetDitherFor8BitInputs(uint32_t channel) {
  // Any channel other than 1 uses the channel 2 value.
  return Read(channel == 1 ? kCh1DitherFor8BitInputs : kCh2DitherFor8BitInputs);
}

bool PanelBoard::SetDitherFor8BitInputs(uint32_t channel, DWORD value) {
  // The card is told channel 1 or 2, and on for any nonzero value.
  return Change(channel == 1 ? kCh1DitherFor8BitInputs : kCh2DitherFor8BitInputs, value,
                [&] { return card_.SetDitherFor8BitInputs(channel == 1 ? 1 : 2, value != 0); });
}

DWORD PanelBoard::GetForce64() { return Read(kForce64); }

bool PanelBoard::SetForce64(DWORD value) {
  return Change(kForce64, value, [&] { return card_.SetForce64(value); });
}

DWORD PanelBoard::GetStrictTiming() { return Read(kStrictTiming); }

// Prefers the live register field: when the card is open and ReadRegister succeeds, the masked and
// shifted bits are returned; otherwise the stored getter, passed as a member pointer, gives the
// registry value.
DWORD PanelBoard::BoardValue(uint32_t reg, uint32_t mask, uint32_t shift, DWORD (PanelBoard::*stored)()) {
  uint32_t value = 0;
  if (card_.IsOpen() && card_.ReadRegister(reg, &value, mask, shift)) return value;
  return (this->*stored)();
}

// Force64 as the DMA control register holds it, or as stored when the board cannot be read.
DWORD PanelBoard::BoardForce64() {
  return BoardValue(RegDMAControl, kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers, &PanelBoard::GetForce64);
}

DWORD PanelBoard::BoardStrictTiming() {
  return BoardValue(kRegStrictTiming, kRegMaskWhole, kRegShiftWhole, &PanelBoard::GetStrictTiming);
}

bool PanelBoard::SetStrictTiming(DWORD value) {
  return Change(kStrictTiming, value, [&] { return card_.WriteStrictTiming(value); });
}

// ---- Test patterns (stored only)

DWORD PanelBoard::GetTestPattern(uint32_t channel) { return Read(channel == 1 ? kTestPatternCh1 : kTestPatternCh2); }

bool PanelBoard::SetTestPattern(uint32_t channel, DWORD pattern) {
  // Stored only: the apply step does nothing and reports success, so with an open card the result
  // is that of the registry write.
  return Change(channel == 1 ? kTestPatternCh1 : kTestPatternCh2, pattern, [] { return true; });
}

DWORD PanelBoard::GetTestpatternSignalMask(uint32_t channel) {
  return Read(channel == 1 ? kTestpatternSignalMaskCh1 : kTestpatternSignalMaskCh2);
}

bool PanelBoard::SetTestpatternSignalMask(uint32_t channel, DWORD mask) {
  return Change(channel == 1 ? kTestpatternSignalMaskCh1 : kTestpatternSignalMaskCh2, mask, [] { return true; });
}

// ---- Video processing: each setter stores its value and applies the whole stored set.

bool PanelBoard::GetVideoProcessingEnable() { return Read(kVideoProcessingEnable) != 0; }

bool PanelBoard::SetVideoProcessingEnable(bool enable) {
  // Stored as 1 or 0; like every video processing setter, it then applies the whole stored set
  // through ApplyVideoProcessing.
  return Change(kVideoProcessingEnable, enable ? 1 : 0, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetForegroundVideoCrosspoint() { return Read(kForegroundVideoCrosspoint); }

bool PanelBoard::SetForegroundVideoCrosspoint(DWORD source) {
  return Change(kForegroundVideoCrosspoint, source, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetForegroundKeyCrosspoint() { return Read(kForegroundKeyCrosspoint); }

bool PanelBoard::SetForegroundKeyCrosspoint(DWORD source) {
  return Change(kForegroundKeyCrosspoint, source, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetBackgroundVideoCrosspoint() { return Read(kBackgroundVideoCrosspoint); }

bool PanelBoard::SetBackgroundVideoCrosspoint(DWORD source) {
  return Change(kBackgroundVideoCrosspoint, source, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetBackgroundKeyCrosspoint() { return Read(kBackgroundKeyCrosspoint); }

DWORD PanelBoard::GetVidProcMode() { return Read(kVidProcMode); }

bool PanelBoard::SetVidProcMode(DWORD mode) {
  return Change(kVidProcMode, mode, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetCh2OutputMode() { return Read(kCh2OutputMode); }

bool PanelBoard::SetCh2OutputMode(DWORD mode) {
  return Change(kCh2OutputMode, mode, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetSplitMode() { return Read(kSplitMode); }

bool PanelBoard::SetSplitMode(DWORD mode) {
  return Change(kSplitMode, mode, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetMixCoefficient() { return Read(kMixCoefficient); }

bool PanelBoard::SetMixCoefficient(DWORD value) {
  return Change(kMixCoefficient, value, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetWipePosition() { return Read(kWipePosition); }

bool PanelBoard::SetWipePosition(DWORD value) {
  return Change(kWipePosition, value, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetWipeSoftness() { return Read(kWipeSoftness); }

bool PanelBoard::SetWipeSoftness(DWORD value) {
  return Change(kWipeSoftness, value, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetSlitStart() { return Read(kSlitStart); }

bool PanelBoard::SetSlitStart(DWORD value) {
  return Change(kSlitStart, value, [&] { return ApplyVideoProcessing(); });
}

DWORD PanelBoard::GetSlitWidth() { return Read(kSlitWidth); }

bool PanelBoard::SetSlitWidth(DWORD value) {
  return Change(kSlitWidth, value, [&] { return ApplyVideoProcessing(); });
}

// Sends the stored processing settings to the open card; without a card it does nothing and
// returns true. Disabled, the card is reset and only the channel 2 output mode is sent. Enabled,
// the crosspoints, output mode, split mode and mode go first, then the chosen mode's parameters:
// the mix coefficient for mode 0; for mode 1, the wipe for split modes 0 and 1 or the slit for 2
// and 3; nothing more for mode 2.
bool PanelBoard::ApplyVideoProcessing() {
  const bool enabled = GetVideoProcessingEnable();
  if (!card_.IsOpen()) return true;
  if (!enabled) {
    // Reset runs first and its result is kept, so the output mode is sent even if the reset
    // failed.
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

DWORD PanelBoard::GetPemu2Input() { return Read(kPemu2Input); }

bool PanelBoard::SetPemu2Input(DWORD input) {
  return Change(kPemu2Input, input, [&] {
    // Both the register write and the card's input select call run; the result is false if either
    // fails.
    const bool written = card_.WriteRegister(kRegInputSelect, input, kRegMaskWhole, kRegShiftWhole);
    return card_.SetInputSelect(input) && written;
  });
}

DWORD PanelBoard::GetPemu2SecondaryFormat() { return Read(kPemu2SecondaryFormat); }

bool PanelBoard::SetPemu2SecondaryFormat(DWORD format) {
  // The secondary format goes into its register as a whole value, with no mapping.
  return Change(kPemu2SecondaryFormat, format,
                [&] { return card_.WriteRegister(kRegSecondaryFormat, format, kRegMaskWhole, kRegShiftWhole); });
}

DWORD PanelBoard::GetPemu2DownConvertMode() { return Read(kPemu2DownConvertMode); }

bool PanelBoard::SetPemu2DownConvertMode(DWORD mode) {
  return Change(kPemu2DownConvertMode, mode, [&] { return card_.SetDownConvertMode(mode); });
}

DWORD PanelBoard::GetPemu2SDIOutput1VideoSelect() { return Read(kPemu2SDIOutput1VideoSelect); }

bool PanelBoard::SetPemu2SDIOutput1VideoSelect(DWORD source) {
  return Change(kPemu2SDIOutput1VideoSelect, source, [&] {
    return card_.WriteRegister(kRegSDIOutput1VideoSelect, source, kRegMaskWhole, kRegShiftWhole);
  });
}

DWORD PanelBoard::GetPemu2SDIOutput2VideoSelect() { return Read(kPemu2SDIOutput2VideoSelect); }

bool PanelBoard::SetPemu2SDIOutput2VideoSelect(DWORD source) {
  return Change(kPemu2SDIOutput2VideoSelect, source, [&] {
    return card_.WriteRegister(kRegSDIOutput2VideoSelect, source, kRegMaskWhole, kRegShiftWhole);
  });
}

DWORD PanelBoard::GetPemu2AnalogOutputVideoSelect() { return Read(kPemu2AnalogOutputVideoSelect); }

bool PanelBoard::SetPemu2AnalogOutputVideoSelect(DWORD source) {
  return Change(kPemu2AnalogOutputVideoSelect, source, [&] {
    return card_.WriteRegister(kRegAnalogOutputVideoSelect, source, kRegMaskWhole, kRegShiftWhole);
  });
}

DWORD PanelBoard::GetPemu2AnalogOutputType() { return Read(kPemu2AnalogOutputType); }

bool PanelBoard::SetPemu2AnalogOutputType(DWORD type) {
  return Change(kPemu2AnalogOutputType, type,
                [&] { return card_.WriteRegister(kRegAnalogOutputType, type, kRegMaskWhole, kRegShiftWhole); });
}

DWORD PanelBoard::GetPemu2AnalogBlackLevel() { return Read(kPemu2AnalogBlackLevel); }

DWORD PanelBoard::BoardPemu2AnalogBlackLevel() {
  return BoardValue(kRegAnalogBlackLevel, kRegMaskWhole, kRegShiftWhole, &PanelBoard::GetPemu2AnalogBlackLevel);
}

bool PanelBoard::SetPemu2AnalogBlackLevel(DWORD level) {
  return Change(kPemu2AnalogBlackLevel, level,
                [&] { return card_.WriteRegister(kRegAnalogBlackLevel, level, kRegMaskWhole, kRegShiftWhole); });
}

DWORD PanelBoard::GetPemuLSAnalogOutputType() { return Read(kPemuLSAnalogOutputType); }

bool PanelBoard::SetPemuLSAnalogOutputType(DWORD type) {
  return Change(kPemuLSAnalogOutputType, type, [&] { return card_.SetAnalogOutputType(type); });
}

DWORD PanelBoard::GetPemuLSAnalogInputType() { return Read(kPemuLSAnalogInputType); }

bool PanelBoard::SetPemuLSAnalogInputType(DWORD type) {
  return Change(kPemuLSAnalogInputType, type, [&] { return card_.SetAnalogInputType(type); });
}

// ---- Shared values

DWORD PanelBoard::GetWindowsMediaPlayerPreference() { return ReadShared(kWindowsMediaPlayerPreference); }

// Stores the preference without the caution box or the tweak; SetWindowsMediaPlayerPreference
// calls it only after a successful switch.
bool PanelBoard::StoreWindowsMediaPlayerPreference(DWORD value) {
  return ChangeShared(kWindowsMediaPlayerPreference, value);
}

bool PanelBoard::SetWindowsMediaPlayerPreference(DWORD value) {
  // Setting the current value asks nothing and succeeds.
  const DWORD current = GetWindowsMediaPlayerPreference();
  if (current == value) return true;
  if (!Accepts(kWindowsMediaPlayerPreference, value)) return false;
  // The new preference is stored only once the user agreed and the switch did its work, so a refusal or a
  // failure leaves the old one as it was.
  bool switched = false;
  // Only 0 and 1 are accepted, and here value differs from current, so leaving 1 for 0 applies the
  // tweak and leaving 0 removes it. Cancel leaves switched false, so nothing is stored and the
  // call returns false.
  if (current == 1) {
    if (MessageBoxA(nullptr, kApplyCaution, "Caution", MB_OKCANCEL) == IDOK) switched = CMediaPlayerTweak().ApplyTweak();
  } else {
    if (MessageBoxA(nullptr, kRemoveCaution, "Caution", MB_OKCANCEL) == IDOK) switched = CMediaPlayerTweak().RemoveTweak();
  }
  return switched && StoreWindowsMediaPlayerPreference(value);
}

// Shared capture settings, stored in the parameters key and applied to no board.
DWORD PanelBoard::GetCaptureFrom() { return ReadShared(kCaptureFrom); }
bool PanelBoard::SetCaptureFrom(DWORD value) { return ChangeShared(kCaptureFrom, value); }
DWORD PanelBoard::GetCaptureTo() { return ReadShared(kCaptureTo); }
bool PanelBoard::SetCaptureTo(DWORD value) { return ChangeShared(kCaptureTo, value); }
DWORD PanelBoard::GetCaptureMode() { return ReadShared(kCaptureMode); }
bool PanelBoard::SetCaptureMode(DWORD value) { return ChangeShared(kCaptureMode, value); }
DWORD PanelBoard::GetCaptureSize() { return ReadShared(kCaptureSize); }
bool PanelBoard::SetCaptureSize(DWORD value) { return ChangeShared(kCaptureSize, value); }
DWORD PanelBoard::GetCaptureJPGQuality() { return ReadShared(kCaptureJPGQuality); }
bool PanelBoard::SetCaptureJPGQuality(DWORD value) { return ChangeShared(kCaptureJPGQuality, value); }
bool PanelBoard::GetCaptureAutoIncrement() { return ReadShared(kCaptureAutoIncrement) != 0; }
bool PanelBoard::SetCaptureAutoIncrement(bool on) { return ChangeShared(kCaptureAutoIncrement, on ? 1 : 0); }
bool PanelBoard::GetCaptureAspectConvert() { return ReadShared(kCaptureAspectConvert) != 0; }
bool PanelBoard::SetCaptureAspectConvert(bool on) { return ChangeShared(kCaptureAspectConvert, on ? 1 : 0); }
// Only read here; any nonzero value counts as on.
bool PanelBoard::GetAutoClipboardDownload() { return ReadShared(kAutoClipboardDownload) != 0; }

// Reads the capture path into capture_file_settings_, giving ReadString the default path from
// CFilePath as its fallback.
void PanelBoard::ReadCaptureFileName(std::string& path) {
  CRegistryKey key;
  OpenSettingKey(kParamsKeyIndex, key);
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
  // path is filled from capture_file_settings_, not straight from the registry value.
  capture_file_settings_.GetPath(path);
}

// The in-memory path and directory change before the write, so the new path is used even if
// storing it fails.
bool PanelBoard::SetCaptureFileName(std::string& path) {
  CRegistryKey key;
  const bool opened = key.Open(kParamsKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  // Taken right after Open, so a failed open keeps its own error, and a failed write replaces it
  // further down.
  DWORD error = GetLastError();
  std::string before;
  capture_file_settings_.GetPath(before);
  capture_file_settings_.SetPathAndDirectory(path);
  if (opened && key.WriteString(kCaptureFileName, path.c_str())) {
    told_not_stored_ = false;
    return true;
  }
  if (opened) error = GetLastError();
  // Only a changed path that could not be stored is reported.
  if (path != before) NotStored(kParamsKeyIndex, kCaptureFileName, error);
  return false;
}

// ---- Format and reference names

uint32_t PanelBoard::GetSDFormatCount() { return BoardSupportsSD(GetBoardID()) ? kSDFormatNames.size() : 0; }
// A family the board does not support counts 0; the names themselves are handed out by index
// whatever the board.
uint32_t PanelBoard::GetHDFormatCount() { return BoardSupportsHD(GetBoardID()) ? kHDFormatNames.size() : 0; }
uint32_t PanelBoard::Get2KFormatCount() { return BoardSupports2K(GetBoardID()) ? k2KFormatNames.size() : 0; }
// Always four, matching UpTo<3> for kReferenceSource.
uint32_t PanelBoard::GetReferenceSourceCount() { return kReferenceSourceNames.size(); }
const char* PanelBoard::GetSDFormatName(uint32_t index) { return NameAt(kSDFormatNames, index); }
const char* PanelBoard::GetHDFormatName(uint32_t index) { return NameAt(kHDFormatNames, index); }
const char* PanelBoard::Get2KFormatName(uint32_t index) { return NameAt(k2KFormatNames, index); }
const char* PanelBoard::GetReferenceSourceName(uint32_t index) { return NameAt(kReferenceSourceNames, index); }
