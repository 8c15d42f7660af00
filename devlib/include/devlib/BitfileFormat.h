// The fixed bytes of an FPGA configuration file (".bit"): what the writer lays down and every reader, the
// driver's loader among them, looks for.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kBitfilePreamble[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                                 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
inline constexpr uint8_t kBitfileSyncWord[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
// Readers look for the sync word only this far into the file.
inline constexpr size_t kBitfileMaxHeaderSize = 126;
