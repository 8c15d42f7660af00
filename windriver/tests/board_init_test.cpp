// Board initialisation on a simulated board: the register writes in order (from the board's write log),
// the audio mixer state loaded from the device's driver key, the virtual registers and the log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devlib/Registers.h"
#include "fixture.h"
#include "ryx/byteorder.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/pnp.h"
#include "ryx/registry_store.h"
#include "ryx/sim/board.h"
#include "windriver/audio_mixer.h"
#include "windriver/board_init.h"
#include "windriver/driver.h"
#include "windriver/driver_log.h"
#include "windriver/registers.h"

namespace {

// Board slot used for attach, start, KsDeviceOf and the four-digit suffix of the driver key, so
// slot 5 reads its values from key "...\0005"; TearDown detaches the same slot.
constexpr int kIndex = 5;

// One expected register write: the register and the bits the write must carry under the mask.
struct Write {
  ULONG reg;
  // Only the bits under the mask are compared, so 0xFFFFFFFF demands the whole written value and a
  // single-bit mask checks one flag.
  ULONG mask;
  ULONG value;
};

// Writes of the board defaults, in order; RegCh1Control is written twice, first clearing bit 0,
// then putting 1 into the field at bits 1-4 (0x2 under 0x1E).
const std::vector<Write> kVideoDefaults = {
    {RegGlobalControl, 0xC00, 0x400},
    {RegCh1Control, 0x1, 0},
    {RegCh1Control, 0x1E, 0x2},
    {RegCh1OutputFrame, 0xFFFFFFFF, 0},
    {RegCh1InputFrame, 0xFFFFFFFF, 0},
    {RegCh1PCIAccessFrame, 0xFFFFFFFF, 0},
    {RegCh2Control, 0x1, 0},
    {RegCh2OutputFrame, 0xFFFFFFFF, 0},
    {RegCh2InputFrame, 0xFFFFFFFF, 0},
    {RegCh2PCIAccessFrame, 0xFFFFFFFF, 1},
    {RegVidProcControl, 0xFFFFFFFF, 5},
    {RegVidProcXptControl, 0xFFFFFFFF, 0},
    {RegMixerCoefficient, 0xFFFFFFFF, 0x10000},
};
// Each enable bit is set by its own write, so one register appears several times; these close both
// the InitializeBoard and the ApplyBoardDefaults sequences.
const std::vector<Write> kInterrupts = {
    {RegVidIntControl, 0x1, 0x1},   {RegVidIntControl, 0x2, 0x2},   {RegVidIntControl, 0x4, 0x4},
    {RegDMAIntControl, 0x1, 0x1},   {RegDMAIntControl, 0x2, 0x2},   {RegDMAIntControl, 0x4, 0x4},
    {RegDMAIntControl, 0x8, 0x8},
};

// Joins the expected sequences in the order given; ExpectWrites compares index by index, so the
// order of the parts must match the order of the writes.
std::vector<Write> Concat(std::initializer_list<std::vector<Write>> parts) {
  std::vector<Write> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class BoardInit : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in place, so tmpl then names the new directory; each test gets its
  // own registry database there, and the driver is loaded before any board is started.
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-init-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ryx::registry::UseDatabase(dir_ + "/registry.sqlite3");
    ASSERT_EQ(ryx::kernel::LoadDriver(DriverEntry), STATUS_SUCCESS);
  }
  // Detaches only when StartBoard created a board, and moves the registry off the database before
  // its directory is removed; draining the debug output leaves none for the next test.
  void TearDown() override {
    SetLogLevel(0);
    ryx::kernel::UnloadDriver();
    if (board_) ryx::kernel::DetachBoard(kIndex);
    ryx::registry::UseDatabase("");
    std::filesystem::remove_all(dir_);
    ryx::kernel::TakeDebugOutput();
  }

