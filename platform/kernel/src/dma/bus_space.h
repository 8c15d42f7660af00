// Internals of the DMA layer: the bus page table, the client processes whose pages it maps, and the
// MDL records the adapter needs to map an MDL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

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
  bool Read(uint64_t address, void* data, size_t size) const;
  bool Write(uint64_t address, const void* data, size_t size) const;

 private:
  ClientTarget(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

// What one bus page resolves to: bytes [begin, end) of a host page or of a client page.
struct PageTarget {
  uint8_t* host = nullptr;                // host page start, or null
  std::shared_ptr<ClientTarget> client;   // else the client and its page start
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
  void Unmap(uint32_t first_page, uint32_t count);

  bool Read(uint64_t bus, void* data, size_t size);
  bool Write(uint64_t bus, const void* data, size_t size);
  uint64_t MappedPages();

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

// The target of the page of `mdl` that holds `va`, for `bytes` bytes from va (within that page).
PageTarget TargetOf(const MdlView& view, const void* va, uint32_t bytes, BOOLEAN write_to_device);

// Counters kept by the MDL code.
uint64_t MdlCount();
uint64_t LockedMdlCount();

}  // namespace ryx::kernel::dma
