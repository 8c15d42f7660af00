// The panel's registry keys: the maker's root key, the key of the values all boards share ("Params", key
// index -1) and one key per board ("Board1".."Board8", key index 0..7). Each access opens the key, reads or
// writes one value and closes it again, so nothing is cached and every panel instance sees the last write.
#pragma once

#include <functional>
#include <string>

#include "ryx/wintypes.h"

class CRegistryKey;

inline constexpr int kParamsKeyIndex = -1;
inline constexpr int kBoardKeyCount = 8;

inline constexpr const char* kMakerKeyPath = "HKEY_CURRENT_USER\\Software\\Ryx";
inline constexpr const char* kParamsKeyPath = "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD ControlPanel\\Params";
inline constexpr const char* kBoardKeyPathPrefix = "HKEY_CURRENT_USER\\Software\\Ryx\\PemuHD\\Board";

// The key path of an index; false for an index outside -1..7.
bool SettingKeyPath(int keyIndex, std::string& path);

// Creates the root key, Params, then Board1..Board8, stopping at the first failure.
bool CreateRegistryKeys();

// Opens the key of an index for reading, and for writing too where the user may write it; a key the user
// may only read still gives its values. False when the key cannot be opened at all.
bool OpenSettingKey(int keyIndex, CRegistryKey& key);

// False when the key cannot be opened or the value not written (the write is then lost); the last error
// says why (ERROR_ACCESS_DENIED for a key the user may only read).
bool WriteSettingDWORD(int keyIndex, const char* name, DWORD value);
// Whether a stored value is one the setting can have.
using SettingCheck = std::function<bool(DWORD)>;
// The stored value, or the default: a value that is missing or malformed counts as absent, and the default
// is written back where the key allows; a value outside what `valid` accepts reads as the default and is
// left as it is. A key that cannot be opened gives the default and nothing is written.
DWORD ReadSettingDWORD(int keyIndex, const char* name, DWORD defaultValue, const SettingCheck& valid = {});

// Why the settings cannot be read or stored at all (the registry's file is not a registry database, or the
// user may not open it), with the file's name; empty when the store can be used.
std::string SettingsStoreProblem();
