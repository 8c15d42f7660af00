#include "ryx/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ryx::files::OutputFile;
using ryx::files::Way;

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-output-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the folder: nothing of a run may be left behind.
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

// What each way of ending a write leaves: a new file is kept or removed again, a file that was there is replaced
// only by a finished write and otherwise stays as it was, whatever ends the run.
TEST_F(OutputFiles, OnlyAFinishedWriteTakesTheNameAndNothingElseIsLeft) {
  struct Case {
    const char* what;
    bool existed;
    bool commit;
    const char* after;  // the file's contents afterwards; nullptr: no file
  } cases[] = {
      {"new, committed", false, true, "new"},
      {"new, given up", false, false, nullptr},
      {"existing, committed", true, true, "new"},
      {"existing, given up", true, false, "old contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Path("out.bin");
    fs::remove(file);
    if (c.existed) {
      Put(file, "old contents");
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    {
      OutputFile out;
      std::string error;
      ASSERT_TRUE(out.Open(file, &error)) << error;
      EXPECT_EQ(out.GetWay(), c.existed ? Way::kReplace : Way::kNew);
      ASSERT_TRUE(out.Write("new", 3));
      // Until the end the file there is untouched.
      if (c.existed) {
        EXPECT_EQ(Get(file), "old contents");
      }
      if (c.commit) {
        ASSERT_TRUE(out.Commit(&error)) << error;
      }
      // (given up by its destructor)
    }
    EXPECT_EQ(fs::exists(file), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(Get(file), c.after);
    }
    if (c.after && c.existed) {
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(Entries(), c.after ? 1u : 0u);
  }
}

// A FIFO, a device and standard output are the user's: written as they are, never removed, whatever ends the
// run. A FIFO nobody reads is waited for only as long as the writer wants.
TEST_F(OutputFiles, FifosAndDevicesAreWrittenAsTheyAreAndNeverRemoved) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = Path("null");
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  } else {
    fs::create_symlink("/dev/null", device);
  }
  int waits = 0;
  std::string error;
  OutputFile nobody;
  EXPECT_FALSE(nobody.Open(fifo, &error, [&] { return ++waits < 3; }));
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(error, "cannot write " + fifo + ": nobody reads the FIFO");

  for (bool commit : {true, false}) {
    std::string read;
    std::thread reader([&] { read = Get(fifo); });
    {
      OutputFile out;
      ASSERT_TRUE(out.Open(fifo, &error, [] { return true; })) << error;
      EXPECT_EQ(out.GetWay(), Way::kStream);
      EXPECT_FALSE(out.OwnFile());
      ASSERT_TRUE(out.Write("through", 7));
      if (commit) {
        EXPECT_TRUE(out.Commit(&error)) << error;
      }
    }
    reader.join();
    EXPECT_EQ(read, "through");
    EXPECT_TRUE(fs::is_fifo(fifo));

    OutputFile dev;
    ASSERT_TRUE(dev.Open(device, &error)) << error;
    EXPECT_EQ(dev.GetWay(), Way::kStream);
    ASSERT_TRUE(dev.Write("x", 1));
    if (commit) {
      EXPECT_TRUE(dev.Commit(&error)) << error;
    }
    dev.Abandon();
    EXPECT_TRUE(fs::exists(device));
  }
  EXPECT_TRUE(fs::exists("/dev/null"));
}

// A descriptor of the program's own named by the kernel's links (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
// written where the shell left it (">>" appends), never replaced or cut.
TEST_F(OutputFiles, TheKernelsLinksToAnOpenFileWriteOnWhereItStands) {
  const std::string file = Path("log.txt");
  Put(file, "old ");
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/")}) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    {
      OutputFile out;
      std::string error;
      ASSERT_TRUE(out.Open(prefix + std::to_string(fd), &error)) << error;
      EXPECT_EQ(out.GetWay(), Way::kStream);
      ASSERT_TRUE(out.Write("new ", 4));
      out.Abandon();
    }
    close(fd);
  }
  EXPECT_EQ(Get(file), "old new new ");
  EXPECT_EQ(Entries(), 1u);
}

// A closed standard output is refused: the program's next file would take its number, and the writes with it.
[[noreturn]] void InspectAClosedStandardOutput() {
  close(STDOUT_FILENO);
  ryx::files::Target target;
  std::string error;
  const bool ok = ryx::files::Inspect("-", &target, &error);
  std::fprintf(stderr, "%s\n", error.c_str());
  _exit(ok ? 1 : 0);
}

TEST_F(OutputFiles, AClosedStandardOutputIsRefused) {
  EXPECT_EXIT(InspectAClosedStandardOutput(), ::testing::ExitedWithCode(0), "cannot write standard output: it is closed");
}

