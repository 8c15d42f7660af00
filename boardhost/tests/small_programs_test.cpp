// The small programs beside the board host as a user runs them: ryx-stress answers --help and --version
// without running and, however its run ends, leaves no process and no folder behind; ryx-demo (with the
// recorder's board list) says why no board host serves it: none answers where it looks, the program it was
// told to start ended, or the host is another user's; the host's list of models says which boards have audio
// as the served boards show it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/BoardModels.h"
#include "ryx/testing/programs.h"

namespace {

using ryx::testing::Ran;

class SmallPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-small-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_ + "/shared", std::filesystem::perms::owner_all, ec);
    if (host_ > 0) {
      kill(host_, SIGTERM);
      ryx::testing::WaitStatus(host_);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs a program with the board host's socket at `socket`; `other_user`: as a user who is not this one
  // (root runs it as nobody; another user is what a process of ours stands for otherwise).
  Ran Run(const std::string& program, const std::vector<std::string>& args, const std::string& socket,
          bool other_user = false) {
    return ryx::testing::RunProgram(program, args, dir_, {"RYX_BOARDHOST_SOCKET=" + socket},
                                    other_user && geteuid() == 0);
  }

  // Starts the boardhost program with the arguments (its socket, data and registry among them) and reads its
  // ready line into *ready; the host is stopped at the end of the test unless StopHost does it before.
  void StartHost(const std::vector<std::string>& args, std::string* ready) {
    const ryx::testing::Started host = ryx::testing::StartProgram(RYX_BOARDHOST_PROGRAM, args);
    host_ = host.pid;
    ASSERT_GT(host_, 0);
    const bool said = ryx::testing::ReadLine(host.out, ready);
    fclose(host.out);
    ASSERT_TRUE(said);
  }
  void StopHost() {
    kill(host_, SIGTERM);
    ryx::testing::WaitStatus(host_);
    host_ = 0;
  }

  std::string dir_;
  pid_t host_ = 0;
};

TEST_F(SmallPrograms, StressAnswersHelpAndVersionWithoutRunning) {
  const std::string nowhere = dir_ + "/none.sock";
  Ran r = Run(RYX_STRESS_PROGRAM, {"--help"}, nowhere);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: ryx-stress", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");  // no progress: nothing ran
  r = Run(RYX_STRESS_PROGRAM, {"--version"}, nowhere);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("ryx-stress ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = Run(RYX_STRESS_PROGRAM, {"--clients=0"}, nowhere);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--clients is a whole number from 1 to 512"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The processes whose parent is `parent`, each with its state letter (R, S, T, Z, ...).
std::vector<std::pair<pid_t, char>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found.emplace_back(std::stoi(name), state);
    }
  }
  return found;
}

