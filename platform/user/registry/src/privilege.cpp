// The process token's privileges: which ones the process holds and which ones it has switched on.
#include <atomic>
#include <cstring>
#include <string_view>

#include "names.h"
#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace {

struct Privilege {
  const char* name;
  DWORD luid;  // the numbers Windows gives them
  std::atomic<bool> held{true};
  std::atomic<bool> enabled{false};
};

Privilege g_privileges[] = {{"SeBackupPrivilege", 17}, {"SeRestorePrivilege", 18}};

// The token handle: the process has one token, so any non-null tag will do.
char g_token_tag;

Privilege* ByName(std::string_view name) {
  for (Privilege& p : g_privileges) {
    if (ryx::registry::detail::Fold(name) == ryx::registry::detail::Fold(p.name)) return &p;
  }
  return nullptr;
}

Privilege* ByLuid(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (Privilege& p : g_privileges) {
    if (p.luid == luid.LowPart) return &p;
  }
  return nullptr;
}

}  // namespace

BOOL OpenProcessToken(HANDLE /*process*/, DWORD /*desired_access*/, PHANDLE token) {
  if (!token) return FALSE;
  *token = &g_token_tag;
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR /*system_name*/, LPCSTR name, PLUID luid) {
  Privilege* p = name ? ByName(name) : nullptr;
  if (!p || !luid) return FALSE;
  *luid = LUID{p->luid, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state, DWORD buffer_length,
                           PTOKEN_PRIVILEGES previous_state, LPDWORD return_length) {
  if (token != &g_token_tag || (!disable_all && !new_state)) return FALSE;
  // The entries follow the count; the declared array of one is only the first of them.
  const DWORD count = disable_all ? 0 : new_state->PrivilegeCount;
  const LUID_AND_ATTRIBUTES* wanted = disable_all ? nullptr : new_state->Privileges;
  for (DWORD i = 0; i < count; ++i) {
    if (!ByLuid(wanted[i].Luid)) return FALSE;
  }
  const DWORD touched = disable_all ? static_cast<DWORD>(std::size(g_privileges)) : count;
  const DWORD previous_size =
      static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + touched * sizeof(LUID_AND_ATTRIBUTES));
  if (previous_state) {
    if (return_length) *return_length = previous_size;
    if (buffer_length < previous_size) return FALSE;
    LUID_AND_ATTRIBUTES* prev = previous_state->Privileges;
    for (DWORD i = 0; i < touched; ++i) {
      const Privilege& p = disable_all ? g_privileges[i] : *ByLuid(wanted[i].Luid);
      prev[i] = {LUID{p.luid, 0}, p.enabled ? SE_PRIVILEGE_ENABLED : 0u};
    }
    previous_state->PrivilegeCount = touched;
  }
  if (disable_all) {
    for (Privilege& p : g_privileges) p.enabled = false;
    return TRUE;
  }
  for (DWORD i = 0; i < count; ++i) {
    Privilege& p = *ByLuid(wanted[i].Luid);
    // A privilege the process does not hold stays off; the call still succeeds, as on Windows.
    p.enabled = (wanted[i].Attributes & SE_PRIVILEGE_ENABLED) && p.held;
  }
  return TRUE;
}

namespace ryx::registry {

void SetPrivilegeHeld(std::string_view name, bool held) {
  if (Privilege* p = ByName(name)) {
    p->held = held;
    if (!held) p->enabled = false;
  }
}

bool IsPrivilegeEnabled(std::string_view name) {
  Privilege* p = ByName(name);
  return p && p->enabled;
}

void ResetPrivileges() {
  for (Privilege& p : g_privileges) {
    p.held = true;
    p.enabled = false;
  }
}

}  // namespace ryx::registry
