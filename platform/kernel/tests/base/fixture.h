// Each test runs on a fresh virtual clock; the test thread is a busy participant until it waits, so
// time moves only when the test lets it (AdvanceBy, or a pump while it waits).
#pragma once

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "ryx/clock.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/services.h"

namespace ktest {

using ryx::Clock;
using ryx::Milliseconds;
using ryx::Time;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::InstallNew(ryx::ClockMode::kVirtual);
    Clock::Get().Participate();
    ryx::kernel::TakeDebugOutput();
  }
  void TearDown() override {
    Clock::Get().StopPump();
    ryx::kernel::StopKernelThreads();
    // Anything left queued would point at this test's stack.
    EXPECT_EQ(ryx::kernel::PendingDpcCount(), 0u);
    EXPECT_EQ(ryx::kernel::PendingWorkItemCount(), 0u);
  }
  static Time Now() { return Clock::Get().Now(); }
  static void AdvanceBy(Time d) { Clock::Get().AdvanceBy(d); }
};

inline LARGE_INTEGER Relative(Time t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}

}  // namespace ktest
