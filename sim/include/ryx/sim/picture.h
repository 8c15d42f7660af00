// The synthetic pictures on the board's inputs: 75% colour bars with a burnt-in block pattern that
// carries the input number and a frame counter, rendered in any full-raster frame-buffer format.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ryx::sim {

struct FrameGeometryCell {
  uint32_t lines;
  uint32_t pixels;
  uint32_t words;  // 32-bit words per line
};

// The frame-buffer geometry of a standard (0-5) and frame-buffer format (0-11); zeros outside.
FrameGeometryCell FrameBufferGeometry(uint32_t standard, uint32_t fb_format);

struct BurnIn {
  uint32_t input;    // 1 or 2
  uint32_t counter;  // frames since the signal appeared
};

// Channel 1's key capture (register 1 bit 5): the fourth byte of its 8-bit 32-bit pixels (frame-buffer
// formats 2, 3 and 6) carries input 2's picture as a key, its luma from black 0 to white 255, where it is
// 0xFF otherwise; without a picture of the same raster at input 2 the key is 0.
struct KeyFill {
  bool capture = false;
  std::optional<BurnIn> input2;  // input 2's picture, when it has one of input 1's raster
};

// The key a pixel of colour (r, g, b) makes in the standard: its luma, 0 black, 255 white.
uint8_t KeyOf(uint8_t r, uint8_t g, uint8_t b, uint32_t standard);

// Bytes of one picture (lines x words x 4); 0 when the format has no geometry in the standard.
size_t PictureSize(uint32_t standard, uint32_t fb_format);

// Renders the picture into dst (PictureSize bytes). False when the combination has no geometry.
bool RenderPicture(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, uint8_t* dst, size_t size,
                   const KeyFill& key = {});

// What channel 1's key capture makes of the two inputs in the 32-bit layout B, G, R, key, for the counters
// burnt into `picture` (one of the standard in that layout, its key read as a picture of its own): what a
// saved picture of both inputs is to be compared with. nullopt when either counter cannot be read.
std::optional<std::vector<uint8_t>> KeyedPictureLike(const uint8_t* picture, size_t size, uint32_t standard);

// Reads the burnt-in pattern back from a frame; nullopt when it is not there or does not check.
std::optional<BurnIn> DecodeBurnIn(const uint8_t* frame, size_t size, uint32_t standard, uint32_t fb_format);

// The hash the output log keeps of a picture (the same for the same bytes).
uint64_t PictureHash(const uint8_t* data, size_t size);

// An SMPTE time code in the layout of the RP188 registers' bits 0-31 and 32-63 (BCD: frames, seconds,
// minutes, hours) for frame `frame` of a signal of `fps` whole frames per second.
void Rp188TimeCode(uint64_t frame, uint32_t fps, uint32_t* low, uint32_t* high);
// Puts the eight RP188 binary groups of `bits` (group 1 in bits 0-3) into the user-bit nibbles of the two
// words (groups 1-4 in bits 4-7, 12-15, 20-23, 28-31 of the low word, 5-8 likewise in the high word).
void Rp188UserBits(uint32_t bits, uint32_t* low, uint32_t* high);

// Renders the bars line once per (standard, format); a picture then costs a copy of that line into every
// line but the pattern rows, which are rendered for each picture.
class PictureCache {
 public:
  // Writes the picture with burn_in into dst (at most size bytes); returns the bytes written.
  size_t Render(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, uint8_t* dst, size_t size,
                const KeyFill& key = {});
  // The same into the file fd at offset, written by the kernel: no page of this process's mappings of the
  // file is touched. Returns the bytes written (fewer when a write failed).
  size_t Render(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, int fd, uint64_t offset, size_t size,
                const KeyFill& key = {});

 private:
  // The picture's lines, at most size bytes, as pieces of the bars line and of the pattern rows (in io_);
  // returns their bytes.
  size_t Lines(uint32_t standard, uint32_t fb_format, const BurnIn& burn_in, size_t size, const KeyFill& key);

  // By standard, format and key (0 none, 1 input 2's picture, 2 black).
  std::map<std::tuple<uint32_t, uint32_t, int>, std::vector<uint8_t>> lines_;
  std::vector<uint8_t> burn_;  // the pattern rows of the picture being written
  std::vector<struct iovec> io_;
};

}  // namespace ryx::sim
