/*
 * Helpers for the panel's window tests. The panel's WinMain runs on the test thread, and a hidden
 * driver window feeds it queued steps one posted message at a time, then posts finish rounds that
 * close the panel if it is still up. Child panels run as separate processes wired to the parent by
 * a pipe on descriptor 3. StartPanelInChild holds the clock token until the child writes '+'.
 * TearDown kills and reaps any child still running before the board host goes.
 */
#include "PanelUiTestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>

#include "devlib/COrx2Card.h"
#include "devlib/FrameBufferGeometry.h"
#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "panel/PanelResources.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/clock.h"
#include "ryx/imaging/imaging.h"
#include "ryx/registry_store.h"
#include "windriver/driver.h"

namespace panel_test {
namespace {

// Adapts the shipped-bitfile installer to the callback TestHost takes.
bool InstallFiles(const std::string& folder, std::string* error) { return ryx::boardhost::InstallShippedBitfiles(folder, error); }

// The steps of the running panel, played by a window of their own from inside whatever loop runs.
std::deque<Step>* g_steps = new std::deque<Step>();
// Created on the first QueueSteps and reused by every later run in the process.
HWND g_driver = nullptr;
constexpr UINT kMsgStep = WM_APP + 7;
constexpr UINT kMsgFinish = WM_APP + 8;
// Finish messages carry a round count in wparam: 0 through 9 re-post with the count plus one, and
// 10 closes the panel, so the panel gets eleven trips through its queue.
constexpr WPARAM kFinishRounds = 10;
// Set only when the finish rounds had to close the panel themselves; RunPanel resets it.
bool g_closed_by_test = false;

void CloseThePanel() {
  if (HWND main = PanelMainWindow()) PostMessageA(main, WM_CLOSE, 0, 0);
}

// Runs one step per kMsgStep and posts the next message afterwards, so whatever a step posts to
// the panel is handled before the next step runs.
LRESULT DriverProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kMsgFinish) {
    // What the last step set off (a close from the tray, the sheet's end) is queued behind this message;
    // a few rounds to the back of the queue let it happen before the test closes the panel itself.
    if (!PanelMainWindow()) return 0;
    if (wparam < kFinishRounds) {
      PostMessageA(hwnd, kMsgFinish, wparam + 1, 0);
    } else {
      g_closed_by_test = true;
      CloseThePanel();
    }
    return 0;
  }
  if (message != kMsgStep) return DefWindowProcA(hwnd, message, wparam, lparam);
  // A step message that arrives after the queue was emptied does nothing.
  if (g_steps->empty()) return 0;
  // The step is popped before it runs, so a step that calls PlaySteps replaces only the steps
  // still waiting.
  Step step = std::move(g_steps->front());
  g_steps->pop_front();
  step();
  // A fatal failure drops the remaining steps, so the run goes straight to the finish rounds.
  if (::testing::Test::HasFatalFailure()) g_steps->clear();
  PostMessageA(hwnd, g_steps->empty() ? kMsgFinish : kMsgStep, 0, 0);
  return 0;
}

// Replaces any steps still pending and starts with one step message.
void QueueSteps(std::vector<Step> steps) {
  if (!g_driver) g_driver = MessageWindow("PanelTestSteps", "panel test steps", DriverProc);
  g_steps->clear();
  for (auto& s : steps) g_steps->push_back(std::move(s));
  PostMessageA(g_driver, kMsgStep, 0, 0);
}

}  // namespace

// WS_POPUP without WS_VISIBLE keeps the window hidden, with a size of 1×1.
HWND MessageWindow(const char* class_name, const char* title, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = class_name;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, class_name, title, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleA(nullptr),
                         nullptr);
}

void PutTextOnClipboard(const std::string& text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // One extra byte carries the terminating NUL that CF_TEXT needs; the clipboard owns the memory
  // once SetClipboardData takes it.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  std::memcpy(GlobalLock(mem), text.c_str(), text.size() + 1);
  GlobalUnlock(mem);
  SetClipboardData(CF_TEXT, mem);
  CloseClipboard();
}

std::string PrivateFolder(const std::string& path) {
  // The result of mkdir is not checked, so an existing folder's path comes back whatever its mode.
  mkdir(path.c_str(), 0700);
  return path;
}

void PanelUiTest::SetUp() { ryx::user::CaptureMessageBoxes(true); }

// Children are killed and reaped before the host is reset, so none outlives the host it is
// attached to.
void PanelUiTest::TearDown() {
  for (Child& c : children_) {
    if (c.pid > 0) {
      kill(c.pid, SIGKILL);
      Wait(c);
    }
  }
  ryx::user::CaptureMessageBoxes(false);
  host_.reset();
}

