// A client process's side of a board: its read-only view of the register file and its store queue (the
// port the board host made for it). Register reads are plain loads, once the client's own earlier stores
// have been applied; stores and reads of the registers the model computes go through the queue to the
// board host's board thread. Nothing here takes a lock the host or another client could wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ryx/clock.h"
#include "ryx/mmio.h"

namespace ryx {

namespace board_port {
struct PortShared;
struct StateHead;
}  // namespace board_port

class ClientPort final : public MmioHandler {
 public:
  // How long a client waits for the board thread before it gives up on an access (a host that is gone):
  // a read then gives 0xFFFFFFFF, as a master abort does.
  static constexpr Time kAnswerTimeout = 2 * kTicksPerSecond;

  // registers_fd: the register file (read-only is enough); port_fd: this process's queue. Both are
  // duplicated. Null with *error when they are not what they claim.
  static std::unique_ptr<ClientPort> Attach(int registers_fd, int port_fd, std::string* error = nullptr);
  ~ClientPort() override;
  ClientPort(const ClientPort&) = delete;
  ClientPort& operator=(const ClientPort&) = delete;

  uint32_t BoardId() const;
  // This process's read-only mapping of the register file (board_port::kRegisterFileSize bytes).
  const volatile uint32_t* Registers() const { return regs_; }

  uint32_t MmioRead32(size_t offset) override;
  void MmioWrite32(size_t offset, uint32_t value) override;
  void MmioFlush() override;

  // Waits until every store posted so far has been applied. False on time-out.
  bool Flush();
  // Stores of this client the board refused.
  uint32_t RefusedStores() const;

 private:
  ClientPort() = default;
  static constexpr uint64_t kNotPosted = ~uint64_t{0};
  uint64_t Post(uint32_t op, uint32_t reg, uint32_t value);  // the entry's index, or kNotPosted
  bool WaitFor(const std::function<bool()>& done);
  uint32_t AudioCounter();

  const volatile uint32_t* regs_ = nullptr;
  const board_port::StateHead* state_ = nullptr;  // behind the register file, read-only
  size_t board_size_ = 0;
  std::atomic<Time> counter_last_{0};
  board_port::PortShared* port_ = nullptr;
  size_t port_size_ = 0;
  WakeId wake_ = 0;
  ClockMutex mu_;  // this process's threads take turns at the queue
};

}  // namespace ryx
