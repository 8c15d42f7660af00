// The .bit writer, the header reader, the programming handshake against the board model behind the real
// driver, the stopwatch and the debug output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devlib/BitfileWriter.h"
#include "devlib/COrx2BitfileProgrammer.h"
#include "devlib/CStopwatch.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "ryx/win32.h"

// The driver's entry point; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

constexpr uint32_t kAudioBoard = 0x10196500;  // start-up seen by the audio counter
constexpr uint32_t kOtherBoard = 0x10133900;  // start-up by a fixed 3 s wait

// A fresh folder for one test; the test fails when none can be made.
void MakeTempDir(std::string* dir) {
  // mkdtemp replaces the trailing Xs in place, so after success tmpl holds the created path.
  char tmpl[] = "/tmp/ryx-bitfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
  *dir = tmpl;
}

// Truncates any earlier file at the path, so a test can reuse one name for different contents.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

BitfileFields SampleFields() {
  return {"ryx_top.ncd;UserID=0xFFFFFFFF", "2v1000fg456", "2004/03/15", "12:34:56"};
}

// Fields whose header (up to and including the sync word) is exactly `size` bytes.
BitfileFields FieldsOfHeaderSize(size_t size) {
  BitfileFields f = SampleFields();
  f.design_name.clear();
  // Leaving the design name empty yields the smallest header. Each name character then adds one
  // byte, so the padding brings the header to exactly `size`.
  f.design_name.assign(size - BitfileHeaderSize(f), 'n');
  return f;
}

std::vector<uint8_t> MakeFile(const BitfileFields& fields, const std::vector<uint8_t>& config) {
  std::vector<uint8_t> file;
  EXPECT_TRUE(BuildBitfile(fields, config, &file));
  return file;
}

// A generated configuration stream of 4096 for the given board id and design type, which the board
// model recognises when loaded.
std::vector<uint8_t> SampleConfig(uint32_t board = kAudioBoard, uint32_t type = 3) {
  return ryx::sim::BuildConfigStream(board, type, 4096);
}

// Moves the sync word one byte further by lengthening the design name text.
void GrowDesignName(std::vector<uint8_t>& file) {
  // Bytes 14 and 15 hold the design name's big-endian length. They follow the 13-byte preamble and
  // the 'a' tag, and the name text starts at byte 16.
  const size_t length = (size_t{file[14]} << 8) | file[15];
  file.insert(file.begin() + 16, 'n');
  file[14] = static_cast<uint8_t>((length + 1) >> 8);
  file[15] = static_cast<uint8_t>(length + 1);
}

// What a call threw, or "" when it returned.
template <class F>
std::string Thrown(F&& f) {
  // Only `const char*` throws are turned into text; any other exception still propagates and fails
  // the test.
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

// ---- Writer

TEST(BitfileWriterTest, LaysOutTheHeaderFieldsBeforeTheConfigurationBytes) {
  const std::vector<uint8_t> config = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x12, 0x34};
  std::vector<uint8_t> file;
  ASSERT_TRUE(BuildBitfile({"ab", "p", "d", "t"}, config, &file));
  // Each text field is a tag letter, a two-byte big-endian length that counts the terminating NUL,
  // then the text. The 'e' field instead carries a four-byte length of the configuration bytes,
  // here 10.
  const std::vector<uint8_t> expected = {
      0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01,  // preamble
      'a',  0x00, 0x03, 'a',  'b',  0x00,                                            // design name
      'b',  0x00, 0x02, 'p',  0x00,                                                  // part
      'c',  0x00, 0x02, 'd',  0x00,                                                  // date
      'd',  0x00, 0x02, 't',  0x00,                                                  // time
      'e',  0x00, 0x00, 0x00, 0x0A,                                                  // N
      0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x12, 0x34};
  EXPECT_EQ(file, expected);
  // The header size runs through the sync word inside the configuration: 13 preamble bytes, 6 for
  // "ab" and 5 each for the other three fields and 'e' make 39, and 8 more bytes reach the end of
  // AA 99 55 66, giving 47.
  EXPECT_EQ(BitfileHeaderSize({"ab", "p", "d", "t"}), 47u);
}

