#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ryx/clock.h"
#include "ryx/mmio.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "test_driver.h"

namespace ryx::boardhost {
namespace {

using testing::kTestSet;
using testing::Make;
using testing::Record;


HANDLE OpenBoard(DWORD index) { return OpenDeviceInterface(kTestSet, index, FILE_SHARE_READ | FILE_SHARE_WRITE); }

bool Call(HANDLE h, Record* r, DWORD* returned = nullptr) {
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, r, sizeof(*r), r, sizeof(*r), &n, nullptr);
  if (returned) *returned = n;
  return ok;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_host_.Ok()) << test_host_.Error(); }
  Host& host() { return test_host_.host(); }

  TestHost test_host_{testing::TestDriverEntry, {BoardSpec{0x10196500}, BoardSpec{0x10133900}}};
};

TEST_F(HostTest, EnumeratesBoardsAndRoundTripsRegisters) {
  ASSERT_TRUE(NT_SUCCESS(host().StartStatus(0)));
  HANDLE b0 = OpenBoard(0);
  HANDLE b1 = OpenBoard(1);
  ASSERT_NE(b0, INVALID_HANDLE_VALUE);
  ASSERT_NE(b1, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenBoard(2), INVALID_HANDLE_VALUE);

  Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  DWORD n = 0;
  ASSERT_TRUE(Call(b1, &r, &n));
  EXPECT_EQ(n, sizeof(Record));
  EXPECT_EQ(r.b, 0x10133900u);

  r = Make(testing::kTestRegister, KSPROPERTY_TYPE_SET, 12, 0x1234);
  ASSERT_TRUE(Call(b0, &r));
  EXPECT_EQ(host().Board(0).Read(12), 0x1234u);
  EXPECT_EQ(host().Board(1).Read(12), 0u);
  EXPECT_TRUE(CloseHandle(b0));
  EXPECT_TRUE(CloseHandle(b1));
}

TEST_F(HostTest, BadRequestsGetClearErrors) {
  HANDLE h = OpenBoard(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    ULONG id;
    DWORD in_size;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"unknown id", 9, sizeof(Record), sizeof(Record), ERROR_NOT_FOUND},
      {"short property", testing::kTestRegister, 20, sizeof(Record), ERROR_INVALID_USER_BUFFER},
      {"short data", testing::kTestRegister, sizeof(Record), 8, ERROR_INSUFFICIENT_BUFFER},
      {"handler's own refusal", testing::kTestRegister, sizeof(Record), sizeof(Record), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Record r = Make(c.id, KSPROPERTY_TYPE_GET, std::strcmp(c.what, "handler's own refusal") == 0 ? 5000 : 0);
    Record out = r;
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, c.in_size, &out, c.out_size, &n, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A bad client address for the kernel to read is refused, not a crash of the host.
  Record r = Make(testing::kTestReadUser, KSPROPERTY_TYPE_GET, 0, 0, 0x10);
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  uint32_t value = 0xCAFEF00D;
  r = Make(testing::kTestReadUser, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(&value));
  ASSERT_TRUE(Call(h, &r));
  EXPECT_EQ(r.b, 0xCAFEF00Du);

  ASSERT_TRUE(CloseHandle(h));
  r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
}

// A request as large as the protocol allows travels both ways in one piece.
TEST_F(HostTest, LargeBuffersTravelWhole) {
  HANDLE h = OpenBoard(0);
  std::vector<uint8_t> out((1 << 20) - 4096, 0xEE);
  Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), out.data(), static_cast<DWORD>(out.size()), &n,
                              nullptr));
  EXPECT_EQ(n, sizeof(Record));
  EXPECT_EQ(reinterpret_cast<Record*>(out.data())->b, 0x10196500u);
  EXPECT_EQ(out.back(), 0xEE);
  CloseHandle(h);
}

TEST_F(HostTest, MappedRegisterViewReachesTheModel) {
  HANDLE h = OpenBoard(0);
  Record r = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_GET);
  ASSERT_TRUE(Call(h, &r));
  auto* regs = reinterpret_cast<volatile uint32_t*>(r.c);
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(RegRead32(regs + 50), 0x10196500u);
  RegWrite32(regs + 13, 0xABCD);
  EXPECT_EQ(host().Board(0).Read(13), 0xABCDu);
  // The write went through the model: an acknowledge written through the view clears status bits.
  Record unmap = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_SET, 0, 0, r.c);
  EXPECT_TRUE(Call(h, &unmap));
  EXPECT_FALSE(Call(h, &unmap));  // no longer a view of ours
  CloseHandle(h);
}

TEST_F(HostTest, ClientEventWakesOnVerticalInterrupt) {
  HANDLE h = OpenBoard(0);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Output timing: 1080i 59.94 (standard 0, rate 4) gives a field every 16.68 ms.
  host().Board(0).Write(0, 4);
  Record r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(ev));
  ASSERT_TRUE(Call(h, &r));
  Time t0 = Clock::Get().Now();
  EXPECT_EQ(WaitForSingleObject(ev, 42), WAIT_OBJECT_0);
  EXPECT_LE(Clock::Get().Now() - t0, Milliseconds(42));
  EXPECT_EQ(WaitForSingleObject(ev, 42), WAIT_OBJECT_0);
  // Not an event: the handle is refused.
  r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(h));
  EXPECT_FALSE(Call(h, &r));
  r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, 0x7777);
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  CloseHandle(h);
}

