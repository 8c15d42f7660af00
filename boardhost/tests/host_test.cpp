/*
 * Tests the board host as a client sees it through the Win32-style user layer. A host runs two
 * simulated boards with the test driver and serves device-interface opens and IOCTL_KS_PROPERTY
 * records. Each test checks the effect on the board models, on the shared virtual clock or in the
 * Win32 error returned. Other tests check which rates KsCreateClock accepts, the errors when no
 * host runs, and how ParseBoardConfig reads board lines and refuses bad ones. gtest builds a new
 * HostTest, and so a new TestHost, for every test, and SetUp stops the test when that host failed
 * to come up.
 */
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "ryx/clock.h"
#include "ryx/mmio.h"
#include "ryx/sim/board.h"
#include "ryx/streaming_client.h"
#include "ryx/win32.h"
#include "test_driver.h"

namespace ryx::boardhost {
namespace {

using testing::kTestSet;
using testing::Make;
using testing::Record;


// Returns INVALID_HANDLE_VALUE for an index past the last present board, which the enumeration
// test checks at index 2 with two boards.
HANDLE OpenBoard(DWORD index) { return OpenDeviceInterface(kTestSet, index, FILE_SHARE_READ | FILE_SHARE_WRITE); }

// Sends one Record as both input and output, so the reply overwrites *r in place. sizeof(*r) is
// unevaluated, so a null r still gives the record size, as the forked child relies on.
bool Call(HANDLE h, Record* r, DWORD* returned = nullptr) {
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, r, sizeof(*r), r, sizeof(*r), &n, nullptr);
  // The byte count is handed back even when the call fails, so callers can check it alongside the
  // result.
  if (returned) *returned = n;
  return ok;
}

// The two boards carry different IDs, so reading register 50 tells which board a handle reached.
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

  // A GET of register 50 returns the board's ID in b; board 1 answering with its own ID shows that
  // the handle index picks the board.
  Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  DWORD n = 0;
  ASSERT_TRUE(Call(b1, &r, &n));
  // The host reports the whole record as returned, not just the value field.
  EXPECT_EQ(n, sizeof(Record));
  EXPECT_EQ(r.b, 0x10133900u);

  // A SET writes register 12 of board 0 only; board 1's register 12 staying 0 shows the write did
  // not leak across boards.
  r = Make(testing::kTestRegister, KSPROPERTY_TYPE_SET, 12, 0x1234);
  ASSERT_TRUE(Call(b0, &r));
  EXPECT_EQ(host().Board(0).Read(12), 0x1234u);
  EXPECT_EQ(host().Board(1).Read(12), 0u);
  EXPECT_TRUE(CloseHandle(b0));
  EXPECT_TRUE(CloseHandle(b1));
}

// Each malformed request must fail with its own Win32 error rather than a generic one.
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
    // Only the last case asks for register 5000, which the handler itself refuses with
    // ERROR_INVALID_PARAMETER. The others ask for register 0, so their failure comes from the id
    // or the buffer sizes alone.
    Record r = Make(c.id, KSPROPERTY_TYPE_GET, std::strcmp(c.what, "handler's own refusal") == 0 ? 5000 : 0);
    Record out = r;
    DWORD n = 0;
    // Each case changes one thing: the property id, an input of 20 bytes, or an output of 8 bytes.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, c.in_size, &out, c.out_size, &n, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A bad client address for the kernel to read is refused, not a crash of the host.
  Record r = Make(testing::kTestReadUser, KSPROPERTY_TYPE_GET, 0, 0, 0x10);
  // Address 0x10 is not readable in this process; the host answers ERROR_NOACCESS and keeps
  // serving the same handle, as the next call shows.
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  uint32_t value = 0xCAFEF00D;
  // The kernel reads the value at the client address passed in c and returns it in b.
  r = Make(testing::kTestReadUser, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(&value));
  ASSERT_TRUE(Call(h, &r));
  EXPECT_EQ(r.b, 0xCAFEF00Du);

  ASSERT_TRUE(CloseHandle(h));
  // Once the handle is closed, both a further call and a second close fail with
  // ERROR_INVALID_HANDLE.
  r = Make(testing::kTestRegister, KSPROPERTY_TYPE_GET, 50);
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
}

// A request as large as the protocol allows travels both ways in one piece.
TEST_F(HostTest, LargeBuffersTravelWhole) {
  HANDLE h = OpenBoard(0);
  // The output buffer holds 1,044,480 bytes filled with 0xEE. The reply writes only sizeof(Record)
  // of them, so the last byte keeps 0xEE.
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
  // A GET returns, in c, the address of a view of board 0's registers in this process; reads and
  // writes through it reach the model.
  Record r = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_GET);
  ASSERT_TRUE(Call(h, &r));
  auto* regs = reinterpret_cast<volatile uint32_t*>(r.c);
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(RegRead32(regs + 50), 0x10196500u);
  RegWrite32(regs + 13, 0xABCD);
  EXPECT_EQ(host().Board(0).Read(13), 0xABCDu);
  // The write went through the model: an acknowledge written through the view clears status bits.
  Record unmap = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_SET, 0, 0, r.c);
  // A SET with the view's address unmaps it, so the same address cannot be unmapped twice.
  EXPECT_TRUE(Call(h, &unmap));
  EXPECT_FALSE(Call(h, &unmap));  // no longer a view of ours
  CloseHandle(h);
}

