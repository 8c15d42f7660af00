// The process's handle table: device files opened through the board host, events, processes and threads.
#pragma once

#include <cstdint>
#include <memory>

#include "ryx/clock.h"
#include "ryx/wintypes.h"

namespace ryx::user {

struct ProcessState;  // process.cpp
struct ThreadState;

struct Object {
  enum Kind { kDevice, kEvent, kProcess, kThread } kind;
  uint64_t file_id = 0;   // kDevice: the host's file id
  int fd = -1;            // kEvent: eventfd
  bool manual = false;    // kEvent
  WakeId wake = 0;        // kEvent
  std::shared_ptr<ProcessState> process;  // kProcess
  std::shared_ptr<ThreadState> thread;    // kThread
  ~Object();
};

HANDLE AddHandle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> LookupHandle(HANDLE h);
std::shared_ptr<Object> LookupHandleValue(uint64_t value);
std::shared_ptr<Object> RemoveHandle(HANDLE h);

// Waits on a process or a thread (process.cpp); WaitForSingleObject's answer.
DWORD WaitForProcess(ProcessState& process, DWORD milliseconds);
DWORD WaitForThread(ThreadState& thread, DWORD milliseconds);

}  // namespace ryx::user
