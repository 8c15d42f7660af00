/*
 * Wraps one board's kernel-streaming driver. Open finds the device either through its
 * device-interface class or through a fixed legacy device name, opens a handle and reads the board
 * ID, and that ID alone picks the memory layout from a fixed table. Register, DMA, interrupt,
 * mapping and AutoCirculate calls each build a property record for the class GUID chosen at open,
 * sized for the declared 32- or 64-bit layout, and send it through IOCTL_KS_PROPERTY. Mapped
 * windows, locked DMA buffers and subscribed events are kept in members, so Close can release them
 * in a fixed order before it closes the handle. Failures go through DisplayError, which shows a
 * message box only when errors were asked for at open.
 */
#include "legacy/COrx2WinDriverInterface.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "devlib/Registers.h"
#include "ryx/win32.h"

namespace legacy {
namespace {

constexpr const char* kCaption = "COrx2WinDriverInterface";
// One mebibyte, the unit of the sizes in the layout table.
constexpr uint32_t kMB = 1 << 20;

#if RYX_LEGACY_ACQUIRE_BUILD
// A compile-time constant, so in other builds the diagnostic printf branches drop out entirely.
constexpr bool kDiagnostics = true;
#else
constexpr bool kDiagnostics = false;
#endif

// The system's text for the last error, as the acquire build prints it.
std::string LastErrorText() {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text with LocalAlloc, so it is
  // freed with LocalFree. A null pointer, when there is no message, becomes an empty string.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                 nullptr);
  std::string s = text ? text : "";
  if (text) LocalFree(text);
  return s;
}

// One board ID with its memory layout, and whether channel 2 gets its own place inside the frame
// buffer view.
struct MemoryRow {
  uint32_t id;
  MemoryParameters memory;
  bool separate;
};

constexpr MemoryParameters kSdMemory{4096, 128 * kMB, 8 * kMB, 2 * kMB, 64};
constexpr MemoryParameters kHdMemory{8192, 256 * kMB, 32 * kMB, 8 * kMB, 32};

// This generation's memory layouts; board 0x10196500 came later and is not here.
constexpr MemoryRow kMemoryTable[] = {
    {0x00000000, {1024, 64 * kMB, 32 * kMB, 8 * kMB, 8}, true},
    {0x10111900, kSdMemory, false},
    {0x10114400, kSdMemory, true},
    {0x10128600, kSdMemory, true},
    {0x10133700, kSdMemory, false},
    {0x10152100, kSdMemory, false},
    {0x10183400, kSdMemory, false},
    {0x10113800, kHdMemory, true},
    {0x10113801, kHdMemory, true},
    {0x10120900, kHdMemory, false},
    {0x10120901, kHdMemory, false},
    {0x10133900, kHdMemory, false},
    {0x10133901, kHdMemory, false},
    {0x10148300, kHdMemory, false},
    {0x10156100, kHdMemory, false},
    {0x10160100, kHdMemory, true},
    {0x10160200, kHdMemory, true},
    {0x10182800, kHdMemory, false},
    {0x10184500, kHdMemory, false},
    {0x10174700, {8192, 128 * kMB, 32 * kMB, 8 * kMB, 16}, false},
};

// A linear search that returns the first matching row. An unlisted ID gives nullptr, and the
// callers then fall back to default parameters or to false.
const MemoryRow* FindRow(uint32_t id) {
  for (const MemoryRow& r : kMemoryTable) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Copies the set identifier field by field into the Win32 GUID that SetupDi needs; Data4 takes all
// 8 bytes.
GUID ToGuid(const SetIdentifier& id) {
  GUID g;
  g.Data1 = id.data1;
  g.Data2 = id.data2;
  g.Data3 = id.data3;
  std::memcpy(g.Data4, id.data4.data(), 8);
  return g;
}

// Event slots in the order of types 0, 11, 4, 2, 3, 5, 6, 14, 15, 7, 8, 9, 10.
int EventSlotIndex(uint32_t type) {
  // Maps an interrupt type to its index in events_. Types 1, 12, 13 and anything from 16 up have
  // no slot and give -1; for example type 11 gives slot 1 and type 4 gives slot 2.
  constexpr int kSlots[16] = {0, -1, 3, 4, 2, 5, 6, 9, 10, 11, 12, 1, -1, -1, 7, 8};
  return type < 16 ? kSlots[type] : -1;
}

// Only types 0 and 2 to 6 have wait counters. Other types can still be waited on, but their waits
// are not counted.
int WaitCounterIndex(uint32_t type) {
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

// The order in which Close cancels subscriptions. Every type listed here has an event slot.
constexpr uint32_t kCloseCancelOrder[] = {0, 2, 3, 11, 4, 5, 6, 14, 15, 7, 8, 9, 10};
// The request of a transfer in this generation: shorter than the driver's minimum for it.
constexpr size_t kTransferRequestSize = 320;

}  // namespace

// An unknown ID gives a default-constructed MemoryParameters.
MemoryParameters GetMemoryParameters(uint32_t boardId) {
  const MemoryRow* r = FindRow(boardId);
  return r ? r->memory : MemoryParameters{};
}

// Gives false both for unlisted boards and for boards whose row says the channels share one
// window.
bool HasSeparateChannelWindows(uint32_t boardId) {
  const MemoryRow* r = FindRow(boardId);
  return r && r->separate;
}

uint32_t GetDefaultDeviceType() { return kDeviceTypeInterface4; }

// Both handles start out invalid, so that ReleaseDeviceInfo and Close can tell nothing was
// acquired.
COrx2WinDriverInterface::COrx2WinDriverInterface()
    : device_info_(INVALID_HANDLE_VALUE), device_(INVALID_HANDLE_VALUE) {}

// The qualified name binds this call to this class's own Close.
COrx2WinDriverInterface::~COrx2WinDriverInterface() {
  if (open_) COrx2WinDriverInterface::Close();
}

RecordLayout COrx2WinDriverInterface::Layout() const {
  // A declared pointer width of 32 selects the 32-bit record layout, and any other width selects
  // the 64-bit one. Every Build and Parse in this class uses the result.
  return ryx::user::DeclaredPointerWidth() == 32 ? RecordLayout::k32Bit : RecordLayout::k64Bit;
}

PropertyHeader COrx2WinDriverInterface::MakeHeader(uint32_t id, uint32_t flags) const {
  return PropertyHeader{class_guid_, id, flags};
}

// The same buffer serves as input and output, so the driver's reply overwrites the request in
// place, and the Parse calls then read it from there.
bool COrx2WinDriverInterface::SendRequest(std::span<uint8_t> record) { return SendRequest(record, record); }

bool COrx2WinDriverInterface::SendRequest(std::span<uint8_t> in, std::span<uint8_t> out) {
  DWORD returned = 0;
  // Returns false when the call fails, leaving the reason in GetLastError; the returned byte count
  // is ignored.
  return DeviceIoControl(device_, IOCTL_KS_PROPERTY, in.data(), static_cast<DWORD>(in.size()), out.data(),
                         static_cast<DWORD>(out.size()), &returned, nullptr) != FALSE;
}

// ---- open and close

void COrx2WinDriverInterface::ReleaseDeviceInfo() {
  // The detail buffer belongs with the info list, so both are released together. Once both are
  // gone, further calls do nothing.
  detail_.reset();
  if (device_info_ != INVALID_HANDLE_VALUE) {
    SetupDiDestroyDeviceInfoList(device_info_);
    device_info_ = INVALID_HANDLE_VALUE;
  }
}

bool COrx2WinDriverInterface::Open(uint16_t board, bool showErrors, uint32_t deviceType) {
  // Reopening the same board returns true and keeps show_errors_ and the device type from the
  // first open. Asking for a different board closes the current one first.
  if (open_) {
    if (board == board_number_) return true;
    Close();
  }
  if (deviceType == kDeviceTypeDefault) deviceType = GetDefaultDeviceType();
  show_errors_ = showErrors;
  switch (deviceType) {
    case kDeviceTypeInterface2: class_guid_ = kInterfaceClass2; break;
    case kDeviceTypeInterface4: class_guid_ = kRyxCustomPropsSet; break;
    case kDeviceTypeInterface8: class_guid_ = kInterfaceClass8; break;
    case kDeviceTypeLegacy: break;
    default: return false;
  }
  // The share mode set by SetShareMode only affects this CreateFileA, so it must be set before
  // Open.
  const DWORD share = share_mode_ ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0;
  HANDLE device = INVALID_HANDLE_VALUE;
  if (deviceType == kDeviceTypeLegacy) {
    char path[32];
    // Builds the device name from the board number; 32 characters hold the prefix plus any uint16
    // value.
    std::snprintf(path, sizeof(path), "\\\\.\\hdorx%ld", static_cast<long>(board));
    device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
  } else {
    const GUID guid = ToGuid(class_guid_);
    // Lists only present devices that expose the interface. The board number is used below as the
    // index into that list.
    device_info_ = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (device_info_ == INVALID_HANDLE_VALUE) return false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    DWORD required = 0;
    // The first detail call passes no buffer and only asks for the size. It must fail with
    // ERROR_INSUFFICIENT_BUFFER and report a size that reaches past the DevicePath offset. Any
    // other outcome aborts and releases the list: no interface at that index, an unexpected
    // success, another error, or no room for a path.
    if (!SetupDiEnumDeviceInterfaces(device_info_, nullptr, &guid, board, &data) ||
        SetupDiGetDeviceInterfaceDetailA(device_info_, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) {
      ReleaseDeviceInfo();
      return false;
    }
    // The nothrow new gives a zero-filled buffer, and an allocation failure returns false instead
    // of throwing.
    detail_.reset(new (std::nothrow) uint8_t[required]());
    if (!detail_) {
      ReleaseDeviceInfo();
      return false;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_.get());
    // cbSize must be the fixed structure size for the bitness of the setup API, not the buffer
    // size: 5 for 32-bit (packed) and 8 for 64-bit.
    detail->cbSize = Layout() == RecordLayout::k32Bit ? 5 : 8;
    if (!SetupDiGetDeviceInterfaceDetailA(device_info_, &data, detail, required, nullptr, nullptr)) {
      ReleaseDeviceInfo();
      return false;
    }
    device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      ReleaseDeviceInfo();
      return false;
    }
  }
  // The state is stored before ReadRegister because that call sends through device_. If the read
  // fails, Close undoes all of it.
  device_ = device;
  board_number_ = board;
  device_type_ = deviceType;
  open_ = true;
  // No video standard read and no 2K layout in this generation: the ID alone picks the memory layout.
  uint32_t id = 0;
  if (!ReadRegister(RegBoardID, &id)) {
    Close();
    return false;
  }
  board_id_ = id;
  // For example, ID 0x10133900 gives kHdMemory, while an unlisted ID gives default parameters.
  memory_ = GetMemoryParameters(id);
  return true;
}

// Changes only the next Open; a handle that is already open keeps its sharing.
bool COrx2WinDriverInterface::SetShareMode(bool share) {
  share_mode_ = share;
  return true;
}

bool COrx2WinDriverInterface::Close() {
  // Returns true when nothing is open, so a repeated Close does nothing.
  if (!open_) return true;
  // Mappings, subscriptions and DMA locks are all undone by requests on device_, so they are
  // released before the handle is closed.
  ReleaseDeviceInfo();
  UnmapFrameBuffers();
  // Each listed type has a slot, and ConfigureSubscription returns at once for empty slots, so
  // only live subscriptions send requests.
  for (uint32_t type : kCloseCancelOrder) ConfigureSubscription(false, type, EventHandleSlot(type));
  // Results are ignored here, and Close always returns true.
  UnlockAllDmaBuffers();
  UnmapRegisters();
  UnmapAuxRegion();
  CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  open_ = false;
  return true;
}

// ---- registers

bool COrx2WinDriverInterface::WriteRegister(uint32_t reg, uint32_t value, uint32_t mask, uint32_t shift) {
  RegisterRequest r;
  r.header = MakeHeader(kPropRegister, kPropertyFlagSet);
  r.reg = reg;
  r.value = value;
  r.mask = mask;
  r.shift = shift;
  // The record is zero-filled, so any bytes Build does not set go out as zeros.
  std::array<uint8_t, RegisterRequest::kSize> buf{};
  r.Build(buf, Layout());
  return SendRequest(buf);
}

bool COrx2WinDriverInterface::ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask, uint32_t shift) {
  RegisterRequest r;
  r.header = MakeHeader(kPropRegister, kPropertyFlagGet);
  r.reg = reg;
  r.mask = mask;
  r.shift = shift;
  std::array<uint8_t, RegisterRequest::kSize> buf{};
  r.Build(buf, Layout());
  // The reply is parsed from the same buffer, and a failed send and a failed parse both end up
  // here.
  if (!SendRequest(buf) || !RegisterRequest::Parse(buf, Layout(), &r)) {
    // LastErrorText is evaluated as a printf argument, so it reads the error before DisplayError
    // makes more API calls.
    if (kDiagnostics) {
      std::printf("ReadRegister regNumber=%d, regMask=0x%X, regShift=%d failed: %s\n", static_cast<int>(reg), mask,
                  static_cast<int>(shift), LastErrorText().c_str());
      std::fflush(stdout);
    }
    DisplayError("ReadRegister failed");
    return false;
  }
  // value may be null when the caller only needs to know whether the read succeeds.
  if (value) *value = r.value;
  return true;
}

bool COrx2WinDriverInterface::GetDriverVersion(uint32_t* version) { return ReadRegister(kRegDriverVersion, version); }

// ---- DMA

bool COrx2WinDriverInterface::DmaTransfer(uint32_t engine, bool read, uint32_t frame, void* buffer, uint32_t offset,
                                          uint32_t bytes, bool synchronous) {
  DmaTransferRequest r;
  r.header = MakeHeader(kPropDmaTransfer, read ? kPropertyFlagGet : kPropertyFlagSet);
  r.engine = engine;
  r.host = reinterpret_cast<uintptr_t>(buffer);
  r.frame = frame;
  r.bytes = bytes;
  r.offset = offset;
  r.synchronous = synchronous ? 1 : 0;
  // The array is sized for the 64-bit record, and the span takes only Size(Layout()) bytes of it,
  // so a 32-bit record uses the leading part.
  std::array<uint8_t, DmaTransferRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), DmaTransferRequest::Size(Layout()));
  bool ok = r.Build(record, Layout());
  // A Build failure sets ERROR_INVALID_PARAMETER, so the diagnostic text gives that reason rather
  // than an earlier error.
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  if (ok) ok = SendRequest(record);
  if (!ok) {
    if (kDiagnostics) {
      std::printf("DmaTransfer failed: %s\n", LastErrorText().c_str());
      std::fflush(stdout);
    }
    DisplayError("DmaTransfer failed");
  }
  return ok;
}

