/*
 * Reads plug-in resources straight from a 64-bit ELF file: ElfFile finds a section by name,
 * ParseResourceDirectory splits that section into typed entries, and ParsePipl and ParseAete
 * decode the PIPL and terminology entries. All parsing goes through Reader, a little-endian cursor
 * whose ok flag stays false after the first short read. Because a failed read returns zero or
 * empty, the parsers run on and check ok once at the right points. ReadElfExports uses the same
 * ElfFile to list a file's defined dynamic symbols.
 */
#include "ryx/imagehost/resources.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ryx/byteorder.h"

namespace imagehost {
namespace {

struct Reader {
  const uint8_t* base;
  size_t size;
  size_t at = 0;
  bool ok = true;

  bool Need(size_t n) {
    // n > size - at is the overflow-free form of at + n > size. Once ok is false it stays false,
    // so every later read fails too.
    if (!ok || n > size - at) ok = false;
    return ok;
  }
  uint8_t U8() { return Need(1) ? base[at++] : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = ryx::LoadLe16(base + at);
    at += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = ryx::LoadLe32(base + at);
    at += 4;
    return v;
  }
  std::string Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(base + at), n);
    at += n;
    return s;
  }
  // A length-prefixed string followed by padding to an even offset.
  std::string Str() {
    // For example, a length byte read at offset 11 with 4 text bytes leaves at 16, which is even,
    // so no pad byte is read. A length byte read at 10 with 4 bytes leaves at 15, so one pad byte
    // is skipped.
    std::string s = Bytes(U8());
    if (at % 2) U8();
    return s;
  }
  // limit is an absolute offset. Running into it before a NUL marks the reader failed, and the
  // partial text is still returned.
  std::string CString(size_t limit) {
    std::string s;
    while (ok && at < limit) {
      char c = static_cast<char>(U8());
      if (c == '\0') return s;
      s += c;
    }
    ok = false;
    return s;
  }
};

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The layout shared by event parameters and class properties, so ParseAete reads both through this
// one routine.
AeteProperty ReadProperty(Reader& r) {
  AeteProperty p;
  p.name = r.Str();
  p.key = r.U32();
  p.type = r.U32();
  p.description = r.Str();
  p.flags = r.U16();
  return p;
}

}  // namespace

bool ParseResourceDirectory(const uint8_t* data, size_t size, std::vector<ResourceEntry>* entries,
                            std::string* error) {
  Reader r{data, size};
  // The header is the magic word followed by the entry count.
  if (r.U32() != kResourceMagic) return Fail(error, "no resource directory");
  const uint32_t count = r.U32();
  // Each entry takes 16 bytes, so a count above size / 16 cannot fit, and refusing it here avoids
  // a long loop over a bogus count.
  if (!r.ok || count > size / 16) return Fail(error, "resource directory truncated");
  std::vector<ResourceEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    ResourceEntry e;
    e.type = r.U32();
    e.id = r.U32();
    const uint32_t offset = r.U32(), length = r.U32();
    // Written as a subtraction so that offset + length cannot wrap. Each entry copies its bytes,
    // so the entries outlive the section buffer.
    if (!r.ok || offset > size || length > size - offset) return Fail(error, "resource outside its section");
    e.data.assign(data + offset, data + offset + length);
    out.push_back(std::move(e));
  }
  if (entries) *entries = std::move(out);
  return true;
}