  // Creates a simulated board with the given id, then attaches, adds and starts it at kIndex;
  // device_ then points at the driver's device object, which this fixture does not free.
  void StartBoard(ULONG board_id) {
    ryx::sim::BoardConfig config;
    config.board_id = board_id;
    board_ = ryx::sim::Board::Create(config);
    ASSERT_TRUE(board_);
    ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(kIndex, board_.get());
    ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
    ASSERT_EQ(ryx::kernel::StartDevice(kIndex), STATUS_SUCCESS);
    device_ = DeviceFromKsDevice(ryx::kernel::KsDeviceOf(kIndex));
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->IsStarted());
  }

  // %04d pads the slot, so kIndex 5 gives a final component of "0005".
  static std::string DriverKeyPath() {
    char path[160];
    snprintf(path, sizeof(path),
             "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
             "{4d36e96c-e325-11ce-bfc1-08002be10318}\\%04d",
             kIndex);
    return path;
  }
  // Creates the key if it is missing and stores the ULONG as four raw bytes under whatever type is
  // passed, which lets a test store a mistyped value.
  void Store(const char* name, DWORD type, ULONG value) {
    HKEY key = nullptr;
    ASSERT_EQ(ryx::registry::CreateKey(DriverKeyPath(), KEY_ALL_ACCESS, &key, nullptr), 0);
    ASSERT_EQ(ryx::registry::SetValue(key, name, type, &value, sizeof(value)), 0);
    ryx::registry::CloseKey(key);
  }
  // The stored DWORD, or -1 when the key or the value is missing.
  static int64_t Stored(const char* name) {
    HKEY key = nullptr;
    if (ryx::registry::OpenKey(DriverKeyPath(), KEY_READ, &key) != 0) return -1;
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG e = ryx::registry::QueryValue(key, name, &type, &data);
    ryx::registry::CloseKey(key);
    // Only a 4-byte value counts, read little-endian; anything else reports -1 like a missing
    // value.
    if (e != 0 || data.size() != 4) return -1;
    return ryx::LoadLe32(data.data());
  }
  static bool DriverKeyExists() {
    HKEY key = nullptr;
    // Opens for reading only, so checking never creates the key.
    if (ryx::registry::OpenKey(DriverKeyPath(), KEY_READ, &key) != 0) return false;
    ryx::registry::CloseKey(key);
    return true;
  }

  // Runs `step` and checks the board saw exactly `expected`, in that order.
  void ExpectWrites(const std::function<void()>& step, const std::vector<Write>& expected) {
    // Clearing first leaves only the writes made by step in the log.
    board_->ClearWriteLog();
    step();
    std::vector<ryx::sim::WriteLogEntry> log = board_->WriteLog();
    // ASSERT stops here on a length mismatch, so the loop never indexes past either vector.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].reg, expected[i].reg) << "write " << i;
      EXPECT_EQ(log[i].value & expected[i].mask, expected[i].value)
          << "write " << i << " of register " << log[i].reg << ": " << std::hex << log[i].value;
    }
  }

  std::string dir_;
  std::unique_ptr<ryx::sim::Board> board_;
  COrx2Device* device_ = nullptr;
};

// Standard 0 (bits 7-9), geometry 0 (bits 3-6) and rate 4 (bits 0-2); CurrentVideoFormat maps that
// to format 2.
const std::vector<Write> kHDFormat = {
    {RegGlobalControl, 0x380, 0},
    {RegGlobalControl, 0x78, 0},
    {RegGlobalControl, 0x7, 4},
    {RegOutputTimingControl, 0xFFFFFFFF, 0x4630770},
};
// An SD-only board starts on the first format it offers, 525 lines at 29.97.
const std::vector<Write> kSDFormat = {
    {RegGlobalControl, 0x380, 2 << 7},
    {RegGlobalControl, 0x78, 2 << 3},
    {RegGlobalControl, 0x7, 4},
    {RegOutputTimingControl, 0xFFFFFFFF, 0x20D05A0},
};
// Writes 1 into the two-bit scan field at bits 20-21.
const std::vector<Write> kInterlacedScan = {{RegGlobalControl, 0x300000, 0x100000}};

