// FindWindow and SendMessage across this user's processes.
//
// Each process with a top-level window listens on "<pid>.sock" in a private folder (mode 0700, the user's
// own); both ends check the peer's user with SO_PEERCRED. A connection carries one request, framed by a
// 32-bit length and bounded in size:
//   FIND  the class and title looked for            -> FOUND with the window (0 when none)
//   SEND  a window, message, parameters and, for WM_COPYDATA, the data
//                                                    -> ACK at once (taken, or the error), later REPLY
// The listening thread never waits on the shared clock: it hands a send to the window's thread like a send
// from another thread of the process, and that thread writes the reply and wakes the sender on the clock.
// The sender waits on the shared clock for the reply, handling messages sent to itself meanwhile, and gives
// up after its time-out, so a dead or hung peer never holds it longer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "ryx/wire.h"

namespace ryx::user::win {
namespace {

constexpr uint32_t kMagic = 0x57585952;  // "RYXW"
enum Op : uint32_t { kFind = 1, kSend = 2, kAck = 3, kReply = 4, kFound = 5 };
constexpr size_t kMaxName = 1024;
constexpr size_t kSendHeader = 60;
constexpr size_t kMaxFrame = kSendHeader + ryx::user::kMaxCopyData;
constexpr int kMaxConnections = 32;
constexpr int kMaxPendingSends = 64;
constexpr int kRequestMs = 2000;  // a peer that connects must say what it wants in this time (real time)
constexpr int kAckMs = 2000;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
  return v;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  return Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}

std::vector<uint8_t> Frame(Op op, size_t size) {
  std::vector<uint8_t> b(size, 0);
  Put32(b, 0, kMagic);
  Put32(b, 4, op);
  return b;
}

bool WriteFrame(int fd, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(4 + body.size());
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(out.data() + 4, body.data(), body.size());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kRequestMs) <= 0) return false;
      continue;
    }
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

using Steady = std::chrono::steady_clock;

int LeftMs(Steady::time_point end) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count());
}

// Reads one frame within `ms` of real time: a peer that stalls is given up on whatever the shared clock does.
bool ReadFrame(int fd, std::vector<uint8_t>* body, int ms, size_t limit) {
  auto end = Steady::now() + std::chrono::milliseconds(ms);
  std::vector<uint8_t> buf;
  size_t want = 4;
  bool have_length = false;
  while (buf.size() < want) {
    int left = LeftMs(end);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    uint8_t tmp[4096];
    ssize_t n = recv(fd, tmp, std::min(sizeof(tmp), want - buf.size()), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) buf.insert(buf.end(), tmp, tmp + n);
    if (!have_length && buf.size() == 4) {
      uint32_t len = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<uint32_t>(buf[3]) << 24);
      if (len < 8 || len > limit) return false;
      have_length = true;
      want = 4 + len;
    }
  }
  body->assign(buf.begin() + 4, buf.end());
  return Get32(*body, 0) == kMagic;
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string SocketPath(const std::string& folder, pid_t pid) { return folder + "/" + std::to_string(pid) + ".sock"; }

