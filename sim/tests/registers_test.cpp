// Register side effects, the interrupt line, input status, the audio counter and the write log.
#include <unistd.h>

#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

// Rate 4 gives fields of 333667 / 2 ticks, which the lower bound on the wait in
// LineRiseWakesItsWaiter depends on.
constexpr uint32_t k1080i5994 = (0u << 7) | 4;  // register 0: standard 0, rate 4

// Each config field is checked in the register that exposes it: register 21 keeps the revision in
// its low four bits, and register 48 keeps the PCI FPGA version in bits 8 to 15 and the 64-bit
// slot flag as 0x20.
TEST_F(SimTest, IdentityRegistersComeFromTheConfig) {
  BoardConfig c;
  c.board_id = 0x10174700;
  c.serial = "1234AB";
  c.revision = 5;
  c.pci_fpga_version = 0x42;
  c.slot_64bit = true;
  Board& b = Make(c);
  EXPECT_EQ(b.Read(50), 0x10174700u);
  EXPECT_EQ(b.Read(54), 0x34333231u);
  EXPECT_EQ(b.Read(55), 0x00004241u);
  EXPECT_EQ(b.Read(21) & 0xF, 5u);
  EXPECT_EQ((b.Read(48) >> 8) & 0xFF, 0x42u);
  EXPECT_EQ(b.Read(48) & 0x20, 0x20u);
  EXPECT_EQ(b.Config().serial, "1234AB");
}

// Create refuses an ID it does not know and names that ID in hex in the error. A known ID is not
// enough on its own either, because the nine-character serial is refused too.
TEST_F(SimTest, UnknownBoardIdIsRefused) {
  BoardConfig c;
  c.board_id = 0x12345678;
  std::string error;
  EXPECT_FALSE(Board::Create(c, &error));
  EXPECT_NE(error.find("0x12345678"), std::string::npos);
  c.board_id = 0x10196500;
  c.serial = "123456789";
  EXPECT_FALSE(Board::Create(c, &error));
}

// Each read is masked to the bits the case pins. For register 48, the version byte and the 0x10
// storage bit are compared, while the slot and done bits are expected to read 0.
TEST_F(SimTest, WritesOfReadOnlyAndModelBitsAreKeptOut) {
  Board& b = Make();
  struct Case {
    uint32_t reg, write, mask, expect;
  } cases[] = {
      {50, 0xDEADBEEF, 0xFFFFFFFF, 0x10196500},  // board ID
      {54, 0, 0xFFFFFFFF, 0x30585952},           // serial "RYX0"
      {21, 0xFFFFFFFF, 0xFFFFFFFF, 0x2},         // status: nothing pending, revision 2
      {48, 0xFFFFFFF0, 0x7C00FF30, 0x0310},      // DMA control: version 3, no slot or done bits
      {48, 0x10, 0x10, 0x10},                    // force 64-bit transfers is plain storage
      {20, 0xFF0081FF, 0xFFFFFFFF, 0x1FF},       // enables stay, acknowledge bits read 0
      {49, 0x7800000F, 0xFFFFFFFF, 0xF},         // engine enables stay, acknowledge bits read 0
      {9, 0x12345678, 0xFFFFFFFF, 0x12345678},   // plain storage
      {2047, 7, 0xFFFFFFFF, 7},
  };
  for (const Case& c : cases) {
    b.Write(c.reg, c.write);
    EXPECT_EQ(b.Read(c.reg) & c.mask, c.expect) << "register " << c.reg;
  }
  // At least three of the writes above are expected to count as guest errors. The exact number is
  // left open, and only the two accesses below are counted precisely.
  EXPECT_GE(b.GuestErrorCount(), 3u);
  uint64_t errors = b.GuestErrorCount();
  // 2047 was still plain storage, so 2048 is out of range. This write and the read of 5000 each
  // add one guest error, and the out-of-range read returns all ones.
  b.Write(2048, 1);
  EXPECT_EQ(b.Read(5000), 0xFFFFFFFFu);
  EXPECT_EQ(b.GuestErrorCount(), errors + 2);
}

