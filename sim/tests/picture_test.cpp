// Input pictures: rendering, the burnt-in counter, and capture into the input frames.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ryx/sim/picture.h"
#include "sim_fixture.h"

namespace ryx::sim::test {
namespace {

TEST(Picture, EveryFormatDecodesItsBurnIn) {
  for (uint32_t standard = 0; standard <= 5; ++standard) {
    for (uint32_t format = 0; format < 12; ++format) {
      const size_t size = PictureSize(standard, format);
      if (size == 0) continue;
      std::vector<uint8_t> frame(size);
      const BurnIn in{2, 0x89ABCDEFu ^ (standard << 4) ^ format};
      ASSERT_TRUE(RenderPicture(standard, format, in, frame.data(), frame.size()));
      auto out = DecodeBurnIn(frame.data(), frame.size(), standard, format);
      ASSERT_TRUE(out) << standard << "/" << format;
      EXPECT_EQ(out->input, 2u);
      EXPECT_EQ(out->counter, in.counter);
    }
  }
  EXPECT_EQ(PictureSize(2, 9), 0u);  // the reduced rasters exist only in HD
}

// The cache the board writes its input pictures with gives the rendered picture's bytes, frame after frame
// with its counter, into a frame store that already holds something else, and stops at the size it is given;
// through memory or through a memory file at an offset alike.
TEST(Picture, TheCacheWritesTheRenderedPictures) {
  PictureCache cache;
  const int file = memfd_create("picture", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  auto through_file = [&](uint32_t standard, uint32_t format, BurnIn burn, size_t size) {
    std::vector<uint8_t> back(size + 64, 0xA5);
    EXPECT_EQ(pwrite(file, back.data(), back.size(), 4096), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(cache.Render(standard, format, burn, file, 4096, size), size);
    EXPECT_EQ(pread(file, back.data(), back.size(), 4096), static_cast<ssize_t>(back.size()));
    return back;
  };
  // (standard, format): each packing of the formats, SD, HD, 2K and a reduced raster.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 4}, {5, 0}, {0, 5}, {0, 8}, {0, 10}};
  for (const auto& [standard, format] : cases) {
    SCOPED_TRACE(testing::Message() << standard << "/" << format);
    const size_t size = PictureSize(standard, format);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> want(size), got(size + 64, 0xA5);
    for (const uint32_t counter : {7u, 8u}) {
      ASSERT_TRUE(RenderPicture(standard, format, {1, counter}, want.data(), size));
      ASSERT_EQ(cache.Render(standard, format, {1, counter}, got.data(), size), size);
      ASSERT_EQ(memcmp(want.data(), got.data(), size), 0);
      EXPECT_EQ(got[size], 0xA5);
      const std::vector<uint8_t> written = through_file(standard, format, {1, counter}, size);
      ASSERT_EQ(memcmp(want.data(), written.data(), size), 0);
      EXPECT_EQ(written[size], 0xA5);
    }
    std::fill(got.begin(), got.end(), 0xA5);
    EXPECT_EQ(cache.Render(standard, format, {1, 9}, got.data(), 1000), 1000u);
    EXPECT_EQ(memcmp(want.data(), got.data(), 1000), 0);
    EXPECT_EQ(got[1000], 0xA5);
    const std::vector<uint8_t> part = through_file(standard, format, {1, 9}, 1000);
    EXPECT_EQ(memcmp(want.data(), part.data(), 1000), 0);
    EXPECT_EQ(part[1000], 0xA5);
  }
  close(file);
}

TEST(Picture, NothingDecodesFromAnEmptyOrDamagedFrame) {
  std::vector<uint8_t> frame(PictureSize(0, 0));
  EXPECT_FALSE(DecodeBurnIn(frame.data(), frame.size(), 0, 0));
  RenderPicture(0, 0, {1, 5}, frame.data(), frame.size());
  EXPECT_FALSE(DecodeBurnIn(frame.data(), 100, 0, 0));
  // Flip one block of the counter: the check byte catches it.
  const size_t stride = 1280 * 4;
  for (int y = 8; y < 16; ++y) memset(frame.data() + y * stride + 200 * 8 / 3, 0xFF, 24);
  EXPECT_FALSE(DecodeBurnIn(frame.data(), frame.size(), 0, 0));
}

TEST(Picture, PackedLayoutsFollowTheFrameBufferFormats) {
  // Black bar at the right end of a 720p line: Cb/Cr 512, Y 64.
  std::vector<uint8_t> frame(PictureSize(1, 0));
  RenderPicture(1, 0, {1, 0}, frame.data(), frame.size());
  const uint8_t* line = frame.data() + 100 * 864 * 4;
  const uint32_t last = 1278 * 2 / 3;  // word holding the last pair's Cb
  uint32_t w = line[4 * last] | line[4 * last + 1] << 8 | line[4 * last + 2] << 16 | uint32_t{line[4 * last + 3]} << 24;
  EXPECT_EQ(w & 0x3FF, 512u);
  EXPECT_EQ((w >> 10) & 0x3FF, 64u);
  EXPECT_EQ(w >> 30, 0u);
  // 75% white bar first: BGRA 191.
  std::vector<uint8_t> bgra(PictureSize(1, 2));
  RenderPicture(1, 2, {1, 0}, bgra.data(), bgra.size());
  const uint8_t* px = bgra.data() + 100 * 1280 * 4;
  EXPECT_EQ((std::vector<uint8_t>(px, px + 4)), (std::vector<uint8_t>{191, 191, 191, 255}));
}

TEST_F(SimTest, CapturingChannelsReceiveNumberedFrames) {
  BoardConfig c;
  c.input1_format = 2;   // 1080i 59.94
  c.input2_format = 33;  // 625
  Board& b = Make(c);
  b.Write(1, 1 | (0 << 1));  // channel 1 captures, 10-bit YCbCr
  b.Write(4, 3);
  b.Write(5, 1 | (2 << 1));  // channel 2 captures, BGRA
  b.Write(8, 9);
  const size_t fs = b.FrameSize();
  auto decode = [&](uint32_t frame, uint32_t standard, uint32_t format) {
    std::vector<uint8_t> bytes(PictureSize(standard, format));
    b.ReadFrameMemory(frame * fs, bytes.data(), bytes.size());
    return DecodeBurnIn(bytes.data(), bytes.size(), standard, format);
  };
  runner_->Service();
  Advance(333667 / 2);  // input 1's first field: a frame starts
  auto f = decode(3, 0, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->input, 1u);
  EXPECT_EQ(f->counter, 0u);
  Advance(333667 / 2 + 1);  // second field: no new picture
  EXPECT_EQ(decode(3, 0, 0)->counter, 0u);
  Advance(333667 / 2);
  EXPECT_EQ(decode(3, 0, 0)->counter, 1u);

  // Input 2 (625, frames of 40 ms) has started one frame by now, into channel 2's frame 9.
  auto g = decode(9, 3, 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->input, 2u);
  EXPECT_EQ(g->counter, 0u);

  // Display mode: the input frame keeps what it had.
  b.Write(1, 0);
  Advance(400000);
  EXPECT_EQ(decode(3, 0, 0)->counter, 1u);
  // Capture into another frame.
  b.Write(1, 1);
  b.Write(4, 4);
  Advance(400000);
  EXPECT_TRUE(decode(4, 0, 0));
}

// Key capture: channel 1's 32-bit pixels carry input 2's picture in their fourth byte (its luma, its own
// burnt-in counter), 0 while input 2 has no picture of input 1's raster, 0xFF without key capture; in every
// 8-bit 32-bit layout, through the cache's memory file as through memory.
TEST_F(SimTest, KeyCaptureCarriesInputTwoInChannelOnesFourthByte) {
  BoardConfig c;
  c.input1_format = 2;  // 1080i 59.94
  c.input2_format = 2;
  Board& b = Make(c);
  const size_t fs = b.FrameSize();
  struct Layout {
    uint32_t format;
    int r, g, b, key;  // byte offsets in a pixel
  } layouts[] = {{2, 2, 1, 0, 3}, {3, 1, 2, 3, 0}, {6, 0, 1, 2, 3}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.format);
    for (uint32_t input2 : {2u, 4u, 0u}) {  // a picture of input 1's raster, one of another, none
      b.SetInputSignal(2, input2);
      b.Write(1, 1 | l.format << 1 | 0x20);  // channel 1 captures with key capture
      b.Write(4, 3);
      runner_->Service();
      Advance(2 * 333667);
      std::vector<uint8_t> frame(PictureSize(0, l.format));
      b.ReadFrameMemory(3 * fs, frame.data(), frame.size());
      const auto burn = DecodeBurnIn(frame.data(), frame.size(), 0, l.format);
      ASSERT_TRUE(burn);
      EXPECT_EQ(burn->input, 1u);
      for (uint32_t y : {0u, 12u, 1079u}) {
        for (uint32_t x = 4; x < 1920; x += 8) {
          const uint8_t* p = frame.data() + (size_t{y} * 1920 + x) * 4;
          const uint8_t want = input2 == 2 ? KeyOf(p[l.r], p[l.g], p[l.b], 0) : 0;
          if (input2 == 2 && y == 12) continue;  // the two counters' blocks differ there; below
          ASSERT_EQ(p[l.key], want) << x << "," << y;
        }
      }
      if (input2 == 2) {
        // The key holds input 2's own picture: its burnt-in counter, read back as a picture of its own.
        std::vector<uint8_t> key(frame.size());
        for (size_t i = 0; i < frame.size(); i += 4) key[i] = key[i + 1] = key[i + 2] = key[i + 3] = frame[i + size_t(l.key)];
        const auto burn2 = DecodeBurnIn(key.data(), key.size(), 0, 2);
        ASSERT_TRUE(burn2);
        EXPECT_EQ(burn2->input, 2u);
      }
    }
  }
  // Without key capture the fourth byte is 0xFF.
  b.Write(1, 1 | 2 << 1);
  Advance(2 * 333667);
  std::vector<uint8_t> frame(PictureSize(0, 2));
  b.ReadFrameMemory(3 * fs, frame.data(), frame.size());
  for (size_t i = 3; i < frame.size(); i += 4 * 997) ASSERT_EQ(frame[i], 0xFF) << i;
}

// Whether this process has the page of p in its page table (bit 63 of its pagemap entry).
bool PagePresent(const void* p) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  const bool read = fd >= 0 && pread(fd, &entry, sizeof entry,
                                     static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / 4096 * sizeof entry)) ==
                                   static_cast<ssize_t>(sizeof entry);
  if (fd >= 0) close(fd);
  return read && (entry >> 63) != 0;
}

// A store's first access through the host's mapping is slow (its pages), and the board thread paying it in a
// transfer would keep the DMA engines waiting: a capturing channel whose input has a signal gets the store
// its input frame register names warmed as soon as it names it, before its picture is written and read;
// only the bytes of the picture, and nothing in them changes. A channel without a signal, or not capturing,
// warms nothing, and neither do stores no input is pointed at: the frame store stays sparse.
TEST_F(SimTest, InputStoresAreWarmedAheadOfTheirPictures) {
  BoardConfig c;
  c.input1_format = 2;  // 1080i 59.94; input 2 has no signal
  Board& b = Make(c);
  auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(fstat(b.Fds().frames, &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  const size_t frame = b.FrameSize();
  const size_t picture = PictureSize(0, 0);
  auto warm = [&](uint64_t store) {
    return PagePresent(b.Ba1() + store * frame) && PagePresent(b.Ba1() + store * frame + picture - 1);
  };
  b.Write(5, 1);  // channel 2 captures from input 2
  b.Write(8, 9);
  b.Write(4, 3);  // channel 1 does not capture yet
  runner_->Service();
  runner_->FinishWarming();
  EXPECT_EQ(allocated(), 0u);

  b.Write(1, 1);  // channel 1 captures 10-bit YCbCr into store 3
  runner_->Service();  // the first frame starts a field from now
  runner_->FinishWarming();
  EXPECT_TRUE(warm(3));
  EXPECT_FALSE(PagePresent(b.Ba1() + 3 * frame + picture + 4096));
  EXPECT_FALSE(warm(4));
  b.Write(4, 4);  // as a ring moves on
  runner_->Service();
  runner_->FinishWarming();
  EXPECT_TRUE(warm(4));
  for (uint64_t store : {2u, 5u, 9u}) EXPECT_FALSE(PagePresent(b.Ba1() + store * frame)) << store;
  EXPECT_GE(allocated(), 2 * picture);
  EXPECT_LE(allocated(), 2 * (picture + 4096));
  std::vector<uint8_t> bytes(picture, 0xEE);
  ASSERT_TRUE(b.ReadFrameMemory(4 * frame, bytes.data(), bytes.size()));
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(SimTest, SeparateWindowBoardCapturesIntoTheWindowWhileSelected) {
  BoardConfig c;
  c.board_id = 0x10114400;  // SD, 2 MB frames, 16 MB window
  c.input1_format = 32;
  Board& b = Make(c);
  b.Write(1, 1);
  b.Write(4, 2);
  b.Write(2, 2);
  runner_->Service();
  Advance(333667);
  auto f = DecodeBurnIn(b.Ba1(), PictureSize(2, 0), 2, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->counter, 0u);
}

}  // namespace
}  // namespace ryx::sim::test
