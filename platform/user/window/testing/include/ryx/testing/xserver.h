// A private X server for the tests that need a real desktop (Xvfb, bare at first), and the X clients that play
// its user: xdotool moves the pointer and presses buttons and keys through the XTest extension, as a real mouse
// and keyboard would; xclip is the desktop's clipboard tool. A test may make it a desktop session: a window
// manager (openbox) and a notification area (trayer, which speaks the freedesktop XEmbed system-tray
// protocol), started and stopped while the test runs.
//
// One server per process, started on first use on a display number the server chooses itself (-displayfd),
// so tests run side by side under ctest -j each have their own. It ends with the process (and with the
// process's main thread, should the process die without cleaning up).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ryx::testing {

// Whether the Xvfb program is installed; the tests that need it are skipped when it is not.
bool XvfbInstalled();

// The double-click time the desktop tests give their toolkit: two clicks that xdotool sends a few tens of
// milliseconds apart stay within it however late a loaded machine runs xdotool or the program between them.
constexpr int kDesktopDoubleClickMs = 1500;

class XServer {
 public:
  // The process's server, started on first call (DISPLAY is set to it for this process and its children).
  // Null with *error set when it could not be started.
  static XServer* Shared(std::string* error);

  const std::string& Display() const { return display_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Runs an X client to its end: its exit code (-1 when it could not be started, 128 + signal when killed).
  // `input` goes to its standard input; its standard output into *output.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string& input = "");
  // Starts one and returns at once; Reap() collects those that ended.
  pid_t Spawn(const std::vector<std::string>& argv);
  // Whether the process ended within `seconds` (real time); its code in *code.
  static bool WaitFor(pid_t pid, double seconds, int* code);

  // Pointer and keys through xdotool (XTest). Coordinates are the screen's. Each returns when xdotool has
  // sent its events; the program under test sees them when it next reads its connection.
  bool MovePointer(int x, int y);
  bool Click(int x, int y, int button = 1);
  // Two clicks `gap_ms` apart, as a user's double-click.
  bool DoubleClick(int x, int y, int gap_ms, int button = 1);
  // Press at `from`, move in steps to `to`, release.
  bool Drag(int from_x, int from_y, int to_x, int to_y);
  bool Key(const std::string& keysym);
  // The same, started in the background, for a test that must keep serving its own windows meanwhile.
  pid_t ClickLater(int x, int y, int button = 1);
  pid_t DoubleClickLater(int x, int y, int gap_ms, int button = 1);
  pid_t DragLater(int from_x, int from_y, int to_x, int to_y);

  // The desktop session. Each start waits, polling the X server with a bound, until the program has taken its
  // part (the window manager's check window on the root, the tray's manager selection); a stop waits until the
  // part is free again. False with *error set when the program is missing or never got there.
  bool StartWindowManager(std::string* error);
  bool StartTray(std::string* error);
  bool StopTray(std::string* error);
  // Whether a notification area holds the tray manager selection of the screen now.
  bool TrayRunning();
  // The icons docked in the notification area (windows embedded in the tray program's windows), on the
  // screen, with the process each belongs to.
  struct Docked {
    int x = 0, y = 0, width = 0, height = 0;
    pid_t pid = 0;
  };
  std::vector<Docked> DockedIcons();

  // The visible top-level windows whose name matches the regular expression: (x, y, width, height) each.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::vector<Geometry> FindWindows(const std::string& name_pattern);
  // The same windows as a window manager and its task list see them: the name (_NET_WM_NAME, else WM_NAME),
  // the window types and states by atom name, and whether a window manager took the window (WM_STATE).
  struct Client {
    std::string name;
    std::vector<std::string> types, states;
    bool managed = false;
  };
  std::vector<Client> Clients(const std::string& name_pattern);
  // The process (_NET_WM_PID) of the window under the pointer now, as the X server says: of the deepest
  // window there or the nearest of its ancestors that names one; 0 when none does.
  pid_t PointerOverPid();
  // Where the keyboard's input goes now, as the X server says: the name of the focused window, or of the
  // nearest of its ancestors that has one ("(none)", "(pointer root)" or "(unnamed)" otherwise).
  std::string KeyboardFocus();
  // The keys and pointer buttons the X server has down now ("" when none): a key that an earlier client
  // pressed and has not let go yet (a held Ctrl) would change what the next key is.
  std::string HeldInput();

  ~XServer();

 private:
  XServer() = default;
  bool Start(std::string* error);

  void Stop(pid_t* pid);
  std::vector<std::string> SessionCommand(const std::vector<std::string>& argv);

  pid_t pid_ = -1;
  pid_t window_manager_ = -1;
  pid_t tray_ = -1;
  std::string display_;
  std::string session_;  // the session programs' home
  int width_ = 1280, height_ = 1024;
};

// For a test of the desktop's clipboard: a runtime folder of its own (where the clipboard's store lives) and
// no private store named, so that this process's clipboard, and its children's, is the desktop's. The folder
// goes with the object.
class DesktopClipboardFolder {
 public:
  DesktopClipboardFolder();
  ~DesktopClipboardFolder();
  DesktopClipboardFolder(const DesktopClipboardFolder&) = delete;
  DesktopClipboardFolder& operator=(const DesktopClipboardFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Calls `poll` until it returns true or `seconds` of real time have passed; whether it did. For conditions
// that depend on another process (the X server, an X client).
bool PollUntil(const std::function<bool()>& poll, double seconds);

}  // namespace ryx::testing
