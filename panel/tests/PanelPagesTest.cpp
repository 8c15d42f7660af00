// The seven pages through the window layer, offscreen on the virtual clock: each control reaches the
// registry and the simulated board, the enabling rules per board ID, and the 20 ms polls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaPlayerMachine.h"
#include "PageRules.h"
#include "PanelPagesSupport.h"
#include "devlib/COrx2Status.h"
#include "devlib/COrx2TestPattern.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "panel/PanelFolders.h"
#include "panel/PanelResources.h"

namespace panel_test {
namespace {

namespace fs = std::filesystem;

std::string FormatName(uint32_t format) {
  std::string name;
  GetVideoFormatName(format, name);
  return name;
}

// ---- The pages every board has, on a board of each generation

class CommonPagesTest : public PanelPagesTest, public ::testing::WithParamInterface<uint32_t> {};

// Each lambda given to RunPanel is one step, run in order, with the panel's loop serving between
// steps, so a step checks what the one before it did. The video delay slider maps position p to a
// stored delay of p − 80: the Windows Media test reads 0 → −80, 128 → 48 and 480 → 400, so 30 here
// gives −50. The audio delay is stored as its position.
TEST_P(CommonPagesTest, WindowsMediaTestPatternAndCaptureReachTheBoard) {
  StartHost({GetParam()});
  // Gives input 1 a signal before the panel starts, so the Capture page has a picture to grab in
  // the last steps.
  Board(0).SetInputSignal(1, kFormat1080i6000, true);
  const std::string folder = Path("captures");
  fs::create_directories(folder);
  // A 480×270 picture of all-set pixels; once downloaded, the middle of channel 1 reads bright,
  // and the later black pattern proves it was replaced.
  WriteBmp(Path("white.bmp"), 480, 270, 0xFFFFFFFF);
  RunPanel({
      [&] {
        // Checked before the page is opened, so that a dark middle after "Export " can only come
        // from the pattern.
        App().Board().DownloadFileToChannel(Path("white.bmp").c_str(), 1);
        ASSERT_GT(MiddleLevel(0, 1), 200);
        // Opens the sheet from the tray menu with the Windows Media page in front; the next step's
        // controls are that page's.
        TrayMenuChoice(kCmdWindowsMedia);
      },
      [&] {
        // All three inputs go in one step; their effects on the store and the board are only read
        // in the next step, after the loop has handled them.
        Click(WindowsMediaPage::kStrictTiming);
        Slide(WindowsMediaPage::kAudioDelay, 100);
        Slide(WindowsMediaPage::kVideoDelay, 30);
      },
      [&] {
        EXPECT_EQ(Stored("StrictTiming"), 1u);
        EXPECT_EQ(VReg(0, kRegStrictTiming), 1u);
        EXPECT_EQ(Stored("AudioRecordPinDelay"), 100u);
        EXPECT_EQ(VReg(0, kRegAudioRecordPinDelay), 100u);
        // The stored DWORD and the virtual register hold −50 in two's complement, so both sides
        // are cast from −50 rather than written as large constants.
        EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), static_cast<DWORD>(-50));
        EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), static_cast<uint32_t>(-50));
        // Index 2 of the sheet's tabs is the Test Pattern page here and in the page rules test.
        Tab(2);
      },
      [&] {
        // Choosing a pattern alone stores nothing; only the Export click writes TestPatternCh1 and
        // drives the channel.
        Choose(TestPatternPage::kPattern1, kPatternBlack);
        Click(TestPatternPage::kExport1);
      },
      [&] {
        EXPECT_EQ(Stored("TestPatternCh1"), static_cast<DWORD>(kPatternBlack));
        // Below 8 means the black pattern now fills the middle that the white picture had lifted
        // above 200.
        EXPECT_LT(MiddleLevel(0, 1), 8);
        Tab(3);
      },
      [&] {
        // Queued before the click so the Browse dialog returns this path at once instead of
        // waiting for a user.
        ryx::user::QueueFileDialogAnswer(folder + "/still.bmp");
        Click(CapturePage::kBrowse);
      },
      [&] { Click(CapturePage::kCapture); },
      [&] {
        // The capture wrote the file chosen through Browse, and that full path is what the shared
        // parameters hold.
        EXPECT_TRUE(fs::exists(folder + "/still.bmp"));
        EXPECT_EQ(*StoredString(kParams, "CaptureFileName"), folder + "/still.bmp");
        // No message box was shown at any point of the run, on any of the three boards.
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// One run of the test per board generation; each run is named from its board ID in eight hex
// digits, "Board" plus 8 digits being 13 characters, which fits the 16-byte buffer with its
// terminator.
INSTANTIATE_TEST_SUITE_P(Generations, CommonPagesTest, ::testing::Values(kBoardPemuHS, kBoardPemu2, kBoardPemuLH),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           char name[16];
                           snprintf(name, sizeof(name), "Board%08X", info.param);
                           return std::string(name);
                         });

// ---- Video Settings

TEST_F(PanelPagesTest, VideoSettingsOnAFirstGenerationBoard) {
  // A first-generation board: two SD formats followed by seventeen HD ones in the Video Format
  // box.
  StartHost({kBoardPemuHS});
  // Filled in one step and compared in the next, to show that clicking the label left the channel
  // control register alone.
  uint32_t control = 0;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoSettings); },
      [&] {
        using P = VideoSettingsPage;
        // SD, then the seventeen HD formats; the stored 1080i 60 is selected.
        ASSERT_EQ(Count(P::kVideoFormat), 19);
        // The box shows names while the format list behind it holds ids; item 0 is id 32, item 1
        // id 33, item 2 id 1 and item 18 id 17, so choosing an item stores the id at that index,
        // not the index.
        EXPECT_EQ(ItemText(P::kVideoFormat, 0), "525 59.94Hz");
        EXPECT_EQ(ItemText(P::kVideoFormat, 18), "720p 50 Hz.");
        const auto& list = App().VideoSettings().GetFormatList();
        EXPECT_EQ(list[0].format, 32);
        EXPECT_EQ(list[1].format, 33);
        EXPECT_EQ(list[2].format, 1);
        EXPECT_EQ(list[18].format, 17);
        // Item 4 is what the stored default selects when the page first opens.
        EXPECT_EQ(Selection(P::kVideoFormat), 4);
        EXPECT_EQ(Count(P::kReferenceSource), 4);
        EXPECT_EQ(ItemText(P::kReferenceSource, 3), "FreeRun");
        // Item 1 is id 33, which the next step finds stored.
        Choose(P::kVideoFormat, 1);
      },
      [&] {
        // 625 lines needs the SD design on this board: it is loaded and the board runs the format.
        EXPECT_EQ(Stored("VideoFormat"), 33u);
        // Read back through the board's own interface, independent of the panel, to show the
        // design was loaded and the board really runs 625 lines.
        COrx2Card card(0);
        VideoFormat format = kFormatUnknown;
        ASSERT_TRUE(card.GetVideoFormat(&format));
        EXPECT_EQ(format, kFormat625_5000);
        // Item 3 of the reference box is "FreeRun"; its index, 3, is both what is stored and what
        // the register field holds.
        Choose(VideoSettingsPage::kReferenceSource, 3);
      },
      [&] {
        EXPECT_EQ(Stored("ReferenceSource"), 3u);
        // Field picks the reference source bits out of the global control register by its mask and
        // shift, so only that field is compared.
        EXPECT_EQ(Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
        // Without input select buttons the "Input 2" label only names its line.
        control = Reg(0, RegCh1Control);
        Click(VideoSettingsPage::kInput2Label);
      },
      [&] {
        // On this board the label selects nothing: the stored input stays 0 and the register is
        // unchanged.
        EXPECT_EQ(Stored("Pemu2Input"), 0u);
        EXPECT_EQ(Reg(0, RegCh1Control), control);
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// A second-generation board, with a secondary format, input select buttons and down conversion.
TEST_F(PanelPagesTest, VideoSettingsOnASecondGenerationBoard) {
  StartHost({kBoardPemu2});
  using P = VideoSettingsPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoSettings); },
      [&] {
        // With 1080i 60 as the primary format the secondary box shows format 3 and is greyed, so
        // the user cannot set it.
        EXPECT_EQ(Text(P::kSecondaryFormat), FormatName(3));  // 1080i 60 keeps its own format
        EXPECT_FALSE(Enabled(P::kSecondaryFormat));
        EXPECT_TRUE(Checked(P::kInputSelect0));
        // Item 18 is format id 17; choosing it makes the panel derive and store secondary id 33,
        // in the store and in the virtual register.
        Choose(P::kVideoFormat, 18);  // 720p 50
      },
      [&] {
        EXPECT_EQ(Stored("VideoFormat"), 17u);
        EXPECT_EQ(Stored("Pemu2SecondaryFormat"), 33u);
        EXPECT_EQ(VReg(0, kRegSecondaryFormat), 33u);
        EXPECT_EQ(Text(P::kSecondaryFormat), FormatName(33));
        // Input values count from 0: the "Input 2" label gives Pemu2Input 1 and checks
        // kInputSelect1, as clicking that button would.
        Click(P::kInput2Label);  // the label selects as its button does
      },
      [&] {
        EXPECT_EQ(Stored("Pemu2Input"), 1u);
        EXPECT_EQ(VReg(0, kRegInputSelect), 1u);
        // The same value reaches the input select field of the channel 1 control register as well
        // as the virtual register.
        EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskInputSelect, kRegShiftInputSelect), 1u);
        EXPECT_FALSE(Checked(P::kInputSelect0));
        EXPECT_TRUE(Checked(P::kInputSelect1));
        // The select buttons are exclusive: checking button 2 unchecks button 1 and stores 2.
        Click(P::kInputSelect2);
      },
      [&] {
        EXPECT_EQ(Stored("Pemu2Input"), 2u);
        EXPECT_TRUE(Checked(P::kInputSelect2));
        EXPECT_FALSE(Checked(P::kInputSelect1));
        // Item 1 of the down convert box is stored as 1 and lands in the conversion control
        // register's field.
        Choose(P::kDownConvertMode, 1);
      },
      [&] {
        EXPECT_EQ(Stored("Pemu2DownConvertMode"), 1u);
        EXPECT_EQ(Field(Reg(0, RegRavu2ConversionControl), kRegMaskDownConvertMode, kRegShiftDownConvertMode), 1u);
      },
  });
}

