// Board windows the board host maps into this process (the mapping upcall), and their release.
//
// A frame-buffer view that is unmapped is kept mapped, out of the views, and the next map of the same window
// gets it back: the library maps the frame buffer around every still-frame operation, and on a virtualised
// host the first access to each page of a fresh mapping costs tens of microseconds (20-40 ms for a 1080-line
// frame), where a kept mapping has its pages in place. Populating a fresh mapping instead (MAP_POPULATE) would
// give every page of the window's sparse memory object a page of its own and still leave the first accesses
// slow. A stale pointer must still fault as after a real unmap, not reach the board's memory: a kept mapping
// is moved aside (mremap carries its page tables along) and an inaccessible reservation takes the view's
// place until the next map moves the mapping back there. Making the view itself PROT_NONE and back would do
// the same, but mprotect rewrites every page entry of the view twice, which costs milliseconds, where a move
// costs tens of microseconds. At most kKeptViews are kept, the oldest let go first; register views are never
// kept (each has the model's handler registered for it).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "connection.h"
#include "ryx/mmio.h"
#include "ryx/win32.h"

namespace ryx::user {

// The board model behind a register window, attached once per board in this process (board_attach.cpp).
MmioHandler* BoardModelFor(uint64_t uid, const std::vector<int>& fds);

namespace {

constexpr size_t kKeptViews = 4;

// What makes two mappings the same: the memory object, the part of it, and how it is mapped.
struct WindowKey {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  int protection = 0;
  int flags = 0;
  bool operator==(const WindowKey&) const = default;
};

struct View {
  size_t length;
  bool registers;
  WindowKey key;
};

struct Kept {
  uintptr_t address;  // where the mapping lies while kept
  uintptr_t home;     // the view's address, reserved inaccessible meanwhile (0: not reserved)
  WindowKey key;
};

constexpr int kReservation = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// An inaccessible reservation of `length` bytes at the same offset within a 2 MB block as `like`, so that a
// move between the two carries whole page-table pages rather than entry by entry.
void* Reserve(uintptr_t like, size_t length, int flags) {
  constexpr uintptr_t kBlock = 2u << 20;
  length = (length + 4095) & ~size_t{4095};
  void* p = mmap(nullptr, length + kBlock, PROT_NONE, kReservation | flags, -1, 0);
  if (p == MAP_FAILED) return p;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t at = start + ((like - start) & (kBlock - 1));
  if (at > start) munmap(p, at - start);
  munmap(reinterpret_cast<void*>(at + length), start + length + kBlock - (at + length));
  return reinterpret_cast<void*>(at);
}

// Moves an unmapped view's mapping aside and leaves its addresses inaccessible; false (nothing changed) when
// it cannot.
bool Keep(uintptr_t base, const WindowKey& key, Kept* kept) {
  const size_t length = key.length;
  void* aside = Reserve(base, length, key.flags & MAP_32BIT);
  if (aside == MAP_FAILED) return false;
  if (mremap(reinterpret_cast<void*>(base), length, length, MREMAP_MAYMOVE | MREMAP_FIXED, aside) == MAP_FAILED) {
    munmap(aside, length);
    return false;
  }
  // Should another thread have mapped something there meanwhile, a stale pointer reaches that, as after any
  // unmap.
  void* home = mmap(reinterpret_cast<void*>(base), length, PROT_NONE, kReservation | MAP_FIXED_NOREPLACE, -1, 0);
  const bool reserved = home == reinterpret_cast<void*>(base);
  if (home != MAP_FAILED && !reserved) munmap(home, length);  // kernels before 4.17 take the address as a hint
  *kept = Kept{reinterpret_cast<uintptr_t>(aside), reserved ? base : 0, key};
  return true;
}

void Release(const Kept& kept) {
  munmap(reinterpret_cast<void*>(kept.address), kept.key.length);
  if (kept.home) munmap(reinterpret_cast<void*>(kept.home), kept.key.length);
}

// The mapping back at its view's address, where it can go there; its address.
uintptr_t Reopen(const Kept& kept) {
  const size_t length = kept.key.length;
  if (kept.home && mremap(reinterpret_cast<void*>(kept.address), length, length, MREMAP_MAYMOVE | MREMAP_FIXED,
                          reinterpret_cast<void*>(kept.home)) != MAP_FAILED)
    return kept.home;
  if (kept.home) munmap(reinterpret_cast<void*>(kept.home), length);
  return kept.address;
}

std::mutex g_mu;
std::map<uintptr_t, View>& Views() {
  static auto* v = new std::map<uintptr_t, View>();
  return *v;
}
std::deque<Kept>& KeptViews() {  // oldest first
  static auto* k = new std::deque<Kept>();
  return *k;
}

// A kept mapping of the window, taken out of the kept ones, or null.
void* TakeKept(const WindowKey& key) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto& kept = KeptViews();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->key == key) {
      const Kept found = *it;
      kept.erase(it);
      return reinterpret_cast<void*>(Reopen(found));
    }
  }
  return nullptr;
}

}  // namespace

