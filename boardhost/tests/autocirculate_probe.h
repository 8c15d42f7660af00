// What the driver keeps for AutoCirculate on a board, looked at from a user-mode test (free of the kernel
// headers, which cannot share a unit with the user ones): whether it is sound once nobody circulates.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::boardhost::probe {

// What the kernel layer holds of clients' transfers, and its pool's error count.
struct Transfers {
  uint64_t locked_mdls = 0;
  uint64_t mdls = 0;
  uint64_t scatter_gather_lists = 0;
  uint64_t pool_errors = 0;
};
Transfers MeasureTransfers();

// With no transfer running and no pin streaming: every channel record of board `index` well formed (a
// state the table knows, a ring inside the 32 records, an active frame inside its ring or -1, no frame
// count below 0), no store marked as moving, no engine bound to a channel or busy, no user transfer
// registered; released channels hold no ring. Empty when all is so, else what is not.
std::string AutoCirculateUnsound(int index);

}  // namespace ryx::boardhost::probe
