// Video streaming through the board host's kernel layer, the driver and the board model on the virtual
// clock: capture of the synthetic input, render of numbered frames onto the board's output with the drift
// correction, and the bad inputs a client can bring.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "devlib/Registers.h"
#include "nt/ks.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/faults.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/kernel/streaming.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "ryx/wire.h"
#include "stream_client.h"
#include "windriver/device.h"
#include "windriver/driver.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"
#include "windriver/property_server.h"
#include "windriver/user_dma.h"

namespace ryx::boardhost {
namespace {

using kernel::ClientProcess;
using stream_test::Buffer;
using stream_test::Completions;
using stream_test::DyingClient;
using stream_test::Frame;

constexpr uint32_t kFormat625 = 33;
constexpr uint32_t kStandard625 = 3;
constexpr uint32_t kStandard525 = 2;
constexpr uint32_t kFbf8BitYCbCr = 1;
constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
constexpr uint32_t kFormat1080i5994 = 2;
constexpr uint32_t kFormat720p5994 = 4;
constexpr uint32_t kStandard1080 = 0;
constexpr uint32_t kStandard720 = 1;
constexpr uint32_t kFbf10BitYCbCr = 0;
constexpr ULONG kCaptureRange625 = 4;  // UYVY 720x576 at 25 frames a second
constexpr ULONG kCaptureRange1080V210 = 15;
constexpr ULONG kCaptureRange720V210 = 19;
constexpr KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
constexpr ULONG kRenderRange525 = 0;   // UYVY 720x486 at 29.97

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
    pool_errors_ = kernel::PoolErrorCount();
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
    EXPECT_EQ(kernel::PoolErrorCount(), pool_errors_) << "a block freed twice or not at all";
  }

  uint64_t OpenFilter(const GUID& category) {
    auto paths = kernel::EnumerateDeviceInterfaces(category);
    EXPECT_FALSE(paths.empty());
    uint64_t file = 0;
    EXPECT_EQ(kernel::OpenFile(paths.at(0), *process_, &file), STATUS_SUCCESS);
    return file;
  }

  // The record of a property or event request, `size` bytes: the set, the item's id and the flags first.
  static std::vector<uint8_t> Request(const GUID& set, ULONG id, ULONG flags, size_t size) {
    std::vector<uint8_t> record(size);
    std::memcpy(record.data(), &set, 16);
    StoreLe32(record, 16, id);
    StoreLe32(record, 20, flags);
    return record;
  }

