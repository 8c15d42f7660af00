// Files dropped on the panel's pages and image names on the clipboard, through the window layer to the
// simulated board: pictures into the frame buffer, bit files into the FPGA, and what is refused is told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "PanelUiTestSupport.h"
#include "devlib/COrx2TestPattern.h"
#include "devlib/Registers.h"
#include "panel/PanelResources.h"
#include "ryx/clock.h"
#include "ryx/imaging/imaging.h"
#include "ryx/process.h"

namespace panel_test {
namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr int kWhiteLevel = 255, kBlackLevel = 0;

bool Near(int value, int want) { return value >= want - 8 && value <= want + 8; }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class PanelBoardOperationsTest : public PanelUiTest {
 protected:
  // Opens the sheet at the Video Settings page, which takes dropped files.
  static void OpenSheet() { ryx::user::ClickTrayIcon(MainWindow(), kTrayIconId, WM_LBUTTONDBLCLK); }
  static void DropOnPage(const std::vector<std::string>& paths) {
    ASSERT_NE(Sheet(), nullptr);
    ASSERT_TRUE(ryx::user::DropFiles(CurrentPage(Sheet()), paths, {20, 20}));
  }
};

TEST_F(PanelBoardOperationsTest, ADroppedPictureGoesOnAirOnChannelOne) {
  StartHost({kBoardPemu2});
  WriteBmp(Path("white.bmp"), 480, 270, kWhite);
  WriteBmp(Path("black.bmp"), 480, 270, kBlack);
  RunPanel({
      [&] {
        EXPECT_FALSE(Near(MiddleLevel(0, 1), kWhiteLevel));
        OpenSheet();
      },
      // Several files: only the first counts.
      [&] { DropOnPage({Path("white.bmp"), Path("black.bmp")}); },
      [&] {
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
        EXPECT_EQ(Reg(0, RegCh1OutputFrame) == Reg(0, RegCh1PCIAccessFrame), false);
        DropOnPage({Path("black.bmp")});
      },
      [&] { EXPECT_TRUE(Near(MiddleLevel(0, 1), kBlackLevel)) << MiddleLevel(0, 1); },
  });
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(PanelBoardOperationsTest, ADroppedBitFileIsProgrammedAndTheBoardBroughtBackToItsSettings) {
  StartHost({kBoardPemu2});
  StoreDword(BoardKey(1), "ReferenceSource", 1);
  WriteBitfile(Path("pemu2 design.bit"), kBoardPemu2);
  const uint64_t loads = Board(0).LoadedDesign().loads;
  RunPanel({
      [&] {
        // Something else moved the frames and the reference since the panel started.
        Board(0).Write(RegCh1OutputFrame, 2);
        Board(0).Write(RegCh2OutputFrame, 2);
        OpenSheet();
      },
      [&] { DropOnPage({Path("pemu2 design.bit")}); },
      [&] {
        const auto design = Board(0).LoadedDesign();
        EXPECT_EQ(design.loads, loads + 1);
        EXPECT_TRUE(design.configured);
        EXPECT_EQ(Reg(0, RegCh1OutputFrame), 0u);
        EXPECT_EQ(Reg(0, RegCh1PCIAccessFrame), 1u);
        EXPECT_EQ(Reg(0, RegCh2OutputFrame), 4u);
        EXPECT_EQ(Reg(0, RegCh2PCIAccessFrame), 5u);
        EXPECT_EQ((Reg(0, RegGlobalControl) & kRegMaskReferenceSource) >> kRegShiftReferenceSource, 1u);
        EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
      },
  });
}

TEST_F(PanelBoardOperationsTest, WhatCannotBeLoadedIsToldAndThePanelGoesOn) {
  StartHost({kBoardPemu2});
  StoreDword(BoardKey(1), "VideoFormat", 2);
  WriteText(Path("broken.bit"), "this is no FPGA design");
  WriteText(Path("notes.txt"), "no picture either");
  WriteText(Path("short.yuv"), std::string(1000, 'x'));
  uint64_t loads = 0;
  int luma = 0;
  RunPanel({
      [&] {
        loads = Board(0).LoadedDesign().loads;
        luma = MiddleLevel(0, 1);
        OpenSheet();
      },
      [&] { DropOnPage({Path("broken.bit")}); },
      [&] {
        auto boxes = ryx::user::TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Oops");
        EXPECT_EQ(boxes[0].text, "Couldn't find bit file Signature");
        EXPECT_EQ(Board(0).LoadedDesign().loads, loads);
        DropOnPage({Path("notes.txt")});
      },
      [&] {
        auto boxes = ryx::user::TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Oops");
        EXPECT_FALSE(boxes[0].text.empty());
        DropOnPage({Path("short.yuv")});
      },
      [&] {
        auto boxes = ryx::user::TakeMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Oops");
        EXPECT_NE(boxes[0].text.find("short.yuv"), std::string::npos) << boxes[0].text;
        EXPECT_EQ(MiddleLevel(0, 1), luma);
        // The settings are as they were, and the panel still answers.
        EXPECT_EQ(StoredDword(BoardKey(1), "VideoFormat"), 2u);
        ryx::user::ClickWindow(GetDlgItem(Sheet(), IDCANCEL));
        TrayMenuChoice(0);
      },
      [&] { EXPECT_EQ(ryx::user::TakeMenus().size(), 1u); },
  });
}

int g_viewer_told = 0;
LRESULT ViewerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DRAWCLIPBOARD) ++g_viewer_told;
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

TEST_F(PanelBoardOperationsTest, AClipboardImageNameIsDownloadedWhenAutomaticDownloadIsOn) {
  StartHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  WriteBmp(Path("white picture.bmp"), 320, 180, kWhite);
  WriteBmp(Path("black.bmp"), 320, 180, kBlack);
  WriteText(Path("notes.txt"), "text");
  // A viewer that was there before the panel: the panel passes the news on to it.
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = ViewerProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "EarlierViewer";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  HWND viewer = CreateWindowExA(0, "EarlierViewer", "earlier viewer", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  ASSERT_EQ(SetClipboardViewer(viewer), nullptr);
  g_viewer_told = 0;

  RunPanel({
      [&] {
        EXPECT_EQ(GetClipboardViewer(), MainWindow());
        EXPECT_EQ(App().GetNextViewer(), viewer);
        g_viewer_told = 0;
        PutTextOnClipboard(Path("white picture.bmp"));
      },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
        EXPECT_EQ(g_viewer_told, 1);
        // Switched off from outside: nothing more is downloaded.
        StoreDword(kParams, "AutoClipboardDownload", 0);
        PutTextOnClipboard(Path("black.bmp"));
      },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel));
        StoreDword(kParams, "AutoClipboardDownload", 1);
        // Text that names no picture, or no file, is left alone.
        PutTextOnClipboard(Path("notes.txt"));
      },
      [&] {
        ryx::clipboard::PollChanges();
        PutTextOnClipboard(Path("missing.bmp"));
      },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel));
        EXPECT_EQ(g_viewer_told, 4);
      },
  });
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
  // The panel left the chain as it found it.
  EXPECT_EQ(GetClipboardViewer(), viewer);
  ChangeClipboardChain(viewer, nullptr);
}

