// The board models behind register windows mapped into this process: attached once per board, kept
// for the life of the process so views registered with them stay served.
#include <map>
#include <memory>
#include <mutex>

#include "ryx/mmio.h"
#include "ryx/sim/board.h"

namespace ryx::user {

MmioHandler* BoardModelFor(uint64_t uid, const std::vector<int>& fds) {
  static std::mutex mu;
  static auto* boards = new std::map<uint64_t, std::unique_ptr<sim::Board>>();
  std::lock_guard<std::mutex> lk(mu);
  auto it = boards->find(uid);
  if (it != boards->end()) return it->second.get();
  if (fds.size() < 2) return nullptr;
  sim::BoardFds bf;
  bf.board = fds[0];
  bf.frames = fds[1];
  bf.window = fds.size() > 2 ? fds[2] : -1;
  auto board = sim::Board::Attach(bf);
  if (!board) return nullptr;
  MmioHandler* h = board.get();
  (*boards)[uid] = std::move(board);
  return h;
}

}  // namespace ryx::user
