// A signal ends the panel as "Exit" does, whatever the user has open: the clipboard's "Oops" box, the box that
// says the board host has gone, the "Caution" question, a file dialog, the tray menu, the sheet on its Capture
// page, or nothing but a registry another program holds locked. Each case runs the panel as a program of its own
// (panel_child, which takes the signals as PemuControlPanel does) in a desktop session (a private X server with
// a window manager), opens what it needs with the real pointer and keys, and sends it the signal: it ends at
// once with exit code 0, its boxes gone, the board given back what the open page had changed, and nothing
// stored that "Exit" would not store.
//
// The desktop, the board host and the panel run on the real clock; each step waits, bounded, for what the
// panel process reports it has in front, and never for a length of time.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "MediaPlayerMachine.h"
#include "PanelDesktopTestSupport.h"
#include "devlib/Registers.h"
#include "panel/CapturePage.h"
#include "panel/PanelResources.h"
#include "panel/WindowsMediaPage.h"
#include "ryx/clock.h"
#include "ryx/registry_store.h"
#include "ryx/testing/xserver.h"

namespace panel_test {
namespace {

using ryx::testing::XServer;
using Clock = std::chrono::steady_clock;

// How long a panel may take to end after the signal, on a loaded machine under the sanitizers (the leak check
// at the end alone takes seconds); one that waits for a box takes for ever, one that waits for a registry lock
// 10 s a call, over a minute in all.
constexpr double kEndSeconds = 30;

class PanelSignalTest : public PanelDesktopUiTest {
 protected:
  void SetUp() override {
    PanelDesktopUiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(x_->StartWindowManager(&error)) << error;
    unsetenv("RYX_CLIPBOARD");  // the desktop's clipboard
  }

  // The panel as a program of its own, real boxes and all, reporting what it has in front.
  void StartPanel() {
    panel_ = StartPanelInChild({"--signals", "--boxes", "--report"});
    ASSERT_GT(panel_.pid, 0);
    const std::string up = Read(panel_);
    ASSERT_NE(up.find("Pemu HD Control Panel 1|"), std::string::npos) << up;
  }

  // The next report of the panel for which `want` holds; fails once `seconds` have passed without one.
  std::string Await(const std::string& what, const std::function<bool(const std::string&)>& want,
                    double seconds = 30) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::string line, last;
    ryx::Clock::IdleScope idle;
    while (Clock::now() < until) {
      pollfd p{panel_.to_parent, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(panel_.to_parent, &c, 1) != 1) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (want(line)) return line;
      last.swap(line);
      line.clear();
    }
    ADD_FAILURE() << "the panel never reported " << what << " (last: \"" << last << "\")";
    return "";
  }
  std::string AwaitFront(const std::string& front) {
    return Await("\"" + front + "\"", [front](const std::string& line) { return line.find(front) != std::string::npos; });
  }

  // Where a control of the page in front is, from a "sheet" report.
  static POINT At(const std::string& report, int id) {
    const std::string key = " " + std::to_string(id) + "@";
    const size_t at = report.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no control " << id << " in \"" << report << "\"";
      return {};
    }
    int x = 0, y = 0;
    sscanf(report.c_str() + at + key.size(), "%d,%d", &x, &y);
    return {x, y};
  }

  void Click(POINT at, int button = 1) { ASSERT_TRUE(x_->Click(static_cast<int>(at.x), static_cast<int>(at.y), button)); }
  void DoubleClickIcon(int button) {
    std::vector<XServer::Geometry> icons;
    ASSERT_TRUE(ryx::testing::PollUntil([&] { return (icons = x_->FindWindows("board found")).size() == 1; }, 30))
        << "the panel's icon never showed";
    ASSERT_TRUE(x_->DoubleClick(icons[0].x + icons[0].width / 2, icons[0].y + icons[0].height / 2, 60, button));
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "80"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(x_->Run(argv), 0);
  }

