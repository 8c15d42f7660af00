/*
 * Drives a capture board on Windows through one device handle. Open finds the device, either by a
 * numbered legacy device name or by enumerating the interface class chosen from the device type,
 * and opens it; it then reads the board ID and takes frame and memory sizes from the board tables.
 * Nearly every other method builds a property record and sends it with IOCTL_KS_PROPERTY through
 * SendRequest. Each record starts with the class GUID, a property id and a get or set flag, and is
 * laid out for a 32- or 64-bit pointer width. The object also holds mapped views of the frame
 * buffer, registers and aux region, the event handles of interrupt subscriptions and the list of
 * locked DMA buffers. Close releases all of these in order and then closes the handle, so request
 * methods need Open to have succeeded first.
 */
#include "devlib/COrx2WinDriverInterface.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "ryx/mmio.h"
#include "ryx/win32.h"

namespace {

// Title of every message box this file shows.
constexpr const char* kCaption = "COrx2WinDriverInterface";

// Copies a SetIdentifier field by field into the Win32 GUID that the SetupDi calls take. Data4
// takes exactly the first 8 bytes of data4.
GUID ToGuid(const SetIdentifier& id) {
  GUID g;
  g.Data1 = id.data1;
  g.Data2 = id.data2;
  g.Data3 = id.data3;
  std::memcpy(g.Data4, id.data4.data(), 8);
  return g;
}

// Slot order of the event handles: types 0, 11, 4, 2, 3, 5, 6, 14, 15, 7, 8, 9, 10.
int EventSlotIndex(uint32_t type) {
  // For example, type 14 gives slot 7, while types 1, 12, 13 and anything above 15 give -1, which
  // EventHandleSlot turns into nullptr.
  switch (type) {
    case 0: return 0;
    case 11: return 1;
    case 4: return 2;
    case 2: return 3;
    case 3: return 4;
    case 5: return 5;
    case 6: return 6;
    case 14: return 7;
    case 15: return 8;
    case 7: return 9;
    case 8: return 10;
    case 9: return 11;
    case 10: return 12;
    default: return -1;
  }
}

// Wait counters of types 0, 2, 3, 4, 5 and 6.
int WaitCounterIndex(uint32_t type) {
  // Index into wait_counts_, so WaitForInterrupt counts waits only for these six types. For
  // example, type 2 gives 1 and type 7 gives -1.
  switch (type) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    default: return -1;
  }
}

// Close cancels the subscriptions in this order.
constexpr uint32_t kCloseCancelOrder[] = {0, 2, 3, 11, 4, 5, 6, 14, 15, 7, 8, 9, 10};

}  // namespace

// Used by Open when it is passed kDeviceTypeDefault.
uint32_t GetDefaultDeviceType() { return kDeviceTypeInterface4; }

// Both handles start at INVALID_HANDLE_VALUE, the value that ReleaseDeviceInfo and Close-time
// checks compare against.
COrx2WinDriverInterface::COrx2WinDriverInterface()
    : device_info_(INVALID_HANDLE_VALUE), device_(INVALID_HANDLE_VALUE) {}

COrx2WinDriverInterface::~COrx2WinDriverInterface() {
  // Calls this class's Close by its qualified name, releasing the views, subscriptions, locked
  // buffers and handle of a board left open.
  if (open_) COrx2WinDriverInterface::Close();
}

RecordLayout COrx2WinDriverInterface::Layout() const {
  // The record layout follows the pointer width the ryx library reports. Only a report of 32
  // selects the 32-bit layout; every other value gives the 64-bit one.
  return ryx::user::DeclaredPointerWidth() == 32 ? RecordLayout::k32Bit : RecordLayout::k64Bit;
}

PropertyHeader COrx2WinDriverInterface::MakeHeader(uint32_t id, uint32_t flags) const {
  // Every property request starts with this header, so the class_guid_ chosen in Open decides
  // which property set the driver sees.
  return PropertyHeader{class_guid_, id, flags};
}

// The driver writes its reply into the same bytes it read, which is why the Read and Get methods
// parse buf after sending.
bool COrx2WinDriverInterface::SendRequest(std::span<uint8_t> record) { return SendRequest(record, record); }

