/*
 * Turns a HiveKey tree into the hive byte layout and back, and reads or writes that layout as a
 * file. EncodeHive streams the magic, the version and the tree through Writer, then appends a
 * CRC-32 of all bytes so far. DecodeHive checks the magic and CRC before a Reader parses the
 * version and tree, and it requires every byte to be used. Reader keeps one sticky failure flag:
 * after the first overrun every read returns zero or empty, so callers only test the end result.
 */
#include "hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "names.h"
#include "ryx/byteorder.h"
#include "ryx/output_file.h"
#include "ryx/winreg.h"

namespace ryx::registry::detail {
namespace {

constexpr char kMagic[8] = {'R', 'Y', 'X', 'H', 'I', 'V', 'E', '1'};
constexpr uint32_t kVersion = 1;
// Larger files are not hives this system wrote.
constexpr size_t kMaxHiveFileSize = 256u << 20;

// Builds the lookup table for a byte-at-a-time reflected CRC-32 at compile time; entry i is byte i
// after eight shift-and-xor steps.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

class Writer {
 public:
  void U32(uint32_t v) {
    BYTE b[4];
    ryx::StoreLe32(b, v);
    Bytes(b, sizeof b);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Bytes(const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, p, n);
  }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  // Writes one key in the layout of hive.h and recurses depth-first, so a parent's bytes precede
  // those of all its descendants; counts and sizes go out as 32-bit fields.
  void Key(const HiveKey& k) {
    Str(k.name);
    Str(k.cls);
    U64(static_cast<uint64_t>(k.written));
    U32(static_cast<uint32_t>(k.values.size()));
    for (const HiveValue& v : k.values) {
      Str(v.name);
      U32(v.type);
      U32(static_cast<uint32_t>(v.data.size()));
      Bytes(v.data.data(), v.data.size());
    }
    U32(static_cast<uint32_t>(k.subkeys.size()));
    for (const HiveKey& s : k.subkeys) Key(s);
  }
  std::vector<BYTE>& Out() { return out_; }

 private:
  std::vector<BYTE> out_;
};

// Reads from a bounded buffer; any overrun or malformed field marks the reader bad.
class Reader {
 public:
  Reader(const BYTE* p, size_t n) : p_(p), n_(n) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return pos_ == n_; }

  // Compares n with the bytes left rather than computing pos_ + n, so a huge length cannot wrap
  // around; a failed Take leaves pos_ unchanged and the reader bad for good.
  bool Take(size_t n, const BYTE** out) {
    if (!ok_ || n > n_ - pos_) return ok_ = false;
    *out = p_ + pos_;
    pos_ += n;
    return true;
  }
  uint32_t U32() {
    const BYTE* b;
    if (!Take(4, &b)) return 0;
    return ryx::LoadLe32(b);
  }
  uint64_t U64() {
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | hi << 32;
  }
  // The length is checked against max_length before any bytes are taken, so a 300-byte key name is
  // refused even when the buffer holds 300 more bytes.
  std::string Str(size_t max_length) {
    uint32_t n = U32();
    const BYTE* b;
    if (n > max_length || !Take(n, &b)) {
      ok_ = false;
      return {};
    }
    return std::string(reinterpret_cast<const char*>(b), n);
  }

