// AutoCirculate in the driver against recorded registers: the command table, the vertical service's frame
// walk on outputs and inputs, flush and extend, the output audio offset, the per-frame programming
// arithmetic, status and frame stamps, channel ownership and the engine binding of a transfer.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "devlib/Registers.h"
#include "fixture.h"
#include "ryx/byteorder.h"
#include "ryx/testing/work_cost.h"
#include "windriver/autocirculate.h"
#include "windriver/driver.h"
#include "windriver/features.h"
#include "windriver/user_dma.h"

namespace {

constexpr ULONG kProgressive720 = 1u << 7;  // RegGlobalControl standard 1: the service acts on every vertical

class AutoCirc : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    regs[RegGlobalControl] = kProgressive720;
  }

  NTSTATUS Command(ULONG command, ULONG channel, ULONG value1 = 0, ULONG value2 = 0,
                   std::array<uint8_t, 7> params = {}) {
    AutoCirculateControlRequest q;
    q.command = command;
    q.channel = channel;
    q.value1 = value1;
    q.value2 = value2;
    q.params = params;
    return AutoCirculateControl(device, q);
  }
  AutoCirculateChannel& Channel(ULONG channel) { return device->autocirculate[channel]; }
  bool Vertical(ULONG channel) { return AutoCirculateVerticalService(device, channel); }
  std::array<uint8_t, kAutoCirculateStatusSize> Status(ULONG channel) {
    AutoCirculateStatusRequest q;
    q.channel = channel;
    EXPECT_EQ(AutoCirculateGetStatus(device, &q), STATUS_SUCCESS);
    return q.status;
  }
};

TEST_F(AutoCirc, CommandTable) {
  // Ring bounds: inside the 32 records and the board's 16 stores.
  EXPECT_EQ(Command(kAutoCircInit, 0, 3, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircInit, 0, 0, 32), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircInit, 0, 0, 16), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircInit, 0, static_cast<ULONG>(-1), 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircInit, 4, 0, 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Channel(0).state, 0u);
  EXPECT_EQ(device->claims.ring[2], 0);

  EXPECT_EQ(Command(kAutoCircStart, 0), STATUS_INVALID_PARAMETER);  // not initialised
  ASSERT_EQ(Command(kAutoCircInit, 0, 2, 5), STATUS_SUCCESS);
  EXPECT_EQ(Channel(0).active_frame, -1);
  EXPECT_EQ(device->claims.ring[2], 1);  // output 1's ring: no render pin can take it now
  EXPECT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Channel(0).start_frame, 2);  // left as it was

  struct Step {
    ULONG command;
    uint8_t byte0;
    NTSTATUS status;
    ULONG state;
  };
  const Step steps[] = {
      {kAutoCircPause, 0, STATUS_SUCCESS, kAutoCircInitialised},  // nothing outside 3 and 5
      {kAutoCircFlush, 0, STATUS_SUCCESS, kAutoCircInitialised},
      {kAutoCircExtend, 0, STATUS_SUCCESS, kAutoCircInitialised},
      {kAutoCircStart, 0, STATUS_SUCCESS, kAutoCircStarting},
      {kAutoCircStart, 0, STATUS_INVALID_PARAMETER, kAutoCircStarting},
      {kAutoCircGetStatus, 0, STATUS_SUCCESS, kAutoCircStarting},
      {kAutoCircReserved10, 0, STATUS_SUCCESS, kAutoCircStarting},
      {11, 0, STATUS_SUCCESS, kAutoCircStarting},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Command(s.command, 0, 0, 0, {s.byte0}), s.status) << s.command;
    EXPECT_EQ(Channel(0).state, s.state) << s.command;
  }
  EXPECT_EQ(regs[RegCh1OutputFrame], 2u);  // started on its start frame
  Vertical(0);
  ASSERT_EQ(Channel(0).state, kAutoCircStarting);  // nothing queued: still starting
  Channel(0).state = kAutoCircRunning;
  const Step running[] = {
      {kAutoCircPause, 1, STATUS_SUCCESS, kAutoCircRunning},  // byte 1 only resumes
      {kAutoCircPause, 0, STATUS_SUCCESS, kAutoCircPaused},
      {kAutoCircPause, 0, STATUS_SUCCESS, kAutoCircRunning},
      {kAutoCircPause, 0, STATUS_SUCCESS, kAutoCircPaused},
      {kAutoCircPause, 1, STATUS_SUCCESS, kAutoCircRunning},
      {kAutoCircStop, 0, STATUS_SUCCESS, kAutoCircStopping},
      {kAutoCircPause, 0, STATUS_SUCCESS, kAutoCircStopping},
  };
  for (const Step& s : running) {
    EXPECT_EQ(Command(s.command, 0, 0, 0, {s.byte0}), s.status);
    EXPECT_EQ(Channel(0).state, s.state);
  }
  // The next vertical ends the stop and gives the ring back.
  EXPECT_FALSE(Vertical(0));
  EXPECT_EQ(Channel(0).state, kAutoCircDisabled);
  EXPECT_EQ(device->claims.ring[2], 0);
  EXPECT_EQ(Command(kAutoCircRelease, 0), STATUS_SUCCESS);

  // A ring a pin holds cannot be initialised.
  device->claims.ring[0] = 1;
  EXPECT_EQ(Command(kAutoCircInit, 2, 0, 3), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Channel(2).state, 0u);
  device->claims.ring[0] = 0;
  ASSERT_EQ(Command(kAutoCircInit, 2, 0, 3, {1}), STATUS_SUCCESS);
  EXPECT_EQ(regs[RegCh1Control] & 1, 1u);  // capture mode
  EXPECT_EQ(Command(kAutoCircRelease, 2), STATUS_SUCCESS);
  EXPECT_EQ(device->claims.ring[0], 0);
  for (ULONG command : {0u, 1u, 2u, 7u, 9u})
    EXPECT_EQ(Command(command, 4), STATUS_INVALID_PARAMETER);
}