bool COrx2WinDriverInterface::SendRequest(std::span<uint8_t> in, std::span<uint8_t> out) {
  DWORD returned = 0;
  // Success is only the ioctl's own result. The returned byte count is not checked, so callers
  // that need reply data check it with the record type's Parse.
  return DeviceIoControl(device_, IOCTL_KS_PROPERTY, in.data(), static_cast<DWORD>(in.size()), out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr) != FALSE;
}

// ---- Open and close

void COrx2WinDriverInterface::ReleaseDeviceInfo() {
  // Frees the interface-detail buffer and then the SetupDi list. A second call finds both already
  // released and does nothing.
  detail_.reset();
  if (device_info_ != INVALID_HANDLE_VALUE) {
    SetupDiDestroyDeviceInfoList(device_info_);
    device_info_ = INVALID_HANDLE_VALUE;
  }
}

bool COrx2WinDriverInterface::Open(uint16_t board, bool showErrors, uint32_t deviceType) {
  if (open_) {
    // If the same board is already open, Open returns at once and ignores showErrors and
    // deviceType. Asking for a different board closes the current one first.
    if (board == board_number_) return true;
    Close();
  }
  if (deviceType == kDeviceTypeDefault) deviceType = GetDefaultDeviceType();
  // Set before any step that can fail, so a DisplayError during this Open already follows the new
  // setting.
  show_errors_ = showErrors;

  // Picks the GUID used both to enumerate the device and in every request header.
  // kDeviceTypeLegacy leaves class_guid_ as it was, and an unknown type fails with nothing opened.
  switch (deviceType) {
    case kDeviceTypeInterface2: class_guid_ = kInterfaceClass2; break;
    case kDeviceTypeInterface4: class_guid_ = kRyxCustomPropsSet; break;
    case kDeviceTypeInterface8: class_guid_ = kInterfaceClass8; break;
    case kDeviceTypeLegacy: break;
    default: return false;  // no such way to open a board
  }

  // Without share mode the handle is exclusive, so another open of the same device fails while
  // this one is held.
  const DWORD share = share_mode_ ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0;
  HANDLE device = INVALID_HANDLE_VALUE;
  if (deviceType == kDeviceTypeLegacy) {
    char path[32];
    // Legacy boards open by a device name numbered with the board index; 32 bytes hold the prefix
    // plus any 16-bit number.
    std::snprintf(path, sizeof(path), "\\\\.\\hdorx%ld", static_cast<long>(board));
    device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
  } else {
    const GUID guid = ToGuid(class_guid_);
    // Lists the present devices that expose the interface class; board is then the zero-based
    // index among them.
    device_info_ = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (device_info_ == INVALID_HANDLE_VALUE) return false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    DWORD required = 0;
    // The first detail call only asks for the size. It must fail with ERROR_INSUFFICIENT_BUFFER
    // and report more than the fixed part of the record; otherwise there is no device path to
    // read.
    if (!SetupDiEnumDeviceInterfaces(device_info_, nullptr, &guid, board, &data) ||
        SetupDiGetDeviceInterfaceDetailA(device_info_, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) {
      ReleaseDeviceInfo();
      return false;
    }
    // Allocates a zeroed buffer of the reported size, owned by detail_ until ReleaseDeviceInfo.
    // Using nothrow turns an allocation failure into a false return instead of an exception.
    detail_.reset(new (std::nothrow) uint8_t[required]());
    if (!detail_) {
      ReleaseDeviceInfo();
      return false;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_.get());
    // The fixed part of the detail record as the declared pointer width lays it out.
    detail->cbSize = Layout() == RecordLayout::k32Bit ? 5 : 8;
    // The second call fills DevicePath into the buffer sized by the first call.
    if (!SetupDiGetDeviceInterfaceDetailA(device_info_, &data, detail, required, nullptr, nullptr)) {
      ReleaseDeviceInfo();
      return false;
    }
    device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      // Every failure after the list was created releases it, so a failed Open leaves device_info_
      // invalid and detail_ empty.
      ReleaseDeviceInfo();
      return false;
    }
  }

  // The state is set before the ID read because ReadRegister sends through device_. On failure,
  // Close depends on open_ already being true to release everything.
  device_ = device;
  board_number_ = board;
  device_type_ = deviceType;
  open_ = true;

  // Everything board-dependent keys on the ID: an open board without one would be unusable.
  uint32_t id = 0;
  if (!ReadRegister(RegBoardID, &id)) {
    Close();
    return false;
  }
  board_id_ = id;
  uint32_t standard = 0;  // a failed read counts as not 2K
  // Reads only the video-standard field of the global control register (via mask and shift). That
  // field decides whether the 2K frame geometry is used.
  ReadRegister(RegGlobalControl, &standard, kRegMaskVideoStandard, kRegShiftVideoStandard);
  InitMemoryParameters(standard == kStandard2K);
  return true;
}

