// The card's audio buffers and sample clock. The card records a ramp into its input buffer while
// capture runs (register 24 bit 0) and plays its output buffer while the output is released (bit 9
// clear); registers 27 and 26 report how far each has got. The buffers are written and read lazily,
// up to the current time, whenever someone looks.
#include <algorithm>
#include <cstring>

#include "ryx/sim/audio.h"
#include "ryx/sim/board.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

constexpr uint32_t kCapture = 1u << 0;
constexpr uint32_t kOutputHeld = 1u << 9;
constexpr uint64_t kRingFrames = kAudioBufferSize / kAudioFrameBytes;

uint64_t FramesBetween(Time from, Time to) { return to > from ? static_cast<uint64_t>(to - from) * 3 / 625 : 0; }

}  // namespace

uint64_t Board::AudioBase() const {
  const size_t frame_size = CurrentFrameSize();
  const uint32_t count = frame_size != layout_.frame_size ? k2KFrameCount : layout_.frame_count;
  return uint64_t{frame_size} * (count - 1);
}

// Register 24 written: capture and output start and stop here. Lock held.
void Board::AudioControl(uint32_t old_value, uint32_t value) {
  AudioState& a = state_->audio;
  const Time now = Clock::Get().Now();
  ServiceAudio(now);
  if ((value & kCapture) && !(old_value & kCapture)) {
    a.capturing = 1;
    a.capture_start = now;
    a.input_written = 0;
    a.capture_claimed = 0;
  } else if (!(value & kCapture) && (old_value & kCapture)) {
    a.capture_frames = FramesBetween(a.capture_start, now);
    a.capturing = 0;
  }
  if (!(value & kOutputHeld) && (old_value & kOutputHeld)) {
    a.playing = 1;
    a.output_start = now;
    a.played = 0;
  } else if ((value & kOutputHeld) && !(old_value & kOutputHeld)) {
    a.playing = 0;
  }
}

// Byte offset in the input (or output) buffer the card has reached. Lock held.
uint32_t Board::AudioPosition(bool input) {
  if (!state_->config.has_audio) return 0;
  const AudioState& a = state_->audio;
  const Time now = Clock::Get().Now();
  uint64_t frames;
  if (input) {
    frames = a.capturing ? FramesBetween(a.capture_start, now) : a.capture_frames;
  } else {
    frames = a.playing ? FramesBetween(a.output_start, now) : 0;
  }
  return static_cast<uint32_t>(frames * kAudioFrameBytes % kAudioBufferSize);
}

// Brings both buffers up to `now`: records input frames and takes played frames. Lock held.
void Board::ServiceAudio(Time now) {
  if (!state_->config.has_audio) return;
  AudioState& a = state_->audio;
  const uint64_t base = AudioBase();
  if (a.capturing) {
    const uint64_t upto = FramesBetween(a.capture_start, now);
    if (upto - a.input_written > kRingFrames) a.input_written = upto - kRingFrames;
    int32_t run[64 * kAudioChannels];
    while (a.input_written < upto) {
      // A run of frames up to the buffer's end.
      const uint64_t slot = a.input_written % kRingFrames;
      const uint64_t n = std::min<uint64_t>({upto - a.input_written, kRingFrames - slot, 64});
      for (uint64_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < kAudioChannels; ++c) {
          run[i * kAudioChannels + c] = InputAudioSample(a.input_written + i, static_cast<int>(c));
        }
      }
      CopyFrame(base + kAudioInputOffset + slot * kAudioFrameBytes, run, n * kAudioFrameBytes, true);
      a.input_written += n;
    }
  }
  if (a.playing) {
    const uint64_t upto = FramesBetween(a.output_start, now);
    if (upto - a.played > kPlayedFrames) a.played = upto - kPlayedFrames;
    for (; a.played < upto; ++a.played) {
      CopyFrame(base + a.played % kRingFrames * kAudioFrameBytes, state_->played_audio[a.played % kPlayedFrames],
                kAudioFrameBytes, false);
    }
  }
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