// Frames 1 and 2 queued for two and one verticals: frame 1 shows for two periods, frame 2 for one, then
// every period counts a drop while frame 2 stays on air.
TEST_F(AutoCirc, OutputShowsEachFrameForItsCountThenDrops) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
  Channel(0).frames[1].count = 2;
  Channel(0).frames[2].count = 1;
  ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);
  const ULONG on_air[] = {1, 1, 2, 2, 2};
  const ULONG dropped[] = {0, 0, 0, 1, 2};
  for (int v = 0; v < 5; ++v) {
    EXPECT_TRUE(Vertical(0));
    EXPECT_EQ(regs[RegCh1OutputFrame], on_air[v]) << v;
    EXPECT_EQ(Channel(0).frames_dropped, dropped[v]) << v;
  }
  EXPECT_EQ(Channel(0).state, kAutoCircRunning);
  EXPECT_EQ(Channel(0).active_frame, 2);
  // Put on air at the first and third verticals; the start frame went by once before that.
  EXPECT_EQ(Channel(0).frames_processed, 3u);
}

// An interlaced output acts once per frame: not while the field bit says second field.
TEST_F(AutoCirc, InterlacedServiceActsOnFirstFieldsOnly) {
  regs[RegGlobalControl] = 3u << 7;  // 625
  ASSERT_EQ(Command(kAutoCircInit, 1, 0, 3), STATUS_SUCCESS);
  Channel(1).frames[1].count = 1;
  ASSERT_EQ(Command(kAutoCircStart, 1), STATUS_SUCCESS);
  regs[RegStatus] = 1u << 23;
  EXPECT_FALSE(Vertical(1));
  EXPECT_EQ(regs[RegCh2OutputFrame], 0u);
  regs[RegStatus] = 0;
  EXPECT_TRUE(Vertical(1));
  EXPECT_EQ(regs[RegCh2OutputFrame], 1u);
}

