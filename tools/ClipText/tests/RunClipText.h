// The tool as a process of its own, as a script runs it.
#pragma once

#include <string>
#include <vector>

#include "ryx/process.h"

// Runs ClipText with these arguments; its exit code (1000 + the error when it could not be started).
inline DWORD RunClipText(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CLIPTEXT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  PROCESS_INFORMATION pi{};
  if (!ryx::user::CreateProcessArgv(argv, nullptr, &pi)) return 1000 + GetLastError();
  DWORD code = 999;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) {
    code = 998;
  }
  CloseHandle(pi.hProcess);
  return code;
}