// A board with an analog input and output: the labels name the SDI and analog lines and the analog
// lists are filled.
TEST_F(PanelPagesTest, VideoSettingsOnAnAnalogBoard) {
  StartHost({kBoardPemuLH});
  using P = VideoSettingsPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoSettings); },
      [&] {
        EXPECT_EQ(Text(P::kInput1Label), "SDI Input");
        EXPECT_EQ(Text(P::kInput2Label), "Analog Input");
        // Sixteen analog input formats and seventeen output formats; the rules test shows other
        // boards with 12 inputs.
        ASSERT_EQ(Count(P::kAnalogInputFormat), 16);
        EXPECT_EQ(ItemText(P::kAnalogInputFormat, 15), "1080i 25 Hz");
        ASSERT_EQ(Count(P::kAnalogOutputFormat), 17);
        // Items 11 and 13 carry the same text, so a choice can only be told apart by its index,
        // which is what is stored.
        EXPECT_EQ(ItemText(P::kAnalogOutputFormat, 11), ItemText(P::kAnalogOutputFormat, 13));  // "720p SMPTE" twice
        EXPECT_EQ(Selection(P::kAnalogOutputFormat), 1);  // the stored default
        // The item index is stored as is, 13, and the analog control register's input type field
        // holds the same 13.
        Choose(P::kAnalogInputFormat, 13);
      },
      [&] {
        EXPECT_EQ(Stored("PemuLSAnalogInputType"), 13u);
        EXPECT_EQ(Field(Reg(0, RegRavu2AnalogOutControl), kRegMaskAnalogInputType, kRegShiftAnalogInputType), 13u);
        // The last output item, 16, is stored and written into the output type field of the same
        // register.
        Choose(P::kAnalogOutputFormat, 16);
      },
      [&] {
        EXPECT_EQ(Stored("PemuLSAnalogOutputType"), 16u);
        EXPECT_EQ(Field(Reg(0, RegRavu2AnalogOutControl), kRegMaskAnalogOutputType, kRegShiftAnalogOutputType), 16u);
        // Unlike the first-generation board, the "Input 2" label here selects input 1.
        Click(P::kInput2Label);
      },
      [&] { EXPECT_EQ(Stored("Pemu2Input"), 1u); },
  });
}

// ---- What each page offers, by board ID

struct RulesCase {
  // The board ID the host starts with; it also names the case and is what PrintTo shows.
  uint32_t id;
  int formats;            // items of the Video Format box
  int last_format;        // the format id of its last item
  int analog_inputs;      // items of the analog lists
  int analog_outputs;
  bool channel2_export;   // Test Pattern "Export " of channel 2
  bool capture_from;      // Capture "Capture From"
  const char* fifth;      // the fifth page, or "" 
  bool output2;           // Video Processing's "Output 2" buttons and export channel 2
};

// gtest finds this PrintTo by argument-dependent lookup, so failures name a case by its board ID
// in hex instead of dumping the struct's bytes.
void PrintTo(const RulesCase& c, std::ostream* os) { *os << "board 0x" << std::hex << c.id; }

class PageRulesTest : public PanelPagesTest, public ::testing::WithParamInterface<RulesCase> {};

// One run per board ID: visibility on Video Settings, list sizes, the enabled export and capture
// controls, the tab count and the Video Processing output buttons.
TEST_P(PageRulesTest, PagesShowWhatTheBoardHas) {
  const RulesCase& c = GetParam();
  StartHost({c.id});
  using V = VideoSettingsPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoSettings); },
      [&] {
        // The controls that PageRules hides for this ID on the Video Settings template; every
        // control in the list must be visible exactly when it is not in that set.
        const std::set<int> hidden = HiddenByPage(V::kTemplate, c.id);
        for (int id : {V::kInput1Label, V::kInput2Label, V::kInputSelect0, V::kInputSelect1, V::kInputSelect2,
                       V::kSecondaryGroup, V::kDownConvertMode, V::kDownConvertModeLabel, V::kSecondaryFormat,
                       V::kSecondaryFormatLabel, V::kAnalogInputFormat, V::kAnalogInputLabel, V::kAnalogOutputFormat,
                       V::kAnalogOutputLabel, V::kInput2FormatName, V::kVideoFormat}) {
          // The control id is streamed into the message so a failure tells which control broke the
          // rule.
          EXPECT_EQ(Visible(id), hidden.count(id) == 0) << id;
        }
        EXPECT_EQ(Count(V::kVideoFormat), c.formats);
        // Compares the format id behind the last item, not its text, so boards with the same count
        // but different lists are told apart.
        EXPECT_EQ(App().VideoSettings().GetFormatList().back().format, c.last_format);
        EXPECT_EQ(Count(V::kAnalogInputFormat), c.analog_inputs);
        EXPECT_EQ(Count(V::kAnalogOutputFormat), c.analog_outputs);
        Tab(2);
      },
      [&] {
        // Channel 2's export is enabled only on boards that have a second channel.
        EXPECT_EQ(Enabled(TestPatternPage::kExport2), c.channel2_export);
        // Every board offers the same eleven test patterns.
        EXPECT_EQ(Count(TestPatternPage::kPattern1), 11);
        Tab(3);
      },
      [&] {
        EXPECT_EQ(Enabled(CapturePage::kCaptureFrom), c.capture_from);
        const auto titles = TabTitles(Sheet());
        const std::string fifth = c.fifth;
        // Five tabs without a fifth page, six with one; the fifth, when there, sits at index 4.
        ASSERT_EQ(titles.size(), fifth.empty() ? 5u : 6u);
        if (!fifth.empty()) {
          EXPECT_EQ(titles[4], fifth);
        }
        // Only a Video Processing fifth page is brought forward, and the next step checks it only
        // in that case.
        if (fifth == "Video Processing") Tab(4);
      },
      [&] {
        // The step list is the same for every case, so this step does nothing on boards whose
        // fifth page is not Video Processing.
        if (std::string(c.fifth) != "Video Processing") return;
        using P = VideoProcessingPage;
        for (int id : {P::kOutput2Background, P::kOutput2Foreground, P::kOutput2KeyMix, P::kExportChannel2}) {
          EXPECT_EQ(Enabled(id), c.output2) << id;
        }
        // Channel 1's export is enabled on every board that has this page, whatever the output 2
        // rule says.
        EXPECT_TRUE(Enabled(P::kExportChannel1));
      },
  });
}

