// The media framework through the board host (in this process, on the virtual clock): filters, pins and
// ranges, a capture whose frames carry their time stamps, picture numbers and drop counts, formats no
// range offers, and the renderer the registrations pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devlib/Registers.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/filter_registration.h"
#include "ryx/kernel/faults.h"
#include "ryx/ksrecords.h"
#include "ryx/media/formats.h"
#include "ryx/media/framework.h"
#include "ryx/media/renderer_choice.h"
#include "ryx/sim/board.h"
#include "ryx/sim/picture.h"
#include "ryx/streaming_client.h"
#include "ryx/winreg.h"
#include "windriver/driver.h"

namespace {

using namespace ryx;
using media::State;
using kernel::DelayInterrupts;

constexpr uint32_t kFormat625 = 33;
constexpr int64_t k625Frame = 400000;
constexpr uint32_t kFormat1080i5994 = 2;
constexpr int64_t k1080iFrame = 333667;

boardhost::BoardSpec BoardWithInput() {
  boardhost::BoardSpec b;
  b.input1_format = kFormat625;
  return b;
}

// The board's video capture filter (its audio filters capture too).
std::unique_ptr<media::Filter> OpenCapture() {
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_CAPTURE)) {
    EXPECT_EQ(e.board, 0);
    auto filter = media::Filter::Open(e.path);
    std::vector<media::PinInfo> pins;
    if (filter && filter->Pins(&pins) == STATUS_SUCCESS && !pins.empty() && !pins[0].ranges.empty() &&
        media::IsVideoRecord(pins[0].ranges[0])) {
      return filter;
    }
  }
  ADD_FAILURE() << "no video capture filter";
  return nullptr;
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Ok()) << host_.Error(); }

  // The capture filter, and the format its pin grants for range 4 (720x576 UYVY at 25) into format_.
  std::unique_ptr<media::Filter> CaptureWith625() {
    auto filter = OpenCapture();
    std::vector<media::PinInfo> pins;
    if (!filter || filter->Pins(&pins) != STATUS_SUCCESS || pins.empty() || pins[0].ranges.size() <= 4 ||
        filter->Intersect(0, pins[0].ranges[4], &format_) != STATUS_SUCCESS) {
      ADD_FAILURE() << "no 720x576 capture format";
      return nullptr;
    }
    return filter;
  }

  boardhost::TestHost host_{DriverEntry, {BoardWithInput()}};
  std::vector<uint8_t> format_;
};

// A capture of one input format at the format's own rate.
struct CaptureCase {
  const char* name;
  uint32_t input;         // the board input's signal
  size_t range;           // the pin's range
  const char* describe;   // as it describes itself
  uint32_t image_size;
  uint32_t standard;      // of the burnt-in pattern in the captured pictures
  uint32_t fb_format;
  int64_t frame_time;
};