// Input: the first vertical starts the start frame, every later one completes the store the input left;
// with no free store the input keeps capturing into the same one and counts drops.
TEST_F(AutoCirc, InputCapturesIntoFreeStoresAndDropsWhenFull) {
  regs[RegGlobalControl] = kProgressive720 | 4;  // 29.97
  ASSERT_EQ(Command(kAutoCircInit, 2, 4, 6, {1, 1}), STATUS_SUCCESS);  // audio and RP188
  ASSERT_EQ(Command(kAutoCircStart, 2), STATUS_SUCCESS);
  EXPECT_EQ(regs[RegCh1InputFrame], 4u);
  regs[RegAudInputLastAddr] = 100;  // rounded down to a sample frame: 96
  EXPECT_TRUE(Vertical(2));
  EXPECT_EQ(Channel(2).state, kAutoCircRunning);
  EXPECT_EQ(Channel(2).frames[4].input_audio_start, kAudioInputOffset + 96);
  EXPECT_EQ(regs[RegCh1InputFrame], 5u);

  const ULONG samples[] = {1602, 1601, 1602, 1601, 1602};
  ULONG expected_start = kAudioInputOffset + 96;
  for (int k = 0; k < 2; ++k) {
    regs[RegRP188InOut1Bits0_31] = 0x100 + k;
    EXPECT_TRUE(Vertical(2));
    const LONG done = 4 + k;
    const AutoCirculateFrame& f = Channel(2).frames[done];
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.input_audio_start, expected_start);
    EXPECT_EQ(f.input_audio_end - f.input_audio_start, samples[k] * 24);
    EXPECT_EQ(f.rp188[1], 0x100u + k);
    expected_start = f.input_audio_end;
  }
  // Store 4 captured and not transferred, 5 just completed, 6 being captured: no free store, so the input
  // stays on 6 and counts a drop.
  EXPECT_EQ(regs[RegCh1InputFrame], 6u);
  EXPECT_EQ(Channel(2).frames_dropped, 1u);
  EXPECT_EQ(Channel(2).frames[6].count, 1);
  // The buffer level counts the captured stores back from the active one.
  EXPECT_EQ(ryx::LoadLe32(Status(2), 64), 3u);
  // A transfer frees store 4: the next vertical moves the input there.
  Channel(2).frames[4].count = 0;
  EXPECT_TRUE(Vertical(2));
  EXPECT_EQ(regs[RegCh1InputFrame], 4u);
  EXPECT_EQ(Channel(2).frames_dropped, 1u);
}

TEST_F(AutoCirc, SamplesPerFrame) {
  struct Case {
    ULONG code;
    bool khz96;
    ULONG k;
    ULONG samples;
  };
  const Case cases[] = {{4, false, 0, 1602}, {4, false, 1, 1601}, {4, false, 4, 1602}, {4, true, 5, 3204},
                        {4, true, 6, 3203},  {2, false, 0, 800},   {2, false, 3, 801},  {2, true, 2, 1602},
                        {5, false, 9, 1920}, {7, true, 0, 4004},   {8, false, 0, 960},  {0, false, 0, 0},
                        {9, false, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(AudioSamplesPerFrame(c.code, c.khz96, c.k), c.samples) << c.code << " " << c.k;
  regs[RegGlobalControl] = 3 | (1u << 22);
  EXPECT_EQ(AutoCirculateFrameRateCode(device), 11u);
  regs[RegAudControl] = 0x10000;
  EXPECT_EQ(AudioChannelsPerSampleFrame(device), 8u);
}

// Flush starts from the active frame, whatever the frame register says.
TEST_F(AutoCirc, FlushWalksTheRingFromTheActiveFrame) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 5), STATUS_SUCCESS);
  for (LONG f = 0; f <= 5; ++f) Channel(0).frames[f].count = 1;
  ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);
  Channel(0).state = kAutoCircRunning;
  Channel(0).active_frame = 2;
  regs[RegCh1OutputFrame] = 40;  // written by other means
  EXPECT_EQ(Command(kAutoCircFlush, 0), STATUS_SUCCESS);
  for (LONG f = 0; f <= 5; ++f) EXPECT_EQ(Channel(0).frames[f].count, f == 2 ? 1 : 0) << f;
  EXPECT_EQ(Channel(0).state, kAutoCircRunning);
  Channel(0).active_frame = -1;
  EXPECT_EQ(Command(kAutoCircFlush, 0), STATUS_INVALID_PARAMETER);

  // Input: backwards from the active store until a free one.
  ASSERT_EQ(Command(kAutoCircInit, 3, 0, 5), STATUS_SUCCESS);
  Channel(3).state = kAutoCircRunning;
  Channel(3).active_frame = 3;
  const LONG counts[] = {1, 0, 1, 1, 1, 1};
  for (LONG f = 0; f <= 5; ++f) Channel(3).frames[f].count = counts[f];
  EXPECT_EQ(Command(kAutoCircFlush, 3), STATUS_SUCCESS);
  const LONG after[] = {1, 0, 0, 1, 1, 1};
  for (LONG f = 0; f <= 5; ++f) EXPECT_EQ(Channel(3).frames[f].count, after[f]) << f;
}

