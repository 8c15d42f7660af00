// The driver's FPGA loader against simulated boards: its file tables, the designs the board host ships, the header
// reader's limits, the programming handshake and its failures, the record it keeps, and the switch and
// firmware requests through the property server.
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "devlib/BitfileWriter.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"
#include "fixture.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/sim/board.h"
#include "ryx/sim/fpga_stream.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "windriver/bitfile_loader.h"
#include "windriver/driver.h"
#include "windriver/features.h"
#include "windriver/property_server.h"
#include "windriver/registers.h"

namespace {

// Reads the little-endian 32-bit word at byte offset `at`. The tests use it for property answers,
// such as a driver value at offset 0 or a register request's answer at offset 28.
ULONG Word(const std::vector<uint8_t>& b, size_t at) { return ryx::LoadLe32(b, at); }

// Each listed board id gets exactly one start-up file. 0x10120901 yields null while 0x10120900
// yields hd_top.bit, so the lookup compares the whole id. Ids outside the table, including 0 and
// all ones, yield null.
TEST(BitfileTables, StartupFileByBoardId) {
  const struct {
    ULONG board_id;
    const char* file;
  } cases[] = {
      {0x10111900, "sd_top.bit"},       {0x10133700, "sd_top.bit"},     {0x10120900, "hd_top.bit"},
      {0x10133901, "zdr_top.bit"},      {0x10152100, "zsd_22_top.bit"}, {0x10160100, "zhd_22_top.bit"},
      {0x10160200, "hdorx_2_top.bit"},  {0x10174700, "z2_top.bit"},     {0x10182800, "zdxt_top.bit"},
      {0x10183400, "zls_uart_top.bit"}, {0x10184500, "zlh_sd_top.bit"}, {0x10196500, "pemu2_top.bit"},
      {0x10120901, nullptr},            {0, nullptr},                   {0xFFFFFFFF, nullptr},
  };
  // Expected names are compared as strings; the unlisted ids must come back as a null pointer, not
  // an empty name.
  for (const auto& c : cases) {
    const char* file = StartupBitfileName(c.board_id);
    if (c.file)
      EXPECT_STREQ(file, c.file) << std::hex << c.board_id;
    else
      EXPECT_EQ(file, nullptr) << std::hex << c.board_id;
  }
}

// The switch table is keyed on board and type together. Type 1 names a file on 0x10182800 but
// nothing on 0x10184500, and type 3 names one on 0x10174700 but not on 0x10196500. Type 0 and type
// 9 name nothing on any board tried.
TEST(BitfileTables, SwitchFileByTypeAndBoard) {
  const struct {
    ULONG type;
    ULONG board_id;
    const char* file;
  } cases[] = {
      {1, 0x10182800, "zhds_top.bit"},   {2, 0x10182800, "zdxt_top.bit"},     {3, 0x10174700, "z2_top.bit"},
      {4, 0x10174700, "z2_uc_top.bit"},  {5, 0x10184500, "zlh_sd_top.bit"},   {6, 0x10184500, "zlh_hd_top.bit"},
      {7, 0x10183400, "zls_uart_top.bit"}, {8, 0x10183400, "zls_top.bit"},   {1, 0x10184500, nullptr},
      {3, 0x10196500, nullptr},          {0, 0x10182800, nullptr},            {9, 0x10183400, nullptr},
  };
  for (const auto& c : cases) {
    const char* file = SwitchBitfileName(c.board_id, c.type);
    if (c.file)
      EXPECT_STREQ(file, c.file) << c.type;
    else
      EXPECT_EQ(file, nullptr) << c.type << " " << std::hex << c.board_id;
  }
  // The flag picks between the board's two firmware files: true gives zdxt_top.bit, false gives
  // zhds_top.bit. A board without such a pair, like 0x10184500, gets null.
  EXPECT_STREQ(FirmwareBitfileName(0x10182800, true), "zdxt_top.bit");
  EXPECT_STREQ(FirmwareBitfileName(0x10182800, false), "zhds_top.bit");
  EXPECT_EQ(FirmwareBitfileName(0x10184500, true), nullptr);
  // The kind depends on board and file together. z2_top.bit is a switch file on 0x10174700 yet has
  // no firmware kind there.
  EXPECT_EQ(BitfileKindOf(0x10182800, "zdxt_top.bit"), kBitfileKindHDFirmware);
  EXPECT_EQ(BitfileKindOf(0x10182800, "zhds_top.bit"), kBitfileKindSDFirmware);
  EXPECT_EQ(BitfileKindOf(0x10174700, "z2_top.bit"), kBitfileKindNone);
}

// Maps a design name, as read from a bitfile header, to the board's switch type, or to 0. A name
// valid on another board, a name with trailing characters, or a name without its extension all
// give 0.
TEST(BitfileTables, DesignClassifier) {
  const struct {
    ULONG board_id;
    const char* design;
    ULONG type;
  } cases[] = {
      {0x10174700, "z2_top.ncd", 3},     {0x10174700, "z2_uc_top.ncd", 4}, {0x10182800, "zhds_top.ncd", 1},
      {0x10182800, "zdm_top.ncd", 2},    {0x10183400, "zls_top.ncd", 7},   {0x10183400, "zls_ch2.ncd", 8},
      {0x10184500, "zlh_sd_top.ncd", 5}, {0x10184500, "zlh_hd_top.ncd", 6}, {0x10196500, "z2_top.ncd", 0},
      {0x10184500, "zlh_sd_top.ncdX", 0}, {0x10174700, "z2_top", 0},
  };
  // strlen + 1 passes the terminating null, so the whole text takes part in the comparison.
  for (const auto& c : cases) EXPECT_EQ(ClassifyDesign(c.board_id, c.design, strlen(c.design) + 1), c.type) << c.design;
  // Compared as texts of at most 16 bytes: what follows the 16th byte does not count.
  EXPECT_EQ(ClassifyDesign(0x10184500, "zlh_sd_top.ncd", 14), 5u);
  // With 14 bytes the terminator is not needed for a match. With 13 bytes the extension is cut,
  // and no type matches a prefix.
  EXPECT_EQ(ClassifyDesign(0x10184500, "zlh_sd_top.nc", 13), 0u);
}

// A device object over a simulated board's register window, with the shipped designs in the kernel's
// driver folder.
class Loader : public ::testing::Test {
 protected:
  // Makes a unique temporary folder and points the kernel data folder at it. It then installs the
  // shipped bitfiles into its drivers subfolder, which is where WriteFile replaces them.
  void SetUp() override {
    char tmpl[] = "/tmp/ryx-loader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    ASSERT_TRUE(ryx::kernel::SetKernelDataFolder(folder_));
    std::string error;
    ASSERT_TRUE(ryx::boardhost::InstallShippedBitfiles(folder_ + "/drivers", &error)) << error;
  }
  // Device objects are destroyed before the deque is cleared, so the boards whose register arrays
  // they map still exist while the devices go. Afterwards the data folder is reset and the
  // temporary tree removed.
  void TearDown() override {
    for (auto& d : devices_) DestroyDeviceObject(d.device);
    devices_.clear();
    ryx::kernel::SetKernelDataFolder("");
    std::filesystem::remove_all(folder_);
  }

