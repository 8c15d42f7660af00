// The card class against the in-process board host and the real driver: what each operation leaves in
// the board model's registers, per board family.
#include "devlib/COrx2Card.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "devlib/VideoFormats.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/mmio.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace {

using ryx::boardhost::BoardSpec;

// One WriteRegister request as ProbeCard received it, before it reached the base class; mask and
// shift hold 0xFFFFFFFF when the caller passed none.
struct WriteCall {
  uint32_t reg, value, mask, shift;
};

// The card with its requests recorded, chosen register reads failing, and the driver's bit-file loader
// stood in for (the switch register's outcome is the test's to choose).
class ProbeCard : public COrx2Card {
 public:
  using COrx2Card::COrx2Card;

  // Records every request, including ones that later fail. A kRegSwitchBitfile write returns the
  // preset switch_result without calling the base class, so no bit-file load reaches the driver.
  bool WriteRegister(uint32_t reg, uint32_t value, uint32_t mask = 0xFFFFFFFF,
                     uint32_t shift = 0xFFFFFFFF) override {
    writes.push_back({reg, value, mask, shift});
    if (reg == kRegSwitchBitfile && switch_result) return *switch_result;
    return COrx2Card::WriteRegister(reg, value, mask, shift);
  }
  // A register listed in fail_reads reports "ReadRegister failed" through DisplayError and returns
  // false without touching value; other reads go to the card.
  bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                    uint32_t shift = 0xFFFFFFFF) override {
    if (fail_reads.count(reg)) {
      DisplayError("ReadRegister failed");
      return false;
    }
    return COrx2Card::ReadRegister(reg, value, mask, shift);
  }
  // Overwrites the device type the card took at open, so one board can be tried as each open type.
  void ForceDeviceType(uint32_t type) { device_type_ = type; }

  // Index of the first recorded write matching reg (and mask, when given); -1 when none.
  int FirstWrite(uint32_t reg, std::optional<uint32_t> mask = std::nullopt) const {
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].reg == reg && (!mask || writes[i].mask == *mask)) return static_cast<int>(i);
    }
    return -1;
  }

  // Appended in call order, so comparing indices compares the order of requests; tests clear it to
  // look at a single call.
  std::vector<WriteCall> writes;
  // When empty, switch writes go through to the card.
  std::optional<bool> switch_result;
  // Checked on each read, so tests can change it between calls.
  std::set<uint32_t> fail_reads;
};

// Register 0 as the card writes a format into it.
uint32_t GlobalControlFor(uint32_t format) {
  const VideoFormatInfo& f = GetVideoFormatInfo(format);
  // Packs the standard at bit 7, the geometry at bit 3, the low three rate bits at bit 0 and the
  // fourth rate bit at bit 22, the same split the register tests check. The reference,
  // test-pattern and scan-mode fields are left at 0.
  return (f.standard << 7) | (f.geometry << 3) | (f.rate & 7) | (((f.rate >> 3) & 1) << 22);
}

// Fixture that owns one TestHost per test. The host runs the driver's entry point over simulated
// boards, and message boxes are captured so that DisplayError texts can be inspected instead of
// being shown.
class CardHostTest : public ::testing::Test {
 protected:
  void StartHost(std::vector<BoardSpec> boards) {
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::move(boards));
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    // host_ points into test_host_ and is valid only until TearDown resets it.
    host_ = &test_host_->host();
    dir_ = test_host_->Folder();
    ryx::user::CaptureMessageBoxes(true);
  }
  void StartHost(std::vector<uint32_t> ids) {
    std::vector<BoardSpec> boards;
    // Only board_id is set; the other BoardSpec fields keep their defaults.
    for (uint32_t id : ids) boards.push_back(BoardSpec{.board_id = id});
    StartHost(std::move(boards));
  }
  // Capture is turned off before the host is destroyed, and host_ is cleared along with the host
  // it pointed into.
  void TearDown() override {
    ryx::user::CaptureMessageBoxes(false);
    test_host_.reset();
    host_ = nullptr;
  }

  ryx::sim::Board& Board(size_t i) { return host_->Board(i); }

  // Loads a design through the configuration port so that register 17 reports DONE.
  void ConfigureFpga(size_t i) {
    ryx::sim::Board& b = Board(i);
    // Writing 0x100 to the programming port starts configuration; the stream is sent only after
    // the sleep below.
    b.Write(RegFlashProgramReg, 0x100);
    ::Sleep(2);  // the port is ready after a millisecond
    // The configuration stream built for this board's ID is fed to the port one byte per write,
    // and DONE is checked once all bytes are in.
    for (uint8_t byte : ryx::sim::BuildConfigStream(b.BoardId(), 0, 16)) b.Write(RegFlashProgramReg, byte);
    ASSERT_TRUE(b.Read(RegFlashProgramReg) & kFlashProgramConfigDone);
  }

  // The logged writes to the given registers, oldest first (the driver's interrupt service writes others).
  std::vector<uint32_t> LoggedWrites(size_t i, std::initializer_list<uint32_t> regs) {
    std::vector<uint32_t> out;
    for (const auto& e : Board(i).WriteLog()) {
      // Keeps each matching entry's register number rather than its value, so callers compare the
      // order in which registers were written.
      if (std::find(regs.begin(), regs.end(), e.reg) != regs.end()) out.push_back(e.reg);
    }
    return out;
  }

  // The texts DisplayError showed since the last call.
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (auto& m : ryx::user::TakeMessageBoxes()) texts.push_back(m.text);
    return texts;
  }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

// ---- Open and what the card learns from the board ID

struct LayoutCase {
  // A board ID and the layout an open card should report for it.
  uint32_t id;
  // Decides whether the access frame is mapped at the window start or at frame × frame size.
  bool separate;
  uint32_t frame_size;
  uint32_t frame_count;
};

class CardLayoutTest : public CardHostTest, public ::testing::WithParamInterface<LayoutCase> {};

