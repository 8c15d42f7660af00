// The board models behind register windows mapped into this process: one client port per board, kept
// for the life of the process so views registered with it stay served.
#include <map>
#include <memory>
#include <mutex>

#include "ryx/mmio.h"
#include "ryx/client_port.h"

namespace ryx::user {

// fds: the board's memory objects, the register file first, and this process's port last.
MmioHandler* BoardModelFor(uint64_t uid, const std::vector<int>& fds) {
  static std::mutex mu;
  static auto* boards = new std::map<uint64_t, std::unique_ptr<ClientPort>>();
  std::lock_guard<std::mutex> lk(mu);
  auto it = boards->find(uid);
  if (it != boards->end()) return it->second.get();
  if (fds.size() < 2) return nullptr;
  auto port = ClientPort::Attach(fds.front(), fds.back());
  if (!port) return nullptr;
  MmioHandler* h = port.get();
  (*boards)[uid] = std::move(port);
  return h;
}

}  // namespace ryx::user
