// Kernel-side access: the object paths of the driver's Zw registry calls.
#include <string>

#include "names.h"
#include "ops.h"
#include "ryx/registry_store.h"

namespace ryx::registry {

using namespace detail;

// The prefix is compared case-insensitively, so "\Registry\Machine\Software\X" gives
// HKEY_LOCAL_MACHINE and "Software\X". With no backslash after the hive name, as in
// "\REGISTRY\USER", sub_key is empty and names the root itself.
LONG SplitObjectPath(std::string_view path, HKEY* root, std::string* sub_key) {
  constexpr std::string_view kPrefix = "\\REGISTRY\\";
  if (path.size() < kPrefix.size() || Fold(path.substr(0, kPrefix.size())) != kPrefix) return ERROR_BAD_PATHNAME;
  path.remove_prefix(kPrefix.size());
  size_t slash = path.find('\\');
  std::string hive = Fold(path.substr(0, slash));
  if (hive == "MACHINE") {
    *root = HKEY_LOCAL_MACHINE;
  } else if (hive == "USER") {
    *root = HKEY_USERS;
  } else {
    // Only MACHINE and USER are known hives; any other name reads as a key that does not exist.
    return ERROR_FILE_NOT_FOUND;
  }
  *sub_key = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
  return ERROR_SUCCESS;
}

// *key is cleared first so a failed call leaves null. sub is re-split by OpenOrCreate, and no
// class is given.
LONG OpenKey(std::string_view object_path, REGSAM desired, HKEY* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  HKEY root;
  std::string sub;
  if (LONG e = SplitObjectPath(object_path, &root, &sub); e != ERROR_SUCCESS) return e;
  return OpenOrCreate(root, sub.c_str(), desired, false, nullptr, key, nullptr);
}

LONG CreateKey(std::string_view object_path, REGSAM desired, HKEY* key, DWORD* disposition) {
  if (!key) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  HKEY root;
  std::string sub;
  if (LONG e = SplitObjectPath(object_path, &root, &sub); e != ERROR_SUCCESS) return e;
  return OpenOrCreate(root, sub.c_str(), desired, true, nullptr, key, disposition);
}

LONG QueryValue(HKEY key, std::string_view value_name, DWORD* type, std::vector<BYTE>* data) {
  return QueryRaw(key, value_name, type, data);
}

LONG SetValue(HKEY key, std::string_view value_name, DWORD type, const void* data, size_t size) {
  // Null data is accepted only for an empty value. Sizes beyond what a DWORD holds are refused
  // before anything is stored.
  if (!data && size) return ERROR_NOACCESS;
  if (size > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  return SetRaw(key, value_name, type, data, size);
}

LONG DeleteValue(HKEY key, std::string_view value_name) { return DeleteValueRaw(key, value_name); }

// The empty sub-key makes DeleteKeyRaw delete the handle's own key, under the handle's own rights.
LONG DeleteKey(HKEY key) { return DeleteKeyRaw(key, {}); }

LONG CloseKey(HKEY key) { return Store::Get().CloseHandle(key); }

NTSTATUS StatusFromError(LONG error) {
  // The switch works on the DWORD form of the error. Both path-name errors become
  // STATUS_OBJECT_NAME_INVALID, and any error not listed becomes STATUS_UNSUCCESSFUL.
  switch (static_cast<DWORD>(error)) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_KEY_DELETED: return STATUS_KEY_DELETED;
    case ERROR_KEY_HAS_CHILDREN: return STATUS_CANNOT_DELETE;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_NO_MORE_ITEMS: return STATUS_NO_MORE_ENTRIES;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOACCESS: return STATUS_INVALID_PARAMETER;
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_PRIVILEGE_NOT_HELD: return STATUS_PRIVILEGE_NOT_HELD;
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_BADDB: return kStatusRegistryCorrupt;
    case ERROR_REGISTRY_IO_FAILED:
    case ERROR_DISK_FULL: return kStatusRegistryIoFailed;
    default: return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace ryx::registry