// 625 lines at 25 fps has no rate table entry (the pin numbers frames by their time); 1080i at 29.97
// locks to the rate (it delivers by the frame times it counts).
const CaptureCase kCaptureCases[] = {
    {"625", kFormat625, 4, "720x576 UYVY 25.00 fps", 829440, 3, 1, k625Frame},
    {"1080i", kFormat1080i5994, 12, "1920x1080 UYVY 29.97 fps", 4147200, 0, 1, k1080iFrame},
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Ok()) << host_.Error();
    filter_ = OpenCapture();
    ASSERT_TRUE(filter_);
    std::vector<media::PinInfo> pins;
    ASSERT_EQ(filter_->Pins(&pins), STATUS_SUCCESS);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].dataflow, 2u);
    EXPECT_TRUE(pins[0].category == PINNAME_VIDEO_CAPTURE);
    ASSERT_EQ(pins[0].ranges.size(), 21u);
    const std::vector<uint8_t>& range = pins[0].ranges[GetParam().range];
    auto described = media::ParseVideoRange(range);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->Describe(), GetParam().describe);
    std::vector<uint8_t> format;
    ASSERT_EQ(filter_->Intersect(0, range, &format), STATUS_SUCCESS);
    ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    auto video = media::ParseVideoFormat(format);
    ASSERT_TRUE(video);
    image_size_ = video->image_size;
    EXPECT_EQ(image_size_, GetParam().image_size);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    pin_ = media::Pin::Create(*filter_, 0, format, &s);
    ASSERT_TRUE(pin_) << std::hex << s;
    EXPECT_TRUE(pin_->Video());
    clock_ = media::ReferenceClock::Create();
    ASSERT_TRUE(clock_);
    ASSERT_EQ(pin_->SetClock(clock_.get()), STATUS_SUCCESS);
    Clock::Get().SleepFor(1);  // between verticals
    ASSERT_EQ(pin_->SetState(State::kRun), STATUS_SUCCESS);
    ASSERT_EQ(clock_->SetState(State::kRun), STATUS_SUCCESS);
    State state = State::kStop;
    ASSERT_EQ(pin_->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, State::kRun);
    pin_->AllocateBuffers(kBuffers, image_size_);
    for (size_t i = 0; i < kBuffers; ++i) ASSERT_EQ(pin_->Submit(i), STATUS_PENDING);
  }

  void TearDown() override {
    DelayInterrupts(0, 0);
    pin_.reset();  // steps down and takes back what the pin still held
  }

  static boardhost::BoardSpec Board() {
    boardhost::BoardSpec b;
    b.input1_format = GetParam().input;
    return b;
  }

  // The next frame, with the input's own number for it (burnt into the picture).
  media::Frame Next(int64_t* counter) {
    media::Frame f;
    EXPECT_EQ(pin_->Next(&f, Milliseconds(2000)), STATUS_SUCCESS);
    EXPECT_EQ(f.status, STATUS_SUCCESS);
    EXPECT_EQ(f.used, image_size_);
    auto burn = f.used ? sim::DecodeBurnIn(f.data, f.used, GetParam().standard, GetParam().fb_format) : std::nullopt;
    EXPECT_TRUE(burn);
    *counter = burn ? static_cast<int64_t>(burn->counter) : -1;
    return f;
  }

  // Frames in order, each stamped by its own frame time; returns the frames the input offered between
  // them that never came.
  int64_t CheckOrder(const std::vector<media::Frame>& frames, const std::vector<int64_t>& counters) {
    const int64_t t = GetParam().frame_time;
    int64_t missing = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
      const media::Frame& a = frames[i - 1];
      const media::Frame& b = frames[i];
      EXPECT_TRUE(b.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
      EXPECT_GT(b.picture_number, a.picture_number) << i;
      EXPECT_GT(counters[i], counters[i - 1]) << i;
      EXPECT_EQ(b.time - a.time, (counters[i] - counters[i - 1]) * t) << i;
      EXPECT_GE(b.drop_count, a.drop_count) << i;
      const int64_t gap = counters[i] - counters[i - 1] - 1;
      EXPECT_EQ((b.options & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, gap > 0) << i;
      missing += gap;
    }
    return missing;
  }

  static constexpr size_t kBuffers = 4;
  boardhost::TestHost host_{DriverEntry, {Board()}};
  std::unique_ptr<media::Filter> filter_;
  std::unique_ptr<media::Pin> pin_;
  std::unique_ptr<media::ReferenceClock> clock_;
  uint32_t image_size_ = 0;
};