// A path as a file manager copies it: "file://" and the path, each byte outside the unreserved set escaped.
std::string FileUri(const std::string& path, const std::string& host = "") {
  std::string uri = "file://" + host;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// Clipboard text as desktop programs leave it names its picture too: with the line end `echo` adds or the
// blanks of a selected line around the path, or as a file manager copies files (a percent-escaped URI, a URI
// list). What names no file of this machine is left alone, and a picture the clipboard names that cannot be
// shown is told, naming the board and the file.
TEST_F(PanelBoardOperationsTest, ClipboardTextAsDesktopProgramsLeaveItNamesItsPicture) {
  StartHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  ASSERT_EQ(mkdir(Path("Bilder 2026").c_str(), 0700), 0);
  const std::string white = Path("Bilder 2026/wei\xC3\x9F #1.bmp"), black = Path("black.bmp");
  WriteBmp(white, 320, 180, kWhite);
  WriteBmp(black, 320, 180, kBlack);
  WriteText(Path("broken.png"), "no picture at all");
  struct Case {
    const char* what;
    std::string text;
    int level;  // what is on air afterwards
  } cases[] = {
      {"a line end after the path", white + "\n", kWhiteLevel},
      {"blanks and CR LF around it", " \t" + black + " \r\n", kBlackLevel},
      {"a file URI", FileUri(white), kWhiteLevel},
      {"a URI naming localhost", FileUri(black, "localhost"), kBlackLevel},
      {"a URI list with a comment", "# copied files\r\n" + FileUri(white) + "\r\n", kWhiteLevel},
      {"a file manager's copy", "copy\n" + FileUri(black), kBlackLevel},
      {"a URI of another machine", FileUri(white, "elsewhere.example"), kBlackLevel},
      {"a broken escape", [&] {
         std::string uri = FileUri(white);
         return uri.replace(uri.find("%C3"), 3, "%G3");
       }(), kBlackLevel},
      {"a path inside the text", "see " + white, kBlackLevel},
  };
  std::vector<Step> steps;
  for (const Case& c : cases) {
    steps.push_back([&c] { PutTextOnClipboard(c.text); });
    steps.push_back([this, &c] {
      ryx::clipboard::PollChanges();
      EXPECT_TRUE(Near(MiddleLevel(0, 1), c.level)) << c.what << ": " << MiddleLevel(0, 1);
    });
  }
  steps.push_back([&] {
    EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
    PutTextOnClipboard(Path("broken.png") + "\n");
  });
  steps.push_back([&] {
    ryx::clipboard::PollChanges();
    const auto boxes = ryx::user::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Oops");
    EXPECT_EQ(boxes[0].text.rfind("The clipboard names \"" + Path("broken.png") + "\", which board 1 cannot show: ", 0), 0u)
        << boxes[0].text;
  });
  RunPanel(std::move(steps));
}

// The clipboard text tool as another program runs it: its command line becomes the clipboard text, and the
// panel, told of the change, puts the picture it names on air.
DWORD RunClipText(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CLIPTEXT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  PROCESS_INFORMATION pi{};
  if (!ryx::user::CreateProcessArgv(argv, nullptr, &pi)) return 1000 + GetLastError();
  DWORD code = 999;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) {
    code = 998;
  }
  CloseHandle(pi.hProcess);
  return code;
}

