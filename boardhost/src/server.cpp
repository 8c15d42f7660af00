#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "ryx/clock.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/wire.h"

namespace ryx::boardhost {

// A client process: lives while any of its connections does; its file objects close with it.
struct Server::Process {
  std::shared_ptr<kernel::ClientProcess> client;
  ~Process() { kernel::CloseProcessFiles(*client); }
};

struct Server::Connection {
  int fd = -1;
  std::shared_ptr<Process> process;
  WakeId client_wake = 0;
  std::mutex send_mu;
  std::atomic<bool> dead{false};

  // Upcall replies waiting for their request thread.
  std::mutex mu;
  std::map<uint64_t, wire::Message> replies;
  std::map<uint64_t, WakeId> waiters;

  ~Connection() {
    if (fd >= 0) close(fd);
  }

  bool Send(wire::Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds = {}) {
    std::lock_guard<std::mutex> lk(send_mu);
    bool ok = !dead && wire::Send(fd, op, seq, body, fds);
    // The client waits on its connection id; mark it runnable before it even reads.
    Clock::Get().Wake(client_wake);
    return ok;
  }

  kernel::UpcallResult Upcall(uint64_t seq, wire::Upcall kind, const std::vector<uint8_t>& body,
                              const std::vector<int>& fds) {
    kernel::UpcallResult result;
    WakeId wake = NewWakeId();
    {
      std::lock_guard<std::mutex> lk(mu);
      waiters[seq] = wake;
    }
    wire::Writer w;
    w.U32(static_cast<uint32_t>(kind));
    std::vector<uint8_t> msg = w.Data();
    msg.insert(msg.end(), body.begin(), body.end());
    if (!Send(wire::Op::kUpcall, seq, msg, fds)) {
      std::lock_guard<std::mutex> lk(mu);
      waiters.erase(seq);
      return result;
    }
    wire::Message reply;
    bool got = false;
    Clock::Get().Wait({wake}, kForever,
                      [&] {
                        std::lock_guard<std::mutex> lk(mu);
                        auto it = replies.find(seq);
                        if (it != replies.end()) {
                          reply = std::move(it->second);
                          replies.erase(it);
                          got = true;
                          return true;
                        }
                        return dead.load();
                      },
                      100);
    {
      std::lock_guard<std::mutex> lk(mu);
      waiters.erase(seq);
    }
    if (!got) return result;
    wire::Reader r(reply.body);
    result.status = r.I32();
    if (!r.Ok()) result.status = STATUS_INTERNAL_ERROR;
    result.body.assign(reply.body.begin() + std::min<size_t>(4, reply.body.size()), reply.body.end());
    result.fds = std::move(reply.fds);
    return result;
  }
};

Server::Server() = default;

Server::~Server() { Stop(); }

bool Server::Start(const std::string& path, std::string* error) {
  path_ = path;
  std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && !wire::EnsurePrivateFolder(folder)) {
    *error = "cannot use the socket folder " + folder + " (it must be ours, mode 0700)";
    return false;
  }
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || path.size() >= sizeof(addr.sun_path)) {
    *error = "cannot create the socket " + path;
    return false;
  }
  path.copy(addr.sun_path, path.size());
  // A socket file left by a host that died is taken over; a live host keeps it.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    *error = "a board host is already running on " + path;
    return false;
  }
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0) {
    *error = "cannot listen on " + path + ": " + strerror(errno);
    return false;
  }
  chmod(path.c_str(), 0600);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& w : connections_) {
      if (auto c = w.lock()) shutdown(c->fd, SHUT_RDWR);
    }
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    {
      Clock::IdleScope idle;
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only processes of our own user may talk to the board host.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard<std::mutex> lk(mu_);
    connections_.push_back(c);
    connection_threads_.emplace_back([this, c, pid = cred.pid] {
      // The peer's pid comes from the kernel, not from what it says.
      c->process = nullptr;
      wire::Message hello;
      bool ok;
      {
        Clock::IdleScope idle;
        ok = wire::Receive(c->fd, &hello);
      }
      if (!ok || hello.op != wire::Op::kHello) return;
      wire::CloseFds(&hello);
      wire::Reader r(hello.body);
      uint32_t version = r.U32();
      r.U32();  // the pid the client believes it has; the kernel's answer counts
      uint32_t width = r.U32();
      uint64_t token = r.U64();
      c->client_wake = r.U64();
      wire::Writer w;
      if (!r.Ok() || version != wire::kProtocolVersion || (width != 32 && width != 64)) {
        w.I32(STATUS_NOT_SUPPORTED).U32(getpid());
        wire::Send(c->fd, wire::Op::kReply, hello.seq, w.Data());
        return;
      }
      {
        std::lock_guard<std::mutex> lk2(mu_);
        auto& slot = processes_[token];
        auto proc = slot.lock();
        if (!proc || proc->client->Pid() != pid) {
          proc = std::make_shared<Process>();
          proc->client = std::make_shared<kernel::ClientProcess>(pid, static_cast<int>(width));
          slot = proc;
        }
        c->process = proc;
      }
      w.I32(STATUS_SUCCESS).U32(getpid());
      if (!wire::Send(c->fd, wire::Op::kReply, hello.seq, w.Data(), {Clock::Get().Fd()})) return;
      ConnectionLoop(c);
    });
  }
}

namespace {

std::vector<uint8_t> Serve(const wire::Message& m, kernel::ClientProcess& proc) {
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
      NTSTATUS s = kernel::DeviceControl(proc, id, code, in, &data, &information);
      size_t n = std::min<uint64_t>(information, data.size());
      out.I32(s).U64(information).Bytes(data.data(), n);
      break;
    }
    default:
      out.I32(STATUS_INVALID_DEVICE_REQUEST);
      break;
  }
  return out.Data();
}

}  // namespace

void Server::ConnectionLoop(std::shared_ptr<Connection> c) {
  auto active = std::make_shared<std::atomic<int>>(0);
  WakeId drained = NewWakeId();
  for (;;) {
    wire::Message m;
    bool ok;
    {
      Clock::IdleScope idle;
      ok = wire::Receive(c->fd, &m);
    }
    if (!ok) break;
    if (m.op == wire::Op::kUpcallReply) {
      std::lock_guard<std::mutex> lk(c->mu);
      auto it = c->waiters.find(m.seq);
      if (it == c->waiters.end()) {
        wire::CloseFds(&m);
      } else {
        WakeId w = it->second;
        c->replies[m.seq] = std::move(m);
        Clock::Get().Wake(w);
      }
      Clock::Get().TokenRelease();
      continue;
    }
    // One request thread per request, carrying the caller's process; it holds the client's hand-off.
    wire::CloseFds(&m);
    active->fetch_add(1);
    StartThread([c, active, drained, msg = std::move(m)] {
      kernel::RequestContext ctx;
      ctx.process = c->process->client;
      ctx.upcall = [&](wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
        return c->Upcall(msg.seq, kind, body, fds);
      };
      std::vector<uint8_t> reply;
      {
        kernel::ScopedRequest scope(&ctx);
        reply = Serve(msg, *ctx.process);
      }
      c->Send(wire::Op::kReply, msg.seq, reply);
      active->fetch_sub(1);
      Clock::Get().Wake(drained);
    }).detach();
    Clock::Get().TokenRelease();
  }
  c->dead = true;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    for (auto& [seq, w] : c->waiters) Clock::Get().Wake(w);
  }
  // A client that died mid-request: its request runs to its end before the connection goes.
  Clock::Get().Wait({drained}, kForever, [&] { return active->load() == 0; }, 100);
}

}  // namespace ryx::boardhost
