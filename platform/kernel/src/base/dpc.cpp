// DPC queues as a multiprocessor has them: one queue per processor, each run by a thread of its own at
// DISPATCH_LEVEL (or by RunPendingDpcs). A DPC goes to the queue of the processor that queues it (a DPC
// routine's own; another thread stands on the processors in turn, as interrupts and requests arrive on any
// of them) unless it was given a target. A DPC queued twice before it runs runs once; it leaves its queue
// before its routine runs, so one queued again while it runs may run beside it on another processor.
#include <array>
#include <atomic>
#include <mutex>

#include "internal.h"
#include "service_thread.h"

using ryx::Clock;
using ryx::kForever;
using ryx::WakeId;

namespace ryx::kernel::detail {
namespace {

constexpr size_t kProcessors = 4;
// KDPC::Number from this value on names a target processor (Number - kTargeted); below it, none.
constexpr USHORT kTargeted = 0x100;

struct Processor {
  LIST_ENTRY list;
  std::atomic<size_t> count{0};
  std::mutex exec;  // one DPC at a time on a processor, whichever thread runs its queue
};

struct DpcQueues {
  std::mutex mu;  // guards every processor's list and every KDPC's DpcData / arguments
  std::array<Processor, kProcessors> processors;
  std::atomic<size_t> count{0};  // DPCs queued on any processor
  std::atomic<size_t> running{0};  // routines running on any processor
  std::atomic<size_t> next{0};  // the processor a thread other than a processor's queues on next
  size_t tokens = 0;  // clock hand-off tokens taken for DPCs queued to running processor threads
  std::once_flag idle_once;
  WakeId idle_id = 0;  // woken when a processor's queue has drained (KeFlushQueuedDpcs)

  DpcQueues() {
    for (Processor& p : processors) InitializeListHead(&p.list);
  }

  WakeId IdleId() {
    std::call_once(idle_once, [this] { idle_id = NewWakeId(); });
    return idle_id;
  }
};

DpcQueues& Queues() {
  static DpcQueues* q = new DpcQueues();
  return *q;
}

// The processor whose thread runs the calling code, or kProcessors for any other thread.
thread_local size_t t_processor = kProcessors;

// Under q.mu. The token keeps the virtual clock still from the queueing of a DPC until a processor
// thread, busy again, takes it off its queue.
void ReleaseToken(DpcQueues& q) {
  if (q.tokens == 0) return;
  --q.tokens;
  Clock::Get().TokenRelease();
}

ServiceThread& ProcessorThread(size_t n);
bool ThreadsRunning() { return ProcessorThread(0).Running(); }

// Runs the DPC at the head of processor n's queue; false when it was empty.
bool RunOne(size_t n) {
  DpcQueues& q = Queues();
  Processor& p = q.processors[n];
  std::lock_guard<std::mutex> exec(p.exec);
  KDPC* dpc;
  PKDEFERRED_ROUTINE routine;
  PVOID context, arg1, arg2;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (IsListEmpty(&p.list)) return false;
    dpc = CONTAINING_RECORD(RemoveHeadList(&p.list), KDPC, DpcListEntry);
    p.count.fetch_sub(1);
    // Counted as running before it stops counting as queued, so a flush never sees neither.
    q.running.fetch_add(1);
    q.count.fetch_sub(1);
    ReleaseToken(q);
    // Taken off before it runs, so the routine (or anyone) may queue it again.
    dpc->DpcData = nullptr;
    routine = dpc->DeferredRoutine;
    context = dpc->DeferredContext;
    arg1 = dpc->SystemArgument1;
    arg2 = dpc->SystemArgument2;
  }
  const size_t was_on = t_processor;
  t_processor = n;
  KIRQL old = Current().irql;
  Current().irql = DISPATCH_LEVEL;
  if (routine) routine(dpc, context, arg1, arg2);
  if (Current().irql != DISPATCH_LEVEL) {
    DbgPrint("DPC routine %p returned at IRQL %u\n", reinterpret_cast<void*>(routine), Current().irql);
  }
  Current().irql = old;
  t_processor = was_on;
  q.running.fetch_sub(1);
  return true;
}

ServiceThread& ProcessorThread(size_t n) {
  static std::array<ServiceThread*, kProcessors> threads = [] {
    std::array<ServiceThread*, kProcessors> t{};
    for (size_t i = 0; i < kProcessors; ++i) {
      t[i] = new ServiceThread([i](const std::atomic<bool>& stop) {
        DpcQueues& q = Queues();
        Processor& p = q.processors[i];
        Current().irql = DISPATCH_LEVEL;
        WakeId id = ProcessorThread(i).Id();
        for (;;) {
          Clock::Get().Wait({id}, kForever, [&] { return stop.load() || p.count.load() > 0; });
          if (stop.load()) break;
          while (!stop.load() && RunOne(i)) {
          }
          Clock::Get().Wake(q.IdleId());
        }
      });
    }
    return t;
  }();
  return *threads[n];
}

// Under q.mu: the processor a DPC queued now goes to.
size_t ChooseProcessor(DpcQueues& q, const KDPC* dpc) {
  if (dpc->Number >= kTargeted) return (dpc->Number - kTargeted) % kProcessors;
  if (t_processor < kProcessors) return t_processor;
  return q.next.fetch_add(1) % kProcessors;
}

bool QueuedAnywhere(DpcQueues& q) { return q.count.load() > 0 || q.running.load() > 0; }

}  // namespace
}  // namespace ryx::kernel::detail

