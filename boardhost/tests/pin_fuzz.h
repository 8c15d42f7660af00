// A careless client of the video pins, at random: filters opened and closed, pins created on any of their
// ranges (some formats spoilt), every state change, flushes, stream requests good and bad, clocks, the
// flip and render-control properties, and closes at any moment. It checks what a client can see: every
// request it queued comes back exactly once, and nothing comes back it did not queue. What the host keeps
// is the test's to check.
//
// Used by the pin fuzz test in its own process and by pin_fuzz_child, the second process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/clock.h"

namespace ryx::boardhost::pin_fuzz {

struct Options {
  uint64_t seed = 1;
  Time duration = Milliseconds(2000);  // on the shared clock
  int64_t end_abruptly_at = -1;  // the step at which the process ends without closing anything (-1: never)
};

struct Report {
  uint64_t steps = 0;
  uint64_t pins = 0;           // created
  uint64_t state_changes = 0;  // accepted
  uint64_t flushes = 0;
  uint64_t queued = 0;         // stream requests the host took
  uint64_t refused = 0;        // stream requests it refused
  uint64_t back = 0;           // completions
  uint64_t cancelled = 0;      // of them, cancelled
  uint64_t filled = 0;         // capture frames that came back with data
  std::vector<std::string> faults;
  std::string Summary() const;
};

// Runs the client for `duration`, then closes everything and collects what is still out.
Report Run(const Options& options);

// Seconds of shared-clock time the fuzz runs: RYX_PIN_FUZZ_SECONDS, else `otherwise`.
double FuzzSeconds(double otherwise);

}  // namespace ryx::boardhost::pin_fuzz
