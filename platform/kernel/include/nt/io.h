// I/O requests, file objects, Plug and Play resources and power states.
#pragma once

#include "nt/kernel.h"

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;   // the streaming layer's object (a filter)
  PVOID FsContext2;
};
using PFILE_OBJECT = FILE_OBJECT*;

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_PNP = 0x1B;

// One request step; the Parameters union carries only the DeviceIoControl layout, so its fields
// mean something only when MajorFunction is IRP_MJ_DEVICE_CONTROL.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// Holds a single embedded stack location and no MDL, so an IRP never has more than one level to
// pass between drivers.
struct IRP {
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  PVOID UserBuffer;
  struct {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STACK_LOCATION Stack;
  PVOID LayerContext;  // the client request behind it (ryx::kernel::RequestContext)
};
using PIRP = IRP*;

// Always returns the IRP's own Stack member; there is no location to advance to, and a null IRP is
// dereferenced.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack; }

// True when the process that sent the request declared itself 32-bit.
BOOLEAN IoIs32bitProcess(PIRP Irp);

// ---- Plug and Play resources
using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

enum CM_RESOURCE_TYPE : UCHAR {
  CmResourceTypeNull = 0,
  CmResourceTypePort = 1,
  CmResourceTypeInterrupt = 2,
  CmResourceTypeMemory = 3,
};
enum CM_SHARE_DISPOSITION : UCHAR {
  CmResourceShareUndetermined = 0,
  CmResourceShareDeviceExclusive = 1,
  CmResourceShareDriverExclusive = 2,
  CmResourceShareShared = 3,
};
constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0;
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 1;

struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
  } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

// Room for exactly 8 descriptors; Count says how many of them are filled and has to stay at 8 or
// below.
struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[8];
};

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5 };

struct CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};

// List has one element, so this type holds a single full descriptor, and Count reads 1 for a
// filled list.
struct CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

// ---- power
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
};
// Values 2, 3 and 5 have no name here, so a switch on this type can meet numbers it does not list.
enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping3 = 4,
  PowerSystemShutdown = 6,
};
enum POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionShutdown = 4 };

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
