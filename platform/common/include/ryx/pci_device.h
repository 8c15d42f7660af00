// A device on the board host's PCI bus as the kernel layer sees it: memory windows behind memory objects
// that another process can map, a level-sensitive interrupt line, and the bus it masters for DMA. The board
// model implements it; the kernel layer knows nothing else of the board.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryx/clock.h"

namespace ryx {

// One piece of a DMA transfer: `size` bytes between bus address `bus` and this process's memory at `local`.
struct BusIo {
  uint64_t bus;
  uint8_t* local;
  size_t size;
};

// The bus as a bus master sees it: bus addresses that resolve to what the kernel put on the bus.
class BusMaster {
 public:
  virtual ~BusMaster() = default;
  // Each returns false when any byte of [bus, bus + size) resolves to nothing; the device then records a
  // fault and goes on (a real master abort does not hang the bus either). Plain accesses reach the
  // kernel's own memory (descriptor chains), never a client's pages.
  virtual bool Read(uint64_t bus, void* data, size_t size) = 0;
  virtual bool Write(uint64_t bus, const void* data, size_t size) = 0;

  // The data of a whole chain in one call, to host memory (to_bus) or from it. `run` names the engine's
  // transfer (never 0): a client's pages serve the first run that touches them and no other. False when
  // any piece failed; the caller may retry piece by piece to find which.
  virtual bool Move(const BusIo* ios, size_t count, bool to_bus, uint64_t run) {
    (void)run;
    for (size_t i = 0; i < count; ++i) {
      const BusIo& io = ios[i];
      const bool ok = to_bus ? Write(io.bus, io.local, io.size) : Read(io.bus, io.local, io.size);
      if (!ok) return false;
    }
    return true;
  }
};

class PciDevice {
 public:
  // A memory window (base address register).
  struct Window {
    size_t size = 0;             // 0: no such window
    uint8_t* mapping = nullptr;  // this process's mapping of it
    int memory_object = -1;      // the one of MemoryObjects() that holds it
    uint64_t object_offset = 0;  // where it starts in that object
    bool registers = false;      // accesses go through the register accessors (ryx/mmio.h)
  };

  virtual ~PciDevice() = default;

  virtual Window Bar(int index) const = 0;
  // The memory objects (file descriptors, owned by the device) behind the windows, as a client may map
  // them: a register window's object is read-only (stores go through the client's port).
  virtual std::vector<int> MemoryObjects() const = 0;

  // A client process that maps a register window also gets its own store queue: the memory object
  // (owned by the device) that carries its register stores to the device, which applies them. -1: none.
  virtual int ClientPort(pid_t pid) {
    (void)pid;
    return -1;
  }
  // A client process has ended: what the device kept for it may go.
  virtual void ClientEnded(pid_t pid) { (void)pid; }

  virtual bool InterruptLine() const = 0;
  // Woken on the shared clock when the line rises.
  virtual WakeId InterruptWakeId() const = 0;

  // The kernel connected a service routine to the line (or took it away). A device may then hold an
  // event back until the routine has seen the one before, as a routine of real hardware always has: the
  // kernel's threads can be scheduled late, the hardware's interrupt is not.
  virtual void InterruptConnected(bool connected) { (void)connected; }
  // One pass of the service routine begins, and has returned.
  virtual void InterruptServicing() {}
  virtual void InterruptServiced() {}
  // What the service routine reads on the performance counter while it runs: the time of the event it
  // handles (when that source became pending), not how late its thread got to run. kForever: the clock.
  virtual Time InterruptServiceTime() const { return kForever; }
};

}  // namespace ryx
