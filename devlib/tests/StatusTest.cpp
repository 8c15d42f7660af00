// The status class against the in-process board host and the real driver: the exact texts the panel
// shows, from the board model's identity registers and signals.
#include "devlib/COrx2Status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devlib/Registers.h"
#include "devlib/VideoTypes.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/sim/board.h"
#include "ryx/win32.h"
#include "windriver/driver.h"

namespace {

using ryx::boardhost::BoardSpec;

// The status class with chosen register reads failing and, when set, a driver version word of its own.
class ProbeStatus : public COrx2Status {
 public:
  using COrx2Status::COrx2Status;

  // Registers named in fail_reads report failure without reaching the board. Any other register
  // goes to the base read with the caller's mask and shift, so one read can fail while the rest of
  // the status logic still runs against the board model.
  bool ReadRegister(uint32_t reg, uint32_t* value, uint32_t mask = 0xFFFFFFFF,
                    uint32_t shift = 0xFFFFFFFF) override {
    if (fail_reads.count(reg)) return false;
    return COrx2Status::ReadRegister(reg, value, mask, shift);
  }
  // Without version_word the driver's own word is used. A negative version_word makes the read
  // fail, and any other value is handed back as the word with success.
  bool GetDriverVersion(uint32_t* version) override {
    if (!version_word) return COrx2Status::GetDriverVersion(version);
    if (*version_word < 0) return false;
    *version = static_cast<uint32_t>(*version_word);
    return true;
  }

  // Tests assign a whole new set rather than adding to it, so only the registers just listed fail.
  std::set<uint32_t> fail_reads;
  std::optional<int64_t> version_word;  // negative: the read fails
};

class StatusHostTest : public ::testing::Test {
 protected:
  // One simulated board is made per spec, in order, and the tests open board i through a status
  // object built with index i.
  void StartHost(std::vector<BoardSpec> boards) {
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::move(boards));
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    dir_ = test_host_->Folder();
  }
  // host_ was taken from inside test_host_, so it is cleared after the test host is destroyed
  // rather than left pointing into it.
  void TearDown() override {
    test_host_.reset();
    host_ = nullptr;
  }

  // Only valid once StartHost has set host_.
  ryx::sim::Board& Board(size_t i) { return host_->Board(i); }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

// ---- Identity texts

struct IdentityCase {
  // id and revision are what the board model is given; the two texts are what the panel is
  // expected to show for them.
  uint32_t id;
  uint32_t revision;
  const char* type_and_revision;
  const char* id_hex;
};

// Each case becomes its own board, so the status object for index i reads case i's identity. The
// type name follows from the id (an id of 0 reads as HDOrx), and the revision follows it in
// decimal.
TEST_F(StatusHostTest, BoardTypeRevisionAndIdTexts) {
  const IdentityCase cases[] = {
      {0x10196500, 2, "PEMU2 2", "10196500"},
      {0x10133900, 1, "PemuHD 1", "10133900"},
      {0x10174700, 15, "RAVU2 15", "10174700"},
      {0x00000000, 0, "HDOrx 0", "0"},
  };
  std::vector<BoardSpec> boards;
  for (const IdentityCase& c : cases) boards.push_back(BoardSpec{.board_id = c.id, .revision = c.revision});
  StartHost(std::move(boards));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const IdentityCase& c = cases[i];
    SCOPED_TRACE(c.id_hex);
    COrx2Status status(static_cast<uint16_t>(i));
    ASSERT_TRUE(status.IsOpen());
    EXPECT_EQ(status.ReadBoardID(), c.id);
    EXPECT_EQ(status.GetBoardRevision(), c.revision);
    // Pre-filled so the test shows that the format calls replace the text rather than append to
    // it.
    std::string text = "left over";
    status.FormatBoardTypeAndRevision(text);
    EXPECT_EQ(text, c.type_and_revision);
    // The hex text is lower case without leading zeros, so id 0 prints as "0".
    status.FormatBoardIdHex(text);
    EXPECT_EQ(text, c.id_hex);
    // The model's PCI FPGA is version 3.
    EXPECT_EQ(status.GetPCIFPGAVersion(), 3);
    status.FormatPCIFPGAVersion(text);
    EXPECT_EQ(text, "3");
  }
}

