#include "ryx/mmio.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ryx {
namespace {

struct Window {
  uintptr_t base;
  size_t length;
  MmioHandler* handler;
};

// Windows are few and change rarely; readers take a snapshot without locking.
std::mutex g_mu;
std::vector<std::shared_ptr<const std::vector<Window>>> g_retired;  // kept so snapshots stay valid
std::atomic<const std::vector<Window>*> g_windows{nullptr};

void Publish(std::vector<Window> next) {
  auto owned = std::make_shared<const std::vector<Window>>(std::move(next));
  g_windows.store(owned.get(), std::memory_order_release);
  g_retired.push_back(std::move(owned));
}

const Window* Find(uintptr_t addr) {
  const auto* list = g_windows.load(std::memory_order_acquire);
  if (!list) return nullptr;
  for (const Window& w : *list) {
    if (addr >= w.base && addr - w.base < w.length) return &w;
  }
  return nullptr;
}

}  // namespace

void RegisterMmioWindow(volatile void* base, size_t length, MmioHandler* handler) {
  std::lock_guard<std::mutex> lk(g_mu);
  const auto* cur = g_windows.load();
  std::vector<Window> next = cur ? *cur : std::vector<Window>{};
  next.push_back({reinterpret_cast<uintptr_t>(base), length, handler});
  Publish(std::move(next));
}

void UnregisterMmioWindow(volatile void* base) {
  std::lock_guard<std::mutex> lk(g_mu);
  const auto* cur = g_windows.load();
  if (!cur) return;
  std::vector<Window> next;
  for (const Window& w : *cur) {
    if (w.base != reinterpret_cast<uintptr_t>(base)) next.push_back(w);
  }
  Publish(std::move(next));
}

uint32_t RegRead32(const volatile uint32_t* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (const Window* w = Find(a)) return w->handler->MmioRead32(a - w->base);
  return *address;
}

void RegWrite32(volatile uint32_t* address, uint32_t value) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (const Window* w = Find(a)) {
    w->handler->MmioWrite32(a - w->base, value);
    return;
  }
  *address = value;
  std::atomic_thread_fence(std::memory_order_release);
}

}  // namespace ryx
