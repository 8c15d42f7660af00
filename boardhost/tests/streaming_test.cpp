// Video streaming through the board host's kernel layer, the driver and the board model on the virtual
// clock: capture of the synthetic input, render of numbered frames onto the board's output with the drift
// correction, and the bad inputs a client can bring.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "devlib/Registers.h"
#include "nt/ks.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/streaming.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "windriver/device.h"
#include "windriver/driver.h"
#include "windriver/filters.h"
#include "windriver/user_dma.h"

namespace ryx::boardhost {
namespace {

using kernel::ClientProcess;

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kStandard625 = 3;
constexpr uint32_t kStandard525 = 2;
constexpr uint32_t kFbf8BitYCbCr = 1;
constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
constexpr ULONG kCaptureRange625 = 4;  // UYVY 720x576 at 25 frames a second
constexpr ULONG kRenderRange525 = 0;   // UYVY 720x486 at 29.97

// Page-aligned memory of this process, as a client's buffer.
class Buffer {
 public:
  explicit Buffer(size_t bytes) : size_(bytes) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, bytes), 0);
    data_ = static_cast<uint8_t*>(p);
    std::memset(data_, 0, bytes);
  }
  ~Buffer() { free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

struct Frame {
  NTSTATUS status;
  uint8_t* data;
  ULONG data_used;
  LONGLONG time;
  ULONG options;
  LONGLONG picture_number;
  LONGLONG drop_count;
};

// The completions of one pin's stream requests, as the client sees them.
class Completions {
 public:
  kernel::StreamDone Callback() {
    return [this](kernel::StreamCompletion&& c) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        const std::vector<uint8_t>& h = c.headers;
        Frame f{c.status,
                reinterpret_cast<uint8_t*>(LoadLe64(h, 40)),
                LoadLe32(h, 36),
                static_cast<LONGLONG>(LoadLe64(h, 8)),
                LoadLe32(h, 48),
                h.size() >= kHeaderSize ? static_cast<LONGLONG>(LoadLe64(h, 56 + 8)) : -1,
                h.size() >= kHeaderSize ? static_cast<LONGLONG>(LoadLe64(h, 56 + 16)) : -1};
        frames_.push_back(f);
      }
      Clock::Get().Wake(wake_);
    };
  }
  // Waits on the clock for the next completion; false when none comes within `timeout`.
  bool Next(Frame* out, Time timeout) {
    bool got = Clock::Get().Wait({wake_}, Now() + timeout, [&] {
      std::lock_guard<std::mutex> lk(mu_);
      return !frames_.empty();
    });
    if (!got) return false;
    std::lock_guard<std::mutex> lk(mu_);
    *out = frames_.front();
    frames_.pop_front();
    return true;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::deque<Frame> frames_;
  WakeId wake_ = NewWakeId();
};

