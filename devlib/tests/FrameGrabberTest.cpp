// The frame grabber against the in-process board host and the real driver, on the virtual clock: its
// register trace, the files it writes read back, and pictures drawn on the simulated board grabbed back.
#include "devlib/COrx2FrameGrabber.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devlib/COrx2FrameLoader.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clipboard.h"
#include "ryx/imaging/imaging.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "ryx/win32.h"

// The driver's entry point; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

using ryx::boardhost::BoardSpec;

constexpr uint32_t kPemu2 = 0x10196500;        // two channels, 16 frames of 8 MB
constexpr uint32_t kPemu2Single = 0x10174700;  // input 1 reached through an input switch

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GrabberTest : public ::testing::Test {
 protected:
  void StartHost(uint32_t boardId, uint32_t input1, uint32_t input2) {
    BoardSpec board;
    board.board_id = boardId;
    board.input1_format = input1;
    board.input2_format = input2;
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::vector<ryx::boardhost::BoardSpec>{board});
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    dir_ = test_host_->Folder();
    setenv("RYX_CLIPBOARD", (dir_ + "/clipboard").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RYX_CLIPBOARD");
    test_host_.reset();
    host_ = nullptr;
  }

  ryx::sim::Board& Board() { return host_->Board(0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void SetFormat(VideoFormat format) {
    COrx2Card card(0);
    ASSERT_TRUE(card.IsOpen());
    ASSERT_TRUE(card.SetVideoFormat(format));
  }

  // The logged writes to the given registers, in order.
  std::vector<std::pair<uint32_t, uint32_t>> Writes(std::initializer_list<uint32_t> regs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const ryx::sim::WriteLogEntry& e : Board().WriteLog()) {
      for (uint32_t r : regs) {
        if (e.reg == r) out.emplace_back(e.reg, e.value);
      }
    }
    return out;
  }

  // Bytes of a board frame (frame number x frame size on a one-window board).
  std::vector<uint8_t> Frame(uint32_t frame, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_TRUE(Board().ReadFrameMemory(uint64_t{frame} * Board().FrameSize(), out.data(), bytes));
    return out;
  }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

// ---- Settings

TEST_F(GrabberTest, SettersKeepTheirRanges) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  COrx2FrameGrabber g(0);
  const struct {
    uint32_t in;
    uint16_t size;
    uint16_t quality;
  } cases[] = {{5, 100, 50}, {6, 6, 6}, {99, 99, 99}, {100, 100, 50}, {199, 199, 50}, {200, 100, 50},
               {0x10000 + 40, 40, 40}};  // only the low 16 bits count
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    g.SetCaptureSize(c.in);
    g.SetCaptureJPGQuality(c.in);
    EXPECT_EQ(g.GetCaptureSize(), c.size);
    EXPECT_EQ(g.GetCaptureJPGQuality(), c.quality);
  }
  EXPECT_TRUE(g.SetCaptureFrom(2));
  EXPECT_EQ(g.GetCaptureFrom(), 2u);
}

TEST_F(GrabberTest, BoardWithInputSwitchCapturesInputOneOnly) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2Single, 0, 0));
  COrx2FrameGrabber g(0);
  ASSERT_TRUE(g.IsOpen());
  for (uint32_t from : {1u, 2u}) {
    EXPECT_TRUE(g.SetCaptureFrom(from));
    EXPECT_EQ(g.GetCaptureFrom(), 0u);
  }
  // Its set-up keeps channel 1 capturing, and input 1 behind the switch is referenced as input 2.
  ASSERT_TRUE(g.WriteRegister(kRegInputSelect, 1));
  ASSERT_TRUE(g.SetUpCaptureRouting());
  EXPECT_EQ(Board().Read(RegCh1Control) & 1, 1u);
  EXPECT_EQ((Board().Read(RegGlobalControl) >> 10) & 3, 2u);
}

TEST_F(GrabberTest, ClosedBoardRefusesEverything) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  COrx2FrameGrabber g(3);  // no such board
  ASSERT_FALSE(g.IsOpen());
  EXPECT_FALSE(g.SetUpCaptureRouting());
  EXPECT_FALSE(g.RestoreCaptureRouting());
  EXPECT_FALSE(g.GrabFrame());
}

