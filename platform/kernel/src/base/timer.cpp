// Timers: armed timers sit in one list under the dispatcher lock; the timer thread sleeps on the clock
// until the earliest due time, then signals what expired, queues their DPCs and re-arms periodic ones.
#include <algorithm>
#include <atomic>

#include "internal.h"
#include "service_thread.h"

using ryx::Clock;
using ryx::kForever;
using ryx::Time;
using ryx::WakeId;

namespace ryx::kernel::detail {
namespace {

LIST_ENTRY& TimerList() {
  static LIST_ENTRY* list = [] {
    auto* l = new LIST_ENTRY;
    InitializeListHead(l);
    return l;
  }();
  return *list;
}

std::atomic<uint64_t> g_generation{0};  // bumped whenever a timer is armed
// Clock hand-off tokens for arms the running timer thread has not yet looked at (under the dispatcher
// lock): the virtual clock must not move past a new due time before the thread has taken it in.
size_t g_pending_tokens = 0;

// How soon a timer that could not expire for want of memory is tried again.
constexpr Time kNoMemoryRetry = Milliseconds(1);

struct Expired {
  PKDPC dpc;
  ULARGE_INTEGER due;
};

// Under the dispatcher lock: expires every timer due by `now`; returns the next due time.
Time ExpireLocked(Time now, std::vector<WakeId>& wakes, std::vector<Expired>& dpcs, size_t& fired) {
  LIST_ENTRY& list = TimerList();
  Time next = kForever;
  for (PLIST_ENTRY e = list.Flink; e != &list;) {
    auto* timer = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
    e = e->Flink;
    Time due = static_cast<Time>(timer->DueTime.QuadPart);
    if (due > now) {
      if (due < next) next = due;
      continue;
    }
    if (timer->Dpc && dpcs.size() == dpcs.capacity()) {
      try {
        dpcs.reserve(dpcs.size() * 2 + 8);
      } catch (const std::bad_alloc&) {
        // No room to queue its DPC after the lock: the timer stays due and is looked at again shortly.
        next = std::min(next, now + kNoMemoryRetry);
        continue;
      }
    }
    ++fired;
    RemoveEntryList(&timer->TimerListEntry);
    timer->Inserted = FALSE;
    timer->Header.SignalState = 1;
    SatisfyWaiters(&timer->Header, wakes);
    if (timer->Dpc) dpcs.push_back({timer->Dpc, timer->DueTime});
    if (timer->Period > 0) {
      Time period = Milliseconds(timer->Period);
      Time again = due + period;
      if (again <= now) again = now + period;  // fell behind (real time): keep the rhythm from now
      timer->DueTime.QuadPart = static_cast<ULONGLONG>(again);
      InsertTailList(&list, &timer->TimerListEntry);
      timer->Inserted = TRUE;
      if (again < next) next = again;
    }
  }
  return next;
}

// Expires what is due; `seen` is the arming generation the result reflects.
size_t Expire(Time now, Time* next_due, uint64_t* seen) {
  std::vector<WakeId> wakes;
  std::vector<Expired> dpcs;
  size_t fired = 0;
  size_t tokens;
  Time next;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    if (seen) *seen = g_generation.load();
    next = ExpireLocked(now, wakes, dpcs, fired);
    tokens = g_pending_tokens;
    g_pending_tokens = 0;
  }
  WakeAll(wakes);
  for (const Expired& x : dpcs) {
    KeInsertQueueDpc(x.dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(x.due.u.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<uintptr_t>(x.due.u.HighPart)));
  }
  if (next_due) *next_due = next;
  for (size_t i = 0; i < tokens; ++i) Clock::Get().TokenRelease();
  return fired;
}

ServiceThread& TimerThread() {
  static ServiceThread* t = new ServiceThread([](const std::atomic<bool>& stop) {
    WakeId id = TimerThread().Id();
    while (!stop.load()) {
      uint64_t seen;
      Time next;
      Expire(Clock::Get().Now(), &next, &seen);
      Clock::Get().Wait({id}, next, [&] { return stop.load() || g_generation.load() != seen; });
    }
  });
  return *t;
}

}  // namespace
}  // namespace ryx::kernel::detail

using namespace ryx::kernel::detail;

namespace ryx::kernel {
void StartTimerThread() { TimerThread().Start(); }
void StopTimerThread() {
  TimerThread().Stop();
  size_t tokens;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    tokens = g_pending_tokens;
    g_pending_tokens = 0;
  }
  for (size_t i = 0; i < tokens; ++i) Clock::Get().TokenRelease();
}
size_t RunExpiredTimers() { return Expire(Clock::Get().Now(), nullptr, nullptr); }
}  // namespace ryx::kernel

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  InitHeader(&Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
  Timer->DueTime.QuadPart = 0;
  InitializeListHead(&Timer->TimerListEntry);
  Timer->Dpc = nullptr;
  Timer->Period = 0;
  Timer->Inserted = FALSE;
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  Time due = DeadlineOf(DueTime.QuadPart);
  if (due < 0) due = 0;
  BOOLEAN was;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    was = Timer->Inserted;
    if (was) RemoveEntryList(&Timer->TimerListEntry);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Dpc = Dpc;
    InsertTailList(&TimerList(), &Timer->TimerListEntry);
    Timer->Inserted = TRUE;
    g_generation.fetch_add(1);
    if (TimerThread().Running()) {
      Clock::Get().TokenAcquire();
      ++g_pending_tokens;
    }
  }
  TimerThread().Kick();
  return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  BOOLEAN was = Timer->Inserted;
  if (was) {
    RemoveEntryList(&Timer->TimerListEntry);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Inserted = FALSE;
  }
  return was;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
