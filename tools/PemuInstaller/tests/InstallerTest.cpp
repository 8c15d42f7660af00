// The installer menu run offscreen on the virtual clock over a copy of the test medium (tests/medium: setup
// scripts and documents) with a stand-in text viewer and desktop opener (tests/desktop). What the started
// programs say comes back through a FIFO, so no test ever sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "background.h"
#include "dialog_object.h"
#include "installer_dialog.h"
#include "resource.h"
#include "ryx/clock.h"
#include "ryx/process.h"
#include "ryx/winuser.h"

namespace pemu {
namespace {

namespace fs = std::filesystem;

// Runs `steps` one by one from inside the dialog's modal loop, each after the messages of the one before.
class Script {
 public:
  explicit Script(std::vector<std::function<void(HWND)>> steps) : steps_(std::move(steps)) {}
  // Wraps the dialog: the script starts once the dialog is up.
  INT_PTR Run(InstallerDialog& dialog) {
    // The wrapper has no pointer to its Script, so it reaches it through this static; only one
    // script can run at a time.
    current_ = this;
    target_ = &dialog;
    DialogParams params;
    // The dialog is built around the wrapper, not the installer, so every message passes through
    // the wrapper first.
    params.object = &wrapper_;
    INT_PTR r = DialogBoxParamA(InstallerModule(), MAKEINTRESOURCEA(IDD_INSTALLER), nullptr, DialogObjectProc,
                                reinterpret_cast<LPARAM>(&params));
    current_ = nullptr;
    return r;
  }
  // Holds what the installer answered to WM_INITDIALOG; stays -1 if the dialog never got that far.
  INT_PTR init_result = -1;

 private:
  static constexpr UINT kStep = WM_APP + 50;
  struct Wrapper : DialogObject {
    void SetWindow(HWND) override {}
    INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override {
      Script* s = current_;
      if (message == kStep) {
        // kStep is posted again only after the step has run. That puts it behind any message the
        // step posted itself, such as a click.
        if (s->next_ < s->steps_.size()) s->steps_[s->next_++](hwnd);
        if (s->next_ < s->steps_.size()) PostMessageA(hwnd, kStep, 0, 0);
        return TRUE;
      }
      INT_PTR r = s->target_->HandleMessage(hwnd, message, wparam, lparam);
      if (message == WM_INITDIALOG) {
        s->init_result = r;
        // The first step waits for WM_INITDIALOG, so the installer has its window and buttons
        // before anything is clicked.
        PostMessageA(hwnd, kStep, 0, 0);
      }
      return r;
    }
  };
  static inline Script* current_ = nullptr;
  std::vector<std::function<void(HWND)>> steps_;
  size_t next_ = 0;
  InstallerDialog* target_ = nullptr;
  Wrapper wrapper_;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is installed once for the whole test program, not once per test.
    static bool clock = false;
    if (!clock) {
      ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
      ryx::Clock::Get().StartPump();
      clock = true;
    }
    char tmpl[] = "/tmp/ryx-installer-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    medium_ = dir_ + "/medium";
    // Each test works on its own copy, so removing files or changing permissions leaves the source
    // medium untouched.
    fs::copy(TEST_MEDIUM, medium_, fs::copy_options::recursive);
    fs::create_directory(dir_ + "/elsewhere");
    setenv("RYX_WINDOWS", (dir_ + "/windows").c_str(), 1);
    setenv("RYX_CLIPBOARD", (dir_ + "/clipboard").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("RYX_TEXT_VIEWER", TEST_DESKTOP "/viewer", 1);
    path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(TEST_DESKTOP) + ":" + path_).c_str(), 1);
    said_ = dir_ + "/said";
    ASSERT_EQ(mkfifo(said_.c_str(), 0600), 0);
    // Opened for both reading and writing, so the open does not wait for a writer. Reads also do
    // not see end of file when a started program closes its end.
    said_fd_ = open(said_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(said_fd_, 0);
    setenv("PEMU_TEST_SAID", said_.c_str(), 1);
    unsetenv("PEMU_TEST_HOLD");
    // The programs are found beside the installer, not from the current folder.
    was_ = fs::current_path();
    fs::current_path(dir_ + "/elsewhere");
    // Reports a non-NT platform so every button is shown and enabled; TearDown sets NT back.
    ryx::user::SetReportedPlatformId(VER_PLATFORM_WIN32_WINDOWS);
    ryx::user::CaptureMessageBoxes(true);
    // Drains boxes left by an earlier test, so each test sees only its own.
    ryx::user::TakeMessageBoxes();
  }
  void TearDown() override {
    ryx::user::CaptureMessageBoxes(false);
    ryx::user::SetReportedPlatformId(VER_PLATFORM_WIN32_NT);
    fs::current_path(was_);
    setenv("PATH", path_.c_str(), 1);
    unsetenv("PEMU_TEST_SAID");
    unsetenv("PEMU_TEST_HOLD");
    close(said_fd_);
    fs::remove_all(dir_);
  }