// ---- Capture set-up

TEST_F(GrabberTest, CaptureSetUpRoutesAndRestores) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  const struct {
    uint32_t from;
    uint32_t r9, r10, reference;
    uint32_t displayMask;  // control registers whose capture bit the restore clears
  } cases[] = {
      {0, 0x3C5, 0xABC2, 1, 1u << RegCh1Control},
      {1, 0x03F, 0xAB3D, 2, 1u << RegCh2Control},
      {2, 0x005, 0xAB32, 1, (1u << RegCh1Control) | (1u << RegCh2Control)},
      {5, 0x3FF, 0xABCD, 3, 0},  // no routing: only the mixer goes to 1.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    COrx2FrameGrabber g(0);
    ASSERT_TRUE(g.IsOpen());
    Board().Write(RegVidProcControl, 0x3FF);
    Board().Write(RegVidProcXptControl, 0xABCD);
    Board().Write(RegMixerCoefficient, 0x4000);
    Board().Write(RegGlobalControl, (Board().Read(RegGlobalControl) & ~0xC00u) | (3u << 10));
    Board().Write(RegCh1Control, Board().Read(RegCh1Control) | 1);
    Board().Write(RegCh2Control, Board().Read(RegCh2Control) | 1);
    g.SetCaptureFrom(c.from);
    Board().ClearWriteLog();

    ASSERT_TRUE(g.SetUpCaptureRouting());
    EXPECT_TRUE(g.IsInCaptureSetUp());
    EXPECT_EQ((Board().Read(RegGlobalControl) >> 10) & 3, c.reference);
    ASSERT_TRUE(g.SetUpCaptureRouting());  // already active: nothing more
    ASSERT_TRUE(g.RestoreCaptureRouting());
    EXPECT_FALSE(g.IsInCaptureSetUp());

    using W = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(Writes({RegVidProcControl, RegVidProcXptControl, RegMixerCoefficient}),
              (W{{RegMixerCoefficient, 0x10000}, {RegVidProcControl, c.r9}, {RegVidProcXptControl, c.r10},
                 {RegVidProcControl, 0x3FF}, {RegVidProcXptControl, 0xABCD}, {RegMixerCoefficient, 0x4000}}));
    EXPECT_EQ((Board().Read(RegGlobalControl) >> 10) & 3, 3u);
    for (uint32_t reg : {RegCh1Control, RegCh2Control}) {
      const uint32_t expected = (c.displayMask >> reg) & 1 ? 0u : 1u;
      EXPECT_EQ(Board().Read(reg) & 1, expected) << reg;
    }
  }
}

TEST_F(GrabberTest, ChangingTheSourceWhileRoutedRoutesAgain) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  Board().Write(RegVidProcXptControl, 0);
  auto g = std::make_unique<COrx2FrameGrabber>(0);
  ASSERT_TRUE(g->SetUpCaptureRouting());
  EXPECT_EQ(Board().Read(RegVidProcXptControl), 0x02u);
  g->SetCaptureFrom(1);
  EXPECT_EQ(Board().Read(RegVidProcXptControl), 0x30u);
  EXPECT_TRUE(g->IsInCaptureSetUp());
  // Re-opening leaves the routing and enters it again; the destructor leaves it for good.
  Board().ClearWriteLog();
  EXPECT_TRUE(g->OpenBoardDefault(0));
  EXPECT_EQ(Writes({RegVidProcXptControl}),
            (std::vector<std::pair<uint32_t, uint32_t>>{{RegVidProcXptControl, 0}, {RegVidProcXptControl, 0x30}}));
  g.reset();
  EXPECT_EQ(Board().Read(RegVidProcXptControl), 0u);
}

// ---- Raw grabs