  // Pairs a simulated board, which owns the register memory, with the raw device object over it.
  // TearDown must destroy that device explicitly.
  struct Attached {
    std::unique_ptr<ryx::sim::Board> board;
    COrx2Device* device;
  };

  // A board of `board_id` and its device object; the first is also board() and device().
  Attached& Add(ULONG board_id, const ryx::sim::Faults& faults = {}) {
    // The faults given here are injected into this board only. A default set gives a board that
    // behaves normally.
    ryx::sim::BoardConfig config;
    config.board_id = board_id;
    config.faults = faults;
    Attached a;
    a.board = ryx::sim::Board::Create(config);
    EXPECT_TRUE(a.board);
    a.device = CreateDeviceObject(nullptr);
    // const_cast drops the read-only view the board hands out, so the driver can write through its
    // mapped window.
    a.device->ba0.mapped = const_cast<uint32_t*>(a.board->Registers());
    a.device->ba0.size = kBa0Length;
    a.device->board_id = board_id;
    a.device->power_state = PowerDeviceD0;
    // Runs only once the window, its length, the board id and the D0 power state are in place.
    MapRegisterPointers(a.device);
    // push_back on a deque keeps earlier elements where they are. References returned by earlier
    // calls, such as two boards held at once, stay usable.
    devices_.push_back(std::move(a));
    return devices_.back();
  }
  ryx::sim::Board& board() { return *devices_.front().board; }
  COrx2Device* device() { return devices_.front().device; }

