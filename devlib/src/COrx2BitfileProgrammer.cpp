/*
 * Loads an FPGA design from a bit file through the flash-program register. OpenBitfile reads the
 * file until the sync word appears, parses the tagged header from those bytes and leaves the
 * stream just after the sync word. ProgramFPGA then streams the configuration one byte per
 * register write, checks the count against the header length and waits for DONE and start-up.
 * OpenBitfile must succeed first, and the board must be open.
 */
#include "devlib/COrx2BitfileProgrammer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "devlib/BitfileWriter.h"
#include "devlib/CStopwatch.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "ryx/mmio.h"

namespace {

// The same bit 0x100 starts a load when written and means not ready when read back.
constexpr uint32_t kPortLoad = 0x100;      // write: start a load; read: bit 8 set while not ready
constexpr uint32_t kPortNotReady = 0x100;
constexpr uint32_t kPortDone = 0x200;      // DONE
constexpr uint32_t kPortStartup = 0x400;
constexpr uint32_t kPortAbort = 0;

constexpr uint32_t kReadyWaitMs = 20;
// With a sleep of at least one millisecond per poll, DONE is awaited for three seconds or more.
constexpr int kDonePolls = 3000;
constexpr uint32_t kStartupSleepMs = 3000;
constexpr int kAudioCounterReads = 300000;

// Boards whose design start-up is seen by the audio counter running; the others get a fixed wait.
constexpr uint32_t kAudioCounterBoards[] = {0x10174700, 0x10196500, 0x10182800, 0x10184500};

// The smallest header the parser accepts: preamble, 'a' and its length.
constexpr size_t kDesignNameOffset = sizeof kBitfilePreamble + 3;

// Header reader over the bytes actually read: every field is checked against their end.
class HeaderCursor {
 public:
  // bytes must outlive the cursor; at is the offset of the next byte to read.
  explicit HeaderCursor(const std::vector<uint8_t>& bytes, size_t at) : bytes_(bytes), at_(at) {}

