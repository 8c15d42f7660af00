// Client ports: a client's stores reach the board in order through the board thread, its reads see them,
// the DMA engines' registers are refused, a queue full of nonsense harms nobody, and the ports of processes
// that ended are freed.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../src/port_shared.h"
#include "ryx/client_port.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

class PortTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Make();
  }
  void TearDown() override { runner_->Stop(); }

  std::unique_ptr<ClientPort> Attach() {
    std::string error;
    auto port = ClientPort::Attach(board_->MemoryObjects()[0], board_->ClientPort(getpid()), &error);
    EXPECT_TRUE(port) << error;
    return port;
  }
};

TEST_F(PortTest, StoresArriveInOrderAndTheDmaRegistersAreRefused) {
  runner_->Start();  // a client waits for the board thread
  auto port = Attach();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->BoardId(), board_->BoardId());
  board_->ClearWriteLog();
  for (uint32_t v = 1; v <= 100; ++v) port->MmioWrite32(9 * 4, v);
  EXPECT_EQ(port->MmioRead32(9 * 4), 100u);
  // A store to the go bits and to a descriptor register: refused, the engines untouched.
  port->MmioWrite32(48 * 4, 0xF);
  port->MmioWrite32(33 * 4, 0x1234);
  EXPECT_EQ(port->MmioRead32(48 * 4) & 0xF, 0u);
  EXPECT_EQ(board_->Read(33), 0u);
  EXPECT_EQ(port->RefusedStores(), 2u);
  EXPECT_EQ(board_->RefusedStores(), 2u);
  EXPECT_NE(board_->LastGuestError().find("refused"), std::string::npos);
  const auto log = board_->WriteLog();
  ASSERT_EQ(log.size(), 100u);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].value, i + 1);
  EXPECT_EQ(log[0].pid, getpid());
  // The configuration port streams bytes without waiting; a read sees them applied.
  port->MmioWrite32(17 * 4, 0x100);
  Clock::Get().AdvanceBy(Milliseconds(2));
  for (int i = 0; i < 20000; ++i) port->MmioWrite32(17 * 4, 0x55);
  EXPECT_EQ(port->MmioRead32(17 * 4) & 0x100, 0u);  // ready, and every byte taken
  EXPECT_NE(board_->GuestErrorCount(), 0u);          // 0x55 is no sync word: garbled, as it should be
  // The audio counter is computed in the client and agrees with the board's.
  const uint32_t mine = port->MmioRead32(28 * 4);
  const uint32_t board = board_->Read(28);
  EXPECT_LE(mine - 1, board);
  EXPECT_LE(board - mine, 2u);
}

// The board thread's part taken by hand: a pass that stops short of a waiting read wakes its client for
// nothing; the pass that answers it must wake it again.
TEST_F(PortTest, AReadBehindAFullPassIsAnsweredByTheNextPass) {
  auto port = Attach();
  ASSERT_TRUE(port);
  for (int i = 0; i < 5000; ++i) port->MmioWrite32(17 * 4, 0x55);  // bytes only: nothing waits
  std::atomic<bool> answered{false};
  uint32_t value = 0;
  std::thread client = StartThread([&] {
    value = port->MmioRead32(17 * 4);
    answered = true;
  });
  Clock::Get().AdvanceBy(0);  // the client waits for its answer
  runner_->Service();         // one pass: the read is not in it
  Clock::Get().AdvanceBy(0);  // the client looked and waits again
  EXPECT_FALSE(answered.load());
  runner_->Service();
  Clock::Get().AdvanceBy(0);
  EXPECT_TRUE(answered.load()) << "the pass that answered the read left its client asleep";
  // Without the answer the client gives up at its time-out, so the test ends either way.
  Clock::Get().AdvanceBy(ClientPort::kAnswerTimeout);
  client.join();
  EXPECT_NE(value, 0xFFFFFFFFu);
}

TEST_F(PortTest, AQueueOfNonsenseHarmsNobody) {
  const int fd = board_->ClientPort(getpid());
  ASSERT_GE(fd, 0);
  void* p = mmap(nullptr, sizeof(detail::PortShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* shared = static_cast<detail::PortShared*>(p);
  const uint64_t errors = board_->GuestErrorCount();
  // Its size is sealed, as are the board's own memory objects a client maps.
  EXPECT_NE(ftruncate(fd, 0), 0);
  EXPECT_NE(ftruncate(board_->Fds().frames, 4096), 0);
  // Entries of unknown kinds and registers, then a head far beyond anything posted.
  shared->ring[0].op_reg = 9u << 16 | 5;
  shared->ring[1].op_reg = detail::kPortStore << 16 | 0xFFFF;
  shared->ring[2].op_reg = detail::kPortStore << 16 | 9;
  shared->ring[2].value = 77;
  shared->head = 3;
  runner_->Service();
  EXPECT_EQ(board_->Read(9), 77u);
  shared->head = 1ull << 60;
  shared->tail = 5;  // the host keeps its own count
  runner_->Service();
  EXPECT_GE(board_->GuestErrorCount(), errors + 3);
  board_->Write(9, 8);
  EXPECT_EQ(board_->Read(9), 8u);
  munmap(p, sizeof(detail::PortShared));
}

TEST_F(PortTest, PortsOfEndedProcessesAreFreedAndBounded) {
  std::vector<pid_t> children;
  for (int i = 0; i < Board::kMaxClientPorts; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    children.push_back(pid);
    EXPECT_GE(board_->ClientPort(pid), 0) << i;
  }
  EXPECT_EQ(board_->ClientPortCount(), static_cast<size_t>(Board::kMaxClientPorts));
  EXPECT_EQ(board_->ClientPort(getpid()), -1);  // no room
  // The same process gets its one port again.
  EXPECT_EQ(board_->ClientPort(children[0]), board_->ClientPort(children[0]));
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  board_->ClientEnded(children[0]);
  runner_->Service();
  EXPECT_EQ(board_->ClientPortCount(), 0u);
  EXPECT_GE(board_->ClientPort(getpid()), 0);
}

}  // namespace
}  // namespace ryx::sim::test
