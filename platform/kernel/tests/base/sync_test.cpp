// IRQL, spin locks, DPCs, timers, events, waits, mutexes, work items, system threads and time services.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fixture.h"

namespace ktest {
namespace {

using namespace ryx::kernel;
using SyncTest = KernelTest;

// A timeout of zero: a wait only tests the object's state, giving STATUS_TIMEOUT when it is not
// signalled.
constexpr LARGE_INTEGER kNoWait{};

// Takes the timeout by value so callers can pass a temporary; a negative value is relative to now,
// a positive one an absolute system time.
NTSTATUS Wait(PVOID object, LARGE_INTEGER timeout) {
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}
// A null timeout waits with no limit.
NTSTATUS WaitForever(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

// Runs fn on a new system thread and joins it by waiting on its thread object.
void RunOnSystemThread(std::function<void()> fn) {
  HANDLE h;
  // fn stays on this frame; the wait below returns only once the thread has ended, so the pointer
  // handed to the thread stays valid for as long as the thread uses it.
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID c) { (*static_cast<std::function<void()>*>(c))(); }, &fn),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  // The reference keeps the thread object reachable after its handle is closed; it is dropped only
  // after the join.
  ZwClose(h);
  EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

// What LogDpc records. irql starts at 0xFF, a level no test expects, so a run that never happened
// shows; done, when set, is signalled at the end of each run.
struct DpcLog {
  int runs = 0;
  KIRQL irql = 0xFF;
  std::thread::id thread;
  std::vector<std::pair<PVOID, PVOID>> args;
  std::vector<Time> at;
  PKEVENT done = nullptr;
};

// Runs as a DPC routine with a DpcLog as its context, recording the IRQL, thread, arguments and
// virtual time of each run.
void LogDpc(KDPC*, PVOID context, PVOID arg1, PVOID arg2) {
  auto* log = static_cast<DpcLog*>(context);
  ++log->runs;
  log->irql = KeGetCurrentIrql();
  log->thread = std::this_thread::get_id();
  log->args.push_back({arg1, arg2});
  log->at.push_back(Clock::Get().Now());
  if (log->done) KeSetEvent(log->done, 0, FALSE);
}

// ---------------------------------------------------------------------------------------------------

TEST_F(SyncTest, SpinLockRaisesToDispatchAndExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Acquiring raises this thread to DISPATCH_LEVEL and hands back the level it was at.
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  bool other_got = true;
  KIRQL other_irql = 0xFF;
  std::thread([&] {
    other_irql = KeGetCurrentIrql();  // IRQL is per thread
    // Tried at DPC level without spinning, so the held lock gives false instead of blocking the
    // other thread.
    other_got = KeTryToAcquireSpinLockAtDpcLevel(&lock);
  }).join();
  EXPECT_EQ(other_irql, PASSIVE_LEVEL);
  EXPECT_FALSE(other_got);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Four threads each add 20000 under the lock; any lost update would leave the total below 80000.
  long counter = 0;  // guarded only by the spin lock
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        KIRQL o;
        KeAcquireSpinLock(&lock, &o);
        ++counter;
        KeReleaseSpinLock(&lock, o);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST_F(SyncTest, DpcQueuedTwiceRunsOnceAtDispatchLevel) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  auto p = [](uintptr_t v) { return reinterpret_cast<PVOID>(v); };
  // TRUE means newly queued; the second insert finds it already queued, returns FALSE and keeps
  // the first arguments.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, p(1), p(2)));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, p(3), p(4)));
  EXPECT_EQ(PendingDpcCount(), 1u);
  // Runs the queue on the calling thread and returns how many DPCs ran; afterwards the IRQL is
  // back at PASSIVE_LEVEL.
  EXPECT_EQ(RunPendingDpcs(), 1u);
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.irql, DISPATCH_LEVEL);
  EXPECT_EQ(log.args[0], std::make_pair(p(1), p(2)));  // the second insert changed nothing
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Once run it may be queued again; a removed DPC does not run.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // Removing gives TRUE only while the DPC is queued.
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_EQ(RunPendingDpcs(), 0u);
  EXPECT_EQ(log.runs, 1);
}

TEST_F(SyncTest, DpcThreadRunsQueuedDpcs) {
  // From here a separate thread runs queued DPCs.
  StartDpcThread();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  DpcLog log;
  log.done = &done;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_EQ(WaitForever(&done), STATUS_SUCCESS);
  // done is set from inside the routine, so it may still be running; the flush waits for it to
  // return before log is read and before log and dpc leave scope.
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.irql, DISPATCH_LEVEL);
  EXPECT_NE(log.thread, std::this_thread::get_id());
}

