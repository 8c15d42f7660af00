// What the panel's tests on a real desktop share: a private X server (Xvfb) with Qt on it, the board host on
// the real clock as the desktop runs, and a runner that plays steps from inside whatever message loop runs
// (the panel's, a menu's, the sheet's, a box's), each asked again until it is done, bounded in time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "PanelUiTestSupport.h"
#include "ryx/testing/xserver.h"

class QMenu;

namespace panel_test {

// A step of the desktop runner: asked again, with the running loop serving between, until it says it is done.
// `what` names the state the step waits for; `seen`, when given, tells what there was instead, for the
// failure of a step that timed out.
struct Poll {
  std::string what;
  std::function<bool()> done;
  std::function<std::string()> seen = nullptr;
};

class PanelDesktopUiTest : public PanelUiTest {
 public:
  // What the desktop shows: the sheet's page, an open menu or box, the window that has the keyboard.
  static std::string DesktopNow();

 protected:
  // `step_seconds`: how long a step may take before the test fails with "timed out: <what>".
  explicit PanelDesktopUiTest(double step_seconds = 20) : step_seconds_(step_seconds) {}
  // Skips where Xvfb is not installed; Qt on the shared X server, its menus and boxes answered only by the
  // pointer and the keys; pictures to the test's folder, or to $RYX_SCREENSHOTS when it names a folder.
  void SetUp() override;
  // Waits (bounded) for the X clients the test started, then ends the panel's fixture.
  void TearDown() override;

  // The board host on the real clock, as the desktop runs.
  void StartDesktopHost(const std::vector<uint32_t>& ids) { StartHost(ids, false); }
  // Runs the panel's entry point with these steps; the panel is closed after the last one, after a step with
  // a fatal failure, or once a step has not been done in time. Returns the entry point's result.
  int Play(std::vector<Poll> polls);
  // A step that does one thing at once.
  static Poll Do(std::string what, std::function<void()> action);
  static void Append(std::vector<Poll>* to, std::vector<Poll> more);
  // Moves the pointer to where `at` says a window of this process is (asked again while the pointer is not
  // over it yet: an icon that a notification area lays out anew moves) and waits until the X server has the
  // pointer over a window of this process.
  // `where`, when given, is set to the place.
  Poll PointerOnOurs(const std::string& what, std::function<POINT()> at, POINT* where = nullptr);
  // `count` clicks of `button`, `gap_ms` apart, where the pointer is.
  Poll ClickHere(int button, int count = 1, int gap_ms = 80);
  // A key (an X keysym, "ctrl+Tab") pressed and let go on whatever window has the keyboard.
  Poll Key(const std::string& keysym);
  // The tray icon's stand-in whose tip matches, as the X server has it.
  Poll FindIcon(const std::string& tip, ryx::testing::XServer::Geometry* at);
  static POINT Middle(const ryx::testing::XServer::Geometry& g) { return {g.x + g.width / 2, g.y + g.height / 2}; }
  // Runs an X client that plays the user (xdotool) once the X server holds no key or button, and waits until
  // it has ended, well, and the server has let go of every key and button it pressed: one step's input never
  // mixes with another's (a Ctrl still held would make the next Tab a page change).
  Poll Input(std::string what, std::vector<std::string> argv);
  // An X client the test started, waited for when the test ends.
  void Later(pid_t pid);
  // Whether an X client given to Later() has ended (then it is collected, and forgotten); its code in *code.
  bool Ended(pid_t pid, int* code);
  // Waits for the X clients started so far (killing those that do not end).
  void EndXClients();

  static QMenu* OpenMenu();
  // The title of the page in front of the sheet ("" without a sheet).
  static std::string FrontPage();
  // Waits until the sheet shows this page; a failure says what the desktop shows instead.
  static Poll PageInFront(const std::string& title);

  ryx::testing::XServer* x_ = nullptr;
  std::string shots_;

 private:
  const double step_seconds_;
  std::vector<pid_t> spawned_;
};

}  // namespace panel_test
