#include "ryx/wire.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ryx/byteorder.h"

namespace ryx::wire {

Writer& Writer::U32(uint32_t v) {
  AppendLe32(data_, v);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  AppendLe64(data_, v);
  return *this;
}

Writer& Writer::Bytes(const void* p, size_t n) {
  U32(static_cast<uint32_t>(n));
  const auto* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
  return *this;
}

uint32_t Reader::U32() {
  if (!ok_ || n_ - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t v = LoadLe32(p_ + pos_);
  pos_ += 4;
  return v;
}

uint64_t Reader::U64() {
  uint64_t lo = U32();
  uint64_t hi = U32();
  return lo | (hi << 32);
}

std::vector<uint8_t> Reader::Bytes() {
  uint32_t n = U32();
  if (!ok_ || n_ - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::vector<uint8_t> v(p_ + pos_, p_ + pos_ + n);
  pos_ += n;
  return v;
}

std::string Reader::Str() {
  auto b = Bytes();
  return std::string(b.begin(), b.end());
}

namespace {

// Each thread receives into a buffer of the largest message, mapped on first use and never zeroed, so a
// thread that only ever sees small messages holds a page or two of it; it goes with the thread.
class ReceiveBuffer {
 public:
  uint8_t* Get() {
    if (!p_) {
      void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      p_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    return p_;
  }
  // After a large message: give its pages back.
  void Trim(size_t used) {
    if (p_ && used > kKeep) madvise(p_ + kKeep, kSize - kKeep, MADV_DONTNEED);
  }
  ~ReceiveBuffer() {
    if (p_) munmap(p_, kSize);
  }
  static constexpr size_t kSize = kMaxMessage + 4096;
  static constexpr size_t kKeep = 64 << 10;

 private:
  uint8_t* p_ = nullptr;
};

thread_local ReceiveBuffer t_buffer;

Io SendWith(int sock, Op op, uint64_t seq, const uint8_t* body, size_t size, std::span<const int> fds,
            int flags) {
  uint8_t head[12];
  uint32_t o = static_cast<uint32_t>(op);
  std::memcpy(head, &o, 4);
  std::memcpy(head + 4, &seq, 8);
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(body), size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size == 0 ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    if (fds.size() > kMaxFds) return Io::kClosed;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  if (size > kMaxMessage) return Io::kClosed;
  for (;;) {
    ssize_t r = sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
    if (r >= 0) return Io::kDone;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kAgain;
    if (errno != EINTR) return Io::kClosed;
  }
}

Io SendWith(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds,
            int flags) {
  return SendWith(sock, op, seq, body.data(), body.size(), fds, flags);
}

Io ReceiveWith(int sock, Message* out, int flags) {
  out->fds.clear();
  out->body.clear();
  out->incomplete = false;
  // Without the thread's buffer (no address space left for it) a message still comes in: its header, and
  // its body when that is small; a larger one is taken as one that could not be received whole.
  uint8_t small[256];
  uint8_t* buf = t_buffer.Get();
  const size_t room = buf ? ReceiveBuffer::kSize : sizeof(small);
  if (!buf) buf = small;
  iovec iov{buf, room};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for one descriptor more than a message may carry: a sender of more shows as such, and a
  // message cut short of room below that lost its descriptors to the receiver's limit.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxFds + 1))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t r;
  do {
    r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kAgain;
  size_t taken = 0;  // descriptors installed for this message, each closed unless handed on
  int fds[kMaxFds + 1];
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); r >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (taken < kMaxFds + 1) {
          fds[taken++] = fd;
        } else {
          close(fd);
        }
      }
    }
  }
  auto close_taken = [&] {
    for (size_t i = 0; i < taken; ++i) close(fds[i]);
  };
  const bool cut = (msg.msg_flags & MSG_TRUNC) != 0;
  // More descriptors than we take, a message longer than the largest, or no header: not ours.
  if (r < 12 || taken > kMaxFds || (cut && room == ReceiveBuffer::kSize)) {
    close_taken();
    return Io::kClosed;
  }
  uint32_t o;
  std::memcpy(&o, buf, 4);
  std::memcpy(&out->seq, buf + 4, 8);
  out->op = static_cast<Op>(o);
  // Descriptors the kernel could not install (our descriptor limit) or a body we have no room for: the
  // message is refused, the connection is not broken over it.
  bool whole = !cut && !(msg.msg_flags & MSG_CTRUNC);
  if (whole) {
    try {
      out->body.assign(buf + 12, buf + r);
      out->fds.assign(fds, fds + taken);
    } catch (const std::bad_alloc&) {
      out->body.clear();
      out->fds.clear();
      whole = false;
    }
  }
  if (!whole) {
    close_taken();
    out->incomplete = true;
  }
  t_buffer.Trim(static_cast<size_t>(r));
  return Io::kDone;
}

}  // namespace

bool Send(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
  return SendWith(sock, op, seq, body, fds, 0) == Io::kDone;
}

bool Receive(int sock, Message* out) { return ReceiveWith(sock, out, 0) == Io::kDone; }

Io TrySend(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
  return SendWith(sock, op, seq, body, fds, MSG_DONTWAIT);
}

Io TryReceive(int sock, Message* out) { return ReceiveWith(sock, out, MSG_DONTWAIT); }

Io TrySendBytes(int sock, Op op, uint64_t seq, const uint8_t* body, size_t size, std::span<const int> fds) {
  return SendWith(sock, op, seq, body, size, fds, MSG_DONTWAIT);
}

Io TrySendStatus(int sock, Op op, uint64_t seq, int32_t status) {
  uint8_t body[4];
  StoreLe32(body, static_cast<uint32_t>(status));
  return TrySendBytes(sock, op, seq, body, sizeof body);
}

void AllowLargestMessage(int sock) {
  int size = static_cast<int>(kMaxMessage + (64 << 10));
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

void CloseFds(Message* m) {
  for (int fd : m->fds) close(fd);
  m->fds.clear();
}

bool EnsurePrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) {
    // Ours from the start; a restrictive umask must not leave it unusable.
    return chmod(folder.c_str(), 0700) == 0;
  }
  if (errno != EEXIST) return false;
  struct stat st;
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

bool PrepareSocketFolder(const std::string& socket_path, std::string* error) {
  const size_t slash = socket_path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : socket_path.substr(0, slash);
  if (EnsurePrivateFolder(folder)) return true;
  if (error) {
    *error = "cannot use the socket folder " + folder + " (it must be a folder of ours that nobody else may " +
             "enter, mode 0700; it is never changed for you)";
  }
  return false;
}

std::string DefaultSocketPath() {
  if (const char* p = getenv("RYX_BOARDHOST_SOCKET"); p && *p) return p;
  std::string folder;
  if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r) {
    folder = std::string(r) + "/ryx";
  } else {
    folder = "/tmp/ryx-" + std::to_string(getuid());
  }
  return folder + "/boardhost.sock";
}

}  // namespace ryx::wire
