/*
 * Supplies the buffer, handle and descriptor read and write procedures a module receives, backed
 * by registries owned by one HostSuites. The procedures are static functions with no context
 * argument, so each one finds its suites through g_active. The constructor sets g_active and the
 * destructor puts the previous value back. Each buffer, handle, reader and writer ID is the
 * address of its heap record; an unknown ID counts as misuse and fails softly. Descriptors cross
 * the module boundary as serialized bytes in handles. The fail_buffers_after_ and
 * fail_writers_after_ counters make allocations fail once a set count is reached.
 */
#include "ryx/imagehost/suites.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imagehost {
namespace {

// Set and restored only by the HostSuites constructor and destructor. It is null when no suites
// exist, which is why every procedure checks S().
HostSuites* g_active = nullptr;

// Largest block a module may ask for; anything above fails like an exhausted heap.
constexpr int32_t kMaxBlock = 256 << 20;

}  // namespace

// The procedures: each finds the active suites and checks what the module hands it.
struct HostSuites::Impl {
  static HostSuites* S() { return g_active; }

  template <class Map, class Key>
  static auto* Find(Map& map, Key key) {
    auto it = map.find(key);
    if (it == map.end()) {
      ++S()->misuse_;
      return static_cast<decltype(it->second.get())>(nullptr);
    }
    return it->second.get();
  }

  // ---- buffers
  static HostError AllocateBuffer(int32_t size, BufferID* buffer) {
    // With no suites or nowhere to store the ID, the call fails as out of memory. Otherwise
    // *buffer is nulled first, so any later failure leaves no stale ID.
    if (!S() || !buffer) return kOutOfMemory;
    *buffer = nullptr;
    HostSuites& s = *S();
    if (size < 0 || size > kMaxBlock) return kOutOfMemory;
    // Failure injection: with fail_buffers_after_ set to 2, the first two allocations succeed and
    // every later one fails. A negative value turns it off.
    if (s.fail_buffers_after_ >= 0 && s.buffer_allocations_ >= static_cast<size_t>(s.fail_buffers_after_)) {
      return kOutOfMemory;
    }
    auto data = std::make_unique<BufferData>();
    data->bytes.assign(static_cast<size_t>(std::max(size, 1)), 0xCD);  // not zeroed, like a heap
    // The record's address serves as the ID and stays unique while the record sits in buffers_.
    auto id = reinterpret_cast<BufferID>(data.get());
    s.buffers_.emplace(id, std::move(data));
    ++s.buffer_allocations_;
    *buffer = id;
    return kNoError;
  }
  static void* LockBuffer(BufferID buffer, uint8_t) {
    // The lock mode is ignored and buffer locks are not counted. The pointer stays valid until
    // FreeBuffer erases the record.
    if (!S()) return nullptr;
    BufferData* b = Find(S()->buffers_, buffer);
    return b ? b->bytes.data() : nullptr;
  }
  static void UnlockBuffer(BufferID buffer) {
    // Unlocking only checks the ID, so an unknown buffer still counts as misuse.
    if (S()) Find(S()->buffers_, buffer);
  }
  static void FreeBuffer(BufferID buffer) {
    if (!S()) return;
    if (Find(S()->buffers_, buffer)) S()->buffers_.erase(buffer);
  }
  // Always reports the largest allowed block, whatever has already been allocated.
  static int32_t BufferSpace() { return kMaxBlock; }