// Opens a card on a single board and checks the ID, readiness and frame geometry. It then checks
// where each channel's access frame appears in host memory. With separate windows, channel 1
// appears at base and channel 2 at base plus Channel2Offset; otherwise both appear at base plus
// frame × frame size in one window.
TEST_P(CardLayoutTest, OpensAndPlacesEachChannelsAccessFrame) {
  const LayoutCase c = GetParam();
  StartHost(std::vector<uint32_t>{c.id});
  ASSERT_EQ(host_->StartStatus(0), 0) << "driver start";
  ProbeCard card(0, true, 0xF);
  ASSERT_TRUE(card.IsOpen());
  EXPECT_EQ(card.GetBoardNumber(), 0);
  EXPECT_EQ(card.GetDeviceType(), kDeviceTypeInterface4);
  EXPECT_EQ(card.GetBoardID(), c.id);
  // The first family has no programmable design; the others are ready once a design is loaded.
  Board(0).Write(RegFlashProgramReg, 0);
  // Clearing the programming port removes DONE, so only ID 0 still reports ready.
  EXPECT_EQ(card.IsFPGAReady(), c.id == 0);
  ConfigureFpga(0);
  EXPECT_TRUE(card.IsFPGAReady());
  EXPECT_EQ(card.FrameSize(), c.frame_size);
  EXPECT_EQ(card.FrameCount(), c.frame_count);

  // Frames 3 and 5 lie below every case's frame count, the smallest of which is 8.
  ASSERT_TRUE(card.SetPCIAccessFrame(1, 3));
  ASSERT_TRUE(card.SetPCIAccessFrame(2, 5));
  uint8_t* ch1 = nullptr;
  uint8_t* ch2 = nullptr;
  ASSERT_TRUE(card.GetPCIAccessFrameAddress(1, &ch1));
  ASSERT_TRUE(card.GetPCIAccessFrameAddress(2, &ch2));
  uint8_t* base = card.FrameBufferBase();
  ASSERT_NE(base, nullptr);
  if (c.separate) {
    EXPECT_EQ(ch1, base);
    EXPECT_EQ(ch2, base + card.Channel2Offset());
  } else {
    // For example, on 0x10133900 frame 3 of 8 MB starts 24 MB past base.
    EXPECT_EQ(ch1, base + 3ull * c.frame_size);
    EXPECT_EQ(ch2, base + 5ull * c.frame_size);
  }
  // What the host writes at the address lands in the selected frame of the board.
  const char one[] = "channel one, frame 3";
  const char two[] = "channel two, frame 5";
  std::memcpy(ch1, one, sizeof one);
  std::memcpy(ch2, two, sizeof two);
  card.UnmapFrameBuffers();
  char seen[sizeof one] = {};
  // In both layouts the text lands at frame × frame size in board memory; with separate windows it
  // is the window, not the host address, that moves to the selected frame.
  ASSERT_TRUE(Board(0).ReadFrameMemory(3ull * c.frame_size, seen, sizeof seen));
  EXPECT_STREQ(seen, one);
  ASSERT_TRUE(Board(0).ReadFrameMemory(5ull * c.frame_size, seen, sizeof seen));
  EXPECT_STREQ(seen, two);

  // A frame number at or past the frame count is taken as frame 0.
  ASSERT_TRUE(card.SetPCIAccessFrame(1, c.frame_count));
  ASSERT_TRUE(card.GetPCIAccessFrameAddress(1, &ch1));
  EXPECT_EQ(ch1, card.FrameBufferBase());
  // None of the calls above may raise a message.
  EXPECT_TRUE(Messages().empty());
}

// Covers separate and single-window boards, frame sizes of 8 MB and 2 MB, and counts of 8, 16 and
// 32. The lambda names each instance Id plus eight hex digits, e.g. Id10196500.
INSTANTIATE_TEST_SUITE_P(Boards, CardLayoutTest,
                         ::testing::Values(LayoutCase{0x00000000, true, 8u << 20, 8},
                                           LayoutCase{0x10113800, true, 8u << 20, 32},
                                           LayoutCase{0x10160100, true, 8u << 20, 32},
                                           LayoutCase{0x10133900, false, 8u << 20, 32},
                                           LayoutCase{0x10183400, false, 2u << 20, 32},
                                           LayoutCase{0x10196500, false, 8u << 20, 16}),
                         [](const auto& info) {
                           // 16 bytes hold "Id", eight digits and the terminator.
                           char name[16];
                           std::snprintf(name, sizeof name, "Id%08X", info.param.id);
                           return std::string(name);
                         });

// Board 1 does not exist here. Constructing a card for it leaves the card closed without failing,
// and OpenBoardDefault(0) then opens the present board. A default-constructed card is closed as
// well, and its open of board 3 fails.
TEST_F(CardHostTest, AMissingBoardLeavesTheCardClosedUntilOpenedLater) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(1, true, 0xF);
  EXPECT_FALSE(card.IsOpen());
  EXPECT_TRUE(card.OpenBoardDefault(0));
  EXPECT_TRUE(card.IsOpen());
  EXPECT_EQ(card.GetBoardID(), 0x10196500u);
  COrx2Card later;
  EXPECT_FALSE(later.IsOpen());
  EXPECT_FALSE(later.OpenBoardDefault(3));
  EXPECT_TRUE(Messages().empty());  // a failed open is not reported
}

// GetRegisterAddress returns a pointer into the mapped register file: a read through it sees the
// board ID, and a write through it reaches the board model. kBoardRegisterCount is the first index
// it refuses.
TEST_F(CardHostTest, TheRegisterAddressReachesTheMappedRegisterFile) {
  StartHost(std::vector<uint32_t>{0x10133900});
  COrx2Card card(0);
  volatile uint32_t* reg = nullptr;
  ASSERT_TRUE(card.GetRegisterAddress(RegBoardID, &reg));
  EXPECT_EQ(ryx::RegRead32(reg), 0x10133900u);
  ASSERT_TRUE(card.GetRegisterAddress(RegFlatMattleValue, &reg));
  ryx::RegWrite32(reg, 0x1234);
  EXPECT_EQ(Board(0).Read(RegFlatMattleValue), 0x1234u);
  // Past the mapped register file there is no address to give.
  EXPECT_FALSE(card.GetRegisterAddress(kBoardRegisterCount, &reg));
}

// ---- CountBoards

class CountBoardsTest : public CardHostTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CountBoardsTest, CountsThePresentBoards) {
  // GetParam() default BoardSpecs, so the host has exactly that many boards.
  StartHost(std::vector<BoardSpec>(GetParam()));
  EXPECT_EQ(CountBoards(), GetParam());
  // Nothing is left open: a board can be opened and counted again.
  EXPECT_EQ(CountBoards(), GetParam());
}

