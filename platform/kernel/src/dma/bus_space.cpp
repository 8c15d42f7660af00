// The bus page table: which host or client bytes each 32-bit bus page stands for, and the accesses of
// the boards' DMA engines through it.
#include "bus_space.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ryx/kernel/busmemory.h"

namespace ryx::kernel::dma {

// ---------------------------------------------------------------------------------------------------
// Client processes

std::shared_ptr<ClientTarget> ClientTarget::Open(pid_t pid) {
  if (pid <= 0) return nullptr;
  // One target, one pidfd, for all the buffers a live process has locked: a descriptor each would let one
  // process's requests in flight take thousands of the host's.
  static std::mutex mu;
  static auto* targets = new std::unordered_map<pid_t, std::weak_ptr<ClientTarget>>();
  static size_t swept_at = 64;
  std::lock_guard lock(mu);
  if (auto it = targets->find(pid); it != targets->end()) {
    if (std::shared_ptr<ClientTarget> t = it->second.lock(); t && t->Alive()) return t;
  }
  int fd = -1;
#ifdef SYS_pidfd_open
  fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return nullptr;
#endif
  if (fd < 0 && kill(pid, 0) != 0 && errno != EPERM) return nullptr;
  std::shared_ptr<ClientTarget> t;
  try {
    t.reset(new ClientTarget(pid, fd));
    (*targets)[pid] = t;
  } catch (const std::bad_alloc&) {
    // Without memory the client's pages cannot be reached: the request that locks them fails.
    if (!t && fd >= 0) close(fd);
    return nullptr;
  }
  if (targets->size() >= swept_at) {
    std::erase_if(*targets, [](const auto& entry) { return entry.second.expired(); });
    swept_at = std::max<size_t>(64, 2 * targets->size());
  }
  return t;
}

ClientTarget::~ClientTarget() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ClientTarget::Alive() const {
  if (pidfd_ >= 0) {
    // A pidfd becomes readable when its process has exited.
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  return kill(pid_, 0) == 0 || errno == EPERM;
}

bool ClientTarget::Read(uint64_t address, void* data, size_t size) const {
  if (size == 0) return true;
  if (!Alive()) return false;
  iovec local{data, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return Transfer(&local, 1, &remote, 1, false);
}

bool ClientTarget::Write(uint64_t address, const void* data, size_t size) const {
  if (size == 0) return true;
  if (!Alive()) return false;
  iovec local{const_cast<void*>(data), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return Transfer(&local, 1, &remote, 1, true);
}

bool ClientTarget::Transfer(const iovec* local, size_t local_count, const iovec* remote, size_t remote_count,
                            bool to_client) const {
  size_t total = 0;
  for (size_t i = 0; i < local_count; ++i) total += local[i].iov_len;
  if (total == 0) return true;
  const ssize_t n = to_client ? process_vm_writev(pid_, local, local_count, remote, remote_count, 0)
                              : process_vm_readv(pid_, local, local_count, remote, remote_count, 0);
  return n == static_cast<ssize_t>(total);
}

// ---------------------------------------------------------------------------------------------------
// The page table

namespace {

struct RegionBounds {
  uint32_t first;  // page numbers, end exclusive
  uint32_t end;
};
constexpr RegionBounds kCommon{0x00100, 0x10000};      // 0x00100000-0x0FFFFFFF
constexpr RegionBounds kScattered{0x10000, 0xE0000};  // 0x10000000-0xDFFFFFFF

}  // namespace

struct BusSpace::Impl {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, PageTarget> pages;
  uint32_t common_cursor = kCommon.first;
  uint32_t scattered_cursor = kScattered.first;

  bool Free(uint32_t page) const { return pages.find(page) == pages.end(); }

  // Table lock held.
  uint32_t MapScattered(PageTarget target, uint32_t neighbour) {
    const uint32_t span = kScattered.end - kScattered.first;
    uint32_t page = scattered_cursor;
    for (uint32_t tried = 0; tried < span; ++tried, ++page) {
      if (page >= kScattered.end) page = kScattered.first;
      const bool adjacent = neighbour != 0 && (page == neighbour + 1 || page + 1 == neighbour);
      if (adjacent || !Free(page)) continue;
      try {
        pages.emplace(page, std::move(target));
      } catch (const std::bad_alloc&) {
        return 0;  // no memory for the entry: as good as no free page
      }
      // Step over the next page so that consecutive requests never get neighbouring pages.
      scattered_cursor = page + 2 >= kScattered.end ? kScattered.first : page + 2;
      return page;
    }
    return 0;
  }

  // Table lock held: moves page's target out to `gone` when it has room (its owners then let go of their
  // clients after the lock), else lets go of it here; never allocates, so that unmapping cannot fail.
  void Take(uint32_t page, std::vector<PageTarget>& gone) {
    auto it = pages.find(page);
    if (it == pages.end()) return;
    if (gone.size() < gone.capacity()) gone.push_back(std::move(it->second));
    pages.erase(it);
  }

  // Calls piece(target, offset, size) for each page piece of [bus, bus + size); false at the first byte the
  // access may not touch (the pieces before it were already given).
  template <class Piece>
  bool Walk(uint64_t bus, size_t size, bool write, const Piece& piece) const {
    if (bus > 0xFFFFFFFFull || size > 0x100000000ull - bus) return false;
    while (size > 0) {
      const uint32_t page = static_cast<uint32_t>(bus >> 12);
      const uint32_t offset = static_cast<uint32_t>(bus & 0xFFF);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, kPageSize - offset));
      auto it = pages.find(page);
      if (it == pages.end()) return false;
      const PageTarget& t = it->second;
      if (offset < t.begin || offset + n > t.end) return false;
      if (write ? !t.device_writes : !t.device_reads) return false;
      if (!piece(t, offset, n)) return false;
      bus += n;
      size -= n;
    }
    return true;
  }
};

BusSpace& BusSpace::Get() {
  static BusSpace* space = new BusSpace();
  return *space;
}

BusSpace::BusSpace() : impl_(new Impl()) {}

uint32_t BusSpace::MapContiguous(uint8_t* host, uint64_t length) {
  const uint64_t count = (length + kPageSize - 1) / kPageSize;
  const uint32_t span = kCommon.end - kCommon.first;
  if (!host || count == 0 || count > span) return 0;
  std::unique_lock lock(impl_->mu);
  uint32_t start = impl_->common_cursor;
  uint64_t tried = 0;
  while (tried < span) {
    if (start + count > kCommon.end) {
      tried += kCommon.end - start;
      start = kCommon.first;
      continue;
    }
    uint32_t k = 0;
    while (k < count && impl_->Free(start + k)) ++k;
    if (k == count) {
      for (uint32_t i = 0; i < count; ++i) {
        PageTarget t;
        t.host = host + i * kPageSize;
        t.end = static_cast<uint32_t>(std::min<uint64_t>(kPageSize, length - i * kPageSize));
        try {
          impl_->pages.emplace(start + i, std::move(t));
        } catch (const std::bad_alloc&) {
          for (uint32_t j = 0; j < i; ++j) impl_->pages.erase(start + j);  // host pages: nothing to let go of
          return 0;
        }
      }
      impl_->common_cursor = start + static_cast<uint32_t>(count);
      if (impl_->common_cursor >= kCommon.end) impl_->common_cursor = kCommon.first;
      return start << 12;
    }
    tried += k + 1;
    start += k + 1;
  }
  return 0;
}

uint32_t BusSpace::MapScattered(PageTarget target, uint32_t neighbour) {
  std::unique_lock lock(impl_->mu);
  return impl_->MapScattered(std::move(target), neighbour);
}

bool BusSpace::MapScattered(std::vector<PageTarget>& targets, std::vector<uint32_t>* pages) {
  const size_t first = pages->size();
  std::vector<PageTarget> gone;  // released after the lock, as Unmap does
  try {
    pages->reserve(first + targets.size());
    gone.reserve(targets.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::unique_lock lock(impl_->mu);
  for (PageTarget& t : targets) {
    const uint32_t page = impl_->MapScattered(std::move(t), pages->size() > first ? pages->back() : 0);
    if (page == 0) {
      for (size_t i = first; i < pages->size(); ++i) impl_->Take((*pages)[i], gone);
      pages->resize(first);
      lock.unlock();
      return false;
    }
    pages->push_back(page);
  }
  return true;
}

// Never fails: without memory for `gone`, what the pages held goes under the lock.
void BusSpace::Unmap(uint32_t first_page, uint32_t count) {
  std::vector<PageTarget> gone;  // released after the lock: may close a client's pidfd
  try {
    gone.reserve(count);
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock lock(impl_->mu);
  for (uint32_t i = 0; i < count; ++i) impl_->Take(first_page + i, gone);
  lock.unlock();
}

void BusSpace::Unmap(const std::vector<uint32_t>& pages) {
  std::vector<PageTarget> gone;
  try {
    gone.reserve(pages.size());
  } catch (const std::bad_alloc&) {
  }
  std::unique_lock lock(impl_->mu);
  for (uint32_t page : pages) impl_->Take(page, gone);
  lock.unlock();
}

// Plain accesses: every byte checked before any is copied (one resolves to nothing, none moves), without
// allocating, since the board's engines fetch their descriptors this way.
bool BusSpace::Read(uint64_t bus, void* data, size_t size) {
  if (size == 0) return true;
  std::shared_lock lock(impl_->mu);
  const auto host_only = [](const PageTarget& t, uint32_t, uint32_t) { return t.host != nullptr; };
  if (!impl_->Walk(bus, size, false, host_only)) return false;  // a client's pages only through Move
  auto* out = static_cast<uint8_t*>(data);
  return impl_->Walk(bus, size, false, [&](const PageTarget& t, uint32_t offset, uint32_t n) {
    std::memcpy(out, t.host + offset, n);
    out += n;
    return true;
  });
}

bool BusSpace::Write(uint64_t bus, const void* data, size_t size) {
  if (size == 0) return true;
  std::shared_lock lock(impl_->mu);
  const auto host_only = [](const PageTarget& t, uint32_t, uint32_t) { return t.host != nullptr; };
  if (!impl_->Walk(bus, size, true, host_only)) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  return impl_->Walk(bus, size, true, [&](const PageTarget& t, uint32_t offset, uint32_t n) {
    std::memcpy(t.host + offset, in, n);
    in += n;
    return true;
  });
}

namespace {

// The client pieces of a move, gathered into vectored calls: one client at a time, adjacent ranges merged.
// Its vectors are fixed: a move takes no memory, so an engine's bytes never fail to move for want of it.
class ClientBatch {
 public:
  ClientBatch(bool to_client) : to_client_(to_client) {}
  ~ClientBatch() { Flush(); }

  // False when the client has gone (checked once per client, not per page).
  bool Add(const std::shared_ptr<ClientTarget>& client, uint64_t remote, uint8_t* local, size_t size) {
    if (client.get() != client_) {
      Flush();
      client_ = client.get();
      alive_ = client_->Alive();
    }
    if (!alive_) return false;
    auto* at = reinterpret_cast<uint8_t*>(remote);
    if ((!Extends(local_, local_count_, local) || !Extends(remote_, remote_count_, at)) &&
        (local_count_ == kBatch || remote_count_ == kBatch)) {
      Flush();
    }
    Append(local_, local_count_, local, size);
    Append(remote_, remote_count_, at, size);
    return true;
  }

  void Flush() {
    if (client_ && local_count_ && !client_->Transfer(local_, local_count_, remote_, remote_count_, to_client_))
      ok_ = false;
    local_count_ = remote_count_ = 0;
  }

  bool Ok() const { return ok_; }

 private:
  static constexpr size_t kBatch = 256;

  static bool Extends(const iovec* v, size_t count, const uint8_t* at) {
    return count && static_cast<uint8_t*>(v[count - 1].iov_base) + v[count - 1].iov_len == at;
  }
  static void Append(iovec* v, size_t& count, uint8_t* at, size_t size) {
    if (Extends(v, count, at)) {
      v[count - 1].iov_len += size;
    } else {
      v[count++] = {at, size};
    }
  }

  bool to_client_;
  const ClientTarget* client_ = nullptr;
  bool alive_ = false;
  bool ok_ = true;
  iovec local_[kBatch];
  iovec remote_[kBatch];
  size_t local_count_ = 0;
  size_t remote_count_ = 0;
};

std::atomic<uint64_t> g_refused{0};

}  // namespace

bool BusSpace::Move(const BusIo* ios, size_t count, bool to_bus, uint64_t run) {
  if (run == 0) return false;
  bool ok = true;
  ClientBatch batch(to_bus);
  std::shared_lock lock(impl_->mu);
  for (size_t i = 0; i < count; ++i) {
    uint64_t bus = ios[i].bus;
    uint8_t* local = ios[i].local;
    size_t size = ios[i].size;
    if (bus > 0xFFFFFFFFull || size > 0x100000000ull - bus) {
      ok = false;
      continue;
    }
    while (size > 0) {
      const uint32_t page = static_cast<uint32_t>(bus >> 12);
      const uint32_t offset = static_cast<uint32_t>(bus & 0xFFF);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, kPageSize - offset));
      auto it = impl_->pages.find(page);
      const PageTarget* t = it == impl_->pages.end() ? nullptr : &it->second;
      bool good = t && offset >= t->begin && offset + n <= t->end && (to_bus ? t->device_writes : t->device_reads);
      if (good && !t->host) {
        uint64_t bound = 0;
        good = t->client && t->binding &&
               (t->binding->run.compare_exchange_strong(bound, run) || bound == run);
        if (!good && t->client) g_refused.fetch_add(1);
        good = good && batch.Add(t->client, t->user + offset, local, n);
      } else if (good) {
        if (to_bus) {
          std::memcpy(t->host + offset, local, n);
        } else {
          std::memcpy(local, t->host + offset, n);
        }
      }
      if (!good) {
        ok = false;
        break;  // the rest of this piece is lost; the others go on
      }
      bus += n;
      local += n;
      size -= n;
    }
  }
  batch.Flush();
  return ok && batch.Ok();
}

uint64_t BusSpace::RefusedAccesses() { return g_refused.load(); }

uint64_t BusSpace::MappedPages() {
  std::shared_lock lock(impl_->mu);
  return impl_->pages.size();
}

}  // namespace ryx::kernel::dma

namespace ryx::kernel {
namespace {

class HostBusAccess final : public BusMaster {
 public:
  bool Read(uint64_t bus, void* data, size_t size) override { return dma::BusSpace::Get().Read(bus, data, size); }
  bool Write(uint64_t bus, const void* data, size_t size) override {
    return dma::BusSpace::Get().Write(bus, data, size);
  }
  bool Move(const BusIo* ios, size_t count, bool to_bus, uint64_t run) override {
    return dma::BusSpace::Get().Move(ios, count, to_bus, run);
  }
};

}  // namespace

BusMaster* HostBus() {
  static HostBusAccess* bus = new HostBusAccess();
  return bus;
}

}  // namespace ryx::kernel
