// A machine as the media-player switch finds it, for the switch's tests: two boards and another maker's
// render filter with their records in the form Remove writes, the render category's merit, the renderers'
// registrations and the player's DMO list (each with one sub-key level) and the player's deinterlacing on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PanelTestSupport.h"
#include "panel/MediaPlayerTweak.h"
#include "ryx/clock.h"
#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace panel_test {

inline constexpr const char* kDeviceClasses =
    "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kBoardA =
    "##?#PCI#VEN_E0A7&DEV_C0FF&SUBSYS_00000000#4&1&0&0010#{65e8773e-8f56-11d0-a3b9-00a0c9223196}";
inline constexpr const char* kBoardB =
    "##?#PCI#VEN_E0A7&DEV_C0FF&SUBSYS_00000000#4&1&0&0018#{65e8773e-8f56-11d0-a3b9-00a0c9223196}";
inline constexpr const char* kOtherMaker =
    "##?#PCI#VEN_10DE&DEV_0001&SUBSYS_00000000#4&1&0&0020#{65e8773e-8f56-11d0-a3b9-00a0c9223196}";
inline constexpr const char* kParameters = "#{1CD48DCE-1C1D-4363-9833-1BB929EDE9C0}\\Device Parameters";
inline constexpr const char* kCategory =
    "CLSID\\{DA4E3DA0-D07D-11d0-BD50-00A0C911CE86}\\Instance\\{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kStubClass = "CLSID\\{AC958D93-CDB1-4311-99DD-EABF4F12CC14}";
inline constexpr const char* kStubInstance =
    "CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\{AC958D93-CDB1-4311-99DD-EABF4F12CC14}";

// Opens the key, creating it and any missing parents if needed, and returns the open handle, which
// the caller must close. A failure is recorded as a test failure and yields nullptr.
inline HKEY Create(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

inline void Set(HKEY root, const std::string& path, const char* name, DWORD type, const void* data, size_t size) {
  HKEY key = Create(root, path);
  EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  Set(root, path, name, REG_DWORD, &value, sizeof value);
}

inline void SetText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  // The size counts the terminating NUL, so the stored REG_SZ data ends in one; Hex and the size
  // checks in the tests rely on this.
  Set(root, path, name, REG_SZ, text.c_str(), text.size() + 1);
}