// What cannot be written is refused before anything is made, in words; a file another writer of ours holds is
// refused too, and stays whole.
TEST_F(OutputFiles, WhatCannotBeWrittenIsRefusedWithTheReason) {
  fs::create_directory(Path("sub"));
  Put(Path("held"), "held");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("sub"), "cannot write " + Path("sub") + ": it is a folder"},
      {Path("sub/"), "cannot write " + Path("sub/") + ": it is a folder"},
      {Path("none/x"), "cannot write " + Path("none/x") + ": there is no folder " + Path("none")},
  };
  for (const Case& c : cases) {
    OutputFile out;
    std::string error;
    EXPECT_FALSE(out.Open(c.path, &error));
    EXPECT_EQ(error, c.error);
  }
  OutputFile first;
  std::string error;
  ASSERT_TRUE(first.Open(Path("held"), &error)) << error;
  OutputFile second;
  EXPECT_FALSE(second.Open(Path("held"), &error));
  EXPECT_EQ(error, "cannot write " + Path("held") + ": another program of ours is writing it");
  OutputFile third;
  ASSERT_TRUE(third.Open(Path("fresh"), &error)) << error;
  EXPECT_FALSE(second.Open(Path("fresh"), &error));
  EXPECT_EQ(error, "cannot write " + Path("fresh") + ": another program of ours is writing it");
  third.Abandon();
  first.Abandon();
  EXPECT_EQ(Get(Path("held")), "held");
  EXPECT_FALSE(fs::exists(Path("fresh")));
}

// Permissions as the shell's ">" has them: a file the user may not write is refused and left alone; a file
// the user may write in a folder that takes no new file is written over, only once writing begins. Checked as
// an ordinary user (nobody, when the test runs as root, whom permissions do not bind).
TEST_F(OutputFiles, AReadOnlyFileIsRefusedAndOneInAReadOnlyFolderWrittenInPlace) {
  const std::string locked = Path("locked");
  Put(locked, "mine");
  fs::permissions(locked, fs::perms::owner_read);
  fs::create_directory(Path("shut"));
  const std::string inside = Path("shut/file");
  Put(inside, "old");
  auto check = [&]() -> std::string {
    OutputFile out;
    std::string error;
    if (out.Open(locked, &error) || error != "cannot write " + locked + ": Permission denied") {
      return "a read-only file: " + error;
    }
    if (Get(locked) != "mine") return "the read-only file changed";
    {
      OutputFile given_up;
      if (!given_up.Open(inside, &error)) return error;
      if (given_up.GetWay() != Way::kInPlace) return "not written in place";
    }
    if (Get(inside) != "old") return "given up before writing, the file changed";
    OutputFile written;
    if (!written.Open(inside, &error) || !written.Write("ab", 2) || !written.Commit(&error)) return error;
    return Get(inside) == "ab" ? "" : "written in place: " + Get(inside);
  };
  EXPECT_EXIT(
      {
        if (geteuid() == 0) {
          for (const std::string& p : {dir_, locked, Path("shut"), inside}) {
            if (chown(p.c_str(), 65534, 65534) != 0) _exit(3);
          }
          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        }
        fs::permissions(Path("shut"), fs::perms::owner_read | fs::perms::owner_exec);
        const std::string failed = check();
        std::fprintf(stderr, "%s\n", failed.c_str());
        _exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A file removed while it was written, or its folder, is said; the commit fails.
TEST_F(OutputFiles, AFileOrFolderRemovedWhileWrittenIsSaid) {
  for (bool existed : {false, true}) {
    for (bool folder : {false, true}) {
      SCOPED_TRACE(std::string(existed ? "replacing" : "new") + (folder ? ", folder removed" : ", file removed"));
      const std::string sub = Path("g");
      fs::create_directory(sub);
      const std::string file = sub + "/a.mkv";
      if (existed) Put(file, "old");
      OutputFile out;
      std::string error;
      ASSERT_TRUE(out.Open(file, &error)) << error;
      ASSERT_TRUE(out.Write("data", 4));
      EXPECT_TRUE(out.StillThere());
      if (folder) {
        fs::remove_all(sub);
      } else {
        fs::remove(file);
      }
      // A replacement does not care for the old file going; a new file, or the folder, does.
      const bool gone = folder || !existed;
      EXPECT_EQ(out.StillThere(), !gone);
      EXPECT_EQ(out.Commit(&error), !gone);
      if (gone) {
        EXPECT_EQ(error, folder && existed ? "the folder of " + file + " was removed while it was written"
                                           : file + " was removed while it was written");
      }
      fs::remove_all(sub);
    }
  }
}

// A symbolic link leads to the file written; the link stays a link.
TEST_F(OutputFiles, ALinkLeadsToTheFileItNames) {
  Put(Path("target"), "old");
  fs::create_symlink("target", Path("link"));
  fs::create_symlink("later", Path("dangling"));
  std::string error;
  ASSERT_TRUE(ryx::files::WriteWholeFile(Path("link"), "new", 3, true, &error)) << error;
  ASSERT_TRUE(ryx::files::WriteWholeFile(Path("dangling"), "made", 4, true, &error)) << error;
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Get(Path("target")), "new");
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(Get(Path("later")), "made");
}

// A whole file is there complete or not at all; without replacing, a file there is kept and EEXIST told.
TEST_F(OutputFiles, AWholeFileReplacesOnlyWhenAsked) {
  const std::string file = Path("picture.png");
  std::string error;
  ASSERT_TRUE(ryx::files::WriteWholeFile(file, "first", 5, false, &error)) << error;
  errno = 0;
  EXPECT_FALSE(ryx::files::WriteWholeFile(file, "second", 6, false, &error));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(error, "cannot write " + file + ": it exists");
  EXPECT_EQ(Get(file), "first");
  ASSERT_TRUE(ryx::files::WriteWholeFile(file, "third", 5, true, &error)) << error;
  EXPECT_EQ(Get(file), "third");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