void PanelUiTest::StartHost(const std::vector<uint32_t>& ids, bool virtual_clock) {
  std::vector<ryx::boardhost::BoardSpec> boards;
  // Each board is specified by its id alone.
  for (uint32_t id : ids) boards.push_back({.board_id = id});
  host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, boards, virtual_clock, InstallFiles);
  ASSERT_TRUE(host_->Ok()) << host_->Error();
}

uint32_t PanelUiTest::VReg(size_t i, uint32_t reg) {
  COrx2Card probe(static_cast<uint16_t>(i));
  // This initial value is what comes back when the read fails, along with the failed expectation.
  uint32_t value = 0xDEADBEEF;
  EXPECT_TRUE(probe.ReadRegister(reg, &value)) << reg;
  return value;
}

bool PanelUiTest::ClosedByTest() { return g_closed_by_test; }

void PanelUiTest::PlaySteps(std::vector<Step> steps) { QueueSteps(std::move(steps)); }

int PanelUiTest::RunPanel(std::vector<Step> steps) {
  g_closed_by_test = false;
  QueueSteps(std::move(steps));
  // The step message is already queued, so the panel's own message loop delivers the first step.
  return WinMain(PanelModule(), nullptr, nullptr, SW_SHOWDEFAULT);
}

PanelUiTest::Child PanelUiTest::StartPanelInChild(const std::vector<std::string>& args) {
  Child child;
  if (!host_) {
    ADD_FAILURE() << "a child panel needs the board host";
    return child;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of other processes; the dup2 into the child clears the flag on
  // the child's copy.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the child panel";
    return child;
  }
  // This process's environment (home, windows, clipboard, Qt) with its host and registry, which it chose in
  // process rather than by environment.
  std::vector<std::string> variables = {"RYX_BOARDHOST_SOCKET=" + host_->host().SocketPath(),
                                        "RYX_REGISTRY=" + ryx::registry::DatabasePath()};
  // Every other variable is copied, so each of the two overridden variables appears exactly once.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("RYX_BOARDHOST_SOCKET=", 0) != 0 && v.rfind("RYX_REGISTRY=", 0) != 0) variables.push_back(v);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {PANEL_CHILD_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child finds its write end at descriptor 3 and inherits nothing from descriptor 4 upward.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // Time holds from here until the child has adopted its clock segment at its first hello to the host (it
  // sends "+" then), though none of its threads counts before.
  ryx::Clock::Get().TokenAcquire();
  pid_t pid = -1;
  // posix_spawn reports failure by its return value, not through errno.
  const int spawned = posix_spawn(&pid, PANEL_CHILD_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);  // the child holds the only writing end: its end, however it comes, ends the stream here
  if (spawned != 0) {
    ryx::Clock::Get().TokenRelease();
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << PANEL_CHILD_PATH;
    return child;
  }
  child.pid = pid;
  child.to_parent = fds[0];
  // The child is recorded before the handshake, so TearDown still kills it if the handshake fails.
  children_.push_back(child);
  char joined = 0;
  ssize_t got;
  {
    ryx::Clock::IdleScope idle;
    do {
      // EINTR is retried; a result of 0 means the child closed the pipe without writing anything.
      got = read(child.to_parent, &joined, 1);
    } while (got < 0 && errno == EINTR);
  }
  ryx::Clock::Get().TokenRelease();
  // On failure the child is reaped, so the message includes its exit status.
  if (got != 1 || joined != '+') ADD_FAILURE() << "the child panel did not join the clock, status " << Wait(child);
  return child;
}

