// The card's audio buffers, inputs, outputs and sample clock. The card records its inputs into the input
// buffer while capture runs (register 24 bit 0 set, bit 8 clear) and plays its output buffer while the
// output is released (bit 9 clear; bit 11 pauses it); registers 27 and 26 report how far each has got.
// The buffers are written and read lazily, up to the current time, whenever someone looks. Everything
// runs on the sample clock, which may drift against the system clock.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ryx/sim/audio.h"
#include "ryx/sim/board.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

constexpr uint32_t kCapture = 1u << 0;
constexpr uint32_t kTone = 1u << 1;
constexpr uint32_t kMonitor = 1u << 3;
constexpr uint32_t kMuteShift = 4;
constexpr uint32_t kCaptureHeld = 1u << 8;
constexpr uint32_t kOutputHeld = 1u << 9;
constexpr uint32_t kOutputPaused = 1u << 11;
constexpr uint32_t kEightChannels = 1u << 16;
constexpr uint32_t k96kHz = 1u << 18;
constexpr int32_t kMaxDriftPpm = 100000;
constexpr __int128 kPpm = 1000000;
constexpr uint64_t kRun = 64;  // frames copied at a time

bool Capturing(uint32_t control) { return (control & kCapture) && !(control & kCaptureHeld); }
uint32_t RateFactorOf(uint32_t control) { return control & k96kHz ? 2 : 1; }

int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

int32_t AudioSignalSample(const AudioSignal& signal, uint64_t frame, int channel, uint32_t rate) {
  switch (signal.kind) {
    case AudioSignal::Kind::kRamp:
      return InputAudioSample(frame, channel);
    case AudioSignal::Kind::kTone: {
      if (rate == 0) return 0;
      // The phase of a long run is taken modulo whole periods of the sample index so it stays exact.
      const double phase = 2.0 * M_PI * signal.frequency * static_cast<double>(frame % (uint64_t{rate} * 1000)) / rate;
      const double v = std::round(signal.amplitude * std::sin(phase));
      return static_cast<int32_t>(static_cast<uint32_t>(Saturate(static_cast<int64_t>(v))) & ~0xFFu);
    }
    case AudioSignal::Kind::kSilence:
      break;
  }
  return 0;
}

uint64_t Board::AudioBase() const {
  const size_t frame_size = CurrentFrameSize();
  const uint32_t count = frame_size != layout_.frame_size ? k2KFrameCount : layout_.frame_count;
  return uint64_t{frame_size} * (count - 1);
}

uint32_t Board::AudioFrameBytes() const { return regs_[kRegAudControl] & kEightChannels ? 32 : kAudioFrameBytes; }
uint32_t Board::AudioRateFactor() const { return RateFactorOf(regs_[kRegAudControl]); }

// The sample clock: 48000 (1 + drift) samples a second from its base. Lock held.
uint64_t Board::SampleAt(Time t) const {
  const AudioState& a = state_->audio;
  static_assert(kAudioSampleRate == 48000);
  return SampleClockAt(a.clock_origin, a.clock_base, a.drift_ppm, t);
}

// What clients read register 28 from. Lock held.
void Board::PublishAudioCounter() {
  const AudioState& a = state_->audio;
  AudioCounterView& v = state_->head.audio_counter;
  v.seq.fetch_add(1);
  v.stalled.store(a.counter_stalled);
  v.origin.store(a.clock_origin);
  v.base.store(a.clock_base);
  v.drift_ppm.store(a.drift_ppm);
  v.loss.store(a.counter_loss);
  v.frozen.store(a.counter_frozen);
  v.seq.fetch_add(1);
}

// The first time at which the sample clock reads `sample` or more. Lock held.
Time Board::TimeOfSample(uint64_t sample) const {
  const AudioState& a = state_->audio;
  if (sample <= a.clock_base) return a.clock_origin;
  const __int128 rate = static_cast<__int128>(kAudioSampleRate) * (kPpm + a.drift_ppm);
  const __int128 n = static_cast<__int128>(sample - a.clock_base) * kPpm * kTicksPerSecond;
  return a.clock_origin + static_cast<Time>((n + rate - 1) / rate);
}

// Register 28. Lock held.
uint32_t Board::AudioCounter() {
  AudioState& a = state_->audio;
  if (a.counter_stalled) return a.counter_frozen;
  const Time now = Clock::Get().Now();
  Time t = now;
  if (Clock::Get().Mode() == ClockMode::kVirtual && now <= a.counter_last_time) {
    // Virtual time stands still while a thread polls; real bus reads take about a microsecond each.
    t = a.counter_last_time + Microseconds(1);
  }
  a.counter_last_time = t;
  return static_cast<uint32_t>(SampleAt(t) - a.counter_loss);
}