  // The next line a started program said; empty when none comes in a long while (the test fails then).
  std::string NextLine() {
    std::string line;
    ryx::Clock::IdleScope idle;
    char c;
    for (;;) {
      pollfd p{said_fd_, POLLIN, 0};
      // Gives up after 30 s with no byte and returns what was read so far, so the caller's
      // comparison fails.
      if (poll(&p, 1, 30000) != 1 || read(said_fd_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  bool NothingSaid() {
    pollfd p{said_fd_, POLLIN, 0};
    // With a zero timeout, this is true only when nothing is waiting in the FIFO at this moment.
    return poll(&p, 1, 0) == 0;
  }

  static void Click(HWND dialog, int id) { ASSERT_TRUE(ryx::user::ClickWindow(GetDlgItem(dialog, id))); }
  static bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }
  static bool Visible(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }
  // The dialog manager turns Escape into IDCANCEL, and the installer ends the dialog with 1.
  static void Close(HWND dialog) { ASSERT_TRUE(ryx::user::PressKey(GetDlgItem(dialog, IDC_HELP_README), VK_ESCAPE)); }
  static DWORD ThreadEnd(HANDLE thread) {
    DWORD code = 0;
    // 999 marks a failed wait or query, distinct from the 1 every launch thread returns.
    if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code)) return 999;
    return code;
  }

  std::string dir_, medium_, path_, said_;
  fs::path was_;
  int said_fd_ = -1;
};

// Every button of dialog 106, in the order the dialog resource lists them.
constexpr int kAllButtons[] = {IDC_ABOUT_DRIVER, IDC_INSTALL_PEMUSD, IDC_INSTALL_PEMUHD,
                               IDC_INSTALL_PEMU2, IDC_INSTALL_SDK,    IDC_INSTALL_TOOLS,
                               IDC_INSTALL_DIRECTX, IDC_RELEASE_NOTES, IDC_HELP_README};

TEST_F(InstallerTest, EachButtonStartsItsProgramOrOpensItsDocument) {
  InstallerDialog installer(InstallerModule(), medium_);
  // A click takes effect when the dialog's loop has run: each press is a step of its own before its check.
  auto setup = [&](int id, const char* folder, std::function<HANDLE()> thread) {
    return std::vector<std::function<void(HWND)>>{
        [=](HWND d) { Click(d, id); },
        [=, this](HWND d) {
          EXPECT_EQ(NextLine(), std::string("setup ") + folder + " 0");
          // Greyed at once; its thread waited for the program and ended with it.
          EXPECT_FALSE(Enabled(d, id)) << id;
          // The getter is called only after the click's step has run, so it sees the handle
          // StartSetup stored.
          ASSERT_NE(thread(), nullptr) << id;
          EXPECT_EQ(ThreadEnd(thread()), 1u) << id;
        }};
  };
  // The three control-panel buttons share the panel slot; tools has a slot of its own.
  auto panel = [&] { return installer.PanelSetupThread(); };
  auto tools = [&] { return installer.ToolsSetupThread(); };
  auto document = [&](int id, const std::string& said) {
    return std::vector<std::function<void(HWND)>>{
        [=](HWND d) { Click(d, id); },
        [=, this, &installer](HWND d) {
          EXPECT_EQ(NextLine(), said);
          EXPECT_TRUE(Enabled(d, id)) << id;
          ASSERT_FALSE(installer.DocumentThreads().empty());
          // The newest handle belongs to the document just opened.
          EXPECT_EQ(ThreadEnd(installer.DocumentThreads().back()), 1u);
        }};
  };
  std::vector<std::vector<std::function<void(HWND)>>> parts = {
      {[&](HWND d) {
        for (int id : kAllButtons) {
          EXPECT_TRUE(Visible(d, id)) << id;
          EXPECT_TRUE(Enabled(d, id)) << id;
        }
      }},
      document(IDC_ABOUT_DRIVER, "viewer " + medium_ + "/driverinfo.txt"),
      setup(IDC_INSTALL_PEMUSD, "PemuSDControlPanel", panel),
      setup(IDC_INSTALL_PEMUHD, "PemuHDControlPanel", panel),
      setup(IDC_INSTALL_PEMU2, "Pemu2ControlPanel", panel),
      setup(IDC_INSTALL_TOOLS, "Tools", tools),
      // "Install SDK" greys itself and, like "Install DirectX 9", starts nothing: the next word is Help's.
      {[&](HWND d) { Click(d, IDC_INSTALL_SDK); }, [&](HWND d) { Click(d, IDC_INSTALL_DIRECTX); },
       [&](HWND d) {
         EXPECT_FALSE(Enabled(d, IDC_INSTALL_SDK));
         EXPECT_TRUE(Enabled(d, IDC_INSTALL_DIRECTX));
       }},
      document(IDC_HELP_README, "viewer " + medium_ + "/readme.txt"),
      document(IDC_HELP_README, "viewer " + medium_ + "/readme.txt"),  // documents open again and again
      {[&](HWND d) { Click(d, IDC_RELEASE_NOTES); },
       [&](HWND d) {
         EXPECT_EQ(NextLine(), "xdg-open " + medium_ + "/releasenotes.html");
         EXPECT_TRUE(Enabled(d, IDC_RELEASE_NOTES));
         // Three viewer threads: one for the driver notes and two for the readme. The release
         // notes went through the opener, which adds no thread.
         EXPECT_EQ(installer.DocumentThreads().size(), 3u);
         // A greyed button does nothing any more.
         EXPECT_FALSE(ryx::user::ClickWindow(GetDlgItem(d, IDC_INSTALL_PEMUHD)));
         Close(d);
       }},
  };
  std::vector<std::function<void(HWND)>> steps;
  // The parts are flattened into one list, so the whole test is a single dialog run.
  for (auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  Script script(steps);
  EXPECT_EQ(script.Run(installer), 1);
  // Nothing beyond what was checked was said, and no message box came up.
  EXPECT_TRUE(NothingSaid());
  EXPECT_TRUE(ryx::user::TakeMessageBoxes().empty());
}

TEST_F(InstallerTest, OnAnNtFamilySystemTheOlderBoardsAndTheExtrasAreOff) {
  struct Case {
    DWORD platform;
    INT_PTR init_result;
    std::vector<int> hidden, greyed;
  } cases[] = {
      {VER_PLATFORM_WIN32_NT, TRUE, {IDC_INSTALL_SDK, IDC_INSTALL_DIRECTX}, {IDC_INSTALL_PEMUSD, IDC_INSTALL_PEMU2}},
      {VER_PLATFORM_WIN32_WINDOWS, FALSE, {}, {}},
  };
  for (const Case& c : cases) {
    // Set before the dialog is made, because the platform is read in WM_INITDIALOG.
    ryx::user::SetReportedPlatformId(c.platform);
    InstallerDialog installer(InstallerModule(), medium_);
    Script script({[&](HWND d) {
      auto in = [](const std::vector<int>& v, int id) { return std::find(v.begin(), v.end(), id) != v.end(); };
      for (int id : kAllButtons) {
        EXPECT_EQ(Visible(d, id), !in(c.hidden, id)) << c.platform << " " << id;
        EXPECT_EQ(Enabled(d, id), !in(c.greyed, id)) << c.platform << " " << id;
      }
      Close(d);
    }});
    EXPECT_EQ(script.Run(installer), 1);
    EXPECT_EQ(script.init_result, c.init_result);
  }
}

TEST_F(InstallerTest, WhatCannotBeFoundOrStartedIsToldInABox) {
  // Removes the tools setup and two documents, and leaves the PemuHD setup readable but not
  // executable.
  fs::remove(medium_ + "/Tools/setup.exe");
  fs::remove(medium_ + "/driverinfo.txt");
  fs::remove(medium_ + "/releasenotes.html");
  fs::permissions(medium_ + "/PemuHDControlPanel/setup.exe", fs::perms::owner_read | fs::perms::group_read);
  InstallerDialog installer(InstallerModule(), medium_);
  auto box = [](const std::string& text) {
    std::vector<ryx::user::MessageBoxRecord> boxes = ryx::user::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << text;
    EXPECT_EQ(boxes[0].caption, "Ryx Pemu Installer");
    EXPECT_EQ(boxes[0].text, text);
  };
  // What the launch threads write on standard output, kept in the test's folder.
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const std::string out = dir_ + "/stdout";
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  dup2(out_fd, STDOUT_FILENO);
  close(out_fd);
  Script script({
      [&](HWND d) { Click(d, IDC_INSTALL_TOOLS); },
      [&](HWND d) {
        box("Could not find the setup program " + medium_ + "/Tools/setup.exe.\n\nThe installation medium is "
            "incomplete.");
        // Greyed although nothing started, because StartSetup greys the button before it looks for
        // the file.
        EXPECT_FALSE(Enabled(d, IDC_INSTALL_TOOLS));
        EXPECT_EQ(installer.ToolsSetupThread(), nullptr);
        Click(d, IDC_ABOUT_DRIVER);
      },
      [&](HWND d) {
        box("Could not find " + medium_ + "/driverinfo.txt.");
        EXPECT_TRUE(installer.DocumentThreads().empty());
        Click(d, IDC_RELEASE_NOTES);
      },
      [&](HWND d) {
        box("Could not find " + medium_ + "/releasenotes.html.");
        // A program that is there but cannot run: its thread notes it and the dialog tells the user.
        Click(d, IDC_INSTALL_PEMUHD);
      },
      [&](HWND) { EXPECT_EQ(ThreadEnd(installer.PanelSetupThread()), 1u); },
      [&](HWND) {
        box("Could not start " + medium_ + "/PemuHDControlPanel/setup.exe (error " +
            std::to_string(ERROR_ACCESS_DENIED) + ").");
        // No opener on this desktop, and no text viewer.
        std::ofstream(medium_ + "/releasenotes.html") << "<html></html>";
        setenv("PATH", (dir_ + "/elsewhere").c_str(), 1);
        setenv("RYX_TEXT_VIEWER", (dir_ + "/no-viewer").c_str(), 1);
      },
      [&](HWND d) { Click(d, IDC_RELEASE_NOTES); },
      [&](HWND d) {
        // With no opener on PATH, ShellExecuteA is expected to report SE_ERR_NOASSOC.
        box("There is no program on this desktop to open " + medium_ + "/releasenotes.html with.");
        Click(d, IDC_HELP_README);
      },
      [&](HWND) { EXPECT_EQ(ThreadEnd(installer.DocumentThreads().back()), 1u); },
      [&](HWND d) {
        // The viewer path is still non-empty, so a launch thread starts and fails with file not
        // found. The box names the viewer path read when the message arrived.
        box("Could not start the text viewer " + dir_ + "/no-viewer (error " + std::to_string(ERROR_FILE_NOT_FOUND) +
            ").");
        Close(d);
      },
  });
  EXPECT_EQ(script.Run(installer), 1);
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  std::ifstream written(out);
  std::stringstream text;
  text << written.rdbuf();
  // One "Oops" from each failed launch: the PemuHD setup and the text viewer.
  EXPECT_EQ(text.str(), "Oops\nOops\n");
  EXPECT_TRUE(NothingSaid());
}

TEST_F(InstallerTest, ClosingTheMenuLeavesAStartedSetupRunning) {
  const std::string hold = dir_ + "/hold";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  // The test's own comment below says the setup listens on this FIFO. The test expects the setup
  // to keep running until the test writes "go" into it.
  setenv("PEMU_TEST_HOLD", hold.c_str(), 1);
  InstallerDialog installer(InstallerModule(), medium_);
  Script script({
      [&](HWND d) { Click(d, IDC_INSTALL_PEMUHD); },
      [&](HWND d) {
        EXPECT_EQ(NextLine(), "setup PemuHDControlPanel 0");
        Close(d);
      },
  });
  EXPECT_EQ(script.Run(installer), 1);
  // The dialog is gone; the setup still runs and its thread still waits for it.
  HANDLE thread = installer.PanelSetupThread();
  ASSERT_NE(thread, nullptr);
  // A 1 s wait that times out shows the thread is still waiting for the setup after the dialog
  // closed.
  EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_TIMEOUT);
  {
    ryx::Clock::IdleScope idle;
    // Opening a FIFO for writing blocks until a reader has it open.
    int fd = open(hold.c_str(), O_WRONLY | O_CLOEXEC);  // opens once the setup listens
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
  }
  EXPECT_EQ(ThreadEnd(thread), 1u);
}

TEST_F(InstallerTest, TheMenuIsDrawnOverItsBackgroundPicture) {
  InstallerDialog installer(InstallerModule(), medium_);
  const std::string png = dir_ + "/installer.png";
  RECT client{};
  Script script({[&](HWND d) {
    UpdateWindow(d);  // paints now: the script's steps come before the paint would
    GetClientRect(d, &client);
    EXPECT_TRUE(ryx::user::GrabWindowPng(d, png));
    if (const char* keep = getenv("RYX_KEEP_PNG")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    Close(d);
  }});
  EXPECT_EQ(script.Run(installer), 1);

  QImage shot(QString::fromStdString(png));
  ASSERT_FALSE(shot.isNull());
  // The grab covers only the client area, so its size is the client rectangle's.
  ASSERT_EQ(shot.width(), client.right);
  ASSERT_EQ(shot.height(), client.bottom);
  // Where no button is, the picture shows its middle part, centred in the dialog.
  HBITMAP bitmap = LoadBitmapA(InstallerModule(), MAKEINTRESOURCEA(IDB_BACKGROUND));
  ASSERT_NE(bitmap, nullptr);
  HDC memory = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // kCentred puts the picture at (client - picture) / 2, so client pixel p shows picture pixel p +
  // (picture - client) / 2. For example, a client 324 wide gives dx = (640 - 324) / 2 = 158.
  const int dx = (kBackgroundWidth - client.right) / 2, dy = (kBackgroundHeight - client.bottom) / 2;
  int compared = 0;
  for (POINT p : {POINT{3, 3}, POINT{client.right - 4, client.bottom / 2}, POINT{5, client.bottom - 5},
                  POINT{client.right / 2, client.bottom * 30 / 222}}) {
    QRgb got = shot.pixel(p.x, p.y);
    COLORREF want = GetPixel(memory, p.x + dx, p.y + dy);
    EXPECT_EQ(RGB(qRed(got), qGreen(got), qBlue(got)), want) << p.x << "," << p.y;
    ++compared;
  }
  EXPECT_EQ(compared, 4);
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
}

// A picture of two colours drawn into a white 20 x 20 canvas in each mode; '#' marks red pixels.
TEST_F(InstallerTest, EachBackgroundModePlacesThePictureWhereItSays) {
  auto picture = [] {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP b = CreateCompatibleBitmap(dc, 4, 2);
    HGDIOBJ old = SelectObject(dc, b);
    RECT all{0, 0, 4, 2};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(dc, &all, red);
    DeleteObject(red);
    SelectObject(dc, old);
    DeleteDC(dc);
    return b;
  };
  // Traced for the 4 x 2 picture. At origin, drawing at (2, 3) covers columns 2 to 5 and rows 3 to
  // 4. Centred in 20 x 10, it sits at ((20 - 4) / 2, (10 - 2) / 2) = (8, 4). Tiled, 20 x 10 holds
  // 5 x 5 whole tiles. Fitted in 20 x 20, it is limited by the width to 20 x 10 at y 5. Fitted in
  // 40 x 10, it is limited by the height to 20 x 10 at x 10. Mode 5 matches no case, so Draw
  // returns false.
  struct Case {
    int mode;
    RECT rect;  // where to draw
    RECT red;   // where red must be (empty: nowhere)
  } cases[] = {
      {BackgroundBitmap::kAtOrigin, {2, 3, 20, 20}, {2, 3, 6, 5}},
      {BackgroundBitmap::kCentred, {0, 0, 20, 10}, {8, 4, 12, 6}},
      {BackgroundBitmap::kTiled, {0, 0, 20, 10}, {0, 0, 20, 10}},
      {BackgroundBitmap::kStretched, {0, 0, 20, 20}, {0, 0, 20, 20}},
      {BackgroundBitmap::kFitted, {0, 0, 20, 20}, {0, 5, 20, 15}},  // limited by the width
      {BackgroundBitmap::kFitted, {0, 0, 40, 10}, {10, 0, 30, 10}},  // limited by the height
      {5, {0, 0, 20, 20}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    HDC canvas = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(canvas, 40, 20);
    HGDIOBJ old = SelectObject(canvas, target);
    RECT all{0, 0, 40, 20};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(canvas, &all, white);
    DeleteObject(white);
    BackgroundBitmap holder;
    // The holder takes the bitmap and frees it when it goes out of scope at the end of the
    // iteration.
    holder.Attach(picture());
    EXPECT_EQ(holder.Draw(canvas, c.rect.left, c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top,
                          SRCCOPY, c.mode),
              c.mode != 5);
    // The whole 40 x 20 canvas is checked, not just the rectangle, so drawing outside it is caught
    // too.
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 40; ++x) {
        bool red = x >= c.red.left && x < c.red.right && y >= c.red.top && y < c.red.bottom;
        ASSERT_EQ(GetPixel(canvas, x, y), red ? RGB(255, 0, 0) : RGB(255, 255, 255))
            << "mode " << c.mode << " at " << x << "," << y;
      }
    }
    SelectObject(canvas, old);
    DeleteObject(target);
    DeleteDC(canvas);
  }
}

// The generic procedure finds its object only where the creator put one, whatever lParam holds.
TEST_F(InstallerTest, TheDialogsObjectComesFromTheParameterBlockOrAPageRecord) {
  struct Recorder : DialogObject {
    void SetWindow(HWND) override {}
    INT_PTR HandleMessage(HWND, UINT message, WPARAM, LPARAM) override {
      seen.push_back(message);
      return 7;
    }
    std::vector<UINT> seen;
  };
  Recorder a;
  DialogParams params;
  params.object = &a;
  DialogParams wrong;
  // One more than kDialogParamsMarker, so ObjectOf does not recognise the block.
  wrong.marker = 0x1DF5E78;
  wrong.object = &a;
  PROPSHEETPAGEA page{};
  // The first 32 bits equal sizeof(PROPSHEETPAGEA), which is how ObjectOf recognises a page
  // record.
  page.dwSize = sizeof(page);
  page.lParam = reinterpret_cast<LPARAM>(&a);
  struct Case {
    LPARAM lparam;
    bool found;
  } cases[] = {
      {reinterpret_cast<LPARAM>(&params), true}, {reinterpret_cast<LPARAM>(&page), true},
      {reinterpret_cast<LPARAM>(&wrong), false}, {0, false},
      {static_cast<LPARAM>(0x10), false},  // no memory there at all
  };
  for (const Case& c : cases) {
    // Each case gets a fresh window whose user data starts at zero, so an object stored in an
    // earlier case is never found.
    HWND w = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    a.seen.clear();
    EXPECT_EQ(DialogObjectProc(w, WM_SETFONT, 0, 0), 0);  // before and after: never the object's
    // 7 is the recorder's answer; without an object, the procedure answers 0.
    EXPECT_EQ(DialogObjectProc(w, WM_INITDIALOG, 0, c.lparam), c.found ? 7 : 0);
    EXPECT_EQ(DialogObjectProc(w, WM_COMMAND, 1, 0), c.found ? 7 : 0);
    EXPECT_EQ(DialogObjectProc(w, WM_NCCALCSIZE, 0, 0), 0);
    EXPECT_EQ(a.seen, (c.found ? std::vector<UINT>{WM_INITDIALOG, WM_COMMAND} : std::vector<UINT>{}));
    DestroyWindow(w);
  }
}

TEST(InstallerFolderTest, IsTheFolderOfTheProgramWhateverTheCurrentFolder) {
  fs::path was = fs::current_path();
  fs::current_path("/");
  // The test program lives in TEST_BINARY_DIR. canonical resolves links so both sides compare as
  // the same path.
  EXPECT_EQ(fs::path(InstallerFolder()), fs::canonical(TEST_BINARY_DIR));
  fs::current_path(was);
}

}  // namespace
}  // namespace pemu
