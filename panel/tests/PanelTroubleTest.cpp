// The panel when things go wrong around it: a board host that goes away and comes back, a board key the user
// may only read, hand-edited values outside what a setting can be, a registry file that cannot be opened;
// and what the board and the pages show after a start.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "PanelPagesSupport.h"
#include "devlib/COrx2Card.h"
#include "panel/BoardNumberClaim.h"
#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"
#include "panel/CommandInterface.h"
#include "panel/PanelResources.h"
#include "ryx/registry_store.h"

namespace panel_test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStandardField = kRegMaskVideoStandard;

class PanelTroubleTest : public PanelPagesTest {
 protected:
  static std::string Tip() {
    for (const auto& icon : ryx::user::TrayIcons()) {
      if (icon.hwnd == MainWindow()) return icon.tip;
    }
    return "<no icon>";
  }
  static std::string Title(HWND window) {
    char text[96] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
  }
  uint32_t Reference() { return Field(Reg(0, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource); }
  uint32_t Standard() { return Field(Reg(0, RegGlobalControl), kRegMaskVideoStandard, kRegShiftVideoStandard); }
  static std::string Boxes() {
    std::string text;
    for (const auto& box : ryx::user::TakeMessageBoxes()) text += box.caption + ": " + box.text + "\n";
    return text;
  }
  static size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
};

TEST_F(PanelTroubleTest, ABoardHostThatGoesAwayIsShownAndItsBoardGetsTheStoredSettingsWhenItIsBack) {
  StartHost({kBoardPemuHS});
  StoreDword(BoardKey(1), "VideoFormat", 33);
  StoreDword(BoardKey(1), "ReferenceSource", 2);
  using P = VideoSettingsPage;
  RunPanel({
      [&] {
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n1 board found");
        EXPECT_EQ(Reference(), 2u);
        // The board host goes: this process finds nothing at its socket any more.
        ryx::user::SetBoardHostSocket(Path("gone.sock"));
        Pump(2500);
      },
      [&] {
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 1 not reachable");
        const std::string boxes = Boxes();
        EXPECT_EQ(Lines(boxes), 1u) << boxes;
        EXPECT_NE(boxes.find("Board 1 (board 0 to ryx-demo"), std::string::npos) << boxes;
        TrayMenuChoice(kCmdVideoSettings);
      },
      [&] {
        // Meanwhile nothing is stored: the choice goes back, and a command is answered 0.
        EXPECT_EQ(Selection(P::kVideoFormat), 1);  // 625, after the two SD formats' first
        Choose(P::kVideoFormat, 0);
      },
      [&] {
        EXPECT_EQ(Stored("VideoFormat"), 33u);
        EXPECT_EQ(Selection(P::kVideoFormat), 1);
        EXPECT_EQ(SendCommand(MainWindow(), kCommandReferenceSource, 0, 1), FALSE);
        EXPECT_EQ(Stored("ReferenceSource"), 2u);
        Pump(2500);
        EXPECT_EQ(Boxes(), "");  // told once
        // The host comes back with a board that starts from its own state.
        Board(0).Write(RegGlobalControl, Reg(0, RegGlobalControl) & ~(kRegMaskReferenceSource | kStandardField));
        ryx::user::SetBoardHostSocket(host_->host().SocketPath());
        Pump(2500);
      },
      [&] {
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n1 board found");
        EXPECT_EQ(Reference(), 2u);
        EXPECT_EQ(Standard(), kStandard625);
        Choose(P::kVideoFormat, 0);
      },
      [&] {
        EXPECT_EQ(Stored("VideoFormat"), 32u);
        EXPECT_EQ(Standard(), kStandard525);
        EXPECT_EQ(SendCommand(MainWindow(), kCommandReferenceSource, 0, 1), TRUE);
        EXPECT_EQ(Reference(), 1u);
        EXPECT_EQ(Boxes(), "");
      },
  });
}

TEST_F(PanelTroubleTest, APanelStartedBeforeItsBoardHostTakesItsBoardWhenTheHostComes) {
  StartHost({kBoardPemuHS});
  StoreDword(BoardKey(1), "ReferenceSource", 3);
  ryx::user::SetBoardHostSocket(Path("gone.sock"));
  RunPanel({
      [&] {
        // Its board cannot be reached: said as a panel whose host went away says it.
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 1 not reachable");
        EXPECT_FALSE(App().Board().IsOpen());
        ryx::user::SetBoardHostSocket(host_->host().SocketPath());
        Pump(2500);
      },
      [&] {
        EXPECT_TRUE(App().Board().IsOpen());
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n1 board found");
        EXPECT_EQ(Reference(), 3u);
        EXPECT_EQ(Boxes(), "");
      },
  });
}

// With the board host down, a panel started while another runs takes the next number and waits for its
// board as the first one does.
TEST_F(PanelTroubleTest, ASecondPanelStartedWhileTheHostIsDownTakesItsBoardWhenTheHostComes) {
  StartHost({kBoardPemuHS, kBoardPemuHS});
  StoreDword(BoardKey(2), "ReferenceSource", 3);
  BoardNumberClaim first;  // the panel that runs already
  ASSERT_TRUE(first.Claim(1));
  ryx::user::SetBoardHostSocket(Path("gone.sock"));
  bool came = false;
  EXPECT_EQ(RunPanel({
                [&] {
                  EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 2"), MainWindow());
                  EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 2 not reachable");
                  EXPECT_FALSE(App().Board().IsOpen());
                  ryx::user::SetBoardHostSocket(host_->host().SocketPath());
                  Pump(2500);
                },
                [&] {
                  came = true;
                  EXPECT_TRUE(App().Board().IsOpen());
                  EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 2 of 2");
                  EXPECT_EQ(Field(Reg(1, RegGlobalControl), kRegMaskReferenceSource, kRegShiftReferenceSource), 3u);
                  EXPECT_EQ(Boxes(), "");
                },
            }),
            0);
  EXPECT_TRUE(came) << "the panel did not start";
}

// The panel names its board one way, counted from 1 as its title does, in every text, also while the board
// host is away; the box adds the number the other programs take.
TEST_F(PanelTroubleTest, EveryTextOfAPanelNamesItsBoardOneWay) {
  StartHost({kBoardPemuHS, kBoardPemuHS, kBoardPemuHS});
  BoardNumberClaim one, two;
  ASSERT_TRUE(one.Claim(1));
  ASSERT_TRUE(two.Claim(2));
  const char* const kSheet3 = "Pemu HD Control Panel Property Sheet 3";
  bool came = false;
  RunPanel({
      [&] {
        EXPECT_EQ(Title(MainWindow()), "Pemu HD Control Panel 3");
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 3 of 3");
        ryx::user::SetBoardHostSocket(Path("gone.sock"));
        Pump(2500);
      },
      [&] {
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 3 not reachable");
        const auto boxes = ryx::user::TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Pemu HD Control Panel 3");
        EXPECT_EQ(boxes[0].text.rfind("Board 3 (board 2 to ryx-demo, ryx-capture --board and the other programs, "
                                      "which count from 0) is not reachable",
                                      0),
                  0u)
            << boxes[0].text;
        TrayMenuChoice(kCmdWindowsMedia);
      },
      [&] {
        // The sheet and its pages are this board's while the host is away too.
        HWND sheet = Sheet(kSheet3);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(App().WindowsMedia().GetBoardNumber(), 2);
        ryx::user::ClickWindow(GetDlgItem(sheet, IDCANCEL));
        ryx::user::SetBoardHostSocket(host_->host().SocketPath());
        Pump(2500);
      },
      [&] {
        came = true;
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n board 3 of 3");
        EXPECT_EQ(Boxes(), "");
      },
  });
  EXPECT_TRUE(came);
}

TEST_F(PanelTroubleTest, AKeyTheUserMayOnlyReadKeepsTheBoardAtWhatTheRegistryHolds) {
  StartHost({kBoardPemuHS});
  StoreDword(BoardKey(1), "VideoFormat", 33);
  StoreDword(BoardKey(1), "ReferenceSource", 2);
  StoreDword(BoardKey(1), "VideoProcessing Enable", 1);
  StoreDword(BoardKey(1), "VidProcMode", 0);
  StoreDword(BoardKey(1), "MixCoefficient", 0x8000);
  ASSERT_EQ(ryx::registry::SetKeyAccessDenied(HKEY_CURRENT_USER, BoardKey(1).c_str(), KEY_SET_VALUE | KEY_CREATE_SUB_KEY),
            ERROR_SUCCESS);
  using P = VideoProcessingPage;
  RunPanel({
      [&] {
        // The start put what the registry holds on the board, not the defaults.
        EXPECT_EQ(Standard(), kStandard625);
        EXPECT_EQ(Reference(), 2u);
        EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x8000u);
        TrayMenuChoice(kCmdVideoProcessing);
      },
      [&] {
        EXPECT_TRUE(Checked(P::kEnable));
        EXPECT_EQ(Position(P::kSlider1), 256);
        Click(P::kEnable);
      },
      [&] {
        // Not stored, so not put on the board: processing stays on, and so does the box.
        EXPECT_TRUE(Checked(P::kEnable));
        EXPECT_EQ(Stored("VideoProcessing Enable"), 1u);
        EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x8000u);
        Slide(P::kSlider1, 100);
      },
      [&] {
        EXPECT_EQ(Reg(0, RegMixerCoefficient), 0x8000u);
        EXPECT_EQ(Stored("MixCoefficient"), 0x8000u);
        EXPECT_EQ(Position(P::kSlider1), 256);
        const std::string boxes = Boxes();
        EXPECT_EQ(Lines(boxes), 1u) << boxes;
        EXPECT_NE(boxes.find("Software\\Ryx\\PemuHD\\Board1 may only be read"), std::string::npos) << boxes;
      },
  });
}

