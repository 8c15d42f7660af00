// The Windows flavour of printf formatting used by the driver's messages: Windows size prefixes (l is
// 32-bit, I64 is 64-bit), wide and counted strings, and no %n.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"

namespace ryx::kernel {
namespace {

// Caps a width or precision so that neither digits nor a * argument can ask for a huge pad:
// "%999999d" stops growing at 65536 as each digit is added.
constexpr int kMaxField = 1 << 16;  // bounds a width or precision taken from the arguments

// The length prefix of one conversion; l falls to the plain 32-bit reads below, while I64, ll, j
// and q give kInt64 and bare I, z and t give the pointer-sized kPtr.
enum class Size { kDefault, kChar, kShort, kLong, kInt32, kInt64, kPtr, kLongDouble, kWide };

// Measures with a null buffer first, then formats straight into the string's tail; va_copy is
// needed because the measuring pass uses up ap. The extra byte holds vsnprintf's terminator and is
// cut off again; a zero or negative count appends nothing.
void AppendF(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap2);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(ap2);
}

// Right-justifies unless left is set; width -1 or no larger than the text adds nothing, and width
// 5 with "ab" gives three spaces then "ab".
void Pad(std::string& out, const std::string& text, int width, bool left) {
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? static_cast<size_t>(width) - text.size() : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

// Rebuilds a host printf spec with the chosen length modifier, leaving out a width or precision of
// -1: flags "0", width 8, precision -1, "ll", 'x' gives "%08llx".
std::string Spec(const std::string& flags, int width, int precision, const char* length, char conv) {
  std::string s = "%" + flags;
  if (width >= 0) s += std::to_string(width);
  if (precision >= 0) {
    s += '.';
    s += std::to_string(precision);
  }
  s += length;
  s += conv;
  return s;
}

}  // namespace

// Appends to out and returns the number of bytes appended, reading arguments from a copy of args.
// With wide_default true (the W entry points), a bare %s or %c takes WCHAR data and %S or %C takes
// narrow data; false swaps them.
size_t FormatWindows(std::string& out, const char* format, va_list args, bool wide_default) {
  va_list ap;
  va_copy(ap, args);
  const size_t start = out.size();
  const char* p = format;
  while (p && *p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // Kept so that an unknown conversion can be echoed as written.
    const char* spec_start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    int width = -1;
    if (*p == '*') {
      width = va_arg(ap, int);
      ++p;
      // A negative * width means left-justify at its magnitude; INT32_MIN has no positive
      // counterpart, so it takes the cap.
      if (width < 0) {
        flags += '-';
        width = width == INT32_MIN ? kMaxField : -width;
      }
    } else if (*p >= '1' && *p <= '9') {
      // A literal width starts at 1 to 9 because a leading 0 was already taken as a flag.
      width = 0;
      while (*p >= '0' && *p <= '9') width = std::min(width * 10 + (*p++ - '0'), kMaxField);
    }
    if (width > kMaxField) width = kMaxField;
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);
        ++p;
        // A negative * precision counts as no precision.
        if (precision < 0) precision = -1;
      } else {
        while (*p >= '0' && *p <= '9') precision = std::min(precision * 10 + (*p++ - '0'), kMaxField);
      }
    }
    if (precision > kMaxField) precision = kMaxField;
    Size size = Size::kDefault;
    // Longer prefixes are tested first: hh before h, ll before l, I64 and I32 before a bare I.
    if (p[0] == 'h' && p[1] == 'h') {
      size = Size::kChar;
      p += 2;
    } else if (p[0] == 'h') {
      size = Size::kShort;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = Size::kInt64;
      p += 2;
    } else if (p[0] == 'l') {
      size = Size::kLong;
      ++p;
    } else if (p[0] == 'L') {
      size = Size::kLongDouble;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = Size::kInt64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = Size::kInt32;
      p += 3;
    } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't') {
      size = Size::kPtr;
      ++p;
    } else if (p[0] == 'j' || p[0] == 'q') {
      size = Size::kInt64;
      ++p;
    } else if (p[0] == 'w') {
      size = Size::kWide;
      ++p;
    }
    // At a format that ends mid-spec, conv is '\0' and p stays on the terminator, so the default
    // case echoes the partial spec and the loop ends.
    const char conv = *p;
    if (conv) ++p;
    const bool left = flags.find('-') != std::string::npos;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        switch (size) {
          case Size::kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Size::kShort: v = static_cast<short>(va_arg(ap, int)); break;
          case Size::kInt64: v = va_arg(ap, long long); break;
          case Size::kPtr: v = va_arg(ap, intptr_t); break;
          default: v = va_arg(ap, int); break;
        }
        // Every signed value is widened to long long and printed with ll, so one host spec serves
        // every size: %hhd of 300 reads signed char 44 and prints "44".
        AppendF(out, Spec(flags, width, precision, "ll", conv).c_str(), v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (size) {
          // Same narrowing for unsigned values: %hhx of 0x1FF prints "ff".
          case Size::kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Size::kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Size::kInt64: v = va_arg(ap, unsigned long long); break;
          case Size::kPtr: v = va_arg(ap, uintptr_t); break;
          default: v = va_arg(ap, unsigned); break;
        }
        AppendF(out, Spec(flags, width, precision, "ll", conv).c_str(), v);
        break;
      }
      case 'c':
      case 'C': {
        // l or w forces a wide character, h forces a narrow one, and otherwise the case of the
        // conversion, flipped by wide_default, decides.
        bool wide = size == Size::kLong || size == Size::kWide ? true
                    : size == Size::kShort                     ? false
                                                               : ((conv == 'C') != wide_default);
        int v = va_arg(ap, int);
        std::string text;
        if (wide) {
          char16_t c = static_cast<char16_t>(v);
          text = detail::Utf16ToUtf8(&c, 1);
        } else {
          text = std::string(1, static_cast<char>(v));
        }
        Pad(out, text, width, left);
        break;
      }
      case 's':
      case 'S': {
        bool wide = size == Size::kLong || size == Size::kWide ? true
                    : size == Size::kShort                     ? false
                                                               : ((conv == 'S') != wide_default);
        std::string text;
        if (wide) {
          const WCHAR* s = va_arg(ap, const WCHAR*);
          if (!s) {
            text = "(null)";
          } else {
            size_t n = 0;
            while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
            text = detail::Utf16ToUtf8(s, n);
          }
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) {
            text = "(null)";
          } else {
            // strnlen lets a precision-bounded string lack a terminator within its first precision
            // bytes.
            text = precision >= 0 ? std::string(s, strnlen(s, static_cast<size_t>(precision))) : std::string(s);
          }
        }
        Pad(out, text, width, left);
        break;
      }
      // %wZ takes a UNICODE_STRING, any other %Z an ANSI_STRING; both use Length, never a
      // terminator, and Length is in bytes, so a wide Length of 10 is 5 characters.
      case 'Z': {
        std::string text;
        if (size == Size::kWide) {
          auto* us = va_arg(ap, const UNICODE_STRING*);
          if (!us || !us->Buffer) {
            text = "(null)";
          } else {
            size_t n = us->Length / sizeof(WCHAR);
            if (precision >= 0 && n > static_cast<size_t>(precision)) n = static_cast<size_t>(precision);
            text = detail::Utf16ToUtf8(us->Buffer, n);
          }
        } else {
          auto* as = va_arg(ap, const ANSI_STRING*);
          if (!as || !as->Buffer) {
            text = "(null)";
          } else {
            size_t n = as->Length;
            if (precision >= 0 && n > static_cast<size_t>(precision)) n = static_cast<size_t>(precision);
            text.assign(as->Buffer, n);
          }
        }
        Pad(out, text, width, left);
        break;
      }
      case 'p': {
        void* v = va_arg(ap, void*);
        // Flags, width and precision are ignored: always 16 uppercase hex digits.
        AppendF(out, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (size == Size::kLongDouble) {
          AppendF(out, Spec(flags, width, precision, "L", conv).c_str(), va_arg(ap, long double));
        } else {
          AppendF(out, Spec(flags, width, precision, "", conv).c_str(), va_arg(ap, double));
        }
        break;
      // The pointer is still consumed so that later arguments stay in step.
      case 'n':
        // Writing through an argument pointer is refused.
        (void)va_arg(ap, void*);
        break;
      default:
        // Unknown conversion: shown as written.
        out.append(spec_start, p);
        break;
    }
  }
  va_end(ap);
  return out.size() - start;
}

}  // namespace ryx::kernel

