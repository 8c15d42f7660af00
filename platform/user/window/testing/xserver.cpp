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

extern char** environ;

namespace ryx::testing {
namespace {

bool Executable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string InPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// fork and exec from the calling thread: the child does only what is safe between the two. `stdin_fd` and
// `stdout_fd` become its 0 and 1 (-1: /dev/null); `extra_fd` becomes its 3 (-1: none). The child dies with
// the calling thread when `tie` is set.
pid_t Launch(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int extra_fd, bool tie) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (tie) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
    }
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    dup2(null_fd, 2);
    if (extra_fd >= 0) dup2(extra_fd, 3);
    const int keep = extra_fd >= 0 ? 4 : 3;
    for (int fd = keep; fd < 1024; ++fd) close(fd);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(null_fd);
  return pid;
}

std::string Num(int v) { return std::to_string(v); }

}  // namespace

bool XvfbInstalled() { return !InPath("Xvfb").empty(); }

bool PollUntil(const std::function<bool()>& poll, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (poll()) return true;
    if (Since(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "no pipe for the X server's display number";
    return false;
  }
  const std::string screen = Num(width_) + "x" + Num(height_) + "x24";
  pid_ = Launch({xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, -1, -1, fds[1],
                true);
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    *error = "Xvfb could not be started";
    return false;
  }
  // The server writes its display number once it accepts clients.
  std::string number;
  const auto start = std::chrono::steady_clock::now();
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
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  display_ = ":" + number;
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

XServer::~XServer() {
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
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  // Without a reader its output goes nowhere: a client that leaves a child serving in the background (xclip)
  // would otherwise hold the pipe open.
  if (output && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t XServer::Spawn(const std::vector<std::string>& argv) { return Launch(argv, -1, -1, -1, false); }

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
  return {"xdotool", "mousemove", Num(x), Num(y), "click", "--repeat", "2", "--delay", Num(gap_ms), Num(button)};
}

std::vector<std::string> DragArgs(int fx, int fy, int tx, int ty) {
  std::vector<std::string> a = {"xdotool", "mousemove", Num(fx), Num(fy), "mousedown", "1"};
  // In steps, as a hand moves, so the toolkit sees a drag and not a jump.
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    a.insert(a.end(), {"sleep", "0.03", "mousemove", Num(fx + (tx - fx) * i / kSteps), Num(fy + (ty - fy) * i / kSteps)});
  }
  a.insert(a.end(), {"sleep", "0.03", "mouseup", "1"});
  return a;
}

}  // namespace

bool XServer::MovePointer(int x, int y) { return Run({"xdotool", "mousemove", Num(x), Num(y)}) == 0; }
bool XServer::Click(int x, int y, int button) { return Run(ClickArgs(x, y, button)) == 0; }
bool XServer::DoubleClick(int x, int y, int gap_ms, int button) {
  return Run(DoubleClickArgs(x, y, gap_ms, button)) == 0;
}
bool XServer::Drag(int fx, int fy, int tx, int ty) { return Run(DragArgs(fx, fy, tx, ty)) == 0; }
bool XServer::Key(const std::string& keysym) { return Run({"xdotool", "key", keysym}) == 0; }
pid_t XServer::ClickLater(int x, int y, int button) { return Spawn(ClickArgs(x, y, button)); }
pid_t XServer::DoubleClickLater(int x, int y, int gap_ms, int button) {
  return Spawn(DoubleClickArgs(x, y, gap_ms, button));
}
pid_t XServer::DragLater(int fx, int fy, int tx, int ty) { return Spawn(DragArgs(fx, fy, tx, ty)); }

DesktopClipboardFolder::DesktopClipboardFolder() {
  char tmpl[] = "/tmp/ryx-desktop-clipboard-XXXXXX";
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
    if (Run({"xdotool", "getwindowgeometry", "--shell", id}, &shell) != 0) continue;
    Geometry g;
    std::stringstream vars(shell);
    for (std::string v; std::getline(vars, v);) {
      size_t eq = v.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = v.substr(0, eq);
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
