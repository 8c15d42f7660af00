// A SQLite connection to the registry database and its cached statements.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ryx/wintypes.h"

namespace ryx::registry::detail {

// Thrown by the statement helpers; the transaction runner turns it into a Win32 error.
struct SqlError {
  int rc;
  std::string message;
};

// The Win32 error a SQLite failure is reported as.
LONG ErrorFromSqlite(int rc);

class Connection {
 public:
  // Opens (creating when missing) and checks the database; on failure returns null, with the Win32 error
  // and a readable message.
  static std::unique_ptr<Connection> Open(const std::string& path, LONG* error, std::string* message);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for a literal SQL text, prepared once per connection.
  sqlite3_stmt* Prepare(const char* sql);
  void Exec(const char* sql);
  sqlite3* Raw() { return db_; }
  [[noreturn]] void Fail(int rc);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void CheckSchema();

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::chrono::steady_clock::time_point busy_since_;  // when the current wait for another's lock began
};

// One use of a cached statement; resets it when done.
class Stmt {
 public:
  Stmt(Connection& c, const char* sql) : c_(c), s_(c.Prepare(sql)) {}
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, std::string_view text);
  Stmt& BindBlob(int i, const void* data, size_t size);
  // True while a row is there.
  bool Step();
  void Reset() { sqlite3_reset(s_); }
  void Run() {
    while (Step()) {
    }
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const;
  std::vector<BYTE> Blob(int col) const;

 private:
  Connection& c_;
  sqlite3_stmt* s_;
};

}  // namespace ryx::registry::detail
