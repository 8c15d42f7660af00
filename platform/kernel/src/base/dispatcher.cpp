// Dispatcher objects (events, mutexes, and the state side of timers and threads) and the waits on them.
//
// A waiting thread links one wait block per object into the objects' wait lists and sleeps in a
// Clock::Wait on its own wake id. Whoever signals an object satisfies waiters right there, under the
// dispatcher lock (taking a synchronisation event or a mutex for exactly one of them), and wakes them
// after the lock is released, so no waiter can miss a signal that is taken back at once.
//
// A satisfied waiter also gets a clock hand-off token, which it gives back once it runs again: the
// virtual clock must not move between the signal and the moment the waiter is busy again.
#include <atomic>

#include "internal.h"

using ryx::Clock;
using ryx::kForever;
using ryx::WakeId;

namespace ryx::kernel::detail {
namespace {

struct WaitContext {
  PKTHREAD thread = nullptr;
  WakeId wake = 0;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  DISPATCHER_HEADER** objects = nullptr;
  KWAIT_BLOCK* blocks = nullptr;
  std::atomic<bool> done{false};
  bool token = false;  // a hand-off token was taken for this waiter
  NTSTATUS status = STATUS_TIMEOUT;
};

bool IsMutex(const DISPATCHER_HEADER* h) { return h->Type == MutantObject; }

bool SignalledFor(const DISPATCHER_HEADER* h, PKTHREAD thread) {
  if (IsMutex(h)) {
    auto* m = reinterpret_cast<const KMUTEX*>(h);
    return h->SignalState > 0 || m->OwnerThread == thread;
  }
  return h->SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void Consume(DISPATCHER_HEADER* h, PKTHREAD thread) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case MutantObject: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      h->SignalState = h->SignalState - 1;
      m->OwnerThread = thread;
      break;
    }
    default:
      break;
  }
}

// Index of the object that satisfies the wait (taken), or -1.
int TrySatisfy(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE type, PKTHREAD thread) {
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      if (SignalledFor(objects[i], thread)) {
        Consume(objects[i], thread);
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (!SignalledFor(objects[i], thread)) return -1;
  }
  for (ULONG i = 0; i < count; ++i) Consume(objects[i], thread);
  return 0;
}

}  // namespace

std::mutex& DispatcherLock() {
  static std::mutex mu;
  return mu;
}

void InitHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->SignalState = state;
  InitializeListHead(&header->WaitListHead);
  header->Hooks = nullptr;
  header->HookContext = nullptr;
}

void SatisfyWaiters(DISPATCHER_HEADER* object, std::vector<WakeId>& wakes) {
  PLIST_ENTRY head = &object->WaitListHead;
  for (PLIST_ENTRY e = head->Flink; e != head && object->SignalState > 0; e = e->Flink) {
    auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
    auto* ctx = static_cast<WaitContext*>(block->Thread);
    if (ctx->done.load(std::memory_order_relaxed)) continue;
    int index;
    if (ctx->type == WaitAny) {
      if (!SignalledFor(object, ctx->thread)) continue;
      Consume(object, ctx->thread);
      index = block->WaitKey;
    } else {
      index = TrySatisfy(ctx->count, ctx->objects, WaitAll, ctx->thread);
      if (index < 0) continue;
    }
    ctx->status = STATUS_WAIT_0 + index;
    Clock::Get().TokenAcquire();
    ctx->token = true;
    ctx->done.store(true, std::memory_order_release);
    try {
      wakes.push_back(ctx->wake);
    } catch (const std::bad_alloc&) {
      Clock::Get().Wake(ctx->wake);  // no room to wake it after the lock: it is woken now, not lost
    }
  }
}

void WakeAll(const std::vector<WakeId>& wakes) {
  for (WakeId id : wakes) Clock::Get().Wake(id);
}

Time DeadlineOf(LONGLONG due) {
  if (due < 0) {
    Time now = Clock::Get().Now();
    return (-due > kForever - now) ? kForever : now - due;
  }
  return due - SystemTimeBase();
}

