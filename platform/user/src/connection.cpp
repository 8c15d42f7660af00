#include "connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "ryx/clock.h"
#include "ryx/mmio.h"
#include "ryx/win32.h"

namespace ryx::user {
namespace {

// Requests in flight at once from one process; more threads than this take turns.
constexpr int kMaxConnections = 32;

struct Conn {
  int fd = -1;
  WakeId wake = 0;  // what the thread using this connection waits on; the host wakes it
  uint64_t seq = 0;
  uint64_t epoch = 0;
};

// An epoch is one process object on the host: it ends when the last connection goes (the host then closes
// the process's files), and the next connection starts a new one with a new token.
struct State {
  std::mutex mu;  // the fields below; held only for moments, never across a wait
  std::string socket_path;
  std::atomic<int> pointer_width{0};
  uint64_t token = 0;
  uint64_t epoch = 1;
  std::vector<Conn*> all;   // of this epoch
  std::vector<Conn*> idle;  // of this epoch, free
  int total = 0;            // of this epoch, in use, idle or being made
  int cap = kMaxConnections;  // lowered when the host refused one more
  int waiting = 0;            // threads waiting for a connection to come back
  std::atomic<bool> forgotten{false};  // the epoch ended: device handles to forget (outside the lock)
  WakeId freed = NewWakeId();
};

State& S() {
  static State* s = new State();  // lives for the whole process; reached from exit paths too
  return *s;
}

uint64_t NewToken() {
  uint64_t t = 0;
  if (getrandom(&t, sizeof(t), 0) != sizeof(t)) t = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
  return t ^ static_cast<uint64_t>(getpid());
}

int PointerWidth(State& s) {
  if (s.pointer_width.load() == 0) {
    const char* e = getenv("RYX_CLIENT_POINTER_WIDTH");
    int expected = 0;
    s.pointer_width.compare_exchange_strong(expected, (e && std::string(e) == "32") ? 32 : 64);
  }
  return s.pointer_width.load();
}

// Starts the next epoch with no connections; the caller has dealt with the old ones.
void NewEpochLocked(State& s) {
  s.idle.clear();
  s.all.clear();
  s.total = 0;
  s.cap = kMaxConnections;
  ++s.epoch;
  s.token = NewToken();
  s.forgotten = true;
}

// Ends the epoch: idle connections close, busy ones close when they come back.
void EndEpochLocked(State& s) {
  for (Conn* c : s.idle) {
    close(c->fd);
    delete c;
  }
  NewEpochLocked(s);
}

void ForgetIfEnded(State& s) {
  if (s.forgotten.load(std::memory_order_relaxed) && s.forgotten.exchange(false)) ForgetDeviceHandles();
}

// A forked child is a process of its own: the parent's connections are not its to use.
void AtForkPrepare() { S().mu.lock(); }
void AtForkParent() { S().mu.unlock(); }
void AtForkChild() {
  State& s = S();
  for (Conn* c : s.all) close(c->fd);  // the child's copies; the parent keeps its own
  for (Conn* c : s.idle) delete c;
  NewEpochLocked(s);
  s.mu.unlock();
}

struct InstallForkHandlers {
  InstallForkHandlers() { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); }
} g_fork_handlers;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool Virtual() { return Clock::Get().Mode() == ClockMode::kVirtual; }

// Connects and says hello; on success this process runs on the host's clock.
Conn* Connect(const std::string& path, uint64_t token, int width, NTSTATUS* status) {
  *status = STATUS_DEVICE_NOT_CONNECTED;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return nullptr;
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  wire::AllowLargestMessage(fd);
  // Neither the connect nor the hello waits for time: the thread stays busy meanwhile, so a virtual clock
  // cannot move before the host has answered (it needs no time to do so).
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A socket the system will not let us reach is a host of another user's (its folder is theirs alone),
    // not a host that is missing.
    if (errno == EACCES || errno == EPERM) *status = STATUS_ACCESS_DENIED;
    close(fd);
    return nullptr;
  }
  auto* c = new Conn();
  c->fd = fd;
  c->wake = NewWakeId();
  wire::Writer w;
  w.U32(wire::kProtocolVersion)
      .U32(static_cast<uint32_t>(getpid()))
      .U32(static_cast<uint32_t>(width))
      .U64(token)
      .U64(c->wake)
      .U32(WakePrefix())
      .U32(wire::kHelloAdoptsClock);
  wire::Message m;
  bool ok = wire::Send(fd, wire::Op::kHello, 0, w.Data()) && wire::Receive(fd, &m);
  wire::Reader r(m.body);
  const NTSTATUS answer = ok ? r.I32() : STATUS_DEVICE_NOT_CONNECTED;
  const uint32_t host_pid = r.U32();
  bool adopted = false;
  if (ok && r.Ok() && NT_SUCCESS(answer) && m.fds.size() == 3) {
    adopted = Clock::Adopt(m.fds[0], m.fds[1], m.fds[2]);
  }
  wire::CloseFds(&m);
  if (!adopted) {
    if (ok && r.Ok() && !NT_SUCCESS(answer)) {
      *status = answer;
      // A refusal may say why (the host's own limits): the debugger output carries it for whoever looks.
      const std::string why = r.Str();
      if (r.Ok() && !why.empty()) OutputDebugStringA(("board host: " + why + "\n").c_str());
    }
    // The host's answer came, but not its descriptors: this process has none left for them.
    if (ok && m.incomplete) *status = STATUS_INSUFFICIENT_RESOURCES;
    close(fd);
    delete c;
    return nullptr;
  }
  // The board host moves our buffers by DMA long after a request returned (process_vm_writev).
  prctl(PR_SET_PTRACER, host_pid, 0, 0, 0);
  *status = STATUS_SUCCESS;
  return c;
}