TEST_F(AutoCirc, ExtendLengthensTheLastQueuedFrameOrRestartsADryQueue) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3, {1}), STATUS_SUCCESS);
  ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);
  Channel(0).state = kAutoCircRunning;
  Channel(0).active_frame = 1;
  Channel(0).frames[1].count = 1;
  Channel(0).frames[2].count = 1;
  EXPECT_EQ(Command(kAutoCircExtend, 0, 5), STATUS_SUCCESS);
  EXPECT_EQ(Channel(0).frames[2].count, 6);
  EXPECT_EQ(Channel(0).state, kAutoCircRunning);

  Channel(0).frames[2].count = 0;
  device->autocirculate_shared.playback_offset = 0x4000;
  regs[RegAudControl] = 0;
  EXPECT_EQ(Command(kAutoCircExtend, 0, 3), STATUS_SUCCESS);
  EXPECT_EQ(Channel(0).frames[1].count, 4);
  EXPECT_EQ(Channel(0).state, kAutoCircStarting);
  EXPECT_EQ(regs[RegAudControl] & 0x200, 0x200u);  // playback held
  EXPECT_EQ(device->autocirculate_shared.playback_offset, 0u);

  for (LONG f = 0; f <= 3; ++f) Channel(0).frames[f].count = 1;  // no free store to find
  EXPECT_EQ(Command(kAutoCircExtend, 0, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircExtend, 2, 1), STATUS_SUCCESS);  // inputs: nothing
}

// The 32-bit count never wraps: what does not fit is refused and the count stays as it was.
TEST_F(AutoCirc, ExtendRefusesWhatTheCountCannotHold) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
  ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);  // the start frame on air, nothing queued
  EXPECT_EQ(Command(kAutoCircExtend, 0, 0x7FFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(Channel(0).frames[0].count, 0x7FFFFFFF);
  EXPECT_EQ(Command(kAutoCircExtend, 0, 0x7FFFFFFF), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(kAutoCircExtend, 0, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Channel(0).frames[0].count, 0x7FFFFFFF);
  EXPECT_EQ(Command(kAutoCircExtend, 0, 0x80000000), STATUS_INVALID_PARAMETER);  // a negative count
  EXPECT_EQ(Channel(0).frames[0].count, 0x7FFFFFFF);
  EXPECT_EQ(Command(kAutoCircExtend, 0, 0), STATUS_SUCCESS);
}

// The output audio offset wraps inside the card's buffer, however much audio one transfer brings.
TEST_F(AutoCirc, OutputAudioOffsetWrapsInsideTheRing) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3, {1}), STATUS_SUCCESS);
  device->engine_autocirculate_channel[1] = 0;
  device->engine_autocirculate_frame[1] = {2, Channel(0).generation};
  AutoCirculateShared& shared = device->autocirculate_shared;
  struct Case {
    ULONG offset, bytes, length1, length2, next;
  };
  const Case cases[] = {{0xFE000, 6400, 4096, 2304, 0x900},
                        {0x1000, 0x3000, 0x3000, 0, 0x4000},
                        {0x1000, 2 * kAudioRingSize + 8, kAudioRingSize - 0x1000, kAudioRingSize + 0x1008, 0x1008}};
  for (const Case& c : cases) {
    UserDmaRequest r;
    r.engine = 1;
    r.second.bytes = c.bytes;
    shared.playback_offset = c.offset;
    EXPECT_TRUE(AutoCirculateAudioPlace(device, &r));
    EXPECT_EQ(r.audio_position, c.offset);
    EXPECT_EQ(Channel(0).frames[2].output_audio_start, c.offset);
    EXPECT_EQ(shared.last_write_length1, c.length1);
    EXPECT_EQ(shared.last_write_length2, c.length2);
    EXPECT_EQ(shared.playback_offset, c.next);
  }
  // A channel without audio moves none.
  Channel(0).options.audio = 0;
  UserDmaRequest r;
  r.engine = 1;
  EXPECT_FALSE(AutoCirculateAudioPlace(device, &r));
  device->engine_autocirculate_channel[1] = kNoAutoCirculateChannel;
}

