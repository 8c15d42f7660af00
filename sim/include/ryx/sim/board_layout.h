// What the hardware of each board ID looks like: memory, frame stores, windows and engines.
#pragma once

#include <cstdint>
#include <span>

namespace ryx::sim {

struct BoardLayout {
  uint32_t board_id;
  bool sd;
  bool hd;
  bool two_k;
  uint32_t channels;
  uint32_t register_space;   // bytes the board decodes (the BA0 window is always 8 KB)
  uint32_t memory_size;      // frame-buffer window (BA1) size in bytes
  uint32_t channel2_offset;  // byte offset of channel 2's part of BA1 on separate-window boards
  uint32_t frame_size;       // bytes per frame store outside the 2K standard
  uint32_t frame_count;
  bool separate_windows;     // BA1 shows only the PCI-access frame of each channel
  uint32_t dma_engines;      // 3, 4 on the boards that have engine 4, 0 on the first family
};

inline constexpr uint32_t k2KFrameSize = 16u << 20;
inline constexpr uint32_t k2KFrameCount = 16;

// nullptr for an ID the hardware family does not have.
const BoardLayout* FindBoardLayout(uint32_t board_id);
// Every board of the family.
std::span<const BoardLayout> BoardLayouts();

}  // namespace ryx::sim
