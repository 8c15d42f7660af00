/*
 * Drives one video board through its registers. It reads the standard, geometry and rate fields of
 * the global control register and turns them into a format, and it writes a format back as those
 * fields plus an output-timing word. It also handles per-channel frame numbers, the reference
 * source, interrupts and DMA. A channel argument selects the channel 1 or channel 2 register of
 * each pair. On two boards a move between SD and HD first reloads the FPGA with another bit file,
 * unless the freeze bit is set or that file is already loaded.
 */
#include "devlib/COrx2Card.h"

#include <cstdio>

#include "devlib/BoardTables.h"
#include "devlib/RyxCustomProps.h"
#include "devlib/VideoFormats.h"

namespace {

// Boards with special handling: HS and LH get bit-file switching and their own output timing, and
// LS remaps its reference source.
constexpr uint32_t kBoardPemuHS = 0x10182800;
constexpr uint32_t kBoardPemuLS = 0x10183400;
constexpr uint32_t kBoardPemuLH = 0x10184500;

// Written to the output-timing register when the format's own timing does not apply: 2048 x 4096.
constexpr uint32_t kOutputTimingFallback = 0x08001000;
// When this bit is set in kRegFreezeBitfile, the loaded bit file is kept whatever the format.
constexpr uint32_t kFreezeBitfileBit = 0x40000000;
constexpr uint32_t kVerticalWaitMs = 42;

// HD covers formats 1 to 17 and SD only 32 and 33; the 2K 1556 formats are neither.
constexpr bool IsHDFormat(uint32_t f) { return f >= kFormat1080i5000 && f <= kFormat720p5000; }
constexpr bool IsSDFormat(uint32_t f) { return f == kFormat525_5994 || f == kFormat625_5000; }

// Any channel other than 1 selects the channel 2 register.
uint32_t ControlRegister(Channel channel) { return channel == 1 ? RegCh1Control : RegCh2Control; }
uint32_t PCIAccessFrameRegister(Channel channel) { return channel == 1 ? RegCh1PCIAccessFrame : RegCh2PCIAccessFrame; }
uint32_t OutputFrameRegister(Channel channel) { return channel == 1 ? RegCh1OutputFrame : RegCh2OutputFrame; }
uint32_t InputFrameRegister(Channel channel) { return channel == 1 ? RegCh1InputFrame : RegCh2InputFrame; }

}  // namespace

// ---- Construction

COrx2Card::COrx2Card() = default;

// A non-default type from GetDefaultDeviceType is tried alone, and a failure leaves the card
// closed.
COrx2Card::COrx2Card(uint16_t board, bool showErrors, uint32_t typeMask) {
  const uint32_t type = GetDefaultDeviceType();
  if (type != kDeviceTypeDefault) {
    Open(board, showErrors, type);
    return;
  }
  // Without a default type, try the ways the mask allows, most likely first.
  for (uint32_t candidate : {kDeviceTypeInterface2, kDeviceTypeInterface4, kDeviceTypeLegacy, kDeviceTypeInterface8}) {
    // Only the low 16 bits of typeMask count, and the first type that opens wins.
    if ((typeMask & 0xFFFF & candidate) != 0 && Open(board, showErrors, candidate)) return;
  }
}

COrx2Card::~COrx2Card() {
  if (open_) Close();
}

bool COrx2Card::OpenBoardDefault(uint16_t board) { return Open(board, false, kDeviceTypeDefault); }

// Opens boards 0, 1, 2 and so on until one fails, up to 8, so a gap in the numbering ends the
// count.
uint16_t CountBoards() {
  COrx2Card card;
  uint16_t count = 0;
  while (count < 8 && card.Open(count, false, kDeviceTypeDefault)) {
    card.Close();
    ++count;
  }
  return count;
}

// ---- Board identity and state

uint32_t COrx2Card::GetBoardID() {
  // A failed read gives kBoardIdNone.
  uint32_t id = 0;
  return ReadRegister(RegBoardID, &id) ? id : kBoardIdNone;
}

bool COrx2Card::IsFPGAReady() {
  if (GetBoardID() == 0) return true;  // the first family has no programmable design
  uint32_t port = 0;
  // Ready only when the port reads back and its config-done bit is set.
  return ReadFlashProgramReg(&port) && (port & kFlashProgramConfigDone) != 0;
}