TEST(BitfileWriterTest, RefusesWhatNoReaderWouldAccept) {
  const std::vector<uint8_t> config = SampleConfig();
  std::vector<uint8_t> file = {1, 2, 3};
  EXPECT_FALSE(BuildBitfile({std::string("a\0b", 3), "p", "d", "t"}, config, &file));
  EXPECT_FALSE(BuildBitfile(FieldsOfHeaderSize(kBitfileMaxHeaderSize + 1), config, &file));
  EXPECT_FALSE(BuildBitfile(SampleFields(), {config.begin() + 1, config.end()}, &file));
  EXPECT_FALSE(BuildBitfile(SampleFields(), {}, &file));
  // Every refused build leaves the output vector as it was.
  EXPECT_EQ(file, (std::vector<uint8_t>{1, 2, 3}));
  // A header of exactly the maximum size is still accepted; one byte more was refused above.
  EXPECT_TRUE(BuildBitfile(FieldsOfHeaderSize(kBitfileMaxHeaderSize), config, &file));
}

TEST(BitfileWriterTest, WritesTheFileWhole) {
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(MakeTempDir(&dir));
  const std::string path = dir + "/design.bit";
  std::string error;
  ASSERT_TRUE(WriteBitfile(path, SampleFields(), SampleConfig(), &error)) << error;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, MakeFile(SampleFields(), SampleConfig()));
  // No ".tmp" file may remain beside the finished file.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A path whose folder does not exist must fail and fill in the error text.
  EXPECT_FALSE(WriteBitfile(dir + "/missing/design.bit", SampleFields(), SampleConfig(), &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(dir);
}

// ---- Reader, with no board behind the programmer.

class BitfileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeTempDir(&dir_));
    // Points the client at a socket nobody serves, so the programmer for board 0 cannot open its
    // board.
    ryx::user::SetBoardHostSocket(dir_ + "/nobody.sock");
    programmer_ = std::make_unique<COrx2BitfileProgrammer>(0);
    ASSERT_FALSE(programmer_->IsOpen());
  }
  void TearDown() override {
    // The programmer is destroyed before the client connection is dropped.
    programmer_.reset();
    ryx::user::Disconnect();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Open(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/file.bit";
    WriteBytes(path, bytes);
    // Any earlier file is replaced, so one fixture can open several files in turn.
    return Thrown([&] { programmer_->OpenBitfile(path); });
  }

  std::string dir_;
  std::unique_ptr<COrx2BitfileProgrammer> programmer_;
};

TEST_F(BitfileReaderTest, ReadsTheHeaderFields) {
  const std::vector<uint8_t> config = SampleConfig();
  ASSERT_EQ(Open(MakeFile(SampleFields(), config)), "");
  EXPECT_TRUE(programmer_->IsBitfileOpen());
  EXPECT_TRUE(programmer_->IsHeaderParsed());
  EXPECT_TRUE(programmer_->IsSyncWordFound());
  EXPECT_EQ(programmer_->GetDesignName(), "ryx_top.ncd;UserID=0xFFFFFFFF");
  EXPECT_EQ(programmer_->GetPartName(), "2v1000fg456");
  EXPECT_EQ(programmer_->GetDate(), "2004/03/15");
  EXPECT_EQ(programmer_->GetTime(), "12:34:56");
  EXPECT_EQ(programmer_->GetBitstreamLength(), config.size());
}

TEST_F(BitfileReaderTest, SyncWordMustEndWithinTheFirst126Bytes) {
  // A header of 126 bytes, so the sync word ends on byte 126 and the file must open.
  std::vector<uint8_t> file = MakeFile(FieldsOfHeaderSize(126), SampleConfig());
  EXPECT_EQ(Open(file), "");
  EXPECT_EQ(programmer_->GetDesignName(), FieldsOfHeaderSize(126).design_name);
  // One more name byte pushes the sync word's end to byte 127, past the search window.
  GrowDesignName(file);  // now ends at byte 127
  EXPECT_EQ(Open(file), "Couldn't find bit file Signature");
  EXPECT_FALSE(programmer_->IsBitfileOpen());
  EXPECT_EQ(Open({0x00, 0x09, 0x0F}), "Couldn't find bit file Signature");  // ends before any sync word
  // An empty file has no sync word either, and gets the same message.
  EXPECT_EQ(Open({}), "Couldn't find bit file Signature");
}

