// Key and value names: case folding, path splitting, the predefined roots, time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ryx/winreg.h"

namespace ryx::registry::detail {

inline constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                             "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

// Key names longer than this are refused, as on Windows.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
// Keys nest at most this deep below their root.
constexpr int kMaxDepth = 512;

// The name of a predefined root handle's key, or null when `key` is not one.
inline const char* RootName(HKEY key) {
  auto v = reinterpret_cast<ULONG_PTR>(key);
  switch (v) {
    case 0x80000000u: return kRootNames[0];
    case 0x80000001u: return kRootNames[1];
    case 0x80000002u: return kRootNames[2];
    case 0x80000003u: return kRootNames[3];
    case 0x80000005u: return kRootNames[4];
    default: return nullptr;
  }
}

inline bool IsPredefined(HKEY key) {
  auto v = reinterpret_cast<ULONG_PTR>(key);
  return v >= 0x80000000u && v <= 0x80000006u;
}

// Names compare without regard to ASCII case (and sort as Windows sorts them: upper-cased).
inline std::string Fold(std::string_view name) {
  std::string f(name);
  for (char& c : f) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return f;
}

// Splits a relative key path at its backslashes. A trailing backslash is allowed; a leading one or an empty
// component is not (ERROR_BAD_PATHNAME), nor is a component longer than a key name may be.
inline LONG SplitKeyPath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (end == std::string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// Wall-clock time in FILETIME units (100 ns since 1601), for last-write times.
inline int64_t FileTimeNow() {
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;
  auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return kUnixEpochAsFileTime + since_unix.count() / 100;
}

inline void PutFileTime(PFILETIME out, int64_t t) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
}

}  // namespace ryx::registry::detail
