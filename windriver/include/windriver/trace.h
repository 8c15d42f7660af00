// Trace lines of the debug log (prefix "ZT: "): time stamps in seconds with fixed columns, pin state
// changes, pin messages, firmware reloads, and the log directives of property 10.
#pragma once

#include <span>

#include "nt/kernel.h"

// Trace families fixed when the driver is built: pin state changes and pin messages are traced; the
// interrupt DPC's line naming the finished DMA engine is not. The firmware-reload line has no switch.
inline constexpr bool kTraceStateChanges = true;
inline constexpr bool kTraceMessages = true;
inline constexpr bool kTraceInterruptDpc = false;

// Room for any 100 ns count: 20 digits, a point, a sign and the terminator.
inline constexpr size_t kTimeFieldSize = 24;

// Writes text as one trace line when text is not null and the level is not 0.
void TraceLine(const char* text);

// The performance counter in 100 ns units.
void QueryTime100ns(ULONGLONG* time);

// Seconds with seven decimals from a 100 ns count: the value zero-padded to `digits` digits, a point
// before the last seven, the leading zeros before the point as blanks (13 digits, 1.2345678 s:
// "     1.2345678"). A value longer than `digits` keeps all its digits. digits <= 6 gives ".*******".
// The result is cut to fit `size` bytes (kTimeFieldSize always fits).
void FormatSeconds(char* buffer, size_t size, ULONG digits, ULONGLONG value);
// The same for a signed value; a minus sign stands just before the first nonzero digit or the point.
void FormatSignedSeconds(char* buffer, size_t size, ULONG digits, LONGLONG value);

// Pin state names: 0 STOP, 1 ACQUIRE, 2 PAUSE, 3 RUN.
void TraceStateChange(const char* name, const char* kind, ULONG new_state, ULONG old_state);
void TraceMessage(const char* name, const char* text);
// which: "HD" or "SD"; phase: "Inception" or "Completion".
void TraceFirmwareReload(const char* which, const char* phase);

// Log directives: text up to its first NUL (at most 511 characters), tokens split at '|'.
bool ParseDirective(std::span<const uint8_t> text);
// Property 10: a directive's outcome as the request's status.
NTSTATUS LogDirective(std::span<const uint8_t> text);