TEST_F(BitfileReaderTest, MissingFileCannotBeOpened) {
  EXPECT_EQ(Thrown([&] { programmer_->OpenBitfile(dir_ + "/none.bit"); }), "Bit file can't be opened");
  EXPECT_FALSE(programmer_->IsBitfileOpen());
}

// Crafted headers: every field length is checked against the bytes actually read.
TEST_F(BitfileReaderTest, MalformedHeadersCannotBeParsed) {
  const std::vector<uint8_t> good = MakeFile(SampleFields(), SampleConfig());
  // The design name's length; the 'b' tag follows its text, which starts at byte 16.
  const size_t la = (size_t{good[14]} << 8) | good[15];
  const size_t b_at = 16 + la;
  // The 'e' field is 5 bytes and the header ends 8 bytes into the configuration, at the end of the
  // sync word, so 'e' starts 13 bytes before the header's end.
  const size_t e_at = BitfileHeaderSize(SampleFields()) - 13;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> craft;
  };
  const Case cases[] = {
      {"preamble differs after its first byte", [](auto& f) { f[5] = 0x00; }},
      {"first tag is not 'a'", [](auto& f) { f[13] = 'x'; }},
      {"design name longer than the header", [](auto& f) { f[14] = 0xFF, f[15] = 0xFF; }},
      {"tag 'b' missing", [&](auto& f) { f[b_at] = 'x'; }},
      {"part name runs past the header", [&](auto& f) { f[b_at + 1] = 0x01; }},
      {"tag 'e' missing", [&](auto& f) { f[e_at] = 'x'; }},
      {"junk between N and the sync word",
       [&](auto& f) { f.insert(f.begin() + static_cast<long>(e_at) + 5, {1, 2, 3}); }},
      {"sync word inside the design name",
       [](auto& f) { f.insert(f.begin() + 17, std::begin(kBitfileSyncWord), std::end(kBitfileSyncWord)); }},
      {"header is only the sync word", [](auto& f) { f.assign(std::begin(kBitfileSyncWord), std::end(kBitfileSyncWord)); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    c.craft(file);
    EXPECT_EQ(Open(file), "Can't Parse Header") << c.name;
    EXPECT_FALSE(programmer_->IsBitfileOpen()) << c.name;
    EXPECT_FALSE(programmer_->IsHeaderParsed()) << c.name;
  }
}

TEST_F(BitfileReaderTest, ProgrammingNeedsAParsedFileAndAnOpenBoard) {
  // With no board open, programming fails on the board before any file is looked at.
  EXPECT_EQ(Thrown([&] { programmer_->ProgramFPGA(); }), "Board Can't be opened");
  ASSERT_EQ(Open(MakeFile(SampleFields(), SampleConfig())), "");
  // The board is not open, so register 17 was never found: nothing may be written.
  EXPECT_EQ(Thrown([&] { programmer_->ProgramFPGA(); }), "Board Can't be opened");
  // A failed header leaves no file open, even after an earlier success.
  EXPECT_EQ(Open({1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66}), "Can't Parse Header");
  // The earlier successful open does not survive the failed one.
  EXPECT_EQ(Thrown([&] { programmer_->ProgramFPGA(); }), "Board Can't be opened");
}

TEST_F(BitfileReaderTest, FailedRecordSendIsPrinted) {
  ASSERT_EQ(Open(MakeFile(SampleFields(), SampleConfig())), "");
  testing::internal::CaptureStdout();
  // Sending the record needs the board, so it fails here and the message goes to standard output.
  EXPECT_FALSE(programmer_->SaveBitFileInformation());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to set Xilinx programming information, Video FPGA version information will not be "
            "available.\n");
}

// ---- Stopwatch and debug output

