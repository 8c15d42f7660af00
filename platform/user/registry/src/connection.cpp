/*
 * Opens this process's SQLite connection to the registry store and wraps its statements. Open
 * starts the connection, installs WaitForLock as the busy handler with a pointer to busy_since_,
 * switches to WAL and runs CheckSchema, which fills an empty file with the tables and the
 * predefined roots and refuses any other file. Prepare keeps each statement, keyed by its SQL
 * text, for the connection's life, and the destructor finalizes them all. SQLite failures are
 * thrown as SqlError by Fail, and ErrorFromSqlite turns result codes into Win32 registry errors.
 * AbandonLockWaits sets one shared flag that ends the lock waits of every connection.
 */
#include "connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "names.h"
#include "ryx/registry_store.h"
#include "ryx/winreg.h"

namespace ryx::registry::detail {
namespace {

constexpr int kSchemaVersion = 1;
// Writers of other processes hold the lock for one short transaction; a wait this long means trouble.
constexpr int kBusyTimeoutMs = 10000;

// Waits for another process's lock end early, for good, once the process is ending.
struct LockWaits {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> abandoned{false};
};
LockWaits& Waits() {
  // Never deleted, so it stays usable while static objects are destroyed at process exit.
  static auto* w = new LockWaits();
  return *w;
}

// SQLite's busy handler: true to try again. The lock is another process's, held in real time, so the wait is
// real time too, in short steps, and ends at once when the waits are abandoned.
int WaitForLock(void* arg, int tries) {
  auto* start = static_cast<std::chrono::steady_clock::time_point*>(arg);
  const auto now = std::chrono::steady_clock::now();
  // tries is 0 on the first call of each new wait, so the 10-second limit counts from there. The
  // sleeps run 1, 2, 4, 8 and 16 ms, then 25 ms each until the limit.
  if (tries == 0) *start = now;
  LockWaits& w = Waits();
  if (w.abandoned.load() || now - *start >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  const auto step = std::chrono::milliseconds(tries < 5 ? 1 << tries : 25);
  std::unique_lock<std::mutex> lk(w.mu);
  // The predicate lets a notify from AbandonLockWaits end the sleep early instead of after the
  // full step.
  w.cv.wait_for(lk, step, [&] { return w.abandoned.load(); });
  // Returning 0 makes SQLite give up with SQLITE_BUSY, which ErrorFromSqlite reports as
  // ERROR_BUSY.
  return w.abandoned.load() ? 0 : 1;
}

// UNIQUE(parent, fold) makes names that differ only in case one key, and vals_order lists a key's
// values in the order they were first set.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,          -- 0 for the predefined roots
  name TEXT NOT NULL,               -- as first created
  fold TEXT NOT NULL,               -- upper-cased: lookup, uniqueness and enumeration order
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL,         -- last write time, FILETIME units
  denied INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
CREATE INDEX vals_order ON vals(key, id);
)sql";

}  // namespace

LONG ErrorFromSqlite(int rc) {
  // The mask keeps the primary code of an extended one: SQLITE_IOERR_READ (266) becomes
  // SQLITE_IOERR (10).
  switch (rc & 0xFF) {
    case SQLITE_OK:
      return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    // A file the process may not write is a storage failure, not a key that refuses access.
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::unique_ptr<Connection> Connection::Open(const std::string& path, LONG* error, std::string* message) {
  sqlite3* db = nullptr;
  // With NOMUTEX SQLite does not serialize calls on this connection, so only one thread at a time
  // may use it.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = ErrorFromSqlite(rc);
    // The system's reason (no such folder, a folder, no permission) says more than SQLite's own words.
    const int system_error = db ? sqlite3_system_errno(db) : 0;
    *message = "cannot open " + path + ": " +
               (system_error ? std::strerror(system_error) : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still return a handle, which must be closed; closing nullptr does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(db));
  try {
    sqlite3_busy_handler(db, WaitForLock, &c->busy_since_);
    // WAL lets other processes keep reading while one writes.
    c->Exec("PRAGMA journal_mode=WAL");
    c->Exec("PRAGMA synchronous=NORMAL");
    c->CheckSchema();
  } catch (const SqlError& e) {
    *error = ErrorFromSqlite(e.rc);
    *message = path + ": " + e.message;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  message->clear();
  return c;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Connection::Fail(int rc) {
  const char* text = sqlite3_errmsg(db_);
  throw SqlError{rc, text ? text : sqlite3_errstr(rc)};
}

sqlite3_stmt* Connection::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) Fail(rc);
  statements_.emplace(sql, stmt);
  return stmt;
}

void Connection::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(rc);
}

// Creates the tables and the predefined roots in a new file; refuses a file that is some other database.
void Connection::CheckSchema() {
  // Taking the write lock before reading the version keeps two processes that open a new file at
  // once from both creating the schema.
  Exec("BEGIN IMMEDIATE");
  try {
    int64_t version = 0;
    int64_t tables = 0;
    {
      Stmt v(*this, "PRAGMA user_version");
      if (v.Step()) version = v.Int(0);
      Stmt t(*this, "SELECT count(*) FROM sqlite_schema");
      if (t.Step()) tables = t.Int(0);
    }
    // Both zero means a new, empty file; version 0 with tables in it is some other database.
    if (version == 0 && tables == 0) {
      Exec(kSchema);
      for (const char* root : kRootNames) {
        Stmt ins(*this, "INSERT INTO keys(parent, name, fold, written) VALUES(0, ?1, ?2, ?3)");
        ins.Bind(1, root).Bind(2, Fold(root)).Bind(3, FileTimeNow()).Run();
      }
      Exec("PRAGMA user_version=1");
    } else if (version != kSchemaVersion) {
      throw SqlError{SQLITE_NOTADB, version == 0 ? "not a registry database"
                                                 : "registry format " + std::to_string(version) +
                                                       " is not supported"};
    }
    Exec("COMMIT");
  } catch (...) {
    // Called directly rather than through Exec, so a failing rollback cannot throw over the
    // original error.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Stmt& Stmt::Bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) c_.Fail(rc);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  // The empty view's data pointer may be null, which would store NULL; "" stores empty text, as
  // the NOT NULL columns need.
  int rc = sqlite3_bind_text64(s_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) c_.Fail(rc);
  return *this;
}

Stmt& Stmt::BindBlob(int i, const void* data, size_t size) {
  // A zero-size zeroblob stores an empty blob rather than NULL in vals.data, which is NOT NULL.
  int rc = size == 0 ? sqlite3_bind_zeroblob(s_, i, 0) : sqlite3_bind_blob64(s_, i, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) c_.Fail(rc);
  return *this;
}

bool Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Fail always throws, so control never reaches the end of the function.
  c_.Fail(rc);
}

std::string Stmt::Text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::vector<BYTE> Stmt::Blob(int col) const {
  auto p = static_cast<const BYTE*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for an empty blob, which becomes an empty vector.
  return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

}  // namespace ryx::registry::detail

namespace ryx::registry {

void AbandonLockWaits() {
  detail::LockWaits& w = detail::Waits();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    // Setting the flag under the mutex keeps a waiter from checking it just before the notify and
    // then sleeping through it.
    w.abandoned = true;
  }
  w.cv.notify_all();
}

}  // namespace ryx::registry
