// Stream transfers: descriptor chains built from scatter/gather lists, the engine queue with its start,
// completion, restart after a user transfer, and abort.
#include <cstdlib>

#include "devlib/Registers.h"
#include "fixture.h"
#include "windriver/frame_rings.h"
#include "windriver/stream_dma.h"
#include "windriver/user_dma.h"

namespace {

constexpr ULONG kBusBase = 0x00100000;
constexpr ULONG kBusStride = 0x2000;  // descriptor pages sit apart, so a link names exactly one page
constexpr ULONG kFrameSize = 0x800000;

class StreamDmaTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    pages_ = static_cast<uint8_t*>(aligned_alloc(4096, kDescriptorPageCount * 4096));
    for (size_t i = 0; i < kDescriptorPageCount; ++i) {
      device->descriptor_pages[i].kernel = pages_ + i * 4096;
      device->descriptor_pages[i].logical.QuadPart = kBusBase + i * kBusStride;
    }
  }
  void TearDown() override {
    device->descriptor_pages = {};
    DriverTest::TearDown();
    free(pages_);
  }

  struct Descriptor {
    ULONG host, card, control, next;
  };
  // Follows a chain from the first slot of `page`.
  std::vector<Descriptor> Chain(ULONG page) {
    std::vector<Descriptor> out;
    ULONG at = kBusBase + page * kBusStride;
    while (at != 0 && out.size() < 10000) {
      const ULONG index = (at - kBusBase) / kBusStride;
      const auto* w = reinterpret_cast<const ULONG*>(pages_ + index * 4096 + (at & 0xFFF));
      out.push_back({w[0], w[1], w[2], w[3]});
      at = w[3];
    }
    return out;
  }

  size_t BusyPages() {
    size_t n = 0;
    for (LONG b : device->descriptor_page_busy) n += b != 0;
    return n;
  }

  // A frame's scatter/gather elements: `count` pieces of `bytes` at addresses that are never adjacent.
  CloneContext Elements(size_t count, ULONG bytes) {
    elements_.resize(count);
    for (size_t i = 0; i < count; ++i) elements_[i] = {static_cast<LONGLONG>(0x10000000 + i * 0x2000), bytes};
    CloneContext c{};
    c.device = device;
    c.elements = elements_.data();
    c.element_count = static_cast<LONG>(count);
    return c;
  }

  static KS_VIDEOINFOHEADER Format(LONG width, LONG height, WORD bits, DWORD compression) {
    KS_VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = 333667;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = bits;
    v.bmiHeader.biCompression = compression;
    return v;
  }

  // One queued transfer on ring 0 (playback, engine 1): a one-descriptor chain into the ring's next store.
  bool QueueOne(LONGLONG* stamp = nullptr, LONG hold = 0) {
    CloneContext c = Elements(1, 4096);
    std::array<ULONG, kStreamChainPageLimit> pages;
    LONG store = -1;
    if (!BuildFrameDescriptors(device, kRingCh1Output, c, pages, &store, Format(4, 4, 16, kFourccUYVY), 0)) return false;
    if (QueueStreamTransfer(device, pages, kRingCh1Output, stamp, store, hold)) return true;
    FreeDescriptorPages(device, pages);
    return false;
  }

  uint8_t* pages_ = nullptr;
  std::vector<ScatterGatherElement> elements_;
};

TEST_F(StreamDmaTest, AFullHdRgbFrameTakesEightPagesOfDescriptors) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  device->rings[kRingCh1Input].next_store = 3;
  // 1920 x 1080 RGB32 on a page boundary: 2025 pages of 4 KB; with the flip flag RGB goes top-down.
  CloneContext c = Elements(2025, 4096);
  std::array<ULONG, kStreamChainPageLimit> pages;
  LONG store = -1;
  ASSERT_TRUE(BuildFrameDescriptors(device, kRingCh1Input, c, pages, &store, Format(1920, 1080, 32, KS_BI_RGB), 1));
  EXPECT_EQ(store, 3);
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(pages[i], i);
  EXPECT_EQ(pages[8], kNoPage);
  EXPECT_EQ(BusyPages(), 8u);
  const std::vector<Descriptor> chain = Chain(pages[0]);
  ASSERT_EQ(chain.size(), 2025u);
  for (size_t i = 0; i < chain.size(); ++i) {
    ASSERT_EQ(chain[i].host, 0x10000000 + i * 0x2000) << i;
    ASSERT_EQ(chain[i].card, 3 * kFrameSize + i * 4096) << i;
    ASSERT_EQ(chain[i].control, 1024u | kDescriptorCardToHost) << i;
  }
  // The 256th descriptor of a page leads to the next page.
  const auto* page0 = reinterpret_cast<const ULONG*>(pages_);
  EXPECT_EQ(page0[255 * 4 + 3], kBusBase + 1 * kBusStride);
  EXPECT_EQ(chain.back().next, 0u);
  FreeDescriptorPages(device, pages);
  EXPECT_EQ(BusyPages(), 0u);
}

