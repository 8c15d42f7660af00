/*
 * Works out which clipboard formats can be made from the ones actually present, and makes their
 * bytes. A fixed table maps each derivable format to up to two sources in order of preference.
 * SynthesisSource picks the first source that is present, VisibleFormats appends each derivable
 * format to the present list, and ConvertFormat turns the source's bytes into the requested
 * format. Text goes through the UTF-8 and UTF-16 helpers, with U+FFFD standing in for anything
 * malformed.
 */
#include "formats.h"

#include <algorithm>

#include "ryx/clipboard.h"

namespace ryx::clipboard {
namespace {

struct Synthesis {
  uint32_t format;
  // A zero entry is an empty slot, and SynthesisSource skips it.
  uint32_t sources[2];  // in order of preference
};

// The richest source first: Unicode text loses nothing on the way to UTF-8.
constexpr Synthesis kSyntheses[] = {
    {CF_TEXT, {CF_UNICODETEXT, CF_OEMTEXT}},
    {CF_OEMTEXT, {CF_UNICODETEXT, CF_TEXT}},
    {CF_UNICODETEXT, {CF_TEXT, CF_OEMTEXT}},
    {CF_DIB, {CF_BITMAP, 0}},
    {CF_BITMAP, {CF_DIB, 0}},
};

bool Has(const std::vector<uint32_t>& v, uint32_t f) { return std::find(v.begin(), v.end(), f) != v.end(); }

constexpr uint32_t kReplacement = 0xFFFD;

// Appends one 16-bit unit low byte first, so a surrogate pair takes two calls.
void PutUtf16(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

// Picks the one- to four-byte form by magnitude; U+00E9 takes the two-byte branch: 0xC0|0x03 and
// 0x80|0x29 give C3 A9.
void PutUtf8(std::vector<uint8_t>& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  }
}

// One code point from UTF-8 at text[i]; advances i. Malformed input gives U+FFFD for one byte.
uint32_t DecodeUtf8(const std::vector<uint8_t>& t, size_t end, size_t& i) {
  uint8_t b = t[i++];
  if (b < 0x80) return b;
  int more;
  uint32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    more = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // Continuation bytes are read through j, and i moves past them only on success, so after a bad
  // sequence decoding resumes at the byte right after the lead: C3 28 gives U+FFFD, then '('.
  size_t j = i;
  for (int k = 0; k < more; ++k, ++j) {
    if (j >= end || (t[j] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (t[j] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past U+10FFFF
  // and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  i = j;
  return cp;
}

}  // namespace

uint32_t SynthesisSource(uint32_t format, const std::vector<uint32_t>& present) {
  // A format already on the clipboard needs no synthesis, so it also gives 0. With only CF_OEMTEXT
  // present, CF_TEXT gets CF_OEMTEXT, because CF_UNICODETEXT is tried first and is absent.
  if (Has(present, format)) return 0;
  for (const auto& s : kSyntheses) {
    if (s.format != format) continue;
    for (uint32_t src : s.sources) {
      if (src && Has(present, src)) return src;
    }
  }
  return 0;
}

std::vector<uint32_t> VisibleFormats(const std::vector<uint32_t>& present) {
  std::vector<uint32_t> out = present;
  for (const auto& s : kSyntheses) {
    // Sources are checked against present, not out, so a synthesized format never feeds another,
    // and a format already present is not added a second time.
    if (SynthesisSource(s.format, present)) out.push_back(s.format);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUtf16(const std::vector<uint8_t>& text) {
  size_t end = std::find(text.begin(), text.end(), 0) - text.begin();
  std::vector<uint8_t> out;
  // Each input byte yields at most two output bytes, since a four-byte sequence becomes a
  // four-byte surrogate pair; two more bytes hold the terminator.
  out.reserve(end * 2 + 2);
  for (size_t i = 0; i < end;) {
    uint32_t cp = DecodeUtf8(text, end, i);
    // U+1F600 becomes 0xF600 after the subtraction, which gives the units D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutUtf16(out, 0xD800 | (cp >> 10));
      PutUtf16(out, 0xDC00 | (cp & 0x3FF));
    } else {
      PutUtf16(out, cp);
    }
  }
  PutUtf16(out, 0);
  return out;
}

std::vector<uint8_t> Utf16ToUtf8(const std::vector<uint8_t>& text) {
  // An odd trailing byte is ignored, and conversion stops at the first zero unit.
  size_t units = text.size() / 2;
  auto unit = [&](size_t k) { return static_cast<uint32_t>(text[2 * k] | (text[2 * k + 1] << 8)); };
  std::vector<uint8_t> out;
  for (size_t k = 0; k < units && unit(k) != 0; ++k) {
    uint32_t u = unit(k);
    // A high surrogate counts only when a low one follows: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      PutUtf8(out, kReplacement);  // a lone surrogate
    } else {
      PutUtf8(out, u);
    }
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> ConvertFormat(uint32_t from, uint32_t to, const std::vector<uint8_t>& data) {
  const bool from_bytes = from == CF_TEXT || from == CF_OEMTEXT;
  const bool to_bytes = to == CF_TEXT || to == CF_OEMTEXT;
  // ANSI and OEM are both UTF-8 here, so between them only the NUL truncation and the terminator
  // apply. Any other pair, including Unicode to Unicode, returns the bytes unchanged.
  if (from == CF_UNICODETEXT && to_bytes) return Utf16ToUtf8(data);
  if (from_bytes && to == CF_UNICODETEXT) return Utf8ToUtf16(data);
  if (from_bytes && to_bytes) {
    std::vector<uint8_t> out(data.begin(), std::find(data.begin(), data.end(), 0));
    out.push_back(0);
    return out;
  }
  return data;  // CF_DIB and CF_BITMAP are the same packed DIB here
}

}  // namespace ryx::clipboard