bool COrx2Card::GetVideoStandard(VideoStandard* standard) {
  uint32_t v = 0;
  if (!ReadRegister(RegGlobalControl, &v, kRegMaskVideoStandard, kRegShiftVideoStandard)) return false;
  if (standard) *standard = static_cast<VideoStandard>(v);
  return true;
}

bool COrx2Card::GetFrameGeometry(FrameGeometry* geometry) {
  uint32_t v = 0;
  if (!ReadRegister(RegGlobalControl, &v, kRegMaskFrameGeometry, kRegShiftFrameGeometry)) return false;
  if (geometry) *geometry = static_cast<FrameGeometry>(v);
  return true;
}

bool COrx2Card::GetFrameRate(FrameRate* rate) {
  uint32_t low = 0, high = 0;
  if (!ReadRegister(RegGlobalControl, &low, kRegMaskFrameRate, kRegShiftFrameRate) ||
      !ReadRegister(RegGlobalControl, &high, kRegMaskFrameRateHigh, kRegShiftFrameRateHigh)) {
    return false;
  }
  // The code spans two fields: low 5 and high 1 give 13, kFrameRate1500.
  if (rate) *rate = static_cast<FrameRate>(((high & 1) << 3) | (low & 0x7));
  return true;
}

bool COrx2Card::IsSDStandard(bool* sd) {
  VideoStandard standard;
  if (!GetVideoStandard(&standard)) return false;
  if (sd) *sd = standard == kStandard525 || standard == kStandard625;
  return true;
}

bool COrx2Card::GetVideoFormat(VideoFormat* format) {
  VideoStandard standard;
  FrameGeometry geometry;
  FrameRate rate;
  if (!GetVideoStandard(&standard) || !GetFrameGeometry(&geometry) || !GetFrameRate(&rate)) return false;
  VideoFormatReadResult r = VideoFormatFromRegisterFields(standard, geometry, rate);
  // A combination that does not decode shows the message on the card and returns false.
  if (!r.ok) {
    DisplayError(r.message.c_str());
    return false;
  }
  if (format) *format = r.format;
  return true;
}

VideoFormat COrx2Card::GetVideoFormatFromFields(uint32_t rate, uint32_t kind, bool progressive) const {
  return VideoFormatFromFields(rate, kind, progressive);
}

VideoFormat COrx2Card::GetInput1VideoFormat() {
  uint32_t status = 0;
  // A failed read decodes as status 0 instead of reporting an error.
  if (!ReadInputStatus(&status)) status = 0;
  InputStatusFields f = DecodeInputStatus(status, kInputStatusInput1);
  return GetVideoFormatFromFields(f.rate, f.kind, f.progressive);
}

VideoFormat COrx2Card::GetInput2VideoFormat() {
  uint32_t status = 0;
  if (!ReadInputStatus(&status)) status = 0;
  InputStatusFields f = DecodeInputStatus(status, kInputStatusInput2);
  return GetVideoFormatFromFields(f.rate, f.kind, f.progressive);
}

VideoFormat COrx2Card::GetReferenceVideoFormat() {
  uint32_t status = 0;
  if (!ReadInputStatus(&status)) status = 0;
  InputStatusFields f = DecodeInputStatus(status, kInputStatusReference);
  return GetVideoFormatFromFields(f.rate, f.kind, f.progressive);
}

// A large frame in the roll control wins over the standard. Only the four listed standards give a
// height; any other, kStandard2K included, shows an error and returns false.
bool COrx2Card::GetActiveFrameHeight(uint32_t* lines) {
  uint32_t roll = 0;
  if (ReadRollControl(&roll) && (roll & kRegMaskRollLargeFrame) != 0) {
    if (lines) *lines = 4096;
    return true;
  }
  VideoStandard standard;
  if (!GetVideoStandard(&standard)) return false;
  uint32_t h;
  switch (standard) {
    case kStandard1080:
    case kStandard1080p: h = 1080; break;
    case kStandard720: h = 720; break;
    case kStandard525: h = 486; break;
    case kStandard625: h = 576; break;
    default:
      DisplayError("Unsupported video standard requested.");
      return false;
  }
  if (lines) *lines = h;
  return true;
}

