/*
 * Serialises and parses little-endian records for numbered custom properties, each starting with a
 * shared header that holds a set identifier, a property id and flags. Most request types have a
 * Build that zero-fills the record, writes the header through Begin and then stores its own
 * fields, and a Parse that checks the length, reads the header and then the fields. Records whose
 * layout varies take their offsets and address widths from OffsetsFor, where host addresses and
 * handles occupy four or eight bytes. The auto-circulate transfer block is flattened into a
 * positional field array and placed field by field from kTransferBlockPlacement.
 */
#include "devlib/RyxCustomProps.h"

#include <algorithm>
#include <cstring>

#include "ryx/byteorder.h"

namespace {

// Little-endian fields by explicit offset; callers have checked the length.
using ryx::LoadLe16;
using ryx::LoadLe32;
using ryx::LoadLe64;
using ryx::StoreLe16;
using ryx::StoreLe32;
using ryx::StoreLe64;

// Host addresses: 4 bytes zero-extended, or 8.
bool PutAddress(std::span<uint8_t> b, size_t at, size_t width, uint64_t v) {
  // An eight-byte slot takes the whole value. A four-byte slot accepts only values that
  // FitsAddress32 passes and stores their low 32 bits, so an oversized address makes the caller's
  // Build fail instead of being silently truncated.
  if (width == 8) {
    StoreLe64(b, at, v);
    return true;
  }
  if (!FitsAddress32(v)) return false;
  StoreLe32(b, at, static_cast<uint32_t>(v));
  return true;
}
uint64_t GetAddress(std::span<const uint8_t> b, size_t at, size_t width) {
  // Reading inverts PutAddress: a four-byte slot is widened back to 64 bits by WidenAddress32.
  return width == 8 ? LoadLe64(b, at) : WidenAddress32(LoadLe32(b, at));
}

// Handles: 4 bytes sign-extended, or 8.
bool PutHandle(std::span<uint8_t> b, size_t at, size_t width, uint64_t v) {
  // Same shape as PutAddress, but the four-byte case is gated by FitsHandle32, so handles and
  // addresses follow separate range rules in a 32-bit slot.
  if (width == 8) {
    StoreLe64(b, at, v);
    return true;
  }
  if (!FitsHandle32(v)) return false;
  StoreLe32(b, at, static_cast<uint32_t>(v));
  return true;
}
uint64_t GetHandle(std::span<const uint8_t> b, size_t at, size_t width) {
  // Four-byte handles are widened by WidenHandle32, the counterpart of the FitsHandle32 check.
  return width == 8 ? LoadLe64(b, at) : WidenHandle32(LoadLe32(b, at));
}

// Zero-fills the record and writes its header; false when the buffer is short.
bool Begin(std::span<uint8_t> out, size_t size, const PropertyHeader& header) {
  // Zeroing the first size bytes before writing the header means padding, and any field a Build
  // skips, read back as zero. Bytes past size are left untouched.
  if (out.size() < size) return false;
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), uint8_t{0});
  return header.Build(out);
}

}  // namespace

