// The control panel program: one tray instance per board. Start-up claims the lowest free board number,
// creates the hidden main window titled "Pemu HD Control Panel %d" (which opens the board and re-applies
// its stored settings), adds the tray icon and runs the message loop until "Exit". Everything the user does
// starts from the tray icon's menu, which opens the modal property sheet at a page or ends the instance.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "panel/AboutPage.h"
#include "panel/CapturePage.h"
#include "panel/OutputControlPage.h"
#include "panel/PanelBoard.h"
#include "panel/TestPatternPage.h"
#include "panel/VideoProcessingPage.h"
#include "panel/VideoSettingsPage.h"
#include "panel/WindowLayer.h"
#include "panel/WindowsMediaPage.h"
#include "ryx/winuser.h"

inline constexpr const char* kMainWindowTitleFormat = "Pemu HD Control Panel %d";
inline constexpr const char* kSheetCaption = "Pemu HD Control Panel Property Sheet";
inline constexpr const char* kSheetCaptionFormat = "Pemu HD Control Panel Property Sheet %d";

inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_USER + 1000;  // 2024
// User messages of the main window: 1025 and 1026 are taken and change nothing; 2025 names a modeless
// dialog (lParam) whose messages the loop passes through IsDialogMessage.
inline constexpr UINT kMsgReserved1 = WM_USER + 1;
inline constexpr UINT kMsgReserved2 = WM_USER + 2;
inline constexpr UINT kMsgSetDialog = WM_USER + 1001;
// The panel's own: shows the next queued notice box from the main loop.
inline constexpr UINT kMsgShowNotice = WM_APP + 1;
// The main window's timer that watches the board: it notices a board host that went away and reconnects
// once it is back, on the shared clock.
inline constexpr UINT_PTR kBoardPollTimer = 1;
inline constexpr UINT kBoardPollMs = 1000;

// The pages the sheet can open at, named by page (the fifth is Video Processing or Output Control).
enum class SheetPage { kVideoSettings, kWindowsMedia, kTestPattern, kCapture, kFifth, kAbout };

// ---- Process-wide values.
HINSTANCE PanelInstance();
uint16_t PanelBoardIndex();  // zero-based
HWND PanelDialogHandle();
HWND PanelMainWindow();  // null while there is none

// The entry point; the command line and show state are not used. 0 when the instance ends normally or
// every board number is taken; the WM_QUIT code otherwise.
int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);
// Registers the class, records the board index (number - 1), creates the main window and adds the tray icon.
void CreateMainWindow(CWindowClass& windowClass, int number, HINSTANCE instance);
LRESULT PanelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Messages 1025, 1026 and 2025; true (result 0) for those, false for any other.
bool OnPanelUserMessage(UINT message, WPARAM wparam, LPARAM lparam);

// The tray tip for n boards and this instance's number.
std::string TrayTipText(int boards, int number);
// The tray tip while this instance's board cannot be reached.
std::string UnreachableTipText(int number);
// The tray menu resource for a board ID.
WORD TrayMenuFor(uint32_t boardId);

// The application object of one main window: made on WM_CREATE (which opens the board), destroyed on
// WM_DESTROY (which ends the loop).
class PanelApp {
 public:
  PanelApp(HWND window, const CREATESTRUCTA& createParameters);
  ~PanelApp();
  PanelApp(const PanelApp&) = delete;
  PanelApp& operator=(const PanelApp&) = delete;

  void SetNextViewer(HWND next) { next_viewer_ = next; }
  HWND GetNextViewer() const { return next_viewer_; }

  void OnTrayNotify(UINT mouseMessage);
  void OnCommand(UINT command);
  void OpenPropertySheet(SheetPage start);
  // This instance's board number from its window title (1 when it cannot be read).
  int BoardNumberFromTitle() const;
  // The boards present; while the board host is away, the last count seen (at least this panel's number).
  int BoardCount();
  void ShowPropertySheet(const std::string& caption, SheetPage start);
  void OnDrawClipboard();
  void OnChangeCBChain(HWND removed, HWND next);
  // The board poll timer.
  void OnBoardPoll();
  // Shows the oldest notice that waits for its box.
  void ShowNextNotice();
  // The command interface (panel/CommandInterface.h): true when the command was carried out.
  bool OnCopyData(HWND sender, const COPYDATASTRUCT* data);

  // The main window is closed only when no handler of this object is running: a close that arrives
  // inside one (from the tray menu, another program, or while the sheet or a message box is open) closes
  // the sheet and takes effect once the outermost handler has returned.
  class BusyScope {
   public:
    explicit BusyScope(PanelApp& app);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    PanelApp& app_;
  };
  bool IsBusy() const { return busy_ > 0; }
  void RequestClose();

  PanelBoard& Board() { return board_; }
  HWND Window() const { return window_; }
  // The page objects, in field order.
  VideoSettingsPage& VideoSettings() { return video_settings_; }
  WindowsMediaPage& WindowsMedia() { return windows_media_; }
  TestPatternPage& TestPattern() { return test_pattern_; }
  VideoProcessingPage& VideoProcessing() { return video_processing_; }
  CapturePage& Capture() { return capture_; }
  OutputControlPage& OutputControl() { return output_control_; }
  AboutPage& About() { return about_; }

 private:
  // What the board object tells: the tip follows the board, and each notice gets a box from the main loop.
  void OnBoardNotice(PanelBoard::Notice notice, const std::string& text);
  void QueueNotice(const std::string& text);

  HWND next_viewer_ = nullptr;
  VideoSettingsPage video_settings_;
  WindowsMediaPage windows_media_;
  TestPatternPage test_pattern_;
  VideoProcessingPage video_processing_;
  CapturePage capture_;
  OutputControlPage output_control_;
  AboutPage about_;
  CREATESTRUCTA create_parameters_;
  HWND window_;
  PanelBoard board_;

  int boards_seen_ = 0;  // the last count of a board host that answered
  int busy_ = 0;
  bool close_pending_ = false;
  std::string sheet_caption_;  // of the sheet this object runs, empty while none runs
  std::deque<std::string> notices_;
};

// The application object of the main window, or null (before WM_CREATE succeeded, after WM_DESTROY).
PanelApp* PanelAppOf(HWND window);
