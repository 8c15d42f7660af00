// AutoCirculate end to end on the virtual clock: a client of the device access library, the board host
// with the boards' driver, and the board model. Numbered frames with audio and per-frame settings played
// out and read back from the model's output and audio logs; frames captured with their time code, user
// bits and audio; drops when the client falls behind; the bad inputs and faults a client can bring.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/sim/audio.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "ryx/win32.h"
#include "autocirculate_client.h"
#include "page_buffer.h"
#include "windriver/driver.h"

namespace ryx::boardhost {
namespace {

constexpr uint32_t kOutput1 = 0;
constexpr uint32_t kOutput2 = 1;
constexpr uint32_t kInput1 = 2;
constexpr uint32_t kStandard625 = 3, kStandard525 = 2;
constexpr uint32_t kFbf8Bit = 1, kFbfRgba = 2;
constexpr uint32_t kHeader = 24;  // one sample frame of six channels ahead of the client's audio
constexpr uint32_t kColourTableBytes = 6144;
// Channel states as the status reports them.
constexpr uint32_t kAutoCircStarting = 2, kAutoCircRunning = 5;

// Options of command 0 in the request's order: audio, RP188, frame-buffer format, control bit 10, colour
// correction, video processing.
constexpr std::array<uint8_t, 6> kAudio{1, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 6> kAudioAndTimeCode{1, 1, 0, 0, 0, 0};
constexpr std::array<uint8_t, 6> kPlayoutOptions{1, 1, 1, 1, 0, 0};
constexpr std::array<uint8_t, 6> kColourOption{0, 0, 0, 0, 1, 0};

void StoreLe32At(uint8_t* p, size_t at, uint32_t v) { StoreLe32(p + at, v); }
uint32_t LoadLe32At(const uint8_t* p, size_t at) { return LoadLe32(p + at); }

using testing::Buffer;

// The AutoCirculate client with the conveniences of these tests.
class Client : public testing::AutoCirculateClient {
 public:
  using AutoCirculateClient::FrameStamp;
  using AutoCirculateClient::Status;
  std::array<uint8_t, kAutoCirculateStatusSize> Status(uint32_t channel) {
    std::array<uint8_t, kAutoCirculateStatusSize> status{};
    EXPECT_EQ(Status(channel, &status), STATUS_SUCCESS);
    return status;
  }
  uint32_t State(uint32_t channel) { return LoadLe32(Status(channel), 4); }
  uint32_t Dropped(uint32_t channel) { return LoadLe32(Status(channel), 60); }
  std::array<uint8_t, kFrameStampSize> FrameStamp(uint32_t channel, int32_t frame) {
    std::array<uint8_t, kFrameStampSize> stamp{};
    EXPECT_EQ(FrameStamp(channel, static_cast<uint32_t>(frame), &stamp), STATUS_SUCCESS);
    return stamp;
  }
  void Timing(uint32_t standard, uint32_t geometry, uint32_t rate) {
    EXPECT_TRUE(d.WriteRegister(RegGlobalControl, standard << 7 | geometry << 3 | rate, 0x3FF, 0));
  }
};

// Frame i of a playout: its picture, settings and audio.
struct PlayoutFrame {
  uint32_t format;
  uint32_t bit10;
  std::array<uint32_t, 3> rp188;
  std::vector<uint8_t> picture;
  uint64_t hash;
};

PlayoutFrame MakeFrame(int i) {
  PlayoutFrame f;
  f.format = i % 2 ? kFbfRgba : kFbf8Bit;
  f.bit10 = i % 3 == 0;
  uint32_t low, high;
  sim::Rp188TimeCode(static_cast<uint64_t>(i), 25, &low, &high);
  sim::Rp188UserBits(0xA0000000u | static_cast<uint32_t>(i), &low, &high);
  f.rp188 = {0x10000u, low, high};
  f.picture.resize(sim::PictureSize(kStandard625, f.format));
  for (size_t w = 0; w + 4 <= f.picture.size(); w += 4)
    StoreLe32(f.picture, w, static_cast<uint32_t>(i) << 24 ^ static_cast<uint32_t>(w * 2654435761u));
  f.hash = sim::PictureHash(f.picture.data(), f.picture.size());
  return f;
}

// Sample n of a playout's audio stream, channel c.
int32_t PlayoutSample(uint64_t n, uint32_t c) { return static_cast<int32_t>((n * 6 + c) << 8 | 0x5A); }

// Frame i of a playout in the client's buffers (the picture; `samples` sample frames of the stream, after the
// audio header), and the block that sends it to output 1 for one vertical with its settings.
AutoCirculateTransfer LoadPlayoutFrame(const PlayoutFrame& f, int i, uint32_t samples, const Buffer& video,
                                       const Buffer& audio) {
  std::memcpy(video.data(), f.picture.data(), f.picture.size());
  for (uint32_t n = 0; n < samples; ++n)
    for (uint32_t ch = 0; ch < 6; ++ch)
      StoreLe32At(audio.data(), kHeader + (n * 6 + ch) * 4,
                  static_cast<uint32_t>(PlayoutSample(uint64_t{static_cast<uint32_t>(i)} * samples + n, ch)));
  AutoCirculateTransfer b;
  b.channel = kOutput1;
  b.video_buffer = video.address();
  b.video_size = static_cast<uint32_t>(f.picture.size());
  b.audio_buffer = audio.address();
  b.audio_size = samples * 24;
  b.repeat = 1;
  b.rp188 = f.rp188;
  b.user_value = 1000 + static_cast<uint32_t>(i);
  b.frame_buffer_format = f.format;
  b.control_bit10 = f.bit10;
  return b;
}

class AutoCirculateTest : public ::testing::Test {
 protected:
  void Start(std::vector<BoardSpec> boards) {
    test_host_ = std::make_unique<TestHost>(DriverEntry, std::move(boards));
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
  }
  void TearDown() override { test_host_.reset(); }
  sim::Board& board(size_t n = 0) { return test_host_->host().Board(n); }

  std::unique_ptr<TestHost> test_host_;
};

BoardSpec WithInput(uint32_t format) {
  BoardSpec b;
  b.input1_format = format;
  return b;
}

// The state table through the whole path: every command's status as the client sees it.
TEST_F(AutoCirculateTest, CommandsWalkTheStateTable) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{}}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  struct Step {
    uint32_t command, channel, value1, value2;
    NTSTATUS status;
    uint32_t state;
  };
  const Step steps[] = {
      {kAutoCircStart, kOutput2, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {kAutoCircInit, kOutput2, 4, 2, STATUS_INVALID_PARAMETER, 0},   // start after end
      {kAutoCircInit, kOutput2, 0, 16, STATUS_INVALID_PARAMETER, 0},  // the board has 16 stores
      {kAutoCircInit, 4, 0, 3, STATUS_INVALID_PARAMETER, 0},
      {kAutoCircInit, kOutput2, 8, 11, STATUS_SUCCESS, 1},
      {kAutoCircInit, kOutput2, 0, 3, STATUS_DEVICE_BUSY, 1},
      {kAutoCircPause, kOutput2, 0, 0, STATUS_SUCCESS, 1},
      {kAutoCircStart, kOutput2, 0, 0, STATUS_SUCCESS, 2},
      {kAutoCircStart, kOutput2, 0, 0, STATUS_INVALID_PARAMETER, 2},
      {kAutoCircExtend, kOutput2, 2, 0, STATUS_SUCCESS, 2},  // the queue ran dry: the start frame waits longer
      {kAutoCircStop, kOutput2, 0, 0, STATUS_SUCCESS, 4},
      {kAutoCircReserved10, kOutput2, 0, 0, STATUS_SUCCESS, 4},
      {kAutoCircRelease, kOutput2, 0, 0, STATUS_SUCCESS, 0},
      {kAutoCircRelease, kOutput2, 0, 0, STATUS_SUCCESS, 0},
      {kAutoCircStop, 4, 0, 0, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(c.Command(s.command, s.channel, s.value1, s.value2), s.status) << s.command << " " << s.channel;
    EXPECT_EQ(c.State(kOutput2), s.state) << s.command;
  }
  // Stop ends at the next frame's vertical.
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput2, 8, 11), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStop, kOutput2), STATUS_SUCCESS);
  c.d.Sleep(100);
  EXPECT_EQ(c.State(kOutput2), 0u);
  c.d.Close();
}