bool COrx2WinDriverInterface::UnlockAllDmaBuffers() {
  // Works on a copy because UnlockDmaBuffer erases from locked_buffers_ while the loop runs. The
  // clear afterwards also drops buffers whose unlock failed.
  std::vector<void*> buffers = locked_buffers_;
  for (void* buffer : buffers) UnlockDmaBuffer(buffer);
  locked_buffers_.clear();
  return true;
}

bool COrx2WinDriverInterface::UnlockDmaBuffer(void* buffer) {
  // An unlock is a set request on the lock engine with zero bytes, run synchronously. The buffer
  // leaves the list only if that request succeeds.
  const bool ok = DmaTransfer(kDmaEngineLock, false, 0, buffer, 0, 0, true);
  if (ok) std::erase(locked_buffers_, buffer);
  return ok;
}

bool COrx2WinDriverInterface::LockDmaBuffer(void* buffer, uint32_t bytes) {
  // A lock is a get request carrying the byte count. The buffer is recorded only on success, so
  // Close unlocks only what the driver accepted.
  const bool ok = DmaTransfer(kDmaEngineLock, true, 0, buffer, 0, bytes, false);
  if (ok) locked_buffers_.push_back(buffer);
  return ok;
}

// ---- interrupts

bool COrx2WinDriverInterface::ConfigureInterrupt(bool enable, uint32_t type) {
  InterruptEnableRequest r;
  r.header = MakeHeader(kPropInterruptEnable, enable ? kPropertyFlagGet : kPropertyFlagSet);
  r.type = type;
  std::array<uint8_t, InterruptEnableRequest::kSize> buf{};
  r.Build(buf, Layout());
  if (!SendRequest(buf)) {
    if (kDiagnostics) {
      std::printf("ConfigureInterrupt(bool bEnable = %d, Type = %d) failed: %s\n", enable ? 1 : 0,
                  static_cast<int>(type), LastErrorText().c_str());
      std::fflush(stdout);
    }
    DisplayError("ConfigureInterrupt failed");
    return false;
  }
  return true;
}

