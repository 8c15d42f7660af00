// Kernel base services for the driver: IRQL, spin locks, DPCs, timers, dispatcher objects and waits,
// mutexes, work items, system threads, pool and lookaside lists, interlocked operations, counted strings,
// kernel file calls and the debug print sink. Windows names and semantics, our own declarations.
//
// Every blocking wait here is a Clock::Wait on the shared clock, so on the virtual clock time only moves
// while every thread of the system waits.
#pragma once

#include <atomic>
#include <type_traits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ryx/ntstatus.h"
#include "ryx/wintypes.h"

// ---------------------------------------------------------------------------------------------------
// Basic kernel types

using CCHAR = char;
using CSHORT = int16_t;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using KPROCESSOR_MODE = CCHAR;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PBOOLEAN = BOOLEAN*;
using PSIZE_T = SIZE_T*;
using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

enum MODE { KernelMode = 0, UserMode = 1, MaximumMode = 2 };

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL PROFILE_LEVEL = 27;
constexpr KIRQL CLOCK_LEVEL = 28;
constexpr KIRQL IPI_LEVEL = 29;
constexpr KIRQL POWER_LEVEL = 30;
constexpr KIRQL HIGH_LEVEL = 31;

constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

// Status codes this layer returns beyond the shared set.
constexpr NTSTATUS STATUS_WAIT_1 = 1;
constexpr NTSTATUS STATUS_WAIT_2 = 2;
constexpr NTSTATUS STATUS_WAIT_3 = 3;
constexpr NTSTATUS STATUS_WAIT_63 = 0x3F;
constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = 0x80;
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = Status(0xC0000046);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = Status(0xC0000043);
constexpr NTSTATUS STATUS_DISK_FULL = Status(0xC000007F);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = Status(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = Status(0xC0000103);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = Status(0xC0000185);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = Status(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = Status(0xC00000F0);

#ifndef CONTAINING_RECORD
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#endif
#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#endif

// ---------------------------------------------------------------------------------------------------
// Doubly and singly linked lists

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  entry->Next = head->Next;
  head->Next = entry;
}
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first) head->Next = first->Next;
  return first;
}

// ---------------------------------------------------------------------------------------------------
// IRQL (per thread)

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------------------------------------------
// Spin locks: real mutual exclusion between threads; acquiring raises to DISPATCH_LEVEL.

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------------------------------
// DPCs: queued per processor and run at DISPATCH_LEVEL by each processor's thread (or by RunPendingDpcs in
// tests). One queued again while it runs may run beside itself on another processor.

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                    PVOID SystemArgument2);

enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2, MediumHighImportance = 3 };

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is already queued: it is not queued again and runs once.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// Returns once every DPC queued before the call has run, on every processor (at once while the DPC
// threads are not running).
void KeFlushQueuedDpcs();

// ---------------------------------------------------------------------------------------------------
// Dispatcher objects. Every waitable object begins with a DISPATCHER_HEADER.

enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
  DpcObject = 19,
};

// Lets another layer mirror an object: a kernel event that stands for a client's event gets its
// Signalled hook called on every KeSetEvent (after the state changed, outside every lock of this layer).
struct KDISPATCHER_HOOKS {
  void (*Signalled)(PVOID Object, PVOID Context);
  void (*Reset)(PVOID Object, PVOID Context);
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Reserved[3];
  volatile LONG SignalState;
  LIST_ENTRY WaitListHead;
  const KDISPATCHER_HOOKS* Hooks;
  PVOID HookContext;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
};

constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
constexpr ULONG THREAD_WAIT_OBJECTS = 3;

struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PVOID Thread;
  PVOID Object;
  USHORT WaitKey;
  UCHAR WaitType;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct KMUTEX {
  DISPATCHER_HEADER Header;  // SignalState 1 = free; 1 - SignalState = recursion depth of the owner
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
};
using KMUTANT = KMUTEX;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time of the next expiry
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  LONG Period;  // ms, 0 = one-shot
  BOOLEAN Inserted;
};
using PKTIMER = KTIMER*;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Recursive for the owner; a release by a thread that does not own it changes nothing.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime < 0: relative, in 100 ns; >= 0: absolute system time. Period in ms. TRUE when the timer
// was already set (it is re-armed).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Objects: events, mutexes, timers, threads (any object that begins with a DISPATCHER_HEADER).
// Timeout: null = none, negative = relative 100 ns, positive = absolute system time, 0 = test only.
// Returns STATUS_SUCCESS / STATUS_WAIT_0 + index, or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
inline NTSTATUS KeWaitForMutexObject(PRKMUTEX Mutex, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  return KeWaitForSingleObject(Mutex, WaitReason, WaitMode, Alertable, Timeout);
}

// ---------------------------------------------------------------------------------------------------
// Fast mutexes (not recursive; acquiring raises to APC_LEVEL)

struct FAST_MUTEX {
  volatile LONG Count;  // 1 = free
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Event;
  ULONG OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
void ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

// ---------------------------------------------------------------------------------------------------
// Time

// Interval < 0: relative 100 ns; >= 0: absolute system time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Busy wait: on the virtual clock it takes no time at all.
void KeStallExecutionProcessor(ULONG MicroSeconds);
// 10 MHz counter (100 ns units) from the shared clock.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// 100 ns units since 1 January 1601.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// 100 ns units since the clock started.
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();

inline void KeMemoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void KeMemoryBarrierWithoutFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }
// The store fence the driver puts after each register store.
inline void StoreFence() { std::atomic_thread_fence(std::memory_order_release); }

// ---------------------------------------------------------------------------------------------------
// Device and driver objects (minimal; the streaming layer hangs its own state off LayerContext)

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PVOID DeviceExtension;
  ULONG Flags;
  PVOID LayerContext;
};

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PDRIVER_UNLOAD DriverUnload;
  PVOID DriverExtension;
  PVOID LayerContext;
};

// ---------------------------------------------------------------------------------------------------
// Work items: run one at a time by the worker thread at PASSIVE_LEVEL.

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT DeviceObject, PVOID Context);

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

// Null when the pool is exhausted.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// A work item that is already queued is not queued a second time.
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
// Freeing a queued item takes it off the queue first.
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

// ---------------------------------------------------------------------------------------------------
// Objects, handles and access rights

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// An object kind. Objects are created by CreateObject (below) and counted by references.
struct OBJECT_TYPE {
  const char* Name;
  ACCESS_MASK GenericRead, GenericWrite, GenericExecute, GenericAll;  // how generic rights map
};
using POBJECT_TYPE = OBJECT_TYPE*;

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Kernel handles (KernelMode) come from this layer's table; user-mode handles are handed to the
// resolver that the connection layer installs.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObReferenceObject(PVOID Object);
LONG_PTR ObDereferenceObject(PVOID Object);
inline LONG_PTR ObfReferenceObject(PVOID Object) { return ObReferenceObject(Object); }
inline LONG_PTR ObfDereferenceObject(PVOID Object) { return ObDereferenceObject(Object); }
// Closes any kernel handle of this layer (threads, files, and the kinds other layers register).
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------------------------------
// System threads

struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled once the thread has ended
  PVOID Internal;
};
using ETHREAD = KTHREAD;
using PETHREAD = KTHREAD*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
using PKSTART_ROUTINE = void (*)(PVOID StartContext);

