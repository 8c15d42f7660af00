/*
 * Finds the per-user folders under the XDG data home, creating them as needed, and finds the
 * folder of the running program. DataHome picks the base folder, MakeFolders creates each level of
 * a path, and RyxFolder joins them into base/ryx/name. Each public function fills its out
 * parameter only on success. On failure it returns false, with a Win32-style code set through
 * SetLastError or left by the failing call.
 */
#include "panel/PanelFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ryx/process.h"
#include "ryx/win32.h"

namespace {

// Maps the errno values of stat and mkdir to the codes callers read with GetLastError; any other
// errno becomes a general failure.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

// The user's data folder as the XDG rules name it: an absolute $XDG_DATA_HOME, else ~/.local/share.
bool DataHome(std::string& folder) {
  // A relative or unset XDG_DATA_HOME is ignored, and so is a relative HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    folder = xdg;
    return true;
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    // getpwuid_r keeps the entry's strings in buffer; a failed lookup, or a home directory that is
    // not absolute, leaves home empty.
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  folder = home + "/.local/share";
  return true;
}

// Creates each missing level; the last one is private to the user.
bool MakeFolders(const std::string& path) {
  // Stops at every '/' and at the path's end, so "/a/b" checks "/a" and then "/a/b"; starting at 1
  // skips the root itself.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string level = path.substr(0, at);
    struct stat st {};
    // An existing level that is not a directory ends the walk with ERROR_PATH_NOT_FOUND.
    if (stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
      continue;
    }
    // EEXIST is let through for a level that appeared between the stat and the mkdir.
    if (mkdir(level.c_str(), at == path.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
  }
  return true;
}

bool RyxFolder(const char* name, std::string& folder) {
  std::string base;
  if (!DataHome(base)) return false;
  // For example, base "/home/u/.local/share" and name "panel" give
  // "/home/u/.local/share/ryx/panel"; folder is set only after every level exists.
  const std::string path = base + "/ryx/" + name;
  if (!MakeFolders(path)) return false;
  folder = path;
  return true;
}

}  // namespace

bool PanelDataFolder(std::string& folder) { return RyxFolder("panel", folder); }

bool SystemFolder(std::string& folder) { return RyxFolder("system32", folder); }

bool ProgramFolder(std::string& folder) {
  std::vector<char> path(4096);
  const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A length equal to the buffer size means the name was cut short; on 0 the call's own error is
  // left as it is.
  if (length == 0 || length >= path.size()) {
    if (length != 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::string file(path.data(), length);
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A program in the root directory gets "/" rather than an empty folder.
  folder = file.substr(0, slash == 0 ? 1 : slash);
  return true;
}
