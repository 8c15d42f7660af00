/*
 * Starts one tray panel per board. WinMain tries board numbers in turn, takes the first whose
 * claim and window title are free, and creates a hidden main window whose WM_CREATE builds the
 * PanelApp that owns the board. PanelWindowProc routes copy-data, clipboard-chain, tray, timer and
 * notice messages to that object, counting each handler as busy so that a WM_CLOSE arriving
 * meanwhile is deferred until the outermost one returns. Board notices are queued and shown from
 * the main loop. Destroying the window deletes the object, and its destructor posts the quit that
 * ends WinMain's loop.
 */
#include "panel/PanelApp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/COrx2Card.h"
#include "devlib/COrx2FrameLoader.h"
#include "panel/BoardNumberClaim.h"
#include "panel/PanelErrors.h"
#include "panel/PanelResources.h"
#include "panel/PropertySheet.h"
#include "panel/SettingsStore.h"
#include "panel/WinException.h"
#include "ryx/clipboard.h"
#include "ryx/win32.h"

namespace {

HINSTANCE g_instance = nullptr;
uint16_t g_board_index = 0;
HWND g_dialog = nullptr;
// Atomic because TakeDownMainWindow and OnDestroy both clear it, and only one of them may destroy
// the window.
std::atomic<HWND> g_main_window{nullptr};

BoardNumberClaim& Claim() {
  // Created on first use and never deleted; a number is given back only through Release.
  static auto* claim = new BoardNumberClaim();
  return *claim;
}

std::string Format(const char* format, int value) {
  char text[96];
  // Longer results are cut to 95 characters.
  snprintf(text, sizeof(text), format, value);
  return text;
}

// Start-up notes on the system debugger output (RYX_DEBUG_LOG names a file that collects it).
void Trace(const std::string& line) {
  const std::string text = "PemuControlPanel: " + line + "\n";
  OutputDebugStringA(text.c_str());
}

std::string OneLine(const std::string& text) {
  std::string out = text;
  // Keeps the two-line tray tip on one trace line: "Pemu HD Control Panel\n board 2 of 3" becomes
  // "Pemu HD Control Panel| board 2 of 3".
  std::replace(out.begin(), out.end(), '\n', '|');
  return out;
}

void TraceStart(PanelApp& app, int number, int boards, bool reachable, const std::string& tip) {
  PanelBoard& board = app.Board();
  const uint32_t id = board.GetBoardID();
  std::string name = "no board";
  if (board.IsOpen()) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", id);
    GetBoardName(id, name);
    name = std::string("ID ") + hex + " \"" + name + "\"";
  }
  // With a positive count this reads " of N"; a zero count says either that no boards were found
  // or that no host answered, depending on reachable.
  Trace("window \"" + Format(kMainWindowTitleFormat, number) + "\" for board " + std::to_string(number) +
        (boards > 0    ? " of " + std::to_string(boards)
         : reachable ? std::string(", no boards found")
                     : std::string(", not reachable (no board host answers)")) +
        " (" + name + ")");
  bool system_tray = false;
  for (const auto& icon : ryx::user::TrayIcons()) {
    // The last tray entry matching this window decides whether the icon sits in the system tray.
    if (icon.hwnd == app.Window()) system_tray = icon.system_tray;
  }
  Trace("tray icon \"" + OneLine(tip) + "\" " +
        (system_tray ? std::string("in the notification area")
                     : "in a small window of its own (the desktop has no notification area; Qt platform \"" +
                           ryx::user::RendererPlatform() + "\")"));
  Trace(std::string(board.IsOpen() ? "re-applied to the board: " : "stored (no board open): ") +
        "VideoFormat " + std::to_string(board.GetVideoFormat()) + ", ReferenceSource " +
        std::to_string(board.GetReferenceSource()) + ", RelativeVideoPlaybackDelay " +
        std::to_string(board.GetRelativeVideoPlaybackDelay()) + " ms, AudioRecordPinDelay " +
        std::to_string(board.GetAudioRecordPinDelay()) + " ms, Ch1DitherFor8BitInputs " +
        std::to_string(board.GetDitherFor8BitInputs(1)) + ", VideoProcessing Enable " +
        std::to_string(board.GetVideoProcessingEnable() ? 1 : 0));
}