// Takes effect at the next Open, which passes share_mode_ to CreateFileA; a handle already open
// keeps its sharing mode.
bool COrx2WinDriverInterface::SetShareMode(bool share) {
  share_mode_ = share;
  return true;
}

bool COrx2WinDriverInterface::Close() {
  if (!open_) return true;
  ReleaseDeviceInfo();
  UnmapFrameBuffers();
  // Cancels every subscription in kCloseCancelOrder. A type with no handle returns at once inside
  // ConfigureSubscription.
  for (uint32_t type : kCloseCancelOrder) ConfigureSubscription(false, type, EventHandleSlot(type));
  // Unlocking, unmapping and cancelling are all driver requests, so they run while device_ is
  // still open and before CloseHandle.
  UnlockAllDmaBuffers();
  UnmapRegisters();
  UnmapAuxRegion();
  CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  open_ = false;
  return true;
}

void COrx2WinDriverInterface::InitMemoryParameters(bool is2K) {
  // Every size comes from the board tables keyed by board_id_, so the board ID must have been read
  // first.
  register_space_size_ = ::GetRegisterSpaceSize(board_id_);
  memory_size_ = ::GetMemorySize(board_id_);
  channel2_offset_ = ::GetChannel2Offset(board_id_);
  // The 2K geometry applies only when the board supports it and the register reported 2K: 16
  // frames of 0x1000000 bytes, 256 MB in total.
  if (BoardSupports2K(board_id_) && is2K) {
    frame_size_ = 0x1000000;
    frame_count_ = 16;
  } else {
    frame_size_ = ::GetFrameSize(board_id_);
    frame_count_ = ::GetFrameCount(board_id_);
  }
  // The views start out cleared; one still mapped is released rather than forgotten (none is at Open).
  UnmapFrameBuffers();
  UnmapRegisters();
  UnmapAuxRegion();
  // A handle left over from a cancel that failed is ours to close; the driver keeps its own reference.
  for (void*& event : events_) {
    if (event) CloseHandle(event);
    event = nullptr;
  }
}

// ---- Registers

bool COrx2WinDriverInterface::WriteRegister(uint32_t reg, uint32_t value, uint32_t mask, uint32_t shift) {
  // Sends a set request whose mask and shift let the driver change a single bit field. The reply
  // is not parsed, so success means only that the ioctl succeeded.
  RegisterRequest r;
  r.header = MakeHeader(kPropRegister, kPropertyFlagSet);
  r.reg = reg;
  r.value = value;
  r.mask = mask;
  r.shift = shift;
  std::array<uint8_t, RegisterRequest::kSize> buf{};
  r.Build(buf, Layout());
  return SendRequest(buf);
}

// Sends a get request with mask and shift, so the value returned is the field the driver
// extracted. The reply overwrites buf and is parsed back into r.
bool COrx2WinDriverInterface::ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask, uint32_t shift) {
  RegisterRequest r;
  r.header = MakeHeader(kPropRegister, kPropertyFlagGet);
  r.reg = reg;
  r.mask = mask;
  r.shift = shift;
  std::array<uint8_t, RegisterRequest::kSize> buf{};
  r.Build(buf, Layout());
  if (!SendRequest(buf) || !RegisterRequest::Parse(buf, Layout(), &r)) {
    DisplayError("ReadRegister failed");
    return false;
  }
  // value may be null, which lets a caller just test whether the read works.
  if (value) *value = r.value;
  return true;
}

bool COrx2WinDriverInterface::GetDriverVersion(uint32_t* version) {
  // The driver version is read like any register; ConfigureSubscription tests one bit of it.
  return ReadRegister(kRegDriverVersion, version);
}

bool COrx2WinDriverInterface::WriteRelativeVideoPlaybackDelay(uint32_t value) {
  return WriteRegister(kRegRelativeVideoPlaybackDelay, value);
}

bool COrx2WinDriverInterface::WriteAudioRecordPinDelay(uint32_t value) {
  return WriteRegister(kRegAudioRecordPinDelay, value);
}

bool COrx2WinDriverInterface::WriteStrictTiming(uint32_t value) { return WriteRegister(kRegStrictTiming, value); }

