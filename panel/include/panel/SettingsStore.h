// The panel's registry keys: the maker's root key, the key of the values all boards share ("Params", key
// index -1) and one key per board ("Board1".."Board8", key index 0..7). Each access opens the key, reads or
// writes one value and closes it again, so nothing is cached and every panel instance sees the last write.
#pragma once

#include <string>

#include "ryx/wintypes.h"

inline constexpr int kParamsKeyIndex = -1;
inline constexpr int kBoardKeyCount = 8;

inline constexpr const char* kMakerKeyPath = "HKEY_CURRENT_USER\\Software\\Ryx";
inline constexpr const char* kParamsKeyPath = "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD ControlPanel\\Params";
inline constexpr const char* kBoardKeyPathPrefix = "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD\\Board";

// The key path of an index; false for an index outside -1..7.
bool SettingKeyPath(int keyIndex, std::string& path);

// Creates the root key, Params, then Board1..Board8, stopping at the first failure.
bool CreateRegistryKeys();

// False when the key cannot be opened or the value not written (the write is then lost).
bool WriteSettingDWORD(int keyIndex, const char* name, DWORD value);
// The stored value, or the default, which is written back when the value is missing or malformed.
DWORD ReadSettingDWORD(int keyIndex, const char* name, DWORD defaultValue);