TEST_F(GrabberTest, RawGrabOfInputOneWritesTheLiveFrameOverALargerFile) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat1080i5994, 0));
  SetFormat(kFormat1080i5994);
  const std::string file = Path("frame.yuv");
  std::ofstream(file, std::ios::binary) << std::string(6000000, 'x');

  COrx2FrameGrabber g(0);
  Board().Write(RegCh1OutputFrame, 3);
  Board().Write(RegCh1PCIAccessFrame, 5);
  Board().Write(RegCh2PCIAccessFrame, 9);
  Board().Write(RegVidProcXptControl, 0x1234);
  Board().ClearWriteLog();
  g.SetCaptureTo(kCaptureToRaw);
  g.SetCaptureFileName(file);
  ASSERT_TRUE(g.GrabFrame());

  const std::vector<uint8_t> bytes = ReadFileBytes(file);
  ASSERT_EQ(bytes.size(), 5529600u);
  EXPECT_EQ(bytes, Frame(3, bytes.size()));
  auto burn = ryx::sim::DecodeBurnIn(bytes.data(), bytes.size(), kStandard1080, kFbf10BitYCbCr);
  ASSERT_TRUE(burn.has_value());
  EXPECT_EQ(burn->input, 1u);

  // Input 1 recorded into the output frame, in the packed layout, and the channel went back to display.
  using W = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(Writes({RegCh1InputFrame}), (W{{RegCh1InputFrame, 3}}));
  auto control = Writes({RegCh1Control});
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control[control.size() - 2].second & 0x1F, 1u);
  EXPECT_EQ(control.back().second & 0x1F, 0u);
  // The PCI-access frames and the video-processor registers come back as they were.
  EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), 5u);
  EXPECT_EQ(Board().Read(RegCh2PCIAccessFrame), 9u);
  EXPECT_EQ(Board().Read(RegVidProcXptControl), 0x1234u);
  EXPECT_EQ(Board().GuestErrorCount(), 0u);
}

TEST_F(GrabberTest, FieldModeWritesEachEvenLineTwice) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  SetFormat(kFormat625_5000);
  const uint32_t lineBytes = 1920, lines = 576;
  std::vector<uint8_t> frame(size_t{lineBytes} * lines);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i / lineBytes * 3 + i);
  Board().Write(RegCh1OutputFrame, 2);
  ASSERT_TRUE(Board().WriteFrameMemory(2ull * Board().FrameSize(), frame.data(), frame.size()));

  COrx2FrameGrabber g(0);
  g.SetCaptureTo(kCaptureToRaw);
  g.SetCaptureMode(kCaptureField);
  g.SetCaptureFileName(Path("field.yuv"));
  ASSERT_TRUE(g.GrabFrame());
  const std::vector<uint8_t> bytes = ReadFileBytes(Path("field.yuv"));
  ASSERT_EQ(bytes.size(), 1105920u);
  for (uint32_t y = 0; y < lines; ++y) {
    const uint32_t source = y & ~1u;
    ASSERT_TRUE(std::equal(bytes.begin() + y * lineBytes, bytes.begin() + (y + 1) * lineBytes,
                           frame.begin() + source * lineBytes))
        << y;
  }
}

TEST_F(GrabberTest, RawGrabOfBothInputsWritesTheKeyCompanion) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat1080i5994, kFormat1080i5994));
  SetFormat(kFormat1080i5994);
  COrx2FrameGrabber g(0);
  Board().Write(RegCh1OutputFrame, 1);
  Board().Write(RegCh2OutputFrame, 6);
  Board().Write(RegVidProcXptControl, 0x5500);
  g.SetCaptureFrom(kCaptureBothInputs);
  ASSERT_TRUE(g.SetUpCaptureRouting());
  Board().ClearWriteLog();
  g.SetCaptureTo(kCaptureToRaw);
  g.SetCaptureFileName(Path("a.yuv"));
  ASSERT_TRUE(g.GrabFrame());

  const std::vector<uint8_t> video = ReadFileBytes(Path("a.yuv"));
  const std::vector<uint8_t> key = ReadFileBytes(Path("a.Key.yuv"));
  ASSERT_EQ(video.size(), 5529600u);
  ASSERT_EQ(key.size(), 5529600u);
  auto v = ryx::sim::DecodeBurnIn(video.data(), video.size(), kStandard1080, kFbf10BitYCbCr);
  auto k = ryx::sim::DecodeBurnIn(key.data(), key.size(), kStandard1080, kFbf10BitYCbCr);
  ASSERT_TRUE(v && k);
  EXPECT_EQ(v->input, 1u);
  EXPECT_EQ(k->input, 2u);
  EXPECT_EQ(key, Frame(6, key.size()));

  // While the frames are read the output shows the two frame stores; then the routing comes back.
  auto xpt = Writes({RegVidProcXptControl});
  ASSERT_EQ(xpt.size(), 2u);
  EXPECT_EQ(xpt[0].second, 0x5510u);
  EXPECT_EQ(xpt[1].second, 0x5532u);
  EXPECT_EQ(Writes({RegCh1InputFrame, RegCh2InputFrame}),
            (std::vector<std::pair<uint32_t, uint32_t>>{{RegCh1InputFrame, 1}, {RegCh2InputFrame, 6}}));
}