// Includes a host with no boards and one with eight.
INSTANTIATE_TEST_SUITE_P(Hosts, CountBoardsTest, ::testing::Values(0, 1, 3, 8));

// ---- Video formats

TEST_F(CardHostTest, EveryFormatRoundTripsThroughTheGlobalControlRegister) {
  StartHost(std::vector<uint32_t>{0x10196500});
  ProbeCard card(0, true, 0xF);
  ASSERT_TRUE(card.IsOpen());
  // The reference source and test-pattern bits share register 0 and must survive.
  ASSERT_TRUE(card.SetReferenceSource(kReferenceFreeRun));
  // The free-run reference leaves 0xC00 in bits 10-11, and bit 27 gives 0x8000000; both must still
  // be present after each SetVideoFormat below.
  ASSERT_TRUE(card.WriteGlobalControlBit27(1));
  for (uint32_t f = 0; f < kFormatCount; ++f) {
    // Unassigned codes are skipped here; the refusal test covers them.
    if (!IsAssignedVideoFormat(f)) continue;
    SCOPED_TRACE(f);
    const VideoFormatInfo& info = GetVideoFormatInfo(f);
    ASSERT_TRUE(card.SetVideoFormat(static_cast<VideoFormat>(f)));
    VideoFormat back = kFormatUnknown;
    ASSERT_TRUE(card.GetVideoFormat(&back));
    EXPECT_EQ(back, f);
    // The scan-mode field (bits 20-21) is the driver's, set when the board starts.
    EXPECT_EQ(Board(0).Read(RegGlobalControl) & ~0x300000u, GlobalControlFor(f) | 0xC00 | 0x8000000);
    // On this board the output timing register takes the format's own outputTiming value.
    EXPECT_EQ(Board(0).Read(RegOutputTimingControl), info.outputTiming);
    VideoStandard standard;
    ASSERT_TRUE(card.GetVideoStandard(&standard));
    bool sd = false;
    ASSERT_TRUE(card.IsSDStandard(&sd));
    // Only the 525 and 625 standards count as SD.
    EXPECT_EQ(sd, standard == kStandard525 || standard == kStandard625);
  }
  // None of these format changes may request a design switch.
  EXPECT_EQ(card.FirstWrite(kRegSwitchBitfile), -1);
  EXPECT_TRUE(Messages().empty());
}

// Invalid codes, including 0 and gaps inside the format range, must fail before any register is
// touched. Nothing is recorded, neither register is logged, and the 1080i value stays in register
// 0.
TEST_F(CardHostTest, AValueThatIsNoFormatIsRefusedWithNothingWritten) {
  StartHost(std::vector<uint32_t>{0x10196500});
  ProbeCard card(0);
  ASSERT_TRUE(card.SetVideoFormat(kFormat1080i5994));
  const uint32_t before = Board(0).Read(RegGlobalControl);
  for (uint32_t f : {0u, 18u, 31u, 34u, 63u, 66u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(f);
    card.writes.clear();
    // Both logs are cleared for each case, so every check covers a single call.
    Board(0).ClearWriteLog();
    EXPECT_FALSE(card.SetVideoFormat(static_cast<VideoFormat>(f)));
    EXPECT_TRUE(card.writes.empty());
    EXPECT_TRUE(LoggedWrites(0, {RegGlobalControl, RegOutputTimingControl}).empty());
    EXPECT_EQ(Board(0).Read(RegGlobalControl), before);
  }
}

// GetVideoFormat decodes the standard from bits 7-9 and the rate from register 0. A pair with no
// format fails, leaves the output as it was, and shows one message naming the standard; standards
// 6 and 7 get the generic message.
TEST_F(CardHostTest, AnUnmappedTimingIsReportedWithItsMessage) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0, true, 0xF);
  struct Case {
    uint32_t standard, rate;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, "Unsupported standard 1080 frame rate requested."},
      {1, 3, "Unsupported 720 frame rate requested."},
      {2, 5, "Unsupported 525 frame rate requested."},
      {4, 1, "Unsupported 1080p frame rate requested."},
      {5, 1, "Unsupported 2K frame rate requested."},
      {6, 1, "Unsupported video standard requested."},
      {7, 4, "Unsupported video standard requested."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Board(0).Write(RegGlobalControl, (c.standard << 7) | c.rate);
    VideoFormat f = kFormat1080i5000;
    EXPECT_FALSE(card.GetVideoFormat(&f));
    // On failure the output keeps its previous value.
    EXPECT_EQ(f, kFormat1080i5000);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
  }
  // 625 lines take any rate.
  Board(0).Write(RegGlobalControl, (3u << 7) | 1);
  VideoFormat f = kFormatUnknown;
  EXPECT_TRUE(card.GetVideoFormat(&f));
  // Rate 1 with standard 3 still maps to kFormat625_5000.
  EXPECT_EQ(f, kFormat625_5000);
}

struct TimingCase {
  uint32_t board;
  uint32_t device_type;
  // Whether the format's own output timing should land in the register.
  bool own_timing;
};

// On 0x10196500 the format's own timing lands for Interface4 and Interface2 opens, and 0x08001000
// lands for Interface8 and Legacy. On 0x10182800 and 0x10184500 the format's timing lands for the
// types tried.
TEST_F(CardHostTest, OutputTimingIsTheFormatsOnlyForInterfaceOpensAndTheSecondGenerationBoards) {
  StartHost(std::vector<uint32_t>{0x10196500, 0x10182800, 0x10184500});
  const TimingCase cases[] = {
      {0, kDeviceTypeInterface4, true}, {0, kDeviceTypeInterface2, true}, {0, kDeviceTypeInterface8, false},
      {0, kDeviceTypeLegacy, false},    {1, kDeviceTypeInterface8, true}, {2, kDeviceTypeLegacy, true},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << c.board << " type " << c.device_type);
    ProbeCard card(static_cast<uint16_t>(c.board));
    ASSERT_TRUE(card.IsOpen());
    // The type is forced after open, so the same board is tried as each open type.
    card.ForceDeviceType(c.device_type);
    // 1080i on both sides: no design switch on the second-generation boards.
    Board(c.board).Write(RegGlobalControl, GlobalControlFor(kFormat1080i5994));
    ASSERT_TRUE(card.SetVideoFormat(kFormat1080i6000));
    EXPECT_EQ(Board(c.board).Read(RegOutputTimingControl), c.own_timing ? 0x04630770u : 0x08001000u);
  }
}