  // ---- handles
  static Handle NewHandle(int32_t size) {
    if (!S() || size < 0 || size > kMaxBlock) return nullptr;
    // Handle contents start zeroed, unlike buffers.
    return S()->NewHandle(std::vector<uint8_t>(static_cast<size_t>(size), 0));
  }
  static void DisposeHandle(Handle handle) {
    if (!S()) return;
    // Find rejects IDs that were already disposed, so disposing twice counts as misuse.
    if (Find(S()->handles_, handle)) S()->DisposeHandle(handle);
  }
  static int32_t GetHandleSize(Handle handle) {
    HandleData* h = S() ? Find(S()->handles_, handle) : nullptr;
    return h ? static_cast<int32_t>(h->size) : 0;
  }
  static HostError SetHandleSize(Handle handle, int32_t size) {
    HandleData* h = S() ? Find(S()->handles_, handle) : nullptr;
    if (!h) return kNullHandle;
    if (size < 0 || size > kMaxBlock) return kOutOfMemory;
    if (h->locks > 0) return kOutOfMemory;  // a locked block cannot move
    // The backing store keeps at least one byte while size holds the logical length, and growth
    // fills with zeros. Example: resizing to 0 leaves one backing byte and a size of 0.
    h->bytes.resize(static_cast<size_t>(std::max(size, 1)), 0);
    h->size = static_cast<size_t>(size);
    return kNoError;
  }
  static void* LockHandle(Handle handle, uint8_t) {
    HandleData* h = S() ? Find(S()->handles_, handle) : nullptr;
    if (!h) return nullptr;
    // Locks nest: each LockHandle needs its own UnlockHandle before SetHandleSize can work again.
    ++h->locks;
    return h->bytes.data();
  }
  static void UnlockHandle(Handle handle) {
    HandleData* h = S() ? Find(S()->handles_, handle) : nullptr;
    // Extra unlocks are ignored, so the count never goes below zero.
    if (h && h->locks > 0) --h->locks;
  }
  static void RecoverSpace(int32_t) {}

  // ---- descriptor readers
  static ReadToken OpenReader(Handle descriptor, const DescriptorKey* keys) {
    if (!S()) return nullptr;
    auto r = std::make_unique<ReaderData>();
    // A null descriptor opens a reader over no items. A handle that is unknown or does not parse
    // makes the open fail with a null token.
    if (descriptor && !S()->HandleDescriptor(descriptor, &r->descriptor)) {
      ++S()->misuse_;
      return nullptr;
    }
    // keys is a zero-terminated list of keys the module expects, taken up to 256 entries.
    // CloseReader checks it against the keys actually reached.
    for (size_t i = 0; keys && keys[i] != 0 && i < 256; ++i) r->expected.push_back(keys[i]);
    auto token = reinterpret_cast<ReadToken>(r.get());
    S()->readers_.emplace(token, std::move(r));
    return token;
  }
  static HostError CloseReader(ReadToken token) {
    ReaderData* r = S() ? Find(S()->readers_, token) : nullptr;
    if (!r) return kBadParameter;
    HostError result = kNoError;
    for (DescriptorKey k : r->expected) {
      // Any expected key that was neither returned by GetKey nor consumed by a getter gives
      // kParameterMissing. The reader is erased either way.
      if (!r->seen.count(k)) result = kParameterMissing;
    }
    S()->readers_.erase(token);
    return result;
  }
  static uint8_t GetKey(ReadToken token, DescriptorKey* key, DescriptorType* type, int32_t* flags) {
    ReaderData* r = S() ? Find(S()->readers_, token) : nullptr;
    if (!r || r->next >= r->descriptor.items.size()) return 0;
    // Marks the item pending, so the next getter reads this item instead of advancing. flags is
    // always 0.
    const DescriptorItem& it = r->descriptor.items[r->next++];
    r->pending = true;
    r->seen.insert(it.key);
    if (key) *key = it.key;
    if (type) *type = it.type;
    if (flags) *flags = 0;
    return 1;
  }
  // The item a getter reads: the one getKeyProc moved to, else the next one.
  static const DescriptorItem* Take(ReadToken token, DescriptorType type, HostError* error) {
    ReaderData* r = S() ? Find(S()->readers_, token) : nullptr;
    if (!r) {
      *error = kBadParameter;
      return nullptr;
    }
    // With no pending GetKey, the getter consumes the next item itself. Example: items A (integer)
    // and B (float). GetKey returns A and GetInteger reads A; a following GetFloat without GetKey
    // advances to B and reads it.
    if (!r->pending) {
      if (r->next >= r->descriptor.items.size()) {
        *error = kParameterMissing;
        return nullptr;
      }
      r->seen.insert(r->descriptor.items[r->next].key);
      ++r->next;
    }
    r->pending = false;
    const DescriptorItem& it = r->descriptor.items[r->next - 1];
    // The item is consumed even when the type does not match, so a retry with the right getter
    // reads the following item.
    if (it.type != type) {
      *error = kWrongType;
      return nullptr;
    }
    *error = kNoError;
    return &it;
  }
  template <class F>
  static HostError Get(ReadToken token, DescriptorType type, F&& read) {
    HostError e;
    // read runs only when Take found an item of the requested type, so the outputs are left
    // untouched on any error.
    if (const DescriptorItem* it = Take(token, type, &e)) read(*it);
    return e;
  }
  // Each call registers a new handle, which stays in handles_ until it is disposed.
  static Handle BytesHandle(const std::string& s) { return S()->NewHandle(std::vector<uint8_t>(s.begin(), s.end())); }

