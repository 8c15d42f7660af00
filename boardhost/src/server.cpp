#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ryx/byteorder.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/wire.h"
#include "stream_ops.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ryx::boardhost {

// One client process's clock slots: from its first hello until the process ends (its threads may wait on
// the clock between connections).
struct Server::ClientRecord {
  std::shared_ptr<ClientClock> clock;
  pid_t pid = 0;
  int pidfd = -1;
  int connections = 0;
  uint64_t last_hello = 0;
  ~ClientRecord() {
    if (pidfd >= 0) close(pidfd);
  }
};

// A client process as its file objects see it: lives while any of its connections does.
struct Server::Process {
  std::shared_ptr<kernel::ClientProcess> client;
  int connections = 0;
  ~Process() {
    if (client) kernel::CloseProcessFiles(*client);
  }
};

struct Server::Connection {
  Server* server = nullptr;
  uint64_t id = 0;
  int fd = -1;
  std::pair<pid_t, uint64_t> key;
  std::shared_ptr<Process> process;
  std::shared_ptr<ClientRecord> record;
  WakeId client_wake = 0;  // what the client's thread waits on for this connection
  bool broken = false;     // the client broke the protocol or stopped reading: no more messages
  uint64_t requests = 0;   // served so far (this connection's own count, whatever seq the client sends)
  uint64_t silent = 0;     // the request whose upcall went unanswered: its further upcalls fail at once
  pthread_t thread{};
  void* stack = nullptr;
  size_t stack_size = 0;

  ~Connection() {
    if (fd >= 0) close(fd);
    if (stack) munmap(stack, stack_size);
  }
  ClientClock& Clock() { return *record->clock; }
};

struct Server::Pending {
  pid_t pid = 0;
  Time deadline = 0;
  // Taken on the descriptor kept for it when the host had no other, and already told so: closed once its
  // hello comes (a connection closed before the client wrote its hello would tell it the host is gone).
  bool refused = false;
  // Virtual clock: the hello of a client that just connected is on its way and needs no time to pass, but its
  // sender is no participant yet; time stands for it a while of real time (the machine may be slow to run it).
  bool holds_time = false;
  std::chrono::steady_clock::time_point hold_until{};
};

namespace {

enum Tag : uint64_t { kListen = 1, kKick = 2, kPendingHello = 3, kProcessEnd = 4, kWakeRequests = 5, kHoldEnd = 6 };

// What a client is told when the host had no descriptor for its connection.
constexpr std::string_view kNoDescriptorsLeft = "the board host has no descriptors left";

// How long (real time) a connection's hello holds the virtual clock before its time-out may come.
constexpr auto kHelloHold = std::chrono::seconds(2);

uint64_t TagOf(Tag kind, uint64_t value) { return (static_cast<uint64_t>(kind) << 56) | (value & ((1ull << 56) - 1)); }

bool Virtual() { return Clock::Get().Mode() == ClockMode::kVirtual; }

void Kick(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof(one));
}

std::vector<uint8_t> Dispatch(const wire::Message& m, kernel::ClientProcess& proc) {
  wire::Reader r(m.body);
  wire::Writer out;
  switch (m.op) {
    case wire::Op::kEnumerate: {
      auto guid_bytes = r.Bytes();
      if (!r.Ok() || guid_bytes.size() != sizeof(GUID)) {
        out.I32(STATUS_INVALID_PARAMETER);
        break;
      }
      GUID guid;
      std::memcpy(&guid, guid_bytes.data(), sizeof(guid));
      auto paths = kernel::EnumerateDeviceInterfaces(guid);
      out.I32(STATUS_SUCCESS).U32(static_cast<uint32_t>(paths.size()));
      for (auto& p : paths) out.Str(p);
      break;
    }
    case wire::Op::kOpen: {
      std::string path = r.Str();
      uint64_t id = 0;
      NTSTATUS s = r.Ok() ? kernel::OpenFile(path, proc, &id) : STATUS_INVALID_PARAMETER;
      out.I32(s).U64(id);
      break;
    }
    case wire::Op::kClose: {
      uint64_t id = r.U64();
      out.I32(r.Ok() ? kernel::CloseFile(proc, id) : STATUS_INVALID_PARAMETER);
      break;
    }
    case wire::Op::kIoctl: {
      uint64_t id = r.U64();
      uint32_t code = r.U32();
      std::vector<uint8_t> in = r.Bytes();
      uint32_t out_size = r.U32();
      std::vector<uint8_t> data = r.Bytes();
      if (!r.Ok() || data.size() != out_size) {
        out.I32(STATUS_INVALID_PARAMETER).U64(0).Bytes(nullptr, 0);
        break;
      }
      uint64_t information = 0;
      NTSTATUS s = kernel::DeviceControl(proc, id, code, std::move(in), &data, &information);
      size_t n = std::min<uint64_t>(information, data.size());
      out.I32(s).U64(information).Bytes(data.data(), n);
      break;
    }
    case wire::Op::kStream:
      return ServeStream(r, proc);
    default:
      out.I32(STATUS_INVALID_DEVICE_REQUEST);
      break;
  }
  return out.Data();
}