// The stalled-counter fault: the register stops, and resumes from where it stopped. Lock held.
void Board::StallAudioCounter(bool stall) {
  AudioState& a = state_->audio;
  if (stall) {
    a.counter_frozen = AudioCounter();
    a.counter_stalled = 1;
  } else {
    a.counter_stalled = 0;
    const Time t = std::max(Clock::Get().Now(), a.counter_last_time);
    a.counter_loss = SampleAt(t) - a.counter_frozen;
  }
  PublishAudioCounter();
}

// Register 24 written: capture and output start and stop here. Lock held (the register holds `value`).
void Board::AudioControl(uint32_t old_value, uint32_t value) {
  AudioState& a = state_->audio;
  const Time now = Clock::Get().Now();
  // What happened up to now happened under the old settings.
  regs_[kRegAudControl] = old_value;
  ServiceAudio(now);
  regs_[kRegAudControl] = value;
  const uint64_t s = SampleAt(now);
  if (Capturing(value) && !Capturing(old_value)) {
    a.capturing = 1;
    a.capture_start = s;
    a.input_written = 0;
    a.capture_claimed = 0;
  } else if (!Capturing(value) && Capturing(old_value)) {
    a.capture_frames = (s - a.capture_start) * RateFactorOf(old_value);
    a.capturing = 0;
  }
  if (!(value & kOutputHeld) && (old_value & kOutputHeld)) {
    a.playing = 1;
    a.output_read = 0;
    a.output_serviced = s;
  } else if ((value & kOutputHeld) && !(old_value & kOutputHeld)) {
    a.playing = 0;
  }
}

// Byte offset in the input (or output) buffer the card has reached. Lock held.
uint32_t Board::AudioPosition(bool input) {
  if (!state_->config.has_audio) return 0;
  const Time now = Clock::Get().Now();
  ServiceAudio(now);
  const AudioState& a = state_->audio;
  uint64_t frames;
  if (input) {
    frames = a.capturing ? (SampleAt(now) - a.capture_start) * AudioRateFactor() : a.capture_frames;
  } else {
    // A held output starts again from the buffer's start.
    frames = a.playing ? a.output_read : 0;
  }
  return static_cast<uint32_t>(frames * AudioFrameBytes() % kAudioBufferSize);
}

// What input channel `channel` carries in capture frame `frame`: the source its audio system's nibble
// of register 25 selects (nibbles beyond source 10 select nothing); channels 6 and 7 carry the ramp.
int32_t Board::InputSample(uint64_t frame, uint32_t channel) const {
  const uint32_t rate = kAudioSampleRate * AudioRateFactor();
  if (channel >= kAudioSystems * 2) return InputAudioSample(frame, static_cast<int>(channel));
  const uint32_t source = ((regs_[kRegAudSourceSelect] >> (4 * (channel / 2))) & 0xF) + 1;
  if (source > kAudioSources) return 0;
  const AudioSource& src = state_->audio.sources[source - 1];
  const AudioSignal signal{static_cast<AudioSignal::Kind>(src.kind), src.frequency, src.amplitude};
  return AudioSignalSample(signal, frame, static_cast<int>(channel), rate);
}

// Records the input buffer up to capture frame `upto`. Lock held.
void Board::RecordInput(uint64_t upto) {
  AudioState& a = state_->audio;
  const uint32_t frame_bytes = AudioFrameBytes();
  const uint32_t channels = frame_bytes / 4;
  const uint64_t ring_frames = kAudioBufferSize / frame_bytes;
  const uint64_t base = AudioBase() + kAudioInputOffset;
  if (upto - a.input_written > ring_frames) a.input_written = upto - ring_frames;
  int32_t run[kRun * 8];
  while (a.input_written < upto) {
    // A run of frames up to the buffer's end.
    const uint64_t slot = a.input_written % ring_frames;
    const uint64_t n = std::min<uint64_t>({upto - a.input_written, ring_frames - slot, kRun});
    for (uint64_t i = 0; i < n; ++i) {
      for (uint32_t c = 0; c < channels; ++c) run[i * channels + c] = InputSample(a.input_written + i, c);
    }
    CopyFrame(base + slot * frame_bytes, run, n * frame_bytes, true);
    a.input_written += n;
  }
}