TEST(StopwatchTest, StopBeforeStartMeasuresFromZero) {
  CStopwatch watch;
  LARGE_INTEGER before{}, after{};
  QueryPerformanceCounter(&before);
  // With no Start, the interval runs from counter 0, so it equals the counter reading taken during
  // Stop. That reading lies between the two readings taken around the call.
  const uint32_t low = watch.Stop();
  QueryPerformanceCounter(&after);
  EXPECT_GE(watch.GetLastInterval(), before.QuadPart);
  EXPECT_LE(watch.GetLastInterval(), after.QuadPart);
  // Stop returns the low 32 bits of the interval.
  EXPECT_EQ(low, static_cast<uint32_t>(watch.GetLastInterval()));
  EXPECT_DOUBLE_EQ(watch.GetSeconds(), static_cast<double>(watch.GetLastInterval()) / ryx::kTicksPerSecond);
}

TEST(StopwatchTest, KeepsTheShortestAndLongestInterval) {
  CStopwatch watch;
  // Starting values that any first interval replaces.
  EXPECT_EQ(watch.GetShortestInterval(), INT64_MAX);
  EXPECT_EQ(watch.GetLongestInterval(), 0);
  // Measured from counter 0, this interval is longer than the Start/Stop pair below.
  watch.Stop();  // from counter 0: a long interval
  const int64_t longest = watch.GetLastInterval();
  watch.Start();
  watch.Stop();
  EXPECT_EQ(watch.GetLongestInterval(), longest);
  EXPECT_EQ(watch.GetShortestInterval(), watch.GetLastInterval());
  EXPECT_LT(watch.GetShortestInterval(), longest);
}

class DebugPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ryx::user::CaptureDebugOutput(true);
    // Discards whatever earlier tests left in the capture.
    ryx::user::TakeDebugOutput();
  }
  void TearDown() override { ryx::user::CaptureDebugOutput(false); }
};

// Trailing spaces, tabs, CR and LF are replaced by a single CRLF, while leading and inner spaces
// stay. Text that is all blanks becomes just CRLF.
TEST_F(DebugPrintTest, TrailingWhiteSpaceGivesWayToCrLf) {
  DebugPrint("text   ");
  DebugPrint("%d-%s-%x\t\r\n ", 12, "ab", 255);
  DebugPrint("   ");
  DebugPrint("  inner  space");
  EXPECT_EQ(ryx::user::TakeDebugOutput(),
            (std::vector<std::string>{"text\r\n", "12-ab-ff\r\n", "\r\n", "  inner  space\r\n"}));
}

TEST_F(DebugPrintTest, LongTextIsCutToLeaveRoomForCrLf) {
  const std::string text(5000, 'x');
  DebugPrint("%s", text.c_str());
  const std::vector<std::string> out = ryx::user::TakeDebugOutput();
  ASSERT_EQ(out.size(), 1u);
  // 5000 characters are cut to 4093 so that, with CRLF, the line is 4095 characters long.
  EXPECT_EQ(out[0], std::string(4093, 'x') + "\r\n");
}

// ---- Programming through the in-process board host, its real driver and the board model.

class ProgrammerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real driver runs in process behind the host. Board 0 is the audio board and board 1 is
    // the other kind.
    test_host_ = std::make_unique<ryx::boardhost::TestHost>(DriverEntry, std::vector<ryx::boardhost::BoardSpec>{ryx::boardhost::BoardSpec{.board_id = kAudioBoard},
                   ryx::boardhost::BoardSpec{.board_id = kOtherBoard}});
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    host_ = &test_host_->host();
    dir_ = test_host_->Folder();
    ryx::user::CaptureDebugOutput(true);
    ryx::user::TakeDebugOutput();
  }
  void TearDown() override {
    ryx::user::CaptureDebugOutput(false);
    // The host is destroyed with test_host_, so the raw pointer is cleared with it.
    test_host_.reset();
    host_ = nullptr;
  }

  std::string WriteDesign(const std::vector<uint8_t>& bytes, const std::string& name = "design.bit") {
    const std::string path = dir_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  ryx::sim::Board& Model(size_t board) { return host_->Board(board); }
  // Read, change, write back, so flags a test does not touch keep their values.
  void SetFaults(size_t board, void (*change)(ryx::sim::Faults&)) {
    ryx::sim::Faults f = Model(board).GetFaults();
    change(f);
    Model(board).SetFaults(f);
  }
  static bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      // rfind at position 0 only matches at the start, so this is a prefix test.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<ryx::boardhost::TestHost> test_host_;
  ryx::boardhost::Host* host_ = nullptr;
};

