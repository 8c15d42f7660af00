// The PCI bus of the board host: where each device's windows and interrupt line sit.
#pragma once

#include <cstdint>
#include <vector>

#include "nt/kernel.h"
#include "ryx/pci_device.h"

namespace ryx::kernel {

struct BusBoard {
  int index = 0;
  uint64_t uid = 0;  // names the device to clients that map its windows
  PciDevice* device = nullptr;
  uint64_t ba0_physical = 0;
  uint64_t ba1_physical = 0;
  ULONG vector = 0;
  KIRQL irql = 0;
};

// Places the device in slot n on the bus at its standard addresses and returns where it sits.
BusBoard AttachBoard(int index, PciDevice* device);
void DetachBoard(int index);
std::vector<BusBoard> Boards();

struct WindowHit {
  BusBoard bus;
  int bar = 0;          // 0 (BA0) or 1 (BA1)
  uint64_t offset = 0;  // within the window
  uint64_t window_size = 0;
};
// The device window that holds [physical, physical + length), if any.
bool FindWindow(uint64_t physical, uint64_t length, WindowHit* hit);

}  // namespace ryx::kernel