// ---- Bit-file choice

struct BitfileCase {
  size_t board;       // index in the host: 0x10182800, 0x10184500, 0x10196500
  uint32_t current;   // format the board runs
  uint32_t target;
  uint32_t loaded;    // BitfileType in the driver's record
  uint32_t freeze;    // virtual register 10100
  // What GetBitfileForFormat must return; kBitfileNone means the loaded design stays.
  uint32_t expected;
};

// GetBitfileForFormat chooses from the board's current format in register 0, the target format,
// the driver's record of the loaded design and the freeze register. A move between SD and HD picks
// the matching design of that board's pair. Same-side moves, an unknown or 2K target, a design
// already loaded and board 0x10196500 give kBitfileNone. 0xBFFFFFFF, which has every bit but 30
// set, does not freeze.
TEST_F(CardHostTest, TheBitFileFollowsTheChangeBetweenSDAndHD) {
  StartHost(std::vector<uint32_t>{0x10182800, 0x10184500, 0x10196500});
  const uint32_t ids[] = {0x10182800, 0x10184500, 0x10196500};
  const BitfileCase cases[] = {
      {0, kFormat1080i5994, kFormat525_5994, kBitfilePemuHsHD, 0, kBitfilePemuHsSD},
      {0, kFormat720p5000, kFormat625_5000, kBitfileNone, 0, kBitfilePemuHsSD},
      {0, kFormat1080i5994, kFormat525_5994, kBitfilePemuHsSD, 0, kBitfileNone},  // already loaded
      {0, kFormat525_5994, kFormat1080p2400, kBitfilePemuHsSD, 0, kBitfilePemuHsHD},
      {0, kFormat525_5994, kFormat625_5000, kBitfilePemuHsSD, 0, kBitfileNone},   // SD to SD
      {0, kFormat1080i5994, kFormat720p5994, kBitfileNone, 0, kBitfileNone},      // HD to HD
      {0, kFormat1080i5994, kFormatUnknown, kBitfilePemuHsHD, 0, kBitfileNone},
      {0, kFormat525_5994, kFormat1556psf2K1500, kBitfileNone, 0, kBitfileNone},  // 2K is neither
      {0, kFormat1080i5994, kFormat525_5994, kBitfilePemuHsHD, 0xBFFFFFFF, kBitfilePemuHsSD},
      {1, kFormat625_5000, kFormat1080i5000, kBitfilePemuLhSD, 0, kBitfilePemuLhHD},
      {1, kFormat720p5994, kFormat525_5994, kBitfilePemuLhHD, 0, kBitfilePemuLhSD},
      {2, kFormat1080i5994, kFormat525_5994, kBitfileNone, 0, kBitfileNone},
  };
  for (const BitfileCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << c.board << " " << c.current << " -> " << c.target);
    ProbeCard card(static_cast<uint16_t>(c.board));
    ASSERT_TRUE(card.IsOpen());
    BitFileInfo info;
    info.bitfile_type = c.loaded;
    // Stores c.loaded in the driver's record, which the choice reads back.
    ASSERT_TRUE(card.DriverSetBitFileInformation(info));
    ASSERT_TRUE(card.WriteRegister(kRegFreezeBitfile, c.freeze));
    // The current format is written straight to the board, bypassing the card.
    Board(c.board).Write(RegGlobalControl, GlobalControlFor(c.current));
    EXPECT_EQ(card.GetBitfileForFormat(ids[c.board], c.target), c.expected);
  }
}