TEST_F(ProgrammerHostTest, ProgramsADesignAndTellsTheDriver) {
  BitfileFields fields = SampleFields();
  // The header reader keeps this in full; the 16-byte record field below keeps only the first 16
  // characters.
  fields.time = "12:34:56.789012345";  // longer than the record's 16 bytes
  const std::vector<uint8_t> config = SampleConfig(kAudioBoard, 3);
  const std::string path = WriteDesign(MakeFile(fields, config));

  COrx2BitfileProgrammer programmer(0);
  ASSERT_TRUE(programmer.IsOpen());
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  ASSERT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");

  const ryx::sim::FpgaDesign design = Model(0).LoadedDesign();
  EXPECT_TRUE(design.configured);
  EXPECT_TRUE(design.started);
  EXPECT_EQ(design.board_id, kAudioBoard);
  EXPECT_EQ(design.type, 3u);
  // The design was loaded exactly once.
  EXPECT_EQ(design.loads, 1u);
  EXPECT_EQ(Model(0).GuestErrorCount(), 0u) << Model(0).LastGuestError();
  const std::vector<std::string> debug = ryx::user::TakeDebugOutput();
  // The stopwatch's "Took" line shows the load completed its timing.
  ASSERT_TRUE(HasLine(debug, "Took ")) << ::testing::PrintToString(debug);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(programmer.SaveBitFileInformation());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Programmed Xilinx with bit file built on 2004/03/15 at 12:34:56.789012345\n");

  // Another client reads what the driver now holds.
  COrx2WinDriverInterface reader;
  ASSERT_TRUE(reader.Open(0, false, 0));
  BitFileInfo info;
  // A non-zero marker, so the check below shows the driver overwrote the field with 0.
  info.bitfile_type = 99;
  ASSERT_TRUE(reader.DriverGetBitFileInformation(&info));
  EXPECT_EQ(info.version, 3u);
  EXPECT_EQ(info.record_size, 1024u);
  EXPECT_EQ(info.stream_length, config.size());
  EXPECT_EQ(BitFileInfo::Text(info.date), "2004/03/15");
  // The record cut the time to its 16-byte field.
  EXPECT_EQ(BitFileInfo::Text(info.time), "12:34:56.7890123");
  // The design name is cut to 16 characters in the same way.
  EXPECT_EQ(BitFileInfo::Text(info.design_name), "ryx_top.ncd;User");
  EXPECT_EQ(info.bitfile_type, 0u);
}

TEST_F(ProgrammerHostTest, ProgrammingTwiceLoadsTheSameDataTwice) {
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig(kAudioBoard, 5)));
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  ASSERT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  ASSERT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  const ryx::sim::FpgaDesign design = Model(0).LoadedDesign();
  EXPECT_TRUE(design.configured);
  EXPECT_EQ(design.type, 5u);
  // The same open file loads again; the model counts two loads.
  EXPECT_EQ(design.loads, 2u);
}

TEST_F(ProgrammerHostTest, ShortStreamIsAbortedAndCanBeRetried) {
  std::vector<uint8_t> file = MakeFile(SampleFields(), SampleConfig());
  // The header still declares the full N, so the stream comes up one byte short.
  file.pop_back();  // one byte short of N
  const std::string path = WriteDesign(file);
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "Problem with Bit File, Device Not Programmed");
  // The flash-program register is back at 0 after the abort.
  EXPECT_EQ(Model(0).Read(RegFlashProgramReg), 0u);
  EXPECT_FALSE(Model(0).LoadedDesign().configured);
  // The file stays open for a retry, which fails the same way.
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "Problem with Bit File, Device Not Programmed");
  EXPECT_EQ(Model(0).Read(RegFlashProgramReg), 0u);
  // The failed attempts count as no loads.
  EXPECT_EQ(Model(0).LoadedDesign().loads, 0u);
}

