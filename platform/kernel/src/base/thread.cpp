// System threads: real threads that count as clock participants from their creation; their thread
// object is signalled when they end, so waiting on it joins them.
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <system_error>
#include <new>
#include <thread>

#include "internal.h"

namespace {

// Reached through KTHREAD::Internal. It is allocated in PsCreateSystemThread and deleted by
// DeleteThread when the thread object's last reference goes.
struct ThreadInfo {
  KPRIORITY priority = 8;
  NTSTATUS exit_status = STATUS_PENDING;
  uint64_t id = 0;
};

// Thrown by PsTerminateSystemThread and caught at the bottom of the thread.
struct SystemThreadExit {
  NTSTATUS status;
};

// Each thread takes the current value and advances it by 4, so ids run 0x1000, 0x1004, and so on.
std::atomic<uint64_t> g_next_id{0x1000};
std::atomic<int> g_fail_creations{0};

void DeleteThread(PVOID body) { delete static_cast<ThreadInfo*>(static_cast<KTHREAD*>(body)->Internal); }

// Runs the routine and catches only SystemThreadExit, then records the exit status and signals the
// thread object under the dispatcher lock. The gathered wake ids are woken after the lock is
// released. Finally it drops the reference the thread held.
void RunSystemThread(KTHREAD* thread, PKSTART_ROUTINE routine, PVOID context) {
  using namespace ryx::kernel::detail;
  BindSystemThread(thread);
  NTSTATUS exit_status = STATUS_SUCCESS;
  try {
    routine(context);
  } catch (const SystemThreadExit& e) {
    exit_status = e.status;
  }
  if (Current().irql != PASSIVE_LEVEL) {
    DbgPrint("system thread %p ended at IRQL %u\n", static_cast<void*>(thread), Current().irql);
  }
  static_cast<ThreadInfo*>(thread->Internal)->exit_status = exit_status;
  std::vector<ryx::WakeId> wakes;
  {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    thread->Header.SignalState = 1;
    SatisfyWaiters(&thread->Header, wakes);
  }
  WakeAll(wakes);
  Current().thread = nullptr;
  Current().system_thread = false;
  // May be the last reference if the handle is already closed; DeleteThread then frees the
  // ThreadInfo.
  ObDereferenceObject(thread);
}

}  // namespace

namespace ryx::kernel {
void FailSystemThreadCreation(int count) { g_fail_creations.store(count); }
}  // namespace ryx::kernel

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  using namespace ryx::kernel;
  if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  // Decrements only while the count is positive, retrying with the reloaded value when the
  // exchange fails. A count of 2 makes the next two creations fail and lets the third through.
  for (int n = g_fail_creations.load(); n > 0;) {
    if (g_fail_creations.compare_exchange_weak(n, n - 1)) return STATUS_INSUFFICIENT_RESOURCES;
  }
  PVOID body;
  NTSTATUS status = CreateObject(detail::ThreadType(), sizeof(KTHREAD), DeleteThread, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* thread = static_cast<KTHREAD*>(body);
  detail::InitHeader(&thread->Header, ThreadObject, 0);
  auto* info = new (std::nothrow) ThreadInfo;
  if (!info) {
    // Internal is still zero from CreateObject's fill, so DeleteThread deletes a null pointer,
    // which does nothing.
    ObDereferenceObject(body);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  info->id = g_next_id.fetch_add(4);
  thread->Internal = info;
  HANDLE handle;
  // A DesiredAccess of 0 is taken as THREAD_ALL_ACCESS.
  status = InsertHandle(body, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, &handle);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(body);
    return status;
  }
  // Three references now exist: the creation one, the handle's and the thread's.
  ObReferenceObject(body);  // held by the running thread
  try {
    std::thread t = ryx::StartThread([thread, StartRoutine, StartContext] {
      RunSystemThread(thread, StartRoutine, StartContext);
    });
    t.detach();
  } catch (const std::exception&) {  // no thread (std::system_error) or no memory for it
    ryx::Clock::Get().TokenRelease();  // StartThread's hand-off token: the thread never came
    // Drops the thread's reference, then the handle's through ZwClose, then the creation
    // reference. The last drop frees the object.
    ObDereferenceObject(body);
    ZwClose(handle);
    ObDereferenceObject(body);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (ClientId) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getpid()));
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(info->id));
  }
  ObDereferenceObject(body);  // the creation reference; the handle and the thread hold theirs
  *ThreadHandle = handle;
  return STATUS_SUCCESS;
}

// Only on a system thread: the exception unwinds the routine up to RunSystemThread, so on success
// this never returns.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  if (!ryx::kernel::detail::Current().system_thread) return STATUS_INVALID_PARAMETER;
  throw SystemThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread() { return ryx::kernel::detail::Current().thread; }

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// System threads report the id from their ThreadInfo; any other thread reports the operating
// system's thread id.
HANDLE PsGetCurrentThreadId() {
  auto& s = ryx::kernel::detail::Current();
  if (s.system_thread && s.thread->Internal) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<ThreadInfo*>(s.thread->Internal)->id));
  }
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(syscall(SYS_gettid)));
}

// Null or bare threads return 8. The value is only stored and reported back by
// KeQueryPriorityThread.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  if (!Thread || !Thread->Internal) return 8;
  auto* info = static_cast<ThreadInfo*>(Thread->Internal);
  KPRIORITY old = info->priority;
  info->priority = Priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  if (!Thread || !Thread->Internal) return 8;
  return static_cast<ThreadInfo*>(Thread->Internal)->priority;
}
