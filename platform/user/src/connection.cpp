#include "connection.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include "ryx/clock.h"
#include "ryx/win32.h"

namespace ryx::user {
namespace {

using ClockLock = ClockMutex;

struct State {
  ClockLock lock;
  std::string socket_path;
  std::atomic<int> pointer_width{0};
  int sock = -1;
  pid_t owner = 0;  // process that made the connection (a forked child must not share it)
  uint64_t token = 0;
  WakeId wake = 0;
  uint64_t seq = 0;
};

State& S() {
  static State* s = new State();  // lives for the whole process; reached from exit paths too
  return *s;
}

int PointerWidth(State& s) {
  if (s.pointer_width.load() == 0) {
    const char* e = getenv("RYX_CLIENT_POINTER_WIDTH");
    int expected = 0;
    s.pointer_width.compare_exchange_strong(expected, (e && std::string(e) == "32") ? 32 : 64);
  }
  return s.pointer_width.load();
}

void DropLocked(State& s) {
  if (s.sock >= 0 && s.owner == getpid()) close(s.sock);
  s.sock = -1;
  ForgetDeviceHandles();
}

bool ConnectLocked(State& s) {
  if (s.sock >= 0 && s.owner == getpid()) return true;
  if (s.sock >= 0) {  // inherited across fork
    close(s.sock);
    s.sock = -1;
    ForgetDeviceHandles();
  }
  std::string path = s.socket_path.empty() ? wire::DefaultSocketPath() : s.socket_path;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  path.copy(addr.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  std::random_device rd;
  s.token = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(getpid());
  s.wake = NewWakeId();
  wire::Writer w;
  w.U32(wire::kProtocolVersion).U32(static_cast<uint32_t>(getpid())).U32(static_cast<uint32_t>(PointerWidth(s))).U64(s.token).U64(s.wake);
  if (!wire::Send(fd, wire::Op::kHello, 0, w.Data())) {
    close(fd);
    return false;
  }
  wire::Message m;
  bool ok;
  {
    Clock::IdleScope idle;
    ok = wire::Receive(fd, &m);
  }
  wire::Reader r(m.body);
  NTSTATUS status = ok ? r.I32() : STATUS_DEVICE_NOT_CONNECTED;
  uint32_t host_pid = r.U32();
  if (!ok || !r.Ok() || !NT_SUCCESS(status) || m.fds.size() != 1) {
    wire::CloseFds(&m);
    close(fd);
    return false;
  }
  // The board host moves our buffers by DMA long after a request returned (process_vm_writev).
  prctl(PR_SET_PTRACER, host_pid, 0, 0, 0);
  Clock::Adopt(m.fds[0]);
  wire::CloseFds(&m);
  s.sock = fd;
  s.owner = getpid();
  return true;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

void SetBoardHostSocket(const std::string& path) {
  State& s = S();
  std::lock_guard<ClockLock> lk(s.lock);
  s.socket_path = path;
  DropLocked(s);
}

void DeclarePointerWidth(int bits) {
  State& s = S();
  std::lock_guard<ClockLock> lk(s.lock);
  s.pointer_width = bits == 32 ? 32 : 64;
  DropLocked(s);
}

// Read without the lock: the mapping upcall asks while a request holds it.
int DeclaredPointerWidth() { return PointerWidth(S()); }

void Disconnect() {
  State& s = S();
  std::lock_guard<ClockLock> lk(s.lock);
  DropLocked(s);
}

Reply Request(wire::Op op, const std::vector<uint8_t>& body) {
  State& s = S();
  std::lock_guard<ClockLock> lk(s.lock);
  Reply reply;
  if (!ConnectLocked(s)) return reply;
  uint64_t seq = ++s.seq;
  Clock& clock = Clock::Get();
  // The host releases the token once one of its threads is busy with the request.
  clock.TokenAcquire();
  if (!wire::Send(s.sock, op, seq, body)) {
    clock.TokenRelease();
    DropLocked(s);
    return reply;
  }
  for (;;) {
    clock.Wait({s.wake}, kForever, [&] { return Readable(s.sock); }, 100);
    wire::Message m;
    if (!wire::Receive(s.sock, &m)) {
      DropLocked(s);
      return reply;
    }
    if (m.op == wire::Op::kReply && m.seq == seq) {
      wire::Reader r(m.body);
      reply.status = r.I32();
      reply.body.assign(m.body.begin() + (m.body.size() >= 4 ? 4 : m.body.size()), m.body.end());
      wire::CloseFds(&m);
      return reply;
    }
    if (m.op != wire::Op::kUpcall) {
      wire::CloseFds(&m);
      continue;
    }
    wire::Reader r(m.body);
    auto kind = static_cast<wire::Upcall>(r.U32());
    wire::Writer out;
    std::vector<int> out_fds;
    switch (kind) {
      case wire::Upcall::kMapView: HandleMapView(r, m.fds, out); break;
      case wire::Upcall::kUnmapView: HandleUnmapView(r, out); break;
      case wire::Upcall::kReferenceHandle: HandleReferenceHandle(r, out, out_fds); break;
      default: out.I32(STATUS_NOT_SUPPORTED); break;
    }
    wire::CloseFds(&m);
    clock.TokenAcquire();
    if (!wire::Send(s.sock, wire::Op::kUpcallReply, m.seq, out.Data(), out_fds)) {
      clock.TokenRelease();
      DropLocked(s);
      return reply;
    }
  }
}

}  // namespace ryx::user