// With freeze set, the choice returns kBitfileNone and prints the notice to stdout. SetVideoFormat
// from HD to SD then sends no switch request, even though a switch would succeed.
TEST_F(CardHostTest, FreezeModeKeepsTheLoadedDesignAndSaysSo) {
  StartHost(std::vector<uint32_t>{0x10182800});
  ProbeCard card(0);
  BitFileInfo info;
  info.bitfile_type = kBitfilePemuHsHD;
  ASSERT_TRUE(card.DriverSetBitFileInformation(info));
  ASSERT_TRUE(card.WriteRegister(kRegFreezeBitfile, 0x40000000));
  Board(0).Write(RegGlobalControl, GlobalControlFor(kFormat1080i5994));
  testing::internal::CaptureStdout();
  EXPECT_EQ(card.GetBitfileForFormat(0x10182800, kFormat525_5994), kBitfileNone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Freeze Bitfile mode is ON\n");
  card.switch_result = true;
  card.writes.clear();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(card.SetVideoFormat(kFormat525_5994));
  // Output from the second call is drained and not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(card.FirstWrite(kRegSwitchBitfile), -1);
}

// For an HD to SD change, the switch request must precede the standard-field write. The final
// register 0 equals the packed 525 format, so the restored values do not leave the old standard in
// place.
TEST_F(CardHostTest, GoingFromHDToSDSwitchesTheDesignBeforeTheNewTiming) {
  StartHost(std::vector<uint32_t>{0x10182800});
  ProbeCard card(0);
  card.switch_result = true;  // the loader's own tests cover the load itself
  BitFileInfo info;
  info.bitfile_type = kBitfilePemuHsHD;
  ASSERT_TRUE(card.DriverSetBitFileInformation(info));
  ASSERT_TRUE(card.WriteRegister(kRegFreezeBitfile, 0));
  Board(0).Write(RegGlobalControl, GlobalControlFor(kFormat1080i5994));
  card.writes.clear();
  Board(0).ClearWriteLog();

  ASSERT_TRUE(card.SetVideoFormat(kFormat525_5994));
  const int switched = card.FirstWrite(kRegSwitchBitfile);
  ASSERT_GE(switched, 0);
  EXPECT_EQ(card.writes[switched].value, kBitfilePemuHsSD);
  const int standard = card.FirstWrite(RegGlobalControl, kRegMaskVideoStandard);
  ASSERT_GT(standard, switched);
  // The switch restores the saved registers (all but the programming port and DMA control) in between.
  const int restored = card.FirstWrite(RegGlobalControl, kRegMaskWhole);
  EXPECT_GT(restored, switched);
  EXPECT_LT(restored, standard);
  EXPECT_EQ(card.FirstWrite(RegFlashProgramReg), -1);
  EXPECT_EQ(card.FirstWrite(RegDMAControl), -1);
  EXPECT_EQ(Board(0).Read(RegGlobalControl), GlobalControlFor(kFormat525_5994));
  EXPECT_EQ(Board(0).Read(RegOutputTimingControl), 0x020D05A0u);
}

// A failed switch makes SetVideoFormat return false, yet register 0 and the output timing still
// take the 625 values, so false does not mean nothing changed.
TEST_F(CardHostTest, SetVideoFormatReportsAFailedStepButStillWritesTheRest) {
  StartHost(std::vector<uint32_t>{0x10182800});
  ProbeCard card(0);
  card.switch_result = false;
  BitFileInfo info;
  info.bitfile_type = kBitfilePemuHsHD;
  ASSERT_TRUE(card.DriverSetBitFileInformation(info));
  ASSERT_TRUE(card.WriteRegister(kRegFreezeBitfile, 0));
  Board(0).Write(RegGlobalControl, GlobalControlFor(kFormat1080i5994));
  EXPECT_FALSE(card.SetVideoFormat(kFormat625_5000));
  EXPECT_EQ(Board(0).Read(RegGlobalControl), GlobalControlFor(kFormat625_5000));
  EXPECT_EQ(Board(0).Read(RegOutputTimingControl), 0x026F05A0u);

  // A failed register write fails the whole call, too.
  card.switch_result.reset();
  card.fail_reads.insert(RegGlobalControl);  // SetVideoStandard cannot read the current standard
  EXPECT_FALSE(card.SetVideoFormat(kFormat625_5000));
}

// With the board on 1080i and no format change, SwitchBitfileForFormat returns false, and a
// channel mode change sends no switch request of its own.
TEST_F(CardHostTest, AChannelModeChangeAsksForNoDesignOfItsOwn) {
  StartHost(std::vector<uint32_t>{0x10182800});
  ProbeCard card(0);
  card.switch_result = true;
  Board(0).Write(RegGlobalControl, GlobalControlFor(kFormat1080i5994));
  EXPECT_FALSE(card.SwitchBitfileForFormat());
  EXPECT_TRUE(card.SetChannelMode(1, kChannelModeCapture));
  EXPECT_EQ(card.FirstWrite(kRegSwitchBitfile), -1);
}

// ---- Standard and frame layout

TEST_F(CardHostTest, The2KStandardResizesTheFramesOnlyOnBoardsThatHaveIt) {
  // Per the board tables, 0x10160100 has the 2K column and 0x10196500 does not.
  StartHost(std::vector<uint32_t>{0x10160100, 0x10196500});
  ProbeCard two_k(0);
  ProbeCard hd(1);
  for (ProbeCard* card : {&two_k, &hd}) ASSERT_TRUE(card->SetVideoStandard(kStandard1080));
  EXPECT_EQ(two_k.FrameSize(), 8u << 20);
  EXPECT_EQ(two_k.FrameCount(), 32u);

  // On the 2K board the cached layout follows the standard: 16 MB × 16 in 2K, and back to 8 MB ×
  // 32 in 1080.
  ASSERT_TRUE(two_k.SetVideoStandard(kStandard2K));
  EXPECT_EQ(two_k.FrameSize(), 16u << 20);
  EXPECT_EQ(two_k.FrameCount(), 16u);
  // The standard field in bits 7-9 holds 5 for 2K.
  EXPECT_EQ((Board(0).Read(RegGlobalControl) >> 7) & 7, 5u);
  ASSERT_TRUE(two_k.SetVideoStandard(kStandard1080));
  EXPECT_EQ(two_k.FrameSize(), 8u << 20);
  EXPECT_EQ(two_k.FrameCount(), 32u);

  // 0x10196500 accepts the 2K standard but keeps its table layout of 8 MB × 16.
  ASSERT_TRUE(hd.SetVideoStandard(kStandard2K));
  EXPECT_EQ(hd.FrameSize(), 8u << 20);
  EXPECT_EQ(hd.FrameCount(), 16u);

  // Without the current standard nothing is written.
  two_k.fail_reads.insert(RegGlobalControl);
  two_k.writes.clear();
  EXPECT_FALSE(two_k.SetVideoStandard(kStandard2K));
  EXPECT_TRUE(two_k.writes.empty());
  // The cached layout stays at the 1080 values.
  EXPECT_EQ(two_k.FrameSize(), 8u << 20);
}

struct ActiveSizeCase {
  uint32_t standard;
  // Whether RegRollControl has its top bit set.
  bool roll_negative;
  bool size_ok;
  uint32_t width, height;
  // Whether GetActiveFrameHeight succeeds; it can fail where the size call succeeds, as in 2K.
  bool height_ok;
};

// Active size and height come from the standard field of register 0, except that a set top bit in
// RegRollControl makes both report 4096 × 4096, even for standards 2 and 6. 2K gives 2048 × 1588
// from the size call but fails the height call; standards 6 and 7 fail both and zero the outputs.
// Each failure adds one unsupported-standard message.
TEST_F(CardHostTest, ActiveFrameSizeAndHeightByStandard) {
  StartHost(std::vector<uint32_t>{0x10196500});
  // A configured design is needed; the last block shows the case without one.
  ConfigureFpga(0);
  COrx2Card card(0, true, 0xF);
  const char* kUnsupported = "Unsupported video standard requested.";
  const ActiveSizeCase cases[] = {
      {0, false, true, 1920, 1080, true}, {4, false, true, 1920, 1080, true}, {1, false, true, 1280, 720, true},
      {2, false, true, 720, 486, true},   {3, false, true, 720, 576, true},   {5, false, true, 2048, 1588, false},
      {6, false, false, 0, 0, false},     {7, false, false, 0, 0, false},     {2, true, true, 4096, 4096, true},
      {6, true, true, 4096, 4096, true},
  };
  for (const ActiveSizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "standard " << c.standard << " roll " << c.roll_negative);
    Board(0).Write(RegGlobalControl, c.standard << 7);
    Board(0).Write(RegRollControl, c.roll_negative ? 0x80000000 : 0x7FFFFFFF);
    // Seeded with 1, so a failing call is seen to write 0.
    uint32_t w = 1, h = 1;
    EXPECT_EQ(card.GetActiveFrameSize(&w, &h), c.size_ok);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    uint32_t lines = 0;
    EXPECT_EQ(card.GetActiveFrameHeight(&lines), c.height_ok);
    if (c.height_ok) {
      EXPECT_EQ(lines, c.height);
    }
    std::vector<std::string> expected;
    if (!c.size_ok) expected.push_back(kUnsupported);
    if (!c.height_ok) expected.push_back(kUnsupported);
    EXPECT_EQ(Messages(), expected);
  }
  // Without a loaded design there is no active frame.
  Board(0).Write(RegGlobalControl, 0);
  // Clearing the port drops DONE, so the size call fails even for standard 0 and still zeroes both
  // outputs.
  Board(0).Write(RegFlashProgramReg, 0);
  uint32_t w = 1, h = 1;
  EXPECT_FALSE(card.GetActiveFrameSize(&w, &h));
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
}

