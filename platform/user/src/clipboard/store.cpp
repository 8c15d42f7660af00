/*
 * Reads and rewrites the single file that every process of the user shares as its clipboard. Load
 * checks the fixed header and the index against the file's real size, and keeps the descriptor in
 * the Snapshot, so unchanged format data is read only when asked for. Update takes an exclusive
 * flock on a separate lock file, loads, and lets the caller edit. Commit then writes the header, a
 * rebuilt index and all data to a temporary file, which replaces the store by rename. TryLockOpen
 * is a second, non-blocking lock that stands for the clipboard being open.
 */
#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ryx/byteorder.h"
#include "ryx/wire.h"

namespace ryx::clipboard {
namespace {

constexpr uint32_t kMagic = 0x43585952;  // "RYXC"
constexpr uint32_t kVersion = 1;
// The offsets are packed with no gaps: the data size at 56 is the last field and ends at byte 64.
constexpr size_t kHeaderSize = 64;
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffSequence = 8;
constexpr size_t kOffChangeCount = 12;
constexpr size_t kOffFlags = 16;
constexpr size_t kOffOwnerPid = 20;
constexpr size_t kOffOwnerHwnd = 24;
constexpr size_t kOffViewerHwnd = 32;
constexpr size_t kOffViewerPid = 40;
constexpr size_t kOffMessageCount = 44;
constexpr size_t kOffIndexSize = 48;
constexpr size_t kOffDataSize = 56;

// The index holds a handful of small records; anything larger is a damaged file.
constexpr uint64_t kMaxIndex = 16 << 20;
// Old data is copied through a buffer of at most this size, so a 2.5 MiB format takes reads of 1,
// 1 and 0.5 MiB.
constexpr size_t kCopyChunk = 1 << 20;

// Loops over short reads. End of file before n bytes counts as failure, so a truncated file never
// yields partial data.
bool ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Loops over short writes and retries on EINTR; a write that returns zero counts as failure rather
// than looping forever.
bool WriteAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= static_cast<size_t>(w);
  }
  return true;
}

struct RawHeader {
  StoreHeader h;
  uint64_t index_size = 0;
  uint64_t data_size = 0;
};

// Only the magic and version are checked here; Load checks the two sizes against the file length.
bool ParseHeader(const uint8_t* b, RawHeader* out) {
  if (LoadLe32(b + kOffMagic) != kMagic || LoadLe32(b + kOffVersion) != kVersion) return false;
  out->h.sequence = LoadLe32(b + kOffSequence);
  out->h.change_count = LoadLe32(b + kOffChangeCount);
  out->h.flags = LoadLe32(b + kOffFlags);
  out->h.owner_pid = static_cast<int32_t>(LoadLe32(b + kOffOwnerPid));
  out->h.owner_hwnd = LoadLe64(b + kOffOwnerHwnd);
  out->h.viewer_hwnd = LoadLe64(b + kOffViewerHwnd);
  out->h.viewer_pid = static_cast<int32_t>(LoadLe32(b + kOffViewerPid));
  out->h.message_count = LoadLe32(b + kOffMessageCount);
  out->index_size = LoadLe64(b + kOffIndexSize);
  out->data_size = LoadLe64(b + kOffDataSize);
  return true;
}

void BuildHeader(const StoreHeader& h, uint64_t index_size, uint64_t data_size, uint8_t* b) {
  std::memset(b, 0, kHeaderSize);
  StoreLe32(b + kOffMagic, kMagic);
  StoreLe32(b + kOffVersion, kVersion);
  StoreLe32(b + kOffSequence, h.sequence);
  StoreLe32(b + kOffChangeCount, h.change_count);
  StoreLe32(b + kOffFlags, h.flags);
  StoreLe32(b + kOffOwnerPid, static_cast<uint32_t>(h.owner_pid));
  StoreLe64(b + kOffOwnerHwnd, h.owner_hwnd);
  StoreLe64(b + kOffViewerHwnd, h.viewer_hwnd);
  StoreLe32(b + kOffViewerPid, static_cast<uint32_t>(h.viewer_pid));
  StoreLe32(b + kOffMessageCount, h.message_count);
  StoreLe64(b + kOffIndexSize, index_size);
  StoreLe64(b + kOffDataSize, data_size);
}