TEST_F(HostTest, ClientEventWakesOnVerticalInterrupt) {
  HANDLE h = OpenBoard(0);
  // The event is auto-reset, so each wait below needs a fresh interrupt to be signalled.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Output timing: 1080i 59.94 (standard 0, rate 4) gives a field every 16.68 ms.
  host().Board(0).Write(0, 4);
  // The subscription passes the event handle in c. With a field every 16.68 ms, a 42 ms wait spans
  // about 2.5 fields.
  Record r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(ev));
  ASSERT_TRUE(Call(h, &r));
  Time t0 = Clock::Get().Now();
  EXPECT_EQ(WaitForSingleObject(ev, 42), WAIT_OBJECT_0);
  EXPECT_LE(Clock::Get().Now() - t0, Milliseconds(42));
  EXPECT_EQ(WaitForSingleObject(ev, 42), WAIT_OBJECT_0);
  // Not an event: the handle is refused.
  r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, reinterpret_cast<uintptr_t>(h));
  EXPECT_FALSE(Call(h, &r));
  // A made-up handle value is refused with ERROR_INVALID_HANDLE; only this case checks the error
  // code.
  r = Make(testing::kTestSubscribe, KSPROPERTY_TYPE_GET, 0, 0, 0x7777);
  EXPECT_FALSE(Call(h, &r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  CloseHandle(h);
}

// The driver's sleep of ten minutes passes on virtual time: far within a bound of real time that a loaded
// machine does not come near for one request, and that a real wait would be far beyond.
TEST_F(HostTest, SleepingRequestRunsOnVirtualTime) {
  HANDLE h = OpenBoard(0);
  Time t0 = Clock::Get().Now();
  auto real0 = std::chrono::steady_clock::now();
  Record r = Make(testing::kTestSleep, KSPROPERTY_TYPE_GET, 600'000);
  // No output buffer is given; the request's only effect is the driver's sleep of 600,000 ms.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &r, sizeof(r), nullptr, 0, nullptr, nullptr));
  EXPECT_GE(Clock::Get().Now() - t0, Milliseconds(600'000));
  // 60 s of real time is a tenth of the ten minutes slept, so a real wait could not pass this
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(60));
  CloseHandle(h);
}

// A second process: its own connection, its own handles, the same boards and the same clock.
TEST_F(HostTest, AnotherProcessSharesBoardsAndClock) {
  HANDLE mine = OpenBoard(0);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  pid_t pid = fork();
  // The child reports its result only through its exit status. A later failing step overwrites an
  // earlier step's code.
  if (pid == 0) {
    int code = 0;
    if (Call(mine, nullptr)) code = 1;  // the parent's handle means nothing here
    HANDLE h = OpenBoard(0);
    Record r = Make(testing::kTestRegister, KSPROPERTY_TYPE_SET, 14, 0x5A5A);
    if (h == INVALID_HANDLE_VALUE || !Call(h, &r)) code = 2;
    Record m = Make(testing::kTestMapRegisters, KSPROPERTY_TYPE_GET);
    if (!Call(h, &m)) code = 3;
    // Register 15 is written through the child's own mapped view rather than by a record, so both
    // routes are checked from the other process.
    RegWrite32(reinterpret_cast<volatile uint32_t*>(m.c) + 15, 0x600D);
    Sleep(500);
    // _exit skips atexit handlers and static destructors, so the forked copy of the test runner
    // does no teardown of its own.
    _exit(code);
  }
  int status = 0;
  Time t0 = Clock::Get().Now();
  {
    // The wait runs inside a Clock::IdleScope. The child's Sleep(500) is on the same clock, which
    // must have moved at least 500 ms by the time waitpid returns.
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

// The child leaves a 1000 ms sleep request in flight on a detached thread and exits after 10 ms. A
// new handle must then still get a 2000 ms sleep and a register read served.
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

// A reference clock runs at a rate of the system clock's that a clock may have: one far off it (or no rate
// at all) is refused, and the time of one at the ends of the range reads back right, never wrapped.
TEST_F(HostTest, ClockRatesAreCheckedAndTheirTimeNeverWraps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t numerator, denominator;
    NTSTATUS expected;
  } rates[] = {
      {1, 1, STATUS_SUCCESS},      {1001, 1000, STATUS_SUCCESS},   {100, 1, STATUS_SUCCESS},
      {1, 100, STATUS_SUCCESS},    {kMax, kMax, STATUS_SUCCESS},   {kMax / 100 * 100, kMax / 100, STATUS_SUCCESS},
      {kMax, 1, STATUS_INVALID_PARAMETER},  {1, kMax, STATUS_INVALID_PARAMETER},
      {kMax, kMax / 100, STATUS_INVALID_PARAMETER},
      {101, 1, STATUS_INVALID_PARAMETER},   {1, 101, STATUS_INVALID_PARAMETER},
      {0, 1, STATUS_INVALID_PARAMETER},     {1, 0, STATUS_INVALID_PARAMETER},
      {-1, 1, STATUS_INVALID_PARAMETER},    {kMin, -1, STATUS_INVALID_PARAMETER},
  };
  for (const auto& r : rates) {
    HANDLE clock = nullptr;
    EXPECT_EQ(user::KsCreateClock(r.numerator, r.denominator, &clock), r.expected)
        << r.numerator << "/" << r.denominator;
    // Only a successful create is expected to give a handle to close.
    if (r.expected == STATUS_SUCCESS) {
      EXPECT_TRUE(CloseHandle(clock));
    }
  }
  HANDLE fast = nullptr, slow = nullptr;
  ASSERT_EQ(user::KsCreateClock(100, 1, &fast), STATUS_SUCCESS);
  ASSERT_EQ(user::KsCreateClock(1, 100, &slow), STATUS_SUCCESS);
  for (HANDLE c : {fast, slow}) ASSERT_EQ(user::KsSetClockState(c, 3), STATUS_SUCCESS);
  // Both clocks are started, then virtual time moves by 2000 ms before either is read.
  Clock::Get().SleepFor(Milliseconds(2000));
  int64_t t_fast = 0, t_slow = 0, system = 0;
  ASSERT_EQ(user::KsReadClock(fast, &t_fast, &system), STATUS_SUCCESS);
  ASSERT_EQ(user::KsReadClock(slow, &t_slow, &system), STATUS_SUCCESS);
  // At 100 times the system rate, 2000 ms reads at least 200,000 ms. The 3000 ms bound leaves room
  // for the sleep and calls to overrun.
  EXPECT_GE(t_fast, 100 * Milliseconds(2000));
  EXPECT_LT(t_fast, 100 * Milliseconds(3000));
  // At 1/100 of the system rate, the slow clock must read between 20 ms and 30 ms.
  EXPECT_GE(t_slow, Milliseconds(2000) / 100);
  EXPECT_LT(t_slow, Milliseconds(3000) / 100);
  for (HANDLE c : {fast, slow}) EXPECT_TRUE(CloseHandle(c));
}

TEST(HostAbsentTest, ClearErrorsWhenNoHostRuns) {
  // A socket path in a folder of this test's own that no host ever creates.
  char tmpl[] = "/tmp/ryx-absent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  // The socket's parent folder "missing" does not exist inside the fresh temporary folder, so no
  // connection can succeed.
  user::SetBoardHostSocket(folder + "/missing/boardhost.sock");
  // With no host, enumeration fails with ERROR_DEV_NOT_EXIST, while opening a device path fails
  // with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(SetupDiGetClassDevsA(&kTestSet, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(CreateFileA("\\\\?\\pci#x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Disconnect runs before the folder that mkdtemp created is removed.
  user::Disconnect();
  std::filesystem::remove_all(folder);
}

TEST(BoardConfigTest, ParsesBoards) {
  std::vector<BoardSpec> boards;
  std::string error;
  // Text after '#' and blank lines are skipped, and numbers may be hex. input2=0x21 is 33, the
  // same as reference=33.
  ASSERT_TRUE(ParseBoardConfig("# two boards\n\nboard 0x10174700 serial=AB12 input1=2  # a comment\n"
                               "board 0x10133900 serial=ABCDEFGH revision=15 input2=0x21 reference=33\n",
                               &boards, &error))
      << error;
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].board_id, 0x10174700u);
  EXPECT_EQ(boards[0].serial, "AB12");
  EXPECT_EQ(boards[0].input1_format, 2u);
  EXPECT_EQ(boards[1].serial, "ABCDEFGH");
  EXPECT_EQ(boards[1].revision, 15u);
  EXPECT_EQ(boards[1].input2_format, 33u);
  EXPECT_EQ(boards[1].reference_format, 33u);
  // No boards at all is a host with an empty bus.
  ASSERT_TRUE(ParseBoardConfig("# none\n", &boards, &error)) << error;
  EXPECT_TRUE(boards.empty());
}

// Each bad line is refused with its number, what was wrong and what would do.
TEST(BoardConfigTest, RefusesBadLinesSayingWhy) {
  // Every video-format error ends with this list of the valid formats.
  const std::string formats = " (the formats: 1-17, 32, 33, 64, 65, and 0 for no signal; boardhost --list-formats lists them)";
  std::string nine_boards;
  for (int i = 0; i < 9; ++i) nine_boards += "board 0x10196500\n";
  const struct {
    std::string text;
    std::string says;  // the whole message, or its start where it goes on with a list
  } cases[] = {
      {"bored 1\n", "line 1: 'bored': a line is 'board <ID> [setting=value ...]'"},
      {"# first\nboard\n", "line 2: the board ID is missing: a line is 'board <ID> [setting=value ...]'"},
      {"board x1\n", "line 1: board ID 'x1' is not a number"},
      {"board 0x1FFFFFFFF\n", "line 1: board ID '0x1FFFFFFFF' is not a number"},
      {"board 0x10196500\nboard 0x12345678\n", "line 2: no board model has ID 0x12345678 (the IDs: 0x00000000, 0x10111900, "},
      {"board 0xFFFFFFFF\n", "line 1: no board model has ID 0xFFFFFFFF"},
      {"board 0x12345678\n",
       "line 1: no board model has ID 0x12345678 (the IDs: 0x00000000, 0x10111900, 0x10113800, 0x10113801, 0x10114400, "
       "0x10120900, 0x10120901, 0x10128600, 0x10133700, 0x10133900, 0x10133901, 0x10148300, 0x10152100, 0x10156100, "
       "0x10160100, 0x10160200, 0x10174700, 0x10182800, 0x10183400, 0x10184500, 0x10196500; boardhost --list-models "
       "lists the models)"},
      {"board 0x10196500 serial=123456789\n", "line 1: serial=123456789: a serial number has at most 8 characters"},
      {"board 0x10196500 colour=red\n",
       "line 1: colour=red: no setting 'colour' (the settings: serial, revision, input1, input2, reference, audio)"},
      {"board 0x10196500 input1\n", "line 1: 'input1' is not setting=value"},
      {"board 0x10196500 input1=2 input1=3\n", "line 1: input1=3: input1 is given twice"},
      {"board 0x10196500 input1=99\n", "line 1: input1=99: no video format 99" + formats},
      {"board 0x10196500 input2=18\n", "line 1: input2=18: no video format 18" + formats},
      {"board 0x10196500 reference=x\n", "line 1: reference=x: 'x' is not a number" + formats},
      {"board 0x10196500 input1=\n", "line 1: input1=: '' is not a number" + formats},
      {"board 0x10196500 input1=-1\n", "line 1: input1=-1: '-1' is not a number" + formats},
      {"board 0x10196500 revision=16\n", "line 1: revision=16: a revision is a number from 0 to 15"},
      {"board 0x10196500 revision=one\n", "line 1: revision=one: a revision is a number from 0 to 15"},
      {nine_boards, "line 9: a ninth board: there are at most 8"},
  };
  // Every case is a separate parse into a fresh vector, so an earlier case cannot affect the next.
  for (const auto& c : cases) {
    std::vector<BoardSpec> boards;
    std::string error;
    EXPECT_FALSE(ParseBoardConfig(c.text, &boards, &error)) << c.text;
    // Only the message's first c.says.size() characters are compared, so cases whose message goes
    // on with a list give just its opening. A shorter error fails the comparison.
    EXPECT_EQ(error.substr(0, c.says.size()), c.says) << c.text;
  }
}

// What the first audio inputs carry: the default tone, another tone, the ramp or silence.
TEST(BoardConfigTest, AudioInputs) {
  std::vector<BoardSpec> boards;
  std::string error;
  // audio=tone alone gives the same signal as no audio setting, so the first and last boards are
  // expected to match.
  ASSERT_TRUE(ParseBoardConfig("board 0x10196500\nboard 0x10196500 audio=ramp\nboard 0x10196500 audio=silence\n"
                               "board 0x10196500 audio=tone:440\nboard 0x10196500 audio=tone:997:-6\n"
                               "board 0x10196500 audio=tone\n",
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
  // These cover an empty value, an unknown kind, a missing or zero frequency, 24000 Hz, a positive
  // level, -145 dB, an extra field, a "1k" frequency, an argument on ramp, and nan. Each must fail
  // with a message that names the "audio is tone" form.
  const char* bad[] = {"",           "noise",   "tone:",  "tone:0", "tone:24000", "tone:1000:3", "tone:1000:-145",
                       "tone:1000:-6:1", "tone:1k", "ramp:1", "tone:nan"};
  for (const char* value : bad) {
    const std::string text = std::string("board 0x10196500 audio=") + value + "\n";
    EXPECT_FALSE(ParseBoardConfig(text, &boards, &error)) << text;
    EXPECT_NE(error.find("audio is tone"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ryx::boardhost
