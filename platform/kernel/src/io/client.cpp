#include "ryx/kernel/client.h"

#include <signal.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

#include "nt/kernel.h"

namespace ryx::kernel {
namespace {
thread_local RequestContext* t_request = nullptr;
std::atomic<uint64_t> g_next_process{1};
}  // namespace

ClientProcess::ClientProcess(pid_t pid, int pointer_width)
    : id_(g_next_process.fetch_add(1)), pid_(pid), pointer_width_(pointer_width) {}

RequestContext* CurrentRequest() { return t_request; }
void SetCurrentRequest(RequestContext* context) { t_request = context; }

bool ClientProcess::Alive() const { return kill(pid_, 0) == 0 || errno == EPERM; }

bool ClientProcess::ReadMemory(uint64_t address, void* data, size_t size) const {
  if (size == 0) return true;
  iovec local{data, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool ClientProcess::WriteMemory(uint64_t address, const void* data, size_t size) const {
  if (size == 0) return true;
  iovec local{const_cast<void*>(data), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace ryx::kernel

// Who is calling, as the driver asks it.

HANDLE PsGetCurrentProcessId() {
  const ryx::kernel::RequestContext* r = ryx::kernel::CurrentRequest();
  const intptr_t pid = r && r->process ? r->process->Pid() : 0;
  return reinterpret_cast<HANDLE>(pid);
}

KPROCESSOR_MODE ExGetPreviousMode() {
  const ryx::kernel::RequestContext* r = ryx::kernel::CurrentRequest();
  return r && r->process ? UserMode : KernelMode;
}
