// What the panel's window tests share: a private folder (home, registry, the window layer's meeting place,
// the clipboard), the in-process board host with the driver and its shipped bit files on the virtual clock,
// and a way to run the panel's entry point with test steps played from inside its message loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PanelTestSupport.h"
#include "panel/CommandInterface.h"
#include "panel/PanelApp.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "ryx/winuser.h"

namespace panel_test {

// Makes a folder of mode 0700 and returns its path.
std::string PrivateFolder(const std::string& path);

using Step = std::function<void()>;

// A hidden window of a class of its own, whose procedure takes a test's messages and timers.
HWND MessageWindow(const char* class_name, const char* title, WNDPROC proc);

// WM_COPYDATA to a panel's main window, as another program sends it; the panel's reply.
inline LRESULT Send(HWND panel, ULONG_PTR command, const void* payload, DWORD size) {
  COPYDATASTRUCT data{command, size, const_cast<void*>(payload)};
  return SendMessageA(panel, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// Text on the clipboard, as another program of ours (the clipboard text tool) puts it there.
void PutTextOnClipboard(const std::string& text);

inline LRESULT SendCommand(HWND panel, uint32_t command, uint32_t board, int32_t value) {
  const auto payload = CopyDataCommand{board, value}.Build();
  return Send(panel, command, payload.data(), static_cast<DWORD>(payload.size()));
}

class PanelUiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the board host with these boards (none: a host without boards), on the virtual clock unless told
  // otherwise.
  void StartHost(const std::vector<uint32_t>& ids, bool virtual_clock = true);
  ryx::sim::Board& Board(size_t i) { return host_->host().Board(i); }
  uint32_t Reg(size_t i, uint32_t reg) { return Board(i).Read(reg); }
  // A driver's virtual register, read through a handle of its own.
  uint32_t VReg(size_t i, uint32_t reg);

  // Runs the panel's entry point on this thread; the steps run one after another from inside its message
  // loop (the first once the panel is up). After the last step, or a step with a fatal failure, the panel
  // is closed if it still runs. Returns the entry point's result.
  int RunPanel(std::vector<Step> steps);
  // The steps alone, for whatever message loop the test runs next.
  static void PlaySteps(std::vector<Step> steps);
  // Whether the last RunPanel had to close the panel itself (it was still up once the steps had settled).
  static bool ClosedByTest();
  // A panel in a process of its own (the program panel_child) on this test's host and clock. Once it is up it
  // reports its main window's title and tray tip ("<title>|<tip>", the tip's lines joined by '|'), which
  // Read() returns; it runs until it is closed from outside or the test ends.
  struct Child {
    int pid = -1;
    int to_parent = -1;
    int exit_code = -1;
  };
  // `args`: the program's options (--signals, --boxes).
  Child StartPanelInChild(const std::vector<std::string>& args = {});
  // The next line the child reported ("" when it ended without one).
  std::string Read(Child& child);
  // Waits for the child to end; its exit code (100 + signal when killed).
  int Wait(Child& child);

  // The running panel's pieces (valid inside steps).
  static PanelApp& App();
  static HWND MainWindow() { return PanelMainWindow(); }
  // The sheet with this caption, its tab control, the page in front and that page's object.
  static HWND Sheet(const char* caption = kSheetCaption) { return FindWindowA(nullptr, caption); }
  static HWND SheetTab(HWND sheet);
  static HWND CurrentPage(HWND sheet);
  static PropertyPage* PageObject(HWND page);
  static std::vector<std::string> TabTitles(HWND sheet);
  // Lets `ms` of shared-clock time pass inside a step, serving the panel's messages (its timers) meanwhile.
  static void Pump(DWORD ms);
  // A tray click with a scripted menu answer (0: dismissed).
  static void TrayMenuChoice(UINT command);

  std::string Path(const std::string& name) const { return folder_.Path() + "/" + name; }
  // A solid 32-bit picture written as a BMP.
  void WriteBmp(const std::string& path, int width, int height, uint32_t bgra);
  // A shipped design of this board written as a ".bit" file.
  void WriteBitfile(const std::string& path, uint32_t boardId);
  // How bright (0-255) the middle of the frame on air is on a channel of board i; -1 when it cannot tell.
  int MiddleLevel(size_t i, int channel);

  TempFolder folder_;
  ScopedEnv home_{"HOME", folder_.Home().c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", folder_.Config().c_str()};
  ScopedEnv pictures_{"XDG_PICTURES_DIR", nullptr};
  ScopedEnv windows_{"RYX_WINDOWS", (folder_.Path() + "/windows").c_str()};
  ScopedEnv clipboard_{"RYX_CLIPBOARD", (folder_.Path() + "/clipboard").c_str()};
  ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  // Qt's own runtime files stay in the test's folder too.
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", PrivateFolder(folder_.Path() + "/runtime").c_str()};
  std::unique_ptr<ryx::boardhost::TestHost> host_;
  std::vector<Child> children_;
};

}  // namespace panel_test