  // Gives zero once at passes the end, so every check below fails instead of reading out of range.
  size_t Remaining() const { return at_ <= bytes_.size() ? bytes_.size() - at_ : 0; }
  bool Tag(char tag) {
    if (Remaining() < 1 || bytes_[at_] != static_cast<uint8_t>(tag)) return false;
    ++at_;
    return true;
  }
  // Reads width bytes big-endian: 0x01 0x2C with width 2 gives 300.
  bool Number(size_t width, uint32_t* value) {
    if (Remaining() < width) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[at_ + i];
    at_ += width;
    *value = v;
    return true;
  }
  // A 2-byte length and that many bytes; the text stops at its NUL.
  bool Text(std::string* text) {
    uint32_t length = 0;
    // The whole declared length must already have been read, so a header cut off before the sync
    // word fails here.
    if (!Number(2, &length) || Remaining() < length) return false;
    const char* begin = reinterpret_cast<const char*>(bytes_.data() + at_);
    text->assign(begin, strnlen(begin, length));
    at_ += length;
    return true;
  }
  bool SyncWord() {
    if (Remaining() < sizeof kBitfileSyncWord) return false;
    if (std::memcmp(bytes_.data() + at_, kBitfileSyncWord, sizeof kBitfileSyncWord) != 0) return false;
    at_ += sizeof kBitfileSyncWord;
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_;
};

}  // namespace

COrx2BitfileProgrammer::COrx2BitfileProgrammer(uint16_t board, bool showErrors, uint32_t typeMask)
    : COrx2Status(board, showErrors, typeMask) {
  GetFlashProgramRegisterAddress();
}

COrx2BitfileProgrammer::~COrx2BitfileProgrammer() { CloseBitfile(); }

bool COrx2BitfileProgrammer::OpenBoardDefault(uint16_t board) {
  COrx2Card::OpenBoardDefault(board);
  return GetFlashProgramRegisterAddress();
}

// Clears the pointer first, so a failed lookup never leaves a view belonging to an earlier board.
bool COrx2BitfileProgrammer::GetFlashProgramRegisterAddress() {
  flash_program_reg_ = nullptr;
  if (!IsOpen()) return false;
  volatile uint32_t* address = nullptr;
  if (!GetRegisterAddress(RegFlashProgramReg, &address)) return false;
  flash_program_reg_ = address;
  return true;
}

void COrx2BitfileProgrammer::CloseBitfile() {
  if (file_.is_open()) file_.close();
  file_.clear();
  file_open_ = false;
}

// Resets every parsed field before trying, so after a throw nothing from the previous file
// remains. Failures throw string literals.
void COrx2BitfileProgrammer::OpenBitfile(const std::string& path) {
  CloseBitfile();
  header_parsed_ = false;
  header_.clear();
  date_.clear();
  time_.clear();
  design_name_.clear();
  part_name_.clear();
  bitstream_length_ = 0;
  configuration_start_ = -1;
  path_ = path;
  file_.open(path, std::ios::in | std::ios::binary);
  if (!file_.is_open()) throw "Bit file can't be opened";

  // The sync word must end within the first 126 bytes.
  while (header_.size() < kBitfileMaxHeaderSize && !IsSyncWordFound()) {
    // Reads one byte at a time and checks after each, so the stream stops exactly after the sync
    // word.
    const int c = file_.get();
    if (c == std::char_traits<char>::eof()) break;
    header_.push_back(static_cast<uint8_t>(c));
  }
  if (!IsSyncWordFound()) throw "Couldn't find bit file Signature";

  // If the stream has failed, -1 is kept; otherwise this is the first byte after the sync word,
  // where streaming resumes.
  configuration_start_ = file_.fail() ? std::streamoff(-1) : std::streamoff(file_.tellg());
  if (!ParseBitfileHeader()) throw "Can't Parse Header";
  file_open_ = true;
}

bool COrx2BitfileProgrammer::IsSyncWordFound() const {
  return header_.size() >= sizeof kBitfileSyncWord &&
         std::equal(std::begin(kBitfileSyncWord), std::end(kBitfileSyncWord),
                    header_.end() - sizeof kBitfileSyncWord);
}

bool COrx2BitfileProgrammer::ParseBitfileHeader() {
  header_parsed_ = false;
  if (header_.size() < kDesignNameOffset ||
      std::memcmp(header_.data(), kBitfilePreamble, sizeof kBitfilePreamble) != 0) {
    return false;
  }
  HeaderCursor h(header_, sizeof kBitfilePreamble);
  uint32_t n = 0;
  if (!h.Tag('a') || !h.Text(&design_name_)) return false;
  if (!h.Tag('b') || !h.Text(&part_name_)) return false;
  if (!h.Tag('c') || !h.Text(&date_)) return false;
  if (!h.Tag('d') || !h.Text(&time_)) return false;
  if (!h.Tag('e') || !h.Number(4, &n)) return false;
  bitstream_length_ = n;
  if (!h.SyncWord()) return false;
  header_parsed_ = true;
  return true;
}

// Clearing the eof flag left by streaming lets a later ProgramFPGA send the same configuration
// again.
void COrx2BitfileProgrammer::RewindToConfiguration() {
  file_.clear();
  if (configuration_start_ >= 0) file_.seekg(configuration_start_);
}

// OpenBitfile has already consumed the sync word, so it is sent from the constant and counted.
// That lets the total match the 'e' length, which covers the sync word as BuildBitfile writes it.
uint64_t COrx2BitfileProgrammer::StreamConfiguration() {
  for (uint8_t b : kBitfileSyncWord) ryx::RegWrite32(flash_program_reg_, b);
  uint64_t count = sizeof kBitfileSyncWord;
  char chunk[64 * 1024];
  while (file_) {
    file_.read(chunk, sizeof chunk);
    const std::streamsize got = file_.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      ryx::RegWrite32(flash_program_reg_, static_cast<uint8_t>(chunk[i]));
    }
    count += static_cast<uint64_t>(got);
  }
  return count;
}

