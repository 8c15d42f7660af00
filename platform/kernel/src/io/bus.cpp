/*
 * Keeps a registry of attached boards, keyed by index under one mutex, and gives each board its
 * window bases, vector and IRQL when it is attached. FindWindow turns a physical range into the
 * board window that holds all of it.
 */
#include "ryx/kernel/bus.h"

#include <map>
#include <mutex>

namespace ryx::kernel {
namespace {

std::mutex g_mu;
std::map<int, BusBoard>& Table() {
  static auto* t = new std::map<int, BusBoard>();
  return *t;
}

}  // namespace

BusBoard AttachBoard(int index, PciDevice* device) {
  BusBoard b;
  b.index = index;
  b.device = device;
  b.uid = NewWakeId();  // unique across the host's clients
  // Each index gets its own pair of windows and its own vector. For example, index 2 gives ba0
  // 0xFEB20000, ba1 0x120000000 and vector 0x52. Attaching an index that is already present
  // replaces its entry.
  b.ba0_physical = 0xFEB00000ull + static_cast<uint64_t>(index) * 0x10000;
  b.ba1_physical = 0x100000000ull + static_cast<uint64_t>(index) * 0x10000000;
  b.vector = 0x50 + index;
  b.irql = 5;
  std::lock_guard<std::mutex> lk(g_mu);
  Table()[index] = b;
  return b;
}

void DetachBoard(int index) {
  std::lock_guard<std::mutex> lk(g_mu);
  Table().erase(index);
}

std::vector<BusBoard> Boards() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<BusBoard> v;
  for (auto& [i, b] : Table()) v.push_back(b);
  return v;
}

bool FindWindow(uint64_t physical, uint64_t length, WindowHit* hit) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto& [i, b] : Table()) {
    const uint64_t bases[] = {b.ba0_physical, b.ba1_physical};
    for (int bar = 0; bar < 2; ++bar) {
      const uint64_t base = bases[bar];
      const uint64_t size = b.device->Bar(bar).size;
      // The test is written with differences, not sums, so a large physical address or length
      // cannot overflow. The whole range must lie inside one BAR. The map is ordered, so the
      // lowest index whose window fits is the one returned.
      if (physical >= base && physical - base < size && length <= size - (physical - base)) {
        hit->bus = b;
        hit->bar = bar;
        hit->offset = physical - base;
        hit->window_size = size;
        return true;
      }
    }
  }
  return false;
}

}  // namespace ryx::kernel
