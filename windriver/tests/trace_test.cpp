// Trace formatters (time fields, state changes, messages, firmware reloads) and the log directives.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ryx/kernel/services.h"
#include "windriver/driver_log.h"
#include "windriver/trace.h"

namespace {

// Formats into a buffer of exactly kTimeFieldSize bytes and copies the text out up to the
// terminator that FormatSeconds writes; SignedSeconds below does the same for signed values.
std::string Seconds(ULONG digits, ULONGLONG value) {
  char buffer[kTimeFieldSize];
  FormatSeconds(buffer, sizeof(buffer), digits, value);
  return buffer;
}
std::string SignedSeconds(ULONG digits, LONGLONG value) {
  char buffer[kTimeFieldSize];
  FormatSignedSeconds(buffer, sizeof(buffer), digits, value);
  return buffer;
}

// Values count 100 ns units, so seven digits follow the point: 12345678 gives 1.2345678 s. The
// digit count is the number of digit positions, and padding is on the left. A whole part of zero
// prints no digit before the point. Any digit count below 7 prints ".*******" whatever the value,
// as the cases for 6 and 0 show.
TEST(TraceFormat, Seconds) {
  struct Case {
    ULONG digits;
    ULONGLONG value;
    const char* text;
  };
  const Case cases[] = {
      {13, 12345678, "     1.2345678"},
      {13, 0, "      .0000000"},
      {13, 5, "      .0000005"},
      {13, 1234567890123ull, "123456.7890123"},
      {8, 123456789, "12.3456789"},
      {7, 5, ".0000005"},
      {7, 10000000, "1.0000000"},  // wider than the field: every digit stays
      {6, 12345678, ".*******"},
      {0, 0, ".*******"},
      // The full 100 ns count fits.
      {13, std::numeric_limits<ULONGLONG>::max(), "1844674407370.9551615"},
  };
  // Each mismatch reports the digit count and the value, so a failing row can be found.
  for (const Case& c : cases) EXPECT_EQ(Seconds(c.digits, c.value), c.text) << c.digits << " " << c.value;
}

// The minus sign takes one of the padding positions: -12345678 at 13 digits gives four blanks,
// then "-1.2345678". The LONGLONG minimum prints its full magnitude, ending in ...4775808. Too few
// digits prints stars without a sign.
TEST(TraceFormat, SignedSeconds) {
  struct Case {
    ULONG digits;
    LONGLONG value;
    const char* text;
  };
  const Case cases[] = {
      {13, 12345678, "     1.2345678"},
      {13, -12345678, "    -1.2345678"},
      {13, -5, "     -.0000005"},
      {13, -123456789012345ll, "-12345678.9012345"},
      {13, 0, "      .0000000"},
      {7, -5, "-.0000005"},
      {6, -1, ".*******"},
      {13, std::numeric_limits<LONGLONG>::min(), "-922337203685.4775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(SignedSeconds(c.digits, c.value), c.text) << c.digits << " " << c.value;
}

// The '#' fill shows that the terminator is written. A 6-byte buffer keeps 5 characters, and
// passing 3 keeps 2, whatever the full text would be.
TEST(TraceFormat, ShortBufferIsCutAndTerminated) {
  char buffer[6] = {'#', '#', '#', '#', '#', '#'};
  FormatSeconds(buffer, sizeof(buffer), 13, 12345678);
  EXPECT_STREQ(buffer, "     ");
  FormatSignedSeconds(buffer, 3, 13, -12345678);
  EXPECT_STREQ(buffer, "  ");
}

TEST(TraceFormat, TimeFromThePerformanceCounter) {
  LARGE_INTEGER frequency;
  ULONGLONG t = 0;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  QueryTime100ns(&t);
  // One time base: the counter runs at 10 MHz and the clock does not move while this thread runs.
  ASSERT_EQ(frequency.QuadPart, 10000000);
  // Equality holds only because the 100 ns time is the counter value itself and the clock stands
  // still between the two reads.
  EXPECT_EQ(t, static_cast<ULONGLONG>(counter.QuadPart));
}

// Trace lines as the log stores them (read back from the kernel debug output, which echoes each one).
class TraceLines : public ::testing::Test {
 protected:
  // Level 1 turns tracing on. Draining the debug output first means each test reads back only its
  // own lines.
  void SetUp() override {
    ASSERT_TRUE(SetLogLevel(1));
    ryx::kernel::TakeDebugOutput();
  }
  // Restores level 0 so that tracing stays off outside these tests.
  void TearDown() override { SetLogLevel(0); }
  static std::string Logged() { return ryx::kernel::TakeDebugOutput(); }
  // The stamp is taken before each trace call. It matches the stamp in the logged line only
  // because the clock does not move in between.
  static std::string Stamp() {
    ULONGLONG now = 0;
    QueryTime100ns(&now);
    return Seconds(13, now);
  }
  // The zero fill after the text acts as the directive's terminator, and 512 bytes matches the
  // payload size the directive tests use.
  static std::vector<uint8_t> Payload(const std::string& text) {
    std::vector<uint8_t> p(512, 0);
    std::copy(text.begin(), text.end(), p.begin());
    return p;
  }
};

TEST_F(TraceLines, StateChanges) {
  struct Case {
    const char* name;
    const char* kind;
    ULONG to, from;
    std::string tail;
  };
  // The output prints from before to: to=3 and from=0 give "STOP    to RUN". Each state name is
  // padded to 7 columns, and each name is padded to 16 columns plus a separating blank.
  const Case cases[] = {
      {"Video Capture", "Capture", 3, 0, " Video Capture    KSState   Capture STOP    to RUN\r\n"},
      {"Video Render", "Render", 2, 1, " Video Render     KSState   Render ACQUIRE to PAUSE\r\n"},
      // Names are cut to 16 characters; unknown states print as 7 blanks.
      {"Audio Capture Pin 2", "Capture", 9, 8,
       " Audio Capture Pi KSState   Capture " + std::string(7, ' ') + " to " + std::string(7, ' ') + "\r\n"},
  };
  for (const Case& c : cases) {
    std::string stamp = Stamp();
    TraceStateChange(c.name, c.kind, c.to, c.from);
    EXPECT_EQ(Logged(), "ZT: " + stamp + c.tail);
  }
}

TEST_F(TraceLines, MessagesFirmwareAndPlainLines) {
  std::string stamp = Stamp();
  TraceMessage("Video Capture", "dropped a frame");
  EXPECT_EQ(Logged(), "ZT: " + stamp + " Video Capture    dropped a frame\r\n");
  // In firmware lines, "Firmware" comes before the stamp rather than after the prefix alone.
  TraceFirmwareReload("SD", "Inception");
  EXPECT_EQ(Logged(), "ZT: Firmware " + stamp + " Reload Pemu-DXT SD Firmware Inception\r\n");
  // Plain lines get only the "ZT: " prefix, and a null line adds nothing to the log.
  TraceLine("plain\r\n");
  TraceLine(nullptr);
  EXPECT_EQ(Logged(), "ZT: plain\r\n");

  // Level 0: nothing is formatted or stored.
  ASSERT_TRUE(SetLogLevel(0));
  TraceMessage("Video Capture", "quiet");
  TraceFirmwareReload("HD", "Completion");
  TraceStateChange("Video Render", "Render", 3, 2);
  TraceLine("quiet\r\n");
  EXPECT_EQ(Logged(), "");
}

// A 400-character message plus its header exceeds the limit, so exactly kLogMessageLimit bytes are
// stored.
TEST_F(TraceLines, LongLinesAreCutByTheLog) {
  TraceMessage("Video Capture", std::string(400, 'm').c_str());
  EXPECT_EQ(Logged().size(), kLogMessageLimit);
}

TEST_F(TraceLines, Directives) {
  struct Case {
    std::string text;
    bool accepted;
    std::string logged;
  };
  // Only "Log|Enable|x" and "Log|Disable|x", with a non-empty third field, are accepted and
  // echoed; extra fields are kept. A malformed "Log" directive, an empty first field, or empty
  // text is refused silently. Any other first word, matched case-sensitively, is echoed as
  // unimplemented.
  const Case cases[] = {
      {"Log|Enable|ConnectionAccepted", true, "ZT: Log|Enable|ConnectionAccepted\r\n"},
      {"Log|Disable|ConnectionRejected|more", true, "ZT: Log|Disable|ConnectionRejected|more\r\n"},
      {"Log|Enable", false, ""},
      {"Log|Enable|", false, ""},
      {"Log||ConnectionAccepted", false, ""},
      {"Log|Maybe|ConnectionAccepted", false, ""},
      {"log|Enable|ConnectionAccepted", false, "ZT: *** Unimplemented Directive *** [log|Enable|ConnectionAccepted]\r\n"},
      {"Stream|Start", false, "ZT: *** Unimplemented Directive *** [Stream|Start]\r\n"},
      {"|Log|Enable|ConnectionAccepted", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDirective(Payload(c.text)), c.accepted) << c.text;
    EXPECT_EQ(Logged(), c.logged) << c.text;
  }
  // The property's status.
  EXPECT_EQ(LogDirective(Payload("Log|Enable|ConnectionMediaType")), STATUS_SUCCESS);
  EXPECT_EQ(LogDirective(Payload("Log")), STATUS_UNSUCCESSFUL);
  // Discards the echoes of the two LogDirective calls.
  Logged();
}

TEST_F(TraceLines, DirectiveTextEndsAtItsFirstNulOr511Characters) {
  std::vector<uint8_t> p = Payload("Log|Enable|ConnectionAttempted");
  // The directive text is exactly 30 characters, so index 30 is its terminator.
  p[30] = 0;
  p[31] = 'Z';  // after the terminator: not part of the text
  EXPECT_TRUE(ParseDirective(p));
  EXPECT_EQ(Logged(), "ZT: Log|Enable|ConnectionAttempted\r\n");

  std::vector<uint8_t> full(512, 'a');
  // With all 512 bytes non-zero there is no terminator. The unknown first word "Zz" makes the long
  // text come back as an unimplemented echo.
  std::string unterminated = "Zz|" + std::string(508, 'a');
  std::copy(unterminated.begin(), unterminated.end(), full.begin());
  EXPECT_FALSE(ParseDirective(full));
  // The echo is cut by the log at 300 bytes, the directive itself was taken at 511 characters.
  std::string logged = Logged();
  EXPECT_EQ(logged.size(), kLogMessageLimit);
  EXPECT_EQ(logged.substr(0, 38), "ZT: *** Unimplemented Directive *** [Z");
}

}  // namespace