// Where the words of a slider caption are drawn, as fractions of the slider's width: the leftmost ink, the
// rightmost ink, and whether there is ink at the middle.
struct Ink {
  double left = 1;
  double right = 0;
  bool middle = false;
};

Ink CaptionInk(const QImage& image, HWND page, int slider, int caption) {
  auto rect = [&](int id) {
    RECT r;
    GetWindowRect(GetDlgItem(page, id), &r);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  const RECT bar = rect(slider);
  const RECT words = rect(caption);
  RECT client;
  GetClientRect(page, &client);
  const double scale = static_cast<double>(image.width()) / client.right;
  const int x0 = static_cast<int>(bar.left * scale), x1 = static_cast<int>(bar.right * scale);
  const int y0 = static_cast<int>(words.top * scale), y1 = static_cast<int>(words.bottom * scale);
  // The background is the colour most of the strip has.
  std::map<QRgb, int> counts;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) ++counts[image.pixel(x, y)];
  }
  const QColor paper(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                       return a.second < b.second;
                     })->first);
  Ink ink;
  for (int x = x0; x < x1; ++x) {
    bool dark = false;
    for (int y = y0; y < y1 && !dark; ++y) {
      const QColor c(image.pixel(x, y));
      dark = std::abs(c.red() - paper.red()) + std::abs(c.green() - paper.green()) + std::abs(c.blue() - paper.blue()) > 150;
    }
    if (!dark) continue;
    const double at = static_cast<double>(x - x0) / (x1 - x0);
    ink.left = std::min(ink.left, at);
    ink.right = std::max(ink.right, at);
    if (at > 0.45 && at < 0.55) ink.middle = true;
  }
  return ink;
}