// Whether a board host answers at all: without one no board can be counted yet.
bool BoardHostAnswers() {
  const GUID any{};
  HDEVINFO set = SetupDiGetClassDevsA(&any, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  // Getting any device set back counts as an answer.
  if (set != INVALID_HANDLE_VALUE) {
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }
  // Of all failures, only ERROR_DEV_NOT_EXIST means no host; any other error still counts as an
  // answering host.
  return GetLastError() != ERROR_DEV_NOT_EXIST;
}

// Why a start finds no board number to take, for the user who started it.
std::string NoNumberLeftText(int boards, bool host_answers) {
  std::string why;
  if (!host_answers) {
    // When no host answers, boards is the count of numbers that were tried, so the text names
    // every one of them.
    why = "the board host does not answer, and panels 1 to " + std::to_string(boards) + " wait for it";
  } else if (boards == 0) {
    why = "the board host has no boards, and \"" + Format(kMainWindowTitleFormat, 1) + "\" runs without one";
  } else if (boards == 1) {
    why = "board 1 has \"" + Format(kMainWindowTitleFormat, 1) + "\"";
  } else if (boards == 2) {
    why = "boards 1 and 2 have \"" + Format(kMainWindowTitleFormat, 1) + "\" and \"" +
          Format(kMainWindowTitleFormat, 2) + "\"";
  } else {
    why = "boards 1 to " + std::to_string(boards) + " have \"" + Format(kMainWindowTitleFormat, 1) + "\" to \"" +
          Format(kMainWindowTitleFormat, boards) + "\"";
  }
  return "every board has its panel already (" + why + "); nothing is started.";
}

// The main window goes, taking the application object with it, when the loop ended some other way.
void TakeDownMainWindow() {
  // Exchanging with null means that only one of this function and OnDestroy acts on the handle.
  HWND window = g_main_window.exchange(nullptr);
  if (window && IsWindow(window)) DestroyWindow(window);
  MSG quit;
  // Drains the WM_QUIT that PanelApp's destructor posts while the window is destroyed, so it does
  // not end a later message loop.
  while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

}  // namespace

HINSTANCE PanelInstance() { return g_instance; }
uint16_t PanelBoardIndex() { return g_board_index; }
HWND PanelDialogHandle() { return g_dialog; }
HWND PanelMainWindow() { return g_main_window.load(); }

std::string TrayTipText(int boards, int number) {
  char tip[96];
  // Zero or a negative count gives "no boards found", exactly one gives "1 board found", and more
  // give "board N of M".
  if (boards <= 0) {
    snprintf(tip, sizeof(tip), "Pemu HD Control Panel\n no boards found");
  } else if (boards == 1) {
    snprintf(tip, sizeof(tip), "Pemu HD Control Panel\n%d board found", boards);
  } else {
    snprintf(tip, sizeof(tip), "Pemu HD Control Panel\n board %d of %d", number, boards);
  }
  return tip;
}

std::string UnreachableTipText(int number) {
  // Named as the tip names it while the board is there.
  char tip[96];
  snprintf(tip, sizeof(tip), "Pemu HD Control Panel\n board %d not reachable", number);
  return tip;
}

WORD TrayMenuFor(uint32_t boardId) {
  // Both Pemu2 IDs get the second-generation menu and kBoardPemuLS gets the analog menu; every
  // other ID, including kBoardIdNone, gets the plain one.
  if (boardId == kBoardPemu2Single || boardId == kBoardPemu2) return kTrayMenuSecondGeneration;
  if (boardId == kBoardPemuLS) return kTrayMenuAnalog;
  return kTrayMenu;
}

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  g_instance = instance;
  std::set_new_handler(OnOutOfMemory);
  g_dialog = nullptr;
  std::string claimed_title;
  int result = 0;
  try {
    const int boards = CountBoards();
    // Without a board host the boards are not known yet: a panel started then takes the lowest free number
    // of all a host can have, and its board once the host is there, as the first one does.
    const bool host_answers = boards > 0 || BoardHostAnswers();
    // A host with no boards still offers number 1, so one panel runs without a board; with no
    // host, every number of kBoardKeyCount is offered.
    const int candidates = host_answers ? std::max(boards, 1) : kBoardKeyCount;
    for (int number = 1; number <= candidates; ++number) {
      const std::string title = Format(kMainWindowTitleFormat, number);
      // The class carries the title as its name and is registered only in CreateMainWindow, which
      // is why the exit unregisters the claimed title.
      CWindowClass window_class(kMainWindowClassResource, title.c_str(), instance, PanelWindowProc);
      // A number another start already holds is skipped.
      if (!Claim().Claim(number)) continue;
      // A window with this title means a panel for the number already runs; the claim is given
      // back and the next number is tried.
      if (FindWindowA(nullptr, title.c_str())) {
        Claim().Release();
        continue;
      }
      claimed_title = title;
      CreateMainWindow(window_class, number, instance);
      break;
    }
    if (claimed_title.empty()) {
      // Not a failure: a start when every board has its panel (an autostart, a second click) ends at once.
      const std::string text = NoNumberLeftText(host_answers ? boards : candidates, host_answers);
      Trace(text);
      fprintf(stderr, "PemuControlPanel: %s\n", text.c_str());
      return 0;
    }

    MSG msg;
    for (;;) {
      const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
      if (got == 0) {
        result = static_cast<int>(msg.wParam);
        break;
      }
      if (got == -1) {
        result = -1;
        break;
      }
      // Keyboard input for the modeless dialog registered through kMsgSetDialog is handled by that
      // dialog rather than dispatched.
      if (g_dialog && IsDialogMessageA(g_dialog, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  } catch (const WinException& e) {
    char text[512];
    snprintf(text, sizeof(text), "%s, Error %d", e.GetMessage() ? e.GetMessage() : "", static_cast<int>(e.GetErrorCode()));
    MessageBoxA(nullptr, text, "Exception", MB_ICONWARNING);
    result = 0;
  } catch (...) {
    MessageBoxA(nullptr, "Unknown", "Exception", MB_ICONWARNING);
    result = 0;
  }
  // Runs on every way out of the loop: after an exception or a GetMessageA error, the window may
  // still exist.
  TakeDownMainWindow();
  if (!claimed_title.empty()) UnregisterClassA(claimed_title.c_str(), instance);
  // Released whether or not a number was taken.
  Claim().Release();
  return result;
}

void CreateMainWindow(CWindowClass& windowClass, int number, HINSTANCE instance) {
  windowClass.Register();
  // Must be set before window.Create, because WM_CREATE builds the PanelApp, which opens
  // PanelBoardIndex(): panel 2 opens board index 1.
  g_board_index = static_cast<uint16_t>(number - 1);
  const int boards = CountBoards();
  const std::string title = Format(kMainWindowTitleFormat, number);
  // x = CW_USEDEFAULT makes y the show command: 0, hidden.
  CWindow window(&windowClass, title.c_str());
  window.Create();
  // Set only after Create returns; messages handled during creation see the earlier value.
  g_main_window = window.GetHandle();

  // Without a board host its board cannot be reached: said as a panel whose host went away says it.
  const bool reachable = boards > 0 || BoardHostAnswers();
  // With no host the tip reads "board N not reachable", the same text OnBoardNotice sets when a
  // board is lost.
  const std::string tip = reachable ? TrayTipText(boards, number) : UnreachableTipText(number);
  auto icon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kPanelIcon), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                            LR_DEFAULTCOLOR));
  CTrayIcon(window.GetHandle(), kTrayIconId).Add(kTrayCallbackMessage, tip.c_str(), icon);
  // Only a window that got its application object in WM_CREATE traces its start.
  if (PanelApp* app = PanelAppOf(window.GetHandle())) TraceStart(*app, number, boards, reachable, tip);
}