TEST_F(StreamDmaTest, AFrameThatWouldNeedAFourteenthPageTakesNone) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  std::array<ULONG, kStreamChainPageLimit> pages;
  LONG store = -1;
  CloneContext c = Elements(13 * 256 + 1, 4096);
  EXPECT_FALSE(BuildFrameDescriptors(device, kRingCh1Input, c, pages, &store, Format(1920, 1080, 32, KS_BI_RGB), 1));
  EXPECT_EQ(BusyPages(), 0u);
  // Nor does one that finds too few free pages.
  for (size_t i = 2; i < kDescriptorPageCount; ++i) device->descriptor_page_busy[i] = 1;
  c = Elements(3 * 256, 4096);
  EXPECT_FALSE(BuildFrameDescriptors(device, kRingCh1Input, c, pages, &store, Format(1920, 1080, 32, KS_BI_RGB), 1));
  EXPECT_EQ(device->descriptor_page_busy[0], 0);
  EXPECT_EQ(device->descriptor_page_busy[1], 0);
}

TEST_F(StreamDmaTest, FlippedFramesPutTheEndOfTheBufferOnTheFirstLine) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  // Two lines of four UYVY pixels (8 bytes each) in a 12-byte and a 4-byte element.
  elements_ = {{0x20000000, 12}, {0x30000000, 4}};
  CloneContext c{};
  c.elements = elements_.data();
  c.element_count = 2;
  std::array<ULONG, kStreamChainPageLimit> pages;
  LONG store;
  struct Case {
    DWORD compression;
    WORD bits;
    LONG width;
    LONG flip;
    std::vector<Descriptor> chain;
  };
  const ULONG in = kDescriptorCardToHost;
  const Case cases[] = {
      // UYVY straight unless flipped; RGB32 (one pixel of 4 bytes, two per line here) the other way round.
      {kFourccUYVY, 16, 4, 0, {{0x20000000, 0, 3 | in, 0}, {0x30000000, 12, 1 | in, 0}}},
      {kFourccUYVY, 16, 4, 1, {{0x30000000, 4, 1 | in, 0}, {0x20000008, 0, 1 | in, 0}, {0x20000000, 8, 2 | in, 0}}},
      {KS_BI_RGB, 32, 2, 0, {{0x30000000, 4, 1 | in, 0}, {0x20000008, 0, 1 | in, 0}, {0x20000000, 8, 2 | in, 0}}},
      {KS_BI_RGB, 32, 2, 1, {{0x20000000, 0, 3 | in, 0}, {0x30000000, 12, 1 | in, 0}}},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(BuildFrameDescriptors(device, kRingCh1Input, c, pages, &store, Format(k.width, 2, k.bits, k.compression),
                                      k.flip));
    std::vector<Descriptor> chain = Chain(pages[0]);
    ASSERT_EQ(chain.size(), k.chain.size()) << k.compression << " " << k.flip;
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].host, k.chain[i].host) << i;
      EXPECT_EQ(chain[i].card, k.chain[i].card) << i;
      EXPECT_EQ(chain[i].control, k.chain[i].control) << i;
    }
    FreeDescriptorPages(device, pages);
  }
}

TEST_F(StreamDmaTest, AFlippedV210FrameIsCutAtTheBoardsV210Lines) {
  StartInputRing(device, kRingCh1Input, 0, 14, 1, kFrameRingCapture);
  // Two 1920-pixel v210 lines, 5120 bytes each, in one element: the second line of the buffer goes to the
  // store's first line.
  elements_ = {{0x20000000, 2 * 5120}};
  CloneContext c{};
  c.elements = elements_.data();
  c.element_count = 1;
  std::array<ULONG, kStreamChainPageLimit> pages;
  LONG store;
  ASSERT_TRUE(BuildFrameDescriptors(device, kRingCh1Input, c, pages, &store, Format(1920, 2, 16, kFourccV210), 1));
  const std::vector<Descriptor> chain = Chain(pages[0]);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].host, 0x20000000u + 5120);
  EXPECT_EQ(chain[0].card, 0u);
  EXPECT_EQ(chain[0].control, (5120 / 4) | kDescriptorCardToHost);
  EXPECT_EQ(chain[1].host, 0x20000000u);
  EXPECT_EQ(chain[1].card, 5120u);
  FreeDescriptorPages(device, pages);
}

