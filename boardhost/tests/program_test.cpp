// The boardhost program itself: it comes up with its boards, serves a client, and stops cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "ryx/clock.h"
#include "ryx/win32.h"

extern char** environ;

namespace {

TEST(BoardHostProgram, ServesItsConfiguredBoardsAndStopsOnSignal) {
  char tmpl[] = "/tmp/ryx-program-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string socket = dir + "/run/boardhost.sock";
  std::ofstream(dir + "/boards.txt") << "# two boards\nboard 0x10133900 serial=AB000001\nboard 0x10196500\n";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string data = dir + "/data", registry = dir + "/registry.sqlite3", config = dir + "/boards.txt";
  const char* argv[] = {RYX_BOARDHOST_PROGRAM, "--config", config.c_str(), "--socket", socket.c_str(), "--data",
                        data.c_str(), "--registry", registry.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, RYX_BOARDHOST_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The host says it is ready on its standard output; read that line (no timers involved).
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  {
    ryx::Clock::IdleScope idle;
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  }
  EXPECT_EQ(std::string(line), "boardhost: 2 board(s) on " + socket + "\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ryx::user::SetBoardHostSocket(socket);
  {
    COrx2WinDriverInterface d;
    ASSERT_TRUE(d.Open(0, false, 0));
    uint32_t id = 0;
    ASSERT_TRUE(d.ReadRegister(RegBoardID, &id));
    EXPECT_EQ(id, 0x10133900u);
    d.Close();
  }
  ryx::user::Disconnect();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  {
    ryx::Clock::IdleScope idle;
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  fclose(f);
  std::filesystem::remove_all(dir);
}

}  // namespace