  // Truncates and replaces a file in the drivers folder. Tests use it to swap a shipped design for
  // a damaged or crafted one before the next load.
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(folder_ + "/drivers/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Rebuilds the exact bytes of a shipped bitfile by name. An unknown name gives an empty vector.
  static std::vector<uint8_t> Shipped(const std::string& name) {
    for (const ryx::boardhost::ShippedBitfile& f : ryx::boardhost::ShippedBitfiles())
      if (f.file_name == name) return ryx::boardhost::BuildShippedBitfile(f);
    return {};
  }

  // Parses the device's raw 1024-byte record. A parse failure fails the test but still returns the
  // default-constructed info.
  static BitFileInfo Record(COrx2Device* d) {
    BitFileInfo info;
    EXPECT_TRUE(BitFileInfo::Parse(d->bitfile_info, &info));
    return info;
  }

  // One RyxCustomProps request served by the driver.
  static NTSTATUS Custom(COrx2Device* d, ULONG id, bool get, std::vector<uint8_t>& record) {
    std::vector<uint8_t> property = record;
    PropertyHeader{kRyxCustomPropsSet, id, get ? kPropertyFlagGet : kPropertyFlagSet}.Build(property);
    PropertyCall call;
    call.device = d;
    call.id = id;
    call.property = property;
    call.data = record;
    return get ? ServeCustomGet(call) : ServeCustomSet(call);
  }
  // A set of the virtual switch register with `type` as its value; mask and shift are both all
  // ones, as the switch request carries them.
  static NTSTATUS SwitchBitfile(COrx2Device* d, ULONG type) {
    std::vector<uint8_t> rec(RegisterRequest::kSize);
    RegisterRequest r;
    r.reg = kRegSwitchBitfile;
    r.value = type;
    r.mask = r.shift = 0xFFFFFFFF;
    r.Build(rec);
    return Custom(d, kPropRegister, false, rec);
  }
  // The data is pre-filled with 0xEE, so a value the driver failed to write would not read as 0 or
  // 1. Only the first word is returned, and the get must succeed.
  static ULONG DriverValue(COrx2Device* d, ULONG id) {
    std::vector<uint8_t> data(4, 0xEE);
    std::vector<uint8_t> header(kPropertyHeaderSize);
    PropertyHeader{kRyxCustomPropsSet, id, kPropertyFlagGet}.Build(header);
    PropertyCall call;
    call.device = d;
    call.id = id;
    call.property = header;
    call.data = data;
    EXPECT_EQ(ServeCustomGet(call), STATUS_SUCCESS);
    return Word(data, 0);
  }

  // Collects, in write order, every value the first board saw on the FPGA program port. The
  // handshake is checked by its first and last entries.
  std::vector<ULONG> PortWrites() const {
    std::vector<ULONG> v;
    for (const auto& e : devices_.front().board->WriteLog())
      if (e.reg == RegFlashProgramReg) v.push_back(e.value);
    return v;
  }

  std::string folder_;
  std::deque<Attached> devices_;  // references stay valid as boards are added
};

// Start-up load on a board without switch types. The design must end both configured and started,
// with the board id it was built for.
TEST_F(Loader, StartupDesignAndItsRecord) {
  Add(0x10196500);
  ASSERT_TRUE(DownloadBitFile(device()));
  ryx::sim::FpgaDesign design = board().LoadedDesign();
  EXPECT_TRUE(design.configured);
  EXPECT_TRUE(design.started);
  EXPECT_EQ(design.board_id, 0x10196500u);
  // Only the two ends of the port sequence are checked: 0x100 first and 0x400 last.
  EXPECT_EQ(PortWrites().front(), 0x100u);
  EXPECT_EQ(PortWrites().back(), 0x400u);

  // Property 17 hands out what the loader filled.
  std::vector<uint8_t> rec(BitFileInfoRequest::kSize);
  ASSERT_EQ(Custom(device(), kPropBitFileInformation, true, rec), STATUS_SUCCESS);
  BitFileInfoRequest answer;
  ASSERT_TRUE(BitFileInfoRequest::Parse(rec, RecordLayout::k64Bit, &answer));
  EXPECT_EQ(answer.info.version, 3u);
  EXPECT_EQ(answer.info.record_size, 1024u);
  // The recorded stream length equals the size of the configuration stream the simulator builds
  // for this board.
  EXPECT_EQ(answer.info.stream_length, ryx::sim::BuildConfigStream(0x10196500, 0, 1024).size());
  EXPECT_EQ(BitFileInfo::Text(answer.info.date), "2005/06/17");
  EXPECT_EQ(BitFileInfo::Text(answer.info.time), "12:00:00");
  EXPECT_EQ(BitFileInfo::Text(answer.info.design_name), "pemu2_top.ncd");
  // The start-up design of this board classifies as no switch type, so both the record's type and
  // the loaded kind are 0.
  EXPECT_EQ(answer.info.bitfile_type, 0u);
  EXPECT_EQ(DriverValue(device(), kPropLoadedBitfileKind), 0u);
}

// This id has no start-up file in the table. The loader fails before any port write, and the
// record's version stays 0.
TEST_F(Loader, BoardWithoutAFileOpensNothing) {
  Add(0x10120901);
  board().ClearWriteLog();
  EXPECT_FALSE(DownloadBitFile(device()));
  EXPECT_TRUE(PortWrites().empty());
  EXPECT_EQ(Record(device()).version, 0u);  // never filled
}

// 0x10184500 switches only between types 5 and 6. A refused switch leaves the record untouched. A
// switch that succeeds updates the record's type and design name as well as the board's loaded
// design.
TEST_F(Loader, SwitchThroughVirtualRegister) {
  Add(0x10184500);
  ASSERT_TRUE(DownloadBitFile(device()));
  EXPECT_EQ(Record(device()).bitfile_type, 5u);  // its start-up design is the SD one

  const BitFileInfo before = Record(device());
  // Type 1 belongs to another board, 0 and 9 are outside the table, and 7 belongs to yet another
  // board; all four answer STATUS_UNSUCCESSFUL.
  for (ULONG type : {1u, 0u, 9u, 7u}) EXPECT_EQ(SwitchBitfile(device(), type), STATUS_UNSUCCESSFUL) << type;
  EXPECT_EQ(Record(device()).bitfile_type, before.bitfile_type);

  ASSERT_EQ(SwitchBitfile(device(), 6), STATUS_SUCCESS);
  EXPECT_EQ(Record(device()).bitfile_type, 6u);
  EXPECT_EQ(BitFileInfo::Text(Record(device()).design_name), "zlh_hd_top.ncd");
  EXPECT_EQ(board().LoadedDesign().type, 6u);
  ASSERT_EQ(SwitchBitfile(device(), 5), STATUS_SUCCESS);
  EXPECT_EQ(board().LoadedDesign().type, 5u);
  EXPECT_EQ(Record(device()).bitfile_type, 5u);
}

// Two boards side by side. The dual-firmware board starts on its HD firmware, and a get of a
// reload property performs the reload and answers 1 on success.
TEST_F(Loader, FirmwareReloadsProgramTheStandardAndKind) {
  Attached& dual = Add(0x10182800);
  Attached& other = Add(0x10196500);
  ASSERT_TRUE(DownloadBitFile(dual.device));
  ASSERT_TRUE(DownloadBitFile(other.device));
  EXPECT_EQ(DriverValue(dual.device, kPropLoadedBitfileKind), kBitfileKindHDFirmware);

  EXPECT_EQ(DriverValue(dual.device, kPropReloadSDFirmware), 1u);
  // The SD reload programs the standard, geometry and frame-rate fields of global control and the
  // output timing, besides loading zhds_top.bit.
  const ULONG global = dual.board->Read(RegGlobalControl);
  EXPECT_EQ((global & kRegMaskVideoStandard) >> 7, 2u);
  EXPECT_EQ((global & kRegMaskFrameGeometry) >> 3, 2u);
  EXPECT_EQ(global & kRegMaskFrameRate, 4u);
  EXPECT_EQ(dual.board->Read(RegOutputTimingControl), 0x20D05A0u);
  EXPECT_EQ(Record(dual.device).bitfile_type, 1u);  // "zhds_top.ncd"
  EXPECT_EQ(dual.board->LoadedDesign().type, 1u);
  EXPECT_TRUE(UsesSDCaptureSetup(dual.device));

  // The kind is the board's own.
  EXPECT_EQ(DriverValue(dual.device, kPropLoadedBitfileKind), kBitfileKindSDFirmware);
  // The same kind can be read through the virtual register kRegLoadedBitfileKind; the answer lands
  // at byte 28 of the request record.
  std::vector<uint8_t> rec(RegisterRequest::kSize);
  RegisterRequest r;
  r.reg = kRegLoadedBitfileKind;
  r.Build(rec);
  ASSERT_EQ(Custom(dual.device, kPropRegister, true, rec), STATUS_SUCCESS);
  EXPECT_EQ(Word(rec, 28), kBitfileKindSDFirmware);
  // The board without a firmware pair keeps kind 0, and its HD reload is refused with 0.
  EXPECT_EQ(DriverValue(other.device, kPropLoadedBitfileKind), 0u);
  EXPECT_EQ(DriverValue(other.device, kPropReloadHDFirmware), 0u);

  // Back on HD the output timing changes and the standard field returns to 0, so each reload
  // reprograms both.
  EXPECT_EQ(DriverValue(dual.device, kPropReloadHDFirmware), 1u);
  EXPECT_EQ(dual.board->Read(RegOutputTimingControl), 0x4630770u);
  EXPECT_EQ((dual.board->Read(RegGlobalControl) & kRegMaskVideoStandard) >> 7, 0u);
  EXPECT_EQ(DriverValue(dual.device, kPropLoadedBitfileKind), kBitfileKindHDFirmware);
}

// A failed programming keeps the record and kind of the design before it, and a reload says 0.
TEST_F(Loader, FailedProgrammingKeepsRecordAndKind) {
  // The SD reload succeeds first, so the record and kind that must survive the failure belong to a
  // real design.
  Add(0x10182800);
  ASSERT_EQ(DriverValue(device(), kPropReloadSDFirmware), 1u);
  const std::array<UCHAR, 1024> record = device()->bitfile_info;

  std::vector<uint8_t> file = Shipped("zdxt_top.bit");
  file.pop_back();  // one byte short of N
  WriteFile("zdxt_top.bit", file);
  // The board is left unconfigured, yet the driver keeps the previous record, kind and timing,
  // because nothing is committed before the programming ends well.
  EXPECT_EQ(DriverValue(device(), kPropReloadHDFirmware), 0u);
  EXPECT_FALSE(board().LoadedDesign().configured);
  EXPECT_EQ(device()->bitfile_info, record);
  EXPECT_EQ(DriverValue(device(), kPropLoadedBitfileKind), kBitfileKindSDFirmware);
  EXPECT_EQ(board().Read(RegOutputTimingControl), 0x20D05A0u);  // the HD standard was not programmed
}

// Headers that lie about their lengths, or whose sync word comes too late, fail before anything reaches
// the FPGA port.
TEST_F(Loader, CraftedHeadersFailWithoutProgramming) {
  Add(0x10196500);
  const std::vector<uint8_t> good = Shipped("pemu2_top.bit");
  const std::vector<uint8_t> config = ryx::sim::BuildConfigStream(0x10196500, 0, 1024);
  const size_t header = good.size() - config.size() + 8;  // up to and with the sync word

  // A header of exactly `size` bytes up to its sync word: the design name grows to fit.
  auto sized = [&](size_t size) {
    // Each crafted header begins with the 13 preamble bytes of a real bitfile.
    std::vector<uint8_t> f(kBitfilePreamble, kBitfilePreamble + 13);
    // A text field is a tag byte, then a big-endian 16-bit length that counts the terminating
    // null, then the text and its null.
    auto text = [&](char tag, std::string t) {
      t.push_back('\0');
      f.push_back(static_cast<uint8_t>(tag));
      f.push_back(static_cast<uint8_t>(t.size() >> 8));
      f.push_back(static_cast<uint8_t>(t.size()));
      f.insert(f.end(), t.begin(), t.end());
    };
    // Preamble 13, four tag and length heads 12, three one-character texts with nulls 6, the 'e'
    // tag with its count 5, and the 8 stream bytes up to the sync word: 44. For size 127 field a
    // holds 82 characters plus a null, 83 bytes, and 44 + 83 = 127.
    const size_t fixed = 13 + 4 * 3 + 2 + 2 + 2 + 5 + 8;  // with one-character part, date and time
    text('a', std::string(size - fixed - 1, 'x'));
    text('b', "p");
    text('c', "d");
    text('d', "t");
    f.push_back('e');
    // N, the length of the configuration stream that follows, goes out big-endian, high byte
    // first.
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(config.size() >> s));
    f.insert(f.end(), config.begin(), config.end());
    return f;
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool loads;
  };
  std::vector<Case> cases;
  // The bound is sharp: a sync word ending at byte 127 loads, one ending at byte 128 is refused.
  cases.push_back({"sync word ends at byte 127", sized(127), true});
  cases.push_back({"sync word ends at byte 128", sized(128), false});
  {
    std::vector<uint8_t> f = good;
    // Byte 5 lies inside the 13-byte preamble, so the file no longer matches it.
    f[5] ^= 0xFF;
    cases.push_back({"preamble", f, false});
  }
  {
    std::vector<uint8_t> f = good;
    f[14] = 0xFF;  // design name length far past the bytes read
    f[15] = 0xFF;
    cases.push_back({"field a too long", f, false});
  }
  {
    std::vector<uint8_t> f = good;
    // Counting back from the end of the sync word: 8 stream bytes, 4 bytes of N, then the tag,
    // which makes header - 13.
    f[header - 13] = 'f';  // the 'e' tag
    cases.push_back({"tag e", f, false});
  }
  {
    std::vector<uint8_t> f = good;
    const uint8_t four[4] = {0, 0, 0, 4};  // N shorter than the sync word it counts
    // N occupies the 4 bytes just before the 8 stream bytes, from header - 12.
    std::copy(four, four + 4, f.begin() + static_cast<long>(header) - 12);
    cases.push_back({"N below 8", f, false});
  }
  cases.push_back({"empty file", {}, false});
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 40), false});

  // Before each case the file is replaced, the log cleared and the record saved. A refused file
  // must leave no port write and an unchanged record, and on every path the loader must drop its
  // file and header pointers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("pemu2_top.bit", c.file);
    board().ClearWriteLog();
    const std::array<UCHAR, 1024> record = device()->bitfile_info;
    EXPECT_EQ(DownloadBitFile(device()), c.loads);
    if (!c.loads) {
      EXPECT_TRUE(PortWrites().empty());
      EXPECT_EQ(device()->bitfile_info, record);
    }
    EXPECT_EQ(device()->bitfile_loader.file, nullptr);
    EXPECT_EQ(device()->bitfile_loader.header, nullptr);
  }
  // No block under the header pool tag remains in use, so the header buffer is freed whether the
  // load succeeds or fails.
  EXPECT_EQ(ryx::kernel::QueryPoolTag(kBitfileHeaderTag).blocks_in_use, 0u);
}