// Returns null for types without a slot, which ConfigureSubscription refuses and WaitForInterrupt
// treats as not subscribed.
void** COrx2WinDriverInterface::EventHandleSlot(uint32_t type) {
  const int i = EventSlotIndex(type);
  return i < 0 ? nullptr : &events_[static_cast<size_t>(i)];
}

bool COrx2WinDriverInterface::ConfigureSubscription(bool subscribe, uint32_t type, void** event) {
  if (!event) return false;
  // Subscribing on a filled slot, or unsubscribing an empty one, returns true without sending a
  // request.
  if (subscribe && *event) return true;
  if (!subscribe && !*event) return true;
  uint32_t version = 0;
  // If the version read fails, version stays 0 and the by-pointer property is chosen.
  GetDriverVersion(&version);
  const bool byHandle = (version & kDriverVersionSubscribeByHandle) != 0;
  HANDLE handle = *event;
  if (subscribe) {
    // Creates an unnamed auto-reset event that starts unsignalled, so each signal releases one
    // wait and then resets.
    handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!handle) {
      DisplayError("ConfigureSubscription failed");
      return false;
    }
  }
  HANDLE holder = handle;  // id 4 passes the address of a variable that holds the handle
  SubscriptionRequest r;
  r.header = MakeHeader(byHandle ? kPropSubscribeByHandle : kPropSubscribe,
                        subscribe ? kPropertyFlagGet : kPropertyFlagSet);
  // By handle, the handle value itself is sent. Otherwise the record carries the address of
  // holder, a local that exists only during this call.
  r.reference = byHandle ? static_cast<uint64_t>(reinterpret_cast<intptr_t>(handle))
                         : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&holder));
  r.type = type;
  std::array<uint8_t, 40> buf{};
  std::span<uint8_t> record(buf.data(), SubscriptionRequest::Size(Layout()));
  bool ok = r.Build(record, Layout());
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  if (ok) ok = SendRequest(record);
  if (!ok) {
    if (kDiagnostics) {
      std::printf("ConfigureSubscription failed (bSubsribe = %d, SubscriptionType = %d\n", subscribe ? 1 : 0,
                  static_cast<int>(type));
      std::fflush(stdout);
    }
    // If subscribing fails, the new event is closed and the slot cleared. A failed unsubscribe
    // leaves the event in its slot, so a later call can try again.
    if (subscribe) {
      CloseHandle(handle);
      *event = nullptr;
    }
    DisplayError("ConfigureSubscription failed");
    return false;
  }
  if (subscribe) {
    *event = handle;
  } else {
    CloseHandle(*event);
    *event = nullptr;
  }
  return true;
}

