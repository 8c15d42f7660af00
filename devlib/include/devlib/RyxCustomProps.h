// The board-control property set RyxCustomProps: set identifier, property ids, the size limits of the
// driver's property table, and one serializer per request record for both the 32-bit and the 64-bit
// layout. Plain C++: the library builds these records and the driver parses and answers them with the
// same code, so both ends agree byte for byte.
//
// Every record is little-endian and starts with the 24-byte property header. Build() zero-fills the
// whole record and then writes the fields; Parse() reads the fields of a record of at least Size() bytes.
// A 32-bit record widens host addresses without sign and handles with sign when parsed; Build() refuses
// (returns false) a value that the 32-bit field cannot carry, so nothing is silently truncated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "devlib/Registers.h"  // InterruptType, BitfileType, kIntCountQuery

// ---- Set identifier ------------------------------------------------------------------------------

// A GUID as the property header carries it (Data1, Data2, Data3 little-endian, then eight bytes).
struct SetIdentifier {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend constexpr bool operator==(const SetIdentifier&, const SetIdentifier&) = default;
};

// {84963F56-67FC-461C-8040-CC891B87195B}: the set and the device-interface class the driver registers.
inline constexpr SetIdentifier kRyxCustomPropsSet{
    0x84963F56, 0x67FC, 0x461C, {0x80, 0x40, 0xCC, 0x89, 0x1B, 0x87, 0x19, 0x5B}};

// Interface classes of the other device types, which this driver does not serve.
inline constexpr SetIdentifier kInterfaceClass2{
    0x3280A641, 0x5159, 0x4F43, {0xB5, 0x5D, 0xE0, 0x5A, 0xBB, 0x47, 0xC3, 0x50}};
inline constexpr SetIdentifier kInterfaceClass8{
    0x2BFA1669, 0x17F7, 0x4CF9, {0x8E, 0x05, 0x50, 0x0B, 0x8C, 0xB8, 0x14, 0x97}};

// ---- Property ids and the driver's table ---------------------------------------------------------

enum CustomPropertyId : uint32_t {
  kPropRegister = 0,
  kPropDebugLevel = 1,
  kPropMapMemory = 2,
  kPropInterruptEnable = 3,
  kPropSubscribe = 4,
  kPropDmaTransfer = 5,
  kPropAutoCirculateControl = 6,
  kPropAutoCirculateStatus = 7,
  kPropAutoCirculateFrameStamp = 8,
  kPropTransferAutoCirculate = 9,
  kPropLogDirective = 10,
  kPropSubscribeByHandle = 11,
  kPropBitFileInformation = 17,
  kPropLoadedBitfileKind = 32,
  kPropReloadHDFirmware = 33,
  kPropReloadSDFirmware = 34,
  kPropVideoCapturePinConnected = 35,
  kPropAudioCapturePinConnected = 36,
  kPropAudioMultiplexorZero = 37,
};

// Header flags (the values of KSPROPERTY_TYPE_GET and KSPROPERTY_TYPE_SET).
inline constexpr uint32_t kPropertyFlagGet = 0x1;
inline constexpr uint32_t kPropertyFlagSet = 0x2;

// One row of the driver's property table: the framework refuses shorter buffers before the handler runs.
// A direction that is not served fails with STATUS_NOT_SUPPORTED.
struct CustomPropertyInfo {
  CustomPropertyId id;
  const char* name;
  uint32_t min_in;
  uint32_t min_out;
  bool get_served;
  bool set_served;
};

