// What the board host and tests use of the kernel layer beyond the Windows surface of nt/*.h: its service
// threads, objects and handles, pool accounting, the data folder behind the kernel's file paths, and the
// debug print sink. Never included by the driver. The fault switches are in ryx/kernel/faults.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nt/kernel.h"

namespace ryx::kernel {

// IRQL of the calling thread, as the layer sets it (the interrupt thread runs at device level).
void SetCurrentIrql(KIRQL irql);

// Kernel service threads. Each runs on the shared clock. While the DPC (worker) threads are stopped, queued
// DPCs (work items) wait and tests run them with RunPending*, deterministically, on the calling thread.
void StartDpcThread();
void StopDpcThread();
size_t RunPendingDpcs();  // at DISPATCH_LEVEL, until the queue is empty; returns how many ran
size_t PendingDpcCount();
// The processors DPCs run on, each with a queue and a thread of its own.
size_t DpcProcessorCount();
void StartTimerThread();
void StopTimerThread();
size_t RunExpiredTimers();  // expires every timer due by now on the calling thread
void StartWorkerThread();
void StopWorkerThread();
size_t RunPendingWorkItems();  // at PASSIVE_LEVEL
size_t PendingWorkItemCount();
void StartKernelThreads();  // DPC, timer and worker threads
void StopKernelThreads();

// Interrupts connected and not yet disconnected (each runs a thread).
size_t ConnectedInterruptCount();

// System time of clock time 0 (KeQuerySystemTime = base + Clock::Now()).
LONGLONG SystemTimeBase();

// Dispatcher objects of other kinds: hooks called on KeSetEvent / KeResetEvent of that object.
void SetDispatcherHooks(PVOID object, const KDISPATCHER_HOOKS* hooks, PVOID context);

// Objects counted by references. The body is zeroed; `on_delete` (optional) runs before it is freed,
// when the last reference goes. The creator holds one reference.
NTSTATUS CreateObject(POBJECT_TYPE type, size_t body_size, void (*on_delete)(PVOID body), PVOID* body);
// A kernel handle to body (takes a reference); `granted` after mapping generic rights.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK granted, PHANDLE handle);
POBJECT_TYPE ObjectTypeOf(PVOID body);
size_t OpenHandleCount();
// Resolves a client's handle (ObReferenceObjectByHandle with UserMode and a non-kernel handle); it must
// return a referenced object. Without a resolver such handles are STATUS_INVALID_HANDLE.
using UserHandleResolver = NTSTATUS (*)(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type, PVOID* object);
void SetUserHandleResolver(UserHandleResolver resolver);

// Pool accounting.
struct PoolTagInfo {
  uint64_t allocations = 0;  // successful
  uint64_t frees = 0;
  uint64_t failures = 0;
  uint64_t blocks_in_use = 0;
  uint64_t bytes_in_use = 0;
};
PoolTagInfo QueryPoolTag(ULONG tag);
PoolTagInfo QueryPoolTotals();
// Frees of unknown blocks or with a wrong tag (reported on the debug output, never a crash).
uint64_t PoolErrorCount();

// Kernel file paths.
bool SetKernelDataFolder(const std::string& path);  // creates <path>/drivers and <path>/c
std::string KernelDataFolder();
// The host path of a kernel path, or the failure status ZwCreateFile would return.
NTSTATUS MapKernelPath(PCUNICODE_STRING name, std::string* host_path);

// Debug print sink.
std::string DebugOutput();
std::string TakeDebugOutput();
void SetDebugEcho(bool to_stderr);

// The formatter behind the print functions (appends to out; returns characters appended).
size_t FormatWindows(std::string& out, const char* format, va_list args, bool wide_default);

}  // namespace ryx::kernel
