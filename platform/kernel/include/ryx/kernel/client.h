// The client side of a request as the kernel layer sees it: which process asked, with what pointer
// width, and how to reach back into it (map a view, resolve a handle, read or write its memory).
#pragma once

#include <sys/types.h>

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

// A client process as the kernel layer knows it. Its file objects belong to this object, not to the pid:
// the board host keeps one for as long as any connection of the process lives.
class ClientProcess {
 public:
  ClientProcess(pid_t pid, int pointer_width);
  uint64_t Id() const { return id_; }  // unique for the life of the host
  pid_t Pid() const { return pid_; }
  int PointerWidth() const { return pointer_width_; }
  bool Alive() const;

  // Reads or writes the client's memory (process_vm_readv/writev). False for an address it does not own.
  bool ReadMemory(uint64_t address, void* data, size_t size) const;
  bool WriteMemory(uint64_t address, const void* data, size_t size) const;

 private:
  uint64_t id_;
  pid_t pid_;
  int pointer_width_;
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
