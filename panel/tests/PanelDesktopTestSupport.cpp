/*
 * Runs a test's steps inside the panel's own message loop. Play stores the steps in the file-level
 * state, starts a 10 ms timer on a message window and enters the panel's WinMain. On each tick
 * PollProc asks the current step's done(): true moves to the next step, and a timeout or a fatal
 * failure stops the run. Once the steps are cleared, each tick closes popups and dialogs and asks
 * the main window to close until it is gone. The step builders keep their state in shared_ptrs so
 * repeated calls carry on, and spawned xdotool children are reaped in Ended or at TearDown.
 */
#include "PanelDesktopTestSupport.h"

#include <signal.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "panel/PanelResources.h"

namespace panel_test {
namespace {

using ryx::testing::XServer;

// The steps of the running panel, asked by a timer of a window of their own from inside whatever loop runs.
std::vector<Poll>* g_polls = new std::vector<Poll>();
// Index of the current step, meaningful only while g_polls is not empty.
size_t g_at = 0;
// Reset each time a step completes, so the timeout bounds each step and not the whole run.
std::chrono::steady_clock::time_point g_since;
double g_step_seconds = 0;
// A step's done() may run a nested loop (a menu or a box opening) in which this timer fires again;
// the flag keeps that tick from running the same step inside itself.
bool g_busy = false;
int g_stopping = 0;  // ticks since the steps ended and the panel was asked to close
constexpr UINT_PTR kPollTimer = 1;

// Until the panel has ended: a menu or box left open would keep its loop, and the panel, running, and a click
// still on its way (a failed step's) may open another; each goes as it comes, and the close is asked again.
void Closing() {
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) modal->reject();
  // Posts the close on the first tick and on every hundredth after: g_stopping 0 posts, 1 to 99 do
  // not, 100 posts again, roughly once a second at 10 ms ticks.
  if (g_stopping++ % 100 == 0) {
    if (HWND main = PanelMainWindow()) PostMessageA(main, WM_CLOSE, 0, 0);
  }
}

// Clearing the steps puts PollProc into closing mode; the reset makes the first Closing post
// WM_CLOSE at once.
void Stop() {
  g_polls->clear();
  g_stopping = 0;
  Closing();
}

LRESULT PollProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_TIMER || wparam != kPollTimer) return DefWindowProcA(hwnd, message, wparam, lparam);
  if (g_polls->empty()) {
    // The timer is killed only after the main window is gone; the next Play sets it again.
    if (!PanelMainWindow()) {
      KillTimer(hwnd, kPollTimer);
    } else {
      Closing();
    }
    return 0;
  }
  if (g_busy) return 0;
  g_busy = true;
  const Poll& step = (*g_polls)[g_at];
  const bool done = step.done();
  g_busy = false;
  // An ASSERT failing inside a step ends the run at once instead of waiting for the timeout.
  if (::testing::Test::HasFatalFailure()) {
    Stop();
  } else if (done) {
    g_since = std::chrono::steady_clock::now();
    if (++g_at == g_polls->size()) Stop();
  } else if (std::chrono::duration<double>(std::chrono::steady_clock::now() - g_since).count() > g_step_seconds) {
    ADD_FAILURE() << "timed out after " << g_step_seconds << " s: " << step.what << " never came ("
                  << (step.seen ? step.seen() : PanelDesktopUiTest::DesktopNow()) << ")";
    Stop();
  }
  return 0;
}

}  // namespace