  // Sends the signal; true when the panel ended within the bound, with its exit code in *code.
  bool EndsOn(int signal, int* code) {
    kill(panel_.pid, signal);
    const auto until = Clock::now() + std::chrono::duration<double>(kEndSeconds);
    siginfo_t info{};
    while (Clock::now() < until) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(panel_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        *code = Wait(panel_);
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  // The screen with whatever the panel has open, for the test's folder.
  void Shoot(const std::string& name) {
    x_->Run({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", x_->Display(), "-frames:v", "1",
             shots_ + "/signal_" + name + ".png"});
  }

  Child panel_;
};

// A signal while a box is open: the box goes, the panel ends as "Exit" ends it, storing nothing more.
struct BoxCase {
  const char* name;
  int signal;
};
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name << ", signal " << c.signal; }

class PanelSignalBoxTest : public PanelSignalTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(PanelSignalBoxTest, EndsThePanelWhateverIsOpen) {
  const std::string which = GetParam().name;
  StartDesktopHost({kBoardPemu2});
  // The registry in the test's own folder, which outlives the board host.
  const std::string registry = Path("registry.sqlite3");
  ryx::registry::UseDatabase(registry);
  Board(0).SetInputSignal(1, kFormat1080i6000, true);
  StoreDword(kParams, "AutoClipboardDownload", 1);
  const std::string broken = Path("broken.png");
  std::ofstream(broken) << "no picture at all";
  StartPanel();
  if (HasFatalFailure()) return;
  const uint32_t routing = Reg(0, RegVidProcXptControl);  // as the panel's start left it

  if (which == "oops") {
    ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, broken), 0);
    AwaitFront("|box Oops");
  } else if (which == "notice") {
    host_.reset();  // the board host goes, and this process's registry with it: the test's is taken again
    ryx::registry::UseDatabase(registry);
    AwaitFront("|box Pemu HD Control Panel 1");
  } else if (which == "menu") {
    std::vector<XServer::Geometry> icons;
    ASSERT_TRUE(ryx::testing::PollUntil([&] { return (icons = x_->FindWindows("board found")).size() == 1; }, 30));
    Click({icons[0].x + icons[0].width / 2, icons[0].y + icons[0].height / 2});
    AwaitFront("|menu");
  } else if (which == "caution") {
    DoubleClickIcon(3);
    const std::string page = AwaitFront("sheet Windows Media ");
    Click(At(page, WindowsMediaPage::kOutputToBoard));
    AwaitFront("|box Caution");
  } else {
    DoubleClickIcon(1);
    AwaitFront("sheet Video Settings ");
    Keys({"ctrl+Tab", "ctrl+Tab", "ctrl+Tab"});
    const std::string page = AwaitFront("sheet Capture ");
    EXPECT_NE(Reg(0, RegVidProcXptControl), routing) << "the Capture page routes the input while in front";
    if (which == "file dialog") {
      Click(At(page, CapturePage::kBrowse));
      AwaitFront("|box Open");
    }
  }
  if (HasFatalFailure()) return;
  Shoot(which);
  const auto stored = RegistryKeys();
  int code = -1;
  ASSERT_TRUE(EndsOn(GetParam().signal, &code)) << which << ": still running " << kEndSeconds << " s after the signal";
  EXPECT_EQ(code, 0) << which;
  EXPECT_TRUE(x_->FindWindows("board found|not reachable|Oops|Caution|Property Sheet|^Open$").empty()) << which;
  EXPECT_EQ(RegistryKeys(), stored) << which << ": the signal stored what Exit does not";
  EXPECT_EQ(StoredDword(kParams, "WindowsMediaPlayerPreference"), 1u) << which;
  // The page in front gave the board its routing back, as the sheet's Cancel does.
  if (host_) {
    EXPECT_EQ(Reg(0, RegVidProcXptControl), routing) << which;
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, PanelSignalBoxTest,
                         ::testing::Values(BoxCase{"oops", SIGTERM}, BoxCase{"notice", SIGHUP},
                                           BoxCase{"menu", SIGINT}, BoxCase{"caution", SIGTERM},
                                           BoxCase{"sheet", SIGTERM}, BoxCase{"file dialog", SIGTERM}),
                         [](const ::testing::TestParamInfo<BoxCase>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                           return name;
                         });

// Another program holds the registry in an exclusive transaction (as `sqlite3` in BEGIN EXCLUSIVE does): the
// panel that starts waits for it, and a signal ends the wait and the panel at once, the lock still held.
TEST_F(PanelSignalTest, EndsThePanelWhileAnotherProgramHoldsTheRegistryLocked) {
  StartDesktopHost({kBoardPemu2});
  StoreDword(BoardKey(1), "ReferenceSource", 2);  // the registry exists, with a value of this board
  const auto stored = RegistryKeys();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(ryx::registry::DatabasePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  panel_ = StartPanelInChild({"--signals", "--boxes"});
  ASSERT_GT(panel_.pid, 0);
  int code = -1;
  const bool ended = EndsOn(SIGTERM, &code);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(ended) << "still running " << kEndSeconds << " s after the signal";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(RegistryKeys(), stored);
  EXPECT_TRUE(x_->FindWindows("board found|not reachable|Pemu HD Control Panel").empty());
}

}  // namespace
}  // namespace panel_test