// As on a multiprocessor: a DPC leaves its queue before it runs, so one queued again meanwhile runs on
// another processor beside itself; a flush waits for both.
TEST_F(SyncTest, DpcQueuedAgainWhileItRunsRunsBesideItself) {
  // The overlap needs a second processor to run the second insertion.
  ASSERT_GE(DpcProcessorCount(), 2u);
  struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    KEVENT first_in;
  } o;
  KeInitializeEvent(&o.first_in, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](KDPC*, PVOID context, PVOID, PVOID) {
        auto* o = static_cast<Overlap*>(context);
        const int now = ++o->inside;
        // Raises most to the number of runs inside at once, retrying while another run changes it.
        for (int most = o->most; now > most && !o->most.compare_exchange_weak(most, now);) {
        }
        // The first run blocks until a second run sets release, so if the two runs could not
        // overlap the test would never finish.
        if (++o->runs == 1) {
          KeSetEvent(&o->first_in, 0, FALSE);
          while (!o->release) std::this_thread::yield();
          o->left = true;
        } else {
          o->release = true;
        }
        --o->inside;
      },
      &o);
  StartDpcThread();
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_EQ(WaitForever(&o.first_in), STATUS_SUCCESS);
  // TRUE because the DPC left its queue before it began to run.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // no longer queued: it is running
  KeFlushQueuedDpcs();
  EXPECT_TRUE(o.left);  // the flush waited for the first run too
  EXPECT_EQ(o.runs, 2);
  // Both runs were inside the routine at the same moment.
  EXPECT_EQ(o.most, 2);
}