// Each failed read falls back to all ones at the getter's width. A revision read gives 0xFFFF,
// printed as 65535, and an id read gives 0xFFFFFFFF. The serial getters give 0 instead.
TEST_F(StatusHostTest, FailedIdentityReadsShowTheirMarkers) {
  StartHost(std::vector<BoardSpec>{BoardSpec{.board_id = 0x10196500, .revision = 2}});
  ProbeStatus status(0);
  ASSERT_TRUE(status.IsOpen());
  std::string text;

  status.fail_reads = {RegStatus};
  EXPECT_EQ(status.GetBoardRevision(), 0xFFFF);
  status.FormatBoardTypeAndRevision(text);
  EXPECT_EQ(text, "PEMU2 65535");

  // With only the id read failing, the revision reads again, so the unrecognised id shows "BOARD
  // NOT FOUND" followed by revision 2.
  status.fail_reads = {RegBoardID};
  EXPECT_EQ(status.ReadBoardID(), 0xFFFFFFFFu);
  status.FormatBoardIdHex(text);
  EXPECT_EQ(text, "ffffffff");
  status.FormatBoardTypeAndRevision(text);
  EXPECT_EQ(text, "BOARD NOT FOUND 2");

  // The PCI FPGA version comes from the DMA control register, and its failure prints like the
  // revision's.
  status.fail_reads = {RegDMAControl};
  EXPECT_EQ(status.GetPCIFPGAVersion(), 0xFFFF);
  status.FormatPCIFPGAVersion(text);
  EXPECT_EQ(text, "65535");

  status.fail_reads = {kRegSerialNumberLow, kRegSerialNumberHigh};
  EXPECT_EQ(status.GetSerialNumberLow(), 0u);
  EXPECT_EQ(status.GetSerialNumberHigh(), 0u);
}

// ---- Driver version

TEST_F(StatusHostTest, DriverVersionText) {
  // The word layout, as these cases show it: low nibble minor, next nibble major, bits 8 to 13 a
  // number, bit 14 beta and bit 15 debug. The number follows a third dot unless it is 0, or
  // follows "Beta" (even when 0) once bit 14 is set. For 0x8123 that gives 2.3, number 1, then
  // debug: "2.3.1 Debug". A failed read prints "0.0".
  StartHost(std::vector<BoardSpec>(1));
  ProbeStatus status(0);
  std::string text;
  status.FormatDriverVersion(text);  // the driver's own word, 0x2052
  EXPECT_EQ(text, "5.2.32");
  const std::pair<int64_t, const char*> cases[] = {
      {0x2052, "5.2.32"},       {0x4052, "5.2 Beta 0"},   {0x8123, "2.3.1 Debug"},
      {0x2002, "0.2.32"},       {0x0052, "5.2"},          {0xC152, "5.2 Beta 1 Debug"},
      {0x7FFF, "15.15 Beta 63"}, {-1, "0.0"},
  };
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    status.version_word = word;
    // Reset on every case so a call that left the text alone would show "left over".
    text = "left over";
    status.FormatDriverVersion(text);
    EXPECT_EQ(text, expected);
  }
}

// ---- Serial number

TEST_F(StatusHostTest, SerialNumberTextAndValidity) {
  // Letters, digits, hyphen and space pass, and so does the empty serial. A newline, an underscore
  // or DEL makes the serial invalid, yet the text still carries it as stored.
  const std::pair<std::string, bool> cases[] = {
      {"1234AB", true}, {"RYX00001", true}, {"", true},         {"ab-c d", true},
      {"123\n", false}, {"12_4", false},    {"AB\x7F", false},  {"zZ09- Az", true},
  };
  std::vector<BoardSpec> boards;
  for (const auto& [serial, valid] : cases) boards.push_back(BoardSpec{.serial = serial});
  StartHost(std::move(boards));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [serial, valid] = cases[i];
    SCOPED_TRACE(serial);
    COrx2Status status(static_cast<uint16_t>(i));
    ASSERT_TRUE(status.IsOpen());
    std::string text = "left over";
    EXPECT_EQ(status.FormatSerialNumber(text), valid);
    EXPECT_EQ(text, serial);
  }
  // The register layout: lowest byte of register 54 first.
  COrx2Status first(0);
  // "1234AB" puts '1' (0x31) into the lowest byte of the low register, giving 0x34333231. The high
  // register holds 'A' and 'B' with zero bytes above them.
  EXPECT_EQ(first.GetSerialNumberLow(), 0x34333231u);
  EXPECT_EQ(first.GetSerialNumberHigh(), 0x00004241u);
}