TEST_F(AutoCirc, VideoProcessingArithmetic) {
  AutoCirculateFrame f{};
  regs[RegGlobalControl] = 0;  // geometry 0: 1920 x 1080
  regs[RegVidProcControl] = 0xFFFFFFC0 | 0x3F;
  // Mode 2 at 1080 lines, coefficient one half, no softness.
  f.video_processing[0] = 2;
  f.video_processing[1] = 1;
  f.video_processing[2] = 2;
  f.video_processing[3] = 3;
  f.video_processing[4] = 0x14;  // only the low four bits count
  f.video_processing[5] = 0x8000;
  ProgramVideoProcessing(device, f);
  EXPECT_EQ(regs[RegVidProcXptControl], 0x4321u);
  EXPECT_EQ(regs[RegVidProcControl], 0xFFFFFFC0u | 9);
  EXPECT_EQ(regs[RegSplitControl], ((541u + 7) * 4) | (8191u << 16) | 0x40000000u);

  // Mode 1 at 720 wide: length 1440; softness narrows the edge.
  regs[RegGlobalControl] = 2u << 3;
  f.video_processing[0] = 1;
  f.video_processing[5] = 0x4000;  // a quarter: p = 360
  f.video_processing[6] = 0x100;
  ProgramVideoProcessing(device, f);
  // h = 360, m' = min(360, 360) = 360, g = (1 + 359 * 256 + 0x8000) >> 16 = 1 (low bits 1).
  EXPECT_EQ(regs[RegSplitControl], ((360u + 8 - 0) * 4) | (8191u << 16));
  f.video_processing[6] = 0x7FFF;  // g = (1 + 359 * 32767 + 0x8000) >> 16 = 179
  ProgramVideoProcessing(device, f);
  EXPECT_EQ(regs[RegSplitControl], ((360u + 8 - 89) * 4) | (45u << 16));

  // Mode 0 writes the mixer coefficient and stops; mode 3 only the mode bits.
  regs.ClearLog();
  f.video_processing[0] = 0;
  f.video_processing[5] = 0x1234;
  ProgramVideoProcessing(device, f);
  EXPECT_EQ(regs[RegMixerCoefficient], 0x1234u);
  EXPECT_EQ(regs[RegVidProcControl] & 0x3F, 5u);
  EXPECT_EQ(regs.Writes(RegSplitControl), 0u);
  f.video_processing[0] = 3;
  ProgramVideoProcessing(device, f);
  EXPECT_EQ(regs[RegVidProcControl] & 0x3F, 1u);
  // An unknown width ends the programming after the crosspoint.
  regs[RegGlobalControl] = 4u << 3;
  f.video_processing[0] = 1;
  regs.ClearLog();
  ProgramVideoProcessing(device, f);
  EXPECT_EQ(regs.Writes(RegVidProcXptControl), 1u);
  EXPECT_EQ(regs.Writes(RegVidProcControl), 0u);
}

TEST_F(AutoCirc, ColourCorrectionOnlyOnBoardsThatHaveIt) {
  AutoCirculateFrame f{};
  f.color_correction_mode = 2;
  f.color_correction_saturation = 0x1FF;
  for (ULONG i = 0; i < kColorCorrectionTableWords; ++i) f.color_correction_table[i] = i * 3 + 1;
  ProgramColourCorrection(device, 0, f);  // 0x10196500 has no table
  EXPECT_EQ(regs[512], 0u);
  EXPECT_EQ(regs[RegCh1ColorCorrectioncontrol], 0u);

  device->board_id = 0x10133900;
  ProgramColourCorrection(device, 1, f);
  EXPECT_EQ(regs[RegCh2ColorCorrectioncontrol], 0x10000u | 0x1FF | (2u << 17));
  EXPECT_EQ(regs[RegGlobalControl] & 0xC0000000, 0xC0000000u);
  EXPECT_EQ(regs[512], 1u);
  EXPECT_EQ(regs[2047], (kColorCorrectionTableWords - 1) * 3 + 1);
  ProgramColourCorrection(device, 1, f);  // the other bank next time
  EXPECT_EQ(regs[RegCh2ColorCorrectioncontrol] & 0x10000, 0u);
  EXPECT_EQ(regs[RegGlobalControl] & 0xC0000000, 0x80000000u);
}

