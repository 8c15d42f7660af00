// Boards shared between processes: attach from a forked process, mapped views, a lock holder that dies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/shared_state.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

// Runs body in a child process; returns its exit status (0 = every check in it held).
template <typename F>
int InChild(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SimTest, ForkedProcessSeesAndDrivesTheSameBoard) {
  BoardConfig c;
  c.board_id = 0x10160200;  // separate windows: three memfds
  c.input1_format = 2;
  Board& b = Make(c);
  b.Write(0, 0x204);
  b.Write(2, 3);
  b.Ba1()[100] = 0x77;
  b.ClearWriteLog();
  const BoardFds fds = b.Fds();

  int child = InChild([&] {
    std::string error;
    auto mine = Board::Attach(fds, &error);
    if (!mine) return 1;
    if (mine->Read(0) != 0x204 || mine->Read(50) != 0x10160200 || (mine->Read(22) & 0xFF) != 0x44) return 2;
    if (mine->Ba1()[100] != 0x77) return 3;
    // A client maps its own view of the register file and routes it to the model.
    void* view = mmap(nullptr, Board::kBa0Size, PROT_READ | PROT_WRITE, MAP_SHARED, fds.board, 0);
    if (view == MAP_FAILED) return 4;
    auto* regs = static_cast<volatile uint32_t*>(view);
    RegisterMmioWindow(regs, Board::kBa0Size, mine.get());
    RegWrite32(regs + 9, 0xC0FFEE);
    RegWrite32(regs + 2, 5);  // the window swap happens in this process
    UnregisterMmioWindow(regs);
    munmap(view, Board::kBa0Size);
    mine->Ba1()[200] = 0x88;
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(b.Read(9), 0xC0FFEEu);
  EXPECT_EQ(b.Read(2), 5u);
  EXPECT_EQ(b.Ba1()[200], 0x88);
  uint8_t v = 0;
  b.ReadFrameMemory(3 * 8 * (1 << 20) + 100, &v, 1);  // frame 3 went back to memory in the child
  EXPECT_EQ(v, 0x77);
  auto log = b.WriteLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].pid, getpid());
  EXPECT_EQ(log[0].reg, 9u);
}

TEST_F(SimTest, LockHeldByADeadProcessIsRecovered) {
  Board& b = Make();
  auto* state = reinterpret_cast<detail::SharedState*>(
      reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(b.Registers())) + Board::kBa0Size);
  ASSERT_EQ(InChild([&] { return pthread_mutex_lock(&state->mutex); }), 0);
  b.Write(9, 42);
  EXPECT_EQ(b.Read(9), 42u);
}

TEST_F(SimTest, AttachRefusesWhatIsNoBoard) {
  Board& b = Make();
  std::string error;
  EXPECT_FALSE(Board::Attach({}, &error));
  int junk = memfd_create("junk", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(junk, 1 << 20), 0);
  EXPECT_FALSE(Board::Attach({junk, b.Fds().frames, -1}, &error));
  EXPECT_FALSE(Board::Attach({b.Fds().board, b.Fds().frames, junk}, &error));  // window on a one-window board
  close(junk);
  auto again = Board::Attach(b.Fds(), &error);
  ASSERT_TRUE(again) << error;
  again->Write(9, 7);
  EXPECT_EQ(b.Read(9), 7u);
}

TEST_F(SimTest, FaultSwitchesAreShared) {
  Board& b = Make();
  auto other = Board::Attach(b.Fds());
  ASSERT_TRUE(other);
  Faults f;
  f.no_done = true;
  f.stalled_dma_engines = 5;
  other->SetFaults(f);
  EXPECT_TRUE(b.GetFaults().no_done);
  EXPECT_EQ(b.Config().faults.stalled_dma_engines, 5u);
}

// What the kernel layer sees of a board: its windows, the memory objects behind them, the interrupt line.
TEST_F(SimTest, PciWindowsNameTheirMemoryObjects) {
  Board& b = Make();
  const PciDevice& pci = b;
  const std::vector<int> objects = pci.MemoryObjects();
  ASSERT_EQ(objects.size(), 2u);
  PciDevice::Window ba0 = pci.Bar(0), ba1 = pci.Bar(1);
  EXPECT_TRUE(ba0.registers);
  EXPECT_EQ(ba0.size, Board::kBa0Size);
  // Clients get the register file read-only.
  EXPECT_NE(objects[ba0.memory_object], b.Fds().board);
  EXPECT_EQ(fcntl(objects[ba0.memory_object], F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(mmap(nullptr, Board::kBa0Size, PROT_READ | PROT_WRITE, MAP_SHARED, objects[ba0.memory_object], 0),
            MAP_FAILED);
  EXPECT_EQ(ba0.mapping, reinterpret_cast<const volatile uint8_t*>(b.Registers()));
  EXPECT_FALSE(ba1.registers);
  EXPECT_EQ(ba1.size, b.Ba1Size());
  EXPECT_EQ(objects[ba1.memory_object], b.Ba1Fd());
  EXPECT_EQ(ba1.mapping, b.Ba1());
  EXPECT_EQ(pci.Bar(2).size, 0u);
  EXPECT_EQ(pci.InterruptWakeId(), b.LineWakeId());
  EXPECT_FALSE(pci.InterruptLine());

  BoardConfig separate;
  separate.board_id = 0x10160200;
  Board& s = Make(separate);
  const std::vector<int> three = s.MemoryObjects();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[s.Bar(1).memory_object], s.Fds().window);
  EXPECT_EQ(s.Bar(1).mapping, s.Ba1());
}

}  // namespace
}  // namespace ryx::sim::test
