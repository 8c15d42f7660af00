// The media framework through the board host (in this process, on the virtual clock): filters, pins and
// ranges, a capture whose frames carry their time stamps, picture numbers and drop counts, formats no
// range offers, and the renderer the registrations pick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/filter_registration.h"
#include "ryx/ksrecords.h"
#include "ryx/media/formats.h"
#include "ryx/media/framework.h"
#include "ryx/media/renderer_choice.h"
#include "ryx/sim/picture.h"
#include "ryx/winreg.h"
#include "windriver/driver.h"

namespace {

using namespace ryx;
using media::State;

constexpr uint32_t kFormat625 = 33;
constexpr int64_t k625Frame = 400000;

boardhost::BoardSpec BoardWithInput() {
  boardhost::BoardSpec b;
  b.input1_format = kFormat625;
  return b;
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Ok()) << host_.Error(); }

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

  boardhost::TestHost host_{DriverEntry, {BoardWithInput()}};
};

TEST_F(FrameworkTest, CaptureBringsTimeStampsPictureNumbersAndTheDropsOfFramesLeftUnread) {
  auto filter = OpenCapture();
  ASSERT_TRUE(filter);
  std::vector<media::PinInfo> pins;
  ASSERT_EQ(filter->Pins(&pins), STATUS_SUCCESS);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].dataflow, 2u);
  EXPECT_TRUE(pins[0].category == PINNAME_VIDEO_CAPTURE);
  ASSERT_EQ(pins[0].ranges.size(), 21u);
  auto range = media::ParseVideoRange(pins[0].ranges[4]);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Describe(), "720x576 UYVY 25.00 fps");
  std::vector<uint8_t> format;
  ASSERT_EQ(filter->Intersect(0, pins[0].ranges[4], &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  auto video = media::ParseVideoFormat(format);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->image_size, 829440u);

  NTSTATUS s = STATUS_UNSUCCESSFUL;
  auto pin = media::Pin::Create(*filter, 0, format, &s);
  ASSERT_TRUE(pin) << std::hex << s;
  EXPECT_TRUE(pin->Video());
  auto clock = media::ReferenceClock::Create();
  ASSERT_TRUE(clock);
  ASSERT_EQ(pin->SetClock(clock.get()), STATUS_SUCCESS);
  Clock::Get().SleepFor(1);  // between verticals
  ASSERT_EQ(pin->SetState(State::kRun), STATUS_SUCCESS);
  ASSERT_EQ(clock->SetState(State::kRun), STATUS_SUCCESS);
  State state = State::kStop;
  ASSERT_EQ(pin->GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, State::kRun);

  pin->AllocateBuffers(4, video->image_size);
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(i), STATUS_PENDING);
  std::vector<media::Frame> frames;
  std::vector<int64_t> counters;  // the input's own frame numbers, burnt into the pictures
  auto counter = [&](const media::Frame& f) {
    auto burn = sim::DecodeBurnIn(f.data, f.used, 3, 1);
    EXPECT_TRUE(burn) << frames.size();
    return burn ? static_cast<int64_t>(burn->counter) : -1;
  };
  while (frames.size() < 30) {
    media::Frame f;
    ASSERT_EQ(pin->Next(&f, Milliseconds(2000)), STATUS_SUCCESS) << frames.size();
    ASSERT_EQ(f.status, STATUS_SUCCESS);
    ASSERT_EQ(f.used, video->image_size);
    counters.push_back(counter(f));
    frames.push_back(f);
    if (frames.size() == 10) {
      // Every buffer back and none given for forty frame times: what the ring cannot keep goes by unread.
      for (int k = 0; k < 3; ++k) {
        media::Frame g;
        ASSERT_EQ(pin->Next(&g, Milliseconds(2000)), STATUS_SUCCESS);
        counters.push_back(counter(g));
        frames.push_back(g);
      }
      Clock::Get().SleepFor(40 * k625Frame);
      for (size_t i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(i), STATUS_PENDING);
      continue;
    }
    if (frames.size() > 13 || frames.size() < 10) {
      ASSERT_EQ(pin->Submit(f.buffer), STATUS_PENDING);
    }
  }
  int64_t missing = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const media::Frame& a = frames[i - 1];
    const media::Frame& b = frames[i];
    ASSERT_TRUE(b.options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_GT(b.picture_number, a.picture_number) << i;
    ASSERT_GT(counters[i], counters[i - 1]) << i;
    EXPECT_EQ(b.time - a.time, (counters[i] - counters[i - 1]) * k625Frame) << i;
    EXPECT_GE(b.drop_count, a.drop_count) << i;
    missing += counters[i] - counters[i - 1] - 1;
  }
  EXPECT_GT(missing, 20);
  EXPECT_LT(missing, 40);
  const int64_t drops = frames.back().drop_count;
  EXPECT_EQ(drops, missing);
  int64_t pictures = 0, dropped = 0;
  ASSERT_EQ(pin->DroppedFrames(&pictures, &dropped), STATUS_SUCCESS);
  EXPECT_EQ(dropped, drops);
  EXPECT_GE(pictures, frames.back().picture_number);
  pin.reset();  // steps down and takes back what the pin still held
}

TEST_F(FrameworkTest, AFormatNoRangeOffersIsRefusedAndThePinStaysFree) {
  auto filter = OpenCapture();
  ASSERT_TRUE(filter);
  std::vector<media::PinInfo> pins;
  ASSERT_EQ(filter->Pins(&pins), STATUS_SUCCESS);
  std::vector<uint8_t> format;
  ASSERT_EQ(filter->Intersect(0, pins[0].ranges[4], &format), STATUS_SUCCESS);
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