// Detected formats follow the board's signals: first as set in the BoardSpec, then as changed
// live. GetVideoFormatFromFields maps the 2400 rate and standard value 4 to 1080p or 1080psf by
// the progressive flag.
TEST_F(CardHostTest, DetectedFormatsOfTheInputsAndTheReference) {
  std::vector<BoardSpec> boards(1);
  boards[0].input1_format = kFormat1080p2400;
  boards[0].input2_format = kFormat625_5000;
  boards[0].reference_format = kFormat525_5994;
  StartHost(std::move(boards));
  COrx2Card card(0);
  EXPECT_EQ(card.GetInput1VideoFormat(), kFormat1080p2400);
  EXPECT_EQ(card.GetInput2VideoFormat(), kFormat625_5000);
  EXPECT_EQ(card.GetReferenceVideoFormat(), kFormat525_5994);
  Board(0).SetInputSignal(1, kFormat1556psf2K1498);
  Board(0).SetInputSignal(2, kFormatUnknown);
  Board(0).SetReferenceSignal(kFormatUnknown);
  EXPECT_EQ(card.GetInput1VideoFormat(), kFormat1556psf2K1498);
  EXPECT_EQ(card.GetInput2VideoFormat(), kFormatUnknown);
  EXPECT_EQ(card.GetReferenceVideoFormat(), kFormatUnknown);
  EXPECT_EQ(card.GetVideoFormatFromFields(kFrameRate2400, 4, true), kFormat1080p2400);
  EXPECT_EQ(card.GetVideoFormatFromFields(kFrameRate2400, 4, false), kFormat1080psf2400);
}

// Calls the format-line helpers through a COrx2Card reference: 720p has 720 lines, 2K gives 0, 525
// compares below 625, and 1080i and 1080p compare equal.
TEST_F(CardHostTest, FormatLinesThroughTheCardsSlots) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  COrx2Card& slots = card;
  EXPECT_EQ(slots.GetFormatLines(kFormat720p5000), 720u);
  EXPECT_EQ(slots.GetFormatLines(kFormat1556psf2K1500), 0u);
  EXPECT_EQ(slots.CompareFormatLines(kFormat525_5994, kFormat625_5000), -1);
  EXPECT_EQ(slots.CompareFormatLines(kFormat1080i5000, kFormat1080p2398), 0);
}

// ---- Reference source

TEST_F(CardHostTest, ReferenceSourceThroughTheInputSelectOfThePemuLS) {
  // On 0x10183400 with input select 1, sources 1 and 2 both store field 1 and read back as 2. With
  // select 0, source 2 stores 2, and sources 3 and 0 are stored as given. 0x10196500 stores 2 for
  // source 2 with select 1.
  StartHost(std::vector<uint32_t>{0x10183400, 0x10196500});
  struct Case {
    size_t board;
    // field is bits 10-11 of register 0 after the set; read_back is what GetReferenceSource
    // reports.
    uint32_t select, source, field, read_back;
  };
  const Case cases[] = {
      {0, 1, 2, 1, 2}, {0, 0, 2, 2, 2}, {0, 1, 1, 1, 2}, {0, 1, 3, 3, 3}, {0, 1, 0, 0, 0}, {1, 1, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << c.board << " select " << c.select << " source " << c.source);
    COrx2Card card(static_cast<uint16_t>(c.board));
    ASSERT_TRUE(card.WriteRegister(kRegInputSelect, c.select));
    ASSERT_TRUE(card.SetReferenceSource(c.source));
    EXPECT_EQ((Board(c.board).Read(RegGlobalControl) >> 10) & 3, c.field);
    // Seeded with 9, so the getter is seen to write.
    uint32_t source = 9;
    ASSERT_TRUE(card.GetReferenceSource(&source));
    EXPECT_EQ(source, c.read_back);
  }
}

// ---- Channels and frames

TEST_F(CardHostTest, ChannelControlFieldsLandInTheirChannelsRegister) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  struct Case {
    Channel channel;
    uint32_t reg;
  };
  // Any channel other than 1 is channel 2.
  for (const Case& c : {Case{1, RegCh1Control}, Case{2, RegCh2Control}, Case{3, RegCh2Control}}) {
    SCOPED_TRACE(c.channel);
    // The other channel's register is zeroed and must stay zero, so no field spills across
    // channels.
    const uint32_t other = c.reg == RegCh1Control ? RegCh2Control : RegCh1Control;
    // 0xA5A00000 fills high bits that none of these setters own; they must survive both rounds.
    Board(0).Write(c.reg, 0xA5A00000);
    Board(0).Write(other, 0);
    ASSERT_TRUE(card.SetChannelMode(c.channel, kChannelModeCapture));
    ASSERT_TRUE(card.SetFrameBufferFormat(c.channel, kFbfHDV));
    ASSERT_TRUE(card.SetDitherFor8BitInputs(c.channel, true));
    ASSERT_TRUE(card.WriteChannelControlBit10(c.channel, 1));
    // The four setters together add 0x1, 11 << 1, 0x400 and 0x10000 beside the seeded bits.
    EXPECT_EQ(Board(0).Read(c.reg), 0xA5A00000u | 0x1 | (11u << 1) | 0x400 | 0x10000);
    uint32_t mode = 9;
    ASSERT_TRUE(card.GetChannelMode(c.channel, &mode));
    EXPECT_EQ(mode, kChannelModeCapture);
    ASSERT_TRUE(card.SetChannelMode(c.channel, kChannelModeDisplay));
    ASSERT_TRUE(card.SetFrameBufferFormat(c.channel, kFbf8BitBGRA));
    ASSERT_TRUE(card.SetDitherFor8BitInputs(c.channel, false));
    ASSERT_TRUE(card.WriteChannelControlBit10(c.channel, 0));
    // The second round leaves only the format value 2 << 1, so display mode is a 0 in bit 0 and
    // the other two fields clear.
    EXPECT_EQ(Board(0).Read(c.reg), 0xA5A00000u | (2u << 1));
    EXPECT_EQ(Board(0).Read(other), 0u);
  }
}