  // The format the filter's intersection grants for one of its own ranges.
  std::vector<uint8_t> Intersect(uint64_t filter, const KS_DATARANGE_VIDEO& range) {
    std::vector<uint8_t> property =
        Request(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 32 + 8);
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

  // A format made from one of the pin's ranges, as the intersection would grant it.
  static std::vector<uint8_t> FormatOf(const KS_DATARANGE_VIDEO& range) {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    f.DataFormat = range.DataRange;
    f.DataFormat.FormatSize = sizeof(f);
    f.VideoInfoHeader = range.VideoInfoHeader;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
    return std::vector<uint8_t>(bytes, bytes + sizeof(f));
  }

  NTSTATUS CreatePin(uint64_t filter, const std::vector<uint8_t>& format, uint64_t* pin) {
    std::vector<uint8_t> create(72 + format.size());
    std::copy(format.begin(), format.end(), create.begin() + 72);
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

  // Completions live as long as the test: a pin may complete frames until TearDown closes it.
  Completions& NewCompletions() { return *completions_.emplace_back(std::make_unique<Completions>()); }

  // Runs the pin, between verticals (one test starts on a vertical whose interrupt waits).
  NTSTATUS Run(uint64_t pin) {
    Clock::Get().SleepFor(1);
    return kernel::SetPinState(*process_, pin, KSSTATE_RUN);
  }

  NTSTATUS Submit(uint64_t pin, bool read, const std::vector<uint8_t>& header, Completions& done) {
    return kernel::SubmitStream(*process_, pin, read, header, done.Callback());
  }

  NTSTATUS SetState(uint64_t pin, KSSTATE state) {
    return state == KSSTATE_RUN ? Run(pin) : kernel::SetPinState(*process_, pin, state);
  }

  // The video-control mode of the filter's registered pin: its vertical flip.
  NTSTATUS SetFlip(uint64_t filter, bool flip) {
    std::vector<uint8_t> property = Request(kVideoControlSetGuid, 3, KSPROPERTY_TYPE_SET, 32);  // the mode
    StoreLe32(property, 28, flip ? 2 : 0);
    std::vector<uint8_t> data = property;
    uint64_t info = 0;
    return kernel::DeviceControl(*process_, filter, IOCTL_KS_PROPERTY, property, &data, &info);
  }

  // The pin's dropped-frames property: its last picture number, its drop count and its frame size.
  NTSTATUS DroppedFrames(uint64_t pin, LONGLONG* picture, LONGLONG* drops, ULONG* frame_size = nullptr) {
    std::vector<uint8_t> property(48);
    std::memcpy(property.data(), &PROPSETID_VIDCAP_DROPPEDFRAMES, 16);
    StoreLe32(property, 16, KSPROPERTY_DROPPEDFRAMES_CURRENT);
    StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
    std::vector<uint8_t> out(48);
    uint64_t info = 0;
    const NTSTATUS s = kernel::DeviceControl(*process_, pin, IOCTL_KS_PROPERTY, property, &out, &info);
    *picture = static_cast<LONGLONG>(LoadLe64(out, 24));
    *drops = static_cast<LONGLONG>(LoadLe64(out, 32));
    if (frame_size) *frame_size = LoadLe32(out, 40);
    return s;
  }

  // Takes back every buffer of `out` that comes within `quiet` of the one before into `home`.
  static void TakeBack(Completions& done, std::set<uint8_t*>& out, std::vector<uint8_t*>& home, Time quiet) {
    Frame f;
    while (!out.empty() && done.Next(&f, quiet)) {
      EXPECT_EQ(out.erase(f.data), 1u) << "a buffer came back twice";
      home.push_back(f.data);
    }
  }

  TestHost test_host_{DriverEntry, {BoardWithInput(kFormat625)}};
  std::shared_ptr<ClientProcess> process_;
  kernel::RequestContext context_;
  std::unique_ptr<kernel::ScopedRequest> scope_;
  COrx2Device* device_ = nullptr;
  kernel::DmaCounters baseline_;
  uint64_t pool_errors_ = 0;
  std::deque<std::unique_ptr<Completions>> completions_;
};

constexpr LONGLONG k625Frame = 400000;

// A capture pin running with buffers of its own.
struct Capture {
  uint64_t filter = 0;
  uint64_t pin = 0;
  ULONG image = 0;
  std::vector<std::unique_ptr<Buffer>> buffers;
  Completions done;
};

class CaptureTest : public StreamingTest {
 protected:
  // Captures live as long as the test: their pins may complete frames until TearDown closes them.
  Capture& NewCapture() { return *captures_.emplace_back(std::make_unique<Capture>()); }
  std::deque<std::unique_ptr<Capture>> captures_;

  std::vector<uint8_t> CaptureFormat(uint64_t filter) { return Intersect(filter, *CaptureRange(kCaptureRange625)); }

  // Opens a filter, creates the pin and runs it with `buffers` buffers queued.
  void Start(Capture& c, int buffers) {
    c.filter = OpenFilter(KSCATEGORY_CAPTURE);
    const std::vector<uint8_t> format = CaptureFormat(c.filter);
    c.image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    ASSERT_EQ(CreatePin(c.filter, format, &c.pin), STATUS_SUCCESS);
    ASSERT_EQ(Run(c.pin), STATUS_SUCCESS);
    for (int i = 0; i < buffers; ++i) {
      c.buffers.push_back(std::make_unique<Buffer>(c.image));
      ASSERT_EQ(Submit(c.pin, true, Header(c.buffers.back()->data(), c.image, 0), c.done), STATUS_PENDING);
    }
  }

  // Takes `frames` captured frames, handing each buffer back; they must all come with a picture.
  ::testing::AssertionResult Take(Capture& c, int frames) {
    for (int i = 0; i < frames; ++i) {
      Frame f;
      if (!c.done.Next(&f, Milliseconds(2000))) return ::testing::AssertionFailure() << "no frame " << i;
      if (f.data_used != c.image)
        return ::testing::AssertionFailure() << "frame " << i << " holds " << f.data_used << " bytes, status 0x"
                                             << std::hex << f.status;
      if (!sim::DecodeBurnIn(f.data, c.image, kStandard625, kFbf8BitYCbCr)) {
        size_t nonzero = 0;
        for (size_t k = 0; k < c.image; ++k) nonzero += f.data[k] != 0;
        return ::testing::AssertionFailure() << "frame " << i << " holds no picture (" << nonzero
                                             << " bytes not 0, time " << f.time << ", now " << Now() << ")";
      }
      const NTSTATUS s = Submit(c.pin, true, Header(f.data, c.image, 0), c.done);
      if (s != STATUS_PENDING) return ::testing::AssertionFailure() << "resubmitting: 0x" << std::hex << s;
    }
    return ::testing::AssertionSuccess();
  }

  // Runs the capture with every buffer of `home` given again, until `pictures` frames with a picture came
  // and every buffer that was out or at home came back at least once; a buffer may come back empty.
  ::testing::AssertionResult Cycle(Capture& c, std::set<uint8_t*>& out, std::vector<uint8_t*>& home, int pictures) {
    std::set<uint8_t*> unseen(out.begin(), out.end());
    for (uint8_t* b : home) {
      unseen.insert(b);
      if (Submit(c.pin, true, Header(b, c.image, 0), c.done) != STATUS_PENDING)
        return ::testing::AssertionFailure() << "a buffer refused";
      out.insert(b);
    }
    home.clear();
    int got = 0, empty = 0;
    while (got < pictures || !unseen.empty()) {
      Frame f;
      if (!c.done.Next(&f, Milliseconds(2000)))
        return ::testing::AssertionFailure() << "nothing back after " << got << " pictures; " << unseen.size()
                                             << " buffers never came back";
      if (out.erase(f.data) != 1) return ::testing::AssertionFailure() << "a buffer came back twice";
      unseen.erase(f.data);
      if (f.data_used == c.image) {
        if (!sim::DecodeBurnIn(f.data, c.image, kStandard625, kFbf8BitYCbCr))
          return ::testing::AssertionFailure() << "a frame without a picture after " << got;
        ++got;
      } else if (f.data_used != 0 || ++empty > 64) {
        return ::testing::AssertionFailure() << "frame of " << f.data_used << " bytes, " << empty << " empty";
      }
      if (Submit(c.pin, true, Header(f.data, c.image, 0), c.done) != STATUS_PENDING)
        return ::testing::AssertionFailure() << "a buffer refused";
      out.insert(f.data);
    }
    return ::testing::AssertionSuccess();
  }

  // One frame with a picture from input 1 carrying `input`, through capture range `range`, flipped or not.
  std::vector<uint8_t> CaptureOne(uint32_t input, ULONG range, bool flip) {
    board().SetInputSignal(1, input);
    Capture& c = NewCapture();
    c.filter = OpenFilter(KSCATEGORY_CAPTURE);
    const std::vector<uint8_t> format = Intersect(c.filter, *CaptureRange(range));
    c.image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    EXPECT_EQ(CreatePin(c.filter, format, &c.pin), STATUS_SUCCESS);
    EXPECT_EQ(Run(c.pin), STATUS_SUCCESS);
    EXPECT_EQ(SetFlip(c.filter, flip), STATUS_SUCCESS);
    c.buffers.push_back(std::make_unique<Buffer>(c.image));
    std::vector<uint8_t> picture;
    Frame f;
    for (int i = 0; i < 4 && picture.empty(); ++i) {
      EXPECT_EQ(Submit(c.pin, true, Header(c.buffers[0]->data(), c.image, 0), c.done), STATUS_PENDING);
      if (!c.done.Next(&f, Milliseconds(2000))) break;
      if (f.data_used == c.image) picture.assign(f.data, f.data + c.image);
    }
    EXPECT_EQ(kernel::CloseFile(*process_, c.filter), STATUS_SUCCESS);
    return picture;
  }

  // A whole capture of a few frames by this client, as the next client would run it.
  void CaptureWorks() {
    Capture& c = NewCapture();
    Start(c, 4);
    EXPECT_TRUE(Take(c, 8));
    EXPECT_EQ(kernel::CloseFile(*process_, c.filter), STATUS_SUCCESS);
    ExpectNothingKept();
  }
};

TEST_F(CaptureTest, AClientThatDiesWhileItsPinRunsLeavesNothingBehind) {
  const size_t image = sim::PictureSize(kStandard625, kFbf8BitYCbCr);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(std::make_unique<Buffer>(image));
  DyingClient child;  // made after the buffers, so it has them at the same addresses
  ASSERT_GT(child.pid(), 0);
  Completions& done = NewCompletions();
  {
    auto dying = std::make_shared<ClientProcess>(child.pid(), 64);
    kernel::RequestContext context;
    context.process = dying;
    kernel::ScopedRequest as_child(&context);
    auto paths = kernel::EnumerateDeviceInterfaces(KSCATEGORY_CAPTURE);
    uint64_t filter = 0, pin = 0;
    ASSERT_EQ(kernel::OpenFile(paths.at(0), *dying, &filter), STATUS_SUCCESS);
    std::vector<uint8_t> create(72);
    std::vector<uint8_t> format = FormatOf(*CaptureRange(kCaptureRange625));
    create.insert(create.end(), format.begin(), format.end());
    ASSERT_EQ(kernel::CreatePin(*dying, filter, create, &pin), STATUS_SUCCESS);
    Clock::Get().SleepFor(1);
    ASSERT_EQ(kernel::SetPinState(*dying, pin, KSSTATE_RUN), STATUS_SUCCESS);
    for (auto& b : buffers)
      ASSERT_EQ(kernel::SubmitStream(*dying, pin, true, Header(b->data(), static_cast<ULONG>(image), 0), done.Callback()),
                STATUS_PENDING);
    Clock::Get().SleepFor(10 * k625Frame);
    child.Kill();
    Clock::Get().SleepFor(10 * k625Frame);
    // The board host closes what a process that went away had open.
    kernel::CloseProcessFiles(*dying);
  }
  Frame f;
  size_t back = 0;
  while (done.Next(&f, Milliseconds(100))) ++back;
  EXPECT_EQ(back, 4u);
  ExpectNothingKept();
  CaptureWorks();
}

TEST_F(StreamingTest, CaptureDeliversConsecutiveFramesAndCountsTheOnesLeftUnread) {
  const uint64_t filter = OpenFilter(KSCATEGORY_CAPTURE);
  const std::vector<uint8_t> format = Intersect(filter, *CaptureRange(kCaptureRange625));
  const ULONG image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
  ASSERT_EQ(image, 829440u);
  uint64_t pin = 0, clock = 0;
  ASSERT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CreateClock(*process_, 1, 1, &clock), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
  ASSERT_EQ(Run(pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetClockState(*process_, clock, KSSTATE_RUN), STATUS_SUCCESS);

  Completions& done = NewCompletions();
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
    // Asked as a recorder asks, while the pin completes the frames after this one: the property counts
    // at least what the frame carries.
    LONGLONG picture = 0, drops = 0;
    ASSERT_EQ(DroppedFrames(pin, &picture, &drops), STATUS_SUCCESS);
    EXPECT_GE(picture, f.picture_number);
    EXPECT_GE(drops, f.drop_count);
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
  LONGLONG picture = 0, drops = 0;
  ULONG frame_size = 0;
  ASSERT_EQ(DroppedFrames(pin, &picture, &drops, &frame_size), STATUS_SUCCESS);
  EXPECT_EQ(drops, missing);
  EXPECT_EQ(frame_size, image);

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

TEST_F(CaptureTest, APinClosedInRunGivesEverythingBack) {
  Capture& c = NewCapture();
  Start(c, 5);
  ASSERT_TRUE(Take(c, 6));
  ASSERT_EQ(kernel::CloseFile(*process_, c.pin), STATUS_SUCCESS);
  Frame f;
  size_t back = 0;
  while (c.done.Next(&f, Milliseconds(100))) {
    EXPECT_EQ(f.data_used, 0u);
    ++back;
  }
  EXPECT_EQ(back, 5u);
  ExpectNothingKept();
  // The same filter makes a new pin.
  uint64_t pin = 0;
  EXPECT_EQ(CreatePin(c.filter, CaptureFormat(c.filter), &pin), STATUS_SUCCESS);
  CaptureWorks();
}

TEST_F(CaptureTest, ALostInputStopsTheFramesUntilItComesBack) {
  Capture& c = NewCapture();
  Start(c, 4);
  ASSERT_TRUE(Take(c, 5));
  board().SetInputSignal(1, 0);
  Frame f;
  // Frames already in the board's stores may still arrive; then nothing does.
  int late = 0;
  while (c.done.Next(&f, 10 * k625Frame)) {
    ASSERT_LT(++late, 16);
  }
  ASSERT_EQ(kernel::SetPinState(*process_, c.pin, KSSTATE_STOP), STATUS_SUCCESS);
  size_t back = 0;
  while (c.done.Next(&f, Milliseconds(100))) {
    EXPECT_EQ(f.data_used, 0u);
    ++back;
  }
  EXPECT_EQ(back, 4u);
  ExpectNothingKept();
  board().SetInputSignal(1, kFormat625);
  CaptureWorks();
}

TEST_F(CaptureTest, FormatsNoRangeOffersAreRefused) {
  const uint64_t filter = OpenFilter(KSCATEGORY_CAPTURE);
  KS_DATARANGE_VIDEO small = *CaptureRange(kCaptureRange625);
  small.VideoInfoHeader.bmiHeader.biWidth = 320;
  small.VideoInfoHeader.bmiHeader.biHeight = 240;
  uint64_t pin = 0;
  EXPECT_EQ(CreatePin(filter, FormatOf(small), &pin), STATUS_NO_MATCH);
  // A range whose caps are not one of the pin's does not intersect either.
  small.ConfigCaps.InputSize = {320, 240};
  std::vector<uint8_t> property =
      Request(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 32 + 8);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&small);
  property.insert(property.end(), bytes, bytes + sizeof(small));
  StoreLe32(property, 32, 8 + sizeof(small));
  StoreLe32(property, 36, 1);
  std::vector<uint8_t> out(152);
  uint64_t info = 0;
  EXPECT_EQ(kernel::DeviceControl(*process_, filter, IOCTL_KS_PROPERTY, property, &out, &info), STATUS_NO_MATCH);
  // The image size must fit the picture.
  std::vector<uint8_t> format = FormatOf(*CaptureRange(kCaptureRange625));
  reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage -= 4;
  EXPECT_EQ(CreatePin(filter, format, &pin), STATUS_INVALID_PARAMETER);
}

TEST_F(CaptureTest, ABufferSmallerThanThePictureComesBackEmptyAndUntouched) {
  Capture& c = NewCapture();
  Start(c, 2);
  Buffer small(c.image);
  std::memset(small.data(), 0xAB, small.size());
  ASSERT_EQ(Submit(c.pin, true, Header(small.data(), c.image - 1, 0), c.done), STATUS_PENDING);
  Frame f;
  bool seen = false;
  for (int i = 0; i < 6 && !seen; ++i) {
    ASSERT_TRUE(c.done.Next(&f, Milliseconds(2000)));
    if (f.data != small.data()) {
      ASSERT_EQ(Submit(c.pin, true, Header(f.data, c.image, 0), c.done), STATUS_PENDING);
      continue;
    }
    seen = true;
    EXPECT_EQ(f.data_used, 0u);
  }
  ASSERT_TRUE(seen);
  for (size_t i = 0; i < small.size(); i += 4096) ASSERT_EQ(small.data()[i], 0xAB) << i;
  EXPECT_TRUE(Take(c, 4));
}

TEST_F(CaptureTest, ABufferLargerThanThePictureGetsThePictureOnly) {
  Capture& c = NewCapture();
  Start(c, 0);
  // Twice a frame store: the transfer still moves one picture and nothing past it.
  const size_t extent = 2 * GetDeviceFrameSize(device_);
  Buffer large(extent);
  std::memset(large.data(), 0xCD, extent);
  ASSERT_EQ(Submit(c.pin, true, Header(large.data(), static_cast<ULONG>(extent), 0), c.done), STATUS_PENDING);
  Frame f;
  ASSERT_TRUE(c.done.Next(&f, Milliseconds(2000)));
  EXPECT_EQ(f.data_used, c.image);
  EXPECT_TRUE(sim::DecodeBurnIn(large.data(), c.image, kStandard625, kFbf8BitYCbCr));
  for (size_t i = c.image; i < extent; i += 4096) ASSERT_EQ(large.data()[i], 0xCD) << i;
  EXPECT_EQ(large.data()[extent - 1], 0xCD);
}

TEST_F(CaptureTest, ADeferredAdapterGrantGivesItsRegistersBackAndTheFrameGoesLater) {
  kernel::DeferAdapterChannelGrants(true);
  Capture& c = NewCapture();
  Start(c, 1);
  // The pin gave up on the mapping; the grant still to come holds the registers.
  EXPECT_EQ(kernel::QueryDmaCounters().map_register_bases, baseline_.map_register_bases + 1);
  for (LONG f : device_->descriptor_page_busy) EXPECT_EQ(f, 0);
  Frame f;
  EXPECT_FALSE(c.done.Next(&f, 10 * k625Frame));
  kernel::DeferAdapterChannelGrants(false);
  EXPECT_EQ(kernel::RunDeferredAdapterGrants(), 1u);
  // Its work item gives them back and asks for processing: the frame goes now.
  EXPECT_TRUE(Take(c, 3));
}

TEST_F(CaptureTest, TheScanModeFollowsTheStandardTheCaptureProgrammed) {
  // The board starts at 1080 interlaced; a 720p capture makes it progressive.
  ASSERT_EQ((board().Read(RegGlobalControl) >> 20) & 3, 1u);
  const uint64_t filter = OpenFilter(KSCATEGORY_CAPTURE);
  uint64_t pin = 0;
  ASSERT_EQ(CreatePin(filter, Intersect(filter, *CaptureRange(16)), &pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  const uint32_t control = board().Read(RegGlobalControl);
  EXPECT_EQ((control >> 7) & 7, 1u);   // standard 720
  EXPECT_EQ((control >> 20) & 3, 0u);  // progressive
  EXPECT_EQ(control & 7, 2u);          // 59.94, from the 720-line table
  EXPECT_EQ(device_->video_capture_pin_connected, 1);
}

// A RUN that comes while the interrupt of an input frame start is still to be served: that frame went into
// the store the input register named before the ring started, not into the ring's first store. The first
// picture delivered is still the input's, not what the first store held from before.
TEST_F(CaptureTest, ARunWhileAFrameStartWaitsForItsInterruptStillDeliversTheInputFirst) {
  const uint64_t filter = OpenFilter(KSCATEGORY_CAPTURE);
  const std::vector<uint8_t> format = CaptureFormat(filter);
  const ULONG image = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
  uint64_t pin = 0;
  ASSERT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
  // What an earlier capture in another format left in the ring's first store.
  ASSERT_TRUE(board().WriteFrameMemory(0, std::vector<uint8_t>(image, 0x5A).data(), image));
  // A loaded host: the service routine runs three quarters of a field after its interrupt.
  constexpr uint32_t kInput1Vertical = 1u << 30, kInput1Field2 = 1u << 21;
  kernel::DelayInterrupts(3 * k625Frame / 8, -1);
  struct Undelay {
    ~Undelay() { kernel::DelayInterrupts(0, 0); }
  } undelay;
  for (int i = 0; i < 100; ++i) {
    const uint32_t status = board().Read(RegStatus);
    if ((status & kInput1Vertical) && !(status & kInput1Field2)) break;
    Clock::Get().SleepFor(k625Frame / 40);
  }
  ASSERT_EQ(board().Read(RegStatus) & (kInput1Vertical | kInput1Field2), kInput1Vertical);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_RUN), STATUS_SUCCESS);
  kernel::DelayInterrupts(0, 0);  // the routine already waiting keeps its delay
  Completions& done = NewCompletions();
  Buffer buffer(image);
  ASSERT_EQ(Submit(pin, true, Header(buffer.data(), image, 0), done), STATUS_PENDING);
  Frame f;
  ASSERT_TRUE(done.Next(&f, Milliseconds(2000)));
  ASSERT_EQ(f.data_used, image);
  EXPECT_TRUE(sim::DecodeBurnIn(f.data, image, kStandard625, kFbf8BitYCbCr)) << "the first picture is not the input's";
  EXPECT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
}

TEST_F(CaptureTest, AnEngineHeldByAUserTransferIsLeftToIt) {
  // A user transfer on engine 1 that the board does not finish.
  board().SetFaults({.stalled_dma_engines = 1});
  Buffer user(0x10000);
  ASSERT_EQ(PickDmaEngine(device_, 1), 1u);
  DmaTransferParameters t;
  t.direction = kDmaBoardToHost;
  t.engine = 1;
  t.address = reinterpret_cast<ULONGLONG>(user.data());
  t.bytes = static_cast<ULONG>(user.size());
  t.frame = 15;
  t.wait = TRUE;
  ASSERT_EQ(DoDmaTransfer(device_, t), STATUS_IO_TIMEOUT);

  // The pin's transfers queue behind it; STOP drops them and leaves the user transfer running.
  Capture& c = NewCapture();
  Start(c, 3);
  Frame f;
  EXPECT_FALSE(c.done.Next(&f, 20 * k625Frame));
  ASSERT_EQ(kernel::SetPinState(*process_, c.pin, KSSTATE_STOP), STATUS_SUCCESS);
  size_t back = 0;
  while (c.done.Next(&f, Milliseconds(100))) ++back;
  EXPECT_EQ(back, 3u);
  EXPECT_TRUE(device_->user_dma_active[1]);
  EXPECT_EQ(device_->claims.dma_busy[0], 1);
  EXPECT_TRUE(board().Read(RegDMAControl) & 1);

  // When the board finishes it, the engine is free for the next client.
  board().SetFaults({});
  ASSERT_TRUE(Clock::Get().Wait({}, Now() + Milliseconds(100), [&] { return !device_->user_dma_active[1]; }));
  ASSERT_EQ(kernel::CloseFile(*process_, c.filter), STATUS_SUCCESS);
  ExpectNothingKept();
  CaptureWorks();
}

TEST_F(CaptureTest, ASecondPinFindsItsResourcesTakenAndLeavesTheFirstAlone) {
  Capture& c = NewCapture();
  Start(c, 4);
  ASSERT_TRUE(Take(c, 3));
  // One pin per filter.
  uint64_t again = 0;
  EXPECT_EQ(CreatePin(c.filter, CaptureFormat(c.filter), &again), STATUS_INSUFFICIENT_RESOURCES);
  // Another client's filter makes one, which cannot acquire engine 1 and ring 2.
  const uint64_t other = OpenFilter(KSCATEGORY_CAPTURE);
  uint64_t second = 0;
  ASSERT_EQ(CreatePin(other, CaptureFormat(other), &second), STATUS_SUCCESS);
  EXPECT_EQ(kernel::SetPinState(*process_, second, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  uint32_t state = 9;
  ASSERT_EQ(kernel::GetPinState(*process_, second, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // Nor can a render pin, on the same engine.
  const uint64_t render_filter = OpenFilter(KSCATEGORY_RENDER);
  uint64_t render = 0;
  ASSERT_EQ(CreatePin(render_filter, Intersect(render_filter, *RenderRange(kRenderRange525)), &render),
            STATUS_SUCCESS);
  EXPECT_EQ(kernel::SetPinState(*process_, render, KSSTATE_PAUSE), STATUS_UNSUCCESSFUL);
  // Closing them leaves the running pin registered and capturing.
  ASSERT_EQ(kernel::CloseFile(*process_, other), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CloseFile(*process_, render_filter), STATUS_SUCCESS);
  EXPECT_NE(device_->video_capture_pin, nullptr);
  EXPECT_TRUE(Take(c, 5));
}

// With six buffers queued and frames moving, the pin goes from every state to every other one and runs
// again: every buffer comes back (with a picture or empty), none twice, and the capture goes on.
TEST_F(CaptureTest, EveryStateChangeWithFramesInFlightGivesEveryBufferBackAndCapturesAgain) {
  Capture& c = NewCapture();
  Start(c, 0);
  std::set<uint8_t*> out;
  std::vector<uint8_t*> home;
  for (int i = 0; i < 6; ++i) {
    c.buffers.push_back(std::make_unique<Buffer>(c.image));
    home.push_back(c.buffers.back()->data());
  }
  ASSERT_TRUE(Cycle(c, out, home, 2));
  for (KSSTATE a : kStates) {
    for (KSSTATE b : kStates) {
      if (a == b) continue;
      SCOPED_TRACE(::testing::Message() << "RUN -> " << a << " -> " << b << " -> RUN");
      ASSERT_EQ(SetState(c.pin, a), STATUS_SUCCESS);
      TakeBack(c.done, out, home, a == KSSTATE_STOP ? Milliseconds(100) : 1);
      if (a == KSSTATE_STOP) {
        EXPECT_TRUE(out.empty()) << out.size() << " buffers kept through STOP";
      }
      ASSERT_EQ(SetState(c.pin, b), STATUS_SUCCESS);
      if (b == KSSTATE_STOP) {
        TakeBack(c.done, out, home, Milliseconds(100));
        EXPECT_TRUE(out.empty()) << out.size() << " buffers kept through STOP";
      }
      ASSERT_EQ(SetState(c.pin, KSSTATE_RUN), STATUS_SUCCESS);
      ASSERT_TRUE(Cycle(c, out, home, 3));
    }
  }
  ASSERT_EQ(SetState(c.pin, KSSTATE_STOP), STATUS_SUCCESS);
  TakeBack(c.done, out, home, Milliseconds(100));
  EXPECT_TRUE(out.empty()) << out.size() << " buffers kept through STOP";
  ExpectNothingKept();
}

// 1280x720 v210: the board's line is 3456 bytes (1280 pixels in groups of six, padded to 128 bytes);
// the granted picture holds all 720 of them.
TEST_F(CaptureTest, A720pV210CaptureHoldsEveryLineOfTheBoardsPicture) {
  const std::vector<uint8_t> frame = CaptureOne(kFormat720p5994, kCaptureRange720V210, false);
  ASSERT_EQ(frame.size(), sim::PictureSize(kStandard720, kFbf10BitYCbCr));
  EXPECT_TRUE(sim::DecodeBurnIn(frame.data(), frame.size(), kStandard720, kFbf10BitYCbCr));
  // Bars are the same on every line but the burnt-in ones: the last line is the first.
  const size_t line = frame.size() / 720;
  EXPECT_EQ(line, 3456u);
  EXPECT_TRUE(std::equal(frame.end() - line, frame.end(), frame.begin()));
}

// The vertical flip of a 1080 v210 capture turns the picture over line by line, each line the board's
// 5120 bytes.
TEST_F(CaptureTest, AFlipped1080V210CaptureIsThePictureUpsideDown) {
  const std::vector<uint8_t> frame = CaptureOne(kFormat1080i5994, kCaptureRange1080V210, true);
  ASSERT_EQ(frame.size(), sim::PictureSize(kStandard1080, kFbf10BitYCbCr));
  constexpr size_t kLine = 5120;
  ASSERT_EQ(frame.size(), 1080 * kLine);
  std::vector<uint8_t> upright(frame.size());
  for (size_t y = 0; y < 1080; ++y)
    std::memcpy(upright.data() + y * kLine, frame.data() + (1079 - y) * kLine, kLine);
  EXPECT_TRUE(sim::DecodeBurnIn(upright.data(), upright.size(), kStandard1080, kFbf10BitYCbCr));
  EXPECT_FALSE(sim::DecodeBurnIn(frame.data(), frame.size(), kStandard1080, kFbf10BitYCbCr));
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + kLine, frame.end() - kLine));
}

constexpr LONGLONG k525Frame = 333667;

struct Shown {
  std::vector<int> on_air;  // frame number on channel 1 at each output frame start, once one has shown
  int rendered = 0;         // frames the pin handed back
  LONGLONG discarded = 0;   // as the pin's dropped-frames property counts them at the end
};

class RenderTest : public StreamingTest {
 protected:
  // Plays `count` numbered frames (presentation time n x T) against a clock running at num/den of real
  // time, keeping up to eight in flight; returns what the output showed. The pictures carry base + n.
  Shown Play(int count, int64_t num, int64_t den, uint32_t base = 0) {
    board().Write(RegGlobalControl, (kStandard525 << 7) | 4);  // the output runs 525 lines at 29.97
    board().ClearOutputLog();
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
    Completions& done = NewCompletions();
    std::vector<std::unique_ptr<Buffer>> buffers;
    int next = 0;
    auto submit = [&](uint8_t* data) {
      sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, base + static_cast<uint32_t>(next)}, data, image);
      numbers[sim::PictureHash(data, image)] = next;
      EXPECT_EQ(Submit(pin, false,
                       Header(data, static_cast<ULONG>(image), static_cast<ULONG>(image), next * k525Frame,
                              KSSTREAM_HEADER_OPTIONSF_TIMEVALID),
                       done),
                STATUS_PENDING);
      ++next;
    };
    for (int i = 0; i < std::min(count, 8); ++i) {
      buffers.push_back(std::make_unique<Buffer>(image));
      submit(buffers.back()->data());
    }
    Shown shown;
    Frame f;
    LONGLONG picture = 0, drops = 0;
    while (shown.rendered < count && done.Next(&f, Milliseconds(2000))) {
      EXPECT_EQ(f.status, STATUS_SUCCESS);
      ++shown.rendered;
      if (next < count) submit(f.data);
      // Asked as a player may ask, while the pin numbers and discards the frames given: the counts only
      // grow.
      LONGLONG now_picture = 0, now_drops = 0;
      EXPECT_EQ(DroppedFrames(pin, &now_picture, &now_drops), STATUS_SUCCESS);
      EXPECT_GE(now_picture, picture);
      EXPECT_GE(now_drops, drops);
      picture = now_picture;
      drops = now_drops;
    }
    EXPECT_EQ(shown.rendered, count);
    Clock::Get().SleepFor(20 * k525Frame);  // the last frames reach the output
    EXPECT_EQ(DroppedFrames(pin, &picture, &shown.discarded), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
    const std::vector<sim::OutputLogEntry> log = board().OutputLog();
    EXPECT_TRUE(NoTears(log));
    for (const sim::OutputLogEntry& e : log) {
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

  // A render pin with its buffers, fed numbered pictures without time stamps (each the one after the
  // last): the way a client pushes frames as fast as the pin takes them.
  struct Feed {
    uint64_t filter = 0;
    uint64_t pin = 0;
    size_t image = 0;
    uint32_t next = 0;  // the number of the next picture
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::set<uint8_t*> out;  // given, not back yet
    std::vector<uint8_t*> home;
    Completions* done = nullptr;
  };

  // A running render pin with `buffers` buffers at home.
  void OpenRunning(Feed& f, int buffers) {
    board().Write(RegGlobalControl, (kStandard525 << 7) | 4);
    board().ClearOutputLog();
    board().EnableOutputLog(true);
    f.filter = OpenFilter(KSCATEGORY_RENDER);
    f.image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
    f.done = &NewCompletions();
    ASSERT_EQ(CreatePin(f.filter, Intersect(f.filter, *RenderRange(kRenderRange525)), &f.pin), STATUS_SUCCESS);
    for (int i = 0; i < buffers; ++i) {
      f.buffers.push_back(std::make_unique<Buffer>(f.image));
      f.home.push_back(f.buffers.back()->data());
    }
    ASSERT_EQ(SetState(f.pin, KSSTATE_RUN), STATUS_SUCCESS);
  }

  NTSTATUS Give(Feed& f, uint8_t* data) {
    sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, f.next}, data, f.image);
    const ULONG size = static_cast<ULONG>(f.image);
    const NTSTATUS s = Submit(f.pin, false, Header(data, size, size), *f.done);
    if (s == STATUS_PENDING) {
      ++f.next;
      f.out.insert(data);
    }
    return s;
  }

  // Gives every buffer at home.
  ::testing::AssertionResult GiveAll(Feed& f) {
    for (; !f.home.empty(); f.home.pop_back())
      if (Give(f, f.home.back()) != STATUS_PENDING) return ::testing::AssertionFailure() << "a buffer refused";
    return ::testing::AssertionSuccess();
  }

  // A render pin of the 525-line range on a filter of its own, the output running 525 lines at 29.97.
  uint64_t OpenRenderPin(uint64_t* filter) {
    board().Write(RegGlobalControl, (kStandard525 << 7) | 4);
    *filter = OpenFilter(KSCATEGORY_RENDER);
    uint64_t pin = 0;
    EXPECT_EQ(CreatePin(*filter, Intersect(*filter, *RenderRange(kRenderRange525)), &pin), STATUS_SUCCESS);
    return pin;
  }

  // Render control id 1 (the next frame goes out by itself, with the render event) or 2 (back to timing).
  NTSTATUS SetRenderControl(uint64_t filter, ULONG id) {
    std::vector<uint8_t> property = Request(kRenderControlSetGuid, id, KSPROPERTY_TYPE_SET, 24);
    std::vector<uint8_t> value(4);
    uint64_t info = 0;
    return kernel::DeviceControl(*process_, filter, IOCTL_KS_PROPERTY, property, &value, &info);
  }

  // The number of our picture on channel 1's output, -1 for none of ours.
  int64_t OnAir(size_t image) {
    std::vector<uint8_t> on_air = board().OutputFrame(1);
    auto burn = sim::DecodeBurnIn(on_air.data(), image, kStandard525, kFbf8BitYCbCr);
    return burn && burn->input == 2 ? static_cast<int64_t>(burn->counter) : -1;
  }

  // Channel 1's output ring as the interrupt service routine leaves it.
  FrameRing OutputRing() {
    FrameRing ring;
    auto look = [&] { ring = device_->rings[kRingCh1Output]; };
    Synchronized(device_, look);
    return ring;
  }

  int64_t OnAir(const Feed& f) { return OnAir(f.image); }

  // Gives `count` more pictures through the buffers as they come home; every buffer out or at home must
  // come back, and the last picture given must reach the output and stay there.
  ::testing::AssertionResult Stream(Feed& f, int count) {
    std::set<uint8_t*> unseen(f.out.begin(), f.out.end());
    unseen.insert(f.home.begin(), f.home.end());
    int given = 0;
    while (given < count || !unseen.empty()) {
      while (!f.home.empty() && given < count) {
        uint8_t* b = f.home.back();
        f.home.pop_back();
        if (Give(f, b) != STATUS_PENDING) return ::testing::AssertionFailure() << "a buffer refused";
        ++given;
      }
      Frame fr;
      if (f.out.empty()) break;
      if (!f.done->Next(&fr, Milliseconds(2000)))
        return ::testing::AssertionFailure() << "nothing back after " << given << " pictures; " << unseen.size()
                                             << " buffers never came back";
      if (f.out.erase(fr.data) != 1) return ::testing::AssertionFailure() << "a buffer came back twice";
      unseen.erase(fr.data);
      f.home.push_back(fr.data);
    }
    // The output walks up to the last picture and stays there.
    const int64_t last = static_cast<int64_t>(f.next) - 1;
    auto arrived = [&] {
      const FrameRing ring = OutputRing();
      return OnAir(f) == last && ring.current_store == ring.dma_store;
    };
    for (int i = 0; i < 40 && !arrived(); ++i) Clock::Get().SleepFor(k525Frame);
    if (!arrived()) return ::testing::AssertionFailure() << "picture " << OnAir(f) << " on air, not " << last;
    Clock::Get().SleepFor(5 * k525Frame);
    if (OnAir(f) != last) return ::testing::AssertionFailure() << "the last picture left the output";
    const std::vector<sim::OutputLogEntry> log = board().OutputLog();
    board().ClearOutputLog();
    return NoTears(log);
  }

  // No store of channel 1 written while the output showed it: two verticals in a row on one store with
  // different pictures (on a board, a picture torn between two frames).
  static ::testing::AssertionResult NoTears(const std::vector<sim::OutputLogEntry>& log) {
    const sim::OutputLogEntry* before = nullptr;
    for (const sim::OutputLogEntry& e : log) {
      if (e.channel != 1) continue;
      if (before && before->store == e.store && before->hash != e.hash)
        return ::testing::AssertionFailure() << "store " << e.store << " written while on air, at vertical "
                                             << e.vertical;
      before = &e;
    }
    return ::testing::AssertionSuccess();
  }

  // Takes back everything still out (a STOP or flush gives it all back at once).
  static ::testing::AssertionResult AllBack(Feed& f) {
    TakeBack(*f.done, f.out, f.home, Milliseconds(200));
    if (!f.out.empty()) return ::testing::AssertionFailure() << f.out.size() << " buffers kept";
    return ::testing::AssertionSuccess();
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
  // The last frame goes on air once its transfer is done, and stays.
  EXPECT_EQ(shown.on_air.back(), 89);
  EXPECT_TRUE(std::is_sorted(shown.on_air.begin(), shown.on_air.end()));
  EXPECT_TRUE(Skipped(shown.on_air).empty());
  // One output frame each: the first too, once its transfer (held for the playback delay) is done.
  std::map<int, int> times;
  for (int n : shown.on_air) ++times[n];
  for (int n = 0; n < 89; ++n) EXPECT_EQ(times[n], 1) << n;
  EXPECT_GE(times[89], 2);
}

// Clips of a few frames: every frame goes on air in order, the last one included, and stays there.
TEST_F(RenderTest, EveryFrameOfAShortClipGoesOnAirTheLastOneToStay) {
  uint32_t base = 0;
  for (int frames : {1, 2, 3, 4, 5, 10}) {
    SCOPED_TRACE(::testing::Message() << frames << " frames");
    base += 100;
    Shown shown = Play(frames, 1, 1, base);
    std::vector<int> seen;
    for (int n : shown.on_air)
      if (seen.empty() || seen.back() != n) seen.push_back(n);
    std::vector<int> all(frames);
    for (int n = 0; n < frames; ++n) all[n] = n;
    EXPECT_EQ(seen, all);
    // Still on air after the pin stopped.
    std::vector<uint8_t> on_air = board().OutputFrame(1);
    auto burn = sim::DecodeBurnIn(on_air.data(), on_air.size(), kStandard525, kFbf8BitYCbCr);
    ASSERT_TRUE(burn);
    EXPECT_EQ(burn->counter, base + frames - 1);
    ExpectNothingKept();
  }
}

// With frames queued and moving, the pin goes from every state to every other one and runs again: every
// buffer comes back, none twice, and the output goes on to the last picture given.
TEST_F(RenderTest, EveryStateChangeWithFramesInFlightGivesEveryBufferBackAndPlaysAgain) {
  Feed f;
  OpenRunning(f, 6);
  ASSERT_TRUE(Stream(f, 8));
  for (KSSTATE a : kStates) {
    for (KSSTATE b : kStates) {
      if (a == b) continue;
      SCOPED_TRACE(::testing::Message() << "RUN -> " << a << " -> " << b << " -> RUN");
      // Six frames out, the output some way behind them.
      ASSERT_TRUE(GiveAll(f));
      ASSERT_EQ(SetState(f.pin, a), STATUS_SUCCESS);
      if (a == KSSTATE_STOP) {
        EXPECT_TRUE(AllBack(f));
      }
      ASSERT_EQ(SetState(f.pin, b), STATUS_SUCCESS);
      if (b == KSSTATE_STOP) {
        EXPECT_TRUE(AllBack(f));
      }
      ASSERT_EQ(SetState(f.pin, KSSTATE_RUN), STATUS_SUCCESS);
      ASSERT_TRUE(Stream(f, 8));
    }
  }
  ASSERT_EQ(SetState(f.pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(AllBack(f));
  ExpectNothingKept();
}

// A flush in RUN, more frames, then PAUSE and RUN again: the output keeps moving and every buffer comes
// back each time.
TEST_F(RenderTest, AFlushInRunThenPauseAndRunKeepsTheOutputMoving) {
  Feed f;
  OpenRunning(f, 6);
  ASSERT_TRUE(Stream(f, 10));
  ASSERT_TRUE(GiveAll(f));
  ASSERT_EQ(kernel::ResetPin(*process_, f.pin, 0), STATUS_SUCCESS);
  ASSERT_EQ(kernel::ResetPin(*process_, f.pin, 1), STATUS_SUCCESS);
  ASSERT_TRUE(Stream(f, 10));
  ASSERT_EQ(SetState(f.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(SetState(f.pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Stream(f, 10));
  // And a flush with nothing queued.
  ASSERT_EQ(kernel::ResetPin(*process_, f.pin, 0), STATUS_SUCCESS);
  ASSERT_EQ(kernel::ResetPin(*process_, f.pin, 1), STATUS_SUCCESS);
  ASSERT_TRUE(Stream(f, 10));
  ASSERT_EQ(SetState(f.pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(AllBack(f));
  ExpectNothingKept();
}

// Another client's render pin, in STOP, holds no ring or engine: its flush leaves the running pin's ring alone.
TEST_F(RenderTest, AFlushOfAStoppedPinLeavesAnotherPinsPlayAlone) {
  Feed f;
  OpenRunning(f, 6);
  ASSERT_TRUE(Stream(f, 10));
  const uint64_t other_filter = OpenFilter(KSCATEGORY_RENDER);
  uint64_t other = 0;
  ASSERT_EQ(CreatePin(other_filter, Intersect(other_filter, *RenderRange(kRenderRange525)), &other), STATUS_SUCCESS);
  const LONG last_store = OutputRing().last_store;
  ASSERT_EQ(kernel::ResetPin(*process_, other, 0), STATUS_SUCCESS);
  ASSERT_EQ(kernel::ResetPin(*process_, other, 1), STATUS_SUCCESS);
  EXPECT_EQ(OutputRing().last_store, last_store) << "the running ring was started again as a preroll ring";
  ASSERT_TRUE(Stream(f, 10));
  ASSERT_EQ(kernel::CloseFile(*process_, other_filter), STATUS_SUCCESS);
  ASSERT_EQ(SetState(f.pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(AllBack(f));
  ExpectNothingKept();
}

TEST_F(RenderTest, APinClosedInRunStopsItsTimerAndGivesEverythingBack) {
  uint64_t filter = 0;
  const uint64_t pin = OpenRenderPin(&filter);
  const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_RUN), STATUS_SUCCESS);
  Completions& done = NewCompletions();
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 20; ++i) {
    buffers.push_back(std::make_unique<Buffer>(image));
    ASSERT_EQ(Submit(pin, false, Header(buffers.back()->data(), static_cast<ULONG>(image), static_cast<ULONG>(image)), done),
              STATUS_PENDING);
  }
  Clock::Get().SleepFor(5 * k525Frame);
  ASSERT_EQ(kernel::CloseFile(*process_, pin), STATUS_SUCCESS);
  Frame f;
  size_t back = 0;
  while (done.Next(&f, Milliseconds(100))) ++back;
  EXPECT_EQ(back, buffers.size());
  ExpectNothingKept();
  // The pin's half-second timer is gone with it.
  Clock::Get().SleepFor(Milliseconds(1500));
  EXPECT_EQ(ryx::kernel::PendingDpcCount(), 0u);
}

TEST_F(RenderTest, AFramePushedByItselfRaisesTheRenderEvent) {
  board().Write(RegGlobalControl, (kStandard525 << 7) | 4);
  const uint64_t filter = OpenFilter(KSCATEGORY_RENDER);
  // The client's event handle 0x77 is an eventfd the host signals.
  const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  const WakeId signalled = NewWakeId();
  context_.upcall = [&](wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>&) {
    kernel::UpcallResult r;
    if (kind != wire::Upcall::kReferenceHandle || LoadLe64(body.data()) != 0x77) {
      r.status = STATUS_INVALID_HANDLE;
      return r;
    }
    r.status = STATUS_SUCCESS;
    wire::Writer w;
    w.U32(0).U64(signalled);
    r.body = w.Data();
    r.fds = {dup(event)};
    return r;
  };
  std::vector<uint8_t> enable = Request(kRenderEventSetGuid, 1, KSEVENT_TYPE_ENABLE, 24);
  std::vector<uint8_t> data(32);
  StoreLe32(data, 0, KSEVENTF_EVENT_HANDLE);
  StoreLe64(data, 8, 0x77);
  uint64_t info = 0;
  ASSERT_EQ(kernel::DeviceControl(*process_, filter, IOCTL_KS_ENABLE_EVENT, enable, &data, &info), STATUS_SUCCESS);

  const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
  uint64_t pin = 0;
  ASSERT_EQ(CreatePin(filter, Intersect(filter, *RenderRange(kRenderRange525)), &pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(SetRenderControl(filter, 1), STATUS_SUCCESS);
  EXPECT_EQ(device_->render_control, 1);

  Buffer frame(image);
  sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, 42}, frame.data(), image);
  Completions& done = NewCompletions();
  ASSERT_EQ(Submit(pin, false, Header(frame.data(), static_cast<ULONG>(image), static_cast<ULONG>(image)), done),
            STATUS_PENDING);
  uint64_t count = 0;
  ASSERT_TRUE(Clock::Get().Wait({signalled}, Now() + Milliseconds(500),
                                [&] { return read(event, &count, sizeof(count)) == sizeof(count); }));
  EXPECT_EQ(count, 1u);
  Frame f;
  ASSERT_TRUE(done.Next(&f, Milliseconds(500)));
  // Handed over, the flag is spent, and the frame is on air.
  Clock::Get().SleepFor(2 * k525Frame);
  EXPECT_EQ(device_->render_control, 0);
  EXPECT_EQ(OnAir(image), 42);
  ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
  context_.upcall = nullptr;
  close(event);
}

TEST_F(RenderTest, APausedPinShowsOnePrerolledFrameAndAResetHandsBackTheRest) {
  board().EnableOutputLog(true);
  uint64_t filter = 0;
  const uint64_t pin = OpenRenderPin(&filter);
  const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Completions& done = NewCompletions();
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (uint32_t n = 0; n < 6; ++n) {
    buffers.push_back(std::make_unique<Buffer>(image));
    sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, 100 + n}, buffers.back()->data(), image);
    ASSERT_EQ(Submit(pin, false, Header(buffers.back()->data(), static_cast<ULONG>(image), static_cast<ULONG>(image)), done),
              STATUS_PENDING);
  }
  // The first frame goes to the board and stays on air.
  Frame f;
  ASSERT_TRUE(done.Next(&f, Milliseconds(500)));
  EXPECT_EQ(f.data, buffers[0]->data());
  Clock::Get().SleepFor(4 * k525Frame);
  std::vector<uint8_t> on_air = board().OutputFrame(1);
  auto burn = sim::DecodeBurnIn(on_air.data(), image, kStandard525, kFbf8BitYCbCr);
  ASSERT_TRUE(burn);
  EXPECT_EQ(burn->counter, 100u);
  // A flush hands back the other frames; the picture stays.
  ASSERT_EQ(kernel::ResetPin(*process_, pin, 0), STATUS_SUCCESS);
  size_t back = 0;
  while (done.Next(&f, Milliseconds(100))) ++back;
  EXPECT_EQ(back, 5u);
  ASSERT_EQ(kernel::ResetPin(*process_, pin, 1), STATUS_SUCCESS);
  on_air = board().OutputFrame(1);
  EXPECT_EQ(sim::DecodeBurnIn(on_air.data(), image, kStandard525, kFbf8BitYCbCr)->counter, 100u);
  // The picture went to a store off the air, then on.
  EXPECT_TRUE(NoTears(board().OutputLog()));
  ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
  ExpectNothingKept();
}

// A reset of a paused pin never waits for the output: not after its prerolled frame went on air, nor after a
// frame pushed by itself, which leaves the two stores of PAUSE running with it on air.
TEST_F(RenderTest, AResetOfAPausedPinNeverWaits) {
  uint64_t filter = 0;
  const uint64_t pin = OpenRenderPin(&filter);
  const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Completions& done = NewCompletions();
  Buffer frame(image);
  for (uint32_t pushed : {0u, 1u}) {
    SCOPED_TRACE(pushed ? "a frame pushed by itself" : "the prerolled frame");
    if (pushed) {
      ASSERT_EQ(SetRenderControl(filter, 1), STATUS_SUCCESS);
    }
    sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, 50 + pushed}, frame.data(), image);
    ASSERT_EQ(Submit(pin, false, Header(frame.data(), static_cast<ULONG>(image), static_cast<ULONG>(image)), done),
              STATUS_PENDING);
    Frame f;
    ASSERT_TRUE(done.Next(&f, Milliseconds(500)));
    Clock::Get().SleepFor(2 * k525Frame);
    ASSERT_EQ(OnAir(image), 50 + pushed);
    const Time before = Now();
    ASSERT_EQ(kernel::ResetPin(*process_, pin, 0), STATUS_SUCCESS);
    EXPECT_LT(Now() - before, k525Frame);
    ASSERT_EQ(kernel::ResetPin(*process_, pin, 1), STATUS_SUCCESS);
    EXPECT_EQ(OnAir(image), 50 + pushed);
  }
  ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
  ExpectNothingKept();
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
  // The pin counts the frames it discarded, which are the ones the output never showed.
  EXPECT_EQ(shown.discarded, static_cast<LONGLONG>(skipped.size()));
  for (size_t i = 1; i < skipped.size(); ++i) {
    EXPECT_GE(skipped[i] - skipped[i - 1], 9) << i;
    EXPECT_LE(skipped[i] - skipped[i - 1], 12) << i;
  }
}

// A live source: each frame given once the reference clock has reached its presentation time, as a camera
// or a paced player delivers them. The ring keeps its margin, so the output takes one frame per frame
// time: none repeated (after the playback delay of the first), none discarded for drift; and the last one
// goes on air and stays.
TEST_F(RenderTest, ARealTimeClientGetsEveryFrameOnAirOnceWithoutDriftCorrections) {
  constexpr int kFrames = 150;
  board().Write(RegGlobalControl, (kStandard525 << 7) | 4);  // 525 lines at 29.97, the pin's rate
  board().ClearOutputLog();
  board().EnableOutputLog(true);
  ASSERT_TRUE(SetLogLevel(1));
  kernel::TakeDebugOutput();
  const uint64_t filter = OpenFilter(KSCATEGORY_RENDER);
  const size_t image = sim::PictureSize(kStandard525, kFbf8BitYCbCr);
  uint64_t pin = 0, clock = 0;
  ASSERT_EQ(CreatePin(filter, Intersect(filter, *RenderRange(kRenderRange525)), &pin), STATUS_SUCCESS);
  ASSERT_EQ(kernel::CreateClock(*process_, 1, 1, &clock), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(kernel::SetClockState(*process_, clock, KSSTATE_RUN), STATUS_SUCCESS);
  Completions& done = NewCompletions();
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<uint8_t*> home;
  for (int i = 0; i < 10; ++i) {
    buffers.push_back(std::make_unique<Buffer>(image));
    home.push_back(buffers.back()->data());
  }
  std::map<uint64_t, int> numbers;
  int back = 0;
  for (int n = 0; n < kFrames; ++n) {
    int64_t now = 0, system = 0;
    ASSERT_EQ(kernel::ReadClock(*process_, clock, &now, &system), STATUS_SUCCESS);
    // Each up to 1.8 frame times late, as a loaded machine hands them on.
    const int64_t due = n * k525Frame + (n * 7919 % 10) * k525Frame / 5;
    if (now < due) Clock::Get().SleepFor(due - now);
    Frame f;
    while (done.Next(&f, home.empty() ? Milliseconds(2000) : 0)) {
      home.push_back(f.data);
      ++back;
    }
    ASSERT_FALSE(home.empty()) << "no buffer back by frame " << n;
    uint8_t* data = home.back();
    home.pop_back();
    sim::RenderPicture(kStandard525, kFbf8BitYCbCr, {2, 300 + static_cast<uint32_t>(n)}, data, image);
    numbers[sim::PictureHash(data, image)] = n;
    ASSERT_EQ(Submit(pin, false, Header(data, static_cast<ULONG>(image), static_cast<ULONG>(image), n * k525Frame,
                                        KSSTREAM_HEADER_OPTIONSF_TIMEVALID),
                     done),
              STATUS_PENDING);
  }
  Frame f;
  while (back < kFrames && done.Next(&f, Milliseconds(2000))) ++back;
  EXPECT_EQ(back, kFrames);
  Clock::Get().SleepFor(10 * k525Frame);
  ASSERT_EQ(kernel::SetPinState(*process_, pin, KSSTATE_STOP), STATUS_SUCCESS);
  const std::string log = kernel::TakeDebugOutput();
  SetLogLevel(0);
  EXPECT_EQ(log.find("Discarded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Drift corrected"), std::string::npos) << log;

  std::map<int, int> times;  // output frames each picture was on air
  std::vector<int> order;
  for (const sim::OutputLogEntry& e : board().OutputLog()) {
    if (e.channel != 1 || !e.frame_start) continue;
    auto it = numbers.find(e.hash);
    if (it == numbers.end()) continue;
    if (order.empty() || order.back() != it->second) order.push_back(it->second);
    ++times[it->second];
  }
  std::vector<int> all(kFrames);
  for (int n = 0; n < kFrames; ++n) all[static_cast<size_t>(n)] = n;
  EXPECT_EQ(order, all);
  std::string repeated;
  for (int n = 1; n < kFrames - 1; ++n)
    if (times[n] != 1) repeated += " " + std::to_string(n) + "x" + std::to_string(times[n]);
  EXPECT_EQ(repeated, "") << log;
  std::vector<uint8_t> on_air = board().OutputFrame(1);
  auto burn = sim::DecodeBurnIn(on_air.data(), image, kStandard525, kFbf8BitYCbCr);
  ASSERT_TRUE(burn);
  EXPECT_EQ(burn->counter, 300u + kFrames - 1);
  ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ryx::boardhost
