// The kernel-streaming (AVStream) class layer as the driver sees it: device, filter and pin descriptors,
// dispatch tables, automation tables with property and event sets (the layer checks property lengths
// before a handler runs), object bags, pins with their stream queue and stream pointers, the reference
// clock. Our own declarations of the published records; sizes are those of a 64-bit system.
#pragma once

#include <atomic>

#include "nt/dma.h"
#include "ryx/ksproperty.h"
#include "ryx/ksrecords.h"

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
struct KSEVENTDATA;
using PKSEVENTDATA = KSEVENTDATA*;
using PFNKSADDEVENT = NTSTATUS (*)(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
using PFNKSREMOVEEVENT = void (*)(PFILE_OBJECT FileObject, PKSEVENT_ENTRY EventEntry);
struct KSEVENT_ITEM {
  ULONG EventId;
  ULONG DataInput;       // least bytes of KSEVENTDATA the client passes
  ULONG ExtraEntryData;  // bytes the layer adds after the entry for the handlers
  PFNKSADDEVENT AddHandler;        // null: the layer adds the entry to the object's list
  PFNKSREMOVEEVENT RemoveHandler;  // null: the layer unlinks it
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

// One per filter descriptor of a started device; its children are the open filters of that descriptor.
struct KSFILTERFACTORY {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

// A topology node of a filter: its properties and events (none: null), type and name.
struct KSNODE_DESCRIPTOR {
  const KSAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const KSDEVICE_DESCRIPTOR* Descriptor);
PKSFILTER KsGetFilterFromIrp(PIRP Irp);
PKSDEVICE KsFilterGetDevice(PKSFILTER Filter);
PKSDEVICE KsGetDevice(PVOID Object);  // a KSFILTER or a KSDEVICE
// The device mutex: held, the device's filter factories and their filters stay as they are.
void KsAcquireDevice(PKSDEVICE Device);
void KsReleaseDevice(PKSDEVICE Device);
// Walks device -> filter factories (in descriptor order) -> filters (in order of creation); null at the
// end. The caller holds the device mutex.
PVOID KsGetFirstChild(PVOID Object);
PVOID KsGetNextSibling(PVOID Object);
// The node id of a node property request (KSP_NODE); 0xFFFFFFFF when the request names no node.
ULONG KsGetNodeIdFromIrp(PIRP Irp);
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free);

struct KSATTRIBUTE_LIST;

// ---------------------------------------------------------------------------------------------------
// Pins

constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000001;
constexpr ULONG KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY = 0x00010000;
constexpr ULONG KSPIN_FLAG_GENERATE_EOS_EVENTS = 0x00200000;
constexpr ULONG KSPIN_FLAG_IMPLEMENT_CLOCK = 0x00400000;

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  ULONG ConstrainedDataRangesCount;
  const PKSDATARANGE* ConstrainedDataRanges;
};

// Allocator framing (the one-item form the pins use).
struct KS_COMPRESSION {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
};
struct KS_FRAMING_RANGE {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
};
struct KS_FRAMING_RANGE_WEIGHTED {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
};
struct KS_FRAMING_ITEM {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  ULONG FileAlignment;
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
};
struct KSALLOCATOR_FRAMING_EX {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
};
using PKSALLOCATOR_FRAMING_EX = KSALLOCATOR_FRAMING_EX*;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;

// Called for each of the pin's ranges whose GUIDs fit the caller's: STATUS_NO_MATCH moves on to the next
// range; with DataBufferSize 0 a handler answers STATUS_BUFFER_OVERFLOW and the size in *DataSize.
using PFNKSINTERSECTHANDLEREX = NTSTATUS (*)(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                                             PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                                             PULONG DataSize);

// A pin that is a clock (KSPIN_FLAG_IMPLEMENT_CLOCK) answers through these; timers are optional.
struct KSRESOLUTION;
struct KSCLOCK_DISPATCH {
  BOOLEAN (*SetTimer)(PKSPIN Pin, PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
  BOOLEAN (*CancelTimer)(PKSPIN Pin, PKTIMER Timer);
  LONGLONG (*CorrelatedTime)(PKSPIN Pin, PLONGLONG SystemTime);
  void (*Resolution)(PKSPIN Pin, KSRESOLUTION* Resolution);
};

struct KSPIN_DISPATCH {
  NTSTATUS (*Create)(PKSPIN Pin, PIRP Irp);
  NTSTATUS (*Close)(PKSPIN Pin, PIRP Irp);
  NTSTATUS (*Process)(PKSPIN Pin);
  void (*Reset)(PKSPIN Pin);
  NTSTATUS (*SetDataFormat)(PKSPIN Pin, PKSDATAFORMAT OldFormat, PKSMULTIPLE_ITEM OldAttributeList,
                            const KSDATARANGE* DataRange, const KSATTRIBUTE_LIST* AttributeRange);
  NTSTATUS (*SetDeviceState)(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);
  NTSTATUS (*Connect)(PKSPIN Pin);
  void (*Disconnect)(PKSPIN Pin);
  const KSCLOCK_DISPATCH* Clock;
  const void* Allocator;
};

struct KSPIN_DESCRIPTOR_EX {
  const KSPIN_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;
  ULONG InstancesPossible;  // per filter instance
  ULONG InstancesNecessary;
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;
};
using PKSPIN_DESCRIPTOR_EX = KSPIN_DESCRIPTOR_EX*;

struct KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;  // the layer's copy, replaced by a format change
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;  // 0: the plain header; the driver may ask for room after it
  KSPIN_DATAFLOW DataFlow;
  // Changed by state requests; minidrivers look at it from their DPCs and interrupt routines too.
  std::atomic<KSSTATE> DeviceState;
  ULONG ResetState;
  KSSTATE ClientState;
};

// ---------------------------------------------------------------------------------------------------
// Stream pointers

enum KSSTREAM_POINTER_STATE { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 };

struct KSSTREAM_POINTER_OFFSET {
  PUCHAR Data;
  ULONG Count;
  ULONG Remaining;
};

struct KSSTREAM_POINTER {
  PVOID Context;  // the bytes asked for with a clone, else null
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;  // valid while locked
  KSSTREAM_POINTER_OFFSET* Offset;
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};
using PKSSTREAM_POINTER = KSSTREAM_POINTER*;
using PFNKSSTREAMPOINTER = void (*)(PKSSTREAM_POINTER StreamPointer);

// The pin's leading edge: the first frame it has not passed, locked on request; null when every frame
// queued so far has been passed (or none is queued).
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State);
NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer);
void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject);
// Moves on to the next frame; the frame left behind completes once nothing references it. At the end
// of the queue: STATUS_DEVICE_NOT_READY and the pointer waits, unlocked, for the next frame.
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer);
// A clone holds its frame until it is deleted. Its context has ContextSize bytes (zeroed).
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback,
                              ULONG ContextSize, PKSSTREAM_POINTER* CloneStreamPointer);
