/*
 * Sends each 32-bit register read or write to the handler of the registered window that holds the
 * address, or straight to memory when no window does. Windows sit in a fixed table of 256 slots.
 * Registering and unregistering take a mutex, but lookups scan without one: base is stored last
 * with release, so a reader that sees a nonzero base also sees that slot's length and handler.
 */
#include "ryx/mmio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ryx {
namespace {

// A fixed table: readers scan it without a lock, and a window mapped and unmapped again and again costs
// nothing that grows. A slot is in use while its base is not 0; the base is published last.
struct Slot {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> length{0};
  std::atomic<MmioHandler*> handler{nullptr};
};

constexpr int kSlots = 256;
Slot g_slots[kSlots];
std::mutex g_mu;  // writers only

MmioHandler* Find(uintptr_t addr, size_t* offset) {
  for (Slot& s : g_slots) {
    uintptr_t base = s.base.load(std::memory_order_acquire);
    // Comparing addr - base with the length avoids overflow; with base 0x1000 and length 0x100,
    // address 0x10FC gives offset 0xFC and 0x1100 matches nothing.
    if (base != 0 && addr >= base && addr - base < s.length.load(std::memory_order_relaxed)) {
      *offset = addr - base;
      return s.handler.load(std::memory_order_relaxed);
    }
  }
  return nullptr;
}

}  // namespace

void RegisterMmioWindow(volatile void* base, size_t length, MmioHandler* handler) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Slot& s : g_slots) {
    if (s.base.load(std::memory_order_relaxed) == 0) {
      s.length.store(length, std::memory_order_relaxed);
      s.handler.store(handler, std::memory_order_relaxed);
      s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
      return;
    }
  }
  // The table never grows, so a 257th window that is live at once ends the program.
  fprintf(stderr, "ryx: more than %d register windows mapped at once\n", kSlots);
  abort();
}

void UnregisterMmioWindow(volatile void* base) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Slot& s : g_slots) {
    if (s.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) {
      // Only base is cleared; the stale length and handler are overwritten when the slot is next
      // registered.
      s.base.store(0, std::memory_order_release);
      return;
    }
  }
}

void FlushMmioWindows() {
  MmioHandler* done[kSlots];
  int n = 0;
  for (Slot& s : g_slots) {
    if (s.base.load(std::memory_order_acquire) == 0) continue;
    MmioHandler* h = s.handler.load(std::memory_order_relaxed);
    // A handler that serves several windows is flushed once; done holds up to kSlots handlers, one
    // per slot.
    if (!h || std::find(done, done + n, h) != done + n) continue;
    done[n++] = h;
    h->MmioFlush();
  }
}

uint32_t RegRead32(const volatile uint32_t* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  size_t offset;
  if (MmioHandler* h = Find(a, &offset)) return h->MmioRead32(offset);
  return *address;
}

void RegWrite32(volatile uint32_t* address, uint32_t value) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  size_t offset;
  if (MmioHandler* h = Find(a, &offset)) {
    h->MmioWrite32(offset, value);
    return;
  }
  *address = value;
  std::atomic_thread_fence(std::memory_order_release);
}

}  // namespace ryx