// Linear scan that returns the first entry with a matching id, so a duplicated id resolves to the
// earlier entry. An unknown id yields nullptr.
const CustomPropertyInfo* FindCustomProperty(uint32_t id) {
  for (const CustomPropertyInfo& info : kCustomProperties) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

// ---- Header

bool PropertyHeader::Build(std::span<uint8_t> out) const {
  // The set identifier is stored as one 32-bit and two 16-bit little-endian words followed by
  // eight raw bytes at kSetOffset. The id and flags words come after it, and only the first
  // kPropertyHeaderSize bytes are written.
  if (out.size() < kPropertyHeaderSize) return false;
  StoreLe32(out, kSetOffset, set.data1);
  StoreLe16(out, kSetOffset + 4, set.data2);
  StoreLe16(out, kSetOffset + 6, set.data3);
  std::copy(set.data4.begin(), set.data4.end(), out.begin() + kSetOffset + 8);
  StoreLe32(out, kIdOffset, id);
  StoreLe32(out, kFlagsOffset, flags);
  return true;
}

bool PropertyHeader::Parse(std::span<const uint8_t> in, PropertyHeader* header) {
  // Mirrors Build field for field. On a short buffer it returns false before touching header.
  if (in.size() < kPropertyHeaderSize) return false;
  header->set.data1 = LoadLe32(in, kSetOffset);
  header->set.data2 = LoadLe16(in, kSetOffset + 4);
  header->set.data3 = LoadLe16(in, kSetOffset + 6);
  std::copy(in.begin() + kSetOffset + 8, in.begin() + kSetOffset + 16, header->set.data4.begin());
  header->id = LoadLe32(in, kIdOffset);
  header->flags = LoadLe32(in, kFlagsOffset);
  return true;
}

// ---- Id 0

bool RegisterRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  // The layout argument is ignored: this record has one size and fixed offsets in every layout.
  if (!Begin(out, kSize, header)) return false;
  StoreLe32(out, kRegisterOffset, reg);
  StoreLe32(out, kValueOffset, value);
  StoreLe32(out, kMaskOffset, mask);
  StoreLe32(out, kShiftOffset, shift);
  return true;
}

bool RegisterRequest::Parse(std::span<const uint8_t> in, RecordLayout, RegisterRequest* r) {
  // The kSize check covers the body fields; PropertyHeader::Parse checks only the header's own
  // length.
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  r->reg = LoadLe32(in, kRegisterOffset);
  r->value = LoadLe32(in, kValueOffset);
  r->mask = LoadLe32(in, kMaskOffset);
  r->shift = LoadLe32(in, kShiftOffset);
  return true;
}

// ---- Ids 1 and 32-37

bool DebugLevelRequest::BuildData(std::span<uint8_t> out) const {
  // These request types keep the header and the payload in separate buffers. BuildData writes only
  // the 32-bit value at offset 0 of the data buffer, and ParseProperty reads only the header.
  if (out.size() < kDataSize) return false;
  StoreLe32(out, 0, level);
  return true;
}
bool DebugLevelRequest::ParseProperty(std::span<const uint8_t> in, DebugLevelRequest* r) {
  // Only the header is read here; the level comes from the separate data buffer through ParseData.
  return PropertyHeader::Parse(in, &r->header);
}
bool DebugLevelRequest::ParseData(std::span<const uint8_t> in, DebugLevelRequest* r) {
  if (in.size() < kDataSize) return false;
  r->level = LoadLe32(in, 0);
  return true;
}

bool DriverValueRequest::BuildData(std::span<uint8_t> out) const {
  if (out.size() < kDataSize) return false;
  StoreLe32(out, 0, value);
  return true;
}
bool DriverValueRequest::ParseProperty(std::span<const uint8_t> in, DriverValueRequest* r) {
  return PropertyHeader::Parse(in, &r->header);
}
bool DriverValueRequest::ParseData(std::span<const uint8_t> in, DriverValueRequest* r) {
  if (in.size() < kDataSize) return false;
  r->value = LoadLe32(in, 0);
  return true;
}

// ---- Id 2

bool MemoryMapRequest::Build(std::span<uint8_t> out, RecordLayout layout) const {
  // The total size, the field offsets and the address width all depend on layout, so the same
  // request takes a different number of bytes in each layout.
  const Offsets& o = OffsetsFor(layout);
  if (!Begin(out, o.total, header)) return false;
  // A false here leaves out holding the zeroed record with its header already written.
  if (!PutAddress(out, o.address, o.address_width, address)) return false;
  StoreLe32(out, o.size, size);
  // region occupies a single byte.
  out[o.region] = region;
  return true;
}

bool MemoryMapRequest::Parse(std::span<const uint8_t> in, RecordLayout layout, MemoryMapRequest* r) {
  const Offsets& o = OffsetsFor(layout);
  if (in.size() < o.total || !PropertyHeader::Parse(in, &r->header)) return false;
  r->address = GetAddress(in, o.address, o.address_width);
  r->size = LoadLe32(in, o.size);
  r->region = in[o.region];
  return true;
}

// ---- Id 3

