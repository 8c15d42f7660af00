// Our synthetic FPGA configuration streams, as register 17 accepts them:
//   sync word FF FF FF FF AA 99 55 66, a 4-byte big-endian payload length L, then L payload bytes:
//   "RYXD", 4-byte BE board ID, 4-byte BE design type, filler, and a 4-byte BE check word (FNV-1a of
//   the payload bytes before it, with bit 0 forced on so the stream never ends in a 0 byte).
// A stream that breaks any of this never gets DONE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryx::sim {

inline constexpr uint8_t kFpgaSyncWord[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
inline constexpr size_t kFpgaMinPayload = 16;

// The configuration bytes (sync word first) for a design of `type` built for `board_id`, with a payload
// of payload_size bytes (at least kFpgaMinPayload). Its length is the N of a .bit header.
std::vector<uint8_t> BuildConfigStream(uint32_t board_id, uint32_t type, size_t payload_size);

// The check word over the payload bytes before it.
uint32_t ConfigPayloadCheck(const uint8_t* payload, size_t size);

}  // namespace ryx::sim
