// The FPGA configuration port of register 17, driven as the programmers drive it.
#include "ryx/sim/fpga_stream.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

class FpgaTest : public SimTest {
 protected:
  // The programming handshake: start, wait 20 ms for ready, stream, poll DONE, start up.
  // Returns the last register 17 value seen, or 0x100 when the port never became ready.
  uint32_t Program(const std::vector<uint8_t>& stream, bool start_up = true) {
    board_->Write(17, 0x100);
    Advance(Milliseconds(20));
    if (board_->Read(17) & 0x100) {
      board_->Write(17, 0);
      return 0x100;
    }
    for (uint8_t b : stream) board_->Write(17, b);
    uint32_t v = 0;
    for (int i = 0; i < 3000 && !(v & 0x200); ++i) {
      Advance(Milliseconds(1));
      v = board_->Read(17);
    }
    if (start_up) board_->Write(17, 0x400);
    return v;
  }
};

TEST_F(FpgaTest, ValidStreamGetsDoneAndStartsTheDesign) {
  Make();
  board_->Write(17, 0x100);
  EXPECT_EQ(board_->Read(17) & 0x100, 0x100u);  // not ready at once
  auto stream = BuildConfigStream(0x10196500, 7, 4096);
  EXPECT_EQ(stream.size(), 12u + 4096u);
  EXPECT_EQ(Program(stream), 0x200u);
  FpgaDesign d = board_->LoadedDesign();
  EXPECT_TRUE(d.configured);
  EXPECT_TRUE(d.started);
  EXPECT_EQ(d.board_id, 0x10196500u);
  EXPECT_EQ(d.type, 7u);
  EXPECT_EQ(d.loads, 1u);
  EXPECT_EQ(board_->Read(17), 0x200u);

  // Loading again programs the same data again; a new load clears the running design first.
  board_->Write(17, 0x100);
  EXPECT_FALSE(board_->LoadedDesign().started);
  EXPECT_EQ(Program(stream), 0x200u);
  EXPECT_EQ(board_->LoadedDesign().loads, 2u);
}

TEST_F(FpgaTest, BrokenStreamsNeverGetDone) {
  auto good = BuildConfigStream(0x10120900, 2, 64);
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  } cases[] = {
      {"sync word", [&] { auto s = good; s[5] ^= 1; return s; }()},
      {"payload byte", [&] { auto s = good; s[30] ^= 0x10; return s; }()},
      {"magic", [&] { auto s = good; s[12] = 'Q'; return s; }()},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"length too small", [&] { auto s = good; s[11] = 8; return s; }()},
  };
  for (const Case& c : cases) {
    Make();
    EXPECT_EQ(Program(c.stream, false) & 0x200, 0u) << c.what;
    EXPECT_FALSE(board_->LoadedDesign().configured) << c.what;
  }
}

TEST_F(FpgaTest, ShortStreamAbortedWithZeroLeavesTheRegisterAtZero) {
  // The programmer writes 0 when the file ran short; that byte must not complete the stream.
  Make();
  auto s = BuildConfigStream(0x10120900, 2, 64);
  s.pop_back();
  board_->Write(17, 0x100);
  Advance(Milliseconds(20));
  for (uint8_t b : s) board_->Write(17, b);
  board_->Write(17, 0);
  Advance(Milliseconds(5));
  EXPECT_EQ(board_->Read(17), 0u);
}

TEST_F(FpgaTest, ZeroIsDataDuringALoadAndAbortsOutsideIt) {
  Make();
  auto s = BuildConfigStream(0x10120900, 2, 300);
  ASSERT_NE(std::count(s.begin(), s.end(), 0), 0);  // the stream has zero bytes in it
  EXPECT_EQ(Program(s, false), 0x200u);
  board_->Write(17, 0);  // abort after DONE
  EXPECT_EQ(board_->Read(17), 0u);
  board_->Write(17, 0x400);
  EXPECT_FALSE(board_->LoadedDesign().started);
  EXPECT_NE(board_->LastGuestError().find("start-up"), std::string::npos);
}

TEST_F(FpgaTest, Faults) {
  auto s = BuildConfigStream(0x10120900, 2, 64);
  BoardConfig c;
  c.faults.stuck_ready = true;
  Make(c);
  EXPECT_EQ(Program(s), 0x100u);
  EXPECT_EQ(board_->Read(17), 0u);  // the programmer's 0 aborted the load

  c.faults = {};
  c.faults.no_done = true;
  Make(c);
  EXPECT_EQ(Program(s) & 0x200, 0u);
  EXPECT_FALSE(board_->LoadedDesign().started);

  // Faults switched at run time apply to the next load.
  Faults f;
  board_->SetFaults(f);
  EXPECT_EQ(Program(s), 0x200u);
}

TEST_F(FpgaTest, ConfigurationBytesStayOutOfTheWriteLog) {
  Make();
  board_->ClearWriteLog();
  Program(BuildConfigStream(0x10120900, 2, 1000));
  std::vector<uint32_t> logged;
  for (const WriteLogEntry& e : board_->WriteLog()) {
    if (e.reg == 17) logged.push_back(e.value);
  }
  EXPECT_EQ(logged, (std::vector<uint32_t>{0x100, 0x400}));
}

TEST(FpgaStream, LayoutOfASyntheticStream) {
  auto s = BuildConfigStream(0x10184500, 6, 5);  // raised to the minimum payload
  ASSERT_EQ(s.size(), 8u + 4u + kFpgaMinPayload);
  EXPECT_EQ(0, memcmp(s.data(), kFpgaSyncWord, 8));
  EXPECT_EQ((std::vector<uint8_t>(s.begin() + 8, s.begin() + 24)),
            (std::vector<uint8_t>{0, 0, 0, 16, 'R', 'Y', 'X', 'D', 0x10, 0x18, 0x45, 0x00, 0, 0, 0, 6}));
  const uint32_t check = ConfigPayloadCheck(s.data() + 12, kFpgaMinPayload - 4);
  EXPECT_EQ(s.back(), static_cast<uint8_t>(check));
  EXPECT_NE(s.back(), 0);
}

}  // namespace
}  // namespace ryx::sim::test
