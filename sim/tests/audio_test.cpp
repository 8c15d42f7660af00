// The card's audio: interrupts, the recorded input ramp, paced capture chains, played output.
#include "ryx/sim/audio.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

constexpr uint64_t kAudioBase = 15ull * 8 * (1 << 20);  // last frame store of board 0x10196500

TEST_F(SimTest, AudioInterruptEvery1152Frames) {
  Board& b = Make();
  b.Write(20, 0x8);
  runner_->Service();
  const Time start = Now();
  std::vector<Time> at;
  while (at.size() < 3) {
    Step();
    if (b.LineHigh()) {
      at.push_back(Now() - start);
      b.Write(20, 0x10000008);
    }
  }
  EXPECT_EQ(at, (std::vector<Time>{240000, 480000, 720000}));

  // Disabled, it still becomes pending, and raises the line as soon as it is enabled.
  b.Write(20, 0x10000000);
  Advance(Milliseconds(100));
  EXPECT_TRUE(b.Read(21) & (1u << 28));
  EXPECT_FALSE(b.LineHigh());
  b.Write(20, 0x8);
  EXPECT_TRUE(b.LineHigh());

  BoardConfig c;
  c.has_audio = false;
  Board& quiet = Make(c);
  quiet.Write(20, 0x8);
  Advance(kTicksPerSecond);
  EXPECT_FALSE(quiet.Read(21) & (1u << 28));
}

TEST_F(SimTest, CaptureRecordsTheRampAndPacesInterruptChains) {
  Board& b = Make();
  b.Write(24, 0x300);
  b.Write(24, 0x201);  // capture on, input released
  const Time start = Now();
  Advance(Milliseconds(10));
  EXPECT_EQ(b.Read(27), 480u * kAudioFrameBytes);

  uint8_t* host = bus_.Add(0x100000, 2 * 18432);
  auto go = [&](uint32_t host_address, uint32_t card_offset) {
    b.Write(40, host_address);
    b.Write(41, static_cast<uint32_t>(kAudioBase + kAudioInputOffset + card_offset));
    b.Write(42, 0xC0000000u | 18432 / 4);  // card to host, interrupt request
    b.Write(43, 0);
    b.Write(49, 0x20000000);
    b.Write(48, b.Read(48) | 0x4);
  };
  go(0x100000, 0);
  while (b.Read(48) & 0x4) Step();
  EXPECT_EQ(Now() - start, Milliseconds(16));  // 768 frames had to be recorded first
  go(0x100000 + 18432, 18432);
  while (b.Read(48) & 0x4) Step();
  EXPECT_EQ(Now() - start, Milliseconds(32));
  const int32_t* samples = reinterpret_cast<const int32_t*>(host);
  for (uint64_t k = 0; k < 1536; ++k) {
    for (int c = 0; c < 6; ++c) ASSERT_EQ(samples[k * 6 + c], InputAudioSample(k, c)) << k << "/" << c;
  }

  b.Write(24, 0x300);  // capture off: the position stays
  const uint32_t pos = b.Read(27);
  Advance(Milliseconds(10));
  EXPECT_EQ(b.Read(27), pos);
}

TEST_F(SimTest, OutputPlaysTheBufferWhileReleased) {
  Board& b = Make();
  b.Write(24, 0x300);  // held
  EXPECT_EQ(b.Read(26), 0u);
  std::vector<int32_t> tone(1000 * 6);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int32_t>(i * 65536);
  b.WriteFrameMemory(kAudioBase, tone.data(), tone.size() * 4);
  Advance(Milliseconds(5));
  b.Write(24, 0x100);  // released
  EXPECT_EQ(b.PlayedFrames(), 0u);
  Advance(Milliseconds(10));
  EXPECT_EQ(b.Read(26), 480u * kAudioFrameBytes);
  auto played = b.PlayedAudio();
  ASSERT_EQ(played.size(), 480u * 6);
  EXPECT_TRUE(std::equal(played.begin(), played.end(), tone.begin()));
  b.Write(24, 0x300);
  EXPECT_EQ(b.Read(26), 0u);
  Advance(Milliseconds(10));
  EXPECT_EQ(b.PlayedFrames(), 480u);

  b.Write(26, 5);  // positions are the card's
  EXPECT_NE(b.LastGuestError().find("read-only"), std::string::npos);
}

}  // namespace
}  // namespace ryx::sim::test