TEST_F(SyncTest, RelativeTimerFiresOnceAtItsDueTime) {
  // Starts the threads that expire timers and run DPCs, so AdvanceBy has fired a due timer by the
  // time it returns.
  StartKernelThreads();
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  const Time t0 = Now();
  // FALSE: the timer was not set before.
  EXPECT_FALSE(KeSetTimer(&timer, Relative(Milliseconds(50)), &dpc));
  AdvanceBy(Milliseconds(49));
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_EQ(log.runs, 0);
  // The last millisecond reaches the due time exactly, 49 + 1 = 50, and the DPC sees that time as
  // its own.
  AdvanceBy(Milliseconds(1));
  EXPECT_TRUE(KeReadStateTimer(&timer));
  ASSERT_EQ(log.runs, 1);
  EXPECT_EQ(log.at[0], t0 + Milliseconds(50));
  EXPECT_EQ(log.irql, DISPATCH_LEVEL);
  AdvanceBy(Milliseconds(100));
  EXPECT_EQ(log.runs, 1);
  // FALSE: a one-shot timer that has fired is no longer set.
  EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(SyncTest, AbsoluteTimerSignalsAtThatSystemTime) {
  StartKernelThreads();
  // The pump moves the virtual clock while the test thread waits, so the wait below can end.
  Clock::Get().StartPump();
  KTIMER timer;
  KeInitializeTimerEx(&timer, NotificationTimer);
  LARGE_INTEGER due;
  KeQuerySystemTime(&due);
  // A positive due time is an absolute system time; 30 ms is added to now.
  due.QuadPart += Milliseconds(30);
  const Time t0 = Now();
  KeSetTimer(&timer, due, nullptr);
  EXPECT_EQ(WaitForever(&timer), STATUS_SUCCESS);
  // Time moved to the due time and no further.
  EXPECT_EQ(Now(), t0 + Milliseconds(30));
  EXPECT_EQ(Wait(&timer, kNoWait), STATUS_SUCCESS);  // a notification timer stays signalled
}

TEST_F(SyncTest, PeriodicTimerRepeatsUntilCancelled) {
  StartKernelThreads();
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  const Time t0 = Now();
  // Due in 10 ms, then every 20 ms: 10, 30, 50 and 70 fall inside 75, the next at 90 does not.
  KeSetTimerEx(&timer, Relative(Milliseconds(10)), 20, &dpc);
  AdvanceBy(Milliseconds(75));
  EXPECT_EQ(log.at, (std::vector<Time>{t0 + Milliseconds(10), t0 + Milliseconds(30), t0 + Milliseconds(50),
                                       t0 + Milliseconds(70)}));
  // TRUE: a periodic timer stays set between firings.
  EXPECT_TRUE(KeCancelTimer(&timer));
  AdvanceBy(Milliseconds(100));
  EXPECT_EQ(log.runs, 4);
}

TEST_F(SyncTest, SettingASetTimerReArmsIt) {
  StartKernelThreads();
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  const Time t0 = Now();
  EXPECT_FALSE(KeSetTimer(&timer, Relative(Milliseconds(100)), &dpc));
  AdvanceBy(Milliseconds(60));
  // Re-arming at 60 ms returns TRUE since the timer was set, and moves the due time to 60 + 100 =
  // 160; the first due time at 100 passes with no DPC.
  EXPECT_TRUE(KeSetTimer(&timer, Relative(Milliseconds(100)), &dpc));
  AdvanceBy(Milliseconds(60));
  EXPECT_EQ(log.runs, 0);
  AdvanceBy(Milliseconds(40));
  ASSERT_EQ(log.runs, 1);
  EXPECT_EQ(log.at[0], t0 + Milliseconds(160));
}

TEST_F(SyncTest, SynchronizationTimerIsTakenByOneWait) {
  // No timer thread: expiry is run by hand.
  KTIMER timer;
  // Relative(0) is due at once; RunExpiredTimers does the expiry on the calling thread and returns
  // how many timers expired.
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimer(&timer, Relative(0), nullptr);
  EXPECT_EQ(RunExpiredTimers(), 1u);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // A synchronization timer is reset by the wait it satisfies, so the next one times out.
  EXPECT_EQ(Wait(&timer, kNoWait), STATUS_SUCCESS);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_EQ(Wait(&timer, kNoWait), STATUS_TIMEOUT);
}

TEST_F(SyncTest, EventKinds) {
  struct Case {
    EVENT_TYPE type;
    NTSTATUS second_wait;
    LONG state_after_wait;
  } cases[] = {{NotificationEvent, STATUS_SUCCESS, 1}, {SynchronizationEvent, STATUS_TIMEOUT, 0}};
  for (const Case& c : cases) {
    // Labels any failure in this pass with the event type.
    SCOPED_TRACE(c.type);
    KEVENT e;
    KeInitializeEvent(&e, c.type, FALSE);
    EXPECT_EQ(Wait(&e, kNoWait), STATUS_TIMEOUT);
    // KeSetEvent, like KeResetEvent below, returns the state before the call.
    EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
    EXPECT_EQ(Wait(&e, kNoWait), STATUS_SUCCESS);
    // A notification event stays signalled after a wait; a synchronization event is reset by the
    // wait that takes it.
    EXPECT_EQ(Wait(&e, kNoWait), c.second_wait);
    EXPECT_EQ(KeReadStateEvent(&e), c.state_after_wait);
    EXPECT_EQ(KeResetEvent(&e), c.state_after_wait);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
  }
}

TEST_F(SyncTest, WaitsTimeOutOnTheVirtualClock) {
  Clock::Get().StartPump();
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  const Time t0 = Now();
  // Nothing signals e, so the pump moves time to the deadline exactly: 100 ms.
  EXPECT_EQ(Wait(&e, Relative(Milliseconds(100))), STATUS_TIMEOUT);
  EXPECT_EQ(Now(), t0 + Milliseconds(100));
  LARGE_INTEGER at;
  KeQuerySystemTime(&at);
  at.QuadPart += Milliseconds(250);
  // An absolute deadline 250 ms from now: 100 + 250 = 350.
  EXPECT_EQ(Wait(&e, at), STATUS_TIMEOUT);
  EXPECT_EQ(Now(), t0 + Milliseconds(350));
  at.QuadPart -= Milliseconds(1000);  // already past: only the state is tested
  EXPECT_EQ(Wait(&e, at), STATUS_TIMEOUT);
  EXPECT_EQ(Now(), t0 + Milliseconds(350));
}

TEST_F(SyncTest, WaitAnyNamesTheObjectAndWaitAllTakesAllOrNothing) {
  KEVENT sync, notify;
  KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
  KeInitializeEvent(&notify, NotificationEvent, FALSE);
  PVOID objects[] = {&sync, &notify};
  LARGE_INTEGER zero = kNoWait;
  auto wait = [&](WAIT_TYPE type) {
    return KeWaitForMultipleObjects(2, objects, type, Executive, KernelMode, FALSE, &zero, nullptr);
  };
  KeSetEvent(&sync, 0, FALSE);
  // Only sync is set, so WaitAll times out and leaves sync as it was.
  EXPECT_EQ(wait(WaitAll), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&sync), 1);  // a WaitAll that is not satisfied takes nothing
  KeSetEvent(&notify, 0, FALSE);
  // Both set: the wait takes both, which resets sync, while notify stays signalled.
  EXPECT_EQ(wait(WaitAll), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&sync), 0);
  EXPECT_EQ(KeReadStateEvent(&notify), 1);
  // sync is now clear and notify set, so WaitAny returns the index of notify, 1, added to
  // STATUS_WAIT_0.
  EXPECT_EQ(wait(WaitAny), STATUS_WAIT_0 + 1);
  // A count of zero is refused.
  EXPECT_EQ(KeWaitForMultipleObjects(0, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(SyncTest, SignalFromAnotherThreadWakesTheWaiterAtThatTime) {
  Clock::Get().StartPump();
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  const Time t0 = Now();
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                 [](PVOID c) {
                                   // The thread sleeps 10 ms of virtual time, then signals the
                                   // event the test waits on.
                                   LARGE_INTEGER d = Relative(Milliseconds(10));
                                   KeDelayExecutionThread(KernelMode, FALSE, &d);
                                   KeSetEvent(static_cast<PKEVENT>(c), 0, FALSE);
                                 },
                                 &e),
            STATUS_SUCCESS);
  EXPECT_EQ(Wait(&e, Relative(Milliseconds(1000))), STATUS_SUCCESS);
  // The waiter wakes when the event is set, at 10 ms, long before its 1000 ms limit.
  EXPECT_EQ(Now(), t0 + Milliseconds(10));
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  // Joins the thread before e leaves scope.
  EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  ZwClose(h);
}