// Step advances the clock to the first output vertical, which is half a 1080i frame after the
// standard is written.
TEST_F(SimTest, OutputVerticalRaisesTheLineOnlyWhileEnabled) {
  Board& b = Make();
  b.Write(0, k1080i5994);
  Step();
  EXPECT_TRUE(b.Read(21) & 0x80000000u);  // pending even while disabled
  EXPECT_FALSE(b.LineHigh());
  // Bit 26 of register 48 follows the interrupt line, so it stays clear while the source is not
  // enabled.
  EXPECT_FALSE(b.Read(48) & (1u << 26));

  // Enabling a source whose status bit is already pending raises the line at once, without waiting
  // for another vertical.
  b.Write(20, 0x1);  // enable type 0
  EXPECT_TRUE(b.LineHigh());
  EXPECT_TRUE(b.Read(48) & (1u << 26));

  // Acknowledging another source leaves it pending.
  b.Write(20, 0x1 | 0x40000000);
  // Bit 30 acknowledges the input 1 vertical, which is not pending here, so the output vertical
  // keeps the line high.
  EXPECT_TRUE(b.LineHigh());
  b.Write(20, 0x1 | 0x80000000);
  EXPECT_FALSE(b.Read(21) & 0x80000000u);
  EXPECT_FALSE(b.LineHigh());
  EXPECT_FALSE(b.Read(48) & (1u << 26));
  // The acknowledge bit reads back as 0, and only the enable bit written with it stays.
  EXPECT_EQ(b.Read(20), 0x1u);
}

// Input 1's vertical (status bit 30) raises the line only through enable 0x2. Each of the other
// enables tried leaves it low.
TEST_F(SimTest, EachEnableBitGuardsItsOwnStatusBit) {
  Board& b = Make();
  b.SetInputSignal(1, 4);  // 720p 59.94 on input 1
  Step();
  ASSERT_TRUE(b.Read(21) & 0x40000000u);
  for (uint32_t enable : {0x1u, 0x4u, 0x8u, 0x100u}) {
    b.Write(20, enable);
    EXPECT_FALSE(b.LineHigh()) << enable;
  }
  b.Write(20, 0x2);
  EXPECT_TRUE(b.LineHigh());
}

TEST_F(SimTest, LineRiseWakesItsWaiter) {
  Board& b = Make();
  b.Write(0, k1080i5994);
  b.Write(20, 0x1);
  // Counted busy from here: no vertical may pass before the start is taken.
  Clock::Get().Participate();
  // The runner thread drives the board while the pump moves virtual time on.
  runner_->Start();
  Clock::Get().StartPump();
  const Time start = Now();
  // Wait returns once the predicate holds, or at the 100 ms deadline with a false result.
  bool high = Clock::Get().Wait({b.LineWakeId()}, start + Milliseconds(100), [&] { return b.LineHigh(); });
  Clock::Get().StopPump();
  runner_->Stop();
  EXPECT_TRUE(high);
  // The first vertical falls at half of 333667, so waking before then would mean the line rose
  // early.
  EXPECT_GE(Now() - start, 333667 / 2);
  EXPECT_TRUE(b.Read(21) & 0x80000000u);
}

TEST_F(SimTest, InputStatusEncodesEachSignal) {
  struct Case {
    uint32_t in1, in2, ref;
    bool auto1;
    uint32_t expect;
  } cases[] = {
      {0, 0, 0, true, 0x0808},                       // no signals: neither input autotimed
      {2, 0, 0, true, 0x0844},                       // 1080i 59.94: rate 4, kind 4
      {2, 0, 0, false, 0x084C},                      // not autotimed: bit 3
      {8, 0, 0, true, 0x08C4},                       // 1080p 29.97: progressive
      {0, 17, 0, true, 0x20000008 | 0xB000},         // 720p 50: rate 8 (bit 29), kind 3, progressive
      {14, 0, 0, true, 0x40000086 | 0x0800},         // 1080p 2K 24: kind 8 (bit 30), rate 6
      {65, 32, 0, true, 0x40000015 | 0x1400},        // 1556psf 15: rate 13 (bit 28), kind 9; 525 on input 2
      {0, 0, 33, true, 0x00250808},                  // 625 reference
  };
  for (const Case& c : cases) {
    BoardConfig config;
    config.input1_format = c.in1;
    config.input2_format = c.in2;
    config.reference_format = c.ref;
    config.input1_autotimed = c.auto1;
    // Make builds a new board on each pass, so every case starts with its own input and reference
    // formats.
    Board& b = Make(config);
    // Only format 65 adds bit 28, which the table leaves out of that case's expected value.
    EXPECT_EQ(b.Read(22), c.expect | (c.in1 == 65 ? 0x10000000u : 0)) << c.in1 << " " << c.in2 << " " << c.ref;
  }
}

