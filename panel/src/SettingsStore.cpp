#include "panel/SettingsStore.h"

#include <vector>

#include "panel/CRegistryKey.h"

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

bool WriteSettingDWORD(int keyIndex, const char* name, DWORD value) {
  std::string path;
  if (!SettingKeyPath(keyIndex, path)) return false;
  CRegistryKey key;
  return key.Open(path.c_str()) && key.WriteDWORD(name, value);
}

DWORD ReadSettingDWORD(int keyIndex, const char* name, DWORD defaultValue) {
  std::string path;
  if (!SettingKeyPath(keyIndex, path)) return defaultValue;
  CRegistryKey key;
  // Without the key the default still comes back; its write-back fails along with the open.
  key.Open(path.c_str());
  DWORD value = defaultValue;
  key.ReadDWORD(name, &value, defaultValue);
  return value;
}