inline constexpr CustomPropertyInfo kCustomProperties[] = {
    {kPropRegister, "kPropRegister", 40, 40, true, true},
    {kPropDebugLevel, "kPropDebugLevel", 24, 4, true, true},
    {kPropMapMemory, "kPropMapMemory", 40, 40, true, true},
    {kPropInterruptEnable, "kPropInterruptEnable", 32, 32, true, true},
    {kPropSubscribe, "kPropSubscribe", 40, 40, true, true},
    {kPropDmaTransfer, "kPropDmaTransfer", 64, 64, true, true},
    {kPropAutoCirculateControl, "kPropAutoCirculateControl", 56, 56, false, true},
    {kPropAutoCirculateStatus, "kPropAutoCirculateStatus", 112, 112, true, false},
    {kPropAutoCirculateFrameStamp, "kPropAutoCirculateFrameStamp", 168, 168, true, false},
    {kPropTransferAutoCirculate, "kPropTransferAutoCirculate", 336, 160, true, false},
    {kPropLogDirective, "kPropLogDirective", 24, 512, false, true},
    {kPropSubscribeByHandle, "kPropSubscribeByHandle", 40, 40, true, true},
    {kPropBitFileInformation, "kPropBitFileInformation", 1048, 1048, true, true},
    {kPropLoadedBitfileKind, "kPropLoadedBitfileKind", 24, 4, true, false},
    {kPropReloadHDFirmware, "kPropReloadHDFirmware", 24, 4, true, false},
    {kPropReloadSDFirmware, "kPropReloadSDFirmware", 24, 4, true, false},
    {kPropVideoCapturePinConnected, "kPropVideoCapturePinConnected", 24, 4, true, true},
    {kPropAudioCapturePinConnected, "kPropAudioCapturePinConnected", 24, 4, true, true},
    {kPropAudioMultiplexorZero, "kPropAudioMultiplexorZero", 24, 4, true, true},
};

// The table row of an id; nullptr for ids the set does not list (12-16, 18-31, above 37).
const CustomPropertyInfo* FindCustomProperty(uint32_t id);

// ---- Small enumerations of the records -----------------------------------------------------------

enum MemoryRegion : uint8_t {
  kRegionFrameBuffer = 0,
  kRegionRegisters = 1,
  kRegionAux = 2,
};

enum DmaEngine : uint32_t {
  kDmaEngineLock = 0,  // the library's buffer lock and unlock; this driver refuses it
  kDmaEngine1 = 1,
  kDmaEngine2 = 2,
  kDmaEngine3 = 3,
  kDmaEngine4 = 4,
  kDmaEngineFirstFree = 7,
};

enum AutoCircCommand : uint32_t {
  kAutoCircInit = 0,
  kAutoCircStart = 1,
  kAutoCircStop = 2,
  kAutoCircPause = 3,
  kAutoCircGetStatus = 4,
  kAutoCircGetFrameStamp = 5,
  kAutoCircFlush = 6,
  kAutoCircExtend = 7,
  kAutoCircTransfer = 8,
  kAutoCircRelease = 9,
  kAutoCircReserved10 = 10,  // accepted and ignored by the driver
};

// Which caller wrote (or will read) a record.
enum class RecordLayout : uint8_t { k32Bit = 32, k64Bit = 64 };

// How the driver widens the 4-byte fields of a 32-bit caller.
inline constexpr uint64_t WidenAddress32(uint32_t address) { return address; }
inline constexpr uint64_t WidenHandle32(uint32_t handle) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(handle)));
}
// Whether a 64-bit value survives the trip through a 32-bit field and back.
inline constexpr bool FitsAddress32(uint64_t address) { return address <= 0xFFFFFFFFull; }
inline constexpr bool FitsHandle32(uint64_t handle) {
  return WidenHandle32(static_cast<uint32_t>(handle)) == handle;
}

// ---- Header --------------------------------------------------------------------------------------

inline constexpr size_t kPropertyHeaderSize = 24;

struct PropertyHeader {
  static constexpr size_t kSetOffset = 0;
  static constexpr size_t kIdOffset = 16;
  static constexpr size_t kFlagsOffset = 20;

  SetIdentifier set = kRyxCustomPropsSet;
  uint32_t id = 0;
  uint32_t flags = 0;

  bool IsGet() const { return (flags & kPropertyFlagGet) != 0; }
  bool IsSet() const { return (flags & kPropertyFlagSet) != 0; }
  friend bool operator==(const PropertyHeader&, const PropertyHeader&) = default;

  // Writes the 24 header bytes; false when out is shorter.
  bool Build(std::span<uint8_t> out) const;
  static bool Parse(std::span<const uint8_t> in, PropertyHeader* header);
};

// ---- Records -------------------------------------------------------------------------------------