// ---- DMA

bool COrx2WinDriverInterface::DmaTransfer(uint32_t engine, bool read, uint32_t frame, void* buffer, uint32_t offset,
                                          uint32_t bytes, bool synchronous) {
  DmaTransferRequest r;
  // A read uses the get flag and a write the set flag. With kDmaEngineLock, the same call locks a
  // host buffer (get) or unlocks it (set).
  r.header = MakeHeader(kPropDmaTransfer, read ? kPropertyFlagGet : kPropertyFlagSet);
  r.engine = engine;
  r.host = reinterpret_cast<uintptr_t>(buffer);
  r.frame = frame;
  r.bytes = bytes;
  r.offset = offset;
  r.synchronous = synchronous ? 1 : 0;
  // The buffer is sized for the larger 64-bit record; record covers only the length the current
  // layout needs.
  std::array<uint8_t, DmaTransferRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), DmaTransferRequest::Size(Layout()));
  // A 32-bit record cannot name a buffer above 4 GB; sending it cut short would move the wrong memory.
  bool ok = r.Build(record, Layout());
  // Sets an error code so that a caller checking GetLastError sees a parameter error rather than a
  // stale one.
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  if (ok) ok = SendRequest(record);
  if (!ok) DisplayError("DmaTransfer failed");
  return ok;
}

bool COrx2WinDriverInterface::UnlockAllDmaBuffers() {
  // Loops over a copy because UnlockDmaBuffer erases from locked_buffers_. The list is then
  // cleared even of buffers whose unlock failed.
  std::vector<void*> buffers = locked_buffers_;
  for (void* buffer : buffers) UnlockDmaBuffer(buffer);
  locked_buffers_.clear();
  return true;
}

bool COrx2WinDriverInterface::UnlockDmaBuffer(void* buffer) {
  // An unlock is a synchronous set request with zero bytes. Only a successful unlock removes the
  // buffer, and only its first entry if it was locked twice.
  bool ok = DmaTransfer(kDmaEngineLock, false, 0, buffer, 0, 0, true);
  if (ok) {
    for (auto it = locked_buffers_.begin(); it != locked_buffers_.end(); ++it) {
      if (*it == buffer) {
        locked_buffers_.erase(it);
        break;
      }
    }
  }
  return ok;
}

bool COrx2WinDriverInterface::LockDmaBuffer(void* buffer, uint32_t bytes) {
  // A lock is an asynchronous get request that carries the byte count. Locking the same buffer
  // twice records it twice.
  bool ok = DmaTransfer(kDmaEngineLock, true, 0, buffer, 0, bytes, false);
  if (ok) locked_buffers_.push_back(buffer);
  return ok;
}

// ---- Interrupts

bool COrx2WinDriverInterface::ConfigureInterrupt(bool enable, uint32_t type) {
  InterruptEnableRequest r;
  // Enabling sends the get flag and disabling sends the set flag.
  r.header = MakeHeader(kPropInterruptEnable, enable ? kPropertyFlagGet : kPropertyFlagSet);
  r.type = type;
  std::array<uint8_t, InterruptEnableRequest::kSize> buf{};
  r.Build(buf, Layout());
  if (!SendRequest(buf)) {
    DisplayError("ConfigureInterrupt failed");
    return false;
  }
  return true;
}

void** COrx2WinDriverInterface::EventHandleSlot(uint32_t type) {
  int i = EventSlotIndex(type);
  // Returns nullptr for a type without a slot; callers treat that as no subscription.
  return i < 0 ? nullptr : &events_[static_cast<size_t>(i)];
}

uint32_t COrx2WinDriverInterface::GetWaitCount(uint32_t type) const {
  int i = WaitCounterIndex(type);
  // Returns 0 for types that have no counter.
  return i < 0 ? 0 : wait_counts_[static_cast<size_t>(i)];
}