// ---- Both inputs

// A grab of both inputs as the board starts, its two channels showing the same store: in every capture to
// and mode, the picture and key come out as the inputs carry them, checked pixel by pixel against the board
// model's pictures (their burnt-in counters read from what was saved). The 32-bit key pixels of the image
// targets are the model's own bytes; the packed frames of the raw file are the model's own words, and the
// image of capture to 7 is decoded from them (the HD matrix a few steps off the bars' colours; the key from
// input 2's luma, within a step).
TEST_F(GrabberTest, BothInputsComeOutAsTheInputsCarryThemInEveryTarget) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat1080i5994, kFormat1080i5994));
  SetFormat(kFormat1080i5994);
  ASSERT_EQ(Board().Read(RegCh1OutputFrame), Board().Read(RegCh2OutputFrame));
  constexpr uint32_t kWidth = 1920, kHeight = 1080;
  // The pictures of the two inputs as channel 1's key capture makes them, for the counters found in a saved
  // picture.
  auto expected = [&](const std::vector<uint8_t>& bgra) {
    auto want = ryx::sim::KeyedPictureLike(bgra.data(), bgra.size(), kStandard1080);
    EXPECT_TRUE(want);
    return want ? *want : std::vector<uint8_t>(bgra.size());
  };
  // Line y of what was saved against line y (field mode: its even line) of what the inputs carry.
  auto compare = [&](const std::vector<uint8_t>& got, bool field, int colour_tolerance, int key_tolerance,
                     bool even_pixels_only) -> std::string {
    const std::vector<uint8_t> want = expected(got);
    for (uint32_t y = 0; y < kHeight; ++y) {
      const uint32_t from = field ? y & ~1u : y;
      for (uint32_t x = 0; x < kWidth; x += even_pixels_only ? 2 : 1) {
        const uint8_t* g = got.data() + (size_t{y} * kWidth + x) * 4;
        const uint8_t* w = want.data() + (size_t{from} * kWidth + x) * 4;
        for (int c = 0; c < 4; ++c) {
          if (std::abs(g[c] - w[c]) > (c == 3 ? key_tolerance : colour_tolerance)) {
            return "pixel " + std::to_string(x) + "," + std::to_string(y) + " byte " + std::to_string(c) + ": " +
                   std::to_string(g[c]) + " for " + std::to_string(w[c]);
          }
        }
      }
    }
    return "";
  };
  auto pixels = [](const CWinBmp& image) {
    std::vector<uint8_t> out;
    for (LONG y = 0; y < image.GetHeight(); ++y) {
      const BYTE* line = image.GetLine(y);
      out.insert(out.end(), line, line + 4 * image.GetWidth());
    }
    return out;
  };
  for (uint32_t mode : {kCaptureFrame, kCaptureField}) {
    const bool field = mode == kCaptureField;
    for (uint32_t to : {kCaptureToClipboard, kCaptureToBmp, kCaptureToJpeg, kCaptureToRaw, kCaptureToTiff,
                        kCaptureToImageOnly}) {
      SCOPED_TRACE(::testing::Message() << "capture to " << to << (field ? ", field" : ", frame"));
      COrx2FrameGrabber g(0);
      g.SetCaptureFrom(kCaptureBothInputs);
      g.SetCaptureTo(to);
      g.SetCaptureMode(mode);
      g.SetCaptureJPGQuality(99);
      const std::string name = Path(to == kCaptureToRaw ? "both.yuv" : to == kCaptureToJpeg ? "both.jpg"
                                    : to == kCaptureToTiff                               ? "both.tif"
                                                                                         : "both.bmp");
      g.SetCaptureFileName(name);
      ASSERT_TRUE(g.GrabFrame());
      if (to == kCaptureToRaw) {
        // The packed frames of the two inputs, each with its own counter.
        for (const std::string& file : {name, Path("both.Key.yuv")}) {
          const std::vector<uint8_t> got = ReadFileBytes(file);
          ASSERT_EQ(got.size(), 5529600u);
          const auto burn = ryx::sim::DecodeBurnIn(got.data(), got.size(), kStandard1080, kFbf10BitYCbCr);
          ASSERT_TRUE(burn);
          EXPECT_EQ(burn->input, file == name ? 1u : 2u);
          std::vector<uint8_t> want(got.size());
          ASSERT_TRUE(ryx::sim::RenderPicture(kStandard1080, kFbf10BitYCbCr, *burn, want.data(), want.size()));
          for (uint32_t y = 0; y < kHeight; ++y) {
            const size_t line = 1280 * 4;
            ASSERT_EQ(std::memcmp(got.data() + y * line, want.data() + (field ? y & ~1u : y) * line, line), 0)
                << file << " line " << y;
          }
        }
        continue;
      }
      CWinBmp image;
      if (to == kCaptureToImageOnly) {
        image = g.GetBitmap();
      } else if (to == kCaptureToClipboard) {
        ASSERT_TRUE(OpenClipboard(nullptr));
        HANDLE data = GetClipboardData(CF_DIB);
        ASSERT_NE(data, nullptr);
        image.CreateFromPackedDIB(static_cast<const BYTE*>(GlobalLock(data)), GlobalSize(data));
        GlobalUnlock(data);
        CloseClipboard();
      } else {
        CAnyPicDecoder().MakeBmpFromFile(name.c_str(), &image);
      }
      ASSERT_EQ(image.GetWidth(), static_cast<LONG>(kWidth));
      ASSERT_EQ(image.GetHeight(), static_cast<LONG>(kHeight));
      std::vector<uint8_t> got = pixels(image);
      if (to == kCaptureToJpeg) {
        // No key in a JPEG file; its colours near the bars' away from their edges.
        for (size_t i = 3; i < got.size(); i += 4) got[i] = 0;
        const std::vector<uint8_t> want = [&] {
          std::vector<uint8_t> bgra(got.size());
          EXPECT_TRUE(ryx::sim::RenderPicture(kStandard1080, kFbf8BitBGRA, {1, 0}, bgra.data(), bgra.size()));
          return bgra;
        }();
        for (uint32_t y : {100u, 540u, 1079u}) {
          for (uint32_t bar = 0; bar < 8; ++bar) {
            const size_t at = (size_t{y} * kWidth + (2 * bar + 1) * kWidth / 16) * 4;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[at + c], want[at + c], 3) << "bar " << bar << " line " << y;
          }
        }
        continue;
      }
      EXPECT_TRUE(image.HasAlpha());
      if (to == kCaptureToImageOnly) {
        EXPECT_EQ(compare(got, field, 8, 1, true), "");
      } else {
        EXPECT_EQ(compare(got, field, 0, 0, false), "");
      }
    }
  }
}