// Sends to a client without ever blocking past the reply time-out: a client that does not read its socket
// loses the connection, not a host thread.
template <class TrySend>
bool SendWithin(Server::Connection& c, Time timeout, const TrySend& try_send) {
  if (c.broken) return false;
  const Time deadline = Clock::Get().Now() + timeout;
  for (;;) {
    wire::Io io = try_send();
    if (io == wire::Io::kDone) {
      // The client's thread waits on its connection: mark it runnable before it even reads.
      if (Virtual()) c.Clock().Wake(c.client_wake);
      return true;
    }
    if (io == wire::Io::kClosed || Clock::Get().WaitFd(c.fd, POLLOUT, deadline) == 0) {
      c.broken = true;
      shutdown(c.fd, SHUT_RDWR);
      return false;
    }
  }
}

bool SendTo(Server::Connection& c, wire::Op op, uint64_t seq, const std::vector<uint8_t>& body,
            const std::vector<int>& fds, Time timeout) {
  return SendWithin(c, timeout, [&] { return wire::TrySend(c.fd, op, seq, body, fds); });
}

// An upcall inside a request, on the request's own connection. When the client does not answer in time
// the upcall fails with STATUS_IO_TIMEOUT, and so does every further upcall of that request, so the
// request ends through the caller's own failure path (what it held is released there) and its reply still
// goes out; an answer that comes later is dropped.
kernel::UpcallResult UpcallOnce(Server::Connection& c, uint64_t request, uint64_t seq, wire::Upcall kind,
                                const std::vector<uint8_t>& body, const std::vector<int>& fds, Time timeout) {
  kernel::UpcallResult result;
  if (c.broken) return result;
  if (c.silent == request) {
    result.status = STATUS_IO_TIMEOUT;
    return result;
  }
  wire::Writer w;
  w.U32(static_cast<uint32_t>(kind));
  std::vector<uint8_t> msg = w.Data();
  msg.insert(msg.end(), body.begin(), body.end());
  if (!SendTo(c, wire::Op::kUpcall, seq, msg, fds, timeout)) return result;
  // From here an answer is on its way: one this request no longer waits for must not be taken for the
  // answer to its next upcall.
  c.silent = request;
  const Time deadline = Clock::Get().Now() + timeout;
  for (;;) {
    wire::Message reply;
    wire::Io io = wire::TryReceive(c.fd, &reply);
    if (io == wire::Io::kAgain) {
      if (Clock::Get().WaitFd(c.fd, POLLIN, deadline) == 0) {
        result.status = STATUS_IO_TIMEOUT;
        return result;
      }
      continue;
    }
    if (io == wire::Io::kClosed) {
      c.broken = true;
      return result;
    }
    if (Virtual()) c.Clock().TokenRelease();
    if (reply.op == wire::Op::kUpcallReply && reply.seq < seq) {
      wire::CloseFds(&reply);  // a late answer to an earlier request's upcall
      continue;
    }
    if (reply.op != wire::Op::kUpcallReply || reply.seq != seq) {
      // Nothing else may come while an upcall is outstanding.
      wire::CloseFds(&reply);
      c.broken = true;
      shutdown(c.fd, SHUT_RDWR);
      return result;
    }
    c.silent = 0;
    if (reply.incomplete) {
      // The answer came with a descriptor the host had no room for: this request is refused, the connection
      // and what the client holds through it stay.
      result.status = STATUS_INSUFFICIENT_RESOURCES;
      return result;
    }
    wire::Reader r(reply.body);
    result.status = r.I32();
    if (!r.Ok()) result.status = STATUS_INTERNAL_ERROR;
    reply.body.erase(reply.body.begin(), reply.body.begin() + std::min<size_t>(4, reply.body.size()));
    result.body = std::move(reply.body);
    if (reply.fds.size() > 1) {
      // No upcall answers with more than one descriptor.
      wire::CloseFds(&reply);
      result.status = STATUS_INVALID_PARAMETER;
    }
    result.fds = std::move(reply.fds);
    return result;
  }
}