// FlipFrames exchanges a channel's access and output frame numbers, so 4 and 9 become 9 and 4.
TEST_F(CardHostTest, FrameRegistersAndTheFlip) {
  StartHost(std::vector<uint32_t>{0x10196500});
  ProbeCard card(0);
  struct Case {
    Channel channel;
    uint32_t access, output, input;
  };
  for (const Case& c : {Case{1, RegCh1PCIAccessFrame, RegCh1OutputFrame, RegCh1InputFrame},
                        Case{2, RegCh2PCIAccessFrame, RegCh2OutputFrame, RegCh2InputFrame}}) {
    SCOPED_TRACE(c.channel);
    ASSERT_TRUE(card.SetPCIAccessFrame(c.channel, 4));
    ASSERT_TRUE(card.SetOutputFrame(c.channel, 9));
    ASSERT_TRUE(card.SetInputFrame(c.channel, 7));
    EXPECT_EQ(Board(0).Read(c.access), 4u);
    EXPECT_EQ(Board(0).Read(c.output), 9u);
    EXPECT_EQ(Board(0).Read(c.input), 7u);
    uint32_t frame = 0;
    ASSERT_TRUE(card.GetOutputFrame(c.channel, &frame));
    EXPECT_EQ(frame, 9u);

    Board(0).ClearWriteLog();
    ASSERT_TRUE(card.FlipFrames(c.channel));
    EXPECT_EQ(Board(0).Read(c.access), 9u);
    EXPECT_EQ(Board(0).Read(c.output), 4u);
    // The output takes the written frame first.
    EXPECT_EQ(LoggedWrites(0, {c.access, c.output}), (std::vector<uint32_t>{c.output, c.access}));
    ASSERT_TRUE(card.GetPCIAccessFrame(c.channel, &frame));
    EXPECT_EQ(frame, 9u);

    // A flip that cannot read both frames writes neither.
    card.fail_reads.insert(c.output);
    Board(0).ClearWriteLog();
    EXPECT_FALSE(card.FlipFrames(c.channel));
    EXPECT_TRUE(LoggedWrites(0, {c.access, c.output}).empty());
    // Cleared so that the next channel's reads succeed.
    card.fail_reads.clear();
  }
}

// Times SetPCIAccessFrame on ryx::Clock. The no-wait call must return within 42 ms, the waiting
// call must take at least 42 ms, and the frame must still be written.
TEST_F(CardHostTest, AccessFrameWithWaitWaitsOneVerticalOnTheClock) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  const ryx::Time t0 = ryx::Clock::Get().Now();
  ASSERT_TRUE(card.SetPCIAccessFrame(1, 2, false));
  EXPECT_LT(ryx::Clock::Get().Now() - t0, ryx::Milliseconds(42));
  const ryx::Time t1 = ryx::Clock::Get().Now();
  ASSERT_TRUE(card.SetPCIAccessFrame(1, 3, true));  // no subscription: a plain 42 ms sleep
  EXPECT_GE(ryx::Clock::Get().Now() - t1, ryx::Milliseconds(42));
  EXPECT_EQ(Board(0).Read(RegCh1PCIAccessFrame), 3u);
}

// ---- Register accessors

struct FieldCase {
  const char* name;
  // Setter under test, run against the card on board 0.
  std::function<bool(COrx2Card&)> write;
  uint32_t reg;
  // Seeded into reg first; after is that seed with only the setter's field replaced.
  uint32_t before;
  uint32_t after;
};

// For example, SetAnalogOutputType(0x15) on 0xF00E0 gives 0xF00F5: the low five bits go from 0 to
// 0x15, and bits 5-7 and 16-19 stay. The whole-register writers replace the seed 7 outright.
TEST_F(CardHostTest, FieldWritersChangeOnlyTheirField) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  const FieldCase cases[] = {
      {"SetCh1KeyCapture", [](COrx2Card& c) { return c.SetCh1KeyCapture(1); }, RegCh1Control, 0x1000, 0x1020},
      {"WriteGlobalControlBit27", [](COrx2Card& c) { return c.WriteGlobalControlBit27(1); }, RegGlobalControl,
       0x401, 0x8000401},
      {"SetInputSelect", [](COrx2Card& c) { return c.SetInputSelect(1); }, RegCh1Control, 0x3, 0x8003},
      {"SetAnalogOutputType", [](COrx2Card& c) { return c.SetAnalogOutputType(0x15); }, RegRavu2AnalogOutControl,
       0xF00E0, 0xF00F5},
      {"SetAnalogInputType", [](COrx2Card& c) { return c.SetAnalogInputType(0xA); }, RegRavu2AnalogOutControl,
       0x1F, 0xA001F},
      {"SetDownConvertMode", [](COrx2Card& c) { return c.SetDownConvertMode(2); }, RegRavu2ConversionControl,
       0xC1, 0xE1},
      {"WriteVidProcControl", [](COrx2Card& c) { return c.WriteVidProcControl(0x205); }, RegVidProcControl, 7,
       0x205},
      {"WriteVidProcXptControl", [](COrx2Card& c) { return c.WriteVidProcXptControl(0x1100); },
       RegVidProcXptControl, 7, 0x1100},
      {"WriteMixerCoefficient", [](COrx2Card& c) { return c.WriteMixerCoefficient(0x10000); }, RegMixerCoefficient,
       7, 0x10000},
      {"WriteSplitControl", [](COrx2Card& c) { return c.WriteSplitControl(0x1FFF0F20); }, RegSplitControl, 7,
       0x1FFF0F20},
      {"WriteOutputTimingControl", [](COrx2Card& c) { return c.WriteOutputTimingControl(0x02E904EF); },
       RegOutputTimingControl, 7, 0x02E904EF},
      {"WriteCh1PCIAccessFrame", [](COrx2Card& c) { return c.WriteCh1PCIAccessFrame(6); }, RegCh1PCIAccessFrame, 1,
       6},
      {"WriteCh1OutputFrame", [](COrx2Card& c) { return c.WriteCh1OutputFrame(6); }, RegCh1OutputFrame, 1, 6},
      {"WriteCh2PCIAccessFrame", [](COrx2Card& c) { return c.WriteCh2PCIAccessFrame(6); }, RegCh2PCIAccessFrame, 1,
       6},
      {"WriteCh2OutputFrame", [](COrx2Card& c) { return c.WriteCh2OutputFrame(6); }, RegCh2OutputFrame, 1, 6},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Board(0).Write(c.reg, c.before);
    ASSERT_TRUE(c.write(card));
    EXPECT_EQ(Board(0).Read(c.reg), c.after);
  }
  // The force-64 bit of DMA control, beside the model's own bits there.
  const uint32_t version = Board(0).Read(RegDMAControl) & 0xFF00;
  ASSERT_TRUE(card.SetForce64(1));
  // Bit 4 is the force-64 bit; the model's bits under 0xFF00 must not change with it.
  EXPECT_EQ(Board(0).Read(RegDMAControl) & 0xFF10, version | 0x10);
  ASSERT_TRUE(card.SetForce64(0));
  EXPECT_EQ(Board(0).Read(RegDMAControl) & 0xFF10, version);
}

