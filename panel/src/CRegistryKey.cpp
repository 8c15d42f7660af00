/*
 * Wraps one open registry key named by a full path whose first part is a root name such as
 * "HKEY_CURRENT_USER". SplitPath turns that name into the predefined root handle; Open, Create and
 * OpenSubKey open a key and pass it to Adopt, which closes the previous key, records the path and
 * reloads the key's counts through RefreshInfo. Every method returns true only on success and
 * leaves the reason in the thread's last error through Fail or Result. The Read methods write
 * their default back when the value is missing or malformed, so a read can change the store.
 */
#include "panel/CRegistryKey.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "ryx/registry_store.h"

namespace {

struct RootName {
  const char* name;
  HKEY root;
};

const RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool Result(LONG result) {
  SetLastError(static_cast<DWORD>(result));
  return result == ERROR_SUCCESS;
}

// The value's bytes exactly as stored. RegQueryValueExA hands strings back terminated even when they
// were stored without a terminator, which would hide a malformed value from the checks below.
LONG QueryStored(HKEY key, const char* name, DWORD* type, std::vector<BYTE>* data) {
  return ryx::registry::QueryValue(key, name ? std::string_view(name) : std::string_view(), type, data);
}

// A value that is not there, not of the expected form or too long; anything else is a failure of the store,
// after which nothing may be written in the value's place.
bool MissingOrMalformed(LONG result) {
  return result == ERROR_FILE_NOT_FOUND || result == ERROR_INVALID_DATA || result == ERROR_MORE_DATA;
}

}  // namespace

bool SetPrivilege(const char* name, bool enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(nullptr, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  LUID luid{};
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  return AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) != FALSE;
}

CRegistryKey::~CRegistryKey() {
  Close();
  if (root_) RegCloseKey(root_);
}

bool CRegistryKey::RootFromName(const char* name, HKEY* root) {
  // Names match exactly and case-sensitively against the five roots; root may be null to only test
  // a name.
  if (!name) return false;
  for (const RootName& r : kRoots) {
    if (std::strcmp(name, r.name) == 0) {
      if (root) *root = r.root;
      return true;
    }
  }
  return false;
}

bool CRegistryKey::SplitPath(const char* path, HKEY* root, const char** rest) {
  // strnlen reads at most kMaxPath + 1 characters, so an overlong path is refused without scanning
  // it all. A bare root name has no backslash and is refused; "HKEY_CURRENT_USER\Software\X" gives
  // a 17-character root and rest "Software\X".
  if (!path || strnlen(path, kMaxPath + 1) > kMaxPath) return false;
  const char* slash = std::strchr(path, '\\');
  if (!slash) return false;
  // The longest root name is 19 characters; anything longer before the backslash is no root.
  char name[32];
  const size_t length = static_cast<size_t>(slash - path);
  if (length >= sizeof name) return false;
  std::memcpy(name, path, length);
  name[length] = '\0';
  if (!RootFromName(name, root)) return false;
  *rest = slash + 1;
  return true;
}

void CRegistryKey::Adopt(HKEY root, HKEY key, const char* path) {
  Close();
  root_ = root;
  key_ = key;
  // The callers checked the length; the copy is bounded all the same.
  std::strncpy(path_.data(), path, kMaxPath);
  path_[kMaxPath] = '\0';
  // Nothing of the previous key may stay behind when the new key cannot be queried.
  class_name_.fill('\0');
  sub_keys_ = max_sub_key_length_ = max_class_length_ = values_ = 0;
  max_value_name_length_ = max_value_length_ = security_descriptor_size_ = 0;
  last_write_time_ = {};
  RefreshInfo();
}