// An upcall inside a request, on the request's own connection. When the client does not answer in time
// the upcall fails with STATUS_IO_TIMEOUT, and so does every further upcall of that request, so the
// request ends through the caller's own failure path (what it held is released there) and its reply still
// goes out; an answer that comes later is dropped. An upcall the host has no memory for fails with
// STATUS_INSUFFICIENT_RESOURCES the same way.
kernel::UpcallResult Upcall(Server::Connection& c, uint64_t request, uint64_t seq, wire::Upcall kind,
                            const std::vector<uint8_t>& body, const std::vector<int>& fds, Time timeout) {
  try {
    return UpcallOnce(c, request, seq, kind, body, fds, timeout);
  } catch (const std::bad_alloc&) {
    kernel::UpcallResult result;
    result.status = c.silent == request ? STATUS_IO_TIMEOUT : STATUS_INSUFFICIENT_RESOURCES;
    return result;
  }
}

int PeerPidfd(int sock, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Server::Server() = default;

Server::~Server() { Stop(); }

bool Server::Start(const std::string& path, const ServerLimits& limits, std::string* error) {
  limits_ = limits;
  path_ = path;
  if (!wire::PrepareSocketFolder(path, error)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    *error = "the socket path " + path + " is empty or too long";
    return false;
  }
  path.copy(addr.sun_path, path.size());
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    *error = "cannot create the socket " + path + ": " + strerror(errno);
    return false;
  }
  // A socket file left by a host that died is taken over; a live host keeps it.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    *error = "a board host is already running on " + path;
    return false;
  }
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 128) != 0) {
    *error = "cannot listen on " + path + ": " + strerror(errno);
    return false;
  }
  started_ = true;  // the socket file is ours to remove from here on
  chmod(path.c_str(), 0600);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  hold_timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_fd_ < 0 || kick_fd_ < 0 || hold_timer_fd_ < 0) {
    *error = std::string("cannot watch the socket: ") + strerror(errno);
    return false;
  }
  KeepReserve();
  Watch(listen_fd_, TagOf(kListen, 0), EPOLLIN);
  Watch(kick_fd_, TagOf(kKick, 0), EPOLLIN);
  Watch(hold_timer_fd_, TagOf(kHoldEnd, 0), EPOLLIN);
  try {
    manager_ = StartThread([this] { ManagerLoop(); });
  } catch (const std::system_error& e) {
    Clock::Get().TokenRelease();
    *error = std::string("cannot start the socket's thread: ") + e.what();
    return false;
  }
  return true;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (kick_fd_ >= 0) Kick(kick_fd_);
  if (manager_.joinable()) {
    Clock::IdleScope idle;
    manager_.join();
  }
  // Nobody accepts any more: a client that connects now, or waits in the backlog for its hello's answer, is
  // refused at once rather than left waiting (on a virtual clock it would hold the time that the closes below
  // wait on).
  if (listen_fd_ >= 0) close(listen_fd_);
  if (started_) unlink(path_.c_str());
  listen_fd_ = -1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, c] : connections_) shutdown(c->fd, SHUT_RDWR);
  }
  // A request in the middle of its work runs to its end first.
  Clock::Get().Wait({drained_}, kForever,
                    [this] {
                      std::lock_guard<std::mutex> lk(mu_);
                      return connections_.empty();
                    },
                    100);
  JoinFinished();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [fd, p] : pending_) {
      ReleaseHold(p);
      close(fd);
    }
    pending_.clear();
    pending_per_peer_.clear();
    for (auto& [pid, r] : records_) r->clock->Detach();
    records_.clear();
    processes_.clear();
    connections_per_pid_.clear();
  }
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (kick_fd_ >= 0) close(kick_fd_);
  if (hold_timer_fd_ >= 0) close(hold_timer_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
  epoll_fd_ = kick_fd_ = hold_timer_fd_ = reserve_fd_ = -1;
}

