// Board features per board ID and the claim flags of DMA engines, frame-store rings and audio systems.
#include <algorithm>
#include <memory>
#include <vector>

#include "fixture.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"

namespace {

// Every claim free again, as on a new device (the flags are atomics: no assignment of the whole record).
void FreeAll(ResourceClaims& claims) {
  // Ends the old record's lifetime and builds a new one in the same storage, so every flag starts
  // free.
  std::destroy_at(&claims);
  std::construct_at(&claims);
}

// 0x100000 bytes, one MiB.
constexpr ULONG kMB = 0x100000;

// Expected values for one board ID; hd and sd are what the capture-setup checks should answer for
// a device carrying that ID.
struct FeatureRow {
  ULONG board_id;
  ULONG frame_size;
  ULONG frame_count;
  ULONG engines;
  bool audio;
  bool hd;
  bool sd;
};

TEST_F(DriverTest, BoardFeatureTable) {
  const FeatureRow rows[] = {
      {0x00000000, 8 * kMB, 8, 0, false, true, false},  {0x10111900, 2 * kMB, 64, 3, true, false, true},
      {0x10113801, 8 * kMB, 32, 3, true, false, true},  {0x10120901, 8 * kMB, 32, 3, true, true, false},
      {0x10128600, 2 * kMB, 64, 3, false, false, true}, {0x10148300, 8 * kMB, 32, 3, false, true, false},
      {0x10174700, 8 * kMB, 16, 4, true, true, true},   {0x10183400, 2 * kMB, 32, 3, true, false, true},
      {0x10184500, 8 * kMB, 16, 3, true, true, false},  {0x10196500, 8 * kMB, 16, 4, true, true, true},
      {0x12345678, 0, 0, 3, true, false, false},  // outside the table
  };
  for (const FeatureRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.board_id);
    // The setup checks read the ID from the device, while the other lookups take it directly, so
    // both are set from the same row.
    device->board_id = r.board_id;
    EXPECT_EQ(GetBoardFrameSize(r.board_id), r.frame_size);
    EXPECT_EQ(GetBoardFrameCount(r.board_id), r.frame_count);
    EXPECT_EQ(GetBoardDmaEngineCount(r.board_id), r.engines);
    EXPECT_EQ(BoardInitialisesAudio(r.board_id), r.audio);
    EXPECT_EQ(UsesHDCaptureSetup(device), r.hd);
    EXPECT_EQ(UsesSDCaptureSetup(device), r.sd);
    EXPECT_FALSE(IsDualFirmwareBoard(device));
  }
}

TEST_F(DriverTest, DualFirmwareBoardFollowsTheLoadedKind) {
  // For this board the loaded design decides: kind 2 selects the SD setup and every other kind,
  // unknown 7 included, the HD setup; ReportedBitfileKind passes 2 through and reports 7 as 0.
  device->board_id = 0x10182800;
  EXPECT_TRUE(IsDualFirmwareBoard(device));
  for (ULONG kind : {0u, 1u, 2u, 7u}) {
    device->bitfile_loader.loaded_kind = kind;
    EXPECT_EQ(UsesSDCaptureSetup(device), kind == 2) << kind;
    EXPECT_EQ(UsesHDCaptureSetup(device), kind != 2) << kind;
  }
  EXPECT_EQ(ReportedBitfileKind(2), 2u);
  EXPECT_EQ(ReportedBitfileKind(7), 0u);
}