bool OnPanelUserMessage(UINT message, WPARAM, LPARAM lparam) {
  switch (message) {
    // Both reserved messages are consumed without any effect.
    case kMsgReserved1:
    case kMsgReserved2:
      return true;
    case kMsgSetDialog:
      // The message loop passes keyboard input to this handle through IsDialogMessageA, and a
      // handle of null turns that off.
      g_dialog = reinterpret_cast<HWND>(lparam);
      return true;
    default:
      return false;
  }
}

// Null until OnCreate stores the object and again after OnDestroy clears it; every handler checks
// for that.
PanelApp* PanelAppOf(HWND window) { return reinterpret_cast<PanelApp*>(GetWindowLongPtrA(window, GWL_USERDATA)); }

namespace {

LRESULT OnCreate(HWND window, const CREATESTRUCTA* parameters) {
  PanelApp* app = nullptr;
  try {
    // Any failure in the constructor shows a box, and returning -1 makes window creation fail, so
    // no object is stored.
    app = new PanelApp(window, *parameters);
  } catch (const WinException& e) {
    std::string text = e.GetMessage() ? e.GetMessage() : "";
    if (e.GetDetail()) text += std::string("\n") + e.GetDetail();
    MessageBoxA(window, text.c_str(), "Initialization", MB_ICONWARNING);
    return -1;
  } catch (...) {
    MessageBoxA(window, "Unknown Error", "Initialization", MB_ICONWARNING);
    return -1;
  }
  SetWindowLongPtrA(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(app));
  // The handle returned is the viewer that was first before this window joined, and
  // WM_DRAWCLIPBOARD and WM_CHANGECBCHAIN are passed on to it.
  app->SetNextViewer(SetClipboardViewer(window));
  return 0;
}

void OnDestroy(HWND window) {
  // A window whose WM_CREATE failed has no application object: nothing was added or joined.
  PanelApp* app = PanelAppOf(window);
  if (!app) return;
  // The tray icon and the clipboard-chain link go before the pointer is cleared and the object
  // deleted.
  CTrayIcon(window, kTrayIconId).Delete();
  ChangeClipboardChain(window, app->GetNextViewer());
  SetWindowLongPtrA(window, GWL_USERDATA, 0);
  HWND expected = window;
  // Cleared only if it still names this window, so another window's handle is never lost.
  g_main_window.compare_exchange_strong(expected, nullptr);
  // The destructor kills the poll timer and posts the quit that ends WinMain's loop.
  delete app;
}

}  // namespace

