// The panel's files and the clipboard on a real desktop (a private X server, the real pointer and keys through
// xdotool, xclip as the other desktop program): two panels capturing into one folder at once make a file each,
// a new desktop session starts from its own clipboard, paths copied as desktop programs copy them reach the
// board, and a panel started while no board host answers says so as the others do.
//
// The desktop, the board host and the panels run on the real clock; each step waits, bounded, for what another
// process does, and never for a length of time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTabBar>
#include <QToolTip>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <xcb/xcb.h>

#include "PanelDesktopTestSupport.h"
#include "devlib/Registers.h"
#include "panel/CapturePage.h"
#include "panel/PanelResources.h"
#include "ryx/clipboard.h"
#include "ryx/testing/xserver.h"

namespace panel_test {
namespace {

namespace fs = std::filesystem;
using ryx::testing::XServer;
using Geometry = XServer::Geometry;

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;

// Another X server for a while: the desktop session before this one. Ends with the object.
class EarlierSession {
 public:
  EarlierSession() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
  }
  ~EarlierSession() { End(); }
  const std::string& Display() const { return display_; }
  // The session ends: its server, and the clipboard owners on it with it.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Nobody holds the clipboard of the display any more, as on a display just started.
void ClearDesktopClipboard(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(c)) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    if (atom) xcb_set_selection_owner(c, XCB_NONE, atom->atom, XCB_CURRENT_TIME);
    free(atom);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done once answered
  }
  xcb_disconnect(c);
}

class PanelDesktopFilesTest : public PanelDesktopUiTest {
 protected:
  void SetUp() override {
    PanelDesktopUiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("RYX_CLIPBOARD");  // the desktop's clipboard
  }

