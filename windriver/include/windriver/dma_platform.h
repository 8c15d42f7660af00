// DMA adapters and common buffers, with their Windows names. The kernel layer does not offer them yet;
// these declarations stand in (with weak fallbacks that hand out pool pages) until it does. Once the
// layer declares them itself it defines RYX_KERNEL_HAS_DMA_ADAPTER and these step aside.
#pragma once

#include "nt/hal.h"
#if __has_include("nt/dma.h")
#include "nt/dma.h"
#endif

#if !defined(RYX_KERNEL_HAS_DMA_ADAPTER)

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

struct DMA_OPERATIONS {
  ULONG Size;
  void (*PutDmaAdapter)(PDMA_ADAPTER DmaAdapter);
  PVOID (*AllocateCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                BOOLEAN CacheEnabled);
  void (*FreeCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                           PVOID VirtualAddress, BOOLEAN CacheEnabled);
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  const DMA_OPERATIONS* DmaOperations;
};

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;

enum DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 };
enum DMA_SPEED { Compatible = 0 };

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

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);

#endif
