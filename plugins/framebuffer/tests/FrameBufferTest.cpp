// DaduPlugin loaded by the graphics host's loader against the in-process board host: what it reports, the
// rectangles it draws into channel 1's frame (at the frame's edges and outside it), the background it
// captures to a BMP file, and the frame it leaves for later writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdlib.h>

#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/fbhost/host.h"
#include "ryx/imagehost/resources.h"
#include "ryx/imaging/imaging.h"
#include "ryx/plugintest/steps.h"
#include "ryx/sim/board.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

using fbhost::BackgroundImageInfo;
using fbhost::HardwareInfo;
using ryx::boardhost::BoardSpec;

// The plug-in asks whether the FPGA is configured: the boards start with their shipped designs.
bool InstallFiles(const std::string& folder, std::string* error) { return ryx::boardhost::InstallShippedBitfiles(folder, error); }

constexpr uint32_t kPemuHD = 0x10133900;  // one window, 8 MB frames
constexpr uint32_t kPemuLS = 0x10183400;  // SD, 2 MB frames

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

class FrameBufferTest : public ::testing::Test {
 protected:
  // The settings dialog is drawn offscreen; the window layer's channel lives in the test's own folder.
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-fb-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    windows_ = tmpl;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", windows_.c_str(), 1);  // Qt's runtime files too
    setenv("RYX_WINDOWS", windows_.c_str(), 1);
  }
  void Start(uint32_t id, uint32_t input1, uint32_t standard, uint32_t rate) {
    plugin_.reset();
    host_.reset();
    BoardSpec b;
    b.board_id = id;
    b.input1_format = input1;
    host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::vector<BoardSpec>{b}, true, InstallFiles);
    ASSERT_TRUE(host_->Ok()) << host_->Error();
    Board().Write(RegGlobalControl, standard << 7 | rate);
    std::string error;
    plugin_ = fbhost::FrameBufferPlugin::Load(RYX_FRAMEBUFFER_PLUGIN, &error);
    ASSERT_TRUE(plugin_) << error;
  }
  void TearDown() override {
    plugin_.reset();
    host_.reset();
    std::filesystem::remove_all(windows_);
  }
  std::string windows_;
  // Whether a captured background shows field capture: every line pair alike (the input's lines fall across
  // the frame's, so no two frame lines are).
  bool FieldCaptured(int width, int height) {
    BackgroundImageInfo bg;
    bg.width = width;
    bg.height = height;
    const std::string path = Path("pairs.bmp");
    EXPECT_EQ(plugin_->CaptureBackgroundImage(&bg, path.c_str(), 1), 0);
    CWinBmp bmp;
    CAnyPicDecoder().MakeBmpFromFile(path.c_str(), &bmp);
    for (int y = 0; y + 1 < height; y += 2) {
      if (std::memcmp(bmp.GetLine(y), bmp.GetLine(y + 1), static_cast<size_t>(width) * 4) != 0) return false;
    }
    return true;
  }
  ryx::plugintest::Steps steps_;
  ryx::sim::Board& Board() { return host_->host().Board(0); }
  std::string Path(const char* name) { return host_->Folder() + "/" + name; }
  // Channel 1's frame 0, where the host's rectangles go.
  std::vector<uint8_t> Frame0() {
    std::vector<uint8_t> f(Board().FrameSize());
    EXPECT_TRUE(Board().ReadFrameMemory(0, f.data(), f.size()));
    return f;
  }

  std::unique_ptr<ryx::boardhost::TestHost> host_;
  std::unique_ptr<fbhost::FrameBufferPlugin> plugin_;
};

TEST(FrameBufferFile, ExportsExactlyItsFiveFunctionsAndCarriesItsVersion) {
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(imagehost::ReadElfExports(RYX_FRAMEBUFFER_PLUGIN, &names, &error)) << error;
  EXPECT_EQ(names, (std::vector<std::string>{"CaptureBackgroundImage", "CloseHardware", "HardwareSettings",
                                             "InitializeHardware", "UpdateRectangle"}));
  std::vector<uint8_t> version;
  ASSERT_TRUE(imagehost::ReadElfSection(RYX_FRAMEBUFFER_PLUGIN, ".ryx_version", &version, &error)) << error;
  const std::string text(version.begin(), version.end());
  EXPECT_NE(text.find(std::string("InternalName=OrxInterfaceDLL\0", 29)), std::string::npos);
  EXPECT_NE(text.find("FileVersion=1, 0, 0, 1"), std::string::npos);
}