bool COrx2WinDriverInterface::ConfigureSubscription(bool subscribe, uint32_t type, void** event) {
  // *event holds the handle between calls. Subscribing while a handle is already held, or
  // cancelling when none is held, does nothing and returns true.
  if (!event) return false;
  if (subscribe && *event) return true;
  if (!subscribe && !*event) return true;

  uint32_t version = 0;
  // If the version read fails, version stays 0, so the request uses kPropSubscribe with the
  // holder's address.
  GetDriverVersion(&version);
  const bool byHandle = (version & kDriverVersionSubscribeByHandle) != 0;

  HANDLE handle = *event;
  if (subscribe) {
    // An auto-reset event that starts unsignalled, so each signal releases a single wait.
    handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!handle) {
      DisplayError("ConfigureSubscription failed");
      return false;
    }
  }
  // Id 4 passes the address of a variable that holds the handle; the driver reads it during the request.
  HANDLE holder = handle;

  SubscriptionRequest r;
  r.header = MakeHeader(byHandle ? kPropSubscribeByHandle : kPropSubscribe,
                        subscribe ? kPropertyFlagGet : kPropertyFlagSet);
  // When byHandle is set the handle value itself is sent; otherwise the address of holder is sent.
  r.reference = byHandle ? static_cast<uint64_t>(reinterpret_cast<intptr_t>(handle))
                         : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&holder));
  r.type = type;
  // 40 bytes hold the larger layout; record is trimmed to the length of the current one.
  std::array<uint8_t, 40> buf{};
  std::span<uint8_t> record(buf.data(), SubscriptionRequest::Size(Layout()));
  bool ok = r.Build(record, Layout());
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  if (ok) ok = SendRequest(record);

  if (subscribe) {
    if (!ok) {
      // A failed subscribe closes the new event and leaves the slot empty, so no handle is left
      // behind.
      CloseHandle(handle);
      *event = nullptr;
      DisplayError("ConfigureSubscription failed");
      return false;
    }
    *event = handle;
    return true;
  }
  if (!ok) {
    DisplayError("ConfigureSubscription failed");
    return false;
  }
  // Only a cancel the driver accepted closes the handle. After a failed cancel the handle stays in
  // its slot, and InitMemoryParameters closes it at the next Open.
  CloseHandle(*event);
  *event = nullptr;
  return true;
}

bool COrx2WinDriverInterface::getInterruptCount(uint32_t type, uint32_t* count) {
  // Reuses the subscription record as a query. type carries kIntCountQuery and count carries the
  // interrupt type asked about; the driver returns the count in that same field.
  SubscriptionRequest r;
  r.header = MakeHeader(kPropSubscribe, kPropertyFlagGet);
  r.type = kIntCountQuery;
  r.count = type;
  std::array<uint8_t, 40> buf{};
  std::span<uint8_t> record(buf.data(), SubscriptionRequest::Size(Layout()));
  r.Build(record, Layout());
  if (!SendRequest(record) || !SubscriptionRequest::Parse(record, Layout(), &r)) {
    DisplayError("getInterruptCount() failed");
    return false;
  }
  if (count) *count = r.count;
  return true;
}

bool COrx2WinDriverInterface::WaitForInterrupt(uint32_t type, uint32_t milliseconds) {
  void** slot = EventHandleSlot(type);
  // With no subscription, the call still sleeps for the full timeout and then reports that no
  // interrupt came.
  if (!slot || !*slot) {
    ::Sleep(milliseconds);
    return false;
  }
  // Any result other than signalled, such as a timeout, failure or abandoned wait, returns false
  // and is not counted.
  if (WaitForSingleObject(*slot, milliseconds) != WAIT_OBJECT_0) return false;
  int i = WaitCounterIndex(type);
  if (i >= 0) ++wait_counts_[static_cast<size_t>(i)];
  return true;
}

// ---- Board windows

bool COrx2WinDriverInterface::MapRegion(uint8_t region, uint64_t* address, uint32_t* size) {
  MemoryMapRequest r;
  r.header = MakeHeader(kPropMapMemory, kPropertyFlagGet);
  r.region = region;
  std::array<uint8_t, MemoryMapRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), MemoryMapRequest::Size(Layout()));
  r.Build(record, Layout());
  // A zero address counts as failure even if the request succeeded. address and size are written
  // only on success.
  if (!SendRequest(record) || !MemoryMapRequest::Parse(record, Layout(), &r) || r.address == 0) return false;
  *address = r.address;
  *size = r.size;
  return true;
}

bool COrx2WinDriverInterface::UnmapRegion(uint8_t region, const void* address) {
  MemoryMapRequest r;
  // The set flag together with the view's address asks the driver to release that view. Build
  // fails when the address does not fit the 32-bit record.
  r.header = MakeHeader(kPropMapMemory, kPropertyFlagSet);
  r.address = reinterpret_cast<uintptr_t>(address);
  r.region = region;
  std::array<uint8_t, MemoryMapRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), MemoryMapRequest::Size(Layout()));
  if (!r.Build(record, Layout())) return false;
  return SendRequest(record);
}

