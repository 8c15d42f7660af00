// The driver's message interface. Each component prefixes its lines; a message of level n is formatted
// only while the debug level is at least n. For now the text goes to DbgPrint; the log ring and its
// writer thread replace the sink without changing the callers.
#pragma once

#include "nt/kernel.h"

inline constexpr char kLogPrefixDevice[] = "COrx2Device: ";
inline constexpr char kLogPrefixTrace[] = "ZT: ";

inline constexpr ULONG kLogLevel1 = 1;
inline constexpr ULONG kLogLevel2 = 2;
inline constexpr ULONG kLogLevel3 = 3;

void DriverLog(ULONG level, const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool DriverLogEnabled(ULONG level);

ULONG GetDebugLevel();
// False when the change cannot be made (the request then fails with STATUS_UNSUCCESSFUL).
bool SetDebugLevel(ULONG level);

// Driver-wide log state, set up by DriverEntry and torn down by DriverUnload.
NTSTATUS AllocateLogRing();
void StopLogWriter();
void FreeLogRing();