  static HostError GetInteger(ReadToken t, int32_t* v) {
    return Get(t, kTypeInteger, [&](const DescriptorItem& i) { if (v) *v = i.integer; });
  }
  static HostError GetFloat(ReadToken t, double* v) {
    return Get(t, kTypeFloat, [&](const DescriptorItem& i) { if (v) *v = i.number; });
  }
  static HostError GetUnitFloat(ReadToken t, DescriptorUnit* u, double* v) {
    return Get(t, kTypeUnitFloat, [&](const DescriptorItem& i) {
      if (u) *u = i.unit;
      if (v) *v = i.number;
    });
  }
  static HostError GetBoolean(ReadToken t, uint8_t* v) {
    return Get(t, kTypeBoolean, [&](const DescriptorItem& i) { if (v) *v = i.boolean ? 1 : 0; });
  }
  static HostError GetText(ReadToken t, Handle* h) {
    return Get(t, kTypeText, [&](const DescriptorItem& i) { if (h) *h = BytesHandle(i.bytes); });
  }
  static HostError GetAlias(ReadToken t, Handle* h) {
    return Get(t, kTypeAlias, [&](const DescriptorItem& i) { if (h) *h = BytesHandle(i.bytes); });
  }
  static HostError GetEnumerated(ReadToken t, DescriptorEnum* v) {
    return Get(t, kTypeEnumerated, [&](const DescriptorItem& i) { if (v) *v = i.value; });
  }
  static HostError GetClass(ReadToken t, DescriptorType* v) {
    return Get(t, kTypeClass, [&](const DescriptorItem& i) { if (v) *v = i.code; });
  }
  static HostError GetReference(ReadToken t, Handle* h) {
    return Get(t, kTypeReference, [&](const DescriptorItem& i) { if (h) *h = BytesHandle(i.bytes); });
  }
  static HostError GetObject(ReadToken t, DescriptorClass* cls, Handle* h) {
    return Get(t, kTypeObject, [&](const DescriptorItem& i) {
      if (cls) *cls = i.code;
      // A missing nested object reads as an empty descriptor.
      if (h) *h = S()->NewDescriptorHandle(i.object ? *i.object : Descriptor{});
    });
  }
  static HostError GetCount(ReadToken t, uint32_t* v) {
    return Get(t, kTypeCount, [&](const DescriptorItem& i) { if (v) *v = i.value; });
  }
  static HostError GetString(ReadToken t, uint8_t* v) {
    return Get(t, kTypeText, [&](const DescriptorItem& i) {
      if (!v) return;
      // Writes a length-prefixed string whose first byte is the length, capped at 255, so v must
      // hold 256 bytes.
      const size_t n = std::min<size_t>(i.bytes.size(), 255);
      v[0] = static_cast<uint8_t>(n);
      std::memcpy(v + 1, i.bytes.data(), n);
    });
  }
  static HostError GetPinnedInteger(ReadToken t, int32_t min, int32_t max, int32_t* v) {
    // std::clamp needs lo <= hi, so a max below min collapses the range to min. Example: min 10
    // with max 5 turns both 3 and 20 into 10.
    return Get(t, kTypeInteger, [&](const DescriptorItem& i) { if (v) *v = std::clamp(i.integer, min, std::max(min, max)); });
  }
  static double Pin(double v, const double* min, const double* max) {
    // A null bound is open. min is applied before max, so with min 5 and max 3 the value 4 becomes
    // 5 and then 3.
    if (min && v < *min) v = *min;
    if (max && v > *max) v = *max;
    return v;
  }
  static HostError GetPinnedFloat(ReadToken t, const double* min, const double* max, double* v) {
    return Get(t, kTypeFloat, [&](const DescriptorItem& i) { if (v) *v = Pin(i.number, min, max); });
  }
  static HostError GetPinnedUnitFloat(ReadToken t, const double* min, const double* max, DescriptorUnit* u, double* v) {
    return Get(t, kTypeUnitFloat, [&](const DescriptorItem& i) {
      if (u) *u = i.unit;
      if (v) *v = Pin(i.number, min, max);
    });
  }

