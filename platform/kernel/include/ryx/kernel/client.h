// The client side of a request as the kernel layer sees it: which process asked, with what pointer
// width, and how to reach back into it (map a view, resolve a handle, read or write its memory).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ryx/ntstatus.h"
#include "ryx/wire.h"

namespace ryx::kernel {

struct UpcallResult {
  NTSTATUS status = STATUS_PROCESS_IS_TERMINATING;
  std::vector<uint8_t> body;  // after the status
  std::vector<int> fds;       // owned by the receiver
};

// Client events (each an eventfd of the client's) the kernel may hold for one process at once.
constexpr size_t kMaxEventsPerProcess = 256;

// What one client process holds of the host's objects, counted by its pid over every process object of it:
// a program that names itself several processes (tokens) is still one process.
class ProcessQuota {
 public:
  enum Kind { kFiles, kEvents, kStreamRequests, kStreamHeaderBytes, kKinds };
  // Takes `amount` of `kind`; false (nothing taken) when the process would hold more than `limit`.
  bool Take(Kind kind, size_t limit, size_t amount = 1);
  void Give(Kind kind, size_t count = 1);
  size_t Held(Kind kind) const { return held_[kind].load(); }

 private:
  std::atomic<size_t> held_[kKinds] = {};
};

// What one object holds against its process's bound, given back when the charge goes.
class QuotaCharge {
 public:
  QuotaCharge() = default;
  QuotaCharge(std::shared_ptr<ProcessQuota> quota, ProcessQuota::Kind kind, size_t limit, size_t amount = 1);
  QuotaCharge(QuotaCharge&& other) noexcept
      : quota_(std::move(other.quota_)), kind_(other.kind_), amount_(other.amount_) {}
  QuotaCharge& operator=(QuotaCharge&& other) noexcept;
  QuotaCharge(const QuotaCharge&) = delete;
  QuotaCharge& operator=(const QuotaCharge&) = delete;
  ~QuotaCharge();
  // False when the process was at its bound: nothing was taken.
  explicit operator bool() const { return quota_ != nullptr; }

 private:
  std::shared_ptr<ProcessQuota> quota_;
  ProcessQuota::Kind kind_ = ProcessQuota::kFiles;
  size_t amount_ = 0;
};

// A client process as the kernel layer knows it. Its file objects belong to this object, not to the pid:
// the board host keeps one for as long as any connection of the process lives. What it may hold is counted
// by the pid (Quota), shared by every process object of that pid.
class ClientProcess {
 public:
  ClientProcess(pid_t pid, int pointer_width);
  uint64_t Id() const { return id_; }  // unique for the life of the host
  pid_t Pid() const { return pid_; }
  int PointerWidth() const { return pointer_width_; }
  bool Alive() const;
  const std::shared_ptr<ProcessQuota>& Quota() const { return quota_; }
  QuotaCharge Charge(ProcessQuota::Kind kind, size_t limit, size_t amount = 1) const {
    return QuotaCharge(quota_, kind, limit, amount);
  }

  // Reads or writes the client's memory (process_vm_readv/writev). False for an address it does not own.
  bool ReadMemory(uint64_t address, void* data, size_t size) const;
  bool WriteMemory(uint64_t address, const void* data, size_t size) const;

 private:
  uint64_t id_;
  pid_t pid_;
  int pointer_width_;
  std::shared_ptr<ProcessQuota> quota_;
};

// The process's last connection is gone: once the process itself has ended (waited for briefly, since its
// sockets close a moment before it does), the driver's process notify routines are told. A process that
// lives on without a connection keeps what it holds.
void ProcessConnectionsClosed(const ClientProcess& process);

// The request being served on this thread (null outside a client request).
struct RequestContext {
  std::shared_ptr<ClientProcess> process;
  // Sends an upcall to the client and waits for its answer (set by the board host).
  std::function<UpcallResult(wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>& fds)>
      upcall;
};

RequestContext* CurrentRequest();
void SetCurrentRequest(RequestContext* context);

class ScopedRequest {
 public:
  explicit ScopedRequest(RequestContext* c) : prev_(CurrentRequest()) { SetCurrentRequest(c); }
  ~ScopedRequest() { SetCurrentRequest(prev_); }

 private:
  RequestContext* prev_;
};

}  // namespace ryx::kernel
