// The card's audio: interrupts, the recorded inputs through the multiplexer, paced capture chains, the
// played output through the mixer, the drifting sample clock.
#include <algorithm>
#include <cmath>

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
  b.Write(25, 0x333);  // every system records source 4, which carries the ramp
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


// Out of the box the inputs the multiplexer starts on carry a tone a listener hears (1 kHz at -20 dBFS:
// AES and the first two SDI pairs); the others keep the ramp, and the configuration chooses again.
TEST_F(SimTest, DefaultInputsCarryAToneAndTheRampStaysSelectable) {
  const AudioSignal tone = AudioSignal::DefaultTone();
  EXPECT_EQ(tone.frequency, 1000.0);
  EXPECT_NEAR(20 * std::log10(tone.amplitude / 2147483648.0), -20.0, 1e-6);
  // What system 0 records from a source, by the nibble of register 25 that selects it.
  auto record = [&](Board& b, uint32_t nibble) {
    b.Write(24, 0x300);
    b.Write(25, nibble);
    b.Write(24, 0x201);
    Advance(Milliseconds(5));
    std::vector<int32_t> in(240 * 6);
    EXPECT_TRUE(b.ReadFrameMemory(kAudioBase + kAudioInputOffset, in.data(), in.size() * 4));
    return in;
  };
  auto carries = [](const std::vector<int32_t>& in, const AudioSignal& signal) {
    for (uint64_t k = 0; k < 240; ++k)
      for (int c = 0; c < 2; ++c)
        if (in[k * 6 + c] != AudioSignalSample(signal, k, c, 48000)) return false;
    return true;
  };
  Board& b = Make();
  for (uint32_t nibble = 0; nibble < kAudioSources; ++nibble) {
    const std::vector<int32_t> in = record(b, nibble);
    EXPECT_TRUE(carries(in, nibble < kToneInputs ? tone : AudioSignal::Ramp())) << "source " << nibble + 1;
    if (nibble == 0) {
      const int32_t peak = *std::max_element(in.begin(), in.end());
      EXPECT_NEAR(peak, 214748365, 256);  // a whole period in 5 ms reaches the peak
    }
  }
  EXPECT_EQ(b.Config().audio_inputs.inputs[2].kind, AudioSignal::Kind::kTone);
  BoardConfig c;
  c.audio_inputs = AudioInputs(AudioSignal::Ramp());
  Board& ramp = Make(c);
  EXPECT_TRUE(carries(record(ramp, 0), AudioSignal::Ramp()));
  EXPECT_EQ(ramp.Config().audio_inputs.inputs[0].kind, AudioSignal::Kind::kRamp);
}

TEST_F(SimTest, SourcesReachTheirSystemsThroughTheMultiplexer) {
  Board& b = Make();
  const AudioSignal tone = AudioSignal::Tone(1000, 0x40000000);
  b.SetAudioSource(1, tone);
  b.SetAudioSource(10, AudioSignal::Silence());
  b.Write(25, 0xF90);  // system 0: source 1, system 1: source 10, system 2: a nibble that selects nothing
  b.Write(24, 0x201);
  Advance(Milliseconds(20));
  std::vector<int32_t> in(960 * 6);
  ASSERT_TRUE(b.ReadFrameMemory(kAudioBase + kAudioInputOffset, in.data(), in.size() * 4));
  int32_t peak = 0;
  for (uint64_t k = 0; k < 960; ++k) {
    for (int c = 0; c < 2; ++c) ASSERT_EQ(in[k * 6 + c], AudioSignalSample(tone, k, c, 48000)) << k;
    for (int c = 2; c < 6; ++c) ASSERT_EQ(in[k * 6 + c], 0) << k << "/" << c;
    peak = std::max(peak, in[k * 6]);
  }
  EXPECT_EQ(peak, 0x40000000);
  EXPECT_EQ(AudioSignalSample(tone, 12, 0, 48000) & 0xFF, 0);  // 24-bit resolution

  // Eight channels a frame: the extra pair carries the ramp, positions move in 32-byte frames.
  b.Write(24, 0x300);
  b.Write(24, 0x10201);
  Advance(Milliseconds(1));
  EXPECT_EQ(b.Read(27), 48u * 32);
  std::vector<int32_t> eight(8 * 8);
  ASSERT_TRUE(b.ReadFrameMemory(kAudioBase + kAudioInputOffset, eight.data(), eight.size() * 4));
  EXPECT_EQ(eight[5 * 8 + 7], InputAudioSample(5, 7));
  EXPECT_EQ(eight[5 * 8 + 2], 0);
}