LRESULT PanelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  PanelApp* app = PanelAppOf(window);
  // The handlers of the application object; failures that must not end the panel are shown and survived.
  auto serve = [&](auto&& handler) {
    if (!app) return;
    PanelApp::BusyScope busy(*app);
    RunShowingErrors(handler);
  };
  switch (message) {
    case WM_CREATE:
      return OnCreate(window, reinterpret_cast<const CREATESTRUCTA*>(lparam));
    case WM_DESTROY:
      OnDestroy(window);
      return 0;
    case WM_SIZE:
    case WM_PAINT:
    case WM_COMMAND:
      // Validating the window stops WM_PAINT from repeating, since nothing is drawn; WM_SIZE and
      // WM_COMMAND are ignored.
      if (message == WM_PAINT) ValidateRect(window, nullptr);
      return 0;
    case WM_CLOSE:
      // Closing from inside a handler would destroy the application object under it.
      if (app && app->IsBusy()) {
        // The close is remembered, and BusyScope posts it again once the last handler returns.
        app->RequestClose();
        return 0;
      }
      return DefWindowProcA(window, message, wparam, lparam);
    case WM_COPYDATA: {
      // The sender learns whether its command was carried out.
      bool done = false;
      serve([&] {
        done = app->OnCopyData(reinterpret_cast<HWND>(wparam), reinterpret_cast<const COPYDATASTRUCT*>(lparam));
      });
      return done ? TRUE : FALSE;
    }
    case WM_DRAWCLIPBOARD:
      serve([&] { app->OnDrawClipboard(); });
      return 0;
    case WM_CHANGECBCHAIN:
      serve([&] { app->OnChangeCBChain(reinterpret_cast<HWND>(wparam), reinterpret_cast<HWND>(lparam)); });
      return 0;
    case kTrayCallbackMessage:
      serve([&] { app->OnTrayNotify(static_cast<UINT>(lparam)); });
      return 0;
    case WM_TIMER:
      // Other timer ids go to DefWindowProcA.
      if (wparam != kBoardPollTimer) break;
      serve([&] { app->OnBoardPoll(); });
      return 0;
    case kMsgShowNotice:
      serve([&] { app->ShowNextNotice(); });
      return 0;
    default:
      break;
  }
  // Only messages from WM_USER upward are offered to OnPanelUserMessage; what it does not take
  // goes to the default procedure.
  if (message >= WM_USER && OnPanelUserMessage(message, wparam, lparam)) return 0;
  return DefWindowProcA(window, message, wparam, lparam);
}

