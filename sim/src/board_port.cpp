// Client ports, the board host's side: one store queue per client process, drained by the board thread.
// A client never takes the board lock, so a client stopped at any instruction stalls nobody; the board
// still sees every store, in order, and applies its side effects here.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "port_shared.h"
#include "ryx/sim/board.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

// Entries one port may have applied per pass: a flooding client waits its turn behind the others.
constexpr uint64_t kEntriesPerPass = 4096;

size_t PortMapSize() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(PortShared) + page - 1) / page * page;
}

bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

struct Board::HostPort {
  pid_t pid = 0;
  int pidfd = -1;
  int fd = -1;
  PortShared* shared = nullptr;
  std::atomic<uint64_t> tail{0};  // the host's own count (lock held to change); the shared one is only told
  bool warned = false;
};

int Board::ClientPort(pid_t pid) {
  if (pid <= 0) return -1;
  std::lock_guard lock(ports_mu_);
  for (auto& slot : ports_) {
    HostPort* p = slot.load();
    if (p && p->pid == pid && !Ended(p->pidfd)) return p->fd;
  }
  std::atomic<HostPort*>* free_slot = nullptr;
  for (auto& slot : ports_) {
    if (!slot.load()) {
      free_slot = &slot;
      break;
    }
  }
  if (!free_slot) {
    // The board thread frees the ports of ended processes; until then this one waits for room.
    state_->doorbell.fetch_add(1);
    Clock::Get().Wake(state_->doorbell_wake);
    return -1;
  }
  auto port = std::make_unique<HostPort>();
  port->pid = pid;
  port->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Sealed at its size: a client that shrank its port would fault the host's next look at it.
  port->fd = memfd_create("ryx-port", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (port->pidfd < 0 || port->fd < 0 || ftruncate(port->fd, static_cast<off_t>(PortMapSize())) != 0 ||
      fcntl(port->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    FreePort(port.release());
    return -1;
  }
  void* base = mmap(nullptr, PortMapSize(), PROT_READ | PROT_WRITE, MAP_SHARED, port->fd, 0);
  if (base == MAP_FAILED) {
    FreePort(port.release());
    return -1;
  }
  PortShared* s = new (base) PortShared();
  s->board_id = state_->config.board_id;
  s->entries = kPortEntries;
  s->doorbell = state_->doorbell_wake;
  s->host_waiting.store(1);
  s->version = kPortVersion;
  s->magic = kPortMagic;
  port->shared = s;
  const int fd = port->fd;
  free_slot->store(port.release(), std::memory_order_release);
  return fd;
}

void Board::ClientEnded(pid_t) {
  state_->doorbell.fetch_add(1);
  Clock::Get().Wake(state_->doorbell_wake);
}

void Board::FreePort(HostPort* p) {
  if (!p) return;
  if (p->shared) munmap(p->shared, PortMapSize());
  if (p->fd >= 0) close(p->fd);
  if (p->pidfd >= 0) close(p->pidfd);
  delete p;
}

size_t Board::ClientPortCount() const {
  size_t n = 0;
  for (const auto& slot : ports_) n += slot.load() != nullptr;
  return n;
}

uint64_t Board::RefusedStores() const { return refused_.load(); }

// Board thread: ports of processes that have ended go, with whatever they had not had applied.
void Board::ReapPorts() {
  pollfd fds[kMaxClientPorts];
  int index[kMaxClientPorts];
  nfds_t n = 0;
  for (int i = 0; i < kMaxClientPorts; ++i) {
    if (HostPort* p = ports_[i].load()) {
      fds[n] = {p->pidfd, POLLIN, 0};
      index[n++] = i;
    }
  }
  if (n == 0 || poll(fds, n, 0) <= 0) return;
  for (nfds_t k = 0; k < n; ++k) {
    if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    HostPort* p;
    {
      // Under the board lock too: a test's read may be draining the ports.
      Guard g(*this);
      std::lock_guard lock(ports_mu_);
      p = ports_[index[k]].exchange(nullptr);
    }
    FreePort(p);
  }
}

bool Board::PortsPending() const {
  for (const auto& slot : ports_) {
    const HostPort* p = slot.load(std::memory_order_acquire);
    if (p && p->shared->head.load() != p->tail.load()) return true;
  }
  return false;
}

void Board::PortsIdle() {
  for (auto& slot : ports_) {
    if (HostPort* p = slot.load(std::memory_order_acquire)) p->shared->host_waiting.store(1);
  }
}

// Lock held: everything posted so far (a flood is cut off after a few passes; the board thread goes on).
void Board::DrainPorts(Guard& g) {
  for (int pass = 0; pass < 4; ++pass) {
    bool more = false;
    for (auto& slot : ports_) {
      if (HostPort* p = slot.load(std::memory_order_acquire)) more = ServicePort(p, g) || more;
    }
    if (!more) return;
  }
}

// Board thread: one port at a time under the lock, so the driver's accesses wait for one port's pass at most.
bool Board::ServicePorts() {
  bool more = false;
  for (auto& slot : ports_) {
    HostPort* p = slot.load(std::memory_order_acquire);
    if (!p || p->shared->head.load(std::memory_order_acquire) == p->tail.load()) continue;
    Guard g(*this);
    more = ServicePort(p, g) || more;
  }
  return more;
}

// Lock held. Applies what the client posted, a bounded number per pass; true when entries are left.
bool Board::ServicePort(HostPort* p, Guard& g) {
  PortShared& s = *p->shared;
  const uint64_t head = s.head.load(std::memory_order_acquire);
  uint64_t tail = p->tail.load();
  if (head == tail) return false;
  if (head - tail > kPortEntries) {
    // Not what a client of ours writes: drop what it claims and go on from its head.
    GuestError("client %d: store queue head %llu out of range", static_cast<int>(p->pid),
               static_cast<unsigned long long>(head));
    tail = head;
  }
  const uint64_t end = head - tail > kEntriesPerPass ? tail + kEntriesPerPass : head;
  writer_ = p->pid;
  for (uint64_t i = tail; i < end; ++i) {
    const PortEntry& e = s.ring[i % kPortEntries];
    const uint32_t op_reg = e.op_reg.load(std::memory_order_relaxed);
    const uint32_t value = e.value.load(std::memory_order_relaxed);
    const uint32_t op = op_reg >> 16;
    const uint32_t reg = op_reg & 0xFFFF;
    if (reg >= kRegisterCount || (op != kPortStore && op != kPortRead)) {
      GuestError("client %d: store queue entry 0x%X", static_cast<int>(p->pid), op_reg);
    } else if (op == kPortRead) {
      s.answer.store(ReadLocked(reg, g));
      s.answered.store(i + 1);  // ordered before the look at client_waiting
    } else if (DriverOnlyRegister(reg)) {
      refused_.fetch_add(1);
      s.refused.fetch_add(1);
      GuestError("client %d: store of 0x%X to DMA register %u refused", static_cast<int>(p->pid), value, reg);
      if (!p->warned) {
        fprintf(stderr, "ryx-sim: %s\n", state_->last_guest_error);
        p->warned = true;
      }
    } else {
      WriteLocked(reg, value, g);
    }
  }
  writer_ = 0;
  p->tail.store(end);
  s.tail.store(end);
  if (s.client_waiting.exchange(0)) g.WakeAfter(s.client_wake.load());
  return end != head;
}

}  // namespace ryx::sim
