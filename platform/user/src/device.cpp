// Device enumeration and access through the board host.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "handles.h"
#include "ryx/win32.h"

using ryx::user::Object;
namespace wire = ryx::wire;

namespace {

// The object behind an HDEVINFO: the interface class it was enumerated for and the device paths
// the host returned. `magic` holds a fixed tag that AsSet checks before trusting a handle.
struct DevInfoSet {
  uint32_t magic = 0x53444544;
  GUID guid;
  std::vector<std::string> paths;
};

DevInfoSet* AsSet(HDEVINFO set) {
  auto* s = static_cast<DevInfoSet*>(set);
  if (!s || set == INVALID_HANDLE_VALUE || s->magic != 0x53444544) return nullptr;
  return s;
}

// The fixed part of the detail record as the caller's pointer width lays it out.
DWORD DetailFixedSize() { return ryx::user::DeclaredPointerWidth() == 32 ? 5 : 8; }

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR, HWND, DWORD flags) {
  // Only device-interface enumeration of one given class is served; any other request fails with
  // ERROR_INVALID_FLAGS and nothing is sent.
  if (!class_guid || !(flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  wire::Writer w;
  w.Bytes(class_guid, sizeof(GUID)).U32(flags);
  ryx::user::Reply reply = ryx::user::Request(wire::Op::kEnumerate, w.Data());
  if (!NT_SUCCESS(reply.status)) {
    // A host that is not running shows up as ERROR_DEV_NOT_EXIST, the way an empty system would.
    SetLastError(reply.status == STATUS_DEVICE_NOT_CONNECTED ? ERROR_DEV_NOT_EXIST : RtlNtStatusToDosError(reply.status));
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DevInfoSet>();
  set->guid = *class_guid;
  wire::Reader r(reply.body);
  // The reply is a count followed by that many strings. A short or malformed reply gives
  // ERROR_INVALID_DATA, and the unique_ptr frees the half-filled set.
  uint32_t n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) set->paths.push_back(r.Str());
  if (!r.Ok()) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  // The caller owns the set from here until SetupDiDestroyDeviceInfoList.
  return set.release();
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* class_guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  DevInfoSet* s = AsSet(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !class_guid) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // The class must be the one the set was built for. An index past the end gives
  // ERROR_NO_MORE_ITEMS, which is what ends a caller's enumeration loop.
  if (*class_guid != s->guid || index >= s->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = s->guid;
  data->Flags = 1;  // active
  // Reserved carries the path's index so SetupDiGetDeviceInterfaceDetailA can find the path again
  // from this record alone.
  data->Reserved = index;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      LPDWORD required_size, PSP_DEVINFO_DATA) {
  DevInfoSet* s = AsSet(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved >= s->paths.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& path = s->paths[data->Reserved];
  // The size is the offset of DevicePath plus the path and its terminating NUL, so a 30-character
  // path needs that offset plus 31 bytes.
  DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  // The size is written before any buffer check, so the usual first call with a null buffer and
  // zero size learns it and fails with ERROR_INSUFFICIENT_BUFFER; a null buffer with a nonzero
  // size is a caller error instead.
  if (required_size) *required_size = need;
  if (!detail) {
    SetLastError(detail_size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is checked before the size, so a wrongly initialised record is reported even when its
  // buffer is large enough.
  if (detail->cbSize != DetailFixedSize()) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (detail_size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  DevInfoSet* s = AsSet(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Clearing the tag makes AsSet reject this handle from now on.
  s->magic = 0;
  delete s;
  return TRUE;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Only device paths are served here; they all go to the board host.
  if (std::strncmp(path, "\\\\?\\", 4) != 0 && std::strncmp(path, "\\\\.\\", 4) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  wire::Writer w;
  w.Str(path).U32(access).U32(share).U32(disposition).U32(flags);
  // Success gives the host's 64-bit file id, which every later call on the handle sends back.
  ryx::user::Reply reply = ryx::user::Request(wire::Op::kOpen, w.Data());
  if (!NT_SUCCESS(reply.status)) {
    SetLastError(reply.status == STATUS_DEVICE_NOT_CONNECTED ? ERROR_FILE_NOT_FOUND : RtlNtStatusToDosError(reply.status));
    return INVALID_HANDLE_VALUE;
  }
  wire::Reader r(reply.body);
  auto obj = std::make_shared<Object>();
  obj->kind = Object::kDevice;
  obj->file_id = r.U64();
  if (!r.Ok()) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return ryx::user::AddHandle(obj);
}

// The entry leaves the table first, so the handle is invalid at once. For a device the host is
// told to close its file, but its reply status is not looked at and TRUE is returned.
BOOL CloseHandle(HANDLE handle) {
  auto obj = ryx::user::RemoveHandle(handle);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->kind == Object::kDevice) {
    wire::Writer w;
    w.U64(obj->file_id);
    ryx::user::Request(wire::Op::kClose, w.Data());
  }
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED) {
  auto obj = ryx::user::LookupHandle(device);
  if (!obj || obj->kind != Object::kDevice) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((in_size && !in) || (out_size && !out)) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  wire::Writer w;
  // The request carries the current contents of the output buffer as well as its size, besides the
  // file id, code and input bytes.
  w.U64(obj->file_id).U32(code).Bytes(in, in_size).U32(out_size).Bytes(out, out_size);
  ryx::user::Reply reply = ryx::user::Request(wire::Op::kIoctl, w.Data());
  wire::Reader r(reply.body);
  uint64_t information = 0;
  std::vector<uint8_t> data;
  // An unreachable host sends no body, so nothing is parsed and zero bytes are reported.
  if (reply.status != STATUS_DEVICE_NOT_CONNECTED) {
    information = r.U64();
    data = r.Bytes();
  }
  // At most out_size bytes are copied, and this happens before the status is checked, so a failing
  // status still delivers data and sets *returned.
  size_t n = std::min<size_t>({data.size(), static_cast<size_t>(out_size)});
  if (n) std::memcpy(out, data.data(), n);
  if (returned) *returned = static_cast<DWORD>(information);
  if (!NT_SUCCESS(reply.status)) {
    SetLastError(RtlNtStatusToDosError(reply.status));
    return FALSE;
  }
  // STATUS_PENDING counts as success to NT_SUCCESS, so it gets this separate check and turns into
  // FALSE with ERROR_IO_PENDING.
  if (reply.status == STATUS_PENDING) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