ServerStats Server::Stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  ServerStats s;
  s.connections = static_cast<int>(connections_.size());
  s.pending = static_cast<int>(pending_.size());
  for (auto& [key, p] : processes_) s.processes += p.expired() ? 0 : 1;
  s.clocks = static_cast<int>(records_.size());
  s.threads = static_cast<int>(connections_.size() + finished_.size());
  s.requests = requests_.load();
  return s;
}

void Server::Watch(int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void Server::Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Server::ManagerLoop() {
  epoll_event events[64];
  while (!stopping_.load()) {
    Time deadline = kForever;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [fd, p] : pending_) deadline = std::min(deadline, p.deadline);
    }
    if (accept_paused_until_) deadline = std::min(deadline, accept_paused_until_);
    Clock::Get().WaitFd(epoll_fd_, POLLIN, deadline);
    if (stopping_.load()) break;
    int n = epoll_wait(epoll_fd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      const uint64_t value = tag & ((1ull << 56) - 1);
      try {
        HandleEvent(static_cast<int>(tag >> 56), value);
      } catch (const std::bad_alloc&) {
        // What the event needed was not there; the event comes again (level-triggered) or its time-out ends it.
      }
    }
    ExpirePending();
    JoinFinished();
    if (accept_paused_until_ && Clock::Get().Now() >= accept_paused_until_) {
      accept_paused_until_ = 0;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = TagOf(kListen, 0);
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    }
  }
}

void Server::HandleEvent(int kind, uint64_t value) {
  switch (static_cast<Tag>(kind)) {
    case kListen: AcceptAll(); break;
    case kKick: {
      uint64_t count;
      (void)!read(kick_fd_, &count, sizeof(count));
      break;
    }
    case kHoldEnd: {
      uint64_t count;
      (void)!read(hold_timer_fd_, &count, sizeof(count));
      break;
    }
    case kPendingHello: Hello(static_cast<int>(value)); break;
    case kProcessEnd: ClientEnded(static_cast<pid_t>(value)); break;
    case kWakeRequests: {
      std::shared_ptr<ClientRecord> r;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = records_.find(static_cast<pid_t>(value));
        if (it != records_.end()) r = it->second;
      }
      if (r) r->clock->ServeWakeRequests();
      break;
    }
  }
}

void Server::AcceptAll() {
  KeepReserve();  // when it could not be had back last time (another took the descriptor meanwhile)
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    bool refuse = false;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
      // No descriptor left: the one kept for this takes the connection, so that the client hears why at
      // once instead of waiting for an answer that cannot come.
      close(reserve_fd_);
      reserve_fd_ = -1;
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      refuse = fd >= 0;
      if (fd < 0) KeepReserve();
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin on a socket we cannot take.
        accept_paused_until_ = Clock::Get().Now() + Milliseconds(100);
        epoll_event ev{};
        ev.data.u64 = TagOf(kListen, 0);
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only processes of our own user may talk to the board host.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid() || cred.pid <= 0) {
      close(fd);
      if (refuse) KeepReserve();
      continue;
    }
    wire::AllowLargestMessage(fd);
    std::lock_guard<std::mutex> lk(mu_);
    try {
      if (!refuse && (static_cast<int>(pending_.size()) >= limits_.max_pending ||
                      pending_per_peer_[cred.pid] >= limits_.max_pending_per_peer)) {
        if (pending_per_peer_[cred.pid] == 0) pending_per_peer_.erase(cred.pid);
        close(fd);
        continue;
      }
      Pending& p = pending_[fd];
      ++pending_per_peer_[cred.pid];
      p.pid = cred.pid;
      p.refused = refuse;
      p.deadline = Clock::Get().Now() + limits_.hello_timeout;
      if (Virtual()) {
        Clock::Get().TokenAcquire();
        p.holds_time = true;
        p.hold_until = std::chrono::steady_clock::now() + kHelloHold;
        ArmHoldTimer();
      }
    } catch (const std::bad_alloc&) {
      // No memory to keep it waiting for its hello: it goes, as one past the bounds does.
      if (auto it = pending_per_peer_.find(cred.pid); it != pending_per_peer_.end() && it->second == 0)
        pending_per_peer_.erase(it);
      pending_.erase(fd);
      close(fd);
      if (refuse) KeepReserve();
      continue;
    }
    Watch(fd, TagOf(kPendingHello, static_cast<uint64_t>(fd)), EPOLLIN | EPOLLRDHUP);
  }
}