namespace {

NTSTATUS WaitFor(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE type, PLARGE_INTEGER timeout) {
  ThreadState& self = Current();
  const Time deadline = timeout ? DeadlineOf(timeout->QuadPart) : kForever;
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
  WaitContext ctx;
  ctx.thread = self.thread;
  ctx.wake = CurrentWakeId();
  ctx.type = type;
  ctx.count = count;
  ctx.objects = objects;
  ctx.blocks = blocks;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    int index = TrySatisfy(count, objects, type, self.thread);
    if (index >= 0) return STATUS_WAIT_0 + index;
    if (timeout && deadline <= Clock::Get().Now()) return STATUS_TIMEOUT;
    if (self.irql >= DISPATCH_LEVEL) {
      // The real system stops here; the wait still works, so say so and go on.
      DbgPrint("KeWaitForSingleObject/MultipleObjects: blocking wait at IRQL %u\n", self.irql);
    }
    for (ULONG i = 0; i < count; ++i) {
      blocks[i].Thread = &ctx;
      blocks[i].Object = objects[i];
      blocks[i].WaitKey = static_cast<USHORT>(i);
      blocks[i].WaitType = static_cast<UCHAR>(type);
      InsertTailList(&objects[i]->WaitListHead, &blocks[i].WaitListEntry);
    }
  }
  Clock::Get().Wait({ctx.wake}, deadline, [&ctx] { return ctx.done.load(std::memory_order_acquire); });
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    for (ULONG i = 0; i < count; ++i) RemoveEntryList(&blocks[i].WaitListEntry);
  }
  if (ctx.token) Clock::Get().TokenRelease();
  // A signal that came between the time-out and the lock was already given to us: keep it.
  return ctx.done.load(std::memory_order_acquire) ? ctx.status : STATUS_TIMEOUT;
}

void CallHook(DISPATCHER_HEADER* h, bool signalled) {
  const KDISPATCHER_HOOKS* hooks = h->Hooks;
  if (!hooks) return;
  auto fn = signalled ? hooks->Signalled : hooks->Reset;
  if (fn) fn(h, h->HookContext);
}

}  // namespace
}  // namespace ryx::kernel::detail

using namespace ryx::kernel::detail;

namespace ryx::kernel {
void SetDispatcherHooks(PVOID object, const KDISPATCHER_HOOKS* hooks, PVOID context) {
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  std::lock_guard<std::mutex> lk(DispatcherLock());
  h->Hooks = hooks;
  h->HookContext = context;
}
}  // namespace ryx::kernel

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  auto* h = static_cast<DISPATCHER_HEADER*>(Object);
  return WaitFor(1, &h, WaitAny, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK) {
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || !Object) return STATUS_INVALID_PARAMETER;
  if (WaitType != WaitAll && WaitType != WaitAny) return STATUS_INVALID_PARAMETER;
  DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < Count; ++i) {
    if (!Object[i]) return STATUS_INVALID_PARAMETER;
    objects[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
  }
  return WaitFor(Count, objects, WaitType, Timeout);
}

// ---------------------------------------------------------------------------------------------------
// Events

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  std::vector<WakeId> wakes;
  LONG previous;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SatisfyWaiters(&Event->Header, wakes);
  }
  WakeAll(wakes);
  CallHook(&Event->Header, true);
  return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
  LONG previous;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
  }
  CallHook(&Event->Header, false);
  return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------------
// Mutexes

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  InitHeader(&Mutex->Header, MutantObject, 1);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  std::vector<WakeId> wakes;
  LONG previous;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != Current().thread || previous > 0) {
      // The real system raises STATUS_MUTANT_NOT_OWNED here; report it and leave the mutex as it is.
      DbgPrint("KeReleaseMutex: mutex %p is not owned by the calling thread\n", static_cast<void*>(Mutex));
      return previous;
    }
    Mutex->Header.SignalState = previous + 1;
    if (Mutex->Header.SignalState == 1) {
      Mutex->OwnerThread = nullptr;
      SatisfyWaiters(&Mutex->Header, wakes);
    }
  }
  WakeAll(wakes);
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------------
// Fast mutexes: a count and a synchronisation event, as on the real system.

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = PASSIVE_LEVEL;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
  if (FastMutex->Owner == Current().thread) {
    DbgPrint("ExAcquireFastMutex: fast mutex %p acquired twice by its owner\n", static_cast<void*>(FastMutex));
  }
  if (InterlockedDecrement(&FastMutex->Count) != 0) {
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&FastMutex->Contention));
    KeWaitForSingleObject(&FastMutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
  }
  FastMutex->Owner = Current().thread;
}

void ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
  FastMutex->Owner = nullptr;
  if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  ExAcquireFastMutexUnsafe(FastMutex);
  FastMutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
  ExReleaseFastMutexUnsafe(FastMutex);
  KeLowerIrql(old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
    KeLowerIrql(old);
    return FALSE;
  }
  FastMutex->Owner = Current().thread;
  FastMutex->OldIrql = old;
  return TRUE;
}