// Unlike GetActiveFrameHeight, this checks IsFPGAReady first and also answers for kStandard2K. On
// any failure both outputs are set to 0.
bool COrx2Card::GetActiveFrameSize(uint32_t* width, uint32_t* height) {
  uint32_t w = 0, h = 0;
  bool ok = false;
  if (IsFPGAReady()) {
    uint32_t roll = 0;
    VideoStandard standard;
    if (ReadRollControl(&roll) && (roll & kRegMaskRollLargeFrame) != 0) {
      w = h = 4096;
      ok = true;
    } else if (GetVideoStandard(&standard)) {
      ok = true;
      switch (standard) {
        case kStandard1080:
        case kStandard1080p: w = 1920, h = 1080; break;
        case kStandard720: w = 1280, h = 720; break;
        case kStandard525: w = 720, h = 486; break;
        case kStandard625: w = 720, h = 576; break;
        case kStandard2K: w = 2048, h = 1588; break;
        default:
          DisplayError("Unsupported video standard requested.");
          ok = false;
          break;
      }
    }
  }
  if (!ok) w = h = 0;
  if (width) *width = w;
  if (height) *height = h;
  return ok;
}

bool COrx2Card::GetSecondaryFormat(uint32_t* value) { return ReadRegister(kRegSecondaryFormat, value); }
bool COrx2Card::GetInputSelect(uint32_t* value) { return ReadRegister(kRegInputSelect, value); }

// ---- Settings

bool COrx2Card::SetVideoFormat(VideoFormat format) {
  // A value outside the table, or a row with no standard, is no format: the board keeps its timing.
  if (format >= kFormatCount) return false;
  const VideoFormatInfo& info = GetVideoFormatInfo(format);
  if (info.standard >= kStandardInvalid) return false;

  // The board ID is read once and used for both the bit-file choice and the timing choice.
  const uint32_t board = GetBoardID();
  bool ok = true;
  // The FPGA is reloaded before the new timing is written.
  const uint32_t bitfile = GetBitfileForFormat(board, format);
  // Every step is tried even after one fails, and ok keeps the conjunction: a failed bit-file
  // switch still writes standard, geometry and rate, then returns false.
  if (bitfile != kBitfileNone) ok = SwitchBitfile(board, bitfile) && ok;
  ok = SetVideoStandard(info.standard) && ok;
  ok = SetFrameGeometry(info.geometry) && ok;
  ok = SetFrameRate(info.rate) && ok;
  // Interface 2 and 4 devices and the HS and LH boards take the format's own vertical << 16 |
  // horizontal word; every other board gets the fallback.
  const bool ownTiming = device_type_ == kDeviceTypeInterface4 || device_type_ == kDeviceTypeInterface2 ||
                         board == kBoardPemuHS || board == kBoardPemuLH;
  ok = WriteOutputTimingControl(ownTiming ? info.outputTiming : kOutputTimingFallback) && ok;
  return ok;
}

bool COrx2Card::SetVideoStandard(VideoStandard standard) {
  VideoStandard current;
  // The current standard is read first so that frame size and count are recomputed only on a real
  // change. If that read fails, nothing is written.
  if (!GetVideoStandard(&current)) return false;
  const bool ok = WriteRegister(RegGlobalControl, standard, kRegMaskVideoStandard, kRegShiftVideoStandard);
  // 2K-capable boards hold fewer, larger frames in the 2K standard.
  if (ok && BoardSupports2K(board_id_) && standard != current) {
    frame_size_ = ::GetFrameSize(board_id_, standard);
    frame_count_ = ::GetFrameCount(board_id_, standard);
  }
  return ok;
}

bool COrx2Card::SetFrameGeometry(FrameGeometry geometry) {
  return WriteRegister(RegGlobalControl, geometry, kRegMaskFrameGeometry, kRegShiftFrameGeometry);
}