// Numbered frames, each with its own frame-buffer format, control bit 10, time code and user value, and
// a continuous audio stream across them: the board shows every frame once and in order with its
// settings, plays the audio in order across the wrap of its buffer, and counts drops once the client stops.
TEST_F(AutoCirculateTest, PlayoutShowsNumberedFramesWithTheirSettingsAndAudio) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{}}));
  constexpr int kFrames = 30;
  constexpr uint32_t kSamples = 1920;  // 25 frames a second at 48 kHz
  constexpr uint32_t kAudioBytes = kSamples * 24;
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_TRUE(c.d.WriteRegister(RegGlobalControl, 1, 1u << 28, 0xFFFFFFFF));  // the output owns RP188 1
  board().EnableOutputLog(true);
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput1, 0, 5, kPlayoutOptions), STATUS_SUCCESS);

  std::vector<PlayoutFrame> frames;
  std::map<uint64_t, int> by_hash;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(MakeFrame(i));
    by_hash[frames.back().hash] = i;
  }
  Buffer video(sim::PictureSize(kStandard625, kFbfRgba)), audio(kHeader + kAudioBytes);
  uint32_t expected_store = 0;
  for (int i = 0; i < kFrames; ++i) {
    const AutoCirculateTransfer b = LoadPlayoutFrame(frames[i], i, kSamples, video, audio);
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    StoreLe32(out, 56, 0xCAFEF00D);
    if (i == 5) {
      // Five stores wait before the start (one of the six stays free): the sixth has no room.
      EXPECT_EQ(c.Transfer(b, &out), STATUS_DEVICE_BUSY);
      ASSERT_EQ(c.Command(kAutoCircStart, kOutput1), STATUS_SUCCESS);
    }
    ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS) << i;
    EXPECT_EQ(LoadLe32(out, 0), kOutput1);
    EXPECT_EQ(LoadLe32(out, 8), expected_store) << i;  // the ring in order
    EXPECT_EQ(LoadLe32(out, 144), 1u);
    EXPECT_EQ(LoadLe32(out, 148), 1000u + i);
    EXPECT_EQ(LoadLe32(out, 128), 0xCAFEF00Du);  // the client's word at 56 comes back at 128
    expected_store = (expected_store + 1) % 6;
  }
  c.d.Sleep(10 * 40);  // the last frames go on air
  auto status = c.Status(kOutput1);
  EXPECT_EQ(LoadLe32(status, 4), kAutoCircRunning);
  EXPECT_EQ(LoadLe32(status, 56), static_cast<uint32_t>(kFrames));  // processed
  const uint32_t dropped = LoadLe32(status, 60);
  EXPECT_GE(dropped, 1u);  // the queue ran out after the last frame
  c.d.Sleep(5 * 40);
  EXPECT_NEAR(c.Dropped(kOutput1), dropped + 5, 1);
  auto stamp = c.FrameStamp(kOutput1, -1);
  EXPECT_EQ(LoadLe32(stamp, 124), 1000u + kFrames - 1);  // the frame left on air keeps its user value
  EXPECT_EQ(LoadLe32(stamp, 16), 0xFFFFFFFFu);

  // The output log: each frame's first field once, in order, with its format, bit 10 and time code.
  std::vector<int> shown;
  for (const sim::OutputLogEntry& e : board().OutputLog()) {
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = by_hash.find(e.hash);
    if (it == by_hash.end()) {
      EXPECT_TRUE(shown.empty()) << "a picture no frame had, after frame " << shown.back();
      continue;
    }
    const int i = it->second;
    if (shown.empty() || shown.back() != i) {
      shown.push_back(i);
    } else if (i != kFrames - 1 && i != 0) {
      ADD_FAILURE() << "frame " << i << " shown twice";
    }
    if (i == 0) continue;  // store 0 showed frame 0 before the start put its settings on air
    const PlayoutFrame& f = frames[i];
    EXPECT_EQ((e.control >> 1) & 0xF, f.format) << i;
    EXPECT_EQ((e.control >> 10) & 1, f.bit10) << i;
    EXPECT_EQ(e.rp188[1], f.rp188[1]) << i;
    EXPECT_EQ(e.rp188[2], f.rp188[2]) << i;
  }
  ASSERT_EQ(shown.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(shown[i], i);

  // The audio log (its newest part): the stream in order, through the wrap of the card's buffer.
  const std::vector<int32_t> played = board().PlayedAudio();
  const uint64_t total = board().PlayedFrames();
  const uint64_t first = total - played.size() / 6;
  const uint64_t stream = uint64_t{kFrames} * kSamples;
  const uint64_t wrap = sim::kAudioBufferSize / 24;
  ASSERT_GE(total, stream);
  ASSERT_LT(first, wrap);
  for (uint64_t n = first; n < stream; ++n)
    for (uint32_t ch = 0; ch < 6; ++ch)
      ASSERT_EQ(played[(n - first) * 6 + ch], PlayoutSample(n, ch)) << "sample " << n << " channel " << ch;

  ASSERT_EQ(c.Command(kAutoCircRelease, kOutput1), STATUS_SUCCESS);
  EXPECT_TRUE(board().Read(RegAudControl) & 0x200);  // playback held again
  c.d.Close();
}