bool COrx2WinDriverInterface::getInterruptCount(uint32_t type, uint32_t* count) {
  SubscriptionRequest r;
  r.header = MakeHeader(kPropSubscribe, kPropertyFlagGet);
  // The count query reuses the subscribe property: kIntCountQuery goes in the type field and the
  // interrupt type in count, and the driver's reply replaces count.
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
  // Without an event this sleeps the full timeout and returns false, so a polling loop keeps its
  // pace even when unsubscribed.
  if (!slot || !*slot) {
    ::Sleep(milliseconds);
    return false;
  }
  // A timeout, a failed wait and an abandoned wait all return false without counting.
  if (WaitForSingleObject(*slot, milliseconds) != WAIT_OBJECT_0) return false;
  const int i = WaitCounterIndex(type);
  if (i >= 0) ++wait_counts_[static_cast<size_t>(i)];
  return true;
}

// ---- board windows

bool COrx2WinDriverInterface::MapRegion(uint8_t region, uint64_t* address, uint32_t* size) {
  MemoryMapRequest r;
  r.header = MakeHeader(kPropMapMemory, kPropertyFlagGet);
  r.region = region;
  std::array<uint8_t, MemoryMapRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), MemoryMapRequest::Size(Layout()));
  r.Build(record, Layout());
  // A zero address counts as a failure even when the driver replied.
  if (!SendRequest(record) || !MemoryMapRequest::Parse(record, Layout(), &r) || r.address == 0) return false;
  *address = r.address;
  *size = r.size;
  return true;
}

