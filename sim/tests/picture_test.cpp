// Input pictures: rendering, the burnt-in counter, and capture into the input frames.
#include "ryx/sim/picture.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

TEST(Picture, EveryFormatDecodesItsBurnIn) {
  for (uint32_t standard = 0; standard <= 5; ++standard) {
    for (uint32_t format = 0; format < 12; ++format) {
      const size_t size = PictureSize(standard, format);
      if (size == 0) continue;
      std::vector<uint8_t> frame(size);
      const BurnIn in{2, 0x89ABCDEFu ^ (standard << 4) ^ format};
      ASSERT_TRUE(RenderPicture(standard, format, in, frame.data(), frame.size()));
      auto out = DecodeBurnIn(frame.data(), frame.size(), standard, format);
      ASSERT_TRUE(out) << standard << "/" << format;
      EXPECT_EQ(out->input, 2u);
      EXPECT_EQ(out->counter, in.counter);
    }
  }
  EXPECT_EQ(PictureSize(2, 9), 0u);  // the reduced rasters exist only in HD
}

TEST(Picture, NothingDecodesFromAnEmptyOrDamagedFrame) {
  std::vector<uint8_t> frame(PictureSize(0, 0));
  EXPECT_FALSE(DecodeBurnIn(frame.data(), frame.size(), 0, 0));
  RenderPicture(0, 0, {1, 5}, frame.data(), frame.size());
  EXPECT_FALSE(DecodeBurnIn(frame.data(), 100, 0, 0));
  // Flip one block of the counter: the check byte catches it.
  const size_t stride = 1280 * 4;
  for (int y = 8; y < 16; ++y) memset(frame.data() + y * stride + 200 * 8 / 3, 0xFF, 24);
  EXPECT_FALSE(DecodeBurnIn(frame.data(), frame.size(), 0, 0));
}

TEST(Picture, PackedLayoutsFollowTheFrameBufferFormats) {
  // Black bar at the right end of a 720p line: Cb/Cr 512, Y 64.
  std::vector<uint8_t> frame(PictureSize(1, 0));
  RenderPicture(1, 0, {1, 0}, frame.data(), frame.size());
  const uint8_t* line = frame.data() + 100 * 864 * 4;
  const uint32_t last = 1278 * 2 / 3;  // word holding the last pair's Cb
  uint32_t w = line[4 * last] | line[4 * last + 1] << 8 | line[4 * last + 2] << 16 | uint32_t{line[4 * last + 3]} << 24;
  EXPECT_EQ(w & 0x3FF, 512u);
  EXPECT_EQ((w >> 10) & 0x3FF, 64u);
  EXPECT_EQ(w >> 30, 0u);
  // 75% white bar first: BGRA 191.
  std::vector<uint8_t> bgra(PictureSize(1, 2));
  RenderPicture(1, 2, {1, 0}, bgra.data(), bgra.size());
  const uint8_t* px = bgra.data() + 100 * 1280 * 4;
  EXPECT_EQ((std::vector<uint8_t>(px, px + 4)), (std::vector<uint8_t>{191, 191, 191, 255}));
}

TEST_F(SimTest, CapturingChannelsReceiveNumberedFrames) {
  BoardConfig c;
  c.input1_format = 2;   // 1080i 59.94
  c.input2_format = 33;  // 625
  Board& b = Make(c);
  b.Write(1, 1 | (0 << 1));  // channel 1 captures, 10-bit YCbCr
  b.Write(4, 3);
  b.Write(5, 1 | (2 << 1));  // channel 2 captures, BGRA
  b.Write(8, 9);
  const size_t fs = b.FrameSize();
  auto decode = [&](uint32_t frame, uint32_t standard, uint32_t format) {
    std::vector<uint8_t> bytes(PictureSize(standard, format));
    b.ReadFrameMemory(frame * fs, bytes.data(), bytes.size());
    return DecodeBurnIn(bytes.data(), bytes.size(), standard, format);
  };
  runner_->Service();
  Advance(333667 / 2);  // input 1's first field: a frame starts
  auto f = decode(3, 0, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->input, 1u);
  EXPECT_EQ(f->counter, 0u);
  Advance(333667 / 2 + 1);  // second field: no new picture
  EXPECT_EQ(decode(3, 0, 0)->counter, 0u);
  Advance(333667 / 2);
  EXPECT_EQ(decode(3, 0, 0)->counter, 1u);

  // Input 2 (625, frames of 40 ms) has started one frame by now, into channel 2's frame 9.
  auto g = decode(9, 3, 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->input, 2u);
  EXPECT_EQ(g->counter, 0u);

  // Display mode: the input frame keeps what it had.
  b.Write(1, 0);
  Advance(400000);
  EXPECT_EQ(decode(3, 0, 0)->counter, 1u);
  // Capture into another frame.
  b.Write(1, 1);
  b.Write(4, 4);
  Advance(400000);
  EXPECT_TRUE(decode(4, 0, 0));
}

TEST_F(SimTest, SeparateWindowBoardCapturesIntoTheWindowWhileSelected) {
  BoardConfig c;
  c.board_id = 0x10114400;  // SD, 2 MB frames, 16 MB window
  c.input1_format = 32;
  Board& b = Make(c);
  b.Write(1, 1);
  b.Write(4, 2);
  b.Write(2, 2);
  runner_->Service();
  Advance(333667);
  auto f = DecodeBurnIn(b.Ba1(), PictureSize(2, 0), 2, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->counter, 0u);
}

}  // namespace
}  // namespace ryx::sim::test