TEST_F(PanelTroubleTest, SliderCaptionsStandAtTheEndsAndTheMiddleOfTheirSlider) {
  StartHost({kBoardPemuHS});
  StoreDword(BoardKey(1), "VideoProcessing Enable", 1);
  StoreDword(BoardKey(1), "VidProcMode", 1);
  using P = VideoProcessingPage;
  RunPanel({
      [&] { TrayMenuChoice(kCmdVideoProcessing); },
      [&] {
        for (DWORD split : {0u, 3u}) {
          ASSERT_TRUE(App().Board().SetSplitMode(split));
          App().VideoProcessing().UpdateControls();
          const std::string shot = Path("captions" + std::to_string(split) + ".png");
          ASSERT_TRUE(ryx::user::GrabWindowPng(Page(), shot));
          const QImage image(QString::fromStdString(shot));
          ASSERT_FALSE(image.isNull());
          for (const auto& [slider, caption] : {std::pair{P::kSlider1, P::kSlider1Caption}, {P::kSlider2, P::kSlider2Caption}}) {
            const Ink ink = CaptionInk(image, Page(), slider, caption);
            SCOPED_TRACE("split " + std::to_string(split) + " slider " + std::to_string(slider));
            EXPECT_LT(ink.left, 0.05);
            EXPECT_GT(ink.right, 0.95);
            EXPECT_TRUE(ink.middle);
          }
        }
      },
  });
}

