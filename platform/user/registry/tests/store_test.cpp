#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "registry_fixture.h"

namespace ryx::registry::testing {
namespace {

using StoreTest = RegistryTest;

// Blocks until the peer process writes its one byte.
void Await(int fd) {
  char c;
  // A short read fails the test instead of blocking. This includes 0 at end of file, when the peer
  // exits without writing.
  ASSERT_EQ(read(fd, &c, 1), 1);
}
void Signal(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

TEST_F(StoreTest, TwoProcessesSeeEachOthersWritesAtOnce) {
  // The parent has used the store before forking: the child must get a connection of its own.
  HKEY shared = Create(HKEY_CURRENT_USER, "Software\\Ryx\\Shared");
  // The value is written before the fork, so the child can check that it reads what the parent's
  // connection stored.
  ASSERT_EQ(SetDword(shared, "BeforeFork", 1), ERROR_SUCCESS);

  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the ends it uses: each process sees end of file when the other ends without its byte.
    close(to_child[1]);
    close(to_parent[0]);
    // The child reports each failed step as a bit of its exit status: 1 for the pre-fork read, 2
    // for its own write, 4 for the pipe hand-off and 8 for the parent's later write.
    int failures = 0;
    DWORD v = 0, size = sizeof v;
    if (RegQueryValueExA(shared, "BeforeFork", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != 0 || v != 1)
      failures |= 1;
    v = 2;
    if (RegSetValueExA(shared, "FromChild", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) failures |= 2;
    char c = 'x';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) failures |= 4;
    size = sizeof v;
    if (RegQueryValueExA(shared, "FromParent", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != 0 || v != 3)
      failures |= 8;
    // _exit skips the destructors and atexit handlers the child inherited from the parent.
    _exit(failures);
  }
  close(to_child[0]);
  close(to_parent[1]);
  // The child writes FromChild before it sends its byte, so the parent reads the value only after
  // that write.
  Await(to_parent[0]);
  EXPECT_EQ(GetDword(shared, "FromChild"), 2u);
  ASSERT_EQ(SetDword(shared, "FromParent", 3), ERROR_SUCCESS);
  // The child goes on to read FromParent only after this byte arrives, which is after the value
  // was stored.
  Signal(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits of the child";
  RegCloseKey(shared);
  // These are the two pipe ends the parent kept.
  for (int fd : {to_child[1], to_parent[0]}) close(fd);
}

TEST_F(StoreTest, WritersInTwoProcessesLoseNothing) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Busy"));
  // Returns the number of failed calls: 1 for a failed open, plus 1 for each failed set. 0 means
  // all 200 writes went through.
  auto write_many = [](const char* prefix) {
    HKEY key = nullptr;
    int failures = RegOpenKeyExA(HKEY_CURRENT_USER, "Busy", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS;
    for (int i = 0; i < 200; ++i) {
      std::string name = prefix + std::to_string(i);
      DWORD v = static_cast<DWORD>(i);
      failures += RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return failures;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(write_many("Child") == 0 ? 0 : 1);
  EXPECT_EQ(write_many("Parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  HKEY key = Open(HKEY_CURRENT_USER, "Busy", KEY_READ);
  // Both processes write at the same time, each with a distinct prefix. All 200 names from each
  // must be present, so a lost write shows as fewer than 400.
  EXPECT_EQ(ValueNames(key).size(), 400u);
  RegCloseKey(key);
}

TEST_F(StoreTest, ThreadsShareTheStore) {
  HKEY key = Create(HKEY_CURRENT_USER, "Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread opens its own handle to the same key; 4 threads of 25 names each give 100.
    threads.emplace_back([t] {
      HKEY own = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Threads", 0, KEY_ALL_ACCESS, &own), ERROR_SUCCESS);
      for (int i = 0; i < 25; ++i) {
        std::string name = "T";
        name += std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(SetDword(own, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
      }
      RegCloseKey(own);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ValueNames(key).size(), 100u);
  RegCloseKey(key);
}

TEST_F(StoreTest, CorruptDatabaseGivesAClearError) {
  const std::string bad = File("corrupt.sqlite3");
  {
    std::ofstream f(bad, std::ios::binary);
    // 512 copies of a 23-byte phrase make 11776 bytes of plain text and no SQLite header.
    for (int i = 0; i < 512; ++i) f << "this is not a database ";
  }
  UseDatabase(bad);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  // A failed create leaves the output handle null.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, "V", 1), ERROR_REGISTRY_CORRUPT);
  // LastStoreError names both the file and the cause.
  EXPECT_NE(LastStoreError().find("corrupt.sqlite3"), std::string::npos) << LastStoreError();
  EXPECT_NE(LastStoreError().find("not a database"), std::string::npos) << LastStoreError();
  HKEY kernel_key = nullptr;
  // The kernel-path entry point reports the same failure as an NTSTATUS.
  EXPECT_EQ(StatusFromError(CreateKey("\\Registry\\Machine\\System", KEY_ALL_ACCESS, &kernel_key, nullptr)),
            kStatusRegistryCorrupt);

  // Someone else's SQLite database is refused too, and is left as it was.
  const std::string foreign = File("foreign.sqlite3");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  // A valid SQLite file whose only table is one the store does not use. It must be refused with a
  // message different from the damaged file's.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(t TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  UseDatabase(foreign);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, "V", 1), ERROR_REGISTRY_CORRUPT);
  EXPECT_NE(LastStoreError().find("not a registry database"), std::string::npos) << LastStoreError();

  // A good file works again at once; an empty file is a new registry.
  UseDatabase(File("good.sqlite3"));
  // Switching to a good path recovers at once, and the file does not have to exist yet.
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, "V", 1), ERROR_SUCCESS);
  // A zero-length file is taken as a new registry, unlike the non-empty foreign file above.
  std::ofstream(File("empty.sqlite3")).close();
  UseDatabase(File("empty.sqlite3"));
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, "V", 1), ERROR_SUCCESS);
}

TEST_F(StoreTest, SwitchingDatabasesInvalidatesOldHandles) {
  HKEY key = Create(HKEY_CURRENT_USER, "First");
  ASSERT_EQ(SetDword(key, "V", 1), ERROR_SUCCESS);
  UseDatabase(File("second.sqlite3"));
  // The handle from the first database is refused as invalid; it does not reach a key of the same
  // path in the new file.
  EXPECT_EQ(SetDword(key, "V", 2), ERROR_INVALID_HANDLE);
  HKEY missing = nullptr;
  // The new file is empty, so First does not exist there.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "First", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
}

TEST(StorePathTest, DefaultPathFollowsTheEnvironment) {
  const char* saved_registry = getenv("RYX_REGISTRY");
  const char* saved_xdg = getenv("XDG_DATA_HOME");
  // The values are copied before any change, because setenv may invalidate the strings getenv
  // returned.
  std::string keep_registry = saved_registry ? saved_registry : "";
  std::string keep_xdg = saved_xdg ? saved_xdg : "";

  setenv("RYX_REGISTRY", "/somewhere/reg.sqlite3", 1);
  // RYX_REGISTRY is used as given when it is set.
  EXPECT_EQ(DefaultDatabasePath(), "/somewhere/reg.sqlite3");
  unsetenv("RYX_REGISTRY");
  setenv("XDG_DATA_HOME", "/data", 1);
  // With RYX_REGISTRY unset, ryx/registry.sqlite3 is appended to XDG_DATA_HOME.
  EXPECT_EQ(DefaultDatabasePath(), "/data/ryx/registry.sqlite3");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  // HOME is set to itself, or to a fallback when it is absent, so the expected path under
  // .local/share is known.
  setenv("HOME", getenv("HOME") ? getenv("HOME") : "/home/x", 1);
  EXPECT_EQ(DefaultDatabasePath(), std::string(getenv("HOME")) + "/.local/share/ryx/registry.sqlite3");

  // RYX_REGISTRY stays unset if it was not set before. HOME keeps the value set above.
  if (saved_registry) setenv("RYX_REGISTRY", keep_registry.c_str(), 1);
  if (saved_xdg) {
    setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(StoreTest, KernelObjectPathsReachTheSameKeys) {
  const char* driver_key = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C}\\0000";
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(CreateKey(driver_key, KEY_ALL_ACCESS, &key, &disposition), ERROR_SUCCESS);
  // The database is fresh, so every level of the path is new.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD mux = 3;
  ASSERT_EQ(SetValue(key, "AudioMuxSetting0", REG_DWORD, &mux, sizeof mux), ERROR_SUCCESS);
  ASSERT_EQ(CloseKey(key), ERROR_SUCCESS);

  // CurrentControlSet is ControlSet001, for user mode as well.
  HKEY user = Open(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\Class\\{4D36E96C}\\0000", KEY_READ);
  // Written through CurrentControlSet under \Registry\Machine\System, and read back through
  // HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001.
  EXPECT_EQ(GetDword(user, "AudioMuxSetting0"), 3u);
  RegCloseKey(user);
  // Only ControlSet001 exists under System; CurrentControlSet is not stored as a key of its own.
  EXPECT_EQ(SubkeyNames(Open(HKEY_LOCAL_MACHINE, "System")), std::vector<std::string>{"ControlSet001"});

  // Kernel paths match without case too, for both the root names and the keys.
  ASSERT_EQ(OpenKey("\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\{4D36E96C}\\0000",
                    KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  // The value name matches without case.
  ASSERT_EQ(QueryValue(key, "audiomuxsetting0", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(data.size(), 4u);
  // The handle holds only KEY_QUERY_VALUE. A missing value therefore reads as not found, while a
  // write is denied.
  EXPECT_EQ(StatusFromError(QueryValue(key, "AudioToneState", &type, &data)), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(StatusFromError(SetValue(key, "AudioToneState", REG_DWORD, &mux, 4)), STATUS_ACCESS_DENIED);
  CloseKey(key);

  HKEY parent = nullptr;
  ASSERT_EQ(OpenKey("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C}", KEY_ALL_ACCESS,
                    &parent),
            ERROR_SUCCESS);
  // Class still has the 0000 sub-key, so deleting it gives STATUS_CANNOT_DELETE.
  EXPECT_EQ(StatusFromError(DeleteKey(parent)), STATUS_CANNOT_DELETE);
  CloseKey(parent);

  // Unknown keys or roots are not found. A path without the leading backslash, or with an empty
  // segment, is an invalid name.
  struct {
    const char* path;
    NTSTATUS status;
  } bad[] = {
      {"\\Registry\\Machine\\System\\NoSuchKey", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Registry\\Elsewhere\\X", STATUS_OBJECT_NAME_NOT_FOUND},
      {"Registry\\Machine\\System", STATUS_OBJECT_NAME_INVALID},
      {"\\Registry\\Machine\\System\\\\Double", STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& b : bad) {
    // A non-null sentinel, so the check below shows that a failed open clears the output.
    key = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(StatusFromError(OpenKey(b.path, KEY_READ, &key)), b.status) << b.path;
    EXPECT_EQ(key, nullptr);
  }
}

}  // namespace
}  // namespace ryx::registry::testing
