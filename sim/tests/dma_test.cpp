// DMA engines walking descriptor chains over the bus.
#include <algorithm>

#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

constexpr uint32_t kCardToHost = 0x80000000u;

class DmaTest : public SimTest {
 protected:
  // Programs engine n (1-4) with the first descriptor and sets its go bit as the driver does.
  void Go(int n, uint32_t host, uint32_t card, uint32_t count, uint32_t next) {
    const uint32_t base = 32 + 4 * (n - 1);
    board_->Write(base, host);
    board_->Write(base + 1, card);
    board_->Write(base + 2, count);
    board_->Write(base + 3, next);
    board_->Write(49, board_->Read(49) | (1u << (26 + n)));
    board_->Write(48, board_->Read(48) | (1u << (n - 1)));
  }
  bool Busy(int n) { return board_->Read(48) & (1u << (n - 1)); }
  bool Done(int n) { return board_->Read(48) & (1u << (26 + n)); }
  // Runs the board until engine n completes; returns the time it took.
  Time RunToCompletion(int n) {
    const Time start = Now();
    for (int i = 0; i < 100 && Busy(n); ++i) Step();
    return Now() - start;
  }
};

TEST_F(DmaTest, ChainMovesDataBothWaysAndCompletesLater) {
  Make();
  uint8_t* src = bus_.Add(0x10000, 8192);
  for (int i = 0; i < 8192; ++i) src[i] = static_cast<uint8_t>(i * 7);
  bus_.Add(0x40000, 64);
  // Host to card: two elements of one buffer into frame 3 at offset 0x100, linked through a chain.
  const uint32_t card = 3 * 0x800000 + 0x100;
  bus_.PutDescriptor(0x40000, 0x10000 + 4096, card + 4096, 4096 / 4, 0);
  Go(1, 0x10000, card, 4096 / 4, 0x40000);
  EXPECT_TRUE(Busy(1));
  EXPECT_FALSE(Done(1));
  const Time took = RunToCompletion(1);
  EXPECT_GE(took, 8192 / 100);  // 1 GB/s: the data does not arrive at once
  EXPECT_TRUE(Done(1));
  std::vector<uint8_t> back(8192);
  ASSERT_TRUE(board_->ReadFrameMemory(card, back.data(), back.size()));
  EXPECT_EQ(0, memcmp(back.data(), src, 8192));

  // Card to host into another buffer, on engine 2.
  uint8_t* dst = bus_.Add(0x20000, 8192);
  Go(2, 0x20000, card, kCardToHost | (8192 / 4), 0);
  RunToCompletion(2);
  EXPECT_TRUE(Done(2));
  EXPECT_EQ(0, memcmp(dst, src, 8192));
  EXPECT_EQ(board_->DmaFaultCount(), 0u);
}

TEST_F(DmaTest, CompletionDrivesTheLineThroughRegister49) {
  Make();
  bus_.Add(0x10000, 64);
  Go(3, 0x10000, 0, 16, 0);
  RunToCompletion(3);
  EXPECT_TRUE(Done(3));
  EXPECT_FALSE(board_->LineHigh());  // completion interrupt not enabled
  board_->Write(49, 0x4);
  EXPECT_TRUE(board_->LineHigh());
  board_->Write(49, 0x4 | 0x20000000);  // acknowledge engine 3
  EXPECT_FALSE(Done(3));
  EXPECT_FALSE(board_->LineHigh());
  EXPECT_EQ(board_->Read(49), 0x4u);
}

TEST_F(DmaTest, UnresolvableAddressesFaultButTheEngineCompletes) {
  Make();
  uint8_t* buf = bus_.Add(0x10000, 4096);
  memset(buf, 0xAB, 4096);
  // A descriptor whose next points nowhere: the first element still moves, the chain ends.
  Go(1, 0x10000, 0x1000, 1024, 0xDEAD0000);
  RunToCompletion(1);
  EXPECT_TRUE(Done(1));
  EXPECT_EQ(board_->DmaFaultCount(), 1u);
  uint8_t byte = 0;
  board_->ReadFrameMemory(0x1000 + 4095, &byte, 1);
  EXPECT_EQ(byte, 0xAB);

  // A data address outside host memory, and a card address outside board memory.
  board_->Write(49, 0x08000000);
  Go(1, 0x90000000, 0, kCardToHost | 1024, 0);
  RunToCompletion(1);
  EXPECT_TRUE(Done(1));
  EXPECT_EQ(board_->DmaFaultCount(), 2u);
  board_->Write(49, 0x08000000);
  Go(1, 0x10000, 0xFFFFF000, 1024, 0);
  RunToCompletion(1);
  EXPECT_EQ(board_->DmaFaultCount(), 3u);
}

TEST_F(DmaTest, ALoopingChainIsCutOff) {
  Make();
  bus_.Add(0x10000, 64);
  bus_.Add(0x40000, 16);
  bus_.PutDescriptor(0x40000, 0x10000, 0, 1, 0x40000);  // points at itself
  Go(1, 0x10000, 0, 1, 0x40000);
  RunToCompletion(1);
  EXPECT_TRUE(Done(1));
  EXPECT_EQ(board_->DmaFaultCount(), 1u);
}

TEST_F(DmaTest, EngineFourOnlyWhereTheBoardHasIt) {
  BoardConfig c;
  c.board_id = 0x10120900;
  Make(c);
  bus_.Add(0x10000, 64);
  Go(4, 0x10000, 0, 16, 0);
  EXPECT_FALSE(Busy(4));
  EXPECT_NE(board_->LastGuestError().find("engine 4"), std::string::npos);

  c.board_id = 0x10174700;
  Make(c);
  Go(4, 0x10000, 0, 16, 0);
  EXPECT_TRUE(Busy(4));
  RunToCompletion(4);
  EXPECT_TRUE(Done(4));
}

