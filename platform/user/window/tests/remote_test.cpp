// FindWindow and WM_COPYDATA between two processes of the user: the reply value, a dead peer, a hung peer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"

namespace wt {
namespace {

using ryx::Clock;
using ryx::Milliseconds;

constexpr char kTitle[] = "Pemu HD Control Panel 1";

// One-byte signals between a test and its child, so neither ever sleeps.
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void Signal() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  void Await() {
    Clock::IdleScope idle;
    char c;
    EXPECT_EQ(read(fd[0], &c, 1), 1);
  }
};

enum class Peer { kServe, kDie, kHang };

// The child: a panel-like window that answers WM_COPYDATA with dwData + the sum of the payload's bytes.
[[noreturn]] void RunChild(Peer how, Pipe& ready, Pipe& hold) {
  // Busy on the shared clock from the start: until its first wait the child would count for nothing, and the
  // clock could jump past a send that reached it meanwhile.
  Clock::Get().Participate();
  g_handler = [](HWND h, UINT msg, WPARAM wparam, LPARAM lparam, LRESULT* r) {
    if (msg == WM_COPYDATA) {
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lparam);
      LRESULT sum = static_cast<LRESULT>(cds->dwData);
      for (DWORD i = 0; i < cds->cbData; ++i) sum += static_cast<const uint8_t*>(cds->lpData)[i];
      // The sender is named in wParam (it may have no window: 0).
      *r = wparam == 0 ? sum : -1;
      return true;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    static_cast<void>(h);
    return false;
  };
  HWND w = MakeWindow(kTitle, WS_OVERLAPPEDWINDOW);
  if (!w) _exit(2);
  ready.Signal();
  if (how == Peer::kDie) _exit(0);
  if (how == Peer::kHang) {
    // Never looks at its queue again; waits (idle on the clock) until the test ends it.
    Clock::IdleScope idle;
    char c;
    while (read(hold.fd[0], &c, 1) != 0) {
    }
    _exit(0);
  }
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0)) DispatchMessageA(&m);
  _exit(0);
}

class RemoteTest : public WindowTest {
 protected:
  pid_t Start(Peer how) {
    // The child inherits no thread but this one: the clock's pump stops for the fork, so that it cannot hold
    // the allocator's lock the child will need (the child then waited for it for ever).
    Clock::Get().StopPump();
    pid_t pid = fork();
    if (pid == 0) RunChild(how, ready_, hold_);
    Clock::Get().StartPump();
    ready_.Await();
    return pid;
  }
  int Wait(pid_t pid) {
    Clock::IdleScope idle;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  Pipe ready_, hold_;
};

TEST_F(RemoteTest, CopyDataReachesAWindowOfAnotherProcessAndBringsItsAnswerBack) {
  UseVirtualClock();
  pid_t pid = Start(Peer::kServe);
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
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(FindWindowA(nullptr, kTitle), nullptr);
}

TEST_F(RemoteTest, ASendToAProcessThatDiedFailsAtOnce) {
  UseVirtualClock();
  pid_t pid = Start(Peer::kDie);
  EXPECT_EQ(Wait(pid), 0);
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
  pid_t pid = Start(Peer::kHang);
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
  kill(pid, SIGKILL);
  Wait(pid);
}

}  // namespace
}  // namespace wt