TEST_F(DriverTest, TwoKRuleOnlyOnTwoKBoardsInStandardFive) {
  struct Case {
    ULONG board_id;
    ULONG standard;
    ULONG size;
    ULONG count;
  };
  const Case cases[] = {
      {0x10148300, 5, 16 * kMB, 16}, {0x10148300, 0, 8 * kMB, 32}, {0x10160100, 5, 16 * kMB, 16},
      {0x10133900, 5, 8 * kMB, 32},  {0x10196500, 5, 8 * kMB, 16},
  };
  for (const Case& c : cases) {
    device->board_id = c.board_id;
    // 0xFFFFFC7F has only bits 7 to 9 clear, so every other bit is set and the standard alone
    // fills that field; standard 5 gives 0x280 there.
    regs[RegGlobalControl] = 0xFFFFFC7F | (c.standard << 7);
    // Only 0x10148300 and 0x10160100 in standard 5 get 16 MB frames and 16 of them; the other
    // cases keep their table values.
    EXPECT_EQ(GetDeviceFrameSize(device), c.size) << std::hex << c.board_id << " standard " << c.standard;
    EXPECT_EQ(GetDeviceFrameCount(device), c.count) << std::hex << c.board_id << " standard " << c.standard;
  }
  // A device that is not started has no register to look at: the table values.
  device->board_id = 0x10148300;
  // In D3 the device counts as not started, so its register is not read and the table value comes
  // back.
  device->power_state = PowerDeviceD3;
  EXPECT_EQ(GetDeviceFrameSize(device), 8 * kMB);
}

