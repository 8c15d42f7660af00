// The streaming class layer and the I/O manager: devices, their filter factories and device
// interfaces, filter instances as file objects, property requests with the layer's length checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "nt/ks.h"
#include "ryx/clock.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"

namespace ryx::kernel {
namespace {

struct Bag {
  std::mutex mu;
  std::vector<std::pair<PVOID, PFNKSFREE>> items;
  void FreeAll() {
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
};

struct Device {
  BusBoard bus;
  KSDEVICE ks{};
  DEVICE_OBJECT fdo{};
  DEVICE_OBJECT pdo{};
  Bag bag;
  bool added = false;
  std::vector<std::string> interfaces;  // registered while started
};

struct Filter {
  KSFILTER ks{};
  Bag bag;
  Device* device = nullptr;
  FILE_OBJECT file{};
};

struct Driver {
  DRIVER_OBJECT object{};
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
  bool loaded = false;
};

ClockMutex g_pnp;  // Plug and Play and power requests run one at a time
std::mutex g_mu;   // the tables below
Driver g_driver;
std::map<int, std::unique_ptr<Device>> g_devices;
std::map<pid_t, std::map<uint64_t, std::shared_ptr<Filter>>> g_files;
uint64_t g_next_file = 1;

Device* DeviceAt(int index) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_devices.find(index);
  return it == g_devices.end() ? nullptr : it->second.get();
}

std::string GuidText(const GUID& g) {
  char buf[40];
  snprintf(buf, sizeof(buf), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string InterfacePath(int board, ULONG filter, const GUID& category) {
  return "\\\\?\\pci#ven_5259&dev_0001#board" + std::to_string(board) + "#" + GuidText(category) + "\\filter" +
         std::to_string(filter);
}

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

IRP MakeIrp() {
  IRP irp{};
  irp.RequestorMode = KernelMode;
  irp.LayerContext = CurrentRequest();
  return irp;
}

}  // namespace

// ---- Plug and Play

NTSTATUS LoadDriver(DriverEntryFn entry) {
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
  std::vector<int> indexes;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& [i, d] : g_devices) indexes.push_back(i);
  }
  for (int i : indexes) RemoveDevice(i);
  std::lock_guard<ClockMutex> lk(g_pnp);
  if (g_driver.loaded && g_driver.object.DriverUnload) g_driver.object.DriverUnload(&g_driver.object);
  g_driver = Driver{};
}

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
  Device* raw = d.get();
  {
    std::lock_guard<std::mutex> lk2(g_mu);
    g_devices[board.index] = std::move(d);
  }
  NTSTATUS s = STATUS_SUCCESS;
  if (g_driver.descriptor->Dispatch && g_driver.descriptor->Dispatch->Add) s = g_driver.descriptor->Dispatch->Add(&raw->ks);
  if (!NT_SUCCESS(s)) {
    raw->bag.FreeAll();
    std::lock_guard<std::mutex> lk2(g_mu);
    g_devices.erase(board.index);
    return s;
  }
  raw->added = true;
  return s;
}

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
  ba0.u.Memory.Length = static_cast<ULONG>(d->bus.board ? 0x2000 : 0);
  auto& ba1 = partial.PartialDescriptors[1];
  ba1.Type = CmResourceTypeMemory;
  ba1.ShareDisposition = CmResourceShareDeviceExclusive;
  ba1.u.Memory.Start.QuadPart = static_cast<LONGLONG>(d->bus.ba1_physical);
  extern size_t BusBa1Size(const BusBoard&);
  ba1.u.Memory.Length = static_cast<ULONG>(BusBa1Size(d->bus));
  auto& irq = partial.PartialDescriptors[2];
  irq.Type = CmResourceTypeInterrupt;
  irq.ShareDisposition = CmResourceShareShared;
  irq.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
  irq.u.Interrupt.Level = d->bus.irql;
  irq.u.Interrupt.Vector = d->bus.vector;
  irq.u.Interrupt.Affinity = 1;
  IRP irp = MakeIrp();
  NTSTATUS s = STATUS_SUCCESS;
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (dispatch && dispatch->Start) s = dispatch->Start(&d->ks, &irp, &list, &list);
  if (NT_SUCCESS(s) && dispatch && dispatch->PostStart) s = dispatch->PostStart(&d->ks);
  std::lock_guard<std::mutex> lk2(g_mu);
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
  IRP irp = MakeIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  return dispatch && dispatch->QueryStop ? dispatch->QueryStop(&d->ks, &irp) : STATUS_SUCCESS;
}

NTSTATUS QueryRemoveDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = MakeIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  return dispatch && dispatch->QueryRemove ? dispatch->QueryRemove(&d->ks, &irp) : STATUS_SUCCESS;
}

