// The PIPL and AETE builders against the host's readers.
#include "ryx/imagehost/resources.h"

#include <gtest/gtest.h>

namespace imagehost {
namespace {

// A compile-time PIPL for an export module with seven properties, one per builder call, which the
// read-back below counts.
constexpr auto kPipl = PiplBuilder<>()
                           .Kind(kKindExport)
                           .Name("PemuHDExport...")
                           .Version(4, 0)
                           .EntryPoint("ENTRYPOINT")
                           .Terminology(0, FourCC("pemE"), FourCC("null"), 16000, "")
                           .Modes(kModeFlagRGB)
                           .Enable("in (PSHOP_ImageMode, RGBMode)")
                           .b;

// An immediately invoked lambda lets the AETE be built as a sequence of statements and still be a
// compile-time constant; ParseAete below reads it as one suite with one class of one property and
// one enumeration of two enumerators.
constexpr auto kAete = [] {
  AeteBuilder<> a;
  a.Header(1).Suite("Ryx", "suite", FourCC("ryxE"), 1, 1).Count(0).Count(1);
  a.Class("Plug", FourCC("pemE"), "a class").Count(1);
  a.Property("Export Board", FourCC("ExBd"), FourCC("NEbo"), "Export Board", 0x3000).Count(0);
  a.Count(0).Count(1).Enumeration(FourCC("NEbo"), 2);
  a.Enumerator("1", FourCC("1Ebo"), "").Enumerator("2", FourCC("2Ebo"), "");
  return a.b;
}();

// Properties start at offset 8, each as vendor, key, id, length and then data; four-character
// codes are stored byte-reversed, as "MIB8" and "dnik" show.
TEST(Resources, PiplBytesAsLaidOut) {
  const uint8_t* b = kPipl.bytes.data();
  EXPECT_EQ(b[0], 1);  // version
  EXPECT_EQ(b[4], 7);  // property count
  // First property: vendor "8BIM" stored as "MIB8", key "kind", id 0, length 4, "8BEM" as "MEB8".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 8), 8), "MIB8dnik");
  EXPECT_EQ(b[20], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 24), 4), "MEB8");
  // The name: a count byte of 15, the characters, padded to 20 bytes.
  EXPECT_EQ(b[40], 20);
  // The name's length field at 40 is 20: one count byte plus 15 characters makes 16, which is
  // padded to a multiple of 4.
  EXPECT_EQ(b[44], 15);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 45), 15), "PemuHDExport...");
  // The data starts at 44 and uses 16 bytes, so offset 60 is the first padding byte and must be
  // zero.
  EXPECT_EQ(b[60], 0);
  // The name's data runs from 44 to 63, so the next property's vendor is at 64 and its key, "vers"
  // reversed, is at 68.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 68), 4), "srev");  // the next property
}

TEST(Resources, PiplAndAeteReadBack) {
  // The builder holds a fixed-capacity array, and only its first size bytes are the resource.
  const std::vector<uint8_t> pipl(kPipl.bytes.begin(), kPipl.bytes.begin() + static_cast<ptrdiff_t>(kPipl.size));
  PiplInfo info;
  std::string error;
  ASSERT_TRUE(ParsePipl(pipl, &info, &error)) << error;
  EXPECT_EQ(info.kind, kKindExport);
  EXPECT_EQ(info.name, "PemuHDExport...");
  // Version(4, 0) reads back as 4 << 16 = 0x40000.
  EXPECT_EQ(info.version, 0x40000u);
  EXPECT_EQ(info.entryPoint, "ENTRYPOINT");
  ASSERT_TRUE(info.hasTerminology);
  EXPECT_EQ(info.terminology.cls, FourCC("pemE"));
  EXPECT_EQ(info.terminology.event, FourCC("null"));
  EXPECT_EQ(info.terminology.resourceId, 16000);
  EXPECT_EQ(info.modes, kModeFlagRGB);
  EXPECT_EQ(info.enable, "in (PSHOP_ImageMode, RGBMode)");
  EXPECT_EQ(info.propertyCount, 7u);

  const std::vector<uint8_t> aete(kAete.bytes.begin(), kAete.bytes.begin() + static_cast<ptrdiff_t>(kAete.size));
  AeteInfo t;
  ASSERT_TRUE(ParseAete(aete, &t, &error)) << error;
  ASSERT_EQ(t.suites.size(), 1u);
  EXPECT_EQ(t.major, 1);
  const AeteSuite& s = t.suites[0];
  EXPECT_EQ(s.vendor, "Ryx");
  ASSERT_EQ(s.classes.size(), 1u);
  ASSERT_EQ(s.classes[0].properties.size(), 1u);
  EXPECT_EQ(s.classes[0].properties[0].key, FourCC("ExBd"));
  EXPECT_EQ(s.classes[0].properties[0].flags, 0x3000);
  ASSERT_EQ(s.enumerations.size(), 1u);
  EXPECT_EQ(s.enumerations[0].enumerators[1].code, FourCC("2Ebo"));

  // Every proper prefix of the AETE must be refused.
  for (size_t n = 0; n < aete.size(); ++n) {
    EXPECT_FALSE(ParseAete(std::vector<uint8_t>(aete.begin(), aete.begin() + static_cast<ptrdiff_t>(n)), &t, &error));
  }
  // Cuts fall on four-byte boundaries from the end of the 8-byte header onward, and each must
  // still be refused.
  for (size_t n = 8; n < pipl.size(); n += 4) {
    EXPECT_FALSE(ParsePipl(std::vector<uint8_t>(pipl.begin(), pipl.begin() + static_cast<ptrdiff_t>(n)), &info, &error))
        << n;
  }
}

TEST(Resources, DirectoryFindsBoth) {
  // Both resources are packed into a directory of at most 1024 bytes; the PIPL entry's id matches
  // the 16000 given to Terminology.
  constexpr auto dir = MakeResourceDirectory<1024>(kPipl, kAete);
  std::vector<ResourceEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseResourceDirectory(dir.bytes.data(), dir.size, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, kResourcePipl);
  EXPECT_EQ(entries[0].id, 16000u);
  EXPECT_EQ(entries[0].data.size(), kPipl.size);
  EXPECT_EQ(entries[1].type, kResourceAete);
  EXPECT_EQ(entries[1].data.size(), kAete.size);
  EXPECT_FALSE(ParseResourceDirectory(dir.bytes.data(), 40, &entries, &error));  // data cut off
  // A missing file fails before any output is needed, so a null output pointer is passed.
  EXPECT_FALSE(ReadElfSection("/nonexistent/file", kResourceSection, nullptr, &error));
}

}  // namespace
}  // namespace imagehost
