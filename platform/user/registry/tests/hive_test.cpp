/*
 * Tests the hive codec. EncodeHive turns a HiveKey tree into bytes and DecodeHive reads them back;
 * the round trip must be byte-exact, and any damaged input must give ERROR_REGISTRY_CORRUPT. Bytes
 * builds a body field by field. Sealed then adds the eight-byte magic and a version word in front
 * and a HiveCrc32 at the end, so a test can reach the structural checks that sit behind a valid
 * checksum. Sample supplies a three-level tree with an empty value name, a binary value and a
 * class name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hive.h"
#include "ryx/byteorder.h"
#include "ryx/winreg.h"

namespace ryx::registry::detail {
namespace {

// Hand-built hive bytes, for the malformed files a writer of ours never makes.
class Bytes {
 public:
  Bytes& U32(uint32_t v) {
    AppendLe32(b_, v);
    return *this;
  }
  // Two 32-bit words, low half first.
  Bytes& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  Bytes& Str(const std::string& s) {
    // Strings are length-prefixed and carry no terminator: Str("ab") writes a 32-bit 2, then 'a'
    // and 'b'.
    U32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // name, class, time, no values; the caller adds the sub-key count and sub-keys.
  Bytes& KeyHead(const std::string& name) { return Str(name).Str("").U64(0).U32(0); }
  // Magic, version, body, CRC: a file that passes the checksum.
  std::vector<BYTE> Sealed(uint32_t version = 1) const {
    std::vector<BYTE> out = {'R', 'Y', 'X', 'H', 'I', 'V', 'E', '1'};
    AppendLe32(out, version);
    out.insert(out.end(), b_.begin(), b_.end());
    // The checksum covers the magic and the version as well as the body, so a changed header byte
    // also fails it.
    uint32_t crc = HiveCrc32(out.data(), out.size());
    AppendLe32(out, crc);
    return out;
  }

 private:
  std::vector<BYTE> b_;
};

HiveKey Sample() {
  HiveKey root{"{70E102B0}", "Renderer", 0x01D0000012345678, {}, {}};
  root.values.push_back({"", REG_SZ, {'x', 0}});
  root.values.push_back({"FilterData", REG_BINARY, {0, 0, 0, 1, 0xFF}});
  HiveKey child{"InprocServer32", "", 7, {{"ThreadingModel", REG_SZ, {'B', 0}}}, {}};
  child.subkeys.push_back({"Leaf", "", 9, {}, {}});
  root.subkeys.push_back(child);
  return root;
}

TEST(HiveTest, RoundTripKeepsEverything) {
  const HiveKey in = Sample();
  std::vector<BYTE> bytes = EncodeHive(in);
  HiveKey out;
  ASSERT_EQ(DecodeHive(bytes.data(), bytes.size(), &out), ERROR_SUCCESS);
  // Re-encoding the decoded tree must reproduce the same bytes, which checks every field without
  // comparing them one by one.
  EXPECT_EQ(EncodeHive(out), bytes);
  EXPECT_EQ(out.name, "{70E102B0}");
  EXPECT_EQ(out.cls, "Renderer");
  ASSERT_EQ(out.values.size(), 2u);
  EXPECT_EQ(out.values[1].data, (std::vector<BYTE>{0, 0, 0, 1, 0xFF}));
  ASSERT_EQ(out.subkeys.size(), 1u);
  ASSERT_EQ(out.subkeys[0].subkeys.size(), 1u);
  EXPECT_EQ(out.subkeys[0].subkeys[0].name, "Leaf");
}

TEST(HiveTest, EveryTruncationAndEveryFlippedByteIsRefused) {
  const std::vector<BYTE> good = EncodeHive(Sample());
  HiveKey out;
  // Every proper prefix, from zero bytes up to one byte short, must be refused. n equal to the
  // size would be the good file, so it is left out.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<BYTE> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(DecodeHive(cut.data(), cut.size(), &out), ERROR_REGISTRY_CORRUPT) << "length " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<BYTE> bad = good;
    // XOR with 0x40 changes one bit at each position in turn, including the bytes of the trailing
    // CRC.
    bad[i] ^= 0x40;
    EXPECT_EQ(DecodeHive(bad.data(), bad.size(), &out), ERROR_REGISTRY_CORRUPT) << "byte " << i;
  }
}

TEST(HiveTest, MalformedStructuresBehindAGoodChecksumAreRefused) {
  std::vector<BYTE> deep;
  {
    Bytes b;
    // Each level is a key head with a sub-key count of 1, followed by its single child. That makes
    // 601 nested keys in all, and the last one has no sub-keys.
    for (int i = 0; i < 600; ++i) b.KeyHead("k").U32(1);
    b.KeyHead("k").U32(0);
    deep = b.Sealed();
  }
  // Every case carries a valid CRC, so each refusal has to come from the structure: a count or
  // length larger than the bytes that remain, a 256-character name, an empty or backslashed name,
  // two names equal but for case, bytes after the root, version 2, or nesting that is too deep.
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"unknown version", Bytes().KeyHead("r").U32(0).Sealed(2)},
      {"trailing bytes", Bytes().KeyHead("r").U32(0).U32(0).Sealed()},
      {"value count beyond the data", Bytes().Str("r").Str("").U64(0).U32(0xFFFFFFFF).Sealed()},
      {"string length beyond the data", Bytes().Str("r").U32(0x7FFFFFFF).Sealed()},
      {"key name too long", Bytes().KeyHead(std::string(256, 'n')).U32(0).Sealed()},
      {"value size beyond the data",
       Bytes().Str("r").Str("").U64(0).U32(1).Str("v").U32(REG_BINARY).U32(1000).U32(0).Sealed()},
      {"empty sub-key name", Bytes().KeyHead("r").U32(1).KeyHead("").U32(0).Sealed()},
      {"backslash in a sub-key name", Bytes().KeyHead("r").U32(1).KeyHead("a\\b").U32(0).Sealed()},
      {"sub-keys equal but for case",
       Bytes().KeyHead("r").U32(2).KeyHead("Name").U32(0).KeyHead("NAME").U32(0).Sealed()},
      {"values equal but for case",
       Bytes().Str("r").Str("").U64(0).U32(2).Str("v").U32(4).U32(0).Str("V").U32(4).U32(0).U32(0).Sealed()},
      {"nesting deeper than keys may go", deep},
  };
  for (const Case& c : cases) {
    HiveKey out;
    EXPECT_EQ(DecodeHive(c.bytes.data(), c.bytes.size(), &out), ERROR_REGISTRY_CORRUPT) << c.what;
  }
  // The builder itself makes good files.
  std::vector<BYTE> fine = Bytes().KeyHead("r").U32(1).KeyHead("a").U32(0).Sealed();
  HiveKey out;
  // The control case: the same builder with legal content decodes, so the refusals above come from
  // their defects and not from the builder.
  EXPECT_EQ(DecodeHive(fine.data(), fine.size(), &out), ERROR_SUCCESS);
}

}  // namespace
}  // namespace ryx::registry::detail
