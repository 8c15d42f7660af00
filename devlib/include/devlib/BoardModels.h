// The board models of the family, keyed by board ID (register 50): what each one is and how its memory
// is laid out. The one table of these facts for the library and the driver, so it stays plain C++.
#pragma once

#include <cstdint>
#include <iterator>

struct BoardModel {
  uint32_t id;
  const char* name;  // display name, ending with one blank
  bool sd;           // runs the 525- and 625-line formats
  bool hd;
  bool two_k;        // frame stores grow to 16_MB (16 of them) while the board runs the 2K standard
  uint16_t channels;
  uint32_t register_space;  // bytes the board decodes
  uint32_t memory_size;     // bytes of the frame-buffer window
  uint32_t channel2_offset;  // byte offset of channel 2's part of the window on separate-window boards
  uint32_t frame_size;       // bytes of one frame store outside the 2K standard
  uint32_t frame_count;
  uint32_t registers_saved;  // registers 0..n-1 that a bit-file switch saves and restores
  bool separate_windows;     // the host sees each channel's PCI-access frame through a window of its own
  uint32_t dma_engines;      // 3, 4 on the boards with engine 4, 0 on the first family: it streams no video
};

inline constexpr uint32_t kNoBoardId = 0xFFFFFFFF;
inline constexpr uint32_t k2KFrameSize = 0x1000000;
inline constexpr uint32_t k2KFrameCount = 16;

constexpr uint32_t operator""_MB(unsigned long long n) { return static_cast<uint32_t>(n << 20); }

// The last row stands for "no board" (the ID the status class reports when the read fails).
inline constexpr BoardModel kBoardModels[] = {
    {0x00000000, "HDOrx ", false, true, false, 1, 1024, 64_MB, 32_MB, 8_MB, 8, 63, true, 0},
    {0x10111900, "RavuSD ", true, false, false, 1, 4096, 128_MB, 8_MB, 2_MB, 64, 63, false, 3},
    {0x10113800, "PemuHD MM ", false, true, false, 1, 8192, 64_MB, 32_MB, 8_MB, 32, 80, true, 3},
    {0x10113801, "PemuHD(mm) -R ", false, true, false, 1, 8192, 64_MB, 32_MB, 8_MB, 32, 80, true, 3},
    {0x10114400, "PemuSD MM ", true, false, false, 1, 4096, 16_MB, 8_MB, 2_MB, 64, 63, true, 3},
    {0x10120900, "RavuHD ", false, true, false, 1, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10120901, "RavuHD2 ", false, true, false, 1, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10128600, "PemuSD22 MM ", true, false, false, 2, 4096, 16_MB, 8_MB, 2_MB, 64, 63, true, 3},
    {0x10133700, "PemuSD ", true, false, false, 1, 4096, 128_MB, 8_MB, 2_MB, 64, 63, false, 3},
    {0x10133900, "PemuHD ", false, true, false, 1, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10133901, "PemuHD -R ", false, true, false, 1, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10148300, "PemuHD22 ", false, true, true, 2, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10152100, "PemuSD22 ", true, false, false, 2, 4096, 128_MB, 8_MB, 2_MB, 64, 63, false, 3},
    {0x10156100, "HDOrx2 ", false, true, false, 2, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10160100, "PemuHD22 MM ", false, true, true, 2, 8192, 64_MB, 32_MB, 8_MB, 32, 80, true, 3},
    {0x10160200, "HDOrx2 MM ", false, true, false, 2, 8192, 64_MB, 32_MB, 8_MB, 32, 80, true, 3},
    {0x10174700, "RAVU2 ", true, true, false, 2, 8192, 128_MB, 32_MB, 8_MB, 16, 146, false, 4},
    {0x10182800, "PEMU HS ", true, true, false, 1, 8192, 256_MB, 32_MB, 8_MB, 32, 80, false, 3},
    {0x10183400, "PEMU LS ", true, false, false, 1, 4096, 128_MB, 8_MB, 2_MB, 32, 146, false, 3},
    {0x10184500, "PEMU LH ", true, true, false, 1, 8192, 128_MB, 32_MB, 8_MB, 16, 146, false, 3},
    {0x10196500, "PEMU2 ", true, true, false, 2, 8192, 128_MB, 32_MB, 8_MB, 16, 146, false, 4},
    {kNoBoardId, "BOARD NOT FOUND ", false, false, false, 1, 0, 0, 0, 0, 0, 0, false, 0},
};
static_assert(std::size(kBoardModels) == 22 && kBoardModels[21].id == kNoBoardId);

// The row of an ID; nullptr for an ID the family does not have.
constexpr const BoardModel* FindBoardModel(uint32_t id) {
  for (const BoardModel& m : kBoardModels)
    if (m.id == id) return &m;
  return nullptr;
}

// The row of an ID, or the "no board" row for an ID the family does not have.
constexpr const BoardModel& BoardModelOf(uint32_t id) {
  const BoardModel* m = FindBoardModel(id);
  return m ? *m : kBoardModels[21];
}

// The frame geometry of board memory under a video standard: frame n starts at n x size.
inline constexpr uint32_t k2KStandard = 5;
constexpr uint32_t BoardFrameSize(const BoardModel& m, uint32_t standard) {
  return m.two_k && standard == k2KStandard ? k2KFrameSize : m.frame_size;
}
constexpr uint32_t BoardFrameCount(const BoardModel& m, uint32_t standard) {
  return m.two_k && standard == k2KStandard ? k2KFrameCount : m.frame_count;
}
