#include "windriver/trace.h"

#include <cstring>

#include "windriver/driver_log.h"

namespace {

constexpr ULONG kStampDigits = 13;
constexpr size_t kNameColumn = 16;
constexpr size_t kStateColumn = 7;
constexpr size_t kFractionDigits = 7;
constexpr size_t kLineSize = kLogMessageLimit + 1;
constexpr size_t kDirectiveMax = 511;

// Appends to a line buffer, cutting at its end.
class Line {
 public:
  void Add(const char* text) { RtlStringCbCatA(buf_, sizeof(buf_), text); }
  // The text padded with blanks or cut to `width` characters.
  void Column(const char* text, size_t width) {
    char field[64];
    size_t n = 0;
    for (; n < width && n + 1 < sizeof(field) && text[n]; ++n) field[n] = text[n];
    for (; n < width && n + 1 < sizeof(field); ++n) field[n] = ' ';
    field[n] = '\0';
    Add(field);
  }
  const char* Text() const { return buf_; }

 private:
  char buf_[kLineSize] = {};
};

// Puts the point before the last seven digits of a zero-padded number (an optional leading '-'), turns
// the zeros before the point into blanks and moves the sign up to the first digit that stays.
void PlacePoint(const char* number, char* buffer, size_t size) {
  char field[kTimeFieldSize + kFractionDigits + 4] = {};
  const bool negative = number[0] == '-';
  const char* digits = number + (negative ? 1 : 0);
  size_t count = strlen(digits);
  size_t at = 0;
  if (negative) field[at++] = '-';
  for (size_t pad = count; pad < kFractionDigits; ++pad) field[at++] = '0';
  memcpy(field + at, digits, count);
  at += count;
  const size_t point = at - kFractionDigits;
  memmove(field + point + 1, field + point, kFractionDigits);
  field[point] = '.';
  field[at + 1] = '\0';

  size_t i = negative ? 1 : 0;
  while (i < point && field[i] == '0') field[i++] = ' ';
  if (negative && i > 1) {
    field[0] = ' ';
    field[i - 1] = '-';
  }
  RtlStringCbCopyA(buffer, size, field);
}

const char* StateName(ULONG state) {
  switch (state) {
    case 0: return "STOP";
    case 1: return "ACQUIRE";
    case 2: return "PAUSE";
    case 3: return "RUN";
    default: return "";  // printed as blanks
  }
}

void AddStamp(Line& line) {
  ULONGLONG now = 0;
  QueryTime100ns(&now);
  char stamp[kTimeFieldSize];
  FormatSeconds(stamp, sizeof(stamp), kStampDigits, now);
  line.Add(stamp);
}

// The start of the pin lines: time stamp, a blank, the pin's name in its column.
void AddStampAndName(Line& line, const char* name) {
  AddStamp(line);
  line.Add(" ");
  line.Column(name ? name : "", kNameColumn);
}

bool LogOn() { return GetLogLevel() != 0; }

}  // namespace

void TraceLine(const char* text) {
  if (text && LogOn()) TraceLog("%s", text);
}

void QueryTime100ns(ULONGLONG* time) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  const ULONGLONG c = static_cast<ULONGLONG>(counter.QuadPart);
  const ULONGLONG f = static_cast<ULONGLONG>(frequency.QuadPart);
  *time = f ? (c / f) * 10000000 + ((c % f) * 10000000) / f : 0;
}

namespace {

// Both time fields: the zero-padded number in `format` (unsigned or signed 64-bit), then the point.
template <class Value>
void FormatTimeField(char* buffer, size_t size, ULONG digits, const char* format, Value value) {
  if (!buffer || size == 0) return;
  if (digits <= 6) {
    RtlStringCbCopyA(buffer, size, ".*******");
    return;
  }
  char number[kTimeFieldSize + 8];
  RtlStringCbPrintfA(number, sizeof(number), format, static_cast<int>(digits > 20 ? 20 : digits), value);
  PlacePoint(number, buffer, size);
}

}  // namespace

void FormatSeconds(char* buffer, size_t size, ULONG digits, ULONGLONG value) {
  FormatTimeField(buffer, size, digits, "%0*I64u", value);
}

void FormatSignedSeconds(char* buffer, size_t size, ULONG digits, LONGLONG value) {
  FormatTimeField(buffer, size, digits, "%0*I64i", value);
}

void TraceStateChange(const char* name, const char* kind, ULONG new_state, ULONG old_state) {
  if (!kTraceStateChanges || !LogOn()) return;
  Line line;
  AddStampAndName(line, name);
  line.Add(" KSState   ");
  line.Add(kind ? kind : "");
  line.Add(" ");
  line.Column(StateName(old_state), kStateColumn);
  line.Add(" to ");
  const char* to = StateName(new_state);
  if (*to) {
    line.Add(to);
  } else {
    line.Column(to, kStateColumn);
  }
  line.Add("\r\n");
  TraceLog("%s", line.Text());
}

void TraceMessage(const char* name, const char* text) {
  if (!kTraceMessages || !LogOn()) return;
  Line line;
  AddStampAndName(line, name);
  line.Add(" ");
  line.Add(text ? text : "");
  line.Add("\r\n");
  TraceLog("%s", line.Text());
}

void TraceFirmwareReload(const char* which, const char* phase) {
  if (!LogOn()) return;
  Line line;
  line.Add("Firmware ");
  AddStamp(line);
  line.Add(" Reload Pemu-DXT ");
  line.Add(which ? which : "");
  line.Add(" Firmware ");
  line.Add(phase ? phase : "");
  line.Add("\r\n");
  TraceLog("%s", line.Text());
}

namespace {

struct Token {
  const char* text;
  size_t length;
  bool Is(const char* word) const { return length == strlen(word) && memcmp(text, word, length) == 0; }
};

// The log directive: "Log|Enable|<event>" or "Log|Disable|<event>", the event one of the connection
// events (ConnectionAccepted, ConnectionAttempted, ConnectionMediaType, ConnectionRejected). Only echoed.
bool HandleLogDirective(const char* text, const Token* tokens, size_t count) {
  if (count < 3 || tokens[0].length == 0 || tokens[1].length == 0 || tokens[2].length == 0) return false;
  if (!tokens[1].Is("Enable") && !tokens[1].Is("Disable")) return false;
  char line[kDirectiveMax + 3];
  RtlStringCbPrintfA(line, sizeof(line), "%s\r\n", text);
  TraceLine(line);
  return true;
}

}  // namespace

bool ParseDirective(std::span<const uint8_t> payload) {
  // The directive's own copy, so concurrent requests never share text or tokens.
  char text[kDirectiveMax + 1];
  size_t length = 0;
  while (length < payload.size() && length < kDirectiveMax && payload[length] != 0) {
    text[length] = static_cast<char>(payload[length]);
    ++length;
  }
  text[length] = '\0';

  Token tokens[3] = {};
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= length && count < 3; ++i) {
    if (i == length || text[i] == '|') {
      tokens[count++] = Token{text + start, i - start};
      start = i + 1;
    }
  }
  if (count == 0 || tokens[0].length == 0) return false;
  if (tokens[0].Is("Log")) return HandleLogDirective(text, tokens, count);

  char line[kDirectiveMax + 40];
  RtlStringCbPrintfA(line, sizeof(line), "*** Unimplemented Directive *** [%s]\r\n", text);
  TraceLine(line);
  return false;
}

NTSTATUS LogDirective(std::span<const uint8_t> text) {
  return ParseDirective(text) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