// Captured frames come with the picture the input sent, its time code and user bits, and its audio as
// one continuous stream; at 29.97 frames a second the frames take 1602, 1601, 1602, 1601, 1602 samples.
TEST_F(AutoCirculateTest, CaptureDeliversPictureTimeCodeUserBitsAndAudio) {
  BoardSpec signal = WithInput(32);  // 525 lines, 29.97
  signal.audio = sim::AudioSignal::Ramp();  // each sample tells where it belongs
  ASSERT_NO_FATAL_FAILURE(Start({signal}));
  board().SetInputUserBits(1, 0x13579BDF);
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard525, 2, 4);
  ASSERT_TRUE(c.d.WriteRegister(RegCh1Control, kFbf8Bit, 0x1E, 0xFFFFFFFF));
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 0, 3, kAudioAndTimeCode), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);

  const size_t picture = sim::PictureSize(kStandard525, kFbf8Bit);
  Buffer video(picture), audio(64 * 1024);
  const uint32_t expected_samples[] = {1602, 1601, 1602, 1601, 1602, 1602, 1601, 1602, 1601, 1602};
  int64_t counter = -1;
  uint64_t next_sample = 0;
  for (uint32_t k = 0; k < 10; ++k) {
    AutoCirculateTransfer b;
    b.channel = kInput1;
    b.video_buffer = video.address();
    b.video_size = static_cast<uint32_t>(picture);
    b.audio_buffer = audio.address();
    b.audio_size = static_cast<uint32_t>(audio.size());
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS) << k;
    EXPECT_EQ(LoadLe32(out, 8), k % 4);
    auto burn = sim::DecodeBurnIn(video.data(), picture, kStandard525, kFbf8Bit);
    ASSERT_TRUE(burn) << k;
    if (counter >= 0) {
      EXPECT_EQ(burn->counter, counter + 1) << "a frame was skipped";
    }
    counter = burn->counter;
    uint32_t low, high;
    sim::Rp188TimeCode(burn->counter, 30, &low, &high);
    sim::Rp188UserBits(0x13579BDF, &low, &high);
    EXPECT_EQ(LoadLe32(out, 104), low) << k;
    EXPECT_EQ(LoadLe32(out, 108), high) << k;

    const uint32_t bytes = LoadLe32(out, 152);
    EXPECT_EQ(bytes, expected_samples[k] * 24) << k;
    EXPECT_EQ(LoadLe32(out, 156), 0u);
    EXPECT_EQ(LoadLe32(out, 64) - LoadLe32(out, 60), bytes) << k;  // no wrap this early
    // The audio: the card's ramp, one sample frame after the client's header, continuing the last frame.
    const uint64_t first = (static_cast<uint32_t>(LoadLe32At(audio.data(), kHeader)) >> 8) / 6;
    if (k > 0) {
      EXPECT_EQ(first, next_sample) << k;
    }
    for (uint32_t n = 0; n < bytes / 24; ++n)
      for (uint32_t ch = 0; ch < 6; ++ch)
        ASSERT_EQ(static_cast<int32_t>(LoadLe32At(audio.data(), kHeader + (n * 6 + ch) * 4)),
                  sim::InputAudioSample(first + n, static_cast<int>(ch)))
            << k << " " << n;
    next_sample = first + bytes / 24;
  }
  EXPECT_EQ(c.Dropped(kInput1), 0u);
  ASSERT_EQ(c.Command(kAutoCircStop, kInput1), STATUS_SUCCESS);
  c.d.Sleep(70);
  EXPECT_EQ(c.State(kInput1), 0u);
  c.d.Close();
}

