// Per-thread IRQL and spin locks.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace ryx::kernel::detail {
namespace {

// Stand-in thread object for threads this layer did not create (request threads, the interrupt thread,
// test threads): they own mutexes and may set a priority, but nobody waits for them.
struct ForeignThread {
  KTHREAD object{};
  ForeignThread() { InitHeader(&object.Header, ThreadObject, 0); }
};

thread_local ThreadState t_state;
thread_local ForeignThread t_foreign;

}  // namespace

ThreadState& Current() {
  if (!t_state.thread) t_state.thread = &t_foreign.object;
  return t_state;
}

WakeId CurrentWakeId() {
  ThreadState& s = Current();
  if (s.wake == 0) s.wake = NewWakeId();
  return s.wake;
}

void BindSystemThread(PKTHREAD thread) {
  t_state.thread = thread;
  t_state.system_thread = true;
  t_state.irql = PASSIVE_LEVEL;
}

}  // namespace ryx::kernel::detail

using ryx::kernel::detail::Current;

namespace ryx::kernel {
void SetCurrentIrql(KIRQL irql) { Current().irql = irql; }
}  // namespace ryx::kernel

KIRQL KeGetCurrentIrql() { return Current().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  auto& s = Current();
  if (NewIrql < s.irql) DbgPrint("KeRaiseIrql: %u is below the current IRQL %u\n", NewIrql, s.irql);
  *OldIrql = s.irql;
  s.irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  auto& s = Current();
  if (NewIrql > s.irql) DbgPrint("KeLowerIrql: %u is above the current IRQL %u\n", NewIrql, s.irql);
  s.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---------------------------------------------------------------------------------------------------
// Spin locks hold the owner's token so that a second acquire by the owner is caught: on the real system
// that deadlocks the processor, here it would hang the host silently.

namespace {

ULONG_PTR OwnerToken() { return reinterpret_cast<ULONG_PTR>(&Current()) | 1; }

void Acquire(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = OwnerToken();
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    if (expected == me) {
      fprintf(stderr, "kernel: spin lock %p acquired twice by the same thread\n", static_cast<void*>(lock));
      std::abort();
    }
    if (spins > 64) sched_yield();
  }
}

void Release(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != OwnerToken()) {
    DbgPrint("KeReleaseSpinLock: lock %p is not held by this thread\n", static_cast<void*>(lock));
  }
  word.store(0, std::memory_order_release);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  Acquire(SpinLock);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  Release(SpinLock);
  KeLowerIrql(NewIrql);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old;
  KeAcquireSpinLock(SpinLock, &old);
  return old;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) { Acquire(SpinLock); }

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { Release(SpinLock); }

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR> word(*SpinLock);
  ULONG_PTR expected = 0;
  return word.compare_exchange_strong(expected, OwnerToken(), std::memory_order_acquire) ? TRUE : FALSE;
}
