// What the clipboard needs of global memory beyond the Win32 calls: blocks it owns and hands out.
#pragma once

#include <cstdint>
#include <vector>

#include "ryx/clipboard.h"

namespace ryx::clipboard {

// A moveable block holding a copy of the bytes, owned by the clipboard (GlobalFree refuses it).
// NULL when it cannot be allocated.
HGLOBAL NewOwnedGlobal(const uint8_t* data, size_t size);
// Copies a live block's bytes; false when the handle is not a live block.
bool CopyGlobal(HGLOBAL mem, std::vector<uint8_t>* out);
bool IsOwnedGlobal(HGLOBAL mem);
// Gives a caller's block to the clipboard.
void TakeGlobal(HGLOBAL mem);
// Frees a block the clipboard owns (nothing when the handle is not one).
void FreeOwnedGlobal(HGLOBAL mem);

}  // namespace ryx::clipboard
