// What goes on air (the output log with picture hashes), the RP188 time-code registers, and an input
// signal that comes, goes and changes format while a channel captures.
#include "ryx/sim/picture.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

constexpr uint32_t kFmt8BitYCbCr = 1;

TEST_F(SimTest, OutputLogNamesTheStoreOnAirAndHashesItsPicture) {
  BoardConfig c;
  c.has_audio = false;  // every step is a vertical
  Board& b = Make(c);
  b.EnableOutputLog(true);
  b.Write(0, (2u << 7) | 4);             // 525 lines, 29.97: fields
  b.Write(1, kFmt8BitYCbCr << 1);       // channel 1 shows 8-bit YCbCr
  const size_t size = PictureSize(2, kFmt8BitYCbCr);
  std::vector<uint8_t> picture(size);
  ASSERT_TRUE(RenderPicture(2, kFmt8BitYCbCr, {1, 77}, picture.data(), size));
  ASSERT_TRUE(b.WriteFrameMemory(3 * b.FrameSize(), picture.data(), size));
  b.Write(3, 3);
  runner_->Service();
  for (int i = 0; i < 4; ++i) Step();
  auto log = b.OutputLog();
  std::vector<OutputLogEntry> ch1;
  for (auto& e : log)
    if (e.channel == 1) ch1.push_back(e);
  ASSERT_GE(ch1.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ch1[i].store, 3u);
    EXPECT_EQ(ch1[i].hash, PictureHash(picture.data(), size));
    EXPECT_EQ(ch1[i].frame_start, i % 2 == 0) << i;
    EXPECT_EQ(ch1[i].vertical, i + 1);
  }
  // Another store goes on air at the next vertical; a progressive standard starts a frame at each.
  b.Write(3, 4);
  b.Write(0, (1u << 7) | 1);  // 720p 60
  b.ClearOutputLog();
  Step();
  Step();
  log = b.OutputLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].store, 4u);
  EXPECT_NE(log[0].hash, PictureHash(picture.data(), size));
  EXPECT_TRUE(log[0].frame_start && log[2].frame_start);
  b.EnableOutputLog(false);
  Step();
  EXPECT_EQ(b.OutputLog().size(), 4u);
}

TEST_F(SimTest, Rp188RegistersShowTheInputTimeCodeUnlessTheOutputOwnsThem) {
  BoardConfig c;
  c.input1_format = 33;  // 625, 25 frames a second
  c.has_audio = false;
  Board& b = Make(c);
  b.SetInputUserBits(1, 0x87654321);
  runner_->Service();
  // 27 frames have started: the registers hold the code of frame 25, the last complete one (1 second),
  // with the user bits in the binary-group nibbles.
  for (int i = 0; i < 27 * 2; ++i) Step();
  uint32_t low, high;
  Rp188TimeCode(25, 25, &low, &high);
  EXPECT_EQ(low, 0x00010000u);
  Rp188UserBits(0x87654321, &low, &high);
  EXPECT_EQ(low, 0x40312010u);
  EXPECT_EQ(high, 0x80706050u);
  EXPECT_EQ(b.Read(30), low);
  EXPECT_EQ(b.Read(31), high);
  EXPECT_NE(b.Read(29), 0u);
  // Output mode: what the driver writes stays, and the output log carries it.
  b.Write(0, (3u << 7) | 5 | (1u << 28));
  b.Write(30, 0x12345678);
  b.EnableOutputLog(true);
  for (int i = 0; i < 4; ++i) Step();
  EXPECT_EQ(b.Read(30), 0x12345678u);
  auto log = b.OutputLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().rp188[1], 0x12345678u);
  uint32_t l2, h2;
  Rp188TimeCode(3600 * 25 + 61 * 25 + 3, 25, &l2, &h2);
  EXPECT_EQ(l2, 0x00010003u);
  EXPECT_EQ(h2, 0x00010001u);
}

TEST_F(SimTest, AnInputSignalComesGoesAndChangesWhileCapturing) {
  Board& b = Make();
  b.Write(1, 1 | (kFmt8BitYCbCr << 1));  // channel 1 captures into frame 2
  b.Write(4, 2);
  const size_t fs = b.FrameSize();
  auto counter_in = [&](uint32_t standard) -> std::optional<BurnIn> {
    std::vector<uint8_t> bytes(PictureSize(standard, kFmt8BitYCbCr));
    b.ReadFrameMemory(2 * fs, bytes.data(), bytes.size());
    return DecodeBurnIn(bytes.data(), bytes.size(), standard, kFmt8BitYCbCr);
  };
  runner_->Service();
  Advance(kTicksPerSecond);
  EXPECT_FALSE(counter_in(3));  // no signal, nothing written
  b.SetInputSignal(1, 33);      // 625 comes
  runner_->Service();
  Advance(400000 * 3);
  auto f = counter_in(3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->counter, 2u);
  b.SetInputSignal(1, 0);  // and goes: the store keeps its last picture, no verticals arrive
  runner_->Service();
  b.Write(20, 0x40000000);
  Advance(400000 * 3);
  EXPECT_EQ(counter_in(3)->counter, 2u);
  EXPECT_FALSE(b.Read(21) & 0x40000000u);
  b.SetInputSignal(1, 32);  // 525 comes back: its own geometry, counted from 0
  runner_->Service();
  Advance(333667);
  f = counter_in(2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->counter, 0u);
}

}  // namespace
}  // namespace ryx::sim::test