TEST_F(BoardInit, AudioBoardLoadsTheMixerFromTheDriverKey) {
  StartBoard(0x10196500);
  Store("AudioMonitorState", REG_DWORD, 1);
  Store("AudioMuteState1", REG_DWORD, 7);  // any nonzero value mutes
  Store("AudioMuxSetting2", REG_DWORD, 3);
  Store("AudioMuxSetting0", REG_SZ, 3);  // wrong type: the default
  // Filled with 9 beforehand so the test can see that initialisation overwrites them.
  device_->freeze_bitfile = 9;
  for (auto& v : device_->second_generation_values) v = 9;

  // System n has mute bit 0x10 << n and mux nibble n * 4 holding setting - 1; system 2 with mux 3
  // gives (3 - 1) << 8 = 0x200, and system 1 with mute 7 sets 0x20.
  const std::vector<Write> audio = {
      {RegAudControl, 0xFFFFFFFF, 0x300},
      {RegAudControl, 0x8, 0x8},  // monitor on
      {RegAudControl, 0x2, 0},    // tone off
      {RegAudControl, 0x10, 0},   {RegAudSourceSelect, 0xF, 0},            // system 0: unmuted, mux 1
      {RegAudControl, 0x20, 0x20}, {RegAudSourceSelect, 0xF0, 0},          // system 1: muted, mux 1
      {RegAudControl, 0x40, 0},   {RegAudSourceSelect, 0xF00, 0x200},      // system 2: unmuted, mux 3
  };
  ExpectWrites([&] { InitializeBoard(device_); },
               Concat({kHDFormat, kVideoDefaults, audio, kInterlacedScan, kInterrupts}));

  EXPECT_EQ(GetAudioMonitorState(device_), 1u);
  EXPECT_EQ(GetAudioToneState(device_), 0u);
  // A stored mute of 7 is reported as state 1.
  EXPECT_EQ(GetAudioMuteState(device_, 1), 1u);
  // The mistyped REG_SZ value is ignored, leaving the default mux 1.
  EXPECT_EQ(GetAudioMuxSetting(device_, 0), 1u);
  EXPECT_EQ(GetAudioMuxSetting(device_, 2), 3u);
  // 0x7A covers tone 0x2, monitor 0x8 and the three mute bits; 0x28 is monitor plus system 1
  // muted.
  EXPECT_EQ(board_->Read(RegAudControl) & 0x7A, 0x28u);
  EXPECT_EQ(board_->Read(RegAudSourceSelect) & 0xFFF, 0x200u);
  // Loading writes nothing back.
  EXPECT_EQ(Stored("AudioMuteState1"), 7);
  EXPECT_EQ(Stored("AudioToneState"), -1);
  EXPECT_EQ(Stored("AudioMuxSetting1"), -1);

  // Virtual registers: 1080i 29.97 is format 2.
  EXPECT_EQ(device_->freeze_bitfile, 0u);
  const ULONG expected_virtual[] = {0, 2, 0, 0, 0, 1, 1};  // 10020-10026
  // Compares all seven values, labelled 10020 to 10026 in failure messages.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(device_->second_generation_values[i], expected_virtual[i]) << 10020 + i;
}

TEST_F(BoardInit, BoardWithoutAudioLeavesTheMixerAlone) {
  StartBoard(0x10152100);  // SD only
  ASSERT_FALSE(DriverKeyExists());
  ExpectWrites([&] { InitializeBoard(device_); },
               Concat({kSDFormat, kVideoDefaults, kInterlacedScan, kInterrupts}));
  EXPECT_EQ(device_->second_generation_values[1], 32u);  // 10021: the format the registers describe
  EXPECT_FALSE(DriverKeyExists());  // not even opened
  // With no audio load the mux reads 0, not the default 1 an audio board loads.
  EXPECT_EQ(GetAudioMuxSetting(device_, 0), 0u);
}

