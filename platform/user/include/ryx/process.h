// Programs that start programs: processes started from an argument vector, documents opened with the desktop's
// opener, threads with handles, the program's own file name and the system's version information.
//
// Platform choices:
// - There is no command line to split. A process is started from an argument vector (CreateProcessArgv in
//   place of CreateProcessA), so no text that a user or a file supplies can become more arguments or shell
//   syntax. The child inherits no handles or file descriptors beyond standard input, output and error, and
//   starts with the default signal dispositions.
// - A process handle is signalled when the process ends. The process's main thread has no handle of its own
//   (hThread is NULL, dwThreadId 0). Closing the handle of a process that still runs leaves it running; it is
//   reaped when it ends.
// - ShellExecuteA opens a document or a URL with the desktop's opener, "xdg-open", found in PATH; without one it
//   fails with SE_ERR_NOASSOC. Only the "open" verb exists; a document takes no parameters, so they are ignored.
// - CreateThread reports no thread id (0); a thread learns its own from GetCurrentThreadId.
// - GetVersionExA reports an NT-family system, version 10.0.
#pragma once

#include <string>
#include <vector>

#include "ryx/win32.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// ---- processes
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// STILL_ACTIVE while the process runs; then its exit status, or 128 + the signal that ended it.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// ---- the shell
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;
// A value above 32 on success, else one of the SE_ERR_ codes (GetLastError tells more).
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show);

// ---- threads
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr DWORD CREATE_SUSPENDED = 0x4;
// The thread counts as a participant of the shared clock. Its handle is signalled when it returns.
// CREATE_SUSPENDED is not available (ERROR_NOT_SUPPORTED).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id);
// STILL_ACTIVE while the thread runs; then what its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);

// ---- the program and the system
// The path of the module's file: NULL names the program (as /proc/self/exe gives it). Returns the length
// copied; a buffer too small gets the truncated, terminated path, the return value `size` and
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size);

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
// Fails with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is at least the record's size.
BOOL GetVersionExA(OSVERSIONINFOA* info);

// ---- this platform's own calls
namespace ryx::user {

// CreateProcessA with an argument vector in place of the command line. argv[0] is the program: a path when it
// holds a '/', else a name looked up in PATH. `directory` (NULL: this process's) is the child's current
// folder. Fails with ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT
// when the program cannot be started.
BOOL CreateProcessArgv(const std::vector<std::string>& argv, LPCSTR directory, PROCESS_INFORMATION* info);

// The platform's text viewer, which stands in for Notepad: $RYX_TEXT_VIEWER when set, else "ryx-textview"
// beside the program, among the installed programs of its prefix (or the build tree's), or in PATH. Empty when
// there is none.
std::string TextViewerPath();

// The platform id GetVersionExA reports (tests of programs that look at it).
void SetReportedPlatformId(DWORD platform_id);

}  // namespace ryx::user