// The seven cases; the two with 2 formats and a last id of 33 offer only the SD pair, and the case
// with an empty fifth page expects five tabs.
INSTANTIATE_TEST_SUITE_P(
    Boards, PageRulesTest,
    ::testing::Values(RulesCase{kBoardPemuHS, 19, 17, 12, 9, true, false, "Video Processing", false},
                      RulesCase{0x10148300, 19, 65, 12, 9, true, true, "Video Processing", true},
                      RulesCase{0x10133700, 2, 33, 12, 9, true, false, "Video Processing", false},
                      RulesCase{kBoardPemu2, 19, 17, 12, 17, true, true, "Output Control", false},
                      RulesCase{kBoardPemu2Single, 19, 17, 12, 17, false, true, "Output Control", false},
                      RulesCase{kBoardPemuLS, 2, 33, 12, 9, true, false, "", false},
                      RulesCase{kBoardPemuLH, 19, 17, 16, 17, true, false, "Video Processing", false}),
    [](const ::testing::TestParamInfo<RulesCase>& info) {
      // The same naming as the generations suite, here from the case's id field.
      char name[16];
      snprintf(name, sizeof(name), "Board%08X", info.param.id);
      return std::string(name);
    });

// ---- The 20 ms polls

TEST_F(PanelPagesTest, InputFormatsAndOutputNamesFollowTheBoardEveryTwentyMilliseconds) {
  // A second-generation board, so Video Settings shows both inputs and the fifth page is Output
  // Control.
  StartHost({kBoardPemu2});
  using V = VideoSettingsPage;
  using O = OutputControlPage;
  // What the status interface itself reports for input 1, input 2 or the reference (0); another
  // value gives an empty name. The page's texts must equal these.
  auto status_name = [](int input) {
    COrx2Status status(0);
    std::string name;
    if (input == 1) status.GetInput1VideoFormatName(name);
    if (input == 2) status.GetInput2VideoFormatName(name);
    if (input == 0) status.GetReferenceVideoFormatName(name);
    return name;
  };
  std::string no_signal;
  RunPanel({
      [&] {
        // Read before any signal is given, so it is the name shown for an input without a signal.
        no_signal = status_name(1);
        Board(0).SetInputSignal(1, kFormat1080i5994, true);
        Board(0).SetReferenceSignal(kFormat1080i5994);
        TrayMenuChoice(kCmdVideoSettings);
      },
      [&] {
        // Lets the loop and the clock run so the page's poll has updated its texts before they are
        // read.
        Pump(60);
        EXPECT_EQ(Text(V::kInput1FormatName), status_name(1));
        EXPECT_NE(Text(V::kInput1FormatName), no_signal);
        EXPECT_EQ(Text(V::kInput1Autotimed), "Autotimed");
        EXPECT_EQ(Text(V::kReferenceFormatName), status_name(0));
        // An input that is not autotimed shows nine spaces, the length of "Autotimed", rather than
        // an empty text.
        EXPECT_EQ(Text(V::kInput2Autotimed), "         ");
        // Input 1 loses its signal and input 2 gets one that is not autotimed.
        Board(0).SetInputSignal(1, kFormatUnknown, true);
        Board(0).SetInputSignal(2, kFormat625_5000, false);
        Pump(60);
        EXPECT_EQ(Text(V::kInput1FormatName), no_signal);
        EXPECT_EQ(Text(V::kInput1Autotimed), "         ");
        EXPECT_EQ(Text(V::kInput2FormatName), status_name(2));
        EXPECT_NE(Text(V::kInput2FormatName), no_signal);
        EXPECT_EQ(Text(V::kInput2Autotimed), "         ");
        // Item 2 + 16 = 18, the last item, format id 17; its secondary id 33 is what Output
        // Control shows below.
        Choose(V::kVideoFormat, 2 + 16);  // 720p 50
      },
      [&] { Tab(4); },
      [&] {
        // The output names come from the store within a tick of the page being shown.
        Pump(30);
        // Each primary output name on the Output Control page is the chosen format 17.
        for (int id : {O::kSdi1PrimaryName, O::kSdi2PrimaryName, O::kAnalogPrimaryName}) {
          EXPECT_EQ(Text(id), FormatName(17)) << id;
        }
        // Each secondary output name is the derived format 33.
        for (int id : {O::kSdi1SecondaryName, O::kSdi2SecondaryName, O::kAnalogSecondaryName}) {
          EXPECT_EQ(Text(id), FormatName(33)) << id;
        }
        // Away from the Video Settings page its poll stands still; back in front it goes on.
        Board(0).SetInputSignal(1, kFormat1080i5994, true);
        Pump(60);
        HWND video_settings = App().VideoSettings().PageWindow();
        char text[64] = {};
        GetDlgItemTextA(video_settings, V::kInput1FormatName, text, sizeof text);
        // The hidden page still names no signal: its poll does not run while it is not in front.
        EXPECT_EQ(std::string(text), no_signal);
        // Bringing Video Settings forward again resumes the poll, which the next step checks.
        Tab(0);
      },
      [&] {
        Pump(60);
        EXPECT_EQ(Text(V::kInput1FormatName), status_name(1));
        EXPECT_EQ(Text(V::kInput1Autotimed), "Autotimed");
      },
  });
}

// ---- Windows Media

