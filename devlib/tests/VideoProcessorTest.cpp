// The video processor class against the in-process board host and the real driver: the values it leaves
// in registers 9 to 12 of the board model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devlib/COrx2VidProc.h"
#include "devlib/Registers.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace {

// Board ids given to the two simulated boards in order: these are board 0 and board 1 in every
// test here.
constexpr uint32_t kPemu2 = 0x10196500;
constexpr uint32_t kPemuHD22 = 0x10148300;

// Register reads of one register fail, as a lost request would.
class FailingVidProc : public COrx2VidProc {
 public:
  using COrx2VidProc::COrx2VidProc;
  // Refuses reads of fail_reads_of before any request reaches the driver, so a test can make one
  // register unreadable while the others still work. The default matches no register.
  bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                    uint32_t shift = 0xFFFFFFFF) override {
    if (reg == fail_reads_of) return false;
    return COrx2VidProc::ReadRegister(reg, value, mask, shift);
  }
  uint32_t fail_reads_of = 0xFFFFFFFF;
};

class VidProcTest : public ::testing::Test {
 protected:
  // Starts the in-process host with two boards on the real driver entry and keeps a pointer to its
  // host for board access. A failed start aborts the test before any board is touched.
  void SetUp() override {
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(
        DriverEntry, std::vector<ryx::boardhost::BoardSpec>{{.board_id = kPemu2}, {.board_id = kPemuHD22}});
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    // The active frame size is known only once the FPGA reports its design loaded.
    for (size_t i = 0; i < 2; ++i) {
      ryx::sim::Board& b = Board(i);
      b.Write(RegFlashProgramReg, 0x100);
      ::Sleep(2);
      // Feeds the configuration stream built for this board's own id through the flash-program
      // register one byte at a time, after the write of 0x100 and a short wait.
      for (uint8_t byte : ryx::sim::BuildConfigStream(b.BoardId(), 0, 16)) b.Write(RegFlashProgramReg, byte);
      // SetUp stops here unless the config-done bit is set, so each test starts with both boards
      // showing a loaded design.
      ASSERT_TRUE(b.Read(RegFlashProgramReg) & kFlashProgramConfigDone);
    }
  }
  void TearDown() override {
    // Destroying the test host ends the host. host_ pointed into it, so it is cleared and no test
    // can read it afterwards.
    test_host_.reset();
    host_ = nullptr;
  }

  ryx::sim::Board& Board(size_t i) { return host_->Board(i); }

  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

TEST_F(VidProcTest, CrosspointsModesAndMix) {
  // The processor opens board 0 through the driver, and everything it writes is then checked
  // directly in the board model.
  COrx2VidProc vp(0);
  ASSERT_TRUE(vp.IsOpen());
  // The crosspoint register holds four 4-bit sources, as the expected words show: foreground video
  // in bits 0-3, background video in 4-7, foreground key in 8-11 and background key in 12-15. The
  // 0xFFFF above them must survive every setter.
  Board(0).Write(RegVidProcXptControl, 0xFFFF4321);
  ASSERT_TRUE(vp.SetForegroundVideoCrosspoint(5));
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xFFFF4325u);
  ASSERT_TRUE(vp.SetBackgroundVideoCrosspoint(6));
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xFFFF4365u);
  ASSERT_TRUE(vp.SetForegroundKeyCrosspoint(7));
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xFFFF4765u);
  ASSERT_TRUE(vp.SetBackgroundKeyCrosspoint(15));
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xFFFFF765u);
  EXPECT_EQ(vp.GetForegroundVideoCrosspoint(), 5u);
  EXPECT_EQ(vp.GetBackgroundVideoCrosspoint(), 6u);
  // A source past 15 would land in the neighbouring crosspoint: refused.
  EXPECT_FALSE(vp.SetForegroundVideoCrosspoint(16));
  EXPECT_FALSE(vp.SetBackgroundKeyCrosspoint(0x21));
  // Both refused calls left the register as it was.
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xFFFFF765u);

  struct ModeCase {
    bool ch2;  // SetCh2OutputMode, else SetVidProcMode
    uint32_t mode;
    uint32_t from, expect;
  };
  // SetVidProcMode rewrites the low six bits: mode 0 gives 000101, 1 gives 001001, 2 gives 000001
  // and 3 gives 000000. Bits 6 and up are kept (0xC0 stays set, and 0x205 becomes 0x209).
  // SetCh2OutputMode rewrites bits 8 and 9: modes 0 and 3 both give 00, 1 gives 01 and 2 gives 10,
  // so 0x105 becomes 0x205.
  const ModeCase modes[] = {
      {false, 0, 0xFFFFFFFF, 0xFFFFFFC5}, {false, 1, 0xFFFFFFFF, 0xFFFFFFC9}, {false, 2, 0xFFFFFFFF, 0xFFFFFFC1},
      {false, 3, 0xFFFFFFFF, 0xFFFFFFC0}, {false, 1, 0x00000205, 0x00000209}, {true, 0, 0xFFFFFFFF, 0xFFFFFCFF},
      {true, 1, 0xFFFFFFFF, 0xFFFFFDFF},  {true, 2, 0xFFFFFFFF, 0xFFFFFEFF},  {true, 3, 0xFFFFFFFF, 0xFFFFFCFF},
      {true, 2, 0x00000105, 0x00000205},
  };
  for (const ModeCase& k : modes) {
    SCOPED_TRACE(::testing::Message() << (k.ch2 ? "ch2 " : "mode ") << k.mode << " from " << std::hex << k.from);
    Board(0).Write(RegVidProcControl, k.from);
    ASSERT_TRUE(k.ch2 ? vp.SetCh2OutputMode(k.mode) : vp.SetVidProcMode(k.mode));
    EXPECT_EQ(Board(0).Read(RegVidProcControl), k.expect);
  }

  // The split mode lives in bits 30 and 31. Mode 2 turns 0x12345678 into 0x92345678 and mode 1
  // into 0x52345678, with the lower 30 bits untouched.
  Board(0).Write(RegSplitControl, 0x12345678);
  ASSERT_TRUE(vp.SetSplitMode(2));
  EXPECT_EQ(Board(0).Read(RegSplitControl), 0x92345678u);
  EXPECT_EQ(vp.GetSplitMode(), 2u);
  ASSERT_TRUE(vp.SetSplitMode(1));
  EXPECT_EQ(Board(0).Read(RegSplitControl), 0x52345678u);

  // The coefficient is written as the whole register value.
  ASSERT_TRUE(vp.SetMixCoefficient(0x8000));
  EXPECT_EQ(Board(0).Read(RegMixerCoefficient), 0x8000u);
}