void Server::KeepReserve() {
  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::ReleaseHold(Pending& p) {
  if (!p.holds_time) return;
  p.holds_time = false;
  Clock::Get().TokenRelease();
}

void Server::ArmHoldTimer() {
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& [fd, p] : pending_) {
    if (p.holds_time) next = std::min(next, p.hold_until);
  }
  itimerspec deadline{};
  if (next != std::chrono::steady_clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    deadline.it_value.tv_sec = std::max<int64_t>(ns, 1) / 1'000'000'000;
    deadline.it_value.tv_nsec = std::max<int64_t>(ns, 1) % 1'000'000'000;
  }
  timerfd_settime(hold_timer_fd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

void Server::ExpirePending() {
  const Time now = Clock::Get().Now();
  const auto real_now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.hold_until <= real_now) ReleaseHold(it->second);
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    // Connected and never said hello: the connection goes.
    ReleaseHold(it->second);
    Unwatch(it->first);
    close(it->first);
    if (it->second.refused) KeepReserve();
    if (--pending_per_peer_[it->second.pid] <= 0) pending_per_peer_.erase(it->second.pid);
    it = pending_.erase(it);
  }
  ArmHoldTimer();
}

void Server::Refuse(int fd, uint64_t seq, NTSTATUS status, std::string_view why) {
  // The status, the host's pid and, when there is one, the reason in words; written without allocating, as
  // the host may be refusing for want of memory.
  uint8_t body[256];
  const size_t text = std::min(why.size(), sizeof body - 12);
  StoreLe32(body, static_cast<uint32_t>(status));
  StoreLe32(body + 4, static_cast<uint32_t>(getpid()));
  StoreLe32(body + 8, static_cast<uint32_t>(text));
  if (text) std::memcpy(body + 12, why.data(), text);
  wire::TrySendBytes(fd, wire::Op::kReply, seq, body, 12 + text);
  close(fd);
}

std::shared_ptr<Server::ClientRecord> Server::RecordFor(pid_t pid, uint32_t prefix, int sock, NTSTATUS* status,
                                                      std::string_view* why) {
  static uint64_t hellos = 0;
  auto it = records_.find(pid);
  if (it != records_.end()) {
    if (it->second->clock->Prefix() == prefix) {
      it->second->last_hello = ++hellos;
      return it->second;
    }
    // A new program in the same process (exec): the old one's clock went with it.
    DropRecord(it);
  }
  if (static_cast<int>(records_.size()) >= limits_.max_processes) {
    // Make room from processes that hold no connection; their threads wait on a clock nobody keeps now.
    auto victim = records_.end();
    for (auto r = records_.begin(); r != records_.end(); ++r) {
      if (r->second->connections == 0 && (victim == records_.end() || r->second->last_hello < victim->second->last_hello)) {
        victim = r;
      }
    }
    if (victim == records_.end()) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      return nullptr;
    }
    DropRecord(victim);
  }
  auto record = std::make_shared<ClientRecord>();
  record->pid = pid;
  record->pidfd = PeerPidfd(sock, pid);
  std::string failure;
  if (record->pidfd >= 0) record->clock = ClientClock::Create(pid, prefix, &failure);
  if (!record->clock) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    if (errno == EMFILE || errno == ENFILE) *why = kNoDescriptorsLeft;
    return nullptr;
  }
  record->last_hello = ++hellos;
  records_[pid] = record;  // before its watches: a failed allocation leaves nothing watched
  Watch(record->pidfd, TagOf(kProcessEnd, static_cast<uint64_t>(pid)), EPOLLIN);
  Watch(record->clock->NudgeFd(), TagOf(kWakeRequests, static_cast<uint64_t>(pid)), EPOLLIN);
  return record;
}