// Id 0, 40 bytes in both layouts.
struct RegisterRequest {
  static constexpr size_t kRegisterOffset = 24;
  static constexpr size_t kValueOffset = 28;
  static constexpr size_t kMaskOffset = 32;
  static constexpr size_t kShiftOffset = 36;
  static constexpr size_t kSize = 40;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropRegister, 0};
  uint32_t reg = 0;
  uint32_t value = 0;
  uint32_t mask = 0xFFFFFFFF;
  uint32_t shift = 0xFFFFFFFF;

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, RegisterRequest* request);
};

// Id 1 (and ids 32-37, DriverValueRequest): the 24-byte header is the property, a 4-byte word the data.
struct DebugLevelRequest {
  static constexpr size_t kPropertySize = kPropertyHeaderSize;
  static constexpr size_t kDataSize = 4;

  PropertyHeader header{kRyxCustomPropsSet, kPropDebugLevel, 0};
  uint32_t level = 0;

  bool BuildProperty(std::span<uint8_t> out) const { return header.Build(out); }
  bool BuildData(std::span<uint8_t> out) const;
  static bool ParseProperty(std::span<const uint8_t> in, DebugLevelRequest* request);
  static bool ParseData(std::span<const uint8_t> in, DebugLevelRequest* request);
};

struct DriverValueRequest {
  static constexpr size_t kPropertySize = kPropertyHeaderSize;
  static constexpr size_t kDataSize = 4;

  PropertyHeader header{kRyxCustomPropsSet, kPropLoadedBitfileKind, 0};
  uint32_t value = 0;

  bool BuildProperty(std::span<uint8_t> out) const { return header.Build(out); }
  bool BuildData(std::span<uint8_t> out) const;
  static bool ParseProperty(std::span<const uint8_t> in, DriverValueRequest* request);
  static bool ParseData(std::span<const uint8_t> in, DriverValueRequest* request);
};

// Id 10: the header, then a 512-byte text as the data.
inline constexpr size_t kLogDirectiveTextSize = 512;

// Id 2. 32-bit: address 24 (4), size 28, region 32, 40 bytes. 64-bit: address 24 (8), size 32,
// region 40, 48 bytes.
struct MemoryMapRequest {
  struct Offsets {
    size_t address;
    size_t address_width;
    size_t size;
    size_t region;
    size_t total;
  };
  static constexpr Offsets kLayout32{24, 4, 28, 32, 40};
  static constexpr Offsets kLayout64{24, 8, 32, 40, 48};
  static constexpr const Offsets& OffsetsFor(RecordLayout l) { return l == RecordLayout::k32Bit ? kLayout32 : kLayout64; }
  static constexpr size_t Size(RecordLayout l) { return OffsetsFor(l).total; }

  PropertyHeader header{kRyxCustomPropsSet, kPropMapMemory, 0};
  uint64_t address = 0;  // the view's user address: returned by GET, given to SET
  uint32_t size = 0;     // the view's size in bytes, returned by GET
  uint8_t region = kRegionFrameBuffer;

  bool Build(std::span<uint8_t> out, RecordLayout layout) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, MemoryMapRequest* request);
};

// Id 3, 32 bytes in both layouts.
struct InterruptEnableRequest {
  static constexpr size_t kValueOffset = 24;
  static constexpr size_t kTypeOffset = 28;
  static constexpr size_t kSize = 32;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropInterruptEnable, 0};
  uint32_t value = 0;  // a GET of kIntEnableMask returns the interrupt-enable register here
  uint32_t type = 0;

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, InterruptEnableRequest* request);
};

// Ids 4 and 11, 40 bytes. 32-bit: reference 24 (4), type 28, count 32. 64-bit: reference 24 (8),
// type 32, count 36. The reference is, for id 4, the address of the caller's variable holding the
// event handle (widened without sign) and, for id 11, the handle itself (widened with sign): the
// header's id decides.
struct SubscriptionRequest {
  struct Offsets {
    size_t reference;
    size_t reference_width;
    size_t type;
    size_t count;
    size_t total;
  };
  static constexpr Offsets kLayout32{24, 4, 28, 32, 40};
  static constexpr Offsets kLayout64{24, 8, 32, 36, 40};
  static constexpr const Offsets& OffsetsFor(RecordLayout l) { return l == RecordLayout::k32Bit ? kLayout32 : kLayout64; }
  static constexpr size_t Size(RecordLayout l) { return OffsetsFor(l).total; }