TEST_F(PanelPagesTest, WindowsMediaSetsTheDelaysAndFlags) {
  // A first-generation board, starting from the stored defaults of the Windows Media page.
  StartHost({kBoardPemuHS});
  using P = WindowsMediaPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdWindowsMedia); },
      [&] {
        // Position 128 is 128 − 80 = 48 ms, as the text beside the slider says.
        EXPECT_EQ(Position(P::kVideoDelay), 128);  // 48 ms
        EXPECT_EQ(Text(P::kVideoDelayText), "48 ms");
        EXPECT_EQ(Position(P::kAudioDelay), 10);
        EXPECT_TRUE(Checked(P::kDither));
        EXPECT_TRUE(Checked(P::kOutputToPlayer));
        // Force64 is enabled on this board; the existing note ties that to the board's slot.
        EXPECT_TRUE(Enabled(P::kForce64));  // not in a 64-bit slot
        // Reads the first tab's text straight from the tab control; the fields fill mask, state,
        // state mask, text buffer, buffer size, image and lParam, with only the text asked for.
        char tab[32] = {};
        TCITEMA item{TCIF_TEXT, 0, 0, tab, sizeof tab, 0, 0};
        SendMessageA(Item(P::kTabs), TCM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
        EXPECT_STREQ(tab, "Board 0");
        // Position 0 gives 0 − 80 = −80 ms, the lowest delay.
        Slide(P::kVideoDelay, 0);
      },
      [&] {
        EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), static_cast<DWORD>(-80));
        EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), static_cast<uint32_t>(-80));
        EXPECT_EQ(Text(P::kVideoDelayText), "-80 ms");
        // 480 − 80 = 400 ms, read back in the next step from the store and the virtual register.
        Slide(P::kVideoDelay, 480);
        Slide(P::kAudioDelay, 132);
      },
      [&] {
        EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), 400u);
        EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 400u);
        EXPECT_EQ(Stored("AudioRecordPinDelay"), 132u);
        EXPECT_EQ(VReg(0, kRegAudioRecordPinDelay), 132u);
        EXPECT_EQ(Text(P::kAudioDelayText), "132 ms");
        // Restore Defaults brings back 48 ms video and 10 ms audio, and puts the slider back at
        // 128.
        Click(P::kRestoreDefaults);
      },
      [&] {
        EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), 48u);
        EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 48u);
        EXPECT_EQ(Stored("AudioRecordPinDelay"), 10u);
        EXPECT_EQ(VReg(0, kRegAudioRecordPinDelay), 10u);
        EXPECT_EQ(Position(P::kVideoDelay), 128);
        // The three check boxes are clicked in three separate steps; all their effects are read
        // together afterwards.
        Click(P::kDither);
      },
      [&] { Click(P::kStrictTiming); },
      [&] { Click(P::kForce64); },
      [&] {
        // Unchecking dither stores 0 and clears the dither field of the channel 1 control
        // register.
        EXPECT_EQ(Stored("Ch1DitherFor8BitInputs"), 0u);
        EXPECT_EQ(Field(Reg(0, RegCh1Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs), 0u);
        EXPECT_EQ(Stored("StrictTiming"), 1u);
        EXPECT_EQ(VReg(0, kRegStrictTiming), 1u);
        EXPECT_EQ(Stored("Force64"), 1u);
        // Force64 reaches the DMA control register's field as well as the store.
        EXPECT_EQ(Field(Reg(0, RegDMAControl), kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers), 1u);
        EXPECT_FALSE(Checked(P::kDither));
        EXPECT_TRUE(Checked(P::kStrictTiming));
        EXPECT_TRUE(Checked(P::kForce64));
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// Switching the media player's output asks first; cancelling, or a registry that refuses access,
// leaves the preference, the buttons and the player's registry as they were.
TEST_F(PanelPagesTest, TheMediaPlayerSwitchAsksFirstAndKeepsWhatItCouldNotChange) {
  StartHost({kBoardPemu2});
  // The registration program is another process: it finds the same registry through the environment.
  ScopedEnv registry{"RYX_REGISTRY", ryx::registry::DatabasePath().c_str()};
  SeedMediaPlayerMachine();
  std::string data;
  ASSERT_TRUE(PanelDataFolder(data));
  // Writes the runtime file into the panel's data folder so the registration program finds one to
  // register.
  std::ofstream(data + "/" + kStubRuntimeFile) << "runtime";
  // The player's registry state before any switch; later steps compare against it to show what did
  // or did not change.
  const std::string before = MediaPlayerSnapshot();
  using P = WindowsMediaPage;
  constexpr const char* kApplyCaution =
      "This will alter Windows Media Player's behavior.  Windows Media Player will no longer ouput video to its own "
      "window.  This procedure will alter the Registry.  Backing up the Registry before proceeding is advised.  "
      "Changes will not take effect until after a reboot.  If Windows Media Player is running, please exit Windows "
      "Media Player before proceeding.";
  // Takes the boxes shown so far and renders each as "caption: text", so a whole sequence of boxes
  // compares as one vector.
  auto boxes = [] {
    std::vector<std::string> texts;
    for (const auto& box : ryx::user::TakeMessageBoxes()) texts.push_back(box.caption + ": " + box.text);
    return texts;
  };
  RunPanel({
      [&] { TrayMenuChoice(kCmdWindowsMedia); },
      [&] {
        // Already the player's own window: nothing to ask.
        Click(P::kOutputToPlayer);
      },
      [&] {
        // The player already outputs to its own window, so clicking that button shows no box.
        EXPECT_EQ(boxes(), std::vector<std::string>{});
        // Cancel is queued before the click, so the caution box is answered with Cancel.
        ryx::user::QueueMessageBoxAnswer(IDCANCEL);
        Click(P::kOutputToBoard);
      },
      [&] {
        // TakeMessageBoxes is used directly here to also check the box's type.
        const auto shown = ryx::user::TakeMessageBoxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Caution");
        EXPECT_EQ(shown[0].text, kApplyCaution);
        // The low four bits of the type are the button set; the caution offers OK and Cancel.
        EXPECT_EQ(shown[0].type & 0xF, static_cast<UINT>(MB_OKCANCEL));
        // After Cancel the shared preference stays 1 and the buttons go back to the player's own
        // window.
        EXPECT_EQ(Shared("WindowsMediaPlayerPreference"), 1u);
        EXPECT_TRUE(Checked(P::kOutputToPlayer));
        EXPECT_FALSE(Checked(P::kOutputToBoard));
        // A user without administrator rights is told so, and nothing changes.
        ryx::registry::SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses");
        ryx::user::QueueMessageBoxAnswer(IDOK);
        Click(P::kOutputToBoard);
      },
      [&] {
        // The caution, then the access denied error, in that order; the preference and the buttons
        // stay unchanged.
        EXPECT_EQ(boxes(), (std::vector<std::string>{
                               std::string("Caution: ") + kApplyCaution,
                               "ERROR_ACCESS_DENIED: Registry access denied.  Administrator privileges are required.\n"}));
        EXPECT_EQ(Shared("WindowsMediaPlayerPreference"), 1u);
        EXPECT_TRUE(Checked(P::kOutputToPlayer));
        // Access to the key is given back before the next try.
        ryx::registry::SetKeyAccessDenied(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\DeviceClasses", 0);
        // The refused attempt changed nothing in the player's registry.
        EXPECT_EQ(MediaPlayerSnapshot(), before);
        ryx::user::QueueMessageBoxAnswer(IDOK);
        Click(P::kOutputToBoard);
      },
      [&] {
        // With access, OK switches: the preference becomes 0, the board button is checked and the
        // player's registry differs.
        EXPECT_EQ(boxes(), std::vector<std::string>{std::string("Caution: ") + kApplyCaution});
        EXPECT_EQ(Shared("WindowsMediaPlayerPreference"), 0u);
        EXPECT_TRUE(Checked(P::kOutputToBoard));
        EXPECT_FALSE(Checked(P::kOutputToPlayer));
        EXPECT_NE(MediaPlayerSnapshot(), before);
        // The switch also ran the registration program on the runtime file written at the start.
        EXPECT_TRUE(WaitForStubRegistration());
        ryx::user::QueueMessageBoxAnswer(IDOK);
        // Switching back asks again, with a caution of its own.
        Click(P::kOutputToPlayer);
      },
      [&] {
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        // Only the start of the return caution is checked.
        EXPECT_TRUE(shown[0].starts_with("Caution: This will return Windows Media Player to its default behavior."));
        EXPECT_EQ(Shared("WindowsMediaPlayerPreference"), 1u);
        EXPECT_TRUE(Checked(P::kOutputToPlayer));
        // Returning restores the player's registry to the snapshot taken before any switch.
        EXPECT_EQ(MediaPlayerSnapshot(), before);
      },
  });
}

// ---- Test Pattern

TEST_F(PanelPagesTest, TestPatternsAreStoredAndGeneratedOnExport) {
  // Patterns and Y/Cb/Cr masks per channel, stored and put on the board only on "Export ".
  StartHost({kBoardPemu2});
  // The pattern list has eleven items, 0 to 10, so 11 is one past its end.
  StoreDword(BoardKey(1), "TestPatternCh2", 11);  // outside the list
  // Mask 6 is binary 110: Y (bit 0) off, the other two components on, as the next step reads from
  // channel 2's boxes.
  StoreDword(BoardKey(1), "TestpatternSignalMaskCh2", 6);
  WriteBmp(Path("white.bmp"), 480, 270, 0xFFFFFFFF);
  using P = TestPatternPage;
  RunPanel({
      [&] {
        // Lifts channel 1's middle above 200 so the black export shows.
        App().Board().DownloadFileToChannel(Path("white.bmp").c_str(), 1);
        ASSERT_GT(MiddleLevel(0, 1), 200);
        TrayMenuChoice(kCmdTestPatterns);
      },
      [&] {
        // Channel 1 starts from pattern 0 with all three components checked.
        EXPECT_EQ(Selection(P::kPattern1), 0);
        EXPECT_TRUE(Checked(P::kY1) && Checked(P::kCb1) && Checked(P::kCr1));
        // A stored pattern outside the list reads as the default, and stays stored.
        EXPECT_EQ(Selection(P::kPattern2), 0);
        EXPECT_EQ(Stored("TestPatternCh2"), 11u);
        EXPECT_FALSE(Checked(P::kY2));
        EXPECT_TRUE(Checked(P::kCb2) && Checked(P::kCr2));
        // Each item's text is the entry at the same index of the device library's pattern list.
        EXPECT_EQ(ItemText(P::kPattern1, kPatternBlack), COrx2TestPattern().GetTestPatternList()[kPatternBlack]);
        // Nothing is stored before "Export ".
        Choose(P::kPattern1, kPatternBlack);
        // Unchecking Cb and Cr leaves only Y, which is why the mask stored on export is 1.
        Click(P::kCb1);
        Click(P::kCr1);
      },
      [&] {
        // The choice and the boxes alone leave TestPatternCh1 at 0 and the picture white.
        EXPECT_EQ(StoredDword(BoardKey(1), "TestPatternCh1"), 0u);
        EXPECT_GT(MiddleLevel(0, 1), 200);
        Click(P::kExport1);
      },
      [&] {
        // Export stores the pattern and mask 1 and drives channel 1 to black.
        EXPECT_EQ(Stored("TestPatternCh1"), static_cast<DWORD>(kPatternBlack));
        EXPECT_EQ(Stored("TestpatternSignalMaskCh1"), 1u);
        EXPECT_LT(MiddleLevel(0, 1), 8);
        Choose(P::kPattern2, kPatternBlack);
        // Channel 2's export stores its pattern; its mask keeps the 6 read at the start.
        Click(P::kExport2);
      },
      [&] {
        // Channel 2 keeps a mask of its own.
        EXPECT_EQ(Stored("TestPatternCh2"), static_cast<DWORD>(kPatternBlack));
        // Neither channel's mask is changed by the other channel's export.
        EXPECT_EQ(Stored("TestpatternSignalMaskCh2"), 6u);
        EXPECT_EQ(Stored("TestpatternSignalMaskCh1"), 1u);
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// ---- Capture

TEST_F(PanelPagesTest, CaptureNamesItsFileAndGrabsIntoIt) {
  // The Capture page: its routing, the file name that follows the format, the enabled controls,
  // Browse, Auto Increment and an edited name.
  StartHost({kBoardPemu2});
  const std::string folder = Path("captures");
  fs::create_directories(folder);
  // Size 2 is stored before the panel starts, to show that a format without sizes shows 100 %
  // while keeping it.
  StoreDword(kParams, "CaptureSize", 2);
  using P = CapturePage;
  uint32_t routing = 0;
  RunPanel({
      [&] {
        Board(0).SetInputSignal(1, kFormat1080i6000, true);
        // The crosspoint routing before the page is shown, compared when the page comes and goes.
        routing = Reg(0, RegVidProcXptControl);
        TrayMenuChoice(kCmdCapture);
      },
      [&] {
        // In front, the page routes the input for capture.
        EXPECT_NE(Reg(0, RegVidProcXptControl), routing);
        // Item 1 of "Capture To" is BMP, the format of the default file name.
        EXPECT_EQ(Selection(P::kCaptureTo), 1);
        EXPECT_EQ(Text(P::kFileName), "Orx2Capture.bmp");
        EXPECT_FALSE(Enabled(P::kAspectConvert));
        // Item 3 is YUV: the name's extension follows as ".yuv", and size and JPEG quality are
        // greyed.
        Choose(P::kCaptureTo, 3);  // YUV
      },
      [&] {
        EXPECT_EQ(Shared("CaptureTo"), 3u);
        EXPECT_EQ(Text(P::kFileName), "Orx2Capture.yuv");
        EXPECT_FALSE(Enabled(P::kCaptureSize));
        // The greyed size box shows item 0 while the stored 2 stays in the shared parameters.
        EXPECT_EQ(Selection(P::kCaptureSize), 0);
        EXPECT_EQ(Shared("CaptureSize"), 2u);  // shown as 100 %, kept
        EXPECT_FALSE(Enabled(P::kJpegQuality));
        // Item 2 is JPEG: ".jpg" is stored at once with the full path, and quality and size are
        // enabled.
        Choose(P::kCaptureTo, 2);  // JPEG
      },
      [&] {
        EXPECT_TRUE(StoredString(kParams, "CaptureFileName")->ends_with("/Orx2Capture.jpg"));
        EXPECT_TRUE(Enabled(P::kJpegQuality));
        EXPECT_TRUE(Enabled(P::kCaptureSize));
        Choose(P::kJpegQuality, 2);
        // Quality, mode and format are chosen in one step; the next step reads back quality and
        // mode.
        Choose(P::kCaptureMode, 0);
        Choose(P::kCaptureTo, 1);  // BMP
      },
      [&] {
        EXPECT_EQ(Shared("CaptureJPGQuality"), 2u);
        EXPECT_EQ(Shared("CaptureMode"), 0u);
        // A chosen file, then a cancelled choice that greys "Capture".
        ryx::user::QueueFileDialogAnswer(folder + "/still.bmp");
        Click(P::kBrowse);
      },
      [&] {
        // The stored name is the full path; the page splits it into a file name and a folder that
        // ends in "/".
        EXPECT_EQ(*StoredString(kParams, "CaptureFileName"), folder + "/still.bmp");
        EXPECT_EQ(Text(P::kFileName), "still.bmp");
        EXPECT_EQ(Text(P::kDirectory), folder + "/");
        EXPECT_TRUE(Enabled(P::kCapture));
        const auto dialogs = ryx::user::TakeFileDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        // The dialog was opened once, with "bmp" as its default extension, following the BMP
        // format chosen before.
        EXPECT_EQ(dialogs[0].default_ext, "bmp");
        // A cancelled Browse greys Capture but keeps the name shown.
        ryx::user::QueueFileDialogCancel();
        Click(P::kBrowse);
      },
      [&] {
        EXPECT_FALSE(Enabled(P::kCapture));
        EXPECT_EQ(Text(P::kFileName), "still.bmp");
        // Enables Capture again by hand, since the cancel left it greyed and later steps click it.
        EnableWindow(Item(P::kCapture), TRUE);
        Click(P::kAutoIncrement);
      },
      [&] {
        EXPECT_EQ(Shared("CaptureAutoIncrement"), 1u);
        EXPECT_TRUE(Checked(P::kAutoIncrement));
        // The user edits the name before capturing.
        SetWindowTextA(Item(P::kFileName), "grab.bmp");
        Click(P::kCapture);
      },
      [&] {
        // The edited name is captured into the folder shown; the next name carries a time stamp and is
        // stored at once.
        EXPECT_TRUE(fs::exists(folder + "/grab.bmp"));
        const std::string next = Text(P::kFileName);
        EXPECT_EQ(*StoredString(kParams, "CaptureFileName"), folder + "/" + next);
        // 21 characters: "grab_" (5), twelve digits at 5 to 16, so the first non-digit from 5 is
        // at 17, and ".bmp" (4): 5 + 12 + 4 = 21.
        EXPECT_TRUE(next.size() == 21 && next.starts_with("grab_") && next.ends_with(".bmp") &&
                    next.find_first_not_of("0123456789", 5) == 17)
            << next;
        // Leaving for Video Settings must give the board its routing back.
        Tab(0);
      },
      [&] {
        // Leaving the page gives the board its routing back.
        EXPECT_EQ(Reg(0, RegVidProcXptControl), routing);
        // The routing is the one read before the page was first shown.
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// Auto Increment across a restart: each capture gets a file of its own, also the first after the panel
// starts again, and two captures within one second too.
TEST_F(PanelPagesTest, AutoIncrementedCapturesNeverOverwriteAnEarlierOneAcrossARestart) {
  // Two panel runs over the same folder and stored name, with Auto Increment on and JPEG chosen.
  StartHost({kBoardPemu2});
  const std::string folder = Path("captures");
  fs::create_directories(folder);
  StoreDword(kParams, "CaptureTo", 2);  // JPEG
  StoreDword(kParams, "CaptureAutoIncrement", 1);
  std::string path = folder + "/run.jpg";
  // The stored name is a REG_SZ of the path, its size counting the terminating NUL.
  StoreRaw(kParams, "CaptureFileName", REG_SZ, path.c_str(), path.size() + 1);
  using P = CapturePage;
  // The folder's file names, sorted, so runs can be compared by position.
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // One panel run: open Capture, click Capture once per step `captures` times, then check the next
  // name and exit through the tray menu.
  auto open_and_capture = [&](int captures) {
    std::vector<Step> steps = {[&] {
      Board(0).SetInputSignal(1, kFormat1080i6000, true);
      TrayMenuChoice(kCmdCapture);
    }};
    // Each capture is its own step, so one capture is handled before the next is clicked, two
    // captures within the same second included.
    for (int i = 0; i < captures; ++i) steps.push_back([&] { Click(P::kCapture); });
    steps.push_back([&] {
      // The name the next capture takes is the stored one, and no file has it yet.
      EXPECT_EQ(*StoredString(kParams, "CaptureFileName"), folder + "/" + Text(P::kFileName));
      EXPECT_FALSE(fs::exists(folder + "/" + Text(P::kFileName))) << Text(P::kFileName);
      TrayMenuChoice(kCmdExit);
    });
    // The run must return 0, and ClosedByTest() must be false: the run ended through the Exit
    // choice.
    EXPECT_EQ(RunPanel(std::move(steps)), 0);
    EXPECT_FALSE(ClosedByTest());
  };
  // The first run captures twice: "run.jpg" and one time-stamped name.
  open_and_capture(2);
  const std::vector<std::string> before = files();
  ASSERT_EQ(before.size(), 2u);
  // "run.jpg" sorts before "run_…" because '.' precedes '_', so the stamped file is at index 1.
  const std::string second = folder + "/" + before[1];  // "run.jpg" sorts first
  // Its write time is kept so the restart can be shown not to rewrite it.
  const auto second_written = fs::last_write_time(second);
  // After a restart one more capture must add a third file and leave the earlier stamped one
  // untouched.
  open_and_capture(1);
  const std::vector<std::string> after = files();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(fs::last_write_time(second), second_written);
  for (const std::string& name : after) {
    // A stamped name is "run_" (4), twelve digits and ".jpg" (4): 20 characters. Every file must
    // have content.
    EXPECT_TRUE(name == "run.jpg" || (name.size() == 20 && name.starts_with("run_") && name.ends_with(".jpg"))) << name;
    EXPECT_GT(fs::file_size(folder + "/" + name), 0u) << name;
  }
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

// With "Auto Increment" on no capture replaces a file: not the one its name was given with it off, not another
// program's file under the name the user types, not one that has the stored name when the panel starts. The
// page shows the name the next capture takes, which no file has.
TEST_F(PanelPagesTest, AutoIncrementNeverReplacesAFileThatHasTheName) {
  // Auto Increment in three cases: a file written with it off, a typed name of another program's
  // file, and a stored name that a file already has at start.
  StartHost({kBoardPemu2});
  const std::string folder = Path("captures");
  fs::create_directories(folder);
  // A file the panel did not write, whose content must survive the whole test.
  const std::string theirs = folder + "/Orx2Capture.jpg";
  std::ofstream(theirs) << "another program's picture";
  StoreDword(kParams, "CaptureTo", 2);  // JPEG
  std::string path = folder + "/shot.jpg";
  StoreRaw(kParams, "CaptureFileName", REG_SZ, path.c_str(), path.size() + 1);
  using P = CapturePage;
  // Whether `name` is `base` + "_" + twelve digits + ".jpg": base.size() + 17 characters, the
  // first non-digit after the underscore at base.size() + 13; for "shot" that is 21 and 17.
  auto stamped = [](const std::string& name, const std::string& base) {
    return name.size() == base.size() + 17 && name.starts_with(base + "_") && name.ends_with(".jpg") &&
           name.find_first_not_of("0123456789", base.size() + 1) == base.size() + 13;
  };
  // A file's whole content, for comparing bytes before and after.
  auto content = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The inode and write time of the first "shot.jpg", to show later that it was never replaced or
  // rewritten.
  struct stat first {};
  std::string first_bytes;
  RunPanel({
      [&] {
        Board(0).SetInputSignal(1, kFormat1080i6000, true);
        TrayMenuChoice(kCmdCapture);
      },
      [&] {
        // With Auto Increment off the stored name is shown unchanged and the capture writes to it.
        EXPECT_EQ(Text(P::kFileName), "shot.jpg");
        Click(P::kCapture);
      },
      [&] {
        // Off: the name stays, for the next capture to write again.
        ASSERT_EQ(stat((folder + "/shot.jpg").c_str(), &first), 0);
        first_bytes = content(folder + "/shot.jpg");
        EXPECT_EQ(Text(P::kFileName), "shot.jpg");
        // Auto Increment is turned on only after "shot.jpg" exists.
        Click(P::kAutoIncrement);
      },
      [&] {
        // On: "shot.jpg" has a file, so the page shows, and stores, the free name the capture will take.
        const std::string shown = Text(P::kFileName);
        // Turning it on renames at once: the page shows a stamped free name and stores it with its
        // folder.
        EXPECT_TRUE(stamped(shown, "shot")) << shown;
        EXPECT_EQ(*StoredString(kParams, "CaptureFileName"), folder + "/" + shown);
        Click(P::kCapture);
      },
      [&] {
        // The user types the name of another program's file.
        SetWindowTextA(Item(P::kFileName), "Orx2Capture.jpg");
        Click(P::kCapture);
      },
      [&] {
        const std::string next = Text(P::kFileName);
        // The next name is a stamped "Orx2Capture" one with no file.
        EXPECT_TRUE(stamped(next, "Orx2Capture")) << next;
        EXPECT_FALSE(fs::exists(folder + "/" + next));
        TrayMenuChoice(kCmdExit);
      },
  });
  struct stat now {};
  ASSERT_EQ(stat((folder + "/shot.jpg").c_str(), &now), 0);
  // Same inode, write time and bytes: "shot.jpg" was neither replaced by a new file nor written
  // again.
  EXPECT_EQ(now.st_ino, first.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(content(folder + "/shot.jpg"), first_bytes);
  EXPECT_EQ(content(theirs), "another program's picture");
  auto made = files();
  // Four files: the other program's, a stamped "Orx2Capture", "shot.jpg" and a stamped "shot"; '.'
  // sorting before '_' and 'O' before 's' gives this order.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0], "Orx2Capture.jpg");
  EXPECT_TRUE(stamped(made[1], "Orx2Capture")) << made[1];
  EXPECT_EQ(made[2], "shot.jpg");
  EXPECT_TRUE(stamped(made[3], "shot")) << made[3];

  // A start whose stored name another program's file has: the page shows a free name, and the capture takes it.
  StoreRaw(kParams, "CaptureFileName", REG_SZ, theirs.c_str(), theirs.size() + 1);
  RunPanel({
      [&] { TrayMenuChoice(kCmdCapture); },
      [&] {
        // At start the page offers a stamped free name instead of the existing one.
        const std::string shown = Text(P::kFileName);
        EXPECT_TRUE(stamped(shown, "Orx2Capture")) << shown;
        EXPECT_FALSE(fs::exists(folder + "/" + shown));
        Click(P::kCapture);
      },
      [&] { TrayMenuChoice(kCmdExit); },
  });
  EXPECT_EQ(content(theirs), "another program's picture");
  // One more file, five in all, each with content, and the other program's file unchanged.
  EXPECT_EQ(files().size(), 5u);
  for (const std::string& name : files()) EXPECT_GT(fs::file_size(folder + "/" + name), 0u) << name;
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

// A raw capture of both inputs writes a key companion beside the frame: with "Auto Increment" a name whose
// companion another program's file has is passed over too, and both files are new.
TEST_F(PanelPagesTest, AutoIncrementNeverReplacesTheKeyCompanionOfARawCapture) {
  // A raw YUV capture from both inputs, which writes a key file beside the frame.
  StartHost({kBoardPemu2});
  const std::string folder = Path("captures");
  fs::create_directories(folder);
  // The key file of "key.yuv" already exists and is another program's.
  const std::string theirs = folder + "/key.Key.yuv";
  std::ofstream(theirs) << "another program's key";
  StoreDword(kParams, "CaptureTo", 3);    // YUV
  // 2 captures input 1 with input 2 as key, so both inputs get a signal below.
  StoreDword(kParams, "CaptureFrom", 2);  // input 1 and, as key, input 2
  StoreDword(kParams, "CaptureAutoIncrement", 1);
  const std::string path = folder + "/key.yuv";
  StoreRaw(kParams, "CaptureFileName", REG_SZ, path.c_str(), path.size() + 1);
  using P = CapturePage;
  std::string shown;
  RunPanel({
      [&] {
        Board(0).SetInputSignal(1, kFormat1080i6000, true);
        Board(0).SetInputSignal(2, kFormat1080i6000, true);
        TrayMenuChoice(kCmdCapture);
      },
      [&] {
        // "key.yuv" has no file, but its companion has: the page shows a name free for both.
        shown = Text(P::kFileName);
        // The name offered is stamped though "key.yuv" itself has no file, because its companion
        // has one.
        EXPECT_TRUE(shown.starts_with("key_") && shown.ends_with(".yuv")) << shown;
        Click(P::kCapture);
      },
      [&] { TrayMenuChoice(kCmdExit); },
  });
  std::ifstream in(theirs);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another program's key");
  // Drops ".yuv" (4 characters) to get the path that both the frame and its ".Key.yuv" share.
  const std::string base = folder + "/" + shown.substr(0, shown.size() - 4);
  EXPECT_GT(fs::file_size(base + ".yuv"), 0u);
  // Frame and key have the same size.
  EXPECT_EQ(fs::file_size(base + ".Key.yuv"), fs::file_size(base + ".yuv"));
  // The stored name was passed over entirely: no "key.yuv" was written.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

// ---- Video Processing

TEST_F(PanelPagesTest, VideoProcessingDrivesTheProcessor) {
  // A first-generation board: the processor's enable, modes, sources and sliders, stored and put
  // on the board.
  StartHost({kBoardPemuHS});
  // A stored foreground crosspoint of 3, shown at once as item 3.
  StoreDword(BoardKey(1), "ForegroundVideoCrosspoint", 3);
  using P = VideoProcessingPage;
  uint32_t crosspoints = 0;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoProcessing); },
      [&] {
        // Off: greyed, only "Enable" and the output buttons are for the user, and what is shown is what
        // is stored (the defaults of a new board), which "Enable" puts on the board.
        EXPECT_FALSE(Checked(P::kEnable));
        EXPECT_TRUE(Checked(P::kModeMix));
        EXPECT_TRUE(Checked(P::kHorizontalWipe));
        EXPECT_EQ(Selection(P::kForegroundVideo), 3);
        EXPECT_EQ(Selection(P::kBackgroundVideo), 0);
        EXPECT_EQ(ItemText(P::kBackgroundVideo, Selection(P::kBackgroundVideo)), "Channel 1 Video");
        EXPECT_EQ(Selection(P::kForegroundKey), 0);
        // Slider 1 at 512 is mix coefficient 0; the steps below show 0 is coefficient 0x10000.
        EXPECT_EQ(Position(P::kSlider1), 512);  // mix coefficient 0
        for (int id : {P::kModeMix, P::kModeSplit, P::kHorizontalSlit, P::kForegroundVideo, P::kSlider1, P::kSlider2}) {
          EXPECT_FALSE(Enabled(id)) << id;
        }
        // Six background sources and five foreground keys.
        EXPECT_EQ(Count(P::kBackgroundVideo), 6);
        EXPECT_EQ(Count(P::kForegroundKey), 5);
        // Enable writes what is shown, the stored defaults, to the board.
        Click(P::kEnable);
      },
      [&] {
        EXPECT_EQ(Stored("VideoProcessing Enable"), 1u);
        EXPECT_TRUE(Checked(P::kEnable));
        EXPECT_EQ(Selection(P::kBackgroundVideo), 0);
        EXPECT_EQ(Stored("BackgroundVideoCrosspoint"), 0u);
        // Bits 4 to 7 of the crosspoint register hold the background source, here item 0.
        EXPECT_EQ(Field(Reg(0, RegVidProcXptControl), 0xF0, 4), 0u);
        EXPECT_EQ(Selection(P::kForegroundVideo), 3);
        EXPECT_TRUE(Enabled(P::kSlider1));
        EXPECT_FALSE(Enabled(P::kSlider2));
        EXPECT_EQ(Caption(1), "FGV|Mix Coefficient|BGV");
        // Moving to 512 stores coefficient 0.
        Slide(P::kSlider1, 512);
      },
      [&] {
        EXPECT_EQ(Stored("MixCoefficient"), 0u);
        EXPECT_EQ(Reg(0, RegMixerCoefficient), 0u);
        // The other end, 0, stores 0x10000 in both the store and the mixer register.
        Slide(P::kSlider1, 0);
      },
      [&] {
        EXPECT_EQ(Stored("MixCoefficient"), 0x10000u);
        EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x10000u);
        Choose(P::kBackgroundVideo, 2);
      },
      [&] {
        // Each choice re-applies the crosspoints.
        EXPECT_EQ(Stored("BackgroundVideoCrosspoint"), 2u);
        // Taken after the background choice, so the key choice must change the register again.
        crosspoints = Reg(0, RegVidProcXptControl);
        Choose(P::kForegroundKey, 4);
      },
      [&] {
        EXPECT_EQ(Stored("ForegroundKeyCrosspoint"), 4u);
        EXPECT_NE(Reg(0, RegVidProcXptControl), crosspoints);
        // Split mode enables slider 2, widens slider 1's range to 2048 and shows stored values
        // divided by 32: 0x8000 >> 5 = 1024.
        Click(P::kModeSplit);
      },
      [&] {
        EXPECT_EQ(Stored("VidProcMode"), 1u);
        EXPECT_EQ(Reg(0, RegVidProcControl) & kRegMaskVidProcMode, kVidProcModeSplit);
        EXPECT_TRUE(Enabled(P::kSlider2));
        EXPECT_EQ(SendMessageA(Item(P::kSlider1), TBM_GETRANGEMAX, 0, 0), 2048);
        EXPECT_EQ(Position(P::kSlider1), 0x8000 >> 5);
        EXPECT_EQ(Caption(2), "Min|Wipe Softness|Max");
        // The horizontal slit stores split mode 2; slider 1 shows the slit start 21845 >> 5 = 682.
        Click(P::kHorizontalSlit);
      },
      [&] {
        EXPECT_EQ(Stored("SplitMode"), 2u);
        EXPECT_EQ(Position(P::kSlider1), 21845 >> 5);
        EXPECT_EQ(Caption(1), "Left|Slit Start|Right");
        // Position 100 of slider 2 gives width 100 × 32 = 3200.
        Slide(P::kSlider2, 100);
      },
      [&] {
        // Both sliders are stored, whichever moved.
        EXPECT_EQ(Stored("SlitWidth"), 3200u);
        // The unmoved slider is stored too, as 682 × 32 = 21824, so its low five bits of 21845 are
        // lost.
        EXPECT_EQ(Stored("SlitStart"), static_cast<DWORD>((21845 >> 5) * 32));
        // Key mode greys both sliders and blanks their captions, "||" being three empty words
        // joined.
        Click(P::kModeKey);
      },
      [&] {
        EXPECT_FALSE(Enabled(P::kSlider1));
        EXPECT_FALSE(Enabled(P::kSlider2));
        EXPECT_EQ(Caption(1), "||");
        // Turning the processor off keeps the stored mode and sources, shown greyed.
        Click(P::kEnable);
      },
      [&] {
        EXPECT_EQ(Stored("VideoProcessing Enable"), 0u);
        // Off, the stored mode and sources are still shown, greyed.
        EXPECT_EQ(Stored("VidProcMode"), 2u);
        EXPECT_TRUE(Checked(P::kModeKey));
        EXPECT_FALSE(Checked(P::kModeMix));
        EXPECT_FALSE(Enabled(P::kModeKey));
        EXPECT_EQ(Selection(P::kBackgroundVideo), 2);
        EXPECT_EQ(Selection(P::kForegroundKey), 4);
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// Channel 2 of the export group, on a first-generation board with two channels.
TEST_F(PanelPagesTest, VideoProcessingExportsToTheChosenChannel) {
  // A board ID whose rules case enables the Video Processing output 2 controls and channel 2
  // export.
  StartHost({0x10148300});
  WriteBmp(Path("white.bmp"), 480, 270, 0xFFFFFFFF);
  // Black on every pixel, for a second export that must darken channel 2.
  WriteBmp(Path("black.bmp"), 480, 270, 0xFF000000);
  using P = VideoProcessingPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoProcessing); },
      [&] {
        EXPECT_TRUE(Checked(P::kExportChannel1));
        EXPECT_TRUE(Enabled(P::kExportChannel2));
        // The export buttons are exclusive: choosing channel 2 unchecks channel 1.
        Click(P::kExportChannel2);
      },
      [&] {
        EXPECT_TRUE(Checked(P::kExportChannel2));
        EXPECT_FALSE(Checked(P::kExportChannel1));
        // A file dropped on the page is exported to the chosen channel.
        ASSERT_TRUE(ryx::user::DropFiles(Page(), {Path("white.bmp")}, {20, 20}));
      },
      [&] {
        // Channel 2 got the white picture and channel 1 did not.
        EXPECT_GT(MiddleLevel(0, 2), 200);
        EXPECT_LT(MiddleLevel(0, 1), 200);
        // Queued before the click so the Export File dialog returns the black picture.
        ryx::user::QueueFileDialogAnswer(Path("black.bmp"));
        Click(P::kExportFile);
      },
      [&] {
        EXPECT_LT(MiddleLevel(0, 2), 8);
        // Output 2 is the board's own even while the processor is off.
        Click(P::kOutput2KeyMix);
      },
      [&] {
        // Key/mix for output 2 stores 2 and sets that field of the processing control register
        // with the processor off.
        EXPECT_EQ(Stored("Ch2OutputMode"), 2u);
        EXPECT_EQ(Field(Reg(0, RegVidProcControl), kRegMaskCh2OutputMode, kRegShiftCh2OutputMode), 2u);
        EXPECT_TRUE(Checked(P::kOutput2KeyMix));
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

// ---- Output Control

TEST_F(PanelPagesTest, OutputControlRoutesTheOutputs) {
  // A second-generation board: SDI 1, SDI 2 and analog output selects, the analog format and the
  // black level.
  StartHost({kBoardPemu2});
  using P = OutputControlPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdOutputControl); },
      [&] {
        // SDI 1 starts on its primary button; the analog box has five formats with item 1
        // selected.
        EXPECT_TRUE(Checked(P::kSdi1Primary));
        EXPECT_EQ(Count(P::kAnalogFormat), 5);
        EXPECT_EQ(Selection(P::kAnalogFormat), 1);
        EXPECT_EQ(ItemText(P::kBlackLevel, 1), "0 IRE");
        // Two clicks in one step; each output's buttons are separate groups.
        Click(P::kSdi2Secondary);
        Click(P::kSdi1DualLink);
      },
      [&] {
        // Dual link stores 2 for SDI 1 and its primary and secondary buttons are unchecked.
        EXPECT_EQ(Stored("Pemu2SDIOutput1VideoSelect"), 2u);
        EXPECT_EQ(VReg(0, kRegSDIOutput1VideoSelect), 2u);
        EXPECT_TRUE(Checked(P::kSdi1DualLink));
        EXPECT_FALSE(Checked(P::kSdi1Primary));
        EXPECT_FALSE(Checked(P::kSdi1Secondary));
        // SDI output 2's buttons are its own.
        EXPECT_TRUE(Checked(P::kSdi2Secondary));
        // Secondary stores 1 for SDI 2.
        EXPECT_EQ(Stored("Pemu2SDIOutput2VideoSelect"), 1u);
        EXPECT_EQ(VReg(0, kRegSDIOutput2VideoSelect), 1u);
        Click(P::kAnalogSecondary);
        // The analog format index 3 and black level index 1 are stored as is, in the store and the
        // virtual registers.
        Choose(P::kAnalogFormat, 3);
        Choose(P::kBlackLevel, 1);
      },
      [&] {
        EXPECT_EQ(Stored("Pemu2AnalogOutputVideoSelect"), 1u);
        EXPECT_EQ(VReg(0, kRegAnalogOutputVideoSelect), 1u);
        EXPECT_EQ(Stored("Pemu2AnalogOutputType"), 3u);
        EXPECT_EQ(VReg(0, kRegAnalogOutputType), 3u);
        EXPECT_EQ(Stored("Pemu2AnalogBlackLevel"), 1u);
        EXPECT_EQ(VReg(0, kRegAnalogBlackLevel), 1u);
        // A stored value without a button leaves the buttons as they are.
        StoreDword(BoardKey(1), "Pemu2SDIOutput2VideoSelect", 2);
        App().OutputControl().UpdateControls();
        EXPECT_TRUE(Checked(P::kSdi2Secondary));
        EXPECT_FALSE(Checked(P::kSdi2Primary));
      },
  });
}

// ---- About

TEST_F(PanelPagesTest, AboutShowsTheBoardAndItsDesign) {
  // A second-generation board and a design file built for it, to drop on the page.
  StartHost({kBoardPemu2});
  WriteBitfile(Path("design.bit"), kBoardPemu2);
  using P = AboutPage;
  RunPanel({
      [&] {
        // What the driver holds about the loaded design.
        COrx2Status status(0);
        BitFileInfo info;
        BitFileInfo::SetText(info.design_name, "earlier.ncd");
        BitFileInfo::SetText(info.date, "2001/02/03");
        BitFileInfo::SetText(info.time, "04:05:06");
        ASSERT_TRUE(status.DriverSetBitFileInformation(info));
        TrayMenuChoice(kCmdAbout);
      },
      [&] {
        // The title line and the versions are compared with what the status interface formats
        // itself.
        EXPECT_EQ(Text(P::kTitleLine), "Pemu HD Control Panel 5.2");
        COrx2Status status(0);
        std::string text;
        status.FormatBoardTypeAndRevision(text);
        EXPECT_EQ(Text(P::kHardwareVersion), text);
        status.FormatBoardIdHex(text);
        EXPECT_EQ(Text(P::kBoardId), text);
        status.FormatDriverVersion(text);
        EXPECT_EQ(Text(P::kDriverVersion), text);
        status.FormatPCIFPGAVersion(text);
        EXPECT_EQ(Text(P::kPciFpgaVersion), text);
        // This board has a serial number; the main FPGA line is empty.
        EXPECT_EQ(Text(P::kSerialNumber), "RYX00001");
        EXPECT_EQ(Text(P::kMainFpgaVersion), "");
        // The design is named "earlier.ncd" in the driver and shown as "earlier.bit", followed by
        // date and time.
        EXPECT_EQ(Text(P::kBitfile), "earlier.bit 2001/02/03 04:05:06");
        // Dropping a design file onto the page loads it, and the bitfile line then names it.
        ASSERT_TRUE(ryx::user::DropFiles(Page(), {Path("design.bit")}, {20, 20}));
      },
      [&] {
        // The dropped design is what the page names now.
        EXPECT_TRUE(Text(P::kBitfile).starts_with("pemu2_top.bit ")) << Text(P::kBitfile);
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

TEST_F(PanelPagesTest, AboutOnABoardWithoutASerialNumber) {
  // A board ID with no serial number: the page says "Not available".
  StartHost({0x10133700});
  RunPanel({
      [&] { TrayMenuChoice(kCmdAbout); },
      [&] { EXPECT_EQ(Text(AboutPage::kSerialNumber), "Not available"); },
  });
}

// DesignLine replaces only the first ".ncd" with ".bit", and leaves a name without one as it is,
// each followed by date and time.
TEST(AboutDesignLineTest, TheFirstNcdBecomesBit) {
  BitFileInfo info;
  BitFileInfo::SetText(info.date, "2005/03/01");
  BitFileInfo::SetText(info.time, "12:30:00");
  BitFileInfo::SetText(info.design_name, "top.ncd.ncd");
  EXPECT_EQ(AboutPage::DesignLine(info), "top.bit.ncd 2005/03/01 12:30:00");
  BitFileInfo::SetText(info.design_name, "no_suffix");
  EXPECT_EQ(AboutPage::DesignLine(info), "no_suffix 2005/03/01 12:30:00");
}

TEST_F(PanelPagesTest, AboutWithoutABoardSaysSo) {
  // A host with no board: the hardware line says so, and the board ID and bitfile lines stay
  // empty.
  StartHost({});
  RunPanel({
      [&] { TrayMenuChoice(kCmdAbout); },
      [&] {
        EXPECT_EQ(Text(AboutPage::kTitleLine), "Pemu HD Control Panel 5.2");
        // The text is compared exactly as the page shows it.
        EXPECT_EQ(Text(AboutPage::kHardwareVersion), "Not Board Installed");
        EXPECT_EQ(Text(AboutPage::kBoardId), "");
        EXPECT_EQ(Text(AboutPage::kBitfile), "");
      },
  });
}

}  // namespace
}  // namespace panel_test
