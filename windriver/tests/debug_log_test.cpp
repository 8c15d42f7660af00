// The debug log: level changes and the writer thread, the ring's limits, batching to the log file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ryx/clock.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/services.h"
#include "windriver/driver_log.h"

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(ryx::kernel::SetKernelDataFolder(dir_));
    ASSERT_TRUE(SetLogLevel(0));
    ryx::kernel::TakeDebugOutput();
  }
  void TearDown() override {
    SetLogLevel(0);
    SetLogFileLimit(0);
    ryx::kernel::SetKernelDataFolder("");
    std::filesystem::remove_all(dir_);
    ryx::kernel::TakeDebugOutput();
  }

  std::string FilePath() const { return dir_ + "/c/RyxLog.txt"; }
  bool FileExists() const { return std::filesystem::exists(FilePath()); }
  std::string FileText() const { return FileText(FilePath()); }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lets the writer thread finish what it was woken for: the virtual clock moves only once it waits again.
  static void LetWriterRun() { ryx::Clock::Get().SleepFor(ryx::Milliseconds(5)); }

  // A message of exactly `bytes` bytes with the device prefix, numbered so that order can be checked.
  static std::string Message(int n, size_t bytes) {
    std::string text = std::to_string(n) + ":";
    text.resize(bytes - sizeof(kLogPrefixDevice) + 1 - 2, 'x');
    return text + "\r\n";
  }
  static std::string Logged(const std::string& text) { return std::string(kLogPrefixDevice) + text; }

  std::string dir_;
};

TEST_F(DebugLog, LevelZeroStoresNothingAndCreatesNoFile) {
  LogRingPointers before = GetLogRingPointers();
  DeviceLog("%s", "not stored\r\n");
  DriverLog(kLogLevel1, kLogPrefixDevice, "%s", "not stored\r\n");
  LogRingPointers after = GetLogRingPointers();
  EXPECT_EQ(after.write, before.write);
  EXPECT_EQ(after.pending, before.pending);
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(ryx::kernel::TakeDebugOutput(), "");
}

TEST_F(DebugLog, MessagesAreFilteredByLevel) {
  ASSERT_TRUE(SetLogLevel(2));
  EXPECT_TRUE(DriverLogEnabled(1));
  EXPECT_TRUE(DriverLogEnabled(2));
  EXPECT_FALSE(DriverLogEnabled(3));
  EXPECT_FALSE(DriverLogEnabled(0));
  DriverLog(kLogLevel3, kLogPrefixDevice, "hidden\r\n");
  DriverLog(kLogLevel2, kLogPrefixDma, "shown %d\r\n", 2);
  EXPECT_EQ(GetLogRingPointers().pending, std::string("oemDMA: shown 2\r\n").size());
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), "oemDMA: shown 2\r\n");
}

TEST_F(DebugLog, LongMessagesAreCutAtThreeHundredBytes) {
  ASSERT_TRUE(SetLogLevel(1));
  const std::string long_text(500, 'a');
  DeviceLog("%s", long_text.c_str());
  EXPECT_EQ(GetLogRingPointers().pending, kLogMessageLimit);
  // A prefix of 298 characters leaves room for 2; one of 299 drops the message.
  const std::string prefix298(298, 'p'), prefix299(299, 'q');
  auto print = [&](const std::string& prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogPrint(prefix.c_str(), format, args);
    va_end(args);
  };
  print(prefix298, "%s", "xyz");
  print(prefix299, "%s", "dropped");
  EXPECT_EQ(GetLogRingPointers().pending, 2 * kLogMessageLimit);
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), Logged(long_text.substr(0, kLogMessageLimit - sizeof(kLogPrefixDevice) + 1)) + prefix298 + "xy");
}

TEST_F(DebugLog, FileIsWrittenInBatches) {
  ASSERT_TRUE(SetLogLevel(1));
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string m = Message(i, 100);
    DeviceLog("%s", m.c_str());
    expected += Logged(m);
  }
  LetWriterRun();
  ASSERT_TRUE(FileExists());  // opened and truncated when the writer started
  EXPECT_EQ(FileText(), "");  // 10000 bytes pending, below a batch
  EXPECT_EQ(GetLogRingPointers().pending, 10000u);

  // Crossing the batch size wakes the writer, which writes everything pending. The count is worked out
  // beforehand: once woken, the writer runs beside this thread, so the pending count read here would race it.
  int n = 100;
  const int to_cross = static_cast<int>((kLogBatchSize - 10000 + 99) / 100);
  for (int i = 0; i < to_cross; ++i) {
    std::string m = Message(n++, 100);
    DeviceLog("%s", m.c_str());
    expected += Logged(m);
  }
  LetWriterRun();
  EXPECT_EQ(FileText(), expected);
  EXPECT_EQ(GetLogRingPointers().pending, 0u);

  // The rest goes out when the level returns to 0.
  std::string m = Message(n, 100);
  DeviceLog("%s", m.c_str());
  expected += Logged(m);
  LetWriterRun();
  EXPECT_EQ(FileText().size(), expected.size() - 100);
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), expected);
}

TEST_F(DebugLog, RingWrapsWithoutLosingOrder) {
  ASSERT_TRUE(SetLogLevel(3));
  std::string expected;
  bool wrapped = false;
  for (int i = 0; expected.size() < 3 * kLogRingSize; ++i) {
    std::string m = Message(i, 100 + static_cast<size_t>(i % 200));
    DeviceLog("%s", m.c_str());
    expected += Logged(m);
    if (GetLogRingPointers().pending >= kLogBatchSize) LetWriterRun();
    wrapped = wrapped || GetLogRingPointers().wrap != kLogRingSize;
  }
  EXPECT_TRUE(wrapped);
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), expected);
}

