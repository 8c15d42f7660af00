/*
 * Implements key opening, creation, deletion and value access on top of Store transactions. Each
 * operation runs inside Store::Run, with true passed for the calls that change keys. Each resolves
 * its handle with ResolveKey, checks the handle's rights and reads or changes rows through Tx.
 * Access works by denial: each key may refuse rights, refusals add up down the path, and a
 * handle's rights are what it asked for, provided none of them is refused. Every change calls
 * Touch on the changed key or its parent to renew its last write time.
 */
#include "ops.h"

#include "names.h"
#include "ryx/registry_store.h"

namespace ryx::registry::detail {
namespace {

// Generic-right and MAXIMUM_ALLOWED bits of a REGSAM, which MapAccess expands into key rights.
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// HKEY_LOCAL_MACHINE\SYSTEM, below which "CurrentControlSet" is "ControlSet001" as on Windows.
bool IsMachineSystem(Tx& tx, int64_t id) {
  // True only for a key named SYSTEM, in any case, directly under the HKEY_LOCAL_MACHINE root.
  auto row = tx.Key(id);
  return row && Fold(row->name) == "SYSTEM" && row->parent == tx.RootId("HKEY_LOCAL_MACHINE");
}

struct Walked {
  int64_t id = 0;
  DWORD denied = 0;  // refused rights inherited along the way, never-refused ones taken out
  bool created = false;
};

// Follows `parts` down from the key `start` (whose handle grants `start_granted`), creating what is missing
// when asked to; `cls` is the class of a newly created last key.
LONG Walk(Tx& tx, int64_t start, REGSAM start_granted, const std::vector<std::string_view>& parts, bool create,
          const char* cls, Walked* out) {
  int depth = 0;
  // Starts from the refusals inherited above start; depth is filled by InheritedDenial and then
  // grows by one per path part, so kMaxDepth holds across the whole path.
  DWORD denied = tx.InheritedDenial(start, &depth) & ~kNeverRefused;
  int64_t cur = start;
  bool created = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view name = parts[i];
    // The alias applies only to the part directly below HKEY_LOCAL_MACHINE\SYSTEM; elsewhere
    // "CurrentControlSet" is an ordinary name.
    if (Fold(name) == "CURRENTCONTROLSET" && IsMachineSystem(tx, cur)) name = "ControlSet001";
    if (auto child = tx.Child(cur, name)) {
      cur = child->id;
      denied |= child->denied & ~kNeverRefused;
    } else {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // The first key created under start needs the start handle's own KEY_CREATE_SUB_KEY. Deeper
      // down, the rights are all rights minus the refusals gathered so far; keys created in this
      // walk add no refusals.
      REGSAM rights_here = cur == start ? start_granted : KEY_ALL_ACCESS & ~denied;
      if (!(rights_here & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      if (depth + 1 > kMaxDepth) return ERROR_INVALID_PARAMETER;
      const bool last = i + 1 == parts.size();
      // Only the last part gets the class; intermediate parents are created with an empty one.
      int64_t id = tx.AddChild(cur, name, last && cls ? cls : "", FileTimeNow());
      tx.Touch(cur);
      cur = id;
      created = true;
    }
    ++depth;
  }
  *out = {cur, denied, created};
  return ERROR_SUCCESS;
}

}  // namespace

// Keeps the specific bits and replaces each generic bit with its key rights. For example,
// kGenericRead|KEY_SET_VALUE gives KEY_READ|KEY_SET_VALUE. MAXIMUM_ALLOWED adds every right not in
// denied, so it alone can never be refused.
REGSAM MapAccess(REGSAM desired, DWORD denied) {
  REGSAM a = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (desired & kGenericRead) a |= KEY_READ;
  if (desired & kGenericWrite) a |= KEY_WRITE;
  if (desired & kGenericExecute) a |= KEY_EXECUTE;
  if (desired & kGenericAll) a |= KEY_ALL_ACCESS;
  if (desired & kMaximumAllowed) a |= KEY_ALL_ACCESS & ~denied;
  return a;
}

LONG ResolveKey(Store& store, Tx& tx, HKEY key, int64_t* id, REGSAM* granted) {
  // A predefined root has no stored handle; its rights are all rights minus what the root
  // inherits, with the never-refused bits kept.
  if (const char* root = RootName(key)) {
    *id = tx.RootId(root);
    *granted = KEY_ALL_ACCESS & ~(tx.InheritedDenial(*id, nullptr) & ~kNeverRefused);
    return ERROR_SUCCESS;
  }
  const OpenHandle* h = store.FindHandle(key);
  if (!h) return ERROR_INVALID_HANDLE;
  // The handle outlives its key, so a key deleted after opening is reported as ERROR_KEY_DELETED,
  // not as a bad handle.
  if (!tx.Key(h->key)) return ERROR_KEY_DELETED;
  *id = h->key;
  *granted = h->granted;
  return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY key, const char* sub_key, REGSAM desired, bool create, const char* cls, HKEY* result,
                  DWORD* disposition) {
  std::vector<std::string_view> parts;
  if (LONG e = SplitKeyPath(sub_key ? sub_key : "", &parts); e != ERROR_SUCCESS) return e;
  Store& store = Store::Get();
  Walked walked;
  REGSAM granted = 0;
  LONG r = store.Run(create, [&](Tx& tx) -> LONG {
    int64_t start;
    REGSAM start_granted;
    if (LONG e = ResolveKey(store, tx, key, &start, &start_granted); e != ERROR_SUCCESS) return e;
    if (LONG e = Walk(tx, start, start_granted, parts, create, cls, &walked); e != ERROR_SUCCESS) return e;
    granted = MapAccess(desired, walked.denied);
    // Any asked-for right that the path refuses fails the whole open. With KEY_SET_VALUE refused,
    // KEY_READ succeeds but KEY_ALL_ACCESS gets ERROR_ACCESS_DENIED.
    return (granted & walked.denied) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  *result = store.AddHandle(walked.id, granted);
  if (disposition) *disposition = walked.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG QueryRaw(HKEY key, std::string_view name, DWORD* type, std::vector<BYTE>* data) {
  Store& store = Store::Get();
  return store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    auto v = tx.Value(id, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (data) *data = std::move(v->data);
    return ERROR_SUCCESS;
  });
}

LONG SetRaw(HKEY key, std::string_view name, DWORD type, const void* data, size_t size) {
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  return store.Run(true, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    tx.PutValue(id, name, type, data, size);
    tx.Touch(id);
    return ERROR_SUCCESS;
  });
}

LONG DeleteValueRaw(HKEY key, std::string_view name) {
  Store& store = Store::Get();
  return store.Run(true, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!tx.RemoveValue(id, name)) return ERROR_FILE_NOT_FOUND;
    tx.Touch(id);
    return ERROR_SUCCESS;
  });
}

LONG DeleteKeyRaw(HKEY key, std::string_view sub_key) {
  std::vector<std::string_view> parts;
  if (LONG e = SplitKeyPath(sub_key, &parts); e != ERROR_SUCCESS) return e;
  Store& store = Store::Get();
  return store.Run(true, [&](Tx& tx) -> LONG {
    int64_t start;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &start, &granted); e != ERROR_SUCCESS) return e;
    Walked target;
    if (LONG e = Walk(tx, start, granted, parts, false, nullptr, &target); e != ERROR_SUCCESS) return e;
    // Deleting through the handle itself needs the handle's right; a named sub-key is opened afresh.
    const REGSAM rights = parts.empty() ? granted : KEY_ALL_ACCESS & ~target.denied;
    if (!(rights & KEY_DELETE)) return ERROR_ACCESS_DENIED;
    auto row = tx.Key(target.id);
    // A row with no parent is a root, and roots cannot be deleted.
    if (!row || row->parent == 0) return ERROR_ACCESS_DENIED;
    if (tx.SubkeyCount(target.id) > 0) return ERROR_KEY_HAS_CHILDREN;
    tx.RemoveLeaf(target.id);
    // row was read before RemoveLeaf, so the parent id is still known when the parent's last write
    // time is renewed.
    tx.Touch(row->parent);
    return ERROR_SUCCESS;
  });
}

}  // namespace ryx::registry::detail

namespace ryx::registry {

using namespace detail;

LONG SetKeyAccessDenied(HKEY key, const char* sub_key, REGSAM denied) {
  std::vector<std::string_view> parts;
  if (LONG e = SplitKeyPath(sub_key ? sub_key : "", &parts); e != ERROR_SUCCESS) return e;
  Store& store = Store::Get();
  return store.Run(true, [&](Tx& tx) -> LONG {
    int64_t start;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &start, &granted); e != ERROR_SUCCESS) return e;
    Walked target;
    if (LONG e = Walk(tx, start, granted, parts, false, nullptr, &target); e != ERROR_SUCCESS) return e;
    // Generic bits in denied are expanded first, so MAXIMUM_ALLOWED refuses every right; the
    // never-refused bits are dropped, so READ_CONTROL and SYNCHRONIZE always stay granted.
    tx.SetDenied(target.id, MapAccess(denied, 0) & ~kNeverRefused);
    return ERROR_SUCCESS;
  });
}

}  // namespace ryx::registry