bool InterruptEnableRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  if (!Begin(out, kSize, header)) return false;
  StoreLe32(out, kValueOffset, value);
  StoreLe32(out, kTypeOffset, type);
  return true;
}

bool InterruptEnableRequest::Parse(std::span<const uint8_t> in, RecordLayout, InterruptEnableRequest* r) {
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  r->value = LoadLe32(in, kValueOffset);
  r->type = LoadLe32(in, kTypeOffset);
  return true;
}

// ---- Ids 4 and 11

bool SubscriptionRequest::Build(std::span<uint8_t> out, RecordLayout layout) const {
  const Offsets& o = OffsetsFor(layout);
  if (!Begin(out, o.total, header)) return false;
  // ByHandle chooses how reference is encoded in the same slot of o.reference_width bytes: as a
  // handle under the FitsHandle32 rule, or as an address under FitsAddress32.
  bool ok = ByHandle() ? PutHandle(out, o.reference, o.reference_width, reference)
                       : PutAddress(out, o.reference, o.reference_width, reference);
  if (!ok) return false;
  StoreLe32(out, o.type, type);
  StoreLe32(out, o.count, count);
  return true;
}

bool SubscriptionRequest::Parse(std::span<const uint8_t> in, RecordLayout layout, SubscriptionRequest* r) {
  const Offsets& o = OffsetsFor(layout);
  if (in.size() < o.total || !PropertyHeader::Parse(in, &r->header)) return false;
  // ByHandle is called only after r->header has been filled from in, so any choice it bases on the
  // header uses the incoming one.
  r->reference = r->ByHandle() ? GetHandle(in, o.reference, o.reference_width)
                               : GetAddress(in, o.reference, o.reference_width);
  r->type = LoadLe32(in, o.type);
  r->count = LoadLe32(in, o.count);
  return true;
}

// ---- Id 5

bool DmaTransferRequest::Build(std::span<uint8_t> out, RecordLayout layout) const {
  // Both host buffers share o.address_width. If either address fails its range check, the Build
  // fails, and the fields after that address stay zero.
  const Offsets& o = OffsetsFor(layout);
  if (!Begin(out, o.total, header)) return false;
  StoreLe32(out, o.engine, engine);
  if (!PutAddress(out, o.host, o.address_width, host)) return false;
  StoreLe32(out, o.frame, frame);
  StoreLe32(out, o.bytes, bytes);
  StoreLe32(out, o.offset, offset);
  if (!PutAddress(out, o.host2, o.address_width, host2)) return false;
  StoreLe32(out, o.bytes2, bytes2);
  StoreLe32(out, o.offset2, offset2);
  // synchronous is stored as one byte.
  out[o.synchronous] = synchronous;
  return true;
}

bool DmaTransferRequest::Parse(std::span<const uint8_t> in, RecordLayout layout, DmaTransferRequest* r) {
  const Offsets& o = OffsetsFor(layout);
  if (in.size() < o.total || !PropertyHeader::Parse(in, &r->header)) return false;
  r->engine = LoadLe32(in, o.engine);
  r->host = GetAddress(in, o.host, o.address_width);
  r->frame = LoadLe32(in, o.frame);
  r->bytes = LoadLe32(in, o.bytes);
  r->offset = LoadLe32(in, o.offset);
  r->host2 = GetAddress(in, o.host2, o.address_width);
  r->bytes2 = LoadLe32(in, o.bytes2);
  r->offset2 = LoadLe32(in, o.offset2);
  r->synchronous = in[o.synchronous];
  return true;
}

// ---- Id 6

bool AutoCirculateControlRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  if (!Begin(out, kSize, header)) return false;
  StoreLe32(out, kCommandOffset, command);
  StoreLe32(out, kChannelOffset, channel);
  StoreLe32(out, kValue1Offset, value1);
  StoreLe32(out, kValue2Offset, value2);
  // params is copied verbatim, one byte per element, starting at kParamsOffset; Parse reads back
  // exactly kParamCount bytes.
  std::copy(params.begin(), params.end(), out.begin() + kParamsOffset);
  return true;
}