bool CRegistryKey::Open(const char* path, REGSAM access) {
  HKEY root = nullptr;
  const char* rest = nullptr;
  if (!SplitPath(path, &root, &rest)) return Fail(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  // When this fails the current key stays open and unchanged, as Adopt runs only after success.
  const LONG r = RegOpenKeyExA(root, rest, 0, access, &key);
  if (r != ERROR_SUCCESS) return Result(r);
  Adopt(root, key, path);
  return Result(ERROR_SUCCESS);
}

bool CRegistryKey::Create(const char* path, const char* className) {
  HKEY root = nullptr;
  const char* rest = nullptr;
  if (!SplitPath(path, &root, &rest)) return Fail(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  // Creates each missing key along the path, or opens an existing one, always asking for full
  // access.
  const LONG r = RegCreateKeyExA(root, rest, 0, const_cast<LPSTR>(className), REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return Result(r);
  Adopt(root, key, path);
  return Result(ERROR_SUCCESS);
}

bool CRegistryKey::OpenSubKey(const char* name) {
  if (!key_ || !name) return Fail(ERROR_INVALID_PARAMETER);
  const size_t length = std::strlen(path_.data());
  const size_t name_length = strnlen(name, kMaxPath + 1);
  // Checked before opening so the joined path fits the kMaxPath + 1 buffer: a 20-character path
  // and an 8-character name make 29 with the backslash.
  if (length + 1 + name_length > kMaxPath) return Fail(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  const LONG r = RegOpenKeyExA(key_, name, 0, KEY_ALL_ACCESS, &key);
  if (r != ERROR_SUCCESS) return Result(r);
  char path[kMaxPath + 1];
  std::memcpy(path, path_.data(), length);
  path[length] = '\\';
  std::memcpy(path + length + 1, name, name_length);
  path[length + 1 + name_length] = '\0';
  // This object moves down into the sub-key and Adopt closes the parent's handle, so going back
  // needs Open with the parent's path.
  Adopt(root_, key, path);
  return Result(ERROR_SUCCESS);
}

void CRegistryKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

bool CRegistryKey::RefreshInfo() {
  char class_name[kMaxPath + 1];
  // A char count equal to the buffer size; the forced terminator below covers a class name that
  // fills it.
  DWORD class_chars = sizeof class_name;
  DWORD sub_keys = 0, max_sub = 0, max_class = 0, values = 0, max_value_name = 0, max_value = 0, security = 0;
  FILETIME written{};
  const LONG r = RegQueryInfoKeyA(key_, class_name, &class_chars, nullptr, &sub_keys, &max_sub, &max_class, &values,
                                  &max_value_name, &max_value, &security, &written);
  if (r != ERROR_SUCCESS) return Result(r);
  class_name[kMaxPath] = '\0';
  std::memcpy(class_name_.data(), class_name, sizeof class_name);
  sub_keys_ = sub_keys;
  max_sub_key_length_ = max_sub;
  max_class_length_ = max_class;
  values_ = values;
  max_value_name_length_ = max_value_name;
  max_value_length_ = max_value;
  security_descriptor_size_ = security;
  last_write_time_ = written;
  return Result(ERROR_SUCCESS);
}

bool CRegistryKey::ReadDWORD(const char* name, DWORD* value, DWORD defaultValue) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG r = QueryStored(key_, name, &type, &data);
  // A value of another type, or not exactly four bytes, counts as malformed.
  if (r == ERROR_SUCCESS && (type != REG_DWORD || data.size() != sizeof(DWORD))) r = ERROR_INVALID_DATA;
  if (r == ERROR_SUCCESS) {
    DWORD stored = 0;
    std::memcpy(&stored, data.data(), sizeof stored);
    if (value) *value = stored;
    return Result(ERROR_SUCCESS);
  }
  if (MissingOrMalformed(r)) WriteDWORD(name, defaultValue);
  if (value) *value = defaultValue;
  // Still false, and the last error is the read's, set after WriteDWORD's own, so the caller sees
  // why the default was used.
  return Result(r);
}

bool CRegistryKey::ReadString(const char* name, char* buffer, DWORD* size, const char* defaultValue) {
  if (!buffer || !size || *size == 0) return Fail(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG r = QueryStored(key_, name, &type, &data);
  if (r == ERROR_SUCCESS) {
    // Stored bytes with no NUL count as malformed, as strlen below needs one.
    if (type != REG_SZ || std::memchr(data.data(), 0, data.size()) == nullptr) {
      r = ERROR_INVALID_DATA;
    } else if (data.size() > *size) {
      r = ERROR_MORE_DATA;
    }
  }
  if (r == ERROR_SUCCESS) {
    const size_t length = std::strlen(reinterpret_cast<const char*>(data.data()));
    // Only up to the first NUL is copied, and *size comes back as length plus terminator, 4 for
    // "abc", whatever the stored byte count.
    std::memcpy(buffer, data.data(), length + 1);
    *size = static_cast<DWORD>(length + 1);
    return Result(ERROR_SUCCESS);
  }
  const char* text = defaultValue ? defaultValue : "";
  if (MissingOrMalformed(r)) WriteString(name, text);
  const size_t length = std::strlen(text);
  // A default that does not fit leaves an empty string and *size 1: a length of 9 with *size 9
  // fails 9 < 9.
  if (length < *size) {
    std::memcpy(buffer, text, length + 1);
    *size = static_cast<DWORD>(length + 1);
  } else {
    buffer[0] = '\0';
    *size = 1;
  }
  return Result(r);
}

bool CRegistryKey::WriteDWORD(const char* name, DWORD value) {
  return Result(RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

bool CRegistryKey::WriteString(const char* name, const char* text) {
  if (!text) return Fail(ERROR_INVALID_PARAMETER);
  const size_t bytes = std::strlen(text) + 1;
  // RegSetValueExA takes a DWORD byte count, so a longer text is refused rather than cut.
  if (bytes > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  return Result(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(bytes)));
}

bool CRegistryKey::WriteBinary(const char* name, const void* data, DWORD size) {
  return Result(RegSetValueExA(key_, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size));
}

const char* CRegistryKey::EnumSubKey(bool restart) {
  if (restart) enum_index_ = 0;
  // The index moves on before the call, so after a failed entry the next call tries the following
  // one; restart sets it back to 0.
  const DWORD index = enum_index_++;
  if (!RefreshInfo()) return nullptr;
  // Refreshed on each call so the buffer fits the longest current name, whose length counts no
  // terminator, hence the 1.
  DWORD chars = max_sub_key_length_ + 1;
  sub_key_name_ = std::make_unique<char[]>(chars);
  const LONG r = RegEnumKeyExA(key_, index, sub_key_name_.get(), &chars, nullptr, nullptr, nullptr, nullptr);
  if (!Result(r)) return nullptr;
  // Valid until the next EnumSubKey call replaces the buffer; past the last entry the result is
  // null with the enumeration's error as the last error.
  return sub_key_name_.get();
}

bool CRegistryKey::DeleteSubKey(const char* name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  return Result(RegDeleteKeyA(key_, name));
}

bool CRegistryKey::SaveKey(const char* file, HKEY key) {
  if (!file) return Fail(ERROR_INVALID_PARAMETER);
  if (!key) key = key_;
  if (!SetPrivilege(SE_BACKUP_NAME, true)) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  const LONG r = RegSaveKeyA(key, file, nullptr);
  // The privilege is dropped whatever the save's result, and Result(r) afterwards keeps the save's
  // code as the last error rather than that of SetPrivilege.
  SetPrivilege(SE_BACKUP_NAME, false);
  return Result(r);
}

bool CRegistryKey::RestoreKey(const char* subKey, const char* file, HKEY key) {
  if (!subKey || !file) return Fail(ERROR_INVALID_PARAMETER);
  // This object moves into subKey first, so the default target is that sub-key, and it stays
  // current afterwards even when a key is passed.
  if (!OpenSubKey(subKey)) return false;
  if (!key) key = key_;
  if (!SetPrivilege(SE_RESTORE_NAME, true)) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  const LONG r = RegRestoreKeyA(key, file, REG_FORCE_RESTORE);
  SetPrivilege(SE_RESTORE_NAME, false);
  return Result(r);
}