// A reader that stops reading: the input keeps capturing into its last store and counts a drop per
// frame; once the reader is back it gets the captured frames, oldest first.
TEST_F(AutoCirculateTest, CaptureCountsDropsWhileTheClientFallsBehind) {
  ASSERT_NO_FATAL_FAILURE(Start({WithInput(33)}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_TRUE(c.d.WriteRegister(RegCh1Control, kFbf8Bit, 0x1E, 0xFFFFFFFF));
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 0, 4), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);
  c.d.Sleep(12 * 40);
  auto status = c.Status(kInput1);
  const uint32_t dropped = LoadLe32(status, 60);
  EXPECT_GE(dropped, 6u);
  EXPECT_EQ(LoadLe32(status, 64), 5u);  // buffer level: every store holds a frame

  const size_t picture = sim::PictureSize(kStandard625, kFbf8Bit);
  Buffer video(picture);
  AutoCirculateTransfer b;
  b.channel = kInput1;
  b.video_buffer = video.address();
  b.video_size = static_cast<uint32_t>(picture);
  std::vector<uint32_t> counters;
  for (int k = 0; k < 3; ++k) {
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    ASSERT_EQ(c.Transfer(b, &out), STATUS_SUCCESS);
    auto burn = sim::DecodeBurnIn(video.data(), picture, kStandard625, kFbf8Bit);
    ASSERT_TRUE(burn);
    counters.push_back(burn->counter);
  }
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(counters[2], counters[1] + 1);
  c.d.Close();
}