TEST_F(PanelBoardOperationsTest, ClipTextNamingAPictureReachesTheBoard) {
  StartHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  WriteBmp(Path("white picture.bmp"), 320, 180, kWhite);
  WriteBmp(Path("black.bmp"), 320, 180, kBlack);
  RunPanel({
      [&] { EXPECT_EQ(RunClipText({Path("black.bmp")}), 0u); },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kBlackLevel)) << MiddleLevel(0, 1);
        // One argument with a blank in it, as a program (not a shell) passes it.
        EXPECT_EQ(RunClipText({Path("white picture.bmp")}), 0u);
      },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
        // No argument: the tool fails and the clipboard, and so the board, stay as they were.
        EXPECT_EQ(RunClipText({}), 1u);
      },
      [&] {
        ryx::clipboard::PollChanges();
        EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
      },
  });
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(PanelBoardOperationsTest, ABoardHostThatStopsLeavesThePanelRunning) {
  StartHost({kBoardPemu2});
  WriteBitfile(Path("design.bit"), kBoardPemu2);
  WriteBmp(Path("white.bmp"), 64, 64, kWhite);
  RunPanel({
      [&] { OpenSheet(); },
      [&] {
        host_->host().Stop();
        ryx::Clock::Get().StartPump();  // the host's pump went with it
        DropOnPage({Path("design.bit")});
      },
      [&] {
        auto boxes = ryx::user::TakeMessageBoxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().caption, "Oops");
        EXPECT_EQ(boxes.back().text, "Can't Open Board");
        DropOnPage({Path("white.bmp")});
      },
      [&] {
        ryx::user::ClickWindow(GetDlgItem(Sheet(), IDCANCEL));
        TrayMenuChoice(0);
      },
      [&] {
        auto menus = ryx::user::TakeMenus();
        ASSERT_EQ(menus.size(), 1u);
        TrayMenuChoice(kCmdExit);
      },
  });
  EXPECT_FALSE(ClosedByTest());
}

// The same operations called on the board settings object itself, as the pages and the command interface do.
class BoardOperationsTest : public PanelUiTest {
 protected:
  void SetUp() override {
    PanelUiTest::SetUp();
    StartHost({kBoardPemu2});
  }
  // A raw 1080-line frame file of one colour, packed 10-bit components (Cb Y Cr in each word).
  void WriteRawFrame(const std::string& path, uint16_t y) {
    const uint32_t word = 512u | (uint32_t{y} << 10) | (512u << 20);
    std::vector<uint32_t> words(5529600 / 4, word);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  }
  void PutDibOnClipboard(uint32_t bgra) {
    CWinBmp image;
    image.Create(64, 36, 32, false);
    for (int y = 0; y < 36; ++y) {
      auto* line = reinterpret_cast<uint32_t*>(image.GetLine(y));
      for (int x = 0; x < 64; ++x) line[x] = bgra;
    }
    const std::vector<BYTE> dib = image.GetPackedDIB();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, dib.size());
    std::memcpy(GlobalLock(mem), dib.data(), dib.size());
    GlobalUnlock(mem);
    SetClipboardData(CF_DIB, mem);
    CloseClipboard();
  }
};