TEST_F(ProgrammerHostTest, StuckReadyBitStopsBeforeAnyByte) {
  // The ready bit stays stuck, so programming must stop before any byte is sent.
  SetFaults(0, [](ryx::sim::Faults& f) { f.stuck_ready = true; });
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig()));
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "Device Not Ready to Program");
  EXPECT_EQ(Model(0).Read(RegFlashProgramReg), 0u);  // the load was aborted
  EXPECT_EQ(Model(0).GuestErrorCount(), 0u) << Model(0).LastGuestError();
  // Once the port recovers, the same object programs the whole file.
  SetFaults(0, [](ryx::sim::Faults& f) { f.stuck_ready = false; });
  // The same programmer object succeeds without reopening the file.
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  EXPECT_TRUE(Model(0).LoadedDesign().configured);
}

TEST_F(ProgrammerHostTest, DoneTimeOutLeavesTheFileReadyForARetry) {
  SetFaults(0, [](ryx::sim::Faults& f) { f.no_done = true; });
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig()));
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  const ryx::Time t0 = ryx::Clock::Get().Now();
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "Waiting for Done bit Timed Out");
  // Measured on the virtual clock, at least 3020 ms pass before the time-out is reported.
  EXPECT_GE(ryx::Clock::Get().Now() - t0, ryx::Milliseconds(20 + 3000));
  EXPECT_FALSE(Model(0).LoadedDesign().configured);
  SetFaults(0, [](ryx::sim::Faults& f) { f.no_done = false; });
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  EXPECT_TRUE(Model(0).LoadedDesign().configured);
}

TEST_F(ProgrammerHostTest, StalledAudioCounterIsReportedButTheLoadStands) {
  // The audio counter never advances, so start-up cannot be confirmed on the audio board.
  SetFaults(0, [](ryx::sim::Faults& f) { f.stalled_audio_counter = true; });
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig()));
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  EXPECT_TRUE(Model(0).LoadedDesign().started);
  const std::vector<std::string> debug = ryx::user::TakeDebugOutput();
  // The missing confirmation only goes to the debug output; ProgramFPGA itself did not throw.
  EXPECT_TRUE(HasLine(debug, "FPGA start-up not confirmed: the audio counter did not advance\r\n"))
      << ::testing::PrintToString(debug);
  EXPECT_TRUE(HasLine(debug, "Took ")) << ::testing::PrintToString(debug);
}

TEST_F(ProgrammerHostTest, OtherBoardsWaitThreeSecondsForStartUp) {
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig(kOtherBoard, 1)));
  // Board index 1 is the kOtherBoard board from SetUp, which waits a fixed time instead of
  // watching the audio counter.
  COrx2BitfileProgrammer programmer(1);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  const ryx::Time t0 = ryx::Clock::Get().Now();
  ASSERT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  // At least 3020 ms of virtual time pass for the fixed start-up wait.
  EXPECT_GE(ryx::Clock::Get().Now() - t0, ryx::Milliseconds(20 + 3000));
  EXPECT_TRUE(Model(1).LoadedDesign().started);
  EXPECT_EQ(Model(1).LoadedDesign().board_id, kOtherBoard);
  // The stopwatch measured the whole load on the virtual clock.
  EXPECT_GE(g_Stopwatch.GetSeconds(), 3.02);
}

TEST_F(ProgrammerHostTest, ClosedBoardIsNeverWritten) {
  const std::string path = WriteDesign(MakeFile(SampleFields(), SampleConfig()));
  COrx2BitfileProgrammer programmer(0);
  ASSERT_EQ(Thrown([&] { programmer.OpenBitfile(path); }), "");
  programmer.Close();  // unmaps the register file
  // With the register view unmapped, programming refuses before touching the board.
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "Board Can't be opened");
  EXPECT_FALSE(Model(0).LoadedDesign().configured);
  // Opened again, the programmer finds register 17 in the new view.
  ASSERT_TRUE(programmer.OpenBoardDefault(0));
  // The file opened before Close is still held, so only the board had to be reopened.
  EXPECT_EQ(Thrown([&] { programmer.ProgramFPGA(); }), "");
  EXPECT_TRUE(Model(0).LoadedDesign().configured);
}

}  // namespace
