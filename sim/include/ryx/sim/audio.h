// The card's audio: two circular buffers in the board's last frame store (output at the audio base,
// input 0x100000 above it, 0xFF000 bytes each, sample frames of six (or eight) left-justified 32-bit
// samples), run by the 48 kHz sample clock of register 28, and ten inputs that the multiplexer of
// register 25 routes to the three stereo audio systems.
#pragma once

#include <cstdint>

namespace ryx::sim {

inline constexpr uint32_t kAudioBufferSize = 0xFF000;
inline constexpr uint32_t kAudioInputOffset = 0x100000;
inline constexpr uint32_t kAudioFrameBytes = 24;  // six channels; 32 with register 24 bit 16
inline constexpr uint32_t kAudioChannels = 6;
inline constexpr uint32_t kAudioSystems = 3;
inline constexpr uint32_t kAudioSources = 10;            // multiplexer sources 1-10
inline constexpr uint32_t kAudioInterruptFrames = 1152;  // one audio interrupt every 1152 samples (24 ms)
inline constexpr uint32_t kPlayedFrames = 65536;         // played audio kept for read-back
inline constexpr uint32_t kAudioSampleRate = 48000;

// The card's tone generator (register 24 bit 1): this tone on every output channel.
inline constexpr double kToneGeneratorHz = 1000.0;
inline constexpr int32_t kToneGeneratorAmplitude = 0x10000000;

// What the card's inputs carry unless told otherwise. The inputs a listener finds first (source 1, the AES
// input, and 2-3, the SDI group pairs 1 and 2; the driver's mixer selects source 1) carry a 1 kHz tone at
// -20 dBFS; the other sources carry the ramp, for tests that check where each sample went.
inline constexpr uint32_t kToneInputs = 3;
inline constexpr double kInputToneHz = 1000.0;
inline constexpr int32_t kInputToneAmplitude = 214748365;  // a tenth of full scale: -20 dBFS

// What an input of the card carries. A ramp encodes the sample frame and the recording channel
// (InputAudioSample); a tone is a sine of the given frequency and peak on both channels of the pair, its
// phase counted from the start of capture; silence is zeros.
struct AudioSignal {
  enum class Kind : uint32_t { kRamp = 0, kTone = 1, kSilence = 2 };
  Kind kind = Kind::kRamp;
  double frequency = 0;   // Hz
  int32_t amplitude = 0;  // peak, as a left-justified 32-bit sample

  static AudioSignal Ramp() { return {}; }
  static AudioSignal Tone(double hz, int32_t peak) { return {Kind::kTone, hz, peak}; }
  static AudioSignal Silence() { return {Kind::kSilence, 0, 0}; }
  static AudioSignal DefaultTone() { return Tone(kInputToneHz, kInputToneAmplitude); }
};

// The card's ten inputs: multiplexer source n (1-10) carries inputs[n - 1].
struct AudioInputs {
  AudioInputs() : AudioInputs(AudioSignal::DefaultTone()) {}
  // The first kToneInputs carry `first`; the others the ramp.
  explicit AudioInputs(const AudioSignal& first) {
    for (uint32_t i = 0; i < kToneInputs; ++i) inputs[i] = first;
  }
  AudioSignal inputs[kAudioSources];
};

// What the card records on input channel `channel` (0-7) in sample frame `frame` counted from the
// start of capture, while the channel's source carries the ramp: the frame and channel in the top 24 bits.
inline int32_t InputAudioSample(uint64_t frame, int channel) {
  return static_cast<int32_t>(static_cast<uint32_t>((frame * kAudioChannels + channel) & 0xFFFFFF) << 8);
}

// A signal's sample in frame `frame` (counted from the start of capture) of channel `channel` at
// `rate` frames a second; 24-bit resolution (the low 8 bits clear).
int32_t AudioSignalSample(const AudioSignal& signal, uint64_t frame, int channel, uint32_t rate);

}  // namespace ryx::sim
