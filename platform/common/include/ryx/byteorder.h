// Little- and big-endian loads and stores of fixed-size fields in byte buffers (wire records, file
// headers, descriptors). Header only and free of any layer, so every layer may use it. The caller
// keeps the bounds: these read or write exactly the field's bytes at the place given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ryx {

constexpr uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint64_t LoadLe64(const uint8_t* p) { return LoadLe32(p) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32; }

constexpr void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
constexpr void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The same at an offset into a span; the field must lie inside it.
constexpr uint16_t LoadLe16(std::span<const uint8_t> b, size_t at) { return LoadLe16(b.subspan(at, 2).data()); }
constexpr uint32_t LoadLe32(std::span<const uint8_t> b, size_t at) { return LoadLe32(b.subspan(at, 4).data()); }
constexpr uint64_t LoadLe64(std::span<const uint8_t> b, size_t at) { return LoadLe64(b.subspan(at, 8).data()); }
constexpr void StoreLe16(std::span<uint8_t> b, size_t at, uint16_t v) { StoreLe16(b.subspan(at, 2).data(), v); }
constexpr void StoreLe32(std::span<uint8_t> b, size_t at, uint32_t v) { StoreLe32(b.subspan(at, 4).data(), v); }
constexpr void StoreLe64(std::span<uint8_t> b, size_t at, uint64_t v) { StoreLe64(b.subspan(at, 8).data(), v); }

namespace byteorder_detail {
template <size_t N, class T, class Bytes>
void Append(Bytes& out, T v, void (*store)(uint8_t*, T)) {
  const size_t at = out.size();
  out.resize(at + N);
  store(out.data() + at, v);
}
}  // namespace byteorder_detail

// Appends a field to a growing byte container (a std::vector of bytes).
template <class Bytes>
void AppendLe32(Bytes& out, uint32_t v) { byteorder_detail::Append<4, uint32_t>(out, v, StoreLe32); }
template <class Bytes>
void AppendLe64(Bytes& out, uint64_t v) { byteorder_detail::Append<8, uint64_t>(out, v, StoreLe64); }
template <class Bytes>
void AppendBe16(Bytes& out, uint16_t v) { byteorder_detail::Append<2, uint16_t>(out, v, StoreBe16); }
template <class Bytes>
void AppendBe32(Bytes& out, uint32_t v) { byteorder_detail::Append<4, uint32_t>(out, v, StoreBe32); }

}  // namespace ryx
