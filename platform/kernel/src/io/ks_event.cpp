// Events of filters and pins: a client enables an event of the object's automation table with one of its
// event handles; the driver's add handler (or the layer's) puts the entry on the object's list, and
// KsGenerateEvents signals the entries that match.
#include <cstring>
#include <new>

#include "ks_objects.h"
#include "ryx/byteorder.h"

namespace ryx::kernel::ks {
namespace {

// This is the pool tag of event entries; FreeEntry frees them with the same tag.
constexpr ULONG kEntryTag = PoolTag("KsEv");
// These are the smallest event-data records for a 64-bit and a 32-bit caller. The notification
// type is the first 32-bit field, and the event handle follows at offset 8 or 4.
constexpr size_t kEventDataSize64 = 32;
constexpr size_t kEventDataSize32 = 16;

// Clocks have no automation table, so enabling an event on one finds no item.
const KSAUTOMATION_TABLE* TableOf(FileBase& o) {
  if (o.kind == Kind::kFilter) return static_cast<Filter&>(o).ks.Descriptor->AutomationTable;
  if (o.kind == Kind::kPin) return static_cast<Pin&>(o).ks.Descriptor->AutomationTable;
  return nullptr;
}

// Anything that is not a filter is taken as a pin. EnableEvent only gets here after FindEvent has
// found an item, which needs a filter's or a pin's table.
const void* KsObjectOf(FileBase& o) {
  if (o.kind == Kind::kFilter) return &static_cast<Filter&>(o).ks;
  return &static_cast<Pin&>(o).ks;
}

// The first set with a matching GUID and the first item with the id win. *set_ptr points at the
// table's own GUID, not the caller's, so the entry can keep it after the request.
const KSEVENT_ITEM* FindEvent(const KSAUTOMATION_TABLE* table, const GUID& set, ULONG id, const GUID** set_ptr) {
  for (ULONG s = 0; table && s < table->EventSetsCount; ++s) {
    const KSEVENT_SET& es = table->EventSets[s];
    if (*es.Set != set) continue;
    for (ULONG i = 0; i < es.EventsCount; ++i) {
      if (es.EventItem[i].EventId == id) {
        *set_ptr = es.Set;
        return &es.EventItem[i];
      }
    }
  }
  return nullptr;
}

// Takes the entry off its list (the object's lock held) and releases it.
void RemoveLocked(PKSEVENT_ENTRY entry) {
  // The entry is only unlinked here; Remove frees it once the list mutex is dropped.
  const KSEVENT_ITEM* item = entry->EventItem;
  if (item && item->RemoveHandler) {
    item->RemoveHandler(entry->FileObject, entry);
  } else {
    KsDefaultRemoveEventHandler(entry->FileObject, entry);
  }
}

void FreeEntry(PKSEVENT_ENTRY entry) {
  // This drops the event reference that EnableEvent took through ObReferenceObjectByHandle.
  if (entry->Event) ObDereferenceObject(entry->Event);
  ExFreePoolWithTag(entry, kEntryTag);
}

// Removes the entries of the file object that `which` selects (all: which is null).
NTSTATUS Remove(FileBase& o, const ULONGLONG* handle) {
  EventList* list = EventsOf(o);
  if (!list) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<PKSEVENT_ENTRY> removed;
  {
    std::lock_guard<std::mutex> lk(list->mu);
    // The next link is read before the entry is unlinked, because unlinking changes e's links.
    // Only entries of this file object count; entries other file objects enabled on the same
    // filter or pin stay.
    for (PLIST_ENTRY e = list->head.Flink; e != &list->head;) {
      auto* entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry);
      e = e->Flink;
      if (entry->FileObject != &o.file || (handle && entry->Handle != *handle)) continue;
      RemoveLocked(entry);
      removed.push_back(entry);
      // With a handle, only the first matching entry is removed.
      if (handle) break;
    }
  }
  // Entries are freed outside the list mutex.
  for (PKSEVENT_ENTRY entry : removed) FreeEntry(entry);
  // A handle that matched nothing gives NOT_FOUND; removing all succeeds even on an empty list.
  return handle && removed.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

}  // namespace

EventList* EventsOf(FileBase& o) {
  if (o.kind == Kind::kFilter) return &static_cast<Filter&>(o).events;
  if (o.kind == Kind::kPin) return &static_cast<Pin&>(o).events;
  return nullptr;
}

NTSTATUS EnableEvent(FileBase& o, PIRP irp, const std::vector<uint8_t>& event, const std::vector<uint8_t>& data) {
  if (event.size() < sizeof(KSEVENT)) return STATUS_INVALID_BUFFER_SIZE;
  KSEVENT e;
  std::memcpy(&e, event.data(), sizeof(e));
  const GUID* set = nullptr;
  const KSEVENT_ITEM* item = FindEvent(TableOf(o), e.Set, e.Id, &set);
  if (!item) return STATUS_NOT_FOUND;
  // The item is looked up first, so an unknown event reports NOT_FOUND whatever its flags.
  if (!(e.Flags & KSEVENT_TYPE_ENABLE)) return STATUS_INVALID_PARAMETER;
  const bool narrow = IoIs32bitProcess(irp);
  // The record must cover both the item's DataInput and the fixed layout for the caller's width.
  // An item with DataInput 24 needs 24 bytes from a 32-bit caller and 32 from a 64-bit one.
  const size_t need = std::max<size_t>(item->DataInput, narrow ? kEventDataSize32 : kEventDataSize64);
  if (data.size() < need) return STATUS_BUFFER_TOO_SMALL;
  if (LoadLe32(data, 0) != KSEVENTF_EVENT_HANDLE) return STATUS_NOT_SUPPORTED;
  // A 32-bit handle is sign-extended, so a negative 32-bit value stays negative as a 64-bit
  // handle.
  const ULONGLONG handle = narrow ? static_cast<ULONGLONG>(static_cast<int64_t>(static_cast<int32_t>(LoadLe32(data, 4))))
                                  : LoadLe64(data, 8);
  PVOID object = nullptr;
  // The handle must name an event object the user-mode caller may signal. The reference taken here
  // stays in the entry until FreeEntry.
  NTSTATUS s = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)), EVENT_MODIFY_STATE,
                                         *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(s)) return s;
  auto* entry = static_cast<PKSEVENT_ENTRY>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KSEVENT_ENTRY) + item->ExtraEntryData, kEntryTag));
  if (!entry) {
    ObDereferenceObject(object);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // This also zeroes the item's extra data that follows the entry.
  std::memset(entry, 0, sizeof(KSEVENT_ENTRY) + item->ExtraEntryData);
  entry->Object = const_cast<void*>(KsObjectOf(o));
  entry->Event = static_cast<PKEVENT>(object);
  entry->NotificationType = KSEVENTF_EVENT_HANDLE;
  entry->EventItem = item;
  entry->EventSet = set;
  entry->FileObject = &o.file;
  // The handle is kept so DisableEvent can find the entry by the client's handle.
  entry->Handle = handle;
  KSEVENTDATA event_data{};
  event_data.NotificationType = KSEVENTF_EVENT_HANDLE;
  event_data.EventHandle.Event = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
  // On success the entry stays wherever the add handler put it; on failure the entry and its event
  // reference are freed here.
  s = item->AddHandler ? item->AddHandler(irp, &event_data, entry) : KsDefaultAddEventHandler(irp, &event_data, entry);
  if (!NT_SUCCESS(s)) FreeEntry(entry);
  return s;
}