// The output's counterpart: the client stops feeding, the last frame stays on air and each frame period
// counts a drop; command 7 then shows it longer and the channel waits, starting, for the next frame.
TEST_F(AutoCirculateTest, PlayoutCountsDropsAndExtendHoldsTheLastFrame) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{}}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput2, 8, 11), STATUS_SUCCESS);
  Buffer video(4096);
  AutoCirculateTransfer b;
  b.channel = kOutput2;
  b.video_buffer = video.address();
  b.video_size = 4096;
  b.repeat = 2;
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Transfer(b, &out), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kOutput2), STATUS_SUCCESS);
  c.d.Sleep(10 * 40);
  const uint32_t dropped = c.Dropped(kOutput2);
  EXPECT_GE(dropped, 2u);
  EXPECT_EQ(board().Read(RegCh2OutputFrame), 10u);  // the last frame stays on air
  ASSERT_EQ(c.Command(kAutoCircExtend, kOutput2, 4), STATUS_SUCCESS);
  EXPECT_EQ(c.State(kOutput2), kAutoCircStarting);
  c.d.Sleep(6 * 40);
  EXPECT_EQ(c.Dropped(kOutput2), dropped);
  EXPECT_EQ(c.State(kOutput2), kAutoCircStarting);
  ASSERT_EQ(c.Transfer(b, &out), STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(out, 8), 11u);
  c.d.Sleep(2 * 40);
  EXPECT_EQ(c.State(kOutput2), kAutoCircRunning);
  EXPECT_EQ(board().Read(RegCh2OutputFrame), 11u);
  c.d.Close();
}

