// Whole-frame conversions in bands: the split itself, a caller that never waits on a band no thread began,
// and the grabber's and the loader's frames byte for byte against the same conversions on one thread.
#include "FrameBands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "devlib/COrx2FrameGrabber.h"
#include "devlib/COrx2FrameLoader.h"
#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/imaging/winbmp.h"
#include "ryx/sim/board.h"

// The driver's entry point; its kernel header cannot share a unit with the user-mode one.
NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

using ryx::bands::BandCount;
using ryx::bands::ForEachBand;
using ryx::bands::SlotCount;

// Turns the splitting on or off for the life of the object.
class Splitting {
 public:
  // SetSplitting returns the setting it replaces, so keeping that value lets the destructor put it
  // back, and nested or consecutive objects each restore what was in force before them.
  explicit Splitting(bool on) : previous_(ryx::bands::SetSplitting(on)) {}
  ~Splitting() { ryx::bands::SetSplitting(previous_); }

 private:
  bool previous_;
};

// A latch the test opens.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter that checks it under the same
  // lock cannot miss the opening.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both spurious wakeups and an Open that ran before Wait, in which case
    // Wait returns at once.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The split is expected only when the machine reports more than one hardware thread; the tests
// below compare against this flag in both directions.
const bool kPoolHasWorkers = std::thread::hardware_concurrency() > 1;

TEST(FrameBands, SmallFramesStayOnTheCallersThreadAndLargeOnesSplit) {
  EXPECT_EQ(BandCount(486, 720 * 486, 1), 1u);
  EXPECT_EQ(BandCount(576, 720 * 576, 2), 1u);
  const uint32_t large = BandCount(1080, 1920 * 1080, 1);
  EXPECT_LE(SlotCount(large), 4u);
  EXPECT_EQ(SlotCount(large) > 1, kPoolHasWorkers);
  // With workers, a large frame gets four bands per slot, so 4 slots give 16 bands; without them
  // it stays at one band.
  EXPECT_EQ(large, kPoolHasWorkers ? 4 * SlotCount(large) : 1u);
  {
    // The inner scope ends the override here, so the calls after it see the setting as it was.
    Splitting off(false);
    EXPECT_EQ(BandCount(1080, 1920 * 1080, 1), 1u);
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  // One band means a single call on the calling thread with slot 0 covering all 486 lines.
  ForEachBand(486, BandCount(486, 720 * 486, 1), 1, [&](uint32_t first, uint32_t last, uint32_t slot) {
    EXPECT_EQ(std::tie(first, last, slot), std::make_tuple(0u, 486u, 0u));
    ran.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(ran, std::vector<std::thread::id>{caller});
}

TEST(FrameBands, BandsCoverEveryLineOnceInWholeGranules) {
  struct Case {
    uint32_t lines, bands, granule;
  };
  // The cases include a line count that is not a multiple of the granule (487 by 2, 1081 by 4),
  // more bands than granules (5 lines by 2, 3 lines by 1) and no lines at all.
  for (const Case c : {Case{1080, 16, 1}, Case{1080, 16, 2}, Case{487, 12, 2}, Case{5, 4, 2}, Case{7, 1, 1},
                       Case{3, 4, 1}, Case{0, 4, 1}, Case{1081, 8, 4}}) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, " << c.bands << " bands of " << c.granule);
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // first, last
    std::vector<int> covered(c.lines, 0);
    std::map<std::thread::id, uint32_t> slots;
    // Bands may run on several threads at once, so every shared container is touched only under
    // the mutex.
    ForEachBand(c.lines, c.bands, c.granule, [&](uint32_t first, uint32_t last, uint32_t slot) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(first, last);
      for (uint32_t y = first; y < last; ++y) ++covered[y];
      // One slot per thread, below the slot count.
      EXPECT_LT(slot, SlotCount(c.bands));
      // emplace keeps the first slot recorded for a thread, so a later band on that thread with a
      // different slot fails this check.
      EXPECT_EQ(slots.emplace(std::this_thread::get_id(), slot).first->second, slot);
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), static_cast<long>(c.lines));
    std::set<uint32_t> distinct;
    for (const auto& [thread, slot] : slots) distinct.insert(slot);
    // As many distinct slots as threads means no two threads shared a slot.
    EXPECT_EQ(distinct.size(), slots.size());
    std::sort(seen.begin(), seen.end());
    // Granules round up: 5 lines of granule 2 make 3 granules, so 4 bands requested yield 3; 0
    // lines make 0 granules, and max expects one empty band.
    const uint32_t granules = (c.lines + c.granule - 1) / c.granule;
    EXPECT_EQ(seen.size(), std::max(1u, std::min(c.bands, granules)));
    for (size_t i = 0; i < seen.size(); ++i) {
      // Sorted bands must start on granule boundaries and each begin where the previous ended;
      // only the last may end off a boundary, as 1081 lines of granule 4 end at 1081.
      EXPECT_EQ(seen[i].first % c.granule, 0u);
      EXPECT_EQ(seen[i].first, i == 0 ? 0u : seen[i - 1].second);
      EXPECT_LE(seen[i].second, c.lines);
    }
  }
}

// With every worker held inside a first frame's bands, a second frame still converts: its caller takes the
// bands nobody began.
TEST(FrameBands, ACallerNeverWaitsOnABandNoThreadBegan) {
  const uint32_t bands = BandCount(1080, 1920 * 1080, 1);
  const uint32_t threads = SlotCount(bands);
  Gate release;
  std::mutex mutex;
  std::condition_variable changed;
  // Each callback of the first frame raises this count and then blocks on the gate, so every
  // thread that takes one of its bands stays in it.
  uint32_t holding = 0;
  std::thread first([&] {
    ForEachBand(1080, bands, 1, [&](uint32_t, uint32_t, uint32_t) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++holding;
        changed.notify_all();
      }
      release.Wait();
    });
  });
  {
    // Each thread of the first frame sits in a band of it: the workers are all taken.
    std::unique_lock<std::mutex> lock(mutex);
    // Once as many bands are held as there are slots, every thread that can run a band of the
    // first frame is occupied.
    changed.wait(lock, [&] { return holding == threads; });
  }
  std::vector<int> covered(1080, 0);
  // Runs on the test thread while the first frame is still held; if it waited for a worker it
  // would never return, since the gate opens only afterwards.
  ForEachBand(1080, bands, 1, [&](uint32_t first, uint32_t last, uint32_t) {
    for (uint32_t y = first; y < last; ++y) ++covered[y];
  });
  EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 1080);
  // Releasing the held bands lets the first frame finish before the join.
  release.Open();
  first.join();
}

