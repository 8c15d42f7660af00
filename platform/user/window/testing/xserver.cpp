/*
 * Starts and drives a private Xvfb for tests. Shared creates one XServer under a mutex, and Start
 * launches Xvfb with -displayfd, reads the display number from a pipe and sets DISPLAY so that
 * every client started afterwards reaches that server. Input and window searches run X client
 * programs through Run or Spawn, which both use Launch's fork and exec, while reads of server
 * state (selection owners, properties, focus, held keys) open a short-lived xcb Connection on each
 * call. Session programs are launched with SessionCommand's environment and kept in
 * window_manager_ and tray_, which Running reaps and Stop ends; the destructor stops them before
 * the server itself.
 */
#include "ryx/testing/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

extern char** environ;

namespace ryx::testing {
namespace {

// True only for a regular file this process may execute, so a directory with its execute bit set
// does not count.
bool Executable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Returns the first PATH entry, in order, that holds the program, or "" when none does; an unset
// or empty PATH falls back to the three standard folders, and empty entries are skipped.
std::string InPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

// Seconds on the monotonic clock, so a wall-clock change during a test neither cuts a wait short
// nor stretches it.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// fork and exec from the calling thread: the child does only what is safe between the two. `stdin_fd` and
// `stdout_fd` become its 0 and 1 (-1: /dev/null); `extra_fd` becomes its 3 (-1: none). The child dies with
// the calling thread when `tie` is set.
pid_t Launch(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int extra_fd, bool tie) {
  // The argument array and the /dev/null descriptor are prepared before fork, so the child has
  // only descriptor calls and exec left to do; the pointers refer into argv's strings, which fork
  // copies along with the rest of memory.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of other children; dup2 clears close-on-exec on the copies
  // it makes at 0, 1 and 2.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  // The parent's pid is read before fork, so a child whose parent died before PR_SET_PDEATHSIG
  // took hold sees a different getppid and exits instead of outliving it.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (tie) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
    }
    // Standard streams are placed before extra_fd lands on 3, and the close loop starts just above
    // the last kept descriptor: with extra_fd it closes 4 through 1023, without it 3 through 1023,
    // which also drops null_fd's original number.
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    dup2(null_fd, 2);
    if (extra_fd >= 0) dup2(extra_fd, 3);
    const int keep = extra_fd >= 0 ? 4 : 3;
    for (int fd = keep; fd < 1024; ++fd) close(fd);
    // execvp searches PATH, so argv[0] may be a bare name such as "xdotool"; exit code 127 marks a
    // program that could not be run.
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes only its own /dev/null; the caller still owns the descriptors it passed in.
  // A failed fork returns -1 as it is.
  close(null_fd);
  return pid;
}

std::string Num(int v) { return std::to_string(v); }

// A short connection of the test's own to the server, to read its state.
class Connection {
 public:
  // xcb_connect sets screen_ from the display string (0 for ":42"), and the setup's list of roots
  // is walked to that index; after a failed connect root_ stays 0, so Ok() is false.
  explicit Connection(const std::string& display) {
    c_ = xcb_connect(display.c_str(), &screen_);
    if (xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_ && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each XServer query checks this first, so no request goes out on a broken connection.
  bool Ok() const { return !xcb_connection_has_error(c_) && root_; }
  xcb_window_t Root() const { return root_; }

  // only_if_exists is 0, so a name the server does not know yet is created; XCB_ATOM_NONE comes
  // back only when the reply fails.
  xcb_atom_t Atom(const std::string& name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  // The tray manager selection of this screen.
  xcb_atom_t TraySelection() { return Atom("_NET_SYSTEM_TRAY_S" + Num(screen_)); }

  // XCB_WINDOW_NONE both when nobody owns the selection and when the reply fails, so callers read
  // either one as "no owner".
  xcb_window_t SelectionOwner(xcb_atom_t selection) {
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr);
    xcb_window_t owner = r ? r->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    free(r);
    return owner;
  }

  // A property's bytes; false when the window has none (or is gone).
  bool Property(xcb_window_t w, xcb_atom_t property, std::string* value) {
    // Reads at most 1024 32-bit units (4096 bytes) from offset 0, of any type, so a longer value
    // comes back cut short; a missing property gives a reply of type None, which is what `found`
    // tests. `value` may be null when only presence matters.
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    const bool found = r && r->type != XCB_ATOM_NONE;
    if (found && value) {
      value->assign(static_cast<const char*>(xcb_get_property_value(r)),
                    static_cast<size_t>(xcb_get_property_value_length(r)));
    }
    free(r);
    return found;
  }
  // The first four bytes in this machine's order, which X replies already use, so it is the first
  // item of a 32-bit property; 0 when the property is missing or too short, so callers read 0 as
  // "none".
  uint32_t Cardinal(xcb_window_t w, xcb_atom_t property) {
    std::string v;
    uint32_t n = 0;
    if (Property(w, property, &v) && v.size() >= 4) memcpy(&n, v.data(), 4);
    return n;
  }

  // The children in stacking order, bottom first; empty when the window is gone.
  std::vector<xcb_window_t> Children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (r) {
      const xcb_window_t* kids = xcb_query_tree_children(r);
      out.assign(kids, kids + xcb_query_tree_children_length(r));
    }
    free(r);
    return out;
  }

  // "" when the atom is unknown or the request fails.
  std::string AtomName(xcb_atom_t a) {
    xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string name = r ? std::string(xcb_get_atom_name_name(r), static_cast<size_t>(xcb_get_atom_name_name_length(r))) : "";
    free(r);
    return name;
  }
  // An atom-list property by the atoms' names.
  std::vector<std::string> AtomNames(xcb_window_t w, xcb_atom_t property) {
    std::string v;
    std::vector<std::string> names;
    if (!Property(w, property, &v)) return names;
    // Each 32-bit item is one atom; trailing bytes short of four are ignored, and each name costs
    // one round trip.
    for (size_t at = 0; at + 4 <= v.size(); at += 4) {
      xcb_atom_t a;
      memcpy(&a, v.data() + at, 4);
      names.push_back(AtomName(a));
    }
    return names;
  }

  // Descends from the root: QueryPointer on each window names the child that holds the pointer,
  // until none does or 32 levels are reached. The path is then scanned from the deepest window
  // back toward the root for the first nonzero _NET_WM_PID, so an inner toolkit window without one
  // resolves to its top-level window.
  pid_t PointerPid() {
    std::vector<xcb_window_t> path = {root_};
    for (int depth = 0; depth < 32; ++depth) {
      xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, path.back()), nullptr);
      const xcb_window_t child = p ? p->child : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
      free(p);
      if (child == XCB_WINDOW_NONE) break;
      path.push_back(child);
    }
    const xcb_atom_t wm_pid = Atom("_NET_WM_PID");
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (const uint32_t pid = Cardinal(*it, wm_pid)) return static_cast<pid_t>(pid);
    }
    return 0;
  }

  // Climbs parents from the focus window up to, but not including, the root, trying _NET_WM_NAME
  // before WM_NAME. A failed QueryTree sets w to 0 and ends the climb as "(unnamed)", as does a
  // climb that hits 32 levels; a focus on the root, or a climb that reaches it, gives "(the root
  // window)".
  std::string FocusName() {
    xcb_get_input_focus_reply_t* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t w = f ? f->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    free(f);
    if (w == XCB_WINDOW_NONE) return "(none)";
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT) return "(pointer root)";
    const xcb_atom_t net_name = Atom("_NET_WM_NAME");
    for (int depth = 0; depth < 32 && w && w != root_; ++depth) {
      std::string name;
      if (Property(w, net_name, &name) || Property(w, XCB_ATOM_WM_NAME, &name)) return name;
      xcb_query_tree_reply_t* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      w = t ? t->parent : 0;
      free(t);
    }
    return w == root_ ? "(the root window)" : "(unnamed)";
  }

  // The keymap reply is a 256-bit vector with bit code%8 of byte code/8 set while that keycode is
  // down, so keycode 37 is bit 5 of byte 4. Buttons 1 to 5 come from the pointer's mask, where
  // Button1Mask is bit 8 and each later button is one bit higher. The result reads like "key 37,
  // button 1".
  std::string Held() {
    std::string held;
    xcb_query_keymap_reply_t* k = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    for (int code = 0; k && code < 256; ++code) {
      if (k->keys[code / 8] & (1u << (code % 8))) held += (held.empty() ? "key " : ", key ") + Num(code);
    }
    free(k);
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const uint16_t buttons = p ? p->mask : 0;
    free(p);
    for (int b = 1; b <= 5; ++b) {
      if (buttons & (XCB_BUTTON_MASK_1 << (b - 1))) held += (held.empty() ? "button " : ", button ") + Num(b);
    }
    return held;
  }

  // Viewable means the window is mapped and so are all its ancestors, so an embedded icon that is
  // hidden, or whose tray is unmapped, does not count.
  bool Viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    free(r);
    return v;
  }

  // A small window of the test's own, for the window manager to manage.
  xcb_window_t NewWindow() {
    // An 8x8 InputOutput window at the root's origin with no attributes set, created unmapped so
    // the caller decides when a window manager sees it; flush sends the request without waiting
    // for a reply.
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(c_);
    return w;
  }
  void Map(xcb_window_t w) {
    xcb_map_window(c_, w);
    xcb_flush(c_);
  }
  void Destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    xcb_flush(c_);
  }

  // Where a window is on the screen; false when it is gone.
  bool Place(xcb_window_t w, int* x, int* y, int* width, int* height) {
    // The size comes from GetGeometry, but its x and y are relative to the parent (a tray or a
    // frame), so the position is translated into root coordinates instead.
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    const bool ok = g && t;
    if (ok) {
      *x = t->dst_x;
      *y = t->dst_y;
      *width = g->width;
      *height = g->height;
    }
    free(g);
    free(t);
    return ok;
  }

 private:
  // Owned by this object and closed in the destructor; copying is deleted so it is closed only
  // once.
  xcb_connection_t* c_ = nullptr;
  int screen_ = 0;
  xcb_window_t root_ = 0;
};