bool COrx2WinDriverInterface::UnmapRegion(uint8_t region, const void* address) {
  MemoryMapRequest r;
  r.header = MakeHeader(kPropMapMemory, kPropertyFlagSet);
  r.address = reinterpret_cast<uintptr_t>(address);
  r.region = region;
  std::array<uint8_t, MemoryMapRequest::kLayout64.total> buf{};
  std::span<uint8_t> record(buf.data(), MemoryMapRequest::Size(Layout()));
  return r.Build(record, Layout()) && SendRequest(record);
}

bool COrx2WinDriverInterface::MapFrameBuffers() {
  if (frame_buffer_) return true;  // a second map would leak the first view
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionFrameBuffer, &address, &size)) {
    if (kDiagnostics) {
      std::printf("MapFrameBuffers failed: %s\n", LastErrorText().c_str());
      std::fflush(stdout);
    }
    DisplayError("MapFrameBuffers failed");
    return false;
  }
  uint32_t id = board_id_;
  // Re-reads the board ID; if the read fails, id keeps the value read at Open.
  ReadRegister(RegBoardID, &id);
  auto* view = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  // All three pointers start at the same view. For boards without separate windows, such as
  // 0x10183400, channel 2 stays equal to channel 1.
  frame_buffer_ = channel1_ = channel2_ = view;
  frame_view_size_ = size;
  // The offset comes from memory_, which Open chose by the ID it read, while this test uses the ID
  // just re-read.
  if (HasSeparateChannelWindows(id)) channel2_ = view + memory_.channel2_offset;
  return true;
}

