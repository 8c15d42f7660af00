// One open registry key addressed by its full textual path ("HKEY_CURRENT_USER\Software\Ryx\PemuHD\Board1"),
// with reads that write their default back when a value is missing or malformed, sub-key enumeration and
// deletion, and hive save and restore under the backup and restore privileges. Every operation returns
// true on success and leaves the platform's result (0 on success) in the thread's last error.
#pragma once

#include <array>
#include <memory>

#include "ryx/win32.h"
#include "ryx/winreg.h"

// Switches one privilege of the process token on or off; false when a step fails.
bool SetPrivilege(const char* name, bool enable);

class CRegistryKey {
 public:
  // Paths and class names are at most this many characters (the buffers hold one more).
  static constexpr size_t kMaxPath = 355;

  CRegistryKey() = default;
  ~CRegistryKey();
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // "HKEY_CURRENT_USER" and the other four root names, exactly as written.
  static bool RootFromName(const char* name, HKEY* root);

  // Opens an existing key with all access, or with the access asked for: a key the user may only read
  // still opens for reading.
  bool Open(const char* path, REGSAM access = KEY_ALL_ACCESS);
  // Creates the key and any missing keys above it, or opens it when it exists.
  bool Create(const char* path, const char* className = nullptr);
  bool OpenSubKey(const char* name);
  void Close();
  bool RefreshInfo();

  // A value that is missing, of another type or of another size is replaced by the default in the
  // registry (where the open key allows writing), and the default is delivered; the result is then false
  // with ERROR_FILE_NOT_FOUND or ERROR_INVALID_DATA. When the store itself fails, the default is delivered
  // and nothing is written, so a value that could not be read is never overwritten.
  bool ReadDWORD(const char* name, DWORD* value, DWORD defaultValue);
  // size: in, the buffer's bytes; out, the bytes delivered with the terminator. A value that is missing,
  // not REG_SZ, without a terminator or longer than the buffer is replaced by the default (a store failure
  // writes nothing, as for ReadDWORD). A default that does not fit the buffer leaves an empty text.
  bool ReadString(const char* name, char* buffer, DWORD* size, const char* defaultValue);
  bool WriteDWORD(const char* name, DWORD value);
  bool WriteString(const char* name, const char* text);
  bool WriteBinary(const char* name, const void* data, DWORD size);

  // The next sub-key's name, or null at the end or on failure. Valid until the next call.
  const char* EnumSubKey(bool restart);
  bool DeleteSubKey(const char* name);

  // key null means the open key. The privilege is on only for the call.
  bool SaveKey(const char* file, HKEY key = nullptr);
  // Opens the sub-key (it becomes the open key) and replaces its contents from the file; key null means
  // that sub-key.
  bool RestoreKey(const char* subKey, const char* file, HKEY key = nullptr);

  HKEY GetRootKey() const { return root_; }
  HKEY GetKey() const { return key_; }
  bool IsOpen() const { return key_ != nullptr; }
  const char* GetPath() const { return path_.data(); }
  const char* GetClassName() const { return class_name_.data(); }
  DWORD GetSubKeyCount() const { return sub_keys_; }
  DWORD GetValueCount() const { return values_; }
  DWORD GetMaxSubKeyLength() const { return max_sub_key_length_; }
  DWORD GetMaxValueLength() const { return max_value_length_; }
  FILETIME GetLastWriteTime() const { return last_write_time_; }

 private:
  // Splits the path at its first backslash into a known root and the rest.
  bool SplitPath(const char* path, HKEY* root, const char** rest);
  void Adopt(HKEY root, HKEY key, const char* path);

  HKEY root_ = nullptr;
  HKEY key_ = nullptr;
  std::array<char, kMaxPath + 1> path_{};
  std::array<char, kMaxPath + 1> class_name_{};
  std::unique_ptr<char[]> sub_key_name_;
  DWORD enum_index_ = 0;

  DWORD sub_keys_ = 0;
  DWORD max_sub_key_length_ = 0;
  DWORD max_class_length_ = 0;
  DWORD values_ = 0;
  DWORD max_value_name_length_ = 0;
  DWORD max_value_length_ = 0;
  DWORD security_descriptor_size_ = 0;
  FILETIME last_write_time_{};
};
