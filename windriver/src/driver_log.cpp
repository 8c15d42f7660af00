#include "windriver/driver_log.h"

#include <atomic>

namespace {
std::atomic<ULONG> g_debug_level{0};
}  // namespace

bool DriverLogEnabled(ULONG level) { return level != 0 && g_debug_level.load(std::memory_order_relaxed) >= level; }

void DriverLog(ULONG level, const char* prefix, const char* format, ...) {
  if (!DriverLogEnabled(level)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  RtlStringCbVPrintfA(text, sizeof(text), format, args);
  va_end(args);
  DbgPrint("%s%s", prefix, text);
}

ULONG GetDebugLevel() { return g_debug_level.load(); }

bool SetDebugLevel(ULONG level) {
  // The log writer thread starts and stops here once the ring exists; DbgPrint needs neither.
  g_debug_level.store(level);
  return true;
}

NTSTATUS AllocateLogRing() { return STATUS_SUCCESS; }
void StopLogWriter() {}
void FreeLogRing() {}