// Whether the child still runs; one that ended is collected and forgotten.
bool Running(pid_t* pid) {
  // WNOHANG returns 0 while the child lives; any other result (an exit collected, or an error for
  // a pid that is no longer this process's child) sets *pid to -1, so later calls and Stop skip
  // it.
  if (*pid <= 0) return false;
  int status;
  if (waitpid(*pid, &status, WNOHANG) == 0) return true;
  *pid = -1;
  return false;
}

}  // namespace

bool XvfbInstalled() { return !InPath("Xvfb").empty(); }

// Polls before the first sleep, so a condition that already holds returns at once; after that it
// sleeps 10 ms and polls again, and the deadline is tested after each poll.
bool PollUntil(const std::function<bool()>& poll, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (poll()) return true;
    if (Since(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The statics last as long as the process. A failed start is kept in `failure`, so later callers
// get the same error without a second launch, and the mutex makes concurrent first calls start
// only one server.
XServer* XServer::Shared(std::string* error) {
  static std::mutex mu;
  static XServer* server = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> lk(mu);
  if (!server && failure.empty()) {
    auto* s = new XServer();
    if (s->Start(&failure)) {
      server = s;
      // Stopped when the process ends; its clients (this process's toolkit, clipboard owners it left
      // behind) lose their connection and end with it.
      atexit([] { delete server; });
    } else {
      delete s;
    }
  }
  if (!server && error) *error = failure;
  return server;
}

bool XServer::Start(std::string* error) {
  const std::string xvfb = InPath("Xvfb");
  if (xvfb.empty()) {
    *error = "Xvfb is not installed";
    return false;
  }
  // Launch moves the write end to Xvfb's descriptor 3, where -displayfd 3 tells it to pick a free
  // display and write the number. -nolisten tcp keeps it on local sockets, and -noreset keeps it
  // running when its last client leaves.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "no pipe for the X server's display number";
    return false;
  }
  const std::string screen = Num(width_) + "x" + Num(height_) + "x24";
  // No key repeats: xdotool that a loaded machine stops between a key's press and its release would otherwise
  // type it again and again.
  pid_ = Launch({xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-r"}, -1, -1,
                fds[1], true);
  // The parent closes its write end at once, so if Xvfb exits, read returns 0 and the loop ends
  // instead of waiting out 30 seconds.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    *error = "Xvfb could not be started";
    return false;
  }
  // The server writes its display number once it accepts clients.
  std::string number;
  const auto start = std::chrono::steady_clock::now();
  // Reads in 100 ms poll slices for up to 30 seconds in total, stopping at a newline or at end of
  // file; "42\n" becomes display ":42" once trailing newlines and spaces are trimmed.
  while (Since(start) < 30) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    *error = "Xvfb did not report a display number";
    // When no number arrives, Xvfb is killed and reaped, so no stray server or zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  display_ = ":" + number;
  // The variable is set in this process's environment, which execvp passes on, so every client and
  // toolkit started from here on reaches this server; WAYLAND_DISPLAY is removed so that none of
  // them picks a Wayland compositor instead.
  setenv("DISPLAY", display_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  for (const char* tool : {"xdotool", "xclip"}) {
    if (InPath(tool).empty()) {
      *error = std::string(tool) + " is not installed (scripts/deps installs it)";
      return false;
    }
  }
  return true;
}

// The session programs go first, then their home folder, then the server, which gets SIGTERM and
// five seconds before SIGKILL and is reaped either way.
XServer::~XServer() {
  Stop(&tray_);
  Stop(&window_manager_);
  if (!session_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(session_, ignored);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int code;
    if (!WaitFor(pid_, 5, &code)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

int XServer::Run(const std::vector<std::string>& argv, std::string* output, const std::string& input) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Each call gets its own stdin pipe, even when `input` is empty; closing the write end gives the
  // client end of file as soon as the input is written.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  // Without a reader its output goes nowhere: a client that leaves a child serving in the background (xclip)
  // would otherwise hold the pipe open.
  if (output && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  // The parent closes the child's ends right after Launch, so only the child and its descendants
  // keep the output pipe's write end, and read sees end of file once they have all closed it.
  pid_t pid = Launch(argv, in[0], out[1], -1, false);
  close(in[0]);
  if (out[1] >= 0) close(out[1]);
  if (pid < 0) {
    close(in[1]);
    if (out[0] >= 0) close(out[0]);
    return -1;
  }
  // The input is small (a path, a line of text): the pipe holds it whole.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(in[1]);
    in[1] = -1;
  }
  if (in[1] >= 0) close(in[1]);
  std::string got;
  char buf[4096];
  // Drains the output to end of file, retrying reads that a signal interrupted, and only then
  // waits for the client, so a client that writes more than a pipe holds is not left blocked.
  while (out[0] >= 0) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (out[0] >= 0) close(out[0]);
  int status = 0;
  // waitpid is retried when interrupted; a client killed by SIGTERM (signal 15) gives 143.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Not tied to the calling thread and not reaped here; the caller collects it with WaitFor, and a
// failed fork gives -1.
pid_t XServer::Spawn(const std::vector<std::string>& argv) { return Launch(argv, -1, -1, -1, false); }

// Checks every 5 ms with WNOHANG; a pid that is not this process's child makes waitpid fail with
// ECHILD, which returns false at once instead of after the timeout. `code` may be null.
bool XServer::WaitFor(pid_t pid, double seconds, int* code) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (Since(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

std::vector<std::string> ClickArgs(int x, int y, int button) {
  return {"xdotool", "mousemove", Num(x), Num(y), "click", Num(button)};
}

std::vector<std::string> DoubleClickArgs(int x, int y, int gap_ms, int button) {
  // --repeat 2 with --delay gap_ms sends the two clicks gap_ms apart after a single pointer move.
  return {"xdotool", "mousemove", Num(x), Num(y), "click", "--repeat", "2", "--delay", Num(gap_ms), Num(button)};
}

std::vector<std::string> DragArgs(int fx, int fy, int tx, int ty) {
  std::vector<std::string> a = {"xdotool", "mousemove", Num(fx), Num(fy), "mousedown", "1"};
  // In steps, as a hand moves, so the toolkit sees a drag and not a jump.
  constexpr int kSteps = 8;
  // Integer steps: from (100,100) to (200,150), step i goes to (100+100*i/8, 100+50*i/8), so step
  // 1 lands at (112,106) and step 8 lands exactly at (200,150). Nine 30 ms sleeps run inside
  // xdotool, about 0.27 s in all.
  for (int i = 1; i <= kSteps; ++i) {
    a.insert(a.end(), {"sleep", "0.03", "mousemove", Num(fx + (tx - fx) * i / kSteps), Num(fy + (ty - fy) * i / kSteps)});
  }
  a.insert(a.end(), {"sleep", "0.03", "mouseup", "1"});
  return a;
}

}  // namespace

// Each one succeeds only when xdotool exits with 0; its output is not captured, so Run gives it no
// output pipe.
bool XServer::MovePointer(int x, int y) { return Run({"xdotool", "mousemove", Num(x), Num(y)}) == 0; }
bool XServer::Click(int x, int y, int button) { return Run(ClickArgs(x, y, button)) == 0; }
bool XServer::DoubleClick(int x, int y, int gap_ms, int button) {
  return Run(DoubleClickArgs(x, y, gap_ms, button)) == 0;
}
bool XServer::Drag(int fx, int fy, int tx, int ty) { return Run(DragArgs(fx, fy, tx, ty)) == 0; }
bool XServer::Key(const std::string& keysym) { return Run({"xdotool", "key", keysym}) == 0; }
// These return the pid as soon as the fork is done (-1 if it fails); the caller reaps the process.
pid_t XServer::ClickLater(int x, int y, int button) { return Spawn(ClickArgs(x, y, button)); }
pid_t XServer::DoubleClickLater(int x, int y, int gap_ms, int button) {
  return Spawn(DoubleClickArgs(x, y, gap_ms, button));
}
pid_t XServer::DragLater(int fx, int fy, int tx, int ty) { return Spawn(DragArgs(fx, fy, tx, ty)); }

// SIGTERM, then up to ten seconds before SIGKILL; *pid becomes -1 either way, so a second Stop
// does nothing.
void XServer::Stop(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int code;
  if (!WaitFor(*pid, 10, &code)) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

// The session's programs keep what they write (caches, settings) in a folder of the server's own, and take no
// part in the user's desktop bus.
std::vector<std::string> XServer::SessionCommand(const std::vector<std::string>& argv) {
  // The folder is made on the first session start, shared by every session program afterwards, and
  // removed in the destructor.
  if (session_.empty()) {
    char tmpl[] = "/tmp/ryx-desktop-session-XXXXXX";
    if (mkdtemp(tmpl)) session_ = tmpl;
  }
  // env -u removes the bus address and the session manager from the program's environment;
  // NO_AT_BRIDGE=1 turns off the accessibility bridge, and each XDG folder lies under the session
  // home. The program's own argv follows the assignments.
  std::vector<std::string> a = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "SESSION_MANAGER", "NO_AT_BRIDGE=1",
                                "HOME=" + session_, "XDG_CONFIG_HOME=" + session_ + "/config",
                                "XDG_CACHE_HOME=" + session_ + "/cache", "XDG_DATA_HOME=" + session_ + "/data"};
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

bool XServer::StartWindowManager(std::string* error) {
  if (InPath("openbox").empty()) {
    *error = "openbox is not installed (scripts/deps --test installs it)";
    return false;
  }
  // When a window manager already runs, the call returns true without launching another or
  // probing.
  if (Running(&window_manager_)) return true;
  window_manager_ = Launch(SessionCommand({"openbox", "--sm-disable"}), -1, -1, -1, true);
  // A window manager names a check window on the root, which names itself; it is up once it manages a new
  // window (it marks its clients with WM_STATE). Openbox drops the map requests it gets while still starting,
  // so the probe asks again until it is taken.
  Connection x(display_);
  if (!x.Ok()) {
    *error = "no connection to the X server";
    return false;
  }
  // Readiness comes in two steps: the root's _NET_SUPPORTING_WM_CHECK must name a window whose own
  // property names itself, and then the probe must carry WM_STATE. Once the first step holds, the
  // probe is mapped again on every tenth poll that finds it unmanaged, counting from the first.
  const xcb_atom_t check = x.Atom("_NET_SUPPORTING_WM_CHECK"), wm_state = x.Atom("WM_STATE");
  const xcb_window_t probe = x.NewWindow();
  int polls = 0;
  auto up = [&] {
    const uint32_t w = x.Cardinal(x.Root(), check);
    if (w == 0 || x.Cardinal(w, check) != w) return false;
    if (x.Property(probe, wm_state, nullptr)) return true;
    if (polls++ % 10 == 0) x.Map(probe);
    return false;
  };
  // The poll ends early if openbox exits; the last Running call tells success from death, and when
  // openbox has died that call reaps it and sets window_manager_ to -1.
  const bool managed = PollUntil([&] { return up() || !Running(&window_manager_); }, 30) && Running(&window_manager_);
  // The probe is destroyed whether or not openbox took it.
  x.Destroy(probe);
  if (!managed) {
    *error = "openbox did not take the screen";
    Stop(&window_manager_);
    return false;
  }
  return true;
}

// A fresh connection on each call; any owner of the selection counts, not only the trayer started
// here.
bool XServer::TrayRunning() {
  Connection x(display_);
  return x.Ok() && x.SelectionOwner(x.TraySelection()) != XCB_WINDOW_NONE;
}

bool XServer::StartTray(std::string* error) {
  if (InPath("trayer").empty()) {
    *error = "trayer is not installed (scripts/deps --test installs it)";
    return false;
  }
  if (Running(&tray_)) return true;
  tray_ = Launch(SessionCommand({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "24", "--SetDockType", "true", "--transparent", "false"}),
                 -1, -1, -1, true);
  // Polling ends early if trayer exits, and the second TrayRunning tells an owned selection apart
  // from an exited trayer.
  if (!PollUntil([&] { return TrayRunning() || !Running(&tray_); }, 30) || !TrayRunning()) {
    *error = "trayer did not take the tray manager selection";
    Stop(&tray_);
    return false;
  }
  return true;
}

bool XServer::StopTray(std::string* error) {
  // After the process ends, the X server frees the selection, and this waits up to 30 seconds for
  // that to be seen.
  Stop(&tray_);
  if (!PollUntil([&] { return !TrayRunning(); }, 30)) {
    *error = "the tray manager selection is still owned";
    return false;
  }
  return true;
}

std::vector<XServer::Docked> XServer::DockedIcons() {
  std::vector<Docked> found;
  Connection x(display_);
  if (!x.Ok()) return found;
  const xcb_atom_t wm_class = x.Atom("WM_CLASS"), xembed = x.Atom("_XEMBED_INFO"), wm_pid = x.Atom("_NET_WM_PID");
  auto is_tray = [&](xcb_window_t w) {
    std::string cls;
    if (!x.Property(w, wm_class, &cls)) return false;
    for (char& c : cls) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // WM_CLASS holds the instance and class names separated by a NUL, and the search covers both
    // in one lower-cased string.
    return cls.find("trayer") != std::string::npos;
  };
  // The tray program's windows, wherever the window manager put them; then what is embedded in them.
  std::vector<xcb_window_t> todo = {x.Root()}, trays;
  // Depth-first over the whole tree; a window found to be the tray's is recorded and not descended
  // into.
  while (!todo.empty()) {
    const xcb_window_t w = todo.back();
    todo.pop_back();
    if (is_tray(w)) {
      trays.push_back(w);
      continue;
    }
    for (xcb_window_t c : x.Children(w)) todo.push_back(c);
  }
  for (xcb_window_t tray : trays) {
    todo = x.Children(tray);
    while (!todo.empty()) {
      const xcb_window_t w = todo.back();
      todo.pop_back();
      // In the second pass, each viewable descendant carrying _XEMBED_INFO counts as an icon and
      // is not searched further; an icon whose geometry cannot be read is skipped, and one without
      // _NET_WM_PID gets pid 0.
      if (x.Property(w, xembed, nullptr) && x.Viewable(w)) {
        Docked d;
        if (!x.Place(w, &d.x, &d.y, &d.width, &d.height)) continue;
        d.pid = static_cast<pid_t>(x.Cardinal(w, wm_pid));
        found.push_back(d);
        continue;
      }
      for (xcb_window_t c : x.Children(w)) todo.push_back(c);
    }
  }
  return found;
}

std::vector<XServer::Client> XServer::Clients(const std::string& name_pattern) {
  std::vector<Client> found;
  std::string ids;
  // xdotool prints the matching window ids in decimal, one per line; if it fails, `ids` stays
  // empty and so does the result.
  Run({"xdotool", "search", "--onlyvisible", "--name", name_pattern}, &ids);
  Connection x(display_);
  if (!x.Ok()) return found;
  const xcb_atom_t net_name = x.Atom("_NET_WM_NAME"), type = x.Atom("_NET_WM_WINDOW_TYPE"),
                   state = x.Atom("_NET_WM_STATE"), wm_state = x.Atom("WM_STATE");
  std::stringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    const auto w = static_cast<xcb_window_t>(strtoul(id.c_str(), nullptr, 10));
    Client c;
    // WM_NAME is read only when _NET_WM_NAME is missing, and the name stays empty when neither
    // exists.
    if (!x.Property(w, net_name, &c.name)) x.Property(w, XCB_ATOM_WM_NAME, &c.name);
    c.types = x.AtomNames(w, type);
    c.states = x.AtomNames(w, state);
    c.managed = x.Property(w, wm_state, nullptr);
    found.push_back(c);
  }
  return found;
}

pid_t XServer::PointerOverPid() {
  Connection x(display_);
  // Each query opens its own connection, so it sees the server's state at the moment of the call.
  return x.Ok() ? x.PointerPid() : 0;
}

std::string XServer::KeyboardFocus() {
  Connection x(display_);
  return x.Ok() ? x.FocusName() : "(no connection)";
}

std::string XServer::HeldInput() {
  Connection x(display_);
  return x.Ok() ? x.Held() : "(no connection)";
}

DesktopClipboardFolder::DesktopClipboardFolder() {
  char tmpl[] = "/tmp/ryx-desktop-clipboard-XXXXXX";
  // The environment changes reach this process and the children it starts later. When mkdtemp
  // fails, XDG_RUNTIME_DIR is left as it was, but RYX_CLIPBOARD is still removed.
  if (mkdtemp(tmpl)) path_ = tmpl;
  unsetenv("RYX_CLIPBOARD");
  if (!path_.empty()) setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

DesktopClipboardFolder::~DesktopClipboardFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<XServer::Geometry> XServer::FindWindows(const std::string& name_pattern) {
  std::vector<Geometry> found;
  std::string ids;
  Run({"xdotool", "search", "--onlyvisible", "--name", name_pattern}, &ids);
  std::stringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    std::string shell;
    // One xdotool call per match; a window whose geometry cannot be read, such as one closed since
    // the search, is skipped.
    if (Run({"xdotool", "getwindowgeometry", "--shell", id}, &shell) != 0) continue;
    Geometry g;
    std::stringstream vars(shell);
    for (std::string v; std::getline(vars, v);) {
      size_t eq = v.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = v.substr(0, eq);
      // --shell prints KEY=value lines. Other keys are ignored, and a missing key leaves its field
      // at 0.
      const int value = atoi(v.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    found.push_back(g);
  }
  return found;
}

}  // namespace ryx::testing
