// Descriptors in their binary and text forms.
#include "ryx/imagehost/descriptor.h"

#include <gtest/gtest.h>

namespace imagehost {
namespace {

// Builds one descriptor covering many item kinds: a count followed by a keyed object holding an
// enumerated and a boolean item, a negative integer, a unit float, text with quotes, a newline, a
// control byte and a backslash, an alias with an unprintable key and bytes, and a class code
// ending in a blank.
Descriptor Sample() {
  Descriptor inner;
  DescriptorItem e;
  e.key = FourCC("ExBd");
  e.type = kTypeEnumerated;
  e.code = FourCC("NEbo");
  e.value = FourCC("2Ebo");
  inner.items.push_back(e);
  DescriptorItem b;
  b.key = FourCC("aSpC");
  b.type = kTypeBoolean;
  b.boolean = true;
  inner.items.push_back(b);

  Descriptor d;
  DescriptorItem count;
  count.key = FourCC("MUlK");
  count.type = kTypeCount;
  count.value = 1;
  d.items.push_back(count);
  DescriptorItem object;
  object.key = FourCC("MUlK");
  object.type = kTypeObject;
  object.code = FourCC("MUlS");
  object.object = std::make_shared<Descriptor>(inner);
  d.items.push_back(object);
  DescriptorItem n;
  n.key = FourCC("Wdth");
  n.type = kTypeInteger;
  n.integer = -720;
  d.items.push_back(n);
  DescriptorItem f;
  f.key = FourCC("Angl");
  f.type = kTypeUnitFloat;
  f.unit = FourCC("#Ang");
  f.number = 0.1;
  d.items.push_back(f);
  DescriptorItem t;
  t.key = FourCC("Name");
  t.type = kTypeText;
  // The literal has nine characters, and the length 10 also copies its terminating zero byte, so
  // the text carries an embedded NUL through both forms.
  t.bytes = std::string("a \"b\"\n\x01 \\", 10);
  d.items.push_back(t);
  DescriptorItem a;
  a.key = 0x00FF2001;  // a code that is no text
  a.type = kTypeAlias;
  // The explicit length is needed because the first byte is zero; constructing from the bare
  // literal would stop there and give an empty string.
  a.bytes = std::string("\0\xff", 2);
  d.items.push_back(a);
  DescriptorItem c;
  c.key = FourCC("Clss");
  c.type = kTypeClass;
  c.code = FourCC("obj ");
  d.items.push_back(c);
  return d;
}

// Each form must give back a descriptor equal to the original; the text check also fixes the
// layout of a nested object: braces, two-space indent and one item per line.
TEST(Descriptor, BinaryAndTextFormsRoundTrip) {
  const Descriptor d = Sample();
  const std::vector<uint8_t> bytes = SerializeDescriptor(d);
  Descriptor back;
  ASSERT_TRUE(ParseDescriptor(bytes.data(), bytes.size(), &back));
  EXPECT_TRUE(back == d);

  const std::string text = DescriptorToText(d);
  EXPECT_NE(text.find("object MUlK MUlS {\n  enum ExBd NEbo 2Ebo\n  boolean aSpC true\n}\n"), std::string::npos)
      << text;
  // The class code is expected as a hex number rather than as four characters.
  EXPECT_NE(text.find("class Clss 0x6f626a20"), std::string::npos) << text;  // a code with a blank
  Descriptor fromText;
  std::string error;
  ASSERT_TRUE(ParseDescriptorText(text, &fromText, &error)) << error;
  EXPECT_TRUE(fromText == d) << DescriptorToText(fromText);
}

TEST(Descriptor, BinaryFormRefusesDamage) {
  const std::vector<uint8_t> bytes = SerializeDescriptor(Sample());
  Descriptor d;
  // Every proper prefix, from the empty one up to one byte short, must be refused, so a cut at any
  // byte is caught.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(ParseDescriptor(bytes.data(), n, &d)) << n;
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  // One extra trailing byte is refused too, so the parse has to use exactly the length it is
  // given.
  EXPECT_FALSE(ParseDescriptor(longer.data(), longer.size(), &d));
  std::vector<uint8_t> unknown = bytes;
  unknown[12] = 'X';  // the first item's type
  EXPECT_FALSE(ParseDescriptor(unknown.data(), unknown.size(), &d));
  // A count that claims more items than the bytes could hold.
  std::vector<uint8_t> huge = bytes;
  huge[4] = huge[5] = huge[6] = 0xFF;
  EXPECT_FALSE(ParseDescriptor(huge.data(), huge.size(), &d));
}

// Each bad text must fail with an error that starts with the expected line number and message;
// rfind(prefix, 0) == 0 is the prefix test.
TEST(Descriptor, TextFormReportsTheBadLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"count MUlK 2\nenum ExBd NEbo\n", "line 2: "},
      {"object MUlK MUlS {\n  boolean aSpC maybe\n}\n", "line 2: "},
      {"object MUlK MUlS {\n", "line 2: object not closed"},
      {"}\n", "line 1: } without"},
      {"text Name \"open\n", "line 1: unfinished"},
      {"integer Wdth 12x\n", "line 1: "},
      {"count TOOLONG 1\n", "line 1: "},
  };
  for (const auto& c : cases) {
    std::string error;
    // A null output descriptor is passed, since these cases only check the error text.
    EXPECT_FALSE(ParseDescriptorText(c.text, nullptr, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  Descriptor d;
  std::string error;
  // A comment line, a blank line and a trailing comment are all skipped, leaving exactly one count
  // item.
  ASSERT_TRUE(ParseDescriptorText("# a comment\n\ncount MUlK 0   # trailing\n", &d, &error)) << error;
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].type, kTypeCount);
}

}  // namespace
}  // namespace imagehost