TEST_P(CaptureTest, TimeStampsPictureNumbersAndTheDropsOfFramesLeftUnread) {
  std::vector<media::Frame> frames;
  std::vector<int64_t> counters;
  while (frames.size() < 30) {
    int64_t counter = 0;
    media::Frame f = Next(&counter);
    if (HasFailure()) return;
    counters.push_back(counter);
    frames.push_back(f);
    if (frames.size() == 10) {
      // Every buffer back and none given for forty frame times: what the ring cannot keep goes by unread.
      for (int k = 0; k < 3; ++k) {
        frames.push_back(Next(&counter));
        counters.push_back(counter);
      }
      if (HasFailure()) return;
      Clock::Get().SleepFor(40 * GetParam().frame_time);
      for (size_t i = 0; i < kBuffers; ++i) ASSERT_EQ(pin_->Submit(i), STATUS_PENDING);
      continue;
    }
    if (frames.size() > 13 || frames.size() < 10) {
      ASSERT_EQ(pin_->Submit(f.buffer), STATUS_PENDING);
    }
  }
  const int64_t missing = CheckOrder(frames, counters);
  EXPECT_GT(missing, 20);
  EXPECT_LT(missing, 40);
  // A frame the board offered and the client never got is a drop, whether or not the pin is locked to
  // the format's rate.
  const int64_t drops = frames.back().drop_count;
  EXPECT_EQ(drops, missing);
  int64_t pictures = 0, dropped = 0;
  ASSERT_EQ(pin_->DroppedFrames(&pictures, &dropped), STATUS_SUCCESS);
  EXPECT_EQ(dropped, drops);
  EXPECT_GE(pictures, frames.back().picture_number);
}

// Interrupt threads that the host schedules late, by a field, a frame or more: the board's verticals
// wait for the driver to see each of them, and a frame is stamped by its own vertical, however late its
// interrupt was served. No frame is lost or mistimed.
TEST_P(CaptureTest, InterruptsServedLateLoseNoFrameAndKeepTheirTimes) {
  std::vector<media::Frame> frames;
  std::vector<int64_t> counters;
  const int64_t t = GetParam().frame_time;
  const int64_t latencies[] = {t / 3, t * 2 / 3, t + t / 5, 3 * t};
  while (frames.size() < 40) {
    if (frames.size() % 8 == 4) DelayInterrupts(latencies[frames.size() / 8 % 4], 1);
    int64_t counter = 0;
    media::Frame f = Next(&counter);
    if (HasFailure()) return;
    counters.push_back(counter);
    frames.push_back(f);
    ASSERT_EQ(pin_->Submit(f.buffer), STATUS_PENDING);
  }
  EXPECT_EQ(CheckOrder(frames, counters), 0);
  EXPECT_EQ(frames.back().drop_count, 0);
}