// The file is bounded: once the next batch would take it past its limit it becomes the older file (one older
// file is kept, the one before it goes) and a fresh file takes the newest messages. Nothing is lost between
// the two, and neither is larger than the limit.
TEST_F(DebugLog, FileIsCutOverAtItsLimitKeepingOneOlderFile) {
  constexpr size_t kLimit = 4 * kLogRingSize;
  SetLogFileLimit(kLimit);
  std::ofstream(dir_ + "/c/RyxLog.old.txt") << "from an earlier run\r\n";
  ASSERT_TRUE(SetLogLevel(3));
  std::string expected;
  for (int i = 0; expected.size() < 5 * kLimit + kLimit / 3; ++i) {
    std::string m = Message(i, 100 + static_cast<size_t>(i % 200));
    DeviceLog("%s", m.c_str());
    expected += Logged(m);
    if (GetLogRingPointers().pending >= kLogBatchSize) LetWriterRun();
  }
  ASSERT_TRUE(SetLogLevel(0));
  SetLogFileLimit(0);
  const std::string older = FileText(dir_ + "/c/RyxLog.old.txt");
  const std::string newest = FileText();
  EXPECT_LE(older.size(), kLimit);
  EXPECT_GT(older.size(), kLimit - kLogRingSize);
  EXPECT_LE(newest.size(), kLimit);
  EXPECT_GT(newest.size(), 0u);
  ASSERT_LE(older.size() + newest.size(), expected.size());
  EXPECT_TRUE(expected.ends_with(older + newest));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/c")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(DebugLog, FullRingDropsNewMessages) {
  // No file can be opened: the writer ends at once, the level stays, and nothing drains the ring.
  ryx::kernel::SetKernelDataFolder("");
  ASSERT_TRUE(SetLogLevel(1));
  EXPECT_EQ(GetLogLevel(), 1u);
  const std::string m(300 - sizeof(kLogPrefixDevice) + 1, 'f');
  size_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    DeviceLog("%s", m.c_str());
    size_t pending = GetLogRingPointers().pending;
    if (pending == last) break;
    last = pending;
  }
  LogRingPointers full = GetLogRingPointers();
  EXPECT_GT(full.pending, kLogRingSize - 2 * kLogMessageLimit);
  EXPECT_LE(full.pending, kLogRingSize);
  DeviceLog("%s", "one more\r\n");
  EXPECT_EQ(GetLogRingPointers().write, full.write);
  EXPECT_TRUE(SetLogLevel(0));
}

TEST_F(DebugLog, EachStartBeginsAFreshFile) {
  ASSERT_TRUE(SetLogLevel(1));
  DeviceLog("first run\r\n");
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), "COrx2Device: first run\r\n");
  ASSERT_TRUE(SetLogLevel(2));
  DeviceLog("second run\r\n");
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(FileText(), "COrx2Device: second run\r\n");
}

TEST_F(DebugLog, OneWriterPerSwitchFromZero) {
  const ULONG started = LogWriterThreadsStarted();
  ASSERT_TRUE(SetLogLevel(1));
  ASSERT_TRUE(SetLogLevel(1));  // unchanged: nothing restarts
  ASSERT_TRUE(SetLogLevel(3));  // between nonzero levels: the same writer
  EXPECT_EQ(GetLogLevel(), 3u);
  EXPECT_EQ(LogWriterThreadsStarted(), started + 1);
  ASSERT_TRUE(SetLogLevel(0));
  ASSERT_TRUE(SetLogLevel(0));
  EXPECT_EQ(LogWriterThreadsStarted(), started + 1);
}

TEST_F(DebugLog, ConcurrentChangesStartOneWriter) {
  const ULONG started = LogWriterThreadsStarted();
  bool ok1 = false, ok2 = false;
  {
    std::thread a = ryx::StartThread([&] { ok1 = SetLogLevel(1); });
    std::thread b = ryx::StartThread([&] { ok2 = SetLogLevel(2); });
    ryx::Clock::IdleScope idle;
    a.join();
    b.join();
  }
  EXPECT_TRUE(ok1 && ok2);
  EXPECT_NE(GetLogLevel(), 0u);
  EXPECT_EQ(LogWriterThreadsStarted(), started + 1);
  ASSERT_TRUE(SetLogLevel(0));
}

TEST_F(DebugLog, FailedThreadCreationLeavesTheLevel) {
  ryx::kernel::FailSystemThreadCreation(1);
  EXPECT_FALSE(SetLogLevel(1));
  EXPECT_EQ(GetLogLevel(), 0u);
  EXPECT_TRUE(SetLogLevel(1));
}

TEST_F(DebugLog, NoRingNoLog) {
  FreeLogRing();
  const uint64_t blocks = ryx::kernel::QueryPoolTag(kLogRingTag).blocks_in_use;
  ryx::kernel::FailPoolAllocations(kLogRingTag, 0, 1);
  EXPECT_EQ(AllocateLogRing(), STATUS_INSUFFICIENT_RESOURCES);
  ryx::kernel::ClearPoolFaults();
  EXPECT_FALSE(SetLogLevel(1));
  EXPECT_EQ(GetLogLevel(), 0u);
  // Unload and a new load bring the ring back.
  FreeLogRing();
  EXPECT_EQ(AllocateLogRing(), STATUS_SUCCESS);
  EXPECT_TRUE(SetLogLevel(1));
  EXPECT_EQ(ryx::kernel::QueryPoolTag(kLogRingTag).blocks_in_use, blocks + 1);
  FreeLogRing();
  EXPECT_EQ(GetLogLevel(), 0u);
  EXPECT_EQ(ryx::kernel::QueryPoolTag(kLogRingTag).blocks_in_use, blocks);
}

}  // namespace
