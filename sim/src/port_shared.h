// A client's store queue into a board, the board's side of the rule: the records are shared with the
// client (ryx/board_port.h).
#pragma once

#include <cstdint>

#include "ryx/board_port.h"

namespace ryx::sim::detail {

using namespace board_port;

// The DMA engines' registers (host, local, count and next of engines 1-4; control; interrupt control)
// belong to the driver: a client's store to them is refused.
inline bool DriverOnlyRegister(uint32_t reg) { return reg >= 32 && reg <= 49; }

}  // namespace ryx::sim::detail
