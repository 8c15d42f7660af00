// The kernel debugger output: a bounded text buffer that tests read, optionally echoed to stderr.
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

void DebugWrite(const std::string& text) {
  Sink& s = TheSink();
  if (s.echo.load()) fputs(text.c_str(), stderr);
  std::lock_guard<std::mutex> lk(s.mu);
  s.text += text;
  if (s.text.size() > kKeep) s.text.erase(0, s.text.size() - kKeep / 2);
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

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::string text;
  ryx::kernel::FormatWindows(text, Format, ap, false);
  va_end(ap);
  ryx::kernel::detail::DebugWrite(text);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::string text;
  ryx::kernel::FormatWindows(text, Format, ap, false);
  va_end(ap);
  ryx::kernel::detail::DebugWrite(text);
  return STATUS_SUCCESS;
}