TEST_F(AutoCirc, StatusAndFrameStamps) {
  // Never initialised: zeros but the two current times.
  auto status = Status(1);
  for (size_t at = 0; at < status.size(); ++at) {
    if (at >= 40 && at < 56) continue;
    EXPECT_EQ(status[at], 0) << at;
  }
  ASSERT_EQ(Command(kAutoCircInit, 0, 1, 4, {1, 0, 0, 0, 0, 1, 1}), STATUS_SUCCESS);
  status = Status(0);
  EXPECT_EQ(ryx::LoadLe32(status, 4), kAutoCircInitialised);
  EXPECT_EQ(ryx::LoadLe32(status, 8), 1u);
  EXPECT_EQ(ryx::LoadLe32(status, 12), 4u);
  EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(status, 16)), -1);
  // Options as the status orders them: audio, RP188, format, bit 10, colour, video processing, seventh.
  const uint8_t options[7] = {1, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(status.data() + 68, options, 7), 0);

  FrameStampRequest q;
  q.channel = 0;
  q.frame = 2;
  q.stamp.fill(0xEE);
  regs[RegLineCount] = 77;
  ASSERT_EQ(AutoCirculateGetFrameStamp(device, &q), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(q.stamp, 72)), -1);  // not running: the reduced record
  EXPECT_EQ(ryx::LoadLe32(q.stamp, 116), 77u);
  EXPECT_EQ(q.stamp[0], 0);

  Channel(0).frames[3].count = 1;
  Channel(0).frames[3].user_value = 0xABCD;
  ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);
  Channel(0).frames[1].time_stamp = 12345;
  for (LONG r : {-5, 0, 5, 1}) {
    q.frame = static_cast<ULONG>(r);
    q.stamp.fill(0xEE);
    ASSERT_EQ(AutoCirculateGetFrameStamp(device, &q), STATUS_SUCCESS);
    const bool inside = r >= 1 && r <= 4;
    EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(q.stamp, 16)), inside ? r : -1) << r;
    EXPECT_EQ(ryx::LoadLe64(q.stamp, 8), inside ? 12345u : 0u) << r;
    EXPECT_EQ(q.stamp[0], 0xEE);  // not written
    EXPECT_EQ(ryx::LoadLe32(q.stamp, 72), 1u);  // the current frame: the start frame
  }
  AutoCirculateStatusRequest bad;
  bad.channel = 4;
  EXPECT_EQ(AutoCirculateGetStatus(device, &bad), STATUS_INVALID_PARAMETER);
  q.channel = 4;
  EXPECT_EQ(AutoCirculateGetFrameStamp(device, &q), STATUS_INVALID_PARAMETER);
}

// A channel obeys the process that initialised it while that process holds a filter; once the
// process has closed its last one, another process takes the channel over.
TEST_F(AutoCirc, SecondClientCannotCommandAnotherClientsChannel) {
  VideoFilterContext first{};
  {
    ClientScope a(4001, 64);
    NoteFilterOpened(device, &first);
    ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
    ASSERT_EQ(Command(kAutoCircStart, 0), STATUS_SUCCESS);
  }
  {
    ClientScope b(4002, 64);
    for (ULONG command : {kAutoCircStop, kAutoCircPause, kAutoCircFlush, kAutoCircExtend, kAutoCircRelease})
      EXPECT_EQ(Command(command, 0), STATUS_ACCESS_DENIED) << command;
    EXPECT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_DEVICE_BUSY);
    std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
    AutoCirculateTransfer block;
    block.repeat = 1;
    EXPECT_EQ(TransferAutoCirculate(device, block, out), STATUS_ACCESS_DENIED);
    EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(out, 8)), -1);
    Status(0);  // anyone may look
  }
  EXPECT_EQ(Channel(0).state, kAutoCircStarting);
  NoteFilterClosed(&first);
  {
    ClientScope b(4002, 64);
    EXPECT_EQ(Command(kAutoCircRelease, 0), STATUS_SUCCESS);
    EXPECT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
    EXPECT_EQ(Channel(0).owner, 4002);
  }
}