void Server::Hello(int fd) {
  wire::Message m;
  wire::Io io = wire::TryReceive(fd, &m);
  if (io == wire::Io::kAgain) return;
  Pending pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    ReleaseHold(it->second);
    pending = it->second;
    pending_.erase(it);
    if (--pending_per_peer_[pending.pid] <= 0) pending_per_peer_.erase(pending.pid);
    Unwatch(fd);
  }
  if (io == wire::Io::kClosed) {
    close(fd);
    if (pending.refused) KeepReserve();
    return;
  }
  wire::CloseFds(&m);
  if (pending.refused) {
    Refuse(fd, m.seq, STATUS_INSUFFICIENT_RESOURCES, kNoDescriptorsLeft);
    KeepReserve();
    return;
  }
  wire::Reader r(m.body);
  const uint32_t version = r.U32();
  r.U32();  // the pid the client believes it has; the kernel's answer counts
  const uint32_t width = r.U32();
  const uint64_t token = r.U64();
  const WakeId client_wake = r.U64();
  const uint32_t prefix = r.U32();
  const uint32_t flags = r.U32();
  if (m.op != wire::Op::kHello || !r.Ok() || version != wire::kProtocolVersion || (width != 32 && width != 64)) {
    Refuse(fd, m.seq, STATUS_NOT_SUPPORTED);
    return;
  }
  // Another process must not take the host's prefix: its wakes would reach the host's waiters directly.
  if (prefix == 0 || (prefix == WakePrefix() && pending.pid != getpid())) {
    Refuse(fd, m.seq, STATUS_INVALID_PARAMETER);
    return;
  }
  Connection* c = nullptr;
  try {
    std::lock_guard<std::mutex> lk(mu_);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    std::string_view why;
    const auto key = std::make_pair(pending.pid, token);
    auto pit = processes_.find(key);
    std::shared_ptr<Process> process = pit == processes_.end() ? nullptr : pit->second.lock();
    std::shared_ptr<ClientRecord> record;
    auto per_pid = connections_per_pid_.find(pending.pid);
    const int of_pid = per_pid == connections_per_pid_.end() ? 0 : per_pid->second;
    if (static_cast<int>(connections_.size()) < limits_.max_connections &&
        of_pid < limits_.max_connections_per_process) {
      record = RecordFor(pending.pid, prefix, fd, &status, &why);
    }
    if (!record) {
      Refuse(fd, m.seq, status, why);
      return;
    }
    // Everything the connection needs is made before any table counts it, so a failed allocation leaves
    // the tables as they were.
    auto conn = std::make_unique<Connection>();
    if (!process) {
      auto fresh = std::make_shared<Process>();
      fresh->client = std::make_shared<kernel::ClientProcess>(pending.pid, static_cast<int>(width));
      processes_[key] = fresh;
      process = std::move(fresh);
    }
    // Room for its end, which must not fail.
    finished_.reserve(finished_.size() + connections_.size() + 1);
    const uint64_t id = next_connection_++;
    auto slot = connections_.emplace(id, nullptr).first;
    try {
      ++connections_per_pid_[pending.pid];
    } catch (const std::bad_alloc&) {
      connections_.erase(slot);
      throw;
    }
    conn->server = this;
    conn->id = id;
    conn->fd = fd;
    conn->key = key;
    conn->process = process;
    conn->record = record;
    conn->client_wake = client_wake;
    ++process->connections;
    ++record->connections;
    c = conn.get();
    slot->second = std::move(conn);
  } catch (const std::bad_alloc&) {
    Refuse(fd, m.seq, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  if (!StartServing(c)) {
    std::shared_ptr<Process> process;
    {
      std::lock_guard<std::mutex> lk(mu_);
      process = std::move(c->process);
      --process->connections;
      --c->record->connections;
      ConnectionGone(c->key.first);
      c->fd = -1;
      connections_.erase(c->id);
    }
    process.reset();  // a process that had only this connection closes its files here
    Refuse(fd, m.seq, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  ClientClock& clock = c->Clock();
  const int fds[] = {Clock::Get().SharedFd(), clock.SlotsFd(), clock.NudgeFd()};
  const bool hold = (flags & wire::kHelloAdoptsClock) != 0 && Virtual();
  if (hold) clock.HoldForAdoption();
  uint8_t welcome[8];
  StoreLe32(welcome, static_cast<uint32_t>(STATUS_SUCCESS));
  StoreLe32(welcome + 4, static_cast<uint32_t>(getpid()));
  if (wire::TrySendBytes(fd, wire::Op::kReply, m.seq, welcome, sizeof welcome, fds) != wire::Io::kDone) {
    if (hold) clock.ReleaseAdoptionHold();
    shutdown(fd, SHUT_RDWR);  // its thread sees the end and goes
  }
}

void Server::ClientEnded(pid_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = records_.find(pid);
  // Its threads are gone: the clock stops counting them, whatever its connections still finish.
  if (it != records_.end()) DropRecord(it);
}

void Server::DropRecord(std::map<pid_t, std::shared_ptr<ClientRecord>>::iterator it) {
  Unwatch(it->second->pidfd);
  Unwatch(it->second->clock->NudgeFd());
  it->second->clock->Detach();
  records_.erase(it);
}

bool Server::StartServing(Connection* c) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t want = limits_.thread_stack;
  if (want > (size_t{1} << 40)) return false;
  size_t size = ((std::max<size_t>(want, 64 << 10) + page - 1) / page + 1) * page;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps its per-thread state in static TLS, which the C library carves out of the
  // stack it is given: room for it comes on top of the stack the limit asks for.
  size += size_t{1} << 20;
#endif
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                     -1, 0);
  if (stack == MAP_FAILED) return false;
  mprotect(stack, page, PROT_NONE);  // guard page below the stack
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, size - page);
  // Busy from creation, like StartThread: the virtual clock cannot move before the thread's first step.
  Clock::Get().TokenAcquire();
  int rc = pthread_create(&c->thread, &attr, &Server::ServingThread, c);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Clock::Get().TokenRelease();
    munmap(stack, size);
    return false;
  }
  c->stack = stack;
  c->stack_size = size;
  return true;
}

