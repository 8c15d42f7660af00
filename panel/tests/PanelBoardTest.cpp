// The board settings object through the real path: the device access library, the in-process board host
// with the boards' driver and its shipped bit files, and the simulated boards, on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PanelTestSupport.h"
#include "devlib/COrx2VidProc.h"
#include "devlib/Registers.h"
#include "panel/PanelBoard.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "windriver/driver.h"

namespace {

using panel_test::BoardKey;
using panel_test::Field;
using panel_test::kParams;
using panel_test::StoredDword;
using panel_test::StoreDword;

// Fixture for driving a PanelBoard against simulated boards: each test calls Start first, then
// checks results either in the simulated registers (Reg) or in the driver's virtual registers read
// through a separate card handle (VReg), and in the values stored under BoardKey.
class PanelBoardTest : public ::testing::Test {
 protected:
  // Builds one BoardSpec per id in the given order, so Board(i) and OpenBoard(i) refer to the i-th
  // id passed here.
  void Start(const std::vector<uint32_t>& ids) {
    std::vector<ryx::boardhost::BoardSpec> boards;
    for (uint32_t id : ids) boards.push_back({.board_id = id});
    // InstallShippedBitfiles is passed so the host has the designs that the configured check below
    // and the tests' later design changes load.
    host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, boards, true, ryx::boardhost::InstallShippedBitfiles);
    ASSERT_TRUE(host_->Ok()) << host_->Error();
    // Every board must come up with a configured design before a test touches its registers; the
    // index is streamed so a failure names the board.
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(Board(i).LoadedDesign().configured) << i;
  }
  // The host is destroyed here, before the fixture's members are destroyed, so it shuts down while
  // the environment variables still point into the temporary folder.
  void TearDown() override { host_.reset(); }

  // Index into the host's boards, in the order Start was given the ids.
  ryx::sim::Board& Board(size_t i) { return host_->host().Board(i); }
  // Reads the simulated register directly, without going through the driver or the panel's card
  // handle.
  uint32_t Reg(size_t i, uint32_t reg) { return Board(i).Read(reg); }
  // A driver's virtual register, read through a handle of its own.
  uint32_t VReg(size_t i, uint32_t reg) {
    // A card handle of its own on board i, so the read does not depend on the state of the panel's
    // handle.
    COrx2Card probe(static_cast<uint16_t>(i));
    // Seeded with a fixed value so that a failed read returns it instead of an uninitialised
    // value; the EXPECT still reports the failure.
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(probe.ReadRegister(reg, &value)) << reg;
    return value;
  }
  // True if any logged write put this value into this register, even when the register already
  // held it; this is how tests see a rewrite of an unchanged value. Clear the log first to look
  // only at later writes.
  bool Logged(size_t i, uint32_t reg, uint32_t value) {
    for (const auto& e : Board(i).WriteLog()) {
      if (e.reg == reg && e.value == value) return true;
    }
    return false;
  }

  // Declared before the ScopedEnv members, which are built from its paths; members are initialised
  // in declaration order.
  panel_test::TempFolder folder_;
  panel_test::ScopedEnv home_{"HOME", folder_.Home().c_str()};
  panel_test::ScopedEnv config_{"XDG_CONFIG_HOME", folder_.Config().c_str()};
  // With no pictures folder given, the capture file default falls in the home folder, as the open
  // test checks at its end.
  panel_test::ScopedEnv pictures_{"XDG_PICTURES_DIR", nullptr};
  std::unique_ptr<ryx::boardhost::TestHost> host_;
};

// One setter under test: name is both the stored value name and the failure label, set calls the
// setter, board reads back what the board shows afterwards.
struct SetterCase {
  const char* name;
  DWORD value;
  std::function<bool(PanelBoard&, DWORD)> set;
  std::function<uint32_t()> board;  // what the board shows afterwards; expected to equal value
};

