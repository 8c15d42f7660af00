#include "ryx/kernel/bus.h"

#include <map>
#include <mutex>

#include "ryx/sim/board.h"

namespace ryx::kernel {
namespace {

std::mutex g_mu;
std::map<int, BusBoard>& Table() {
  static auto* t = new std::map<int, BusBoard>();
  return *t;
}

}  // namespace

BusBoard AttachBoard(int index, sim::Board* board) {
  BusBoard b;
  b.index = index;
  b.board = board;
  b.uid = NewWakeId();  // unique across the host's clients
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
    struct {
      uint64_t base, size;
      bool regs;
    } windows[] = {{b.ba0_physical, b.board->Ba0Size(), true}, {b.ba1_physical, b.board->Ba1Size(), false}};
    for (auto& w : windows) {
      if (physical >= w.base && physical - w.base < w.size && length <= w.size - (physical - w.base)) {
        hit->bus = b;
        hit->registers = w.regs;
        hit->offset = physical - w.base;
        hit->window_size = w.size;
        return true;
      }
    }
  }
  return false;
}

}  // namespace ryx::kernel

namespace ryx::kernel {
size_t BusBa1Size(const BusBoard& b) { return b.board ? b.board->Ba1Size() : 0; }
}  // namespace ryx::kernel
