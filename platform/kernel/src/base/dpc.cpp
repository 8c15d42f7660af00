// DPC queue: one queue, run one DPC at a time at DISPATCH_LEVEL, by the DPC thread or by RunPendingDpcs.
#include <atomic>
#include <mutex>

#include "internal.h"
#include "service_thread.h"

using ryx::Clock;
using ryx::kForever;
using ryx::WakeId;

namespace ryx::kernel::detail {
namespace {

struct DpcQueue {
  std::mutex mu;  // guards the list and every KDPC's DpcData / arguments
  LIST_ENTRY list;
  std::atomic<size_t> count{0};
  size_t tokens = 0;  // clock hand-off tokens taken for DPCs queued to the running DPC thread
  std::mutex exec;  // one DPC at a time, whichever thread runs them
  std::atomic<bool> executing{false};
  std::once_flag idle_once;
  WakeId idle_id = 0;  // woken when the queue has drained (KeFlushQueuedDpcs)

  DpcQueue() { InitializeListHead(&list); }

  WakeId IdleId() {
    std::call_once(idle_once, [this] { idle_id = NewWakeId(); });
    return idle_id;
  }
};

DpcQueue& Queue() {
  static DpcQueue* q = new DpcQueue();
  return *q;
}

// Under q.mu. The token keeps the virtual clock still from the queueing of a DPC until the DPC thread,
// busy again, takes it off the queue.
void ReleaseToken(DpcQueue& q) {
  if (q.tokens == 0) return;
  --q.tokens;
  Clock::Get().TokenRelease();
}

ServiceThread& DpcThread();

// Runs the DPC at the head of the queue; false when it was empty.
bool RunOne() {
  DpcQueue& q = Queue();
  std::lock_guard<std::mutex> exec(q.exec);
  q.executing = true;
  KDPC* dpc;
  PKDEFERRED_ROUTINE routine;
  PVOID context, arg1, arg2;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (IsListEmpty(&q.list)) {
      q.executing = false;
      return false;
    }
    dpc = CONTAINING_RECORD(RemoveHeadList(&q.list), KDPC, DpcListEntry);
    q.count.fetch_sub(1);
    ReleaseToken(q);
    // Taken off before it runs, so the routine may queue it again.
    dpc->DpcData = nullptr;
    routine = dpc->DeferredRoutine;
    context = dpc->DeferredContext;
    arg1 = dpc->SystemArgument1;
    arg2 = dpc->SystemArgument2;
  }
  KIRQL old = Current().irql;
  Current().irql = DISPATCH_LEVEL;
  if (routine) routine(dpc, context, arg1, arg2);
  if (Current().irql != DISPATCH_LEVEL) {
    DbgPrint("DPC routine %p returned at IRQL %u\n", reinterpret_cast<void*>(routine), Current().irql);
  }
  Current().irql = old;
  q.executing = false;
  return true;
}

ServiceThread& DpcThread() {
  static ServiceThread* t = new ServiceThread([](const std::atomic<bool>& stop) {
    DpcQueue& q = Queue();
    Current().irql = DISPATCH_LEVEL;
    WakeId id = DpcThread().Id();
    for (;;) {
      Clock::Get().Wait({id}, kForever, [&] { return stop.load() || q.count.load() > 0; });
      if (stop.load()) break;
      while (!stop.load() && RunOne()) {
      }
      Clock::Get().Wake(q.IdleId());
    }
  });
  return *t;
}

}  // namespace
}  // namespace ryx::kernel::detail

using namespace ryx::kernel::detail;

namespace ryx::kernel {

void StartDpcThread() { DpcThread().Start(); }
void StopDpcThread() {
  DpcThread().Stop();
  DpcQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    while (q.tokens > 0) ReleaseToken(q);
  }
  Clock::Get().Wake(q.IdleId());
}

size_t RunPendingDpcs() {
  size_t n = 0;
  while (RunOne()) ++n;
  return n;
}

size_t PendingDpcCount() { return Queue().count.load(); }

}  // namespace ryx::kernel

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = DpcObject;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  DpcQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (Dpc->DpcData) return FALSE;
    Dpc->DpcData = &q;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    if (Dpc->Importance == HighImportance) {
      InsertHeadList(&q.list, &Dpc->DpcListEntry);
    } else {
      InsertTailList(&q.list, &Dpc->DpcListEntry);
    }
    q.count.fetch_add(1);
    if (DpcThread().Running()) {
      Clock::Get().TokenAcquire();
      ++q.tokens;
    }
  }
  DpcThread().Kick();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  DpcQueue& q = Queue();
  std::lock_guard<std::mutex> lk(q.mu);
  if (!Dpc->DpcData) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  q.count.fetch_sub(1);
  ReleaseToken(q);
  return TRUE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = static_cast<USHORT>(Number); }

void KeFlushQueuedDpcs() {
  DpcQueue& q = Queue();
  ServiceThread& t = DpcThread();
  if (!t.Running()) return;
  Clock::Get().Wait({q.IdleId()}, kForever, [&] {
    return !t.Running() || (q.count.load() == 0 && !q.executing.load());
  });
}