// Reads one byte at a time; at end of stream or on an error, any partial line comes back as is.
std::string PanelUiTest::Read(Child& child) {
  ryx::Clock::IdleScope idle;
  std::string line;
  char c;
  while (read(child.to_parent, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Calling this again returns the stored exit code, since the pid is already -1.
int PanelUiTest::Wait(Child& child) {
  if (child.pid <= 0) return child.exit_code;
  int status = 0;
  {
    ryx::Clock::IdleScope idle;
    waitpid(child.pid, &status, 0);
  }
  close(child.to_parent);
  // Clears the pid in the copy held in children_ as well, so TearDown skips this child.
  for (Child& c : children_) {
    if (c.pid == child.pid) c.pid = -1;
  }
  child.pid = -1;
  // For example, a child killed by SIGKILL (9) gives 109.
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  return child.exit_code;
}

PanelApp& PanelUiTest::App() {
  PanelApp* app = PanelAppOf(PanelMainWindow());
  // Throws when there is no main window or it has no PanelApp.
  if (!app) throw std::runtime_error("the panel is not running");
  return *app;
}

HWND PanelUiTest::SheetTab(HWND sheet) { return GetDlgItem(sheet, IDD_PROPSHEET_TAB); }

HWND PanelUiTest::CurrentPage(HWND sheet) {
  return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}

PropertyPage* PanelUiTest::PageObject(HWND page) {
  // The page object is read from the page window's user data.
  return reinterpret_cast<PropertyPage*>(GetWindowLongPtrA(page, GWL_USERDATA));
}

std::vector<std::string> PanelUiTest::TabTitles(HWND sheet) {
  std::vector<std::string> titles;
  HWND tab = SheetTab(sheet);
  const int n = static_cast<int>(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    // Titles longer than 63 characters come back truncated.
    char text[64] = {};
    TCITEMA item{TCIF_TEXT, 0, 0, text, sizeof(text), 0, 0};
    SendMessageA(tab, TCM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    titles.emplace_back(text);
  }
  return titles;
}

void PanelUiTest::Pump(DWORD ms) {
  // The clock runs at 10000 units per millisecond, so Pump(50) waits 500000 units.
  const ryx::Time end = ryx::Clock::Get().Now() + static_cast<ryx::Time>(ms) * 10000;
  while (ryx::Clock::Get().Now() < end) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    Sleep(5);
  }
  // A last drain after the deadline handles messages posted at the very end of the wait.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void PanelUiTest::TrayMenuChoice(UINT command) {
  // The answer is queued before the click, so the menu the click opens takes it.
  ryx::user::QueueMenuAnswer(command);
  EXPECT_TRUE(ryx::user::ClickTrayIcon(PanelMainWindow(), kTrayIconId, WM_RBUTTONDOWN));
}

void PanelUiTest::WriteBmp(const std::string& path, int width, int height, uint32_t bgra) {
  CWinBmp image;
  image.Create(width, height, 32, false);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.GetLine(y));
    // With 32 bits per pixel, each pixel is one uint32, so the BGRA value is stored directly.
    for (int x = 0; x < width; ++x) line[x] = bgra;
  }
  CBmpEncoder().MakeFileFromBmp(path.c_str(), &image);
}

void PanelUiTest::WriteBitfile(const std::string& path, uint32_t boardId) {
  // Writes the first design with a matching board id; if none matches, no file is written.
  for (const ryx::boardhost::ShippedBitfile& design : ryx::boardhost::ShippedBitfiles()) {
    if (design.board_id != boardId) continue;
    const std::vector<uint8_t> bytes = ryx::boardhost::BuildShippedBitfile(design);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  ADD_FAILURE() << "no shipped design for board " << std::hex << boardId;
}

int PanelUiTest::MiddleLevel(size_t i, int channel) {
  const std::vector<uint8_t> frame = Board(i).OutputFrame(channel);
  const uint32_t control = Reg(i, channel == 1 ? RegCh1Control : RegCh2Control);
  // The frame-buffer format sits in the control register's masked bits, shifted right by one.
  const auto format = static_cast<FrameBufferFormat>((control & kRegMaskFrameBufferFormat) >> 1);
  COrx2Card card(static_cast<uint16_t>(i));
  VideoStandard standard{};
  if (!card.GetVideoStandard(&standard)) return -1;
  const FrameBufferGeometry g = GetFrameBufferGeometry(standard, format);
  const size_t line = g.lines / 2;
  if (g.words == 0 || (line + 1) * g.words * 4 > frame.size()) return -1;
  const auto* words = reinterpret_cast<const uint32_t*>(frame.data() + line * g.words * 4);
  // In BGRA the green byte is bits 8 to 15 of the middle pixel's word.
  if (format == kFbf8BitBGRA) return static_cast<int>((words[g.pixels / 2] >> 8) & 0xFF);  // green
  if (format != kFbf10BitYCbCr) return -1;
  std::vector<uint16_t> components(size_t{g.words} * 3);
  Unpack10BitYCbCrLine(words, components.data(), g.pixels);
  const int y = components[g.pixels + 1];  // the Y of the pair in the middle (Cb Y Cr Y ...)
  // Maps the 10-bit video range 64 to 940 onto 0 to 255; for example, Y = 502 gives 438 × 255 /
  // 876 = 127.
  return std::clamp((y - 64) * 255 / 876, 0, 255);
}

}  // namespace panel_test
