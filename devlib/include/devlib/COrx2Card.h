// The board as the rest of the system sees it: opened when constructed, closed when destroyed, with
// the board settings turned into register requests and the questions about the board (its ID, formats,
// active frame size, the host address of a channel's frame) answered from the board on every call.
// The status class, the frame loader and the frame grabber derive from it.
#pragma once

#include <cstdint>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"

// 1 or 2; every channel operation takes channel 2's registers for any value other than 1.
using Channel = uint16_t;

class COrx2Card : public COrx2WinDriverInterface {
 public:
  // Opens nothing; callers open later with Open or OpenBoardDefault.
  COrx2Card();
  // Opens the board (a failure is not reported: callers test IsOpen). typeMask: the device types
  // (low 16 bits) that may be probed when no default type exists.
  COrx2Card(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  ~COrx2Card() override;

  // ---- Virtual operations after DisplayError, in slot order.

  // Open with no error display and the default device type.
  virtual bool OpenBoardDefault(uint16_t board);
  // Loads the bit file that the channel's current format needs; false when none is needed.
  virtual bool SwitchBitfileForFormat();
  // The BitfileType the board must load before running `targetFormat`; 0 when none.
  virtual uint32_t GetBitfileForFormat(uint32_t boardId, uint32_t targetFormat);
  virtual int CompareFormatLines(uint32_t a, uint32_t b);
  virtual uint32_t GetFormatLines(uint32_t format);

  // ---- Stored state.

  bool IsOpen() const { return open_; }
  uint16_t GetBoardNumber() const { return board_number_; }
  uint32_t GetDeviceType() const { return device_type_; }

  // ---- Board identity and state.

  uint32_t GetBoardID();  // 0xFFFFFFFF when the read fails
  bool IsFPGAReady();
  bool GetVideoStandard(VideoStandard* standard);
  bool GetFrameGeometry(FrameGeometry* geometry);
  bool GetFrameRate(FrameRate* rate);
  bool IsSDStandard(bool* sd);
  bool GetVideoFormat(VideoFormat* format);
  VideoFormat GetVideoFormatFromFields(uint32_t rate, uint32_t kind, bool progressive) const;
  VideoFormat GetInput1VideoFormat();
  VideoFormat GetInput2VideoFormat();
  VideoFormat GetReferenceVideoFormat();
  bool GetActiveFrameHeight(uint32_t* lines);
  bool GetActiveFrameSize(uint32_t* width, uint32_t* height);
  bool GetSecondaryFormat(uint32_t* value);
  bool GetInputSelect(uint32_t* value);

  // ---- Settings.

  // Refuses a format outside the table or without a valid standard, writing nothing.
  bool SetVideoFormat(VideoFormat format);
  bool SetVideoStandard(VideoStandard standard);
  bool SetFrameGeometry(FrameGeometry geometry);
  bool SetFrameRate(FrameRate rate);
  bool SetReferenceSource(uint32_t source);
  bool GetReferenceSource(uint32_t* source);
  bool SetChannelMode(Channel channel, uint32_t mode);
  bool GetChannelMode(Channel channel, uint32_t* mode);
  bool SetFrameBufferFormat(Channel channel, FrameBufferFormat format);
  // wait: wait for the next output vertical interrupt after the write.
  bool SetPCIAccessFrame(Channel channel, uint32_t frame, bool wait = false);
  bool GetPCIAccessFrame(Channel channel, uint32_t* frame);
  bool SetOutputFrame(Channel channel, uint32_t frame);
  bool GetOutputFrame(Channel channel, uint32_t* frame);
  bool SetInputFrame(Channel channel, uint32_t frame);
  // Exchanges the PCI-access and output frames, so the frame just written goes on the output.
  bool FlipFrames(Channel channel);
  // Host address of the channel's PCI-access frame, mapping the frame buffers on demand.
  bool GetPCIAccessFrameAddress(Channel channel, uint8_t** address);
  // Host address of a board register in the mapped register file, mapping it on demand.
  bool GetRegisterAddress(uint32_t reg, volatile uint32_t** address);
  bool EnableOutputVerticalInterrupt();
  bool EnableInput1Interrupt();
  bool EnableInput2Interrupt();
  // Up to 42 ms for the output vertical interrupt (a plain 42 ms sleep without a subscription).
  bool WaitForVerticalInterrupt();
  bool DmaWriteFrame(uint32_t engine, uint32_t frame, void* buffer, uint32_t bytes, bool synchronous);

  // ---- Register accessors: one field each.

  bool WriteCh1PCIAccessFrame(uint32_t value);
  bool ReadCh1PCIAccessFrame(uint32_t* value);
  bool WriteCh1OutputFrame(uint32_t value);
  bool ReadCh1OutputFrame(uint32_t* value);
  bool WriteCh2PCIAccessFrame(uint32_t value);
  bool ReadCh2PCIAccessFrame(uint32_t* value);
  bool WriteCh2OutputFrame(uint32_t value);
  bool ReadCh2OutputFrame(uint32_t* value);
  bool WriteVidProcControl(uint32_t value);
  bool ReadVidProcControl(uint32_t* value);
  bool WriteVidProcXptControl(uint32_t value);
  bool ReadVidProcXptControl(uint32_t* value);
  bool WriteMixerCoefficient(uint32_t value);
  bool ReadMixerCoefficient(uint32_t* value);
  bool WriteSplitControl(uint32_t value);
  bool ReadSplitControl(uint32_t* value);
  bool WriteOutputTimingControl(uint32_t value);
  bool ReadRollControl(uint32_t* value);
  bool ReadFlashProgramReg(uint32_t* value);
  bool ReadStatusRegister(uint32_t* value);
  bool ReadInputStatus(uint32_t* value);
  bool SetCh1KeyCapture(uint32_t value);
  bool WriteChannelControlBit10(Channel channel, uint32_t value);
  bool WriteGlobalControlBit27(uint8_t value);
  bool SetDitherFor8BitInputs(Channel channel, bool flag);
  bool SetInputSelect(uint32_t value);
  bool SetForce64(uint32_t value);
  bool Get64BitPCISlot(uint32_t* value);
  bool SetAnalogOutputType(uint32_t value);
  bool SetAnalogInputType(uint32_t value);
  bool SetDownConvertMode(uint32_t value);
};

// How many boards open, 0-8; leaves none open.
uint16_t CountBoards();