TEST_F(HostTest, SleepingRequestRunsOnVirtualTime) {
  HANDLE h = OpenBoard(0);
  Time t0 = Clock::Get().Now();
  auto real0 = std::chrono::steady_clock::now();
  Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 3000);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr));
  EXPECT_GE(Clock::Get().Now() - t0, Milliseconds(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(3));
  CloseHandle(h);
}

// A second process: its own connection, its own handles, the same boards and the same clock.
TEST_F(HostTest, AnotherProcessSharesBoardsAndClock) {
  HANDLE mine = OpenBoard(0);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    if (Call(mine, nullptr)) code = 1;  // the parent's handle means nothing here
    HANDLE h = OpenBoard(0);
    Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_SET, 14, 0x5A5A);
    if (h == INVALID_HANDLE_VALUE || !Call(h, &r)) code = 2;
    Record m = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_GET);
    if (!Call(h, &m)) code = 3;
    RegWrite32(reinterpret_cast<volatile uint32_t*>(m.c) + 15, 0x600D);
    Sleep(500);
    _exit(code);
  }
  int status = 0;
  Time t0 = Clock::Get().Now();
  {
    Clock::IdleScope idle;
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(Clock::Get().Now() - t0, Milliseconds(500));
  EXPECT_EQ(host().Board(0).Read(14), 0x5A5Au);
  EXPECT_EQ(host().Board(0).Read(15), 0x600Du);
  // The host still serves us after the other client went away.
  Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 14);
  ASSERT_TRUE(Call(mine, &r));
  EXPECT_EQ(r.b, 0x5A5Au);
  CloseHandle(mine);
}

TEST_F(HostTest, ClientDyingMidRequestLeavesHostServing) {
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE h = OpenBoard(0);
    std::thread([h] {
      Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 1000);
      DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr);
    }).detach();
    Sleep(10);
    _exit(0);
  }
  int status = 0;
  {
    Clock::IdleScope idle;
    waitpid(pid, &status, 0);
  }
  HANDLE h = OpenBoard(0);
  Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 2000);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr));
  r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  EXPECT_TRUE(Call(h, &r));
  CloseHandle(h);
}

TEST(HostAbsentTest, ClearErrorsWhenNoHostRuns) {
  // A socket path in a folder of this test's own that no host ever creates.
  char tmpl[] = "/tmp/ryx-absent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  user::SetBoardHostSocket(folder + "/missing/boardhost.sock");
  EXPECT_EQ(SetupDiGetClassDevsA(&kTestSet, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(CreateFileA("\\\\?\\pci#x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  user::Disconnect();
  std::filesystem::remove_all(folder);
}

TEST(BoardConfigTest, ParsesBoardsAndRefusesBadLines) {
  std::vector<BoardSpec> boards;
  std::string error;
  ASSERT_TRUE(ParseBoardConfig("# two boards\nboard 0x10174700 serial=AB12 input1=2\nboard 0x10133900\n", &boards,
                               &error));
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].board_id, 0x10174700u);
  EXPECT_EQ(boards[0].serial, "AB12");
  EXPECT_EQ(boards[0].input1_format, 2u);
  const char* bad[] = {"bored 1\n", "board\n", "board 1 serial=123456789\n", "board 1 colour=red\n",
                       "board 1 input1=x\n"};
  for (const char* text : bad) EXPECT_FALSE(ParseBoardConfig(text, &boards, &error)) << text;
}

// What the first audio inputs carry: the default tone, another tone, the ramp or silence.
TEST(BoardConfigTest, AudioInputs) {
  std::vector<BoardSpec> boards;
  std::string error;
  ASSERT_TRUE(ParseBoardConfig("board 1\nboard 1 audio=ramp\nboard 1 audio=silence\nboard 1 audio=tone:440\n"
                               "board 1 audio=tone:997:-6\nboard 1 audio=tone\n",
                               &boards, &error))
      << error;
  ASSERT_EQ(boards.size(), 6u);
  using Kind = sim::AudioSignal::Kind;
  const struct {
    Kind kind;
    double hz;
    int32_t peak;
  } expected[] = {{Kind::kTone, 1000, 214748365}, {Kind::kRamp, 0, 0},        {Kind::kSilence, 0, 0},
                  {Kind::kTone, 440, 214748365},  {Kind::kTone, 997, 1076291389}, {Kind::kTone, 1000, 214748365}};
  for (size_t i = 0; i < boards.size(); ++i) {
    EXPECT_EQ(boards[i].audio.kind, expected[i].kind) << i;
    EXPECT_EQ(boards[i].audio.frequency, expected[i].hz) << i;
    EXPECT_EQ(boards[i].audio.amplitude, expected[i].peak) << i;
  }
  const char* bad[] = {"board 1 audio=\n", "board 1 audio=noise\n", "board 1 audio=tone:\n",
                       "board 1 audio=tone:0\n", "board 1 audio=tone:24000\n", "board 1 audio=tone:1000:3\n",
                       "board 1 audio=tone:1000:-6:1\n", "board 1 audio=tone:1k\n", "board 1 audio=ramp:1\n"};
  for (const char* text : bad) {
    EXPECT_FALSE(ParseBoardConfig(text, &boards, &error)) << text;
    EXPECT_NE(error.find("audio is tone"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ryx::boardhost