// Bad requests get a clear status, write nothing outside a buffer or the ring, and leave the channel
// usable.
TEST_F(AutoCirculateTest, BadRequestsAreRefusedAndTheChannelStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(Start({WithInput(33)}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_TRUE(c.d.WriteRegister(RegCh1Control, kFbf8Bit, 0x1E, 0xFFFFFFFF));
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput1, 2, 4), STATUS_SUCCESS);
  const size_t page = 4096;
  // Two pages of which the second cannot be touched: a buffer shorter than its byte count.
  auto* guarded = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(guarded, MAP_FAILED);
  ASSERT_EQ(mprotect(guarded + page, page, PROT_NONE), 0);
  std::memset(guarded, 0x77, page);

  AutoCirculateTransfer b;
  b.channel = kOutput1;
  b.video_buffer = reinterpret_cast<uint64_t>(guarded);
  b.video_size = static_cast<uint32_t>(page);
  b.repeat = 1;
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  struct Case {
    const char* what;
    uint32_t channel;
    int32_t frame;
    uint32_t bytes;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"channel above 3", 4, -1, 4096, STATUS_INVALID_PARAMETER},
      {"store before the ring", kOutput1, 1, 4096, STATUS_INVALID_PARAMETER},
      {"store after the ring", kOutput1, 5, 4096, STATUS_INVALID_PARAMETER},
      {"store beyond the records", kOutput1, 40, 4096, STATUS_INVALID_PARAMETER},
      {"buffer shorter than the video", kOutput1, -1, 2 * 4096, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& k : cases) {
    b.channel = k.channel;
    b.frame = k.frame;
    b.video_size = k.bytes;
    EXPECT_EQ(c.Transfer(b, &out), k.status) << k.what;
  }
  // The refused video moved nowhere: no store around the ring holds it, and none is playable.
  const size_t frame_size = 8u << 20;
  for (uint32_t store = 0; store < 6; ++store) {
    std::vector<uint8_t> bytes(page);
    ASSERT_TRUE(board().ReadFrameMemory(store * frame_size, bytes.data(), page));
    EXPECT_NE(bytes[0], 0x77) << store;
  }
  EXPECT_EQ(LoadLe32(c.Status(kOutput1), 64), 0u);
  // The same channel takes a good transfer at once.
  b.channel = kOutput1;
  b.frame = -1;
  b.video_size = static_cast<uint32_t>(page);
  ASSERT_EQ(c.Transfer(b, &out), STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(out, 8), 2u);

  // An input reading into a buffer shorter than its video: nothing is written past the buffer's end.
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 6, 9), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);
  b.channel = kInput1;
  b.video_size = static_cast<uint32_t>(2 * page);
  b.frame = -1;
  EXPECT_EQ(c.TransferWhenReady(b, &out), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(guarded[0], 0x77);
  // ...and with an audio buffer too short for the frame's audio, the video comes alone.
  Buffer video(sim::PictureSize(kStandard625, kFbf8Bit)), audio(256);
  ASSERT_EQ(c.Command(kAutoCircRelease, kInput1), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 6, 9, kAudio), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);
  b.video_buffer = video.address();
  b.video_size = static_cast<uint32_t>(video.size());
  b.audio_buffer = audio.address();
  b.audio_size = static_cast<uint32_t>(audio.size());
  ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(out, 152), 0u);
  EXPECT_TRUE(sim::DecodeBurnIn(video.data(), video.size(), kStandard625, kFbf8Bit));
  b.audio_flags = 1;  // the client asks for the audio whole: too short is an error
  EXPECT_EQ(c.TransferWhenReady(b, &out), STATUS_INSUFFICIENT_RESOURCES);
  munmap(guarded, 2 * page);
  c.d.Close();
}

void SetStalledEngines(sim::Board& board, uint32_t engines) {
  sim::Faults faults = board.GetFaults();
  faults.stalled_dma_engines = engines;
  board.SetFaults(faults);
}

