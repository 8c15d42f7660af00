// The panel's exception for failures of the platform's window calls and of allocation: the platform's error
// code at the failure, a message and an optional detail (both constant texts).
#pragma once

#include <new>

#include "ryx/wintypes.h"

class WinException {
 public:
  WinException(DWORD error, const char* message, const char* detail = nullptr)
      : error_(error), message_(message), detail_(detail) {}
  virtual ~WinException() = default;

  DWORD GetErrorCode() const { return error_; }
  const char* GetMessage() const { return message_; }
  const char* GetDetail() const { return detail_; }  // null when there is none

 private:
  DWORD error_;
  const char* message_;
  const char* detail_;
};

// What the allocation-failure handler throws: a std::bad_alloc to the standard library and to every
// caller of operator new, a WinException "Out of memory" to the panel's handlers.
class OutOfMemoryException : public std::bad_alloc, public WinException {
 public:
  explicit OutOfMemoryException(DWORD error) : WinException(error, "Out of memory") {}
  const char* what() const noexcept override { return "Out of memory"; }
};

// The allocation-failure handler the panel installs at start (std::set_new_handler).
[[noreturn]] void OnOutOfMemory();
