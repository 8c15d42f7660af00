// Frame memory and the BA1 window of separate-window boards.
//
// On a separate-window board the host sees only each channel's PCI-access frame, through its part of
// the window (channel 1 at 0, channel 2 at the channel-2 offset). The window is memory of its own, so
// selecting a frame copies the part back to the frame it held and loads the new frame into it; while a
// frame is selected its live bytes are in the window, and every board-side access goes there. When
// both channels select the same frame, channel 1's part holds the live bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ryx/sim/board.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int kMadvPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kMadvPopulateWrite = 23;  // Linux 5.14; older kernels refuse it and the touches do it all
#endif

}  // namespace

size_t Board::CurrentFrameSize() const {
  bool standard_2k = ((regs_[kRegGlobalControl] >> 7) & 7) == 5;
  return layout_.two_k && standard_2k ? k2KFrameSize : layout_.frame_size;
}

size_t Board::FrameSize() {
  Guard g(*this);
  return CurrentFrameSize();
}

uint32_t Board::FrameCount() {
  Guard g(*this);
  return CurrentFrameSize() == k2KFrameSize && layout_.frame_size != k2KFrameSize ? k2KFrameCount
                                                                                  : layout_.frame_count;
}

// Where the bytes [card, card + size) live; the range lies within one frame. Lock held.
uint8_t* Board::FrameBytes(uint64_t card, size_t size) {
  if (card > state_->frame_store_size || size > state_->frame_store_size - card) return nullptr;
  if (layout_.separate_windows && state_->held_frame_size) {
    const int64_t frame = static_cast<int64_t>(card / state_->held_frame_size);
    const uint64_t offset = card % state_->held_frame_size;
    if (state_->held[0] == frame) return window_ + offset;
    if (state_->held[1] == frame) return window_ + layout_.channel2_offset + offset;
  }
  return frames_ + card;
}

// Copies between frame memory and data, split at frame boundaries. Lock held.
bool Board::CopyFrame(uint64_t card, void* data, size_t size, bool to_board) {
  if (card > state_->frame_store_size || size > state_->frame_store_size - card) return false;
  uint8_t* bytes = static_cast<uint8_t*>(data);
  const uint64_t frame_size = layout_.separate_windows && state_->held_frame_size ? state_->held_frame_size
                                                                                   : state_->frame_store_size;
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, frame_size - card % frame_size));
    uint8_t* p = FrameBytes(card, n);
    if (to_board) {
      memcpy(p, bytes, n);
    } else {
      memcpy(bytes, p, n);
    }
    card += n;
    bytes += n;
    size -= n;
  }
  return true;
}

// Lock held.
bool Board::FramePieces(uint64_t card, size_t size, uint64_t bus, std::vector<BusIo>& out) {
  if (card > state_->frame_store_size || size > state_->frame_store_size - card) return false;
  const uint64_t frame_size = layout_.separate_windows && state_->held_frame_size ? state_->held_frame_size
                                                                                   : state_->frame_store_size;
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, frame_size - card % frame_size));
    uint8_t* p = FrameBytes(card, n);
    if (!out.empty() && out.back().local + out.back().size == p && out.back().bus + out.back().size == bus) {
      out.back().size += n;
    } else {
      out.push_back({bus, p, n});
    }
    card += n;
    bus += n;
    size -= n;
  }
  return true;
}

// The page-aligned bounds of [card, card + size) in this process's mapping; false when outside the store.
bool Board::FrameMemoryPages(uint64_t card, size_t size, uint8_t** begin, uint8_t** end) const {
  if (card > state_->frame_store_size || size > state_->frame_store_size - card || size == 0) return false;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  *begin = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(frames_ + card) & ~(page - 1));
  *end = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(frames_ + card + size) + page - 1) & ~(page - 1));
  return true;
}

// On a virtualised host a page's first access through a mapping costs tens of microseconds even when the page
// is populated, once for this process's own accesses and once more for the kernel's accesses to the same
// addresses. Both warmings go in pieces from the end back, so that a picture written at the same time meets
// them half-way instead of contending for the same pages.
namespace {
constexpr size_t kWarmPiece = 64 * 4096;
}  // namespace

void Board::WarmFrameMemoryForKernel(uint64_t card, size_t size, int scratch) {
  uint8_t *begin, *end;
  if (!FrameMemoryPages(card, size, &begin, &end)) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Each piece's pages in one call, then copied by the kernel into the scratch file a page at a time, each
  // with the model's and the DMA's accesses to the store kept out.
  while (end > begin) {
    uint8_t* from = static_cast<size_t>(end - begin) > kWarmPiece ? end - kWarmPiece : begin;
    const size_t n = static_cast<size_t>(end - from);
    madvise(from, n, kMadvPopulateWrite);
    for (size_t at = 0; scratch >= 0 && at < n; at += page) {
      Guard g(*this);
      std::lock_guard<std::mutex> alone(dma_moves_);
      if (pwrite(scratch, from + at, std::min(page, n - at), static_cast<off_t>(at)) < 0) scratch = -1;
    }
    end = from;
  }
}