BoardSpec BoardWithInput(uint32_t format) {
  BoardSpec b;
  b.input1_format = format;
  return b;
}

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_host_.Ok()) << test_host_.Error();
    process_ = std::make_shared<ClientProcess>(getpid(), 64);
    context_.process = process_;
    scope_ = std::make_unique<kernel::ScopedRequest>(&context_);
    device_ = static_cast<COrx2Device*>(kernel::KsDeviceOf(0)->Context);
    baseline_ = kernel::QueryDmaCounters();
  }

  void TearDown() override {
    kernel::CloseProcessFiles(*process_);
    ExpectNothingKept();
    scope_.reset();
  }

  sim::Board& board() { return test_host_.host().Board(0); }

  // No engine, ring, descriptor page, map register, list or locked buffer is left held.
  void ExpectNothingKept() {
    for (LONG f : device_->claims.dma_busy) EXPECT_EQ(f, 0);
    for (LONG f : device_->claims.pin_engine) EXPECT_EQ(f, 0);
    for (LONG f : device_->claims.ring) EXPECT_EQ(f, 0);
    for (LONG f : device_->descriptor_page_busy) EXPECT_EQ(f, 0);
    EXPECT_EQ(device_->video_capture_pin, nullptr);
    EXPECT_EQ(device_->video_render_pin, nullptr);
    const auto now = kernel::QueryDmaCounters();
    EXPECT_EQ(now.map_register_bases, baseline_.map_register_bases);
    EXPECT_EQ(now.scatter_gather_lists, baseline_.scatter_gather_lists);
    EXPECT_EQ(now.locked_mdls, baseline_.locked_mdls);
  }

  uint64_t OpenFilter(const GUID& category) {
    auto paths = kernel::EnumerateDeviceInterfaces(category);
    EXPECT_FALSE(paths.empty());
    uint64_t file = 0;
    EXPECT_EQ(kernel::OpenFile(paths.at(0), *process_, &file), STATUS_SUCCESS);
    return file;
  }

  // The format the filter's intersection grants for one of its own ranges.
  std::vector<uint8_t> Intersect(uint64_t filter, const KS_DATARANGE_VIDEO& range) {
    std::vector<uint8_t> property(32 + 8);
    std::memcpy(property.data(), &KSPROPSETID_Pin, 16);
    StoreLe32(property, 16, KSPROPERTY_PIN_DATAINTERSECTION);
    StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&range);
    property.insert(property.end(), bytes, bytes + sizeof(range));
    StoreLe32(property, 32, 8 + sizeof(range));
    StoreLe32(property, 36, 1);
    std::vector<uint8_t> out(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    uint64_t info = 0;
    EXPECT_EQ(kernel::DeviceControl(*process_, filter, IOCTL_KS_PROPERTY, property, &out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, out.size());
    return out;
  }

  NTSTATUS CreatePin(uint64_t filter, const std::vector<uint8_t>& format, uint64_t* pin) {
    std::vector<uint8_t> create(72);
    create.insert(create.end(), format.begin(), format.end());
    return kernel::CreatePin(*process_, filter, create, pin);
  }

  static std::vector<uint8_t> Header(const uint8_t* data, ULONG extent, ULONG used, LONGLONG time = 0,
                                     ULONG options = 0) {
    std::vector<uint8_t> h(kHeaderSize);
    StoreLe32(h, 0, kHeaderSize);
    StoreLe64(h, 8, static_cast<uint64_t>(time));
    StoreLe32(h, 16, 1);
    StoreLe32(h, 20, 1);
    StoreLe32(h, 32, extent);
    StoreLe32(h, 36, used);
    StoreLe64(h, 40, reinterpret_cast<uint64_t>(data));
    StoreLe32(h, 48, options);
    return h;
  }

  NTSTATUS Submit(uint64_t pin, bool read, const std::vector<uint8_t>& header, Completions& done) {
    return kernel::SubmitStream(*process_, pin, read, header, done.Callback());
  }

  TestHost test_host_{DriverEntry, {BoardWithInput(kFormat625)}};
  std::shared_ptr<ClientProcess> process_;
  kernel::RequestContext context_;
  std::unique_ptr<kernel::ScopedRequest> scope_;
  COrx2Device* device_ = nullptr;
  kernel::DmaCounters baseline_;
};

constexpr LONGLONG k625Frame = 400000;

