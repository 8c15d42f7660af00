// For the tests of work that must grow in proportion to what it handles, not faster: the CPU time of the
// calling thread, and the least cost per item of a piece of work run at two sizes in turn. A test compares
// the two with a generous margin: work that walks everything else at each item costs many times more per
// item at the larger size, while a loaded machine (ctest -j, other builds) only ever adds to a run.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>

namespace ryx::testing {

// The CPU time the calling thread has used: what other threads and processes run meanwhile is not in it.
inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct CostPerItem {
  double small_ns = 0;
  double large_ns = 0;
};

// `run(items)` does the work for that many items and returns the CPU time of the part that counts (its own
// set-up left out). The two sizes take turns, `rounds` times each, so that a change of the machine's load
// weighs on both alike; the least run of each size is the one the machine disturbed least.
inline CostPerItem LeastCostPerItem(size_t small_items, size_t large_items, int rounds,
                                    const std::function<std::chrono::nanoseconds(size_t)>& run) {
  CostPerItem least{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  for (int i = 0; i < rounds; ++i) {
    least.small_ns = std::min(least.small_ns, static_cast<double>(run(small_items).count()) / small_items);
    least.large_ns = std::min(least.large_ns, static_cast<double>(run(large_items).count()) / large_items);
  }
  return least;
}

}  // namespace ryx::testing