NTSTATUS DisableEvent(FileBase& o, const std::vector<uint8_t>& data) {
  // Without a record every event the file object enabled goes.
  if (data.empty()) return Remove(o, nullptr);
  if (data.size() < kEventDataSize32) return STATUS_INVALID_BUFFER_SIZE;
  // The width is told from the record size. 32 bytes or more are read as the 64-bit layout with
  // the handle at offset 8; 16 to 31 bytes are read as the 32-bit layout with the handle at offset
  // 4.
  const ULONGLONG handle = data.size() >= kEventDataSize64
                               ? LoadLe64(data, 8)
                               : static_cast<ULONGLONG>(static_cast<int64_t>(static_cast<int32_t>(LoadLe32(data, 4))));
  return Remove(o, &handle);
}

void DisableFileEvents(FileBase& o) { Remove(o, nullptr); }

}  // namespace ryx::kernel::ks

// The list is found from the request's file object, so only requests on a filter or pin are
// served.
NTSTATUS KsDefaultAddEventHandler(PIRP Irp, PKSEVENTDATA, PKSEVENT_ENTRY EventEntry) {
  ryx::kernel::ks::FileBase* o = ryx::kernel::ks::FileOf(Irp);
  ryx::kernel::ks::EventList* list = o ? ryx::kernel::ks::EventsOf(*o) : nullptr;
  if (!list || !EventEntry) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(list->mu);
  InsertTailList(&list->head, &EventEntry->ListEntry);
  return STATUS_SUCCESS;
}

void KsDefaultRemoveEventHandler(PFILE_OBJECT, PKSEVENT_ENTRY EventEntry) {
  // This only unlinks; Remove calls it with the list mutex held.
  if (EventEntry) RemoveEntryList(&EventEntry->ListEntry);
}

void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG, PVOID,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext) {
  // An entry matches when its set matches, its id matches, and the callback, if given, accepts it.
  // A null EventSet matches every set.
  ryx::kernel::ks::FileBase* o = ryx::kernel::ks::ObjectOf(Object);
  ryx::kernel::ks::EventList* list = o ? ryx::kernel::ks::EventsOf(*o) : nullptr;
  if (!list) return;
  std::vector<PKEVENT> events;
  {
    std::lock_guard<std::mutex> lk(list->mu);
    for (PLIST_ENTRY e = list->head.Flink; e != &list->head; e = e->Flink) {
      auto* entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry);
      if (EventSet && (!entry->EventSet || *entry->EventSet != *EventSet)) continue;
      if (!entry->EventItem || entry->EventItem->EventId != EventId) continue;
      if (CallBack && !CallBack(CallBackContext, entry)) continue;
      try {
        // push_back comes first, so if it throws no reference has been taken. Each stored event
        // holds its own reference, so it survives its entry being removed once the lock is
        // released.
        events.push_back(entry->Event);
        ObReferenceObject(entry->Event);
      } catch (const std::bad_alloc&) {
        KeSetEvent(entry->Event, 0, FALSE);  // no room to signal it after the lock: signalled now, not lost
      }
    }
  }
  // Each event is signalled after the list mutex is dropped, and then its reference is released.
  for (PKEVENT event : events) {
    KeSetEvent(event, 0, FALSE);
    ObDereferenceObject(event);
  }
}
