// The older generation of the board classes that the image-editor plug-ins carry: the same driver interface,
// Windows driver interface and card as the library's, on the same requests, with a shorter virtual table, a
// memory table of its own and no bit-file switching. One source set, built once per plug-in: the acquire
// module's build (RYX_LEGACY_ACQUIRE_BUILD) also prints diagnostic lines on failures and keeps two deprecated
// names of the mixer-coefficient accessors.
#pragma once

#include <array>
#include <cstdint>

namespace legacy {

enum DeviceType : uint32_t {
  kDeviceTypeDefault = 0,
  kDeviceTypeLegacy = 1,
  kDeviceTypeInterface2 = 2,
  kDeviceTypeInterface4 = 4,
  kDeviceTypeInterface8 = 8,
};

uint32_t GetDefaultDeviceType();

// The caller's block for AutoCirculate: command, channel, two values, words the operation does not read, six
// parameter bytes, the command's data block (status, frame stamp or transfer block) and, for the transfer,
// the 160-byte transfer status.
struct AutoCirculateCommand {
  uint32_t command = 0;
  uint32_t channel = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::array<uint32_t, 2> unused{};
  std::array<uint8_t, 6> params{};
  void* data = nullptr;
  void* transfer_status = nullptr;
};

class COrx2DriverInterface {
 public:
  virtual ~COrx2DriverInterface() = default;

  virtual bool Open(uint16_t board, bool showErrors, uint32_t deviceType) = 0;
  virtual bool SetShareMode(bool share) = 0;
  virtual bool Close() = 0;
  virtual bool WriteRegister(uint32_t reg, uint32_t value, uint32_t mask = 0xFFFFFFFF,
                             uint32_t shift = 0xFFFFFFFF) = 0;
  virtual bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                            uint32_t shift = 0xFFFFFFFF) = 0;
  virtual bool DmaTransfer(uint32_t engine, bool read, uint32_t frame, void* buffer, uint32_t offset,
                           uint32_t bytes, bool synchronous) = 0;
  virtual bool UnlockAllDmaBuffers() = 0;
  virtual bool UnlockDmaBuffer(void* buffer) = 0;
  virtual bool LockDmaBuffer(void* buffer, uint32_t bytes) = 0;
  virtual bool ConfigureInterrupt(bool enable, uint32_t type) = 0;
  virtual bool MapFrameBuffers() = 0;
  virtual bool UnmapFrameBuffers() = 0;
  virtual bool MapRegisters() = 0;
  virtual bool UnmapRegisters() = 0;
  virtual bool MapAuxRegion() = 0;
  virtual bool UnmapAuxRegion() = 0;
  virtual bool ConfigureSubscription(bool subscribe, uint32_t type, void** event) = 0;
  virtual bool getInterruptCount(uint32_t type, uint32_t* count) = 0;
  virtual bool WaitForInterrupt(uint32_t type, uint32_t milliseconds) = 0;
  virtual bool AutoCirculate(AutoCirculateCommand* command) = 0;
  virtual bool ReservedOperation(uint32_t, uint32_t) { return false; }
  virtual bool GetDriverVersion(uint32_t* version) = 0;
  virtual uint16_t Sleep(uint32_t) { return 0; }
  virtual bool DisplayError(const char*) { return false; }

 protected:
  uint16_t board_number_ = 0;
  bool open_ = false;
  uint32_t device_type_ = 0;
  uint32_t board_id_ = 0;
  bool show_errors_ = false;
};

}  // namespace legacy
