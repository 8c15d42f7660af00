/*
 * Converts descriptors between a little-endian binary form, an indented text form with one item
 * per line, and structural equality. Serialize and Parse mirror each other type by type, with a
 * nested object carried as a length-prefixed inner serialization under its own magic. ToText and
 * ParseDescriptorText mirror each other too: Words splits a line, ParseLine builds one item, and a
 * stack of open objects receives the items. Both parsers cap nesting and build into a local
 * descriptor, handing it out only on success. CodeToText and CodeFromText write four-byte codes
 * either as four characters or as 0x hex.
 */
#include "ryx/imagehost/descriptor.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ryx/byteorder.h"

namespace imagehost {
namespace {

constexpr uint32_t kMagic = FourCC("RyxD");
// Both parsers allow 16 levels of objects below the root: binary depth runs from 0 to 16, and the
// text stack (root included) may grow to 17 entries.
constexpr int kMaxDepth = 16;

// Non-object items compare every field, not only the one their type uses. Doubles compare by bit
// pattern, so a NaN equals the same NaN and 0.0 differs from -0.0.
bool SameItem(const DescriptorItem& a, const DescriptorItem& b) {
  if (a.key != b.key || a.type != b.type) return false;
  if (a.type == kTypeObject) {
    // A null object equals only another null object with the same code; null and an empty
    // descriptor differ even though both serialize alike.
    if (a.code != b.code || !a.object || !b.object) return a.code == b.code && !a.object && !b.object;
    return *a.object == *b.object;
  }
  return a.integer == b.integer && std::bit_cast<uint64_t>(a.number) == std::bit_cast<uint64_t>(b.number) &&
         a.unit == b.unit && a.boolean == b.boolean && a.code == b.code && a.value == b.value && a.bytes == b.bytes;
}

// ---- binary form

void Put32(std::vector<uint8_t>& out, uint32_t v) { ryx::AppendLe32(out, v); }
void Put64(std::vector<uint8_t>& out, uint64_t v) { ryx::AppendLe64(out, v); }
void PutBytes(std::vector<uint8_t>& out, const std::string& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Layout: magic, item count, then per item key, type and a payload whose shape depends on the
// type. An unlisted type writes key and type with no payload.
void Serialize(const Descriptor& d, std::vector<uint8_t>& out) {
  Put32(out, kMagic);
  Put32(out, static_cast<uint32_t>(d.items.size()));
  for (const DescriptorItem& it : d.items) {
    Put32(out, it.key);
    Put32(out, it.type);
    switch (it.type) {
      case kTypeInteger: Put32(out, static_cast<uint32_t>(it.integer)); break;
      case kTypeFloat: Put64(out, std::bit_cast<uint64_t>(it.number)); break;
      case kTypeUnitFloat:
        Put32(out, it.unit);
        Put64(out, std::bit_cast<uint64_t>(it.number));
        break;
      // A boolean takes a single byte, so items are not aligned.
      case kTypeBoolean: out.push_back(it.boolean ? 1 : 0); break;
      case kTypeText:
      case kTypeAlias:
      case kTypeReference: PutBytes(out, it.bytes); break;
      case kTypeEnumerated:
        Put32(out, it.code);
        Put32(out, it.value);
        break;
      case kTypeClass: Put32(out, it.code); break;
      case kTypeCount: Put32(out, it.value); break;
      case kTypeObject: {
        Put32(out, it.code);
        std::vector<uint8_t> inner;
        // A null object is written as an empty descriptor, so it reads back as a non-null empty
        // one.
        Serialize(it.object ? *it.object : Descriptor{}, inner);
        // The inner length lets Parse confine the nested read to exactly these bytes.
        Put32(out, static_cast<uint32_t>(inner.size()));
        out.insert(out.end(), inner.begin(), inner.end());
        break;
      }
      default: break;
    }
  }
}

// A short read sets ok to false and returns zero or an empty string without moving; ok is never
// reset, so one check after a run of reads covers them all.
struct Cursor {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint32_t U32() {
    if (left < 4) return ok = false, 0;
    uint32_t v = ryx::LoadLe32(p);
    p += 4, left -= 4;
    return v;
  }
  uint64_t U64() {
    if (left < 8) return ok = false, 0;
    uint64_t v = ryx::LoadLe64(p);
    p += 8, left -= 8;
    return v;
  }
  uint8_t U8() {
    if (left < 1) return ok = false, 0;
    uint8_t v = *p;
    ++p, --left;
    return v;
  }
  std::string Bytes() {
    uint32_t n = U32();
    // Checking n against the bytes left keeps the string inside the buffer.
    if (!ok || n > left) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n, left -= n;
    return s;
  }
};

// Depth is checked before anything is read, so an over-deep object fails without touching its
// bytes.
bool Parse(Cursor& c, Descriptor* d, int depth) {
  if (depth > kMaxDepth || c.U32() != kMagic) return false;
  const uint32_t count = c.U32();
  // Key and type alone take 8 bytes, so with 20 bytes left a count above 2 cannot fit; this
  // refuses a huge count before the loop begins.
  if (!c.ok || count > c.left / 8) return false;  // every item takes at least 8 bytes
  d->items.clear();
  for (uint32_t i = 0; i < count && c.ok; ++i) {
    DescriptorItem it;
    it.key = c.U32();
    it.type = c.U32();
    switch (it.type) {
      case kTypeInteger: it.integer = static_cast<int32_t>(c.U32()); break;
      case kTypeFloat: it.number = std::bit_cast<double>(c.U64()); break;
      case kTypeUnitFloat:
        it.unit = c.U32();
        it.number = std::bit_cast<double>(c.U64());
        break;
      case kTypeBoolean: it.boolean = c.U8() != 0; break;
      case kTypeText:
      case kTypeAlias:
      case kTypeReference: it.bytes = c.Bytes(); break;
      case kTypeEnumerated:
        it.code = c.U32();
        it.value = c.U32();
        break;
      case kTypeClass: it.code = c.U32(); break;
      case kTypeCount: it.value = c.U32(); break;
      case kTypeObject: {
        it.code = c.U32();
        const uint32_t n = c.U32();
        // The nested cursor sees only n bytes and must use them all; only then does the outer
        // cursor skip past them.
        if (!c.ok || n > c.left) return false;
        Cursor inner{c.p, n};
        it.object = std::make_shared<Descriptor>();
        if (!Parse(inner, it.object.get(), depth + 1) || inner.left != 0) return false;
        c.p += n, c.left -= n;
        break;
      }
      // An unknown type has no known payload length, so the rest cannot be read and the whole
      // parse fails.
      default: return false;
    }
    d->items.push_back(std::move(it));
  }
  return c.ok;
}

// ---- text form

std::string Hex(const std::string& bytes) {
  // Empty bytes become "-" so that the line still has a payload word for ParseLine to count.
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s.empty() ? "-" : s;
}

// Takes two hex digits per byte; "-" is the empty string and an odd length is refused.
bool FromHex(std::string_view text, std::string* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Quotes and backslashes get a backslash, newline becomes \n, and other control or non-ASCII bytes
// become \x and two hex digits (byte 0x07 gives \x07); Words undoes each of these.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string Number(double v) {
  char buf[64];
  // Seventeen significant digits are enough for strtod to return the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Each level indents two spaces; an object opens with a line ending in { and closes with a } line
// at its own indent. Unlisted types print nothing.
void ToText(const Descriptor& d, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  for (const DescriptorItem& it : d.items) {
    const std::string key = CodeToText(it.key);
    switch (it.type) {
      case kTypeInteger: out += pad + "integer " + key + " " + std::to_string(it.integer) + "\n"; break;
      case kTypeFloat: out += pad + "float " + key + " " + Number(it.number) + "\n"; break;
      case kTypeUnitFloat:
        out += pad + "unitfloat " + key + " " + CodeToText(it.unit) + " " + Number(it.number) + "\n";
        break;
      case kTypeBoolean: out += pad + "boolean " + key + (it.boolean ? " true\n" : " false\n"); break;
      case kTypeText: out += pad + "text " + key + " " + Quote(it.bytes) + "\n"; break;
      case kTypeAlias: out += pad + "alias " + key + " " + Hex(it.bytes) + "\n"; break;
      case kTypeReference: out += pad + "reference " + key + " " + Hex(it.bytes) + "\n"; break;
      case kTypeEnumerated:
        out += pad + "enum " + key + " " + CodeToText(it.code) + " " + CodeToText(it.value) + "\n";
        break;
      case kTypeClass: out += pad + "class " + key + " " + CodeToText(it.code) + "\n"; break;
      case kTypeCount: out += pad + "count " + key + " " + std::to_string(it.value) + "\n"; break;
      case kTypeObject:
        out += pad + "object " + key + " " + CodeToText(it.code) + " {\n";
        if (it.object) ToText(*it.object, indent + 1, out);
        out += pad + "}\n";
        break;
      default: break;
    }
  }
}

// Splits a line into words; a quoted word keeps its spaces and has its escapes resolved.
bool Words(std::string_view line, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // A # outside quotes ends the line, so comments may follow items.
    if (line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          w += c;
          continue;
        }
        if (i >= line.size()) return false;
        char e = line[i++];
        if (e == 'n') {
          w += '\n';
        } else if (e == 'x') {
          std::string b;
          if (i + 2 > line.size() || !FromHex(line.substr(i, 2), &b)) return false;
          w += b;
          i += 2;
        } else {
          w += e;
        }
      }
      if (!closed) return false;
      words->push_back("\"" + w);  // the mark tells a quoted word from a bare one
      continue;
    }
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    words->push_back(w);
  }
  return true;
}

template <class T>
bool ParseNumber(const std::string& s, T* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseDouble(const std::string& s, double* v) {
  // Without this check strtod on an empty string would end at the start, which is also the end,
  // and the word would pass as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// w[0] names the kind, w[1] is the key, and the remaining word count must match the kind exactly.
// For an object the item gets a fresh empty descriptor and *opens tells the caller to make it the
// target of the following lines.
bool ParseLine(const std::vector<std::string>& w, DescriptorItem* it, bool* opens) {
  *opens = false;
  if (w.size() < 3 || !CodeFromText(w[1], &it->key)) return false;
  const std::string& kind = w[0];
  if (kind == "integer" && w.size() == 3) {
    it->type = kTypeInteger;
    return ParseNumber(w[2], &it->integer);
  }
  if (kind == "float" && w.size() == 3) {
    it->type = kTypeFloat;
    return ParseDouble(w[2], &it->number);
  }
  if (kind == "unitfloat" && w.size() == 4) {
    it->type = kTypeUnitFloat;
    return CodeFromText(w[2], &it->unit) && ParseDouble(w[3], &it->number);
  }
  if (kind == "boolean" && w.size() == 3) {
    it->type = kTypeBoolean;
    if (w[2] != "true" && w[2] != "false") return false;
    it->boolean = w[2] == "true";
    return true;
  }
  if (kind == "text" && w.size() == 3) {
    it->type = kTypeText;
    // Text must be a quoted word, recognised by the mark Words put in front.
    if (w[2].empty() || w[2][0] != '"') return false;
    it->bytes = w[2].substr(1);
    return true;
  }
  if ((kind == "alias" || kind == "reference") && w.size() == 3) {
    it->type = kind == "alias" ? kTypeAlias : kTypeReference;
    return FromHex(w[2], &it->bytes);
  }
  if (kind == "enum" && w.size() == 4) {
    it->type = kTypeEnumerated;
    return CodeFromText(w[2], &it->code) && CodeFromText(w[3], &it->value);
  }
  if (kind == "class" && w.size() == 3) {
    it->type = kTypeClass;
    return CodeFromText(w[2], &it->code);
  }
  if (kind == "count" && w.size() == 3) {
    it->type = kTypeCount;
    return ParseNumber(w[2], &it->value);
  }
  if (kind == "object" && w.size() == 4 && w[3] == "{") {
    it->type = kTypeObject;
    it->object = std::make_shared<Descriptor>();
    *opens = true;
    return CodeFromText(w[2], &it->code);
  }
  return false;
}

}  // namespace

bool Descriptor::operator==(const Descriptor& other) const {
  // Order matters: the same items in another order are unequal.
  if (items.size() != other.items.size()) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!SameItem(items[i], other.items[i])) return false;
  }
  return true;
}