TEST_F(FrameBufferTest, InitializationReportsTheFrameAndChoosesFieldCapture) {
  const struct {
    uint32_t standard, rate;
    int width, height;
  } cases[] = {{kStandard1080, 4, 1920, 1080}, {kStandard720, 2, 1280, 720}};
  for (const auto& c : cases) {
    // A 525-line input on an HD frame: its lines fall across the frame's lines, so no two frame lines
    // are alike and line pairs show field capture.
    ASSERT_NO_FATAL_FAILURE(Start(kPemuHD, 32, c.standard, c.rate));
    HardwareInfo info;
    EXPECT_EQ(plugin_->InitializeHardware(&info), 0);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.pixelFormat, 9);
    EXPECT_EQ(info.reserved[0] | info.reserved[1], 0);
    // Field capture shows as line pairs in a captured background: on except for 720-line video.
    EXPECT_EQ(FieldCaptured(c.width, c.height), c.standard != kStandard720);
  }
  EXPECT_EQ(plugin_->InitializeHardware(nullptr), -1);
  HardwareInfo shortInfo;
  shortInfo.recordSize = 8;
  EXPECT_EQ(plugin_->InitializeHardware(&shortInfo), -1);
  EXPECT_EQ(shortInfo.width, 0);
}

// A 1920 x 1080 host bitmap with a pattern; the frame starts out filled with 0xEE.
class RectangleTest : public FrameBufferTest {
 protected:
  void SetUp() override {
    FrameBufferTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start(kPemuHD, 0, kStandard1080, 4));
    canvas_ = std::make_unique<fbhost::Canvas>(*plugin_);
    ASSERT_EQ(canvas_->Initialize(), 0);
    CWinBmp& b = canvas_->Bitmap();
    for (int y = 0; y < b.GetHeight(); ++y) {
      for (int x = 0; x < b.GetWidth(); ++x) {
        BYTE* p = b.GetLine(y) + 4 * x;
        p[0] = static_cast<BYTE>(x);
        p[1] = static_cast<BYTE>(y);
        p[2] = static_cast<BYTE>(x >> 8 | y >> 8 << 4);
        p[3] = 0x80;
      }
    }
    Board().Write(RegCh1PCIAccessFrame, 2);
    Board().Write(RegCh1OutputFrame, 3);
    const std::vector<uint8_t> fill(Board().FrameSize(), 0xEE);
    ASSERT_TRUE(Board().WriteFrameMemory(0, fill.data(), fill.size()));
  }
  // Pixel (x, y) of frame 0 is the canvas's inside the rectangle and untouched outside it.
  void ExpectOnlyRectangle(int x0, int y0, int x1, int y1) {
    const std::vector<uint8_t> frame = Frame0();
    CWinBmp& b = canvas_->Bitmap();
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; x += (y % 97 == 0 ? 1 : 13)) {
        const uint8_t* f = &frame[(static_cast<size_t>(y) * 1920 + x) * 4];
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        const uint8_t expected[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(std::memcmp(f, inside ? b.GetLine(y) + 4 * x : expected, 4), 0) << x << "," << y;
      }
    }
    // Nothing past the frame's last line either.
    for (size_t i = size_t{1080} * 1920 * 4; i < frame.size(); i += 4099) ASSERT_EQ(frame[i], 0xEE) << i;
  }
  std::unique_ptr<fbhost::Canvas> canvas_;
};

TEST_F(RectangleTest, TheWholeBitmapGoesToFrameZeroOnAir) {
  EXPECT_EQ(canvas_->Send(0, 0, 1920, 1080), 0);
  EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), 0u);
  EXPECT_EQ(Board().Read(RegCh1OutputFrame), 0u);
  EXPECT_EQ((Board().Read(RegCh1Control) >> 1) & 0xF, kFbf8BitBGRA);
  ExpectOnlyRectangle(0, 0, 1920, 1080);
}

TEST_F(RectangleTest, RectanglesAreClippedToTheFrame) {
  const struct {
    int x, y, w, h;
    int x0, y0, x1, y1;  // what lands
  } cases[] = {
      {100, 50, 200, 100, 100, 50, 300, 150},
      {1900, 1070, 100, 100, 1900, 1070, 1920, 1080},  // over the right and bottom edges
      {-50, -20, 100, 100, 0, 0, 50, 80},              // over the left and top edges
      {2000, 0, 10, 10, 0, 0, 0, 0},                   // wholly outside
      {0, 1080, 1920, 5, 0, 0, 0, 0},
      {10, 10, -5, 20, 0, 0, 0, 0},                    // negative size
  };
  const BITMAPINFOHEADER* header = canvas_->Bitmap().GetBMI();
  BYTE* bits = canvas_->Bitmap().GetLine(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x * 10000 + c.y);
    const std::vector<uint8_t> fill(Board().FrameSize(), 0xEE);
    ASSERT_TRUE(Board().WriteFrameMemory(0, fill.data(), fill.size()));
    EXPECT_EQ(plugin_->UpdateRectangle(header, bits, c.x, c.y, c.w, c.h), 0);
    ExpectOnlyRectangle(c.x0, c.y0, c.x1, c.y1);
  }
}