// ---- Images

TEST_F(GrabberTest, ImageFilesReadBackAtTheirSizes) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat1080i5994, 0));
  SetFormat(kFormat1080i5994);
  const struct {
    uint32_t to;
    uint32_t size;
    const char* name;
    PicFormat format;
    LONG width, height;
  } cases[] = {
      {kCaptureToBmp, 50, "half.bmp", PicFormat::kBmp, 960, 540},
      {kCaptureToJpeg, 100, "full.jpg", PicFormat::kJpeg, 1920, 1080},
      {kCaptureToTiff, 25, "quarter.tif", PicFormat::kTiff, 480, 270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COrx2FrameGrabber g(0);
    g.SetCaptureTo(c.to);
    g.SetCaptureSize(c.size);
    g.SetCaptureJPGQuality(90);
    g.SetCaptureFileName(Path(c.name));
    ASSERT_TRUE(g.GrabFrame());
    CAnyPicDecoder decoder;
    CWinBmp image;
    decoder.MakeBmpFromFile(Path(c.name).c_str(), &image);
    EXPECT_EQ(decoder.GetLastFormat(), c.format);
    EXPECT_EQ(image.GetWidth(), c.width);
    EXPECT_EQ(image.GetHeight(), c.height);
  }
}

// Bars drawn on the board's input come back as their colours; SD pictures through the SD matrix.
TEST_F(GrabberTest, LiveBarsGrabbedToBmpKeepTheirColours) {
  const struct {
    VideoFormat format;
    uint32_t width, height;
    uint32_t from;
    int tolerance;
  } cases[] = {
      // The HD matrix of the line conversions runs a few steps hot on saturated colours.
      {kFormat525_5994, 720, 486, kCaptureInput1, 2},
      {kFormat625_5000, 720, 576, kCaptureInput2, 2},
      {kFormat1080i5994, 1920, 1080, kCaptureInput1, 8},
      {kFormat720p5994, 1280, 720, kCaptureBothInputs, 0},  // 32-bit key pixels, copied as they are
  };
  const uint8_t bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                              {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};  // R, G, B
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, c.format, c.format));
    SetFormat(c.format);
    // The channels show frames of their own, as after a bit-file load.
    Board().Write(RegCh2OutputFrame, 4);
    {
      COrx2FrameGrabber g(0);
      g.SetCaptureFrom(c.from);
      g.SetCaptureTo(kCaptureToBmp);
      g.SetCaptureFileName(Path("bars.bmp"));
      ASSERT_TRUE(g.GrabFrame());
    }
    CWinBmp image;
    CAnyPicDecoder().MakeBmpFromFile(Path("bars.bmp").c_str(), &image);
    ASSERT_EQ(image.GetWidth(), static_cast<LONG>(c.width));
    ASSERT_EQ(image.GetHeight(), static_cast<LONG>(c.height));
    const BYTE* line = image.GetLine(static_cast<LONG>(c.height / 2));
    for (uint32_t i = 0; i < 8; ++i) {
      const BYTE* p = line + 4 * ((2 * i + 1) * c.width / 16);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(p[2 - ch], bars[i][ch], c.tolerance) << "bar " << i << " channel " << ch;
      }
    }
    TearDown();
  }
}