TEST_F(SimTest, TheSampleClockDriftsAndTheCounterStalls) {
  BoardConfig c;
  c.audio_counter_start = 0xFFFFFF00;
  c.audio_drift_ppm = 1000;
  Board& b = Make(c);
  b.Write(24, 0x201);
  Advance(kTicksPerSecond);
  EXPECT_EQ(b.Read(28), 0xFFFFFF00u + 48048);  // across the wrap of the 32-bit register
  EXPECT_EQ(b.Read(27), 48048u * 24 % kAudioBufferSize);

  // The audio interrupt runs on the sample clock: 1152 samples at 100 ppm slow.
  b.SetAudioClockDrift(-100);
  b.Write(20, 0x8);
  b.Write(20, 0x10000008);
  while (!b.LineHigh()) Step();
  b.Write(20, 0x10000008);
  const Time first = Now();
  while (!b.LineHigh()) Step();
  EXPECT_EQ(Now() - first, 240024);

  // A stalled register stands still while the card goes on; it resumes where it stopped.
  const uint32_t before = b.Read(28);
  Faults f;
  f.stalled_audio_counter = true;
  b.SetFaults(f);
  Advance(Milliseconds(10));
  EXPECT_EQ(b.Read(28), before);
  b.SetFaults(Faults{});
  Advance(Milliseconds(10));
  EXPECT_NEAR(static_cast<double>(b.Read(28) - before), 480, 2);
}

TEST_F(SimTest, TheMixerShapesThePlayedOutput) {
  Board& b = Make();
  b.Write(24, 0x300);
  std::vector<int32_t> out(2000 * 6, 0x01000000);
  b.WriteFrameMemory(kAudioBase, out.data(), out.size() * 4);
  b.Write(24, 0x120);  // released, system 1 muted
  Advance(Milliseconds(1));
  auto played = b.PlayedAudio();
  ASSERT_GE(played.size(), 48u * 6);
  const size_t last = played.size() - 6;
  EXPECT_EQ(played[last + 0], 0x01000000);
  EXPECT_EQ(played[last + 2], 0);
  EXPECT_EQ(played[last + 3], 0);

  b.Write(24, 0x122);  // the tone generator joins every channel
  const uint64_t start = b.PlayedFrames();
  Advance(Milliseconds(1));
  played = b.PlayedAudio();
  const AudioSignal tone = AudioSignal::Tone(kToneGeneratorHz, kToneGeneratorAmplitude);
  const size_t frames = played.size() / 6;
  const uint64_t first = b.PlayedFrames() - frames;
  for (uint64_t k = start; k < first + frames; ++k) {
    const size_t i = static_cast<size_t>(k - first) * 6;
    ASSERT_EQ(played[i + 0], 0x01000000 + AudioSignalSample(tone, k, 0, 48000)) << k;
    ASSERT_EQ(played[i + 2], AudioSignalSample(tone, k, 2, 48000)) << k;
  }

  // Paused: silence, and the buffer position holds.
  b.Write(24, 0x920);
  const uint32_t pos = b.Read(26);
  Advance(Milliseconds(1));
  EXPECT_EQ(b.Read(26), pos);
  played = b.PlayedAudio();
  EXPECT_EQ(played[played.size() - 6], 0);
}

}  // namespace
}  // namespace ryx::sim::test
