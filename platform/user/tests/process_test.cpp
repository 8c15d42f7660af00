// Processes from argument vectors, the shell's "open", threads, the program's file name and the version.
#include "ryx/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ryx/clock.h"

namespace {

namespace fs = std::filesystem;

// Writes `text` and then sets the permissions. The default, owner_all, makes the file executable:
// the fake xdg-open needs that, and so does "no-interpreter", which must fail on its format and
// not on access.
void WriteFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is static, so only the first test of the process installs the virtual clock and
    // starts its pump. Every later test shares that clock.
    static bool clock = false;
    if (!clock) {
      ryx::Clock::InstallNew(ryx::ClockMode::kVirtual);
      ryx::Clock::Get().StartPump();
      clock = true;
    }
    // mkdtemp fills in the XXXXXX of `tmpl` in place, giving each test a fresh folder that
    // TearDown removes.
    char tmpl[] = "/tmp/ryx-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // PATH is saved so TearDown can restore it after tests that replace it. An unset PATH is saved
    // as empty.
    path_ = getenv("PATH") ? getenv("PATH") : "";
    // What a child has to say comes through a FIFO, read without ever sleeping.
    said_ = dir_ + "/said";
    ASSERT_EQ(mkfifo(said_.c_str(), 0600), 0);
    // Opening the FIFO read-write does not block waiting for a writer. It also keeps a writer end
    // open, so a child closing its end never makes a read see end-of-file. O_CLOEXEC keeps this
    // end out of the children.
    said_fd_ = open(said_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(said_fd_, 0);
  }
  void TearDown() override {
    // Undoes what the tests change: PATH, the viewer override, and the platform id that
    // GetVersionExA reports.
    setenv("PATH", path_.c_str(), 1);
    unsetenv("RYX_TEXT_VIEWER");
    ryx::user::SetReportedPlatformId(VER_PLATFORM_WIN32_NT);
    close(said_fd_);
    fs::remove_all(dir_);
  }

  // The next line a child wrote to the FIFO (empty when none comes in a long while: the test fails).
  std::string NextLine() {
    std::string line;
    ryx::Clock::IdleScope idle;
    char c;
    for (;;) {
      pollfd p{said_fd_, POLLIN, 0};
      // A 30000 ms poll time-out, an error or a failed read returns the characters gathered so
      // far, so the caller's comparison fails rather than hangs.
      if (poll(&p, 1, 30000) != 1 || read(said_fd_, &c, 1) != 1) return line;
      // Reading one byte at a time leaves anything after the newline in the FIFO for the next
      // call. The newline itself is dropped.
      if (c == '\n') return line;
      line += c;
    }
  }

  // Lets a child that waits for the test's word (a line read from `gate`) go on.
  void Release(const std::string& gate) {
    ryx::Clock::IdleScope idle;
    // Opening a FIFO write-only blocks until the child opens it for reading at its `read word <
    // "$GATE"`.
    int fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The child's `read` needs the newline to finish its line.
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
  }

  std::string dir_, path_, said_;
  int said_fd_ = -1;
};

