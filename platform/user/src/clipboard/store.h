// The clipboard store file shared by every process of the user.
//
// Layout (little-endian): a 64-byte header at fixed offsets, then an index of variable length, then the
// format data. The header alone answers the frequent questions (sequence number, change count, first
// viewer), so a poll reads 64 bytes. The file is replaced as a whole (temporary file and rename) under a
// lock file, so readers never see a half-written clipboard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ryx/wintypes.h"

namespace ryx::clipboard {

constexpr uint32_t kFlagPendingChange = 1;  // changed while open; counted when closed

struct StoreHeader {
  uint32_t sequence = 0;      // GetClipboardSequenceNumber
  uint32_t change_count = 0;  // changed clipboards closed: what viewers are told about
  uint32_t flags = 0;
  int32_t owner_pid = 0;
  uint64_t owner_hwnd = 0;
  uint64_t viewer_hwnd = 0;  // first window of the viewer chain
  int32_t viewer_pid = 0;
  uint32_t message_count = 0;
};

struct FormatRecord {
  uint32_t format = 0;
  uint32_t stamp = 0;   // sequence number when it was placed
  uint64_t offset = 0;  // in the data section of the file it was read from
  uint64_t length = 0;
  std::shared_ptr<const std::vector<uint8_t>> fresh;  // data placed since, written by the next commit
};

struct NameRecord {
  uint32_t format = 0;
  std::string name;
};

struct ViewerRecord {
  uint64_t hwnd = 0;
  int32_t pid = 0;
};

struct MessageRecord {
  uint64_t hwnd = 0;
  int32_t pid = 0;
  uint32_t message = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
};

// One consistent state of the store. The data of formats read from the file stay readable for the life of
// the snapshot (it keeps the file open), even after another process replaced the file.
class Snapshot {
 public:
  Snapshot() = default;
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  StoreHeader header;
  std::vector<FormatRecord> formats;  // in the order they were placed
  std::vector<NameRecord> names;      // registered formats
  std::vector<ViewerRecord> viewers;  // the viewer chain, first window first
  std::vector<MessageRecord> messages;
  // The desktop's selection the formats were last taken from or given to (0s: none).
  uint32_t desktop_owner = 0;
  uint32_t desktop_stamp = 0;
  // The desktop session the formats belong to (0: none, or a store older than sessions).
  uint64_t desktop_session = 0;

  const FormatRecord* Find(uint32_t format) const;
  std::vector<uint32_t> Present() const;
  // ERROR_SUCCESS or the Win32 error.
  DWORD ReadData(const FormatRecord& record, std::vector<uint8_t>* out) const;

 private:
  friend class Store;
  int fd_ = -1;
  uint64_t data_start_ = 0;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // A missing or unreadable store reads as an empty clipboard. Returns the Win32 error of a failure to
  // reach the folder.
  DWORD Load(Snapshot* out) const;
  DWORD LoadHeader(StoreHeader* out) const;
  // Under the store's lock: loads, lets `change` edit, and writes the result when `change` returns true.
  DWORD Update(const std::function<bool(Snapshot&)>& change) const;

  // The lock held while the clipboard is open: an fd, or -1 with the Win32 error in *error.
  int TryLockOpen(DWORD* error) const;

 private:
  DWORD Commit(Snapshot& snap) const;
  std::string path_;
};

// The store of this process: RYX_CLIPBOARD, else "clipboard" in the user's private runtime folder.
// Empty when that folder cannot be made private.
std::string DefaultStorePath();

}  // namespace ryx::clipboard
