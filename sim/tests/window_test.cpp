// The frame-buffer window: one window onto all frames, or a separate window per channel that shows
// the frame selected by registers 2 and 6.
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

constexpr size_t kMB = 1 << 20;

TEST_F(SimTest, OneWindowBoardShowsEveryFrameAtItsOffset) {
  BoardConfig c;
  c.board_id = 0x10120900;
  Board& b = Make(c);
  EXPECT_EQ(b.Ba1Size(), 256 * kMB);
  EXPECT_EQ(b.Ba1Fd(), b.Fds().frames);
  EXPECT_EQ(b.Fds().window, -1);
  b.Ba1()[5 * 8 * kMB + 10] = 0x5A;
  uint8_t v = 0;
  ASSERT_TRUE(b.ReadFrameMemory(5 * 8 * kMB + 10, &v, 1));
  EXPECT_EQ(v, 0x5A);
  EXPECT_FALSE(b.ReadFrameMemory(256 * kMB - 1, &v, 2));
}

TEST_F(SimTest, SeparateWindowShowsTheSelectedFrames) {
  BoardConfig c;
  c.board_id = 0x10160200;  // 64 MB window, channel 2 at 32 MB, 8 MB frames
  Board& b = Make(c);
  ASSERT_TRUE(b.Layout().separate_windows);
  EXPECT_EQ(b.Ba1Size(), 64 * kMB);
  EXPECT_EQ(b.FrameStoreSize(), 256 * kMB);
  uint8_t* w = b.Ba1();

  b.Write(2, 1);
  b.Write(6, 20);
  memset(w, 0x11, 8 * kMB);              // frame 1 through channel 1
  memset(w + 32 * kMB, 0x22, 8 * kMB);   // frame 20 through channel 2
  // Board-side access to a selected frame sees the window.
  uint8_t v = 0;
  b.ReadFrameMemory(1 * 8 * kMB + 77, &v, 1);
  EXPECT_EQ(v, 0x11);
  b.ReadFrameMemory(20 * 8 * kMB + 77, &v, 1);
  EXPECT_EQ(v, 0x22);

  b.Write(2, 2);  // frame 1 goes back to memory, frame 2 comes in
  EXPECT_EQ(w[100], 0);
  b.ReadFrameMemory(1 * 8 * kMB + 8 * kMB - 1, &v, 1);
  EXPECT_EQ(v, 0x11);
  const uint8_t marker = 0x33;
  b.WriteFrameMemory(2 * 8 * kMB + 5, &marker, 1);  // lands in the window while selected
  EXPECT_EQ(w[5], 0x33);
  b.Write(2, 1);
  EXPECT_EQ(w[8 * kMB - 1], 0x11);
  b.ReadFrameMemory(2 * 8 * kMB + 5, &v, 1);
  EXPECT_EQ(v, 0x33);

  // Frame beyond memory: refused, the old frame is safe.
  uint64_t errors = b.GuestErrorCount();
  b.Write(6, 1000);
  EXPECT_EQ(b.GuestErrorCount(), errors + 1);
  b.ReadFrameMemory(20 * 8 * kMB, &v, 1);
  EXPECT_EQ(v, 0x22);
}

TEST_F(SimTest, BothChannelsOnOneFrameKeepChannelOnesBytes) {
  BoardConfig c;
  c.board_id = 0x10128600;  // 16 MB window, channel 2 at 8 MB, 2 MB frames
  Board& b = Make(c);
  uint8_t* w = b.Ba1();
  b.Write(2, 4);
  w[0] = 0x44;
  b.Write(6, 4);  // channel 2 shows channel 1's bytes
  EXPECT_EQ(w[8 * kMB], 0x44);
  b.Write(2, 5);  // channel 2 now holds the live copy
  uint8_t v = 0;
  b.ReadFrameMemory(4 * 2 * kMB, &v, 1);
  EXPECT_EQ(v, 0x44);
  w[8 * kMB] = 0x55;
  b.Write(6, 6);
  b.ReadFrameMemory(4 * 2 * kMB, &v, 1);
  EXPECT_EQ(v, 0x55);
}

TEST_F(SimTest, TwoKStandardDoublesTheFrameSize) {
  BoardConfig c;
  c.board_id = 0x10160100;
  Board& b = Make(c);
  b.Write(2, 1);
  memset(b.Ba1(), 0x66, 8 * kMB);
  EXPECT_EQ(b.FrameSize(), 8 * kMB);
  EXPECT_EQ(b.FrameCount(), 32u);
  b.Write(0, 5u << 7);  // 2K: frame 1 is now at 16 MB
  EXPECT_EQ(b.FrameSize(), 16 * kMB);
  EXPECT_EQ(b.FrameCount(), 16u);
  uint8_t v = 0;
  b.ReadFrameMemory(8 * kMB, &v, 1);  // the old frame 1 was written back
  EXPECT_EQ(v, 0x66);
  EXPECT_EQ(b.Ba1()[0], 0);           // the new frame 1 is empty
}

TEST_F(SimTest, OutputReadBackIsTheFrameOnAir) {
  Board& b = Make();  // one-window board, 8 MB frames
  std::vector<uint8_t> pattern(8 * kMB);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i >> 9);
  b.WriteFrameMemory(6 * 8 * kMB, pattern.data(), pattern.size());
  b.Write(7, 6);
  EXPECT_EQ(b.OutputFrame(2), pattern);
  EXPECT_NE(b.OutputFrame(1), pattern);
  EXPECT_TRUE(b.OutputFrame(3).empty());
}

}  // namespace
}  // namespace ryx::sim::test
