// Key operations shared by the Win32 calls and the kernel-side calls.
#pragma once

#include <string_view>
#include <vector>

#include "ryx/winreg.h"
#include "store.h"

namespace ryx::registry::detail {

// Rights the test denial never refuses (READ_CONTROL, SYNCHRONIZE) and the view flags that are no rights.
constexpr REGSAM kNeverRefused = 0x20000 | 0x100000 | KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// Generic rights and MAXIMUM_ALLOWED turned into key rights.
REGSAM MapAccess(REGSAM desired, DWORD denied);

// Inside a transaction: the key a handle names and the rights it grants.
LONG ResolveKey(Store& store, Tx& tx, HKEY key, int64_t* id, REGSAM* granted);

// Opens (or creates, with its missing parents) sub_key below key; null sub_key = the key itself.
LONG OpenOrCreate(HKEY key, const char* sub_key, REGSAM desired, bool create, const char* cls, HKEY* result,
                  DWORD* disposition);

LONG QueryRaw(HKEY key, std::string_view name, DWORD* type, std::vector<BYTE>* data);
LONG SetRaw(HKEY key, std::string_view name, DWORD type, const void* data, size_t size);
LONG DeleteValueRaw(HKEY key, std::string_view name);
// Deletes sub_key of key (the key itself when sub_key is empty). ERROR_KEY_HAS_CHILDREN while it has
// sub-keys, ERROR_ACCESS_DENIED for a root or a key that refuses deletion.
LONG DeleteKeyRaw(HKEY key, std::string_view sub_key);

}  // namespace ryx::registry::detail
