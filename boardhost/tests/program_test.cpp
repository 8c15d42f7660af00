// The boardhost program itself: it comes up with its boards, serves a client, and stops cleanly on a signal;
// it follows the command-line convention, and refuses to start on options it cannot work with.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/BoardModels.h"
#include "devlib/COrx2WinDriverInterface.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "ryx/clock.h"
#include "ryx/registry_store.h"
#include "ryx/testing/programs.h"
#include "ryx/win32.h"

extern char** environ;

namespace {

using ryx::testing::ReadLine;
using ryx::testing::Started;
using ryx::testing::StartProgram;
using ryx::testing::WaitStatus;

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/ryx-program-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
      if (entry.is_directory(ec)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(FILE* f) {
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}

struct Outcome {
  bool served = false;  // it said it was ready (and was then stopped)
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end. A host that comes up is stopped at once with SIGTERM, so a host that should
// have refused to start fails the test instead of hanging it. With `files`, the program starts with that
// descriptor limit.
Outcome RunHost(const std::vector<std::string>& args, const rlimit* files = nullptr) {
  Outcome o;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return o;
  std::vector<char*> argv{const_cast<char*>(RYX_BOARDHOST_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = 0;
  if (files) {
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (setrlimit(RLIMIT_NOFILE, files) != 0) _exit(126);
      execv(RYX_BOARDHOST_PROGRAM, argv.data());
      _exit(127);
    }
    spawned = pid > 0 ? 0 : errno;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    spawned = posix_spawn(&pid, RYX_BOARDHOST_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  close(out[1]);
  close(err[1]);
  FILE* fout = fdopen(out[0], "r");
  FILE* ferr = fdopen(err[0], "r");
  if (spawned == 0) {
    ryx::Clock::IdleScope idle;
    char line[512] = {};
    if (fgets(line, sizeof(line), fout)) {
      o.out = line;
      o.served = o.out.rfind("boardhost: ", 0) == 0 && o.out.find(" board(s) on ") != std::string::npos;
      if (o.served) kill(pid, SIGTERM);
    }
    o.out += ReadAll(fout);
    o.err = ReadAll(ferr);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  fclose(fout);
  fclose(ferr);
  return o;
}

TEST(BoardHostProgram, ServesItsConfiguredBoardsAndStopsOnSignal) {
  TempFolder folder;
  const std::string dir = folder.Path();
  ASSERT_FALSE(dir.empty());
  const std::string socket = dir + "/run/boardhost.sock";
  std::ofstream(dir + "/boards.txt") << "# two boards\nboard 0x10133900 serial=AB000001\nboard 0x10196500\n";
  // Both forms of an option's value: after a blank and after '='.
  std::string data = dir + "/data", registry = "--registry=" + dir + "/registry.sqlite3",
              config = "--config=" + dir + "/boards.txt";
  const Started started = StartProgram(RYX_BOARDHOST_PROGRAM, {config, "--socket", socket, "--data", data, registry});
  const pid_t pid = started.pid;
  ASSERT_GT(pid, 0);
  // The host says it is ready on its standard output; read that line (no timers involved).
  FILE* f = started.out;
  std::string line;
  ASSERT_TRUE(ReadLine(f, &line));
  EXPECT_EQ(line, "boardhost: 2 board(s) on " + socket + "\n");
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
  const int status = WaitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  fclose(f);
}

// Started by systemd as a unit of Type=notify, the host says READY=1 on $NOTIFY_SOCKET once its socket takes
// connections (before its ready line), and STOPPING=1 when it is told to stop; a path and an abstract name.
TEST(BoardHostProgram, TellsTheServiceManagerWhenItsSocketListens) {
  TempFolder folder;
  const std::string dir = folder.Path();
  ASSERT_FALSE(dir.empty());
  const std::string socket = dir + "/run/boardhost.sock";
  for (const std::string& name : {dir + "/notify", "@ryx-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    const std::string data = dir + "/data", registry = dir + "/registry.sqlite3";
    const Started started = StartProgram(RYX_BOARDHOST_PROGRAM,
                                      {"--socket", socket, "--data", data, "--registry", registry},
                                      {"NOTIFY_SOCKET=" + name});
    const pid_t pid = started.pid;
    ASSERT_GT(pid, 0);
    FILE* f = started.out;
    std::string line;
    ASSERT_TRUE(ReadLine(f, &line));
    // Told before the ready line, so it is there to be read now; and the socket it names takes a connection.
    char said[512] = {};
    const ssize_t n = recv(manager, said, sizeof said - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(said, static_cast<size_t>(std::max<ssize_t>(n, 0))),
              "READY=1\nSTATUS=1 board(s) on " + socket + "\n");
    const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un host{};
    host.sun_family = AF_UNIX;
    socket.copy(host.sun_path, sizeof(host.sun_path) - 1);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&host), sizeof(host)), 0) << strerror(errno);
    close(client);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = WaitStatus(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::memset(said, 0, sizeof said);
    EXPECT_GT(recv(manager, said, sizeof said - 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(std::string(said), "STOPPING=1\n");
    fclose(f);
    close(manager);
  }
}

TEST(BoardHostProgram, HelpVersionAndUsage) {
  Outcome help = RunHost({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: boardhost", 0), 0u) << help.out;
  for (const char* option : {"--config FILE", "--socket PATH", "--data DIR", "--registry FILE", "--virtual-clock",
                             "--list-formats", "--list-models"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
  }
  EXPECT_EQ(help.err, "");

  Outcome version = RunHost({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("boardhost ", 0), 0u) << version.out;

  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"--colour"}, "boardhost: unknown option --colour\n"},
      {{"--socket"}, "boardhost: --socket needs a value (PATH)\n"},
      {{"--virtual-clock=1"}, "boardhost: --virtual-clock takes no value\n"},
      {{"boards.txt"}, "boardhost: unexpected boards.txt\n"},
  };
  for (const auto& c : refused) {
    Outcome o = RunHost(c.args);
    EXPECT_FALSE(o.served) << c.args[0];
    EXPECT_EQ(o.code, 2) << c.args[0];
    EXPECT_EQ(o.err.rfind(c.says, 0), 0u) << o.err;
    EXPECT_EQ(o.out, "") << c.args[0];
  }
}

// The host makes what room the system lets it for its descriptors (the soft limit up to the hard one) and says
// at start when that is less than its bounds may take; it serves all the same.
TEST(BoardHostProgram, SaysWhenTheDescriptorLimitIsBelowWhatItsBoundsTake) {
  TempFolder folder;
  const std::string dir = folder.Path();
  ASSERT_FALSE(dir.empty());
  const std::vector<std::string> args = {"--socket", dir + "/run/boardhost.sock", "--data", dir + "/data",
                                         "--registry", dir + "/registry.sqlite3"};
  const rlimit low{256, 2048};
  Outcome o = RunHost(args, &low);
  EXPECT_TRUE(o.served) << o.err;
  EXPECT_EQ(o.code, 0);
  const std::string says = "boardhost: at most 2048 descriptors (the hard limit; the soft one was 256), below the ";
  EXPECT_EQ(o.err.rfind(says, 0), 0u) << o.err;
  EXPECT_NE(o.err.find(" its bounds may take ("), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("raise LimitNOFILE"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// The table rows of a listing, keyed by their first word ("2", "0x10196500"), the header line apart.
std::map<std::string, std::string> Rows(const std::string& listing) {
  std::map<std::string, std::string> rows;
  std::istringstream in(listing);
  std::string line, key;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    if (std::istringstream(line) >> key) rows[key] = line;
  }
  return rows;
}

// What a configuration line may name: the video formats the library knows by the numbers the host takes, and
// the board models with the names the programs show.
TEST(BoardHostProgram, ListsTheFormatsAndTheBoardModelsTheConfigurationTakes) {
  Outcome formats = RunHost({"--list-formats"});
  EXPECT_EQ(formats.code, 0) << formats.err;
  EXPECT_EQ(formats.err, "");
  EXPECT_FALSE(formats.served);
  const auto format_rows = Rows(formats.out);
  std::set<std::string> listed, named = {"0"};
  for (const auto& row : format_rows) listed.insert(row.first);
  for (uint32_t f = 1; f < 256; ++f) {
    if (IsAssignedVideoFormat(f)) named.insert(std::to_string(f));
  }
  ASSERT_EQ(listed, named) << formats.out;
  // The name, picture, rate and scan of each kind of format.
  for (const char* row : {"     0  no signal", "     2  1080i 59.94        1920x1080  29.97     interlaced",
                          "     5  720p 60.00         1280x720   60.00     progressive",
                          "     6  1080psf 23.98      1920x1080  23.98     segmented frames",
                          "    10  1080p 25.00        1920x1080  25.00     progressive",
                          "    13  1080p 2K 23.98     2048x1080  23.98     progressive",
                          "    16  1080psf 2K 24.00   2048x1080  24.00     segmented frames",
                          "    32  525i 59.94         720x486    29.97     interlaced",
                          "    33  625i 50.00         720x576    25.00     interlaced",
                          "    64  1556psf 2K 14.98   2048x1556  14.98     segmented frames"}) {
    std::string number;
    std::istringstream(row) >> number;
    EXPECT_EQ(format_rows.at(number), row);
  }

  Outcome models = RunHost({"--list-models"});
  EXPECT_EQ(models.code, 0) << models.err;
  EXPECT_EQ(models.err, "");
  const auto model_rows = Rows(models.out);
  EXPECT_EQ(model_rows.size(), std::size(kBoardModels) - 1) << models.out;  // every model but "no board"
  for (const BoardModel& m : kBoardModels) {
    if (m.id == kNoBoardId) continue;
    char id[16];
    snprintf(id, sizeof id, "0x%08X", m.id);
    ASSERT_EQ(model_rows.count(id), 1u) << id << "\n" << models.out;
    std::string name = m.name;
    name.pop_back();  // the display name's closing blank
    EXPECT_NE(model_rows.at(id).find("  " + name + " "), std::string::npos) << model_rows.at(id);
  }
  EXPECT_EQ(model_rows.at("0x10196500"), "0x10196500  PEMU2           SD HD     2         yes    (the default board)");
  EXPECT_EQ(model_rows.at("0x10148300"), "0x10148300  PemuHD22        HD 2K     2         yes");
  EXPECT_EQ(model_rows.at("0x10183400"), "0x10183400  PEMU LS         SD        1         yes");
  EXPECT_EQ(model_rows.at("0x00000000"),
            "0x00000000  HDOrx           HD        1         no     (no DMA engine: it streams no video)");

}

// A host that could not do its job does not start: it names the file and gives the system's reason.
TEST(BoardHostProgram, OptionsItCannotWorkWithStopItWithTheReason) {
  TempFolder folder;
  const std::string dir = folder.Path();
  ASSERT_FALSE(dir.empty());
  const std::string text = dir + "/notes.txt";
  std::ofstream(text) << std::string(4096, 'x') << "\nnot a registry\n";
  std::ofstream(dir + "/bad-boards.txt") << "board 0x10196500\nboard 0x10133900 input1=99\n";
  std::filesystem::create_directories(dir + "/a-folder");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"--registry", "/proc/nope/x"}, "boardhost: cannot use the registry: cannot open /proc/nope/x: No such file or directory\n"},
      {{"--registry", dir + "/a-folder"}, "boardhost: cannot use the registry: cannot open " + dir + "/a-folder: Is a directory\n"},
      {{"--registry", text}, "boardhost: cannot use the registry: " + text + ": file is not a database\n"},
      {{"--data", "/proc/nope/x"}, "boardhost: cannot use the data folder /proc/nope/x: No such file or directory\n"},
      {{"--data", text}, "boardhost: cannot use the data folder " + text + ": Not a directory\n"},
      {{"--data", text + "/data"}, "boardhost: cannot use the data folder " + text + "/data: Not a directory\n"},
      {{"--config", "/nonexistent/boards.txt"},
       "boardhost: cannot read the configuration file /nonexistent/boards.txt: No such file or directory\n"},
      {{"--config", dir + "/a-folder"}, "boardhost: cannot read the configuration file " + dir + "/a-folder: Is a directory\n"},
      {{"--config", dir + "/bad-boards.txt"},
       "boardhost: " + dir + "/bad-boards.txt: line 2: input1=99: no video format 99 (the formats: 1-17, 32, 33, 64, "
       "65, and 0 for no signal; boardhost --list-formats lists them)\n"},
  };
  // Permissions bind everyone but root.
  if (geteuid() != 0) {
    const std::string locked = dir + "/locked";
    std::filesystem::create_directories(locked);
    // A registry of its own, made and then taken out of this user's hands; and a new file likewise.
    const std::string readonly = dir + "/readonly.sqlite3";
    ryx::registry::UseDatabase(readonly);
    std::string why;
    ASSERT_TRUE(ryx::registry::CheckDatabase(&why)) << why;
    ryx::registry::UseDatabase({});
    chmod(readonly.c_str(), 0444);
    std::ofstream(dir + "/empty.sqlite3").close();
    chmod((dir + "/empty.sqlite3").c_str(), 0444);
    chmod(locked.c_str(), 0500);
    cases.push_back({{"--data", locked}, "boardhost: cannot write in the data folder " + locked + ": Permission denied\n"});
    cases.push_back({{"--data", locked + "/data"},
                     "boardhost: cannot use the data folder " + locked + "/data: Permission denied\n"});
    cases.push_back({{"--registry", readonly}, "boardhost: cannot use the registry: " + readonly +
                                                   " is read-only for this user\n"});
    cases.push_back({{"--registry", dir + "/empty.sqlite3"}, "boardhost: cannot use the registry: " + dir +
                                                             "/empty.sqlite3: attempt to write a readonly database\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Every other option good; the case's own comes last and counts.
    std::vector<std::string> args = {"--socket", dir + "/run/boardhost.sock", "--data", dir + "/data",
                                     "--registry", dir + "/registry.sqlite3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunHost(args);
    EXPECT_FALSE(o.served) << o.out;
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.says);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/run/boardhost.sock"));
}

}  // namespace