// With the start-up file deleted, the load fails before the program port is touched.
TEST_F(Loader, MissingFile) {
  Add(0x10196500);
  std::filesystem::remove(folder_ + "/drivers/pemu2_top.bit");
  EXPECT_FALSE(DownloadBitFile(device()));
  EXPECT_TRUE(PortWrites().empty());
}

// Each case adds a fresh board carrying one fault. It checks a lower bound on the virtual time
// spent, the last value written to the port, and that neither a record nor a kind was kept.
TEST_F(Loader, HandshakeFailures) {
  struct Case {
    const char* name;
    ryx::sim::Faults faults;
    ryx::Time least;  // virtual time the load takes at least
    // The last value written to the program port before the loader gives up.
    ULONG last_port_write;
  };
  ryx::sim::Faults stuck, no_done, stalled;
  stuck.stuck_ready = true;
  no_done.no_done = true;
  stalled.stalled_audio_counter = true;
  const Case cases[] = {
      {"ready bit stays set", stuck, ryx::Milliseconds(20), 0},
      {"DONE never comes", no_done, ryx::Milliseconds(20 + 3000), 0x400},
      {"audio counter stands still", stalled, ryx::Milliseconds(20), 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board per case: device() and board() still name the first one, so the case uses `a`
    // throughout.
    Attached& a = Add(0x10196500, c.faults);
    const ryx::Time start = ryx::Now();
    EXPECT_FALSE(DownloadBitFile(a.device));
    // A missing DONE costs at least 3000 ms more than the other faults, so the wait for it is not
    // cut short.
    EXPECT_GE(ryx::Now() - start, c.least);
    std::vector<ULONG> writes;
    for (const auto& e : a.board->WriteLog())
      if (e.reg == RegFlashProgramReg) writes.push_back(e.value);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), c.last_port_write);
    EXPECT_EQ(Record(a.device).version, 0u);
    EXPECT_EQ(GetLoadedBitfileKind(a.device), 0u);
  }
}