struct OBJECT_ATTRIBUTES;
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// A real thread at PASSIVE_LEVEL that counts as a clock participant from its creation.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread (unwinds its stack); from any other thread it fails.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
// The process the calling thread acts for: the client process while it serves a client's request, else
// the system (0).
HANDLE PsGetCurrentProcessId();
// UserMode while the calling thread serves a client's request, else KernelMode.
KPROCESSOR_MODE ExGetPreviousMode();
// Called with Create FALSE when a client process has ended (its last connection closed and the process
// gone), at PASSIVE_LEVEL on a system thread. At most 8 routines; Remove TRUE takes one out again.
typedef void (*PCREATE_PROCESS_NOTIFY_ROUTINE)(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// ---------------------------------------------------------------------------------------------------
// Pool

enum POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
};

// A pool tag from its four letters as a pool dump shows them, lowest byte first: PoolTag("Vqzt") is what a
// Windows driver writes as the literal 'tzqV'.
constexpr ULONG PoolTag(const char (&letters)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(letters[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(letters[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(letters[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(letters[3])) << 24;
}

// Null when the pool is exhausted (or the fault switch says so). Blocks of a page or more are page aligned.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
using PFREE_FUNCTION = void (*)(PVOID Buffer);

struct NPAGED_LOOKASIDE_LIST {
  SINGLE_LIST_ENTRY ListHead;  // cached free entries
  USHORT Depth;                // most entries kept
  USHORT Count;                // entries kept now
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  KSPIN_LOCK Lock;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---------------------------------------------------------------------------------------------------
// Interlocked operations (each returns what the Windows form returns)

inline LONG InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* a, LONG v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* a, LONG v) { return __atomic_add_fetch(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* a, LONG v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* a, LONG v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* a, LONG v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* a, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* a, LONGLONG v) {
  return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* a, LONGLONG v) {
  return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* a, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* a, PVOID v) {
  return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* a, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// The same operations on words declared std::atomic: a word that is also read or given back with a plain
// store is an atomic everywhere, so every access of it keeps the ordering these calls promise (full
// barriers) and none of them is a data race.
template <class T>
inline T InterlockedIncrement(std::atomic<T>* a) { return a->fetch_add(1) + 1; }
template <class T>
inline T InterlockedDecrement(std::atomic<T>* a) { return a->fetch_sub(1) - 1; }
template <class T>
inline T InterlockedExchange(std::atomic<T>* a, std::type_identity_t<T> v) { return a->exchange(v); }
template <class T>
inline T InterlockedExchangeAdd(std::atomic<T>* a, std::type_identity_t<T> v) { return a->fetch_add(v); }
template <class T>
inline T InterlockedAdd(std::atomic<T>* a, std::type_identity_t<T> v) { return a->fetch_add(v) + v; }
template <class T>
inline T InterlockedOr(std::atomic<T>* a, std::type_identity_t<T> v) { return a->fetch_or(v); }
template <class T>
inline T InterlockedAnd(std::atomic<T>* a, std::type_identity_t<T> v) { return a->fetch_and(v); }
template <class T>
inline T InterlockedCompareExchange(std::atomic<T>* a, std::type_identity_t<T> exchange,
                                   std::type_identity_t<T> comparand) {
  a->compare_exchange_strong(comparand, exchange);
  return comparand;
}
template <class T>
inline T InterlockedIncrement64(std::atomic<T>* a) { return InterlockedIncrement(a); }
template <class T>
inline T InterlockedDecrement64(std::atomic<T>* a) { return InterlockedDecrement(a); }
template <class T>
inline T InterlockedExchange64(std::atomic<T>* a, std::type_identity_t<T> v) { return a->exchange(v); }
template <class T>
inline T InterlockedExchangeAdd64(std::atomic<T>* a, std::type_identity_t<T> v) { return a->fetch_add(v); }
template <class T>
inline T InterlockedCompareExchange64(std::atomic<T>* a, std::type_identity_t<T> exchange,
                                     std::type_identity_t<T> comparand) {
  return InterlockedCompareExchange(a, exchange, comparand);
}

// ---------------------------------------------------------------------------------------------------
// Memory and counted strings

inline void RtlZeroMemory(void* d, SIZE_T n) { std::memset(d, 0, n); }
inline void RtlFillMemory(void* d, SIZE_T n, UCHAR fill) { std::memset(d, fill, n); }
inline void RtlCopyMemory(void* d, const void* s, SIZE_T n) { std::memcpy(d, s, n); }
inline void RtlMoveMemory(void* d, const void* s, SIZE_T n) { std::memmove(d, s, n); }
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T n) { return std::memcmp(a, b, n) == 0; }
// Number of leading bytes that match.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// Lengths in bytes, without a terminator.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using STRING = ANSI_STRING;
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Copies as much as fits.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL when it does not fit (nothing appended).
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// With AllocateDestinationString the buffer comes from the pool; free it with RtlFree*String.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);

// Bounded string helpers (cb = destination size in bytes). They always terminate the destination and
// return STATUS_BUFFER_OVERFLOW when the result was cut, STATUS_INVALID_PARAMETER for a zero size.
NTSTATUS RtlStringCbCopyA(char* Dest, size_t cbDest, const char* Src);
NTSTATUS RtlStringCbCopyW(WCHAR* Dest, size_t cbDest, const WCHAR* Src);
NTSTATUS RtlStringCbCatA(char* Dest, size_t cbDest, const char* Src);
NTSTATUS RtlStringCbCatW(WCHAR* Dest, size_t cbDest, const WCHAR* Src);
NTSTATUS RtlStringCbLengthA(const char* Psz, size_t cbMax, size_t* pcbLength);
NTSTATUS RtlStringCbLengthW(const WCHAR* Psz, size_t cbMax, size_t* pcbLength);

// Windows format strings: %d %i %u %x %X %o %c %s %p %%, the Windows size prefixes (h, l = 32-bit,
// ll / I64 = 64-bit, I / z = pointer-sized), %S / %ws wide strings, %Z / %wZ counted strings.
// In the W forms %s and %c take wide arguments. %n is refused (prints nothing).
NTSTATUS RtlStringCbPrintfA(char* Dest, size_t cbDest, const char* Format, ...);
NTSTATUS RtlStringCbVPrintfA(char* Dest, size_t cbDest, const char* Format, va_list Args);
NTSTATUS RtlStringCbPrintfW(WCHAR* Dest, size_t cbDest, const WCHAR* Format, ...);
NTSTATUS RtlStringCbVPrintfW(WCHAR* Dest, size_t cbDest, const WCHAR* Format, va_list Args);
// The kernel runtime's forms: the count of characters written, or -1 when the text did not fit (then
// exactly Count characters are written and no terminator).
int _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list Args);
int _snprintf(char* Buffer, size_t Count, const char* Format, ...);

// ---------------------------------------------------------------------------------------------------
// Kernel file calls. Paths: "\SystemRoot\system32\drivers\X" and "\??\c:\X" / "\DosDevices\c:\X",
// mapped into the host's kernel data folder.

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r, PVOID s) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = r;
  p->Attributes = a;
  p->ObjectName = n;
  p->SecurityDescriptor = s;
  p->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
using PIO_APC_ROUTINE = void (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                           FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;

constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x1;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// IO_STATUS_BLOCK.Information after ZwCreateFile.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

// Byte offsets with a meaning (HighPart -1).
constexpr ULONG FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFF;
constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileRenameInformation = 10,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
// The new name follows the record (FileNameLength bytes); a full kernel path, no root directory.
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
// Without a byte offset (or FILE_USE_FILE_POINTER_POSITION) the file position is used and advanced.
// Reading at or past the end: STATUS_END_OF_FILE.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key);
// FILE_WRITE_TO_END_OF_FILE, or a handle opened for FILE_APPEND_DATA only, appends.
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
// FileRenameInformation needs a handle with DELETE access; the handle stays open on the renamed file.
NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);

// ---------------------------------------------------------------------------------------------------
// Debug output

ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
#ifndef KdPrint
#define KdPrint(args) DbgPrint args
#endif
