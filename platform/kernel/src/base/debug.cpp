// The kernel debugger output: a bounded text buffer that tests read, optionally echoed to stderr.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "internal.h"

namespace ryx::kernel::detail {
namespace {

constexpr size_t kKeep = 4u << 20;  // the host runs for long: keep the newest few megabytes

struct Sink {
  std::mutex mu;
  std::string text;
  std::atomic<bool> echo{false};
};

Sink& TheSink() {
  static Sink* s = new Sink();
  return *s;
}

}  // namespace

void DebugWrite(std::string_view text) noexcept {
  Sink& s = TheSink();
  if (s.echo.load()) fwrite(text.data(), 1, text.size(), stderr);
  std::lock_guard<std::mutex> lk(s.mu);
  const size_t after = s.text.size() + text.size();
  if (after > kKeep) s.text.erase(0, std::min(s.text.size(), after - kKeep / 2));
  try {
    s.text += text;
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace ryx::kernel::detail

namespace ryx::kernel {

std::string DebugOutput() {
  auto& s = detail::TheSink();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.text;
}

std::string TakeDebugOutput() {
  auto& s = detail::TheSink();
  std::lock_guard<std::mutex> lk(s.mu);
  std::string out;
  out.swap(s.text);
  return out;
}

void SetDebugEcho(bool to_stderr) { detail::TheSink().echo = to_stderr; }

}  // namespace ryx::kernel

namespace {

// A line the host has no memory to format is dropped, as one the buffer has no room for.
void Print(PCSTR format, va_list ap) {
  try {
    std::string text;
    ryx::kernel::FormatWindows(text, format, ap, false);
    ryx::kernel::detail::DebugWrite(text);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  Print(Format, ap);
  va_end(ap);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  Print(Format, ap);
  va_end(ap);
  return STATUS_SUCCESS;
}
