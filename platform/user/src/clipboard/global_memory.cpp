// Global memory blocks. Every handle is looked up in one table before use, so a stale or made-up handle gives
// ERROR_INVALID_HANDLE instead of touching memory. A moveable block's handle is the address of its record,
// a fixed block's the address of its bytes: both are live allocations, so they never collide.
#include "global_memory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace ryx::clipboard {
namespace {

constexpr size_t kMaxBlock = size_t{1} << 30;

struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool moveable = false;
  uint32_t locks = 0;
  bool clipboard = false;  // owned by the clipboard: callers must not free it
};

std::mutex g_mu;
std::map<uintptr_t, Block*>& Blocks() {
  static auto* blocks = new std::map<uintptr_t, Block*>();
  return *blocks;
}

uintptr_t Key(HGLOBAL mem) { return reinterpret_cast<uintptr_t>(mem); }

Block* Find(HGLOBAL mem) {
  auto it = Blocks().find(Key(mem));
  return it == Blocks().end() ? nullptr : it->second;
}

HGLOBAL Allocate(UINT flags, size_t bytes, Block** out) {
  if (bytes > kMaxBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // At least one byte, so that even an empty block has an address of its own.
  auto* data = static_cast<uint8_t*>(calloc(bytes ? bytes : 1, 1));
  if (!data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* block = new Block{data, bytes, (flags & GMEM_MOVEABLE) != 0, 0, false};
  HGLOBAL handle = block->moveable ? static_cast<HGLOBAL>(block) : static_cast<HGLOBAL>(data);
  Blocks()[Key(handle)] = block;
  *out = block;
  return handle;
}

void Release(HGLOBAL mem, Block* block) {
  Blocks().erase(Key(mem));
  free(block->data);
  delete block;
}

}  // namespace

HGLOBAL NewOwnedGlobal(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lk(g_mu);
  Block* block = nullptr;
  HGLOBAL mem = Allocate(GMEM_MOVEABLE, size, &block);
  if (!mem) return nullptr;
  if (size) std::memcpy(block->data, data, size);
  block->clipboard = true;
  return mem;
}

bool CopyGlobal(HGLOBAL mem, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> lk(g_mu);
  Block* block = Find(mem);
  if (!block) return false;
  out->assign(block->data, block->data + block->size);
  return true;
}

bool IsOwnedGlobal(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(g_mu);
  Block* block = Find(mem);
  return block && block->clipboard;
}

void TakeGlobal(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (Block* block = Find(mem)) block->clipboard = true;
}

void FreeOwnedGlobal(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(g_mu);
  Block* block = Find(mem);
  if (block && block->clipboard) Release(mem, block);
}

size_t CallerBlockCount() {
  std::lock_guard<std::mutex> lk(g_mu);
  size_t n = 0;
  for (const auto& [key, block] : Blocks()) n += block->clipboard ? 0 : 1;
  return n;
}

}  // namespace ryx::clipboard

using ryx::clipboard::Block;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (flags & ~GMEM_VALID_FLAGS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(ryx::clipboard::g_mu);
  Block* block = nullptr;
  return ryx::clipboard::Allocate(flags, bytes, &block);
}

LPVOID GlobalLock(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(ryx::clipboard::g_mu);
  Block* block = ryx::clipboard::Find(mem);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (block->moveable) ++block->locks;
  return block->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(ryx::clipboard::g_mu);
  Block* block = ryx::clipboard::Find(mem);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!block->moveable) return TRUE;  // fixed memory counts as always locked
  if (block->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--block->locks > 0) return TRUE;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  std::lock_guard<std::mutex> lk(ryx::clipboard::g_mu);
  Block* block = ryx::clipboard::Find(mem);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return block->size;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> lk(ryx::clipboard::g_mu);
  Block* block = ryx::clipboard::Find(mem);
  if (!block || block->clipboard) {
    SetLastError(ERROR_INVALID_HANDLE);
    return mem;
  }
  ryx::clipboard::Release(mem, block);
  return nullptr;
}