bool AutoCirculateControlRequest::Parse(std::span<const uint8_t> in, RecordLayout,
                                        AutoCirculateControlRequest* r) {
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  r->command = LoadLe32(in, kCommandOffset);
  r->channel = LoadLe32(in, kChannelOffset);
  r->value1 = LoadLe32(in, kValue1Offset);
  r->value2 = LoadLe32(in, kValue2Offset);
  std::copy(in.begin() + kParamsOffset, in.begin() + kParamsOffset + kParamCount, r->params.begin());
  return true;
}

// ---- Id 7

bool AutoCirculateStatusRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  if (!Begin(out, kSize, header)) return false;
  StoreLe32(out, kCommandOffset, command);
  StoreLe32(out, kChannelOffset, channel);
  // The status block is an opaque byte image, copied in and out unchanged; Parse reads
  // kAutoCirculateStatusSize bytes.
  std::copy(status.begin(), status.end(), out.begin() + kStatusOffset);
  return true;
}

bool AutoCirculateStatusRequest::Parse(std::span<const uint8_t> in, RecordLayout, AutoCirculateStatusRequest* r) {
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  r->command = LoadLe32(in, kCommandOffset);
  r->channel = LoadLe32(in, kChannelOffset);
  std::copy(in.begin() + kStatusOffset, in.begin() + kStatusOffset + kAutoCirculateStatusSize, r->status.begin());
  return true;
}

// ---- Id 8

bool FrameStampRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  if (!Begin(out, kSize, header)) return false;
  StoreLe32(out, kCommandOffset, command);
  StoreLe32(out, kChannelOffset, channel);
  StoreLe32(out, kFrameOffset, frame);
  // stamp is likewise an opaque byte image of kFrameStampSize bytes.
  std::copy(stamp.begin(), stamp.end(), out.begin() + kStampOffset);
  return true;
}

bool FrameStampRequest::Parse(std::span<const uint8_t> in, RecordLayout, FrameStampRequest* r) {
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  r->command = LoadLe32(in, kCommandOffset);
  r->channel = LoadLe32(in, kChannelOffset);
  r->frame = LoadLe32(in, kFrameOffset);
  std::copy(in.begin() + kStampOffset, in.begin() + kStampOffset + kFrameStampSize, r->stamp.begin());
  return true;
}

// ---- Id 9

namespace {

// The block's fields in the order of kTransferBlockPlacement.
std::array<uint64_t, kTransferBlockFieldCount> BlockFields(const AutoCirculateTransfer& b) {
  // The order of these assignments must match kTransferBlockPlacement and BlockFromFields index
  // for index, because the three are joined only by position. Each element of rp188,
  // video_processing and unused112 takes one slot.
  std::array<uint64_t, kTransferBlockFieldCount> f{};
  size_t i = 0;
  f[i++] = b.channel;
  f[i++] = b.video_buffer;
  f[i++] = b.video_size;
  f[i++] = b.video_offset;
  f[i++] = b.audio_buffer;
  f[i++] = b.audio_size;
  f[i++] = b.audio_slot;
  f[i++] = b.unused28;
  // repeat and frame are signed. Casting to uint32_t first keeps only their low 32 bits, so -1
  // becomes 4294967295 rather than a 64-bit all-ones value.
  f[i++] = static_cast<uint32_t>(b.repeat);
  for (uint32_t w : b.rp188) f[i++] = w;
  f[i++] = static_cast<uint32_t>(b.frame);
  f[i++] = b.user_value;
  f[i++] = b.unused56;
  f[i++] = b.audio_flags;
  f[i++] = b.frame_buffer_format;
  f[i++] = b.control_bit10;
  f[i++] = b.color_correction_mode;
  f[i++] = b.color_correction_saturation;
  f[i++] = b.color_correction_table;
  for (uint32_t w : b.video_processing) f[i++] = w;
  for (uint32_t w : b.unused112) f[i++] = w;
  return f;
}

AutoCirculateTransfer BlockFromFields(const std::array<uint64_t, kTransferBlockFieldCount>& f) {
  AutoCirculateTransfer b;
  size_t i = 0;
  // word takes the next slot and keeps its low 32 bits. Address slots are read whole with f[i++],
  // so 64-bit values survive.
  auto word = [&] { return static_cast<uint32_t>(f[i++]); };
  b.channel = word();
  b.video_buffer = f[i++];
  b.video_size = word();
  b.video_offset = word();
  b.audio_buffer = f[i++];
  b.audio_size = word();
  b.audio_slot = word();
  b.unused28 = word();
  // Casting back to int32_t restores negative values; for example, 4294967295 returns to -1.
  b.repeat = static_cast<int32_t>(word());
  for (uint32_t& w : b.rp188) w = word();
  b.frame = static_cast<int32_t>(word());
  b.user_value = word();
  b.unused56 = word();
  // audio_flags and the saturation value are narrowed to their own widths, matching their byte and
  // half-word placements.
  b.audio_flags = static_cast<uint8_t>(f[i++]);
  b.frame_buffer_format = word();
  b.control_bit10 = word();
  b.color_correction_mode = word();
  b.color_correction_saturation = static_cast<uint16_t>(f[i++]);
  b.color_correction_table = f[i++];
  for (uint32_t& w : b.video_processing) w = word();
  for (uint32_t& w : b.unused112) w = word();
  return b;
}

}  // namespace