using namespace ryx::kernel::detail;

namespace ryx::kernel {

void StartDpcThread() {
  for (size_t i = 0; i < kProcessors; ++i) ProcessorThread(i).Start();
  // DPCs queued while the threads were stopped run now.
  for (size_t i = 0; i < kProcessors; ++i) ProcessorThread(i).Kick();
}

void StopDpcThread() {
  for (size_t i = 0; i < kProcessors; ++i) ProcessorThread(i).Stop();
  DpcQueues& q = Queues();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    while (q.tokens > 0) ReleaseToken(q);
  }
  Clock::Get().Wake(q.IdleId());
}

size_t RunPendingDpcs() {
  size_t n = 0;
  for (bool ran = true; ran;) {
    ran = false;
    for (size_t i = 0; i < kProcessors; ++i) {
      while (RunOne(i)) {
        ++n;
        ran = true;
      }
    }
  }
  return n;
}

size_t PendingDpcCount() { return Queues().count.load(); }

size_t DpcProcessorCount() { return kProcessors; }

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
  DpcQueues& q = Queues();
  size_t n;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (Dpc->DpcData) return FALSE;
    n = ChooseProcessor(q, Dpc);
    Processor& p = q.processors[n];
    Dpc->DpcData = &p;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    if (Dpc->Importance == HighImportance) {
      InsertHeadList(&p.list, &Dpc->DpcListEntry);
    } else {
      InsertTailList(&p.list, &Dpc->DpcListEntry);
    }
    p.count.fetch_add(1);
    q.count.fetch_add(1);
    if (ThreadsRunning()) {
      Clock::Get().TokenAcquire();
      ++q.tokens;
    }
  }
  ProcessorThread(n).Kick();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  DpcQueues& q = Queues();
  std::lock_guard<std::mutex> lk(q.mu);
  if (!Dpc->DpcData) return FALSE;
  auto* p = static_cast<Processor*>(Dpc->DpcData);
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  p->count.fetch_sub(1);
  q.count.fetch_sub(1);
  ReleaseToken(q);
  return TRUE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
  Dpc->Number = static_cast<USHORT>(kTargeted + static_cast<UCHAR>(Number));
}

void KeFlushQueuedDpcs() {
  DpcQueues& q = Queues();
  if (!ThreadsRunning()) return;
  Clock::Get().Wait({q.IdleId()}, kForever, [&] { return !ThreadsRunning() || !QueuedAnywhere(q); });
}