void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer);
// The locked MDL of the frame's buffer (the client's pages); null for a frame without a buffer.
PMDL KsStreamPointerGetMdl(PKSSTREAM_POINTER StreamPointer);

// Asks for the pin's Process: at once on this thread (serialised with any other call), or, with
// Asynchronous, from a DPC. Nothing happens while the pin is not in a state that processes.
void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous);

// ---------------------------------------------------------------------------------------------------
// Reference clock

struct KSRESOLUTION {
  LONGLONG Granularity;
  LONGLONG Error;
};

// Times are 100 ns units: the clock's (stream) time, and the system time of the performance counter.
class IKsReferenceClock {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual LONGLONG GetTime() = 0;
  virtual LONGLONG GetPhysicalTime() = 0;
  virtual LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) = 0;
  virtual LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) = 0;
  virtual NTSTATUS GetResolution(KSRESOLUTION* Resolution) = 0;
  virtual NTSTATUS GetState(PKSSTATE State) = 0;

 protected:
  ~IKsReferenceClock() = default;
};
using PIKSREFERENCECLOCK = IKsReferenceClock*;

// The pin's master clock with a reference the caller releases; STATUS_DEVICE_NOT_READY without one.
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface);

// ---------------------------------------------------------------------------------------------------
// Events

struct KSEVENT_ENTRY {
  LIST_ENTRY ListEntry;
  PVOID Object;  // the filter or pin
  PKEVENT Event;  // referenced
  ULONG NotificationType;
  const KSEVENT_ITEM* EventItem;
  const GUID* EventSet;
  PFILE_OBJECT FileObject;
  ULONGLONG Handle;  // the client's handle value
  ULONG Flags;
};

// Puts the entry on the list of the object the request names (filter or pin).
NTSTATUS KsDefaultAddEventHandler(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
void KsDefaultRemoveEventHandler(PFILE_OBJECT FileObject, PKSEVENT_ENTRY EventEntry);
using PFNKSGENERATEEVENTCALLBACK = BOOLEAN (*)(PVOID Context, PKSEVENT_ENTRY EventEntry);
// Signals every enabled entry of the object for the set (null: any) and id that the callback (if any)
// accepts.
void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG DataSize, PVOID Data,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext);

// ---------------------------------------------------------------------------------------------------
// Objects

PKSPIN KsGetPinFromIrp(PIRP Irp);
PKSFILTER KsPinGetParentFilter(PKSPIN Pin);
PKSDEVICE KsPinGetDevice(PKSPIN Pin);
// Replaces *PointerToPointer by a copy of NewSize bytes (the first OldSize copied) that lives in the
// object's bag, so the object can change it without touching what others share. A pointer that is
// already the object's own copy is left alone.
NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointer, ULONG NewSize, ULONG OldSize, ULONG Tag);
#define KsEdit(Object, PointerToPointer, Tag)                                                     \
  _KsEdit((Object)->Bag, reinterpret_cast<PVOID*>(const_cast<void*>(static_cast<const void*>(   \
                             PointerToPointer))),                                               \
          sizeof(**(PointerToPointer)), sizeof(**(PointerToPointer)), (Tag))

