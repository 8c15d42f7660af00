// The one writer of FPGA configuration files (".bit") in the tree: the header fields the programmer and the
// driver's loader read, then the configuration bytes. Plain C++: the library and the board host link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "devlib/BitfileFormat.h"

// The texts of the header, each stored with its terminating NUL.
struct BitfileFields {
  std::string design_name;  // tag 'a', e.g. "ryx_top.ncd"
  std::string part_name;    // tag 'b'
  std::string date;         // tag 'c'
  std::string time;         // tag 'd'
};

// Size of the header up to and including the sync word that opens the configuration bytes.
size_t BitfileHeaderSize(const BitfileFields& fields);

// The whole file: preamble, the four tagged texts, 'e' with the configuration length N (big-endian),
// then the configuration bytes, which must begin with the sync word. False (out untouched) when a text
// holds a NUL, the sync word would end past kBitfileMaxHeaderSize, or config is not a configuration stream.
bool BuildBitfile(const BitfileFields& fields, std::span<const uint8_t> config, std::vector<uint8_t>* out);

// BuildBitfile into a file, replaced whole (written beside it, then renamed). error gets the reason.
bool WriteBitfile(const std::string& path, const BitfileFields& fields, std::span<const uint8_t> config,
                  std::string* error = nullptr);
