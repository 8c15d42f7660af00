// The driver's debug log: one in-memory ring for the whole driver, copied to "\??\c:\RyxLog.txt" by a
// system thread while the debug level is not 0. Each component prefixes its lines; a message of level n
// is formatted only while the debug level is at least n. Every stored message is also echoed to the
// kernel debug output, where the board host and tests can read it at once.
#pragma once

#include <cstdarg>

#include "nt/kernel.h"

inline constexpr char kLogPrefixDevice[] = "COrx2Device: ";
inline constexpr char kLogPrefixTrace[] = "ZT: ";
inline constexpr char kLogPrefixCapturePin[] = "ZT_CP: ";
inline constexpr char kLogPrefixRenderPin[] = "RenderPin: ";
inline constexpr char kLogPrefixDma[] = "oemDMA: ";

inline constexpr ULONG kLogLevel1 = 1;
inline constexpr ULONG kLogLevel2 = 2;
inline constexpr ULONG kLogLevel3 = 3;

inline constexpr size_t kLogRingSize = 0x46000;
inline constexpr size_t kLogMessageLimit = 300;  // prefix and text of one message
inline constexpr size_t kLogBatchSize = 0x5000;  // the writer copies to the file in batches of this much
inline constexpr ULONG kLogRingTag = PoolTag("RyxV");
inline constexpr char16_t kLogFileName[] = u"\\??\\c:\\RyxLog.txt";
// The file's bound: the batch that would take it past this becomes the start of a fresh file, and the full
// one is kept as the older file (the one before it goes), so the log takes at most twice this on disk.
inline constexpr size_t kLogFileLimit = 32u << 20;
inline constexpr char16_t kLogOlderFileName[] = u"\\??\\c:\\RyxLog.old.txt";

// ---- the level (property 1)
ULONG GetLogLevel();
// False without a ring, when the writer thread cannot be started, or when waiting for it to end fails.
// Changes are serialised: concurrent requests start at most one writer thread.
bool SetLogLevel(ULONG level);
inline ULONG GetDebugLevel() { return GetLogLevel(); }
inline bool SetDebugLevel(ULONG level) { return SetLogLevel(level); }
bool DriverLogEnabled(ULONG level);

// ---- messages
// Appends prefix + formatted text (at most kLogMessageLimit bytes in all; longer text is cut). Any IRQL up
// to DISPATCH_LEVEL. Dropped while the level is 0, when the ring is full, or for a prefix of 299 or more.
void LogPrint(const char* prefix, const char* format, va_list args);
// Component routines: each passes its own prefix to LogPrint. Callers test the level first.
void DeviceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DmaLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tests the level, then LogPrint.
void DriverLog(ULONG level, const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- driver-wide set-up (DriverEntry and DriverUnload)
NTSTATUS AllocateLogRing();
void StopLogWriter();  // the level goes to 0: the writer drains the ring and ends
void FreeLogRing();

// ---- diagnostics for tests
struct LogRingPointers {
  size_t write;  // offsets from the ring start
  size_t read;
  size_t wrap;   // end of valid data after the last wrap; kLogRingSize when none
  size_t pending;
};
LogRingPointers GetLogRingPointers();
// How many writer threads were started since the driver was loaded.
ULONG LogWriterThreadsStarted();
// Tests: the file's bound for writers started from now on (0: kLogFileLimit).
void SetLogFileLimit(size_t bytes);
