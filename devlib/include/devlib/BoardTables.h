// Per-board facts derived from the board ID (register 50). Every lookup treats an ID outside the table as
// "nothing": 0, false, or a channel count of 1.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/VideoTypes.h"

// Assigns the display name (each ends with one blank); an unknown ID leaves name unchanged.
void GetBoardName(uint32_t boardId, std::string& name);

bool BoardSupportsSD(uint32_t boardId);
bool BoardSupportsHD(uint32_t boardId);
bool BoardSupports2K(uint32_t boardId);

uint16_t GetChannelCount(uint32_t boardId);
uint32_t GetRegisterSpaceSize(uint32_t boardId);
uint32_t GetMemorySize(uint32_t boardId);  // bytes of the frame-buffer window
uint32_t GetChannel2Offset(uint32_t boardId);
uint32_t GetFrameSize(uint32_t boardId);
uint32_t GetFrameCount(uint32_t boardId);
uint32_t GetRegisterCount(uint32_t boardId);  // registers 0..n-1 that a bit-file switch saves and restores

// Frame layout under a given video standard: a 2K-capable board in the 2K standard holds 16 frames of 16 MB.
uint32_t GetFrameSize(uint32_t boardId, VideoStandard standard);
uint32_t GetFrameCount(uint32_t boardId, VideoStandard standard);

// True when the host sees each channel's PCI-access frame through its own window (channel 1 at the start of
// the frame-buffer view, channel 2 at the channel-2 offset); false when all frames share one window.
bool BoardHasSeparateChannelWindows(uint32_t boardId);

// True when the ID is a row of the table (0xFFFFFFFF, "no board", is a row too).
bool IsKnownBoardId(uint32_t boardId);