namespace {

// The largest buffer size the RtlString functions accept; larger sizes are rejected as invalid.
constexpr size_t kStrSafeMax = 0x7FFFFFFF;

// Needs cb of at least 1; keeps up to cb - 1 bytes and always terminates, so cb 4 with "hello"
// leaves "hel" and returns STATUS_BUFFER_OVERFLOW.
NTSTATUS CopyOut(char* dest, size_t cb, const std::string& text) {
  size_t n = std::min(text.size(), cb - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Same as CopyOut, counted in WCHARs.
NTSTATUS CopyOutW(WCHAR* dest, size_t cch, const std::u16string& text) {
  size_t n = std::min(text.size(), cch - 1);
  std::memcpy(dest, text.data(), n * sizeof(WCHAR));
  dest[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCbVPrintfA(char* Dest, size_t cbDest, const char* Format, va_list Args) {
  // Dest and its size are checked before Format, so Dest is written only once it is known to be
  // usable.
  if (!Dest || cbDest == 0 || cbDest > kStrSafeMax) return STATUS_INVALID_PARAMETER;
  if (!Format) {
    Dest[0] = '\0';
    return STATUS_INVALID_PARAMETER;
  }
  // Without memory to format in, the text is empty, as when it does not fit at all.
  try {
    std::string text;
    ryx::kernel::FormatWindows(text, Format, Args, false);
    return CopyOut(Dest, cbDest, text);
  } catch (const std::bad_alloc&) {
    Dest[0] = '\0';
    return STATUS_BUFFER_OVERFLOW;
  }
}

NTSTATUS RtlStringCbPrintfA(char* Dest, size_t cbDest, const char* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Dest, cbDest, Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbVPrintfW(WCHAR* Dest, size_t cbDest, const WCHAR* Format, va_list Args) {
  // The byte count is rounded down to whole WCHARs, so a cbDest of 1 gives 0 and is rejected.
  size_t cch = cbDest / sizeof(WCHAR);
  if (!Dest || cch == 0 || cch > kStrSafeMax) return STATUS_INVALID_PARAMETER;
  if (!Format) {
    Dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  try {
    // The format is turned into UTF-8 so that the one narrow formatter serves both widths; its
    // output is converted back to UTF-16.
    std::string format = ryx::kernel::detail::Utf16ToUtf8(Format, ryx::kernel::detail::WideLength(Format));
    std::string text;
    ryx::kernel::FormatWindows(text, format.c_str(), Args, true);
    return CopyOutW(Dest, cch, ryx::kernel::detail::Utf8ToUtf16(text));
  } catch (const std::bad_alloc&) {
    Dest[0] = 0;
    return STATUS_BUFFER_OVERFLOW;
  }
}

NTSTATUS RtlStringCbPrintfW(WCHAR* Dest, size_t cbDest, const WCHAR* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfW(Dest, cbDest, Format, ap);
  va_end(ap);
  return s;
}

int _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list Args) {
  // Buffer may be null only when Count is 0.
  if (!Format || (!Buffer && Count > 0)) return -1;
  std::string text;
  try {
    ryx::kernel::FormatWindows(text, Format, Args, false);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Text longer than Count fills all Count bytes with no terminator and returns -1.
  if (text.size() > Count) {
    std::memcpy(Buffer, text.data(), Count);
    return -1;
  }
  std::memcpy(Buffer, text.data(), text.size());
  // Text of exactly Count bytes is copied and its length returned, with no terminator.
  if (text.size() < Count) Buffer[text.size()] = '\0';
  return static_cast<int>(text.size());
}

int _snprintf(char* Buffer, size_t Count, const char* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  int n = _vsnprintf(Buffer, Count, Format, ap);
  va_end(ap);
  return n;
}
