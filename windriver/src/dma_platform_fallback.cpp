// Weak stand-ins for the DMA adapter until the kernel layer serves it: common buffers are pool pages
// whose logical address is their kernel address. Any strong definition of the layer replaces them.
#include "windriver/dma_platform.h"

#if !defined(RYX_KERNEL_HAS_DMA_ADAPTER)

namespace {
constexpr ULONG kFallbackTag = ryx::kernel::PoolTag("RyxD");

void FallbackPut(PDMA_ADAPTER adapter) { ExFreePoolWithTag(adapter, kFallbackTag); }

PVOID FallbackAllocate(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, length, kFallbackTag);
  if (p) {
    RtlZeroMemory(p, length);
    logical->QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(p));
  }
  return p;
}

void FallbackFree(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtual_address, BOOLEAN) {
  ExFreePoolWithTag(virtual_address, kFallbackTag);
}

const DMA_OPERATIONS kFallbackOperations = {sizeof(DMA_OPERATIONS), FallbackPut, FallbackAllocate, FallbackFree};
}  // namespace

__attribute__((weak)) PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION, PULONG map_registers) {
  auto* adapter = static_cast<PDMA_ADAPTER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DMA_ADAPTER), kFallbackTag));
  if (!adapter) return nullptr;
  adapter->Version = 1;
  adapter->Size = sizeof(DMA_ADAPTER);
  adapter->DmaOperations = &kFallbackOperations;
  if (map_registers) *map_registers = 256;
  return adapter;
}

#endif
