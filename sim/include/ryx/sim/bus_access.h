// The PCI bus as the board's DMA engines see it: 32-bit (here 64-bit wide) bus addresses that resolve to
// the driver's common buffers and to client pages locked for a transfer. The board host implements it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryx::sim {

class BusAccess {
 public:
  virtual ~BusAccess() = default;
  // Each returns false when any byte of [bus, bus + size) resolves to nothing; the engine then records a
  // fault and goes on (a real master abort does not hang the bus either).
  virtual bool Read(uint64_t bus, void* data, size_t size) = 0;
  virtual bool Write(uint64_t bus, const void* data, size_t size) = 0;
};

}  // namespace ryx::sim
