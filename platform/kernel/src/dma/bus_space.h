// Internals of the DMA layer: the bus page table, the client processes whose pages it maps, and the
// MDL records the adapter needs to map an MDL.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ryx/pci_device.h"

#include "nt/dma.h"

namespace ryx::kernel::dma {

constexpr uint64_t kPageSize = 4096;

// A client process whose pages are mapped on the bus. It holds a pidfd, so a client that exited (even
// one whose pid was handed to a new process) is seen as gone.
class ClientTarget {
 public:
  static std::shared_ptr<ClientTarget> Open(pid_t pid);
  ~ClientTarget();
  ClientTarget(const ClientTarget&) = delete;
  ClientTarget& operator=(const ClientTarget&) = delete;

  pid_t Pid() const { return pid_; }
  bool Alive() const;
  // Vectored: local[i] and remote[i] may differ in number and size, their totals are equal.
  bool Transfer(const iovec* local, size_t local_count, const struct iovec* remote, size_t remote_count,
                bool to_client) const;
  bool Read(uint64_t address, void* data, size_t size) const;
  bool Write(uint64_t address, const void* data, size_t size) const;

 private:
  ClientTarget(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

// The engine run that a client's pages of one scatter/gather list (or map-register set) serve: the
// first run that touches them, and no other, until they leave the bus.
struct RunBinding {
  std::atomic<uint64_t> run{0};
};

// What one bus page resolves to: bytes [begin, end) of a host page or of a client page.
struct PageTarget {
  uint8_t* host = nullptr;                // host page start, or null
  std::shared_ptr<ClientTarget> client;   // else the client and its page start
  std::shared_ptr<RunBinding> binding;    // a client's pages: the run they serve
  uint64_t user = 0;
  uint32_t begin = 0;
  uint32_t end = kPageSize;
  bool device_reads = true;
  bool device_writes = true;
};

enum class Region { kCommon, kScattered };

class BusSpace {
 public:
  static BusSpace& Get();

  // Maps `length` bytes of page-aligned host memory at consecutive bus pages; returns the bus address
  // of the first, or 0 when the region is full.
  uint32_t MapContiguous(uint8_t* host, uint64_t length);
  // Maps one page at a page number that is neither right after nor right before `neighbour` (0: none);
  // returns the page number, or 0 when the region is full.
  uint32_t MapScattered(PageTarget target, uint32_t neighbour);
  // Maps the pages of one list under one hold of the table, each at a page number that neither follows nor
  // precedes the one before it; appends their numbers to `pages`, or maps none and returns false when the
  // region is full.
  bool MapScattered(std::vector<PageTarget>& targets, std::vector<uint32_t>* pages);
  void Unmap(uint32_t first_page, uint32_t count);
  void Unmap(const std::vector<uint32_t>& pages);

  // Plain accesses reach host memory only.
  bool Read(uint64_t bus, void* data, size_t size);
  bool Write(uint64_t bus, const void* data, size_t size);
  // A chain's data, batched: each client once, its bytes in vectored calls (BusMaster::Move).
  bool Move(const BusIo* ios, size_t count, bool to_bus, uint64_t run);
  uint64_t MappedPages();
  uint64_t RefusedAccesses();

  struct Impl;

 private:
  BusSpace();
  Impl* impl_;
};

// How the adapter may map an MDL.
struct MdlView {
  bool locked = false;
  LOCK_OPERATION operation = IoModifyAccess;
  std::shared_ptr<ClientTarget> client;  // null: host memory
};
// False for an MDL this layer did not allocate.
bool DescribeMdl(const MDL* mdl, MdlView* view);

// The target of the page of `mdl` that holds `va`, for `bytes` bytes from va (within that page); a client's
// page serves the run of `binding`.
PageTarget TargetOf(const MdlView& view, const void* va, uint32_t bytes, BOOLEAN write_to_device,
                    const std::shared_ptr<RunBinding>& binding);

// Counters kept by the MDL code.
uint64_t MdlCount();
uint64_t LockedMdlCount();

}  // namespace ryx::kernel::dma