// For each setter: it returns true, the value is stored under the board's key, and the board shows
// it. Board index 0 is stored under BoardKey(1).
TEST_F(PanelBoardTest, EachSetterStoresThenReachesTheBoard) {
  Start({kBoardPemu2});
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  ASSERT_TRUE(panel.IsOpen());
  ASSERT_EQ(panel.GetBoardID(), kBoardPemu2);

  const SetterCase cases[] = {
      {"ReferenceSource", 2, [](PanelBoard& p, DWORD v) { return p.SetReferenceSource(v); },
       [&] { return Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource); }},
      {"RelativeVideoPlaybackDelay", 60, [](PanelBoard& p, DWORD v) { return p.SetRelativeVideoPlaybackDelay(v); },
       [&] { return VReg(0, kRegRelativeVideoPlaybackDelay); }},
      {"AudioRecordPinDelay", 25, [](PanelBoard& p, DWORD v) { return p.SetAudioRecordPinDelay(v); },
       [&] { return VReg(0, kRegAudioRecordPinDelay); }},
      {"Ch1DitherFor8BitInputs", 0, [](PanelBoard& p, DWORD v) { return p.SetDitherFor8BitInputs(1, v); },
       [&] { return Field(Reg(0, RegCh1Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs); }},
      {"Ch2DitherFor8BitInputs", 1, [](PanelBoard& p, DWORD v) { return p.SetDitherFor8BitInputs(2, v); },
       [&] { return Field(Reg(0, RegCh2Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs); }},
      {"Force64", 1, [](PanelBoard& p, DWORD v) { return p.SetForce64(v); },
       [&] { return Field(Reg(0, RegDMAControl), kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers); }},
      {"StrictTiming", 1, [](PanelBoard& p, DWORD v) { return p.SetStrictTiming(v); },
       [&] { return VReg(0, kRegStrictTiming); }},
      {"Pemu2Input", 1, [](PanelBoard& p, DWORD v) { return p.SetPemu2Input(v); },
       [&] {
         // Pemu2Input must appear both in the virtual input-select register and in channel 1's
         // input-select field; when the two disagree the lambda returns 0xBAD, which matches no
         // case's value.
         const uint32_t select = Field(Reg(0, RegCh1Control), kRegMaskInputSelect, kRegShiftInputSelect);
         return VReg(0, kRegInputSelect) == select ? select : 0xBAD;
       }},
      {"Pemu2SecondaryFormat", 33, [](PanelBoard& p, DWORD v) { return p.SetPemu2SecondaryFormat(v); },
       [&] { return VReg(0, kRegSecondaryFormat); }},
      {"Pemu2DownConvertMode", 2, [](PanelBoard& p, DWORD v) { return p.SetPemu2DownConvertMode(v); },
       [&] { return Field(Reg(0, RegRavu2ConversionControl), kRegMaskDownConvertMode, kRegShiftDownConvertMode); }},
      {"Pemu2SDIOutput1VideoSelect", 3, [](PanelBoard& p, DWORD v) { return p.SetPemu2SDIOutput1VideoSelect(v); },
       [&] { return VReg(0, kRegSDIOutput1VideoSelect); }},
      {"Pemu2SDIOutput2VideoSelect", 2, [](PanelBoard& p, DWORD v) { return p.SetPemu2SDIOutput2VideoSelect(v); },
       [&] { return VReg(0, kRegSDIOutput2VideoSelect); }},
      {"Pemu2AnalogOutputVideoSelect", 1,
       [](PanelBoard& p, DWORD v) { return p.SetPemu2AnalogOutputVideoSelect(v); },
       [&] { return VReg(0, kRegAnalogOutputVideoSelect); }},
      {"Pemu2AnalogOutputType", 0, [](PanelBoard& p, DWORD v) { return p.SetPemu2AnalogOutputType(v); },
       [&] { return VReg(0, kRegAnalogOutputType); }},
      {"Pemu2AnalogBlackLevel", 0, [](PanelBoard& p, DWORD v) { return p.SetPemu2AnalogBlackLevel(v); },
       [&] { return VReg(0, kRegAnalogBlackLevel); }},
      {"PemuLSAnalogOutputType", 5, [](PanelBoard& p, DWORD v) { return p.SetPemuLSAnalogOutputType(v); },
       [&] { return Field(Reg(0, RegRavu2AnalogOutControl), kRegMaskAnalogOutputType, kRegShiftAnalogOutputType); }},
      {"PemuLSAnalogInputType", 3, [](PanelBoard& p, DWORD v) { return p.SetPemuLSAnalogInputType(v); },
       [&] { return Field(Reg(0, RegRavu2AnalogOutControl), kRegMaskAnalogInputType, kRegShiftAnalogInputType); }},
  };
  for (const SetterCase& c : cases) {
    // The case's value must differ from what the board shows before the call; otherwise the final
    // check would pass even if the setter wrote nothing.
    ASSERT_NE(c.board(), c.value) << c.name << " already shows the value";
    EXPECT_TRUE(c.set(panel, c.value)) << c.name;
    // Storing comes first: the value must be in the registry under the setter's name as well as on
    // the board.
    EXPECT_EQ(StoredDword(BoardKey(1), c.name), c.value) << c.name;
    EXPECT_EQ(c.board(), c.value) << c.name;
  }

  // Test-pattern values are stored only.
  Board(0).ClearWriteLog();
  // The write log was cleared just before, so the loop below sees only writes made by these two
  // setters.
  EXPECT_TRUE(panel.SetTestPattern(2, 6));
  EXPECT_TRUE(panel.SetTestpatternSignalMask(1, 3));
  EXPECT_EQ(StoredDword(BoardKey(1), "TestPatternCh2"), 6u);
  EXPECT_EQ(StoredDword(BoardKey(1), "TestpatternSignalMaskCh1"), 3u);
  for (const auto& e : Board(0).WriteLog()) EXPECT_NE(e.reg, RegGlobalControl);
}

// Two Pemu2 boards: board 0 is driven by the panel, and board 1 by a COrx2VidProc handle used as a
// reference, so the split register can be compared with what the library itself writes for the
// same values.
TEST_F(PanelBoardTest, VideoProcessingAppliesTheStoredSet) {
  Start({kBoardPemu2, kBoardPemu2});
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  COrx2VidProc reference(1);
  ASSERT_TRUE(reference.IsOpen());

  // Disabled: the processor is reset, but channel 2's output mode still goes out.
  EXPECT_TRUE(panel.SetCh2OutputMode(2));
  // With processing disabled the crosspoints and mixer coefficient show their reset values, while
  // the channel 2 output mode bits still follow the value just set.
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xFFFF, 0x1010u);
  EXPECT_EQ(Reg(0, RegVidProcControl) & (kRegMaskVidProcMode | kRegMaskCh2OutputMode), 0x205u);
  EXPECT_EQ(Reg(0, RegMixerCoefficient), kMixerCoefficientOne);

  // Enabled, mix: crosspoints, output mode, mode and coefficient from the registry.
  EXPECT_TRUE(panel.SetForegroundVideoCrosspoint(2));
  EXPECT_TRUE(panel.SetBackgroundVideoCrosspoint(3));
  EXPECT_TRUE(panel.SetForegroundKeyCrosspoint(4));
  EXPECT_TRUE(panel.SetMixCoefficient(0x8000));
  EXPECT_TRUE(panel.SetCh2OutputMode(1));
  // The crosspoint setters store but do not write while processing is disabled; the crosspoint
  // register keeps its reset value until processing is enabled.
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xFFFF, 0x1010u);  // stored, not applied while disabled
  EXPECT_TRUE(panel.SetVideoProcessingEnable(true));
  EXPECT_EQ(StoredDword(BoardKey(1), "VideoProcessing Enable"), 1u);
  // Enabling applies all stored crosspoints at once; the low four bits carry the foreground video
  // crosspoint, 2 here, as the refusal check at the end also reads.
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xFFFF, 0x0432u);
  EXPECT_EQ(Reg(0, RegVidProcControl) & (kRegMaskVidProcMode | kRegMaskCh2OutputMode), 0x100u | kVidProcModeMix);
  EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x8000u);

  // Split: a wipe, then a slit, each as the library writes it for the stored values.
  EXPECT_TRUE(panel.SetWipePosition(0x4000));
  EXPECT_TRUE(panel.SetWipeSoftness(0x100));
  EXPECT_TRUE(panel.SetVidProcMode(1));
  // The reference board is given the same split mode and wipe values, so the two split registers
  // are equal only if the panel wrote the library's encoding.
  ASSERT_TRUE(reference.SetSplitMode(0));
  ASSERT_TRUE(reference.SetWipePositionAndSoftness(0x4000, 0x100));
  EXPECT_EQ(Reg(0, RegVidProcControl) & kRegMaskVidProcMode, kVidProcModeSplit);
  EXPECT_EQ(Reg(0, RegSplitControl), Reg(1, RegSplitControl));

  EXPECT_TRUE(panel.SetSlitStart(0x2000));
  EXPECT_TRUE(panel.SetSlitWidth(0x6000));
  EXPECT_TRUE(panel.SetSplitMode(3));
  ASSERT_TRUE(reference.SetSplitMode(3));
  ASSERT_TRUE(reference.SetSlitStartAndWidth(0x2000, 0x6000));
  EXPECT_EQ(StoredDword(BoardKey(1), "SplitMode"), 3u);
  EXPECT_EQ(Reg(0, RegSplitControl), Reg(1, RegSplitControl));
  // The slit values leave bits set outside the mode field, so the equality above is not just two
  // registers that are both zero.
  EXPECT_NE(Reg(0, RegSplitControl) & ~kRegMaskSplitMode, 0u);

  EXPECT_TRUE(panel.SetVidProcMode(2));
  EXPECT_EQ(Reg(0, RegVidProcControl) & kRegMaskVidProcMode, kVidProcModeKey);

  // A crosspoint outside the source list is refused before anything is stored or written.
  EXPECT_FALSE(panel.SetForegroundVideoCrosspoint(6));
  EXPECT_FALSE(panel.SetForegroundVideoCrosspoint(0xFFFFFFFF));
  EXPECT_EQ(StoredDword(BoardKey(1), "ForegroundVideoCrosspoint"), 2u);
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xF, 2u);
}