// Text as DumpKey shows a REG_SZ value.
inline std::string Hex(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  // The appended NUL mirrors the one SetText stores, so "ab" becomes "616200".
  for (unsigned char c : text + std::string(1, '\0')) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Subkey names are read and the handle closed before recursing, and children are deleted before
// their parent because a key that still has sub-keys cannot be deleted. A key that does not open
// is skipped silently.
inline void DeleteTree(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  const std::vector<std::string> subkeys = SubkeyNames(key);
  RegCloseKey(key);
  for (const std::string& sub : subkeys) DeleteTree(root, path + "\\" + sub);
  EXPECT_EQ(RegDeleteKeyA(root, path.c_str()), ERROR_SUCCESS) << path;
}

// Root and path of a key of the table, without the root's name.
inline std::pair<HKEY, std::string> Place(const TweakedKey& entry) {
  std::string path = std::string(entry.parent) + "\\" + entry.key;
  // 18 is the length of "HKEY_CLASSES_ROOT\" and 19 the length of "HKEY_LOCAL_MACHINE\". Any
  // parent not under classes root is taken to be under local machine.
  if (path.rfind("HKEY_CLASSES_ROOT\\", 0) == 0) return {HKEY_CLASSES_ROOT, path.substr(18)};
  return {HKEY_LOCAL_MACHINE, path.substr(19)};
}

inline std::string BoardParameters(const char* instance) { return std::string(kDeviceClasses) + "\\" + instance + "\\" + kParameters; }

inline void SeedMediaPlayerMachine() {
  // Both boards start with the record in the form Remove writes, so Apply then Remove must end on
  // the same bytes.
  const auto removed = BuildFilterData(FilterMerit::kRemove);
  for (const char* board : {kBoardA, kBoardB}) {
    Set(HKEY_LOCAL_MACHINE, BoardParameters(board), "FilterData", REG_BINARY, removed.data(), removed.size());
  }
  // "not ours" plus its NUL is 9 bytes, the size the first test checks to show this board was left
  // alone.
  SetText(HKEY_LOCAL_MACHINE, BoardParameters(kOtherMaker), "FilterData", "not ours");
  SetDword(HKEY_CLASSES_ROOT, kCategory, "Merit", 0x200000);
  // Each tweaked key gets a default value, Flags and exactly one InprocServer32 sub-key. This
  // single sub-key level is what Apply can delete.
  for (const TweakedKey& entry : kTweakedKeys) {
    auto [root, path] = Place(entry);
    SetText(root, path, nullptr, entry.name);
    SetDword(root, path, "Flags", 0x11);
    SetText(root, path + "\\InprocServer32", nullptr, std::string("/usr/lib/") + entry.name + ".so");
    SetText(root, path + "\\InprocServer32", "ThreadingModel", "Both");
  }
  SetDword(HKEY_CURRENT_USER, "Software\\Microsoft\\Scrunch", "Deinterlace", 1);
}

// Everything the switch may touch.
inline std::string MediaPlayerSnapshot() {
  // The dumps are joined in a fixed order, so comparing two snapshots as strings compares every
  // area the switch works in.
  std::string out = DumpKey(HKEY_LOCAL_MACHINE, kDeviceClasses) + DumpKey(HKEY_CLASSES_ROOT, kCategory) +
                    DumpKey(HKEY_CURRENT_USER, "Software\\Microsoft\\Scrunch");
  for (const TweakedKey& entry : kTweakedKeys) {
    auto [root, path] = Place(entry);
    out += DumpKey(root, path);
  }
  return out;
}

inline bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The registration program runs on its own; it is done when the stub's merit, its last value, is written.
inline bool WaitForStubRegistration() {
  // Polls up to 3000 times at 10 ms, about 30 seconds, before reporting that registration never
  // finished.
  ryx::Clock::IdleScope idle;
  for (int i = 0; i < 3000; ++i) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kStubInstance, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD type = 0;
      std::vector<BYTE> merit;
      const bool done = ryx::registry::QueryValue(key, "Merit", &type, &merit) == ERROR_SUCCESS;
      RegCloseKey(key);
      if (done) return true;
    }
    usleep(10000);
  }
  return false;
}

// Every key under the roots the switch works in, by root and path: its class and its values in order.
inline std::map<std::string, std::string> RegistryKeys() {
  std::map<std::string, std::string> keys;
  // Walks from the empty path so each root itself is recorded too, for example as "HKLM:". Each
  // block is "[class]" followed by " name:type:data" with the raw data bytes, in enumeration
  // order, so any change to a value, its type or its order shows up.
  auto walk = [&](auto&& self, HKEY root, const std::string& label, const std::string& path) -> void {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char cls[512] = {};
    // The class buffer size is given in characters, which for the A function equals its byte size.
    DWORD cls_chars = sizeof cls;
    RegQueryInfoKeyA(key, cls, &cls_chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    std::string block = std::string("[") + cls + "]";
    for (DWORD i = 0;; ++i) {
      char name[512];
      DWORD name_chars = sizeof name;
      DWORD type = 0;
      if (RegEnumValueA(key, i, name, &name_chars, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::vector<BYTE> data;
      ryx::registry::QueryValue(key, name, &type, &data);
      block += " " + std::string(name) + ":" + std::to_string(type) + ":" + std::string(data.begin(), data.end());
    }
    const std::vector<std::string> subkeys = SubkeyNames(key);
    RegCloseKey(key);
    keys[label + path] = block;
    // At the root the child's name is used alone, so recorded paths never begin with a backslash.
    for (const std::string& sub : subkeys) self(self, root, label, path.empty() ? sub : path + "\\" + sub);
  };
  walk(walk, HKEY_LOCAL_MACHINE, "HKLM:", "");
  walk(walk, HKEY_CLASSES_ROOT, "HKCR:", "");
  walk(walk, HKEY_CURRENT_USER, "HKCU:", "");
  return keys;
}

}  // namespace panel_test