std::vector<uint8_t> SerializeDescriptor(const Descriptor& descriptor) {
  std::vector<uint8_t> out;
  Serialize(descriptor, out);
  return out;
}

bool ParseDescriptor(const uint8_t* data, size_t size, Descriptor* descriptor) {
  if (!data || !descriptor) return false;
  Cursor c{data, size};
  Descriptor d;
  // Trailing bytes after the root are refused, and *descriptor is left alone on any failure.
  if (!Parse(c, &d, 0) || c.left != 0) return false;
  *descriptor = std::move(d);
  return true;
}

std::string DescriptorToText(const Descriptor& descriptor) {
  std::string out;
  ToText(descriptor, 0, out);
  return out;
}

bool ParseDescriptorText(std::string_view text, Descriptor* descriptor, std::string* error) {
  Descriptor root;
  std::vector<Descriptor*> stack{&root};
  std::vector<std::string> words;
  size_t number = 0;
  // Errors carry the 1-based number of the line being read.
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!Words(line, &words)) return fail("unfinished quoted text");
    if (words.empty()) continue;
    if (words.size() == 1 && words[0] == "}") {
      if (stack.size() == 1) return fail("} without an object");
      stack.pop_back();
      continue;
    }
    DescriptorItem it;
    bool opens = false;
    if (!ParseLine(words, &it, &opens)) return fail("not an item: " + std::string(line));
    // The pointer is taken before the move; the shared_ptr moves but the descriptor it owns stays
    // put, so the pointer survives the parent's vector growing.
    Descriptor* inner = it.object.get();
    stack.back()->items.push_back(std::move(it));
    if (opens) {
      // The item is already added when depth is checked, but the error discards root, so nothing
      // partial escapes.
      if (stack.size() > kMaxDepth) return fail("objects nested too deeply");
      stack.push_back(inner);
    }
  }
  if (stack.size() != 1) {
    // The unclosed object is reported one line past the last one.
    ++number;
    return fail("object not closed with }");
  }
  // A null descriptor turns the call into a check of the text.
  if (descriptor) *descriptor = std::move(root);
  return true;
}