// Two switch requests on one board at once: each load runs whole, one after the other.
TEST_F(Loader, LoadsOnOneBoardFollowEachOther) {
  // Two threads ask for types 5 and 6 at once. The board must see exactly two more loads and no
  // new guest errors.
  Add(0x10184500);
  const uint64_t loads = board().LoadedDesign().loads;
  const uint64_t errors = board().GuestErrorCount();
  bool first = false, second = false;
  std::thread a = ryx::StartThread([&] { first = DownloadBitFileOfType(device(), 5); });
  std::thread b = ryx::StartThread([&] { second = DownloadBitFileOfType(device(), 6); });
  {
    ryx::Clock::IdleScope idle;
    a.join();
    b.join();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(board().LoadedDesign().loads, loads + 2);
  EXPECT_EQ(board().GuestErrorCount(), errors);
  // Which request finishes last is not fixed, so the record is compared with whatever design the
  // board ended on.
  EXPECT_EQ(Record(device()).bitfile_type, board().LoadedDesign().type);
}

// As the board host runs it: the shipped designs in the data folder, the driver loaded and the board
// started by the kernel layer, a client's requests reading the record and switching the design.
TEST(BitfileEndToEnd, StartLoadsAndAClientSwitches) {
  char tmpl[] = "/tmp/ryx-bitfile-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  ASSERT_TRUE(ryx::kernel::SetKernelDataFolder(folder));
  ASSERT_TRUE(ryx::boardhost::InstallShippedBitfiles(folder + "/drivers"));
  ryx::sim::BoardConfig config;
  config.board_id = 0x10184500;
  auto board = ryx::sim::Board::Create(config);
  ASSERT_TRUE(board);
  // The same bus index names the board for start, power changes and stop.
  const int index = 6;
  ryx::kernel::BusBoard bus = ryx::kernel::AttachBoard(index, board.get());
  ASSERT_EQ(ryx::kernel::LoadDriver(DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(ryx::kernel::AddDevice(bus), STATUS_SUCCESS);
  // Starting the device loads the start-up design, type 5 on this board.
  ASSERT_EQ(ryx::kernel::StartDevice(index), STATUS_SUCCESS);
  EXPECT_TRUE(board->LoadedDesign().started);
  EXPECT_EQ(board->LoadedDesign().type, 5u);

  ryx::kernel::ClientProcess process(getpid(), 64);
  ClientScope client(getpid(), 64);
  // One board gives exactly one interface of the custom property set.
  auto paths = ryx::kernel::EnumerateDeviceInterfaces(kRyxCustomPropsGuid);
  ASSERT_EQ(paths.size(), 1u);
  uint64_t file = 0;
  ASSERT_EQ(ryx::kernel::OpenFile(paths[0], process, &file), STATUS_SUCCESS);
  // Each request goes through the kernel layer as IOCTL_KS_PROPERTY on the opened file. The answer
  // is written to `out`, a buffer sized like the request.
  auto request = [&](std::vector<uint8_t> in, std::vector<uint8_t>* out) {
    uint64_t information = 0;
    return ryx::kernel::DeviceControl(process, file, IOCTL_KS_PROPERTY, in, out, &information);
  };
  // Reads the bitfile record with a get request and parses it in the 64-bit layout.
  auto record = [&] {
    BitFileInfoRequest q;
    q.header.flags = kPropertyFlagGet;
    std::vector<uint8_t> rec(BitFileInfoRequest::kSize);
    q.Build(rec);
    std::vector<uint8_t> out = rec;
    EXPECT_EQ(request(rec, &out), STATUS_SUCCESS);
    BitFileInfoRequest answer;
    EXPECT_TRUE(BitFileInfoRequest::Parse(out, RecordLayout::k64Bit, &answer));
    return answer.info;
  };
  // A set of the virtual switch register, built the same way as the fixture's SwitchBitfile.
  auto switch_to = [&](ULONG type) {
    RegisterRequest q;
    q.header.flags = kPropertyFlagSet;
    q.reg = kRegSwitchBitfile;
    q.value = type;
    q.mask = q.shift = 0xFFFFFFFF;
    std::vector<uint8_t> rec(RegisterRequest::kSize);
    q.Build(rec);
    std::vector<uint8_t> out = rec;
    return request(rec, &out);
  };

  EXPECT_EQ(BitFileInfo::Text(record().design_name), "zlh_sd_top.ncd");
  EXPECT_EQ(record().bitfile_type, 5u);
  EXPECT_EQ(switch_to(6), STATUS_SUCCESS);
  EXPECT_EQ(board->LoadedDesign().type, 6u);
  EXPECT_EQ(record().bitfile_type, 6u);
  // Type 2 belongs to 0x10182800, so this board refuses it and keeps design 6.
  EXPECT_EQ(switch_to(2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(board->LoadedDesign().type, 6u);

  // The return to full power and a new start load the start-up design again.
  const uint64_t loads = board->LoadedDesign().loads;
  EXPECT_EQ(ryx::kernel::SetPowerDevice(index, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(ryx::kernel::SetPowerDevice(index, PowerDeviceD0), STATUS_SUCCESS);
  // Going from D3 back to D0 costs exactly one load and restores the start-up design, even though
  // design 6 was loaded.
  EXPECT_EQ(board->LoadedDesign().loads, loads + 1);
  EXPECT_EQ(board->LoadedDesign().type, 5u);
  EXPECT_EQ(switch_to(6), STATUS_SUCCESS);
  // A stop and a new start likewise bring back type 5, and the record follows.
  EXPECT_EQ(ryx::kernel::StopDevice(index), STATUS_SUCCESS);
  EXPECT_EQ(ryx::kernel::StartDevice(index), STATUS_SUCCESS);
  EXPECT_EQ(board->LoadedDesign().type, 5u);
  EXPECT_EQ(record().bitfile_type, 5u);

  // Teardown runs in reverse: close the client's file, unload the driver, detach the board, reset
  // the data folder, then delete it.
  EXPECT_EQ(ryx::kernel::CloseFile(process, file), STATUS_SUCCESS);
  ryx::kernel::UnloadDriver();
  ryx::kernel::DetachBoard(index);
  ryx::kernel::SetKernelDataFolder("");
  std::filesystem::remove_all(folder);
}

}  // namespace