// The image of a grab is written whole, so a grab after a grab writes it into the same buffer, without
// clearing it first: it holds the later frame (the input's counter burnt into it), none of the earlier one.
TEST_F(GrabberTest, AGrabAfterAGrabFillsTheSameImageWithTheLaterFrame) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat1080i5994, 0));
  SetFormat(kFormat1080i5994);
  COrx2FrameGrabber g(0);  // capture to 7: the image only
  auto counter = [&] {
    CWinBmp& image = g.GetBitmap();
    const size_t bytes = image.GetBytesPerLine() * static_cast<size_t>(image.GetHeight());
    auto burn = ryx::sim::DecodeBurnIn(image.GetLine(0), bytes, kStandard1080, kFbf8BitBGRA);
    EXPECT_TRUE(burn.has_value());
    return burn ? burn->counter : 0;
  };
  ASSERT_TRUE(g.GrabFrame());
  const BYTE* first = g.GetBitmap().GetLine(0);
  const uint32_t before = counter();
  ASSERT_TRUE(g.GrabFrame());
  EXPECT_EQ(g.GetBitmap().GetLine(0), first);
  EXPECT_GT(counter(), before);
}

TEST_F(GrabberTest, ClipboardReceivesTheFrameAsADib) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, kFormat720p5994, 0));
  SetFormat(kFormat720p5994);
  COrx2FrameGrabber g(0);
  g.SetCaptureTo(kCaptureToClipboard);
  g.SetCaptureSize(50);
  ASSERT_TRUE(g.GrabFrame());
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_DIB);
  ASSERT_NE(data, nullptr);
  CWinBmp image;
  image.CreateFromPackedDIB(static_cast<const BYTE*>(GlobalLock(data)), GlobalSize(data));
  GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(image.GetWidth(), 640);
  EXPECT_EQ(image.GetHeight(), 360);
}