// A connection for one request: an idle one, a new one, or (at the limit) the next that comes back.
Conn* Acquire(State& s, NTSTATUS* why) {
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    if (!s.idle.empty()) {
      Conn* c = s.idle.back();
      s.idle.pop_back();
      return c;
    }
    if (s.total < s.cap) {
      ++s.total;
      const uint64_t epoch = s.epoch;
      const std::string path = s.socket_path.empty() ? wire::DefaultSocketPath() : s.socket_path;
      const uint64_t token = s.token ? s.token : (s.token = NewToken());
      lk.unlock();
      NTSTATUS status;
      Conn* c = Connect(path, token, PointerWidth(s), &status);
      lk.lock();
      if (epoch != s.epoch) {
        // Disconnected meanwhile: that connection belongs to an epoch that is over.
        if (c) {
          close(c->fd);
          delete c;
        }
        continue;
      }
      if (c) {
        c->epoch = epoch;
        s.all.push_back(c);
        return c;
      }
      --s.total;
      if (s.total == 0 || status != STATUS_INSUFFICIENT_RESOURCES) {
        *why = status;
        return nullptr;
      }
      // The host gives this process no more: wait for one of ours.
      s.cap = s.total;
    }
    ++s.waiting;
    lk.unlock();
    Clock::Get().Wait({s.freed}, kForever,
                      [&s] {
                        std::lock_guard<std::mutex> g(s.mu);
                        return !s.idle.empty() || s.total < s.cap;
                      },
                      100);
    lk.lock();
    --s.waiting;
  }
}

void Release(State& s, Conn* c, bool ok) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    wake = s.waiting > 0;
    if (ok && c->epoch == s.epoch) {
      s.idle.push_back(c);
      c = nullptr;
    } else {
      close(c->fd);
      if (c->epoch == s.epoch) {
        s.all.erase(std::find(s.all.begin(), s.all.end(), c));
        --s.total;
        // Connections the host has closed too (it went away) are dropped now, not one failed request each.
        for (auto it = s.idle.begin(); it != s.idle.end();) {
          pollfd p{(*it)->fd, POLLRDHUP, 0};
          if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            close((*it)->fd);
            s.all.erase(std::find(s.all.begin(), s.all.end(), *it));
            delete *it;
            --s.total;
            it = s.idle.erase(it);
          } else {
            ++it;
          }
        }
        if (s.total == 0) EndEpochLocked(s);
      }
      delete c;
      c = nullptr;
    }
  }
  ForgetIfEnded(s);
  if (wake) Clock::Get().Wake(s.freed);
}

