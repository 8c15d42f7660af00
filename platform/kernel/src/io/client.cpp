/*
 * Tracks the client processes behind requests: the current request of each thread, a quota per pid
 * shared through weak references, and memory access through process_vm_readv and
 * process_vm_writev. When a client's connections close and its process has ended, every board is
 * told, and then every registered process-notify routine. PsGetCurrentProcessId and
 * ExGetPreviousMode answer from the current request, so a thread with no request, or with no
 * process on its request, appears as kernel mode with pid 0.
 */
#include "ryx/kernel/client.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "nt/kernel.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"

namespace ryx::kernel {
namespace {
// Set by SetCurrentRequest for the thread that serves a request. Null means the caller is the
// kernel itself.
thread_local RequestContext* t_request = nullptr;
std::atomic<uint64_t> g_next_process{1};

// The quota of each pid, shared by its process objects while any of them (or an object it holds) lives.
std::shared_ptr<ProcessQuota> QuotaOf(pid_t pid) {
  static std::mutex mu;
  static auto* quotas = new std::map<pid_t, std::weak_ptr<ProcessQuota>>();
  std::lock_guard<std::mutex> lk(mu);
  // Every lookup first drops the slots whose quota has died, so the map holds only pids that still
  // have a live quota, plus the one being asked for.
  for (auto it = quotas->begin(); it != quotas->end();) {
    it = it->second.expired() ? quotas->erase(it) : std::next(it);
  }
  std::weak_ptr<ProcessQuota>& slot = (*quotas)[pid];
  std::shared_ptr<ProcessQuota> quota = slot.lock();
  // A fresh quota is made when none is alive, so a pid that is reused after all of its objects are
  // gone starts again from zero.
  if (!quota) slot = quota = std::make_shared<ProcessQuota>();
  return quota;
}

}  // namespace

bool ProcessQuota::Take(Kind kind, size_t limit, size_t amount) {
  size_t held = held_[kind].load();
  do {
    // The bound is tested as held > limit - amount, so the sum cannot overflow. A failed
    // compare-exchange reloads held and the test runs again. For example, with limit 8, held 7 and
    // amount 2, 7 > 6 and the charge is refused.
    if (amount > limit || held > limit - amount) return false;
  } while (!held_[kind].compare_exchange_weak(held, held + amount));
  return true;
}

void ProcessQuota::Give(Kind kind, size_t count) { held_[kind].fetch_sub(count); }

QuotaCharge::QuotaCharge(std::shared_ptr<ProcessQuota> quota, ProcessQuota::Kind kind, size_t limit, size_t amount)
    : kind_(kind), amount_(amount) {
  // quota_ is set only when Take succeeds, so a refused charge holds nothing and its destructor
  // gives nothing back.
  if (quota && quota->Take(kind, limit, amount)) quota_ = std::move(quota);
}

QuotaCharge& QuotaCharge::operator=(QuotaCharge&& other) noexcept {
  if (this != &other) {
    // The charge being overwritten gives back its own amount before this object takes over the
    // other's quota, kind and amount.
    if (quota_) quota_->Give(kind_, amount_);
    quota_ = std::move(other.quota_);
    kind_ = other.kind_;
    amount_ = other.amount_;
  }
  return *this;
}

QuotaCharge::~QuotaCharge() {
  if (quota_) quota_->Give(kind_, amount_);
}

ClientProcess::ClientProcess(pid_t pid, int pointer_width)
    : id_(g_next_process.fetch_add(1)), pid_(pid), pointer_width_(pointer_width), quota_(QuotaOf(pid)) {}

RequestContext* CurrentRequest() { return t_request; }
void SetCurrentRequest(RequestContext* context) { t_request = context; }

// EPERM means the process exists but may not be signalled, so it counts as alive.
bool ClientProcess::Alive() const { return kill(pid_, 0) == 0 || errno == EPERM; }

bool ClientProcess::ReadMemory(uint64_t address, void* data, size_t size) const {
  if (size == 0) return true;
  iovec local{data, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // A short transfer counts as failure, in the same way as an error.
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool ClientProcess::WriteMemory(uint64_t address, const void* data, size_t size) const {
  if (size == 0) return true;
  iovec local{const_cast<void*>(data), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

namespace {

constexpr int kNotifySlots = 8;
std::mutex g_notify_mu;
PCREATE_PROCESS_NOTIFY_ROUTINE g_notify[kNotifySlots] = {};

// True once pid has exited (a zombie counts). Its sockets close before it exits, so a short wait.
bool Ended(pid_t pid) {
  // A pidfd becomes readable once its process has exited. If pidfd_open fails with ESRCH there is
  // no such process, and any other error reports the process as not ended.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, 0);
  if (r == 0) {
    Clock::IdleScope idle;
    // The first poll does not wait. Only when it finds nothing does the thread wait up to 200 ms,
    // inside an idle scope.
    r = poll(&p, 1, 200);
  }
  close(fd);
  return r > 0;
}

}  // namespace

void ProcessConnectionsClosed(const ClientProcess& process) {
  // The host itself plays clients in tests; it never ends while it runs.
  if (process.Pid() <= 0 || process.Pid() == getpid() || !Ended(process.Pid())) return;
  // Boards are told before any notify routine runs.
  for (const BusBoard& b : Boards()) b.device->ClientEnded(process.Pid());
  PCREATE_PROCESS_NOTIFY_ROUTINE routines[kNotifySlots];
  {
    std::lock_guard lock(g_notify_mu);
    // The slots are copied so the routines run without the lock held, and a routine may register
    // or remove routines itself.
    std::copy(std::begin(g_notify), std::end(g_notify), routines);
  }
  for (PCREATE_PROCESS_NOTIFY_ROUTINE r : routines) {
    if (r) r(nullptr, reinterpret_cast<HANDLE>(static_cast<intptr_t>(process.Pid())), FALSE);
  }
}

}  // namespace ryx::kernel

// Each registration takes one slot, so registering the same routine twice uses two slots. Remove
// clears the first slot that matches. A full table, or removing a routine that is not present,
// gives STATUS_INVALID_PARAMETER.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
  using namespace ryx::kernel;
  if (!NotifyRoutine) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(g_notify_mu);
  for (auto& slot : g_notify) {
    if (Remove ? slot == NotifyRoutine : slot == nullptr) {
      slot = Remove ? nullptr : NotifyRoutine;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Who is calling, as the driver asks it.

HANDLE PsGetCurrentProcessId() {
  const ryx::kernel::RequestContext* r = ryx::kernel::CurrentRequest();
  // 0 when the thread has no request or the request has no process.
  const intptr_t pid = r && r->process ? r->process->Pid() : 0;
  return reinterpret_cast<HANDLE>(pid);
}

KPROCESSOR_MODE ExGetPreviousMode() {
  const ryx::kernel::RequestContext* r = ryx::kernel::CurrentRequest();
  return r && r->process ? UserMode : KernelMode;
}
