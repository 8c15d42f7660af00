/*
 * Builds test FPGA configuration streams: eight sync bytes, a big-endian payload length, then a
 * payload of "RYXD", board id, type and filler, closed by a 32-bit FNV-1a hash, with bit 0 set, of
 * every payload byte before it.
 */
#include "ryx/sim/fpga_stream.h"

#include <algorithm>

#include "ryx/byteorder.h"

namespace ryx::sim {

uint32_t ConfigPayloadCheck(const uint8_t* payload, size_t size) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) {
    h ^= payload[i];
    h *= 16777619u;
  }
  // Bit 0 is forced on, so a check is never zero.
  return h | 1;
}

std::vector<uint8_t> BuildConfigStream(uint32_t board_id, uint32_t type, size_t payload_size) {
  payload_size = std::max(payload_size, kFpgaMinPayload);
  std::vector<uint8_t> out(kFpgaSyncWord, kFpgaSyncWord + 8);
  out.reserve(12 + payload_size);
  AppendBe32(out, static_cast<uint32_t>(payload_size));
  const size_t payload_start = out.size();
  out.insert(out.end(), {'R', 'Y', 'X', 'D'});
  AppendBe32(out, board_id);
  AppendBe32(out, type);
  // Filler that has zeros and every other byte value in it, as real designs do.
  for (size_t i = 12; i < payload_size - 4; ++i) out.push_back(static_cast<uint8_t>((i * 37) >> 3));
  AppendBe32(out, ConfigPayloadCheck(out.data() + payload_start, payload_size - 4));
  return out;
}

}  // namespace ryx::sim
