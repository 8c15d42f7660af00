// The older card: opened when constructed, closed when destroyed; the part of the board the image-editor
// plug-ins use (registers 0-11 and 15, the frame registers, the frame buffer, the active frame height).
#pragma once

#include <cstdint>

#include "legacy/COrx2WinDriverInterface.h"

namespace legacy {

using Channel = uint16_t;  // 1 or 2; any value other than 1 takes channel 2's registers

class COrx2Card : public COrx2WinDriverInterface {
 public:
  COrx2Card();
  COrx2Card(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  ~COrx2Card() override;

  virtual bool OpenBoardDefault(uint16_t board);

  bool IsOpen() const { return open_; }
  // Open, and a board whose memory layout this generation knows: only then may a plug-in touch it.
  bool IsSupportedModel() const { return open_ && Memory().frame_size != 0; }
  uint16_t GetBoardNumber() const { return board_number_; }
  uint32_t GetDeviceType() const { return device_type_; }

  uint32_t GetBoardID();
  bool GetVideoStandard(uint32_t* standard);
  bool IsSDStandard(bool* sd);
  // 4096 when register 15 is negative; otherwise by standard, failing for 2K and unknown standards.
  bool GetActiveFrameHeight(uint32_t* lines);

  bool SetReferenceSource(uint32_t source);
  bool GetReferenceSource(uint32_t* source);
  bool SetChannelMode(Channel channel, uint32_t mode);
  bool GetChannelMode(Channel channel, uint32_t* mode);
  bool SetFrameBufferFormat(Channel channel, uint32_t format);
  bool GetFrameBufferFormat(Channel channel, uint32_t* format);
  bool SetPCIAccessFrame(Channel channel, uint32_t frame, bool wait = false);
  bool GetPCIAccessFrame(Channel channel, uint32_t* frame);
  bool SetOutputFrame(Channel channel, uint32_t frame);
  bool GetOutputFrame(Channel channel, uint32_t* frame);
  bool SetInputFrame(Channel channel, uint32_t frame);
  bool FlipFrames(Channel channel);
  // Host address of the channel's PCI-access frame, mapping the frame buffers on demand. False when the
  // board's memory layout is unknown or the frame does not lie wholly inside the mapped view.
  bool GetPCIAccessFrameAddress(Channel channel, uint8_t** address);
  bool WaitForVerticalInterrupt();

  bool WriteVidProcControl(uint32_t value);
  bool ReadVidProcControl(uint32_t* value);
  bool WriteVidProcXptControl(uint32_t value);
  bool ReadVidProcXptControl(uint32_t* value);
  bool WriteMixerCoefficient(uint32_t value);
  bool ReadMixerCoefficient(uint32_t* value);
#if RYX_LEGACY_ACQUIRE_BUILD
  bool WriteMixerCoeficient(uint32_t value);
  bool ReadMixerCoeficient(uint32_t* value);
#endif
  bool ReadRollControl(uint32_t* value);
  bool SetCh1KeyCapture(uint32_t value);
};

// How many boards open, 0-8; leaves none open.
uint16_t CountBoards();

}  // namespace legacy