// Reset routes foreground video and key to source 0 and background video and key to source 1. It
// sets processor mode 0 and a coefficient of 0x10000. It keeps the crosspoint register's upper
// half (0xABCD) and the control bits above the mode field.
TEST_F(VidProcTest, ResetWritesTheDefaultRouting) {
  COrx2VidProc vp(0);
  Board(0).Write(RegVidProcXptControl, 0xABCDFFFF);
  Board(0).Write(RegVidProcControl, 0xFFFFFFFF);
  Board(0).Write(RegMixerCoefficient, 0);
  // Cleared so that the log holds only Reset's writes.
  Board(0).ClearWriteLog();
  ASSERT_TRUE(vp.Reset());
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0xABCD1010u);
  EXPECT_EQ(Board(0).Read(RegVidProcControl), 0xFFFFFFC5u);
  EXPECT_EQ(Board(0).Read(RegMixerCoefficient), 0x10000u);
  // Foreground video, foreground key, background video, background key, then mode and coefficient.
  std::vector<uint32_t> order;
  for (const auto& w : Board(0).WriteLog()) {
    // Keeps the writes to the registers from the control register through the coefficient. The
    // expected list shows one crosspoint nibble per write, each built on the previous value, then
    // the mode word and the coefficient.
    if (w.reg >= RegVidProcControl && w.reg <= RegMixerCoefficient) order.push_back(w.value);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0xABCDFFF0, 0xABCDF0F0, 0xABCDF010, 0xABCD1010, 0xFFFFFFC5, 0x10000}));
}