// With a start of 0xFFFFFF00 there are 256 samples left before the wrap. After 48000 samples the
// counter reads 47744, which is below the first value, while the unsigned difference is still
// 48000.
TEST_F(SimTest, AudioCounterRunsAt48kHz) {
  BoardConfig c;
  c.audio_counter_start = 0xFFFFFF00;
  Board& b = Make(c);
  uint32_t first = b.Read(28);
  Advance(kTicksPerSecond);
  EXPECT_EQ(b.Read(28) - first, 48000u);  // across the wrap
  EXPECT_LT(b.Read(28), first);
}

TEST_F(SimTest, AudioCounterMovesUnderABusyLoopOfReads) {
  Board& b = Make();
  uint32_t first = b.Read(28);
  int reads = 1;
  while (b.Read(28) == first && reads < 300000) ++reads;
  EXPECT_LT(reads, 100);  // about 21 one-microsecond reads per sample
  uint32_t last = b.Read(28);
  // Successive reads must never go backwards.
  for (int i = 0; i < 1000; ++i) {
    uint32_t v = b.Read(28);
    EXPECT_GE(v, last);
    last = v;
  }
}

TEST_F(SimTest, StalledAudioCounterStandsStillAndResumesFromThere) {
  Board& b = Make();
  Advance(Milliseconds(10));
  Faults f;
  f.stalled_audio_counter = true;
  b.SetFaults(f);
  uint32_t frozen = b.Read(28);
  Advance(kTicksPerSecond);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.Read(28), frozen);
  b.SetFaults({});
  Advance(Milliseconds(1));
  // The stalled second is not made up afterwards: 1 ms at 48 kHz adds 48 samples to the frozen
  // value.
  EXPECT_EQ(b.Read(28), frozen + 48);
}

TEST_F(SimTest, RegisterAccessorsRunTheModel) {
  Board& b = Make();
  // Registers() hands out the register block. RegRead32 and RegWrite32 on it run the same side
  // effects as Read and Write.
  volatile uint32_t* regs = b.Registers();
  RegWrite32(regs + 9, 0xABCD);
  EXPECT_EQ(b.Read(9), 0xABCDu);
  EXPECT_EQ(RegRead32(regs + 50), 0x10196500u);
  RegWrite32(regs + 50, 1);  // read-only through the accessor too
  EXPECT_EQ(RegRead32(regs + 50), 0x10196500u);
  uint32_t c1 = RegRead32(regs + 28);
  Advance(Milliseconds(1));
  EXPECT_EQ(RegRead32(regs + 28) - c1, 48u);
}

TEST_F(SimTest, WriteLogRecordsWritesWithWriterAndTime) {
  Board& b = Make();
  // The log is cleared so that only the two writes below are counted.
  b.ClearWriteLog();
  b.Write(0, 0x204);
  Advance(Milliseconds(5));
  b.Write(20, 0x7);
  auto log = b.WriteLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].reg, 0u);
  EXPECT_EQ(log[0].value, 0x204u);
  EXPECT_EQ(log[0].pid, getpid());
  EXPECT_EQ(log[1].reg, 20u);
  EXPECT_EQ(log[1].time - log[0].time, Milliseconds(5));
  // With logging off, a write leaves no entry, so the size stays at 2.
  b.EnableWriteLog(false);
  b.Write(9, 1);
  EXPECT_EQ(b.WriteLog().size(), 2u);
}

TEST_F(SimTest, WriteLogKeepsTheNewestEntries) {
  Board& b = Make();
  b.ClearWriteLog();
  // 5000 writes into a log that keeps 4096 entries drop the first 904, so the oldest value kept is
  // 904 and the newest is 4999.
  for (uint32_t i = 0; i < 5000; ++i) b.Write(9, i);
  auto log = b.WriteLog();
  ASSERT_EQ(log.size(), 4096u);
  EXPECT_EQ(log.front().value, 5000u - 4096u);
  EXPECT_EQ(log.back().value, 4999u);
}

}  // namespace
}  // namespace ryx::sim::test