TEST_F(PanelBoardTest, FormatOnSecondGenerationBoardSetsTheSecondaryFormat) {
  Start({kBoardPemu2});
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  // A Pemu2 offers 2 SD and 17 HD formats and no 2K formats.
  EXPECT_EQ(panel.GetSDFormatCount(), 2u);
  EXPECT_EQ(panel.GetHDFormatCount(), 17u);
  EXPECT_EQ(panel.Get2KFormatCount(), 0u);

  // Setting a format also derives and applies the secondary format: format 17 gives 33, format 8
  // gives 32, and format 10 gives 10.
  EXPECT_TRUE(panel.SetVideoFormat(17));  // 720p 50
  EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 17u);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskVideoStandard, kRegShiftVideoStandard), kStandard720);
  EXPECT_EQ(StoredDword(BoardKey(1), "Pemu2SecondaryFormat"), 33u);
  EXPECT_EQ(VReg(0, kRegSecondaryFormat), 33u);

  EXPECT_TRUE(panel.SetVideoFormat(8));
  EXPECT_EQ(VReg(0, kRegSecondaryFormat), 32u);
  EXPECT_TRUE(panel.SetVideoFormat(10));
  EXPECT_EQ(VReg(0, kRegSecondaryFormat), 10u);

  // A format the board does not offer (no such format, a 2K format on a board without 2K) is refused before
  // anything is stored; the secondary format stays.
  const uint32_t global = Reg(0, RegGlobalControl);
  EXPECT_FALSE(panel.SetVideoFormat(20));
  EXPECT_FALSE(panel.SetVideoFormat(64));
  EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 10u);
  EXPECT_EQ(Reg(0, RegGlobalControl), global);
  EXPECT_EQ(StoredDword(BoardKey(1), "Pemu2SecondaryFormat"), 10u);
  EXPECT_EQ(VReg(0, kRegSecondaryFormat), 10u);
}