TEST_F(BoardInit, LogLinesOnlyWithTheDebugLevel) {
  StartBoard(0x10196500);
  // Drains the output StartBoard produced, so only InitializeBoard's lines are checked.
  ryx::kernel::TakeDebugOutput();
  board_->ClearWriteLog();
  InitializeBoard(device_);
  const size_t quiet_writes = board_->WriteLog().size();
  EXPECT_EQ(ryx::kernel::TakeDebugOutput(), "");

  ASSERT_TRUE(SetLogLevel(1));
  board_->ClearWriteLog();
  InitializeBoard(device_);
  // Logging adds no register writes.
  EXPECT_EQ(board_->WriteLog().size(), quiet_writes);
  std::string log = ryx::kernel::TakeDebugOutput();
  std::string expected = "COrx2Device: InitializeBoard \r\n"
                         "COrx2Device: LoadAndCommitAudioProperties \r\n"
                         "COrx2Device: LoadAndCommitAudioProperties -done.\r\n";
  // The expected dump lists registers 0 to 14 with the values the board holds after
  // initialisation, in uppercase hex ending in "\r\n".
  for (ULONG reg = 0; reg <= 14; ++reg) {
    char line[64];
    snprintf(line, sizeof(line), "COrx2Device: Register %u = %X \r\n", reg, board_->Read(reg));
    expected += line;
  }
  EXPECT_EQ(log, expected);
}

TEST_F(BoardInit, DefaultsAfterAFirmwareReloadKeepTheNewStandard) {
  StartBoard(0x10182800);
  // What the SD reload wrote before the defaults: standard 2, geometry 2, 29.97, SD output timing.
  SetStandardField(device_, 2);
  SetGeometryField(device_, 2);
  WriteOutputTimingReg(device_, 0x20D05A0);
  // Even with the debug level on, ApplyBoardDefaults alone logs nothing.
  ASSERT_TRUE(SetLogLevel(1));
  ryx::kernel::TakeDebugOutput();
  for (auto& v : device_->second_generation_values) v = 9;
  // No format writes: the standard and output timing set by the reload must survive the defaults.
  ExpectWrites([&] { ApplyBoardDefaults(device_); }, Concat({kVideoDefaults, kInterlacedScan, kInterrupts}));
  EXPECT_EQ((board_->Read(RegGlobalControl) >> 7) & 7, 2u);
  EXPECT_EQ(board_->Read(RegOutputTimingControl), 0x20D05A0u);
  EXPECT_EQ(ryx::kernel::TakeDebugOutput(), "");
  // ApplyBoardDefaults leaves the virtual registers untouched.
  EXPECT_EQ(device_->second_generation_values[1], 9u);
}

TEST_F(DriverTest, ScanModeOnBoardZeroIsLeftAlone) {
  device->board_id = 0;
  regs[RegBoardID] = 0;
  // Scan field preset to 2 so any scan-mode write would be visible.
  regs[RegGlobalControl] = 0x200000;
  regs.ClearLog();
  InitializeBoard(device);
  // On board id 0 only four writes reach RegGlobalControl and none touches audio.
  EXPECT_EQ(regs.Writes(RegGlobalControl), 4u);  // standard, geometry, rate, reference: no scan mode
  EXPECT_EQ(regs[RegGlobalControl] & 0x300000, 0x200000u);
  EXPECT_EQ(regs.Writes(RegAudControl), 0u);

  // A progressive standard gets scan mode 0 on every board.
  device->board_id = kBoardId;
  regs[RegBoardID] = kBoardId;
  // Standard 4 in bits 7-9 with both scan bits set, so clearing them is visible.
  regs[RegGlobalControl] = 0x300000 | (4 << 7);
  ApplyBoardDefaults(device);
  EXPECT_EQ(regs[RegGlobalControl] & 0x300000, 0u);
}