// Another pin of the process (the board's audio capture) whose thread waits for completions that do not
// come: the frames still reach the client as soon as they complete, every one as long after its time as
// the others.
TEST_P(CaptureTest, AnotherPinsThreadWaitingHoldsNoFrameBack) {
  std::unique_ptr<media::Filter> audio_filter;
  std::unique_ptr<media::Pin> audio;
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_CAPTURE)) {
    auto filter = media::Filter::Open(e.path);
    std::vector<media::PinInfo> pins;
    if (!filter || filter->Pins(&pins) != STATUS_SUCCESS) continue;
    for (const media::PinInfo& p : pins) {
      std::vector<uint8_t> format;
      if (audio || p.ranges.empty() || !media::IsAudioRecord(p.ranges[0]) ||
          filter->Intersect(p.id, p.ranges[0], &format) != STATUS_SUCCESS) {
        continue;
      }
      audio = media::Pin::Create(*filter, p.id, format);
    }
    if (audio) {
      audio_filter = std::move(filter);
      break;
    }
  }
  ASSERT_TRUE(audio);
  std::atomic<bool> stop{false};
  std::thread waiter = StartThread([&] {
    while (!stop.load()) {
      media::Frame f;
      audio->Next(&f, Milliseconds(500));
    }
  });
  std::vector<int64_t> latencies;
  while (latencies.size() < 12) {
    int64_t counter = 0;
    media::Frame f = Next(&counter);
    if (HasFailure()) break;
    int64_t now = 0;
    ASSERT_EQ(clock_->Read(&now), STATUS_SUCCESS);
    latencies.push_back(now - f.time);
    ASSERT_EQ(pin_->Submit(f.buffer), STATUS_PENDING);
  }
  stop = true;
  {
    Clock::IdleScope idle;
    waiter.join();
  }
  ASSERT_EQ(latencies.size(), 12u);
  // The first frames wait for the ring to fill; from then on the path is the same for every frame.
  const auto [lo, hi] = std::minmax_element(latencies.begin() + 4, latencies.end());
  EXPECT_LT(*hi - *lo, Milliseconds(1)) << *lo << " to " << *hi;
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureTest, ::testing::ValuesIn(kCaptureCases),
                         [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

// A pin started between a vertical of the input and the routine that serves it, late: that vertical ended
// a picture the board wrote elsewhere before the ring ran. It ends no frame of the capture: the first
// frame is the input's next picture, stamped after the clock started.
TEST_F(FrameworkTest, AVerticalServedAfterThePinRanEndsNoFrameOfIt) {
  auto filter = CaptureWith625();
  ASSERT_TRUE(filter);
  auto video = media::ParseVideoFormat(format_);
  ASSERT_TRUE(video);
  std::unique_ptr<media::Pin> pin = media::Pin::Create(*filter, 0, format_);
  std::unique_ptr<media::ReferenceClock> clock = media::ReferenceClock::Create();
  ASSERT_TRUE(pin && clock);
  ASSERT_EQ(pin->SetClock(clock.get()), STATUS_SUCCESS);
  struct Late {
    Late() { DelayInterrupts(k625Frame / 4, -1); }  // within a field: the routine keeps up with the verticals
    ~Late() { DelayInterrupts(0, 0); }
  } late;
  // Until input 1 has begun a frame (its first field) whose routine has not run yet.
  sim::Board& board = host_.host().Board(0);
  const uint32_t input1_vertical = 1u << 30, input1_field2 = 1u << 21;
  int waited = 0;
  while ((board.Read(RegStatus) & (input1_vertical | input1_field2)) != input1_vertical && waited++ < 200) {
    Clock::Get().SleepFor(Milliseconds(1));
  }
  ASSERT_LT(waited, 200);
  ASSERT_EQ(clock->SetState(State::kRun), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(State::kRun), STATUS_SUCCESS);
  pin->AllocateBuffers(4, video->image_size);
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(i), STATUS_PENDING);
  std::vector<media::Frame> frames(2);
  std::vector<int64_t> counters;
  for (media::Frame& f : frames) {
    ASSERT_EQ(pin->Next(&f, Milliseconds(2000)), STATUS_SUCCESS);
    ASSERT_EQ(f.used, video->image_size);
    auto burn = sim::DecodeBurnIn(f.data, f.used, 3, 1);
    counters.push_back(burn ? static_cast<int64_t>(burn->counter) : -1);
  }
  EXPECT_GE(frames[0].time, 0);
  EXPECT_EQ(frames[1].time - frames[0].time, k625Frame);
  EXPECT_GE(counters[0], 0);  // a picture of the input, not the store as it was
  EXPECT_EQ(counters[1], counters[0] + 1);
}

TEST_F(FrameworkTest, AFormatNoRangeOffersIsRefusedAndThePinStaysFree) {
  auto filter = CaptureWith625();
  ASSERT_TRUE(filter);
  const std::vector<uint8_t>& format = format_;
  std::vector<uint8_t> odd = format;
  StoreLe32(odd, offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader) + offsetof(KS_VIDEOINFOHEADER, bmiHeader) +
                     offsetof(KS_BITMAPINFOHEADER, biWidth),
            719);
  NTSTATUS s = STATUS_SUCCESS;
  EXPECT_FALSE(media::Pin::Create(*filter, 0, odd, &s));
  EXPECT_EQ(s, STATUS_NO_MATCH);
  EXPECT_FALSE(media::Pin::Create(*filter, 3, format, &s));
  EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
  auto pin = media::Pin::Create(*filter, 0, format, &s);
  EXPECT_TRUE(pin) << std::hex << s;
  // The pin has one instance.
  EXPECT_FALSE(media::Pin::Create(*filter, 0, format, &s));
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
}