// A capture transfer the board does not finish in its time fails with STATUS_IO_TIMEOUT, and its engine is
// stopped before the answer: the client's buffer is never written after it, even once the engine could go
// on. The frame stays captured for the next transfer.
TEST_F(AutoCirculateTest, TimedOutCaptureNeverWritesTheBufferLater) {
  ASSERT_NO_FATAL_FAILURE(Start({WithInput(33)}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_TRUE(c.d.WriteRegister(RegCh1Control, kFbf8Bit, 0x1E, 0xFFFFFFFF));
  ASSERT_EQ(c.Command(kAutoCircInit, kInput1, 0, 3, kAudio), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kInput1), STATUS_SUCCESS);
  c.d.Sleep(2 * 40);
  const size_t picture = sim::PictureSize(kStandard625, kFbf8Bit);
  Buffer video(picture), audio(64 * 1024);
  std::memset(video.data(), 0xA5, video.size());
  std::memset(audio.data(), 0xA5, audio.size());
  AutoCirculateTransfer b;
  b.channel = kInput1;
  b.video_buffer = video.address();
  b.video_size = static_cast<uint32_t>(picture);
  b.audio_buffer = audio.address();
  b.audio_size = static_cast<uint32_t>(audio.size());
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  SetStalledEngines(board(), 0x7);
  EXPECT_EQ(c.Transfer(b, &out), STATUS_IO_TIMEOUT);
  SetStalledEngines(board(), 0);
  c.d.Sleep(4 * 40);
  auto untouched = [](const Buffer& buffer) {
    return std::all_of(buffer.data(), buffer.data() + buffer.size(), [](uint8_t v) { return v == 0xA5; });
  };
  EXPECT_TRUE(untouched(video)) << "the timed-out transfer wrote the picture after its answer";
  EXPECT_TRUE(untouched(audio)) << "the timed-out transfer wrote the audio after its answer";
  // The channel goes on: the captured frames come, oldest first, from the next transfer.
  ASSERT_EQ(c.TransferWhenReady(b, &out), STATUS_SUCCESS);
  EXPECT_TRUE(sim::DecodeBurnIn(video.data(), picture, kStandard625, kFbf8Bit));
  EXPECT_NE(LoadLe32(out, 152), 0u);  // with its audio
  c.d.Close();
}

// A playout transfer that times out is stopped before the answer and leaves nothing playable; the
// client's retry of the same frame goes on air once, and its audio plays once, in its place.
TEST_F(AutoCirculateTest, TimedOutPlayoutRetriedGoesOutOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{}}));
  constexpr uint32_t kSamples = 1920;
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  board().EnableOutputLog(true);
  constexpr std::array<uint8_t, 6> kAudioAndFormat{1, 0, 1, 0, 0, 0};
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput1, 1, 4, kAudioAndFormat), STATUS_SUCCESS);
  const PlayoutFrame frames[] = {MakeFrame(1), MakeFrame(2)};
  Buffer video(sim::PictureSize(kStandard625, kFbfRgba)), audio(kHeader + kSamples * 24);
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  auto transfer = [&](int i) { return c.Transfer(LoadPlayoutFrame(frames[i], i, kSamples, video, audio), &out); };
  SetStalledEngines(board(), 0x7);
  EXPECT_EQ(transfer(0), STATUS_IO_TIMEOUT);
  SetStalledEngines(board(), 0);
  c.d.Sleep(3 * 40);
  EXPECT_EQ(LoadLe32(c.Status(kOutput1), 64), 0u);  // nothing playable: the timed-out frame never arrived
  ASSERT_EQ(transfer(0), STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(out, 8), 1u);  // the store the timed-out transfer had
  ASSERT_EQ(transfer(1), STATUS_SUCCESS);
  ASSERT_EQ(c.Command(kAutoCircStart, kOutput1), STATUS_SUCCESS);
  c.d.Sleep(8 * 40);

  std::vector<uint64_t> shown;  // the frame starts of channel 1 that showed one of the two frames
  for (const sim::OutputLogEntry& e : board().OutputLog()) {
    if (e.channel == 1 && e.frame_start && (e.hash == frames[0].hash || e.hash == frames[1].hash))
      shown.push_back(e.hash);
  }
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], frames[0].hash);
  EXPECT_EQ(shown[1], frames[1].hash) << "the retried frame went on air twice";
  // The card plays the two frames' audio one after the other from the start of its buffer.
  const std::vector<int32_t> played = board().PlayedAudio();
  ASSERT_EQ(board().PlayedFrames(), played.size() / 6);
  ASSERT_GE(played.size() / 6, 2u * kSamples);
  for (uint64_t n = 0; n < 2 * kSamples; ++n)
    for (uint32_t ch = 0; ch < 6; ++ch)
      ASSERT_EQ(played[n * 6 + ch], PlayoutSample(n, ch)) << "sample " << n << " channel " << ch;
  c.d.Close();
}