TEST_F(SyncTest, SynchronizationEventReleasesOneWaiterPerSet) {
  Clock::Get().StartPump();
  struct Shared {
    KEVENT event;
    std::atomic<int> released{0};
  } shared;
  KeInitializeEvent(&shared.event, SynchronizationEvent, FALSE);
  std::vector<PVOID> threads;
  for (int i = 0; i < 2; ++i) {
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                   [](PVOID c) {
                                     auto* s = static_cast<Shared*>(c);
                                     // Each thread waits up to 1000 ms and counts a success.
                                     if (Wait(&s->event, Relative(Milliseconds(1000))) == STATUS_SUCCESS) ++s->released;
                                   },
                                   &shared),
              STATUS_SUCCESS);
    PVOID t;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr), STATUS_SUCCESS);
    ZwClose(h);
    threads.push_back(t);
  }
  // One set of a synchronization event satisfies one wait and resets it; the other thread's wait
  // runs out at its 1000 ms limit as the pump moves time.
  KeSetEvent(&shared.event, 0, FALSE);
  PVOID* objects = threads.data();
  // WaitAll on both thread objects returns once both threads have ended, joining them before
  // shared leaves scope.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(shared.released.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&shared.event), 0);
  for (PVOID t : threads) ObDereferenceObject(t);
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerOnly) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  EXPECT_EQ(WaitForever(&m), STATUS_SUCCESS);
  EXPECT_EQ(WaitForever(&m), STATUS_SUCCESS);
  // Each acquisition by the owner lowers the state by one: 1 - 2 = -1.
  EXPECT_EQ(KeReadStateMutex(&m), -1);
  RunOnSystemThread([&] {
    EXPECT_EQ(Wait(&m, kNoWait), STATUS_TIMEOUT);
    // KeReleaseMutex returns the state before the call; the refusal is also written to the debug
    // output, checked below.
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);  // not the owner: nothing changes
  });
  EXPECT_EQ(KeReadStateMutex(&m), -1);
  EXPECT_NE(DebugOutput().find("not owned"), std::string::npos);
  // The owner's first release: -1 before it, one level still held, so another thread still times
  // out.
  EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
  RunOnSystemThread([&] { EXPECT_EQ(Wait(&m, kNoWait), STATUS_TIMEOUT); });
  // The second release returns 0 and leaves the mutex free, state 1, for another thread to take.
  EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
  RunOnSystemThread([&] {
    EXPECT_EQ(Wait(&m, kNoWait), STATUS_SUCCESS);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
  });
}

