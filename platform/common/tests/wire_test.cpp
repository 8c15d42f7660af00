// Messages whose descriptors the receiver has no room for, and ones that carry more than a message may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ryx/wire.h"

namespace ryx::wire {
namespace {

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0); }
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
  }
  int pair_[2] = {-1, -1};
};

// The receiver at its descriptor limit takes the message without its descriptor: the message says so and
// the socket goes on with the next one.
TEST_F(WireTest, AMessageWhoseDescriptorFindsNoRoomArrivesIncompleteAndTheSocketGoesOn) {
  const int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(passed, 0);
  ASSERT_TRUE(Send(pair_[0], Op::kUpcallReply, 7, {1, 2, 3, 4}, {passed}));
  ASSERT_TRUE(Send(pair_[0], Op::kUpcallReply, 8, {5, 6, 7, 8}, {passed}));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(passed)) >= 0;) taken.push_back(fd);
  Message full;
  const Io io = TryReceive(pair_[1], &full);
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_EQ(io, Io::kDone);
  EXPECT_TRUE(full.incomplete);
  EXPECT_EQ(full.op, Op::kUpcallReply);
  EXPECT_EQ(full.seq, 7u);
  EXPECT_TRUE(full.fds.empty());
  EXPECT_TRUE(full.body.empty());

  Message next;
  ASSERT_EQ(TryReceive(pair_[1], &next), Io::kDone);
  EXPECT_FALSE(next.incomplete);
  EXPECT_EQ(next.seq, 8u);
  EXPECT_EQ(next.body, (std::vector<uint8_t>{5, 6, 7, 8}));
  ASSERT_EQ(next.fds.size(), 1u);
  CloseFds(&next);
  close(passed);
}

// More descriptors than any message may carry is a peer that does not speak the protocol.
TEST_F(WireTest, MoreDescriptorsThanAMessageMayCarryBreakTheConnection) {
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxFds + 1; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Sent by hand: the sender's side refuses to.
  uint8_t head[12] = {};
  iovec iov{head, sizeof head};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxFds + 1))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ASSERT_EQ(sendmsg(pair_[0], &msg, 0), static_cast<ssize_t>(sizeof head));
  for (int fd : fds) close(fd);
  Message m;
  EXPECT_EQ(TryReceive(pair_[1], &m), Io::kClosed);
  EXPECT_TRUE(m.fds.empty());
}

}  // namespace
}  // namespace ryx::wire
