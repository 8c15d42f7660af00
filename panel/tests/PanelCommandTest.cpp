// The command interface as another program uses it: WM_COPYDATA sent from this process to panels running in
// processes of their own, each command with its reply and what it left in the registry and on the board.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PanelUiTestSupport.h"
#include "devlib/COrx2TestPattern.h"
#include "devlib/Registers.h"
#include "panel/CommandInterface.h"
#include "panel/PanelResources.h"
#include "ryx/registry_store.h"

namespace panel_test {
namespace {

// One row of the table below: the command sent to panel `panel` with its payload's board index and
// value, and the registry value `setting` under that panel's board key that it should change.
struct CommandCase {
  // Indexes `panels` directly, whose slot 0 is empty.
  int panel;  // 1: the first-generation board, 2: the second-generation board
  uint32_t command;
  uint32_t board;
  int32_t value;
  const char* setting;                 // the value the command stores
  // When set, the reply must be TRUE and the value read back must equal it. When empty, the reply
  // must be FALSE and the value must equal what was read before the send, even if that was nothing
  // at all.
  std::optional<DWORD> stored;         // what it stores; nothing: refused, the value stays as it was
};

class PanelCommandTest : public PanelUiTest {};

TEST_F(PanelCommandTest, EveryCommandFromAnotherProgramWithItsReply) {
  // The boards' order sets which panel gets which: the first started child takes board 1 of 2, the
  // second board 2 of 2, as the tips read back below show.
  StartHost({kBoardPemuHS, kBoardPemu2});
  Child first = StartPanelInChild();
  // The child's first line is "<title>|<tip>", with the tip's lines joined by '|'. Reading it
  // before starting the second child means the first already holds number 1 when the second looks
  // for a free one.
  ASSERT_EQ(Read(first), "Pemu HD Control Panel 1|Pemu HD Control Panel| board 1 of 2");
  Child second = StartPanelInChild();
  ASSERT_EQ(Read(second), "Pemu HD Control Panel 2|Pemu HD Control Panel| board 2 of 2");
  HWND panels[3] = {nullptr, FindWindowA(nullptr, "Pemu HD Control Panel 1"),
                    FindWindowA(nullptr, "Pemu HD Control Panel 2")};
  ASSERT_NE(panels[1], nullptr);
  ASSERT_NE(panels[2], nullptr);

  // The rows run in order and build on each other. The board checks after the loop read what the
  // last accepted rows left, e.g. ReferenceSource 3 is the 3 read back from the global control
  // register.
  const CommandCase cases[] = {
      {1, kCommandVideoProcessingEnable, 0, 7, "VideoProcessing Enable", 1},
      // The payload's board index must name a present board; it does not choose the board.
      {1, kCommandForegroundVideoCrosspoint, 1, 5, "ForegroundVideoCrosspoint", 5},
      {1, kCommandForegroundVideoCrosspoint, 2, 4, "ForegroundVideoCrosspoint", std::nullopt},
      {1, kCommandForegroundVideoCrosspoint, 0, 6, "ForegroundVideoCrosspoint", std::nullopt},
      // A negative value is out of range, not below the bound.
      {1, kCommandForegroundVideoCrosspoint, 0, -1, "ForegroundVideoCrosspoint", std::nullopt},
      {1, kCommandBackgroundVideoCrosspoint, 0, 5, "BackgroundVideoCrosspoint", 5},
      {1, kCommandForegroundKeyCrosspoint, 0, 4, "ForegroundKeyCrosspoint", 4},
      {1, kCommandForegroundKeyCrosspoint, 0, 5, "ForegroundKeyCrosspoint", std::nullopt},
      {1, kCommandVidProcMode, 0, 3, "VidProcMode", std::nullopt},
      {1, kCommandCh2OutputMode, 0, 1, "Ch2OutputMode", 1},
      {1, kCommandCh2OutputMode, 0, 2, "Ch2OutputMode", std::nullopt},
      {1, kCommandSplitMode, 0, 3, "SplitMode", 3},
      {1, kCommandVidProcMode, 0, 1, "VidProcMode", 1},
      {1, kCommandMixCoefficient, 0, 0x4000, "MixCoefficient", 0x4000},
      {1, kCommandWipePosition, 0, 0x1234, "WipePosition", 0x1234},
      {1, kCommandWipeSoftness, 0, 0x200, "WipeSoftness", 0x200},
      {1, kCommandSlitStart, 0, 0x3000, "SlitStart", 0x3000},
      {1, kCommandSlitWidth, 0, 0x10000, "SlitWidth", 0x10000},
      // The five amounts take any value, past a whole fraction and negative ones too.
      {1, kCommandMixCoefficient, 0, 0x20000, "MixCoefficient", 0x20000},
      {1, kCommandWipePosition, 0, -1, "WipePosition", 0xFFFFFFFF},
      {1, kCommandWipeSoftness, 0, 0x10001, "WipeSoftness", 0x10001},
      {1, kCommandSlitStart, 0, -0x8000, "SlitStart", 0xFFFF8000},
      {1, kCommandSlitWidth, 0, -1, "SlitWidth", 0xFFFFFFFF},
      {1, kCommandVideoFormat, 0, 33, "VideoFormat", 33},
      {1, kCommandVideoFormat, 0, 20, "VideoFormat", std::nullopt},  // no such format
      {1, kCommandVideoFormat, 0, -1, "VideoFormat", std::nullopt},
      {1, kCommandVideoFormat, 0, 64, "VideoFormat", std::nullopt},
      {1, kCommandReferenceSource, 0, 3, "ReferenceSource", 3},
      {1, kCommandReferenceSource, 0, 4, "ReferenceSource", std::nullopt},
      // Settings the board does not have.
      {1, kCommandInputSelect, 0, 1, "Pemu2Input", std::nullopt},
      {1, kCommandSDIOutput1VideoSelect, 0, 1, "Pemu2SDIOutput1VideoSelect", std::nullopt},
      {2, kCommandForegroundVideoCrosspoint, 0, 1, "ForegroundVideoCrosspoint", std::nullopt},
      {2, kCommandInputSelect, 0, 2, "Pemu2Input", 2},
      {2, kCommandSDIOutput1VideoSelect, 1, 3, "Pemu2SDIOutput1VideoSelect", 3},
      {2, kCommandSDIOutput2VideoSelect, 0, 2, "Pemu2SDIOutput2VideoSelect", 2},
      {2, kCommandAnalogOutputVideoSelect, 0, 1, "Pemu2AnalogOutputVideoSelect", 1},
      {2, kCommandAnalogOutputVideoSelect, 0, 4, "Pemu2AnalogOutputVideoSelect", std::nullopt},
      {2, kCommandVideoFormat, 0, 17, "VideoFormat", 17},
  };
  for (const CommandCase& c : cases) {
    // Several rows send the same command, so each failure is tagged with its panel, command and
    // value.
    SCOPED_TRACE("panel " + std::to_string(c.panel) + " command " + std::to_string(c.command) + " value " +
                 std::to_string(c.value));
    const auto before = StoredDword(BoardKey(c.panel), c.setting);
    EXPECT_EQ(SendCommand(panels[c.panel], c.command, c.board, c.value), c.stored ? TRUE : FALSE);
    // Both sides are optionals. A refused row therefore also passes when the setting was never
    // stored and still is not.
    EXPECT_EQ(StoredDword(BoardKey(c.panel), c.setting), c.stored ? c.stored : before);
  }
  // Each reached its board.
  COrx2Card first_card(0);
  // Starts as unknown, so a call that reports success without writing the format fails the
  // comparison.
  VideoFormat format = kFormatUnknown;
  ASSERT_TRUE(first_card.GetVideoFormat(&format));
  EXPECT_EQ(format, kFormat625_5000);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
  EXPECT_EQ(Reg(0, RegVidProcControl) & kRegMaskVidProcMode, kVidProcModeSplit);
  // Board index 1 is the second board, the one panel 2 drives. These are the values its last
  // accepted rows sent.
  EXPECT_EQ(VReg(1, kRegSDIOutput1VideoSelect), 3u);
  EXPECT_EQ(VReg(1, kRegSDIOutput2VideoSelect), 2u);
  EXPECT_EQ(VReg(1, kRegAnalogOutputVideoSelect), 1u);
  EXPECT_EQ(VReg(1, kRegInputSelect), 2u);
  EXPECT_EQ(VReg(1, kRegSecondaryFormat), 33u);

  // Truncated, overlong or unknown: refused, nothing changes.
  const auto before = StoredDword(BoardKey(1), "ForegroundVideoCrosspoint");
  // A well-formed payload (board 0, value 1), sent below with wrong lengths or a wrong command so
  // that only that one fault decides the refusal.
  const auto payload = CopyDataCommand{0, 1}.Build();
  EXPECT_EQ(Send(panels[1], kCommandForegroundVideoCrosspoint, payload.data(), 4), FALSE);
  std::vector<uint8_t> longer(payload.begin(), payload.end());
  // resize fills the added bytes with zeros, so the first bytes still read as a valid command.
  longer.resize(12);
  EXPECT_EQ(Send(panels[1], kCommandForegroundVideoCrosspoint, longer.data(), 12), FALSE);
  // 301 stands here for a command number the interface does not know.
  EXPECT_EQ(Send(panels[1], 301, payload.data(), 8), FALSE);
  EXPECT_EQ(Send(panels[1], kCommandForegroundVideoCrosspoint, nullptr, 0), FALSE);
  EXPECT_EQ(StoredDword(BoardKey(1), "ForegroundVideoCrosspoint"), before);

  // A board key the user may not write: refused before the board is touched.
  ASSERT_EQ(ryx::registry::SetKeyAccessDenied(HKEY_CURRENT_USER, BoardKey(1).c_str(), KEY_SET_VALUE), ERROR_SUCCESS);
  // The values 1 and 0 differ from what the table left, so any write that got through would show
  // at the checks below.
  EXPECT_EQ(SendCommand(panels[1], kCommandReferenceSource, 0, 1), FALSE);
  EXPECT_EQ(SendCommand(panels[1], kCommandVidProcMode, 0, 0), FALSE);
  // Set back with nothing denied before reading the key, so the checks see the stored values.
  ASSERT_EQ(ryx::registry::SetKeyAccessDenied(HKEY_CURRENT_USER, BoardKey(1).c_str(), 0), ERROR_SUCCESS);
  EXPECT_EQ(StoredDword(BoardKey(1), "ReferenceSource"), 3u);
  EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
  EXPECT_EQ(Reg(0, RegVidProcControl) & kRegMaskVidProcMode, kVidProcModeSplit);

  // A test pattern is generated and nothing is stored.
  auto pattern = [&](uint32_t channel, uint32_t mask, uint32_t index) {
    // Always sent to panel 2, the second-generation board. Only the channel, mask and pattern
    // index vary between calls.
    const auto p = CopyDataTestPattern{7, channel, mask, index}.Build();
    return Send(panels[2], kCommandTestPattern, p.data(), static_cast<DWORD>(p.size()));
  };
  EXPECT_EQ(pattern(2, 7, kPattern100ColorBars), TRUE);
  // A level above 8 in the middle of board 1's channel 2 shows the bars are out. Black then brings
  // it below 8.
  EXPECT_GT(MiddleLevel(1, 2), 8);
  EXPECT_EQ(pattern(2, 1, kPatternBlack), TRUE);
  EXPECT_LT(MiddleLevel(1, 2), 8);
  EXPECT_EQ(StoredDword(BoardKey(2), "TestPatternCh2"), std::nullopt);
  EXPECT_EQ(StoredDword(BoardKey(2), "TestpatternSignalMaskCh2"), std::nullopt);
  // Each of these refusals changes one field from the accepted calls: channel 3, mask 8, the
  // pattern count itself as an index, and an index past 16 bits.
  EXPECT_EQ(pattern(3, 7, kPatternBlack), FALSE);
  EXPECT_EQ(pattern(1, 8, kPatternBlack), FALSE);
  EXPECT_EQ(pattern(1, 7, kTestPatternCount), FALSE);
  EXPECT_EQ(pattern(1, 7, 0x10000), FALSE);
  // A plain command's payload, the wrong layout for a test pattern.
  EXPECT_EQ(Send(panels[2], kCommandTestPattern, payload.data(), 8), FALSE);

  // Each child must end with status 0 once its main window is closed.
  for (int i : {1, 2}) SendMessageA(panels[i], WM_CLOSE, 0, 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
}

TEST_F(PanelCommandTest, ACommandRefreshesThePageThatShowsItsSetting) {
  StartHost({kBoardPemu2});
  // Opens the Output Control page from the tray menu. The next step then runs with that page in
  // front.
  RunPanel({
      [&] { TrayMenuChoice(kCmdOutputControl); },
      [&] {
        HWND page = CurrentPage(Sheet());
        EXPECT_EQ(IsDlgButtonChecked(page, OutputControlPage::kSdi1Primary), BST_CHECKED);
        // Sent within this process to the main window. The reply comes after the page has been
        // updated, so the checks right after see its new state.
        EXPECT_EQ(SendCommand(MainWindow(), kCommandSDIOutput1VideoSelect, 0, 1), TRUE);
        EXPECT_EQ(IsDlgButtonChecked(page, OutputControlPage::kSdi1Secondary), BST_CHECKED);
        EXPECT_EQ(IsDlgButtonChecked(page, OutputControlPage::kSdi1Primary), BST_UNCHECKED);
        // A page that was never shown is left alone.
        EXPECT_EQ(SendCommand(MainWindow(), kCommandVideoFormat, 0, 32), TRUE);
        // The Video Settings page was never opened, so the command stores its value without
        // creating the page's window.
        EXPECT_FALSE(App().VideoSettings().HasWindow());
      },
  });
}

}  // namespace
}  // namespace panel_test