void HandleMapView(wire::Reader& r, std::vector<int>& fds, wire::Writer& out) {
  uint64_t uid = r.U64();
  uint32_t registers = r.U32();
  uint32_t which = r.U32();
  uint64_t offset = r.U64();
  uint64_t length = r.U64();
  if (!r.Ok() || which >= fds.size() || length == 0 || (offset & 4095) != 0) {
    out.I32(STATUS_INVALID_PARAMETER).U64(0);
    return;
  }
  MmioHandler* model = nullptr;
  if (registers) {
    model = BoardModelFor(uid, fds);
    if (!model) {
      out.I32(STATUS_INSUFFICIENT_RESOURCES).U64(0);
      return;
    }
  }
  // A client that declared itself 32-bit gets its views below 4 GB, where its 32-bit records can name them.
  int flags = MAP_SHARED;
  if (DeclaredPointerWidth() == 32) flags |= MAP_32BIT;
  // A register view is read-only: stores go through the accessors to the board's port.
  const int protection = registers ? PROT_READ : PROT_READ | PROT_WRITE;
  WindowKey key;
  struct stat st {};
  if (!registers && fstat(fds[which], &st) == 0) {
    key = WindowKey{st.st_dev, st.st_ino, offset, length, protection, flags};
  }
  void* p = key.inode ? TakeKept(key) : nullptr;
  if (!p) p = mmap(nullptr, length, protection, flags, fds[which], static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    out.I32(STATUS_INSUFFICIENT_RESOURCES).U64(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    Views()[reinterpret_cast<uintptr_t>(p)] = View{length, registers != 0, key};
  }
  if (model) RegisterMmioWindow(p, length, model);
  out.I32(STATUS_SUCCESS).U64(reinterpret_cast<uintptr_t>(p));
}

void HandleUnmapView(wire::Reader& r, wire::Writer& out) {
  uintptr_t addr = r.U64();
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto& views = Views();
    auto it = views.upper_bound(addr);
    if (!r.Ok() || it == views.begin()) {
      out.I32(STATUS_NOT_MAPPED_VIEW);
      return;
    }
    --it;
    if (addr - it->first >= it->second.length) {
      out.I32(STATUS_NOT_MAPPED_VIEW);
      return;
    }
    const View view = it->second;
    const uintptr_t base = it->first;
    views.erase(it);
    if (view.registers) UnregisterMmioWindow(reinterpret_cast<void*>(base));
    Kept moved{};
    if (view.registers || !view.key.inode || !Keep(base, view.key, &moved)) {
      munmap(reinterpret_cast<void*>(base), view.length);
    } else {
      auto& kept = KeptViews();
      kept.push_back(moved);
      if (kept.size() > kKeptViews) {
        Release(kept.front());
        kept.pop_front();
      }
    }
  }
  out.I32(STATUS_SUCCESS);
}

}  // namespace ryx::user