TEST_F(PanelTroubleTest, StoredValuesOutsideWhatTheSettingCanBeReadAsTheDefaultAndStay) {
  StartHost({kBoardPemu2});
  // Hand-edited, set by another program, or right for the board model that had this number before.
  const std::pair<const char*, DWORD> outside[] = {
      {"ReferenceSource", 99},
      {"VideoFormat", 64},  // 2K, on a board without it
      {"RelativeVideoPlaybackDelay", 1000},
      {"Pemu2SDIOutput1VideoSelect", 7},
      {"Pemu2AnalogOutputType", 0xFFFFFFFF},
  };
  for (const auto& [name, value] : outside) StoreDword(BoardKey(1), name, value);
  StoreDword(kParams, "CaptureTo", 9);
  StoreDword(kParams, "WindowsMediaPlayerPreference", 7);
  RunPanel({[&] {
    // The board runs on the defaults...
    const uint32_t global = Reg(0, RegGlobalControl);
    EXPECT_EQ(Reference(), 0u);
    EXPECT_EQ(global & 0x18000, 0u) << std::hex << global;  // bits of the reference field's neighbours
    EXPECT_EQ(Standard(), kStandard1080);
    EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 48u);
    EXPECT_EQ(VReg(0, kRegSDIOutput1VideoSelect), 0u);
    EXPECT_EQ(VReg(0, kRegAnalogOutputType), 1u);
    EXPECT_EQ(VReg(0, kRegSecondaryFormat), 3u);  // the one that goes with format 3
    EXPECT_EQ(App().Board().GetVideoFormat(), 3u);
    EXPECT_EQ(App().Board().GetCaptureTo(), 1u);
    // ...and nothing was written over the stored values.
    for (const auto& [name, value] : outside) EXPECT_EQ(Stored(name), value) << name;
    EXPECT_EQ(Shared("CaptureTo"), 9u);
    EXPECT_EQ(Shared("WindowsMediaPlayerPreference"), 7u);
    // A setter takes no such value; the user's own choice of a default is stored.
    PanelBoard& board = App().Board();
    EXPECT_FALSE(board.SetReferenceSource(4));
    EXPECT_FALSE(board.SetVideoFormat(64));
    EXPECT_FALSE(board.SetPemu2SDIOutput1VideoSelect(7));
    EXPECT_FALSE(board.SetRelativeVideoPlaybackDelay(static_cast<DWORD>(-81)));
    EXPECT_FALSE(board.SetCaptureTo(5));
    EXPECT_EQ(Stored("ReferenceSource"), 99u);
    EXPECT_TRUE(board.SetRelativeVideoPlaybackDelay(static_cast<DWORD>(-80)));
    EXPECT_TRUE(board.SetVideoFormat(3));
    EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), static_cast<DWORD>(-80));
    EXPECT_EQ(Stored("VideoFormat"), 3u);
    EXPECT_EQ(Boxes(), "");
  }});
}

