// Vertical timing of the output and the inputs, on the virtual clock.
#include "sim_fixture.h"
#include "ryx/sim/picture.h"
#include "ryx/sim/video_timing.h"

namespace ryx::sim::test {
namespace {

struct Vertical {
  Time time;
  bool second_field;  // the frame-start bit read 1
};

class TimingTest : public SimTest {
 protected:
  // Collects the next n verticals of the source with RegStatus pending bit `pending` and frame-start
  // bit `field`, acknowledging each.
  std::vector<Vertical> Collect(int n, uint32_t pending, uint32_t field) {
    std::vector<Vertical> out;
    while (static_cast<int>(out.size()) < n) {
      if (Step() == kForever) break;
      uint32_t status = board_->Read(21);
      if (status & pending) {
        out.push_back({Now(), (status & field) != 0});
        board_->Write(20, pending);
      }
    }
    return out;
  }
};

TEST_F(TimingTest, OutputVerticalsFollowStandardAndRate) {
  struct Case {
    uint32_t standard, rate;
    Time frame;
    bool per_field;
  } cases[] = {
      {0, 4, 333667, true},   // 1080i 59.94
      {0, 5, 400000, true},   // 1080i 50
      {0, 7, 417083, true},   // 1080psf 23.98
      {1, 1, 166667, false},  // 720p 60
      {1, 2, 166833, false},  // 720p 59.94
      {1, 8, 200000, false},  // 720p 50: rate bit 3 in register 0 bit 22
      {2, 4, 333667, true},   // 525
      {3, 5, 400000, true},   // 625
      {4, 3, 333333, false},  // 1080p 30
      {4, 6, 416667, false},  // 1080p 24
      {5, 13, 666667, true},  // 1556psf 15
      {5, 14, 667334, true},  // 1556psf 14.98
  };
  for (const Case& c : cases) {
    Make();
    board_->Write(0, (c.standard << 7) | (c.rate & 7) | ((c.rate >> 3) << 22));
    runner_->Service();
    const Time start = Now();
    auto v = Collect(6, 0x80000000u, 0x00800000u);
    ASSERT_EQ(v.size(), 6u);
    const int fields = c.per_field ? 2 : 1;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(v[i].time - start, (i + 1) * c.frame / fields) << c.standard << "/" << c.rate << " #" << i;
      EXPECT_EQ(v[i].second_field, c.per_field && i % 2 == 1) << c.standard << "/" << c.rate << " #" << i;
    }
  }
}

TEST_F(TimingTest, NoRateMeansNoOutputTiming) {
  BoardConfig c;
  c.has_audio = false;  // no audio interrupts either
  Make(c);
  board_->Write(0, 0);
  EXPECT_EQ(runner_->Service(), kForever);
  Advance(kTicksPerSecond);
  EXPECT_FALSE(board_->Read(21) & 0x80000000u);
}

TEST_F(TimingTest, ChangingTheStandardRestartsTheTiming) {
  Make();
  board_->Write(0, (1u << 7) | 1);  // 720p 60
  runner_->Service();
  Collect(1, 0x80000000u, 0);
  Advance(50000);
  board_->Write(0, (3u << 7) | 5);  // 625: fields of 20 ms from now
  const Time change = Now();
  auto v = Collect(2, 0x80000000u, 0x00800000u);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].time - change, 200000);
  EXPECT_FALSE(v[0].second_field);
  EXPECT_TRUE(v[1].second_field);
}

TEST_F(TimingTest, InputVerticalsRunOnTheirOwnSignal) {
  BoardConfig c;
  c.input1_format = 1;   // 1080i 50: fields of 20 ms
  c.input2_format = 17;  // 720p 50: frames of 20 ms
  c.has_audio = false;
  Make(c);
  runner_->Service();
  const Time start = Now();
  auto in1 = Collect(4, 0x40000000u, 0x00200000u);
  ASSERT_EQ(in1.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(in1[i].time - start, (i + 1) * 200000);
    EXPECT_EQ(in1[i].second_field, i % 2 == 1);
  }
  // Input 2 ran alongside; it is progressive, so its frame-start bit stays 0.
  EXPECT_TRUE(board_->Read(21) & 0x20000000u);
  EXPECT_FALSE(board_->Read(21) & 0x00080000u);

  board_->SetInputSignal(1, 0);
  board_->SetInputSignal(2, 0);
  board_->Write(20, 0x60000000);
  Advance(kTicksPerSecond);
  EXPECT_EQ(board_->Read(21) & 0x60280000u, 0u);
  EXPECT_EQ(runner_->Service(), kForever);
}