bool COrx2Card::SetFrameRate(FrameRate rate) {
  // Splits the 4-bit code: 13 writes 5 to the low field and 1 to the high field. Both writes are
  // tried.
  const bool low = WriteRegister(RegGlobalControl, rate & 0x7, kRegMaskFrameRate, kRegShiftFrameRate);
  const bool high = WriteRegister(RegGlobalControl, (rate >> 3) & 1, kRegMaskFrameRateHigh, kRegShiftFrameRateHigh);
  return low && high;
}

bool COrx2Card::SetReferenceSource(uint32_t source) {
  // This board reaches input 2 through the input-select switch, which feeds the board's input 1.
  if (board_id_ == kBoardPemuLS && source == kReferenceInput2) {
    uint32_t select = 0;
    // Only while the switch reads 1 is input 2 written as input 1; otherwise the value passes
    // unchanged.
    if (ReadRegister(kRegInputSelect, &select) && select == 1) source = kReferenceInput1;
  }
  return WriteRegister(RegGlobalControl, source, kRegMaskReferenceSource, kRegShiftReferenceSource);
}

bool COrx2Card::GetReferenceSource(uint32_t* source) {
  uint32_t v = 0;
  if (!ReadRegister(RegGlobalControl, &v, kRegMaskReferenceSource, kRegShiftReferenceSource)) return false;
  // Undoes the mapping of SetReferenceSource, so while the switch stays at 1, a read returns the
  // source that was asked for.
  if (board_id_ == kBoardPemuLS && v == kReferenceInput1) {
    uint32_t select = 0;
    if (ReadRegister(kRegInputSelect, &select) && select == 1) v = kReferenceInput2;
  }
  if (source) *source = v;
  return true;
}

bool COrx2Card::SetChannelMode(Channel channel, uint32_t mode) {
  const bool ok = WriteRegister(ControlRegister(channel), mode, kRegMaskChannelMode, kRegShiftChannelMode);
  // The bit-file check runs after every mode write, even a failed one, and its result is not
  // returned.
  SwitchBitfileForFormat();
  return ok;
}

bool COrx2Card::GetChannelMode(Channel channel, uint32_t* mode) {
  return ReadRegister(ControlRegister(channel), mode, kRegMaskChannelMode, kRegShiftChannelMode);
}

bool COrx2Card::SetFrameBufferFormat(Channel channel, FrameBufferFormat format) {
  return WriteRegister(ControlRegister(channel), format, kRegMaskFrameBufferFormat, kRegShiftFrameBufferFormat);
}

bool COrx2Card::SetPCIAccessFrame(Channel channel, uint32_t frame, bool wait) {
  const bool ok = WriteRegister(PCIAccessFrameRegister(channel), frame);
  // The wait happens even when the write failed.
  if (wait) WaitForVerticalInterrupt();
  return ok;
}

bool COrx2Card::GetPCIAccessFrame(Channel channel, uint32_t* frame) {
  return ReadRegister(PCIAccessFrameRegister(channel), frame);
}

bool COrx2Card::SetOutputFrame(Channel channel, uint32_t frame) {
  return WriteRegister(OutputFrameRegister(channel), frame);
}

bool COrx2Card::GetOutputFrame(Channel channel, uint32_t* frame) {
  return ReadRegister(OutputFrameRegister(channel), frame);
}

bool COrx2Card::SetInputFrame(Channel channel, uint32_t frame) {
  return WriteRegister(InputFrameRegister(channel), frame);
}

// Swaps the two frame numbers: access 3 and output 5 become output 3 and access 5. It stops at the
// first failed step and writes the access register directly, so no vertical wait follows.
bool COrx2Card::FlipFrames(Channel channel) {
  uint32_t access = 0, output = 0;
  return GetPCIAccessFrame(channel, &access) && GetOutputFrame(channel, &output) &&
         SetOutputFrame(channel, access) && WriteRegister(PCIAccessFrameRegister(channel), output);
}

bool COrx2Card::GetPCIAccessFrameAddress(Channel channel, uint8_t** address) {
  uint32_t frame = 0;
  // An unreadable or out-of-range frame number falls back to frame 0.
  if (!GetPCIAccessFrame(channel, &frame) || frame >= frame_count_) frame = 0;
  // Maps on demand and hands out only addresses whose whole frame lies inside the mapped view.
  return GetFrameBufferAddress(channel == 1 ? 1 : 2, frame, address);
}