TEST_F(SyncTest, MutexWaiterGetsItWhenTheOwnerReleases) {
  Clock::Get().StartPump();
  struct Shared {
    KMUTEX mutex;
    PKTHREAD got_by = nullptr;
  } s;
  KeInitializeMutex(&s.mutex, 0);
  ASSERT_EQ(WaitForever(&s.mutex), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                 [](PVOID c) {
                                   auto* s = static_cast<Shared*>(c);
                                   // Blocks, since the test thread holds the mutex.
                                   WaitForever(&s->mutex);
                                   s->got_by = KeGetCurrentThread();
                                   KeReleaseMutex(&s->mutex, FALSE);
                                 },
                                 &s),
            STATUS_SUCCESS);
  LARGE_INTEGER settle = Relative(Milliseconds(5));
  KeDelayExecutionThread(KernelMode, FALSE, &settle);  // time moves only once the thread waits
  EXPECT_EQ(s.got_by, nullptr);
  // Releasing hands the mutex to the waiting thread, which records itself as the one that got it.
  KeReleaseMutex(&s.mutex, FALSE);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
  // KeGetCurrentThread on the system thread gives the same pointer as its thread object from the
  // handle.
  EXPECT_EQ(s.got_by, thread);
  // State 1: the thread released the mutex before it ended.
  EXPECT_EQ(KeReadStateMutex(&s.mutex), 1);
  ObDereferenceObject(thread);
}

TEST_F(SyncTest, FastMutexExcludesAndRaisesToApcLevel) {
  Clock::Get().StartPump();
  struct Shared {
    FAST_MUTEX mutex;
    bool tried = true;
    bool entered = false;
  } s;
  ExInitializeFastMutex(&s.mutex);
  ExAcquireFastMutex(&s.mutex);
  // Holding a fast mutex keeps this thread at APC_LEVEL until the release.
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  // A try from another thread fails rather than blocks while the mutex is held.
  RunOnSystemThread([&] { s.tried = ExTryToAcquireFastMutex(&s.mutex); });
  EXPECT_FALSE(s.tried);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                 [](PVOID c) {
                                   auto* s = static_cast<Shared*>(c);
                                   ExAcquireFastMutex(&s->mutex);
                                   s->entered = true;
                                   ExReleaseFastMutex(&s->mutex);
                                 },
                                 &s),
            STATUS_SUCCESS);
  LARGE_INTEGER settle = Relative(Milliseconds(5));
  // Gives the new thread time to reach its blocking acquire before the release.
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  EXPECT_FALSE(s.entered);
  ExReleaseFastMutex(&s.mutex);
  // The release lowers the IRQL back to where the acquire found it.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_TRUE(s.entered);
}

// What LogWork records; done is signalled at the end of each run.
struct WorkLog {
  int runs = 0;
  KIRQL irql = 0xFF;
  PDEVICE_OBJECT device = nullptr;
  std::thread::id thread;
  KEVENT done;
};

void LogWork(PDEVICE_OBJECT device, PVOID context) {
  auto* log = static_cast<WorkLog*>(context);
  ++log->runs;
  log->irql = KeGetCurrentIrql();
  log->device = device;
  log->thread = std::this_thread::get_id();
  KeSetEvent(&log->done, 0, FALSE);
}

