#include "ryx/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace ryx::files {
namespace {

std::string Text(int error) { return std::strerror(error); }

// "cannot write NAME: why", with errno `err` for callers that answer by the number.
bool Fail(std::string* error, const std::string& name, const std::string& why, int err) {
  if (error) *error = "cannot write " + name + ": " + why;
  errno = err;
  return false;
}

// The descriptor of this process a path names through the kernel's links (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1), or -1: writing goes on through it where the shell left it ("> file" or ">> file").
int OwnDescriptor(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    for (const std::string& prefix : {std::string("/proc/self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/",
                                     std::string("/dev/fd/")}) {
      if (p.rfind(prefix, 0) == 0 && p.size() > prefix.size() &&
          p.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        return std::atoi(p.c_str() + prefix.size());
      }
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) return -1;
    std::string to(link, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    if (to[0] != '/' && slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    p = to;
  }
  return -1;
}

// The file a path leads to through its symbolic links (a dangling link leads to the file it would make).
// The kernel's own links (/dev/stdout, /dev/fd/N, /proc/self/fd/N) name an open file, not a path: they are
// kept as they are, and `*opened` says so.
std::string Resolve(const std::string& path, bool* opened) {
  std::string p = path;
  *opened = false;
  for (int hops = 0; hops < 40; ++hops) {
    if (p.rfind("/proc/", 0) == 0 || p.rfind("/dev/fd/", 0) == 0) {
      *opened = true;
      return p;
    }
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char link[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) return p;
    std::string to(link, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    if (to[0] != '/' && slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    if (to.rfind("/proc/", 0) == 0) {
      // Kept as the user gave it: the name of an open file.
      *opened = true;
      return p;
    }
    p = to;
  }
  return p;  // a loop: opening it says so
}

// The folder of a path and the file's name in it.
void Split(const std::string& path, std::string* folder, std::string* base) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether another writer of ours holds the file (its lock).
bool HeldByAnother(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// A name for a file of this run beside `base`, unlikely to be anyone's.
std::string TempName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const unsigned mix = (static_cast<unsigned>(getpid()) * 2654435761u) ^ static_cast<unsigned>(t.tv_nsec) ^
                       (++counter * 40503u);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".ryx-%06x", mix & 0xFFFFFF);
  return "." + base + tail;
}

// Whether a file made unnamed (O_TMPFILE) can later be given a name (through /proc).
bool CanNameUnnamed() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Gives the unnamed file `fd` the name `name` in the folder, failing when the name is taken.
int LinkUnnamed(int fd, int dir_fd, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Moves `from` to `to` in the folder without replacing a file there; false with errno EEXIST when one is.
bool MoveWithoutReplacing(int dir_fd, const std::string& from, const std::string& to) {
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
    unlinkat(dir_fd, from.c_str(), 0);
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  // A file system without hard links.
  return syscall(SYS_renameat2, dir_fd, from.c_str(), dir_fd, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0;
}

}  // namespace

bool Inspect(const std::string& given, Target* target, std::string* error) {
  *target = Target{};
  if (given == "-") {
    target->name = "standard output";
    target->path.assign(1, '-');  // (GCC 12 takes "= \"-\"" here for an overlapping copy)
    target->way = Way::kStream;
    // Closed, the program's next file would take its number and the writes with it.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) return Fail(error, target->name, "it is closed", EBADF);
    return true;
  }
  target->name = given;
  bool opened = false;
  target->path = Resolve(given, &opened);
  std::string folder, base;
  Split(target->path, &folder, &base);
  if (base.empty() || base == "." || base == "..") return Fail(error, given, "it is a folder", EISDIR);
  struct stat st;
  if (stat(target->path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      const int e = errno;
      return Fail(error, given, Text(e), e);
    }
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0) {
      const int e = errno;
      return Fail(error, given, e == ENOENT ? "there is no folder " + folder : folder + ": " + Text(e), e);
    }
    if (!S_ISDIR(dir.st_mode)) return Fail(error, given, folder + " is not a folder", ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      const int e = errno;
      return Fail(error, given, folder + ": " + Text(e), e);
    }
    target->way = Way::kNew;
    return true;
  }
  if (S_ISDIR(st.st_mode)) return Fail(error, given, "it is a folder", EISDIR);
  if (S_ISSOCK(st.st_mode)) return Fail(error, given, "it is a socket", ENXIO);
  if (opened) {
    // An open file of this process (the shell's "> file" as /dev/stdout): written as it is, as "-" is.
    target->way = Way::kStream;
    return true;
  }
  if (access(target->path.c_str(), W_OK) != 0) {
    const int e = errno;
    return Fail(error, given, Text(e), e);
  }
  if (!S_ISREG(st.st_mode)) {
    target->way = Way::kStream;
    return true;
  }
  const int fd = open(target->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    return Fail(error, given, Text(e), e);
  }
  const bool held = HeldByAnother(fd);
  close(fd);
  if (held) return Fail(error, given, "another program of ours is writing it", EBUSY);
  // A folder that takes no new file, or a sticky one (/tmp) where another's file cannot be renamed over.
  struct stat dir;
  const bool sticky = stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && geteuid() != 0 &&
                      st.st_uid != geteuid() && dir.st_uid != geteuid();
  target->way = !sticky && access(folder.c_str(), W_OK | X_OK) == 0 ? Way::kReplace : Way::kInPlace;
  return true;
}

OutputFile::~OutputFile() {
  if (!committed_) Abandon();
}

bool OutputFile::Open(const std::string& given, std::string* error, const std::function<bool()>& keep_waiting) {
  Options options;
  options.keep_waiting = keep_waiting;
  return Open(given, options, error);
}

bool OutputFile::Open(const std::string& given, const Options& options, std::string* error) {
  CloseAll();
  committed_ = begun_ = false;
  replace_ = options.replace;
  for (int attempt = 0;; ++attempt) {
    Target target;
    if (!Inspect(given, &target, error)) return false;
    name_ = target.name;
    path_ = target.path;
    way_ = target.way;
    if (way_ == Way::kStream) {
      if (path_ == "-") {
        fd_ = STDOUT_FILENO;
        return true;
      }
      if (const int own = OwnDescriptor(path_); own >= 0) {
        fd_ = fcntl(own, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) {
          const int e = errno;
          return Fail(error, name_, Text(e), e);
        }
        return true;
      }
      struct stat st;
      const bool fifo = stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
      // A FIFO opens once it has a reader: without one it is tried again while the caller waits.
      const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (fifo && options.keep_waiting ? O_NONBLOCK : 0);
      while ((fd_ = open(path_.c_str(), flags)) < 0) {
        if (errno == EINTR) continue;
        if (errno != ENXIO || !options.keep_waiting) {
          const int e = errno;
          return Fail(error, name_, Text(e), e);
        }
        if (!options.keep_waiting()) return Fail(error, name_, "nobody reads the FIFO", EINTR);
      }
      if (flags & O_NONBLOCK) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return true;
    }
    if (way_ == Way::kNew && !options.whole) {
      std::string folder;
      Split(path_, &folder, &base_);
      dir_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) {
        const int e = errno;
        return Fail(error, name_, folder + ": " + Text(e), e);
      }
      fd_ = openat(dir_fd_, base_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ < 0) {
        const int e = errno;
        CloseAll();
        if (e == EEXIST && attempt < 3) continue;  // made meanwhile: look again
        return Fail(error, name_, Text(e), e);
      }
      struct stat st;
      fstat(fd_, &st);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        Abandon();
        return Fail(error, name_, "another program of ours is writing it", EBUSY);
      }
      return true;
    }
    if (!options.replace && way_ != Way::kNew) {
      errno = EEXIST;
      return Fail(error, name_, "it exists", EEXIST);
    }
    return OpenBeside(error);
  }
}

bool OutputFile::OpenBeside(std::string* error) {
  std::string folder;
  Split(path_, &folder, &base_);
  struct stat old{};
  if (way_ != Way::kNew) {
    // The file there, locked for as long as this writes it or its replacement.
    lock_fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (lock_fd_ < 0) {
      const int e = errno;
      return Fail(error, name_, Text(e), e);
    }
    if (fstat(lock_fd_, &old) != 0 || !S_ISREG(old.st_mode)) {
      CloseAll();
      return Fail(error, name_, "it changed while it was opened", EAGAIN);
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      CloseAll();
      return Fail(error, name_, "another program of ours is writing it", EBUSY);
    }
  }
  if (way_ == Way::kInPlace) {
    fd_ = lock_fd_;
    lock_fd_ = -1;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  dir_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    const int e = errno;
    return Fail(error, name_, folder + ": " + Text(e), e);
  }
  const mode_t mode = way_ == Way::kNew ? 0666 : (old.st_mode & 0777);
  fd_ = CanNameUnnamed() ? openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1;
  if (fd_ < 0) {
    // A file system without unnamed files: a hidden name beside it.
    for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
      temp_ = TempName(base_);
      fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int e = errno;
      temp_.clear();
      CloseAll();
      return Fail(error, name_, Text(e), e);
    }
  }
  if (way_ == Way::kReplace) {
    fchmod(fd_, mode);
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
      if (fchown(fd_, old.st_uid, old.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // The new file stays the writer's own: as a copy made by it would.
      }
    }
  }
  beside_ = true;
  return true;
}

bool OutputFile::Begin() {
  if (begun_ || fd_ < 0) return fd_ >= 0;
  begun_ = true;
  if (way_ != Way::kInPlace) return true;
  return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (!Begin()) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::StillThere() const {
  if (fd_ < 0 || way_ == Way::kStream) return true;
  struct stat st;
  const bool unnamed = beside_ && temp_.empty();
  // An unnamed file has no link of its own: its folder must still be there to give it one.
  if (fstat(unnamed ? dir_fd_ : fd_, &st) != 0) return true;
  return st.st_nlink > 0;
}

std::string OutputFile::GoneText() const {
  return beside_ && temp_.empty() ? "the folder of " + name_ + " was removed while it was written"
                                   : name_ + " was removed while it was written";
}

bool OutputFile::Commit(std::string* error) {
  if (committed_) return true;
  if (fd_ < 0) return Fail(error, name_, "it is not open", EBADF);
  if (way_ == Way::kStream) {
    committed_ = true;
    const bool ok = path_ == "-" || close(fd_) == 0;
    const int e = errno;
    fd_ = -1;
    return ok || Fail(error, name_, Text(e), e);
  }
  if (!StillThere()) {
    if (error) *error = GoneText();
    Abandon();
    return false;
  }
  if (!beside_) {
    // Made at its name, or written in place: still the file at the name?
    struct stat mine, there;
    fstat(fd_, &mine);
    if (fstatat(dir_fd_ >= 0 ? dir_fd_ : AT_FDCWD, dir_fd_ >= 0 ? base_.c_str() : path_.c_str(), &there,
                AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) {
      if (error) *error = "another file took the name " + name_ + " while it was written";
      CloseAll();
      committed_ = true;  // what was written is not this run's to remove any more
      return false;
    }
    const bool ok = close(fd_) == 0;
    const int e = errno;
    fd_ = -1;
    CloseAll();
    committed_ = true;
    return ok || Fail(error, name_, Text(e), e);
  }
  // Written beside: it takes the name now.
  std::string named = temp_;
  if (named.empty()) {
    for (int tries = 0; tries < 100; ++tries) {
      named = TempName(base_);
      if (LinkUnnamed(fd_, dir_fd_, named) == 0) break;
      if (errno != EEXIST) {
        const int e = errno;
        named.clear();
        if (e == ENOENT) {
          if (error) *error = GoneText();
          Abandon();
          return false;
        }
        Abandon();
        return Fail(error, name_, Text(e), e);
      }
      named.clear();
    }
    if (named.empty()) {
      Abandon();
      return Fail(error, name_, "no free name beside it", EEXIST);
    }
    temp_ = named;
  }
  // On the disk before it takes the name: a crash just after the rename must not leave an empty file where
  // a whole one stood.
  const bool synced = fsync(fd_) == 0;
  int why = errno;
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) {
    if (synced) why = errno;
    Abandon();
    return Fail(error, name_, Text(why), why);
  }
  const bool moved = replace_ ? renameat(dir_fd_, named.c_str(), dir_fd_, base_.c_str()) == 0
                              : MoveWithoutReplacing(dir_fd_, named, base_);
  if (!moved) {
    const int e = errno;
    if (e == EEXIST) {
      Abandon();
      return Fail(error, name_, "it exists", e);
    }
    // What was written is not lost for a name that could not be given: it stays beside, and is said.
    std::string folder, base;
    Split(path_, &folder, &base);
    temp_.clear();
    committed_ = true;
    CloseAll();
    return Fail(error, name_, Text(e) + "; what was written is kept as " + folder + "/" + named, e);
  }
  temp_.clear();
  committed_ = true;
  CloseAll();
  return true;
}

void OutputFile::LeaveAtOnce() const {
  if (beside_ && !temp_.empty() && dir_fd_ >= 0) unlinkat(dir_fd_, temp_.c_str(), 0);
}

void OutputFile::Abandon() {
  if (fd_ >= 0 && !beside_ && way_ == Way::kNew && dir_fd_ >= 0) {
    // Removed only while the name is still the file this made.
    struct stat there;
    if (fstatat(dir_fd_, base_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == dev_ &&
        there.st_ino == ino_) {
      unlinkat(dir_fd_, base_.c_str(), 0);
    }
  }
  if (!temp_.empty() && dir_fd_ >= 0) unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
  CloseAll();
}

void OutputFile::CloseAll() {
  if (fd_ >= 0 && !(way_ == Way::kStream && path_ == "-")) close(fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  fd_ = dir_fd_ = lock_fd_ = -1;
  beside_ = false;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, bool replace, std::string* error) {
  OutputFile file;
  OutputFile::Options options;
  options.whole = true;
  options.replace = replace;
  if (!file.Open(path, options, error)) return false;
  if (!file.Write(data, size)) {
    const int e = errno;
    file.Abandon();
    errno = e;
    return Fail(error, file.Name(), Text(e), e);
  }
  return file.Commit(error);
}

namespace {

std::atomic<int> g_stop_signal{0};

// Blocks the stop signals in this thread (and the threads it starts); the set of them, for sigwait.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Ends the program as the signal does (its exit status tells the signal).
[[noreturn]] void EndAsTheSignalDoes(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void CatchStopSignals(std::function<void(int)> at_once) {
  const sigset_t set = BlockStopSignals();
  std::thread([set, at_once = std::move(at_once)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      int none = 0;
      if (g_stop_signal.compare_exchange_strong(none, sig)) continue;
      if (at_once) at_once(sig);
      EndAsTheSignalDoes(sig);
    }
  }).detach();
}

int StopSignal() { return g_stop_signal.load(); }

namespace {
std::mutex g_writes_mu;
std::condition_variable g_writes_done;
int g_writes = 0;  // WriteScopes open
}  // namespace

WriteScope::WriteScope() {
  std::lock_guard<std::mutex> lk(g_writes_mu);
  ++g_writes;
}

WriteScope::~WriteScope() {
  std::lock_guard<std::mutex> lk(g_writes_mu);
  --g_writes;
  g_writes_done.notify_all();
}

void EndOnStopSignalsBetweenWrites(std::function<std::string(int)> last_words) {
  const sigset_t set = BlockStopSignals();
  std::thread([set, last_words = std::move(last_words)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    {
      // Held to the end: no write begins once the program is ending.
      std::unique_lock<std::mutex> lk(g_writes_mu);
      g_writes_done.wait_for(lk, std::chrono::seconds(5), [] { return g_writes == 0; });
      const std::string text = last_words ? last_words(sig) : std::string();
      if (!text.empty() && write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nothing more to tell it with.
      }
      EndAsTheSignalDoes(sig);
    }
  }).detach();
}

std::string SignalText(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT (Ctrl-C)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP (the terminal closed)";
    default:
      return "signal " + std::to_string(signal);
  }
}

void LetWritesFail() {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace ryx::files