bool COrx2Card::GetRegisterAddress(uint32_t reg, volatile uint32_t** address) {
  return GetMappedRegisterAddress(reg, address);
}

bool COrx2Card::SwitchBitfileForFormat() {
  const uint32_t board = GetBoardID();
  const uint32_t bitfile = GetBitfileForFormat(board, kFormatUnknown);
  if (bitfile == kBitfileNone) return false;
  SwitchBitfile(board, bitfile);
  return true;
}

// Returns the bit file to load before moving to targetFormat, or kBitfileNone in these cases: the
// freeze bit is set, the board is not HS or LH, either format is unknown, the move is not between
// SD and HD, or the driver reports that file already loaded.
uint32_t COrx2Card::GetBitfileForFormat(uint32_t boardId, uint32_t targetFormat) {
  uint32_t freeze = 0;
  if (ReadRegister(kRegFreezeBitfile, &freeze) && (freeze & kFreezeBitfileBit) != 0) {
    std::printf("Freeze Bitfile mode is ON\n");
    return kBitfileNone;
  }
  uint32_t toHD, toSD;
  if (boardId == kBoardPemuHS) {
    toHD = kBitfilePemuHsHD;
    toSD = kBitfilePemuHsSD;
  } else if (boardId == kBoardPemuLH) {
    toHD = kBitfilePemuLhHD;
    toSD = kBitfilePemuLhSD;
  } else {
    return kBitfileNone;
  }
  uint32_t chosen = kBitfileNone;
  VideoFormat current;
  // Reading the current format may show an error on the card if the fields do not decode.
  if (GetVideoFormat(&current) && current != kFormatUnknown && targetFormat != kFormatUnknown) {
    if (IsSDFormat(current) && IsHDFormat(targetFormat)) chosen = toHD;
    if (IsHDFormat(current) && IsSDFormat(targetFormat)) chosen = toSD;
  }
  BitFileInfo info;
  // If the driver record cannot be read, the loaded type counts as kBitfileNone.
  const uint32_t loaded = DriverGetBitFileInformation(&info) ? info.bitfile_type : kBitfileNone;
  return chosen != loaded ? chosen : kBitfileNone;
}

int COrx2Card::CompareFormatLines(uint32_t a, uint32_t b) { return ::CompareFormatLines(a, b); }

uint32_t COrx2Card::GetFormatLines(uint32_t format) { return ::GetFormatLines(format); }

// Each enables one interrupt source; WaitForVerticalInterrupt waits only for the output one, for
// up to 42 ms.
bool COrx2Card::EnableOutputVerticalInterrupt() { return ConfigureInterrupt(true, kIntOutputVertical); }
bool COrx2Card::EnableInput1Interrupt() { return ConfigureInterrupt(true, kIntInput1Vertical); }
bool COrx2Card::EnableInput2Interrupt() { return ConfigureInterrupt(true, kIntInput2Vertical); }

bool COrx2Card::WaitForVerticalInterrupt() { return WaitForInterrupt(kIntOutputVertical, kVerticalWaitMs); }

bool COrx2Card::DmaWriteFrame(uint32_t engine, uint32_t frame, void* buffer, uint32_t bytes, bool synchronous) {
  return DmaTransfer(engine, false, frame, buffer, 0, bytes, synchronous);
}

// ---- Register accessors

