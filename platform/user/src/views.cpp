// Board windows the board host maps into this process (the mapping upcall), and their release.
#include <sys/mman.h>
#include <unistd.h>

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

struct View {
  size_t length;
  bool registers;
};

std::mutex g_mu;
std::map<uintptr_t, View>& Views() {
  static auto* v = new std::map<uintptr_t, View>();
  return *v;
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
  void* p = mmap(nullptr, length, protection, flags, fds[which], static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    out.I32(STATUS_INSUFFICIENT_RESOURCES).U64(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    Views()[reinterpret_cast<uintptr_t>(p)] = View{length, registers != 0};
  }
  if (model) RegisterMmioWindow(p, length, model);
  out.I32(STATUS_SUCCESS).U64(reinterpret_cast<uintptr_t>(p));
}

void HandleUnmapView(wire::Reader& r, wire::Writer& out) {
  uintptr_t addr = r.U64();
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
  if (it->second.registers) UnregisterMmioWindow(reinterpret_cast<void*>(it->first));
  munmap(reinterpret_cast<void*>(it->first), it->second.length);
  views.erase(it);
  out.I32(STATUS_SUCCESS);
}

}  // namespace ryx::user
