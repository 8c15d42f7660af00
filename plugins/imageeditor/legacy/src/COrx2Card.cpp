/*
 * Implements the older card on top of the Windows driver interface. The constructor picks a device
 * type and opens the board, and the destructor closes it. Most accessors are one masked, shifted
 * read or write of a register through the inherited ReadRegister and WriteRegister.
 * Channel-specific calls pick channel 1's register for channel 1 and channel 2's for any other
 * value. The frame-address lookup relies on the memory table and the mapped frame buffers that the
 * base class holds, and CountBoards probes boards by opening and closing them in turn.
 */
#include "legacy/COrx2Card.h"

#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"

namespace legacy {
namespace {

// Upper bound in milliseconds on one wait for the output vertical interrupt; used by
// WaitForVerticalInterrupt.
constexpr uint32_t kVerticalWaitMs = 42;

// These four helpers share a rule: only channel 1 selects channel 1's register, and 0, 2 or any
// other value selects channel 2's.
uint32_t ControlRegister(Channel channel) { return channel == 1 ? RegCh1Control : RegCh2Control; }
uint32_t PCIAccessFrameRegister(Channel channel) { return channel == 1 ? RegCh1PCIAccessFrame : RegCh2PCIAccessFrame; }
uint32_t OutputFrameRegister(Channel channel) { return channel == 1 ? RegCh1OutputFrame : RegCh2OutputFrame; }
uint32_t InputFrameRegister(Channel channel) { return channel == 1 ? RegCh1InputFrame : RegCh2InputFrame; }

}  // namespace

COrx2Card::COrx2Card() = default;

// A nonzero default device type is the only type tried, and the result of Open is not checked.
// Otherwise the candidates are tried in the order 2, 4, 1, 8, keeping only those set in the low 16
// bits of typeMask, and the loop stops at the first that opens. For example, a mask of 0x5 tries 4
// and then 1. If nothing opens, open_ stays false and IsOpen reports it.
COrx2Card::COrx2Card(uint16_t board, bool showErrors, uint32_t typeMask) {
  const uint32_t type = GetDefaultDeviceType();
  if (type != kDeviceTypeDefault) {
    Open(board, showErrors, type);
    return;
  }
  for (uint32_t candidate : {kDeviceTypeInterface2, kDeviceTypeInterface4, kDeviceTypeLegacy, kDeviceTypeInterface8}) {
    if ((typeMask & 0xFFFF & candidate) != 0 && Open(board, showErrors, candidate)) return;
  }
}

// Close runs only for an open board, so a failed construction is torn down without a driver call.
COrx2Card::~COrx2Card() {
  if (open_) Close();
}

bool COrx2Card::OpenBoardDefault(uint16_t board) { return Open(board, false, kDeviceTypeDefault); }

// Opens boards 0, 1, 2 and so on with the default type and closes each at once. Counting stops at
// the first board that fails or at 8, so with boards 0 and 1 present and 2 failing the result is
// 2, and no board after a gap is counted.
uint16_t CountBoards() {
  COrx2Card card;
  uint16_t count = 0;
  while (count < 8 && card.Open(count, false, kDeviceTypeDefault)) {
    card.Close();
    ++count;
  }
  return count;
}

uint32_t COrx2Card::GetBoardID() {
  uint32_t id = 0;
  // A failed read yields kBoardIdNone rather than 0.
  return ReadRegister(RegBoardID, &id) ? id : kBoardIdNone;
}

bool COrx2Card::GetVideoStandard(uint32_t* standard) {
  return ReadRegister(RegGlobalControl, standard, kRegMaskVideoStandard, kRegShiftVideoStandard);
}

bool COrx2Card::IsSDStandard(bool* sd) {
  uint32_t standard = 0;
  if (!GetVideoStandard(&standard)) return false;
  // sd may be null, in which case only the success of the read is reported.
  if (sd) *sd = standard == kStandard525 || standard == kStandard625;
  return true;
}

bool COrx2Card::GetActiveFrameHeight(uint32_t* lines) {
  uint32_t roll = 0;
  // A set large-frame bit in roll control wins over the video standard. If the roll read fails,
  // the height falls back to the standard's.
  if (ReadRollControl(&roll) && (roll & kRegMaskRollLargeFrame) != 0) {
    if (lines) *lines = 4096;
    return true;
  }
  uint32_t standard = 0;
  if (!GetVideoStandard(&standard)) return false;
  uint32_t h = 0;
  // Interlaced and progressive 1080 both give 1080 lines. 525 gives 486 active lines and 625 gives
  // 576. Any other standard reports an error and fails without touching *lines.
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

// This generation reads and writes the field as it is on every board: the library's remap of input 2 on
// boards with an input switch was never part of it, on either side.
bool COrx2Card::SetReferenceSource(uint32_t source) {
  return WriteRegister(RegGlobalControl, source, kRegMaskReferenceSource, kRegShiftReferenceSource);
}

bool COrx2Card::GetReferenceSource(uint32_t* source) {
  return ReadRegister(RegGlobalControl, source, kRegMaskReferenceSource, kRegShiftReferenceSource);
}

bool COrx2Card::SetChannelMode(Channel channel, uint32_t mode) {
  return WriteRegister(ControlRegister(channel), mode, kRegMaskChannelMode, kRegShiftChannelMode);
}

bool COrx2Card::GetChannelMode(Channel channel, uint32_t* mode) {
  return ReadRegister(ControlRegister(channel), mode, kRegMaskChannelMode, kRegShiftChannelMode);
}

bool COrx2Card::SetFrameBufferFormat(Channel channel, uint32_t format) {
  return WriteRegister(ControlRegister(channel), format, kRegMaskFrameBufferFormat, kRegShiftFrameBufferFormat);
}

bool COrx2Card::GetFrameBufferFormat(Channel channel, uint32_t* format) {
  return ReadRegister(ControlRegister(channel), format, kRegMaskFrameBufferFormat, kRegShiftFrameBufferFormat);
}

bool COrx2Card::SetPCIAccessFrame(Channel channel, uint32_t frame, bool wait) {
  const bool ok = WriteRegister(PCIAccessFrameRegister(channel), frame);
  // The wait's result is ignored; only the register write decides the return value.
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

bool COrx2Card::SetInputFrame(Channel channel, uint32_t frame) { return WriteRegister(InputFrameRegister(channel), frame); }

// Swaps the two frames. The output becomes the old access frame and the access frame becomes the
// old output. The access register is written directly, so there is no vertical wait. The && chain
// stops at the first failure, which can leave the output already changed.
bool COrx2Card::FlipFrames(Channel channel) {
  uint32_t access = 0, output = 0;
  return GetPCIAccessFrame(channel, &access) && GetOutputFrame(channel, &output) && SetOutputFrame(channel, access) &&
         WriteRegister(PCIAccessFrameRegister(channel), output);
}

bool COrx2Card::GetPCIAccessFrameAddress(Channel channel, uint8_t** address) {
  // A board this generation does not know has no frame layout: no address can be computed for it.
  if (!address || memory_.frame_size == 0) return false;
  uint32_t frame = 0;
  // A failed read or an out-of-range frame number falls back to frame 0 instead of failing.
  if (!GetPCIAccessFrame(channel, &frame) || frame >= memory_.frame_count) frame = 0;
  if (!MapFrameBuffers()) return false;
  uint8_t* p;
  // With separate channel windows, each channel has its own base and the frame number is not used.
  // Otherwise the offset is frame_size × frame in 64 bits, rounded down to a multiple of 4; for
  // example, 0x400000 × 3 gives 0xC00000.
  if (HasSeparateChannelWindows(board_id_)) {
    p = channel == 1 ? channel1_ : channel2_;
  } else {
    const uint64_t offset = (uint64_t{memory_.frame_size} * frame) & ~uint64_t{3};
    if (offset > frame_view_size_) return false;
    p = frame_buffer_ + offset;
  }
  // The whole frame, not just its first byte, must lie inside the mapped view.
  if (!IsInFrameBufferView(p, memory_.frame_size)) return false;
  *address = p;
  return true;
}

bool COrx2Card::WaitForVerticalInterrupt() { return WaitForInterrupt(kIntOutputVertical, kVerticalWaitMs); }

bool COrx2Card::WriteVidProcControl(uint32_t value) { return WriteRegister(RegVidProcControl, value); }
bool COrx2Card::ReadVidProcControl(uint32_t* value) { return ReadRegister(RegVidProcControl, value); }
bool COrx2Card::WriteVidProcXptControl(uint32_t value) { return WriteRegister(RegVidProcXptControl, value); }
bool COrx2Card::ReadVidProcXptControl(uint32_t* value) { return ReadRegister(RegVidProcXptControl, value); }
bool COrx2Card::WriteMixerCoefficient(uint32_t value) { return WriteRegister(RegMixerCoefficient, value); }
bool COrx2Card::ReadMixerCoefficient(uint32_t* value) { return ReadRegister(RegMixerCoefficient, value); }

#if RYX_LEGACY_ACQUIRE_BUILD
// Exists only in the acquire build: it prints the deprecation line and then forwards to the
// correctly spelled accessor.
bool COrx2Card::WriteMixerCoeficient(uint32_t value) {
  DisplayError("WriteMixerCoeficient() deprecated -- use WriteMixerCoefficient() instead.");
  return WriteMixerCoefficient(value);
}

bool COrx2Card::ReadMixerCoeficient(uint32_t* value) {
  DisplayError("ReadMixerCoeficient() deprecated -- use ReadMixerCoefficient() instead.");
  return ReadMixerCoefficient(value);
}
#endif

bool COrx2Card::ReadRollControl(uint32_t* value) { return ReadRegister(RegRollControl, value); }

// Key capture is a field of channel 1's control register only, so this call takes no channel.
bool COrx2Card::SetCh1KeyCapture(uint32_t value) {
  return WriteRegister(RegCh1Control, value, kRegMaskKeyCapture, kRegShiftKeyCapture);
}

}  // namespace legacy
