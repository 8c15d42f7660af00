// The resources a module carries for the image editor: its plug-in property list (PIPL), which tells the host
// what kind of module it is and what to call before the host loads it, and its scripting terminology (AETE).
// A module places them, with a small directory, in the ELF section kResourceSection; the host reads that
// section from the file. Builders run at compile time, so the section is constant data.
//
// Directory: u32 magic "RYXR", u32 count, then per resource u32 type, u32 id, u32 offset (from the start of
// the directory), u32 length; the resources follow. All numbers little-endian.
//
// PIPL: u32 version (1), u32 property count, then per property u32 vendor, u32 key, u32 id (0), u32 length and
// the data, padded with zeros to a multiple of 4. Data by key:
//   kind  u32 code ("8BAM" acquire, "8BEM" export)
//   name  a count byte and the characters, padded with zeros to 20 bytes
//   vers  u32, major version in the upper 16 bits, minor in the lower
//   wx86  the entry point's name, NUL-terminated
//   hstm  u32 version, u32 class, u32 event, u16 terminology resource id, the scope as a NUL-terminated string
//   mode  u16 supported image modes (0x1000 RGB: first byte 0x10 ... stored big-endian), u16 zero
//   enbl  the enable expression, NUL-padded to 128 bytes
//
// AETE (counts u16, codes u32, strings a count byte and the characters; after every string the next field
// starts at an even offset): u16 format version (1), u8 terminology major, u8 minor, u16 language, u16 script,
// u16 suite count; per suite: vendor, description, u32 id, u16 level, u16 version, u16 event count, events,
// u16 class count, classes, u16 comparison-operator count, operators, u16 enumeration count, enumerations.
//   event:      name, description, u32 class, u32 id, u16 parameter count, parameters (as properties)
//   class:      name, u32 id, description, u16 property count, properties, u16 element count, elements
//   property:   name, u32 key, u32 type, description, u16 flags
//   element:    u32 class, u16 key-form count, u32 key forms
//   operator:   name, u32 id, description
//   enumeration: u32 id, u16 enumerator count, enumerators: name, u32 code, description
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ryx/imagehost/interface.h"

namespace imagehost {

constexpr const char* kResourceSection = ".ryx_pirsrc";
constexpr uint32_t kResourceMagic = FourCC("RYXR");
constexpr uint32_t kResourcePipl = FourCC("PiPL");
constexpr uint32_t kResourceAete = FourCC("aete");

constexpr uint32_t kVendor8BIM = FourCC("8BIM");
constexpr uint32_t kPiplKind = FourCC("kind");
constexpr uint32_t kPiplName = FourCC("name");
constexpr uint32_t kPiplVersion = FourCC("vers");
constexpr uint32_t kPiplEntryPoint = FourCC("wx86");
constexpr uint32_t kPiplTerminology = FourCC("hstm");
constexpr uint32_t kPiplModes = FourCC("mode");
constexpr uint32_t kPiplEnable = FourCC("enbl");
constexpr uint32_t kKindAcquire = FourCC("8BAM");
constexpr uint32_t kKindExport = FourCC("8BEM");
constexpr uint16_t kModeFlagRGB = 0x1000;
constexpr size_t kPiplNameSize = 20;
constexpr size_t kPiplEnableSize = 128;

// Bytes built in constant expressions, up to N of them.
template <size_t N>
struct ByteBuilder {
  std::array<uint8_t, N> bytes{};
  size_t size = 0;

  constexpr void U8(uint8_t v) {
    if (size >= N) throw std::length_error("resource larger than its builder");
    bytes[size++] = v;
  }
  constexpr void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  constexpr void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  constexpr void Set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  constexpr void Text(std::string_view s) {
    for (char c : s) U8(static_cast<uint8_t>(c));
  }
  constexpr void PString(std::string_view s) {
    if (s.size() > 255) throw std::length_error("string longer than 255");
    U8(static_cast<uint8_t>(s.size()));
    Text(s);
  }
  constexpr void PadTo(size_t multiple) {
    while (size % multiple) U8(0);
  }
  template <size_t M>
  constexpr void Append(const ByteBuilder<M>& other) {
    for (size_t i = 0; i < other.size; ++i) U8(other.bytes[i]);
  }
};

// The PIPL's property list.
template <size_t N = 512>
struct PiplBuilder {
  ByteBuilder<N> b;
  size_t countAt = 4;
  uint32_t count = 0;