  PropertyHeader header{kRyxCustomPropsSet, kPropSubscribeByHandle, 0};
  uint64_t reference = 0;
  uint32_t type = 0;
  uint32_t count = 0;  // kIntCountQuery: the type to count on input, its count on output

  bool ByHandle() const { return header.id == kPropSubscribeByHandle; }
  bool Build(std::span<uint8_t> out, RecordLayout layout) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, SubscriptionRequest* request);
};

// Id 5. 32-bit, 64 bytes: engine 24, host 28 (4), frame 32, bytes 36, offset 40, second host 44 (4),
// second bytes 48, second offset 52, synchronous 56. 64-bit, 80 bytes: engine 24, host 32 (8), frame 40,
// bytes 44, offset 48, second host 56 (8), second bytes 64, second offset 68, synchronous 72.
struct DmaTransferRequest {
  struct Offsets {
    size_t engine;
    size_t host;
    size_t address_width;
    size_t frame;
    size_t bytes;
    size_t offset;
    size_t host2;
    size_t bytes2;
    size_t offset2;
    size_t synchronous;
    size_t total;
  };
  static constexpr Offsets kLayout32{24, 28, 4, 32, 36, 40, 44, 48, 52, 56, 64};
  static constexpr Offsets kLayout64{24, 32, 8, 40, 44, 48, 56, 64, 68, 72, 80};
  static constexpr const Offsets& OffsetsFor(RecordLayout l) { return l == RecordLayout::k32Bit ? kLayout32 : kLayout64; }
  static constexpr size_t Size(RecordLayout l) { return OffsetsFor(l).total; }

  PropertyHeader header{kRyxCustomPropsSet, kPropDmaTransfer, 0};
  uint32_t engine = 0;
  uint64_t host = 0;
  uint32_t frame = 0;
  uint32_t bytes = 0;
  uint32_t offset = 0;
  uint64_t host2 = 0;  // 0 = no second segment
  uint32_t bytes2 = 0;
  uint32_t offset2 = 0;
  uint8_t synchronous = 0;

  bool Build(std::span<uint8_t> out, RecordLayout layout) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, DmaTransferRequest* request);
};

// Id 6, 56 bytes in both layouts. Parameter bytes 44-50; bytes 40-43 and 51-55 are zero.
struct AutoCirculateControlRequest {
  static constexpr size_t kCommandOffset = 24;
  static constexpr size_t kChannelOffset = 28;
  static constexpr size_t kValue1Offset = 32;
  static constexpr size_t kValue2Offset = 36;
  static constexpr size_t kParamsOffset = 44;
  static constexpr size_t kParamCount = 7;
  static constexpr size_t kSize = 56;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropAutoCirculateControl, 0};
  uint32_t command = 0;
  uint32_t channel = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::array<uint8_t, kParamCount> params{};

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, AutoCirculateControlRequest* request);
};

inline constexpr size_t kAutoCirculateStatusSize = 80;
inline constexpr size_t kFrameStampSize = 128;
inline constexpr size_t kAutoCirculateTransferStatusSize = 160;

// Id 7, 112 bytes in both layouts: command 4, channel, the 80-byte status the driver fills.
struct AutoCirculateStatusRequest {
  static constexpr size_t kCommandOffset = 24;
  static constexpr size_t kChannelOffset = 28;
  static constexpr size_t kStatusOffset = 32;
  static constexpr size_t kSize = 112;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropAutoCirculateStatus, 0};
  uint32_t command = kAutoCircGetStatus;
  uint32_t channel = 0;
  std::array<uint8_t, kAutoCirculateStatusSize> status{};

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, AutoCirculateStatusRequest* request);
};