// A PemuHS board starts with its HD design; choosing an SD format must load the SD design and then
// reapply the stored settings, since the new design starts without them.
TEST_F(PanelBoardTest, ABitFileChangeBringsTheNewDesignBackToTheStoredState) {
  Start({kBoardPemuHS});
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));  // 1080i 60 runs on the HD design loaded at start
  const uint64_t loads = Board(0).LoadedDesign().loads;

  // Values stored behind the board's back, and channel 1 writing the frame it shows.
  StoreDword(BoardKey(1), "ReferenceSource", 3);
  StoreDword(BoardKey(1), "RelativeVideoPlaybackDelay", 70);
  StoreDword(BoardKey(1), "AudioRecordPinDelay", 30);
  StoreDword(BoardKey(1), "Ch1DitherFor8BitInputs", 0);
  StoreDword(BoardKey(1), "VideoProcessing Enable", 1);
  StoreDword(BoardKey(1), "ForegroundVideoCrosspoint", 2);
  // Makes channel 1 write the frame it shows; after the design change the two frames must differ
  // again.
  Board(0).Write(RegCh1PCIAccessFrame, Reg(0, RegCh1OutputFrame));

  // Format 32 (525 lines) needs the SD design, so the load count grows and every value stored
  // above reaches the board, including the foreground crosspoint because processing is stored as
  // enabled.
  EXPECT_TRUE(panel.SetVideoFormat(32));
  EXPECT_GT(Board(0).LoadedDesign().loads, loads);
  EXPECT_EQ(Board(0).LoadedDesign().type, static_cast<uint32_t>(kBitfilePemuHsSD));
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskVideoStandard, kRegShiftVideoStandard), kStandard525);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
  EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 70u);
  EXPECT_EQ(VReg(0, kRegAudioRecordPinDelay), 30u);
  EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs), 0u);
  EXPECT_NE(Reg(0, RegCh1PCIAccessFrame), Reg(0, RegCh1OutputFrame));
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xF, 2u);

  // Without a design change nothing else is written again.
  StoreDword(BoardKey(1), "ReferenceSource", 1);
  StoreDword(BoardKey(1), "RelativeVideoPlaybackDelay", 80);
  Board(0).Write(RegCh1PCIAccessFrame, Reg(0, RegCh1OutputFrame));
  const uint64_t sd_loads = Board(0).LoadedDesign().loads;
  EXPECT_TRUE(panel.SetVideoFormat(33));
  EXPECT_EQ(Board(0).LoadedDesign().loads, sd_loads);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskVideoStandard, kRegShiftVideoStandard), kStandard625);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
  EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 70u);
  EXPECT_EQ(Reg(0, RegCh1PCIAccessFrame), Reg(0, RegCh1OutputFrame));
}

