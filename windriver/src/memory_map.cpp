/*
 * Maps one of the board's three memory windows into the calling process through a view of the
 * physical-memory section, and unmaps it again. The region number picks ba0, ba1 or ba2. The
 * address returned points at the window's first byte inside the view, whose base can lie lower
 * because the system rounds the offset down.
 */
#include "windriver/memory_map.h"

#include "devlib/RyxCustomProps.h"

namespace {

NTSTATUS MapAttempt(PHYSICAL_ADDRESS physical, ULONG length, ULONGLONG* address) {
  *address = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE section = nullptr;
  NTSTATUS status = ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) return status;

  PVOID base = nullptr;
  // After the call, offset holds the rounded value, and the difference in low parts is added back
  // to base.
  LARGE_INTEGER offset = physical;  // the system rounds it down to its granularity
  SIZE_T view = length;
  status = ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, length, &offset, &view, ViewShare, 0,
                              PAGE_READWRITE);
  if (!NT_SUCCESS(status)) {
    ZwClose(section);
    *address = reinterpret_cast<ULONG_PTR>(base);
    return status;
  }
  *address = reinterpret_cast<ULONG_PTR>(base) + static_cast<ULONG>(physical.u.LowPart - offset.u.LowPart);
  ZwClose(section);
  return STATUS_SUCCESS;
}

const MemoryWindow* WindowOfRegion(COrx2Device* device, ULONG region) {
  switch (region) {
    case kRegionFrameBuffer: return &device->ba1;
    case kRegionRegisters: return &device->ba0;
    case kRegionAux: return &device->ba2;
    default: return nullptr;
  }
}

}  // namespace

// *size is written before the aux check, so a call for an empty aux window still reports size 0.
// The first attempt is followed by up to kMapAttempts - 1 retries. The delay comes after each
// failed retry, not after the first failure. Any final failure zeroes *address, including the base
// that MapAttempt leaves there.
NTSTATUS MapBoardRegion(COrx2Device* device, ULONG region, ULONGLONG* address, ULONG* size) {
  *address = 0;
  const MemoryWindow* window = WindowOfRegion(device, region);
  if (!window) return STATUS_NOT_SUPPORTED;
  *size = window->size;
  if (region == kRegionAux && window->size == 0) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = MapAttempt(window->physical, window->size, address);
  for (ULONG retry = 1; !NT_SUCCESS(status) && retry < kMapAttempts; ++retry) {
    status = MapAttempt(window->physical, window->size, address);
    if (!NT_SUCCESS(status)) DelayMicroseconds(kMapRetryDelayUs);
  }
  if (!NT_SUCCESS(status)) *address = 0;
  return status;
}

// Expects the address that MapBoardRegion returned, which may be above the view's base by the
// rounding offset.
NTSTATUS UnmapBoardRegion(ULONGLONG address) {
  return ZwUnmapViewOfSection(ZwCurrentProcess(), reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)));
}

PHYSICAL_ADDRESS GetFrameBufferPhysicalAddress(COrx2Device* device) { return device->ba1.physical; }
PHYSICAL_ADDRESS GetRegisterPhysicalAddress(COrx2Device* device) { return device->ba0.physical; }
PHYSICAL_ADDRESS GetAuxPhysicalAddress(COrx2Device* device) { return device->ba2.physical; }

void DelayMicroseconds(ULONG microseconds) {
  LARGE_INTEGER interval;
  // A negative interval is relative to now, in 100 ns units: 250 µs becomes -2500.
  interval.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