bool COrx2Card::WriteCh1PCIAccessFrame(uint32_t value) { return WriteRegister(RegCh1PCIAccessFrame, value); }
// Whole-register accessors with no mask or shift, each returning the result of the underlying read
// or write.
bool COrx2Card::ReadCh1PCIAccessFrame(uint32_t* value) { return ReadRegister(RegCh1PCIAccessFrame, value); }
bool COrx2Card::WriteCh1OutputFrame(uint32_t value) { return WriteRegister(RegCh1OutputFrame, value); }
bool COrx2Card::ReadCh1OutputFrame(uint32_t* value) { return ReadRegister(RegCh1OutputFrame, value); }
bool COrx2Card::WriteCh2PCIAccessFrame(uint32_t value) { return WriteRegister(RegCh2PCIAccessFrame, value); }
bool COrx2Card::ReadCh2PCIAccessFrame(uint32_t* value) { return ReadRegister(RegCh2PCIAccessFrame, value); }
bool COrx2Card::WriteCh2OutputFrame(uint32_t value) { return WriteRegister(RegCh2OutputFrame, value); }
bool COrx2Card::ReadCh2OutputFrame(uint32_t* value) { return ReadRegister(RegCh2OutputFrame, value); }
bool COrx2Card::WriteVidProcControl(uint32_t value) { return WriteRegister(RegVidProcControl, value); }
bool COrx2Card::ReadVidProcControl(uint32_t* value) { return ReadRegister(RegVidProcControl, value); }
bool COrx2Card::WriteVidProcXptControl(uint32_t value) { return WriteRegister(RegVidProcXptControl, value); }
bool COrx2Card::ReadVidProcXptControl(uint32_t* value) { return ReadRegister(RegVidProcXptControl, value); }
bool COrx2Card::WriteMixerCoefficient(uint32_t value) { return WriteRegister(RegMixerCoefficient, value); }
bool COrx2Card::ReadMixerCoefficient(uint32_t* value) { return ReadRegister(RegMixerCoefficient, value); }
bool COrx2Card::WriteSplitControl(uint32_t value) { return WriteRegister(RegSplitControl, value); }
bool COrx2Card::ReadSplitControl(uint32_t* value) { return ReadRegister(RegSplitControl, value); }
bool COrx2Card::WriteOutputTimingControl(uint32_t value) { return WriteRegister(RegOutputTimingControl, value); }
bool COrx2Card::ReadRollControl(uint32_t* value) { return ReadRegister(RegRollControl, value); }
bool COrx2Card::ReadFlashProgramReg(uint32_t* value) { return ReadRegister(RegFlashProgramReg, value); }
bool COrx2Card::ReadStatusRegister(uint32_t* value) { return ReadRegister(RegStatus, value); }
bool COrx2Card::ReadInputStatus(uint32_t* value) { return ReadRegister(RegInputStatus, value); }

// Field writes: each changes only its masked field of the named register through WriteRegister's
// mask and shift.
bool COrx2Card::SetCh1KeyCapture(uint32_t value) {
  return WriteRegister(RegCh1Control, value, kRegMaskKeyCapture, kRegShiftKeyCapture);
}

bool COrx2Card::WriteChannelControlBit10(Channel channel, uint32_t value) {
  return WriteRegister(ControlRegister(channel), value, kRegMaskChannelBit10, kRegShiftChannelBit10);
}

bool COrx2Card::WriteGlobalControlBit27(uint8_t value) {
  return WriteRegister(RegGlobalControl, value, kRegMaskTestPattern, kRegShiftTestPattern);
}

bool COrx2Card::SetDitherFor8BitInputs(Channel channel, bool flag) {
  return WriteRegister(ControlRegister(channel), flag ? 1 : 0, kRegMaskDither8BitInputs, kRegShiftDither8BitInputs);
}

bool COrx2Card::SetInputSelect(uint32_t value) {
  return WriteRegister(RegCh1Control, value, kRegMaskInputSelect, kRegShiftInputSelect);
}

bool COrx2Card::SetForce64(uint32_t value) {
  return WriteRegister(RegDMAControl, value, kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers);
}

bool COrx2Card::Get64BitPCISlot(uint32_t* value) {
  return ReadRegister(RegDMAControl, value, kRegMaskPci64BitSlot, kRegShiftPci64BitSlot);
}

bool COrx2Card::SetAnalogOutputType(uint32_t value) {
  return WriteRegister(RegRavu2AnalogOutControl, value, kRegMaskAnalogOutputType, kRegShiftAnalogOutputType);
}

bool COrx2Card::SetAnalogInputType(uint32_t value) {
  return WriteRegister(RegRavu2AnalogOutControl, value, kRegMaskAnalogInputType, kRegShiftAnalogInputType);
}

bool COrx2Card::SetDownConvertMode(uint32_t value) {
  return WriteRegister(RegRavu2ConversionControl, value, kRegMaskDownConvertMode, kRegShiftDownConvertMode);
}
