// PemuControlPanel as a user starts it from a shell: its usage, and what it does without a display. Each run
// gets a private home, runtime folder, registry and window meeting place, and a board host socket that
// nobody serves (no boards). The program is a process of its own, so these tests wait on the real clock;
// they bound only how long a program that should end may take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PanelTestSupport.h"

namespace panel_test {
namespace {

struct Outcome {
  bool ended = false;  // false: still running when the time was up (it was killed)
  int code = -1;       // exit code, or 128 + signal
  std::string out, err;
};

class PanelProgramTest : public ::testing::Test {
 protected:
  // The environment of a user's shell without a display, in this test's folders.
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + folder_.Home(),
        "XDG_CONFIG_HOME=" + folder_.Config(),
        "XDG_RUNTIME_DIR=" + Runtime(),
        "RYX_WINDOWS=" + folder_.Path() + "/windows",
        "RYX_CLIPBOARD=" + folder_.Path() + "/clipboard",
        "RYX_REGISTRY=" + folder_.Path() + "/registry.db",
        "RYX_BOARDHOST_SOCKET=" + folder_.Path() + "/no-host.sock",
        "RYX_DEBUG_LOG=" + Log(),
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    }
    // An extra variable takes the place of one of the same name.
    for (const std::string& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }
  std::string Runtime() const {
    const std::string r = folder_.Path() + "/runtime";
    mkdir(r.c_str(), 0700);
    return r;
  }
  std::string Log() const { return folder_.Path() + "/debug.log"; }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts the panel; `up` (if given) is polled while it runs, and once it holds the panel gets SIGTERM, as
  // from a desktop's logout or a Ctrl-C. A program still running after `seconds` is killed.
  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env, double seconds,
              const std::function<bool()>& up = nullptr) {
    Outcome o;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv = {PEMU_CONTROL_PANEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envc = env;
    for (auto& e : envc) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
      close(out[0]);
      close(err[0]);
      return o;
    }
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    int status = 0;
    for (;;) {
      Drain(out[0], &o.out);
      Drain(err[0], &o.err);
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (up && !stopped && up()) {
        kill(pid, SIGTERM);
        stopped = true;
      }
      if (elapsed > seconds) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        o.ended = false;
        close(out[0]);
        close(err[0]);
        o.code = 128 + SIGKILL;
        return o;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Drain(out[0], &o.out);
    Drain(err[0], &o.err);
    close(out[0]);
    close(err[0]);
    o.ended = true;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  static void Drain(int fd, std::string* into) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into->append(buf, static_cast<size_t>(n));
    }
  }

  bool Started(const std::string& log = "") const {
    return Text(log.empty() ? Log() : log).find("PemuControlPanel: stored (no board open)") != std::string::npos;
  }

  TempFolder folder_;
};

TEST_F(PanelProgramTest, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* help : {"--help"}) {
    const Outcome o = Run({help}, Environment(), 30);
    ASSERT_TRUE(o.ended) << help << ": still running";
    EXPECT_EQ(o.code, 0) << help;
    EXPECT_EQ(o.out.rfind("usage: PemuControlPanel", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("--offscreen"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "") << help;
    EXPECT_FALSE(Started()) << help;
  }
  // An option it does not know is a mistake the user hears of.
  const Outcome o = Run({"--bogus"}, Environment(), 30);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("--bogus"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
  EXPECT_FALSE(Started());
}

TEST_F(PanelProgramTest, WithoutADisplayItSaysSoAndEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"no display at all", {}},
      {"empty display", {"DISPLAY=", "WAYLAND_DISPLAY="}},
      {"a display nobody serves", {"DISPLAY=:59999"}},
  };
  for (const Case& c : cases) {
    const Outcome o = Run({}, Environment(c.env), 30);
    ASSERT_TRUE(o.ended) << c.what << ": still running";
    EXPECT_EQ(o.code, 1) << c.what << "\n" << o.err;
    EXPECT_NE(o.err.find("PemuControlPanel: no display"), std::string::npos) << c.what << "\n" << o.err;
    EXPECT_NE(o.err.find("--offscreen"), std::string::npos) << c.what << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_FALSE(Started()) << c.what;
  }
}

TEST_F(PanelProgramTest, OffscreenItRunsWithoutADisplayUntilItIsStopped) {
  const Outcome o = Run({"--offscreen"}, Environment(), 60, [&] { return Started(); });
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(Started());
  EXPECT_EQ(o.code, 0) << o.err;
  // Qt's remarks about the screen it cannot show are kept from the user's terminal.
  EXPECT_EQ(o.err.find("offscreen"), std::string::npos) << o.err;
}

// With no board host, as before the host is started at login: a second panel started while the first runs
// takes the next number and waits for its board, as the first does.
TEST_F(PanelProgramTest, ASecondPanelStartedBeforeTheBoardHostWaitsForItToo) {
  const std::string first_log = folder_.Path() + "/first.log";
  std::vector<std::string> argv = {PEMU_CONTROL_PANEL_PATH, "--offscreen"};
  std::vector<std::string> env = Environment({"RYX_DEBUG_LOG=" + first_log});
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t first = -1;
  ASSERT_EQ(posix_spawn(&first, av[0], nullptr, nullptr, av.data(), ev.data()), 0);
  for (int i = 0; i < 6000 && !Started(first_log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(Text(first_log).find("window \"Pemu HD Control Panel 1\""), std::string::npos) << Text(first_log);

  const Outcome second = Run({"--offscreen"}, Environment(), 60, [&] { return Started(); });
  kill(first, SIGTERM);
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(second.ended);
  EXPECT_TRUE(Started()) << "the second panel ended at once: " << second.err;
  EXPECT_NE(Text(Log()).find("window \"Pemu HD Control Panel 2\""), std::string::npos) << Text(Log());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace panel_test
