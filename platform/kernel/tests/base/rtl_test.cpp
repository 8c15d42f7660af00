// Windows formatting, counted strings, bounded string helpers and the debug print sink.
#include <cstdarg>

#include "fixture.h"

namespace ktest {
namespace {

using namespace ryx::kernel;

// Formats into a 256-byte stack buffer through the bounded printf; output too long for it is cut
// to fit with a terminator, as BoundedOutputs shows.
std::string Fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[256];
  RtlStringCbVPrintfA(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Worked cases: %hd keeps the low 16 bits, 70000 - 65536 = 4464, and %hhu the low 8, 300 - 256 =
// 44. %p prints 16 upper-case hex digits. With a zero flag the sign counts inside the width, so
// -42 in 6 places is -00042. In this narrow form %S and %ws take wide strings, and %wZ and %Z take
// counted strings by pointer.
TEST(FormatTest, WindowsConversions) {
  LONG negative = -5;
  ULONG big = 4000000000u;
  LONGLONG ll = -1234567890123LL;
  ULONGLONG ull = 12345678;
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, u"counted");
  ANSI_STRING as;
  RtlInitAnsiString(&as, "ansi");
  int n = 77;
  // Every Fmt call runs while the array is built; the loop below only compares.
  struct {
    std::string got, want;
  } cases[] = {
      {Fmt("%ld|%lu|%d", negative, big, 3), "-5|4000000000|3"},  // l is 32-bit, as on Windows
      {Fmt("%I64d|%lld|%I64u", ll, ll, ull), "-1234567890123|-1234567890123|12345678"},
      {Fmt("%013I64u|%0*I64i", ull, 6, LONGLONG{-42}), "0000012345678|-00042"},
      {Fmt("0x%X %08x %-4d|%Ix", 0xBEEFu, 0xABu, 7, size_t{0x10}), "0xBEEF 000000ab 7   |10"},
      {Fmt("%S|%ws|%.2S|%ls", u"wide", u"str", u"abc", u"l"), "wide|str|ab|l"},
      {Fmt("%wZ|%Z|%wZ", &us, &as, static_cast<UNICODE_STRING*>(nullptr)), "counted|ansi|(null)"},
      {Fmt("%s|%c|%%|%5s|%-3c|", static_cast<char*>(nullptr), 'x', "ab", 'y'), "(null)|x|%|   ab|y  |"},
      {Fmt("%p", reinterpret_cast<void*>(0xABC)), "0000000000000ABC"},
      {Fmt("a%nb", &n), "ab"},
      {Fmt("%*d|%.*s", 5, 42, 2, "xyz"), "   42|xy"},
      {Fmt("%hd|%hhu", 70000, 300), "4464|44"},
      {Fmt("%y|%5"), "%y|%5"},  // unknown conversions are shown as written
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(n, 77);  // %n writes nothing
}

TEST(FormatTest, BoundedOutputs) {
  char buf[8];
  // 8 bytes hold 7 characters and the terminator; an eighth character overflows, and the buffer
  // keeps the first 7, terminated.
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "1234567"), STATUS_SUCCESS);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "12345678"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);

  // The runtime's form: an exact fit has no terminator, a longer text gives -1 and the first Count bytes.
  char raw[6];
  // Filled with '#' so the checks can see which bytes _snprintf wrote.
  std::memset(raw, '#', sizeof raw);
  // Trace: Count is 5 and 12345 is 5 digits, an exact fit, so 5 is returned and raw[5] keeps its
  // '#'. 123456 is too long: -1, and again only the first 5 bytes are written.
  EXPECT_EQ(_snprintf(raw, 5, "%d", 12345), 5);
  EXPECT_EQ(std::string(raw, 6), "12345#");
  EXPECT_EQ(_snprintf(raw, 5, "%d", 123456), -1);
  EXPECT_EQ(std::string(raw, 6), "12345#");
  // Two digits leave room, so here a terminator is written.
  EXPECT_EQ(_snprintf(raw, 5, "%d", 12), 2);
  EXPECT_STREQ(raw, "12");

