#include "ryx/sim/fpga_stream.h"

#include <algorithm>

namespace ryx::sim {

namespace {

void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

uint32_t ConfigPayloadCheck(const uint8_t* payload, size_t size) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) {
    h ^= payload[i];
    h *= 16777619u;
  }
  return h | 1;
}

std::vector<uint8_t> BuildConfigStream(uint32_t board_id, uint32_t type, size_t payload_size) {
  payload_size = std::max(payload_size, kFpgaMinPayload);
  std::vector<uint8_t> out(kFpgaSyncWord, kFpgaSyncWord + 8);
  out.reserve(12 + payload_size);
  PutBE32(out, static_cast<uint32_t>(payload_size));
  const size_t payload_start = out.size();
  out.insert(out.end(), {'R', 'Y', 'X', 'D'});
  PutBE32(out, board_id);
  PutBE32(out, type);
  // Filler that has zeros and every other byte value in it, as real designs do.
  for (size_t i = 12; i < payload_size - 4; ++i) out.push_back(static_cast<uint8_t>((i * 37) >> 3));
  PutBE32(out, ConfigPayloadCheck(out.data() + payload_start, payload_size - 4));
  return out;
}

}  // namespace ryx::sim