// Plays the output up to sample clock `to`: the buffer (or silence while paused) through the mixer into
// the played log. Lock held.
void Board::PlayOutput(uint64_t to) {
  AudioState& a = state_->audio;
  if (!a.playing || to <= a.output_serviced) {
    a.output_serviced = std::max(a.output_serviced, to);
    return;
  }
  const uint32_t control = regs_[kRegAudControl];
  const uint32_t rate = kAudioSampleRate * RateFactorOf(control);
  const uint32_t frame_bytes = AudioFrameBytes();
  const uint32_t channels = frame_bytes / 4;
  const uint64_t ring_frames = kAudioBufferSize / frame_bytes;
  const uint64_t base = AudioBase();
  uint64_t n = (to - a.output_serviced) * RateFactorOf(control);
  a.output_serviced = to;
  if (n > kPlayedFrames) {
    // Only the newest frames are kept: the older ones pass without being looked at.
    if (!(control & kOutputPaused)) a.output_read += n - kPlayedFrames;
    a.played += n - kPlayedFrames;
    n = kPlayedFrames;
  }
  const AudioSignal tone = AudioSignal::Tone(kToneGeneratorHz, kToneGeneratorAmplitude);
  int32_t run[kRun * 8];
  while (n > 0) {
    const uint64_t slot = a.output_read % ring_frames;
    const uint64_t k = std::min<uint64_t>({n, ring_frames - slot, kRun});
    if (control & kOutputPaused) {
      std::fill(run, run + k * channels, 0);
    } else {
      CopyFrame(base + slot * frame_bytes, run, k * frame_bytes, false);
      a.output_read += k;
    }
    for (uint64_t i = 0; i < k; ++i, ++a.played) {
      int32_t* out = state_->played_audio[a.played % kPlayedFrames];
      for (uint32_t c = 0; c < kAudioChannels; ++c) {
        int64_t v = control & (1u << (kMuteShift + c / 2)) ? 0 : run[i * channels + c];
        if (control & kMonitor) v += InputSample(a.played, c);
        if (control & kTone) v += AudioSignalSample(tone, a.played, static_cast<int>(c), rate);
        out[c] = Saturate(v);
      }
    }
    n -= k;
  }
}

// Brings both buffers up to `now`. Lock held.
void Board::ServiceAudio(Time now) {
  if (!state_->config.has_audio) return;
  AudioState& a = state_->audio;
  const uint64_t s = SampleAt(now);
  if (a.capturing) RecordInput((s - a.capture_start) * AudioRateFactor());
  PlayOutput(s);
}

void Board::SetAudioSource(int source, const AudioSignal& signal) {
  Guard g(*this);
  if (source < 1 || source > static_cast<int>(kAudioSources)) {
    GuestError("audio source %d, which the card does not have", source);
    return;
  }
  ServiceAudio(Clock::Get().Now());
  AudioSource& s = state_->audio.sources[source - 1];
  s.kind = static_cast<uint32_t>(signal.kind);
  s.amplitude = signal.amplitude;
  s.frequency = signal.frequency;
}

void Board::SetAudioClockDrift(int32_t ppm) {
  Guard g(*this);
  const Time now = Clock::Get().Now();
  ServiceAudio(now);
  AudioState& a = state_->audio;
  a.clock_base = SampleAt(now);
  a.clock_origin = now;
  a.drift_ppm = std::clamp(ppm, -kMaxDriftPpm, kMaxDriftPpm);
  PublishAudioCounter();
  RingDoorbell(g);  // the next audio interrupt moved
}

uint64_t Board::AudioSampleClock() const {
  Board& self = const_cast<Board&>(*this);
  Guard g(self);
  return SampleAt(Clock::Get().Now());
}

std::vector<int32_t> Board::PlayedAudio() const {
  Board& self = const_cast<Board&>(*this);
  Guard g(self);
  self.ServiceAudio(Clock::Get().Now());
  const AudioState& a = state_->audio;
  const uint64_t first = a.played > kPlayedFrames ? a.played - kPlayedFrames : 0;
  std::vector<int32_t> out;
  out.reserve((a.played - first) * kAudioChannels);
  for (uint64_t k = first; k < a.played; ++k) {
    const int32_t* f = state_->played_audio[k % kPlayedFrames];
    out.insert(out.end(), f, f + kAudioChannels);
  }
  return out;
}

uint64_t Board::PlayedFrames() const {
  Board& self = const_cast<Board&>(*this);
  Guard g(self);
  self.ServiceAudio(Clock::Get().Now());
  return state_->audio.played;
}

}  // namespace ryx::sim
