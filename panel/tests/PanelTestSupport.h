// Shared pieces of the panel's tests: a temporary folder with its own registry database and home folder,
// and raw access to stored values, so a test sees exactly what the panel wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace panel_test {

// A field of a register value.
inline uint32_t Field(uint32_t value, uint32_t mask, uint32_t shift) { return (value & mask) >> shift; }

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary folder that is the home folder for the test, with no pictures folder configured.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ryxpanel.XXXXXX").string();
    // Without a folder of its own the test stops here: the paths below would be built on the root.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder for the test");
    path_ = tmpl;
    std::filesystem::create_directories(path_ + "/home");
    std::filesystem::create_directories(path_ + "/config");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Home() const { return path_ + "/home"; }
  std::string Config() const { return path_ + "/config"; }

 private:
  std::string path_;
};

// The stored bytes of a value under HKEY_CURRENT_USER, or nothing when the key or value is missing.
inline std::optional<std::vector<BYTE>> StoredValue(const std::string& sub_key, const char* name,
                                                    DWORD* type = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, sub_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD t = 0;
  std::vector<BYTE> data;
  const LONG r = ryx::registry::QueryValue(key, name, &t, &data);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return std::nullopt;
  if (type) *type = t;
  return data;
}

// A REG_DWORD value, or nothing when it is missing or not a 4-byte REG_DWORD.
inline std::optional<DWORD> StoredDword(const std::string& sub_key, const char* name) {
  DWORD type = 0;
  auto data = StoredValue(sub_key, name, &type);
  if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
  DWORD v = 0;
  std::memcpy(&v, data->data(), 4);
  return v;
}

// A REG_SZ value up to its terminator, or nothing.
inline std::optional<std::string> StoredString(const std::string& sub_key, const char* name) {
  DWORD type = 0;
  auto data = StoredValue(sub_key, name, &type);
  if (!data || type != REG_SZ) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(data->data());
  return std::string(text, strnlen(text, data->size()));
}

// Stores raw bytes of any type, creating the key.
inline void StoreRaw(const std::string& sub_key, const char* name, DWORD type, const void* data, size_t size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, sub_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(ryx::registry::SetValue(key, name, type, data, size), ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void StoreDword(const std::string& sub_key, const char* name, DWORD value) {
  StoreRaw(sub_key, name, REG_DWORD, &value, sizeof value);
}

// The names of a key's sub-keys, in enumeration order.
inline std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD name_chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &name_chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  return names;
}

// A key and everything below it as text (class names, values with their types and bytes, sub-keys in
// enumeration order), for comparing registry states; "<missing>" when the key does not exist.
inline std::string DumpKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return path + " <missing>\n";
  char cls[512] = {};
  DWORD cls_chars = sizeof cls;
  RegQueryInfoKeyA(key, cls, &cls_chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
  std::string out = path + " [" + cls + "]\n";
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD name_chars = sizeof name;
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &name_chars, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::vector<BYTE> data;
    ryx::registry::QueryValue(key, name, &type, &data);
    out += "  " + std::string(name) + " " + std::to_string(type) + " ";
    static const char* const kHex = "0123456789abcdef";
    for (BYTE b : data) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += "\n";
  }
  const std::vector<std::string> subkeys = SubkeyNames(key);
  RegCloseKey(key);
  for (const std::string& sub : subkeys) out += DumpKey(root, path + "\\" + sub);
  return out;
}

inline const std::string kParams = "Software\\Ryx\\PemuHD ControlPanel\\Params";
inline std::string BoardKey(int number) { return "Software\\Ryx\\PemuHD\\Board" + std::to_string(number); }

}  // namespace panel_test