  constexpr PiplBuilder() {
    b.U32(1);
    b.U32(0);
  }
  constexpr size_t Begin(uint32_t key) {
    b.U32(kVendor8BIM);
    b.U32(key);
    b.U32(0);
    b.U32(0);
    ++count;
    b.Set32(countAt, count);
    return b.size;
  }
  constexpr void End(size_t start) {
    b.Set32(start - 4, static_cast<uint32_t>(b.size - start));
    b.PadTo(4);
  }
  constexpr PiplBuilder& Kind(uint32_t kind) {
    size_t s = Begin(kPiplKind);
    b.U32(kind);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& Name(std::string_view name) {
    size_t s = Begin(kPiplName);
    b.PString(name);
    if (b.size - s > kPiplNameSize) throw std::length_error("name longer than its field");
    while (b.size - s < kPiplNameSize) b.U8(0);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& Version(uint16_t major, uint16_t minor) {
    size_t s = Begin(kPiplVersion);
    b.U32(uint32_t{major} << 16 | minor);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& EntryPoint(std::string_view name) {
    size_t s = Begin(kPiplEntryPoint);
    b.Text(name);
    b.U8(0);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& Terminology(uint32_t version, uint32_t cls, uint32_t event, uint16_t resourceId,
                                     std::string_view scope) {
    size_t s = Begin(kPiplTerminology);
    b.U32(version);
    b.U32(cls);
    b.U32(event);
    b.U16(resourceId);
    b.Text(scope);
    b.U8(0);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& Modes(uint16_t flags) {
    size_t s = Begin(kPiplModes);
    b.U8(static_cast<uint8_t>(flags >> 8));
    b.U8(static_cast<uint8_t>(flags));
    b.U16(0);
    End(s);
    return *this;
  }
  constexpr PiplBuilder& Enable(std::string_view expression) {
    if (expression.size() >= kPiplEnableSize) throw std::length_error("enable expression too long");
    size_t s = Begin(kPiplEnable);
    b.Text(expression);
    while (b.size - s < kPiplEnableSize) b.U8(0);
    End(s);
    return *this;
  }
};

// The AETE, written in the order of its layout; counts are given before the items they count.
template <size_t N = 2048>
struct AeteBuilder {
  ByteBuilder<N> b;

  constexpr void Str(std::string_view s) {
    b.PString(s);
    b.PadTo(2);
  }
  constexpr AeteBuilder& Header(uint16_t suites) {
    b.U16(1);
    b.U8(1);
    b.U8(0);
    b.U16(0);
    b.U16(0);
    b.U16(suites);
    return *this;
  }
  constexpr AeteBuilder& Suite(std::string_view vendor, std::string_view description, uint32_t id, uint16_t level,
                               uint16_t version) {
    Str(vendor);
    Str(description);
    b.U32(id);
    b.U16(level);
    b.U16(version);
    return *this;
  }
  constexpr AeteBuilder& Count(uint16_t n) {
    b.U16(n);
    return *this;
  }
  constexpr AeteBuilder& Class(std::string_view name, uint32_t id, std::string_view description) {
    Str(name);
    b.U32(id);
    Str(description);
    return *this;
  }
  constexpr AeteBuilder& Property(std::string_view name, uint32_t key, uint32_t type, std::string_view description,
                                  uint16_t flags) {
    Str(name);
    b.U32(key);
    b.U32(type);
    Str(description);
    b.U16(flags);
    return *this;
  }
  constexpr AeteBuilder& Enumeration(uint32_t id, uint16_t enumerators) {
    b.U32(id);
    b.U16(enumerators);
    return *this;
  }
  constexpr AeteBuilder& Enumerator(std::string_view name, uint32_t code, std::string_view description) {
    Str(name);
    b.U32(code);
    Str(description);
    return *this;
  }
};

// The directory with a PIPL (id 16000) and an AETE (id 16000).
template <size_t N, size_t P, size_t A>
constexpr ByteBuilder<N> MakeResourceDirectory(const ByteBuilder<P>& pipl, const ByteBuilder<A>& aete,
                                               uint16_t id = 16000) {
  ByteBuilder<N> d;
  d.U32(kResourceMagic);
  d.U32(2);
  const size_t data = 8 + 2 * 16;
  d.U32(kResourcePipl);
  d.U32(id);
  d.U32(static_cast<uint32_t>(data));
  d.U32(static_cast<uint32_t>(pipl.size));
  d.U32(kResourceAete);
  d.U32(id);
  d.U32(static_cast<uint32_t>(data + ((pipl.size + 3) & ~size_t{3})));
  d.U32(static_cast<uint32_t>(aete.size));
  d.Append(pipl);
  d.PadTo(4);
  d.Append(aete);
  d.PadTo(4);
  return d;
}

// The first `M` bytes of a builder, as the array a section holds.
template <size_t M, size_t N>
constexpr std::array<uint8_t, M> Trim(const ByteBuilder<N>& b) {
  std::array<uint8_t, M> out{};
  for (size_t i = 0; i < M; ++i) out[i] = b.bytes[i];
  return out;
}

// ---- reading (the host)

struct ResourceEntry {
  uint32_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> data;
};

struct PiplTerminology {
  uint32_t version = 0;
  uint32_t cls = 0;
  uint32_t event = 0;
  uint16_t resourceId = 0;
  std::string scope;
};

struct PiplInfo {
  uint32_t kind = 0;
  std::string name;
  uint32_t version = 0;
  std::string entryPoint;
  bool hasTerminology = false;
  PiplTerminology terminology;
  uint16_t modes = 0;
  bool hasModes = false;
  std::string enable;
  size_t propertyCount = 0;
};

struct AeteProperty {
  std::string name;
  uint32_t key = 0;
  uint32_t type = 0;
  std::string description;
  uint16_t flags = 0;
};
struct AeteEvent {
  std::string name, description;
  uint32_t cls = 0, id = 0;
  std::vector<AeteProperty> parameters;
};
struct AeteElement {
  uint32_t cls = 0;
  std::vector<uint32_t> keyForms;
};
struct AeteClass {
  std::string name;
  uint32_t id = 0;
  std::string description;
  std::vector<AeteProperty> properties;
  std::vector<AeteElement> elements;
};
struct AeteOperator {
  std::string name;
  uint32_t id = 0;
  std::string description;
};
struct AeteEnumerator {
  std::string name;
  uint32_t code = 0;
  std::string description;
};
struct AeteEnumeration {
  uint32_t id = 0;
  std::vector<AeteEnumerator> enumerators;
};
struct AeteSuite {
  std::string vendor, description;
  uint32_t id = 0;
  uint16_t level = 0, version = 0;
  std::vector<AeteEvent> events;
  std::vector<AeteClass> classes;
  std::vector<AeteOperator> operators;
  std::vector<AeteEnumeration> enumerations;
};
struct AeteInfo {
  uint16_t formatVersion = 0;
  uint8_t major = 0, minor = 0;
  uint16_t language = 0, script = 0;
  std::vector<AeteSuite> suites;
};

// Each refuses truncated or inconsistent bytes with a reason in *error.
bool ParseResourceDirectory(const uint8_t* data, size_t size, std::vector<ResourceEntry>* entries, std::string* error);
bool ParsePipl(const std::vector<uint8_t>& data, PiplInfo* info, std::string* error);
bool ParseAete(const std::vector<uint8_t>& data, AeteInfo* info, std::string* error);
// The bytes of a named section of an ELF file; false when the file is no ELF file or has no such section.
bool ReadElfSection(const std::string& path, const char* name, std::vector<uint8_t>* bytes, std::string* error);
// The names of the functions and objects a shared library exports (defined, global or weak, in its dynamic
// symbol table), sorted.
bool ReadElfExports(const std::string& path, std::vector<std::string>* names, std::string* error);

}  // namespace imagehost