TEST_F(StreamingTest, CaptureDeliversConsecutiveFramesAndCountsTheOnesLeftUnread) {
  const uint64_t filter = OpenFilter(KSCATEGORY_CAPTURE);
  const std::vector<uint8_t> format = Intersect(filter, *CaptureRange(kCaptureRange625));
  const ULONG image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
  ASSERT_EQ(image, 829440u);
  uint64_t pin = 0, clock = 0;
  ASSERT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CreateClock(*process_, 1, 1, &clock), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetClockState(*process_, clock, KSSTATE_RUN), STATUS_SUCCESS);

  Completions done;
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.push_back(std::make_unique<Buffer>(image));
    ASSERT_EQ(Submit(pin, true, Header(buffers.back()->data(), image, 0), done), STATUS_PENDING);
  }

  struct Delivered {
    uint32_t counter;
    LONGLONG time;
    LONGLONG picture_number;
    LONGLONG drop_count;
    bool discontinuity;
  };
  std::vector<Delivered> delivered;
  bool paused = false;
  std::vector<uint8_t*> withheld;
  while (delivered.size() < 60) {
    Frame f;
    ASSERT_TRUE(done.Next(&f, Milliseconds(2000))) << "after " << delivered.size() << " frames";
    ASSERT_EQ(f.status, STATUS_SUCCESS);
    ASSERT_EQ(f.data_used, image);
    ASSERT_TRUE(f.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    auto burn = sim::DecodeBurnIn(f.data, image, kStandard625, kFbf8BitYCbCr);
    ASSERT_TRUE(burn) << "frame " << delivered.size();
    EXPECT_EQ(burn->input, 1u);
    delivered.push_back({burn->counter, f.time, f.picture_number, f.drop_count,
                         (f.options & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0});
    // After 20 frames the client leaves the pin without buffers for 40 frame times.
    if (delivered.size() == 20) paused = true;
    if (paused) {
      withheld.push_back(f.data);
      if (withheld.size() == buffers.size()) {
        Clock::Get().SleepFor(40 * k625Frame);
        for (uint8_t* b : withheld) ASSERT_EQ(Submit(pin, true, Header(b, image, 0), done), STATUS_PENDING);
        withheld.clear();
        paused = false;
      }
      continue;
    }
    ASSERT_EQ(Submit(pin, true, Header(f.data, image, 0), done), STATUS_PENDING);
  }

  // Consecutive input frames, one frame time apart; what the client left unread is counted as dropped
  // and the first frame after it marked as a discontinuity.
  LONGLONG missing = 0;
  for (size_t i = 1; i < delivered.size(); ++i) {
    const auto& a = delivered[i - 1];
    const auto& b = delivered[i];
    ASSERT_GT(b.counter, a.counter) << i;
    EXPECT_EQ(b.time - a.time, (b.counter - a.counter) * k625Frame) << i;
    const LONGLONG skipped = b.counter - a.counter - 1;
    missing += skipped;
    EXPECT_EQ(b.discontinuity, skipped > 0) << i;
    EXPECT_EQ(b.drop_count, missing) << i;
    EXPECT_EQ(b.picture_number, a.counter - delivered[0].counter + 1) << i;
  }
  EXPECT_GT(missing, 20);
  EXPECT_LT(missing, 40);
  EXPECT_EQ(delivered[0].picture_number, 0);

  // The dropped-frames property says the same.
  std::vector<uint8_t> property(48);
  std::memcpy(property.data(), &PROPSETID_VIDCAP_DROPPEDFRAMES, 16);
  StoreLe32(property, 16, KSPROPERTY_DROPPEDFRAMES_CURRENT);
  StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
  std::vector<uint8_t> out(48);
  uint64_t info = 0;
  ASSERT_EQ(kernel::DeviceControl(*process_, pin, IOCTL_KS_PROPERTY, property, &out, &info), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<LONGLONG>(LoadLe64(out, 32)), missing);
  EXPECT_EQ(LoadLe32(out, 40), image);

  // STOP hands back what is still queued, empty.
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_STOP), STATUS_SUCCESS);
  size_t back = 0;
  Frame f;
  while (done.Next(&f, Milliseconds(100))) {
    EXPECT_EQ(f.data_used, 0u);
    ++back;
  }
  EXPECT_EQ(back, buffers.size());
  ExpectNothingKept();
}

constexpr LONGLONG k525Frame = 333667;

struct Shown {
  std::vector<int> on_air;  // frame number on channel 1 at each output frame start, once one has shown
  int rendered = 0;         // frames the pin handed back
};

