// The board-control records byte for byte, in the layouts a 32-bit and a 64-bit caller send. Expected
// bytes are written with literal offsets, independent of the serializers' own constants.
#include "devlib/RyxCustomProps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An all-zero record with the header of the set {84963F56-67FC-461C-8040-CC891B87195B}.
struct Expected {
  Bytes b;
  // The constructor lays down the 24-byte header that begins every record: 16 fixed bytes at
  // offsets 0-15, the property id at 16 and the flags at 20. All later bytes stay zero until a
  // chained call sets them. The cases below pair kPropertyFlagGet with flags 1 and
  // kPropertyFlagSet with flags 2.
  Expected(size_t size, uint32_t id, uint32_t flags) : b(size, 0) {
    const uint8_t guid[16] = {0x56, 0x3F, 0x96, 0x84, 0xFC, 0x67, 0x1C, 0x46,
                              0x80, 0x40, 0xCC, 0x89, 0x1B, 0x87, 0x19, 0x5B};
    std::copy(guid, guid + 16, b.begin());
    U32(16, id);
    U32(20, flags);
  }
  // Writes go through b.at, so an offset past the record's end throws std::out_of_range instead of
  // growing the vector. Each setter returns *this so that writes chain.
  Expected& U8(size_t at, uint8_t v) {
    b.at(at) = v;
    return *this;
  }
  Expected& U16(size_t at, uint16_t v) {
    // The value is stored little-endian: byte i gets bits 8i to 8i+7. For example, U16(76, 0xBEEF)
    // puts 0xEF at 76 and 0xBE at 77.
    for (size_t i = 0; i < 2; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Expected& U32(size_t at, uint32_t v) {
    // For example, U32(24, 50) gives the bytes 0x32, 0, 0, 0 at offsets 24 to 27.
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Expected& U64(size_t at, uint64_t v) {
    // Only the pointer-width fields of the 64-bit layout need eight bytes.
    for (size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
};

// Builds into an oversized buffer full of 0xEE, so bytes the builder forgets to clear show up, and
// checks that nothing past the record was touched.
template <class Record>
Bytes BuildRecord(const Record& r, RecordLayout layout, size_t size) {
  // Eight spare bytes follow the record. A builder that writes even one byte too far changes one
  // of them.
  Bytes buf(size + 8, 0xEE);
  // ASSERT_* cannot be used in a function that returns a value. So a failed Build is only
  // recorded, and the tail check and the byte comparison still run.
  EXPECT_TRUE(r.Build(buf, layout));
  for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " past the record";
  // After trimming, exactly the record's bytes remain, so each expected vector must be exactly
  // `size` long.
  buf.resize(size);
  return buf;
}

void ExpectSameBytes(const Bytes& got, const Bytes& want) {
  // The sizes are checked first, so the loop below never indexes past the shorter vector. Each
  // differing byte is then reported with its own offset.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "offset " << i;
}

// One table row. build is deferred so it runs inside the test's SCOPED_TRACE, and any EXPECT
// failure inside BuildRecord is then labelled with the name and layout.
struct RecordCase {
  std::string name;
  RecordLayout layout;
  std::function<Bytes()> build;
  Bytes expected;
};

RegisterRequest MakeRegister() {
  RegisterRequest r;
  r.header.flags = kPropertyFlagGet;
  r.reg = 50;
  r.value = 0xA1B2C3D4;
  r.mask = 0x380;
  // An all-ones shift shows that all 32 bits are copied unchanged; the cases expect it at offset
  // 36.
  r.shift = 0xFFFFFFFF;
  return r;
}

// The address is a parameter, so the same request can carry an address that fits in 32 bits or one
// that needs 64. kRegionRegisters is expected as the single byte 1.
MemoryMapRequest MakeMap(uint64_t address) {
  MemoryMapRequest r;
  r.header.flags = kPropertyFlagGet;
  r.address = address;
  r.size = 0x08000000;
  r.region = kRegionRegisters;
  return r;
}

// The id picks the property (kPropSubscribe or kPropSubscribeByHandle, which the tests also pass
// as 4 and 11). reference holds either a pointer or a handle. The cases expect kIntCountQuery as
// 12 and the count as 7.
SubscriptionRequest MakeSubscription(uint32_t id, uint64_t reference) {
  SubscriptionRequest r;
  r.header.id = id;
  r.header.flags = kPropertyFlagGet;
  r.reference = reference;
  r.type = kIntCountQuery;
  r.count = 7;
  return r;
}

// There are two host addresses, so the width check is exercised on both pointer fields. The cases
// expect kDmaEngineFirstFree as 7 at offset 24.
DmaTransferRequest MakeDma(uint64_t host, uint64_t host2) {
  DmaTransferRequest r;
  r.header.flags = kPropertyFlagSet;
  r.engine = kDmaEngineFirstFree;
  r.host = host;
  r.frame = 3;
  r.bytes = 0x1000;
  r.offset = 0x40;
  r.host2 = host2;
  r.bytes2 = 0x200;
  r.offset2 = 0x80;
  r.synchronous = 1;
  return r;
}

// Every field gets a distinct nonzero value, so a field written at the wrong offset shows up in
// the comparison. repeat -2 and frame -1 check signed fields; they appear on the wire as
// 0xFFFFFFFE and 0xFFFFFFFF.
AutoCirculateTransfer MakeBlock() {
  AutoCirculateTransfer b;
  b.channel = 2;
  b.video_buffer = 0x8000F000;
  b.video_size = 0x1000;
  b.video_offset = 0x20;
  b.audio_buffer = 0x90000010;
  b.audio_size = 0x300;
  b.audio_slot = 4;
  b.unused28 = 0x28;
  b.repeat = -2;
  b.rp188 = {0x11, 0x22, 0x33};
  b.frame = -1;
  b.user_value = 0xCAFE;
  b.unused56 = 0x56;
  b.audio_flags = 0x5A;
  b.frame_buffer_format = 2;
  b.control_bit10 = 1;
  b.color_correction_mode = 0x77;
  b.color_correction_saturation = 0xBEEF;
  b.color_correction_table = 0xA0000000;
  b.video_processing = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107};
  b.unused112 = {0x112, 0x116, 0x120, 0x124};
  return b;
}

// The block at `base` in the caller's layout, with the placement of the 64-bit form per the table.
void ExpectBlock32(Expected& e, size_t base) {
  // In the 32-bit block every field is four bytes wide, including both buffer addresses and the
  // table address at 80. The exceptions are audio_flags, one byte at 60, and the saturation, two
  // bytes at 76.
  e.U32(base + 0, 2).U32(base + 4, 0x8000F000).U32(base + 8, 0x1000).U32(base + 12, 0x20);
  e.U32(base + 16, 0x90000010).U32(base + 20, 0x300).U32(base + 24, 4).U32(base + 28, 0x28);
  e.U32(base + 32, 0xFFFFFFFE).U32(base + 36, 0x11).U32(base + 40, 0x22).U32(base + 44, 0x33);
  e.U32(base + 48, 0xFFFFFFFF).U32(base + 52, 0xCAFE).U32(base + 56, 0x56).U8(base + 60, 0x5A);
  e.U32(base + 64, 2).U32(base + 68, 1).U32(base + 72, 0x77).U16(base + 76, 0xBEEF).U32(base + 80, 0xA0000000);
  for (uint32_t i = 0; i < 7; ++i) e.U32(base + 84 + 4 * i, 0x101 + i);
  e.U32(base + 112, 0x112).U32(base + 116, 0x116).U32(base + 120, 0x120).U32(base + 124, 0x124);
}
void ExpectBlock64(Expected& e, size_t base) {
  // In the 64-bit block the buffer addresses and the table address are eight bytes wide and
  // aligned. Four bytes of padding follow channel, and 84-87 are left empty before the mode. Later
  // fields therefore sit 8, 12, 16 and then 20 bytes further on than in the 32-bit block.
  e.U32(base + 0, 2).U64(base + 8, 0x8000F000).U32(base + 16, 0x1000).U32(base + 20, 0x20);
  e.U64(base + 24, 0x90000010).U32(base + 32, 0x300).U32(base + 36, 4).U32(base + 40, 0x28);
  e.U32(base + 44, 0xFFFFFFFE).U32(base + 48, 0x11).U32(base + 52, 0x22).U32(base + 56, 0x33);
  e.U32(base + 60, 0xFFFFFFFF).U32(base + 64, 0xCAFE).U32(base + 68, 0x56).U8(base + 72, 0x5A);
  e.U32(base + 76, 2).U32(base + 80, 1).U32(base + 88, 0x77).U16(base + 92, 0xBEEF).U64(base + 96, 0xA0000000);
  for (uint32_t i = 0; i < 7; ++i) e.U32(base + 104 + 4 * i, 0x101 + i);
  e.U32(base + 132, 0x112).U32(base + 136, 0x116).U32(base + 140, 0x120).U32(base + 144, 0x124);
}

// The loop below covers records whose bytes do not depend on the caller's width, so one
// expectation serves both layouts. After the loop, the pointer-carrying records get a separate
// expectation for each layout.
std::vector<RecordCase> Cases() {
  using L = RecordLayout;
  std::vector<RecordCase> cases;

  for (L l : {L::k32Bit, L::k64Bit}) {
    // Register record: 40 bytes with id 0. reg, value, mask and shift fill offsets 24 to 39.
    cases.push_back({"Register", l, [l] { return BuildRecord(MakeRegister(), l, 40); },
                     Expected(40, 0, 1).U32(24, 50).U32(28, 0xA1B2C3D4).U32(32, 0x380).U32(36, 0xFFFFFFFF).b});
    InterruptEnableRequest ie;
    ie.header.flags = kPropertyFlagSet;
    ie.value = 0x55;
    ie.type = kIntDma3;
    // value is at 24, and kIntDma3 is expected as 9 at 28.
    cases.push_back({"InterruptEnable", l, [ie, l] { return BuildRecord(ie, l, 32); },
                     Expected(32, 3, 2).U32(24, 0x55).U32(28, 9).b});
    AutoCirculateControlRequest ac;
    ac.header.flags = kPropertyFlagSet;
    ac.command = kAutoCircInit;
    ac.channel = 1;
    ac.value1 = 4;
    ac.value2 = 9;
    ac.params = {1, 2, 3, 4, 5, 6, 7};
    Expected ace(56, 6, 2);
    // The command (kAutoCircInit, expected as 0), channel, value1 and value2 take 24 to 39, and 40
    // to 43 stay zero. The seven params are single bytes at 44 to 50.
    ace.U32(24, 0).U32(28, 1).U32(32, 4).U32(36, 9);
    for (int i = 0; i < 7; ++i) ace.U8(44 + i, static_cast<uint8_t>(i + 1));
    cases.push_back({"AutoCirculateControl", l, [ac, l] { return BuildRecord(ac, l, 56); }, ace.b});
    AutoCirculateStatusRequest st;
    st.header.flags = kPropertyFlagGet;
    st.channel = 3;
    st.status[0] = 0xAA;
    st.status[79] = 0xBB;
    cases.push_back({"AutoCirculateStatus", l, [st, l] { return BuildRecord(st, l, 112); },
                     Expected(112, 7, 1).U32(24, 4).U32(28, 3).U8(32, 0xAA).U8(111, 0xBB).b});
    FrameStampRequest fs;
    fs.header.flags = kPropertyFlagGet;
    fs.channel = 2;
    fs.frame = 12;
    fs.stamp[0] = 0xCC;
    fs.stamp[127] = 0xDD;
    cases.push_back({"FrameStamp", l, [fs, l] { return BuildRecord(fs, l, 168); },
                     Expected(168, 8, 1).U32(24, 5).U32(28, 2).U32(32, 12).U8(40, 0xCC).U8(167, 0xDD).b});
    BitFileInfoRequest bf;
    bf.header.flags = kPropertyFlagSet;
    bf.info.stream_length = 0x12345;
    BitFileInfo::SetText(bf.info.date, "2005/06/17");
    BitFileInfo::SetText(bf.info.time, "12:34:56");
    // SetText keeps at most 16 bytes, so only the first 16 characters reach offsets 72 to 87.
    BitFileInfo::SetText(bf.info.design_name, "pemu2_top.ncd;HW_TIMEOUT=FALSE");  // cut to 16 bytes
    bf.info.bitfile_type = 6;
    Expected bfe(1048, 17, 2);
    // 1048 is the 24-byte header plus the 1024-byte info record. The expected bytes are version 3
    // at 28, record size 1024 at 32, stream_length at 36, three 16-byte text fields at 40, 56 and
    // 72, and bitfile_type at 88.
    bfe.U32(28, 3).U32(32, 1024).U32(36, 0x12345).U32(88, 6);
    // Characters are copied without a terminator, and the rest of each 16-byte field stays zero.
    for (size_t i = 0; i < 10; ++i) bfe.U8(40 + i, static_cast<uint8_t>("2005/06/17"[i]));
    for (size_t i = 0; i < 8; ++i) bfe.U8(56 + i, static_cast<uint8_t>("12:34:56"[i]));
    for (size_t i = 0; i < 16; ++i) bfe.U8(72 + i, static_cast<uint8_t>("pemu2_top.ncd;HW"[i]));
    cases.push_back({"BitFileInfo", l, [bf, l] { return BuildRecord(bf, l, 1048); }, bfe.b});
  }

  // Pointer-carrying records, each layout on its own.
  cases.push_back({"MemoryMap", L::k32Bit, [] { return BuildRecord(MakeMap(0x7F001000), L::k32Bit, 40); },
                   Expected(40, 2, 1).U32(24, 0x7F001000).U32(28, 0x08000000).U8(32, 1).b});
  // The 64-bit map record is 48 bytes. Its 8-byte address at 24 pushes size to 32 and the region
  // byte to 40.
  cases.push_back({"MemoryMap", L::k64Bit, [] { return BuildRecord(MakeMap(0x00007FFF12345000), L::k64Bit, 48); },
                   Expected(48, 2, 1).U64(24, 0x00007FFF12345000).U32(32, 0x08000000).U8(40, 1).b});
  // The handle is cut to its low 32 bits, 0xFFFFFF80. The driver widens it back with sign, which
  // restores the original value.
  cases.push_back({"SubscribeByHandle", L::k32Bit,
                   [] { return BuildRecord(MakeSubscription(11, 0xFFFFFFFFFFFFFF80ull), L::k32Bit, 40); },
                   Expected(40, 11, 1).U32(24, 0xFFFFFF80).U32(28, 12).U32(32, 7).b});
  // This pointer has its top bit set and is written unchanged; the driver widens such pointers
  // without sign.
  cases.push_back({"SubscribeByPointer", L::k32Bit,
                   [] { return BuildRecord(MakeSubscription(4, 0x80001000), L::k32Bit, 40); },
                   Expected(40, 4, 1).U32(24, 0x80001000).U32(28, 12).U32(32, 7).b});
  // The 64-bit subscription is still 40 bytes. The reference fills 24 to 31, so type and count
  // move to 32 and 36.
  cases.push_back({"SubscribeByHandle", L::k64Bit,
                   [] { return BuildRecord(MakeSubscription(11, 0xFFFFFFFFFFFFFF80ull), L::k64Bit, 40); },
                   Expected(40, 11, 1).U64(24, 0xFFFFFFFFFFFFFF80ull).U32(32, 12).U32(36, 7).b});
  cases.push_back({"Dma", L::k32Bit, [] { return BuildRecord(MakeDma(0x80002000, 0x9000), L::k32Bit, 64); },
                   Expected(64, 5, 2)
                       .U32(24, 7).U32(28, 0x80002000).U32(32, 3).U32(36, 0x1000).U32(40, 0x40)
                       .U32(44, 0x9000).U32(48, 0x200).U32(52, 0x80).U8(56, 1).b});
  // Four bytes of padding after the engine put host on the 8-byte boundary at 32. Offsets 52 to 55
  // are likewise left empty before host2 at 56. The record totals 80 bytes against 64 in the
  // 32-bit layout.
  cases.push_back({"Dma", L::k64Bit,
                   [] { return BuildRecord(MakeDma(0x00007F0080002000, 0x9000), L::k64Bit, 80); },
                   Expected(80, 5, 2)
                       .U32(24, 7).U64(32, 0x00007F0080002000).U32(40, 3).U32(44, 0x1000).U32(48, 0x40)
                       .U64(56, 0x9000).U32(64, 0x200).U32(68, 0x80).U8(72, 1).b});
  {
    // Both layouts are 336 bytes, with 8 at offset 24. The block starts at 28 in the 32-bit form
    // and at 32, the next 8-byte boundary, in the 64-bit form.
    TransferAutoCirculateRequest t;
    t.header.flags = kPropertyFlagGet;
    t.block = MakeBlock();
    Expected e32(336, 9, 1);
    e32.U32(24, 8);
    ExpectBlock32(e32, 28);
    cases.push_back({"TransferAutoCirculate", L::k32Bit, [t] { return BuildRecord(t, L::k32Bit, 336); }, e32.b});
    Expected e64(336, 9, 1);
    e64.U32(24, 8);
    ExpectBlock64(e64, 32);
    cases.push_back({"TransferAutoCirculate", L::k64Bit, [t] { return BuildRecord(t, L::k64Bit, 336); }, e64.b});
  }
  return cases;
}

TEST(RyxCustomPropsTest, RecordsMatchTheWireLayoutByteForByte) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.name + (c.layout == RecordLayout::k32Bit ? " (32-bit)" : " (64-bit)"));
    // The trace names the record and layout, so a byte mismatch identifies its case.
    ExpectSameBytes(c.build(), c.expected);
  }
}

// These ids use a 24-byte header-only property record plus a separate 4-byte data record. The
// property table below lists them as 24 in and 4 out.
TEST(RyxCustomPropsTest, HeaderAndDataRecordsOfIdsOneAndThirtyTwoUp) {
  DebugLevelRequest d;
  d.header.flags = kPropertyFlagSet;
  d.level = 3;
  Bytes prop(24), data(4);
  ASSERT_TRUE(d.BuildProperty(prop));
  ASSERT_TRUE(d.BuildData(data));
  ExpectSameBytes(prop, Expected(24, 1, 2).b);
  ExpectSameBytes(data, Bytes{3, 0, 0, 0});

  DriverValueRequest v;
  v.header.id = kPropAudioMultiplexorZero;
  v.header.flags = kPropertyFlagGet;
  ASSERT_TRUE(v.BuildProperty(prop));
  // The cases expect kPropAudioMultiplexorZero to be written as id 37.
  ExpectSameBytes(prop, Expected(24, 37, 1).b);
  DriverValueRequest back;
  ASSERT_TRUE(DriverValueRequest::ParseProperty(prop, &back));
  ASSERT_TRUE(DriverValueRequest::ParseData(Bytes{2, 0, 0, 0}, &back));
  EXPECT_EQ(back.header.id, 37u);
  EXPECT_EQ(back.value, 2u);
  // A 3-byte data record is refused: the data record must hold the full four bytes.
  EXPECT_FALSE(DriverValueRequest::ParseData(Bytes{2, 0, 0}, &back));
}

// What the driver reads from a 32-bit caller: addresses widened without sign, handles with sign.
TEST(RyxCustomPropsTest, ThirtyTwoBitFieldsWidenAsTheDriverReadsThem) {
  struct Case {
    const char* name;
    uint32_t id;
    uint32_t wire;
    uint64_t widened;
  };
  // The wire value 0xFFFFFF80 widens differently under the two ids. So the widening rule follows
  // the property id, not the value.
  const Case cases[] = {
      {"handle, top bit set", kPropSubscribeByHandle, 0xFFFFFF80, 0xFFFFFFFFFFFFFF80ull},
      {"handle, small", kPropSubscribeByHandle, 0x00000124, 0x124},
      {"pointer, top bit set", kPropSubscribe, 0x80001000, 0x0000000080001000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reference is set; offset 28 stays zero.
    Bytes rec = Expected(40, c.id, 1).U32(24, c.wire).U32(28, 0).b;
    SubscriptionRequest r;
    ASSERT_TRUE(SubscriptionRequest::Parse(rec, RecordLayout::k32Bit, &r));
    EXPECT_EQ(r.reference, c.widened);
    // And the answer written back in the 32-bit layout carries the caller's value unchanged.
    Bytes back(40);
    // The sign-extended handle still fits a signed 32-bit field, so Build accepts it and writes
    // 0xFFFFFF80 again.
    ASSERT_TRUE(r.Build(back, RecordLayout::k32Bit));
    ExpectSameBytes(back, rec);
  }

  Bytes map = Expected(40, 2, 1).U32(24, 0xFFFFF000).U32(28, 0x2000).U8(32, 1).b;
  MemoryMapRequest m;
  ASSERT_TRUE(MemoryMapRequest::Parse(map, RecordLayout::k32Bit, &m));
  EXPECT_EQ(m.address, 0x00000000FFFFF000ull);
  EXPECT_EQ(m.region, 1);

  // The two host addresses sit at 28 and 44 in the 32-bit DMA record.
  Bytes dma = Expected(64, 5, 1).U32(28, 0xC0000000).U32(44, 0x80000004).b;
  DmaTransferRequest d;
  ASSERT_TRUE(DmaTransferRequest::Parse(dma, RecordLayout::k32Bit, &d));
  EXPECT_EQ(d.host, 0x00000000C0000000ull);
  EXPECT_EQ(d.host2, 0x0000000080000004ull);
}

// The driver's conversion of a 32-bit transfer block: parse the 32-bit request, build the 64-bit one.
TEST(RyxCustomPropsTest, TransferBlockMovesFrom32To64BitPlacement) {
  TransferAutoCirculateRequest t;
  t.header.flags = kPropertyFlagGet;
  t.block = MakeBlock();
  Bytes in32 = BuildRecord(t, RecordLayout::k32Bit, 336);
  // Bytes 128-143 of a 32-bit block carry nothing; the driver must not pick them up.
  for (size_t i = 28 + 128; i < 28 + 144; ++i) in32[i] = 0x77;

  TransferAutoCirculateRequest parsed;
  // Parse must take only the block's fields and ignore the 0x77 filler.
  ASSERT_TRUE(TransferAutoCirculateRequest::Parse(in32, RecordLayout::k32Bit, &parsed));
  // Comparing against the same bytes as a direct 64-bit build shows that the conversion keeps
  // every field.
  Bytes out64 = BuildRecord(parsed, RecordLayout::k64Bit, 336);
  Expected e64(336, 9, 1);
  e64.U32(24, 8);
  ExpectBlock64(e64, 32);
  ExpectSameBytes(out64, e64.b);
  // The negative fields keep their sign through the 32-bit parse.
  EXPECT_EQ(parsed.block.repeat, -2);
  EXPECT_EQ(parsed.block.frame, -1);
}

TEST(RyxCustomPropsTest, BuildRefusesValuesA32BitFieldCannotCarry) {
  Bytes buf(80);
  // 0x100000000 needs 33 bits, so only the 64-bit layout accepts it.
  EXPECT_FALSE(MakeMap(0x100000000ull).Build(buf, RecordLayout::k32Bit));
  EXPECT_TRUE(MakeMap(0x100000000ull).Build(buf, RecordLayout::k64Bit));
  // Only host2 is too wide here, which shows that the second pointer is checked too.
  EXPECT_FALSE(MakeDma(0x1000, 0x1FFFFFFFFull).Build(buf, RecordLayout::k32Bit));
  EXPECT_FALSE(MakeSubscription(kPropSubscribe, 0x7FFF00001000ull).Build(buf, RecordLayout::k32Bit));
  // 0x80000000 as a 64-bit handle would come back as 0xFFFFFFFF80000000.
  EXPECT_FALSE(MakeSubscription(kPropSubscribeByHandle, 0x80000000ull).Build(buf, RecordLayout::k32Bit));
  // A default block with just one oversized pointer field.
  TransferAutoCirculateRequest t;
  t.block.color_correction_table = 0x100000000ull;
  Bytes big(336);
  EXPECT_FALSE(t.Build(big, RecordLayout::k32Bit));
  EXPECT_TRUE(t.Build(big, RecordLayout::k64Bit));
}

TEST(RyxCustomPropsTest, ShortBuffersAreRefused) {
  // Each buffer is one byte short of a record's minimum: 40, 48, 336 or 1048 bytes.
  Bytes b39(39), b47(47), b335(335), b1047(1047);
  RegisterRequest r;
  EXPECT_FALSE(r.Build(b39));
  EXPECT_FALSE(RegisterRequest::Parse(b39, RecordLayout::k32Bit, &r));
  MemoryMapRequest m;
  Bytes b40(40);
  // Exactly 40 bytes is enough for the 32-bit map record.
  EXPECT_TRUE(MemoryMapRequest::Parse(b40, RecordLayout::k32Bit, &m));
  EXPECT_FALSE(MemoryMapRequest::Parse(b47, RecordLayout::k64Bit, &m));
  EXPECT_FALSE(m.Build(b47, RecordLayout::k64Bit));
  TransferAutoCirculateRequest t;
  EXPECT_FALSE(TransferAutoCirculateRequest::Parse(b335, RecordLayout::k32Bit, &t));
  BitFileInfoRequest bf;
  EXPECT_FALSE(BitFileInfoRequest::Parse(b1047, RecordLayout::k64Bit, &bf));
  PropertyHeader h;
  // A header alone needs its full 24 bytes.
  EXPECT_FALSE(PropertyHeader::Parse(Bytes(23), &h));
}

TEST(RyxCustomPropsTest, RecordsSurviveARoundTripInBothLayouts) {
  for (RecordLayout l : {RecordLayout::k32Bit, RecordLayout::k64Bit}) {
    SCOPED_TRACE(l == RecordLayout::k32Bit ? "32-bit" : "64-bit");
    // 1048 bytes holds the largest record in either layout.
    Bytes buf(1048);
    DmaTransferRequest d = MakeDma(0x80002000, 0x3000), d2;
    ASSERT_TRUE(d.Build(buf, l));
    ASSERT_TRUE(DmaTransferRequest::Parse(buf, l, &d2));
    EXPECT_EQ(d2.host, d.host);
    EXPECT_EQ(d2.host2, d.host2);
    EXPECT_EQ(d2.offset2, d.offset2);
    EXPECT_EQ(d2.synchronous, 1);
    EXPECT_EQ(d2.header, d.header);

    TransferAutoCirculateRequest t, t2;
    t.block = MakeBlock();
    ASSERT_TRUE(t.Build(buf, l));
    ASSERT_TRUE(TransferAutoCirculateRequest::Parse(buf, l, &t2));
    EXPECT_EQ(t2.block.color_correction_table, t.block.color_correction_table);
    EXPECT_EQ(t2.block.color_correction_saturation, t.block.color_correction_saturation);
    EXPECT_EQ(t2.block.video_processing, t.block.video_processing);
    EXPECT_EQ(t2.block.unused112, t.block.unused112);
    EXPECT_EQ(t2.block.audio_flags, t.block.audio_flags);

    BitFileInfoRequest b, b2;
    // Setting the first and last tail bytes checks that the whole tail array survives the round
    // trip.
    b.info.tail[0] = 9;
    b.info.tail.back() = 8;
    ASSERT_TRUE(b.Build(buf, l));
    ASSERT_TRUE(BitFileInfoRequest::Parse(buf, l, &b2));
    EXPECT_EQ(b2.info.tail, b.info.tail);
  }
}

TEST(RyxCustomPropsTest, BitFileInfoTextFieldsHoldAtMostSixteenBytes) {
  BitFileInfo info;
  BitFileInfo::SetText(info.design_name, "exactly16bytes!!");
  // A text of exactly 16 bytes fills the field with no room for a terminator, and Text still
  // returns all 16 bytes.
  EXPECT_EQ(BitFileInfo::Text(info.design_name), "exactly16bytes!!");  // no terminator needed
  BitFileInfo::SetText(info.date, "short");
  EXPECT_EQ(BitFileInfo::Text(info.date), "short");
  EXPECT_EQ(info.date[5], '\0');
  // These defaults are the 3 and 1024 that the BitFileInfo case expects at offsets 28 and 32.
  EXPECT_EQ(info.version, 3u);
  EXPECT_EQ(info.record_size, 1024u);
}

TEST(RyxCustomPropsTest, PropertyTableListsTheServedIdsAndTheirMinimumLengths) {
  struct Row {
    uint32_t id;
    uint32_t min_in;
    uint32_t min_out;
    bool get;
    bool set;
  };
  // For most ids the input and output minimums are equal. Id 9 returns less than it takes (160
  // against 336), and id 10 needs 512 bytes of output from a 24-byte header.
  const Row rows[] = {
      {0, 40, 40, true, true},     {1, 24, 4, true, true},       {2, 40, 40, true, true},
      {3, 32, 32, true, true},     {4, 40, 40, true, true},      {5, 64, 64, true, true},
      {6, 56, 56, false, true},    {7, 112, 112, true, false},   {8, 168, 168, true, false},
      {9, 336, 160, true, false},  {10, 24, 512, false, true},   {11, 40, 40, true, true},
      {17, 1048, 1048, true, true}, {32, 24, 4, true, false},    {33, 24, 4, true, false},
      {34, 24, 4, true, false},    {35, 24, 4, true, true},      {36, 24, 4, true, true},
      {37, 24, 4, true, true},
  };
  for (const Row& row : rows) {
    const CustomPropertyInfo* info = FindCustomProperty(row.id);
    ASSERT_NE(info, nullptr) << "id " << row.id;
    EXPECT_EQ(info->min_in, row.min_in) << "id " << row.id;
    EXPECT_EQ(info->min_out, row.min_out) << "id " << row.id;
    EXPECT_EQ(info->get_served, row.get) << "id " << row.id;
    EXPECT_EQ(info->set_served, row.set) << "id " << row.id;
  }
  // These ids in the gaps between the listed ones must not be found.
  for (uint32_t id : {12u, 13u, 16u, 18u, 31u, 38u}) EXPECT_EQ(FindCustomProperty(id), nullptr) << "id " << id;

  // A 32-bit record is exactly the table's minimum input length.
  EXPECT_EQ(MemoryMapRequest::Size(RecordLayout::k32Bit), FindCustomProperty(kPropMapMemory)->min_in);
  // This ties the serializers to the table: each 32-bit size equals the property's min_in, here
  // 40, 64 and 336.
  EXPECT_EQ(SubscriptionRequest::Size(RecordLayout::k32Bit), FindCustomProperty(kPropSubscribe)->min_in);
  EXPECT_EQ(DmaTransferRequest::Size(RecordLayout::k32Bit), FindCustomProperty(kPropDmaTransfer)->min_in);
  EXPECT_EQ(TransferAutoCirculateRequest::Size(RecordLayout::k32Bit),
            FindCustomProperty(kPropTransferAutoCirculate)->min_in);
}

}  // namespace