  // ---- descriptor writers
  static WriteToken OpenWriter() {
    if (!S()) return nullptr;
    HostSuites& s = *S();
    // Works like the buffer injection but counts opens, so fail_writers_after_ set to 0 makes
    // every open return a null token.
    if (s.fail_writers_after_ >= 0 && s.writer_opens_ >= static_cast<size_t>(s.fail_writers_after_)) return nullptr;
    ++s.writer_opens_;
    auto w = std::make_unique<WriterData>();
    auto token = reinterpret_cast<WriteToken>(w.get());
    s.writers_.emplace(token, std::move(w));
    return token;
  }
  static HostError CloseWriter(WriteToken token, Handle* descriptor) {
    WriterData* w = S() ? Find(S()->writers_, token) : nullptr;
    if (!w) return kBadParameter;
    // The items written so far are serialized into a new handle. Without an out pointer that
    // handle is disposed at once, and the writer is erased in both cases.
    Handle h = S()->NewDescriptorHandle(w->descriptor);
    S()->writers_.erase(token);
    if (descriptor) {
      *descriptor = h;
    } else {
      S()->DisposeHandle(h);
    }
    return kNoError;
  }
  template <class F>
  static HostError Put(WriteToken token, DescriptorKey key, DescriptorType type, F&& fill) {
    WriterData* w = S() ? Find(S()->writers_, token) : nullptr;
    if (!w) return kBadParameter;
    DescriptorItem it;
    it.key = key;
    it.type = type;
    HostError e = fill(it);
    // The item is appended only when fill succeeds, so a failed put leaves the descriptor as it
    // was.
    if (e == kNoError) w->descriptor.items.push_back(std::move(it));
    return e;
  }
  // Copies only the handle's logical bytes. An unknown handle counts as misuse and gives
  // kNullHandle.
  static HostError HandleString(Handle h, std::string* out) {
    std::vector<uint8_t> bytes;
    if (!S()->HandleBytes(h, &bytes)) {
      ++S()->misuse_;
      return kNullHandle;
    }
    out->assign(bytes.begin(), bytes.end());
    return kNoError;
  }
  static HostError PutInteger(WriteToken t, DescriptorKey k, int32_t v) {
    return Put(t, k, kTypeInteger, [&](DescriptorItem& i) { i.integer = v; return kNoError; });
  }
  static HostError PutFloat(WriteToken t, DescriptorKey k, const double* v) {
    return Put(t, k, kTypeFloat, [&](DescriptorItem& i) {
      if (!v) return kBadParameter;
      i.number = *v;
      return kNoError;
    });
  }
  static HostError PutUnitFloat(WriteToken t, DescriptorKey k, DescriptorUnit u, const double* v) {
    return Put(t, k, kTypeUnitFloat, [&](DescriptorItem& i) {
      if (!v) return kBadParameter;
      i.unit = u;
      i.number = *v;
      return kNoError;
    });
  }
  static HostError PutBoolean(WriteToken t, DescriptorKey k, uint8_t v) {
    return Put(t, k, kTypeBoolean, [&](DescriptorItem& i) { i.boolean = v != 0; return kNoError; });
  }
  static HostError PutText(WriteToken t, DescriptorKey k, Handle h) {
    return Put(t, k, kTypeText, [&](DescriptorItem& i) { return HandleString(h, &i.bytes); });
  }
  static HostError PutAlias(WriteToken t, DescriptorKey k, Handle h) {
    return Put(t, k, kTypeAlias, [&](DescriptorItem& i) { return HandleString(h, &i.bytes); });
  }
  static HostError PutEnumerated(WriteToken t, DescriptorKey k, DescriptorType type, DescriptorEnum v) {
    return Put(t, k, kTypeEnumerated, [&](DescriptorItem& i) {
      // The enumeration type is stored in code, the same field PutClass uses.
      i.code = type;
      i.value = v;
      return kNoError;
    });
  }
  static HostError PutClass(WriteToken t, DescriptorKey k, DescriptorType type) {
    return Put(t, k, kTypeClass, [&](DescriptorItem& i) { i.code = type; return kNoError; });
  }
  static HostError PutReference(WriteToken t, DescriptorKey k, Handle h) {
    return Put(t, k, kTypeReference, [&](DescriptorItem& i) { return HandleString(h, &i.bytes); });
  }
  static HostError PutObject(WriteToken t, DescriptorKey k, DescriptorClass cls, Handle h) {
    return Put(t, k, kTypeObject, [&](DescriptorItem& i) {
      i.code = cls;
      i.object = std::make_shared<Descriptor>();
      // The nested descriptor is parsed now and stored by value, so the module's handle is not
      // referenced afterwards.
      if (!S()->HandleDescriptor(h, i.object.get())) {
        ++S()->misuse_;
        return kNullHandle;
      }
      return kNoError;
    });
  }
  static HostError PutCount(WriteToken t, DescriptorKey k, uint32_t v) {
    return Put(t, k, kTypeCount, [&](DescriptorItem& i) { i.value = v; return kNoError; });
  }
  static HostError PutString(WriteToken t, DescriptorKey k, const uint8_t* v) {
    return Put(t, k, kTypeText, [&](DescriptorItem& i) {
      if (!v) return kBadParameter;
      // v[0] is the length, so at most 255 bytes are taken.
      i.bytes.assign(reinterpret_cast<const char*>(v + 1), v[0]);
      return kNoError;
    });
  }
};

