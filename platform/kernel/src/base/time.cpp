// Time services on the shared clock. The performance counter and interrupt time are the clock itself
// (100 ns units, so the counter runs at 10 MHz); system time is the clock plus a base.
#include <ctime>

#include "internal.h"

namespace {

constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
// On the virtual clock system time starts on a fixed day, so runs are reproducible.
constexpr LONGLONG kVirtualBase = kUnixEpochAsSystemTime + 1118966400LL * 10'000'000LL;  // 2005-06-17
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms clock tick

}  // namespace

namespace ryx::kernel {

LONGLONG SystemTimeBase() {
  if (Clock::Get().Mode() == ClockMode::kVirtual) return kVirtualBase;
  static const LONGLONG base = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    LONGLONG wall = kUnixEpochAsSystemTime + static_cast<LONGLONG>(ts.tv_sec) * 10'000'000LL + ts.tv_nsec / 100;
    return wall - Clock::Get().Now();
  }();
  return base;
}

}  // namespace ryx::kernel

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  if (!Interval) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) DbgPrint("KeDelayExecutionThread at IRQL %u\n", KeGetCurrentIrql());
  ryx::Clock::Get().SleepUntil(ryx::kernel::detail::DeadlineOf(Interval->QuadPart));
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds) {
  ryx::Clock& clock = ryx::Clock::Get();
  if (clock.Mode() == ryx::ClockMode::kVirtual) return;
  ryx::Time until = clock.Now() + ryx::Microseconds(MicroSeconds);
  while (clock.Now() < until) {
  }
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = ryx::kTicksPerSecond;
  LARGE_INTEGER now;
  now.QuadPart = ryx::Clock::Get().Now();
  // An interrupt service runs, as far as its time goes, when its event happened.
  ryx::Time event = 0;
  if (ryx::kernel::detail::InterruptServiceTime(&event) && event < now.QuadPart) now.QuadPart = event;
  return now;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = ryx::kernel::SystemTimeBase() + ryx::Clock::Get().Now();
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(ryx::Clock::Get().Now()); }

void KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = ryx::Clock::Get().Now() / kTimeIncrement; }

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }
