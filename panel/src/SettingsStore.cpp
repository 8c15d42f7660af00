#include "panel/SettingsStore.h"

#include <vector>

#include "panel/CRegistryKey.h"
#include "ryx/registry_store.h"

namespace {

// Writing a value needs no more than this; a key that refuses other rights still takes values.
constexpr REGSAM kWriteAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;

}  // namespace

bool SettingKeyPath(int keyIndex, std::string& path) {
  if (keyIndex == kParamsKeyIndex) {
    path = kParamsKeyPath;
    return true;
  }
  if (keyIndex < 0 || keyIndex >= kBoardKeyCount) return false;
  path = kBoardKeyPathPrefix + std::to_string(keyIndex + 1);
  return true;
}

bool CreateRegistryKeys() {
  std::vector<std::string> paths{kMakerKeyPath};
  for (int index = kParamsKeyIndex; index < kBoardKeyCount; ++index) SettingKeyPath(index, paths.emplace_back());
  for (const std::string& path : paths) {
    CRegistryKey key;
    if (!key.Create(path.c_str())) return false;
  }
  return true;
}

bool OpenSettingKey(int keyIndex, CRegistryKey& key) {
  std::string path;
  if (!SettingKeyPath(keyIndex, path)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (key.Open(path.c_str(), KEY_READ | kWriteAccess)) return true;
  return GetLastError() == ERROR_ACCESS_DENIED && key.Open(path.c_str(), KEY_READ);
}

bool WriteSettingDWORD(int keyIndex, const char* name, DWORD value) {
  std::string path;
  if (!SettingKeyPath(keyIndex, path)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  CRegistryKey key;
  return key.Open(path.c_str(), kWriteAccess) && key.WriteDWORD(name, value);
}

DWORD ReadSettingDWORD(int keyIndex, const char* name, DWORD defaultValue, const SettingCheck& valid) {
  CRegistryKey key;
  // Without the key the default comes back and nothing is written over what could not be read.
  if (!OpenSettingKey(keyIndex, key)) return defaultValue;
  DWORD value = defaultValue;
  if (!key.ReadDWORD(name, &value, defaultValue)) return defaultValue;
  // A value outside what the setting can be here reads as the default and stays: it may be right for the
  // board model that had this number before, or for a program that set it.
  return !valid || valid(value) ? value : defaultValue;
}

std::string SettingsStoreProblem() {
  CRegistryKey key;
  if (key.Open(kMakerKeyPath, KEY_READ)) return {};
  const DWORD error = GetLastError();
  // A missing or refused key is a matter of the keys; these two mean the file itself cannot serve.
  if (error != ERROR_REGISTRY_CORRUPT && error != ERROR_REGISTRY_IO_FAILED) return {};
  const std::string why = ryx::registry::LastStoreError();
  return why.empty() ? ryx::registry::DatabasePath() : why;
}