// Id 8, 168 bytes in both layouts: command 5, channel, frame number, the 128-byte frame stamp at 40.
struct FrameStampRequest {
  static constexpr size_t kCommandOffset = 24;
  static constexpr size_t kChannelOffset = 28;
  static constexpr size_t kFrameOffset = 32;
  static constexpr size_t kStampOffset = 40;
  static constexpr size_t kSize = 168;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropAutoCirculateFrameStamp, 0};
  uint32_t command = kAutoCircGetFrameStamp;
  uint32_t channel = 0;
  uint32_t frame = 0;
  std::array<uint8_t, kFrameStampSize> stamp{};

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, FrameStampRequest* request);
};

// The AutoCirculateTransfer block of id 9, by field. A 32-bit block is 144 bytes of which the first 128
// carry fields; the 64-bit block is 148 bytes, its three host addresses 8 bytes wide.
struct AutoCirculateTransfer {
  uint32_t channel = 0;
  uint64_t video_buffer = 0;
  uint32_t video_size = 0;
  uint32_t video_offset = 0;
  uint64_t audio_buffer = 0;  // a multiple of 4
  uint32_t audio_size = 0;    // a multiple of 4; 0 = no audio
  uint32_t audio_slot = 0;
  uint32_t unused28 = 0;
  int32_t repeat = 0;
  std::array<uint32_t, 3> rp188{};
  int32_t frame = -1;  // -1 lets the driver choose
  uint32_t user_value = 0;
  uint32_t unused56 = 0;
  uint8_t audio_flags = 0;
  uint32_t frame_buffer_format = 0;
  uint32_t control_bit10 = 0;
  uint32_t color_correction_mode = 0;
  uint16_t color_correction_saturation = 0;
  uint64_t color_correction_table = 0;  // 6,144 bytes
  std::array<uint32_t, 7> video_processing{};
  std::array<uint32_t, 4> unused112{};
};

// Where each field of the block lies in the two layouts. One row per field, in the order of the
// block; the address rows are 4 bytes wide in the 32-bit block and 8 in the 64-bit one.
enum class BlockField : uint8_t { kWord, kAddress, kHalf, kByte };
struct BlockPlacement {
  uint16_t offset32;
  uint16_t offset64;
  BlockField kind;
};
inline constexpr BlockPlacement kTransferBlockPlacement[] = {
    {0, 0, BlockField::kWord},       {4, 8, BlockField::kAddress},    {8, 16, BlockField::kWord},
    {12, 20, BlockField::kWord},     {16, 24, BlockField::kAddress},  {20, 32, BlockField::kWord},
    {24, 36, BlockField::kWord},     {28, 40, BlockField::kWord},     {32, 44, BlockField::kWord},
    {36, 48, BlockField::kWord},     {40, 52, BlockField::kWord},     {44, 56, BlockField::kWord},
    {48, 60, BlockField::kWord},     {52, 64, BlockField::kWord},     {56, 68, BlockField::kWord},
    {60, 72, BlockField::kByte},     {64, 76, BlockField::kWord},     {68, 80, BlockField::kWord},
    {72, 88, BlockField::kWord},     {76, 92, BlockField::kHalf},     {80, 96, BlockField::kAddress},
    {84, 104, BlockField::kWord},    {88, 108, BlockField::kWord},    {92, 112, BlockField::kWord},
    {96, 116, BlockField::kWord},    {100, 120, BlockField::kWord},   {104, 124, BlockField::kWord},
    {108, 128, BlockField::kWord},   {112, 132, BlockField::kWord},   {116, 136, BlockField::kWord},
    {120, 140, BlockField::kWord},   {124, 144, BlockField::kWord},
};
inline constexpr size_t kTransferBlockFieldCount = sizeof(kTransferBlockPlacement) / sizeof(BlockPlacement);
inline constexpr size_t kTransferBlockSize32 = 144;
inline constexpr size_t kTransferBlockUsed32 = 128;  // the driver reads no further
inline constexpr size_t kTransferBlockSize64 = 148;

// Named offsets inside the block (32-bit / 64-bit), for readers of single fields.
inline constexpr size_t kTransferAudioBufferOffset32 = 16;
inline constexpr size_t kTransferAudioSizeOffset32 = 20;
inline constexpr size_t kTransferAudioBufferOffset64 = 24;
inline constexpr size_t kTransferAudioSizeOffset64 = 32;