// The board's video render filter.
std::unique_ptr<media::Filter> OpenRender(media::PinInfo* pin) {
  for (const media::FilterEntry& e : media::EnumerateFilters(KSCATEGORY_RENDER)) {
    auto filter = media::Filter::Open(e.path);
    std::vector<media::PinInfo> pins;
    if (filter && filter->Pins(&pins) == STATUS_SUCCESS && pins.size() == 1 && pins[0].dataflow == 1) {
      *pin = pins[0];
      return filter;
    }
  }
  ADD_FAILURE() << "no video render filter";
  return nullptr;
}

// Every range the render pin states is one a caller can connect with, the nine it states without the video
// info specifier (the HD and quarter-size ones) as well: the framework offers each as a caller does.
TEST_F(FrameworkTest, EveryRenderRangeIsGrantedAndMakesAPin) {
  media::PinInfo info;
  auto filter = OpenRender(&info);
  ASSERT_TRUE(filter);
  ASSERT_EQ(info.ranges.size(), 21u);
  for (size_t i = 0; i < info.ranges.size(); ++i) {
    SCOPED_TRACE(i);
    auto range = media::ParseVideoRange(info.ranges[i]);
    ASSERT_TRUE(range);
    std::vector<uint8_t> format;
    ASSERT_EQ(filter->Intersect(info.id, info.ranges[i], &format), STATUS_SUCCESS);
    auto granted = media::ParseVideoFormat(format);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->width, range->width);
    EXPECT_EQ(granted->height, range->height);
    EXPECT_EQ(granted->pixels, range->pixels);
    EXPECT_EQ(granted->frame_time, range->frame_time);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    auto pin = media::Pin::Create(*filter, info.id, format, &s);
    EXPECT_TRUE(pin) << std::hex << s;
  }
}

// A refusal reaches the caller as the status the filter gave, not as a general failure.
TEST_F(FrameworkTest, ARefusedIntersectionSaysNoMatch) {
  media::PinInfo info;
  auto filter = OpenRender(&info);
  ASSERT_TRUE(filter);
  std::vector<uint8_t> range = info.ranges[4];
  const size_t target = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) + offsetof(KS_VIDEOINFOHEADER, rcTarget);
  StoreLe32(range, target + 8, 16);  // a target rectangle the pin does not scale to
  std::vector<uint8_t> format;
  EXPECT_EQ(filter->Intersect(info.id, range, &format), STATUS_NO_MATCH);
  EXPECT_TRUE(format.empty());
}

// The board's render-control set: id 1 sends the next frame out by itself.
constexpr GUID kRenderControlSet = {0xC830ACBD, 0xAB07, 0x492F, {0x88, 0x52, 0x45, 0xB6, 0x98, 0x7C, 0x29, 0x79}};
constexpr int64_t k525Frame = 333667;

// A reset of a paused render pin never waits for the output: a frame pushed by itself leaves the two
// stores of PAUSE running with it on air, and the reset that follows takes no time of the clock.
TEST_F(FrameworkTest, AResetOfAPausedRenderPinNeverWaits) {
  media::PinInfo info;
  auto filter = OpenRender(&info);
  ASSERT_TRUE(filter);
  sim::Board& board = host_.host().Board(0);
  board.Write(RegGlobalControl, (2u << 7) | 4);  // the output runs 525 lines at 29.97
  std::vector<uint8_t> format;
  ASSERT_EQ(filter->Intersect(info.id, info.ranges[0], &format), STATUS_SUCCESS);  // 720x486 UYVY
  auto video = media::ParseVideoFormat(format);
  ASSERT_TRUE(video);
  auto pin = media::Pin::Create(*filter, info.id, format);
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->SetState(State::kPause), STATUS_SUCCESS);
  pin->AllocateBuffers(1, video->image_size);
  std::vector<uint8_t> value(4);
  ASSERT_EQ(media::Property(filter->Handle(), kRenderControlSet, 1, KSPROPERTY_TYPE_SET, {}, &value),
            STATUS_SUCCESS);
  ASSERT_TRUE(sim::RenderPicture(2, 1, {2, 77}, pin->BufferData(0), video->image_size));
  ASSERT_EQ(pin->Submit(0, video->image_size), STATUS_PENDING);
  media::Frame f;
  ASSERT_EQ(pin->Next(&f, Milliseconds(500)), STATUS_SUCCESS);
  Clock::Get().SleepFor(2 * k525Frame);
  std::vector<uint8_t> on_air = board.OutputFrame(1);
  auto burn = sim::DecodeBurnIn(on_air.data(), video->image_size, 2, 1);
  ASSERT_TRUE(burn);
  EXPECT_EQ(burn->counter, 77u);
  const Time before = Clock::Get().Now();
  EXPECT_EQ(user::KsResetPin(pin->Handle(), 0), STATUS_SUCCESS);
  EXPECT_LT(Clock::Get().Now() - before, k525Frame);
  EXPECT_EQ(user::KsResetPin(pin->Handle(), 1), STATUS_SUCCESS);
}