// The start leaves the 64-bit transfer flag, strict timing, channel 2's dither and the analog black level as
// the board has them, and the pages show the board's.
TEST_F(PanelTroubleTest, AStartLeavesFourFlagsAsTheBoardHasThemAndThePagesShowThem) {
  StartHost({kBoardPemu2});
  auto force64 = [&] { return Field(Reg(0, RegDMAControl), kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers); };
  auto dither2 = [&] { return Field(Reg(0, RegCh2Control), kRegMaskDither8BitInputs, kRegShiftDither8BitInputs); };
  ASSERT_EQ(force64(), 0u);
  ASSERT_EQ(VReg(0, kRegStrictTiming), 0u);
  ASSERT_EQ(VReg(0, kRegAnalogBlackLevel), 1u);  // the driver starts it at 1
  const uint32_t board_dither2 = dither2();
  StoreDword(BoardKey(1), "Force64", 1);
  StoreDword(BoardKey(1), "StrictTiming", 1);
  StoreDword(BoardKey(1), "Ch2DitherFor8BitInputs", board_dither2 ? 0 : 1);
  StoreDword(BoardKey(1), "Pemu2AnalogBlackLevel", 0);
  using W = WindowsMediaPage;
  using O = OutputControlPage;
  RunPanel({
      [&] {
        EXPECT_EQ(force64(), 0u);
        EXPECT_EQ(VReg(0, kRegStrictTiming), 0u);
        EXPECT_EQ(dither2(), board_dither2);
        EXPECT_EQ(VReg(0, kRegAnalogBlackLevel), 1u);
        TrayMenuChoice(kCmdWindowsMedia);
      },
      [&] {
        EXPECT_TRUE(Enabled(W::kForce64));
        EXPECT_FALSE(Checked(W::kForce64));
        EXPECT_FALSE(Checked(W::kStrictTiming));
        Click(W::kStrictTiming);
      },
      [&] {
        EXPECT_TRUE(Checked(W::kStrictTiming));
        EXPECT_EQ(VReg(0, kRegStrictTiming), 1u);
        EXPECT_EQ(Stored("StrictTiming"), 1u);
        // Another program sets the flag on the board: the page shows it once it looks again.
        COrx2Card(0).SetForce64(1);
        Click(W::kStrictTiming);
      },
      [&] {
        EXPECT_FALSE(Checked(W::kStrictTiming));
        EXPECT_TRUE(Checked(W::kForce64));
        EXPECT_EQ(Stored("Force64"), 1u);
        Tab(4);
      },
      [&] {
        EXPECT_EQ(PageObject(Page()), &App().OutputControl());
        EXPECT_EQ(Selection(O::kBlackLevel), 1);  // "0 IRE", as the board has it
        EXPECT_EQ(Stored("Pemu2AnalogBlackLevel"), 0u);
        Choose(O::kBlackLevel, 0);
      },
      [&] {
        EXPECT_EQ(VReg(0, kRegAnalogBlackLevel), 0u);
        EXPECT_EQ(Stored("Pemu2AnalogBlackLevel"), 0u);
        EXPECT_EQ(Selection(O::kBlackLevel), 0);
        EXPECT_EQ(Boxes(), "");
      },
  });
}

TEST_F(PanelTroubleTest, ARegistryThatCannotBeOpenedIsToldAndLeftAsItIs) {
  StartHost({kBoardPemuHS});
  const std::string hosts_registry = ryx::registry::DatabasePath();
  const std::string not_a_database = Path("notes.sqlite3");
  std::ofstream(not_a_database) << std::string(4096, 'x') << "\nnot a registry\n";
  const std::string folder = Path("a-folder.sqlite3");
  fs::create_directories(folder);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.Path())) {
      // The registry's files and any journal beside them.
      if (entry.path().filename().string().find(".sqlite3") != std::string::npos) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string& path : {not_a_database, folder}) {
    SCOPED_TRACE(path);
    const auto files = listing();
    const std::string before = fs::is_regular_file(path) ? bytes(path) : "";
    ryx::registry::UseDatabase(path);
    RunPanel({
        [&] { Pump(10); },  // the box comes from the main loop
        [&] {
          const std::string boxes = Boxes();
          EXPECT_EQ(Lines(boxes), 1u) << boxes;
          EXPECT_NE(boxes.find(path), std::string::npos) << boxes;
          EXPECT_NE(boxes.find("runs on the default settings"), std::string::npos) << boxes;
          // On the defaults, and a change is neither stored nor made.
          EXPECT_EQ(Standard(), kStandard1080);
          EXPECT_EQ(Reference(), 0u);
          EXPECT_EQ(SendCommand(MainWindow(), kCommandReferenceSource, 0, 2), FALSE);
          EXPECT_EQ(Reference(), 0u);
        },
        [&] { EXPECT_EQ(Boxes(), ""); },  // the box at the start said it all
    });
    EXPECT_EQ(listing(), files);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(bytes(path), before);
    }
  }
  ryx::registry::UseDatabase(hosts_registry);
}

}  // namespace
}  // namespace panel_test