// Remembers the active suites and then takes their place, so the procedures reach this instance
// from here on.
HostSuites::HostSuites() : previous_(g_active) {
  buffer_procs_.allocateProc = &Impl::AllocateBuffer;
  buffer_procs_.lockProc = &Impl::LockBuffer;
  buffer_procs_.unlockProc = &Impl::UnlockBuffer;
  buffer_procs_.freeProc = &Impl::FreeBuffer;
  buffer_procs_.spaceProc = &Impl::BufferSpace;

  handle_procs_.newProc = &Impl::NewHandle;
  handle_procs_.disposeProc = &Impl::DisposeHandle;
  handle_procs_.getSizeProc = &Impl::GetHandleSize;
  handle_procs_.setSizeProc = &Impl::SetHandleSize;
  handle_procs_.lockProc = &Impl::LockHandle;
  handle_procs_.unlockProc = &Impl::UnlockHandle;
  handle_procs_.recoverSpaceProc = &Impl::RecoverSpace;

  read_procs_.openReadDescriptorProc = &Impl::OpenReader;
  read_procs_.closeReadDescriptorProc = &Impl::CloseReader;
  read_procs_.getKeyProc = &Impl::GetKey;
  read_procs_.getIntegerProc = &Impl::GetInteger;
  read_procs_.getFloatProc = &Impl::GetFloat;
  read_procs_.getUnitFloatProc = &Impl::GetUnitFloat;
  read_procs_.getBooleanProc = &Impl::GetBoolean;
  read_procs_.getTextProc = &Impl::GetText;
  read_procs_.getAliasProc = &Impl::GetAlias;
  read_procs_.getEnumeratedProc = &Impl::GetEnumerated;
  read_procs_.getClassProc = &Impl::GetClass;
  read_procs_.getSimpleReferenceProc = &Impl::GetReference;
  read_procs_.getObjectProc = &Impl::GetObject;
  read_procs_.getCountProc = &Impl::GetCount;
  read_procs_.getStringProc = &Impl::GetString;
  read_procs_.getPinnedIntegerProc = &Impl::GetPinnedInteger;
  read_procs_.getPinnedFloatProc = &Impl::GetPinnedFloat;
  read_procs_.getPinnedUnitFloatProc = &Impl::GetPinnedUnitFloat;

  write_procs_.openWriteDescriptorProc = &Impl::OpenWriter;
  write_procs_.closeWriteDescriptorProc = &Impl::CloseWriter;
  write_procs_.putIntegerProc = &Impl::PutInteger;
  write_procs_.putFloatProc = &Impl::PutFloat;
  write_procs_.putUnitFloatProc = &Impl::PutUnitFloat;
  write_procs_.putBooleanProc = &Impl::PutBoolean;
  write_procs_.putTextProc = &Impl::PutText;
  write_procs_.putAliasProc = &Impl::PutAlias;
  write_procs_.putEnumeratedProc = &Impl::PutEnumerated;
  write_procs_.putClassProc = &Impl::PutClass;
  write_procs_.putSimpleReferenceProc = &Impl::PutReference;
  write_procs_.putObjectProc = &Impl::PutObject;
  write_procs_.putCountProc = &Impl::PutCount;
  write_procs_.putStringProc = &Impl::PutString;
  // The scoped variants share the plain class and object writers.
  write_procs_.putScopedClassProc = &Impl::PutClass;
  write_procs_.putScopedObjectProc = &Impl::PutObject;

  g_active = this;
}

