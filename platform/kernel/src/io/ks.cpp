// The streaming class layer and the I/O manager: devices, their filter factories and device interfaces,
// the file objects of client processes (filter instances, pins, clocks), property and event requests with
// the layer's length checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ks_objects.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"

namespace ryx::kernel {

using ks::Bag;
using ks::ClockFile;
using ks::Device;
using ks::FileBase;
using ks::Filter;
using ks::Kind;
using ks::Pin;

namespace {

// The single driver the manager hosts: KsInitializeDriver fills in descriptor during the driver's
// entry call, and loaded turns true only once that entry call succeeds. AddDevice refuses to
// create devices until both are set.
struct Driver {
  DRIVER_OBJECT object{};
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
  bool loaded = false;
};

ClockMutex g_pnp;  // Plug and Play and power requests run one at a time
// The tables below. Requests only look up (shared), so that a reader the scheduler preempts holds up no other.
std::shared_mutex g_mu;
// One driver at a time. UnloadDriver resets it to a default Driver, so a later LoadDriver runs the
// entry point again.
Driver g_driver;
// Keyed by board index. Devices are held by unique_ptr so their addresses stay fixed while
// filters, factories and callers keep raw Device pointers.
std::map<int, std::unique_ptr<Device>> g_devices;
// shared_ptr lets a file taken out of this table stay alive while it is closed after g_mu is
// released.
std::map<uint64_t, std::map<uint64_t, std::shared_ptr<FileBase>>> g_files;  // by ClientProcess::Id()
// One counter for all processes, bumped under g_mu in AddFile, so a file id is not reissued to
// another file.
uint64_t g_next_file = 1;

std::shared_mutex g_objects_mu;  // shared for lookups, as g_mu
// Maps the address of a layer object (a filter's or pin's ks struct) to the file that owns it.
// Driver callbacks that get only that address can find the file this way. OpenFile registers
// filters here and CloseFilter removes them.
std::unordered_map<const void*, FileBase*> g_objects;

// The pointer is returned after the shared lock is dropped. It stays usable only while nothing
// removes the device, which is why the Plug and Play calls hold g_pnp around it, as RemoveDevice
// does.
Device* DeviceAt(int index) {
  std::shared_lock<std::shared_mutex> lk(g_mu);
  auto it = g_devices.find(index);
  return it == g_devices.end() ? nullptr : it->second.get();
}

// Braced, lowercase hex. That is 38 characters plus the terminator, so buf[40] always fits.
std::string GuidText(const GUID& g) {
  char buf[40];
  snprintf(buf, sizeof(buf), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// OpenFile parses the number after the last "\filter" back into a factory index.
// EnumerateDeviceInterfaces matches on "#{guid}\". For example, board 2 and filter 1 give
// "...#board2#{category}\filter1".
std::string InterfacePath(int board, ULONG filter, const GUID& category) {
  return "\\\\?\\pci#ven_5259&dev_0001#board" + std::to_string(board) + "#" + GuidText(category) + "\\filter" +
         std::to_string(filter);
}

// One path per pair of filter descriptor and category. A filter with three categories yields three
// paths that all open the same factory. A null device descriptor or filter descriptor contributes
// nothing.
void RegisterInterfaces(Device& d) {
  d.interfaces.clear();
  const KSDEVICE_DESCRIPTOR* desc = d.ks.Descriptor;
  for (ULONG f = 0; desc && f < desc->FilterDescriptorsCount; ++f) {
    const KSFILTER_DESCRIPTOR* fd = desc->FilterDescriptors[f];
    for (ULONG c = 0; fd && c < fd->CategoriesCount; ++c) {
      d.interfaces.push_back(InterfacePath(d.bus.index, f, fd->Categories[c]));
    }
  }
}

// Carries no file object. Its zeroed IoStatus starts out as STATUS_SUCCESS, which SetPowerDevice
// depends on.
IRP PnpIrp() {
  IRP irp{};
  irp.RequestorMode = KernelMode;
  irp.LayerContext = CurrentRequest();
  return irp;
}

// The comparator says only "pin before non-pin", which is a strict weak order. The stable sort
// keeps the table's id order inside each group, so each pin is closed before the filter it hangs
// on.
void PinsFirst(std::vector<std::shared_ptr<FileBase>>* files) {
  std::stable_sort(files->begin(), files->end(),
                   [](const auto& a, const auto& b) { return a->kind == Kind::kPin && b->kind != Kind::kPin; });
}

// Takes every file object of the process out of the table, pins first.
std::vector<std::shared_ptr<FileBase>> TakeAllFiles(uint64_t process) {
  std::vector<std::shared_ptr<FileBase>> taken;
  std::lock_guard<std::shared_mutex> lk(g_mu);
  auto p = g_files.find(process);
  if (p == g_files.end()) return taken;
  for (auto& [id, file] : p->second) taken.push_back(file);
  // The whole per-process map goes at once. Lookups for the process then fail while the objects
  // are closed outside the lock.
  g_files.erase(p);
  PinsFirst(&taken);
  return taken;
}

// Takes a file object out of the process's table with, for a filter, the pins open on it (pins first): by
// their ids, whatever else the process holds.
std::vector<std::shared_ptr<FileBase>> TakeFile(uint64_t process, FileBase& file) {
  std::vector<std::shared_ptr<FileBase>> taken;
  std::lock_guard<std::shared_mutex> lk(g_mu);
  auto p = g_files.find(process);
  if (p == g_files.end()) return taken;
  auto take = [&](uint64_t id) {
    auto it = p->second.find(id);
    if (it == p->second.end()) return;
    taken.push_back(it->second);
    p->second.erase(it);
  };
  // Lock order is g_mu first, then the filter's pins_mu. Each pin is taken by its id, so a pin
  // already gone from the table is skipped.
  if (file.kind == Kind::kFilter) {
    auto& filter = static_cast<Filter&>(file);
    std::lock_guard<std::mutex> pins(filter.pins_mu);
    for (Pin* pin : filter.pins) take(pin->id);
  }
  take(file.id);
  // An emptied per-process map is dropped, leaving the outer map with only processes that hold
  // files.
  if (p->second.empty()) g_files.erase(p);
  PinsFirst(&taken);
  return taken;
}

// The filter leaves the device's list first, under the device mutex, so KsGetFirstChild and
// KsGetNextSibling stop reaching it. The driver's Close runs only while the filter still has a
// device, since RemoveDevice nulls it. Unregistering and freeing the bag come last so Close can
// still use bag items.
void CloseFilter(Filter& f) {
  const KSFILTER_DESCRIPTOR* descriptor = f.ks.Descriptor;
  if (Device* d = f.device) {
    std::lock_guard<ClockMutex> lk(d->mutex);
    if (f.listed) d->filters.erase(f.place);
    f.listed = false;
  }
  ks::DisableFileEvents(f);
  if (f.device && descriptor->Dispatch && descriptor->Dispatch->Close) {
    IRP irp = ks::MakeIrp(&f, IRP_MJ_CLOSE);
    descriptor->Dispatch->Close(&f.ks, &irp);
  }
  ks::UnregisterObject(&f.ks);
  f.bag.FreeAll();
}

// A clock needs no layer teardown here. The object goes when its last shared_ptr is released.
void CloseObject(FileBase& object) {
  switch (object.kind) {
    case Kind::kPin: ks::ClosePin(static_cast<Pin&>(object)); break;
    case Kind::kFilter: CloseFilter(static_cast<Filter&>(object)); break;
    case Kind::kClock: break;
  }
}

// Closes every pin open on the device's filters (the device is going away).
void ClosePinsOfDevice(Device* device) {
  std::vector<std::shared_ptr<FileBase>> pins;
  {
    // Pins are collected under the exclusive lock and closed only after it is released. ClosePin
    // can run driver code, and lookups such as KsGetDevice take g_mu.
    std::lock_guard<std::shared_mutex> lk(g_mu);
    for (auto& [process, files] : g_files) {
      for (auto it = files.begin(); it != files.end();) {
        auto* pin = it->second->kind == Kind::kPin ? static_cast<Pin*>(it->second.get()) : nullptr;
        if (pin && pin->filter->device == device) {
          pins.push_back(it->second);
          it = files.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& p : pins) ks::ClosePin(static_cast<Pin&>(*p));
}

// A linear scan. A matching set without the id does not end the search; later sets with the same
// GUID are still tried. A null table gives nullptr.
const KSPROPERTY_ITEM* FindProperty(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
  for (ULONG s = 0; table && s < table->PropertySetsCount; ++s) {
    const KSPROPERTY_SET& ps = table->PropertySets[s];
    if (*ps.Set != set) continue;
    for (ULONG i = 0; i < ps.PropertiesCount; ++i) {
      if (ps.PropertyItem[i].PropertyId == id) return &ps.PropertyItem[i];
    }
  }
  return nullptr;
}

// A property request against an automation table, with the layer's checks before the handler runs.
NTSTATUS ServeProperty(FileBase& object, const KSAUTOMATION_TABLE* table, std::vector<uint8_t>& property,
                       const KSPROPERTY& header, std::vector<uint8_t>* out, uint64_t* information) {
  // The checks run in order: the item exists, the direction (GET wins if both bits are set), the
  // handler exists, the input reaches MinProperty, the output reaches MinData. Only then does the
  // handler run.
  const KSPROPERTY_ITEM* item = FindProperty(table, header.Set, header.Id);
  if (!item) return STATUS_NOT_FOUND;
  PFNKSHANDLER handler = nullptr;
  if (header.Flags & KSPROPERTY_TYPE_GET) {
    handler = item->GetPropertyHandler;
  } else if (header.Flags & KSPROPERTY_TYPE_SET) {
    handler = item->SetPropertyHandler;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (!handler) return STATUS_NOT_FOUND;
  if (property.size() < item->MinProperty) return STATUS_INVALID_BUFFER_SIZE;
  // For example, with MinData 8: a GET with no buffer gets information 8 and
  // STATUS_BUFFER_OVERFLOW, while a SET with a 4-byte buffer gets STATUS_BUFFER_TOO_SMALL.
  if (out->size() < item->MinData) {
    // A GET without a buffer asks for the size.
    if (out->empty() && (header.Flags & KSPROPERTY_TYPE_GET)) {
      *information = item->MinData;
      return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  IRP irp = ks::MakeIrp(&object, IRP_MJ_DEVICE_CONTROL);
  irp.RequestorMode = UserMode;
  irp.Stack.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
  irp.Stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(property.size());
  irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(out->size());
  irp.Stack.Parameters.DeviceIoControl.Type3InputBuffer = property.data();
  irp.UserBuffer = out->data();
  // The handler sees a null data pointer only when the buffer is empty, which gets this far only
  // if MinData is 0.
  NTSTATUS s = handler(&irp, reinterpret_cast<PKSIDENTIFIER>(property.data()), out->empty() ? nullptr : out->data());
  *information = std::min<uint64_t>(irp.IoStatus.Information, out->size());
  if (s == STATUS_BUFFER_OVERFLOW) *information = irp.IoStatus.Information;
  return s;
}

// A pin answers with its parent filter's descriptor. A clock has none.
const KSFILTER_DESCRIPTOR* FilterDescriptorOf(FileBase& object) {
  if (object.kind == Kind::kFilter) return static_cast<Filter&>(object).ks.Descriptor;
  if (object.kind == Kind::kPin) return static_cast<Pin&>(object).filter->ks.Descriptor;
  return nullptr;
}

// The automation table of the node a KSP_NODE request names.
NTSTATUS NodeTable(FileBase& object, const std::vector<uint8_t>& property, const KSAUTOMATION_TABLE** table) {
  if (property.size() < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
  const KSFILTER_DESCRIPTOR* fd = FilterDescriptorOf(object);
  // The length was checked above, so NodeId lies inside the buffer. It is read little-endian at
  // its offset.
  const ULONG node = LoadLe32(property, offsetof(KSP_NODE, NodeId));
  if (!fd || node >= fd->NodeDescriptorsCount || !fd->NodeDescriptors) return STATUS_INVALID_DEVICE_REQUEST;
  // A nonzero NodeDescriptorSize lets a driver's node records be larger than KSNODE_DESCRIPTOR.
  // For example, stride 48 and node 2 start at byte 96.
  const ULONG stride = fd->NodeDescriptorSize ? fd->NodeDescriptorSize : sizeof(KSNODE_DESCRIPTOR);
  const auto* nd = reinterpret_cast<const KSNODE_DESCRIPTOR*>(static_cast<const char*>(fd->NodeDescriptors) +
                                                              size_t{stride} * node);
  *table = nd->AutomationTable;
  return STATUS_SUCCESS;
}

// A list answer: KSMULTIPLE_ITEM, then `count` items of `size` bytes (the size alone for an empty buffer).
NTSTATUS AnswerItems(std::vector<uint8_t>* out, uint64_t* information, const void* items, ULONG count, ULONG size) {
  // KSMULTIPLE_ITEM is two ULONGs, Size and Count. For example, three GUIDs give 8 + 48 = 56
  // bytes.
  const size_t total = sizeof(KSMULTIPLE_ITEM) + size_t{count} * size;
  if (out->empty()) {
    *information = total;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (out->size() < total) return STATUS_BUFFER_TOO_SMALL;
  // Size counts the header itself as well as the items.
  StoreLe32(*out, 0, static_cast<uint32_t>(total));
  StoreLe32(*out, 4, count);
  if (count) std::memcpy(out->data() + sizeof(KSMULTIPLE_ITEM), items, size_t{count} * size);
  *information = total;
  return STATUS_SUCCESS;
}

// The topology set of a filter, from its descriptor: categories, node types and connections.
NTSTATUS ServeTopology(Filter& filter, const KSPROPERTY& header, std::vector<uint8_t>* out, uint64_t* information) {
  // The set is read-only here: a SET answers STATUS_NOT_FOUND, as an unknown id does.
  if (!(header.Flags & KSPROPERTY_TYPE_GET)) return STATUS_NOT_FOUND;
  const KSFILTER_DESCRIPTOR* fd = filter.ks.Descriptor;
  switch (header.Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
      return AnswerItems(out, information, fd->Categories, fd->CategoriesCount, sizeof(GUID));
    case KSPROPERTY_TOPOLOGY_NODES: {
      std::vector<GUID> types;
      const ULONG stride = fd->NodeDescriptorSize ? fd->NodeDescriptorSize : sizeof(KSNODE_DESCRIPTOR);
      for (ULONG i = 0; i < fd->NodeDescriptorsCount; ++i) {
        const auto* nd = reinterpret_cast<const KSNODE_DESCRIPTOR*>(static_cast<const char*>(fd->NodeDescriptors) +
                                                                    size_t{stride} * i);
        // A node without a type still gets an entry, so each position in the answer equals its
        // node id.
        types.push_back(nd->Type ? *nd->Type : GUID_NULL_VALUE);
      }
      return AnswerItems(out, information, types.data(), static_cast<ULONG>(types.size()), sizeof(GUID));
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
      return AnswerItems(out, information, fd->Connections, fd->ConnectionsCount, sizeof(KSTOPOLOGY_CONNECTION));
    default:
      return STATUS_NOT_FOUND;
  }
}

// Null for a clock, and for a filter or pin whose device RemoveDevice has detached. DeviceControl
// turns that into STATUS_DEVICE_NOT_CONNECTED.
Device* DeviceOf(FileBase& object) {
  if (object.kind == Kind::kFilter) return static_cast<Filter&>(object).device;
  if (object.kind == Kind::kPin) return static_cast<Pin&>(object).filter->device;
  return nullptr;
}

}  // namespace

// ---- helpers shared by the layer's files

namespace ks {

// Items are swapped out under the lock and freed after it is released, newest first. A free
// callback may therefore use the bag without deadlocking. An item with no free routine goes to
// ExFreePool. The bag is empty afterwards.
void Bag::FreeAll() {
  std::vector<std::pair<PVOID, PFNKSFREE>> v;
  {
    std::lock_guard<std::mutex> lk(mu);
    v.swap(items);
  }
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    if (it->second) {
      it->second(it->first);
    } else {
      ExFreePool(it->first);
    }
  }
}

// Matches by address only, by scanning every entry.
bool Bag::Holds(PVOID item) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto& [p, f] : items)
    if (p == item) return true;
  return false;
}

// Null for any address that was never registered or has been unregistered, such as a closed
// filter.
FileBase* ObjectOf(const void* ks_object) {
  std::shared_lock<std::shared_mutex> lk(g_objects_mu);
  auto it = g_objects.find(ks_object);
  return it == g_objects.end() ? nullptr : it->second;
}

Pin* PinOf(const void* ks_pin) {
  FileBase* f = ObjectOf(ks_pin);
  return f && f->kind == Kind::kPin ? static_cast<Pin*>(f) : nullptr;
}

// Registering an address again overwrites its owner.
void RegisterObject(const void* ks_object, FileBase* owner) {
  std::lock_guard<std::shared_mutex> lk(g_objects_mu);
  g_objects[ks_object] = owner;
}

void UnregisterObject(const void* ks_object) {
  std::lock_guard<std::shared_mutex> lk(g_objects_mu);
  g_objects.erase(ks_object);
}

// The owning FileBase is read from the FsContext of the IRP's file object. A null IRP, or one
// without a file object, gives null.
FileBase* FileOf(PIRP irp) {
  if (!irp || !irp->Stack.FileObject) return nullptr;
  return static_cast<FileBase*>(irp->Stack.FileObject->FsContext);
}

// A null range GUID acts as a wildcard that fits any format.
bool GuidFits(const GUID& range, const GUID& format) { return range == GUID_NULL_VALUE || range == format; }

// Rounds up to whole 8-byte words, which the () zero-fills. For example, 13 bytes take 2 words,
// and the last 3 bytes stay zero. The caller releases the result with delete[].
uint64_t* CopyAligned(const void* data, size_t size) {
  auto* p = new uint64_t[(size + 7) / 8]();
  if (size) std::memcpy(p, data, size);
  return p;
}

// Kernel-mode by default. Paths serving a client request switch RequestorMode to UserMode
// afterwards. With a null file, the IRP has no file object or device.
IRP MakeIrp(FileBase* file, UCHAR major) {
  IRP irp{};
  irp.RequestorMode = KernelMode;
  irp.LayerContext = CurrentRequest();
  irp.Stack.MajorFunction = major;
  if (file) {
    irp.Stack.FileObject = &file->file;
    irp.Stack.DeviceObject = file->file.DeviceObject;
  }
  return irp;
}

}  // namespace ks

// ---- Plug and Play

NTSTATUS LoadDriver(DriverEntryFn entry) {
  // Once loaded, later calls succeed without rerunning the entry point. A failed entry leaves
  // loaded false, so a later call tries again.
  std::lock_guard<ClockMutex> lk(g_pnp);
  if (g_driver.loaded) return STATUS_SUCCESS;
  static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Pemu_HD_64";
  UNICODE_STRING reg;
  RtlInitUnicodeString(&reg, path);
  NTSTATUS s = entry(&g_driver.object, &reg);
  if (NT_SUCCESS(s)) g_driver.loaded = true;
  return s;
}

void UnloadDriver() {
  // The indexes are copied first, and each RemoveDevice takes g_pnp itself. g_pnp is taken only
  // after all removals, for the unload call.
  std::vector<int> indexes;
  {
    std::shared_lock<std::shared_mutex> lk(g_mu);
    for (auto& [i, d] : g_devices) indexes.push_back(i);
  }
  for (int i : indexes) RemoveDevice(i);
  std::lock_guard<ClockMutex> lk(g_pnp);
  if (g_driver.loaded && g_driver.object.DriverUnload) g_driver.object.DriverUnload(&g_driver.object);
  g_driver = Driver{};
}

// The new device starts unstarted in D3. It gets one factory per filter descriptor in the same
// order, so factory k, filter descriptor k and "\filterk" all agree.
NTSTATUS AddDevice(const BusBoard& board) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  if (!g_driver.loaded || !g_driver.descriptor) return STATUS_INVALID_DEVICE_STATE;
  auto d = std::make_unique<Device>();
  d->bus = board;
  d->fdo.DriverObject = &g_driver.object;
  d->pdo.DriverObject = &g_driver.object;
  d->ks.Descriptor = g_driver.descriptor;
  d->ks.Bag = &d->bag;
  d->ks.FunctionalDeviceObject = &d->fdo;
  d->ks.PhysicalDeviceObject = &d->pdo;
  d->ks.DevicePowerState = PowerDeviceD3;
  d->ks.SystemPowerState = PowerSystemWorking;
  d->fdo.LayerContext = &d->ks;
  for (ULONG i = 0; i < g_driver.descriptor->FilterDescriptorsCount; ++i)
    d->factories.push_back(KSFILTERFACTORY{g_driver.descriptor->FilterDescriptors[i], nullptr, nullptr});
  Device* raw = d.get();
  {
    std::lock_guard<std::shared_mutex> lk2(g_mu);
    // The device goes into the table before the driver's Add runs, so lookups made during Add
    // (KsGetDevice, KsAcquireDevice) find it. If Add fails, the device's bag is freed and its
    // entry erased.
    g_devices[board.index] = std::move(d);
  }
  NTSTATUS s = STATUS_SUCCESS;
  if (g_driver.descriptor->Dispatch && g_driver.descriptor->Dispatch->Add) s = g_driver.descriptor->Dispatch->Add(&raw->ks);
  if (!NT_SUCCESS(s)) {
    raw->bag.FreeAll();
    std::lock_guard<std::shared_mutex> lk2(g_mu);
    g_devices.erase(board.index);
    return s;
  }
  raw->added = true;
  return s;
}

// The resource list has BAR 0 and BAR 1 as exclusive memory ranges, with length 0 when there is no
// bus device model. It also has one shared level-sensitive interrupt whose affinity 1 selects
// processor 0. The same list is passed as both raw and translated resources.
NTSTATUS StartDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  CM_RESOURCE_LIST list{};
  list.Count = 1;
  list.List[0].InterfaceType = PCIBus;
  auto& partial = list.List[0].PartialResourceList;
  partial.Version = 1;
  partial.Revision = 1;
  partial.Count = 3;
  auto& ba0 = partial.PartialDescriptors[0];
  ba0.Type = CmResourceTypeMemory;
  ba0.ShareDisposition = CmResourceShareDeviceExclusive;
  ba0.u.Memory.Start.QuadPart = static_cast<LONGLONG>(d->bus.ba0_physical);
  ba0.u.Memory.Length = static_cast<ULONG>(d->bus.device ? d->bus.device->Bar(0).size : 0);
  auto& ba1 = partial.PartialDescriptors[1];
  ba1.Type = CmResourceTypeMemory;
  ba1.ShareDisposition = CmResourceShareDeviceExclusive;
  ba1.u.Memory.Start.QuadPart = static_cast<LONGLONG>(d->bus.ba1_physical);
  ba1.u.Memory.Length = static_cast<ULONG>(d->bus.device ? d->bus.device->Bar(1).size : 0);
  auto& irq = partial.PartialDescriptors[2];
  irq.Type = CmResourceTypeInterrupt;
  irq.ShareDisposition = CmResourceShareShared;
  irq.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
  irq.u.Interrupt.Level = d->bus.irql;
  irq.u.Interrupt.Vector = d->bus.vector;
  irq.u.Interrupt.Affinity = 1;
  IRP irp = PnpIrp();
  NTSTATUS s = STATUS_SUCCESS;
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (dispatch && dispatch->Start) s = dispatch->Start(&d->ks, &irp, &list, &list);
  // PostStart runs only after Start succeeds. Interfaces are registered only on full success,
  // under g_mu exclusive, so OpenFile cannot reach the device before then.
  if (NT_SUCCESS(s) && dispatch && dispatch->PostStart) s = dispatch->PostStart(&d->ks);
  std::lock_guard<std::shared_mutex> lk2(g_mu);
  if (NT_SUCCESS(s)) {
    d->ks.Started = TRUE;
    d->ks.DevicePowerState = PowerDeviceD0;
    RegisterInterfaces(*d);
  }
  return s;
}

NTSTATUS QueryStopDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = PnpIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  // A missing handler counts as consent.
  return dispatch && dispatch->QueryStop ? dispatch->QueryStop(&d->ks, &irp) : STATUS_SUCCESS;
}

NTSTATUS QueryRemoveDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = PnpIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  return dispatch && dispatch->QueryRemove ? dispatch->QueryRemove(&d->ks, &irp) : STATUS_SUCCESS;
}

// Interfaces go first so no new open finds the device, then its pins close. The driver's Stop runs
// only on a started device. Open filters stay open, and the call always reports success.
NTSTATUS StopDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard<std::shared_mutex> lk2(g_mu);
    d->interfaces.clear();
  }
  // Pins do not outlive the hardware they stream through.
  ClosePinsOfDevice(d);
  IRP irp = PnpIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (d->ks.Started && dispatch && dispatch->Stop) dispatch->Stop(&d->ks, &irp);
  d->ks.Started = FALSE;
  return STATUS_SUCCESS;
}

// The device leaves the table before its bag is freed, and the bag is freed after every lock is
// released. Filters still open lose their device pointer. After that, requests on them get
// STATUS_DEVICE_NOT_CONNECTED, and CloseFilter skips the driver's Close.
NTSTATUS RemoveDevice(int index) {
  std::unique_ptr<Device> owned;
  {
    std::lock_guard<ClockMutex> lk(g_pnp);
    Device* d = DeviceAt(index);
    if (!d) return STATUS_NO_SUCH_DEVICE;
    {
      std::lock_guard<std::shared_mutex> lk2(g_mu);
      d->interfaces.clear();
    }
    ClosePinsOfDevice(d);
    IRP irp = PnpIrp();
    const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
    if (dispatch && dispatch->Remove) dispatch->Remove(&d->ks, &irp);
    d->ks.Started = FALSE;
    std::lock_guard<std::shared_mutex> lk2(g_mu);
    owned = std::move(g_devices[index]);
    g_devices.erase(index);
    // Filters still open on the device lose it.
    {
      // Lock order is g_mu then the device mutex, as in TakeFile with pins_mu.
      std::lock_guard<ClockMutex> dm(owned->mutex);
      for (Filter* f : owned->filters) f->listed = false;
      owned->filters.clear();
    }
    for (auto& [process, files] : g_files) {
      for (auto& [id, f] : files) {
        if (f->kind == Kind::kFilter && static_cast<Filter&>(*f).device == owned.get())
          static_cast<Filter&>(*f).device = nullptr;
      }
    }
  }
  owned->bag.FreeAll();
  return STATUS_SUCCESS;
}

NTSTATUS QueryPowerDevice(int index, DEVICE_POWER_STATE state) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = PnpIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (!dispatch || !dispatch->QueryPower) return STATUS_SUCCESS;
  // The device's recorded state is passed as the current one, with both system states Working and
  // no power action.
  return dispatch->QueryPower(&d->ks, &irp, state, d->ks.DevicePowerState, PowerSystemWorking, PowerSystemWorking,
                              PowerActionNone);
}

NTSTATUS SetPowerDevice(int index, DEVICE_POWER_STATE state) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = PnpIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  DEVICE_POWER_STATE from = d->ks.DevicePowerState;
  if (dispatch && dispatch->SetPower) dispatch->SetPower(&d->ks, &irp, state, from);
  // The device is in the state its driver reached: one whose driver failed the request stays where it was.
  if (!NT_SUCCESS(irp.IoStatus.Status)) return irp.IoStatus.Status;
  d->ks.DevicePowerState = state;
  return STATUS_SUCCESS;
}

// Either the physical or the functional device object matches. -1 means no device owns it.
int BoardIndexOfDevice(PDEVICE_OBJECT device) {
  std::shared_lock<std::shared_mutex> lk(g_mu);
  for (auto& [i, d] : g_devices) {
    if (device == &d->pdo || device == &d->fdo) return i;
  }
  return -1;
}

PKSDEVICE KsDeviceOf(int index) {
  Device* d = DeviceAt(index);
  return d ? &d->ks : nullptr;
}

// ---- I/O manager

std::vector<std::string> EnumerateDeviceInterfaces(const GUID& interface_class) {
  std::string suffix = GuidText(interface_class);
  std::shared_lock<std::shared_mutex> lk(g_mu);
  std::vector<std::string> out;
  for (auto& [i, d] : g_devices) {
    for (auto& p : d->interfaces) {
      if (p.find("#" + suffix + "\\") != std::string::npos) out.push_back(p);
    }
  }
  return out;
}

namespace ks {

// The per-process map is created with the process's first file. The owner pid and id are set under
// the same lock that publishes the file.
uint64_t AddFile(ClientProcess& process, const std::shared_ptr<FileBase>& f) {
  std::lock_guard<std::shared_mutex> lk(g_mu);
  uint64_t id = g_next_file++;
  f->owner = process.Pid();
  f->id = id;
  g_files[process.Id()][id] = f;
  return id;
}

// Lookup goes through the caller's own process, so another process's file id is not found.
std::shared_ptr<FileBase> FindFile(ClientProcess& process, uint64_t file_id) {
  std::shared_lock<std::shared_mutex> lk(g_mu);
  auto p = g_files.find(process.Id());
  if (p == g_files.end()) return nullptr;
  auto it = p->second.find(file_id);
  return it == p->second.end() ? nullptr : it->second;
}

}  // namespace ks

using ks::AddFile;
using ks::FindFile;

// Paths are compared without regard to case. If several match, the last one found wins.
NTSTATUS OpenFile(const std::string& path, ClientProcess& process, uint64_t* file_id) {
  Device* device = nullptr;
  const KSFILTER_DESCRIPTOR* descriptor = nullptr;
  KSFILTERFACTORY* factory = nullptr;
  {
    std::shared_lock<std::shared_mutex> lk(g_mu);
    for (auto& [i, d] : g_devices) {
      for (auto& p : d->interfaces) {
        if (strcasecmp(p.c_str(), path.c_str()) == 0) {
          device = d.get();
          size_t at = p.rfind("\\filter");
          // "\filter" is 7 characters, so the digits start at at+7. For example, "...\filter1"
          // gives factory 1.
          ULONG f = static_cast<ULONG>(std::stoul(p.substr(at + 7)));
          descriptor = d->ks.Descriptor->FilterDescriptors[f];
          factory = f < d->factories.size() ? &d->factories[f] : nullptr;
        }
      }
    }
  }
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  QuotaCharge charge = process.Charge(ProcessQuota::kFiles, kMaxFilesPerProcess);
  if (!charge) return STATUS_INSUFFICIENT_RESOURCES;
  auto f = std::make_shared<Filter>();
  // The quota charge moves into the filter, so it lives as long as the filter object.
  f->charge = std::move(charge);
  f->device = device;
  f->factory = factory;
  f->ks.Descriptor = descriptor;
  f->ks.Bag = &f->bag;
  f->file.DeviceObject = &device->fdo;
  // The filter is registered before Create so the driver's Create can resolve its ks filter, for
  // example through KsFilterGetDevice. If Create fails, the filter is unregistered, its bag is
  // freed, and it is never listed or given an id.
  ks::RegisterObject(&f->ks, f.get());
  if (descriptor->Dispatch && descriptor->Dispatch->Create) {
    IRP irp = ks::MakeIrp(f.get(), IRP_MJ_CREATE);
    irp.RequestorMode = UserMode;
    NTSTATUS s = descriptor->Dispatch->Create(&f->ks, &irp);
    if (!NT_SUCCESS(s)) {
      ks::UnregisterObject(&f->ks);
      f->bag.FreeAll();
      return s;
    }
  }
  {
    std::lock_guard<ClockMutex> lk(device->mutex);
    // place remembers the list position for CloseFilter's erase and for KsGetNextSibling.
    f->place = device->filters.insert(device->filters.end(), f.get());
    f->listed = true;
  }
  *file_id = AddFile(process, f);
  return STATUS_SUCCESS;
}

NTSTATUS CloseFile(ClientProcess& process, uint64_t file_id) {
  // If another thread closes the same id first, TakeFile finds nothing to take, so each object is
  // closed once. The call still reports success.
  std::shared_ptr<FileBase> f = FindFile(process, file_id);
  if (!f) return STATUS_INVALID_HANDLE;
  // A filter closes with the pins open on it.
  auto taken = TakeFile(process.Id(), *f);
  for (auto& o : taken) CloseObject(*o);
  return STATUS_SUCCESS;
}

void CloseProcessFiles(ClientProcess& process) {
  // The process's connections are reported closed only after every file of the process has been
  // closed.
  auto taken = TakeAllFiles(process.Id());
  for (auto& o : taken) CloseObject(*o);
  ProcessConnectionsClosed(process);
}

// The input is taken by value so a property buffer can be moved into place and written by
// handlers. Clocks take no controls here.
NTSTATUS DeviceControl(ClientProcess& process, uint64_t file_id, uint32_t code, std::vector<uint8_t> in,
                       std::vector<uint8_t>* out, uint64_t* information) {
  *information = 0;
  auto f = FindFile(process, file_id);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->kind == Kind::kClock) return STATUS_INVALID_DEVICE_REQUEST;
  if (!DeviceOf(*f)) return STATUS_DEVICE_NOT_CONNECTED;
  const KSAUTOMATION_TABLE* table = f->kind == Kind::kFilter ? static_cast<Filter&>(*f).ks.Descriptor->AutomationTable
                                                             : static_cast<Pin&>(*f).ks.Descriptor->AutomationTable;
  switch (code) {
    case IOCTL_KS_PROPERTY: {
      if (in.size() < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
      std::vector<uint8_t> property = std::move(in);  // the handlers may write into it
      KSPROPERTY header;
      // The header is copied out with memcpy because the request bytes carry no alignment
      // guarantee.
      std::memcpy(&header, property.data(), sizeof(header));
      // Dispatch order: node requests go to the node's table; Topology on a filter goes to the
      // layer; Pin properties the driver's table lacks go to the layer; Connection on a pin goes
      // to the layer when it serves the id; everything else goes to the filter's or pin's own
      // table.
      if (header.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        const KSAUTOMATION_TABLE* node_table = nullptr;
        NTSTATUS s = NodeTable(*f, property, &node_table);
        if (!NT_SUCCESS(s)) return s;
        return ServeProperty(*f, node_table, property, header, out, information);
      }
      if (f->kind == Kind::kFilter && header.Set == KSPROPSETID_Topology) {
        return ServeTopology(static_cast<Filter&>(*f), header, out, information);
      }
      // The driver may serve a pin-factory property itself (a pin's name); the layer serves the rest.
      if (f->kind == Kind::kFilter && header.Set == KSPROPSETID_Pin && !FindProperty(table, header.Set, header.Id)) {
        IRP irp = ks::MakeIrp(f.get(), IRP_MJ_DEVICE_CONTROL);
        irp.RequestorMode = UserMode;
        return ks::ServePinFactory(static_cast<Filter&>(*f), &irp, header.Id, property, out, information);
      }
      if (f->kind == Kind::kPin && header.Set == KSPROPSETID_Connection) {
        bool served = false;
        NTSTATUS s = ks::ServePinConnection(static_cast<Pin&>(*f), header.Id, (header.Flags & KSPROPERTY_TYPE_GET) != 0,
                                            out, information, &served);
        if (served) return s;
      }
      return ServeProperty(*f, table, property, header, out, information);
    }
    case IOCTL_KS_ENABLE_EVENT: {
      IRP irp = ks::MakeIrp(f.get(), IRP_MJ_DEVICE_CONTROL);
      irp.RequestorMode = UserMode;
      return ks::EnableEvent(*f, &irp, in, *out);
    }
    case IOCTL_KS_DISABLE_EVENT:
      return ks::DisableEvent(*f, in);
    case IOCTL_KS_RESET_STATE: {
      if (f->kind != Kind::kPin) return STATUS_INVALID_DEVICE_REQUEST;
      // The reset value is read with memcpy, in host byte order.
      if (in.size() < sizeof(ULONG)) return STATUS_INVALID_BUFFER_SIZE;
      ULONG reset;
      std::memcpy(&reset, in.data(), sizeof(reset));
      return ks::ResetPinState(static_cast<Pin&>(*f), reset);
    }
    default:
      // Stream requests complete later: they go through SubmitStream.
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace ryx::kernel

// ---- the class layer's calls

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* Descriptor) {
  // The descriptor goes into the manager's single driver slot for AddDevice. DriverUnload is
  // cleared, so UnloadDriver calls one only if the driver sets it afterwards. The registry path is
  // ignored.
  if (!DriverObject || !Descriptor) return STATUS_INVALID_PARAMETER;
  ryx::kernel::g_driver.descriptor = Descriptor;
  DriverObject->DriverUnload = nullptr;
  return STATUS_SUCCESS;
}

// An IRP on a pin resolves to the pin's parent filter. A filter detached from its device gives
// null.
PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
  using namespace ryx::kernel::ks;
  FileBase* f = FileOf(Irp);
  if (!f) return nullptr;
  Filter* filter = nullptr;
  if (f->kind == Kind::kFilter) filter = static_cast<Filter*>(f);
  if (f->kind == Kind::kPin) filter = static_cast<Pin*>(f)->filter.get();
  return filter && filter->device ? &filter->ks : nullptr;
}

PKSPIN KsGetPinFromIrp(PIRP Irp) {
  using namespace ryx::kernel::ks;
  FileBase* f = FileOf(Irp);
  return f && f->kind == Kind::kPin ? &static_cast<Pin*>(f)->ks : nullptr;
}

// Null for any address not registered as a filter, and for a detached filter.
PKSDEVICE KsFilterGetDevice(PKSFILTER Filter) {
  using namespace ryx::kernel::ks;
  FileBase* f = ObjectOf(Filter);
  if (!f || f->kind != Kind::kFilter) return nullptr;
  Device* d = static_cast<ryx::kernel::ks::Filter*>(f)->device;
  return d ? &d->ks : nullptr;
}

PKSFILTER KsPinGetParentFilter(PKSPIN Pin) {
  ryx::kernel::ks::Pin* p = ryx::kernel::ks::PinOf(Pin);
  return p ? &p->filter->ks : nullptr;
}

// A pin whose filter lost its device gives null.
PKSDEVICE KsPinGetDevice(PKSPIN Pin) {
  ryx::kernel::ks::Pin* p = ryx::kernel::ks::PinOf(Pin);
  return p && p->filter->device ? &p->filter->device->ks : nullptr;
}

// The object's kind is unknown, so it is tried as a device, then as a pin, then as a filter. Each
// lookup only compares the address against its own table.
PKSDEVICE KsGetDevice(PVOID Object) {
  if (!Object) return nullptr;
  {
    std::shared_lock<std::shared_mutex> lk(ryx::kernel::g_mu);
    for (auto& [i, d] : ryx::kernel::g_devices) {
      if (Object == &d->ks) return &d->ks;
    }
  }
  if (PKSDEVICE d = KsPinGetDevice(static_cast<PKSPIN>(Object))) return d;
  return KsFilterGetDevice(static_cast<PKSFILTER>(Object));
}

namespace {

ryx::kernel::ks::Device* DeviceOfKs(const void* object) {
  std::shared_lock<std::shared_mutex> lk(ryx::kernel::g_mu);
  for (auto& [i, d] : ryx::kernel::g_devices)
    if (object == &d->ks) return d.get();
  return nullptr;
}

// The device and index of a filter factory.
ryx::kernel::ks::Device* DeviceOfFactory(const void* object, size_t* index) {
  std::shared_lock<std::shared_mutex> lk(ryx::kernel::g_mu);
  for (auto& [i, d] : ryx::kernel::g_devices) {
    for (size_t k = 0; k < d->factories.size(); ++k) {
      if (object == &d->factories[k]) {
        *index = k;
        return d.get();
      }
    }
  }
  return nullptr;
}

// The first filter of `factory` in the device's list from `from` on.
PVOID FilterOfFactory(ryx::kernel::ks::Device& d, const KSFILTERFACTORY* factory,
                      std::list<ryx::kernel::ks::Filter*>::iterator from) {
  for (auto it = from; it != d.filters.end(); ++it)
    if ((*it)->factory == factory) return &(*it)->ks;
  return nullptr;
}

}  // namespace

void KsAcquireDevice(PKSDEVICE Device) {
  // This is the same mutex OpenFile, CloseFilter and RemoveDevice take around the device's filter
  // list. An unknown pointer is ignored, and each acquire must be paired with KsReleaseDevice.
  if (ryx::kernel::ks::Device* d = DeviceOfKs(Device)) d->mutex.lock();
}

void KsReleaseDevice(PKSDEVICE Device) {
  if (ryx::kernel::ks::Device* d = DeviceOfKs(Device)) d->mutex.unlock();
}

// A device yields its first factory. A factory yields the first filter opened from it, in list
// order. Anything else gives null.
PVOID KsGetFirstChild(PVOID Object) {
  if (ryx::kernel::ks::Device* d = DeviceOfKs(Object)) return d->factories.empty() ? nullptr : &d->factories[0];
  size_t index = 0;
  if (ryx::kernel::ks::Device* d = DeviceOfFactory(Object, &index))
    return FilterOfFactory(*d, &d->factories[index], d->filters.begin());
  return nullptr;
}

// A factory yields the next factory, or null at the last one. A filter yields the next filter of
// the same factory after its own place. A filter that is unlisted or detached yields null.
PVOID KsGetNextSibling(PVOID Object) {
  size_t index = 0;
  if (ryx::kernel::ks::Device* d = DeviceOfFactory(Object, &index))
    return index + 1 < d->factories.size() ? &d->factories[index + 1] : nullptr;
  ryx::kernel::ks::FileBase* f = ryx::kernel::ks::ObjectOf(Object);
  if (!f || f->kind != ryx::kernel::ks::Kind::kFilter) return nullptr;
  auto& filter = static_cast<ryx::kernel::ks::Filter&>(*f);
  ryx::kernel::ks::Device* d = filter.device;
  if (!d || !filter.listed) return nullptr;
  return FilterOfFactory(*d, filter.factory, std::next(filter.place));
}

// Returns KSFILTER_NODE when the request is not a topology request or its input is too short to
// hold a KSP_NODE.
ULONG KsGetNodeIdFromIrp(PIRP Irp) {
  if (!Irp) return KSFILTER_NODE;
  const auto& p = Irp->Stack.Parameters.DeviceIoControl;
  if (!p.Type3InputBuffer || p.InputBufferLength < sizeof(KSP_NODE)) return KSFILTER_NODE;
  const auto* node = static_cast<const KSP_NODE*>(p.Type3InputBuffer);
  return node->Property.Flags & KSPROPERTY_TYPE_TOPOLOGY ? node->NodeId : KSFILTER_NODE;
}

// Duplicates are allowed. FreeAll releases items in reverse order of addition, and a null Free
// means ExFreePool.
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  if (!ObjectBag) return STATUS_INVALID_PARAMETER;
  auto* bag = static_cast<ryx::kernel::ks::Bag*>(ObjectBag);
  std::lock_guard<std::mutex> lk(bag->mu);
  bag->items.emplace_back(Item, Free);
  return STATUS_SUCCESS;
}