// Boards not listed just sleep three seconds. Listed boards count as started once the audio
// counter changes. Neither path reports failure to the caller.
void COrx2BitfileProgrammer::WaitForStartup() {
  const uint32_t id = board_id_;
  if (std::find(std::begin(kAudioCounterBoards), std::end(kAudioCounterBoards), id) ==
      std::end(kAudioCounterBoards)) {
    Sleep(kStartupSleepMs);
    return;
  }
  volatile uint32_t* counter = nullptr;
  if (!GetRegisterAddress(RegAudCounter, &counter)) {
    DebugPrint("FPGA start-up not confirmed: the audio counter cannot be read");
    return;
  }
  const uint32_t first = ryx::RegRead32(counter);
  for (int i = 0; i < kAudioCounterReads; ++i) {
    if (ryx::RegRead32(counter) != first) return;
  }
  // The design is loaded; only its start-up could not be seen.
  DebugPrint("FPGA start-up not confirmed: the audio counter did not advance");
}

void COrx2BitfileProgrammer::ProgramFPGA() {
  if (!file_open_) throw "Board Can't be opened";
  // The view of register 17 goes with the board: never store through a pointer of a closed board.
  if (!IsOpen() || !GetFlashProgramRegisterAddress()) throw "Board Can't be opened";
  g_Stopwatch.Start();

  ryx::RegWrite32(flash_program_reg_, kPortLoad);
  Sleep(kReadyWaitMs);
  // Bit 8 still set after 20 ms means the device did not take the load; the port is aborted before
  // throwing.
  if (ryx::RegRead32(flash_program_reg_) & kPortNotReady) {
    ryx::RegWrite32(flash_program_reg_, kPortAbort);
    throw "Device Not Ready to Program";
  }

  const uint64_t count = StreamConfiguration();
  // A short or long file is caught only after every byte has been sent. The port is then aborted
  // and the stream rewound for another try.
  if (count != bitstream_length_) {
    ryx::RegWrite32(flash_program_reg_, kPortAbort);
    RewindToConfiguration();
    throw "Problem with Bit File, Device Not Programmed";
  }

  bool done = false;
  for (int i = 0; i < kDonePolls && !done; ++i) {
    Sleep(1);
    done = (ryx::RegRead32(flash_program_reg_) & kPortDone) != 0;
  }
  // Start-up is written and awaited even when DONE never came, and the stream is rewound before
  // the timeout is thrown.
  ryx::RegWrite32(flash_program_reg_, kPortStartup);
  WaitForStartup();
  RewindToConfiguration();
  if (!done) throw "Waiting for Done bit Timed Out";

  g_Stopwatch.Stop();
  DebugPrint("Took %3.3f seconds to Program", g_Stopwatch.GetSeconds());
}

// Fills the driver record from the fields OpenBitfile parsed, so it means something only after a
// successful OpenBitfile.
bool COrx2BitfileProgrammer::SaveBitFileInformation() {
  BitFileInfo info;
  info.version = BitFileInfo::kCurrentVersion;
  info.record_size = BitFileInfo::kSize;
  info.stream_length = bitstream_length_;
  BitFileInfo::SetText(info.date, date_);
  BitFileInfo::SetText(info.time, time_);
  BitFileInfo::SetText(info.design_name, design_name_);
  info.bitfile_type = 0;
  if (!DriverSetBitFileInformation(info)) {
    std::printf(
        "Failed to set Xilinx programming information, Video FPGA version information will not be "
        "available.\n");
    return false;
  }
  std::printf("Programmed Xilinx with bit file built on %s at %s\n", date_.c_str(), time_.c_str());
  return true;
}