// The first character comes from the top byte. Space, control and non-ASCII bytes, quote, # and
// braces would break Words, so such codes go to hex, as do codes starting with "0x", which would
// read back as hex: the characters 0xab give "0x30786162".
std::string CodeToText(uint32_t code) {
  char c[4];
  bool plain = true;
  for (int i = 0; i < 4; ++i) {
    c[i] = static_cast<char>(code >> (24 - 8 * i));
    const unsigned char u = static_cast<unsigned char>(c[i]);
    if (u <= 0x20 || u >= 0x7F || c[i] == '"' || c[i] == '#' || c[i] == '{' || c[i] == '}') plain = false;
  }
  if (plain && !(c[0] == '0' && c[1] == 'x')) return std::string(c, 4);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", code);
  return buf;
}

bool CodeFromText(std::string_view text, uint32_t* code) {
  // Only exactly ten characters take the hex path; any other four-character text is read byte by
  // byte, first character into the top byte.
  if (text.size() == 10 && text.substr(0, 2) == "0x") {
    auto r = std::from_chars(text.data() + 2, text.data() + 10, *code, 16);
    return r.ec == std::errc() && r.ptr == text.data() + 10;
  }
  if (text.size() != 4) return false;
  *code = 0;
  for (char c : text) *code = (*code << 8) | static_cast<uint8_t>(c);
  return true;
}

}  // namespace imagehost