HostSuites::~HostSuites() {
  // Restores the previous suites only when this instance is the active one.
  if (g_active == this) g_active = previous_;
}

HostSuites* HostSuites::Active() { return g_active; }

Handle HostSuites::NewHandle(const std::vector<uint8_t>& bytes) {
  auto data = std::make_unique<HandleData>();
  data->bytes = bytes;
  data->size = bytes.size();
  // A one-byte backing store keeps bytes.data() usable for an empty handle while size stays 0.
  if (data->bytes.empty()) data->bytes.push_back(0);
  auto h = reinterpret_cast<Handle>(data.get());
  handles_.emplace(h, std::move(data));
  return h;
}

Handle HostSuites::NewDescriptorHandle(const Descriptor& descriptor) {
  return NewHandle(SerializeDescriptor(descriptor));
}

bool HostSuites::HandleBytes(Handle handle, std::vector<uint8_t>* bytes) const {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return false;
  // Only the first size bytes are copied, never the padding byte of an empty handle. A null bytes
  // pointer just tests whether the handle is live.
  if (bytes) bytes->assign(it->second->bytes.begin(), it->second->bytes.begin() + static_cast<ptrdiff_t>(it->second->size));
  return true;
}

bool HostSuites::HandleDescriptor(Handle handle, Descriptor* descriptor) const {
  auto it = handles_.find(handle);
  // Parses only the logical bytes. The result is false both for unknown handles and for bytes that
  // do not parse.
  return it != handles_.end() && ParseDescriptor(it->second->bytes.data(), it->second->size, descriptor);
}

void HostSuites::DisposeHandle(Handle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  it->second->bytes.clear();
  it->second->bytes.shrink_to_fit();
  // The emptied record is kept in dead_handles_ instead of freed. Its address then cannot be
  // reused for a later handle, so a stale handle never matches a new one.
  dead_handles_.push_back(std::move(it->second));
  handles_.erase(it);
}

}  // namespace imagehost