TEST_F(DmaTest, StalledEngineNeverCompletesUntilReleased) {
  BoardConfig c;
  c.faults.stalled_dma_engines = 1u << 1;  // engine 2
  Make(c);
  bus_.Add(0x10000, 64);
  Go(2, 0x10000, 0, 16, 0);
  Go(1, 0x10000, 64, 16, 0);
  Advance(kTicksPerSecond);
  EXPECT_TRUE(Busy(2));
  EXPECT_FALSE(Done(2));
  EXPECT_TRUE(Done(1));  // the others run
  board_->SetFaults({});
  runner_->Service();
  EXPECT_TRUE(Done(2));
}

TEST_F(DmaTest, ClearingTheGoBitStopsTheEngine) {
  Make();
  bus_.Add(0x10000, 1 << 20);
  Go(1, 0x10000, 0, kCardToHost | (1 << 18), 0);
  runner_->Service();
  board_->Write(48, board_->Read(48) & ~1u);
  EXPECT_FALSE(Busy(1));
  Advance(kTicksPerSecond);
  EXPECT_FALSE(Done(1));
}

// A chain's data moves in one go when its engine starts, so the host's copy lies inside the modelled bus time
// and nothing is left to move at its end; the completion comes when the bus time has passed. A stop keeps
// what moved; a stalled engine moves nothing until it is released.
TEST_F(DmaTest, AChainsDataMovesAtItsStartAndItCompletesAtItsBusTime) {
  constexpr uint32_t kBytes = 1 << 20;
  constexpr uint32_t kHost = 0x100000;
  constexpr uint32_t kCard = 2 * 0x800000;
  for (const bool to_host : {true, false}) {
    SCOPED_TRACE(to_host ? "card to host" : "host to card");
    std::vector<uint8_t> pattern(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + i / 4096 + 1);
    uint8_t* host = nullptr;
    auto make = [&](BoardConfig c) {
      Make(c);
      host = bus_.Add(kHost, kBytes);
      if (to_host) {
        ASSERT_TRUE(board_->WriteFrameMemory(kCard, pattern.data(), kBytes));
      } else {
        memcpy(host, pattern.data(), kBytes);
      }
    };
    auto landed = [&] {
      std::vector<uint8_t> v(kBytes);
      if (to_host) {
        memcpy(v.data(), host, kBytes);
      } else {
        EXPECT_TRUE(board_->ReadFrameMemory(kCard, v.data(), kBytes));
      }
      return v;
    };
    const uint32_t count = (to_host ? kCardToHost : 0) | (kBytes / 4);

    ASSERT_NO_FATAL_FAILURE(make({}));
    Go(1, kHost, kCard, count, 0);
    const Time start = Now();
    runner_->Service();
    EXPECT_TRUE(landed() == pattern);
    Advance(DmaBusTime(kBytes) - 1);
    EXPECT_TRUE(Busy(1));
    EXPECT_FALSE(Done(1));
    RunToCompletion(1);
    EXPECT_TRUE(Done(1));
    EXPECT_EQ(Now() - start, DmaBusTime(kBytes));
    EXPECT_TRUE(landed() == pattern);
    EXPECT_EQ(board_->DmaFaultCount(), 0u);

    // Stopped at once: what moved stays, and no completion comes.
    ASSERT_NO_FATAL_FAILURE(make({}));
    Go(1, kHost, kCard, count, 0);
    runner_->Service();
    board_->Write(48, board_->Read(48) & ~1u);
    Advance(kTicksPerSecond);
    EXPECT_FALSE(Done(1));
    EXPECT_TRUE(landed() == pattern);

    // Stalled: nothing moves until the engine is released.
    BoardConfig stalled;
    stalled.faults.stalled_dma_engines = 1;
    ASSERT_NO_FATAL_FAILURE(make(stalled));
    Go(1, kHost, kCard, count, 0);
    Advance(kTicksPerSecond);
    const std::vector<uint8_t> none = landed();
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](uint8_t b) { return b == 0; }));
    board_->SetFaults({});
    runner_->Service();
    EXPECT_TRUE(Done(1));
    EXPECT_TRUE(landed() == pattern);
  }
}

TEST_F(DmaTest, ASegmentThatFailsInSeveralPiecesCountsOneFault) {
  Make();
  bus_.Add(0x100000, 256 * 1024);  // the chain's segment runs 768 KiB past it
  Go(1, 0x100000, 0, kCardToHost | (1 << 18), 0);
  RunToCompletion(1);
  EXPECT_TRUE(Done(1));
  EXPECT_EQ(board_->DmaFaultCount(), 1u);
}

TEST_F(DmaTest, StaleGoBitWrittenBackAfterCompletionDoesNotRestart) {
  Make();
  bus_.Add(0x10000, 64);
  Go(1, 0x10000, 0, 16, 0);
  const uint32_t stale = board_->Read(48);  // go bit 1, read before completion
  RunToCompletion(1);
  board_->Write(48, stale | 0x2);  // another engine started by read-modify-write
  EXPECT_FALSE(Busy(1));
  EXPECT_TRUE(Done(1));
  EXPECT_TRUE(Busy(2));
}

}  // namespace
}  // namespace ryx::sim::test
