#include "devlib/BoardTables.h"

#include <cstddef>

namespace {

constexpr uint32_t kMB = 1024 * 1024;

struct BoardInfo {
  uint32_t id;
  const char* name;
  bool sd, hd, twoK;
  uint16_t channels;
  uint32_t registerSpace;
  uint32_t memory;
  uint32_t channel2Offset;
  uint32_t frameSize;
  uint32_t frameCount;
  uint32_t registersSaved;
  bool separateWindows;
};

constexpr BoardInfo kBoards[] = {
    {0x00000000, "HDOrx ", false, true, false, 1, 1024, 64 * kMB, 32 * kMB, 8 * kMB, 8, 63, true},
    {0x10111900, "RavuSD ", true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, 63, false},
    {0x10113800, "PemuHD MM ", false, true, false, 1, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10113801, "PemuHD(mm) -R ", false, true, false, 1, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10114400, "PemuSD MM ", true, false, false, 1, 4096, 16 * kMB, 8 * kMB, 2 * kMB, 64, 63, true},
    {0x10120900, "RavuHD ", false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10120901, "RavuHD2 ", false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10128600, "PemuSD22 MM ", true, false, false, 2, 4096, 16 * kMB, 8 * kMB, 2 * kMB, 64, 63, true},
    {0x10133700, "PemuSD ", true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, 63, false},
    {0x10133900, "PemuHD ", false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10133901, "PemuHD -R ", false, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10148300, "PemuHD22 ", false, true, true, 2, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10152100, "PemuSD22 ", true, false, false, 2, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 64, 63, false},
    {0x10156100, "HDOrx2 ", false, true, false, 2, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10160100, "PemuHD22 MM ", false, true, true, 2, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10160200, "HDOrx2 MM ", false, true, false, 2, 8192, 64 * kMB, 32 * kMB, 8 * kMB, 32, 80, true},
    {0x10174700, "RAVU2 ", true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, 146, false},
    {0x10182800, "PEMU HS ", true, true, false, 1, 8192, 256 * kMB, 32 * kMB, 8 * kMB, 32, 80, false},
    {0x10183400, "PEMU LS ", true, false, false, 1, 4096, 128 * kMB, 8 * kMB, 2 * kMB, 32, 146, false},
    {0x10184500, "PEMU LH ", true, true, false, 1, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, 146, false},
    {0x10196500, "PEMU2 ", true, true, false, 2, 8192, 128 * kMB, 32 * kMB, 8 * kMB, 16, 146, false},
    {0xFFFFFFFF, "BOARD NOT FOUND ", false, false, false, 1, 0, 0, 0, 0, 0, 0, false},
};

const BoardInfo* Find(uint32_t boardId) {
  for (const BoardInfo& b : kBoards) {
    if (b.id == boardId) return &b;
  }
  return nullptr;
}

bool In2KMode(const BoardInfo* b, VideoStandard standard) {
  return b != nullptr && b->twoK && standard == kStandard2K;
}

}  // namespace

void GetBoardName(uint32_t boardId, std::string& name) {
  if (const BoardInfo* b = Find(boardId)) name = b->name;
}

bool BoardSupportsSD(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr && b->sd;
}

bool BoardSupportsHD(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr && b->hd;
}

bool BoardSupports2K(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr && b->twoK;
}

uint16_t GetChannelCount(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->channels : 1;
}

uint32_t GetRegisterSpaceSize(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->registerSpace : 0;
}

uint32_t GetMemorySize(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->memory : 0;
}

uint32_t GetChannel2Offset(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->channel2Offset : 0;
}

uint32_t GetFrameSize(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->frameSize : 0;
}

uint32_t GetFrameCount(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->frameCount : 0;
}

uint32_t GetRegisterCount(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr ? b->registersSaved : 0;
}

uint32_t GetFrameSize(uint32_t boardId, VideoStandard standard) {
  const BoardInfo* b = Find(boardId);
  if (In2KMode(b, standard)) return 16 * kMB;
  return b != nullptr ? b->frameSize : 0;
}

uint32_t GetFrameCount(uint32_t boardId, VideoStandard standard) {
  const BoardInfo* b = Find(boardId);
  if (In2KMode(b, standard)) return 16;
  return b != nullptr ? b->frameCount : 0;
}

bool BoardHasSeparateChannelWindows(uint32_t boardId) {
  const BoardInfo* b = Find(boardId);
  return b != nullptr && b->separateWindows;
}

bool IsKnownBoardId(uint32_t boardId) { return Find(boardId) != nullptr; }