NTSTATUS StopDevice(int index) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard<std::mutex> lk2(g_mu);
    d->interfaces.clear();
  }
  IRP irp = MakeIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (d->ks.Started && dispatch && dispatch->Stop) dispatch->Stop(&d->ks, &irp);
  d->ks.Started = FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(int index) {
  std::unique_ptr<Device> owned;
  {
    std::lock_guard<ClockMutex> lk(g_pnp);
    Device* d = DeviceAt(index);
    if (!d) return STATUS_NO_SUCH_DEVICE;
    IRP irp = MakeIrp();
    const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
    {
      std::lock_guard<std::mutex> lk2(g_mu);
      d->interfaces.clear();
    }
    if (dispatch && dispatch->Remove) dispatch->Remove(&d->ks, &irp);
    d->ks.Started = FALSE;
    std::lock_guard<std::mutex> lk2(g_mu);
    owned = std::move(g_devices[index]);
    g_devices.erase(index);
    // Filters still open on the device lose it.
    for (auto& [pid, files] : g_files) {
      for (auto& [id, f] : files) {
        if (f->device == owned.get()) f->device = nullptr;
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
  IRP irp = MakeIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  if (!dispatch || !dispatch->QueryPower) return STATUS_SUCCESS;
  return dispatch->QueryPower(&d->ks, &irp, state, d->ks.DevicePowerState, PowerSystemWorking, PowerSystemWorking,
                              PowerActionNone);
}

NTSTATUS SetPowerDevice(int index, DEVICE_POWER_STATE state) {
  std::lock_guard<ClockMutex> lk(g_pnp);
  Device* d = DeviceAt(index);
  if (!d) return STATUS_NO_SUCH_DEVICE;
  IRP irp = MakeIrp();
  const KSDEVICE_DISPATCH* dispatch = d->ks.Descriptor->Dispatch;
  DEVICE_POWER_STATE from = d->ks.DevicePowerState;
  if (dispatch && dispatch->SetPower) dispatch->SetPower(&d->ks, &irp, state, from);
  // The device is in the state its driver reached: one whose driver failed the request stays where it was.
  if (!NT_SUCCESS(irp.IoStatus.Status)) return irp.IoStatus.Status;
  d->ks.DevicePowerState = state;
  return STATUS_SUCCESS;
}

int BoardIndexOfDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lk(g_mu);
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
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<std::string> out;
  for (auto& [i, d] : g_devices) {
    for (auto& p : d->interfaces) {
      if (p.find("#" + suffix + "\\") != std::string::npos) out.push_back(p);
    }
  }
  return out;
}

NTSTATUS OpenFile(const std::string& path, ClientProcess& process, uint64_t* file_id) {
  Device* device = nullptr;
  const KSFILTER_DESCRIPTOR* descriptor = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& [i, d] : g_devices) {
      for (auto& p : d->interfaces) {
        if (strcasecmp(p.c_str(), path.c_str()) == 0) {
          device = d.get();
          size_t at = p.rfind("\\filter");
          ULONG f = static_cast<ULONG>(std::stoul(p.substr(at + 7)));
          descriptor = d->ks.Descriptor->FilterDescriptors[f];
        }
      }
    }
  }
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto f = std::make_shared<Filter>();
  f->device = device;
  f->ks.Descriptor = descriptor;
  f->ks.Bag = &f->bag;
  f->file.DeviceObject = &device->fdo;
  f->file.FsContext = f.get();
  if (descriptor->Dispatch && descriptor->Dispatch->Create) {
    IRP irp = MakeIrp();
    irp.RequestorMode = UserMode;
    irp.Stack.MajorFunction = IRP_MJ_CREATE;
    irp.Stack.FileObject = &f->file;
    irp.Stack.DeviceObject = &device->fdo;
    NTSTATUS s = descriptor->Dispatch->Create(&f->ks, &irp);
    if (!NT_SUCCESS(s)) {
      f->bag.FreeAll();
      return s;
    }
  }
  std::lock_guard<std::mutex> lk(g_mu);
  uint64_t id = g_next_file++;
  g_files[process.Pid()][id] = f;
  *file_id = id;
  return STATUS_SUCCESS;
}

namespace {

void CloseFilter(const std::shared_ptr<Filter>& f) {
  const KSFILTER_DESCRIPTOR* descriptor = f->ks.Descriptor;
  if (f->device && descriptor->Dispatch && descriptor->Dispatch->Close) {
    IRP irp = MakeIrp();
    irp.Stack.MajorFunction = IRP_MJ_CLOSE;
    irp.Stack.FileObject = &f->file;
    descriptor->Dispatch->Close(&f->ks, &irp);
  }
  f->bag.FreeAll();
}

std::shared_ptr<Filter> FindFile(ClientProcess& process, uint64_t file_id) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto p = g_files.find(process.Pid());
  if (p == g_files.end()) return nullptr;
  auto it = p->second.find(file_id);
  return it == p->second.end() ? nullptr : it->second;
}