// ---- The application object.

PanelApp::PanelApp(HWND window, const CREATESTRUCTA& createParameters)
    : create_parameters_(createParameters), window_(window) {
  // The board reports loss, return and unsaved settings through this callback into OnBoardNotice.
  board_.SetNoticeHandler(
      [this](PanelBoard::Notice notice, const std::string& text) { OnBoardNotice(notice, text); });
  board_.OpenBoard(PanelBoardIndex());
  // The registry's file itself cannot serve: the board got the defaults, and nothing is written over it.
  if (const std::string problem = SettingsStoreProblem(); !problem.empty()) {
    Trace("settings store unusable: " + problem);
    QueueNotice("The panel's settings cannot be read or stored (" + problem +
                "). It runs on the default settings and stores no change.");
    board_.NotStoredToldAlready();
  }
  // The poll lets PanelBoard notice a lost board and reopen it once its host is back.
  SetTimer(window_, kBoardPollTimer, kBoardPollMs, nullptr);
}

PanelApp::~PanelApp() {
  KillTimer(window_, kBoardPollTimer);
  // Deleting the object ends the message loop with exit code 0.
  PostQuitMessage(0);
}

void PanelApp::OnBoardPoll() { board_.Poll(); }

void PanelApp::OnBoardNotice(PanelBoard::Notice notice, const std::string& text) {
  // Board index 0 is reported as board 1, to match the window titles.
  const int number = static_cast<int>(board_.GetBoardIndex()) + 1;
  switch (notice) {
    case PanelBoard::Notice::kBoardLost:
      Trace("board " + std::to_string(number) + " not reachable");
      CTrayIcon(window_, kTrayIconId).SetTip(UnreachableTipText(number).c_str());
      QueueNotice(text);
      break;
    case PanelBoard::Notice::kBoardBack:
      Trace("board " + std::to_string(number) + " reachable again; stored settings re-applied");
      // BoardCount keeps the last positive count, so the tip names the panel's place even just
      // after the host returns.
      CTrayIcon(window_, kTrayIconId).SetTip(TrayTipText(BoardCount(), number).c_str());
      break;
    case PanelBoard::Notice::kNotStored:
      Trace("not stored: " + text);
      QueueNotice(text);
      break;
  }
}

// The box comes from the main loop, not from inside the handler that met the trouble, so the control that
// refused a change shows the board's state again before the box says why.
void PanelApp::QueueNotice(const std::string& text) {
  notices_.push_back(text);
  // One posted message per queued text, so each ShowNextNotice shows exactly one box, in the order
  // they were queued.
  PostMessageA(window_, kMsgShowNotice, 0, 0);
}

void PanelApp::ShowNextNotice() {
  // An empty queue is possible if a message arrives with nothing queued, and it shows nothing.
  if (notices_.empty()) return;
  const std::string text = notices_.front();
  notices_.pop_front();
  char caption[96];
  // The box takes the main window's title, cut to 95 characters, as its caption.
  GetWindowTextA(window_, caption, sizeof(caption));
  MessageBoxA(nullptr, text.c_str(), caption, MB_OK | MB_ICONWARNING);
}

PanelApp::BusyScope::BusyScope(PanelApp& app) : app_(app) { ++app_.busy_; }

PanelApp::BusyScope::~BusyScope() {
  // Only the outermost handler leaving, with a close pending, posts WM_CLOSE again; the flag is
  // cleared first so it is posted once.
  if (--app_.busy_ == 0 && app_.close_pending_) {
    app_.close_pending_ = false;
    PostMessageA(app_.window_, WM_CLOSE, 0, 0);
  }
}