TEST_F(ProcessTest, AChildGetsItsArgumentsAsTheyAreAndItsExitCodeComesBack) {
  const std::string gate = dir_ + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  fs::create_directory(dir_ + "/work");
  // A descriptor this process did not mark close-on-exec must not reach the child all the same.
  int open_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 3);
  // The child prints its folder and each argument followed by "|", adds "leaked" if the descriptor
  // exists in it, then a newline that ends NextLine's line. It then blocks at the gate and exits
  // with 7.
  const std::string script = "printf '%s|' \"$PWD\" \"$@\" > \"$SAID\";"
                             "[ -e /proc/self/fd/" + std::to_string(open_fd) + " ] && printf leaked > \"$SAID\";"
                             "echo > \"$SAID\"; read word < \"$GATE\"; exit 7";
  setenv("SAID", said_.c_str(), 1);
  setenv("GATE", gate.c_str(), 1);
  // Spaces, an empty string, quotes, a command substitution and a glob would all be changed by a
  // shell. The expected line shows each arriving intact, and the check for "x" shows nothing ran.
  const std::vector<std::string> args = {"a b", "", "\"quoted\"", "$(touch x); touch y", "*"};
  // "sh" becomes $0 of the `-c` script, so `args` are $1 onward.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(ryx::user::CreateProcessArgv(argv, (dir_ + "/work").c_str(), &pi));
  close(open_fd);
  EXPECT_GT(pi.dwProcessId, 0u);
  // The call gives no thread handle.
  EXPECT_EQ(pi.hThread, nullptr);
  // "a b" stays one argument, and the empty argument shows as the "||" pair.
  EXPECT_EQ(NextLine(), dir_ + "/work|a b||\"quoted\"|$(touch x); touch y|*|");

  // Still running, held at its gate.
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A zero time-out returns at once.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  Release(gate);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  // Waiting again on an ended process returns at once: the handle stays signalled.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_FALSE(fs::exists(dir_ + "/work/x"));

  // A process ended by a signal reports 128 + the signal.
  ASSERT_TRUE(ryx::user::CreateProcessArgv({"sh", "-c", "kill -9 $$"}, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 128u + 9u);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, AProgramThatCannotStartFailsWithTheWindowsError) {
  // Read-write only, so starting it gives ERROR_ACCESS_DENIED. The next file is executable but has
  // neither a "#!" line nor a binary header.
  WriteFile(dir_ + "/not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(dir_ + "/no-interpreter", "just text\n");
  struct Case {
    std::vector<std::string> argv;
    const char* directory;
    DWORD error;
  } cases[] = {
      {{dir_ + "/missing"}, nullptr, ERROR_FILE_NOT_FOUND},
      {{"ryx-no-such-program-anywhere"}, nullptr, ERROR_FILE_NOT_FOUND},
      {{dir_ + "/not-executable"}, nullptr, ERROR_ACCESS_DENIED},
      {{dir_}, nullptr, ERROR_ACCESS_DENIED},
      {{dir_ + "/no-interpreter"}, nullptr, ERROR_BAD_EXE_FORMAT},
      {{dir_ + "/not-executable/x"}, nullptr, ERROR_PATH_NOT_FOUND},
      {{"/bin/true"}, "/nonexistent-folder", ERROR_FILE_NOT_FOUND},
      {{}, nullptr, ERROR_INVALID_PARAMETER},
      {{""}, nullptr, ERROR_INVALID_PARAMETER},
      {{"/bin/echo", std::string("a\0b", 3)}, nullptr, ERROR_INVALID_PARAMETER},
  };
  // Each case covers one rule: a folder as the program, a path through a regular file, a working
  // folder that does not exist, an empty argv or program name, and an argument holding a NUL,
  // which no exec argument string can carry.
  for (const Case& c : cases) {
    PROCESS_INFORMATION pi{};
    // Clearing the error first keeps a code left by the previous case from passing the check.
    SetLastError(0);
    EXPECT_FALSE(ryx::user::CreateProcessArgv(c.argv, c.directory, &pi)) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(GetLastError(), c.error) << (c.argv.empty() ? "" : c.argv[0]);
  }
  DWORD code;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, ShellExecuteOpensADocumentWithTheDesktopsOpener) {
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  // This opener comes first on PATH and writes its folder and its arguments to the FIFO.
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$PWD\" \"$*\" > \"$SAID\"\n");
  setenv("SAID", said_.c_str(), 1);
  setenv("PATH", (bin + ":" + path_).c_str(), 1);
  WriteFile(dir_ + "/release notes.html", "<html></html>");
  WriteFile(dir_ + "/-rf.txt", "text");

  // ShellExecuteA's result is read as an integer: above 32 means success, otherwise an SE_ERR
  // code. The 1 is SW_SHOWNORMAL.
  auto open_doc = [](const char* verb, const std::string& file, const char* directory) {
    return reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, verb, file.c_str(), nullptr, directory, 1));
  };
  EXPECT_GT(open_doc("open", dir_ + "/release notes.html", nullptr), 32);
  // With no folder given, the opener runs in the test's current folder.
  EXPECT_EQ(NextLine(), fs::current_path().string() + "|" + dir_ + "/release notes.html");
  // A relative name is found in the folder given; one that looks like an option is not taken for one.
  EXPECT_GT(open_doc(nullptr, "-rf.txt", dir_.c_str()), 32);
  // A null verb opens. The relative name is resolved in `dir_` and handed over as "./-rf.txt", so
  // its leading dash cannot read as an option.
  EXPECT_EQ(NextLine(), dir_ + "|./-rf.txt");
  EXPECT_GT(open_doc("open", "https://example.com/a b", nullptr), 32);
  EXPECT_EQ(NextLine(), fs::current_path().string() + "|https://example.com/a b");

  EXPECT_EQ(open_doc("open", dir_ + "/missing.html", nullptr), SE_ERR_FNF);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open_doc("open", dir_ + "/-rf.txt/x", nullptr), SE_ERR_PNF);
  EXPECT_EQ(open_doc("print", dir_ + "/-rf.txt", nullptr), SE_ERR_NOASSOC);
  // A desktop without an opener.
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(open_doc("open", dir_ + "/-rf.txt", nullptr), SE_ERR_NOASSOC);
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
}