TEST(FrameBands, AFailingBandIsReportedAfterAllBandsEnded) {
  std::mutex mutex;
  uint32_t ended = 0;
  EXPECT_THROW(ForEachBand(1080, 16, 1,
                           [&](uint32_t first, uint32_t last, uint32_t) {
                             {
                               std::lock_guard<std::mutex> lock(mutex);
                               ++ended;
                             }
                             if (first <= 540 && 540 < last) throw std::runtime_error("band failed");
                           }),
               std::runtime_error);
  // All 16 bands ran to their end even though one of them threw.
  EXPECT_EQ(ended, 16u);
}

TEST(FrameBands, AForkedChildConvertsOnItsOwnThread) {
  // Asking for a large frame first makes the pool exist before the fork, so the child starts with
  // the parent's state but none of its worker threads.
  ASSERT_EQ(BandCount(1080, 1920 * 1080, 1) > 1, kPoolHasWorkers);  // the pool exists in this process
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's workers are not here: anything posted to them would never run.
    bool ok = BandCount(1080, 1920 * 1080, 1) == 1;
    uint32_t lines = 0;
    // Even with 4 bands asked for, the band lengths must add up to the whole 1080 lines.
    ForEachBand(1080, 4, 1, [&](uint32_t first, uint32_t last, uint32_t) { lines += last - first; });
    // _exit skips atexit handlers and static destructors in the child and reports the result only
    // through the exit status.
    _exit(ok && lines == 1080 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- The grabber's and the loader's frames

constexpr uint32_t kPemu2 = 0x10196500;  // two channels, 16 frames of 8 MB

class BandedFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh host with the driver's entry point and one simulated board.
    host_ = std::make_unique<ryx::boardhost::TestHost>(
        DriverEntry, std::vector<ryx::boardhost::BoardSpec>{ryx::boardhost::BoardSpec{.board_id = kPemu2}});
    ASSERT_TRUE(host_->Ok()) << host_->Error();
    // Channel 1 uses frame 1 and channel 2 frame 5, the same frames LoadedFramesMatchOneThread
    // reads back for each output.
    Board().Write(RegCh1PCIAccessFrame, 1);
    Board().Write(RegCh2PCIAccessFrame, 5);
    COrx2Card card(0);
    // Setting the 1080i format makes the grabber and loader produce the 1920 by 1080 images whose
    // sizes the tests assert.
    ASSERT_TRUE(card.SetVideoFormat(kFormat1080i5994));
  }

  ryx::sim::Board& Board() { return host_->host().Board(0); }
  std::string Path(const std::string& name) const { return host_->Folder() + "/" + name; }

  std::vector<uint8_t> FrameBytes(uint32_t frame) {
    std::vector<uint8_t> out(Board().FrameSize());
    // The frame number is widened before the multiply so the offset is computed in 64 bits.
    EXPECT_TRUE(Board().ReadFrameMemory(uint64_t{frame} * Board().FrameSize(), out.data(), out.size()));
    return out;
  }

  // Copies width times 4 bytes of each row, top row first, so two images compare as plain 32-bit
  // pixel bytes.
  static std::vector<uint8_t> Pixels(const CWinBmp& image) {
    std::vector<uint8_t> out;
    for (LONG y = 0; y < image.GetHeight(); ++y) {
      out.insert(out.end(), image.GetLine(y), image.GetLine(y) + image.GetWidth() * 4);
    }
    return out;
  }

  // Packed 10-bit lines of random 10-bit components.
  static std::vector<uint8_t> RandomPackedFrame(uint32_t lines, uint32_t wordsPerLine, uint32_t seed) {
    std::mt19937 rng(seed);
    // Four bytes per word: 1080 lines of 1280 words make 5,529,600 bytes.
    std::vector<uint8_t> out(size_t{lines} * wordsPerLine * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      // The mask keeps the low 30 bits, three 10-bit components with the top two bits clear.
      const uint32_t w = rng() & 0x3FFFFFFF;
      std::memcpy(&out[i], &w, 4);
    }
    return out;
  }

  std::unique_ptr<ryx::boardhost::TestHost> host_;
};