void Board::WarmFrameMemoryForProcess(uint64_t card, size_t size) {
  uint8_t *begin, *end;
  if (!FrameMemoryPages(card, size, &begin, &end)) return;
  // A write access to each page: an atomic or of zero changes nothing, beside whatever a client in another
  // process stores there meanwhile; the model's and the DMA's accesses are kept out for it.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (size_t at = static_cast<size_t>(end - begin); at >= page; at -= page) {
    Guard g(*this);
    std::lock_guard<std::mutex> alone(dma_moves_);
    __atomic_fetch_or(begin + at - page, uint8_t{0}, __ATOMIC_RELAXED);
  }
}

bool Board::ReadFrameMemory(uint64_t card_address, void* data, size_t size) {
  Guard g(*this);
  return CopyFrame(card_address, data, size, false);
}

bool Board::WriteFrameMemory(uint64_t card_address, const void* data, size_t size) {
  Guard g(*this);
  return CopyFrame(card_address, const_cast<void*>(data), size, true);
}

std::vector<uint8_t> Board::OutputFrame(int channel) {
  Guard g(*this);
  if (channel != 1 && channel != 2) return {};
  const uint64_t frame = regs_[channel == 1 ? kRegCh1OutputFrame : kRegCh2OutputFrame];
  const size_t frame_size = CurrentFrameSize();
  std::vector<uint8_t> out(frame_size);
  if (!CopyFrame(frame * frame_size, out.data(), out.size(), false)) return {};
  return out;
}

namespace {

size_t PartOffset(const BoardLayout& l, int channel) { return channel == 0 ? 0 : l.channel2_offset; }

size_t PartSize(const BoardLayout& l, int channel) {
  return channel == 0 ? l.channel2_offset : l.memory_size - l.channel2_offset;
}

}  // namespace

// Lock held.
void Board::SelectWindowFrame(int channel, uint32_t frame) {
  if (!layout_.separate_windows) return;
  const uint64_t frame_size = state_->held_frame_size;
  const size_t n = std::min<size_t>(frame_size, PartSize(layout_, channel));
  const int other = 1 - channel;
  int64_t& held = state_->held[channel];
  if (held == static_cast<int64_t>(frame)) return;
  uint8_t* part = window_ + PartOffset(layout_, channel);
  const int64_t old = held;
  if (old >= 0) {
    const bool live = channel == 0 || state_->held[0] != old;
    if (live) memcpy(frames_ + old * frame_size, part, n);
    held = -1;
    // Channel 2's copy of a frame channel 1 just let go becomes the live one: bring it up to date.
    if (channel == 0 && state_->held[1] == old) {
      memcpy(window_ + PartOffset(layout_, 1), frames_ + old * frame_size,
             std::min<size_t>(frame_size, PartSize(layout_, 1)));
    }
  }
  if ((static_cast<uint64_t>(frame) + 1) * frame_size > state_->frame_store_size) {
    GuestError("channel %d PCI-access frame %u beyond the frame store", channel + 1, frame);
    return;
  }
  const uint8_t* source = state_->held[other] == static_cast<int64_t>(frame)
                              ? window_ + PartOffset(layout_, other)
                              : frames_ + frame * frame_size;
  memcpy(part, source, n);
  held = frame;
}

// Writes both parts back to their frames. Lock held.
void Board::FlushWindows() {
  if (!layout_.separate_windows) return;
  const uint64_t frame_size = state_->held_frame_size;
  for (int channel = 0; channel < 2; ++channel) {
    const int64_t frame = state_->held[channel];
    if (frame < 0 || (channel == 1 && state_->held[0] == frame)) continue;
    memcpy(frames_ + frame * frame_size, window_ + PartOffset(layout_, channel),
           std::min<size_t>(frame_size, PartSize(layout_, channel)));
  }
  state_->held[0] = state_->held[1] = -1;
}

// Loads both parts from the PCI-access frame registers at the current frame size. Lock held.
void Board::ReloadWindows() {
  if (!layout_.separate_windows) return;
  state_->held[0] = state_->held[1] = -1;
  state_->held_frame_size = CurrentFrameSize();
  SelectWindowFrame(0, regs_[kRegCh1PciAccessFrame]);
  SelectWindowFrame(1, regs_[kRegCh2PciAccessFrame]);
}

}  // namespace ryx::sim
