// Processes, threads, the shell's "open", the program's file name and the version information.
//
// A child is started with posix_spawn (no fork of this many-threaded process, no shell) and watched through a
// pidfd, so a wait never confuses it with another process that got the same id later. Waits run on the shared
// clock: an unlimited wait for a process counts as idle while it blocks, since nothing of the system wakes it.
#include "ryx/process.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "handles.h"
#include "ryx/shipped_files.h"

extern char** environ;

namespace ryx::user {

struct ProcessState {
  pid_t pid = 0;
  int pidfd = -1;
  std::mutex mu;
  bool reaped = false;
  DWORD exit_code = STILL_ACTIVE;
  WakeId wake = NewWakeId();

  // Collects the exit status once the process has ended; true when it has.
  bool Reap() {
    std::lock_guard<std::mutex> lk(mu);
    if (reaped) return true;
    siginfo_t si{};
    int r = pidfd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG)
                       : waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    if (r != 0) {
      if (errno != ECHILD) return false;
      // Someone else in this process collected it: it has ended, its status is lost.
      reaped = true;
      exit_code = 0xFFFFFFFF;
      return true;
    }
    if (si.si_pid == 0) return false;
    reaped = true;
    exit_code = si.si_code == CLD_EXITED ? static_cast<DWORD>(si.si_status) : 128 + static_cast<DWORD>(si.si_status);
    return true;
  }

  ~ProcessState() {
    if (Reap()) {
      if (pidfd >= 0) close(pidfd);
      return;
    }
    // The handle went before the process: collect it when it ends, so it leaves no zombie behind. This thread
    // never touches the clock, so it is no participant of it.
    std::thread([pid = pid, fd = pidfd] {
      siginfo_t si{};
      while ((fd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(fd), &si, WEXITED)
                      : waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED)) != 0 &&
             errno == EINTR) {
      }
      if (fd >= 0) close(fd);
    }).detach();
  }
};

struct ThreadState {
  std::atomic<bool> done{false};
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  WakeId wake = NewWakeId();
};

DWORD WaitForProcess(ProcessState& p, DWORD milliseconds) {
  if (p.Reap()) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (milliseconds != INFINITE) {
    Clock& clock = Clock::Get();
    return clock.Wait({p.wake}, clock.Now() + Milliseconds(milliseconds), [&] { return p.Reap(); }, 10)
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
  }
  for (;;) {
    {
      Clock::IdleScope idle;
      if (p.pidfd >= 0) {
        pollfd pfd{p.pidfd, POLLIN, 0};
        poll(&pfd, 1, -1);
      } else {
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
          if (errno != ECHILD) {
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
          }
        }
      }
    }
    if (p.Reap()) return WAIT_OBJECT_0;
  }
}

