// The older Windows driver interface: requests of the board-control property set, the board windows mapped
// into the process, the interrupt subscriptions and the locked DMA buffers, released by Close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "devlib/RyxCustomProps.h"
#include "legacy/COrx2DriverInterface.h"

namespace legacy {

// Memory parameters by board ID, as this generation knows them; IDs it does not know give zeros.
struct MemoryParameters {
  uint32_t register_words = 0;  // register space in 32-bit words
  uint32_t memory_size = 0;
  uint32_t channel2_offset = 0;
  uint32_t frame_size = 0;
  uint32_t frame_count = 0;
};
MemoryParameters GetMemoryParameters(uint32_t boardId);
bool HasSeparateChannelWindows(uint32_t boardId);

class COrx2WinDriverInterface : public COrx2DriverInterface {
 public:
  COrx2WinDriverInterface();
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
  bool GetDriverVersion(uint32_t* version) override;
  uint16_t Sleep(uint32_t milliseconds) override;
  bool DisplayError(const char* text) override;

  // The event-handle slot of an interrupt type; nullptr for types without one.
  void** EventHandleSlot(uint32_t type);
  const MemoryParameters& Memory() const { return memory_; }
  // True when [address, address + length) lies inside the mapped frame-buffer view.
  bool IsInFrameBufferView(const void* address, size_t length) const;

 protected:
  static constexpr size_t kEventSlotCount = 13;

  bool SendRequest(std::span<uint8_t> record);
  bool SendRequest(std::span<uint8_t> in, std::span<uint8_t> out);
  PropertyHeader MakeHeader(uint32_t id, uint32_t flags) const;
  RecordLayout Layout() const;
  bool MapRegion(uint8_t region, uint64_t* address, uint32_t* size);
  bool UnmapRegion(uint8_t region, const void* address);
  void ReleaseDeviceInfo();
  bool TransferAutoCirculate(AutoCirculateCommand* command);

  std::array<void*, kEventSlotCount> events_{};
  std::array<uint32_t, 6> wait_counts_{};
  uint8_t* frame_buffer_ = nullptr;
  uint8_t* channel1_ = nullptr;
  uint8_t* channel2_ = nullptr;
  volatile uint32_t* registers_ = nullptr;
  uint8_t* aux_ = nullptr;
  uint32_t frame_view_size_ = 0;
  MemoryParameters memory_;
  std::unique_ptr<uint8_t[]> detail_;
  void* device_info_;
  void* device_;
  bool share_mode_ = true;
  SetIdentifier class_guid_ = kRyxCustomPropsSet;
  std::vector<void*> locked_buffers_;
};

}  // namespace legacy