const KSPROPERTY_ITEM* FindProperty(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id, bool* set_found) {
  *set_found = false;
  for (ULONG s = 0; table && s < table->PropertySetsCount; ++s) {
    const KSPROPERTY_SET& ps = table->PropertySets[s];
    if (*ps.Set != set) continue;
    *set_found = true;
    for (ULONG i = 0; i < ps.PropertiesCount; ++i) {
      if (ps.PropertyItem[i].PropertyId == id) return &ps.PropertyItem[i];
    }
  }
  return nullptr;
}

}  // namespace

NTSTATUS CloseFile(ClientProcess& process, uint64_t file_id) {
  std::shared_ptr<Filter> f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto p = g_files.find(process.Pid());
    if (p == g_files.end() || !p->second.count(file_id)) return STATUS_INVALID_HANDLE;
    f = p->second[file_id];
    p->second.erase(file_id);
  }
  CloseFilter(f);
  return STATUS_SUCCESS;
}

void CloseProcessFiles(ClientProcess& process) {
  std::map<uint64_t, std::shared_ptr<Filter>> files;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto p = g_files.find(process.Pid());
    if (p == g_files.end()) return;
    files.swap(p->second);
    g_files.erase(p);
  }
  for (auto& [id, f] : files) CloseFilter(f);
}

NTSTATUS DeviceControl(ClientProcess& process, uint64_t file_id, uint32_t code, const std::vector<uint8_t>& in,
                       std::vector<uint8_t>* out, uint64_t* information) {
  *information = 0;
  auto f = FindFile(process, file_id);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!f->device) return STATUS_DEVICE_NOT_CONNECTED;
  if (code != IOCTL_KS_PROPERTY) return STATUS_INVALID_DEVICE_REQUEST;
  // The layer's checks before any handler runs.
  if (in.size() < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  std::vector<uint8_t> property = in;
  KSPROPERTY header;
  std::memcpy(&header, property.data(), sizeof(header));
  bool set_found;
  const KSPROPERTY_ITEM* item = FindProperty(f->ks.Descriptor->AutomationTable, header.Set, header.Id, &set_found);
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
  if (out->size() < item->MinData) {
    if (out->empty() && (header.Flags & KSPROPERTY_TYPE_GET)) {
      *information = item->MinData;
      return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  IRP irp = MakeIrp();
  irp.RequestorMode = UserMode;
  irp.Stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.Stack.FileObject = &f->file;
  irp.Stack.DeviceObject = &f->device->fdo;
  irp.Stack.Parameters.DeviceIoControl.IoControlCode = code;
  irp.Stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(property.size());
  irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(out->size());
  irp.Stack.Parameters.DeviceIoControl.Type3InputBuffer = property.data();
  irp.UserBuffer = out->data();
  NTSTATUS s = handler(&irp, reinterpret_cast<PKSIDENTIFIER>(property.data()), out->empty() ? nullptr : out->data());
  *information = std::min<uint64_t>(irp.IoStatus.Information, out->size());
  if (s == STATUS_BUFFER_OVERFLOW) *information = irp.IoStatus.Information;
  return s;
}

}  // namespace ryx::kernel

// ---- the class layer's calls

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* Descriptor) {
  if (!DriverObject || !Descriptor) return STATUS_INVALID_PARAMETER;
  ryx::kernel::g_driver.descriptor = Descriptor;
  DriverObject->DriverUnload = nullptr;
  return STATUS_SUCCESS;
}

PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
  if (!Irp || !Irp->Stack.FileObject) return nullptr;
  auto* f = static_cast<ryx::kernel::Filter*>(Irp->Stack.FileObject->FsContext);
  return f && f->device ? &f->ks : nullptr;
}

PKSDEVICE KsFilterGetDevice(PKSFILTER Filter) {
  if (!Filter) return nullptr;
  auto* f = reinterpret_cast<ryx::kernel::Filter*>(reinterpret_cast<char*>(Filter) - offsetof(ryx::kernel::Filter, ks));
  return f->device ? &f->device->ks : nullptr;
}

PKSDEVICE KsGetDevice(PVOID Object) {
  if (!Object) return nullptr;
  {
    std::lock_guard<std::mutex> lk(ryx::kernel::g_mu);
    for (auto& [i, d] : ryx::kernel::g_devices) {
      if (Object == &d->ks) return &d->ks;
    }
  }
  return KsFilterGetDevice(static_cast<PKSFILTER>(Object));
}

NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  if (!ObjectBag) return STATUS_INVALID_PARAMETER;
  auto* bag = static_cast<ryx::kernel::Bag*>(ObjectBag);
  std::lock_guard<std::mutex> lk(bag->mu);
  bag->items.emplace_back(Item, Free);
  return STATUS_SUCCESS;
}

ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  auto* bag = static_cast<ryx::kernel::Bag*>(ObjectBag);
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