DWORD WaitForThread(ThreadState& t, DWORD milliseconds) {
  Clock& clock = Clock::Get();
  Time deadline = milliseconds == INFINITE ? kForever : clock.Now() + Milliseconds(milliseconds);
  return clock.Wait({t.wake}, deadline, [&] { return t.done.load(); }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

namespace {

DWORD ErrorOf(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
    case ENAMETOOLONG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string ReadLink(const char* path) {
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = readlink(path, out.data(), out.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::string ProgramPath() { return ReadLink("/proc/self/exe"); }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first entry of $PATH that holds `name` and passes `fits`.
template <typename Fits>
std::string SearchPath(const std::string& name, Fits fits) {
  const char* path = getenv("PATH");
  if (!path) return "";
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // An empty entry is the current folder.
    std::string candidate = (end > start ? all.substr(start, end - start) : std::string(".")) + "/" + name;
    if (fits(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

std::string FindInPath(const std::string& name) { return SearchPath(name, IsExecutableFile); }

// A search that met a folder it may not enter reports EACCES even when the program is nowhere; that is a
// program not found, unless a file of that name really is there.
bool PresentInPath(const std::string& name) {
  return !SearchPath(name, [](const std::string& candidate) {
            struct stat st;
            return stat(candidate.c_str(), &st) == 0;
          }).empty();
}

std::atomic<DWORD> g_platform_id{VER_PLATFORM_WIN32_NT};

}  // namespace

BOOL CreateProcessArgv(const std::vector<std::string>& argv, LPCSTR directory, PROCESS_INFORMATION* info) {
  if (!info || argv.empty() || argv[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) {
    // An argument cannot carry a NUL; cutting it short would pass something else than was asked for.
    if (a.find('\0') != std::string::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = argv[0].find('/') != std::string::npos
                ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err == EACCES && argv[0].find('/') == std::string::npos && !PresentInPath(argv[0])) err = ENOENT;
  if (err != 0) {
    SetLastError(ErrorOf(err));
    return FALSE;
  }

  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  // The C library's declaration lacks C linkage in this release; the system call is the same.
  state->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto obj = std::make_shared<Object>();
  obj->kind = Object::kProcess;
  obj->process = state;
  info->hProcess = AddHandle(obj);
  info->hThread = nullptr;
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = 0;
  return TRUE;
}

std::string TextViewerPath() {
  if (const char* p = getenv("RYX_TEXT_VIEWER"); p && *p) return p;
  std::string self = ProgramPath();
  if (size_t slash = self.rfind('/'); slash != std::string::npos) {
    if (std::string beside = self.substr(0, slash + 1) + "ryx-textview"; IsExecutableFile(beside)) return beside;
  }
  // The installed one in the prefix's programs (the installer menu sits in a folder of its own), or the build's.
  const std::string shipped =
      ryx::ShippedFile(std::string(ryx::InstallBinDir()) + "/ryx-textview", RYX_BUILT_TEXT_VIEWER);
  if (IsExecutableFile(shipped)) return shipped;
  return FindInPath("ryx-textview");
}

void SetReportedPlatformId(DWORD platform_id) { g_platform_id = platform_id; }

}  // namespace ryx::user

using ryx::user::Object;

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  auto obj = ryx::user::LookupHandle(process);
  if (!obj || obj->kind != Object::kProcess || !exit_code) {
    SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ryx::user::ProcessState& p = *obj->process;
  p.Reap();
  std::lock_guard<std::mutex> lk(p.mu);
  *exit_code = p.exit_code;
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR, LPCSTR directory, INT) {
  auto fail = [](int code, DWORD error) {
    SetLastError(error);
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(code));
  };
  if (verb && strcasecmp(verb, "open") != 0) return fail(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
  if (!file || !*file) return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  std::string target = file;
  const bool url = target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0;
  if (!url) {
    std::string where = target;
    if (target[0] != '/' && directory && *directory) where = std::string(directory) + "/" + target;
    struct stat st;
    if (stat(where.c_str(), &st) != 0) {
      if (errno == EACCES) return fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
      return errno == ENOENT ? fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND) : fail(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
    }
    // A name that begins with '-' would read as an option to the opener.
    if (target[0] == '-') target = "./" + target;
  }
  PROCESS_INFORMATION pi{};
  if (!ryx::user::CreateProcessArgv({"xdg-open", target}, directory, &pi)) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return fail(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
      case ERROR_PATH_NOT_FOUND:
        return fail(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
      case ERROR_ACCESS_DENIED:
        return fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
      default:
        return fail(SE_ERR_OOM, GetLastError());
    }
  }
  // The opener is not waited for; its handle goes and the process is collected when it ends.
  CloseHandle(pi.hProcess);
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto state = std::make_shared<ryx::user::ThreadState>();
  try {
    ryx::StartThread([state, start, parameter] {
      DWORD code = start(parameter);
      state->exit_code = code;
      state->done = true;
      ryx::Clock::Get().Wake(state->wake);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran to take over the clock's hand-off token.
    ryx::Clock::Get().TokenRelease();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto obj = std::make_shared<Object>();
  obj->kind = Object::kThread;
  obj->thread = state;
  if (thread_id) *thread_id = 0;
  return ryx::user::AddHandle(obj);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto obj = ryx::user::LookupHandle(thread);
  if (!obj || obj->kind != Object::kThread || !exit_code) {
    SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exit_code = obj->thread->done ? obj->thread->exit_code.load() : STILL_ACTIVE;
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) {
  std::string path;
  if (!module) {
    path = ryx::user::ProgramPath();
  } else {
    Dl_info info{};
    Dl_info program{};
    if (!dladdr(module, &info) || !info.dli_fname) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    const bool is_program = dladdr(reinterpret_cast<const void*>(getauxval(AT_ENTRY)), &program) &&
                            program.dli_fbase == info.dli_fbase;
    path = is_program ? ryx::user::ProgramPath() : info.dli_fname;
  }
  if (path.empty()) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  if (!name || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    std::memcpy(name, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(name, path.data(), size - 1);
  name[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 0;
  info->dwPlatformId = ryx::user::g_platform_id;
  info->szCSDVersion[0] = '\0';
  return TRUE;
}