// A service routine connected, and the host runs the board three fields late: the verticals come one at
// a time, each once the routine has acknowledged the one before and returned, with its own field bit and
// its own time as the routine's time.
TEST_F(TimingTest, ALateRoutineSeesEveryVerticalAtItsOwnTime) {
  BoardConfig c;
  c.input1_format = 1;  // 1080i 50: fields of 20 ms
  c.has_audio = false;
  Make(c);
  board_->InterruptConnected(true);
  board_->Write(20, 0x2);
  runner_->Service();
  const Time start = Now();
  Clock::Get().AdvanceBy(3 * 200000 + 1000);
  for (int i = 0; i < 3; ++i) {
    runner_->Service();
    const uint32_t status = board_->Read(21);
    ASSERT_TRUE(status & 0x40000000u) << i;
    EXPECT_EQ((status & 0x00200000u) != 0, i % 2 == 1) << i;
    EXPECT_EQ(board_->InterruptServiceTime(), start + (i + 1) * 200000) << i;
    board_->Write(20, 0x40000002);
    EXPECT_EQ(board_->InterruptServiceTime(), start + (i + 1) * 200000) << i;
    // Acknowledged, but the routine's pass has not returned: the next vertical still waits.
    runner_->Service();
    EXPECT_FALSE(board_->Read(21) & 0x40000000u) << i;
    board_->InterruptServiced();
  }
  runner_->Service();
  EXPECT_FALSE(board_->Read(21) & 0x40000000u);
  // Without a routine nothing waits: two verticals due at once are one interrupt, as before.
  board_->InterruptConnected(false);
  Clock::Get().AdvanceBy(2 * 200000);
  runner_->Service();
  EXPECT_TRUE(board_->Read(21) & 0x40000000u);
  board_->Write(20, 0x40000002);
  runner_->Service();
  EXPECT_FALSE(board_->Read(21) & 0x40000000u);
}

// Nobody ran the board for a second: the input's frames of that second went by unseen, and its counter and
// its verticals go on where they would have been.
TEST_F(TimingTest, ABoardLeftUnrunSkipsTheFramesOfThatTime) {
  BoardConfig c;
  c.input1_format = 1;  // 1080i 50: frames of 40 ms
  c.has_audio = false;
  Make(c);
  board_->Write(1, 1);  // channel 1 captures, 10-bit
  board_->Write(20, 0x2);
  runner_->Service();
  const Time start = Now();
  auto counter = [&] {
    std::vector<uint8_t> picture(PictureSize(0, 0));
    EXPECT_TRUE(board_->ReadFrameMemory(0, picture.data(), picture.size()));
    auto burn = DecodeBurnIn(picture.data(), picture.size(), 0, 0);
    EXPECT_TRUE(burn);
    return burn ? static_cast<int64_t>(burn->counter) : -1;
  };
  ASSERT_EQ(Collect(2, 0x40000000u, 0x00200000u).size(), 2u);
  Clock::Get().AdvanceBy(kTicksPerSecond + 100000);
  runner_->Service();
  board_->Write(20, 0x40000002);
  auto collect = Collect(3, 0x40000000u, 0x00200000u);
  ASSERT_EQ(collect.size(), 3u);
  const Vertical* frame_start = nullptr;
  for (const Vertical& v : collect) {
    EXPECT_EQ((v.time - start) % 200000, 0) << v.time - start;
    if (!v.second_field) frame_start = &v;
  }
  ASSERT_TRUE(frame_start);
  // Frame n (from 0) starts at the 2n+1st vertical.
  const int64_t frame = ((frame_start->time - start) / 200000 - 1) / 2;
  EXPECT_GT(frame, 25);
  EXPECT_EQ(counter(), frame);
}

TEST_F(TimingTest, RunnerThreadServesTheClock) {
  BoardConfig c;
  c.input1_format = 5;  // 720p 60
  Make(c);
  board_->Write(20, 0x2);
  runner_->Start();
  int interrupts = 0;
  for (int i = 0; i < 60; ++i) {
    Clock::Get().AdvanceBy(166667);
    if (board_->LineHigh()) {
      ++interrupts;
      board_->Write(20, 0x40000002);
    }
  }
  runner_->Stop();
  EXPECT_EQ(interrupts, 60);
}

TEST(VideoTiming, FormatTableMatchesTheStatusKinds) {
  EXPECT_EQ(FindSignalFormat(0), nullptr);
  EXPECT_EQ(FindSignalFormat(18), nullptr);
  EXPECT_EQ(FindSignalFormat(33)->kind, 2u);
  EXPECT_EQ(FindSignalFormat(13)->geometry, 10u);
  EXPECT_EQ(FrameDuration(9), 0);
  EXPECT_EQ(VerticalsPerFrame(4), 1u);
}

}  // namespace
}  // namespace ryx::sim::test