  using PanelDesktopUiTest::Middle;
  static POINT Middle(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  static QWidget* WidgetOf(HWND hwnd) {
    for (QWidget* w : QApplication::allWidgets()) {
      const QVariant v = w->property("ryx_hwnd");
      if (v.isValid() && v.toULongLong() == reinterpret_cast<uintptr_t>(hwnd)) return w;
    }
    return nullptr;
  }
  // The middle of a tab of the sheet on the screen.
  static QPoint TabMiddle(HWND sheet, int index) {
    QWidget* tab = WidgetOf(SheetTab(sheet));
    QTabBar* bar = tab ? tab->findChild<QTabBar*>() : nullptr;
    return bar ? bar->mapToGlobal(bar->tabRect(index).center()) : QPoint();
  }
  static QMessageBox* Box() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
  }
  void Shoot(const std::string& name) {
    x_->Run({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", x_->Display(), "-frames:v", "1",
             shots_ + "/files_" + name + ".png"});
  }
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Two panels (two boards) with "Auto Increment" capture into one folder, a click on one's "Capture" and ~0.15 s
// later on the other's, three rounds: six captures, six files, each a whole TIFF picture; and each page then
// shows the name the next capture takes, which no file has.
TEST_F(PanelDesktopFilesTest, TwoPanelsCapturingIntoOneFolderAtOnceMakeAFileEach) {
  StartDesktopHost({kBoardPemu2, kBoardPemuHS});
  Board(0).SetInputSignal(1, kFormat1080i6000, true);
  Board(1).SetInputSignal(1, kFormat1080i6000, true);
  const std::string folder = Path("Pictures");
  fs::create_directories(folder);
  StoreDword(kParams, "CaptureTo", 4);  // TIFF
  StoreDword(kParams, "CaptureAutoIncrement", 1);
  const std::string first = folder + "/still.tif";
  StoreRaw(kParams, "CaptureFileName", REG_SZ, first.c_str(), first.size() + 1);
  Child other = StartPanelInChild();
  ASSERT_NE(Read(other).find("board 1 of 2"), std::string::npos);
  const uint32_t routing = Reg(0, RegVidProcXptControl);  // as the other panel's start left it
  const char* const kMine = "Pemu HD Control Panel Property Sheet 2";
  auto front = [&] {
    HWND sheet = Sheet(kMine);
    const int tab = sheet ? static_cast<int>(SendMessageA(SheetTab(sheet), TCM_GETCURSEL, 0, 0)) : -1;
    const auto titles = sheet ? TabTitles(sheet) : std::vector<std::string>();
    return tab >= 0 && static_cast<size_t>(tab) < titles.size() ? titles[static_cast<size_t>(tab)] : std::string();
  };
  Geometry icon, theirs_icon, mine_sheet, theirs_sheet;
  QPoint tab, capture;  // on this panel's sheet, from its corner
  std::vector<Poll> steps = {
      FindIcon("board 2 of 2", &icon),
      Do("double-click this panel's icon", [&] { Later(x_->DoubleClickLater(Middle(icon).x, Middle(icon).y, 60)); }),
      {"its sheet", [&] { return !front().empty() && WidgetOf(Sheet(kMine)); }},
      // Without a window manager both sheets open in the middle of the screen, one over the other: this one
      // goes to the right, where the other one leaves its Capture button free.
      Do("move it to the right", [&] {
        RECT r{};
        GetWindowRect(Sheet(kMine), &r);
        SetWindowPos(Sheet(kMine), nullptr, x_->Width() - (r.right - r.left) - 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      }),
      {"where it is", [&] {
         const auto found = x_->FindWindows(kMine);
         if (found.size() != 1 || found[0].y > 100) return false;
         mine_sheet = found[0];
         return true;
       }},
      Do("click its Capture tab", [&] {
        const QPoint at = TabMiddle(Sheet(kMine), 3);
        tab = at - QPoint(mine_sheet.x, mine_sheet.y);
        Later(x_->ClickLater(at.x(), at.y()));
      }),
      {"its Capture page", [&] { return front() == "Capture"; }},
      Do("where its Capture button is", [&] {
        const POINT at = Middle(GetDlgItem(CurrentPage(Sheet(kMine)), CapturePage::kCapture));
        capture = QPoint(at.x, at.y) - QPoint(mine_sheet.x, mine_sheet.y);
      }),
      FindIcon("board 1 of 2", &theirs_icon),
      Do("double-click the other panel's icon",
         [&] { Later(x_->DoubleClickLater(Middle(theirs_icon).x, Middle(theirs_icon).y, 60)); }),
      {"its sheet", [&] {
         const auto found = x_->FindWindows("Property Sheet 1");
         if (found.size() != 1) return false;
         theirs_sheet = found[0];
         return true;
       }},
      // The sheets are alike: the other's tab and button are where this one's are.
      Do("click its Capture tab",
         [&] { Later(x_->ClickLater(theirs_sheet.x + tab.x(), theirs_sheet.y + tab.y())); }),
      {"its Capture page (the input routed)", [&] { return Reg(0, RegVidProcXptControl) != routing; }},
      Do("look", [&] { Shoot("two_panels_on_their_capture_pages"); }),
  };
  for (int round = 1; round <= 3; ++round) {
    steps.push_back(Do("round " + std::to_string(round) + ": Capture on sheet 1, then on sheet 2", [&] {
      Later(x_->Spawn({"xdotool", "mousemove", std::to_string(theirs_sheet.x + capture.x()),
                       std::to_string(theirs_sheet.y + capture.y()), "click", "1", "sleep", "0.15", "mousemove",
                       std::to_string(mine_sheet.x + capture.x()), std::to_string(mine_sheet.y + capture.y()),
                       "click", "1"}));
    }));
    steps.push_back({"two files more", [&, round] {
                       size_t whole = 0;
                       for (const std::string& name : Files(folder)) {
                         whole += fs::file_size(folder + "/" + name) > 1920 * 1080 * 3 ? 1 : 0;
                       }
                       return whole >= static_cast<size_t>(2 * round);
                     }});
  }
  Append(&steps, {
      {"each page shows the stored name, which no file has", [&] {
         const std::string stored = StoredString(kParams, "CaptureFileName").value_or("");
         char shown[256] = {};
         GetWindowTextA(GetDlgItem(CurrentPage(Sheet(kMine)), CapturePage::kFileName), shown, sizeof shown);
         return !stored.empty() && stored == folder + "/" + shown && !fs::exists(stored);
       }},
      Do("look", [&] { Shoot("two_panels_captured"); }),
      Do("close this sheet", [&] { Later(x_->ClickLater(Middle(GetDlgItem(Sheet(kMine), IDCANCEL)).x,
                                                        Middle(GetDlgItem(Sheet(kMine), IDCANCEL)).y)); }),
      {"closed", [&] { return Sheet(kMine) == nullptr; }},
  });
  Play(std::move(steps));
  const auto files = Files(folder);
  EXPECT_EQ(files.size(), 6u);
  for (const std::string& name : files) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    EXPECT_EQ(std::string(head, 4), std::string("II*\0", 4)) << name;
    EXPECT_GT(fs::file_size(folder + "/" + name), 1920u * 1080 * 3) << name;
    EXPECT_TRUE(name == "still.tif" || (name.size() == 22 && name.starts_with("still_"))) << name;
  }
}

// The clipboard of the session before (on another X server, since ended) is not this session's: a panel that
// starts where nobody holds the clipboard finds it empty, and shows no box for a path copied back then. A path
// copied now that cannot be shown is told in a box naming the board and the file, which Enter closes.
TEST_F(PanelDesktopFilesTest, ANewSessionStartsFromItsOwnClipboard) {
  StartDesktopHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  const std::string broken = Path("broken.png");
  std::ofstream(broken) << "no picture at all";
  {
    EarlierSession earlier;
    ASSERT_FALSE(earlier.Display().empty()) << "no second X server";
    const std::string ours = x_->Display();
    setenv("DISPLAY", earlier.Display().c_str(), 1);
    PutTextOnClipboard(broken);
    std::string pasted;
    x_->Run({"xclip", "-o", "-selection", "clipboard"}, &pasted);
    setenv("DISPLAY", ours.c_str(), 1);
    EXPECT_EQ(pasted, broken) << "the earlier session had the path on its clipboard";
    earlier.End();
  }
  ClearDesktopClipboard(x_->Display());
  Geometry icon;
  bool boxed = false;
  auto no_box = [&] {
    if (QMessageBox* box = Box()) {
      ADD_FAILURE() << "a box at the start: " << box->text().toStdString();
      boxed = true;
      box->reject();
    }
  };
  auto quiet_until = std::make_shared<std::chrono::steady_clock::time_point>();
  Play({
      {"the icon, and no box", [&] {
         no_box();
         const auto found = x_->FindWindows("board found");
         if (found.size() != 1) return false;
         icon = found[0];
         return true;
       }},
      Do("a second", [&] { *quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(1); }),
      {"no box meanwhile", [&] {
         no_box();
         return std::chrono::steady_clock::now() > *quiet_until;
       }},
      Do("the clipboard is empty", [&] {
        EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
        EXPECT_FALSE(boxed);
      }),
      Do("copy the path now, with a line end", [&] {
        ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, broken + "\n"), 0);
      }),
      {"a box", [&] { return Box() != nullptr; }},
      Do("look at it", [&] {
        const std::string text = Box()->text().toStdString();
        EXPECT_EQ(Box()->windowTitle().toStdString(), "Oops");
        EXPECT_EQ(text.rfind("The clipboard names \"" + broken + "\", which board 1 cannot show: ", 0), 0u) << text;
        Shoot("clipboard_oops");
      }),
      Do("Enter", [&] { Later(x_->Spawn({"xdotool", "key", "Return"})); }),
      {"the box closes", [&] { return Box() == nullptr; }},
  });
}

