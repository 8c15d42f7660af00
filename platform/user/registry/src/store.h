// The process's view of the registry database: its connection, its open key handles, and the
// transactions every registry call runs in.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "hive.h"
#include "ryx/winreg.h"

namespace ryx::registry::detail {

struct KeyRow {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;
  std::string cls;
  int64_t written = 0;
  DWORD denied = 0;
};

struct ValueRow {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The data operations, valid inside one transaction.
class Tx {
 public:
  explicit Tx(Connection& c) : c_(c) {}

  int64_t RootId(const char* root_name);
  std::optional<KeyRow> Key(int64_t id);
  std::optional<KeyRow> Child(int64_t parent, std::string_view name);
  int64_t AddChild(int64_t parent, std::string_view name, std::string_view cls, int64_t written);
  void Touch(int64_t id);
  // Rights refused on the key by its own and its ancestors' denials; depth = levels below its root.
  DWORD InheritedDenial(int64_t id, int* depth);
  void SetDenied(int64_t id, DWORD denied);
  int64_t SubkeyCount(int64_t id);
  // Sub-keys in enumeration order (names compared upper-cased).
  std::optional<KeyRow> SubkeyAt(int64_t id, int64_t index);
  std::vector<KeyRow> Subkeys(int64_t id);
  // Deletes a key that has no sub-keys, with its values.
  void RemoveLeaf(int64_t id);

  std::optional<ValueRow> Value(int64_t key, std::string_view name);
  // Values in creation order; overwriting a value keeps its place and its first name.
  std::optional<ValueRow> ValueAt(int64_t key, int64_t index);
  std::vector<ValueRow> Values(int64_t key);
  void PutValue(int64_t key, std::string_view name, DWORD type, const void* data, size_t size);
  bool RemoveValue(int64_t key, std::string_view name);

  HiveKey ReadTree(int64_t id);
  // Replaces the key's class, values and whole subtree by the tree's.
  void ReplaceTree(int64_t id, const HiveKey& tree);

 private:
  void InsertTree(int64_t id, const HiveKey& tree);
  Connection& c_;
};

struct OpenHandle {
  int64_t key;
  REGSAM granted;
};

class Store {
 public:
  static Store& Get();

  void UseDatabase(const std::string& path);
  std::string Path();
  std::string LastError();
  // Opens the database now and checks that this process may write it; false with the reason.
  bool Check(std::string* why);

  // Runs body(Tx&) -> LONG in one transaction (a write transaction takes the database's write lock at
  // once); commits when it returns ERROR_SUCCESS, rolls back otherwise. Database failures come back as
  // their Win32 error.
  template <class F>
  LONG Run(bool write, F&& body);

  // Inside Run only (the store lock is held).
  const OpenHandle* FindHandle(HKEY key);

  HKEY AddHandle(int64_t key, REGSAM granted);
  LONG CloseHandle(HKEY key);
  // Moves committed transactions from the log into the database file.
  LONG Checkpoint();
  void SetReport(bool on);

 private:
  Store();
  static void BeforeFork();
  static void AfterFork();
  LONG EnsureOpen(bool report = true);
  LONG Failed(const SqlError& e);
  void Note(const std::string& message, bool report = true);
  void DropConnection();

  std::mutex mu_;
  std::string path_;
  std::unique_ptr<Connection> conn_;
  pid_t owner_ = 0;
  std::string last_error_;
  bool report_ = true;
  std::unordered_map<uintptr_t, OpenHandle> handles_;
  uintptr_t next_handle_ = 0x1000;
};

template <class F>
LONG Store::Run(bool write, F&& body) {
  std::lock_guard lock(mu_);
  if (LONG e = EnsureOpen(); e != ERROR_SUCCESS) return e;
  try {
    conn_->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (const SqlError& e) {
    return Failed(e);
  }
  try {
    Tx tx(*conn_);
    LONG result = body(tx);
    conn_->Exec(result == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
    return result;
  } catch (const SqlError& e) {
    sqlite3_exec(conn_->Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    return Failed(e);
  } catch (const std::bad_alloc&) {
    sqlite3_exec(conn_->Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_OUTOFMEMORY;
  }
}

}  // namespace ryx::registry::detail