TEST_F(RectangleTest, ABitmapNarrowerThanTheFrameLandsOnTheFramesLines) {
  CWinBmp small;
  small.Create(640, 480, 32, false);
  for (int y = 0; y < 480; ++y) std::memset(small.GetLine(y), y & 0xFF, 640 * 4);
  EXPECT_EQ(plugin_->UpdateRectangle(small.GetBMI(), small.GetLine(0), 600, 400, 100, 200), 0);
  const std::vector<uint8_t> frame = Frame0();
  for (int y = 0; y < 1080; y += 7) {
    for (int x = 0; x < 1920; x += 11) {
      const bool inside = x >= 600 && x < 640 && y >= 400 && y < 480;
      EXPECT_EQ(frame[(static_cast<size_t>(y) * 1920 + x) * 4], inside ? (y & 0xFF) : 0xEE) << x << "," << y;
    }
  }
}

TEST_F(RectangleTest, OtherDepthsAndMissingBitmapsCopyNothing) {
  CWinBmp rgb;
  rgb.Create(1920, 1080, 24, false);
  EXPECT_EQ(plugin_->UpdateRectangle(rgb.GetBMI(), rgb.GetLine(0), 0, 0, 1920, 1080), 0);
  EXPECT_EQ(Board().Read(RegCh1OutputFrame), 0u);  // the frames are set all the same
  EXPECT_EQ(plugin_->UpdateRectangle(nullptr, nullptr, 0, 0, 10, 10), -1);
  BITMAPINFOHEADER odd = *canvas_->Bitmap().GetBMI();
  odd.biCompression = BI_BITFIELDS;
  EXPECT_EQ(plugin_->UpdateRectangle(&odd, canvas_->Bitmap().GetLine(0), 0, 0, 10, 10), -1);
  ExpectOnlyRectangle(0, 0, 0, 0);
}

TEST_F(FrameBufferTest, BackgroundIsCapturedToABmpAndTheBoardPutBack) {
  ASSERT_NO_FATAL_FAILURE(Start(kPemuLS, 32, kStandard525, 4));
  HardwareInfo info;
  ASSERT_EQ(plugin_->InitializeHardware(&info), 0);
  Board().Write(RegCh1PCIAccessFrame, 6);
  Board().Write(RegVidProcControl, 0x101);
  Board().Write(RegVidProcXptControl, 0x1234);
  Board().Write(RegMixerCoefficient, 0x8000);
  Board().Write(RegGlobalControl, Board().Read(RegGlobalControl) | 3 << 10);
  // The host asks for more than the frame holds: what lies beyond the frame stays black.
  BackgroundImageInfo bg;
  bg.width = 800;
  bg.height = 600;
  const std::string path = Path("background.bmp");
  ASSERT_EQ(plugin_->CaptureBackgroundImage(&bg, path.c_str(), 1), 0);
  CWinBmp bmp;
  CAnyPicDecoder().MakeBmpFromFile(path.c_str(), &bmp);
  ASSERT_EQ(bmp.GetWidth(), 800);
  ASSERT_EQ(bmp.GetHeight(), 600);
  std::vector<BYTE> line(800 * 4);
  bmp.GetLineBGRA(100, line.data());
  for (int b = 0; b < 8; ++b) {
    const BYTE* p = &line[static_cast<size_t>((2 * b + 1) * 720 / 16) * 4];
    EXPECT_NEAR(p[2], kBars[b].r, 2) << b;
    EXPECT_NEAR(p[1], kBars[b].g, 2) << b;
    EXPECT_NEAR(p[0], kBars[b].b, 2) << b;
  }
  EXPECT_EQ(line[750 * 4] | line[750 * 4 + 1] | line[750 * 4 + 2], 0);
  bmp.GetLineBGRA(550, line.data());
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](BYTE v) { return v == 0 || v == 255; }));
  EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), 6u);
  EXPECT_EQ(Board().Read(RegVidProcControl), 0x101u);
  EXPECT_EQ(Board().Read(RegVidProcXptControl), 0x1234u);
  EXPECT_EQ(Board().Read(RegMixerCoefficient), 0x8000u);
  EXPECT_EQ((Board().Read(RegGlobalControl) >> 10) & 3, 3u);
  EXPECT_EQ((Board().Read(RegCh1Control) >> 1) & 0xF, kFbf8BitBGRA);
  EXPECT_EQ(Board().Read(RegCh1InputFrame), 3u);

  // Any other mode removes the file and leaves the board alone; a missing file is no error.
  Board().ClearWriteLog();
  EXPECT_EQ(plugin_->CaptureBackgroundImage(nullptr, path.c_str(), 0), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(plugin_->CaptureBackgroundImage(nullptr, path.c_str(), 2), 0);
  EXPECT_TRUE(Board().WriteLog().empty());
  // Sizes no bitmap can have, and a missing record.
  bg.width = -5;
  EXPECT_EQ(plugin_->CaptureBackgroundImage(&bg, path.c_str(), 1), -1);
  EXPECT_EQ(plugin_->CaptureBackgroundImage(nullptr, path.c_str(), 1), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FrameBufferTest, CloseLeavesTheOutputFrameAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(kPemuHD, 0, kStandard1080, 4));
  for (auto [output, access] : {std::pair{0u, 1u}, {1u, 0u}, {5u, 0u}}) {
    Board().Write(RegCh1OutputFrame, output);
    Board().Write(RegCh1PCIAccessFrame, 9);
    plugin_->CloseHardware();
    EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), access) << output;
  }
}