// A second client cannot command a channel another client started while that client is there; once
// it has gone (closed or died), the channel is left as it was for the next client to take over.
TEST_F(AutoCirculateTest, ChannelsBelongToTheirClientUntilItGoes) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{}}));
  Client owner;
  ASSERT_TRUE(owner.Open());
  owner.Timing(kStandard625, 3, 5);
  ASSERT_EQ(owner.Command(kAutoCircInit, kOutput1, 0, 3), STATUS_SUCCESS);
  ASSERT_EQ(owner.Command(kAutoCircStart, kOutput1), STATUS_SUCCESS);

  EXPECT_EQ(RunInChild([] {
              Client other;
              if (!other.Open()) return 1;
              if (other.Command(kAutoCircStop, kOutput1) != STATUS_ACCESS_DENIED) return 2;
              if (other.Command(kAutoCircRelease, kOutput1) != STATUS_ACCESS_DENIED) return 3;
              if (other.Command(kAutoCircInit, kOutput1, 0, 3) != STATUS_DEVICE_BUSY) return 4;
              Buffer video(4096);
              AutoCirculateTransfer b;
              b.channel = kOutput1;
              b.video_buffer = video.address();
              b.video_size = 4096;
              b.repeat = 1;
              std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
              if (other.Transfer(b, &out) != STATUS_ACCESS_DENIED) return 5;
              if (other.State(kOutput1) != kAutoCircStarting) return 6;  // anyone may look
              return 0;
            }),
            0);
  EXPECT_EQ(owner.State(kOutput1), kAutoCircStarting);
  owner.d.Close();  // the channel stays as it is, but no longer anyone's

  // A client that dies while its channel runs: the channel goes on; the next client takes it over.
  EXPECT_EQ(RunInChild([] {
              Client dying;
              if (!dying.Open()) return 1;
              if (dying.Command(kAutoCircRelease, kOutput1) != STATUS_SUCCESS) return 2;
              if (dying.Command(kAutoCircInit, kOutput1, 0, 3) != STATUS_SUCCESS) return 3;
              Buffer video(4096);
              AutoCirculateTransfer b;
              b.channel = kOutput1;
              b.video_buffer = video.address();
              b.video_size = 4096;
              b.repeat = 1;
              std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
              if (dying.Transfer(b, &out) != STATUS_SUCCESS || dying.Transfer(b, &out) != STATUS_SUCCESS) return 4;
              if (dying.Command(kAutoCircStart, kOutput1) != STATUS_SUCCESS) return 5;
              dying.d.Sleep(100);
              _exit(0);  // no release, no close
            }),
            0);
  Client next;
  ASSERT_TRUE(next.Open());
  next.d.Sleep(200);
  EXPECT_EQ(next.State(kOutput1), kAutoCircRunning);
  EXPECT_GT(next.Dropped(kOutput1), 0u);
  NTSTATUS released = STATUS_ACCESS_DENIED;
  for (int i = 0; i < 100 && released == STATUS_ACCESS_DENIED; ++i) {
    released = next.Command(kAutoCircRelease, kOutput1);
    if (released == STATUS_ACCESS_DENIED) next.d.Sleep(10);  // the host has not yet seen the client go
  }
  EXPECT_EQ(released, STATUS_SUCCESS);
  ASSERT_EQ(next.Command(kAutoCircInit, kOutput1, 0, 3), STATUS_SUCCESS);
  Buffer video(4096);
  AutoCirculateTransfer b;
  b.channel = kOutput1;
  b.video_buffer = video.address();
  b.video_size = 4096;
  b.repeat = 1;
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  EXPECT_EQ(next.Transfer(b, &out), STATUS_SUCCESS);
  next.d.Close();
}

// Colour correction on a board that has it: a table pointer that cannot be read fails the transfer
// before anything moves; a good table is programmed when its frame goes on air.
TEST_F(AutoCirculateTest, ColourTableIsReadOrTheTransferFails) {
  ASSERT_NO_FATAL_FAILURE(Start({BoardSpec{0x10133900}}));
  Client c;
  ASSERT_TRUE(c.Open());
  c.Timing(kStandard625, 3, 5);
  ASSERT_EQ(c.Command(kAutoCircInit, kOutput1, 0, 3, kColourOption), STATUS_SUCCESS);
  Buffer video(4096), table(kColourTableBytes);
  for (uint32_t i = 0; i < kColourTableBytes / 4; ++i) StoreLe32At(table.data(), 4 * i, 0x3000000 + i);
  AutoCirculateTransfer b;
  b.channel = kOutput1;
  b.video_buffer = video.address();
  b.video_size = 4096;
  b.repeat = 1;
  b.color_correction_mode = 1;
  b.color_correction_saturation = 0x155;
  b.color_correction_table = 0x1000;  // nothing is mapped there
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  EXPECT_EQ(c.Transfer(b, &out), STATUS_ACCESS_VIOLATION);
  b.color_correction_table = table.address();
  ASSERT_EQ(c.Transfer(b, &out), STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(out, 8), 0u);  // the refused transfer took no store
  ASSERT_EQ(c.Command(kAutoCircStart, kOutput1), STATUS_SUCCESS);
  c.d.Sleep(2 * 40);
  EXPECT_EQ(board().Read(512), 0x3000000u);
  EXPECT_EQ(board().Read(2047), 0x3000000u + 1535);
  EXPECT_EQ(board().Read(RegCh1ColorCorrectioncontrol) & 0x603FF, 0x155u | (1u << 17));
  c.d.Close();
}

}  // namespace
}  // namespace ryx::boardhost
