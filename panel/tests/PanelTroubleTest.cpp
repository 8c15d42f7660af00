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
        EXPECT_EQ(Tip(), "Pemu HD Control Panel 1 (board 0)\n not reachable");
        const std::string boxes = Boxes();
        EXPECT_EQ(Lines(boxes), 1u) << boxes;
        EXPECT_NE(boxes.find("Board 1 is not reachable"), std::string::npos) << boxes;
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
        EXPECT_EQ(Tip(), "Pemu HD Control Panel\n no boards found");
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

TEST_F(PanelTroubleTest, StoredValuesOutsideWhatTheSettingCanBeTakeTheDefault) {
  StartHost({kBoardPemu2});
  StoreDword(BoardKey(1), "ReferenceSource", 99);
  StoreDword(BoardKey(1), "VideoFormat", 64);  // 2K, on a board without it
  StoreDword(BoardKey(1), "RelativeVideoPlaybackDelay", 1000);
  StoreDword(BoardKey(1), "Pemu2SDIOutput1VideoSelect", 7);
  StoreDword(BoardKey(1), "Pemu2AnalogOutputType", 0xFFFFFFFF);
  StoreDword(kParams, "CaptureTo", 9);
  RunPanel({[&] {
    const uint32_t global = Reg(0, RegGlobalControl);
    EXPECT_EQ(Reference(), 0u);
    EXPECT_EQ(global & 0x18000, 0u) << std::hex << global;  // bits of the reference field's neighbours
    EXPECT_EQ(Standard(), kStandard1080);
    EXPECT_EQ(VReg(0, kRegRelativeVideoPlaybackDelay), 48u);
    EXPECT_EQ(VReg(0, kRegSDIOutput1VideoSelect), 0u);
    EXPECT_EQ(VReg(0, kRegAnalogOutputType), 1u);
    for (const auto& [name, value] : {std::pair{"ReferenceSource", 0u}, {"VideoFormat", 3u},
                                      {"RelativeVideoPlaybackDelay", 48u}, {"Pemu2SDIOutput1VideoSelect", 0u},
                                      {"Pemu2AnalogOutputType", 1u}}) {
      EXPECT_EQ(Stored(name), value) << name;
    }
    EXPECT_EQ(App().Board().GetCaptureTo(), 1u);
    EXPECT_EQ(Shared("CaptureTo"), 1u);
    // Nor can a setter put such a value anywhere.
    PanelBoard& board = App().Board();
    EXPECT_FALSE(board.SetReferenceSource(4));
    EXPECT_FALSE(board.SetVideoFormat(64));
    EXPECT_FALSE(board.SetPemu2SDIOutput1VideoSelect(7));
    EXPECT_FALSE(board.SetRelativeVideoPlaybackDelay(static_cast<DWORD>(-81)));
    EXPECT_TRUE(board.SetRelativeVideoPlaybackDelay(static_cast<DWORD>(-80)));
    EXPECT_FALSE(board.SetCaptureTo(5));
    EXPECT_EQ(Stored("ReferenceSource"), 0u);
    EXPECT_EQ(Stored("VideoFormat"), 3u);
    EXPECT_EQ(Stored("RelativeVideoPlaybackDelay"), static_cast<DWORD>(-80));
    EXPECT_EQ(Shared("CaptureTo"), 1u);
    EXPECT_EQ(Boxes(), "");
  }});
}

TEST_F(PanelTroubleTest, AStartPutsTheStoredTransferAndTimingFlagsOnTheBoardAndThePageShowsThem) {
  StartHost({kBoardPemuHS});
  StoreDword(BoardKey(1), "Force64", 1);
  StoreDword(BoardKey(1), "StrictTiming", 1);
  using P = WindowsMediaPage;
  RunPanel({
      [&] {
        EXPECT_EQ(Field(Reg(0, RegDMAControl), kRegMaskForce64BitTransfers, kRegShiftForce64BitTransfers), 1u);
        EXPECT_EQ(VReg(0, kRegStrictTiming), 1u);
        TrayMenuChoice(kCmdWindowsMedia);
      },
      [&] {
        EXPECT_TRUE(Checked(P::kForce64));
        EXPECT_TRUE(Checked(P::kStrictTiming));
        Click(P::kStrictTiming);
      },
      [&] {
        EXPECT_FALSE(Checked(P::kStrictTiming));
        EXPECT_EQ(VReg(0, kRegStrictTiming), 0u);
        EXPECT_EQ(Stored("StrictTiming"), 0u);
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