// Id 9. Input 336 bytes: command 8 at 24; the block at 28 (32-bit) or 32 (64-bit); zero padding up to
// the minimum input length. The output is a separate 160-byte AutoCirculateTransferStatus.
struct TransferAutoCirculateRequest {
  struct Offsets {
    size_t command;
    size_t block;
    size_t block_size;
    size_t total;
  };
  static constexpr Offsets kLayout32{24, 28, kTransferBlockSize32, 336};
  static constexpr Offsets kLayout64{24, 32, kTransferBlockSize64, 336};
  static constexpr const Offsets& OffsetsFor(RecordLayout l) { return l == RecordLayout::k32Bit ? kLayout32 : kLayout64; }
  static constexpr size_t Size(RecordLayout l) { return OffsetsFor(l).total; }
  static constexpr size_t kOutputSize = kAutoCirculateTransferStatusSize;

  PropertyHeader header{kRyxCustomPropsSet, kPropTransferAutoCirculate, 0};
  uint32_t command = kAutoCircTransfer;
  AutoCirculateTransfer block;

  bool Build(std::span<uint8_t> out, RecordLayout layout) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, TransferAutoCirculateRequest* request);

  // The block alone, at the start of out / in (block_size bytes of the layout).
  static bool BuildBlock(const AutoCirculateTransfer& block, std::span<uint8_t> out, RecordLayout layout);
  static bool ParseBlock(std::span<const uint8_t> in, RecordLayout layout, AutoCirculateTransfer* block);
};

// The 1024-byte record of the design loaded into the board's video FPGA. Text fields hold at most 16
// bytes, NUL-terminated only when shorter; bytes 68-1023 are kept as they came so a record survives a
// round trip through the driver unchanged.
struct BitFileInfo {
  static constexpr size_t kSize = 1024;
  static constexpr size_t kReservedOffset = 0;
  static constexpr size_t kVersionOffset = 4;
  static constexpr size_t kRecordSizeOffset = 8;
  static constexpr size_t kStreamLengthOffset = 12;
  static constexpr size_t kDateOffset = 16;
  static constexpr size_t kTimeOffset = 32;
  static constexpr size_t kDesignNameOffset = 48;
  static constexpr size_t kBitfileTypeOffset = 64;
  static constexpr size_t kTailOffset = 68;
  static constexpr size_t kTextSize = 16;
  static constexpr uint32_t kCurrentVersion = 3;

  uint32_t reserved = 0;
  uint32_t version = kCurrentVersion;
  uint32_t record_size = kSize;
  uint32_t stream_length = 0;
  std::array<char, kTextSize> date{};
  std::array<char, kTextSize> time{};
  std::array<char, kTextSize> design_name{};
  uint32_t bitfile_type = 0;  // the driver's loader fills it; 0 when the library writes the record
  std::array<uint8_t, kSize - kTailOffset> tail{};

  // Reads a text field: up to its first NUL, at most 16 bytes.
  static std::string Text(const std::array<char, kTextSize>& field);
  // Stores a text: at most 16 bytes, the rest NUL.
  static void SetText(std::array<char, kTextSize>& field, std::string_view text);

  bool Build(std::span<uint8_t> out) const;
  static bool Parse(std::span<const uint8_t> in, BitFileInfo* info);
};

// Id 17, 1048 bytes in both layouts: the header and the BitFileInfo at 24.
struct BitFileInfoRequest {
  static constexpr size_t kInfoOffset = 24;
  static constexpr size_t kSize = kInfoOffset + BitFileInfo::kSize;
  static constexpr size_t Size(RecordLayout) { return kSize; }

  PropertyHeader header{kRyxCustomPropsSet, kPropBitFileInformation, 0};
  BitFileInfo info;

  bool Build(std::span<uint8_t> out, RecordLayout layout = RecordLayout::k64Bit) const;
  static bool Parse(std::span<const uint8_t> in, RecordLayout layout, BitFileInfoRequest* request);
};
