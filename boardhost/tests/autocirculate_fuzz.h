// Random AutoCirculate traffic from one client thread, for the fuzzer and its child program: the commands,
// status, frame stamps and transfers of random channels with random (often bad) arguments, channel switches,
// timing changes, and closes and reopens of the board. Every answer must be one a client may be given; any
// other (a broken connection, a status nobody returns) ends the run as a failure.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>

#include "autocirculate_client.h"
#include "devlib/Registers.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"

namespace ryx::boardhost::fuzz {

// Virtual seconds of traffic (a few by default; longer by hand) and the seed (random by default).
inline constexpr char kSecondsVariable[] = "RYX_AUTOCIRC_FUZZ_SECONDS";
inline constexpr char kSeedVariable[] = "RYX_AUTOCIRC_FUZZ_SEED";

inline double SecondsFromEnvironment(double fallback) {
  const char* v = getenv(kSecondsVariable);
  const double s = v ? atof(v) : 0;
  return s > 0 ? s : fallback;
}

class Actor {
 public:
  // `extra` runs now and then between steps (the test's own faults); it gets the actor's generator.
  Actor(uint64_t seed, std::string name, std::function<void(std::mt19937_64&)> extra = {})
      : rng_(seed), name_(std::move(name)), extra_(std::move(extra)) {
    video_ = Pages(kVideoBytes);
    audio_ = Pages(kAudioBytes);
    table_ = Pages(kTableBytes);
    // Two pages of which the second cannot be touched: a buffer shorter than what it is said to hold.
    guarded_ = Pages(2 * kPage);
    if (guarded_) mprotect(guarded_ + kPage, kPage, PROT_NONE);
    for (size_t i = 0; video_ && i < kVideoBytes; i += 4) StoreLe32(video_ + i, static_cast<uint32_t>(i * 2654435761u));
  }
  ~Actor() {
    if (open_) c_.d.Close();
    for (auto [p, n] : {std::pair{video_, kVideoBytes}, std::pair{audio_, kAudioBytes},
                        std::pair{table_, kTableBytes}, std::pair{guarded_, 2 * kPage}})
      if (p) munmap(p, n);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  bool Open() {
    open_ = c_.Open();
    if (!open_) failure_ = name_ + ": the board does not open";
    return open_;
  }

  // Random steps until the clock reaches `until`; false at the first answer no client may get.
  bool RunUntil(Time until) {
    if (!video_ || !audio_ || !table_ || !guarded_) {
      failure_ = name_ + ": no memory for the buffers";
      return false;
    }
    if (!open_ && !Open()) return false;
    while (Now() < until) {
      if (!Step()) return false;
      ++steps_;
    }
    return true;
  }

  const std::string& Failure() const { return failure_; }
  uint64_t Steps() const { return steps_; }
  uint64_t Transfers() const { return transfers_; }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kVideoBytes = 0x201000;  // the largest 625-line store and a page
  static constexpr size_t kAudioBytes = 0x10000;
  static constexpr size_t kTableBytes = 6144;

  static uint8_t* Pages(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

  // The channel most steps aim at; now and then another, or one that does not exist.
  uint32_t Channel() {
    if (Chance(80)) return channel_;
    return Chance(95) ? Below(4) : 4 + Below(3);
  }

  bool Allowed(NTSTATUS s, std::initializer_list<NTSTATUS> allowed, const std::string& what) {
    for (NTSTATUS a : allowed)
      if (s == a) return true;
    char text[32];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    failure_ = name_ + ": " + what + " answered " + text + " after " + std::to_string(steps_) + " steps";
    return false;
  }

  bool Command(uint32_t command, uint32_t channel, uint32_t value1 = 0, uint32_t value2 = 0,
               std::array<uint8_t, 6> params = {}) {
    return Allowed(c_.Command(command, channel, value1, value2, params),
                   {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_DEVICE_BUSY, STATUS_ACCESS_DENIED},
                   "command " + std::to_string(command) + " on channel " + std::to_string(channel));
  }

  bool Status(uint32_t channel) {
    std::array<uint8_t, kAutoCirculateStatusSize> status{};
    const NTSTATUS s = c_.Status(channel, &status);
    if (!Allowed(s, {STATUS_SUCCESS, STATUS_INVALID_PARAMETER}, "status")) return false;
    if (s == STATUS_SUCCESS && LoadLe32(status, 4) > 5) {
      failure_ = name_ + ": status reports state " + std::to_string(LoadLe32(status, 4));
      return false;
    }
    return true;
  }

  bool FrameStamp(uint32_t channel) {
    std::array<uint8_t, kFrameStampSize> stamp{};
    const uint32_t frame = Chance(70) ? Below(16) : static_cast<uint32_t>(rng_());
    return Allowed(c_.FrameStamp(channel, frame, &stamp), {STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
                   "frame stamp");
  }

  bool Transfer(uint32_t channel) {
    AutoCirculateTransfer b;
    b.channel = channel;
    b.frame = Chance(85) ? -1 : static_cast<int32_t>(Below(37)) - 3;
    // The video: a picture's worth, a little, the whole store, too much, or not whole words.
    static constexpr uint32_t kSizes[] = {829440, 4096, 0x200000, 0x200004, 1022, 0};
    b.video_size = Chance(70) ? kSizes[0] : kSizes[Below(6)];
    b.video_offset = Chance(85) ? 0 : (Chance(80) ? Below(0x80000) * 4 : Below(0x300000));
    b.video_buffer = reinterpret_cast<uint64_t>(video_);
    if (Chance(4)) {
      b.video_buffer = reinterpret_cast<uint64_t>(guarded_);
      b.video_size = 2 * kPage;
    } else if (Chance(3)) {
      b.video_buffer = Chance(50) ? 0 : 0x1000;
    } else if (b.video_size > kVideoBytes) {
      b.video_size = kVideoBytes;
    }
    if (Chance(60)) {
      b.audio_buffer = reinterpret_cast<uint64_t>(audio_);
      b.audio_size = Chance(90) ? Below(kAudioBytes / 4) * 4 : Below(kAudioBytes);
      b.audio_slot = Below(8);
      b.audio_flags = Chance(20) ? 1 : 0;
    }
    b.repeat = Chance(90) ? 1 + static_cast<int32_t>(Below(3)) : static_cast<int32_t>(Below(3)) - 1;
    b.user_value = static_cast<uint32_t>(rng_());
    b.rp188 = {static_cast<uint32_t>(rng_()), static_cast<uint32_t>(rng_()), static_cast<uint32_t>(rng_())};
    b.frame_buffer_format = Below(16);
    b.control_bit10 = Below(2);
    b.color_correction_mode = Below(4);
    b.color_correction_saturation = static_cast<uint16_t>(rng_());
    b.color_correction_table = Chance(90) ? reinterpret_cast<uint64_t>(table_) : 0x1000;
    for (uint32_t& w : b.video_processing) w = Chance(50) ? Below(4) : static_cast<uint32_t>(rng_());
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    const NTSTATUS s = c_.Transfer(b, &out);
    if (!Allowed(s,
                 {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_DEVICE_BUSY, STATUS_ACCESS_DENIED,
                  STATUS_INSUFFICIENT_RESOURCES, STATUS_IO_TIMEOUT, STATUS_ACCESS_VIOLATION},
                 "a transfer on channel " + std::to_string(channel)))
      return false;
    if (s != STATUS_SUCCESS) return true;
    const int32_t frame = static_cast<int32_t>(LoadLe32(out, 8));
    if (frame < -1 || frame > 31 || LoadLe32(out, 4) > 5) {
      failure_ = name_ + ": a transfer reports frame " + std::to_string(frame) + " in state " +
                 std::to_string(LoadLe32(out, 4));
      return false;
    }
    if (frame >= 0) ++transfers_;
    return true;
  }

  bool Step() {
    if (extra_) extra_(rng_);
    const uint32_t channel = Channel();
    const uint32_t pick = Below(100);
    if (pick < 34) return Transfer(channel);
    if (pick < 41) {  // initialise: mostly a ring of a few of the board's 16 stores, options at random
      const uint32_t start = Chance(90) ? Below(12) : static_cast<uint32_t>(rng_() % 40) - 2;
      const uint32_t end = Chance(90) ? start + 1 + Below(4) : Below(40);
      std::array<uint8_t, 6> options{};
      for (uint8_t& o : options) o = Chance(30) ? 1 : 0;
      return Command(kAutoCircInit, channel, start, end, options);
    }
    if (pick < 48) return Command(kAutoCircStart, channel);
    if (pick < 50) return Command(kAutoCircStop, channel);
    if (pick < 54) return Command(kAutoCircPause, channel, 0, 0, {static_cast<uint8_t>(Below(2))});
    if (pick < 56) return Command(kAutoCircFlush, channel);
    if (pick < 59) {
      static constexpr uint32_t kCounts[] = {0, 1, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
      return Command(kAutoCircExtend, channel, Chance(70) ? Below(4) : kCounts[Below(6)]);
    }
    if (pick < 61) return Command(kAutoCircRelease, channel);
    if (pick < 66) return Status(channel);
    if (pick < 69) return FrameStamp(channel);
    if (pick < 84) {
      c_.d.Sleep(1 + Below(60));
      return true;
    }
    if (pick < 89) {
      channel_ = Below(4);  // work on another channel from now on
      return true;
    }
    if (pick < 91) return Command(Chance(50) ? kAutoCircReserved10 : 11 + Below(8), channel);  // do nothing
    if (pick < 93) {
      // The output's timing: 625 lines, 525 lines or 1080i, each with its geometry and rate.
      static constexpr uint32_t kTimings[] = {3u << 7 | 3u << 3 | 5, 2u << 7 | 2u << 3 | 4, 0u << 7 | 0u << 3 | 4};
      return c_.d.WriteRegister(RegGlobalControl, kTimings[Below(3)], 0x3FF, 0) ||
             Allowed(RtlGetLastNtStatus(), {}, "a timing change");
    }
    if (pick < 95) {
      // The AutoCirculate audio mode (virtual register 10003).
      return c_.d.WriteRegister(kRegAutoCirculateAudioMode, Below(4)) ||
             Allowed(RtlGetLastNtStatus(), {}, "the audio mode");
    }
    if (pick < 97) {
      // Close and open again: the channels stay with the device, no longer this client's while closed.
      c_.d.Close();
      return Open();
    }
    return true;
  }

  std::mt19937_64 rng_;
  std::string name_;
  std::function<void(std::mt19937_64&)> extra_;
  testing::AutoCirculateClient c_;
  bool open_ = false;
  uint32_t channel_ = 0;
  uint8_t* video_ = nullptr;
  uint8_t* audio_ = nullptr;
  uint8_t* table_ = nullptr;
  uint8_t* guarded_ = nullptr;
  std::string failure_;
  uint64_t steps_ = 0;
  uint64_t transfers_ = 0;
};

}  // namespace ryx::boardhost::fuzz
