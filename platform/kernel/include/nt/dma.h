// DMA adapters, common buffers, scatter/gather lists, map registers and memory descriptor lists.
// Windows names and semantics, our own declarations.
//
// Everything the board's DMA engines can reach sits at a 32-bit bus address (ryx/kernel/busmemory.h):
// common buffers are host memory, and the pages of a scatter/gather list or of a map-register transfer
// resolve either to host memory (KernelMode MDLs) or to the pages of the client that the MDL was probed
// for (UserMode MDLs, reached with process_vm_readv/writev, so a transfer may outlive its request).
// Every page of a buffer gets its own bus page, never adjacent to the one before: one element per page.
#pragma once

#include "nt/hal.h"

// Tells stand-in declarations elsewhere that this layer serves the DMA adapter.
#define RYX_KERNEL_HAS_DMA_ADAPTER 1

// ---------------------------------------------------------------------------------------------------
// Pages

#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000UL
#endif
#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12L
#endif

inline ULONG BYTE_OFFSET(const void* va) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & 0xFFF); }
inline PVOID PAGE_ALIGN(const void* va) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~static_cast<ULONG_PTR>(0xFFF));
}
inline ULONG_PTR ROUND_TO_PAGES(ULONG_PTR size) { return (size + 0xFFF) & ~static_cast<ULONG_PTR>(0xFFF); }
inline ULONG BYTES_TO_PAGES(ULONG_PTR size) { return static_cast<ULONG>((size >> 12) + ((size & 0xFFF) != 0)); }
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, ULONG_PTR size) {
  return size == 0 ? 0 : BYTES_TO_PAGES(BYTE_OFFSET(va) + size);
}

// ---------------------------------------------------------------------------------------------------
// Memory descriptor lists

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;

struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID Process;         // the client whose pages these are once probed for UserMode; null for the host
  PVOID MappedSystemVa;  // with MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL
  PVOID StartVa;         // page-aligned
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;

// Null for a length of 0 or a range that wraps, or when the pool is exhausted (pool tag "Mdl ").
// The IRP is not touched (this layer's IRP carries no MDL).
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
// An MDL that is still locked is unlocked first.
void IoFreeMdl(PMDL Mdl);

// There is no structured exception handling here, so the probe returns what Windows would raise:
// STATUS_ACCESS_VIOLATION when a page of the range is not mapped with the access the operation needs
// (read for IoReadAccess, write for IoWriteAccess, both for IoModifyAccess), STATUS_INVALID_PARAMETER for
// an MDL that is unknown or already locked. UserMode: the range is a user address of the client of the
// current request (ryx::kernel::CurrentRequest), below 4 GB for a 32-bit client; no request, no client.
// KernelMode: the range is memory of the host process itself. The client's pages are looked up in
// /proc/<pid>/maps; Linux has no way to pin another process's pages, so a client that unmaps them later
// makes the bus accesses to them fail (the board records a fault), never the host.
[[nodiscard]] NTSTATUS MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                           LOCK_OPERATION Operation);
// Ends a system mapping first (writing it back to the client for write access).
void MmUnlockPages(PMDL MemoryDescriptorList);
// Describes host memory that needs no probe (non-paged pool, common buffers). Locked for modify access.
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);

inline PVOID MmGetMdlVirtualAddress(const MDL* Mdl) {
  return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL* Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* Mdl) { return Mdl->ByteOffset; }

// A host address for the locked pages. For host memory it is the memory itself. A client's pages cannot
// be mapped into this process, so the host gets a copy taken now, written back to the client when the
// mapping ends if the pages were locked for write or modify access. Null when the MDL is not locked or
// the client's memory cannot be read.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// ---------------------------------------------------------------------------------------------------
// DMA adapters

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

enum DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 };
enum DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4 };

struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;  // bus address
  ULONG Length;
  ULONG_PTR Reserved;
};
using PSCATTER_GATHER_ELEMENT = SCATTER_GATHER_ELEMENT*;

struct SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[];
};
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;

enum IO_ALLOCATION_ACTION { KeepObject = 1, DeallocateObject = 2, DeallocateObjectKeepRegisters = 3 };

// Irp is always null here: adapters are used without IRPs.
using PDRIVER_CONTROL = IO_ALLOCATION_ACTION (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                                 PVOID Context);
using PDRIVER_LIST_CONTROL = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                                      PVOID Context);

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

struct DMA_OPERATIONS {
  ULONG Size;
  // Gives back everything still held on the adapter (buffers, lists, map registers) with the adapter.
  void (*PutDmaAdapter)(PDMA_ADAPTER DmaAdapter);
  // Page-aligned host memory, zeroed, at a contiguous bus address below 4 GB. Null for a length of 0.
  PVOID (*AllocateCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                BOOLEAN CacheEnabled);
  // A buffer the adapter did not hand out, or a logical address that does not match it, is left alone.
  void (*FreeCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                           PVOID VirtualAddress, BOOLEAN CacheEnabled);
  // At DISPATCH_LEVEL. The routine runs at once, inside the call; more map registers than the adapter
  // grants: STATUS_INSUFFICIENT_RESOURCES without calling it.
  NTSTATUS (*AllocateAdapterChannel)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                     ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine, PVOID Context);
  // Nothing is buffered on the way: always TRUE.
  BOOLEAN (*FlushAdapterBuffers)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                 ULONG Length, BOOLEAN WriteToDevice);
  void (*FreeAdapterChannel)(PDMA_ADAPTER DmaAdapter);
  // Releases the map registers and every bus page MapTransfer gave out through them.
  void (*FreeMapRegisters)(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);
  // Maps the page piece that starts at CurrentVa (one map register); Length comes back cut to the end of
  // that page. No register left, or CurrentVa outside the MDL: address 0 and Length 0.
  PHYSICAL_ADDRESS (*MapTransfer)(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                  PULONG Length, BOOLEAN WriteToDevice);
  ULONG (*GetDmaAlignment)(PDMA_ADAPTER DmaAdapter);
  // At DISPATCH_LEVEL (else STATUS_INVALID_DEVICE_STATE). Builds the list of [CurrentVa, CurrentVa +
  // Length) of the locked MDL, one element per page piece, and calls the routine with it at once, at
  // DISPATCH_LEVEL; the routine may ask for further lists and may put this one back. A range beyond the
  // MDL (chains are not followed), or an MDL neither probed nor built for non-paged pool, is
  // STATUS_INVALID_PARAMETER. More pages than the adapter's map registers, or no bus space left:
  // STATUS_INSUFFICIENT_RESOURCES. With WriteToDevice the device may only read the pages; without it, it
  // may also write them, unless the MDL was locked for IoReadAccess only. An access the mapping does not
  // allow resolves to nothing.
  NTSTATUS (*GetScatterGatherList)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                   PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                   PVOID Context, BOOLEAN WriteToDevice);
  // Unmaps the list's bus pages (stale addresses resolve to nothing) and frees it.
  void (*PutScatterGatherList)(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                               BOOLEAN WriteToDevice);
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  PDMA_OPERATIONS DmaOperations;
};

// A bus-master adapter (Master must be set; system DMA does not exist here). The physical device object
// may be null. NumberOfMapRegisters receives the most map registers one transfer may use: the grant
// (ryx::kernel::SetMapRegisterGrant) or fewer when MaximumLength asks for fewer.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);