void* Server::ServingThread(void* arg) {
  auto* c = static_cast<Connection*>(arg);
  Clock::Get().Participate();
  Clock::Get().TokenRelease();
  c->server->Serve(c);
  return nullptr;
}

void Server::Serve(Connection* c) {
  const bool virt = Virtual();
  for (;;) {
    wire::Message m;
    bool ok;
    if (virt) {
      Clock::IdleScope idle;
      ok = wire::Receive(c->fd, &m);
    } else {
      ok = wire::Receive(c->fd, &m);
    }
    if (!ok) break;
    if (virt) c->Clock().TokenRelease();
    wire::CloseFds(&m);
    if (m.op == wire::Op::kUpcallReply || m.op == wire::Op::kHello) continue;  // nothing outstanding
    std::vector<uint8_t> reply;
    // A request the host has no room for (its descriptors, its body, the memory to serve it) is refused;
    // the connection and everything else stays.
    bool refused = m.incomplete;
    requests_.fetch_add(1);
    if (!refused) {
      struct Target {
        Connection* c;
        uint64_t request;
        uint64_t seq;
        Time timeout;
      } target{c, ++c->requests, m.seq, limits_.reply_timeout};
      try {
        kernel::RequestContext ctx;
        ctx.process = c->process->client;
        ctx.upcall = [&target](wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
          return Upcall(*target.c, target.request, target.seq, kind, body, fds, target.timeout);
        };
        kernel::ScopedRequest scope(&ctx);
        reply = Dispatch(m, *ctx.process);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    requests_.fetch_sub(1);
    const bool sent =
        refused ? SendWithin(*c, limits_.reply_timeout,
                             [&] {
                               return wire::TrySendStatus(c->fd, wire::Op::kReply, m.seq,
                                                          STATUS_INSUFFICIENT_RESOURCES);
                             })
                : SendTo(*c, wire::Op::kReply, m.seq, reply, {}, limits_.reply_timeout);
    if (!sent) break;
  }
  shutdown(c->fd, SHUT_RDWR);
  std::shared_ptr<Process> process;
  {
    std::lock_guard<std::mutex> lk(mu_);
    process = std::move(c->process);
    --c->record->connections;
    ConnectionGone(c->key.first);
    if (--process->connections == 0) {
      auto it = processes_.find(c->key);
      if (it != processes_.end() && it->second.lock() == process) processes_.erase(it);
    }
  }
  // The last connection of a process closes its file objects, here rather than on the manager's thread.
  process.reset();
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = connections_.find(c->id);
    finished_.push_back(std::move(it->second));  // room made when the connection came
    connections_.erase(it);
  }
  Clock::Get().Wake(drained_);
  Kick(kick_fd_);
}

void Server::ConnectionGone(pid_t pid) {
  auto it = connections_per_pid_.find(pid);
  if (it != connections_per_pid_.end() && --it->second <= 0) connections_per_pid_.erase(it);
}

void Server::JoinFinished() {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    done.swap(finished_);
  }
  if (done.empty()) return;
  Clock::IdleScope idle;
  for (auto& c : done) pthread_join(c->thread, nullptr);
  done.clear();
}

}  // namespace ryx::boardhost