void PanelDesktopUiTest::SetUp() {
  // Skips before the base SetUp, so nothing is set up when there is no X server to run.
  if (!ryx::testing::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
  PanelUiTest::SetUp();
  std::string error;
  x_ = XServer::Shared(&error);
  ASSERT_NE(x_, nullptr) << error;
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // put back by the fixture's own settings
  // The desktop shows menus and boxes; nothing answers them but the pointer and the keys.
  ryx::user::CaptureMessageBoxes(false);
  // An empty RYX_SCREENSHOTS counts as unset.
  shots_ = getenv("RYX_SCREENSHOTS") && *getenv("RYX_SCREENSHOTS") ? getenv("RYX_SCREENSHOTS") : Path("screenshots");
  std::filesystem::create_directories(shots_);
}

void PanelDesktopUiTest::TearDown() {
  EndXClients();
  PanelUiTest::TearDown();
}

void PanelDesktopUiTest::EndXClients() {
  for (pid_t pid : spawned_) {
    int code;
    // Waits for a normal exit first, and only after that kills with SIGKILL and reaps, so no
    // zombie is left behind.
    if (!XServer::WaitFor(pid, 10, &code)) kill(pid, SIGKILL), XServer::WaitFor(pid, 5, &code);
  }
  spawned_.clear();
}

int PanelDesktopUiTest::Play(std::vector<Poll> polls) {
  // Static, so one driver window is created by the first Play and reused by every later one.
  static HWND driver = MessageWindow("PanelDesktopSteps", "panel desktop steps", PollProc);
  // Qt judges the xdotool click gaps against the same interval the desktop uses.
  QApplication::setDoubleClickInterval(ryx::testing::kDesktopDoubleClickMs);
  *g_polls = std::move(polls);
  g_at = 0;
  g_since = std::chrono::steady_clock::now();
  g_step_seconds = step_seconds_;
  // Blocks until WinMain returns, which happens only after the steps end and Closing has closed
  // the main window; the panel's exit code is returned.
  SetTimer(driver, kPollTimer, 10, nullptr);
  return WinMain(PanelModule(), nullptr, nullptr, SW_SHOWDEFAULT);
}

Poll PanelDesktopUiTest::Do(std::string what, std::function<void()> action) {
  // Always true, so the action runs on exactly one tick.
  return {std::move(what), [action] {
            action();
            return true;
          }};
}

void PanelDesktopUiTest::Append(std::vector<Poll>* to, std::vector<Poll> more) {
  for (Poll& p : more) to->push_back(std::move(p));
}

Poll PanelDesktopUiTest::PointerOnOurs(const std::string& what, std::function<POINT()> at, POINT* where) {
  struct State {
    int polls = 0;
    POINT moved_to{-1, -1};
  };
  auto state = std::make_shared<State>();
  return {"the pointer over " + what,
          [this, state, at, where] {
            // The target is recomputed every 20th poll (about 200 ms), starting with the first,
            // rather than on every tick.
            if (state->polls++ % 20 == 0) {
              const POINT p = at();
              // A negative x means the target is not there yet.
              if (p.x < 0) return false;
              // Moves again if the target has shifted or if the pointer is over another process's
              // window.
              if (p.x != state->moved_to.x || p.y != state->moved_to.y || x_->PointerOverPid() != getpid()) {
                EXPECT_TRUE(x_->MovePointer(p.x, p.y));
                state->moved_to = p;
              }
            }
            // The step is done only when the X server reports the pointer over a window of this
            // process.
            if (state->moved_to.x < 0 || x_->PointerOverPid() != getpid()) return false;
            if (where) *where = state->moved_to;
            return true;
          },
          [this, state] {
            return "the pointer moved to " + std::to_string(state->moved_to.x) + "," +
                   std::to_string(state->moved_to.y) + " is over a window of process " +
                   std::to_string(x_->PointerOverPid()) + ", not " + std::to_string(getpid());
          }};
}

// xdotool clicks wherever the pointer is, so a click step follows a PointerOnOurs step.
Poll PanelDesktopUiTest::ClickHere(int button, int count, int gap_ms) {
  return Input(std::to_string(count) + " clicks of button " + std::to_string(button),
               {"xdotool", "click", "--repeat", std::to_string(count), "--delay", std::to_string(gap_ms),
                std::to_string(button)});
}

Poll PanelDesktopUiTest::Key(const std::string& keysym) { return Input("key " + keysym, {"xdotool", "key", keysym}); }

Poll PanelDesktopUiTest::FindIcon(const std::string& tip, ryx::testing::XServer::Geometry* at) {
  return {"the icon \"" + tip + "\" on the screen", [this, tip, at] {
            const auto found = x_->FindWindows(tip);
            if (found.size() != 1) return false;
            *at = found[0];
            return true;
          }};
}

Poll PanelDesktopUiTest::Input(std::string what, std::vector<std::string> argv) {
  struct State {
    pid_t pid = -1;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  return {what + ", played to its end",
          [this, state, what, argv] {
            // The first call only spawns and returns false; completion is seen on a later tick.
            if (state->pid < 0) {
              // Nor with input of an earlier client still held (a click that did not wait for its end).
              if (!x_->HeldInput().empty()) return false;
              state->pid = x_->Spawn(argv);
              // Later's ASSERT makes a failed spawn fatal, which PollProc turns into a stop.
              Later(state->pid);
              return false;
            }
            int code = 0;
            // Ended reaps the child once; the flag keeps its exit code from being checked again.
            if (!state->ended && Ended(state->pid, &code)) {
              state->ended = true;
              EXPECT_EQ(code, 0) << what;
            }
            // Done only when xdotool has exited and the X server holds no key or button down.
            return state->ended && x_->HeldInput().empty();
          },
          [this, state] {
            return std::string(state->pid < 0 ? "not started: the X server holds " + x_->HeldInput()
                               : state->ended ? "the X server still holds " + x_->HeldInput()
                                              : "xdotool still runs") +
                   "; " + DesktopNow();
          }};
}

void PanelDesktopUiTest::Later(pid_t pid) {
  ASSERT_GT(pid, 0);
  spawned_.push_back(pid);
}

bool PanelDesktopUiTest::Ended(pid_t pid, int* code) {
  const auto it = std::find(spawned_.begin(), spawned_.end(), pid);
  // A wait of 0 only polls; a pid not in spawned_, or one still running, gives false.
  if (it == spawned_.end() || !XServer::WaitFor(pid, 0, code)) return false;
  spawned_.erase(it);
  return true;
}

QMenu* PanelDesktopUiTest::OpenMenu() {
  // Only a visible QMenu counts; any other popup widget gives null.
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  return menu && menu->isVisible() ? menu : nullptr;
}

Poll PanelDesktopUiTest::PageInFront(const std::string& title) {
  return {title + " in front", [title] { return FrontPage() == title; }};
}

std::string PanelDesktopUiTest::DesktopNow() {
  std::string now = Sheet() ? "the sheet shows \"" + FrontPage() + "\"" : "no sheet";
  if (QMenu* menu = OpenMenu()) now += "; a menu is open at " + std::to_string(menu->x()) + "," + std::to_string(menu->y());
  if (QWidget* modal = QApplication::activeModalWidget()) {
    now += "; a box is open: \"" + modal->windowTitle().toStdString() + "\"";
    if (auto* box = qobject_cast<QMessageBox*>(modal)) now += " saying \"" + box->text().toStdString() + "\"";
  }
  // Shared(nullptr) may give null, and then this part is left out.
  if (XServer* x = XServer::Shared(nullptr)) now += "; the X server's keyboard focus on \"" + x->KeyboardFocus() + "\"";
  QWidget* active = QApplication::activeWindow();
  now += active ? "; the keyboard is with \"" + active->windowTitle().toStdString() + "\""
                : "; no window of the panel has the keyboard";
  if (HWND focus = GetFocus()) {
    char cls[64] = "";
    GetClassNameA(focus, cls, sizeof cls);
    now += "; the focus on " + std::string(cls) + " " + std::to_string(GetDlgCtrlID(focus));
  }
  return now;
}

std::string PanelDesktopUiTest::FrontPage() {
  HWND sheet = Sheet();
  // An absent or hidden sheet gives an empty title, which the tests read as no page in front.
  if (!sheet || !IsWindowVisible(sheet)) return "";
  const int tab = static_cast<int>(SendMessageA(SheetTab(sheet), TCM_GETCURSEL, 0, 0));
  const auto titles = TabTitles(sheet);
  // TCM_GETCURSEL gives -1 when no tab is selected, which also yields an empty title.
  return tab >= 0 && static_cast<size_t>(tab) < titles.size() ? titles[static_cast<size_t>(tab)] : "";
}

}  // namespace panel_test