TEST_F(StreamDmaTest, QueuedTransfersStartCompleteAndStamp) {
  StartOutputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  device->rings[kRingCh1Output].store_times[1] = 1111;
  device->rings[kRingCh1Output].store_times[2] = 2222;
  LONGLONG stamps[2] = {};
  ASSERT_TRUE(QueueOne(&stamps[0]));
  // The idle engine starts at once: the queue took its busy flag.
  EXPECT_EQ(device->claims.dma_busy[0], 1);
  EXPECT_EQ(regs[RegDMAControl] & 1, 1u);
  ASSERT_TRUE(QueueOne(&stamps[1]));
  EXPECT_EQ(device->engine_queues[1].count, 2u);
  ASSERT_TRUE(QueueOne());
  ASSERT_TRUE(QueueOne());
  EXPECT_FALSE(QueueOne());  // four is the most an engine queues
  EXPECT_EQ(BusyPages(), 4u);
  regs[RegDMAControl] = 0;
  CompleteStreamTransfer(device, 1);
  EXPECT_EQ(stamps[0], 1111);
  EXPECT_EQ(regs[RegDMAControl] & 1, 1u);  // the next one starts
  for (int i = 0; i < 3; ++i) CompleteStreamTransfer(device, 1);
  EXPECT_EQ(stamps[1], 2222);
  EXPECT_EQ(BusyPages(), 0u);
  EXPECT_EQ(device->claims.dma_busy[0], 0);
  CompleteStreamTransfer(device, 1);  // nothing queued: nothing happens
  EXPECT_EQ(device->claims.dma_busy[0], 0);
}

TEST_F(StreamDmaTest, AbortingAnEngineDropsItsQueue) {
  StartOutputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(QueueOne());
  AbortEngine(device, kRingCh1Output);
  EXPECT_EQ(BusyPages(), 0u);
  EXPECT_EQ(device->engine_queues[1].count, 0u);
  EXPECT_EQ(device->claims.dma_busy[0], 0);
  EXPECT_EQ(device->start_slots[1].pending, 0);
  EXPECT_EQ(regs[RegDMAControl] & 1, 0u);
  // And the engine serves again.
  ASSERT_TRUE(QueueOne());
  EXPECT_EQ(regs[RegDMAControl] & 1, 1u);
}

TEST_F(StreamDmaTest, AbortingARingThatNeverStartedTouchesNoEngine) {
  regs.ClearLog();
  AbortEngine(device, kRingCh1Output);
  AbortEngine(device, kRingCh2Input);
  EXPECT_EQ(regs.Writes(RegDMAControl), 0u);
  EXPECT_EQ(regs.Writes(RegDMAIntControl), 0u);
}

TEST_F(StreamDmaTest, AUserTransferKeepsItsEngineThroughAnAbortAndHandsItOnAfter) {
  // A user transfer runs on engine 1.
  device->claims.dma_busy[0] = 1;
  device->user_dma_active[1] = true;
  regs[RegDMAControl] = 1;
  StartOutputRing(device, kRingCh1Output, 0, 14, 1, kFrameRingPlayback);
  ASSERT_TRUE(QueueOne());
  ASSERT_TRUE(QueueOne());
  EXPECT_EQ(device->start_slots[1].pending, 0);  // waiting in the queue, not started
  regs.ClearLog();
  AbortEngine(device, kRingCh1Output);
  EXPECT_EQ(regs.Writes(RegDMAControl), 0u);
  EXPECT_EQ(regs[RegDMAControl] & 1, 1u);
  EXPECT_EQ(device->claims.dma_busy[0], 1);
  EXPECT_EQ(BusyPages(), 0u);

  // Queued behind the user transfer again; when it is over, the queue takes the engine.
  ASSERT_TRUE(QueueOne());
  device->user_dma_active[1] = false;
  device->claims.dma_busy[0] = 0;
  regs[RegDMAControl] = 0;
  RestartEngineQueue(device, 1);
  EXPECT_EQ(device->claims.dma_busy[0], 1);
  EXPECT_EQ(device->engine_queues[1].stream_owned, 1);
  EXPECT_EQ(regs[RegDMAControl] & 1, 1u);
  AbortEngine(device, kRingCh1Output);
  EXPECT_EQ(device->claims.dma_busy[0], 0);
}

}  // namespace