bool COrx2WinDriverInterface::MapFrameBuffers() {
  // A second map would leak the first view; the existing one serves.
  if (frame_buffer_) return true;
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionFrameBuffer, &address, &size)) {
    DisplayError("MapFrameBuffers failed");
    return false;
  }
  uint32_t id = board_id_;
  // The ID is read again from the board; if that read fails, the value stored at Open is used.
  ReadRegister(RegBoardID, &id);
  auto* view = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  frame_buffer_ = channel1_ = channel2_ = view;
  frame_view_size_ = size;
  // On boards with separate channel windows, channel 2 starts channel2_offset_ bytes into the
  // view; on other boards both channel pointers stay at the view base.
  if (BoardHasSeparateChannelWindows(id)) channel2_ = view + channel2_offset_;
  return true;
}

bool COrx2WinDriverInterface::UnmapFrameBuffers() {
  if (!frame_buffer_) return true;
  // On the separate-window boards the channel-1 address is the view too.
  bool ok = UnmapRegion(kRegionFrameBuffer, frame_buffer_);
  // The pointers are cleared even when the unmap fails, so the old view is never handed out again.
  frame_buffer_ = channel1_ = channel2_ = nullptr;
  frame_view_size_ = 0;
  if (!ok) DisplayError("UnmapFrameBuffers failed");
  return ok;
}

bool COrx2WinDriverInterface::MapRegisters() {
  if (registers_) return true;
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionRegisters, &address, &size)) return false;
  // The register view is treated as 32-bit words, so index reg addresses byte 4*reg.
  registers_ = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address));
  register_view_size_ = size;
  return true;
}

bool COrx2WinDriverInterface::UnmapRegisters() {
  if (!registers_) return true;
  bool ok = UnmapRegion(kRegionRegisters, const_cast<uint32_t*>(registers_));
  registers_ = nullptr;
  register_view_size_ = 0;
  return ok;
}

bool COrx2WinDriverInterface::MapAuxRegion() {
  if (aux_) return true;
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionAux, &address, &size)) return false;
  aux_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  aux_view_size_ = size;
  return true;
}

bool COrx2WinDriverInterface::UnmapAuxRegion() {
  if (!aux_) return true;
  bool ok = UnmapRegion(kRegionAux, aux_);
  aux_ = nullptr;
  aux_view_size_ = 0;
  return ok;
}

bool COrx2WinDriverInterface::IsInFrameBufferView(const void* address, size_t length) const {
  if (!frame_buffer_) return false;
  auto p = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(frame_buffer_);
  // Checks that [address, address+length) lies inside the view, using subtractions so no sum can
  // overflow. For example, with a 0x100-byte view, address base+0xF0 and length 0x20 fails, since
  // only 0x10 bytes remain.
  return p >= base && p - base <= frame_view_size_ && length <= frame_view_size_ - (p - base);
}

bool COrx2WinDriverInterface::GetFrameBufferAddress(uint16_t channel, uint32_t frame, uint8_t** address) {
  // Maps the frame buffer on first use. Separate-window boards ignore frame and return the
  // channel's window; other boards ignore channel and step frame_size_ per frame.
  if (!address || !MapFrameBuffers()) return false;
  uint8_t* p;
  if (BoardHasSeparateChannelWindows(board_id_)) {
    p = channel == 1 ? channel1_ : channel2_;
  } else {
    // For example, frame 3 with 0x1000000-byte frames gives offset 0x3000000; the mask rounds any
    // product down to a multiple of 4.
    uint64_t offset = (static_cast<uint64_t>(frame_size_) * frame) & ~uint64_t{3};
    if (offset > frame_view_size_) return false;
    p = frame_buffer_ + offset;
  }
  // The whole frame must fit inside the view, so a frame index past the mapped frames fails.
  if (!IsInFrameBufferView(p, frame_size_)) return false;
  *address = p;
  return true;
}

bool COrx2WinDriverInterface::GetMappedRegisterAddress(uint32_t reg, volatile uint32_t** address) {
  if (!address || !MapRegisters()) return false;
  // Register reg occupies bytes 4*reg to 4*reg+3, so for example reg 10 needs a view of at least
  // 44 bytes. The 64-bit product cannot overflow.
  if (static_cast<uint64_t>(reg) * 4 + 4 > register_view_size_) return false;
  *address = registers_ + reg;
  return true;
}