TEST_F(BandedFramesTest, GrabbedFramesMatchOneThread) {
  // Without workers any band count passes; with them the frame must split into more than one band.
  ASSERT_GT(BandCount(1080, 1920 * 1080, 2), kPoolHasWorkers ? 1u : 0u);
  const std::vector<uint8_t> packed = RandomPackedFrame(1080, 1280, 3);
  // The packed frame goes into frame 2, which the conversion below reads.
  ASSERT_TRUE(Board().WriteFrameMemory(uint64_t{2} * Board().FrameSize(), packed.data(), packed.size()));
  for (const uint32_t mode : {uint32_t{kCaptureFrame}, uint32_t{kCaptureField}}) {
    SCOPED_TRACE(mode);
    // Indexed by the split flag: 0 holds the one-thread result, 1 the banded one.
    std::vector<uint8_t> images[2];
    for (const bool split : {false, true}) {
      Splitting splitting(split);
      COrx2FrameGrabber grabber(0);
      grabber.SetCaptureMode(mode);
      ASSERT_TRUE(grabber.ConvertFrameToBitmap(1, 2, false));
      // The bitmap is copied out before the grabber is destroyed at the end of the iteration.
      images[split] = Pixels(grabber.GetBitmap());
    }
    ASSERT_EQ(images[0].size(), size_t{1920} * 1080 * 4);
    // Byte-for-byte equality: the banded conversion must not change a single pixel.
    EXPECT_TRUE(images[0] == images[1]);
  }
}

TEST_F(BandedFramesTest, LoadedFramesMatchOneThread) {
  std::mt19937 rng(5);
  // A picture taller than the raster, one narrower and shorter (black margins), one to fit.
  struct Case {
    LONG width, height;
    uint32_t output, filter;
    bool rescale, fit;
  };
  const Case cases[] = {
      {1920, 1200, kOutputChannel1, kFilterNone, false, false}, {1700, 900, kOutputChannel2, kFilter121, false, false},
      {1920, 1080, kOutputChannel1, kFilterEvenField, true, false}, {1800, 1000, kOutputChannel2, kFilterOddField, false, false},
      {1280, 700, kOutputChannel2, kFilter121, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " to " << c.output << " filter " << c.filter);
    CWinBmp source;
    source.Create(c.width, c.height, 32, true);
    for (LONG y = 0; y < c.height; ++y) {
      for (LONG x = 0; x < c.width * 4; ++x) source.GetLine(y)[x] = static_cast<BYTE>(rng());
    }
    // The frame follows the channel mapping set in SetUp.
    const uint32_t frame = c.output == kOutputChannel1 ? 1 : 5;
    std::vector<uint8_t> frames[2];
    for (const bool split : {false, true}) {
      Splitting splitting(split);
      // Both runs start from the same filled frame, so any byte the loader leaves untouched
      // matches too.
      const std::vector<uint8_t> before(Board().FrameSize(), 0x5A);
      ASSERT_TRUE(Board().WriteFrameMemory(uint64_t{frame} * Board().FrameSize(), before.data(), before.size()));
      // Each run downloads its own copy, so nothing the first run does to the image reaches the
      // second.
      CWinBmp image(source);
      COrx2FrameLoader loader(0);
      ASSERT_TRUE(loader.DownloadBitmap(&image, c.output + 5, c.filter, c.rescale, c.fit));  // 6, 7: no flip
      frames[split] = FrameBytes(frame);
    }
    EXPECT_TRUE(frames[0] == frames[1]);
  }

  // A raw HD file read into an image.
  const std::vector<uint8_t> raw = RandomPackedFrame(1080, 1280, 9);
  // The raw file is written into the host's folder so both loaders read the same bytes.
  std::ofstream(Path("hd.yuv"), std::ios::binary).write(reinterpret_cast<const char*>(raw.data()),
                                                        static_cast<std::streamsize>(raw.size()));
  std::vector<uint8_t> images[2];
  for (const bool split : {false, true}) {
    Splitting splitting(split);
    COrx2FrameLoader loader(0);
    CWinBmp image;
    ASSERT_TRUE(loader.ReadYUVFileToBitmap(Path("hd.yuv"), &image));
    images[split] = Pixels(image);
  }
  ASSERT_EQ(images[0].size(), size_t{1920} * 1080 * 4);
  // The file read must give the same pixels with and without splitting.
  EXPECT_TRUE(images[0] == images[1]);
}

}  // namespace
