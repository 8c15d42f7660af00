/*
 * Keeps one SQLite-backed registry store per process: a connection opened on first need, a map of
 * open key handles, and the text of the last failure. Tx holds a connection and runs single-row
 * and subtree queries on the keys and vals tables. It matches names through Fold, orders sub-keys
 * by their folded name and orders values by row id. Store::Run takes the mutex, calls EnsureOpen
 * and hands a Tx to the body inside a transaction; Failed turns a thrown SqlError into a Win32
 * code and records its message through Note. Fork handlers hold the mutex across a fork and close
 * the connection, and the free functions at the end expose path selection, reporting and error
 * text.
 */
#include "store.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "names.h"
#include "ryx/registry_store.h"

namespace ryx::registry::detail {
namespace {

// mkdir -p for the default database folder.
void MakeFolders(const std::string& file) {
  // The search starts at index 1 so a leading '/' gives no empty directory name. Only prefixes
  // that end at a slash are created, so the file's own name is never made a folder:
  // /home/u/.local/share/ryx/registry.sqlite3 creates /home through /home/u/.local/share/ryx. The
  // loop stops quietly at the first failure other than EEXIST.
  for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    std::string dir = file.substr(0, pos);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// A connection opened before a fork belongs to the parent; the child must neither use nor close it.
std::vector<std::unique_ptr<Connection>>& Abandoned() {
  // Allocated and never freed, so a connection moved here is never destroyed in this process, even
  // by static destructors.
  static auto* v = new std::vector<std::unique_ptr<Connection>>();
  return *v;
}

}  // namespace

// ---- Tx

int64_t Tx::RootId(const char* root_name) {
  // root_name is compared with the fold column as given, without Fold, so it must already be in
  // folded form. A missing root is thrown as SQLITE_CORRUPT, which Run passes to Failed like any
  // damaged database.
  Stmt s(c_, "SELECT id FROM keys WHERE parent = 0 AND fold = ?1");
  s.Bind(1, root_name);
  if (!s.Step()) throw SqlError{SQLITE_CORRUPT, std::string("root key missing: ") + root_name};
  return s.Int(0);
}

std::optional<KeyRow> Tx::Key(int64_t id) {
  Stmt s(c_, "SELECT parent, name, class, written, denied FROM keys WHERE id = ?1");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return KeyRow{id, s.Int(0), s.Text(1), s.Text(2), s.Int(3), static_cast<DWORD>(s.Int(4))};
}

// Matching on the folded form finds the row whatever the caller's spelling; the row keeps the name
// it was created with.
std::optional<KeyRow> Tx::Child(int64_t parent, std::string_view name) {
  Stmt s(c_, "SELECT id, name, class, written, denied FROM keys WHERE parent = ?1 AND fold = ?2");
  s.Bind(1, parent).Bind(2, Fold(name));
  if (!s.Step()) return std::nullopt;
  return KeyRow{s.Int(0), parent, s.Text(1), s.Text(2), s.Int(3), static_cast<DWORD>(s.Int(4))};
}

// Both the name as given and its folded form are stored; the returned id is the rowid of this
// insert.
int64_t Tx::AddChild(int64_t parent, std::string_view name, std::string_view cls, int64_t written) {
  Stmt s(c_, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
  s.Bind(1, parent).Bind(2, name).Bind(3, Fold(name)).Bind(4, cls).Bind(5, written).Run();
  return sqlite3_last_insert_rowid(c_.Raw());
}

void Tx::Touch(int64_t id) {
  Stmt s(c_, "UPDATE keys SET written = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, FileTimeNow()).Run();
}

// A single prepared statement is rebound and Reset for each ancestor. levels starts at -1 so the
// key itself counts nothing: for key A under root R (parent 0), the reads of A and R leave levels
// at 1. An id with no row leaves it at -1, which the clamp turns into 0.
DWORD Tx::InheritedDenial(int64_t id, int* depth) {
  DWORD denied = 0;
  int levels = -1;
  Stmt s(c_, "SELECT parent, denied FROM keys WHERE id = ?1");
  while (id != 0) {
    s.Bind(1, id);
    if (!s.Step()) break;
    id = s.Int(0);
    denied |= static_cast<DWORD>(s.Int(1));
    s.Reset();
    ++levels;
  }
  if (depth) *depth = levels < 0 ? 0 : levels;
  return denied;
}

void Tx::SetDenied(int64_t id, DWORD denied) {
  Stmt s(c_, "UPDATE keys SET denied = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, denied).Run();
}

int64_t Tx::SubkeyCount(int64_t id) {
  Stmt s(c_, "SELECT count(*) FROM keys WHERE parent = ?1");
  s.Bind(1, id);
  return s.Step() ? s.Int(0) : 0;
}

// Each call reruns the sorted query and skips index rows, so enumerating n sub-keys costs n
// queries. A key added or removed between calls shifts every later index. An index past the end
// gives nullopt.
std::optional<KeyRow> Tx::SubkeyAt(int64_t id, int64_t index) {
  Stmt s(c_,
         "SELECT id, name, class, written, denied FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  s.Bind(1, id).Bind(2, index);
  if (!s.Step()) return std::nullopt;
  return KeyRow{s.Int(0), id, s.Text(1), s.Text(2), s.Int(3), static_cast<DWORD>(s.Int(4))};
}

// Uses the same order as SubkeyAt, so element i here is the row SubkeyAt(id, i) returns.
std::vector<KeyRow> Tx::Subkeys(int64_t id) {
  std::vector<KeyRow> rows;
  Stmt s(c_, "SELECT id, name, class, written, denied FROM keys WHERE parent = ?1 ORDER BY fold");
  s.Bind(1, id);
  while (s.Step()) rows.push_back({s.Int(0), id, s.Text(1), s.Text(2), s.Int(3), static_cast<DWORD>(s.Int(4))});
  return rows;
}

// Nothing here checks for sub-keys; rows whose parent is this id would be left behind, so callers
// must ensure there are none.
void Tx::RemoveLeaf(int64_t id) {
  Stmt v(c_, "DELETE FROM vals WHERE key = ?1");
  v.Bind(1, id).Run();
  Stmt k(c_, "DELETE FROM keys WHERE id = ?1");
  k.Bind(1, id).Run();
}

// Lookup is by folded name, as with keys.
std::optional<ValueRow> Tx::Value(int64_t key, std::string_view name) {
  Stmt s(c_, "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
  s.Bind(1, key).Bind(2, Fold(name));
  if (!s.Step()) return std::nullopt;
  return ValueRow{s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
}

// An index past the last value gives nullopt.
std::optional<ValueRow> Tx::ValueAt(int64_t key, int64_t index) {
  Stmt s(c_, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  s.Bind(1, key).Bind(2, index);
  if (!s.Step()) return std::nullopt;
  return ValueRow{s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
}

std::vector<ValueRow> Tx::Values(int64_t key) {
  std::vector<ValueRow> rows;
  Stmt s(c_, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id");
  s.Bind(1, key);
  while (s.Step()) rows.push_back({s.Text(0), static_cast<DWORD>(s.Int(1)), s.Blob(2)});
  return rows;
}

// The conflict target (key, fold) sends a write under a differently cased name to the existing
// row, and DO UPDATE changes only type and data, leaving that row's name and id alone.
void Tx::PutValue(int64_t key, std::string_view name, DWORD type, const void* data, size_t size) {
  Stmt s(c_,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.Bind(1, key).Bind(2, name).Bind(3, Fold(name)).Bind(4, type).BindBlob(5, data, size).Run();
}

bool Tx::RemoveValue(int64_t key, std::string_view name) {
  Stmt s(c_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  s.Bind(1, key).Bind(2, Fold(name)).Run();
  // sqlite3_changes counts the rows this DELETE removed, so false means no value matched the
  // folded name.
  return sqlite3_changes(c_.Raw()) > 0;
}

// Recurses once per level of the subtree. A missing key leaves name, class and time empty but
// still reads values and sub-keys stored under that id.
HiveKey Tx::ReadTree(int64_t id) {
  HiveKey tree;
  if (auto row = Key(id)) {
    tree.name = row->name;
    tree.cls = row->cls;
    tree.written = row->written;
  }
  for (ValueRow& v : Values(id)) tree.values.push_back({std::move(v.name), v.type, std::move(v.data)});
  for (const KeyRow& sub : Subkeys(id)) tree.subkeys.push_back(ReadTree(sub.id));
  return tree;
}

void Tx::ReplaceTree(int64_t id, const HiveKey& tree) {
  // This recursion is seeded with the key itself, so the values of the key and of every descendant
  // go. It must run before the keys are deleted, because it finds descendants by joining through
  // their rows.
  Stmt v(c_,
         "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
         "DELETE FROM vals WHERE key IN sub");
  v.Bind(1, id).Run();
  // This one is seeded with the children only, so the key's own row survives with its id, parent,
  // name and denials.
  Stmt k(c_,
         "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 "
         "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
         "DELETE FROM keys WHERE id IN sub");
  k.Bind(1, id).Run();
  Stmt u(c_, "UPDATE keys SET class = ?2, written = ?3 WHERE id = ?1");
  // The top key's write time becomes now, while keys inserted from the tree keep their saved
  // times; the tree's own name is never applied.
  u.Bind(1, id).Bind(2, tree.cls).Bind(3, FileTimeNow()).Run();
  InsertTree(id, tree);
}

// Values go through PutValue, so two tree values with the same folded name collapse into the last
// one. Each child is added first and its new id becomes the parent for its own subtree.
void Tx::InsertTree(int64_t id, const HiveKey& tree) {
  for (const HiveValue& v : tree.values) PutValue(id, v.name, v.type, v.data.data(), v.data.size());
  for (const HiveKey& sub : tree.subkeys) InsertTree(AddChild(id, sub.name, sub.cls, sub.written), sub);
}

// ---- Store

Store::Store() { pthread_atfork(&Store::BeforeFork, &Store::AfterFork, &Store::AfterFork); }

// SQLite keeps per-file lock state in process memory, which a child would inherit without the locks
// themselves; so no connection is open across a fork (and none is mid-transaction). The parent reopens
// on its next call, the child on its first.
void Store::BeforeFork() {
  Store& s = Get();
  // Taking the mutex first means no other thread is inside Run when the connection closes.
  // AfterFork is registered for both parent and child, so each side unlocks it.
  s.mu_.lock();
  s.DropConnection();
}

void Store::AfterFork() { Get().mu_.unlock(); }

Store& Store::Get() {
  // Never destroyed: handles may be closed from other static destructors.
  static Store* store = new Store();
  return *store;
}

// Handles name key ids in the previous file, so all of them are forgotten. next_handle_ is not
// reset, so a stale HKEY never matches a new handle.
void Store::UseDatabase(const std::string& path) {
  std::lock_guard lock(mu_);
  DropConnection();
  path_ = path;
  handles_.clear();
  last_error_.clear();
}

std::string Store::Path() {
  std::lock_guard lock(mu_);
  // The default path is computed again on each call, so later environment changes are seen.
  return path_.empty() ? DefaultDatabasePath() : path_;
}

std::string Store::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

void Store::DropConnection() {
  // A connection opened under another pid is moved into Abandoned so its destructor never runs
  // here; otherwise the reset closes it.
  if (conn_ && owner_ != getpid()) {
    Abandoned().push_back(std::move(conn_));
  }
  conn_.reset();
}

bool Store::Check(std::string* why) {
  std::lock_guard lock(mu_);
  // Passing false keeps Note from printing; why must not be null, since it is written on both
  // failure paths.
  if (EnsureOpen(false) != ERROR_SUCCESS) {
    *why = last_error_;
    return false;
  }
  // SQLite falls back to reading a file it may not write; every later write would fail.
  const bool read_only = sqlite3_db_readonly(conn_->Raw(), "main") == 1;
  // Nothing stays open for the check: the first real call opens the database as it always does.
  DropConnection();
  if (read_only) {
    *why = (path_.empty() ? DefaultDatabasePath() : path_) + " is read-only for this user";
    Note(*why, false);
    return false;
  }
  return true;
}

LONG Store::EnsureOpen(bool report) {
  // This catches a connection inherited across a fork and reopens instead of sharing it.
  if (conn_ && owner_ != getpid()) DropConnection();
  if (conn_) return ERROR_SUCCESS;
  std::string path = path_;
  if (path.empty()) {
    path = DefaultDatabasePath();
    // Folders are created only for the default path; an explicit path must already have its
    // directory.
    MakeFolders(path);
  }
  LONG error = ERROR_SUCCESS;
  std::string message;
  conn_ = Connection::Open(path, &error, &message);
  if (!conn_) {
    Note(message, report);
    return error;
  }
  // owner_ is set only after a successful open, so DropConnection can tell an inherited connection
  // from this process's own.
  owner_ = getpid();
  return ERROR_SUCCESS;
}

LONG Store::Failed(const SqlError& e) {
  LONG error = ErrorFromSqlite(e.rc);
  // The message is prefixed with the database path, giving reasons such as "<path>: file is not a
  // database".
  Note((path_.empty() ? DefaultDatabasePath() : path_) + ": " + e.message);
  // A file that went bad under us is opened afresh by the next call.
  if (error == ERROR_REGISTRY_CORRUPT || error == ERROR_REGISTRY_IO_FAILED) DropConnection();
  return error;
}

void Store::Note(const std::string& message, bool report) {
  // Printing needs the caller's request, reporting switched on and a message that differs from the
  // last one, so repeated identical failures print once; last_error_ is updated in every case.
  if (report && report_ && message != last_error_) std::fprintf(stderr, "registry: %s\n", message.c_str());
  last_error_ = message;
}

void Store::SetReport(bool on) {
  std::lock_guard lock(mu_);
  report_ = on;
}

// No lock is taken here; the caller must already hold mu_.
const OpenHandle* Store::FindHandle(HKEY key) {
  auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
  return it == handles_.end() ? nullptr : &it->second;
}

HKEY Store::AddHandle(int64_t key, REGSAM granted) {
  std::lock_guard lock(mu_);
  // Handles start at 0x1000 and step by 4, giving 0x1000, 0x1004, 0x1008 and so on. Every handle
  // is therefore nonzero and a multiple of 4, and none is reused while the process lives.
  uintptr_t h = next_handle_;
  next_handle_ += 4;
  handles_.emplace(h, OpenHandle{key, granted});
  return reinterpret_cast<HKEY>(h);
}

LONG Store::CloseHandle(HKEY key) {
  // Predefined keys are never in the map, so closing one always succeeds. Closing an unknown
  // handle, or the same handle twice, gives ERROR_INVALID_HANDLE.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard lock(mu_);
  return handles_.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG Store::Checkpoint() {
  std::lock_guard lock(mu_);
  if (LONG e = EnsureOpen(); e != ERROR_SUCCESS) return e;
  try {
    // PASSIVE copies what it can without waiting for other readers or writers. It runs outside any
    // transaction.
    conn_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const SqlError& e) {
    return Failed(e);
  }
  return ERROR_SUCCESS;
}

}  // namespace ryx::registry::detail

namespace ryx::registry {

std::string DefaultDatabasePath() {
  // A non-empty RYX_REGISTRY wins outright. XDG_DATA_HOME is used only when absolute; otherwise
  // HOME is used, then the password entry, then /tmp. For example, HOME=/home/u with no
  // XDG_DATA_HOME gives /home/u/.local/share/ryx/registry.sqlite3.
  if (const char* env = std::getenv("RYX_REGISTRY"); env && *env) return env;
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/ryx/registry.sqlite3";
}

void UseDatabase(const std::string& path) { detail::Store::Get().UseDatabase(path); }
std::string DatabasePath() { return detail::Store::Get().Path(); }
std::string LastStoreError() { return detail::Store::Get().LastError(); }

void ReportStoreErrors(bool on) { detail::Store::Get().SetReport(on); }

std::string ErrorText(LONG error) {
  // These codes always mean the same thing, so their text does not depend on the store's state.
  switch (static_cast<DWORD>(error)) {
    case ERROR_SUCCESS: return "done";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such key or value";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_BAD_PATHNAME:
      return "not a key path: a key's name is empty (a backslash at the start, or two in a row)";
    case ERROR_INVALID_PARAMETER:
      return "a name is longer than the registry takes (a key's 255 characters, a value's 16383), or the keys "
             "nest deeper than 512";
    case ERROR_INVALID_NAME: return "the file name is too long";
    case ERROR_KEY_HAS_CHILDREN: return "it has sub-keys; delete those first";
    case ERROR_KEY_DELETED: return "the key was deleted while it was open";
    case ERROR_PRIVILEGE_NOT_HELD: return "this needs a privilege the program does not hold";
    case ERROR_CANTREAD: return "the file cannot be read";
    case ERROR_CANTWRITE: return "the file cannot be written";
    case ERROR_BADDB: return "the file is not a saved registry key";
    default: break;
  }
  // The store's own failures: its reason names the file and says what went wrong.
  if (std::string why = LastStoreError(); !why.empty()) return "the registry cannot be used: " + why;
  switch (static_cast<DWORD>(error)) {
    case ERROR_REGISTRY_CORRUPT: return "the registry database is damaged, or the file is not one";
    case ERROR_REGISTRY_IO_FAILED: return "the registry database cannot be read or written";
    case ERROR_DISK_FULL: return "the disk is full";
    case ERROR_BUSY: return "another program holds the registry database locked";
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
    default: return "the registry failed (code " + std::to_string(error) + ")";
  }
}
bool CheckDatabase(std::string* why) { return detail::Store::Get().Check(why); }

}  // namespace ryx::registry
