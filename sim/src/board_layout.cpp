/*
 * Holds a fixed table of board layouts keyed by board ID. Each entry gives the board's SD/HD/2K
 * support, channel count, register space, memory size, channel-2 offset, frame size and count,
 * whether BA1 is a separate window, and its engine count. FindBoardLayout searches the table, and
 * BoardLayouts exposes all of it. Board::Create and Board::Attach copy the entry they find, so a
 * board keeps its layout even if the table is later read elsewhere.
 */
#include "ryx/sim/board_layout.h"

namespace ryx::sim {
namespace {

// Sizes in the table are written in mebibytes; for example, 8 * kMB is 8388608 bytes.
constexpr uint32_t kMB = 1u << 20;

// id, sd, hd, 2K, channels, register space, memory, channel-2 offset, frame size, frames, separate, engines
constexpr BoardLayout kLayouts[] = {
    {0x00000000, false, true, false, 1, 1024, 64 * kMB, 32 * kMB, 8 * kMB, 8, true, 0},
    {0x10111900, true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, false, 3},
    {0x10113800, false, true, false, 1, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, true, 3},
    {0x10113801, false, true, false, 1, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, true, 3},
    {0x10114400, true, false, false, 1, 4096, 16 * kMB, 8 * kMB, 2 * kMB, 64, true, 3},
    {0x10120900, false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10120901, false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10128600, true, false, false, 2, 4096, 16 * kMB, 8 * kMB, 2 * kMB, 64, true, 3},
    {0x10133700, true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, false, 3},
    {0x10133900, false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10133901, false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10148300, false, true, true, 2, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10152100, true, false, false, 2, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, false, 3},
    {0x10156100, false, true, false, 2, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10160100, false, true, true, 2, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, true, 3},
    {0x10160200, false, true, false, 2, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, true, 3},
    {0x10174700, true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, false, 4},
    {0x10182800, true, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, false, 3},
    {0x10183400, true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 32, false, 3},
    {0x10184500, true, true, false, 1, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, false, 3},
    {0x10196500, true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, false, 4},
};

}  // namespace

// This is a linear search that returns the first match. The IDs in the table are distinct, so the
// order of entries does not matter. ID 0 has an entry of its own, so a board ID of 0 is accepted.
// The pointer refers to static storage and is nullptr for an unlisted ID.
const BoardLayout* FindBoardLayout(uint32_t board_id) {
  for (const BoardLayout& l : kLayouts) {
    if (l.board_id == board_id) return &l;
  }
  return nullptr;
}

// Returns every entry, in table order.
std::span<const BoardLayout> BoardLayouts() { return kLayouts; }

}  // namespace ryx::sim