// ryx-stress however its run ends: Ctrl-C (SIGINT to its whole process group, as a terminal sends it),
// SIGTERM and SIGHUP while its clients run (every one of them stopped by then) or while it warms up, a board
// host that ends at once or cannot be started, and a run to its end. Every process it started is ended and
// reaped (this test takes in the orphans, so one left behind is seen), and its folder, made in the TMPDIR it
// is given, is gone.
TEST_F(SmallPrograms, StressLeavesNoProcessAndNoFolderHoweverItEnds) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string tmp = dir_ + "/tmp";
  std::filesystem::create_directories(tmp);
  const std::vector<std::string> running = {"--clients", "4",   "--seconds", "60", "--kill-every", "0",
                                            "--stop-every", "20", "--stop-for", "60000"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wait_for;  // the line to wait for before the signal
    int sig;               // 0: none is sent
    bool to_group;
    int code;         // the exit code when no signal is sent
    std::string says;  // in what it writes
  } cases[] = {
      {"Ctrl-C while the clients run", running, "ryx-stress:   1 s", SIGINT, true, 0, "SIGINT: the run stops"},
      {"SIGTERM while the clients run", running, "ryx-stress:   1 s", SIGTERM, false, 0, "SIGTERM: the run stops"},
      {"SIGHUP while the clients run", running, "ryx-stress:   1 s", SIGHUP, false, 0, "SIGHUP: the run stops"},
      {"SIGTERM while it warms up", running, "boardhost: 1 board(s) on ", SIGTERM, false, 0, "SIGTERM: the run stops"},
      {"a board host that ends at once", {"--boardhost", "/bin/true"}, "", 0, false, 1,
       "ryx-stress: the board host /bin/true did not come up"},
      {"no board host program", {"--boardhost", dir_ + "/none"}, "", 0, false, 1,
       "ryx-stress: cannot start " + dir_ + "/none: "},
      {"a run to its end", {"--clients", "2", "--seconds", "1"}, "", 0, false, 0, "stopped cleanly: yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::vector<std::string> env = ryx::testing::EnvironmentWith({"TMPDIR=" + tmp});
    std::vector<const char*> argv = {RYX_STRESS_PROGRAM};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const pid_t stress = fork();
    ASSERT_GE(stress, 0);
    if (stress == 0) {
      setpgid(0, 0);  // a group of its own, as a shell makes for a command it starts
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      execve(argv[0], const_cast<char**>(argv.data()), const_cast<char**>(envp.data()));
      _exit(127);
    }
    setpgid(stress, stress);
    close(out[1]);
    FILE* said = fdopen(out[0], "r");
    std::string all, line;
    if (c.sig) {
      bool seen = false;
      while (!seen && ryx::testing::ReadLine(said, &line)) {
        all += line;
        seen = line.find(c.wait_for) != std::string::npos;
      }
      ASSERT_TRUE(seen) << all;
      if (c.wait_for.rfind("ryx-stress:", 0) == 0) {
        // Its clients are there, and stopped: each must be continued to end.
        int stopped = 0;
        for (const auto& [pid, state] : ChildrenOf(stress)) stopped += state == 'T';
        EXPECT_EQ(stopped, 4) << all;
      }
      kill(c.to_group ? -stress : stress, c.sig);
    }
    while (ryx::testing::ReadLine(said, &line)) all += line;
    fclose(said);
    const int status = ryx::testing::WaitStatus(stress);
    if (c.sig) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status << "\n" << all;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status << "\n" << all;
    }
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    // Nothing it started is left: an orphan would be this process's child now.
    for (const auto& [pid, state] : ChildrenOf(getpid())) {
      ADD_FAILURE() << "left behind: process " << pid << " in state " << state << "\n" << all;
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
      ryx::testing::WaitStatus(pid);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << std::filesystem::directory_iterator(tmp)->path();
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
  }
}