bool COrx2WinDriverInterface::ReadMappedRegister(uint32_t reg, uint32_t* value) {
  volatile uint32_t* p = nullptr;
  if (!value || !GetMappedRegisterAddress(reg, &p)) return false;
  *value = ryx::RegRead32(p);
  return true;
}

bool COrx2WinDriverInterface::WriteMappedRegister(uint32_t reg, uint32_t value) {
  volatile uint32_t* p = nullptr;
  if (!GetMappedRegisterAddress(reg, &p)) return false;
  ryx::RegWrite32(p, value);
  return true;
}

// ---- AutoCirculate

bool COrx2WinDriverInterface::AutoCirculate(AutoCirculateCommand* c) {
  if (!c) return false;
  // Commands above kAutoCircReserved10 are accepted and ignored: they return true without sending
  // any request.
  if (c->command > kAutoCircReserved10) return true;

  switch (c->command) {
    case kAutoCircGetStatus: {
      // Status and frame-stamp commands are get requests, and their reply is copied back into
      // c->data, which must be large enough to hold it.
      if (!c->data) return false;
      AutoCirculateStatusRequest r;
      r.header = MakeHeader(kPropAutoCirculateStatus, kPropertyFlagGet);
      r.channel = c->channel;
      std::array<uint8_t, AutoCirculateStatusRequest::kSize> buf{};
      r.Build(buf, Layout());
      if (!SendRequest(buf) || !AutoCirculateStatusRequest::Parse(buf, Layout(), &r)) return false;
      std::memcpy(c->data, r.status.data(), r.status.size());
      return true;
    }
    case kAutoCircGetFrameStamp: {
      if (!c->data) return false;
      FrameStampRequest r;
      r.header = MakeHeader(kPropAutoCirculateFrameStamp, kPropertyFlagGet);
      r.channel = c->channel;
      r.frame = c->value1;
      // The caller's stamp bytes go out with the request and are replaced by the driver's reply.
      std::memcpy(r.stamp.data(), c->data, r.stamp.size());
      std::array<uint8_t, FrameStampRequest::kSize> buf{};
      r.Build(buf, Layout());
      if (!SendRequest(buf) || !FrameStampRequest::Parse(buf, Layout(), &r)) return false;
      std::memcpy(c->data, r.stamp.data(), r.stamp.size());
      return true;
    }
    case kAutoCircTransfer:
      return TransferAutoCirculate(c);
    default:
      break;
  }

  // All remaining commands share one control record. Only the fields each command uses are copied
  // from c.
  AutoCirculateControlRequest r;
  r.header = MakeHeader(kPropAutoCirculateControl, kPropertyFlagSet);
  r.command = c->command;
  r.channel = c->channel;
  switch (c->command) {
    case kAutoCircInit:
      r.value1 = c->value1;
      r.value2 = c->value2;
      std::copy(c->params.begin(), c->params.end(), r.params.begin());
      break;
    case kAutoCircPause:
      r.params[0] = c->params[0];
      break;
    case kAutoCircExtend:
      r.value1 = c->value1;
      break;
    case kAutoCircReserved10:
      r.value1 = c->value1;
      r.value2 = c->value2;
      break;
    default:
      break;
  }
  std::array<uint8_t, AutoCirculateControlRequest::kSize> buf{};
  r.Build(buf, Layout());
  return SendRequest(buf);
}

