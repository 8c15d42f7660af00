// Register accessors. Every register access of the driver and of the library goes through these, never
// through a raw pointer store, so that the board model sees every access (acknowledge bits, DMA go bits,
// the FPGA programming port). A mapped register window is registered with its handler; an address outside
// every registered window is plain memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryx {

class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  // offset is the byte offset within the registered window (a multiple of 4).
  virtual uint32_t MmioRead32(size_t offset) = 0;
  virtual void MmioWrite32(size_t offset, uint32_t value) = 0;
  // Waits until stores this process posted have reached the device.
  virtual void MmioFlush() {}
};

// Registers [base, base + length) as a register window served by handler (not owned).
void RegisterMmioWindow(volatile void* base, size_t length, MmioHandler* handler);
void UnregisterMmioWindow(volatile void* base);

// Every registered window's posted stores have reached their device: a request to the driver that follows
// finds the device as this process left it.
void FlushMmioWindows();

uint32_t RegRead32(const volatile uint32_t* address);
void RegWrite32(volatile uint32_t* address, uint32_t value);

}  // namespace ryx