// Only the first matching entry is removed. The item is freed outside the bag lock, and the return
// value is 1 or 0.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  auto* bag = static_cast<ryx::kernel::ks::Bag*>(ObjectBag);
  PFNKSFREE fn = nullptr;
  ULONG found = 0;
  {
    std::lock_guard<std::mutex> lk(bag->mu);
    for (auto it = bag->items.begin(); it != bag->items.end(); ++it) {
      if (it->first == Item) {
        fn = it->second;
        bag->items.erase(it);
        found = 1;
        break;
      }
    }
  }
  if (found && Free) {
    if (fn) {
      fn(Item);
    } else {
      ExFreePool(Item);
    }
  }
  return found;
}

// A pointer the bag already holds is left as it is. Otherwise the data moves into a zeroed NewSize
// buffer that the bag owns; the old buffer is not freed here. For example, OldSize 16 and NewSize
// 24 copy 16 bytes and leave the last 8 zero.
NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointer, ULONG NewSize, ULONG OldSize, ULONG Tag) {
  if (!ObjectBag || !PointerToPointer) return STATUS_INVALID_PARAMETER;
  auto* bag = static_cast<ryx::kernel::ks::Bag*>(ObjectBag);
  if (*PointerToPointer && bag->Holds(*PointerToPointer)) return STATUS_SUCCESS;
  PVOID copy = ExAllocatePoolWithTag(NonPagedPool, NewSize, Tag);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, NewSize);
  if (*PointerToPointer) std::memcpy(copy, *PointerToPointer, std::min(NewSize, OldSize));
  NTSTATUS s = KsAddItemToObjectBag(ObjectBag, copy, nullptr);
  if (!NT_SUCCESS(s)) {
    ExFreePoolWithTag(copy, Tag);
    return s;
  }
  *PointerToPointer = copy;
  return STATUS_SUCCESS;
}