bool COrx2WinDriverInterface::UnmapFrameBuffers() {
  if (!frame_buffer_) return true;
  const bool ok = UnmapRegion(kRegionFrameBuffer, frame_buffer_);
  // The pointers are cleared even when the unmap fails, so a later MapFrameBuffers asks for a new
  // view.
  frame_buffer_ = channel1_ = channel2_ = nullptr;
  frame_view_size_ = 0;
  if (!ok) {
    if (kDiagnostics) {
      std::printf("UnmapFrameBuffers failed: %s\n", LastErrorText().c_str());
      std::fflush(stdout);
    }
    DisplayError("UnmapFrameBuffers failed");
  }
  return ok;
}

bool COrx2WinDriverInterface::MapRegisters() {
  if (registers_) return true;
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionRegisters, &address, &size)) return false;
  registers_ = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address));
  return true;
}

bool COrx2WinDriverInterface::UnmapRegisters() {
  if (!registers_) return true;
  const bool ok = UnmapRegion(kRegionRegisters, const_cast<uint32_t*>(registers_));
  registers_ = nullptr;
  return ok;
}

bool COrx2WinDriverInterface::MapAuxRegion() {
  if (aux_) return true;
  uint64_t address = 0;
  uint32_t size = 0;
  if (!MapRegion(kRegionAux, &address, &size)) return false;
  aux_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  return true;
}

bool COrx2WinDriverInterface::UnmapAuxRegion() {
  if (!aux_) return true;
  const bool ok = UnmapRegion(kRegionAux, aux_);
  aux_ = nullptr;
  return ok;
}

bool COrx2WinDriverInterface::IsInFrameBufferView(const void* address, size_t length) const {
  if (!frame_buffer_) return false;
  const auto p = reinterpret_cast<uintptr_t>(address);
  const auto base = reinterpret_cast<uintptr_t>(frame_buffer_);
  // Compares offsets rather than end addresses, so address plus length is never computed and
  // cannot overflow. With base 0x1000, a view of 0x100 and an address of 0x10F0 (offset 0xF0), a
  // length of 0x10 fits but 0x11 does not.
  return p >= base && p - base <= frame_view_size_ && length <= frame_view_size_ - (p - base);
}

// ---- AutoCirculate

