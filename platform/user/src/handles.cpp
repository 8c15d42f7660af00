/*
 * A process-wide table maps handle values to shared Objects of several kinds (devices, events,
 * processes, threads), guarded by one mutex. Every lookup returns a shared_ptr, so an object
 * removed from the table stays alive, and keeps its descriptor open, until the last caller holding
 * it lets go. Events are nonblocking eventfds paired with a wake id: SetEvent both writes the
 * eventfd and wakes the clock's waiters on that id, and WaitForSingleObject waits on the id while
 * checking the eventfd. When the host connection's epoch ends, the device entries are dropped, and
 * the host can fetch an event's descriptor through an upcall.
 */
#include "handles.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "connection.h"
#include "ryx/win32.h"

namespace ryx::user {
namespace {

std::mutex g_mu;
std::map<uint64_t, std::shared_ptr<Object>>& Table() {
  // Allocated once and never freed, so it is still usable from exit paths after static destructors
  // have run.
  static auto* t = new std::map<uint64_t, std::shared_ptr<Object>>();
  return *t;
}
// Values start at 0x100 and grow by 4, so they are never zero and never reused.
uint64_t g_next = 0x100;

}  // namespace

Object::~Object() {
  // Only events set fd; this runs when the last shared_ptr goes, not when the handle is closed.
  if (fd >= 0) close(fd);
}

HANDLE AddHandle(std::shared_ptr<Object> obj) {
  std::lock_guard<std::mutex> lk(g_mu);
  uint64_t v = g_next;
  g_next += 4;
  Table()[v] = std::move(obj);
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<Object> LookupHandleValue(uint64_t value) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = Table().find(value);
  return it == Table().end() ? nullptr : it->second;
}

std::shared_ptr<Object> LookupHandle(HANDLE h) { return LookupHandleValue(reinterpret_cast<uint64_t>(h)); }

std::shared_ptr<Object> RemoveHandle(HANDLE h) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = Table().find(reinterpret_cast<uint64_t>(h));
  if (it == Table().end()) return nullptr;
  auto obj = it->second;
  Table().erase(it);
  return obj;
}

// Only device entries go, because their host file ids died with the epoch; events, processes and
// threads stay valid.
void ForgetDeviceHandles() {
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto it = Table().begin(); it != Table().end();) {
    if (it->second->kind == Object::kDevice) {
      it = Table().erase(it);
    } else {
      ++it;
    }
  }
}

HANDLE RenumberHandle(HANDLE handle, uint64_t value) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = Table().find(reinterpret_cast<uint64_t>(handle));
  // Fails with nullptr when the old handle is unknown or the new value is already taken; either
  // way the table is left as it was.
  if (it == Table().end() || Table().count(value)) return nullptr;
  auto obj = it->second;
  Table().erase(it);
  Table()[value] = obj;
  return reinterpret_cast<HANDLE>(value);
}

// Answers the host's upcall for an event: the status, the manual-reset flag and wake id in the
// body, and the eventfd as a descriptor. Unreadable input or an unknown value gives
// STATUS_INVALID_HANDLE, and any other kind STATUS_OBJECT_TYPE_MISMATCH.
void HandleReferenceHandle(wire::Reader& r, wire::Writer& out, std::vector<int>& out_fds) {
  uint64_t value = r.U64();
  auto obj = r.Ok() ? LookupHandleValue(value) : nullptr;
  if (!obj) {
    out.I32(STATUS_INVALID_HANDLE);
    return;
  }
  if (obj->kind != Object::kEvent) {
    out.I32(STATUS_OBJECT_TYPE_MISMATCH);
    return;
  }
  out.I32(STATUS_SUCCESS).U32(obj->manual ? 1 : 0).U64(obj->wake);
  out_fds.push_back(obj->fd);
}

}  // namespace ryx::user

using ryx::user::Object;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR) {
  // Nonblocking, so draining and testing return at once on a zero count instead of blocking.
  int fd = eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  auto obj = std::make_shared<Object>();
  obj->kind = Object::kEvent;
  obj->fd = fd;
  obj->manual = manual_reset != 0;
  obj->wake = ryx::NewWakeId();
  return ryx::user::AddHandle(obj);
}

BOOL SetEvent(HANDLE event) {
  auto obj = ryx::user::LookupHandle(event);
  if (!obj || obj->kind != Object::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t one = 1;
  // eventfd adds to its counter; an auto-reset wait reads and clears the whole count, so two sets
  // before one wait release only one waiter.
  if (write(obj->fd, &one, sizeof(one)) != sizeof(one)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // Waiters sleep on the wake id, not on the descriptor, so they must be woken as well.
  ryx::Clock::Get().Wake(obj->wake);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto obj = ryx::user::LookupHandle(event);
  if (!obj || obj->kind != Object::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t v;
  // Reads until the nonblocking eventfd reports it is empty, which leaves the count at zero.
  while (read(obj->fd, &v, sizeof(v)) == sizeof(v)) {
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto obj = ryx::user::LookupHandle(handle);
  if (obj && obj->kind == Object::kProcess) return ryx::user::WaitForProcess(*obj->process, milliseconds);
  if (obj && obj->kind == Object::kThread) return ryx::user::WaitForThread(*obj->thread, milliseconds);
  if (!obj || obj->kind != Object::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  ryx::Clock& clock = ryx::Clock::Get();
  // INFINITE maps to kForever; any other value is a deadline measured on the process clock,
  // virtual or real.
  ryx::Time deadline = milliseconds == INFINITE ? ryx::kForever : clock.Now() + ryx::Milliseconds(milliseconds);
  auto signalled = [&] {
    uint64_t v;
    if (obj->manual) {
      // Peek: read the count and put it back.
      if (read(obj->fd, &v, sizeof(v)) != sizeof(v)) return false;
      (void)!write(obj->fd, &v, sizeof(v));
      return true;
    }
    return read(obj->fd, &v, sizeof(v)) == sizeof(v);
  };
  // The predicate is rechecked each time the wake id fires, so a wake aimed at another waiter
  // costs only a check.
  return clock.Wait({obj->wake}, deadline, signalled, 100) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
  // Zero returns at once, without yielding.
  if (milliseconds == 0) return;
  ryx::Clock::Get().SleepFor(ryx::Milliseconds(milliseconds));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  // The counter is raw clock ticks, and QueryPerformanceFrequency returns kTicksPerSecond, so
  // their quotient gives seconds on either clock.
  count->QuadPart = ryx::Clock::Get().Now();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = ryx::kTicksPerSecond;
  return TRUE;
}

// The cast to DWORD keeps only the low 32 bits, so the count wraps round the way the Win32 call
// does.
DWORD GetTickCount() { return static_cast<DWORD>(ryx::Clock::Get().Now() / 10'000); }