// What the open filters cost does not grow with how many are open: with thousands of filters of many
// processes, opening and closing one (in any order) and asking whether a process holds one cost what they
// cost with a few dozen open, where a walk of the open filters at each would cost hundreds of times more.
TEST_F(AutoCirc, OpenFiltersCostTheSameWhateverElseIsOpen) {
  constexpr LONGLONG kProcesses = 20, kFirst = 5000;
  size_t wrong = 0;
  auto run = [&](size_t filters) {
    std::vector<VideoFilterContext> contexts(filters);
    // Closed in a shuffled order: the first of a process, the last, the ones between.
    std::vector<size_t> order(filters);
    for (size_t i = 0; i < filters; ++i) order[i] = i;
    std::mt19937 random(31);
    std::shuffle(order.begin(), order.end(), random);
    const auto start = ryx::testing::ThreadCpuTime();
    for (LONGLONG p = 0; p < kProcesses; ++p) {
      ClientScope client(static_cast<pid_t>(kFirst + p), 64);
      for (size_t i = static_cast<size_t>(p); i < filters; i += kProcesses) NoteFilterOpened(device, &contexts[i]);
    }
    for (LONGLONG p = kFirst; p < kFirst + kProcesses; ++p) wrong += !ProcessHoldsFilter(device, p);
    wrong += ProcessHoldsFilter(device, kFirst - 1);
    for (size_t i : order) {
      NoteFilterClosed(&contexts[i]);
      wrong += contexts[i].device != nullptr;
      ProcessHoldsFilter(device, kFirst + static_cast<LONGLONG>(i) % kProcesses);
    }
    const auto spent = ryx::testing::ThreadCpuTime() - start;
    for (LONGLONG p = kFirst; p < kFirst + kProcesses; ++p) wrong += ProcessHoldsFilter(device, p);
    return spent;
  };
  const ryx::testing::CostPerItem cost = ryx::testing::LeastCostPerItem(kProcesses * 32, kProcesses * 1024, 3, run);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(cost.large_ns, 8 * cost.small_ns) << cost.small_ns << " ns a filter with " << kProcesses * 32
                                              << " open, " << cost.large_ns << " with " << kProcesses * 1024;
}

// An initialisation starts from empty frame records, whatever the channel's last use left in them.
TEST_F(AutoCirc, InitialisationEmptiesEveryFrameRecord) {
  AutoCirculateChannel& c = Channel(0);
  for (AutoCirculateFrame& f : c.frames) {
    f.time_stamp = 7;
    f.rp188[2] = 7;
    f.count = 7;
    f.repeat = 7;
    f.color_correction_table[kColorCorrectionTableWords - 1] = 7;
    f.video_processing[kVideoProcessingWords - 1] = 7;
  }
  const ULONG generation = c.generation;
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
  EXPECT_EQ(c.generation, generation + 1);
  for (const AutoCirculateFrame& f : c.frames) {
    EXPECT_EQ(f.time_stamp, 0u);
    EXPECT_EQ(f.rp188[2], 0u);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.repeat, 0);
    EXPECT_EQ(f.color_correction_table[kColorCorrectionTableWords - 1], 0u);
    EXPECT_EQ(f.video_processing[kVideoProcessingWords - 1], 0u);
  }
}

