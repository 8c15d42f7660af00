/*
 * Thin lookups that answer capability and memory-layout questions about a board ID from its
 * BoardModel row. Each call looks the ID up afresh, and no state is kept.
 */
#include "devlib/BoardTables.h"

#include "devlib/BoardModels.h"

// An unknown ID leaves name as the caller had it.
void GetBoardName(uint32_t boardId, std::string& name) {
  if (const BoardModel* b = FindBoardModel(boardId)) name = b->name;
}

// An ID outside the table reads as the "no board" row, which holds 0, false and one channel throughout.
bool BoardSupportsSD(uint32_t boardId) { return BoardModelOf(boardId).sd; }
bool BoardSupportsHD(uint32_t boardId) { return BoardModelOf(boardId).hd; }
bool BoardSupports2K(uint32_t boardId) { return BoardModelOf(boardId).two_k; }
uint16_t GetChannelCount(uint32_t boardId) { return BoardModelOf(boardId).channels; }
uint32_t GetRegisterSpaceSize(uint32_t boardId) { return BoardModelOf(boardId).register_space; }
uint32_t GetMemorySize(uint32_t boardId) { return BoardModelOf(boardId).memory_size; }
uint32_t GetChannel2Offset(uint32_t boardId) { return BoardModelOf(boardId).channel2_offset; }
uint32_t GetFrameSize(uint32_t boardId) { return BoardModelOf(boardId).frame_size; }
uint32_t GetFrameCount(uint32_t boardId) { return BoardModelOf(boardId).frame_count; }
uint32_t GetRegisterCount(uint32_t boardId) { return BoardModelOf(boardId).registers_saved; }

// Unlike the one-argument forms, these pass the standard on, so the row's frame size and count are
// worked out for that standard.
uint32_t GetFrameSize(uint32_t boardId, VideoStandard standard) {
  return BoardFrameSize(BoardModelOf(boardId), standard);
}

uint32_t GetFrameCount(uint32_t boardId, VideoStandard standard) {
  return BoardFrameCount(BoardModelOf(boardId), standard);
}

bool BoardHasSeparateChannelWindows(uint32_t boardId) { return BoardModelOf(boardId).separate_windows; }

// Unlike the getters, this tells an unknown ID apart from a real row.
bool IsKnownBoardId(uint32_t boardId) { return FindBoardModel(boardId) != nullptr; }
