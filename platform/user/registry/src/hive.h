// Hive files: a saved key subtree, in this system's own format.
//
//   "RYXHIVE1"  u32 format version (1)  key  u32 CRC-32 of everything before it
//   key   := str name, str class, u64 last write time, u32 value count, value*, u32 sub-key count, key*
//   value := str name, u32 type, u32 size, size bytes
//   str   := u32 length, bytes
// All integers little-endian. Readers check every length, the nesting depth, the names and the CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/wintypes.h"

namespace ryx::registry::detail {

struct HiveValue {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct HiveKey {
  std::string name;
  std::string cls;
  int64_t written = 0;
  std::vector<HiveValue> values;
  std::vector<HiveKey> subkeys;
};

uint32_t HiveCrc32(const BYTE* data, size_t size);
std::vector<BYTE> EncodeHive(const HiveKey& root);
// ERROR_REGISTRY_CORRUPT for anything that is not a well-formed hive.
LONG DecodeHive(const BYTE* data, size_t size, HiveKey* root);

// Creates the file (ERROR_ALREADY_EXISTS when it exists); nothing is left behind on failure.
LONG WriteHiveFile(const char* path, const HiveKey& root);
LONG ReadHiveFile(const char* path, HiveKey* root);

}  // namespace ryx::registry::detail