// The settings dialog: its box shows field capture, OK stores the box, Cancel keeps what was there, and the
// next initialisation chooses by the video standard again.
TEST_F(FrameBufferTest, SettingsChooseFieldCaptureUntilTheNextInitialization) {
  ASSERT_NO_FATAL_FAILURE(Start(kPemuHD, 32, kStandard1080, 4));
  HardwareInfo info;
  ASSERT_EQ(plugin_->InitializeHardware(&info), 0);
  auto dialog = [] { return FindWindowA(nullptr, "Orx Hardware Settings Dialog"); };
  steps_.Post({[&] {
                 ASSERT_TRUE(dialog());
                 EXPECT_EQ(IsDlgButtonChecked(dialog(), 1002), BST_CHECKED);
                 ryx::user::ClickWindow(GetDlgItem(dialog(), 1002));
               },
               [&] { ryx::user::ClickWindow(GetDlgItem(dialog(), IDCANCEL)); }});
  plugin_->HardwareSettings();
  EXPECT_FALSE(dialog());
  EXPECT_TRUE(FieldCaptured(1920, 1080));

  steps_.Post({[&] { ryx::user::ClickWindow(GetDlgItem(dialog(), 1002)); },
               [&] { ryx::user::ClickWindow(GetDlgItem(dialog(), IDOK)); }});
  plugin_->HardwareSettings();
  EXPECT_FALSE(FieldCaptured(1920, 1080));

  steps_.Post({[&] {
                 EXPECT_EQ(IsDlgButtonChecked(dialog(), 1002), BST_UNCHECKED);
                 ryx::user::ClickWindow(GetDlgItem(dialog(), IDOK));
               }});
  plugin_->HardwareSettings();
  EXPECT_FALSE(FieldCaptured(1920, 1080));
  ASSERT_EQ(plugin_->InitializeHardware(&info), 0);
  EXPECT_TRUE(FieldCaptured(1920, 1080));
}

TEST(FrameBufferNoBoard, EveryBoardCallSaysSo) {
  ryx::boardhost::TestHost host(DriverEntry, {});
  ASSERT_TRUE(host.Ok()) << host.Error();
  std::string error;
  auto plugin = fbhost::FrameBufferPlugin::Load(RYX_FRAMEBUFFER_PLUGIN, &error);
  ASSERT_TRUE(plugin) << error;
  HardwareInfo info;
  EXPECT_EQ(plugin->InitializeHardware(&info), -1);
  CWinBmp b;
  b.Create(16, 16, 32, false);
  EXPECT_EQ(plugin->UpdateRectangle(b.GetBMI(), b.GetLine(0), 0, 0, 16, 16), -1);
  BackgroundImageInfo bg;
  bg.width = bg.height = 16;
  EXPECT_EQ(plugin->CaptureBackgroundImage(&bg, (host.Folder() + "/x.bmp").c_str(), 1), -1);
  plugin->CloseHardware();
}

}  // namespace
