// The hardware side of the kernel: board windows, register access, interrupts, views of physical memory
// in the calling process, and access to the calling client's memory and handles.
#pragma once

#include "nt/io.h"
#include "ryx/mmio.h"

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Maps bus memory (a board window) into the kernel. Null when nothing is there or the mapping fails.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Register access: the board model sees every access.
inline ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return ryx::RegRead32(Register); }
inline void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { ryx::RegWrite32(Register, Value); }

// ---- interrupts
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT Interrupt, PVOID ServiceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID SynchronizeContext);

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave);
void IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs the routine with the interrupt's lock held at its IRQL: excluded from the service routine.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);

// ---- sections: views of physical memory ("\Device\PhysicalMemory") in the calling process
constexpr ACCESS_MASK SECTION_ALL_ACCESS = 0x000F001F;
constexpr ULONG PAGE_READWRITE = 0x04;
enum SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 };
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE ZwCurrentProcess() { return NtCurrentProcess(); }

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect);
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);

// ---- the calling client's memory (user addresses of the request's process)
// Reads `length` bytes at a user address of the caller, checked to lie in its user address space (for a
// 32-bit caller: below 4 GB). A bad address gives STATUS_ACCESS_VIOLATION and reads nothing.
NTSTATUS ProbeAndReadUser(ULONG_PTR UserAddress, PVOID Buffer, SIZE_T Length);
NTSTATUS ProbeAndWriteUser(ULONG_PTR UserAddress, const void* Buffer, SIZE_T Length);