TEST_F(ProcessTest, AThreadsHandleIsSignalledWithItsResultWhenItReturns) {
  // A manual-reset event, created unsignalled.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID event) -> DWORD { return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 5 : 6; }, go, 0,
      nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(t);
  CloseHandle(go);

  // Suspended creation is refused, and a null routine gives no thread.
  EXPECT_EQ(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(ProcessTest, TheProgramKnowsItsFileAndTheSystemItRunsOn) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char name[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof(name)), self.size());
  EXPECT_EQ(std::string(name), self);
  // The program's own module handle names the same file, whatever the current folder.
  Dl_info info{};
  // dladdr on a function of this file gives the test program's load address, which is its
  // HINSTANCE.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&ReadFile), &info));
  fs::path was = fs::current_path();
  // Changing the current folder shows that the name does not depend on it. The old folder is
  // restored after.
  fs::current_path(dir_);
  EXPECT_EQ(GetModuleFileNameA(static_cast<HMODULE>(info.dli_fbase), name, sizeof(name)), self.size());
  EXPECT_EQ(std::string(name), self);
  fs::current_path(was);
  // Too small a buffer gets what fits, terminated.
  char small[5];
  // Five bytes hold four characters and the terminator. The result equals the buffer size, and the
  // error reports truncation.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), sizeof(small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), self.substr(0, 4));

  OSVERSIONINFOA v{};
  // A zero dwOSVersionInfoSize is refused.
  EXPECT_FALSE(GetVersionExA(&v));
  v.dwOSVersionInfoSize = sizeof(v);
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  ryx::user::SetReportedPlatformId(VER_PLATFORM_WIN32_WINDOWS);
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
}

TEST_F(ProcessTest, TheTextViewerIsTheOneConfiguredElseThePlatformsOwn) {
  // With RYX_TEXT_VIEWER unset, this is the platform's own executable viewer. The variable
  // overrides it, and TearDown unsets it.
  const std::string own = ryx::user::TextViewerPath();
  EXPECT_EQ(fs::path(own).filename(), "ryx-textview");
  EXPECT_EQ(access(own.c_str(), X_OK), 0);
  setenv("RYX_TEXT_VIEWER", "/opt/viewer", 1);
  EXPECT_EQ(ryx::user::TextViewerPath(), "/opt/viewer");

  // The viewer refuses a file it cannot read rather than showing an empty window.
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(ryx::user::CreateProcessArgv({own, dir_ + "/missing.txt"}, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  // The result is not checked here, but `code` starts at 0, so a failed call still fails the
  // expectation.
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hProcess);
}

}  // namespace