struct ReaderCase {
  const char* name;
  // A pointer to a COrx2Card member reader, called as (card.*read)(&value).
  bool (COrx2Card::*read)(uint32_t*);
  uint32_t reg;
};

// Each reader must return exactly what the board model holds. Writable registers get distinct
// values from 0x3101 upward, while status and input status keep what the model produces. Input 1
// is fed a signal so that input status is nonzero.
TEST_F(CardHostTest, WholeRegisterReadersReturnTheBoardsValue) {
  std::vector<BoardSpec> boards(1);
  boards[0].input1_format = kFormat1080i5994;
  StartHost(std::move(boards));
  COrx2Card card(0);
  const ReaderCase cases[] = {
      {"ReadCh1PCIAccessFrame", &COrx2Card::ReadCh1PCIAccessFrame, RegCh1PCIAccessFrame},
      {"ReadCh1OutputFrame", &COrx2Card::ReadCh1OutputFrame, RegCh1OutputFrame},
      {"ReadCh2PCIAccessFrame", &COrx2Card::ReadCh2PCIAccessFrame, RegCh2PCIAccessFrame},
      {"ReadCh2OutputFrame", &COrx2Card::ReadCh2OutputFrame, RegCh2OutputFrame},
      {"ReadVidProcControl", &COrx2Card::ReadVidProcControl, RegVidProcControl},
      {"ReadVidProcXptControl", &COrx2Card::ReadVidProcXptControl, RegVidProcXptControl},
      {"ReadMixerCoefficient", &COrx2Card::ReadMixerCoefficient, RegMixerCoefficient},
      {"ReadSplitControl", &COrx2Card::ReadSplitControl, RegSplitControl},
      {"ReadRollControl", &COrx2Card::ReadRollControl, RegRollControl},
      {"ReadStatusRegister", &COrx2Card::ReadStatusRegister, RegStatus},
      {"ReadInputStatus", &COrx2Card::ReadInputStatus, RegInputStatus},
  };
  uint32_t value = 0x3100;
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reg != RegStatus && c.reg != RegInputStatus) Board(0).Write(c.reg, ++value);
    uint32_t got = 0;
    ASSERT_TRUE((card.*c.read)(&got));
    EXPECT_EQ(got, Board(0).Read(c.reg));
  }
  EXPECT_NE(Board(0).Read(RegInputStatus), 0u);
  uint32_t slot = 9;
  ASSERT_TRUE(card.Get64BitPCISlot(&slot));
  // The 64-bit slot flag is bit 5 of DMA control.
  EXPECT_EQ(slot, (Board(0).Read(RegDMAControl) >> 5) & 1);
  uint32_t port = 0;
  ASSERT_TRUE(card.ReadFlashProgramReg(&port));
  EXPECT_EQ(port, Board(0).Read(RegFlashProgramReg));
}

// GetSecondaryFormat and GetInputSelect read back the values WriteRegister stored in the driver's
// virtual registers.
TEST_F(CardHostTest, SecondGenerationSettingsComeFromTheDriversVirtualRegisters) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  ASSERT_TRUE(card.WriteRegister(kRegSecondaryFormat, kFormat720p5000));
  ASSERT_TRUE(card.WriteRegister(kRegInputSelect, 1));
  uint32_t v = 0;
  ASSERT_TRUE(card.GetSecondaryFormat(&v));
  EXPECT_EQ(v, static_cast<uint32_t>(kFormat720p5000));
  ASSERT_TRUE(card.GetInputSelect(&v));
  EXPECT_EQ(v, 1u);
}

// For each vertical interrupt, ConfigureInterrupt(false, type) first turns it off. The enable
// method must then add bits without clearing any: the enabled value differs from the disabled one
// and contains all of its bits.
TEST_F(CardHostTest, InterruptEnablesReachTheEnableRegister) {
  StartHost(std::vector<uint32_t>{0x10196500});
  COrx2Card card(0);
  struct Case {
    uint32_t type;
    bool (COrx2Card::*enable)();
  };
  for (const Case& c : {Case{kIntOutputVertical, &COrx2Card::EnableOutputVerticalInterrupt},
                        Case{kIntInput1Vertical, &COrx2Card::EnableInput1Interrupt},
                        Case{kIntInput2Vertical, &COrx2Card::EnableInput2Interrupt}}) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(card.ConfigureInterrupt(false, c.type));
    const uint32_t disabled = Board(0).Read(RegVidIntControl);
    ASSERT_TRUE((card.*c.enable)());
    const uint32_t enabled = Board(0).Read(RegVidIntControl);
    EXPECT_NE(enabled, disabled);
    EXPECT_EQ(enabled & disabled, disabled);  // one more source, none lost
  }
}

}  // namespace