bool COrx2WinDriverInterface::AutoCirculate(AutoCirculateCommand* c) {
  if (!c) return false;
  // Commands numerically above kAutoCircRelease return true without any request.
  if (c->command > kAutoCircRelease) return true;
  switch (c->command) {
    case kAutoCircGetStatus: {
      if (!c->data) return false;
      AutoCirculateStatusRequest r;
      r.header = MakeHeader(kPropAutoCirculateStatus, kPropertyFlagGet);
      r.channel = c->channel;
      std::array<uint8_t, AutoCirculateStatusRequest::kSize> buf{};
      r.Build(buf, Layout());
      if (!SendRequest(buf) || !AutoCirculateStatusRequest::Parse(buf, Layout(), &r)) return false;
      // Copies the whole status array into c->data, which must have room for that many bytes.
      std::memcpy(c->data, r.status.data(), r.status.size());
      return true;
    }
    case kAutoCircGetFrameStamp: {
      if (!c->data) return false;
      FrameStampRequest r;
      r.header = MakeHeader(kPropAutoCirculateFrameStamp, kPropertyFlagGet);
      r.channel = c->channel;
      r.frame = c->value1;
      // The stamp travels both ways through c->data: the caller's bytes are sent and the driver's
      // reply is copied back.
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
  AutoCirculateControlRequest r;
  r.header = MakeHeader(kPropAutoCirculateControl, kPropertyFlagSet);
  r.command = c->command;
  r.channel = c->channel;
  // Only Init carries both values and all params; Pause sends params[0] and Extend sends value1.
  // Any other command sends only its command and channel.
  if (c->command == kAutoCircInit) {
    r.value1 = c->value1;
    r.value2 = c->value2;
    std::copy(c->params.begin(), c->params.end(), r.params.begin());
  } else if (c->command == kAutoCircPause) {
    r.params[0] = c->params[0];
  } else if (c->command == kAutoCircExtend) {
    r.value1 = c->value1;
  }
  std::array<uint8_t, AutoCirculateControlRequest::kSize> buf{};
  r.Build(buf, Layout());
  const bool ok = SendRequest(buf);
  if (!ok && kDiagnostics) {
    std::printf("DmaTransfer failed: %s\n", LastErrorText().c_str());
    std::fflush(stdout);
  }
  return ok;
}

bool COrx2WinDriverInterface::TransferAutoCirculate(AutoCirculateCommand* c) {
  if (!c->data || !c->transfer_status) return false;
  // c->data is read here as an AutoCirculateTransfer block.
  const auto& block = *static_cast<const AutoCirculateTransfer*>(c->data);
  // A zero audio size skips both checks. For example, a size of 6 is refused, while 8 passes if
  // the address is also a multiple of 4.
  if (block.audio_size != 0 && block.audio_size % 4 != 0) {
    DisplayError("TransferAutoCirculate failed - audio buffer size not mod 4");
    return false;
  }
  if (block.audio_size != 0 && block.audio_buffer % 4 != 0) {
    DisplayError("TransferAutoCirculate failed - audio buffer address not mod 4");
    return false;
  }
  // Command 8 at 24 and the block after it, in a record of this generation's length.
  std::array<uint8_t, kTransferRequestSize> in{};
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  // The header goes at the start of the record, and the command byte and the block go at offsets
  // that depend on the layout.
  MakeHeader(kPropTransferAutoCirculate, kPropertyFlagGet).Build(in);
  const auto& offsets = TransferAutoCirculateRequest::OffsetsFor(Layout());
  in[offsets.command] = kAutoCircTransfer;
  bool ok = TransferAutoCirculateRequest::BuildBlock(block, std::span<uint8_t>(in).subspan(offsets.block), Layout());
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  // out is pre-filled with the caller's status so the driver receives it. It is copied back only
  // on success, so a failure leaves the caller's status untouched.
  std::memcpy(out.data(), c->transfer_status, out.size());
  if (ok) ok = SendRequest(in, out);
  if (ok) {
    std::memcpy(c->transfer_status, out.data(), out.size());
    return true;
  }
  // This path shows the system's error text instead of DisplayError's fixed message, and it prints
  // in every build.
  if (show_errors_) {
    const std::string text = LastErrorText();
    MessageBoxA(nullptr, text.c_str(), kCaption, MB_ICONERROR);
    std::printf("DmaTransfer failed: %s\n", text.c_str());
    std::fflush(stdout);
  }
  return false;
}

// ---- plain services

uint16_t COrx2WinDriverInterface::Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
  // The result is cut to 16 bits: a request of 70000 ms returns 4464.
  return static_cast<uint16_t>(milliseconds);
}

bool COrx2WinDriverInterface::DisplayError(const char* text) {
  // Returns whether a box was shown, which is false whenever errors are switched off.
  if (!show_errors_) return false;
  MessageBoxA(nullptr, text, kCaption, MB_ICONERROR);
  return true;
}

}  // namespace legacy