bool Exchange(Conn* c, wire::Op op, const std::vector<uint8_t>& body, Reply* reply) {
  Clock& clock = Clock::Get();
  const bool virt = Virtual();
  const uint64_t seq = ++c->seq;
  // On a virtual clock the host releases the token once one of its threads is busy with the message.
  if (virt) clock.TokenAcquire();
  if (!wire::Send(c->fd, op, seq, body)) {
    if (virt) clock.TokenRelease();
    return false;
  }
  for (;;) {
    // On the virtual clock the host marks us busy before its answer can be read; in real time the
    // socket alone wakes us.
    if (virt) clock.Wait({c->wake}, kForever, [c] { return Readable(c->fd); }, 100);
    wire::Message m;
    if (!wire::Receive(c->fd, &m)) return false;
    if (m.op == wire::Op::kReply && m.seq == seq) {
      wire::Reader r(m.body);
      reply->status = r.I32();
      if (!r.Ok()) reply->status = m.incomplete ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INTERNAL_ERROR;
      reply->body = std::move(m.body);
      reply->body.erase(reply->body.begin(), reply->body.begin() + std::min<size_t>(4, reply->body.size()));
      wire::CloseFds(&m);
      return true;
    }
    if (m.op != wire::Op::kUpcall || m.seq != seq) {
      wire::CloseFds(&m);
      return false;
    }
    wire::Reader r(m.body);
    auto kind = static_cast<wire::Upcall>(r.U32());
    wire::Writer out;
    std::vector<int> out_fds;
    // An upcall whose descriptors this process had no room for is answered, not dropped with the connection.
    if (m.incomplete) kind = wire::Upcall{};
    switch (kind) {
      case wire::Upcall::kMapView: HandleMapView(r, m.fds, out); break;
      case wire::Upcall::kUnmapView: HandleUnmapView(r, out); break;
      case wire::Upcall::kReferenceHandle: HandleReferenceHandle(r, out, out_fds); break;
      default: out.I32(m.incomplete ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NOT_SUPPORTED); break;
    }
    wire::CloseFds(&m);
    if (virt) clock.TokenAcquire();
    if (!wire::Send(c->fd, wire::Op::kUpcallReply, m.seq, out.Data(), out_fds)) {
      if (virt) clock.TokenRelease();
      return false;
    }
  }
}

void Reset(State& s) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    EndEpochLocked(s);
  }
  ForgetIfEnded(s);
}

}  // namespace

void SetBoardHostSocket(const std::string& path) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.socket_path = path;
  }
  Reset(s);
}

void DeclarePointerWidth(int bits) {
  State& s = S();
  s.pointer_width = bits == 32 ? 32 : 64;
  Reset(s);
}

// Read without the lock: the mapping upcall asks while a request is in flight.
int DeclaredPointerWidth() { return PointerWidth(S()); }

void Disconnect() { Reset(S()); }

Reply Request(wire::Op op, const std::vector<uint8_t>& body) {
  // Register stores through this process's views reach the board before the driver hears of the request.
  FlushMmioWindows();
  State& s = S();
  ForgetIfEnded(s);  // a forked child forgets its parent's handles on its first request
  Reply reply;
  Conn* c = Acquire(s, &reply.status);
  if (!c) return reply;
  bool ok = Exchange(c, op, body, &reply);
  if (!ok) reply = Reply{};
  Release(s, c, ok);
  return reply;
}

}  // namespace ryx::user
