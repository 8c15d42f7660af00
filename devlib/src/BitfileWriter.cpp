/*
 * Builds a bit file in memory and writes it to disk in one piece. The layout is a preamble, four
 * NUL-terminated texts tagged 'a' to 'd', an 'e' tag with a 32-bit big-endian length, then the
 * configuration bytes. BuildBitfile checks every field and the configuration before assembling
 * anything, so WriteBitfile either writes a complete file or reports an error.
 */
#include "devlib/BitfileWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ryx/byteorder.h"
#include "ryx/output_file.h"

namespace {

constexpr size_t kTaggedTextOverhead = 3;  // tag, 2-byte length
constexpr size_t kLengthFieldSize = 5;      // 'e', 4-byte length

// The stored length counts the closing NUL: "abc" gives length 4 and seven bytes in all (tag, two
// length bytes, three characters, NUL).
void PutText(std::vector<uint8_t>& out, char tag, const std::string& text) {
  const size_t length = text.size() + 1;
  out.push_back(static_cast<uint8_t>(tag));
  ryx::AppendBe16(out, static_cast<uint16_t>(length));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// Size of everything before the configuration, plus the sync word the configuration begins with;
// the 4 is the four text NULs. Example: texts of 3, 4, 10 and 8 characters add 12 + 25 + 4 + 5 to
// the preamble and sync word sizes.
size_t BitfileHeaderSize(const BitfileFields& f) {
  return sizeof kBitfilePreamble + 4 * kTaggedTextOverhead + f.design_name.size() + f.part_name.size() +
         f.date.size() + f.time.size() + 4 + kLengthFieldSize + sizeof kBitfileSyncWord;
}

bool BuildBitfile(const BitfileFields& f, std::span<const uint8_t> config, std::vector<uint8_t>* out) {
  if (!out) return false;
  // The reader stops each text at its first NUL, so an embedded NUL would come back shortened.
  if (HasNul(f.design_name) || HasNul(f.part_name) || HasNul(f.date) || HasNul(f.time)) return false;
  // Keeps the header within the span the reader scans for the sync word.
  if (BitfileHeaderSize(f) > kBitfileMaxHeaderSize) return false;
  // The configuration must begin with the sync word, and its size must fit the 32-bit length. The
  // stored length counts the sync word too.
  if (config.size() < sizeof kBitfileSyncWord || config.size() > 0xFFFFFFFFu ||
      std::memcmp(config.data(), kBitfileSyncWord, sizeof kBitfileSyncWord) != 0) {
    return false;
  }
  std::vector<uint8_t> file;
  file.reserve(BitfileHeaderSize(f) + config.size());
  file.insert(file.end(), std::begin(kBitfilePreamble), std::end(kBitfilePreamble));
  PutText(file, 'a', f.design_name);
  PutText(file, 'b', f.part_name);
  PutText(file, 'c', f.date);
  PutText(file, 'd', f.time);
  const uint32_t n = static_cast<uint32_t>(config.size());
  file.push_back('e');
  ryx::AppendBe32(file, n);
  file.insert(file.end(), config.begin(), config.end());
  *out = std::move(file);
  return true;
}

bool WriteBitfile(const std::string& path, const BitfileFields& fields, std::span<const uint8_t> config,
                  std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::vector<uint8_t> bytes;
  if (!BuildBitfile(fields, config, &bytes)) return fail("invalid bit file fields or configuration bytes");
  // Written whole beside its name and renamed in: a reader never sees half a bit file.
  std::string why;
  return ryx::files::WriteWholeFile(path, bytes.data(), bytes.size(), true, &why) || fail(why);
}