// Parses the index into snap; false (snap left partly filled) when it does not hold together.
bool ParseIndex(const std::vector<uint8_t>& index, uint64_t data_size, Snapshot* snap) {
  wire::Reader r(index);
  uint32_t n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    FormatRecord f;
    f.format = r.U32();
    f.stamp = r.U32();
    f.offset = r.U64();
    f.length = r.U64();
    // Each range must lie inside the data section. It is tested as length > data_size - offset so
    // the sum cannot overflow.
    if (f.offset > data_size || f.length > data_size - f.offset) return false;
    snap->formats.push_back(f);
  }
  n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    NameRecord rec;
    rec.format = r.U32();
    rec.name = r.Str();
    snap->names.push_back(std::move(rec));
  }
  n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    ViewerRecord v;
    v.hwnd = r.U64();
    v.pid = r.I32();
    snap->viewers.push_back(v);
  }
  n = r.U32();
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    MessageRecord m;
    m.hwnd = r.U64();
    m.pid = r.I32();
    m.message = r.U32();
    m.wparam = r.U64();
    m.lparam = r.U64();
    snap->messages.push_back(m);
  }
  // A reader that ran out inside any of the counted lists fails here; the fields after them are
  // optional.
  if (!r.Ok()) return false;
  // Written after the rest, so a store without it (made before there was one) still reads.
  wire::Reader tail = r;
  const uint32_t owner = tail.U32(), stamp = tail.U32();
  if (tail.Ok()) {
    snap->desktop_owner = owner;
    snap->desktop_stamp = stamp;
    wire::Reader later = tail;
    const uint64_t session = later.U64();
    if (later.Ok()) snap->desktop_session = session;
  }
  return true;
}

// Offsets are recomputed as a running sum in format order, the order in which Commit writes the
// data. A fresh record's length must equal its byte count, because the index records the length
// while Commit writes the bytes.
std::vector<uint8_t> BuildIndex(const Snapshot& snap) {
  wire::Writer w;
  w.U32(static_cast<uint32_t>(snap.formats.size()));
  uint64_t offset = 0;
  for (const auto& f : snap.formats) {
    w.U32(f.format).U32(f.stamp).U64(offset).U64(f.length);
    offset += f.length;
  }
  w.U32(static_cast<uint32_t>(snap.names.size()));
  for (const auto& n : snap.names) w.U32(n.format).Str(n.name);
  w.U32(static_cast<uint32_t>(snap.viewers.size()));
  for (const auto& v : snap.viewers) w.U64(v.hwnd).I32(v.pid);
  w.U32(static_cast<uint32_t>(snap.messages.size()));
  for (const auto& m : snap.messages) w.U64(m.hwnd).I32(m.pid).U32(m.message).U64(m.wparam).U64(m.lparam);
  w.U32(snap.desktop_owner).U32(snap.desktop_stamp).U64(snap.desktop_session);
  return w.Data();
}

int OpenLockFile(const std::string& path, DWORD* error) {
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. ENOENT means the folder is
  // missing and maps to ERROR_PATH_NOT_FOUND; any other failure maps to ERROR_ACCESS_DENIED.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  return fd;
}

}  // namespace

Snapshot::~Snapshot() {
  if (fd_ >= 0) close(fd_);
}