// ---- the renderer choice

void SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

std::string BoardParameters() {
  namespace mr = media_registry;
  HKEY classes = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, mr::kRenderDeviceClasses, 0, KEY_READ, &classes), ERROR_SUCCESS);
  char name[512];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(classes, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(classes);
  return std::string(mr::kRenderDeviceClasses) + "\\" + name + "\\" + mr::kDeviceParameters;
}

void SetBoardMerit(uint32_t merit) {
  const auto record = media_registry::BuildFilterData(merit);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, BoardParameters().c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  RegSetValueExA(key, "FilterData", 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
  RegCloseKey(key);
}

void DeletePlatformRenderers() {
  namespace mr = media_registry;
  for (const mr::PlatformRenderer& r : mr::kPlatformRenderers) {
    const std::string cls = std::string("CLSID\\") + r.clsid;
    RegDeleteKeyA(HKEY_CLASSES_ROOT, (cls + "\\InprocServer32").c_str());
    RegDeleteKeyA(HKEY_CLASSES_ROOT, cls.c_str());
    RegDeleteKeyA(HKEY_CLASSES_ROOT, (std::string(mr::kRendererCategoryInstances) + "\\" + r.clsid).c_str());
  }
}

TEST_F(FrameworkTest, TheRendererIsTheRegisteredOneOfTheHighestMerit) {
  using Kind = media::RendererCandidate::Kind;
  // A fresh installation: the platform's renderer; the board's filter is registered but kept out.
  media::RendererChoice fresh = media::ChooseVideoRenderer();
  EXPECT_EQ(fresh.chosen.kind, Kind::kWindow);
  EXPECT_EQ(fresh.chosen.name, "Video Renderer");
  EXPECT_EQ(fresh.category_merit, media_registry::kMeritDoNotUse);
  ASSERT_EQ(fresh.candidates.size(), 3u);  // two platform renderers and the board
  EXPECT_EQ(fresh.candidates[2].kind, Kind::kBoard);
  EXPECT_NE(fresh.candidates[2].filter_path.find("#board0#"), std::string::npos);

  struct Case {
    const char* what;
    uint32_t category, board;
    bool renderers;
    Kind expected;
  } cases[] = {
      {"board raised, category not", 0x200000, 0x800001, true, Kind::kWindow},
      {"category raised, board not", 0x800001, 0x200000, true, Kind::kWindow},
      {"both raised, above the renderers", 0x800001, 0x800001, true, Kind::kBoard},
      {"both raised, a tie with the renderer", 0x800001, 0x800000, true, Kind::kWindow},
      {"renderers gone, board kept out", 0x200000, 0x200000, false, Kind::kWindow},
      {"renderers gone, board raised", 0x800001, 0x800001, false, Kind::kBoard},
  };
  for (const Case& c : cases) {
    SetDword(HKEY_CLASSES_ROOT, media_registry::kRenderCategory, "Merit", c.category);
    SetBoardMerit(c.board);
    if (!c.renderers) DeletePlatformRenderers();
    EXPECT_EQ(media::ChooseVideoRenderer().chosen.kind, c.expected) << c.what;
  }
  // Nothing at all: the player's own window.
  SetBoardMerit(0x200000);
  EXPECT_EQ(media::ChooseVideoRenderer().chosen.kind, Kind::kWindow);
}

}  // namespace
