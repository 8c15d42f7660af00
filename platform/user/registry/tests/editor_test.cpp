// ryx-reg as a user runs it, against a registry file of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Ran {
  int code = -1;
  std::string out;
};

class RegistryEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Its standard output and error together, and its exit code.
  Ran Run(const std::vector<std::string>& args) {
    std::string command = "RYX_REGISTRY='" + dir_ + "/registry.sqlite3' '" RYX_REG_PROGRAM "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>&1";
    Ran r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string dir_;
};

TEST_F(RegistryEditor, SetsShowsAndDeletesWhatTheProgramsRead) {
  const std::string params = "HKCU\\Software\\Ryx\\PemuHD ControlPanel\\Params";
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;
  } steps[] = {
      {{"set", params, "AutoClipboardDownload", "dword", "1"}, 0, ""},
      {{"get", params, "AutoClipboardDownload"}, 0, "dword 1\n"},
      {{"set", params, "Name", "string", "two words"}, 0, ""},
      {{"list", "HKEY_CURRENT_USER\\Software\\Ryx"}, 0, "PemuHD ControlPanel\\\n"},
      {{"list", params}, 0, "AutoClipboardDownload = dword 1\nName = string two words\n"},
      {{"delete", "HKCU\\Software\\Ryx\\PemuHD ControlPanel"}, 1,
       "ryx-reg: HKCU\\Software\\Ryx\\PemuHD ControlPanel: it has sub-keys; delete those first\n"},
      {{"delete", params, "Name"}, 0, ""},
      {{"get", params, "Name"}, 1, "ryx-reg: " + params + " Name: no such key or value\n"},
      {{"delete", params}, 0, ""},
      {{"list", params}, 1, "ryx-reg: " + params + ": no such key or value\n"},
      {{"set", params, "X", "dword", "-1"}, 2, "ryx-reg: a dword is a number"},
      {{"set", params, "X", "binary", "1"}, 2, "ryx-reg: the type is dword or string"},
      {{"get", "HKXX\\Software", "X"}, 2, "ryx-reg: a key starts with HKCU"},
      {{"get", params}, 2, "ryx-reg: unknown command or wrong number of words: get"},
  };
  for (const Step& s : steps) {
    const Ran r = Run(s.args);
    EXPECT_EQ(r.code, s.code) << s.args[0] << " " << s.args[1] << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << s.args[0] << " " << s.args[1] << "\n" << r.out;
  }
}

// Every failure in words, on one line that names the key: a path with an empty name in it, a name longer than
// a key's, a key deleted with sub-keys, and a registry file that is not a database.
TEST_F(RegistryEditor, SaysEveryFailureInWordsOnOneLine) {
  const std::string long_name = "HKCU\\" + std::string(256, 'k');
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"set", "HKCU\\a\\\\b", "v", "dword", "1"},
       "ryx-reg: HKCU\\a\\\\b: not a key path: a key's name is empty (a backslash at the start, or two in a row)\n"},
      {{"set", long_name, "v", "dword", "1"},
       "ryx-reg: " + long_name + ": a name is longer than the registry takes (a key's 255 characters, a value's "
       "16383), or the keys nest deeper than 512\n"},
  };
  for (const Step& s : steps) {
    const Ran r = Run(s.args);
    EXPECT_EQ(r.code, 1) << s.args[1];
    EXPECT_EQ(r.out, s.out);
  }

  // A file of other bytes where the registry should be: one line with the file's name and the reason.
  FILE* f = std::fopen((dir_ + "/registry.sqlite3").c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 512; ++i) std::fputs("not a database ", f);
  std::fclose(f);
  for (const char* command : {"list", "set"}) {
    const Ran r = command == std::string("list") ? Run({"list", "HKCU\\Software"})
                                                 : Run({"set", "HKCU\\Software", "v", "dword", "1"});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.out, "ryx-reg: HKCU\\Software: the registry cannot be used: " + dir_ +
                         "/registry.sqlite3: file is not a database\n")
        << command;
  }
}

}  // namespace