// The completion marks the frame of the transfer's own initialisation only, and every end unbinds.
TEST_F(AutoCirc, EngineBindingLastsOneTransfer) {
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
  AutoCirculateChannel& c = Channel(0);
  c.frames[2].repeat = 3;
  auto bind = [&](ULONG engine, LONG frame) {
    device->engine_autocirculate_channel[engine] = 0;
    device->engine_autocirculate_frame[engine] = {frame, c.generation};
    c.transfers = c.transfers | (1 << frame);
    c.engine = engine;
  };
  bind(2, 2);
  AutoCirculateDmaStep(device, 2);
  EXPECT_EQ(c.frames[2].count, 3);
  EXPECT_EQ(c.transfers, 0);
  EXPECT_EQ(c.engine, 0u);
  EXPECT_EQ(device->engine_autocirculate_channel[2], kNoAutoCirculateChannel);

  bind(3, 1);
  AutoCirculateUnbindEngine(device, 3);  // ended without its completion: the frame stays free
  EXPECT_EQ(c.frames[1].count, 0);
  EXPECT_EQ(c.transfers, 0);

  bind(1, 3);
  c.frames[3].repeat = 1;
  ASSERT_EQ(Command(kAutoCircRelease, 0), STATUS_SUCCESS);
  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);  // a new initialisation
  AutoCirculateDmaStep(device, 1);
  EXPECT_EQ(c.frames[3].count, 0);
  EXPECT_EQ(device->engine_autocirculate_channel[1], kNoAutoCirculateChannel);
}

// The transfer's refusals: nothing moves, -1 says so, and no engine or store stays marked.
TEST_F(AutoCirc, TransferRefusals) {
  std::array<uint8_t, kAutoCirculateTransferStatusSize> out{};
  AutoCirculateTransfer block;
  block.repeat = 1;
  block.channel = 4;
  EXPECT_EQ(TransferAutoCirculate(device, block, out), STATUS_INVALID_PARAMETER);
  block.channel = 2;
  EXPECT_EQ(TransferAutoCirculate(device, block, out), STATUS_SUCCESS);  // input not started
  EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(out, 8)), -1);

  ASSERT_EQ(Command(kAutoCircInit, 2, 0, 3), STATUS_SUCCESS);
  ASSERT_EQ(Command(kAutoCircStart, 2), STATUS_SUCCESS);
  ryx::StoreLe32(out, 8, 0);
  EXPECT_EQ(TransferAutoCirculate(device, block, out), STATUS_DEVICE_BUSY);  // nothing captured yet
  EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(out, 8)), -1);

  ASSERT_EQ(Command(kAutoCircInit, 0, 0, 3), STATUS_SUCCESS);
  block.channel = 0;
  struct Case {
    LONG frame;
    ULONG offset, bytes;
    LONG repeat;
    NTSTATUS status;
  };
  const Case cases[] = {
      {5, 0, 16, 1, STATUS_INVALID_PARAMETER},     // outside the ring
      {31, 0, 16, 1, STATUS_INVALID_PARAMETER},
      {-2, 0, 16, 1, STATUS_INVALID_PARAMETER},
      {1, 0, 16, 0, STATUS_INVALID_PARAMETER},     // shown no vertical at all
      {1, 0, 16, -1, STATUS_INVALID_PARAMETER},
      {1, 0x100004, 0x100000, 1, STATUS_SUCCESS},  // at 720 x 486 the store ends at 0x200000...
      {1, 0, 0x200004, 1, STATUS_SUCCESS},         // ...wherever the video starts
      {1, 0xFFFFFFFC, 8, 1, STATUS_SUCCESS},
  };
  regs[RegGlobalControl] = 2u << 3;
  for (const Case& c : cases) {
    block.frame = c.frame;
    block.video_offset = c.offset;
    block.video_size = c.bytes;
    block.repeat = c.repeat;
    ryx::StoreLe32(out, 8, 0);
    EXPECT_EQ(TransferAutoCirculate(device, block, out), c.status) << c.frame << " " << c.offset;
    EXPECT_EQ(static_cast<LONG>(ryx::LoadLe32(out, 8)), -1) << c.frame << " " << c.offset;
  }
  EXPECT_EQ(Channel(0).transfers, 0);
  for (LONG f : device->claims.dma_busy) EXPECT_EQ(f, 0);
  // An exact fit passes the bound (and then fails here only for want of a DMA adapter).
  block.frame = 1;
  block.video_offset = 0x100000;
  block.video_size = 0x100000;
  EXPECT_EQ(TransferAutoCirculate(device, block, out), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Channel(0).transfers, 0);
  for (LONG f : device->claims.dma_busy) EXPECT_EQ(f, 0);
  EXPECT_EQ(device->engine_autocirculate_channel[1], kNoAutoCirculateChannel);
}

}  // namespace