// The mode stays in bits 30-31. A 13-bit reciprocal sits in bits 16-28 (0x1FFF, that is 8191, when
// there is no width or softness), and the position sits in the low bits. The 2K cases run on board
// 1.
TEST_F(VidProcTest, SplitControlEncodings) {
  struct Case {
    size_t board;
    VideoFormat format;
    uint32_t mode;
    bool slit;  // SetSlitStartAndWidth, else SetWipePositionAndSoftness
    uint32_t a, b;
    uint32_t expect;
  };
  const Case cases[] = {
      // 1920 samples wide, 1081 lines high (offsets 8 and 7).
      {0, kFormat1080i5994, 0, false, 0x8000, 0, 0x1FFF0F20},
      {0, kFormat1080i5994, 0, false, 0x8000, 0x10000, 0x00110B64},  // edge 479
      {0, kFormat1080i5994, 0, false, 0x4000, 0x8000, 0x002205C0},   // edge 240
      {0, kFormat1080i5994, 0, false, 0x10000, 0x8000, 0x1FFF1E20},  // at the far edge: no room for softness
      {0, kFormat1080i5994, 1, false, 0x8000, 0, 0x5FFF0890},
      {0, kFormat1080i5994, 2, true, 21845, 0x8000, 0x80080A20},
      {0, kFormat1080i5994, 2, true, 0x8000, 0, 0x9FFF0F20},  // width 0: reciprocal 8191
      {0, kFormat1080p2997, 3, true, 0x8000, 0x8000, 0xC00F0890},
      // 720p: 1280 wide, 721 lines.
      {0, kFormat720p5994, 1, false, 0, 0x10000, 0x5FFF001C},
      {0, kFormat720p5994, 2, true, 0x8000, 0x10000, 0x80060A20},
      // 525: two samples per pixel, 244 field lines; 625: 289 field lines.
      {0, kFormat525_5994, 0, false, 0x4000, 0, 0x1FFF05C0},
      {0, kFormat525_5994, 1, false, 0x8000, 0, 0x5FFF0208},
      {0, kFormat625_5000, 3, true, 0x10000, 0x10000, 0xC01C04A4},
      // Above the range: taken as the whole picture, never spilling into the split mode.
      {0, kFormat1080i5994, 0, false, 0x20000, 0x8000, 0x1FFF1E20},
      {0, kFormat1080i5994, 0, false, 0x8000, 0xFFFFFFFF, 0x00110B64},
      {0, kFormat1080i5994, 2, true, 0x30000, 0x20000, 0x80041E20},
      {0, kFormat1080i5994, 1, false, 0xFFFFFFFF, 0xFFFFFFFF, 0x5FFF1100},
      // 2K (2048 x 1588): no extent, position 0 and reciprocal 8191 in every mode.
      {1, kFormat1556psf2K1500, 0, false, 0x8000, 0x8000, 0x1FFF0000},
      {1, kFormat1556psf2K1500, 1, false, 0x10000, 0x10000, 0x5FFF0000},
      {1, kFormat1556psf2K1500, 2, true, 0x8000, 0x10000, 0x9FFF0000},
      {1, kFormat1556psf2K1500, 3, true, 0x10000, 0x8000, 0xDFFF0000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << k.format << " mode " << k.mode << std::hex << " a " << k.a
                                      << " b " << k.b);
    // A fresh processor per case, on that case's board, so no setting held in the processor
    // carries over between cases.
    COrx2VidProc vp(static_cast<uint16_t>(k.board));
    // The format comes first, because the width and line counts behind the position and reciprocal
    // depend on it.
    ASSERT_TRUE(vp.SetVideoFormat(k.format));
    // Every field below the mode is replaced.
    Board(k.board).Write(RegSplitControl, (k.mode << 30) | 0x3FFFFFFF);
    ASSERT_TRUE(k.slit ? vp.SetSlitStartAndWidth(k.a, k.b) : vp.SetWipePositionAndSoftness(k.a, k.b));
    EXPECT_EQ(Board(k.board).Read(RegSplitControl), k.expect);
  }
}

// The wipe setter is refused in modes 2 and 3, and the slit setter in modes 0 and 1. A refused
// call returns false and sends no write at all to the split register, not even its old value.
TEST_F(VidProcTest, SplitSettersWriteOnlyInTheirOwnModes) {
  COrx2VidProc vp(0);
  ASSERT_TRUE(vp.SetVideoFormat(kFormat1080i5994));
  for (uint32_t mode = 0; mode < 4; ++mode) {
    const uint32_t before = (mode << 30) | 0x01234567;
    Board(0).Write(RegSplitControl, before);
    Board(0).ClearWriteLog();
    const bool wrote =
        mode >= 2 ? vp.SetWipePositionAndSoftness(0x8000, 0x8000) : vp.SetSlitStartAndWidth(0x8000, 0x8000);
    EXPECT_FALSE(wrote) << mode;
    EXPECT_EQ(Board(0).Read(RegSplitControl), before);
    for (const auto& w : Board(0).WriteLog()) EXPECT_NE(w.reg, uint32_t{RegSplitControl});
  }
}

// Each setter reads its register before writing it back. When that read fails, the setter returns
// false and writes nothing. Getters whose read fails return 0, even though the registers hold
// other values here (the foreground video source is 4 and the split mode is 1).
TEST_F(VidProcTest, FailedReadsWriteNothing) {
  FailingVidProc vp(0);
  // The format is set before any read is made to fail.
  ASSERT_TRUE(vp.SetVideoFormat(kFormat1080i5994));
  Board(0).Write(RegVidProcXptControl, 0x1234);
  Board(0).Write(RegVidProcControl, 0x205);
  Board(0).Write(RegSplitControl, 0x40000000);
  vp.fail_reads_of = RegVidProcXptControl;
  EXPECT_FALSE(vp.SetForegroundVideoCrosspoint(9));
  EXPECT_EQ(vp.GetForegroundVideoCrosspoint(), 0u);
  vp.fail_reads_of = RegVidProcControl;
  EXPECT_FALSE(vp.SetVidProcMode(1));
  EXPECT_FALSE(vp.SetCh2OutputMode(0));
  vp.fail_reads_of = RegSplitControl;
  EXPECT_FALSE(vp.SetSplitMode(3));
  EXPECT_FALSE(vp.SetWipePositionAndSoftness(0x8000, 0));
  EXPECT_EQ(vp.GetSplitMode(), 0u);
  EXPECT_EQ(Board(0).Read(RegVidProcXptControl), 0x1234u);
  EXPECT_EQ(Board(0).Read(RegVidProcControl), 0x205u);
  EXPECT_EQ(Board(0).Read(RegSplitControl), 0x40000000u);

  // Not open at all: nothing to write to.
  COrx2VidProc closed;
  // A default-built processor has no board, so Reset fails, but the test-pattern list still has
  // its 11 entries.
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_FALSE(closed.Reset());
  EXPECT_EQ(closed.GetTestPatternList().size(), 11u);
}

}  // namespace