// Failing either serial register alone is enough to report no serial number, and the caller's text
// is emptied.
TEST_F(StatusHostTest, UnreadableSerialRegistersAreNoSerialNumber) {
  StartHost(std::vector<BoardSpec>{BoardSpec{.serial = "RYX00001"}});
  for (uint32_t reg : {kRegSerialNumberLow, kRegSerialNumberHigh}) {
    SCOPED_TRACE(reg);
    ProbeStatus status(0);
    status.fail_reads = {reg};
    std::string text = "left over";
    EXPECT_FALSE(status.FormatSerialNumber(text));
    EXPECT_EQ(text, "");
  }
}

// ---- Inputs

TEST_F(StatusHostTest, InputAndReferenceFormatNames) {
  // The names expected here are padded with spaces to 18 characters, while the 20-character 2K
  // name is left whole. An input the board model gives no signal reads "Not Detected".
  std::vector<BoardSpec> boards(1);
  boards[0].input1_format = kFormat1080i5994;
  boards[0].reference_format = kFormat625_5000;
  StartHost(std::move(boards));
  COrx2Status status(0);
  std::string text = "left over";
  status.GetInput1VideoFormatName(text);
  EXPECT_EQ(text, "1080i 59.94 Hz.   ");
  status.GetInput2VideoFormatName(text);
  EXPECT_EQ(text, "Not Detected      ");
  status.GetReferenceVideoFormatName(text);
  EXPECT_EQ(text, "625 50.00Hz       ");
  Board(0).SetInputSignal(2, kFormat1080psf2K_2398);
  status.GetInput2VideoFormatName(text);
  EXPECT_EQ(text, "1080psf 2K 23.98 Hz.");
  // The name lookup stops at format 34: a 1556-line input leaves the caller's text as it was.
  Board(0).SetInputSignal(1, kFormat1556psf2K1500);
  text = "as it was";
  status.GetInput1VideoFormatName(text);
  EXPECT_EQ(text, "as it was");
}

// An input counts as autotimed only when the board model both carries a signal on it and sets its
// autotimed flag.
TEST_F(StatusHostTest, AutotimedInputs) {
  StartHost(std::vector<BoardSpec>(1));
  ProbeStatus status(0);
  struct Case {
    uint32_t input1, input2;
    bool auto1, auto2;
  };
  const Case cases[] = {
      {kFormat1080i5994, kFormat525_5994, true, true},
      {kFormat1080i5994, kFormat525_5994, false, true},
      {kFormat720p5000, kFormat625_5000, true, false},
      {kFormatUnknown, kFormatUnknown, true, true},  // no signal: not autotimed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input1 << "/" << c.input2);
    Board(0).SetInputSignal(1, c.input1, c.auto1);
    Board(0).SetInputSignal(2, c.input2, c.auto2);
    const bool signal1 = c.input1 != kFormatUnknown, signal2 = c.input2 != kFormatUnknown;
    EXPECT_EQ(status.IsInput1Autotimed(), signal1 && c.auto1);
    EXPECT_EQ(status.IsInput2Autotimed(), signal2 && c.auto2);
  }
  // An unreadable input status claims nothing.
  Board(0).SetInputSignal(1, kFormat1080i5994, true);
  // Failing the input status register makes both inputs report not autotimed, even with a signal
  // and the flag set on input 1.
  status.fail_reads = {RegInputStatus};
  EXPECT_FALSE(status.IsInput1Autotimed());
  EXPECT_FALSE(status.IsInput2Autotimed());
}

}  // namespace