  // Only the root may have an empty name; other key names must be non-empty and contain no
  // backslash. Value names and subkey names must each be unique after Fold, so "Run" and "RUN"
  // under one key fail. A huge count cannot spin for long because each loop stops as soon as a
  // read fails.
  bool Key(HiveKey* k, int depth, bool is_root) {
    if (depth > kMaxDepth) return ok_ = false;
    k->name = Str(kMaxKeyNameLength);
    if (!is_root && (k->name.empty() || k->name.find('\\') != std::string::npos)) return ok_ = false;
    k->cls = Str(kMaxValueNameLength);
    k->written = static_cast<int64_t>(U64());
    uint32_t values = U32();
    std::unordered_set<std::string> seen;
    for (uint32_t i = 0; ok_ && i < values; ++i) {
      HiveValue v;
      v.name = Str(kMaxValueNameLength);
      v.type = U32();
      uint32_t size = U32();
      const BYTE* b;
      if (!Take(size, &b)) break;
      v.data.assign(b, b + size);
      if (!seen.insert(Fold(v.name)).second) return ok_ = false;
      k->values.push_back(std::move(v));
    }
    uint32_t subkeys = U32();
    seen.clear();
    for (uint32_t i = 0; ok_ && i < subkeys; ++i) {
      HiveKey s;
      if (!Key(&s, depth + 1, false)) break;
      if (!seen.insert(Fold(s.name)).second) return ok_ = false;
      k->subkeys.push_back(std::move(s));
    }
    return ok_;
  }

 private:
  const BYTE* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

LONG ErrorFromErrno(int e, LONG fallback) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: return fallback;
  }
}

}  // namespace

uint32_t HiveCrc32(const BYTE* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<BYTE> EncodeHive(const HiveKey& root) {
  Writer w;
  w.Bytes(kMagic, sizeof kMagic);
  w.U32(kVersion);
  w.Key(root);
  uint32_t crc = HiveCrc32(w.Out().data(), w.Out().size());
  w.U32(crc);
  return std::move(w.Out());
}

LONG DecodeHive(const BYTE* data, size_t size, HiveKey* root) {
  // The smallest accepted size is the magic, a 4-byte version and a 4-byte CRC. At exactly that
  // size the reader holds only the version, Key fails and the result is still corrupt.
  if (size < sizeof kMagic + 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return ERROR_REGISTRY_CORRUPT;
  size_t body = size - 4;
  uint32_t stored = ryx::LoadLe32(data + body);
  // The CRC covers every byte but the last four, just as EncodeHive computed it.
  if (HiveCrc32(data, body) != stored) return ERROR_REGISTRY_CORRUPT;
  Reader r(data + sizeof kMagic, body - sizeof kMagic);
  if (r.U32() != kVersion) return ERROR_REGISTRY_CORRUPT;
  HiveKey k;
  // Bytes left over between the tree and the CRC count as corruption; root is assigned only on
  // success, so a failed decode leaves the caller's tree untouched.
  if (!r.Key(&k, 0, true) || !r.AtEnd()) return ERROR_REGISTRY_CORRUPT;
  *root = std::move(k);
  return ERROR_SUCCESS;
}

// Whole or not at all, never over a file that is there (ERROR_ALREADY_EXISTS, as the platform answers): a
// backup broken off halfway would otherwise stand for a good one.
LONG WriteHiveFile(const char* path, const HiveKey& root) {
  std::vector<BYTE> bytes = EncodeHive(root);
  std::string error;
  if (ryx::files::WriteWholeFile(path, bytes.data(), bytes.size(), false, &error)) return ERROR_SUCCESS;
  // The file is being created, so ENOENT can only mean a missing directory and is reported as
  // ERROR_PATH_NOT_FOUND.
  return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ERROR_CANTWRITE);
}

LONG ReadHiveFile(const char* path, HiveKey* root) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno, ERROR_CANTREAD);
  struct stat st {};
  // st is zero-initialised, so if fstat itself fails S_ISDIR is false and the result is
  // ERROR_CANTREAD; a directory gives ERROR_ACCESS_DENIED, as EISDIR does.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxHiveFileSize) {
    close(fd);
    return ERROR_REGISTRY_CORRUPT;
  }
  std::vector<BYTE> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Retries on EINTR; end of file or an error stops the loop early, and a short result, such as a
  // file that shrank after fstat, is ERROR_CANTREAD.
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != bytes.size()) return ERROR_CANTREAD;
  return DecodeHive(bytes.data(), bytes.size(), root);
}

}  // namespace ryx::registry::detail