// Zeroes o.block_size bytes, then writes each field at its placement's offset32 or offset64, using
// the width its kind names. Addresses take four bytes in the 32-bit layout and eight in the 64-bit
// one. A false return means an address did not fit in four bytes, and the fields before it are
// already written.
bool TransferAutoCirculateRequest::BuildBlock(const AutoCirculateTransfer& block, std::span<uint8_t> out,
                                              RecordLayout layout) {
  const Offsets& o = OffsetsFor(layout);
  if (out.size() < o.block_size) return false;
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.block_size), uint8_t{0});
  const bool wide = layout == RecordLayout::k64Bit;
  const auto fields = BlockFields(block);
  for (size_t i = 0; i < kTransferBlockFieldCount; ++i) {
    const BlockPlacement& p = kTransferBlockPlacement[i];
    size_t at = wide ? p.offset64 : p.offset32;
    switch (p.kind) {
      case BlockField::kWord: StoreLe32(out, at, static_cast<uint32_t>(fields[i])); break;
      case BlockField::kHalf: StoreLe16(out, at, static_cast<uint16_t>(fields[i])); break;
      case BlockField::kByte: out[at] = static_cast<uint8_t>(fields[i]); break;
      case BlockField::kAddress:
        if (!PutAddress(out, at, wide ? 8 : 4, fields[i])) return false;
        break;
    }
  }
  return true;
}

bool TransferAutoCirculateRequest::ParseBlock(std::span<const uint8_t> in, RecordLayout layout,
                                              AutoCirculateTransfer* block) {
  const bool wide = layout == RecordLayout::k64Bit;
  // The 32-bit layout requires only kTransferBlockUsed32 bytes, while the 64-bit layout requires
  // the full kTransferBlockSize64.
  if (in.size() < (wide ? kTransferBlockSize64 : kTransferBlockUsed32)) return false;
  // Fields are gathered locally and *block is assigned only once every placement has been read.
  std::array<uint64_t, kTransferBlockFieldCount> fields{};
  for (size_t i = 0; i < kTransferBlockFieldCount; ++i) {
    const BlockPlacement& p = kTransferBlockPlacement[i];
    size_t at = wide ? p.offset64 : p.offset32;
    switch (p.kind) {
      case BlockField::kWord: fields[i] = LoadLe32(in, at); break;
      case BlockField::kHalf: fields[i] = LoadLe16(in, at); break;
      case BlockField::kByte: fields[i] = in[at]; break;
      case BlockField::kAddress: fields[i] = GetAddress(in, at, wide ? 8 : 4); break;
    }
  }
  *block = BlockFromFields(fields);
  return true;
}

