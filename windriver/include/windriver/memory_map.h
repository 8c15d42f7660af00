// Mapping the board's memory windows into the calling process (property 2), and the microsecond delay.
#pragma once

#include "windriver/device.h"

inline constexpr ULONG kMapAttempts = 30;
inline constexpr ULONG kMapRetryDelayUs = 7500;

// Fills *size with the region's length and *address with the view's user address (null on failure).
NTSTATUS MapBoardRegion(COrx2Device* device, ULONG region, ULONGLONG* address, ULONG* size);
NTSTATUS UnmapBoardRegion(ULONGLONG address);

PHYSICAL_ADDRESS GetFrameBufferPhysicalAddress(COrx2Device* device);
PHYSICAL_ADDRESS GetRegisterPhysicalAddress(COrx2Device* device);
PHYSICAL_ADDRESS GetAuxPhysicalAddress(COrx2Device* device);

void DelayMicroseconds(ULONG microseconds);