TEST_F(PanelBoardTest, OpeningWithAStoredSDFormatLoadsTheSDDesign) {
  Start({kBoardPemuHS});
  // The stored SD format is applied during OpenBoard, so the SD design is loaded and the stored
  // reference source written without any setter call.
  StoreDword(BoardKey(1), "VideoFormat", 32);
  StoreDword(BoardKey(1), "ReferenceSource", 2);
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  EXPECT_EQ(Board(0).LoadedDesign().type, static_cast<uint32_t>(kBitfilePemuHsSD));
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskVideoStandard, kRegShiftVideoStandard), kStandard525);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 2u);
}

TEST_F(PanelBoardTest, OpenReappliesTheStoredSettingsButTheTestPatternsAndFourFlags) {
  Start({kBoardPemu2});
  const std::string key = BoardKey(1);
  const uint32_t dither2 = Field(Reg(0, RegCh2Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs);
  // Each stored value is either applied at open or kept away from the board, as the two groups of
  // checks below show; dither2 is stored inverted from the board's current value so that applying
  // it would show.
  const std::pair<const char*, DWORD> stored[] = {
      {"VideoFormat", 33},
      {"ReferenceSource", 3},
      {"RelativeVideoPlaybackDelay", 55},
      {"AudioRecordPinDelay", 22},
      {"Ch1DitherFor8BitInputs", 0},
      {"VideoProcessing Enable", 1},
      {"ForegroundVideoCrosspoint", 3},
      {"MixCoefficient", 0x2000},
      {"Pemu2Input", 1},
      {"Pemu2DownConvertMode", 1},
      {"Pemu2SDIOutput1VideoSelect", 2},
      {"Pemu2SDIOutput2VideoSelect", 3},
      {"Pemu2AnalogOutputVideoSelect", 1},
      {"Pemu2AnalogOutputType", 0},
      // Left as the board has them: its own values are the other way round.
      {"Force64", 1},
      {"StrictTiming", 1},
      {"Ch2DitherFor8BitInputs", dither2 ? 0u : 1u},
      {"Pemu2AnalogBlackLevel", 0},
      // Not applied at open: another board model's value, and the test patterns (on request only).
      {"PemuLSAnalogOutputType", 7},
      {"TestPatternCh1", 3},
  };
  for (const auto& [name, value] : stored) StoreDword(key, name, value);
  // Stored so the check at the end shows that opening leaves this parameter as it was.
  StoreDword(kParams, "WindowsMediaPlayerPreference", 0);

  // Channel 1 writes the frame it shows, in the last frame; channel 2 is already apart.
  Board(0).Write(RegCh1OutputFrame, 15);
  Board(0).Write(RegCh1PCIAccessFrame, 15);
  Board(0).Write(RegCh2OutputFrame, 1);
  Board(0).Write(RegCh2PCIAccessFrame, 2);
  const uint32_t analog = Reg(0, RegRavu2AnalogOutControl);
  // Only writes made by OpenBoard are left in the log for the Logged check.
  Board(0).ClearWriteLog();

  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  ASSERT_EQ(panel.GetCard().FrameCount(), 16u);

  const uint32_t global = Reg(0, RegGlobalControl);
  EXPECT_EQ(Field(global, kRegMaskVideoStandard, kRegShiftVideoStandard), kStandard625);
  EXPECT_EQ(Field(global, kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
  EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 55u);
  EXPECT_EQ(VReg(0, kRegAudioRecordPinDelay), 22u);
  EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs), 0u);
  EXPECT_EQ(Reg(0, RegCh1PCIAccessFrame), 0u);  // 15 + 1 reaches the frame count
  EXPECT_EQ(Reg(0, RegCh2PCIAccessFrame), 2u);
  // Channel 2's access frame already differs from its output frame, yet open writes it again; only
  // the write log shows this, since the value stays 2.
  EXPECT_TRUE(Logged(0, RegCh2PCIAccessFrame, 2));  // written although unchanged
  EXPECT_EQ(Reg(0, RegVidProcXptControl) & 0xF, 3u);
  EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x2000u);
  // The stored format 33 yields secondary format 33, which open both applies and stores.
  EXPECT_EQ(VReg(0, kRegSecondaryFormat), 33u);
  EXPECT_EQ(StoredDword(key, "Pemu2SecondaryFormat"), 33u);
  EXPECT_EQ(VReg(0, kRegInputSelect), 1u);
  EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskInputSelect, kRegShiftInputSelect), 1u);
  EXPECT_EQ(Field(Reg(0, RegRavu2ConversionControl), kRegMaskDownConvertMode, kRegShiftDownConvertMode), 1u);
  EXPECT_EQ(VReg(0, kRegSDIOutput1VideoSelect), 2u);
  EXPECT_EQ(VReg(0, kRegSDIOutput2VideoSelect), 3u);
  EXPECT_EQ(VReg(0, kRegAnalogOutputVideoSelect), 1u);
  EXPECT_EQ(VReg(0, kRegAnalogOutputType), 0u);

  EXPECT_EQ(Field(Reg(0, RegDMAControl), kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers), 0u);
  EXPECT_EQ(VReg(0, kRegStrictTiming), 0u);
  EXPECT_EQ(Field(Reg(0, RegCh2Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs), dither2);
  EXPECT_EQ(VReg(0, kRegAnalogBlackLevel), 1u);  // as the driver starts it
  // The PemuLS analog type stored for another board model leaves this register exactly as it was
  // before open.
  EXPECT_EQ(Reg(0, RegRavu2AnalogOutControl), analog);

  // Opening overwrites none of the stored values, including those it left off the board.
  for (const auto& [name, value] : stored) EXPECT_EQ(StoredDword(key, name), value) << name;
  EXPECT_EQ(StoredDword(kParams, "WindowsMediaPlayerPreference"), 0u);
  EXPECT_EQ(panel.GetCaptureFileSettings().Path(), folder_.Home() + "/Orx2Capture.bmp");
}