TEST_F(DriverTest, CurrentVideoFormat) {
  struct Case {
    ULONG standard, rate, geometry;
    bool rate_bit22;
    ULONG format;
  };
  // Combinations with no format give 0, as with standard 1 at rate 4; standard 5 needs bit 22,
  // since {5, 5, 10} without it gives 0.
  const Case cases[] = {
      {0, 3, 0, false, 3},   {0, 4, 0, false, 2},  {0, 5, 0, false, 1},   {0, 6, 10, false, 16},
      {0, 6, 0, false, 7},   {0, 7, 10, false, 15}, {0, 7, 1, false, 6},  {0, 1, 0, false, 0},
      {1, 1, 1, false, 5},   {1, 2, 1, false, 4},  {1, 0, 1, true, 17},   {1, 4, 1, false, 0},
      {2, 4, 2, false, 32},  {2, 5, 2, false, 0},  {3, 5, 3, false, 33},  {3, 0, 3, true, 33},
      {4, 3, 0, false, 9},   {4, 4, 0, false, 8},  {4, 5, 0, false, 10},  {4, 6, 10, false, 14},
      {4, 6, 0, false, 12},  {4, 7, 10, false, 13}, {4, 7, 0, false, 11}, {5, 5, 10, true, 65},
      {5, 6, 10, true, 64},  {5, 5, 10, false, 0}, {6, 4, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Packs the fields as the driver reads them: rate in bits 0-2, geometry in bits 3-6, standard
    // in bits 7-9 and the extra rate bit 22; {0, 4, 0} gives 0x4 and format 2.
    regs[RegGlobalControl] = c.rate | c.geometry << 3 | c.standard << 7 | (c.rate_bit22 ? 1u << 22 : 0);
    EXPECT_EQ(CurrentVideoFormat(device), c.format)
        << "standard " << c.standard << " rate " << c.rate << " geometry " << c.geometry << " bit 22 " << c.rate_bit22;
  }
}

}  // namespace

namespace {

TEST_F(BoardInit, MixerSettersProgramAndRemember) {
  StartBoard(0x10196500);
  // Tone on is written to the driver key as 1.
  SetAudioToneState(device_, 1, false, false);
  EXPECT_EQ(Stored("AudioToneState"), 1);
  // Monitor on turns the tone off first, and both are remembered.
  ExpectWrites([&] { SetAudioMonitorState(device_, 1, true, false); },
               {{RegAudControl, 0xA, 0}, {RegAudControl, 0xA, 0x8}});
  EXPECT_EQ(GetAudioToneState(device_), 0u);
  EXPECT_EQ(Stored("AudioToneState"), 0);
  EXPECT_EQ(Stored("AudioMonitorState"), 1);
  // Setting the same monitor state again writes nothing.
  ExpectWrites([&] { SetAudioMonitorState(device_, 1, true, false); }, {});  // unchanged

  // The mux nibble holds (setting - 1) & 0xF, whatever the setting.
  ExpectWrites([&] { SetAudioMuxSetting(device_, 1, 0, false, false); }, {{RegAudSourceSelect, 0xF0, 0xF0}});
  // 17 - 1 = 16, and 16 & 0xF = 0, so the nibble is cleared while the registry keeps 17.
  ExpectWrites([&] { SetAudioMuxSetting(device_, 1, 17, false, false); }, {{RegAudSourceSelect, 0xF0, 0}});
  EXPECT_EQ(Stored("AudioMuxSetting1"), 17);
  // Mute 5 sets the system 2 bit and is stored unchanged.
  ExpectWrites([&] { SetAudioMuteState(device_, 2, 5, false, false); }, {{RegAudControl, 0x40, 0x40}});
  EXPECT_EQ(Stored("AudioMuteState2"), 5);
  // System 3 gets no write, and its getters report mute 0 and mux 1.
  ExpectWrites([&] { SetAudioMuteState(device_, 3, 1, false, false); }, {});
  EXPECT_EQ(GetAudioMuteState(device_, 3), 0u);
  EXPECT_EQ(GetAudioMuxSetting(device_, 3), 1u);

  // Property 37: the register follows, the registry keeps the old setting for the next start.
  Store("AudioMuxSetting0", REG_DWORD, 4);
  // Mux 3 puts 3 - 1 = 2 into the system 0 nibble.
  ExpectWrites([&] { ApplyAudioMultiplexor(device_, 0, 3); }, {{RegAudSourceSelect, 0xF, 2}});
  EXPECT_EQ(GetAudioMuxSetting(device_, 0), 3u);
  // The registry still holds the earlier 4, not the applied 3.
  EXPECT_EQ(Stored("AudioMuxSetting0"), 4);
}

}  // namespace
