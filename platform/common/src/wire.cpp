#include "ryx/wire.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

bool Send(int sock, Op op, uint64_t seq, const std::vector<uint8_t>& body, const std::vector<int>& fds) {
  uint8_t head[12];
  uint32_t o = static_cast<uint32_t>(op);
  std::memcpy(head, &o, 4);
  std::memcpy(head + 4, &seq, 8);
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    if (fds.size() > kMaxFds) return false;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t r = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Receive(int sock, Message* out) {
  static thread_local std::vector<uint8_t> buf(kMaxMessage + 12);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t r;
  do {
    r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  out->fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        out->fds.push_back(fd);
      }
    }
  }
  if (r < 12 || (msg.msg_flags & MSG_TRUNC)) {
    CloseFds(out);
    return false;
  }
  uint32_t o;
  std::memcpy(&o, buf.data(), 4);
  std::memcpy(&out->seq, buf.data() + 4, 8);
  out->op = static_cast<Op>(o);
  out->body.assign(buf.begin() + 12, buf.begin() + r);
  return true;
}

void CloseFds(Message* m) {
  for (int fd : m->fds) close(fd);
  m->fds.clear();
}

bool EnsurePrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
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