// Two analog boards, with the same values stored under keys 1 and 2; each is then opened by index
// 0 and 1.
TEST_F(PanelBoardTest, AnalogBoardsGetTheirInputAndAnalogTypesAtOpen) {
  Start({kBoardPemuLS, kBoardPemuLH});
  for (int number : {1, 2}) {
    StoreDword(BoardKey(number), "Pemu2Input", 1);
    StoreDword(BoardKey(number), "PemuLSAnalogOutputType", 5);
    StoreDword(BoardKey(number), "PemuLSAnalogInputType", 3);
    StoreDword(BoardKey(number), "Pemu2SDIOutput1VideoSelect", 2);
  }
  for (size_t i : {0u, 1u}) {
    PanelBoard panel;
    ASSERT_TRUE(panel.OpenBoard(static_cast<uint32_t>(i)));
    EXPECT_EQ(VReg(i, kRegInputSelect), 1u) << i;
    const uint32_t analog = Reg(i, RegRavu2AnalogOutControl);
    EXPECT_EQ(Field(analog, kRegMaskAnalogOutputType, kRegShiftAnalogOutputType), 5u) << i;
    EXPECT_EQ(Field(analog, kRegMaskAnalogInputType, kRegShiftAnalogInputType), 3u) << i;
    // The SDI output select stored for second-generation boards is not applied on analog boards
    // and stays 0.
    EXPECT_EQ(VReg(i, kRegSDIOutput1VideoSelect), 0u) << i;  // a second-generation value
  }
  // A PemuLS board offers two SD formats and no HD formats.
  PanelBoard ls;
  ASSERT_TRUE(ls.OpenBoard(0));
  EXPECT_EQ(ls.GetSDFormatCount(), 2u);
  EXPECT_EQ(ls.GetHDFormatCount(), 0u);
}

}  // namespace
