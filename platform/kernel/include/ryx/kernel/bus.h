// The PCI bus of the board host: where each board's windows and interrupt line sit.
#pragma once

#include <cstdint>
#include <vector>

#include "nt/kernel.h"

namespace ryx::sim {
class Board;
}

namespace ryx::kernel {

struct BusBoard {
  int index = 0;
  uint64_t uid = 0;  // names the board to clients that attach its model
  sim::Board* board = nullptr;
  uint64_t ba0_physical = 0;
  uint64_t ba1_physical = 0;
  ULONG vector = 0;
  KIRQL irql = 0;
};

// Places board n on the bus at its standard addresses and returns where it sits.
BusBoard AttachBoard(int index, sim::Board* board);
void DetachBoard(int index);
std::vector<BusBoard> Boards();

struct WindowHit {
  BusBoard bus;
  bool registers = false;  // BA0, else BA1
  uint64_t offset = 0;     // within the window
  uint64_t window_size = 0;
};
// The board window that holds [physical, physical + length), if any.
bool FindWindow(uint64_t physical, uint64_t length, WindowHit* hit);

}  // namespace ryx::kernel
