/*
 * Times code with the performance counter. Start records a tick count, and Stop takes the ticks
 * since then, updating the shortest and longest intervals. GetSeconds turns the last interval into
 * seconds using the frequency read at construction. DebugPrint sends one formatted line to the
 * debugger output.
 */
#include "devlib/CStopwatch.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ryx/win32.h"

CStopwatch g_Stopwatch;

CStopwatch::CStopwatch() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  frequency_ = f.QuadPart;
}

void CStopwatch::Start() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  start_ = c.QuadPart;
}

uint32_t CStopwatch::Stop() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  current_ = c.QuadPart;
  last_ = current_ - start_;
  if (last_ < shortest_) shortest_ = last_;
  if (last_ > longest_) longest_ = last_;
  // Truncated to 32 bits here; GetSeconds uses the full 64-bit count.
  return static_cast<uint32_t>(last_);
}

double CStopwatch::GetSeconds() const {
  // A zero frequency gives 0 seconds rather than a division by zero.
  return frequency_ != 0 ? static_cast<double>(last_) / static_cast<double>(frequency_) : 0.0;
}

void DebugPrint(const char* format, ...) {
  constexpr size_t kBufferSize = 4096;
  constexpr size_t kTail = 2;  // CR LF
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, kBufferSize, format, args);
  va_end(args);
  // A format error gives an empty line; otherwise strlen measures what fit, at most 4095
  // characters.
  size_t length = n < 0 ? 0 : std::strlen(buffer);
  while (length > 0 && std::isspace(static_cast<unsigned char>(buffer[length - 1]))) --length;
  // Leaves room for CR, LF and the terminator, so the text keeps at most 4093 characters.
  if (length > kBufferSize - 1 - kTail) length = kBufferSize - 1 - kTail;
  buffer[length++] = '\r';
  buffer[length++] = '\n';
  buffer[length] = '\0';
  OutputDebugStringA(buffer);
}
