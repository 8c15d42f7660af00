// FindWindow and WM_COPYDATA between two processes of the user: the reply value, a dead peer, a hung peer.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "ryx/wire.h"

namespace wt {
namespace {

using ryx::Clock;
using ryx::Milliseconds;

constexpr char kTitle[] = "Pemu HD Control Panel 1";

enum class Peer { kServe, kDie, kHang };

// The peer is a program of its own started from an argument vector, never a fork of this process: after
// earlier tests this process runs Qt's and the window layer's threads, whose locks a forked child would inherit
// held. Over a socket pair (its fd 3) it joins this process's virtual clock as a client joins the board host's:
// it sends its wake prefix, gets its own slot segment, and then tells when its window is up.
class RemoteTest : public WindowTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    StopAgent();
    if (sock_ >= 0) close(sock_);
    WindowTest::TearDown();
  }

  // Starts the peer; false (with a failure) when it did not get its window up.
  bool Start(Peer how) {
    const char* mode = how == Peer::kServe ? "serve" : how == Peer::kDie ? "die" : "hang";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    sock_ = sv[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    char* argv[] = {const_cast<char*>(REMOTE_PEER_PATH), const_cast<char*>(mode), nullptr};
    // Time holds from here until the peer has adopted its segment, though none of its threads counts yet.
    Clock::Get().TokenAcquire();
    const int spawned = posix_spawn(&pid_, REMOTE_PEER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);  // the peer holds the only other end: its end, however it comes, is an end of stream here
    if (spawned != 0) {
      pid_ = -1;
      Clock::Get().TokenRelease();
      ADD_FAILURE() << "cannot start " << REMOTE_PEER_PATH;
      return false;
    }
    uint32_t prefix = 0;
    const bool hello = Receive(&prefix, sizeof(prefix));
    std::string error;
    if (hello) client_ = ryx::ClientClock::Create(pid_, prefix, &error);
    if (client_) {
      client_->HoldForAdoption();
      StartAgent();
    }
    Clock::Get().TokenRelease();
    if (!client_) {
      ADD_FAILURE() << "the peer sent no hello, or its clock could not be made: " << error;
      return false;
    }
    if (!ryx::wire::Send(sock_, ryx::wire::Op::kReply, 0, {},
                         {Clock::Get().SharedFd(), client_->SlotsFd(), client_->NudgeFd()})) {
      ADD_FAILURE() << "the peer went before it got its clock";
      return false;
    }
    char ready = 0;
    if (!Receive(&ready, 1)) {
      ADD_FAILURE() << "the peer ended without making its window, status " << Wait();
      return false;
    }
    return true;
  }

  // Idle on the clock until the peer sends n bytes; false when it ended (or broke the socket) first.
  bool Receive(void* into, size_t n) {
    Clock::IdleScope idle;
    ssize_t got;
    do {
      got = read(sock_, into, n);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(n);
  }

  // The peer's exit status (it must end by itself or have been killed).
  int Wait() {
    int status = 0;
    {
      Clock::IdleScope idle;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (client_) client_->Detach();  // as the board host does when the process's pidfd fires
    return status;
  }

  // Carries out the wakes the peer posts for waiters of this process (its answer to a send), as the board
  // host's manager does for its clients. No participant: a posted wake holds the clock until it is served.
  void StartAgent() {
    stop_ = eventfd(0, EFD_CLOEXEC);
    agent_ = std::thread([this, client = client_, stop = stop_] {
      for (;;) {
        pollfd p[2] = {{client->NudgeFd(), POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (p[0].revents) client->ServeWakeRequests();
      }
    });
  }
  void StopAgent() {
    if (!agent_.joinable()) return;
    uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    agent_.join();
    close(stop_);
    client_.reset();
  }

  pid_t pid_ = -1;
  int sock_ = -1;
  int stop_ = -1;
  std::shared_ptr<ryx::ClientClock> client_;
  std::thread agent_;
};

TEST_F(RemoteTest, CopyDataReachesAWindowOfAnotherProcessAndBringsItsAnswerBack) {
  UseVirtualClock();
  ASSERT_TRUE(Start(Peer::kServe));
  const pid_t pid = pid_;
  HWND w = FindWindowA(nullptr, kTitle);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 2"), nullptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  EXPECT_EQ(owner, static_cast<DWORD>(pid));

  uint8_t payload[8] = {3, 0, 0, 0, 5, 0, 0, 0};
  COPYDATASTRUCT cds{302, sizeof(payload), payload};
  EXPECT_EQ(SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 302 + 8);
  COPYDATASTRUCT empty{6, 0, nullptr};
  EXPECT_EQ(SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 6);
  // Messages whose parameters would be addresses here are not carried.
  EXPECT_EQ(SendMessageA(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("x")), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  COPYDATASTRUCT huge{1, static_cast<DWORD>(ryx::user::kMaxCopyData + 1), payload};
  EXPECT_EQ(SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&huge)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The meeting place is private to the user.
  struct stat st;
  ASSERT_EQ(stat(ryx::user::WindowsFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SendMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(FindWindowA(nullptr, kTitle), nullptr);
}

TEST_F(RemoteTest, ASendToAProcessThatDiedFailsAtOnce) {
  UseVirtualClock();
  ASSERT_TRUE(Start(Peer::kDie));
  const pid_t pid = pid_;
  EXPECT_EQ(Wait(), 0);
  ryx::Time before = ryx::Now();
  // Its window was never taken down; the handle still names the dead process.
  HWND w = reinterpret_cast<HWND>((static_cast<uint64_t>(pid) << 32) | 0x100);
  COPYDATASTRUCT cds{1, 0, nullptr};
  EXPECT_EQ(SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(ryx::Now(), before);
  EXPECT_EQ(FindWindowA(nullptr, kTitle), nullptr);
  // What it left behind is cleared away.
  EXPECT_NE(access((ryx::user::WindowsFolder() + "/" + std::to_string(pid) + ".sock").c_str(), F_OK), 0);
}

TEST_F(RemoteTest, ASendToAHungProcessGivesUpAfterItsTimeOutOnTheSharedClock) {
  UseVirtualClock();
  ASSERT_TRUE(Start(Peer::kHang));
  HWND w = FindWindowA(nullptr, kTitle);
  ASSERT_NE(w, nullptr);
  ryx::Time before = ryx::Now();
  COPYDATASTRUCT cds{1, 0, nullptr};
  EXPECT_EQ(SendMessageA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  ryx::Time waited = ryx::Now() - before;
  EXPECT_GE(waited, Milliseconds(ryx::user::kCrossProcessSendTimeoutMs));
  EXPECT_LT(waited, Milliseconds(ryx::user::kCrossProcessSendTimeoutMs + 1000));
  DWORD_PTR r = 0;
  before = ryx::Now();
  EXPECT_FALSE(SendMessageTimeoutA(w, WM_USER + 1, 0, 0, SMTO_NORMAL, 100, &r));
  EXPECT_EQ(ryx::Now() - before, Milliseconds(100));
}

}  // namespace
}  // namespace wt