bool ParsePipl(const std::vector<uint8_t>& data, PiplInfo* info, std::string* error) {
  Reader r{data.data(), data.size()};
  PiplInfo out;
  // The header is a version that must be 1, followed by the property count.
  if (r.U32() != 1) return Fail(error, "PIPL version is not 1");
  const uint32_t count = r.U32();
  if (!r.ok) return Fail(error, "PIPL truncated");
  for (uint32_t i = 0; i < count; ++i) {
    r.U32();  // vendor
    const uint32_t key = r.U32();
    r.U32();  // property id
    const uint32_t length = r.U32();
    // Each property is a 16-byte header of vendor, key, id and length, followed by length bytes of
    // data padded to a multiple of four.
    if (!r.Need(length)) return Fail(error, "PIPL property runs past the end");
    // The sub-reader is bounded by the property's length, so a malformed property cannot read into
    // the next one.
    Reader p{data.data() + r.at, length};
    switch (key) {
      case kPiplKind: out.kind = p.U32(); break;
      case kPiplName: out.name = p.Bytes(p.U8()); break;
      case kPiplVersion: out.version = p.U32(); break;
      case kPiplEntryPoint: out.entryPoint = p.CString(length); break;
      case kPiplTerminology:
        out.hasTerminology = true;
        out.terminology.version = p.U32();
        out.terminology.cls = p.U32();
        out.terminology.event = p.U32();
        out.terminology.resourceId = p.U16();
        out.terminology.scope = p.CString(length);
        break;
      case kPiplModes:
        out.hasModes = true;
        // The two mode bytes are read high byte first, unlike the little-endian words around them.
        out.modes = static_cast<uint16_t>(p.U8() << 8);
        out.modes = static_cast<uint16_t>(out.modes | p.U8());
        break;
      case kPiplEnable: out.enable = p.CString(length); break;
      default: break;
    }
    if (!p.ok) return Fail(error, "PIPL property too short for its contents");
    // For example, length 5 advances 8 and length 8 advances 8. at is moved directly and not
    // through Need, so the check below is needed.
    r.at += (length + 3) & ~size_t{3};
    if (r.at > data.size()) return Fail(error, "PIPL property padding runs past the end");
    ++out.propertyCount;
  }
  if (info) *info = std::move(out);
  return true;
}

bool ParseAete(const std::vector<uint8_t>& data, AeteInfo* info, std::string* error) {
  Reader r{data.data(), data.size()};
  AeteInfo out;
  out.formatVersion = r.U16();
  out.major = r.U8();
  out.minor = r.U8();
  out.language = r.U16();
  out.script = r.U16();
  const uint16_t suites = r.U16();
  // Counts nest as suites, events and their parameters, classes with their properties and
  // elements, operators, then enumerations. Every loop stops as soon as ok drops, so a truncated
  // resource ends early and is caught once after the loops.
  for (uint16_t s = 0; s < suites && r.ok; ++s) {
    AeteSuite suite;
    suite.vendor = r.Str();
    suite.description = r.Str();
    suite.id = r.U32();
    suite.level = r.U16();
    suite.version = r.U16();
    const uint16_t events = r.U16();
    for (uint16_t e = 0; e < events && r.ok; ++e) {
      AeteEvent ev;
      ev.name = r.Str();
      ev.description = r.Str();
      ev.cls = r.U32();
      ev.id = r.U32();
      const uint16_t params = r.U16();
      for (uint16_t p = 0; p < params && r.ok; ++p) ev.parameters.push_back(ReadProperty(r));
      suite.events.push_back(std::move(ev));
    }
    const uint16_t classes = r.U16();
    for (uint16_t c = 0; c < classes && r.ok; ++c) {
      AeteClass cl;
      cl.name = r.Str();
      cl.id = r.U32();
      cl.description = r.Str();
      const uint16_t props = r.U16();
      for (uint16_t p = 0; p < props && r.ok; ++p) cl.properties.push_back(ReadProperty(r));
      const uint16_t elements = r.U16();
      for (uint16_t e = 0; e < elements && r.ok; ++e) {
        AeteElement el;
        el.cls = r.U32();
        const uint16_t forms = r.U16();
        for (uint16_t f = 0; f < forms && r.ok; ++f) el.keyForms.push_back(r.U32());
        cl.elements.push_back(std::move(el));
      }
      suite.classes.push_back(std::move(cl));
    }
    const uint16_t operators = r.U16();
    for (uint16_t o = 0; o < operators && r.ok; ++o) {
      AeteOperator op;
      op.name = r.Str();
      op.id = r.U32();
      op.description = r.Str();
      suite.operators.push_back(std::move(op));
    }
    const uint16_t enums = r.U16();
    for (uint16_t e = 0; e < enums && r.ok; ++e) {
      AeteEnumeration en;
      en.id = r.U32();
      const uint16_t n = r.U16();
      for (uint16_t k = 0; k < n && r.ok; ++k) {
        AeteEnumerator item;
        item.name = r.Str();
        item.code = r.U32();
        item.description = r.Str();
        en.enumerators.push_back(std::move(item));
      }
      suite.enumerations.push_back(std::move(en));
    }
    out.suites.push_back(std::move(suite));
  }
  if (!r.ok) return Fail(error, "AETE truncated");
  if (info) *info = std::move(out);
  return true;
}