const FormatRecord* Snapshot::Find(uint32_t format) const {
  for (const auto& f : formats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

std::vector<uint32_t> Snapshot::Present() const {
  std::vector<uint32_t> out;
  for (const auto& f : formats) out.push_back(f.format);
  return out;
}

// Fresh bytes are copied from memory. Otherwise the bytes are read at data_start_ plus the record
// offset from the file this snapshot loaded, and that descriptor still reads the old file after a
// rename replaced the path.
DWORD Snapshot::ReadData(const FormatRecord& record, std::vector<uint8_t>* out) const {
  if (record.fresh) {
    *out = *record.fresh;
    return ERROR_SUCCESS;
  }
  // A snapshot never loaded from a file has no descriptor, so its stored records cannot be read.
  if (fd_ < 0) return ERROR_CANTREAD;
  out->resize(record.length);
  if (record.length && !ReadAt(fd_, out->data(), record.length, data_start_ + record.offset)) {
    out->clear();
    return ERROR_CANTREAD;
  }
  return ERROR_SUCCESS;
}

DWORD Store::Load(Snapshot* snap) const {
  if (path_.empty()) return ERROR_ACCESS_DENIED;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only an empty path is an error; a missing file is an empty clipboard.
  if (fd < 0) return ERROR_SUCCESS;  // no clipboard yet
  struct stat st;
  uint8_t head[kHeaderSize];
  RawHeader raw;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kHeaderSize ||
      !ReadAt(fd, head, kHeaderSize, 0) || !ParseHeader(head, &raw)) {
    close(fd);
    return ERROR_SUCCESS;  // damaged: reads as empty and is replaced by the next change
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size) - kHeaderSize;
  std::vector<uint8_t> index;
  // The sizes must account for every byte after the header: a 200-byte file with a 40-byte index
  // needs a data size of exactly 96.
  bool ok = raw.index_size <= kMaxIndex && raw.index_size <= size && raw.data_size == size - raw.index_size;
  if (ok) {
    index.resize(raw.index_size);
    ok = ReadAt(fd, index.data(), index.size(), kHeaderSize) && ParseIndex(index, raw.data_size, snap);
  }
  // The partly parsed lists are cleared, so a damaged index reads as an empty clipboard, as a bad
  // header does.
  if (!ok) {
    close(fd);
    snap->formats.clear();
    snap->names.clear();
    snap->viewers.clear();
    snap->messages.clear();
    return ERROR_SUCCESS;
  }
  snap->header = raw.h;
  // The stored count is replaced by the number of messages actually parsed, so the two cannot
  // disagree.
  snap->header.message_count = static_cast<uint32_t>(snap->messages.size());
  // The descriptor now belongs to the snapshot, whose destructor closes it.
  snap->fd_ = fd;
  snap->data_start_ = kHeaderSize + raw.index_size;
  return ERROR_SUCCESS;
}

// Reads only the 64-byte header. A missing, short or foreign file leaves *out all zeros and still
// returns ERROR_SUCCESS.
DWORD Store::LoadHeader(StoreHeader* out) const {
  *out = StoreHeader{};
  if (path_.empty()) return ERROR_ACCESS_DENIED;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ERROR_SUCCESS;
  uint8_t head[kHeaderSize];
  RawHeader raw;
  if (ReadAt(fd, head, kHeaderSize, 0) && ParseHeader(head, &raw)) *out = raw.h;
  close(fd);
  return ERROR_SUCCESS;
}

DWORD Store::Update(const std::function<bool(Snapshot&)>& change) const {
  if (path_.empty()) return ERROR_ACCESS_DENIED;
  DWORD error = ERROR_SUCCESS;
  // The lock lives in its own file because the store is replaced by rename. A lock on the old file
  // would not keep out a writer that opens the new one.
  int lock = OpenLockFile(path_ + ".lock", &error);
  if (lock < 0) return error;
  // Held only for a read and a write of the file, never across a wait.
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Snapshot snap;
  error = Load(&snap);
  // When change returns false, the file is left untouched. Closing the descriptor releases the
  // lock in either case.
  if (error == ERROR_SUCCESS && change(snap)) error = Commit(snap);
  close(lock);
  return error;
}

DWORD Store::Commit(Snapshot& snap) const {
  std::vector<uint8_t> index = BuildIndex(snap);
  uint64_t data_size = 0;
  for (const auto& f : snap.formats) data_size += f.length;
  // Recomputed so that the header count matches the messages written to the index.
  snap.header.message_count = static_cast<uint32_t>(snap.messages.size());
  uint8_t head[kHeaderSize];
  BuildHeader(snap.header, index.size(), data_size, head);

  std::string tmp = path_ + ".XXXXXX";
  // The temporary file sits beside the store, so the rename stays on one file system and replaces
  // the store in a single step.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  bool ok = WriteAll(fd, head, kHeaderSize) && WriteAll(fd, index.data(), index.size());
  std::vector<uint8_t> chunk;
  for (const auto& f : snap.formats) {
    if (!ok) break;
    if (f.fresh) {
      ok = WriteAll(fd, f.fresh->data(), f.fresh->size());
      continue;
    }
    // Unchanged data is copied from the old file through snap.fd_, which still refers to the file
    // that Load opened.
    chunk.resize(std::min<uint64_t>(f.length, kCopyChunk));
    for (uint64_t done = 0; ok && done < f.length;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(f.length - done, kCopyChunk));
      ok = ReadAt(snap.fd_, chunk.data(), n, snap.data_start_ + f.offset + done) && WriteAll(fd, chunk.data(), n);
      done += n;
    }
  }
  // A failed close can report a delayed write error, so it fails the commit too. On any failure
  // the temporary file is removed and the store is left as it was.
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path_.c_str()) == 0) return ERROR_SUCCESS;
  unlink(tmp.c_str());
  return ERROR_CANTWRITE;
}

// LOCK_NB makes a second opener fail at once with ERROR_ACCESS_DENIED instead of waiting. The lock
// lasts until the returned fd is closed.
int Store::TryLockOpen(DWORD* error) const {
  if (path_.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  int fd = OpenLockFile(path_ + ".open", error);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// A non-empty RYX_CLIPBOARD wins. XDG_RUNTIME_DIR is used only when it starts with '/'; otherwise
// the folder is per uid under /tmp, such as /tmp/ryx-1000 for uid 1000.
std::string DefaultStorePath() {
  if (const char* p = getenv("RYX_CLIPBOARD"); p && *p) return p;
  std::string folder;
  if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    folder = std::string(r) + "/ryx";
  } else {
    folder = "/tmp/ryx-" + std::to_string(getuid());
  }
  // An empty result makes Load, LoadHeader, Update and TryLockOpen return ERROR_ACCESS_DENIED.
  if (!wire::EnsurePrivateFolder(folder)) return {};
  return folder + "/clipboard";
}

}  // namespace ryx::clipboard
