/*
 * Maps the kernel's Zw registry calls onto a registry store. Each opened key becomes a kernel
 * object of the "Key" type, and its body holds the store's HKEY. Names arrive as counted UTF-16
 * strings and are narrowed before they reach the store. Each value call resolves its handle to a
 * referenced body with the access it needs, calls the store, drops the reference and maps store
 * errors to NTSTATUS. Device registry keys are built from a board index into one of two fixed
 * paths and are created on first open.
 */
#include <cstring>
#include <string>

#include "nt/zwreg.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/services.h"
#include "ryx/registry_store.h"

namespace {

OBJECT_TYPE g_key_type{"Key", KEY_READ, KEY_WRITE, KEY_READ, KEY_ALL_ACCESS};

struct KeyBody {
  HKEY key;
};

void DeleteKeyBody(PVOID body) { ryx::registry::CloseKey(static_cast<KeyBody*>(body)->key); }

// Length counts bytes, so it is divided by the character size. Anything outside ASCII becomes '?',
// so a five-letter name with one accented letter stays five characters. A null string or buffer
// gives an empty name.
std::string Narrow(PCUNICODE_STRING s) {
  std::string out;
  if (!s || !s->Buffer) return out;
  for (size_t i = 0; i < s->Length / sizeof(WCHAR); ++i) {
    char16_t c = s->Buffer[i];
    out.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Takes ownership of key: it is closed here if the object cannot be made.
NTSTATUS WrapKey(HKEY key, PHANDLE handle, ACCESS_MASK access) {
  PVOID body;
  NTSTATUS s = ryx::kernel::CreateObject(&g_key_type, sizeof(KeyBody), DeleteKeyBody, &body);
  if (!NT_SUCCESS(s)) {
    ryx::registry::CloseKey(key);
    return s;
  }
  static_cast<KeyBody*>(body)->key = key;
  s = ryx::kernel::InsertHandle(body, access, handle);
  // The creation reference is dropped whether or not the handle was inserted.
  ObDereferenceObject(body);
  return s;
}

// On success the caller holds a reference on body and must dereference it once done with key.
NTSTATUS KeyOf(HANDLE handle, ACCESS_MASK access, HKEY* key, PVOID* body) {
  NTSTATUS s = ObReferenceObjectByHandle(handle, access, &g_key_type, KernelMode, body, nullptr);
  if (!NT_SUCCESS(s)) return s;
  *key = static_cast<KeyBody*>(*body)->key;
  return STATUS_SUCCESS;
}

NTSTATUS OpenOrCreate(const std::string& path, ACCESS_MASK access, bool create, PHANDLE handle, PULONG disposition) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  HKEY key = nullptr;
  DWORD disp = 0;
  // disp stays 0 for an open; only creation reports a disposition.
  LONG e = create ? ryx::registry::CreateKey(path, access, &key, &disp) : ryx::registry::OpenKey(path, access, &key);
  if (e != 0) return ryx::registry::StatusFromError(e);
  if (disposition) *disposition = disp;
  return WrapKey(key, handle, access);
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  return OpenOrCreate(Narrow(ObjectAttributes->ObjectName), DesiredAccess, false, KeyHandle, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG Disposition) {
  if (!ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  return OpenOrCreate(Narrow(ObjectAttributes->ObjectName), DesiredAccess, true, KeyHandle, Disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS Class,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (Class != KeyValuePartialInformation || !ResultLength) return STATUS_INVALID_PARAMETER;
  HKEY key;
  PVOID body;
  NTSTATUS s = KeyOf(KeyHandle, KEY_QUERY_VALUE, &key, &body);
  if (!NT_SUCCESS(s)) return s;
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG e = ryx::registry::QueryValue(key, Narrow(ValueName), &type, &data);
  // The reference is dropped right after the store call, since data already holds the result.
  ObDereferenceObject(body);
  if (e != 0) return ryx::registry::StatusFromError(e);
  const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  *ResultLength = static_cast<ULONG>(fixed + data.size());
  // Below the fixed part nothing is written. Between it and the full size, the header fields are
  // filled and BUFFER_OVERFLOW is returned without the data.
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
  info->TitleIndex = 0;
  info->Type = type;
  info->DataLength = static_cast<ULONG>(data.size());
  if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
  if (!data.empty()) std::memcpy(info->Data, data.data(), data.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  HKEY key;
  PVOID body;
  NTSTATUS s = KeyOf(KeyHandle, KEY_SET_VALUE, &key, &body);
  if (!NT_SUCCESS(s)) return s;
  LONG e = ryx::registry::SetValue(key, Narrow(ValueName), Type, Data, DataSize);
  ObDereferenceObject(body);
  return e == 0 ? STATUS_SUCCESS : ryx::registry::StatusFromError(e);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  HKEY key;
  PVOID body;
  NTSTATUS s = KeyOf(KeyHandle, KEY_SET_VALUE, &key, &body);
  if (!NT_SUCCESS(s)) return s;
  LONG e = ryx::registry::DeleteValue(key, Narrow(ValueName));
  ObDereferenceObject(body);
  return e == 0 ? STATUS_SUCCESS : ryx::registry::StatusFromError(e);
}

namespace ryx::kernel {
int BoardIndexOfDevice(PDEVICE_OBJECT device);  // ks.cpp
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  int index = ryx::kernel::BoardIndexOfDevice(DeviceObject);
  if (index < 0) return STATUS_INVALID_PARAMETER;
  char instance[16];
  // Index 3 formats as "0003".
  snprintf(instance, sizeof(instance), "%04d", index);
  std::string path;
  // Only the driver and device key types are served; any other type is refused.
  if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
    path = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                       "{4d36e96c-e325-11ce-bfc1-08002be10318}\\") + instance;
  } else if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
    path = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_5259&DEV_0001\\") + instance +
           "\\Device Parameters";
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // The key exists once the device is installed; create it on first use.
  return OpenOrCreate(path, DesiredAccess, true, DeviceRegKey, nullptr);
}
