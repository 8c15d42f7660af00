// RyxLog as a process against a board host running in this test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ryx/boardhost/host.h"
#include "ryx/cli.h"
#include "ryx/clock.h"
#include "windriver/driver.h"
#include "windriver/driver_log.h"

namespace {

// Copies of the tool's help and syntax texts; the tests compare output byte for byte, so any
// change to the tool's wording must be made here too.
const char kUsage[] =
    "\nUsage: \n\tRyxLog ?\t : displays this help information\n\tRyxLog\t\t : displays the current debug level on "
    "board #0\n\tRyxLog n\t : sets the current debug level to n on board #0\n\n\n";
const char kSyntax[] = "\nInvalid syntax. Run \"RyxLog ?\" for help.\n\n\n";
// The tool prints this on stdout for every failure to find board #0; the reason, when it has one,
// goes to stderr instead.
const char kNoBoard[] = "\nCould not find board #0. Can't go any further!\n";

// code is the exit status, 100 plus the signal number when the tool died by a signal, or -1 when
// no pipe could be made.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

class RyxLogTool : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so the socket, data folder and registry file are
  // never shared between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-ryxlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/run/boardhost.sock";
  }
  // The host is reset before its directory is removed, so it stops using the socket and files
  // before they are deleted.
  void TearDown() override {
    host_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs DriverEntry inside this process on a virtual clock; an empty board list gives a host that
  // answers but has no board.
  void StartHost(std::vector<ryx::boardhost::BoardSpec> boards) {
    ryx::boardhost::HostOptions options;
    options.driver_entry = DriverEntry;
    options.virtual_clock = true;
    options.boards = std::move(boards);
    options.socket_path = socket_;
    options.data_folder = dir_ + "/data";
    options.registry_path = dir_ + "/registry.sqlite3";
    host_ = std::make_unique<ryx::boardhost::Host>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }

  // Runs the tool with the given arguments and collects what it prints.
  ToolRun Tool(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "", ""};
    const std::string err = dir_ + "/stderr";
    // The child's stdout goes to the pipe and its stderr to a file; the socket path reaches it
    // through RYX_BOARDHOST_SOCKET, and exit code 127 marks a failed execv.
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("RYX_BOARDHOST_SOCKET", socket_.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>("RyxLog")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(RYXLOG_PATH, argv.data());
      _exit(127);
    }
    // The parent must close its write end, or the read loop below would never see end of file.
    close(fds[1]);
    ToolRun run{-1, "", ""};
    ryx::Clock::IdleScope idle;
    char buffer[4096];
    // Reads until end of file, which comes only when the child has exited and closed its stdout.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) run.out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    // The stderr file is read only after waitpid, when the child has finished writing it.
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
  }

  // An empty string when the driver has written no log file yet.
  std::string LogFile() const {
    std::ifstream in(dir_ + "/data/c/RyxLog.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string socket_;
  std::unique_ptr<ryx::boardhost::Host> host_;
};

// A fresh board reports 0; a level set by one run is seen by the next.
TEST_F(RyxLogTool, ShowsAndSetsTheLevel) {
  StartHost({ryx::boardhost::BoardSpec{}});
  ToolRun r = Tool({});
  EXPECT_EQ(r.out, "\nThe current debug level on board #0 is: 0\n");
  EXPECT_EQ(r.code, 0);

  r = Tool({"7"});
  EXPECT_EQ(r.out, "\nThe current debug level on board #0 is now: 7\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(GetLogLevel(), 7u);  // the driver keeps it after the tool's handle is closed
  EXPECT_EQ(Tool({}).out, "\nThe current debug level on board #0 is: 7\n");

  // Back to 0: the writer drains the log into the file, which holds the handler's trace of this request.
  r = Tool({"0"});
  EXPECT_EQ(r.out, "\nThe current debug level on board #0 is now: 0\n");
  EXPECT_EQ(GetLogLevel(), 0u);
  EXPECT_EQ(LogFile(), "ZT: RyxCustomPropsSetHandler\r\n");
}

TEST_F(RyxLogTool, CommandLineMistakesSendNothing) {
  // No board host at all: these never get as far as looking for a board.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // "?x" is help because only the first character is checked; "-1" is out of range, since a sign
  // followed by digits reads as a number; with two arguments the count is checked first, so "? x"
  // is refused.
  const Case cases[] = {
      {{"?"}, 0, kUsage},
      {{"?x"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"--version"}, 0, std::string("RyxLog ") + ryx::cli::Version() + "\n"},
      {{"x"}, 2, kSyntax},
      {{"5x"}, 2, kSyntax},
      {{""}, 2, kSyntax},
      {{"--level=3"}, 2, kSyntax},
      {{"12"}, 2, std::string("\nThe debug level must be a single digit from 0 to 9; \"12\" is not.\n") + kSyntax},
      {{"-1"}, 2, std::string("\nThe debug level must be a single digit from 0 to 9; \"-1\" is not.\n") + kSyntax},
      {{"3", "4"}, 2, std::string("\nRyxLog takes one argument at most.\n") + kSyntax},
      {{"?", "x"}, 2, std::string("\nRyxLog takes one argument at most.\n") + kSyntax},
  };
  // No host is started, so a case that reached the board lookup would print kNoBoard and fail.
  for (const Case& c : cases) {
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0] << " (" << c.args.size() << " arguments)";
    EXPECT_EQ(r.code, c.code) << c.args[0] << " (" << c.args.size() << " arguments)";
  }
}

// Without a host the lookup fails with ERROR_DEV_NOT_EXIST; with a host but no board it fails with
// ERROR_NO_MORE_ITEMS.
TEST_F(RyxLogTool, NoBoardAndNoHost) {
  ToolRun r = Tool({"3"});
  EXPECT_EQ(r.out, kNoBoard);
  EXPECT_EQ(r.err, "RyxLog: no board host answers at " + socket_ + ": start boardhost and try again\n");
  EXPECT_EQ(r.code, 1);

  StartHost({});
  r = Tool({});
  EXPECT_EQ(r.out, kNoBoard);
  EXPECT_EQ(r.err, "RyxLog: the board host at " + socket_ + " has no board\n");
  EXPECT_EQ(r.code, 1);
  // The "3" of the first run never reached the driver.
  EXPECT_EQ(GetLogLevel(), 0u);
}

}  // namespace
