#include "ryx/client_port.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ryx/board_port.h"

namespace ryx {

using namespace board_port;

std::unique_ptr<ClientPort> ClientPort::Attach(int registers_fd, int port_fd, std::string* error) {
  auto fail = [&](const char* what) -> std::unique_ptr<ClientPort> {
    if (error) *error = what;
    return nullptr;
  };
  struct stat st;
  if (port_fd < 0 || fstat(port_fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(PortShared))
    return fail("not a board port");
  if (registers_fd < 0 || fstat(registers_fd, &st) != 0) return fail("not a board register file");
  std::unique_ptr<ClientPort> c(new ClientPort());
  const size_t board_size = static_cast<size_t>(st.st_size);
  if (board_size < kRegisterFileSize + sizeof(StateHead)) return fail("not a board register file");
  void* regs = mmap(nullptr, board_size, PROT_READ, MAP_SHARED, registers_fd, 0);
  if (regs == MAP_FAILED) return fail("the register file cannot be mapped");
  c->board_size_ = board_size;
  c->regs_ = static_cast<const volatile uint32_t*>(regs);
  c->state_ = reinterpret_cast<const StateHead*>(static_cast<const uint8_t*>(regs) + kRegisterFileSize);
  if (c->state_->magic != kStateMagic || c->state_->version != kStateVersion)
    return fail("not a board register file");
  if (fstat(port_fd, &st) != 0) return fail("not a board port");
  c->port_size_ = static_cast<size_t>(st.st_size);
  void* port = mmap(nullptr, c->port_size_, PROT_READ | PROT_WRITE, MAP_SHARED, port_fd, 0);
  if (port == MAP_FAILED) return fail("the port cannot be mapped");
  c->port_ = static_cast<PortShared*>(port);
  if (c->port_->magic != kPortMagic || c->port_->version != kPortVersion || c->port_->entries != kPortEntries)
    return fail("not a board port");
  c->wake_ = NewWakeId();
  c->port_->client_wake.store(c->wake_);
  return c;
}

ClientPort::~ClientPort() {
  if (port_) munmap(port_, port_size_);
  if (regs_) munmap(const_cast<uint32_t*>(regs_), board_size_);
}

uint32_t ClientPort::BoardId() const { return regs_[50]; }

uint32_t ClientPort::RefusedStores() const { return port_->refused.load(); }

// Lock held. The flag is raised again before every look: the host lowers it at each pass it wakes us
// for, and a pass that stopped short of our entry would otherwise leave us asleep with it down.
bool ClientPort::WaitFor(const std::function<bool()>& done) {
  if (done()) return true;
  PortShared& s = *port_;
  return Clock::Get().Wait({wake_}, Clock::Get().Now() + kAnswerTimeout, [&] {
    s.client_waiting.store(1);
    return done();
  });
}

// Lock held. Returns the entry's index.
uint64_t ClientPort::Post(uint32_t op, uint32_t reg, uint32_t value) {
  PortShared& s = *port_;
  const uint64_t head = s.head.load(std::memory_order_relaxed);
  if (head - s.tail.load() >= kPortEntries) {
    if (s.host_waiting.exchange(0)) Clock::Get().Wake(s.doorbell);
    // A board host that takes nothing for that long is gone: the access is lost, as on a dead bus.
    if (!WaitFor([&] { return head - s.tail.load() < kPortEntries; })) return kNotPosted;
  }
  PortEntry& e = s.ring[head % kPortEntries];
  e.op_reg.store(op << 16 | reg, std::memory_order_relaxed);
  e.value.store(value, std::memory_order_relaxed);
  s.head.store(head + 1);  // ordered before the look at host_waiting
  if (s.host_waiting.exchange(0)) Clock::Get().Wake(s.doorbell);
  return head;
}

bool ClientPort::Flush() {
  PortShared& s = *port_;
  const uint64_t head = s.head.load();
  return WaitFor([&] { return s.tail.load() >= head; });
}

// Register 28 from the published sample clock, as the board computes it: no round trip, since programs
// poll it in tight loops.
uint32_t ClientPort::AudioCounter() {
  const AudioCounterView& v = state_->audio_counter;
  uint32_t stalled, frozen;
  int64_t origin, drift;
  uint64_t base, loss;
  for (;;) {
    const uint32_t before = v.seq.load(std::memory_order_acquire);
    stalled = v.stalled.load();
    frozen = v.frozen.load();
    origin = v.origin.load();
    base = v.base.load();
    drift = v.drift_ppm.load();
    loss = v.loss.load();
    if (!(before & 1) && v.seq.load(std::memory_order_acquire) == before) break;
  }
  if (stalled) return frozen;
  Time t = Clock::Get().Now();
  if (Clock::Get().Mode() == ClockMode::kVirtual) {
    // Virtual time stands still while a thread polls; real bus reads take about a microsecond each.
    Time last = counter_last_.load();
    do {
      t = std::max(t, last + Microseconds(1));
    } while (!counter_last_.compare_exchange_weak(last, t));
  }
  return static_cast<uint32_t>(SampleClockAt(origin, base, drift, t) - loss);
}

void ClientPort::MmioFlush() {
  if (port_->head.load() == port_->tail.load()) return;
  std::lock_guard lock(mu_);
  Flush();
}

uint32_t ClientPort::MmioRead32(size_t offset) {
  const uint32_t reg = static_cast<uint32_t>(offset / 4);
  if (reg >= kRegisterCount) return 0xFFFFFFFF;
  PortShared& s = *port_;
  if (!ComputedRegister(reg) || reg == 28) {
    // A read sees this process's earlier stores, as a read on the bus follows the posted writes.
    MmioFlush();
    return reg == 28 ? AudioCounter() : regs_[reg];
  }
  std::lock_guard lock(mu_);
  const uint64_t index = Post(kPortRead, reg, 0);
  if (index == kNotPosted) return 0xFFFFFFFF;
  if (!WaitFor([&] { return s.answered.load() == index + 1; })) return 0xFFFFFFFF;
  return s.answer.load();
}

void ClientPort::MmioWrite32(size_t offset, uint32_t value) {
  const uint32_t reg = static_cast<uint32_t>(offset / 4);
  if (reg >= kRegisterCount) return;
  std::lock_guard lock(mu_);
  if (Post(kPortStore, reg, value) == kNotPosted) return;
  // The configuration port takes a stream of bytes at memory speed; every other store (and a command to
  // the port) is applied before the client goes on, since it may change what its memory views show.
  if (reg != 17 || (value & ~0xFFu) != 0) Flush();
}

}  // namespace ryx