bool TransferAutoCirculateRequest::Build(std::span<uint8_t> out, RecordLayout layout) const {
  const Offsets& o = OffsetsFor(layout);
  if (!Begin(out, o.total, header)) return false;
  StoreLe32(out, o.command, command);
  // BuildBlock receives only the tail starting at o.block, so its offsets are relative to the
  // block start and it checks the remaining length itself.
  return BuildBlock(block, out.subspan(o.block), layout);
}

bool TransferAutoCirculateRequest::Parse(std::span<const uint8_t> in, RecordLayout layout,
                                         TransferAutoCirculateRequest* r) {
  const Offsets& o = OffsetsFor(layout);
  if (in.size() < o.total || !PropertyHeader::Parse(in, &r->header)) return false;
  r->command = LoadLe32(in, o.command);
  // ParseBlock applies its own length check to the tail after o.block.
  return ParseBlock(in.subspan(o.block), layout, &r->block);
}

// ---- BitFileInfo and id 17

std::string BitFileInfo::Text(const std::array<char, kTextSize>& field) {
  // Stops at the first NUL or at kTextSize, so a field filled to its last byte without a
  // terminator yields all kTextSize characters.
  size_t n = 0;
  while (n < kTextSize && field[n] != '\0') ++n;
  return std::string(field.data(), n);
}

void BitFileInfo::SetText(std::array<char, kTextSize>& field, std::string_view text) {
  // Clearing first pads the unused tail with NULs. Text longer than kTextSize is truncated, and
  // text of exactly kTextSize leaves no terminator, which Text handles.
  field.fill('\0');
  std::copy_n(text.begin(), std::min(text.size(), kTextSize), field.begin());
}

bool BitFileInfo::Build(std::span<uint8_t> out) const {
  // This Build does not zero-fill out; it writes only the listed words, the three text arrays and
  // tail.
  if (out.size() < kSize) return false;
  StoreLe32(out, kReservedOffset, reserved);
  StoreLe32(out, kVersionOffset, version);
  StoreLe32(out, kRecordSizeOffset, record_size);
  StoreLe32(out, kStreamLengthOffset, stream_length);
  // Each text array is copied as kTextSize raw bytes, including any NUL padding.
  std::memcpy(&out[kDateOffset], date.data(), kTextSize);
  std::memcpy(&out[kTimeOffset], time.data(), kTextSize);
  std::memcpy(&out[kDesignNameOffset], design_name.data(), kTextSize);
  StoreLe32(out, kBitfileTypeOffset, bitfile_type);
  std::copy(tail.begin(), tail.end(), out.begin() + kTailOffset);
  return true;
}

bool BitFileInfo::Parse(std::span<const uint8_t> in, BitFileInfo* info) {
  if (in.size() < kSize) return false;
  info->reserved = LoadLe32(in, kReservedOffset);
  info->version = LoadLe32(in, kVersionOffset);
  info->record_size = LoadLe32(in, kRecordSizeOffset);
  info->stream_length = LoadLe32(in, kStreamLengthOffset);
  std::memcpy(info->date.data(), &in[kDateOffset], kTextSize);
  std::memcpy(info->time.data(), &in[kTimeOffset], kTextSize);
  std::memcpy(info->design_name.data(), &in[kDesignNameOffset], kTextSize);
  info->bitfile_type = LoadLe32(in, kBitfileTypeOffset);
  std::copy(in.begin() + kTailOffset, in.begin() + kSize, info->tail.begin());
  return true;
}

bool BitFileInfoRequest::Build(std::span<uint8_t> out, RecordLayout) const {
  // Begin zeroes the whole record, so info.Build, which writes from kInfoOffset onward, needs no
  // clearing of its own.
  if (!Begin(out, kSize, header)) return false;
  return info.Build(out.subspan(kInfoOffset));
}

bool BitFileInfoRequest::Parse(std::span<const uint8_t> in, RecordLayout, BitFileInfoRequest* r) {
  if (in.size() < kSize || !PropertyHeader::Parse(in, &r->header)) return false;
  // info is parsed from the tail starting at kInfoOffset, under its own kSize check.
  return BitFileInfo::Parse(in.subspan(kInfoOffset), &r->info);
}
