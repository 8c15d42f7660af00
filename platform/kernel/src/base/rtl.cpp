// Counted strings, memory comparison and the bounded string helpers.
#include <algorithm>
#include <cwctype>

#include "internal.h"

namespace ryx::kernel::detail {

// Counts units before the terminator; a null pointer gives 0.
size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  if (s) {
    while (s[n]) ++n;
  }
  return n;
}

// Converts exactly count units, with no terminator needed. A high surrogate followed by a low one
// forms a single code point, and a lone surrogate becomes U+FFFD. For example, D83D DE00 gives
// 0x1F600, which encodes as F0 9F 98 80.
std::string Utf16ToUtf8(const char16_t* s, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = s[i];
    // A high surrogate in the last position has no partner within count, so it falls to the U+FFFD
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The lead byte fixes the sequence length and each continuation byte must match 10xxxxxx. A bad
// lead byte, a truncated sequence or a bad continuation emits one U+FFFD and advances by a single
// byte, so the bytes after it are examined again as new leads.
std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // Checks the bounds before any continuation byte is read.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += len;
    // Splits the code point into a surrogate pair. For example, 0x1F600 - 0x10000 = 0xF600;
    // shifting right by 10 gives 0x3D, which yields D83D, and the low 10 bits 0x200 yield DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace ryx::kernel::detail

using ryx::kernel::detail::WideLength;

namespace {

// Buffers allocated by the conversions carry this tag, and RtlFreeUnicodeString and
// RtlFreeAnsiString free with it. Handing them any other pool block is counted as a tag error.
constexpr ULONG kStringTag = PoolTag("Strg");
// The largest even value a USHORT length can hold.
constexpr size_t kMaxUnicodeBytes = 0xFFFE;

// ASCII is handled directly; other characters go through towupper, whose result follows the
// current C locale.
WCHAR Upcase(WCHAR c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
  return static_cast<WCHAR>(std::towupper(static_cast<wint_t>(c)));
}

// Adds a terminator when the buffer has room for one (the counted string does not need it).
void Terminate(PUNICODE_STRING s) {
  // The slot index is Length / 2. With Length 6 and MaximumLength 8, Buffer[3] becomes 0; with
  // MaximumLength 6, nothing is written.
  if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// All or nothing: if the bytes do not fit, dest is left unchanged. For example, Length 10 plus 6
// bytes against MaximumLength 14 fails. memmove allows src to overlap dest's buffer.
NTSTATUS Append(PUNICODE_STRING dest, const WCHAR* src, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (dest->Length + bytes > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, src, bytes);
  // The cast cannot lose bits, because the sum was just checked against MaximumLength, which is a
  // USHORT.
  dest->Length = static_cast<USHORT>(dest->Length + bytes);
  Terminate(dest);
  return STATUS_SUCCESS;
}

}  // namespace

// Returns the count of equal leading bytes, or Length if all of them match.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  auto* a = static_cast<const UCHAR*>(Source1);
  auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// The result points at the source without copying. MaximumLength counts the terminator, so L"abc"
// gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  // The cap of 0xFFFC bytes keeps MaximumLength at 0xFFFE or below.
  size_t bytes = std::min(WideLength(SourceString) * sizeof(WCHAR), kMaxUnicodeBytes - sizeof(WCHAR));
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  // Capping at 0xFFFE keeps n + 1 within a USHORT.
  size_t n = std::min(std::strlen(SourceString), size_t{0xFFFE});
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
}

// Copies as many whole characters as fit, with no error on truncation; a null source, or one
// without a buffer, gives an empty result.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString || !SourceString->Buffer) {
    DestinationString->Length = 0;
    return;
  }
  // Rounds down to an even byte count. For example, Length 10 and MaximumLength 7 copy 6 bytes;
  // then 6 + 2 > 7, so no terminator is added.
  size_t bytes = std::min<size_t>(SourceString->Length, DestinationString->MaximumLength) & ~size_t{1};
  std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = static_cast<USHORT>(bytes);
  Terminate(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  return Append(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (!Source || !Source->Buffer) return STATUS_SUCCESS;
  // An odd Length is rounded down to whole characters.
  return Append(Destination, Source->Buffer, Source->Length & ~USHORT{1});
}

// Compares unit by unit, upcased if requested, and returns the first difference. Otherwise the
// shorter string sorts first, so "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n1 && i < n2; ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Different byte lengths can never compare equal here, since Upcase maps one unit to one unit.
  if (String1->Length != String2->Length) return FALSE;
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

// The narrow code page here is Latin-1: characters above 0xFF become '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  // A null buffer is treated as an empty string.
  size_t n = SourceString->Buffer ? SourceString->Length / sizeof(WCHAR) : 0;
  if (n + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  // When allocating, the buffer is exactly n + 1 bytes and must be freed with RtlFreeAnsiString.
  // Otherwise the caller's Buffer and MaximumLength are used as given.
  if (AllocateDestinationString) {
    auto* buf = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, kStringTag));
    if (!buf) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
  }
  NTSTATUS status = STATUS_SUCCESS;
  size_t room = DestinationString->MaximumLength;
  // Truncates rather than failing. For example, 10 characters into MaximumLength 5 write 4
  // characters plus a NUL and return STATUS_BUFFER_OVERFLOW.
  if (n + 1 > room) {
    status = STATUS_BUFFER_OVERFLOW;
    // With no room at all, not even the NUL can be written.
    if (room == 0) {
      DestinationString->Length = 0;
      return status;
    }
    n = room - 1;
  }
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = SourceString->Buffer[i];
    DestinationString->Buffer[i] = c <= 0xFF ? static_cast<char>(c) : '?';
  }
  DestinationString->Buffer[n] = '\0';
  DestinationString->Length = static_cast<USHORT>(n);
  return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  size_t n = SourceString->Buffer ? SourceString->Length : 0;
  // Includes the terminator: 5 narrow characters need 12 bytes. The limit allows up to 0x7FFE
  // characters, since (0x7FFE + 1) * 2 = 0xFFFE.
  size_t bytes = (n + 1) * sizeof(WCHAR);
  if (bytes > kMaxUnicodeBytes) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (!buf) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes);
  } else if (n * sizeof(WCHAR) > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each byte is zero-extended to the code point of the same value.
  for (size_t i = 0; i < n; ++i) DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  Terminate(DestinationString);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  // Buffer, Length and MaximumLength are reset, so a second call does nothing.
  if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// ---------------------------------------------------------------------------------------------------
// Bounded helpers

namespace {

constexpr size_t kStrSafeMaxCch = 0x7FFFFFFF;

// Never reads s[max]; returns max when no terminator lies within the bound.
template <class C>
size_t BoundedLength(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// cch counts characters including the terminator. A source that is too long is cut to cch - 1
// characters and terminated: "hello" with cch 4 gives "hel" and STATUS_BUFFER_OVERFLOW. "abc" with
// cch 4 fits exactly. A null source yields an empty string.
template <class C>
NTSTATUS CopyBounded(C* dest, size_t cch, const C* src) {
  if (!dest || cch == 0 || cch > kStrSafeMaxCch) return STATUS_INVALID_PARAMETER;
  if (!src) {
    dest[0] = 0;
    return STATUS_SUCCESS;
  }
  size_t n = BoundedLength(src, cch);
  if (n == cch) {
    std::memmove(dest, src, (cch - 1) * sizeof(C));
    dest[cch - 1] = 0;
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memmove(dest, src, n * sizeof(C));
  dest[n] = 0;
  return STATUS_SUCCESS;
}

template <class C>
NTSTATUS CatBounded(C* dest, size_t cch, const C* src) {
  if (!dest || cch == 0 || cch > kStrSafeMaxCch) return STATUS_INVALID_PARAMETER;
  // Finds the end of the existing string within cch. For example, with cch 8 and "abc", the copy
  // gets the last 5 slots: up to 4 characters plus the NUL.
  size_t have = BoundedLength(dest, cch);
  if (have == cch) return STATUS_INVALID_PARAMETER;  // the destination was not terminated
  return CopyBounded(dest + have, cch - have, src);
}

// The length is reported in bytes, and as 0 on any error. A string with no terminator within cch
// is rejected.
template <class C>
NTSTATUS LengthBounded(const C* s, size_t cch, size_t* length) {
  if (!s || cch == 0 || cch > kStrSafeMaxCch) {
    if (length) *length = 0;
    return STATUS_INVALID_PARAMETER;
  }
  size_t n = BoundedLength(s, cch);
  if (n == cch) {
    if (length) *length = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (length) *length = n * sizeof(C);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCbCopyA(char* Dest, size_t cbDest, const char* Src) { return CopyBounded(Dest, cbDest, Src); }
// The W forms convert bytes to characters by dividing, so an odd byte count loses its last byte.
// cbDest 1 gives cch 0 and STATUS_INVALID_PARAMETER.
NTSTATUS RtlStringCbCopyW(WCHAR* Dest, size_t cbDest, const WCHAR* Src) {
  return CopyBounded(Dest, cbDest / sizeof(WCHAR), Src);
}
NTSTATUS RtlStringCbCatA(char* Dest, size_t cbDest, const char* Src) { return CatBounded(Dest, cbDest, Src); }
NTSTATUS RtlStringCbCatW(WCHAR* Dest, size_t cbDest, const WCHAR* Src) {
  return CatBounded(Dest, cbDest / sizeof(WCHAR), Src);
}
NTSTATUS RtlStringCbLengthA(const char* Psz, size_t cbMax, size_t* pcbLength) {
  return LengthBounded(Psz, cbMax, pcbLength);
}
NTSTATUS RtlStringCbLengthW(const WCHAR* Psz, size_t cbMax, size_t* pcbLength) {
  return LengthBounded(Psz, cbMax / sizeof(WCHAR), pcbLength);
}
