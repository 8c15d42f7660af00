// The registry store: one SQLite database per user that every process of the system shares. Each call is
// one transaction and nothing is cached, so a value written by one process is what the next read of any
// process returns.
//
// Database file: $RYX_REGISTRY when set, else $XDG_DATA_HOME/ryx/registry.sqlite3, else
// ~/.local/share/ryx/registry.sqlite3. UseDatabase points this process at another file (tests use a
// temporary file each).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ryx/ntstatus.h"
#include "ryx/winreg.h"
#include "ryx/wintypes.h"

namespace ryx::registry {

// ---- the database
std::string DefaultDatabasePath();
// Makes `path` this process's database from the next call on (created when missing); an empty path goes
// back to the default. Handles opened before become invalid (ERROR_INVALID_HANDLE).
void UseDatabase(const std::string& path);
std::string DatabasePath();
// Text of this process's last store failure (a corrupt or unreadable database, a full disk), empty if none.
std::string LastStoreError();
// Opens this process's database now (created when missing) and checks that it is a registry database this
// process may write; false with the reason, which names the file. For a program that cannot do without it.
bool CheckDatabase(std::string* why);
// For a process that is ending: a wait for the lock of another process's transaction ends now, and every
// later one at once, so the call that waited fails as a busy registry (ERROR_BUSY). Any thread.
void AbandonLockWaits();
// Whether a store failure is said on the standard error as it happens (the default), or left to the program,
// which says it in its own words with ErrorText (or LastStoreError).
void ReportStoreErrors(bool on);
// A registry call's result as a person reads it; for a failure of the store itself (a damaged or unreadable
// database, a full disk), the store's reason, which names the file.
std::string ErrorText(LONG error);

// ---- kernel-side access for the driver's Zw registry calls
// Object paths: "\Registry\Machine\..." is HKEY_LOCAL_MACHINE, "\Registry\User\..." is HKEY_USERS (the
// "\Registry" prefix is case-insensitive). The HKEY results work with every Reg* call and are closed with
// CloseKey or RegCloseKey. As on Windows, "System\CurrentControlSet" under HKEY_LOCAL_MACHINE is
// "System\ControlSet001".
LONG SplitObjectPath(std::string_view object_path, HKEY* root, std::string* sub_key);
LONG OpenKey(std::string_view object_path, REGSAM desired, HKEY* key);
// disposition (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG CreateKey(std::string_view object_path, REGSAM desired, HKEY* key, DWORD* disposition);
// The stored bytes exactly as set (no terminator added). ERROR_FILE_NOT_FOUND when the value is missing.
LONG QueryValue(HKEY key, std::string_view value_name, DWORD* type, std::vector<BYTE>* data);
LONG SetValue(HKEY key, std::string_view value_name, DWORD type, const void* data, size_t size);
LONG DeleteValue(HKEY key, std::string_view value_name);
// Deletes the open key itself (ZwDeleteKey); ERROR_KEY_HAS_CHILDREN while it has sub-keys.
LONG DeleteKey(HKEY key);
LONG CloseKey(HKEY key);
// The NTSTATUS a Zw call returns for a registry result.
NTSTATUS StatusFromError(LONG error);
constexpr NTSTATUS kStatusRegistryCorrupt = Status(0xC000014C);
constexpr NTSTATUS kStatusRegistryIoFailed = Status(0xC000014D);

// ---- privileges (what AdjustTokenPrivileges switches)
// Whether the process holds a privilege at all (held by default; tests take it away to play a user
// without administrator rights). A privilege that is not held cannot be enabled.
void SetPrivilegeHeld(std::string_view name, bool held);
bool IsPrivilegeEnabled(std::string_view name);
// Back to the start state: every privilege held and disabled.
void ResetPrivileges();

// ---- test hooks
// Makes an existing key refuse the given rights to every opener, from every process, also for keys below
// it (a user without administrator rights meets this on HKEY_LOCAL_MACHINE); 0 lifts it. READ_CONTROL
// and SYNCHRONIZE are never refused. `key` is a predefined root or an open key, `sub_key` may be empty.
LONG SetKeyAccessDenied(HKEY key, const char* sub_key, REGSAM denied = KEY_ALL_ACCESS);

}  // namespace ryx::registry
