// The process's handle table: device files opened through the board host, and events.
#pragma once

#include <cstdint>
#include <memory>

#include "ryx/clock.h"
#include "ryx/wintypes.h"

namespace ryx::user {

struct Object {
  enum Kind { kDevice, kEvent } kind;
  uint64_t file_id = 0;   // kDevice: the host's file id
  int fd = -1;            // kEvent: eventfd
  bool manual = false;    // kEvent
  WakeId wake = 0;        // kEvent
  ~Object();
};

HANDLE AddHandle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> LookupHandle(HANDLE h);
std::shared_ptr<Object> LookupHandleValue(uint64_t value);
std::shared_ptr<Object> RemoveHandle(HANDLE h);

}  // namespace ryx::user