bool COrx2WinDriverInterface::TransferAutoCirculate(AutoCirculateCommand* c) {
  // c->data must point to an AutoCirculateTransfer block, and transfer_status to the status bytes
  // that are sent and then overwritten by the reply.
  if (!c->data || !c->transfer_status) return false;
  const auto& block = *static_cast<const AutoCirculateTransfer*>(c->data);
  // Size and address must be multiples of 4 only when there is audio; a 4002-byte audio buffer,
  // for example, is refused.
  if (block.audio_size != 0) {
    if (block.audio_size % 4 != 0) {
      DisplayError("TransferAutoCirculate failed - audio buffer size not mod 4");
      return false;
    }
    if (block.audio_buffer % 4 != 0) {
      DisplayError("TransferAutoCirculate failed - audio buffer address not mod 4");
      return false;
    }
  }
  TransferAutoCirculateRequest r;
  r.header = MakeHeader(kPropTransferAutoCirculate, kPropertyFlagGet);
  r.block = block;
  // 336 bytes hold the larger request layout. out starts as a copy of the caller's status, so the
  // driver receives it and then overwrites it.
  std::array<uint8_t, 336> in{};
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  std::memcpy(out.data(), c->transfer_status, out.size());
  bool ok = r.Build(std::span<uint8_t>(in.data(), TransferAutoCirculateRequest::Size(Layout())), Layout());
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);  // a buffer the 32-bit record cannot name
  if (ok) ok = SendRequest(in, out);
  if (ok) {
    std::memcpy(c->transfer_status, out.data(), out.size());
    return true;
  }
  // Unlike DisplayError, this shows the system text for the last error, both in a message box and
  // on stdout. FormatMessageA allocates that text, and LocalFree releases it.
  if (show_errors_) {
    const DWORD error = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                   nullptr);
    MessageBoxA(nullptr, text ? text : "", kCaption, MB_ICONERROR);
    std::printf("DmaTransfer failed: %s\n", text ? text : "");
    if (text) LocalFree(text);
  }
  return false;
}

// ---- Bit files

bool COrx2WinDriverInterface::DriverGetBitFileInformation(BitFileInfo* info) {
  std::array<uint8_t, BitFileInfoRequest::kSize> buf{};
  // A get request needs only the header, built into the zeroed buffer; the reply is then parsed
  // from the same bytes.
  MakeHeader(kPropBitFileInformation, kPropertyFlagGet).Build(buf);
  BitFileInfoRequest r;
  if (!SendRequest(buf) || !BitFileInfoRequest::Parse(buf, Layout(), &r)) {
    DisplayError("DriverGetBitFileInformation failed");
    return false;
  }
  // info may be null.
  if (info) *info = r.info;
  return true;
}

bool COrx2WinDriverInterface::DriverSetBitFileInformation(const BitFileInfo& info) {
  BitFileInfoRequest r;
  r.header = MakeHeader(kPropBitFileInformation, kPropertyFlagSet);
  r.info = info;
  std::array<uint8_t, BitFileInfoRequest::kSize> buf{};
  r.Build(buf, Layout());
  if (!SendRequest(buf)) {
    DisplayError("DriverSetBitFileInformation failed");
    return false;
  }
  return true;
}

bool COrx2WinDriverInterface::SwitchBitfile(uint32_t boardId, uint32_t bitfileType) {
  // Saves every register the board table counts and disables all kNumInterruptTypes interrupts. It
  // then writes the bitfile type to switch designs and writes the saved values back. The result is
  // that of the switch write alone; failed restore writes are ignored.
  if (bitfileType == kBitfileNone) return true;
  const uint32_t n = GetRegisterCount(boardId);
  std::vector<uint32_t> saved;
  std::vector<bool> read;
  // The vectors are sized inside a try, so running out of memory fails with a message before
  // anything on the board changes.
  try {
    saved.assign(n, 0);
    read.assign(n, false);
  } catch (const std::bad_alloc&) {
    DisplayError("COrx2WinDriverInterface::SwitchBitfile() failed to download new bitfile: out of memory.");
    return false;
  }
  for (uint32_t reg = 0; reg < n; ++reg) read[reg] = ReadRegister(reg, &saved[reg]);
  for (uint32_t type = 0; type < kNumInterruptTypes; ++type) ConfigureInterrupt(false, type);
  const bool result = WriteRegister(kRegSwitchBitfile, bitfileType);
  // Restoring also re-enables the interrupts cleared above. A register whose read failed keeps what the
  // new design put there rather than a value never read.
  for (uint32_t reg = 0; reg < n; ++reg) {
    // The flash programming and DMA control registers are never written back.
    if (reg == RegFlashProgramReg || reg == RegDMAControl || !read[reg]) continue;
    WriteRegister(reg, saved[reg]);
  }
  return result;
}

// ---- Plain services

uint16_t COrx2WinDriverInterface::Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
  // Returns the requested time truncated to 16 bits, not a measured time.
  return static_cast<uint16_t>(milliseconds);
}

bool COrx2WinDriverInterface::DisplayError(const char* text) {
  // Returns whether a message box was shown; with show_errors_ off, the message is dropped.
  if (!show_errors_) return false;
  MessageBoxA(nullptr, text, kCaption, MB_ICONERROR);
  return true;
}
