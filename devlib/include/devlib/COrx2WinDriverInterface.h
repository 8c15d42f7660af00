// The driver interface on this platform: finds and opens a board's device, sends every operation as
// RyxCustomProps requests, and keeps the board windows mapped into the process, the interrupt
// subscriptions and the locked DMA buffers until Close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "devlib/COrx2DriverInterface.h"
#include "devlib/RyxCustomProps.h"

class COrx2WinDriverInterface : public COrx2DriverInterface {
 public:
  COrx2WinDriverInterface();
  // Closes the board if still open, so nothing outlives the object.
  ~COrx2WinDriverInterface() override;
  COrx2WinDriverInterface(const COrx2WinDriverInterface&) = delete;
  COrx2WinDriverInterface& operator=(const COrx2WinDriverInterface&) = delete;

  bool Open(uint16_t board, bool showErrors, uint32_t deviceType) override;
  bool SetShareMode(bool share) override;
  bool Close() override;
  bool WriteRegister(uint32_t reg, uint32_t value, uint32_t mask = 0xFFFFFFFF,
                     uint32_t shift = 0xFFFFFFFF) override;
  bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                    uint32_t shift = 0xFFFFFFFF) override;
  bool DmaTransfer(uint32_t engine, bool read, uint32_t frame, void* buffer, uint32_t offset, uint32_t bytes,
                   bool synchronous) override;
  bool UnlockAllDmaBuffers() override;
  bool UnlockDmaBuffer(void* buffer) override;
  bool LockDmaBuffer(void* buffer, uint32_t bytes) override;
  bool ConfigureInterrupt(bool enable, uint32_t type) override;
  bool MapFrameBuffers() override;
  bool UnmapFrameBuffers() override;
  bool MapRegisters() override;
  bool UnmapRegisters() override;
  bool MapAuxRegion() override;
  bool UnmapAuxRegion() override;
  bool ConfigureSubscription(bool subscribe, uint32_t type, void** event) override;
  bool getInterruptCount(uint32_t type, uint32_t* count) override;
  bool WaitForInterrupt(uint32_t type, uint32_t milliseconds) override;
  bool AutoCirculate(AutoCirculateCommand* command) override;
  bool ReservedOperation1(uint32_t, uint32_t) override { return false; }
  bool GetDriverVersion(uint32_t* version) override;
  uint16_t Sleep(uint32_t milliseconds) override;
  bool ReservedOperation2(uint32_t, uint32_t) override { return false; }
  bool DisplayError(const char* text) override;

  bool WriteRelativeVideoPlaybackDelay(uint32_t value);
  bool WriteAudioRecordPinDelay(uint32_t value);
  bool WriteStrictTiming(uint32_t value);
  bool DriverGetBitFileInformation(BitFileInfo* info);
  bool DriverSetBitFileInformation(const BitFileInfo& info);
  bool SwitchBitfile(uint32_t boardId, uint32_t bitfileType);
  void InitMemoryParameters(bool is2K);

  // The event-handle slot of an interrupt type (types 0, 2-11, 14, 15); nullptr for types without one.
  // Pass it to ConfigureSubscription so that WaitForInterrupt waits on the subscribed event.
  void** EventHandleSlot(uint32_t type);
  // How often WaitForInterrupt saw the event of type 0, 2, 3, 4, 5 or 6; 0 for other types.
  uint32_t GetWaitCount(uint32_t type) const;

  // ---- Board windows, for the board classes. Each maps its window on first use and checks every
  // address it hands out against the size of the view the driver returned.

  // Host address of a channel's frame: on the separate-window boards the channel's window (the frame
  // number does not move it), else frame-buffer view + frame size x frame. False when the window cannot
  // be mapped or the frame does not lie wholly inside the view.
  bool GetFrameBufferAddress(uint16_t channel, uint32_t frame, uint8_t** address);
  // True when [address, address + length) lies inside the mapped frame-buffer view.
  bool IsInFrameBufferView(const void* address, size_t length) const;
  // Register access through the mapped register view (RegRead32 / RegWrite32), for the paths that
  // must not go through a request (the FPGA programming port). False past the end of the view.
  bool GetMappedRegisterAddress(uint32_t reg, volatile uint32_t** address);
  bool ReadMappedRegister(uint32_t reg, uint32_t* value);
  bool WriteMappedRegister(uint32_t reg, uint32_t value);

  // Memory parameters of the open board (InitMemoryParameters; the card changes the frame layout).
  uint8_t* FrameBufferBase() const { return frame_buffer_; }
  uint32_t FrameBufferViewSize() const { return frame_view_size_; }
  uint32_t RegisterSpaceSize() const { return register_space_size_; }
  uint32_t MemorySize() const { return memory_size_; }
  uint32_t Channel2Offset() const { return channel2_offset_; }
  uint32_t FrameCount() const { return frame_count_; }
  uint32_t FrameSize() const { return frame_size_; }
  size_t LockedBufferCount() const { return locked_buffers_.size(); }

 protected:
  static constexpr size_t kEventSlotCount = 13;
  static constexpr size_t kWaitCounterCount = 6;

  // One request: the record is both the input and the output buffer.
  bool SendRequest(std::span<uint8_t> record);
  bool SendRequest(std::span<uint8_t> in, std::span<uint8_t> out);
  PropertyHeader MakeHeader(uint32_t id, uint32_t flags) const;
  RecordLayout Layout() const;
  bool MapRegion(uint8_t region, uint64_t* address, uint32_t* size);
  bool UnmapRegion(uint8_t region, const void* address);
  void ReleaseDeviceInfo();
  bool TransferAutoCirculate(AutoCirculateCommand* command);

  std::array<void*, kEventSlotCount> events_{};
  std::array<uint32_t, kWaitCounterCount> wait_counts_{};

  uint8_t* frame_buffer_ = nullptr;
  uint8_t* channel1_ = nullptr;
  uint8_t* channel2_ = nullptr;
  volatile uint32_t* registers_ = nullptr;
  uint8_t* aux_ = nullptr;
  uint32_t frame_view_size_ = 0;
  uint32_t register_view_size_ = 0;
  uint32_t aux_view_size_ = 0;

  uint32_t register_space_size_ = 0;
  uint32_t memory_size_ = 0;
  uint32_t channel2_offset_ = 0;
  uint32_t frame_count_ = 0;
  uint32_t frame_size_ = 0;

  std::unique_ptr<uint8_t[]> detail_;
  void* device_info_;  // HDEVINFO; INVALID_HANDLE_VALUE when none
  void* device_;       // HANDLE; INVALID_HANDLE_VALUE when closed
  bool share_mode_ = true;
  SetIdentifier class_guid_ = kRyxCustomPropsSet;
  std::vector<void*> locked_buffers_;
};
