// Work items: one queue, run one at a time at PASSIVE_LEVEL by the worker thread or RunPendingWorkItems.
#include <atomic>
#include <mutex>

#include "internal.h"
#include "service_thread.h"

// Entry links the item into the one work queue, and Queued is true exactly while it is in that
// list; both are changed only under the queue's mutex. Routine and Context are replaced each time
// the item is queued.
struct IO_WORKITEM {
  LIST_ENTRY Entry;
  PDEVICE_OBJECT DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  bool Queued;
};

using ryx::Clock;
using ryx::kForever;
using ryx::WakeId;

namespace ryx::kernel::detail {
namespace {

constexpr ULONG kWorkItemTag = PoolTag("IoWk");

struct WorkQueue {
  std::mutex mu;
  LIST_ENTRY list;
  // Kept equal to the list length, but atomic, so the worker's wait predicate and
  // PendingWorkItemCount can read it without taking mu.
  std::atomic<size_t> count{0};
  size_t tokens = 0;  // clock hand-off tokens for items queued to the running worker (as for DPCs)
  WorkQueue() { InitializeListHead(&list); }
};

WorkQueue& Queue() {
  static WorkQueue* q = new WorkQueue();
  return *q;
}

// Under q.mu.
void ReleaseToken(WorkQueue& q) {
  if (q.tokens == 0) return;
  --q.tokens;
  Clock::Get().TokenRelease();
}

ServiceThread& WorkerThread();

// Pops the head item and returns true once its routine has run, or returns false at once if the
// queue is empty.
bool RunOne() {
  WorkQueue& q = Queue();
  // No lock is held while the routine runs: work items may wait on the clock.
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (IsListEmpty(&q.list)) return false;
    auto* item = CONTAINING_RECORD(RemoveHeadList(&q.list), IO_WORKITEM, Entry);
    q.count.fetch_sub(1);
    // One token leaves with each item taken off the queue, so the clock is held only until the
    // running worker has picked up every item queued to it.
    ReleaseToken(q);
    item->Queued = false;
    // The routine may free its own item: nothing here touches it afterwards.
    device = item->DeviceObject;
    routine = item->Routine;
    context = item->Context;
  }
  KIRQL old = Current().irql;
  // The routine always runs at PASSIVE_LEVEL; the caller's IRQL is put back afterwards, even if
  // the routine returned at another level.
  Current().irql = PASSIVE_LEVEL;
  if (routine) routine(device, context);
  if (Current().irql != PASSIVE_LEVEL) {
    DbgPrint("work item routine %p returned at IRQL %u\n", reinterpret_cast<void*>(routine), Current().irql);
  }
  Current().irql = old;
  return true;
}

ServiceThread& WorkerThread() {
  static ServiceThread* t = new ServiceThread([](const std::atomic<bool>& stop) {
    WorkQueue& q = Queue();
    WakeId id = WorkerThread().Id();
    for (;;) {
      // kForever puts no time bound on the wait: only a stop request or a queued item wakes the
      // worker.
      Clock::Get().Wait({id}, kForever, [&] { return stop.load() || q.count.load() > 0; });
      if (stop.load()) break;
      while (!stop.load() && RunOne()) {
      }
    }
  });
  return *t;
}

}  // namespace
}  // namespace ryx::kernel::detail

using namespace ryx::kernel::detail;

namespace ryx::kernel {

void StartWorkerThread() { WorkerThread().Start(); }
void StopWorkerThread() {
  // Tokens taken for items that the stopped worker never picked up are released here, so they do
  // not hold the clock.
  WorkerThread().Stop();
  WorkQueue& q = Queue();
  std::lock_guard<std::mutex> lk(q.mu);
  while (q.tokens > 0) ReleaseToken(q);
}

size_t RunPendingWorkItems() {
  size_t n = 0;
  while (RunOne()) ++n;
  return n;
}

size_t PendingWorkItemCount() { return Queue().count.load(); }

void StartKernelThreads() {
  StartDpcThread();
  StartTimerThread();
  StartWorkerThread();
}

void StopKernelThreads() {
  // The timer thread, whose expiries queue DPCs through KeInsertQueueDpc, is stopped before the
  // DPC thread.
  StopTimerThread();
  StopDpcThread();
  StopWorkerThread();
}

}  // namespace ryx::kernel

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* item = static_cast<IO_WORKITEM*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
  if (!item) return nullptr;
  // Null links mark an item that was never inserted; only a Queued item is ever unlinked.
  item->Entry.Flink = item->Entry.Blink = nullptr;
  item->DeviceObject = DeviceObject;
  item->Routine = nullptr;
  item->Context = nullptr;
  item->Queued = false;
  return item;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
  WorkQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    // A second queueing of a queued item leaves the first Routine and Context in place; the new
    // ones are dropped.
    if (IoWorkItem->Queued) {
      // The real system would corrupt its queue; keep the one entry.
      DbgPrint("IoQueueWorkItem: work item %p is already queued\n", static_cast<void*>(IoWorkItem));
      return;
    }
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
    InsertTailList(&q.list, &IoWorkItem->Entry);
    q.count.fetch_add(1);
    // A token is taken only while the worker runs; items drained by RunPendingWorkItems have none
    // to give back.
    if (WorkerThread().Running()) {
      Clock::Get().TokenAcquire();
      ++q.tokens;
    }
  }
  WorkerThread().Kick();
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (!IoWorkItem) return;
  WorkQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lk(q.mu);
    // A queued item is unlinked, and its count and token are dropped, before the pool is freed, so
    // the queue never points into freed memory.
    if (IoWorkItem->Queued) {
      DbgPrint("IoFreeWorkItem: work item %p freed while queued\n", static_cast<void*>(IoWorkItem));
      RemoveEntryList(&IoWorkItem->Entry);
      IoWorkItem->Queued = false;
      q.count.fetch_sub(1);
      ReleaseToken(q);
    }
  }
  ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}
