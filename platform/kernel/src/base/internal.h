// Internals shared by the kernel base services.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt/kernel.h"
#include "ryx/clock.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/services.h"

namespace ryx::kernel::detail {

// While this thread runs an interrupt service routine: the time it is to see, else false.
bool InterruptServiceTime(Time* time);

// Per-thread kernel state: IRQL, the thread object this thread is, and the wake id its waits use.
struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  PKTHREAD thread = nullptr;  // the system thread object, or a stand-in for other threads
  WakeId wake = 0;
  bool system_thread = false;
};
ThreadState& Current();
WakeId CurrentWakeId();
// Called by a system thread before its start routine runs.
void BindSystemThread(PKTHREAD thread);

// One lock over every dispatcher object's state and wait list, and over the timer list (the
// "dispatcher database"). Never held across a Clock::Wait nor while calling a Clock::Wake.
std::mutex& DispatcherLock();

// Under DispatcherLock: hands a just-signalled object to its waiters; collects the wake ids to wake
// after the lock is released.
void SatisfyWaiters(DISPATCHER_HEADER* object, std::vector<WakeId>& wakes);
void WakeAll(const std::vector<WakeId>& wakes);
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state);

// Clock time of a kernel due time / timeout (negative relative, otherwise absolute system time).
Time DeadlineOf(LONGLONG due);

// Text helpers.
std::string Utf16ToUtf8(const char16_t* s, size_t count);
std::u16string Utf8ToUtf16(const std::string& s);
size_t WideLength(const WCHAR* s);

// Writes to the debug sink without formatting. Never fails: a line with no memory to keep it is dropped.
void DebugWrite(std::string_view text) noexcept;

// Objects of this layer's own kinds.
POBJECT_TYPE ThreadType();
POBJECT_TYPE FileType();
// Granted access of a kernel handle; false for an unknown handle.
bool HandleAccess(HANDLE handle, ACCESS_MASK* granted);

}  // namespace ryx::kernel::detail