TEST_F(SmallPrograms, DemoSaysWhyNoBoardHostServesIt) {
  const std::string nowhere = dir_ + "/run/boardhost.sock";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "ryx-demo: no board host answers at " + nowhere + " (start boardhost, or give --host)\n"},
      // A program that is not a board host: it ends, and nothing answers.
      {{"--host", "/bin/true"}, "ryx-demo: no board host answers at " + nowhere +
                                    ": /bin/true ended (exit code 0) without serving there\n"},
      {{"--host", dir_ + "/no-such-program"}, "ryx-demo: cannot start " + dir_ + "/no-such-program: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Ran r = Run(RYX_DEMO_PROGRAM, c.args, nowhere);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Another user's board host: its folder is theirs alone, and the system refuses the socket; the programs say
// so, rather than that no host runs.
TEST_F(SmallPrograms, AnotherUsersBoardHostIsRefusedForPermissionAndSaidSo) {
  const std::string socket = dir_ + "/shared/run/boardhost.sock";
  std::filesystem::create_directories(dir_ + "/shared");
  const std::string data = dir_ + "/data", registry = dir_ + "/registry.sqlite3";
  std::string line;
  ASSERT_NO_FATAL_FAILURE(StartHost({"--socket", socket, "--data", data, "--registry", registry}, &line));
  ASSERT_EQ(line, "boardhost: 1 board(s) on " + socket + "\n");
  // This user may not enter the host's folders any more (root cannot be kept out: its programs run as nobody).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir_ + "/shared").c_str(), 0), 0);
  }
  const std::string denied = "permission denied: the board host at " + socket + " belongs to another user\n";
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {RYX_DEMO_PROGRAM, {}},
      {RYX_DEMO_PROGRAM, {"--host", "/bin/true"}},
      {RYX_CAPTURE_PROGRAM, {"--list-boards"}},
      {RYX_CAPTURE_PROGRAM, {"--frames", "3", dir_ + "/never.nut"}},
      {RYX_PLAY_PROGRAM, {"--list-formats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.args.empty() ? "" : " " + c.args[0]));
    Ran r = Run(c.program, c.args, socket, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::filesystem::path(c.program).filename().string() + ": " + denied);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never.nut"));
}

// Whether a board has audio is one answer: the host's list of models says what the served boards of every
// model show a program (the recorder's board list, which opens their audio filters).
TEST_F(SmallPrograms, TheListOfModelsSaysWhichBoardsHaveAudioAsTheServedBoardsShowIt) {
  const Ran models = Run(RYX_BOARDHOST_PROGRAM, {"--list-models"}, dir_ + "/none.sock");
  ASSERT_EQ(models.code, 0) << models.err;
  std::map<std::string, std::string> listed;  // ID: "yes" or "no"
  std::istringstream rows(models.out);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words(row);
    std::string id, word, audio;
    words >> id;
    // The audio column follows the channel count, the first word of digits alone after the name.
    for (bool after_channels = false; words >> word;) {
      if (after_channels) {
        audio = word;
        break;
      }
      after_channels = std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
    if (id.rfind("0x", 0) == 0) listed[id] = audio;
  }
  std::vector<uint32_t> ids;
  for (const BoardModel& m : kBoardModels)
    if (m.id != kNoBoardId) ids.push_back(m.id);
  ASSERT_EQ(listed.size(), ids.size()) << models.out;
  for (size_t first = 0; first < ids.size(); first += 8) {
    const std::string run = dir_ + "/host" + std::to_string(first), socket = run + "/run/boardhost.sock";
    std::filesystem::create_directories(run);
    std::ofstream config(run + "/boards.txt");
    char id[16];
    std::vector<std::string> hex;
    for (size_t i = first; i < std::min(ids.size(), first + 8); ++i) {
      std::snprintf(id, sizeof id, "0x%08X", ids[i]);
      hex.push_back(id);
      config << "board " << id << "\n";
    }
    config.close();
    std::string line;
    ASSERT_NO_FATAL_FAILURE(StartHost({"--config", run + "/boards.txt", "--socket", socket, "--data", run + "/data",
                                       "--registry", run + "/registry.sqlite3"},
                                      &line));
    const Ran boards = Run(RYX_CAPTURE_PROGRAM, {"--list-boards"}, socket);
    ASSERT_EQ(boards.code, 0) << boards.err;
    for (size_t b = 0; b < hex.size(); ++b) {
      SCOPED_TRACE(hex[b]);
      const std::string prefix = "  board " + std::to_string(b) + ": ID " + hex[b] + " ";
      const size_t at = boards.out.find(prefix);
      ASSERT_NE(at, std::string::npos) << boards.out;
      const std::string shown = boards.out.substr(at, boards.out.find('\n', at) - at);
      const bool has_audio = shown.find(", audio;") != std::string::npos;
      EXPECT_TRUE(has_audio || shown.find(", no audio;") != std::string::npos) << shown;
      EXPECT_EQ(listed[hex[b]], has_audio ? "yes" : "no") << shown;
    }
    StopHost();
  }
  // The two boards of the 2K family have audio; five models have none.
  EXPECT_EQ(listed["0x10148300"], "yes");
  EXPECT_EQ(listed["0x10160100"], "yes");
  for (const char* none : {"0x00000000", "0x10128600", "0x10152100", "0x10156100", "0x10160200"}) {
    EXPECT_EQ(listed[none], "no") << none;
  }
}

}  // namespace
