// The abstract driver interface: the board operations in their fixed virtual order, with no platform
// code. COrx2WinDriverInterface implements it; the card and every board class derive from that.
#pragma once

#include <array>
#include <cstdint>

// How a board is opened. The values are bits so that a mask can combine them.
enum DeviceType : uint32_t {
  kDeviceTypeDefault = 0,     // ask for GetDefaultDeviceType()
  kDeviceTypeLegacy = 1,      // device path "\\.\hdorx%ld"
  kDeviceTypeInterface2 = 2,  // interface class {3280A641-5159-4F43-B55D-E05ABB47C350}
  kDeviceTypeInterface4 = 4,  // interface class {84963F56-67FC-461C-8040-CC891B87195B}, this driver's
  kDeviceTypeInterface8 = 8,  // interface class {2BFA1669-17F7-4CF9-8E05-500B8CB81497}
};

// The device type used when the caller asks for type 0.
uint32_t GetDefaultDeviceType();

// The caller's block for AutoCirculate. `data` points to the command's data: an 80-byte
// AutoCirculateStatus (command 4), a 128-byte FrameStamp (command 5) or an AutoCirculateTransfer
// (command 8, see RyxCustomProps.h); `transfer_status` to the 160-byte AutoCirculateTransferStatus
// (command 8).
struct AutoCirculateCommand {
  uint32_t command = 0;
  uint32_t channel = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::array<uint32_t, 2> unused{};  // not read by AutoCirculate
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
  // read = board to host. offset is the byte offset within the board frame.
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
  // event: in/out event handle (a HANDLE*).
  virtual bool ConfigureSubscription(bool subscribe, uint32_t type, void** event) = 0;
  virtual bool getInterruptCount(uint32_t type, uint32_t* count) = 0;
  virtual bool WaitForInterrupt(uint32_t type, uint32_t milliseconds) = 0;
  virtual bool AutoCirculate(AutoCirculateCommand* command) = 0;
  virtual bool ReservedOperation1(uint32_t, uint32_t) = 0;
  // The DriverVersion word of virtual register 10002.
  virtual bool GetDriverVersion(uint32_t* version) = 0;
  virtual uint16_t Sleep(uint32_t) { return 0; }
  virtual bool ReservedOperation2(uint32_t, uint32_t) { return false; }
  virtual bool DisplayError(const char*) { return false; }

 protected:
  uint16_t board_number_ = 0;
  bool open_ = false;
  uint32_t device_type_ = 0;
  uint32_t board_id_ = 0;
  bool show_errors_ = false;
};