TEST_F(SyncTest, WorkItemRunsOnceAtPassiveLevelOnTheWorker) {
  // The work item's block counts under this tag, so the snapshot can show it is freed.
  const uint64_t blocks = QueryPoolTag(PoolTag("IoWk")).blocks_in_use;
  DEVICE_OBJECT device{};
  WorkLog log;
  KeInitializeEvent(&log.done, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  KIRQL old = KeRaiseIrqlToDpcLevel();  // queued from a DPC, as the driver does
  // The second IoQueueWorkItem finds the same item still pending, so only one item is pending and
  // the routine runs once.
  IoQueueWorkItem(item, LogWork, DelayedWorkQueue, &log);
  IoQueueWorkItem(item, LogWork, DelayedWorkQueue, &log);
  KeLowerIrql(old);
  EXPECT_EQ(PendingWorkItemCount(), 1u);
  // No worker ran until now, so the queued item waited here.
  StartWorkerThread();
  EXPECT_EQ(WaitForever(&log.done), STATUS_SUCCESS);
  StopWorkerThread();
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.irql, PASSIVE_LEVEL);
  EXPECT_EQ(log.device, &device);
  EXPECT_NE(log.thread, std::this_thread::get_id());
  // Freeing returns the block to the pool, so the tag's count matches the snapshot.
  IoFreeWorkItem(item);
  EXPECT_EQ(QueryPoolTag(PoolTag("IoWk")).blocks_in_use, blocks);
}

TEST_F(SyncTest, WorkItemMayFreeItself) {
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  // The routine frees its own item, passed as the context.
  IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID c) { IoFreeWorkItem(static_cast<PIO_WORKITEM>(c)); },
                  CriticalWorkQueue, item);
  // Runs the pending item on the calling thread and returns how many ran.
  EXPECT_EQ(RunPendingWorkItems(), 1u);
}

struct ThreadRun {
  bool ran = false;
  bool after_terminate = false;
  KIRQL irql = 0xFF;
  // id is the thread id as seen from inside the thread.
  HANDLE id = nullptr;
};

TEST_F(SyncTest, SystemThreadIsJoinedByWaitingOnItsObject) {
  Clock::Get().StartPump();
  // Handle count snapshot, compared at the end to show the thread's handle was closed.
  const size_t handles = OpenHandleCount();
  ThreadRun run;
  const Time t0 = Now();
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID c) {
                                   auto* r = static_cast<ThreadRun*>(c);
                                   r->ran = true;
                                   r->irql = KeGetCurrentIrql();
                                   r->id = PsGetCurrentThreadId();
                                   LARGE_INTEGER d = Relative(Milliseconds(20));
                                   KeDelayExecutionThread(KernelMode, FALSE, &d);
                                   // Ends the thread here: the line after it never runs, as
                                   // after_terminate shows.
                                   PsTerminateSystemThread(STATUS_SUCCESS);
                                   r->after_terminate = true;
                                 },
                                 &run),
            STATUS_SUCCESS);
  PVOID thread;
  // A thread handle asked for as an event gives a type mismatch.
  EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *ExEventObjectType, KernelMode, &thread, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, UserMode, &thread, nullptr),
            STATUS_INVALID_HANDLE);  // a client cannot name a kernel handle
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // A closed handle cannot be closed again.
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  EXPECT_EQ(WaitForever(thread), STATUS_SUCCESS);
  // The thread's 20 ms delay is the only virtual time that passes before it ends.
  EXPECT_EQ(Now(), t0 + Milliseconds(20));
  EXPECT_TRUE(run.ran);
  EXPECT_FALSE(run.after_terminate);
  EXPECT_EQ(run.irql, PASSIVE_LEVEL);
  EXPECT_NE(run.id, PsGetCurrentThreadId());
  ObDereferenceObject(thread);
  EXPECT_EQ(OpenHandleCount(), handles);

  // Only a system thread may end itself this way; the test thread is refused.
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);  // not a system thread
  // The next creation fails; the one after it succeeds, as the final RunOnSystemThread shows.
  FailSystemThreadCreation(1);
  EXPECT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  RunOnSystemThread([] {});
}

TEST_F(SyncTest, TimeServicesFollowTheClock) {
  LARGE_INTEGER frequency;
  // The performance counter is the virtual clock itself at 10,000,000 counts a second, so one Time
  // unit is 100 ns.
  EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, Now());
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(Now()));
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  // System time is the virtual clock plus a fixed base.
  EXPECT_EQ(system.QuadPart, SystemTimeBase() + Now());

  Clock::Get().StartPump();
  const Time t0 = Now();
  LARGE_INTEGER d = Relative(Milliseconds(20));
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &d), STATUS_SUCCESS);
  EXPECT_EQ(Now(), t0 + Milliseconds(20));
  // A stall of 30 µs spins without moving the virtual clock.
  KeStallExecutionProcessor(30);
  EXPECT_EQ(Now(), t0 + Milliseconds(20));
}

}  // namespace
}  // namespace ktest