int Connect(pid_t pid) {
  std::string folder = ryx::user::WindowsFolder();
  if (folder.empty()) return -1;
  std::string path = SocketPath(folder, pid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(fd);
    // What a process that died left behind.
    if ((e == ECONNREFUSED || e == ENOENT) && !Alive(pid)) unlink(path.c_str());
    return -1;
  }
  if (!PeerIsUs(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PlainMessage(UINT message) {
  return message == WM_NULL || message == WM_CLOSE || (message >= WM_USER && message <= 0xFFFF);
}

// ---- the listening side

struct Listener {
  pid_t pid = 0;
  int fd = -1;
  std::string path;
  std::atomic<int> pending{0};
};
std::mutex g_listener_mu;
Listener* g_listener = nullptr;

void RemoveSocket() {
  std::lock_guard<std::mutex> lk(g_listener_mu);
  if (g_listener && g_listener->pid == getpid()) unlink(g_listener->path.c_str());
}

struct Connection {
  int fd;
  std::vector<uint8_t> buf;
  Steady::time_point until;
};

void Answer(int fd, Op op, uint64_t value) {
  auto b = Frame(op, op == kAck ? 12 : 16);
  if (op == kAck) {
    Put32(b, 8, static_cast<uint32_t>(value));
  } else {
    Put64(b, 8, value);
  }
  WriteFrame(fd, b);
}

// Takes a complete request. Returns true when the connection has been handed on (a send in progress).
bool Handle(Listener& l, int fd, const std::vector<uint8_t>& body) {
  if (body.size() < 8 || Get32(body, 0) != kMagic) return false;
  uint32_t op = Get32(body, 4);
  if (op == kFind) {
    if (body.size() < 20) return false;
    bool has_cls = body[8] != 0, has_title = body[9] != 0;
    uint32_t cls_len = Get32(body, 12), title_len = Get32(body, 16);
    if (cls_len > kMaxName || title_len > kMaxName || body.size() != 20 + static_cast<size_t>(cls_len) + title_len) {
      return false;
    }
    std::string cls(body.begin() + 20, body.begin() + 20 + cls_len);
    std::string title(body.begin() + 20 + cls_len, body.end());
    HWND found = FindLocalTopLevel(has_cls ? cls.c_str() : nullptr, has_title ? title.c_str() : nullptr);
    Answer(fd, kFound, reinterpret_cast<uintptr_t>(found));
    return false;
  }
  if (op != kSend || body.size() < kSendHeader) return false;
  auto hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(Get64(body, 8)));
  UINT message = Get32(body, 16);
  bool copydata = Get32(body, 20) != 0;
  uint32_t count = Get32(body, 56);
  if (body.size() != kSendHeader + count || count > ryx::user::kMaxCopyData) {
    Answer(fd, kAck, ERROR_INVALID_PARAMETER);
    return false;
  }
  WindowPtr w = IsOwnHandle(hwnd) ? Get(hwnd) : nullptr;
  if (!w) {
    Answer(fd, kAck, ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (copydata ? message != WM_COPYDATA : !PlainMessage(message)) {
    Answer(fd, kAck, ERROR_ACCESS_DENIED);
    return false;
  }
  if (l.pending.load() >= kMaxPendingSends) {
    Answer(fd, kAck, ERROR_NOT_ENOUGH_QUOTA);
    return false;
  }
  auto s = std::make_shared<SentMessage>();
  s->hwnd = hwnd;
  s->message = message;
  s->wparam = static_cast<WPARAM>(Get64(body, 24));
  s->lparam = static_cast<LPARAM>(Get64(body, 32));
  WakeId wake = Get64(body, 48);
  if (copydata) {
    s->data.assign(body.begin() + kSendHeader, body.end());
    s->copydata.dwData = static_cast<ULONG_PTR>(Get64(body, 40));
    s->copydata.cbData = count;
    s->copydata.lpData = count ? s->data.data() : nullptr;
  }
  ++l.pending;
  Listener* lp = &l;
  s->on_done = [fd, wake, lp](LRESULT result) {
    Answer(fd, kReply, static_cast<uint64_t>(result));
    close(fd);
    Clock::Get().Wake(wake);
    --lp->pending;
  };
  // Once acknowledged, the sender waits idle on the clock; until the window's thread is woken for the message
  // nobody would be busy with it, and virtual time could jump to the sender's time-out.
  Clock::Get().TokenAcquire();
  Answer(fd, kAck, ERROR_SUCCESS);
  QueueSentMessage(*w->queue, s);
  Clock::Get().TokenRelease();
  return true;
}

void Serve(Listener* l) {
  std::vector<Connection> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({l->fd, POLLIN, 0});
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), 200);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (!PeerIsUs(fd) || static_cast<int>(conns.size()) >= kMaxConnections) {
          close(fd);
        } else {
          conns.push_back({fd, {}, Steady::now() + std::chrono::milliseconds(kRequestMs)});
        }
      }
    }
    for (size_t i = 0; i < conns.size();) {
      Connection& c = conns[i];
      short rev = i + 1 < fds.size() && fds[i + 1].fd == c.fd ? fds[i + 1].revents : 0;
      bool drop = false, handed = false;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t tmp[8192];
        ssize_t n = recv(c.fd, tmp, sizeof(tmp), MSG_DONTWAIT);
        if (n > 0) {
          c.buf.insert(c.buf.end(), tmp, tmp + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop = true;
        }
      }
      if (!drop && c.buf.size() >= 4) {
        uint32_t len = Get32(c.buf, 0);
        if (len < 8 || len > kMaxFrame) {
          drop = true;
        } else if (c.buf.size() >= 4 + static_cast<size_t>(len)) {
          std::vector<uint8_t> body(c.buf.begin() + 4, c.buf.begin() + 4 + len);
          handed = Handle(*l, c.fd, body);
          drop = !handed;
        }
      }
      if (!drop && !handed && Steady::now() > c.until) {
        drop = true;
      }
      if (drop || handed) {
        if (drop) close(c.fd);
        conns.erase(conns.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

void StartListener() {
  std::lock_guard<std::mutex> lk(g_listener_mu);
  if (g_listener && g_listener->pid == getpid()) return;
  if (g_listener) {
    // Inherited from the parent across fork: its socket is not ours to serve.
    if (g_listener->fd >= 0) close(g_listener->fd);
    g_listener = nullptr;
  }
  auto* l = new Listener();
  l->pid = getpid();
  g_listener = l;
  std::string folder = ryx::user::WindowsFolder();
  if (folder.empty()) return;
  l->path = SocketPath(folder, l->pid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (l->path.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, l->path.c_str(), l->path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  unlink(l->path.c_str());
  mode_t old = umask(077);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 16) == 0;
  umask(old);
  if (!ok) {
    close(fd);
    return;
  }
  l->fd = fd;
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(RemoveSocket);
  }
  // Not a participant of the shared clock: it only hands work to threads that are.
  std::thread(Serve, l).detach();
}

HWND FindRemoteWindow(const char* cls, const char* title) {
  std::string folder = ryx::user::WindowsFolder();
  if (folder.empty()) return nullptr;
  std::vector<pid_t> pids;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 6 || n.substr(n.size() - 5) != ".sock") continue;
      char* end = nullptr;
      long pid = strtol(n.c_str(), &end, 10);
      if (end != n.c_str() + n.size() - 5 || pid <= 0 || pid == getpid()) continue;
      pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  std::string c = cls ? cls : "", t = title ? title : "";
  if (c.size() > kMaxName || t.size() > kMaxName) return nullptr;
  for (pid_t pid : pids) {
    int fd = Connect(pid);
    if (fd < 0) continue;
    auto b = Frame(kFind, 20);
    b[8] = cls ? 1 : 0;
    b[9] = title ? 1 : 0;
    Put32(b, 12, static_cast<uint32_t>(c.size()));
    Put32(b, 16, static_cast<uint32_t>(t.size()));
    b.insert(b.end(), c.begin(), c.end());
    b.insert(b.end(), t.begin(), t.end());
    std::vector<uint8_t> reply;
    HWND found = nullptr;
    if (WriteFrame(fd, b) && ReadFrame(fd, &reply, kAckMs, 64) && reply.size() >= 16 && Get32(reply, 4) == kFound) {
      found = reinterpret_cast<HWND>(static_cast<uintptr_t>(Get64(reply, 8)));
    }
    close(fd);
    // Only a window of the process that answered counts.
    if (found && ProcessOfHandle(found) == pid) return found;
  }
  return nullptr;
}

LRESULT SendRemote(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, Time timeout, bool* ok) {
  *ok = false;
  pid_t pid = ProcessOfHandle(hwnd);
  if (!hwnd || pid <= 0 || hwnd == HWND_BROADCAST) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), 0;
  const COPYDATASTRUCT* cds = nullptr;
  if (message == WM_COPYDATA) {
    cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (!cds || cds->cbData > ryx::user::kMaxCopyData || (cds->cbData && !cds->lpData)) {
      return SetLastError(ERROR_INVALID_PARAMETER), 0;
    }
  } else if (!PlainMessage(message)) {
    // Its parameters would be addresses in this process.
    return SetLastError(ERROR_ACCESS_DENIED), 0;
  }
  int fd = Connect(pid);
  if (fd < 0) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), 0;
  WakeId wake = NewWakeId();
  auto b = Frame(kSend, kSendHeader);
  Put64(b, 8, reinterpret_cast<uintptr_t>(hwnd));
  Put32(b, 16, message);
  Put32(b, 20, cds ? 1 : 0);
  Put64(b, 24, static_cast<uint64_t>(wparam));
  Put64(b, 32, cds ? 0 : static_cast<uint64_t>(lparam));
  Put64(b, 40, cds ? static_cast<uint64_t>(cds->dwData) : 0);
  Put64(b, 48, wake);
  Put32(b, 56, cds ? cds->cbData : 0);
  if (cds && cds->cbData) {
    const auto* p = static_cast<const uint8_t*>(cds->lpData);
    b.insert(b.end(), p, p + cds->cbData);
  }
  std::vector<uint8_t> ack;
  if (!WriteFrame(fd, b) || !ReadFrame(fd, &ack, kAckMs, 64) || ack.size() < 12 || Get32(ack, 4) != kAck) {
    close(fd);
    return SetLastError(ERROR_INVALID_WINDOW_HANDLE), 0;
  }
  if (DWORD status = Get32(ack, 8)) {
    close(fd);
    return SetLastError(status), 0;
  }
  auto q = CurrentQueue();
  Time deadline = Now() + timeout;
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  LRESULT result = 0;
  for (;;) {
    Clock::Get().Wait({wake, q->wake}, deadline, [&] {
      if (readable()) return true;
      std::lock_guard<std::mutex> lk(q->mu);
      return !q->sent.empty();
    }, 2);
    ProcessSentMessages(*q);
    if (readable()) {
      std::vector<uint8_t> reply;
      if (ReadFrame(fd, &reply, kAckMs, 64) && reply.size() >= 16 && Get32(reply, 4) == kReply) {
        result = static_cast<LRESULT>(Get64(reply, 8));
        *ok = true;
      } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // the peer went away without answering
      }
      break;
    }
    if (Now() >= deadline) {
      SetLastError(ERROR_TIMEOUT);
      break;
    }
  }
  close(fd);
  return result;
}

}  // namespace ryx::user::win

namespace ryx::user {

std::string WindowsFolder() {
  if (const char* p = getenv("RYX_WINDOWS"); p && *p) {
    return wire::EnsurePrivateFolder(p) ? std::string(p) : std::string();
  }
  std::string base;
  if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    base = std::string(r) + "/ryx";
  } else {
    base = "/tmp/ryx-" + std::to_string(getuid());
  }
  if (!wire::EnsurePrivateFolder(base)) return {};
  std::string folder = base + "/windows";
  return wire::EnsurePrivateFolder(folder) ? folder : std::string();
}

}  // namespace ryx::user