  WCHAR w[16];
  // w holds 16 WCHARs; the 13 characters and the terminator fit.
  EXPECT_EQ(RtlStringCbPrintfW(w, sizeof w, u"AES In Ch.%ld-%ld", 1, 2), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"AES In Ch.1-2");
  // In the wide form the string conversions swap: %s and %c take wide values, %S takes a narrow
  // string.
  EXPECT_EQ(RtlStringCbPrintfW(w, sizeof w, u"%s|%S|%c", u"wide", "narrow", u'\u00e9'), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"wide|narrow|\u00e9");
  // 18 characters into 16 WCHARs: the first 15 are kept and terminated.
  EXPECT_EQ(RtlStringCbPrintfW(w, sizeof w, u"%s", u"0123456789abcdefgh"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"0123456789abcde");
}

TEST(RtlStringTest, CountedStrings) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"Hello");
  // Length counts bytes without the terminator, 5 × 2 = 10; MaximumLength adds the terminator's 2.
  EXPECT_EQ(s.Length, 10);
  EXPECT_EQ(s.MaximumLength, 12);

  WCHAR buf[8];
  UNICODE_STRING d{0, sizeof buf, buf};
  // Trace in bytes against a capacity of 16: the prefix takes 8; c:\xy needs 10 more and is
  // refused whole, leaving Length at 8; s needs 10 and is refused too; ab needs 4, reaching 12,
  // with room left for a terminator.
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"\\??\\"), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"c:\\xy"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(d.Length, 8);
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &s), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"ab"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"\\??\\ab");  // terminated while there is room

  UNICODE_STRING upper, lower, longer;
  RtlInitUnicodeString(&upper, u"HELLO");
  RtlInitUnicodeString(&lower, u"hello");
  RtlInitUnicodeString(&longer, u"hello!");
  EXPECT_TRUE(RtlEqualUnicodeString(&upper, &lower, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&upper, &lower, FALSE));
  EXPECT_LT(RtlCompareUnicodeString(&lower, &longer, FALSE), 0);
  EXPECT_GT(RtlCompareUnicodeString(&lower, &upper, FALSE), 0);

  WCHAR copy_buf[3];
  UNICODE_STRING copy{0, sizeof copy_buf, copy_buf};
  // copy has 6 bytes: 3 of the 5 characters and no room for a terminator, so the check below reads
  // exactly 3.
  RtlCopyUnicodeString(&copy, &s);
  EXPECT_EQ(copy.Length, 6);  // as much as fits
  EXPECT_EQ(std::u16string(copy_buf, 3), u"Hel");
}

TEST(RtlStringTest, AnsiUnicodeConversions) {
  // Passing TRUE allocates the destination buffers under this tag; the free calls must bring the
  // count back to the snapshot.
  const ULONG tag = PoolTag("Strg");
  const uint64_t blocks = QueryPoolTag(tag).blocks_in_use;
  ANSI_STRING a;
  RtlInitAnsiString(&a, "sd_top.bit");
  UNICODE_STRING u;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  // Length is in bytes, halved to get characters.
  EXPECT_EQ(std::u16string(u.Buffer, u.Length / 2), u"sd_top.bit");
  ANSI_STRING back;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "sd_top.bit");
  RtlFreeUnicodeString(&u);
  RtlFreeAnsiString(&back);
  EXPECT_EQ(QueryPoolTag(tag).blocks_in_use, blocks);

  char small[4];
  ANSI_STRING fixed{0, sizeof small, small};
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, u"ab\u0100cdef");
  // small holds 4 bytes, so 3 of the 7 characters plus a terminator; U+0100 is beyond Latin-1.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &src, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(small, "ab?");  // cut, terminated; characters beyond Latin-1 become '?'
  WCHAR wsmall[2];
  UNICODE_STRING wfixed{0, sizeof wsmall, wsmall};
  // The 10 characters need 20 bytes against 4; unlike the narrowing direction, nothing is copied
  // and Length stays 0.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wfixed, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(wfixed.Length, 0);
}

TEST(RtlStringTest, MemoryAndBoundedHelpers) {
  // Returns how many leading bytes match: the strings first differ at index 2.
  EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
  EXPECT_EQ(RtlCompareMemory("abcd", "abcd", 4), 4u);
  char buf[6];
  EXPECT_EQ(RtlStringCbCopyA(buf, sizeof buf, "abc"), STATUS_SUCCESS);
  // abc plus defg is 7 characters in 6 bytes: 5 are kept with a terminator, and the status reports
  // the cut.
  EXPECT_EQ(RtlStringCbCatA(buf, sizeof buf, "defg"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "abcde");
  size_t length = 99;
  // The length is in characters, not counting the terminator.
  EXPECT_EQ(RtlStringCbLengthA(buf, sizeof buf, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 5u);
  char unterminated[3] = {'x', 'y', 'z'};
  // No terminator within the 3 bytes given, so there is no length to report.
  EXPECT_EQ(RtlStringCbLengthA(unterminated, sizeof unterminated, &length), STATUS_INVALID_PARAMETER);
  WCHAR w[4];
  // 4 WCHARs take 3 characters and a terminator.
  EXPECT_EQ(RtlStringCbCopyW(w, sizeof w, u"hd_top"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"hd_");
}

TEST(DebugPrintTest, SinkCollectsFormattedText) {
  // A plain TEST has no fixture, so any text left by an earlier test is drained first.
  TakeDebugOutput();
  DbgPrint("level %lu: %s\n", ULONG{3}, "on");
  // KdPrint takes its arguments in an extra pair of parentheses; 1 << 40 is 1099511627776.
  KdPrint(("%I64u\n", ULONGLONG{1} << 40));
  EXPECT_EQ(TakeDebugOutput(), "level 3: on\n1099511627776\n");
  // DebugOutput reads the collected text without taking it; nothing is left after the take above.
  EXPECT_EQ(DebugOutput(), "");
}

}  // namespace
}  // namespace ktest