namespace {

// An ELF file's section table, read with bounds checks throughout.
class ElfFile {
 public:
  // Open checks the ELF identity, the 64-bit class, the section entry size and the name-table
  // index, then reads the section table and the section-name table in that order; Sections and
  // SectionName need all of these.
  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Fail(error, "cannot open " + path);
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(error, path + " is not a file");
    size_ = static_cast<uint64_t>(st.st_size);
    Elf64_Ehdr eh;
    if (!ReadAt(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) {
      return Fail(error, path + " is not a 64-bit ELF file");
    }
    sections_.resize(eh.e_shnum);
    if (!ReadAt(eh.e_shoff, sections_.data(), sections_.size() * sizeof(Elf64_Shdr))) {
      return Fail(error, path + ": section table truncated");
    }
    return Contents(sections_[eh.e_shstrndx], &names_, error);
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  const std::vector<Elf64_Shdr>& Sections() const { return sections_; }
  // A NUL-terminated name at an offset of a string table; empty when out of it.
  static std::string Name(const std::vector<uint8_t>& table, uint64_t offset) {
    if (offset >= table.size()) return {};
    const auto* start = reinterpret_cast<const char*>(table.data() + offset);
    return std::string(start, strnlen(start, table.size() - offset));
  }
  std::string SectionName(const Elf64_Shdr& s) const { return Name(names_, s.sh_name); }
  bool Contents(const Elf64_Shdr& s, std::vector<uint8_t>* out, std::string* error) {
    // SHT_NOBITS sections have no bytes in the file, and anything over 64 MiB is refused before
    // memory is allocated.
    if (s.sh_type == SHT_NOBITS || s.sh_size > (64u << 20)) return Fail(error, path_ + ": section unusable");
    out->assign(s.sh_size, 0);
    if (!ReadAt(s.sh_offset, out->data(), out->size())) return Fail(error, path_ + ": section truncated");
    return true;
  }

 private:
  bool ReadAt(uint64_t offset, void* out, size_t n) {
    // Both bounds are checked against the file's size before reading, and a short pread counts as
    // failure.
    return offset <= size_ && n <= size_ - offset && pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<Elf64_Shdr> sections_;
  std::vector<uint8_t> names_;
};

}  // namespace

bool ReadElfSection(const std::string& path, const char* name, std::vector<uint8_t>* bytes, std::string* error) {
  ElfFile elf;
  if (!elf.Open(path, error)) return false;
  for (const Elf64_Shdr& s : elf.Sections()) {
    // The first section with a matching name is used.
    if (elf.SectionName(s) != name) continue;
    std::vector<uint8_t> out;
    if (!elf.Contents(s, &out, error)) return false;
    if (bytes) *bytes = std::move(out);
    return true;
  }
  return Fail(error, path + " carries no plug-in resources");
}

bool ReadElfExports(const std::string& path, std::vector<std::string>* names, std::string* error) {
  ElfFile elf;
  if (!elf.Open(path, error)) return false;
  for (const Elf64_Shdr& s : elf.Sections()) {
    // Only the first SHT_DYNSYM section is read; sh_link names its string table, and that index is
    // checked before use.
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= elf.Sections().size()) return Fail(error, path + ": symbol names missing");
    std::vector<uint8_t> symbols, strings;
    if (!elf.Contents(s, &symbols, error) || !elf.Contents(elf.Sections()[s.sh_link], &strings, error)) return false;
    std::vector<std::string> out;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, symbols.data() + at, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Undefined symbols and local bindings are skipped; this also drops the null symbol at index
      // 0, whose section index is SHN_UNDEF.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      out.push_back(ElfFile::Name(strings, sym.st_name));
    }
    std::sort(out.begin(), out.end());
    if (names) *names = std::move(out);
    return true;
  }
  return Fail(error, path + " has no dynamic symbols");
}

}  // namespace imagehost
