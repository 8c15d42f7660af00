// Objects counted by references, and the kernel handle table.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "internal.h"

namespace {

OBJECT_TYPE g_thread_type{"Thread", STANDARD_RIGHTS_READ | 0x0848, STANDARD_RIGHTS_WRITE | 0x0237,
                          SYNCHRONIZE, THREAD_ALL_ACCESS};
OBJECT_TYPE g_event_type{"Event", STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                         SYNCHRONIZE, EVENT_ALL_ACCESS};
OBJECT_TYPE g_file_type{"File", FILE_GENERIC_READ, FILE_GENERIC_WRITE, STANDARD_RIGHTS_READ | SYNCHRONIZE | 0xA0,
                        FILE_ALL_ACCESS};
// The exported type variables point at these pointers, so *PsThreadType yields &g_thread_type.
// That is the same value stored in ObjectHeader::type and compared by ObReferenceObjectByHandle.
POBJECT_TYPE g_thread_type_ptr = &g_thread_type;
POBJECT_TYPE g_event_type_ptr = &g_event_type;
POBJECT_TYPE g_file_type_ptr = &g_file_type;

// Sits directly before each object's body in a single allocation. alignas(16) makes its size a
// multiple of 16, so the body after it keeps the allocation's 16-byte alignment.
struct alignas(16) ObjectHeader {
  // Starts at 1 from CreateObject and gains one per handle, per ObReferenceObject and per
  // successful by-handle lookup. ObDereferenceObject frees the object when the count reaches zero.
  std::atomic<long> refs;
  POBJECT_TYPE type;
  // Called with the body pointer after the last reference is dropped and before the memory is
  // released; it may be null.
  void (*on_delete)(PVOID body);
};

// Callers only ever see this address; the live map is what leads back from it to the header.
PVOID BodyOf(ObjectHeader* h) { return reinterpret_cast<char*>(h) + sizeof(ObjectHeader); }

// Holds the body a kernel handle names and its access, already passed through MapGeneric when the
// handle was inserted.
struct HandleEntry {
  PVOID body;
  ACCESS_MASK granted;
};

struct ObjectTable {
  std::mutex mu;
  // An entry is erased when the count reaches zero, so a freed body is no longer found here and
  // every lookup of it fails.
  std::unordered_map<PVOID, ObjectHeader*> live;  // bodies, so that a stray pointer is caught safely
  std::unordered_map<uint64_t, HandleEntry> handles;
  // next_handle is a counter that is never reused: a handle's value is kKernelHandleBase + 4 *
  // counter, so the first handle is 0xFFFFFFFF80000004 and the second is 0xFFFFFFFF80000008.
  uint64_t next_handle = 1;
  // Stays null until SetUserHandleResolver is called; while it is null, every handle outside the
  // kernel range fails with STATUS_INVALID_HANDLE.
  ryx::kernel::UserHandleResolver resolver = nullptr;
};

// The table is allocated on the heap and never deleted, so it is never destroyed and stays usable
// from other static destructors.
ObjectTable& Table() {
  static ObjectTable* t = new ObjectTable();
  return *t;
}

// Kernel handles look like the real system's: the top bits set.
constexpr uint64_t kKernelHandleBase = 0xFFFFFFFF80000000ull;
// Accepts a value only if every bit of the base is set, the low two bits are clear, and it is not
// the base itself. For example, 0xFFFFFFFF80000004 passes, 0xFFFFFFFF80000006 fails the low-bit
// test, and 0x40 fails the top-bit test.
bool IsKernelHandle(HANDLE h) {
  uint64_t v = reinterpret_cast<uint64_t>(h);
  return (v & kKernelHandleBase) == kKernelHandleBase && (v & 3) == 0 && v != kKernelHandleBase;
}

// Keeps the low 28 specific and standard bits and adds the type's mask for each generic bit set.
// For example, GENERIC_READ | SYNCHRONIZE on an Event becomes STANDARD_RIGHTS_READ |
// EVENT_QUERY_STATE | SYNCHRONIZE. A null type returns the access unchanged, generic bits
// included.
ACCESS_MASK MapGeneric(POBJECT_TYPE type, ACCESS_MASK access) {
  if (!type) return access;
  ACCESS_MASK out = access & 0x0FFFFFFF;
  if (access & GENERIC_READ) out |= type->GenericRead;
  if (access & GENERIC_WRITE) out |= type->GenericWrite;
  if (access & GENERIC_EXECUTE) out |= type->GenericExecute;
  if (access & GENERIC_ALL) out |= type->GenericAll;
  return out;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;
POBJECT_TYPE* IoFileObjectType = &g_file_type_ptr;

namespace ryx::kernel::detail {
POBJECT_TYPE ThreadType() { return &g_thread_type; }
POBJECT_TYPE FileType() { return &g_file_type; }
}  // namespace ryx::kernel::detail

namespace ryx::kernel {

// Places the header and a zero-filled body in one aligned block, with one reference owned by the
// caller, and registers the body in live. The caller releases it with ObDereferenceObject, which
// runs on_delete. A body_size of 0 is accepted.
NTSTATUS CreateObject(POBJECT_TYPE type, size_t body_size, void (*on_delete)(PVOID body), PVOID* body) {
  if (!body) return STATUS_INVALID_PARAMETER;
  *body = nullptr;
  // The nothrow form returns null instead of throwing, which the next line checks.
  void* mem = ::operator new(sizeof(ObjectHeader) + body_size, std::align_val_t(16), std::nothrow);
  if (!mem) return STATUS_INSUFFICIENT_RESOURCES;
  auto* h = new (mem) ObjectHeader{};
  h->refs = 1;
  h->type = type;
  h->on_delete = on_delete;
  PVOID b = BodyOf(h);
  std::memset(b, 0, body_size);
  try {
    ObjectTable& t = Table();
    std::lock_guard<std::mutex> lk(t.mu);
    // Inserting into the map can throw bad_alloc. The catch then undoes the allocation without
    // calling on_delete, because the body was never handed out.
    t.live[b] = h;
  } catch (const std::bad_alloc&) {
    h->~ObjectHeader();
    ::operator delete(mem, std::align_val_t(16));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *body = b;
  return STATUS_SUCCESS;
}

// The new handle takes its own reference, which ZwClose releases. An unknown body is rejected
// before any counter or count changes.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK granted, PHANDLE handle) {
  if (!body || !handle) return STATUS_INVALID_PARAMETER;
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(body);
  if (it == t.live.end()) return STATUS_INVALID_PARAMETER;
  // The counter advances even if the insert below fails, so that value is skipped for good.
  uint64_t value = kKernelHandleBase + 4 * t.next_handle++;
  try {
    t.handles[value] = {body, MapGeneric(it->second->type, granted)};
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The reference is taken only after the insert succeeded, so a failed insert leaves the count
  // untouched.
  it->second->refs.fetch_add(1);
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

POBJECT_TYPE ObjectTypeOf(PVOID body) {
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(body);
  return it == t.live.end() ? nullptr : it->second->type;
}

// Counts only kernel handles; handles resolved through the user resolver are not stored here.
size_t OpenHandleCount() {
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.handles.size();
}

void SetUserHandleResolver(UserHandleResolver resolver) {
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.resolver = resolver;
}

}  // namespace ryx::kernel

// Returns the new count, or 0 for an address that is not a live object. A live object always has
// at least 1, so 0 marks the failure.
LONG_PTR ObReferenceObject(PVOID Object) {
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(Object);
  if (it == t.live.end()) {
    DbgPrint("ObReferenceObject: %p is not an object\n", Object);
    return 0;
  }
  return it->second->refs.fetch_add(1) + 1;
}

// The body is erased from live before the lock is released, so no other thread can look it up once
// the count hits zero. on_delete and the free then run with no lock held, so on_delete may call
// back into these functions.
LONG_PTR ObDereferenceObject(PVOID Object) {
  ObjectHeader* h;
  long left;
  {
    ObjectTable& t = Table();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.live.find(Object);
    if (it == t.live.end()) {
      DbgPrint("ObDereferenceObject: %p is not an object\n", Object);
      return 0;
    }
    h = it->second;
    left = h->refs.fetch_sub(1) - 1;
    if (left == 0) t.live.erase(it);
  }
  if (left == 0) {
    if (h->on_delete) h->on_delete(Object);
    h->~ObjectHeader();
    ::operator delete(h, std::align_val_t(16));
  }
  return left;
}

// A non-kernel handle goes to the resolver. A kernel handle is honoured only for KernelMode
// callers and is type-checked when ObjectType is given. On success the caller owns one reference
// and must drop it with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  if (!Handle) return STATUS_INVALID_HANDLE;
  ObjectTable& t = Table();
  if (!IsKernelHandle(Handle)) {
    ryx::kernel::UserHandleResolver resolver;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      // The resolver is copied under the lock but called outside it, so it may call back into the
      // table.
      resolver = t.resolver;
    }
    if (!resolver) return STATUS_INVALID_HANDLE;
    // Kernel-mode callers are not checked for access, as on the real system.
    ACCESS_MASK desired = AccessMode == KernelMode ? 0 : MapGeneric(ObjectType, DesiredAccess);
    NTSTATUS status = resolver(Handle, desired, ObjectType, Object);
    if (NT_SUCCESS(status) && HandleInformation) {
      HandleInformation->HandleAttributes = 0;
      // Reports the mapped requested access (0 for kernel mode) as granted, not anything the
      // resolver computed.
      HandleInformation->GrantedAccess = desired;
    }
    return status;
  }
  // A client may not name the kernel's own handles.
  if (AccessMode != KernelMode) return STATUS_INVALID_HANDLE;
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.handles.find(reinterpret_cast<uint64_t>(Handle));
  if (it == t.handles.end()) return STATUS_INVALID_HANDLE;
  // at() cannot miss here: each handle holds a reference, so its body is still in live.
  ObjectHeader* h = t.live.at(it->second.body);
  // The mismatch returns before the reference is taken, so the count is unchanged.
  if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  h->refs.fetch_add(1);
  *Object = it->second.body;
  if (HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = it->second.granted;
  }
  return STATUS_SUCCESS;
}

// Removes the entry under the lock, then drops the handle's reference outside it; that drop may
// destroy the object. Any value not in the kernel table, user handles included, yields
// STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
  PVOID body;
  {
    ObjectTable& t = Table();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.handles.find(reinterpret_cast<uint64_t>(Handle));
    if (it == t.handles.end()) return STATUS_INVALID_HANDLE;
    body = it->second.body;
    t.handles.erase(it);
  }
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

namespace ryx::kernel::detail {

// Granted access of a kernel handle (for the file calls' access checks).
bool HandleAccess(HANDLE handle, ACCESS_MASK* granted) {
  // *granted is left untouched when false is returned.
  ObjectTable& t = Table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.handles.find(reinterpret_cast<uint64_t>(handle));
  if (it == t.handles.end()) return false;
  *granted = it->second.granted;
  return true;
}

}  // namespace ryx::kernel::detail
