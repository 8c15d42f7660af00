/*
 * Finds the folder holding the files shipped with this program, starting from where the running
 * executable sits. InstallPrefix strips a trailing install bin folder, or a trailing
 * "<libdir>/ryx/<one folder>", from the executable's folder to get the prefix. BuildFolder is
 * tried only when no prefix is found: it climbs toward a CMakeCache.txt. ShippedFile joins the
 * `installed` path to the prefix, or else the `built` path to the build folder, and returns ""
 * when neither is found.
 */
#include "ryx/shipped_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace ryx {
namespace {

// readlink does not add a terminating NUL, so the string is built from the returned length n.
// Returns "" when the link cannot be read or has no slash.
std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

// s must be strictly longer than tail, so a folder that is exactly "/<bindir>" does not match and
// never gives an empty prefix.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

const char* InstallBinDir() { return RYX_INSTALL_BINDIR; }
const char* InstallLibDir() { return RYX_INSTALL_LIBDIR; }

std::string InstallPrefix() {
  const std::string folder = ProgramFolder();
  if (const std::string bin = std::string("/") + InstallBinDir(); EndsWith(folder, bin)) {
    return folder.substr(0, folder.size() - bin.size());
  }
  // PREFIX/<libdir>/ryx/FOLDER: the panel and the installer menu, with what they keep beside them.
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string parent = folder.substr(0, slash);
  // For example, with a libdir of "lib", folder "/usr/lib/ryx/panel" has parent "/usr/lib/ryx",
  // and the prefix is "/usr".
  if (const std::string lib = std::string("/") + InstallLibDir() + "/ryx"; EndsWith(parent, lib)) {
    return parent.substr(0, parent.size() - lib.size());
  }
  return "";
}

std::string BuildFolder() {
  // An installed layout wins, so the build tree is never searched for an installed program.
  if (!InstallPrefix().empty()) return "";
  std::string folder = ProgramFolder();
  // The build tree's programs sit a few folders below its top.
  for (int up = 0; up < 6 && !folder.empty(); ++up) {
    if (Exists(folder + "/CMakeCache.txt")) return folder;
    // Drops the last path component. "/a" becomes "", which ends the loop.
    folder = folder.substr(0, folder.rfind('/'));
  }
  return "";
}

std::string ShippedFile(const std::string& installed, const std::string& built) {
  if (const std::string prefix = InstallPrefix(); !prefix.empty()) return prefix + "/" + installed;
  if (const std::string build = BuildFolder(); !build.empty()) return build + "/" + built;
  return "";
}

}  // namespace ryx
