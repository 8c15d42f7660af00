// The kernel-streaming (AVStream) class layer as the driver sees it: device and filter descriptors,
// dispatch tables, automation tables with property sets (the layer checks their minimum lengths before
// a handler runs), object bags.
#pragma once

#include "nt/io.h"
#include "ryx/ksproperty.h"

struct KSDEVICE;
struct KSFILTER;
struct KSFILTERFACTORY;
struct KSPIN;
using PKSDEVICE = KSDEVICE*;
using PKSFILTER = KSFILTER*;
using PKSFILTERFACTORY = KSFILTERFACTORY*;
using PKSPIN = KSPIN*;
using KSOBJECT_BAG = PVOID;
using PFNKSFREE = void (*)(PVOID Data);

using PFNKSHANDLER = NTSTATUS (*)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

struct KSPROPERTY_ITEM {
  ULONG PropertyId;
  PFNKSHANDLER GetPropertyHandler;
  ULONG MinProperty;
  ULONG MinData;
  PFNKSHANDLER SetPropertyHandler;
  const void* Values;
  ULONG RelationsCount;
  const void* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
};

struct KSPROPERTY_SET {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const void* FastIoTable;
};

struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
struct KSEVENT_ITEM {
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  PFNKSHANDLER AddHandler;
  void (*RemoveHandler)(PFILE_OBJECT FileObject, PKSEVENT_ENTRY EventEntry);
  PFNKSHANDLER SupportHandler;
};
struct KSEVENT_SET {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
};

struct KSAUTOMATION_TABLE {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;
  const KSPROPERTY_SET* PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const void* MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET* EventSets;
};

struct KSFILTER_DISPATCH {
  NTSTATUS (*Create)(PKSFILTER Filter, PIRP Irp);
  NTSTATUS (*Close)(PKSFILTER Filter, PIRP Irp);
  NTSTATUS (*Process)(PKSFILTER Filter, void* ProcessPinsIndex);
  NTSTATUS (*Reset)(PKSFILTER Filter);
};

struct KSPIN_DESCRIPTOR_EX;

struct KSFILTER_DESCRIPTOR {
  const KSFILTER_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  ULONG Version;
  ULONG Flags;
  const GUID* ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;
  const KSPIN_DESCRIPTOR_EX* PinDescriptors;
  ULONG CategoriesCount;
  const GUID* Categories;  // a device interface of each class is registered for the filter
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;
  const void* NodeDescriptors;
  ULONG ConnectionsCount;
  const void* Connections;
  const void* ComponentId;
};
using PKSFILTER_DESCRIPTOR = const KSFILTER_DESCRIPTOR*;

struct KSDEVICE_DISPATCH {
  NTSTATUS (*Add)(PKSDEVICE Device);
  NTSTATUS (*Start)(PKSDEVICE Device, PIRP Irp, PCM_RESOURCE_LIST TranslatedResourceList,
                    PCM_RESOURCE_LIST UntranslatedResourceList);
  NTSTATUS (*PostStart)(PKSDEVICE Device);
  NTSTATUS (*QueryStop)(PKSDEVICE Device, PIRP Irp);
  void (*CancelStop)(PKSDEVICE Device, PIRP Irp);
  void (*Stop)(PKSDEVICE Device, PIRP Irp);
  NTSTATUS (*QueryRemove)(PKSDEVICE Device, PIRP Irp);
  void (*CancelRemove)(PKSDEVICE Device, PIRP Irp);
  void (*Remove)(PKSDEVICE Device, PIRP Irp);
  NTSTATUS (*QueryCapabilities)(PKSDEVICE Device, PIRP Irp, PDEVICE_CAPABILITIES Capabilities);
  void (*SurpriseRemoval)(PKSDEVICE Device, PIRP Irp);
  NTSTATUS (*QueryPower)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE DeviceTo, DEVICE_POWER_STATE DeviceFrom,
                         SYSTEM_POWER_STATE SystemTo, SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
  void (*SetPower)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From);
  NTSTATUS (*QueryInterface)(PKSDEVICE Device, PIRP Irp);
};

struct KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH* Dispatch;
  ULONG FilterDescriptorsCount;
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
  ULONG Version;
};
using PKSDEVICE_DESCRIPTOR = const KSDEVICE_DESCRIPTOR*;

struct KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

struct KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const KSDEVICE_DESCRIPTOR* Descriptor);
PKSFILTER KsGetFilterFromIrp(PIRP Irp);
PKSDEVICE KsFilterGetDevice(PKSFILTER Filter);
PKSDEVICE KsGetDevice(PVOID Object);  // a KSFILTER or a KSDEVICE
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free);
