/*
 * Checks the per-board lookup functions and the register helpers against literal expectations. The
 * board half uses a row table that gives every column for chosen IDs. It also checks that unknown
 * IDs yield zeros and leave the name untouched, runs cross-row invariants over the known-ID list,
 * and checks 2K frame layouts and the set of separate-window boards. The register half checks the
 * register name table and reserved-name numbering, the split frame-rate field in the global
 * control word, and per-source decoding of the input status word. It also checks virtual register
 * access rules and the packed driver version word. Each test stands alone, and SCOPED_TRACE tags
 * failures inside loops with the ID or standard in hex.
 */
#include <gtest/gtest.h>

#include <string>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"

namespace {

// One mebibyte; the frame and memory sizes below are whole multiples of it, e.g. 8 * kMB is
// 8388608 bytes.
constexpr uint32_t kMB = 1024 * 1024;

// IDs that EveryKnownBoardIsConsistent and SeparateWindowIdsAreExactlyTheListedOnes loop over; 0
// is included and must pass IsKnownBoardId like the rest. A board added to the tables but not to
// this list is checked by neither loop.
const uint32_t kKnownIds[] = {0,          0x10111900, 0x10113800, 0x10113801, 0x10114400, 0x10120900,
                              0x10120901, 0x10128600, 0x10133700, 0x10133900, 0x10133901, 0x10148300,
                              0x10152100, 0x10156100, 0x10160100, 0x10160200, 0x10174700, 0x10182800,
                              0x10183400, 0x10184500, 0x10196500};

// Expected output of each per-board query for one ID, in the order RowsGiveEveryColumn compares
// them.
struct BoardCase {
  uint32_t id;
  const char* name;
  // Expected results of BoardSupportsSD, BoardSupportsHD and BoardSupports2K.
  bool sd, hd, twoK;
  uint16_t channels;
  // Compared in order with GetRegisterSpaceSize, GetMemorySize, GetChannel2Offset, GetFrameSize,
  // GetFrameCount (both without a standard) and GetRegisterCount.
  uint32_t registerSpace, memory, channel2Offset, frameSize, frameCount, registersSaved;
  // Expected BoardHasSeparateChannelWindows result.
  bool separate;
};

// Rows that carry each kind of board: first family, SD-only, separate-window, 2K, second generation,
// the no-board row and an unknown ID.
const BoardCase kBoardCases[] = {
    {0, "HDOrx ", false, true, false, 1, 1024, 64 * kMB, 32 * kMB, 8 * kMB, 8, 63, true},
    {0x10111900, "RavuSD ", true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, 63, false},
    {0x10113801, "PemuHD(mm) -R ", false, true, false, 1, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10128600, "PemuSD22 MM ", true, false, false, 2, 4096, 16 * kMB, 8 * kMB, 2 * kMB, 64, 63, true},
    {0x10148300, "PemuHD22 ", false, true, true, 2, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10160100, "PemuHD22 MM ", false, true, true, 2, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10174700, "RAVU2 ", true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, 146, false},
    {0x10183400, "PEMU LS ", true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 32, 146, false},
    {0x10196500, "PEMU2 ", true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, 146, false},
    {0xFFFFFFFF, "BOARD NOT FOUND ", false, false, false, 1, 0, 0, 0, 0, 0, 0, false},
};

// Checks every getter for each row. The name starts as "previous", so a lookup that wrote nothing
// shows up as a mismatch instead of matching an empty default. The 0xFFFFFFFF row shows that this
// ID has its own name and a channel count of 1, although it is not in kKnownIds.
TEST(BoardTables, RowsGiveEveryColumn) {
  for (const BoardCase& c : kBoardCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    std::string name = "previous";
    GetBoardName(c.id, name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(BoardSupportsSD(c.id), c.sd);
    EXPECT_EQ(BoardSupportsHD(c.id), c.hd);
    EXPECT_EQ(BoardSupports2K(c.id), c.twoK);
    EXPECT_EQ(GetChannelCount(c.id), c.channels);
    EXPECT_EQ(GetRegisterSpaceSize(c.id), c.registerSpace);
    EXPECT_EQ(GetMemorySize(c.id), c.memory);
    EXPECT_EQ(GetChannel2Offset(c.id), c.channel2Offset);
    EXPECT_EQ(GetFrameSize(c.id), c.frameSize);
    EXPECT_EQ(GetFrameCount(c.id), c.frameCount);
    EXPECT_EQ(GetRegisterCount(c.id), c.registersSaved);
    EXPECT_EQ(BoardHasSeparateChannelWindows(c.id), c.separate);
  }
}

// The IDs include one just above 0x10174700, one just below 0x10196500 and one beside the
// 0xFFFFFFFF row; each must miss the tables entirely. GetBoardName writes nothing and
// IsKnownBoardId is false.
TEST(BoardTables, UnknownIdGivesNothingAndLeavesTheName) {
  for (uint32_t id : {0x1u, 0x10174701u, 0x10196400u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    std::string name = "keep me";
    GetBoardName(id, name);
    EXPECT_EQ(name, "keep me");
    EXPECT_FALSE(IsKnownBoardId(id));
    EXPECT_FALSE(BoardSupportsSD(id) || BoardSupportsHD(id) || BoardSupports2K(id));
    // An unknown ID still reports one channel, the same as the 0xFFFFFFFF row, while the other
    // numeric getters give 0.
    EXPECT_EQ(GetChannelCount(id), 1);
    // ORing the six getters checks all of them against zero in one expectation; a failure does not
    // say which getter was nonzero.
    EXPECT_EQ(GetRegisterSpaceSize(id) | GetMemorySize(id) | GetChannel2Offset(id) | GetFrameSize(id) |
                  GetFrameCount(id) | GetRegisterCount(id),
              0u);
    EXPECT_FALSE(BoardHasSeparateChannelWindows(id));
    // The overloads that take a standard must also give 0 for an unknown ID, including for the 2K
    // standard.
    EXPECT_EQ(GetFrameSize(id, kStandard2K), 0u);
    EXPECT_EQ(GetFrameCount(id, kStandard2K), 0u);
  }
}

// Pins both columns for 0x10183400: GetRegisterCount reports 146 saved registers and
// GetRegisterSpaceSize reports 4096, so neither value is derived from the other.
TEST(BoardTables, RegisterCountMayExceedTheRegisterSpace) {
  EXPECT_EQ(GetRegisterCount(0x10183400), 146u);
  EXPECT_EQ(GetRegisterSpaceSize(0x10183400), 4096u);
}

// Invariants over every row catch a mistyped cell without restating the table.
TEST(BoardTables, EveryKnownBoardIsConsistent) {
  for (uint32_t id : kKnownIds) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    EXPECT_TRUE(IsKnownBoardId(id));
    std::string name;
    GetBoardName(id, name);
    // The ASSERT ends this test before name.back() and name[name.size() - 2] could index a string
    // shorter than two characters.
    ASSERT_GE(name.size(), 2u);
    // Each name ends in exactly one space: the last character is a space and the one before it is
    // not.
    EXPECT_EQ(name.back(), ' ');
    EXPECT_NE(name[name.size() - 2], ' ');
    // A known board handles SD or HD, and 2K only where it also handles HD.
    EXPECT_TRUE(BoardSupportsSD(id) || BoardSupportsHD(id));
    EXPECT_TRUE(!BoardSupports2K(id) || BoardSupportsHD(id));
    // HD frames need 8 MB, SD-only boards use 2 MB.
    EXPECT_EQ(GetFrameSize(id), BoardSupportsHD(id) ? 8 * kMB : 2 * kMB);
    // A saved register must lie inside the register window the driver serves.
    EXPECT_LE(GetRegisterCount(id), kBoardRegisterCount);
    // Channel 2's offset must fall inside board memory, e.g. 8 MB inside 128 MB for 0x10111900.
    EXPECT_LT(GetChannel2Offset(id), GetMemorySize(id));
    // Separate-window boards are left out of the fit checks.
    if (!BoardHasSeparateChannelWindows(id)) {
      // One window holds every frame, so the frames must fit in it (in 2K mode as well).
      EXPECT_LE(uint64_t{GetFrameSize(id)} * GetFrameCount(id), GetMemorySize(id));
      // The products are formed in uint64_t so that size times count cannot wrap in 32 bits before
      // the comparison. For 0x10148300 in 2K this is 16 MB × 16 = 256 MB, exactly its memory, and
      // its default 8 MB × 32 is also 256 MB.
      EXPECT_LE(uint64_t{GetFrameSize(id, kStandard2K)} * GetFrameCount(id, kStandard2K), GetMemorySize(id));
    }
  }
}

// On 0x10148300 and 0x10160100 the 2K standard doubles the frame to 16 MB and halves the count to
// 16, while 1080, 1080p, 525 and 720 keep 8 MB × 32. 0x10174700 keeps its table layout of 8 MB ×
// 16 in 2K, 0x10111900 keeps 2 MB × 64, and the not-found ID gives zeros.
TEST(BoardTables, FrameLayoutIn2KOnly2KBoards) {
  struct Case {
    uint32_t id;
    VideoStandard standard;
    uint32_t frameSize, frameCount;
  };
  const Case cases[] = {
      {0x10148300, kStandard2K, 16 * kMB, 16},     {0x10148300, kStandard1080, 8 * kMB, 32},
      {0x10148300, kStandard1080p, 8 * kMB, 32},   {0x10148300, kStandard525, 8 * kMB, 32},
      {0x10160100, kStandard2K, 16 * kMB, 16},     {0x10160100, kStandard720, 8 * kMB, 32},
      {0x10174700, kStandard2K, 8 * kMB, 16},      {0x10111900, kStandard2K, 2 * kMB, 64},
      {0xFFFFFFFF, kStandard2K, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " standard " << c.standard);
    EXPECT_EQ(GetFrameSize(c.id, c.standard), c.frameSize);
    EXPECT_EQ(GetFrameCount(c.id, c.standard), c.frameCount);
  }
}

// Checks BoardHasSeparateChannelWindows against an explicit list for each known ID. The final
// count of 7 also fails if an ID on the list has been dropped from kKnownIds, which the per-ID
// checks alone would not notice.
TEST(BoardTables, SeparateWindowIdsAreExactlyTheListedOnes) {
  const uint32_t separate[] = {0, 0x10113800, 0x10113801, 0x10114400, 0x10128600, 0x10160100, 0x10160200};
  int count = 0;
  for (uint32_t id : kKnownIds) {
    bool listed = false;
    for (uint32_t s : separate) listed = listed || s == id;
    EXPECT_EQ(BoardHasSeparateChannelWindows(id), listed) << std::hex << id;
    // A bool adds as 0 or 1, so count is the number of known IDs found on the list.
    count += listed;
  }
  EXPECT_EQ(count, 7);
}

// Spot-checks the register name table at its row edges: the DMA groups, the reserved runs, the
// three crossbar rows whose names are field lists, and the last row at 146. Register 147 and the
// driver-version virtual register have no name and give nullptr.
TEST(Registers, NameTableRows) {
  struct Case {
    uint32_t reg;
    const char* name;
  };
  const Case cases[] = {
      {RegGlobalControl, "RegGlobalControl"},
      {15, "RegRollControl"},
      {16, "RegReserved2"},
      {19, "RegReserved3"},
      {22, "RegInputStatus"},
      {32, "RegDMA1HostAddr"},
      {35, "RegDMA1NextDesc"},
      {36, "RegDMA2HostAddr"},
      {40, "RegDMA3HostAddr"},
      {44, "RegDMA4HostAddr"},
      {47, "RegDMA4NextDesc"},
      {48, "RegDMAControl"},
      {50, "RegBoardID"},
      {51, "RegReserved51"},
      {63, "RegReserved63"},
      {64, "RegRP188InOut2DBB"},
      {67, "RegReserved67"},
      {68, "RegCh1ColorCorrectioncontrol"},
      {72, "RegRS422Control"},
      {73, "RegReserved73"},
      {127, "RegReserved127"},
      {128, "RegRavu2AnalogOutControl"},
      {133, "RegReserved133"},
      {135, "RegReserved135"},
      {136, "Xpt1 COMP CONV CSC LUT"},
      {137, "Xpt2 DLO FS2 FS1 FB1"},
      {138, "Xpt3 X OUT2 OUT1 AVID"},
      {139, "RegReserved139"},
      {141, "RegReserved141"},
      {146, "RegRavu2CSCoefficients9"},
  };
  for (const Case& c : cases) {
    // The ASSERT stops the test at the first missing name, before the string comparison.
    ASSERT_NE(GetRegisterName(c.reg), nullptr) << c.reg;
    EXPECT_STREQ(GetRegisterName(c.reg), c.name) << c.reg;
  }
  EXPECT_EQ(GetRegisterName(147), nullptr);
  EXPECT_EQ(GetRegisterName(kRegDriverVersion), nullptr);
  // The enumerator values are pinned as well, so a register constant and its table index cannot
  // drift apart.
  EXPECT_EQ(RegDMA2HostAddr, 36u);
  EXPECT_EQ(RegRavu2CSCoefficients9, 146u);
}

// Walks indices from 0 up to kRegisterNameCount. Each RegReserved name must end in its own
// register number, except 16 and 19, which carry 2 and 3.
TEST(Registers, ReservedNamesCarryTheirNumberExceptTwoAndThree) {
  int reserved = 0;
  for (uint32_t reg = 0; reg < kRegisterNameCount; ++reg) {
    // Requires a non-null name for each index below kRegisterNameCount, since a std::string is
    // built from it; the empty check below catches an empty name.
    const std::string name = GetRegisterName(reg);
    ASSERT_FALSE(name.empty()) << reg;
    const std::string prefix = "RegReserved";
    // rfind at position 0 matches the prefix only at the start, so names that merely contain
    // "RegReserved" elsewhere are skipped.
    if (name.rfind(prefix, 0) != 0) continue;
    ++reserved;
    const std::string number = name.substr(prefix.size());
    if (reg == 16) {
      EXPECT_EQ(number, "2");
    } else if (reg == 19) {
      EXPECT_EQ(number, "3");
    } else {
      EXPECT_EQ(number, std::to_string(reg)) << reg;
    }
  }
  // 16, 19, 51-63, 67, 73-127, 133, 135, 139-141.
  EXPECT_EQ(reserved, 2 + 13 + 1 + 55 + 2 + 3);
}

// The frame-rate code is four bits stored apart: the low three under kRegMaskFrameRate and the
// fourth under kRegMaskFrameRateHigh. Each of the 16 codes must round-trip, and the remaining bits
// of an arbitrary pattern must come back unchanged.
TEST(Registers, FrameRateCodeSpansBitsZeroToTwoAndBit22) {
  for (uint32_t rate = 0; rate < 16; ++rate) {
    const uint32_t other = 0x12345678 & ~(kRegMaskFrameRate | kRegMaskFrameRateHigh);
    const uint32_t reg0 = GlobalControlWithFrameRate(other, rate);
    EXPECT_EQ(FrameRateFromGlobalControl(reg0), rate);
    EXPECT_EQ(reg0 & ~(kRegMaskFrameRate | kRegMaskFrameRateHigh), other) << "other fields kept";
  }
  // A worked case: kFrameRate1498 gives bit 22 plus 6 in the low bits, i.e. 0x400006, so its code
  // is 8 + 6 = 14.
  EXPECT_EQ(GlobalControlWithFrameRate(0, kFrameRate1498), 0x400006u);
}

TEST(Registers, InputStatusFieldsPerSource) {
  // Input 1: rate 13 (bit 28 + 5), kind 9 (bit 30 + 1), progressive; input 2: rate 7, kind 4, interlaced;
  // reference: rate 14, kind 3, progressive.
  const uint32_t reg22 = (1u << 28) | 0x5 | (1u << 30) | (0x1 << 4) | 0x80 | (0x7 << 8) | (0x4 << 12) |
                         (0xEu << 16) | (0x3 << 20) | (1u << 23);
  struct Case {
    InputStatusSource source;
    uint32_t rate, kind;
    bool progressive;
  };
  const Case cases[] = {
      {kInputStatusInput1, 13, 9, true},
      {kInputStatusInput2, 7, 4, false},
      {kInputStatusReference, 14, 3, true},
  };
  for (const Case& c : cases) {
    const InputStatusFields f = DecodeInputStatus(reg22, c.source);
    EXPECT_EQ(f.rate, c.rate) << c.source;
    EXPECT_EQ(f.kind, c.kind) << c.source;
    EXPECT_EQ(f.progressive, c.progressive) << c.source;
  }
  // The high kind bit of input 2 is bit 31; the reference has no fourth kind bit.
  EXPECT_EQ(DecodeInputStatus(0x80000000u, kInputStatusInput2).kind, 8u);
  // With every bit set, the reference kind reads back as 7, so its kind field is three bits wide.
  EXPECT_EQ(DecodeInputStatus(0xFFFFFFFFu, kInputStatusReference).kind, 7u);
  // 0xFFFFF7F7 and 0x808 are bitwise complements; bits 3 and 11 are the only bits set in 0x808.
  // The first word must read as autotimed for both inputs and the second as not.
  EXPECT_TRUE(InputIsAutotimed(0xFFFFF7F7u, kInputStatusInput1));
  EXPECT_TRUE(InputIsAutotimed(0xFFFFF7F7u, kInputStatusInput2));
  EXPECT_FALSE(InputIsAutotimed(0x808u, kInputStatusInput1));
  EXPECT_FALSE(InputIsAutotimed(0x808u, kInputStatusInput2));
}

// Virtual registers are a sparse numbered set with separate read and write permissions.
// kRegSwitchBitfile is write-only, and several others are read-only. Gap numbers such as 10004 and
// 10067, and a hardware register such as RegGlobalControl, are neither known, readable nor
// writable.
TEST(Registers, VirtualRegisterAccessRules) {
  struct Case {
    uint32_t reg;
    bool known, readable, writable;
  };
  const Case cases[] = {
      {kRegRelativeVideoPlaybackDelay, true, true, true},
      {kRegDriverVersion, true, true, false},
      {10004, false, false, false},
      {kRegStrictTiming, true, true, true},
      {10019, false, false, false},
      {kRegAnalogBlackLevel, true, true, true},
      {10027, false, false, false},
      {kRegSwitchBitfile, true, false, true},
      {kRegAudioMultiplexor1, true, true, false},
      {kRegLoadedBitfileKind, true, true, false},
      {kRegDriverVersion2, true, true, false},
      {kRegDriverBuildDate, true, true, false},
      {kRegZTAudioCapturePinConnected, true, true, true},
      {10067, false, false, false},
      {10099, false, false, false},
      {kRegFreezeBitfile, true, true, true},
      {10101, false, false, false},
      {RegGlobalControl, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVirtualRegister(c.reg), c.known) << c.reg;
    EXPECT_EQ(VirtualRegisterReadable(c.reg), c.readable) << c.reg;
    EXPECT_EQ(VirtualRegisterWritable(c.reg), c.writable) << c.reg;
  }
}

// kDriverVersion packs major, minor, build and flag bits into one word. 8274 must unpack to
// 5.2.32, with the subscribe-by-handle flag set and the beta and debug flags clear.
TEST(Registers, DriverVersionWord) {
  EXPECT_EQ(kDriverVersion, 8274u);
  EXPECT_EQ(DriverVersionMajor(kDriverVersion), 5u);
  EXPECT_EQ(DriverVersionMinor(kDriverVersion), 2u);
  EXPECT_EQ(DriverVersionBuild(kDriverVersion), 32u);
  EXPECT_NE(kDriverVersion & kDriverVersionSubscribeByHandle, 0u);
  EXPECT_EQ(kDriverVersion & (kDriverVersionBeta | kDriverVersionDebug), 0u);
}

}  // namespace