// Paths as desktop programs copy them: `echo path | xclip` (a line end after it), and a file manager's copy,
// which offers nothing but a URI list of percent-escaped names.
TEST_F(PanelDesktopFilesTest, PathsCopiedAsDesktopProgramsCopyThemReachTheBoard) {
  StartDesktopHost({kBoardPemu2});
  StoreDword(kParams, "AutoClipboardDownload", 1);
  WriteBmp(Path("white.bmp"), 320, 180, kWhite);
  fs::create_directories(Path("My Pictures"));
  WriteBmp(Path("My Pictures/schwarz \xC3\xBC.bmp"), 320, 180, kBlack);
  const std::string uri_list = "# a file manager's copy\r\nfile://" + Path("My%20Pictures/schwarz%20%C3%BC.bmp") + "\r\n";
  auto level_near = [&](int want) {
    const int level = MiddleLevel(0, 1);
    return level >= want - 8 && level <= want + 8;
  };
  Play({
      Do("echo a path into xclip", [&] {
        ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard"}, nullptr, Path("white.bmp") + "\n"), 0);
      }),
      {"the white picture on air", [&] { return level_near(255); }},
      Do("copy a file in a file manager", [&] {
        ASSERT_EQ(x_->Run({"xclip", "-i", "-selection", "clipboard", "-t", "text/uri-list"}, nullptr, uri_list), 0);
      }),
      {"the black picture on air", [&] { return level_near(0); }},
  });
}

// Started while no board host answers, the panel's tip says its board is not reachable, as a panel whose host
// went away says it (not "no boards found"); once the host is there, the tip is as usual.
TEST_F(PanelDesktopFilesTest, APanelStartedWhileTheHostIsDownSaysItsBoardIsNotReachable) {
  StartDesktopHost({kBoardPemu2});
  ryx::user::SetBoardHostSocket(Path("gone.sock"));
  Geometry icon;
  Play({
      FindIcon("board 1 not reachable", &icon),
      Do("point at it", [&] { ASSERT_TRUE(x_->MovePointer(Middle(icon).x, Middle(icon).y)); }),
      {"the tip under the pointer", [] {
         return QToolTip::isVisible() && QToolTip::text() == "Pemu HD Control Panel\n board 1 not reachable";
       }},
      Do("look", [&] { Shoot("not_reachable_tip"); }),
      Do("the host comes", [&] {
        ASSERT_TRUE(x_->MovePointer(10, 10));
        ryx::user::SetBoardHostSocket(host_->host().SocketPath());
      }),
      FindIcon("1 board found", &icon),
  });
}

}  // namespace
}  // namespace panel_test
