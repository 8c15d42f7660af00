// A memory limit on the board host in the test's own process: while it is set, the C++ allocations of every
// thread but the ones that keep out of it (the test's, which plays the clients) fail once what they took
// since the limit came, and still hold, would pass it. It replaces the global operator new of the test
// program that links it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryx::boardhost::testing {

// The calling thread's allocations never fail and never count (the clients' side of the test).
void KeepThreadOutOfMemoryLimit();

// From now on, the other threads may hold at most `bytes` more than they held before; 0: none at all.
void LimitHostMemory(size_t bytes);
void LiftHostMemoryLimit();

// Allocations refused since the limit was last set.
uint64_t RefusedAllocations();

}  // namespace ryx::boardhost::testing