class RenderTest : public StreamingTest {
 protected:
  // Plays `count` numbered frames (presentation time n x T) against a clock running at num/den of real
  // time, keeping eight in flight; returns what the output showed.
  Shown Play(int count, int64_t num, int64_t den) {
    board().Write(RegGlobalControl, (kStandard525 << 7) | 4);  // the output runs 525 lines at 29.97
    board().EnableOutputLog(true);
    const uint64_t filter = OpenFilter(KSCATEGORY_RENDER);
    const std::vector<uint8_t> format = Intersect(filter, *RenderRange(kRenderRange525));
    const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
    uint64_t pin = 0, clock = 0;
    EXPECT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
    EXPECT_EQ(kernel::CreateClock(*process_, num, den, &clock), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SetClockState(*process_, clock, KSSTATE_RUN), STATUS_SUCCESS);

    std::map<uint64_t, int> numbers;  // picture hash -> frame number
    Completions done;
    std::vector<std::unique_ptr<Buffer>> buffers;
    int next = 0;
    auto submit = [&](uint8_t* data) {
      sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, static_cast<uint32_t>(next)}, data, image);
      numbers[sim::PictureHash(data, image)] = next;
      EXPECT_EQ(Submit(pin, false,
                       Header(data, static_cast<ULONG>(image), static_cast<ULONG>(image), next * k525Frame,
                              KSSTREAM_HEADER_OPTIONSF_TIMEVALID),
                       done),
                STATUS_PENDING);
      ++next;
    };
    for (int i = 0; i < 8; ++i) {
      buffers.push_back(std::make_unique<Buffer>(image));
      submit(buffers.back()->data());
    }
    Shown shown;
    Frame f;
    while (shown.rendered < count && done.Next(&f, Milliseconds(2000))) {
      EXPECT_EQ(f.status, STATUS_SUCCESS);
      ++shown.rendered;
      if (next < count) submit(f.data);
    }
    EXPECT_EQ(shown.rendered, count);
    Clock::Get().SleepFor(20 * k525Frame);  // the last frames reach the output
    EXPECT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_STOP), STATUS_SUCCESS);
    for (const sim::OutputLogEntry& e : board().OutputLog()) {
      if (e.channel != 1 || !e.frame_start) continue;
      auto it = numbers.find(e.hash);
      if (it != numbers.end()) {
        shown.on_air.push_back(it->second);
      } else {
        EXPECT_TRUE(shown.on_air.empty()) << "an unknown picture on air after frame " << shown.on_air.back();
      }
    }
    return shown;
  }

  // Frame numbers never shown between the first and the last one shown.
  static std::vector<int> Skipped(const std::vector<int>& on_air) {
    std::vector<int> skipped;
    for (size_t i = 1; i < on_air.size(); ++i)
      for (int n = on_air[i - 1] + 1; n < on_air[i]; ++n) skipped.push_back(n);
    return skipped;
  }
};

TEST_F(RenderTest, NumberedFramesReachTheOutputInOrder) {
  Shown shown = Play(90, 1, 1);
  ASSERT_FALSE(shown.on_air.empty());
  EXPECT_EQ(shown.on_air.front(), 0);
  // The output never moves onto the store the engine wrote last, so the last frame waits for a next.
  EXPECT_EQ(shown.on_air.back(), 88);
  EXPECT_TRUE(std::is_sorted(shown.on_air.begin(), shown.on_air.end()));
  EXPECT_TRUE(Skipped(shown.on_air).empty());
  // One output frame each, but the first: held for the playback delay of two frames.
  std::map<int, int> times;
  for (int n : shown.on_air) ++times[n];
  EXPECT_EQ(times[0], 3);
  for (int n = 1; n < 88; ++n) EXPECT_EQ(times[n], 1) << n;
}

TEST_F(RenderTest, AFastClockMakesThePinDropFramesToKeepUp) {
  // 10% fast: over 120 frames the clock gains twelve frames on the output.
  Shown shown = Play(120, 110, 100);
  ASSERT_FALSE(shown.on_air.empty());
  EXPECT_TRUE(std::is_sorted(shown.on_air.begin(), shown.on_air.end()));
  const std::vector<int> skipped = Skipped(shown.on_air);
  // Once the drift reaches three frames, one frame in about ten is discarded, one at a time.
  ASSERT_GE(skipped.size(), 5u);
  EXPECT_LE(skipped.size(), 9u);
  for (size_t i = 1; i < skipped.size(); ++i) {
    EXPECT_GE(skipped[i] - skipped[i - 1], 9) << i;
    EXPECT_LE(skipped[i] - skipped[i - 1], 12) << i;
  }
}

}  // namespace
}  // namespace ryx::boardhost