TEST_F(BoardOperationsTest, ARawFrameTakesItsKeyCompanionToChannelTwo) {
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  // Each channel on frames of its own, as after a bit-file load.
  ASSERT_TRUE(panel.GetCard().SetOutputFrame(2, 4));
  ASSERT_TRUE(panel.GetCard().SetPCIAccessFrame(2, 5));
  // Both names of the companion: the panel's own (a.Key) and the one the frame grabber writes (b.Key.yuv).
  for (const char* companion : {"a.Key", "b.Key.yuv"}) {
    SCOPED_TRACE(companion);
    const std::string frame = Path(std::string(1, companion[0]) + ".yuv");
    WriteRawFrame(frame, 940);
    WriteRawFrame(Path(companion), 64);
    ASSERT_TRUE(panel.SetCh2OutputMode(1));
    panel.DownloadFileToChannel(frame.c_str(), 1);
    EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
    EXPECT_TRUE(Near(MiddleLevel(0, 2), kBlackLevel)) << MiddleLevel(0, 2);
    EXPECT_EQ(StoredDword(BoardKey(1), "Ch2OutputMode"), 0u);
  }
  // On channel 2 no companion is looked for.
  WriteRawFrame(Path("c.yuv"), 940);
  WriteRawFrame(Path("c.Key"), 64);
  ASSERT_TRUE(panel.SetCh2OutputMode(1));
  panel.DownloadFileToChannel(Path("c.yuv").c_str(), 2);
  EXPECT_TRUE(Near(MiddleLevel(0, 2), kWhiteLevel)) << MiddleLevel(0, 2);
  EXPECT_EQ(StoredDword(BoardKey(1), "Ch2OutputMode"), 0u);
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(BoardOperationsTest, TestPatternsAreGeneratedWithTheStoredOrTheGivenChoice) {
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  WriteBmp(Path("white.bmp"), 64, 36, kWhite);
  panel.DownloadFileToChannel(Path("white.bmp").c_str(), 2);
  ASSERT_TRUE(Near(MiddleLevel(0, 2), kWhiteLevel));
  ASSERT_TRUE(panel.SetTestPattern(2, kPatternBlack));
  panel.ApplyTestPattern(2);
  EXPECT_TRUE(Near(MiddleLevel(0, 2), kBlackLevel)) << MiddleLevel(0, 2);

  panel.DownloadFileToChannel(Path("white.bmp").c_str(), 1);
  ASSERT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel));
  EXPECT_TRUE(panel.GenerateTestPattern(1, kPatternBlack, 7));
  EXPECT_TRUE(Near(MiddleLevel(0, 1), kBlackLevel)) << MiddleLevel(0, 1);
  EXPECT_EQ(StoredDword(BoardKey(1), "TestPatternCh1"), std::nullopt);  // nothing stored

  PanelBoard missing;
  EXPECT_FALSE(missing.OpenBoard(5));
  EXPECT_FALSE(missing.GenerateTestPattern(1, kPatternBlack, 7));
}

TEST_F(BoardOperationsTest, AClipboardBitmapIsDownloadedOnlyOnAThirtyTwoBitDisplay) {
  PanelBoard panel;
  ASSERT_TRUE(panel.OpenBoard(0));
  StoreDword(kParams, "AutoClipboardDownload", 1);
  PutDibOnClipboard(kWhite);
  panel.DownloadClipboard(1, 1, false, true);
  EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel)) << MiddleLevel(0, 1);
  ryx::user::SetDisplayBitsPerPixel(16);
  PutDibOnClipboard(kBlack);
  panel.DownloadClipboard(1, 1, false, true);
  EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel));
  ryx::user::SetDisplayBitsPerPixel(0);
  StoreDword(kParams, "AutoClipboardDownload", 0);
  panel.DownloadClipboard(1, 1, false, true);
  EXPECT_TRUE(Near(MiddleLevel(0, 1), kWhiteLevel));
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

}  // namespace
}  // namespace panel_test
