/*
 * Replaces every global operator new and delete with a pair of functions that put a header in
 * front of each block and, while a limit is set, count the bytes that threads not kept outside it
 * take. Take reserves the size in a shared counter before allocating and refuses when that would
 * pass the allowed total. Give reads the header to give back the count and free the real start. A
 * limit generation number in each header keeps blocks from an earlier limit out of the current
 * count.
 */
#include "memory_limit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ryx::boardhost::testing {
namespace {

std::atomic<bool> g_limited{false};
std::atomic<int64_t> g_held{0};     // bytes taken under the current limit and not yet given back
std::atomic<int64_t> g_allowed{0};
std::atomic<uint32_t> g_epoch{1};  // a block counts against the limit it was taken under only
std::atomic<uint64_t> g_refused{0};
thread_local bool t_outside = false;

// In front of every block: where its memory starts, what it counted against.
struct alignas(16) Header {
  void* base;
  size_t size;
  uint32_t epoch;  // 0: not counted
};

void* Take(size_t size, size_t align, bool may_throw) {
  uint32_t epoch = 0;
  if (g_limited.load(std::memory_order_relaxed) && !t_outside) {
    const auto n = static_cast<int64_t>(size);
    // The bytes are reserved first and undone on overflow, so two threads cannot both fit into the
    // same headroom: with 1000 allowed and 900 held, a 200-byte request sees 900 + 200 = 1100 >
    // 1000 and is refused.
    if (g_held.fetch_add(n) + n > g_allowed.load()) {
      g_held.fetch_sub(n);
      g_refused.fetch_add(1);
      if (may_throw) throw std::bad_alloc();
      return nullptr;
    }
    epoch = g_epoch.load();
  }
  if (align < alignof(Header)) align = alignof(Header);
  // The header area is rounded up to the alignment so the block after it stays aligned: a 32-byte
  // Header (as on a 64-bit platform) with align 64 gives (32 + 63) / 64 * 64 = 64.
  const size_t front = (sizeof(Header) + align - 1) / align * align;
  void* base = nullptr;
  // A zero-size request still gets one byte, so each call returns a distinct pointer.
  if (posix_memalign(&base, align, front + (size ? size : 1)) != 0) base = nullptr;
  if (!base) {
    if (epoch) g_held.fetch_sub(static_cast<int64_t>(size));
    if (may_throw) throw std::bad_alloc();
    return nullptr;
  }
  void* block = static_cast<char*>(base) + front;
  Header* h = static_cast<Header*>(block) - 1;
  h->base = base;
  h->size = size;
  h->epoch = epoch;
  return block;
}

void Give(void* block) {
  if (!block) return;
  Header* h = static_cast<Header*>(block) - 1;
  // Blocks taken under an earlier limit, or under none, leave the current count alone.
  if (h->epoch && h->epoch == g_epoch.load()) g_held.fetch_sub(static_cast<int64_t>(h->size));
  free(h->base);
}

}  // namespace

void KeepThreadOutOfMemoryLimit() { t_outside = true; }

void LimitHostMemory(size_t bytes) {
  // The limit goes off first and on last, and the generation moves before the count is zeroed.
  g_limited = false;
  g_epoch.fetch_add(1);
  g_held = 0;
  g_allowed = static_cast<int64_t>(bytes);
  g_refused = 0;
  g_limited = true;
}

void LiftHostMemoryLimit() {
  g_limited = false;
  g_epoch.fetch_add(1);
}

uint64_t RefusedAllocations() { return g_refused.load(); }

}  // namespace ryx::boardhost::testing

using ryx::boardhost::testing::Give;
using ryx::boardhost::testing::Take;

// Every form of new goes through Take and every form of delete through Give, so each freed block
// carries the header Give reads.
void* operator new(size_t n) { return Take(n, 0, true); }
void* operator new[](size_t n) { return Take(n, 0, true); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Take(n, 0, false); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Take(n, 0, false); }
void* operator new(size_t n, std::align_val_t a) { return Take(n, static_cast<size_t>(a), true); }
void* operator new[](size_t n, std::align_val_t a) { return Take(n, static_cast<size_t>(a), true); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Take(n, static_cast<size_t>(a), false);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Take(n, static_cast<size_t>(a), false);
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
