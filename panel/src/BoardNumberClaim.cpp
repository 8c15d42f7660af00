/*
 * Claims a board number for this process with an exclusive, non-blocking flock on "board<N>.lock"
 * in a "panel" folder beside the platform's Windows folder. Claim refuses only when another holder
 * has that lock; a folder or file that cannot be used still gives the number, unlocked. Release
 * closes the descriptor, which drops the lock, and resets the number to 0.
 */
#include "panel/BoardNumberClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ryx/winuser.h"

std::string BoardNumberClaim::Folder() {
  const std::string windows = ryx::user::WindowsFolder();
  if (windows.empty()) return std::string();
  const size_t slash = windows.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  // For "/a/b/windows" this gives "/a/b/panel"; a Windows folder at the root or without a slash
  // gives none.
  const std::string folder = windows.substr(0, slash) + "/panel";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st{};
  // Only a folder of this user that nobody else may enter.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 0077) != 0) {
    return std::string();
  }
  return folder;
}

bool BoardNumberClaim::Claim(int number) {
  Release();
  const std::string folder = Folder();
  if (folder.empty()) {
    number_ = number;
    return true;
  }
  const std::string path = folder + "/board" + std::to_string(number) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    number_ = number;
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    close(fd);
    if (taken) return false;
    number_ = number;
    return true;
  }
  fd_ = fd;
  number_ = number;
  return true;
}

void BoardNumberClaim::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  number_ = 0;
}
