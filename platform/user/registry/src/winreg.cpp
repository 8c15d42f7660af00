// The Win32 registry calls: argument and buffer rules over the key operations of ops.cpp.
#include "ryx/winreg.h"

#include <algorithm>
#include <cstring>

#include "hive.h"
#include "names.h"
#include "ops.h"
#include "ryx/registry_store.h"

using namespace ryx::registry::detail;

namespace {

// The access mask that the short forms RegOpenKeyA and RegCreateKeyA request.
constexpr REGSAM kMaximumAllowed = 0x02000000;

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// String data comes back terminated even when it was stored without its terminator, so a caller that
// sizes its buffer from the first call always gets a terminated string.
void Present(DWORD type, std::vector<BYTE>* data) {
  if (!IsStringType(type)) return;
  // One zero byte is added when the data is empty or does not end in zero.
  if (data->empty() || data->back() != 0) data->push_back(0);
  // A multi-string also needs two trailing zeros: "a\0" becomes "a\0\0" and empty data becomes
  // "\0\0". Non-string types are returned untouched.
  if (type == REG_MULTI_SZ && (data->size() < 2 || (*data)[data->size() - 2] != 0)) data->push_back(0);
}

// The data half of RegQueryValueEx and RegEnumValue: a null buffer asks for the size only.
LONG CopyData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size) {
  // With no size pointer, a buffer is an error and no buffer is a plain success.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const auto need = static_cast<DWORD>(bytes.size());
  // A short buffer is left untouched, and *size gets the needed count: 6 bytes with *size 4 sets
  // *size to 6 and returns ERROR_MORE_DATA. With a null buffer, *size is set the same way and the
  // call succeeds.
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data && need) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

// A name into a character buffer with its terminator; the count comes back without the terminator.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD chars) {
  // The buffer needs room for the terminator, so "abc" needs *chars of at least 4. On
  // ERROR_MORE_DATA, *chars is left unchanged, unlike CopyData, and chars must not be null.
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// A null value name becomes the empty name.
std::string_view ValueName(LPCSTR name) { return name ? std::string_view(name) : std::string_view(); }

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return OpenOrCreate(key, sub_key, desired, false, nullptr, result, nullptr);
}

LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  // The short form hands the same handle back for an empty path.
  if (!sub_key || !*sub_key) {
    *result = key;
    return ERROR_SUCCESS;
  }
  // A non-empty path goes through the Ex form with the short forms' access mask.
  return RegOpenKeyExA(key, sub_key, 0, kMaximumAllowed, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD /*reserved*/, LPSTR class_name, DWORD /*options*/,
                     REGSAM desired, const LPSECURITY_ATTRIBUTES /*security*/, PHKEY result, LPDWORD disposition) {
  // Unlike RegCreateKeyA, a null path is an error here, not a request for the same handle.
  if (!result || !sub_key) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return OpenOrCreate(key, sub_key, desired, true, class_name, result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  if (!sub_key || !*sub_key) {
    *result = key;
    return ERROR_SUCCESS;
  }
  return RegCreateKeyExA(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, kMaximumAllowed, nullptr, result,
                         nullptr);
}

LONG RegCloseKey(HKEY key) { return Store::Get().CloseHandle(key); }

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  // Null data with a zero size stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  return SetRaw(key, ValueName(value_name), type, data, size);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  DWORD stored_type = 0;
  std::vector<BYTE> bytes;
  if (LONG e = QueryRaw(key, ValueName(value_name), &stored_type, &bytes); e != ERROR_SUCCESS) return e;
  // Terminators are added before sizing, so the reported size includes them.
  Present(stored_type, &bytes);
  // The type is written even when the buffer then turns out too small.
  if (type) *type = stored_type;
  return CopyData(bytes, data, size);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD /*reserved*/, LPSTR class_name,
                   LPDWORD class_chars, PFILETIME last_write_time) {
  if (!name || !name_chars || (class_name && !class_chars)) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  KeyRow row;
  LONG r = store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    auto sub = tx.SubkeyAt(id, index);
    if (!sub) return ERROR_NO_MORE_ITEMS;
    row = std::move(*sub);
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  // Names are copied after Run returns, so the store lock is not held while caller buffers are
  // written. A short name buffer fails before the class and time are touched.
  if (LONG e = CopyName(row.name, name, name_chars); e != ERROR_SUCCESS) return e;
  if (class_name) {
    if (LONG e = CopyName(row.cls, class_name, class_chars); e != ERROR_SUCCESS) return e;
  } else if (class_chars) {
    *class_chars = static_cast<DWORD>(row.cls.size());
  }
  PutFileTime(last_write_time, row.written);
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_chars, LPDWORD /*reserved*/,
                   LPDWORD type, LPBYTE data, LPDWORD size) {
  if (!value_name || !value_name_chars || (data && !size)) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  ValueRow value;
  LONG r = store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    auto v = tx.ValueAt(id, index);
    if (!v) return ERROR_NO_MORE_ITEMS;
    value = std::move(*v);
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  if (LONG e = CopyName(value.name, value_name, value_name_chars); e != ERROR_SUCCESS) return e;
  // Applied after the name copy, so a short name buffer fails before the data size is known.
  Present(value.type, &value.data);
  if (type) *type = value.type;
  return CopyData(value.data, data, size);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  LONG r = DeleteKeyRaw(key, sub_key);
  // Windows refuses to delete a key with sub-keys as an access failure.
  return r == ERROR_KEY_HAS_CHILDREN ? ERROR_ACCESS_DENIED : r;
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) { return DeleteValueRaw(key, ValueName(value_name)); }

LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_chars, LPDWORD /*reserved*/, LPDWORD sub_keys,
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values, LPDWORD max_value_name_len,
                      LPDWORD max_value_len, LPDWORD security_descriptor_size, PFILETIME last_write_time) {
  if (class_name && !class_chars) return ERROR_INVALID_PARAMETER;
  Store& store = Store::Get();
  KeyRow self;
  size_t n_sub = 0, n_val = 0, max_sub = 0, max_cls = 0, max_vname = 0, max_vdata = 0;
  LONG r = store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    if (!(granted & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    self = *tx.Key(id);
    for (const KeyRow& s : tx.Subkeys(id)) {
      ++n_sub;
      max_sub = std::max(max_sub, s.name.size());
      max_cls = std::max(max_cls, s.cls.size());
    }
    for (ValueRow& v : tx.Values(id)) {
      ++n_val;
      max_vname = std::max(max_vname, v.name.size());
      // Sizes are measured after Present, so the maximum matches what RegQueryValueExA reports for
      // the same value.
      Present(v.type, &v.data);
      max_vdata = std::max(max_vdata, v.data.size());
    }
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  if (class_name) {
    // A short class buffer fails here, before any of the counts below are filled in.
    if (*class_chars <= self.cls.size()) {
      *class_chars = static_cast<DWORD>(self.cls.size());
      return ERROR_MORE_DATA;
    }
    // Its result is ignored because the length has just been checked.
    CopyName(self.cls, class_name, class_chars);
  } else if (class_chars) {
    *class_chars = static_cast<DWORD>(self.cls.size());
  }
  auto put = [](LPDWORD out, size_t v) {
    if (out) *out = static_cast<DWORD>(v);
  };
  put(sub_keys, n_sub);
  put(max_sub_key_len, max_sub);
  put(max_class_len, max_cls);
  put(values, n_val);
  put(max_value_name_len, max_vname);
  put(max_value_len, max_vdata);
  put(security_descriptor_size, 0);
  PutFileTime(last_write_time, self.written);
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
  Store& store = Store::Get();
  LONG r = store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    return ResolveKey(store, tx, key, &id, &granted);
  });
  // Checkpoint takes the store mutex itself, so it must run after Run has released it; the read
  // transaction serves only to check that the handle resolves.
  return r == ERROR_SUCCESS ? store.Checkpoint() : r;
}

LONG RegSaveKeyA(HKEY key, LPCSTR file, const LPSECURITY_ATTRIBUTES /*security*/) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  if (!ryx::registry::IsPrivilegeEnabled(SE_BACKUP_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  Store& store = Store::Get();
  HiveKey tree;
  // The backup privilege reads past key rights, as on Windows.
  LONG r = store.Run(false, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    tree = tx.ReadTree(id);
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  // The file is written after the transaction has ended, from the copied tree.
  return WriteHiveFile(file, tree);
}

LONG RegRestoreKeyA(HKEY key, LPCSTR file, DWORD /*flags*/) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  if (!ryx::registry::IsPrivilegeEnabled(SE_RESTORE_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  HiveKey tree;
  // The file is parsed before any transaction, so a bad file never takes the write lock.
  if (LONG e = ReadHiveFile(file, &tree); e != ERROR_SUCCESS) return e;
  Store& store = Store::Get();
  // The whole replacement runs in one write transaction, so a failure partway through rolls back
  // every deletion and insert.
  return store.Run(true, [&](Tx& tx) -> LONG {
    int64_t id;
    REGSAM granted;
    if (LONG e = ResolveKey(store, tx, key, &id, &granted); e != ERROR_SUCCESS) return e;
    tx.ReplaceTree(id, tree);
    return ERROR_SUCCESS;
  });
}