TEST_F(DriverTest, PickDmaEngine) {
  struct Case {
    const char* what;
    ULONG board_id;
    std::vector<ULONG> busy;  // engines taken before
    bool audio_playback;
    bool audio_capture;
    ULONG request;
    ULONG picked;
  };
  // Requests 1 to 4 name an engine, 7 asks for the first free one, and 0 means none was picked.
  // Engine 2 is refused while audio playback runs and engine 3 while audio capture runs, and a
  // first-free search passes over them then: with engine 1 busy on a three-engine board, playback
  // alone leaves engine 3, both audio paths leave nothing.
  const Case cases[] = {
      {"engine 4 on a four-engine board", 0x10174700, {}, false, false, 4, 4},
      {"engine 4 on a three-engine board", 0x10111900, {}, false, false, 4, 0},
      {"first free skips busy ones", 0x10111900, {1, 2}, false, false, 7, 3},
      {"first free with all busy", 0x10111900, {1, 2, 3}, false, false, 7, 0},
      {"first free on a four-engine board", 0x10196500, {1, 2, 3}, false, false, 7, 4},
      {"a busy engine by number", 0x10196500, {2}, false, false, 2, 0},
      {"engine 0", 0x10196500, {}, false, false, 0, 0},
      {"an unknown number", 0x10196500, {}, false, false, 5, 0},
      {"a board without engines", 0x00000000, {}, false, false, 7, 0},
      {"engine 2 while audio playback runs", 0x10196500, {}, true, false, 2, 0},
      {"engine 3 while audio capture runs", 0x10196500, {}, false, true, 3, 0},
      {"first free passes the audio engines", 0x10111900, {1}, true, true, 7, 0},
      {"first free passes audio playback", 0x10111900, {1}, true, false, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device->board_id = c.board_id;
    FreeAll(device->claims);
    // Engine numbers count from 1, the busy array from 0.
    for (ULONG e : c.busy) device->claims.dma_busy[e - 1] = 1;
    device->claims.audio_playback_active = c.audio_playback;
    device->claims.audio_capture_running = c.audio_capture;
    ULONG picked = PickDmaEngine(device, c.request);
    EXPECT_EQ(picked, c.picked);
    // A pick sets only the chosen engine's flag; a failed pick returns 0, which matches no engine,
    // so no flag changes.
    for (ULONG e = 1; e <= 4; ++e) {
      bool was_busy = std::find(c.busy.begin(), c.busy.end(), e) != c.busy.end();
      EXPECT_EQ(device->claims.dma_busy[e - 1], (was_busy || e == picked) ? 1 : 0) << "engine " << e;
    }
  }
}

TEST_F(DriverTest, PickDmaEngineForARequest) {
  FreeAll(device->claims);
  ULONG engine = 9;
  // With every claim free, first-free returns engine 1; asking for engine 1 again fails with
  // STATUS_INSUFFICIENT_RESOURCES and writes 0 to the output.
  EXPECT_EQ(PickDmaEngineWithStatus(device, 7, &engine), STATUS_SUCCESS);
  EXPECT_EQ(engine, 1u);
  EXPECT_EQ(PickDmaEngineWithStatus(device, 1, &engine), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(engine, 0u);
}

TEST_F(DriverTest, ReleaseDmaEngineKeepsToTheBoardsEngines) {
  device->board_id = 0x10111900;  // three engines
  for (auto& busy : device->claims.dma_busy) busy = 1;
  // ReleaseDmaEngine takes an index from 0: 3 names the fourth flag, which a three-engine board
  // lacks, and 7 is out of range, so both leave the flags set. Index 1 clears dma_busy[1], which
  // PickDmaEngine then returns as engine 2.
  ReleaseDmaEngine(device, 3);  // no fourth engine on this board
  ReleaseDmaEngine(device, 7);
  EXPECT_EQ(device->claims.dma_busy[3], 1);
  ReleaseDmaEngine(device, 1);
  EXPECT_EQ(device->claims.dma_busy[1], 0);
  EXPECT_EQ(PickDmaEngine(device, 7), 2u);
}

// A copy of the per-pin engine flags and the four ring flags, compared field by field so a test
// can see that a call changed nothing.
struct ClaimSnapshot {
  std::array<LONG, 4> engines;
  std::array<LONG, 4> rings;  // input 1, input 2, output 1, output 2
  bool operator==(const ClaimSnapshot&) const = default;
};
ClaimSnapshot Snapshot(COrx2Device* d) {
  ClaimSnapshot s{};
  for (size_t i = 0; i < 4; ++i) {
    s.engines[i] = d->claims.pin_engine[i];
    s.rings[i] = d->claims.ring[i];
  }
  return s;
}

TEST_F(DriverTest, PinResourcesByKind) {
  struct Row {
    ULONG kind;
    ULONG engine, ring, first, last;
    size_t ring_flag;
  };
  // Kinds 1 and 3 use engine 1 and frames 0 to 14; kinds 2 and 4 use engine 4 and frames 16 to 30.
  // Each kind has its own ring flag.
  const Row rows[] = {
      {1, 1, kRingInput1, 0, 14, 0},
      {2, 4, kRingInput2, 16, 30, 1},
      {3, 1, kRingOutput1, 0, 14, 2},
      {4, 4, kRingOutput2, 16, 30, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    PinReservation r;
    r.kind = row.kind;
    ASSERT_TRUE(TakePinResources(device, &r));
    EXPECT_EQ(r.taken, 1);
    EXPECT_EQ(r.engine, row.engine);
    EXPECT_EQ(r.ring, row.ring);
    EXPECT_EQ(r.first_frame, row.first);
    EXPECT_EQ(r.last_frame, row.last);
    ClaimSnapshot expected{};
    // Engine numbers count from 1, the snapshot array from 0.
    expected.engines[row.engine - 1] = 1;
    expected.rings[row.ring_flag] = 1;
    EXPECT_EQ(Snapshot(device), expected);
    ReleasePinResources(device, &r);
    EXPECT_EQ(r.taken, 0);
    EXPECT_EQ(Snapshot(device), ClaimSnapshot{});
  }
}

TEST_F(DriverTest, PinResourceConflicts) {
  struct Case {
    const char* what;
    ULONG first_kind;
    ULONG second_kind;
    bool second_taken;
  };
  // Capture and render of the same channel share an engine, so the second of such a pair is
  // refused; pins on different channels use different engines and rings and both succeed.
  const Case cases[] = {
      {"two channel-1 capture pins", 1, 1, false},
      {"render channel 1 while capture channel 1 runs", 1, 3, false},
      {"render channel 2 while capture channel 2 runs", 2, 4, false},
      {"the two capture channels", 1, 2, true},
      {"capture channel 1 and render channel 2", 1, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PinReservation a, b;
    a.kind = c.first_kind;
    b.kind = c.second_kind;
    ASSERT_TRUE(TakePinResources(device, &a));
    ClaimSnapshot before = Snapshot(device);
    EXPECT_EQ(TakePinResources(device, &b), c.second_taken);
    EXPECT_EQ(b.taken, c.second_taken ? 1 : 0);
    // A loser leaves every flag as the winner set it.
    if (!c.second_taken) {
      EXPECT_EQ(Snapshot(device), before);
    }
    ReleasePinResources(device, &b);  // a record that holds nothing gives nothing back
    EXPECT_EQ(Snapshot(device), before);
    ReleasePinResources(device, &a);
    EXPECT_EQ(Snapshot(device), ClaimSnapshot{});
  }
}

TEST_F(DriverTest, PinResourceEdgeCases) {
  // A null record is refused, and releasing one does nothing.
  EXPECT_FALSE(TakePinResources(device, nullptr));
  ReleasePinResources(device, nullptr);

  PinReservation bad;
  bad.kind = 5;
  bad.taken = 0;
  EXPECT_FALSE(TakePinResources(device, &bad));
  EXPECT_EQ(Snapshot(device), ClaimSnapshot{});

  // A record already held claims nothing more.
  PinReservation held;
  held.kind = 1;
  held.taken = 1;
  EXPECT_TRUE(TakePinResources(device, &held));
  EXPECT_EQ(Snapshot(device), ClaimSnapshot{});

  // The ring is taken by someone else: the engine flag goes back.
  device->claims.ring[2] = 1;  // output 1
  PinReservation render;
  render.kind = 3;
  EXPECT_FALSE(TakePinResources(device, &render));
  EXPECT_EQ(device->claims.pin_engine[0], 0);
  EXPECT_EQ(device->claims.ring[2], 1);
}

// A pin kind whose engine the board lacks is refused and claims nothing: the first family (no engines)
// streams no video, and the channel-2 kinds need engine 4.
TEST_F(DriverTest, PinsOnAnEngineTheBoardLacksAreRefused) {
  const struct {
    ULONG board_id;
    ULONG kind;
    bool taken;
  } cases[] = {{0x00000000, 1, false}, {0x00000000, 3, false}, {0x10111900, 2, false},
               {0x10111900, 4, false}, {0x10111900, 1, true},  {0x10174700, 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.board_id << " kind " << c.kind);
    device->board_id = c.board_id;
    PinReservation r;
    r.kind = c.kind;
    // A refused record stays untaken, so the release after it gives nothing back and every flag
    // ends free either way.
    EXPECT_EQ(TakePinResources(device, &r), c.taken);
    EXPECT_EQ(r.taken != 0, c.taken);
    ReleasePinResources(device, &r);
    EXPECT_EQ(Snapshot(device), ClaimSnapshot{});
  }
}

TEST_F(DriverTest, AudioSystemClaims) {
  for (int capture = 0; capture < 2; ++capture) {
    // Both branches pick functions of the same type, so one loop checks capture and playback
    // alike.
    auto claim = capture ? ClaimAudioCapture : ClaimAudioPlayback;
    auto release = capture ? ReleaseAudioCapture : ReleaseAudioPlayback;
    auto& flags = capture ? device->claims.audio_capture : device->claims.audio_playback;
    // Systems 0 to 2 can each be claimed once; system 3 is refused, and releasing it changes
    // nothing, while releasing system 1 frees only that system, which can then be claimed again.
    for (ULONG system = 0; system < 3; ++system) {
      EXPECT_TRUE(claim(device, system));
      EXPECT_FALSE(claim(device, system));
    }
    EXPECT_FALSE(claim(device, 3));
    release(device, 3);
    release(device, 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_TRUE(claim(device, 1));
  }
  // Capture and playback of one system are separate claims.
  FreeAll(device->claims);
  EXPECT_TRUE(ClaimAudioCapture(device, 0));
  EXPECT_TRUE(ClaimAudioPlayback(device, 0));
}

TEST_F(DriverTest, PinConnectedFlagsAndTheirTrace) {
  ASSERT_TRUE(SetDebugLevel(1));
  ryx::kernel::TakeDebugOutput();
  // Any nonzero value is stored as 1, and each setter writes one trace line, matched exactly as
  // written.
  SetVideoCapturePinConnected(device, 5);
  EXPECT_EQ(GetVideoCapturePinConnected(device), 1u);
  SetAudioCapturePinConnected(device, 0);
  EXPECT_EQ(GetAudioCapturePinConnected(device), 0u);
  EXPECT_EQ(ryx::kernel::TakeDebugOutput(),
            "ZT: ZT_VideoCapturePinConnected == 1)\r\nZT: ZT_AudioCapturePinConnected == 0)\r\n");
  ASSERT_TRUE(SetDebugLevel(0));
}

}  // namespace