void PanelApp::RequestClose() {
  close_pending_ = true;
  // With no sheet open, the pending flag alone closes the window once the handlers return.
  if (sheet_caption_.empty()) return;
  // The sheet is asked to cancel as if its Cancel button were pressed; its pages may still refuse.
  HWND sheet = FindWindowA(nullptr, sheet_caption_.c_str());
  DWORD process = 0;
  // Only a sheet with this caption that belongs to this process is cancelled.
  if (sheet && GetWindowThreadProcessId(sheet, &process) && process == static_cast<DWORD>(getpid())) {
    PostMessageA(sheet, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
}

void PanelApp::OnTrayNotify(UINT mouseMessage) {
  switch (mouseMessage) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      POINT at{};
      GetCursorPos(&at);
      HMENU menu = LoadMenuA(PanelInstance(), MAKEINTRESOURCEA(TrayMenuFor(board_.GetBoardID())));
      if (!menu) return;
      HMENU popup = GetSubMenu(menu, 0);
      // A tray popup is dismissed by a click elsewhere only when its owner is the foreground
      // window.
      SetForegroundWindow(window_);
      const UINT command = static_cast<UINT>(
          TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
      DestroyMenu(menu);
      OnCommand(command);
      return;
    }
    case WM_LBUTTONDBLCLK:
      OpenPropertySheet(SheetPage::kVideoSettings);
      return;
    case WM_RBUTTONDBLCLK:
      OpenPropertySheet(SheetPage::kWindowsMedia);
      return;
    default:
      return;
  }
}

void PanelApp::OnCommand(UINT command) {
  switch (command) {
    case kCmdTestPatterns:
      OpenPropertySheet(SheetPage::kTestPattern);
      break;
    case kCmdVideoSettings:
      OpenPropertySheet(SheetPage::kVideoSettings);
      break;
    case kCmdWindowsMedia:
      OpenPropertySheet(SheetPage::kWindowsMedia);
      break;
    case kCmdAbout:
      OpenPropertySheet(SheetPage::kAbout);
      break;
    case kCmdExit:
      PostMessageA(window_, WM_CLOSE, 0, 0);
      break;
    case kCmdVideoProcessing:
    case kCmdOutputControl:
      // Both items open the fifth place, which holds either the output page or the
      // video-processing page, depending on the board.
      OpenPropertySheet(SheetPage::kFifth);
      break;
    case kCmdCapture:
      OpenPropertySheet(SheetPage::kCapture);
      break;
    default:
      break;
  }
}

int PanelApp::BoardNumberFromTitle() const {
  char title[81] = {};
  GetWindowTextA(window_, title, sizeof(title));
  constexpr size_t kAt = 22;  // after "Pemu HD Control Panel "
  // The digit after the prefix gives the number: "Pemu HD Control Panel 3" gives 3; a missing
  // character or a non-digit gives 1.
  const char c = strnlen(title, sizeof(title)) > kAt ? title[kAt] : '\0';
  return c >= '1' && c <= '9' ? c - '0' : 1;
}

int PanelApp::BoardCount() {
  const int counted = CountBoards();
  // A zero count, as while the host is away, leaves the last positive count in place.
  if (counted > 0) boards_seen_ = counted;
  // While the board host is away nothing can be counted: the last count stands, and the boards up to this
  // panel's are there at least, so the sheet and its pages keep naming this panel's board.
  return std::max({counted, boards_seen_, static_cast<int>(board_.GetBoardIndex()) + 1});
}

void PanelApp::OpenPropertySheet(SheetPage start) {
  const int number = BoardNumberFromTitle();
  // The caption carries the board number only when more than one board is known.
  const std::string caption = BoardCount() > 1 ? Format(kSheetCaptionFormat, number) : std::string(kSheetCaption);
  ShowPropertySheet(caption, start);
}

void PanelApp::ShowPropertySheet(const std::string& caption, SheetPage start) {
  // A sheet already open with this caption is brought forward, and start has no effect then.
  if (HWND open = FindWindowA(nullptr, caption.c_str())) {
    BringWindowToTop(open);
    return;
  }
  int board_index = 0;
  if (BoardCount() > 1) {
    constexpr size_t kAt = 37;  // after "Pemu HD Control Panel Property Sheet "
    // The character after the prefix gives the index: "…Sheet 2" gives index 1, and anything
    // outside '1' to '9' gives 0.
    const int digit = caption.size() > kAt ? caption[kAt] - '0' - 1 : -1;
    board_index = digit >= 0 && digit <= 8 ? digit : 0;
  }
  PropertyPage* pages[] = {&video_settings_, &windows_media_, &test_pattern_, &video_processing_,
                           &capture_, &output_control_, &about_};
  // Every page gets the board, including the page that the board ID leaves out below.
  for (PropertyPage* page : pages) page->SetBoard(&board_, board_index);

  struct Entry {
    const char* title;
    WORD dialog;
    PropertyPage* page;
    SheetPage name;
  };
  std::vector<Entry> entries = {
      {VideoSettingsPage::kTitle, VideoSettingsPage::kTemplate, &video_settings_, SheetPage::kVideoSettings},
      {WindowsMediaPage::kTitle, WindowsMediaPage::kTemplate, &windows_media_, SheetPage::kWindowsMedia},
      {TestPatternPage::kTitle, TestPatternPage::kTemplate, &test_pattern_, SheetPage::kTestPattern},
      {CapturePage::kTitle, CapturePage::kTemplate, &capture_, SheetPage::kCapture},
  };
  const uint32_t id = board_.GetBoardID();
  // The Pemu2 boards take the output page at the fifth place, kBoardPemuLS has no fifth page, and
  // every other ID takes the video-processing page.
  if (id == kBoardPemu2 || id == kBoardPemu2Single) {
    entries.push_back({OutputControlPage::kTitle, OutputControlPage::kTemplate, &output_control_, SheetPage::kFifth});
  } else if (id != kBoardPemuLS) {
    entries.push_back(
        {VideoProcessingPage::kTitle, VideoProcessingPage::kTemplate, &video_processing_, SheetPage::kFifth});
  }
  entries.push_back({AboutPage::kTitle, AboutPage::kTemplate, &about_, SheetPage::kAbout});

  int start_index = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A start page missing from the list leaves index 0, the video settings page.
    if (entries[i].name == start) start_index = static_cast<int>(i);
  }
  // Without a fifth page (board 0x10183400) the fifth place is the About page's.
  if (start == SheetPage::kFifth && entries[static_cast<size_t>(start_index)].name != SheetPage::kFifth) {
    // Without a fifth page the list holds five entries, so min(4, 4) picks the About page.
    start_index = std::min<int>(4, static_cast<int>(entries.size()) - 1);
  }

  CPropertySheet sheet(PanelInstance(), nullptr, caption.c_str(), static_cast<int>(entries.size()), start_index);
  for (size_t i = 0; i < entries.size(); ++i) {
    PROPSHEETPAGEA record;
    FillPageRecord(record, entries[i].title, entries[i].dialog, entries[i].page);
    sheet.AddPage(record, static_cast<int>(i));
  }
  // Set for the whole of Run so RequestClose can find the sheet, and cleared after it returns.
  sheet_caption_ = caption;
  sheet.Run();
  sheet_caption_.clear();
}

void PanelApp::OnDrawClipboard() {
  // Every clipboard change is downloaded to the board before the message is passed on.
  board_.DownloadClipboard(kOutputChannel1, kFilter121, false, true);
  // The chain is shared with other processes; the clipboard carries the message to a viewer of another.
  if (next_viewer_) ryx::clipboard::SendToViewer(next_viewer_, WM_DRAWCLIPBOARD, 0, 0);
}

void PanelApp::OnChangeCBChain(HWND removed, HWND next) {
  // When the removed window is the next viewer, its successor takes its place; otherwise the
  // notice goes on down the chain.
  if (removed == next_viewer_) {
    next_viewer_ = next;
  } else if (next_viewer_) {
    ryx::clipboard::SendToViewer(next_viewer_, WM_CHANGECBCHAIN, reinterpret_cast<WPARAM>(removed),
                                 reinterpret_cast<LPARAM>(next));
  }
}