// ---- Failures

TEST_F(GrabberTest, FailedSaveReportsFailureAndRestoresTheBoard) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  SetFormat(kFormat1080i5994);
  for (uint32_t to : {kCaptureToBmp, kCaptureToRaw, kCaptureToTiff}) {
    SCOPED_TRACE(to);
    COrx2FrameGrabber g(0);
    Board().Write(RegCh1PCIAccessFrame, 7);
    Board().Write(RegCh2PCIAccessFrame, 8);
    Board().Write(RegVidProcControl, 0x105);
    Board().Write(RegVidProcXptControl, 0x2301);
    Board().Write(RegMixerCoefficient, 0x8000);
    Board().Write(RegGlobalControl, (Board().Read(RegGlobalControl) & ~0xC00u) | (3u << 10));
    ASSERT_TRUE(g.SetUpCaptureRouting());
    g.SetCaptureTo(to);
    g.SetCaptureFileName(Path("missing/folder/out.bin"));
    EXPECT_FALSE(g.GrabFrame());
    // The registers come back as the grab found them (the capture set-up's routing).
    EXPECT_EQ(Board().Read(RegCh1PCIAccessFrame), 7u);
    EXPECT_EQ(Board().Read(RegCh2PCIAccessFrame), 8u);
    EXPECT_EQ(Board().Read(RegVidProcControl), 0x105u);
    EXPECT_EQ(Board().Read(RegVidProcXptControl), 0x2302u);
    EXPECT_EQ(Board().Read(RegMixerCoefficient), 0x10000u);
    EXPECT_EQ((Board().Read(RegGlobalControl) >> 10) & 3, 1u);
    EXPECT_EQ(Board().Read(RegCh1Control) & 1, 0u);
  }
  // Called on their own, the encoders still throw the kit's exception.
  COrx2FrameGrabber g(0);
  g.SetCaptureTo(kCaptureToBmp);
  g.SetCaptureFileName(Path("missing/out.bmp"));
  ASSERT_TRUE(g.ConvertFrameToBitmap(1, 0, false));
  EXPECT_THROW(g.SaveBitmap(), CTextException);
}

TEST_F(GrabberTest, UnknownSourceAndTheLargeStandardAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartHost(kPemu2, 0, 0));
  SetFormat(kFormat1080i5994);
  COrx2FrameGrabber g(0);
  g.SetCaptureFrom(3);
  g.SetCaptureTo(kCaptureToRaw);
  g.SetCaptureFileName(Path("x.yuv"));
  EXPECT_FALSE(g.GrabFrame());
  EXPECT_FALSE(std::filesystem::exists(Path("x.yuv")));
  // No picture size is defined for the 2K standard.
  g.SetCaptureFrom(0);
  ASSERT_TRUE(g.SetVideoStandard(kStandard2K));
  EXPECT_FALSE(g.GrabFrame());
  EXPECT_FALSE(g.ConvertFrameToBitmap(1, 0, false));
}

TEST(KeyFileNameTest, InsertsBeforeTheLastDotOfTheFileName) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"c:\\temp\\frame.yuv", "c:\\temp\\frame.Key.yuv"},
      {"/tmp/a.yuv", "/tmp/a.Key.yuv"},
      {"/tmp/still.yuv.bmp", "/tmp/still.yuv.Key.bmp"},
      {"/tmp/dir.d/frame", "/tmp/dir.d/frame.Key"},  // a dot in the folder does not count
      {"c:\\dir.d\\frame", "c:\\dir.d\\frame.Key"},
      {"frame", "frame.Key"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeKeyFileName(c.path), c.key) << c.path;
}

}  // namespace
