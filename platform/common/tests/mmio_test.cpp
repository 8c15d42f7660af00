/*
 * Checks that RegRead32 and RegWrite32 send accesses inside a registered window to its MmioHandler
 * with the byte offset, and use plain memory elsewhere or after unregistering.
 */
#include "ryx/mmio.h"

#include <gtest/gtest.h>

#include <vector>

namespace ryx {
namespace {

struct Recorder : MmioHandler {
  std::vector<std::pair<size_t, uint32_t>> writes;
  // A read returns 0x1000 plus the offset, so the value shows which register was read: window[5]
  // is offset 20, giving 0x1014.
  uint32_t MmioRead32(size_t offset) override { return static_cast<uint32_t>(0x1000 + offset); }
  void MmioWrite32(size_t offset, uint32_t value) override { writes.emplace_back(offset, value); }
};

TEST(MmioTest, RegisteredWindowRoutesToHandlerOthersArePlainMemory) {
  alignas(8) uint32_t window[16] = {};
  uint32_t plain = 7;
  Recorder rec;
  RegisterMmioWindow(window, sizeof(window), &rec);
  RegWrite32(&window[3], 42);
  EXPECT_EQ(RegRead32(&window[5]), 0x1014u);
  EXPECT_EQ(window[3], 0u);  // the handler, not memory, took the store
  RegWrite32(&plain, 9);
  EXPECT_EQ(RegRead32(&plain), 9u);
  UnregisterMmioWindow(window);
  RegWrite32(&window[3], 5);
  EXPECT_EQ(window[3], 5u);
  ASSERT_EQ(rec.writes.size(), 1u);
  // window[3] is offset 12 (3 × 4 bytes), and the store made after unregistering was never
  // recorded.
  EXPECT_EQ(rec.writes[0], (std::pair<size_t, uint32_t>{12, 42}));
}

}  // namespace
}  // namespace ryx
