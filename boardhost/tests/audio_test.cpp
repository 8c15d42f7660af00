// Audio through the board host's kernel layer, the driver and the board model on the virtual clock: the
// audio filters and their topology, format negotiation, the mixer nodes and their registry values, capture
// of the board's tone, playback into the board's output, the drift correction against a stream clock,
// the engine's chains and sample clocks across the counter's wrap, and the bad inputs a client can bring.
#include "ryx/sim/audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "devlib/Registers.h"
#include "nt/ks.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/kernel/streaming.h"
#include "ryx/sim/board.h"
#include "ryx/wire.h"
#include "stream_client.h"
#include "windriver/audio_engine.h"
#include "windriver/audio_filters.h"
#include "windriver/audio_mixer.h"
#include "windriver/audio_pins.h"
#include "windriver/audio_transfer.h"
#include "windriver/device.h"
#include "windriver/driver.h"

namespace ryx::boardhost {
namespace {

using kernel::ClientProcess;
using stream_test::Buffer;
using stream_test::Completions;
using stream_test::DyingClient;
using stream_test::Frame;

constexpr uint32_t kAudioBoard = 0x10196500;
constexpr uint32_t kSilentBoard = 0x10152100;  // a board without audio filters
constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER);
constexpr ULONG kBlock16 = 4;  // a stereo 16-bit frame
constexpr ULONG kCaptureFrames = 768;
constexpr ULONG kPlaybackFrames = 1152;

// The DC blocker as the driver applies it to every sample it hands on.
int32_t DcBlock(int64_t* a, int32_t x) {
  const int64_t c = (*a + x) / 9600;
  *a += x - c;
  return static_cast<int32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(static_cast<uint64_t>(x - c) & ~0xFFull), INT32_MIN, INT32_MAX));
}

std::vector<uint8_t> Header(const uint8_t* data, ULONG extent, ULONG used) {
  std::vector<uint8_t> h(kHeaderSize);
  StoreLe32(h, 0, kHeaderSize);
  StoreLe32(h, 16, 1);
  StoreLe32(h, 20, 1);
  StoreLe32(h, 32, extent);
  StoreLe32(h, 36, used);
  StoreLe64(h, 40, reinterpret_cast<uint64_t>(data));
  return h;
}

// A stream format as the intersection grants it (WAVEFORMATEXTENSIBLE, 104 bytes), or changed by the test.
std::vector<uint8_t> AudioFormat(WORD bits, WORD tag = WAVE_FORMAT_EXTENSIBLE, ULONG size = 104) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  const WORD block = static_cast<WORD>(2 * bits / 8);
  f.DataFormat.FormatSize = size;
  f.DataFormat.SampleSize = block;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEX& w = f.WaveFormatExt.Format;
  w.wFormatTag = tag;
  w.nChannels = 2;
  w.nSamplesPerSec = 48000;
  w.nBlockAlign = block;
  w.nAvgBytesPerSec = 48000u * block;
  w.wBitsPerSample = bits;
  w.cbSize = 22;
  f.WaveFormatExt.wValidBitsPerSample = bits;
  f.WaveFormatExt.dwChannelMask = 3;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  std::vector<uint8_t> out(bytes, bytes + sizeof(f));
  out.resize(size);
  return out;
}

int16_t Sample16(const uint8_t* frame, int channel) {
  return static_cast<int16_t>(frame[2 * channel] | frame[2 * channel + 1] << 8);
}

BoardSpec Board(uint32_t id) {
  BoardSpec b;
  b.board_id = id;
  return b;
}

class AudioTest : public ::testing::Test {
 protected:
  virtual std::vector<BoardSpec> Boards() { return {Board(kAudioBoard), Board(kSilentBoard)}; }

  void SetUp() override {
    test_host_ = std::make_unique<TestHost>(DriverEntry, Boards());
    ASSERT_TRUE(test_host_->Ok()) << test_host_->Error();
    process_ = std::make_shared<ClientProcess>(getpid(), 64);
    context_.process = process_;
    scope_ = std::make_unique<kernel::ScopedRequest>(&context_);
    device_ = static_cast<COrx2Device*>(kernel::KsDeviceOf(0)->Context);
    baseline_ = kernel::QueryDmaCounters();
    pool_errors_ = kernel::PoolErrorCount();
  }

  void TearDown() override {
    if (!process_) return;
    kernel::CloseProcessFiles(*process_);
    ExpectNothingKept();
    scope_.reset();
  }

  sim::Board& board() { return test_host_->host().Board(0); }

  // The capture ring's oldest page and its first sample, read under the ring's lock: its DPC moves them on.
  ULONG CaptureReadIndex() {
    KIRQL old;
    KeAcquireSpinLock(&device_->audio.capture.lock, &old);
    const ULONG index = device_->audio.capture.read_index;
    KeReleaseSpinLock(&device_->audio.capture.lock, old);
    return index;
  }
  ULONGLONG OldestCapturedSample() {
    KIRQL old;
    KeAcquireSpinLock(&device_->audio.capture.lock, &old);
    const ULONGLONG sample = device_->audio.capture.pages[device_->audio.capture.read_index].first_sample;
    KeReleaseSpinLock(&device_->audio.capture.lock, old);
    return sample;
  }

  // No claim, engine, pin entry, user, locked buffer or pool block is left behind.
  void ExpectNothingKept() {
    for (LONG f : device_->claims.audio_capture) EXPECT_EQ(f, 0);
    for (LONG f : device_->claims.audio_playback) EXPECT_EQ(f, 0);
    for (LONG f : device_->claims.dma_busy) EXPECT_EQ(f, 0);
    EXPECT_EQ(device_->claims.audio_capture_running, 0);
    EXPECT_EQ(device_->claims.audio_playback_active, 0);
    for (PVOID p : device_->audio_capture_pins) EXPECT_EQ(p, nullptr);
    for (PVOID p : device_->audio_playback_pins) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(device_->audio.capture.users, 0);
    EXPECT_EQ(device_->audio.playback.users, 0);
    EXPECT_EQ(kernel::QueryDmaCounters().locked_mdls, baseline_.locked_mdls);
    EXPECT_EQ(kernel::PoolErrorCount(), pool_errors_) << "a block freed twice or not at all";
  }

  // The device interface of an audio filter: board `index`, audio system `system`.
  std::string AudioPath(int index, ULONG system) {
    const std::string board = "board" + std::to_string(index) + "#";
    const std::string filter = "\\filter" + std::to_string(2 + system);
    for (const std::string& p : kernel::EnumerateDeviceInterfaces(KSCATEGORY_AUDIO)) {
      if (p.find(board) != std::string::npos && p.size() >= filter.size() &&
          p.compare(p.size() - filter.size(), filter.size(), filter) == 0)
        return p;
    }
    ADD_FAILURE() << "no audio filter " << system << " on board " << index;
    return {};
  }

  uint64_t OpenAudioFilter(ULONG system, ClientProcess* process = nullptr) {
    uint64_t file = 0;
    EXPECT_EQ(kernel::OpenFile(AudioPath(0, system), process ? *process : *process_, &file), STATUS_SUCCESS);
    return file;
  }

  struct Reply {
    NTSTATUS status;
    uint64_t information;
    std::vector<uint8_t> data;
  };

  // One property request: the set, id and flags, what follows the KSPROPERTY, and an output buffer.
  Reply Property(uint64_t file, const GUID& set, ULONG id, ULONG flags, const std::vector<uint8_t>& rest,
                 std::vector<uint8_t> data) {
    std::vector<uint8_t> property(24);
    std::memcpy(property.data(), &set, 16);
    StoreLe32(property, 16, id);
    StoreLe32(property, 20, flags);
    property.insert(property.end(), rest.begin(), rest.end());
    Reply r{0, 0, std::move(data)};
    r.status = kernel::DeviceControl(*process_, file, IOCTL_KS_PROPERTY, property, &r.data, &r.information);
    return r;
  }

  std::string PinName(uint64_t filter, ULONG pin) {
    std::vector<uint8_t> rest(8);
    StoreLe32(rest, 0, pin);
    Reply size = Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, rest, {});
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    Reply r = Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, rest,
                       std::vector<uint8_t>(size.information));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, size.information);
    std::string name;
    for (size_t i = 0; i + 1 < r.data.size(); i += 2) {
      if (!r.data[i] && !r.data[i + 1]) break;
      name += static_cast<char>(r.data[i]);
    }
    return name;
  }

  // A node property of an audio filter (the channel rides along for MUTE).
  Reply Node(uint64_t filter, ULONG node, ULONG id, bool get, ULONG value = 0) {
    std::vector<uint8_t> rest(id == KSPROPERTY_AUDIO_MUTE ? 16 : 8);
    StoreLe32(rest, 0, node);
    std::vector<uint8_t> data(4);
    StoreLe32(data, 0, value);
    return Property(filter, KSPROPSETID_Audio, id,
                    (get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET) | KSPROPERTY_TYPE_TOPOLOGY, rest, data);
  }
  ULONG NodeGet(uint64_t filter, ULONG node, ULONG id) {
    Reply r = Node(filter, node, id, true);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    return LoadLe32(r.data, 0);
  }

  NTSTATUS CreatePin(uint64_t filter, ULONG id, const std::vector<uint8_t>& format, uint64_t* pin,
                     ClientProcess* process = nullptr) {
    // The connect record, then the format (copied in place: GCC 12 misreads an insert here in Release).
    std::vector<uint8_t> create(72 + format.size());
    std::copy(format.begin(), format.end(), create.begin() + 72);
    StoreLe32(create, 48, id);
    return kernel::CreatePin(process ? *process : *process_, filter, create, pin);
  }

  NTSTATUS SetState(uint64_t pin, KSSTATE state) { return kernel::SetPinState(*process_, pin, state); }

  Completions& NewCompletions() { return *completions_.emplace_back(std::make_unique<Completions>()); }
  Buffer& NewBuffer(size_t bytes) { return *buffers_.emplace_back(std::make_unique<Buffer>(bytes)); }

  // A reference clock of this client, running at numerator/denominator of the system clock.
  uint64_t RunningClock(int64_t numerator = 1, int64_t denominator = 1) {
    uint64_t clock = 0;
    EXPECT_EQ(kernel::CreateClock(*process_, numerator, denominator, &clock), STATUS_SUCCESS);
    EXPECT_EQ(kernel::SetClockState(*process_, clock, KSSTATE_RUN), STATUS_SUCCESS);
    return clock;
  }

  // Queues `count` capture buffers of `frames` 16-bit frames.
  void QueueCapture(uint64_t pin, Completions& done, int count, ULONG frames = kCaptureFrames) {
    for (int i = 0; i < count; ++i) {
      Buffer& b = NewBuffer(frames * kBlock16);
      ASSERT_EQ(kernel::SubmitStream(*process_, pin, true, Header(b.data(), frames * kBlock16, 0), done.Callback()),
                STATUS_PENDING);
    }
  }

  // Takes `count` captured buffers in order and appends their samples (16-bit, both channels).
  ::testing::AssertionResult TakeCapture(Completions& done, int count, std::vector<int16_t>* samples) {
    for (int i = 0; i < count; ++i) {
      Frame f;
      if (!done.Next(&f, Milliseconds(2000))) return ::testing::AssertionFailure() << "no buffer " << i;
      if (f.status != STATUS_SUCCESS)
        return ::testing::AssertionFailure() << "buffer " << i << " status 0x" << std::hex << f.status;
      for (ULONG k = 0; k < f.data_used / kBlock16; ++k) {
        samples->push_back(Sample16(f.data + k * kBlock16, 0));
        samples->push_back(Sample16(f.data + k * kBlock16, 1));
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Plays `samples` (interleaved stereo, 16-bit) in buffers of `frames` frames; waits for every buffer
  // unless told not to.
  void Play(uint64_t pin, const std::vector<int16_t>& samples, ULONG frames = kPlaybackFrames, bool wait = true) {
    Completions& done = NewCompletions();
    size_t queued = 0;
    for (size_t at = 0; at < samples.size(); at += 2 * frames, ++queued) {
      const size_t n = std::min<size_t>(2 * frames, samples.size() - at);
      Buffer& b = NewBuffer(n * 2);
      std::memcpy(b.data(), samples.data() + at, n * 2);
      ASSERT_EQ(
          kernel::SubmitStream(*process_, pin, false,
                               Header(b.data(), static_cast<ULONG>(n * 2), static_cast<ULONG>(n * 2)), done.Callback()),
          STATUS_PENDING);
    }
    for (size_t i = 0; wait && i < queued; ++i) {
      Frame f;
      ASSERT_TRUE(done.Next(&f, Milliseconds(3000))) << "buffer " << i << " of " << queued;
      ASSERT_EQ(f.status, STATUS_SUCCESS);
    }
  }

  // A playback pin of `system` in RUN (with `clock` as its master clock, if any).
  uint64_t RunPlayback(ULONG system, uint64_t clock = 0) {
    const uint64_t filter = OpenAudioFilter(system);
    uint64_t pin = 0;
    EXPECT_EQ(CreatePin(filter, kAudioPlaybackPinId, AudioFormat(16), &pin), STATUS_SUCCESS);
    if (clock) {
      EXPECT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
    }
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    return pin;
  }

  // A new playback pin of system 0 plays noise of `seed` sample for sample, from its start.
  void ExpectANewClientPlays(uint32_t seed);

  uint64_t RunCapture(ULONG system, uint64_t clock = 0) {
    const uint64_t filter = OpenAudioFilter(system);
    uint64_t pin = 0;
    EXPECT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &pin), STATUS_SUCCESS);
    if (clock) {
      EXPECT_EQ(kernel::SetPinClock(*process_, pin, clock), STATUS_SUCCESS);
    }
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    return pin;
  }

  // The played output of one audio system (left, right interleaved), newest last.
  std::vector<int32_t> PlayedPair(ULONG system) {
    std::vector<int32_t> all = board().PlayedAudio(), pair;
    for (size_t i = 0; i + 5 < all.size(); i += 6) {
      pair.push_back(all[i + 2 * system]);
      pair.push_back(all[i + 2 * system + 1]);
    }
    return pair;
  }

  std::unique_ptr<TestHost> test_host_;
  std::shared_ptr<ClientProcess> process_;
  kernel::RequestContext context_;
  std::unique_ptr<kernel::ScopedRequest> scope_;
  COrx2Device* device_ = nullptr;
  kernel::DmaCounters baseline_;
  uint64_t pool_errors_ = 0;
  std::deque<std::unique_ptr<Completions>> completions_;
  std::deque<std::unique_ptr<Buffer>> buffers_;
};

// Pseudo-random low-level stereo samples, never 0 at the start.
std::vector<int16_t> Noise(size_t frames, uint32_t seed) {
  std::vector<int16_t> out(2 * frames);
  for (auto& s : out) {
    seed = seed * 1664525 + 1013904223;
    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 3000 - 1500);
    if (s == 0) s = 1;
  }
  return out;
}

// Matches a played pair sequence against the samples a pin was given, replaying the DC blocker: every
// played frame is either the next sample or, where the pin inserted one, the mean of the two around it.
struct Match {
  bool ok = false;
  size_t inserted = 0;
  std::string why;
};
Match MatchPlayed(const std::vector<int32_t>& played, const std::vector<int16_t>& given) {
  Match m;
  size_t j = 0;
  while (j + 1 < played.size() && played[j] == 0 && played[j + 1] == 0) j += 2;  // silence before the start
  int64_t acc[2] = {0, 0};
  int32_t prev[2] = {0, 0};
  for (size_t i = 0; i < given.size(); i += 2) {
    const int32_t in[2] = {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(given[i])) << 16),
                           static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(given[i + 1])) << 16)};
    for (int tries = 0;; ++tries) {
      if (j + 1 >= played.size()) {
        m.why = "the played output ends at given frame " + std::to_string(i / 2);
        return m;
      }
      int64_t a[2] = {acc[0], acc[1]};
      const int32_t direct[2] = {DcBlock(&a[0], in[0]), DcBlock(&a[1], in[1])};
      if (played[j] == direct[0] && played[j + 1] == direct[1]) {
        acc[0] = a[0];
        acc[1] = a[1];
        j += 2;
        break;
      }
      int64_t b[2] = {acc[0], acc[1]};
      const int32_t mean[2] = {DcBlock(&b[0], static_cast<int32_t>((int64_t{in[0]} + prev[0]) / 2)),
                               DcBlock(&b[1], static_cast<int32_t>((int64_t{in[1]} + prev[1]) / 2))};
      if (tries == 0 && i > 0 && played[j] == mean[0] && played[j + 1] == mean[1]) {
        acc[0] = b[0];
        acc[1] = b[1];
        j += 2;
        ++m.inserted;
        continue;
      }
      m.why = "given frame " + std::to_string(i / 2) + " (" + std::to_string(in[0]) + ") is not played frame " +
              std::to_string(j / 2) + " (" + std::to_string(played[j]) + ", expected " + std::to_string(direct[0]) +
              ")";
      return m;
    }
    prev[0] = in[0];
    prev[1] = in[1];
  }
  m.ok = true;
  return m;
}

void AudioTest::ExpectANewClientPlays(uint32_t seed) {
  const uint64_t pin = RunPlayback(0);
  const std::vector<int16_t> samples = Noise(4800, seed);
  Play(pin, samples);
  Clock::Get().SleepFor(Milliseconds(200));
  const Match m = MatchPlayed(PlayedPair(0), samples);
  EXPECT_TRUE(m.ok) << m.why;
}

// ---- filters and formats

TEST_F(AudioTest, FiltersOpenOnlyOnBoardsWithAudioAndShowTheirTopology) {
  for (ULONG system = 0; system < 3; ++system) {
    uint64_t file = 0;
    EXPECT_EQ(kernel::OpenFile(AudioPath(1, system), *process_, &file), STATUS_INSUFFICIENT_RESOURCES);
  }
  const uint64_t filter = OpenAudioFilter(2);

  Reply pins =
      Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, std::vector<uint8_t>(4));
  ASSERT_EQ(pins.status, STATUS_SUCCESS);
  EXPECT_EQ(LoadLe32(pins.data, 0), 16u);
  EXPECT_EQ(PinName(filter, 14), "AES Out Ch.5-6");
  EXPECT_EQ(PinName(filter, 8), "AES In Ch.5-6");
  EXPECT_EQ(PinName(filter, 10), "Wave In");
  EXPECT_EQ(PinName(filter, 40), "Unknown Pin");
  EXPECT_EQ(PinName(OpenAudioFilter(1), 8), "AES In Ch.3-4");
  std::vector<uint8_t> pin0(8);
  EXPECT_EQ(
      Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, pin0, std::vector<uint8_t>(6)).status,
      STATUS_BUFFER_TOO_SMALL);

  Reply nodes = Property(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, {},
                         std::vector<uint8_t>(8 + 15 * 16));
  ASSERT_EQ(nodes.status, STATUS_SUCCESS);
  ASSERT_EQ(LoadLe32(nodes.data, 4), 15u);
  auto node_type = [&](int n) {
    GUID g;
    std::memcpy(&g, nodes.data.data() + 8 + 16 * n, 16);
    return g;
  };
  for (int n = 0; n < 10; ++n) EXPECT_EQ(node_type(n), KSNODETYPE_MUTE) << n;
  EXPECT_EQ(node_type(10), KSNODETYPE_MUX);
  EXPECT_EQ(node_type(13), KSNODETYPE_MUTE);
  EXPECT_EQ(node_type(14), KSNODETYPE_SUM);

  Reply links = Property(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, {}, {});
  ASSERT_EQ(links.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(links.information, 8u + 29 * 16);
  links = Property(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, {},
                   std::vector<uint8_t>(links.information));
  ASSERT_EQ(links.status, STATUS_SUCCESS);
  auto link = [&](int i) {
    std::array<ULONG, 4> c;
    for (int k = 0; k < 4; ++k) c[k] = LoadLe32(links.data, 8 + 16 * i + 4 * k);
    return c;
  };
  EXPECT_EQ(link(0), (std::array<ULONG, 4>{KSFILTER_NODE, 8, 0, 1}));     // AES in into its MUTE node
  EXPECT_EQ(link(20), (std::array<ULONG, 4>{10, 0, KSFILTER_NODE, 10}));  // the MUX feeds the capture pin
  EXPECT_EQ(link(28), (std::array<ULONG, 4>{KSFILTER_NODE, 11, 14, 4}));  // playback into the SUM

  // Nodes without properties, and property ids a node does not have.
  EXPECT_EQ(Node(filter, 3, KSPROPERTY_AUDIO_MUTE, true).status, STATUS_NOT_FOUND);
  EXPECT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUTE, true).status, STATUS_NOT_FOUND);
  EXPECT_EQ(Node(filter, 99, KSPROPERTY_AUDIO_MUTE, true).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(AudioTest, IntersectionGrantsTheStreamFormats) {
  const uint64_t filter = OpenAudioFilter(0);
  auto intersect = [&](const std::vector<uint8_t>& range, size_t out_size) {
    std::vector<uint8_t> rest(8);
    StoreLe32(rest, 0, kAudioCapturePinId);
    std::vector<uint8_t> items(8);
    StoreLe32(items, 0, static_cast<uint32_t>(8 + range.size()));
    StoreLe32(items, 4, 1);
    items.insert(items.end(), range.begin(), range.end());
    rest.insert(rest.end(), items.begin(), items.end());
    return Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, rest,
                    std::vector<uint8_t>(out_size));
  };
  auto audio_range = [](ULONG channels, ULONG min_bits, ULONG max_bits, ULONG min_rate, ULONG max_rate) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(r);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = min_bits;
    r.MaximumBitsPerSample = max_bits;
    r.MinimumSampleFrequency = min_rate;
    r.MaximumSampleFrequency = max_rate;
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(b, b + sizeof(r));
  };
  KSDATARANGE wild{};
  wild.FormatSize = sizeof(wild);
  wild.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  const auto* wb = reinterpret_cast<const uint8_t*>(&wild);
  const std::vector<uint8_t> wildcard(wb, wb + sizeof(wild));

  struct Case {
    const char* what;
    std::vector<uint8_t> range;
    NTSTATUS status;
    WORD bits;
  };
  const Case cases[] = {
      {"a wide range takes the 16-bit range", audio_range(2, 8, 48, 8000, 96000), STATUS_SUCCESS, 16},
      {"24 bits only", audio_range(2, 24, 24, 48000, 48000), STATUS_SUCCESS, 24},
      {"one channel at most", audio_range(1, 8, 48, 8000, 96000), STATUS_NO_MATCH, 0},
      {"no rate of 48 kHz", audio_range(2, 16, 16, 8000, 44100), STATUS_NO_MATCH, 0},
      {"32 bits only meets the wildcard range, which has no limits", audio_range(2, 32, 32, 48000, 48000),
       STATUS_NO_MATCH, 0},
      {"a wildcard caller gets the first range", wildcard, STATUS_SUCCESS, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = intersect(c.range, 104);
    ASSERT_EQ(r.status, c.status);
    if (c.status != STATUS_SUCCESS) continue;
    ASSERT_EQ(r.information, 104u);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, r.data.data(), sizeof(f));
    const WAVEFORMATEX& w = f.WaveFormatExt.Format;
    EXPECT_EQ(f.DataFormat.FormatSize, 104u);
    EXPECT_EQ(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nSamplesPerSec, 48000u);
    EXPECT_EQ(w.wBitsPerSample, c.bits);
    EXPECT_EQ(w.nBlockAlign, c.bits / 4);
    EXPECT_EQ(w.nAvgBytesPerSec, 48000u * c.bits / 4);
    EXPECT_EQ(w.cbSize, 22);
    EXPECT_EQ(f.DataFormat.SampleSize, c.bits / 4u);
    EXPECT_EQ(f.WaveFormatExt.wValidBitsPerSample, c.bits);
    EXPECT_EQ(f.WaveFormatExt.dwChannelMask, 3u);
    EXPECT_EQ(f.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
  }
  Reply size = intersect(audio_range(2, 8, 48, 8000, 96000), 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size.information, 104u);
  EXPECT_EQ(intersect(audio_range(2, 8, 48, 8000, 96000), 60).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(AudioTest, PinsCheckTheirFormatAndSizeTheirFraming) {
  const uint64_t filter = OpenAudioFilter(0);
  uint64_t pin = 0;
  struct Bad {
    const char* what;
    std::vector<uint8_t> format;
  };
  std::vector<Bad> bad = {{"plain PCM, 82 bytes", AudioFormat(16, WAVE_FORMAT_PCM, 82)},
                          {"extensible, 32 bits", AudioFormat(32)}};
  bad.push_back({"block align", AudioFormat(16)});
  StoreLe16(bad.back().format, 64 + 12, 6);
  bad.push_back({"sample size", AudioFormat(16)});
  StoreLe32(bad.back().format, 8, 2);
  bad.push_back({"one channel", AudioFormat(16)});
  StoreLe16(bad.back().format, 64 + 2, 1);
  for (const Bad& b : bad) {
    EXPECT_EQ(CreatePin(filter, kAudioCapturePinId, b.format, &pin), STATUS_NO_MATCH) << b.what;
    EXPECT_EQ(CreatePin(filter, kAudioPlaybackPinId, b.format, &pin), STATUS_NO_MATCH) << b.what;
  }

  auto framing = [&](uint64_t p) {
    std::vector<uint8_t> out;
    uint64_t info = 0;
    std::vector<uint8_t> property(24);
    std::memcpy(property.data(), &KSPROPSETID_Connection, 16);
    StoreLe32(property, 16, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX);
    StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
    out.resize(sizeof(KSALLOCATOR_FRAMING_EX));
    EXPECT_EQ(kernel::DeviceControl(*process_, p, IOCTL_KS_PROPERTY, property, &out, &info), STATUS_SUCCESS);
    KSALLOCATOR_FRAMING_EX f;
    std::memcpy(&f, out.data(), sizeof(f));
    return f.FramingItem[0];
  };
  uint64_t capture = 0, playback = 0;
  ASSERT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &capture), STATUS_SUCCESS);
  ASSERT_EQ(CreatePin(filter, kAudioPlaybackPinId, AudioFormat(24), &playback), STATUS_SUCCESS);
  EXPECT_EQ(framing(capture).Frames, 62u);
  EXPECT_EQ(framing(capture).FramingRange.Range.MaxFrameSize, 3072u);
  EXPECT_EQ(framing(playback).Frames, 41u);
  EXPECT_EQ(framing(playback).FramingRange.Range.MinFrameSize, 1152u * 6);

  // A format change is taken in STOP only.
  auto set_format = [&](uint64_t p, std::vector<uint8_t> format) {
    std::vector<uint8_t> property(24);
    std::memcpy(property.data(), &KSPROPSETID_Connection, 16);
    StoreLe32(property, 16, KSPROPERTY_CONNECTION_DATAFORMAT);
    StoreLe32(property, 20, KSPROPERTY_TYPE_SET);
    uint64_t info = 0;
    return kernel::DeviceControl(*process_, p, IOCTL_KS_PROPERTY, property, &format, &info);
  };
  EXPECT_EQ(set_format(capture, AudioFormat(24)), STATUS_SUCCESS);
  EXPECT_EQ(framing(capture).FramingRange.Range.MaxFrameSize, 768u * 6);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(set_format(capture, AudioFormat(16)), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(set_format(capture, AudioFormat(16, WAVE_FORMAT_PCM, 82)), STATUS_NO_MATCH);
}

// ---- the mixer

TEST_F(AudioTest, MixerNodesExcludeEachOtherRaiseTheirEventAndSurviveARestart) {
  const uint64_t filter = OpenAudioFilter(1);
  // The client's event handle 0x55 is an eventfd the host signals on a control change.
  const int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  const WakeId signalled = NewWakeId();
  context_.upcall = [&](wire::Upcall kind, const std::vector<uint8_t>& body, const std::vector<int>&) {
    kernel::UpcallResult r;
    r.status = STATUS_INVALID_HANDLE;
    if (kind != wire::Upcall::kReferenceHandle || LoadLe64(body.data()) != 0x55) return r;
    r.status = STATUS_SUCCESS;
    wire::Writer w;
    w.U32(0).U64(signalled);
    r.body = w.Data();
    r.fds = {dup(event)};
    return r;
  };
  std::vector<uint8_t> enable(24);
  std::memcpy(enable.data(), &KSEVENTSETID_AudioControlChange, 16);
  StoreLe32(enable, 16, KSEVENT_CONTROL_CHANGE);
  StoreLe32(enable, 20, KSEVENT_TYPE_ENABLE);
  std::vector<uint8_t> data(32);
  StoreLe32(data, 0, KSEVENTF_EVENT_HANDLE);
  StoreLe64(data, 8, 0x55);
  uint64_t info = 0;
  ASSERT_EQ(kernel::DeviceControl(*process_, filter, IOCTL_KS_ENABLE_EVENT, enable, &data, &info), STATUS_SUCCESS);
  auto events = [&] {
    uint64_t n = 0;
    return read(event, &n, sizeof(n)) == sizeof(n) ? n : 0;
  };
  auto stored = [&](const char* name) { return ReadAudioRegistryValue(device_, name, 0xDEAD); };

  // Tone on (its MUTE node off): the system's output node reads muted while the tone plays.
  ASSERT_EQ(Node(filter, 13, KSPROPERTY_AUDIO_MUTE, false, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(NodeGet(filter, 13, KSPROPERTY_AUDIO_MUTE), 0u);
  EXPECT_EQ(NodeGet(filter, 11, KSPROPERTY_AUDIO_MUTE), 1u);
  EXPECT_EQ(board().Read(RegAudControl) & 0xA, 0x2u);
  // Monitor on turns the tone off, both written down.
  ASSERT_EQ(Node(filter, 12, KSPROPERTY_AUDIO_MUTE, false, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(NodeGet(filter, 13, KSPROPERTY_AUDIO_MUTE), 1u);
  EXPECT_EQ(NodeGet(filter, 12, KSPROPERTY_AUDIO_MUTE), 0u);
  EXPECT_EQ(board().Read(RegAudControl) & 0xA, 0x8u);
  EXPECT_EQ(stored("AudioToneState"), 0u);
  EXPECT_EQ(stored("AudioMonitorState"), 1u);
  // Unchanged: nothing written, no event.
  ASSERT_EQ(Node(filter, 12, KSPROPERTY_AUDIO_MUTE, false, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(events(), 0u);
  // Unmuting the system also ends monitor and tone.
  ASSERT_EQ(Node(filter, 11, KSPROPERTY_AUDIO_MUTE, false, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(board().Read(RegAudControl) & 0x20, 0x20u);
  ASSERT_EQ(Node(filter, 11, KSPROPERTY_AUDIO_MUTE, false, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(board().Read(RegAudControl) & 0x2A, 0u);
  EXPECT_EQ(stored("AudioMuteState1"), 0u);
  EXPECT_EQ(stored("AudioMonitorState"), 0u);
  events();
  // The multiplexer: any value, its nibble (value - 1) & 0xF.
  ASSERT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE, false, 10).status, STATUS_SUCCESS);
  EXPECT_EQ((board().Read(RegAudSourceSelect) >> 4) & 0xF, 9u);
  EXPECT_EQ(NodeGet(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE), 10u);
  ASSERT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE, false, 0).status, STATUS_SUCCESS);
  EXPECT_EQ((board().Read(RegAudSourceSelect) >> 4) & 0xF, 0xFu);
  ASSERT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE, false, 4).status, STATUS_SUCCESS);
  ASSERT_EQ(Node(filter, 11, KSPROPERTY_AUDIO_MUTE, false, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(events(), 4u);
  EXPECT_EQ(stored("AudioMuxSetting1"), 4u);

  // Stopped, the device takes no change; started again, it comes back from the registry.
  ASSERT_EQ(test_host_->host().StopDevice(0), STATUS_SUCCESS);
  EXPECT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE, false, 7).status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Node(filter, 13, KSPROPERTY_AUDIO_MUTE, false, 0).status, STATUS_DEVICE_NOT_READY);
  board().Write(RegAudSourceSelect, 0);
  board().Write(RegAudControl, 0);
  ASSERT_EQ(test_host_->host().StartDevice(0), STATUS_SUCCESS);
  EXPECT_EQ(NodeGet(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE), 4u);
  EXPECT_EQ(NodeGet(filter, 11, KSPROPERTY_AUDIO_MUTE), 1u);
  EXPECT_EQ((board().Read(RegAudSourceSelect) >> 4) & 0xF, 3u);
  EXPECT_EQ(board().Read(RegAudControl), 0x300u | 0x20);
  ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
  context_.upcall = nullptr;
  close(event);
}

// ---- capture

// The record delay of 99 ms: 4752 frames of silence first.
constexpr size_t kRecordDelayFrames = 4752;

// A stereo 16-bit capture's tone, after the record delay and the DC blocker's settling: its frequency by
// zero crossings and its level by the peak; both channels alike.
::testing::AssertionResult MeasureTone(const std::vector<int16_t>& samples, double* hz, int* peak) {
  size_t crossings = 0, first = 0, last = 0;
  *peak = 0;
  for (size_t k = kRecordDelayFrames + 4800; k + 1 < samples.size() / 2; ++k) {
    *peak = std::max(*peak, std::abs(static_cast<int>(samples[2 * k])));
    if (samples[2 * k] != samples[2 * k + 1]) return ::testing::AssertionFailure() << "channels differ at " << k;
    if ((samples[2 * k] < 0) != (samples[2 * k + 2] < 0)) {
      if (!crossings) first = k;
      last = k;
      ++crossings;
    }
  }
  if (crossings <= 100) return ::testing::AssertionFailure() << "no tone: " << crossings << " zero crossings";
  *hz = (crossings - 1) / 2.0 * 48000.0 / static_cast<double>(last - first);
  return ::testing::AssertionSuccess();
}

TEST_F(AudioTest, CaptureDeliversTheBoardsToneAtItsFrequencyAndLevel) {
  board().SetAudioSource(1, sim::AudioSignal::Tone(997, 0x40000000));
  const uint64_t clock = RunningClock();
  const uint64_t pin = RunCapture(0, clock);
  EXPECT_EQ(device_->audio_capture_pin_connected, 1);
  Completions& done = NewCompletions();
  QueueCapture(pin, done, 100);
  std::vector<int16_t> samples;
  ASSERT_TRUE(TakeCapture(done, 100, &samples));
  ASSERT_EQ(samples.size(), 2u * 100 * kCaptureFrames);

  for (size_t k = 0; k < kRecordDelayFrames; ++k) ASSERT_EQ(samples[2 * k], 0) << k;
  ASSERT_NE(samples[2 * kRecordDelayFrames + 2 * 10], 0);
  double hz = 0;
  int peak = 0;
  ASSERT_TRUE(MeasureTone(samples, &hz, &peak));
  EXPECT_NEAR(hz, 997.0, 2.0);
  EXPECT_NEAR(peak, 16384, 100);

  // The pin is a clock of one sample's resolution, on the card's audio time.
  int64_t time = 0, system = 0, granularity = 0, error = 0;
  ASSERT_EQ(kernel::ReadPinClock(*process_, pin, &time, &system), STATUS_SUCCESS);
  EXPECT_NEAR(static_cast<double>(time), static_cast<double>(GetAudioTime(device_)), 300.0);
  EXPECT_NEAR(static_cast<double>(system), static_cast<double>(Now()), 10.0);
  ASSERT_EQ(kernel::GetPinClockResolution(*process_, pin, &granularity, &error), STATUS_SUCCESS);
  EXPECT_EQ(granularity, 208);
  EXPECT_EQ(error, 0);
  std::vector<uint8_t> position(16);
  uint64_t info = 0;
  std::vector<uint8_t> property(24);
  std::memcpy(property.data(), &KSPROPSETID_Audio, 16);
  StoreLe32(property, 16, KSPROPERTY_AUDIO_POSITION);
  StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
  ASSERT_EQ(kernel::DeviceControl(*process_, pin, IOCTL_KS_PROPERTY, property, &position, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 16u);
  EXPECT_GE(LoadLe64(position, 0), uint64_t{100} * kCaptureFrames * kBlock16);
  EXPECT_EQ(LoadLe64(position, 8), LoadLe64(position, 0) + kBlock16);
}

// A board nobody has set up: every audio system records the input its multiplexer starts on, which
// carries a tone a listener hears, 1 kHz at -20 dBFS (a tenth of full scale).
TEST_F(AudioTest, AnUntouchedBoardCapturesAnAudibleTone) {
  for (ULONG system = 0; system < 3; ++system) {
    SCOPED_TRACE(system);
    const uint64_t filter = OpenAudioFilter(system);
    uint64_t pin = 0;
    ASSERT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Completions& done = NewCompletions();
    QueueCapture(pin, done, 20);
    std::vector<int16_t> samples;
    ASSERT_TRUE(TakeCapture(done, 20, &samples));
    double hz = 0;
    int peak = 0;
    ASSERT_TRUE(MeasureTone(samples, &hz, &peak));
    EXPECT_NEAR(hz, 1000.0, 2.0);
    EXPECT_NEAR(peak, 3277, 40);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(kernel::CloseFile(*process_, pin), STATUS_SUCCESS);
    ASSERT_EQ(kernel::CloseFile(*process_, filter), STATUS_SUCCESS);
  }
}

TEST_F(AudioTest, AnotherSystemRecordsTheSourceItsMultiplexerSelects) {
  board().SetAudioSource(10, sim::AudioSignal::Silence());
  const uint64_t filter = OpenAudioFilter(2);
  ASSERT_EQ(Node(filter, 10, KSPROPERTY_AUDIO_MUX_SOURCE, false, 10).status, STATUS_SUCCESS);
  // System 0 runs first; system 2 joins the running capture at its current sample.
  const uint64_t first = RunCapture(0);
  Clock::Get().SleepFor(Milliseconds(50));
  uint64_t pin = 0;
  ASSERT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  auto* record = static_cast<CRecordPin*>(device_->audio_capture_pins[2]);
  ASSERT_NE(record, nullptr);
  EXPECT_GE(record->ring_position, 2000u);
  Completions& done = NewCompletions();
  QueueCapture(pin, done, 10);
  std::vector<int16_t> samples;
  ASSERT_TRUE(TakeCapture(done, 10, &samples));
  for (int16_t s : samples) ASSERT_EQ(s, 0);
  EXPECT_EQ(SetState(first, KSSTATE_STOP), STATUS_SUCCESS);
}

// The engine's first capture block, and the sample clocks across the wrap of the 32-bit counter.
class CounterWrapTest : public AudioTest {
 protected:
  std::vector<BoardSpec> Boards() override {
    BoardSpec b = Board(kAudioBoard);
    b.audio_counter_start = 0xFFFFFFFFu - 480000;  // ten seconds before the wrap
    return {b};
  }
};

TEST_F(CounterWrapTest, TheEngineChainsAndSampleClocksRunOnAcrossTheWrap) {
  // Half a second before the wrap.
  const uint32_t counter = board().Read(RegAudCounter);
  ASSERT_GE(counter, 0xFFFFFFFFu - 480000);
  ASSERT_LT(counter, 0xFFFFFFFFu - 48000);
  Clock::Get().SleepFor(static_cast<Time>(0xFFFFFFFFu - 24000 - counter) * 625 / 3);
  const uint64_t pin = RunCapture(0);
  const ULONGLONG audio_time = GetAudioTime(device_);
  // The first block: nine descriptors split at 3072 bytes and at the 4080-byte page ends.
  const auto* slots = static_cast<const ULONG*>(device_->audio_capture_pages[282].kernel);
  const ULONG descriptor_page = static_cast<ULONG>(device_->audio_capture_pages[282].logical.QuadPart);
  const ULONG expected[] = {3072, 1008, 3072, 1008, 3072, 1008, 3072, 1008, 2112};
  const ULONGLONG input = 15ull * 8 * 1024 * 1024 + 0x100000;  // last frame store of the board, input buffer
  ULONG card = 0, offset = 0, page = 0;
  for (int i = 0; i < 9; ++i) {
    const ULONG* d = slots + 4 * i;
    SCOPED_TRACE(i);
    EXPECT_EQ(d[0], static_cast<ULONG>(device_->audio_capture_pages[page].logical.QuadPart) + offset);
    EXPECT_EQ(d[1], input + card);
    EXPECT_EQ(d[2], expected[i] / 4 | 0xC0000000u);
    EXPECT_EQ(d[3], i == 8 ? 0 : descriptor_page + 16 * (i + 1));
    card += expected[i];
    offset += expected[i];
    if (offset == 4080) {
      offset = 0;
      ++page;
    }
  }
  for (int r = 0; r < 4; ++r) EXPECT_EQ(board().Read(RegDMA3HostAddr + r), slots[r]);

  // Two seconds on, across the wrap: the 64-bit clocks went on counting.
  Clock::Get().SleepFor(Milliseconds(2000));
  EXPECT_LT(board().Read(RegAudCounter), 48000u * 2);
  EXPECT_NEAR(static_cast<double>(GetCaptureSampleCount(device_)), 96000.0, 50.0);
  EXPECT_NEAR(static_cast<double>(GetAudioTime(device_) - audio_time), 2.0e7, 1.0e4);
  // The ring went round and gave up its oldest pages.
  EXPECT_NE(CaptureReadIndex(), 0u);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(AudioTest, TheTransferSpreadsInsertsAndDropsAndHoldsALatePinsLastSample) {
  // A capture runs with no buffers of its own: the ring fills, nothing consumes it.
  const uint64_t pin = RunCapture(0);
  Clock::Get().SleepFor(Milliseconds(200));
  struct Case {
    LONG correction;
    LONG applied;
    ULONGLONG advance;
  };
  // At most one correction per five frames: a correction far larger than that waits for no more ring
  // frames than the spread can use.
  const Case cases[] = {{10, 9, 759}, {-10, -10, 778},    {1, 0, 768},         {-1, 0, 768},
                        {0, 0, 768},  {100000, 127, 641}, {-100000, -153, 921}};
  Buffer buffer(768 * kBlock16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.correction);
    ULONGLONG position = 1000;
    ULONG frames = 0;
    LONG applied = 0, left = 0, right = 0;
    ASSERT_TRUE(TransferAudioBufferData(device_, &position, buffer.data(), 768 * kBlock16, 2, &frames, c.correction,
                                        &applied, &left, &right, 1, AudioDirection::kCapture));
    EXPECT_EQ(frames, 768u);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(position, 1000 + c.advance);
  }
  // Frames the ring does not hold yet: nothing moves.
  ULONGLONG ahead = 1000000;
  ULONG frames = 0;
  LONG applied = 0, left = 0, right = 0;
  EXPECT_FALSE(TransferAudioBufferData(device_, &ahead, buffer.data(), 768 * kBlock16, 2, &frames, 0, &applied, &left,
                                       &right, 1, AudioDirection::kCapture));
  EXPECT_EQ(ahead, 1000000u);

  // More than a ring later, position 0 is long given up: the pin gets its last sample, decaying.
  Clock::Get().SleepFor(Milliseconds(1200));
  ASSERT_GT(OldestCapturedSample(), 768u);
  ULONGLONG position = 0;
  left = 0x40000000;
  right = -0x40000000;
  ASSERT_TRUE(TransferAudioBufferData(device_, &position, buffer.data(), 768 * kBlock16, 2, &frames, 0, &applied, &left,
                                      &right, 2, AudioDirection::kCapture));
  EXPECT_EQ(frames, 768u);
  EXPECT_EQ(position, 768u);
  int previous = 0x4000;
  for (ULONG k = 0; k < 768; ++k) {
    const int l = Sample16(buffer.data() + k * kBlock16, 0);
    const int r = Sample16(buffer.data() + k * kBlock16, 1);
    ASSERT_LE(l, previous) << k;
    ASSERT_GT(l, 0x3800) << k;  // a decay with the blocker's time constant, not a drop to silence
    ASSERT_LE(std::abs(l + r), 1) << k;
    previous = l;
  }
  EXPECT_LT(previous, 0x3D00);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- playback

TEST_F(AudioTest, PlaybackReachesTheBoardsOutputSampleForSample) {
  const std::vector<int16_t> samples = Noise(24000, 7);
  const uint64_t pin = RunPlayback(1);
  // The playback delay of 18 ms: the data starts 864 frames after the playback clock's count.
  auto* playback = static_cast<CPlaybackPin*>(device_->audio_playback_pins[1]);
  ASSERT_NE(playback, nullptr);
  EXPECT_EQ(playback->ring_position, 864u);
  Play(pin, samples);
  Clock::Get().SleepFor(Milliseconds(300));
  const Match m = MatchPlayed(PlayedPair(1), samples);
  EXPECT_TRUE(m.ok) << m.why;
  EXPECT_EQ(m.inserted, 0u);
  // The position: what the card has played of the stream, past the delay.
  std::vector<uint8_t> position(16), property(24);
  std::memcpy(property.data(), &KSPROPSETID_Audio, 16);
  StoreLe32(property, 16, KSPROPERTY_AUDIO_POSITION);
  StoreLe32(property, 20, KSPROPERTY_TYPE_GET);
  uint64_t info = 0;
  ASSERT_EQ(kernel::DeviceControl(*process_, pin, IOCTL_KS_PROPERTY, property, &position, &info), STATUS_SUCCESS);
  EXPECT_NEAR(static_cast<double>(LoadLe64(position, 0)) / kBlock16,
              static_cast<double>(GetPlaybackSampleCount(device_)) - 864, 2.0);
  // The other systems' channels stayed silent.
  for (ULONG system : {0u, 2u}) {
    for (int32_t s : PlayedPair(system)) ASSERT_EQ(s, 0) << system;
  }
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ExpectNothingKept();
  // The output is held again, and the engine's interrupt is off.
  EXPECT_EQ(board().Read(RegAudControl) & 0x200, 0x200u);
  EXPECT_EQ(board().Read(RegVidIntControl) & 0x8, 0u);
}

TEST_F(AudioTest, AStoppedPlaybackPinLeavesADecayingTailNotAClick) {
  const uint64_t keep = RunPlayback(0);
  const uint64_t stopping = RunPlayback(2);
  Play(keep, std::vector<int16_t>(2 * 24000, 0), kPlaybackFrames, false);
  Play(stopping, std::vector<int16_t>(2 * 4800, 0x2000));
  // Stopping waits until the card has played the pin's last frame; the other pin keeps the card going.
  ASSERT_EQ(SetState(stopping, KSSTATE_STOP), STATUS_SUCCESS);
  Clock::Get().SleepFor(Milliseconds(350));
  // The constant decays through the blocker, and on after the last frame with the same time constant.
  const std::vector<int32_t> out = PlayedPair(2);
  size_t start = 0;
  while (start < out.size() && out[start] == 0) start += 2;
  ASSERT_LT(start + 2 * 7000, out.size());
  EXPECT_EQ(out[start] >> 16, 0x1FFF);
  for (size_t i = start + 2; i < start + 2 * 7000; i += 2) {
    ASSERT_LE(out[i], out[i - 2]) << (i - start) / 2;
    ASSERT_GT(out[i], 0x08000000) << "a click to silence at frame " << (i - start) / 2;
  }
  EXPECT_EQ(SetState(keep, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(AudioTest, ALongerPlaybackDelayIsTakenIntoTheCorrectionTwoHundredFramesAtATime) {
  // Engine 2 never finishes: the ring's room stays what the start prepared.
  sim::Faults faults;
  faults.stalled_dma_engines = 0x2;
  board().SetFaults(faults);
  const uint64_t pin = RunPlayback(0);
  auto* playback = static_cast<CPlaybackPin*>(device_->audio_playback_pins[0]);
  ASSERT_NE(playback, nullptr);
  Play(pin, std::vector<int16_t>(2 * 9 * kPlaybackFrames, 100), kPlaybackFrames);
  Play(pin, std::vector<int16_t>(2 * kPlaybackFrames, 100), kPlaybackFrames, false);  // finds no room
  EXPECT_EQ(playback->correction, 0);
  // 10 ms more delay: 200 of its 480 frames go into the correction, (480 - 200) / 48 ms come back.
  AudioPlaybackPinAddDelay(playback, 10);
  Play(pin, std::vector<int16_t>(2 * kPlaybackFrames, 100), kPlaybackFrames, false);
  EXPECT_EQ(playback->correction, -200);
  EXPECT_EQ(playback->pending_delay_ms, 5);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  board().SetFaults(sim::Faults{});
}

// ---- drift

class DriftTest : public AudioTest {
 protected:
  std::vector<BoardSpec> Boards() override {
    BoardSpec b = Board(kAudioBoard);
    b.audio_drift_ppm = 5000;  // the card's clock runs 240 samples a second fast
    return {b};
  }
};

TEST_F(DriftTest, PlaybackInsertsFramesForAFastCardAndOtherwisePlaysSampleForSample) {
  const std::vector<int16_t> samples = Noise(40000, 11);
  const uint64_t clock = RunningClock();
  const uint64_t pin = RunPlayback(0, clock);
  auto* playback = static_cast<CPlaybackPin*>(device_->audio_playback_pins[0]);
  ASSERT_NE(playback, nullptr);
  Play(pin, samples);
  Clock::Get().SleepFor(Milliseconds(300));
  const Match m = MatchPlayed(PlayedPair(0), samples);
  EXPECT_TRUE(m.ok) << m.why;
  EXPECT_GT(m.inserted, 50u);
  EXPECT_EQ(static_cast<LONG>(m.inserted), playback->frames_inserted);
  EXPECT_EQ(playback->frames_dropped, 0);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(DriftTest, CaptureDropsFramesForAFastCardToKeepToTheStreamClock) {
  const uint64_t clock = RunningClock();
  const uint64_t pin = RunCapture(0, clock);
  auto* record = static_cast<CRecordPin*>(device_->audio_capture_pins[0]);
  ASSERT_NE(record, nullptr);
  Completions& done = NewCompletions();
  QueueCapture(pin, done, 120);
  std::vector<int16_t> samples;
  ASSERT_TRUE(TakeCapture(done, 120, &samples));
  // 1.92 s of stream time at 48 kHz: the card recorded about 460 frames more, and they were dropped. (A
  // spread may drop a few more than asked; the next transfer inserts them back.)
  EXPECT_NEAR(record->frames_dropped - record->frames_inserted, 400, 100);
  EXPECT_LT(record->frames_inserted, record->frames_dropped / 4);
  EXPECT_EQ(record->ring_position - record->capture_count_at_run,
            record->frames_transferred + record->frames_dropped - record->frames_inserted);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- bad inputs

TEST_F(AudioTest, ASecondStreamOfASystemWaitsForTheFirstWhichGivesEverythingBackWhenClosedInRun) {
  const uint64_t first = RunCapture(1);
  EXPECT_NE(device_->audio_capture_pins[1], nullptr);
  EXPECT_EQ(device_->claims.audio_capture_running, 1);
  const uint64_t other_filter = OpenAudioFilter(1);
  uint64_t second = 0;
  ASSERT_EQ(CreatePin(other_filter, kAudioCapturePinId, AudioFormat(16), &second), STATUS_SUCCESS);
  EXPECT_EQ(SetState(second, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  uint32_t state = 9;
  ASSERT_EQ(kernel::GetPinState(*process_, second, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // One pin per direction and filter.
  const uint64_t filter = OpenAudioFilter(0);
  uint64_t pin = 0, twin = 0;
  ASSERT_EQ(CreatePin(filter, kAudioPlaybackPinId, AudioFormat(16), &pin), STATUS_SUCCESS);
  EXPECT_EQ(CreatePin(filter, kAudioPlaybackPinId, AudioFormat(16), &twin), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(kernel::CloseFile(*process_, pin), STATUS_SUCCESS);

  Clock::Get().SleepFor(Milliseconds(40));
  ASSERT_EQ(kernel::CloseFile(*process_, first), STATUS_SUCCESS);
  ExpectNothingKept();
  ASSERT_EQ(SetState(second, KSSTATE_RUN), STATUS_SUCCESS);
  Completions& done = NewCompletions();
  QueueCapture(second, done, 2);
  std::vector<int16_t> samples;
  EXPECT_TRUE(TakeCapture(done, 2, &samples));
}

TEST_F(AudioTest, AClientThatDiesWhileItsPinsRunLeavesNothingBehind) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(std::make_unique<Buffer>(kPlaybackFrames * kBlock16));
  DyingClient child;  // made after the buffers, so it has them at the same addresses
  ASSERT_GT(child.pid(), 0);
  Completions& done = NewCompletions();
  {
    auto dying = std::make_shared<ClientProcess>(child.pid(), 64);
    kernel::RequestContext context;
    context.process = dying;
    kernel::ScopedRequest as_child(&context);
    uint64_t capture = 0, playback = 0;
    const uint64_t filter = OpenAudioFilter(0, dying.get());
    ASSERT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &capture, dying.get()), STATUS_SUCCESS);
    ASSERT_EQ(CreatePin(filter, kAudioPlaybackPinId, AudioFormat(16), &playback, dying.get()), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SetPinState(*dying, capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SetPinState(*dying, playback, KSSTATE_RUN), STATUS_SUCCESS);
    for (auto& b : buffers) {
      const ULONG bytes = kPlaybackFrames * kBlock16;
      ASSERT_EQ(kernel::SubmitStream(*dying, playback, false, Header(b->data(), bytes, bytes), done.Callback()),
                STATUS_PENDING);
    }
    Clock::Get().SleepFor(Milliseconds(30));
    child.Kill();
    Clock::Get().SleepFor(Milliseconds(100));
    kernel::CloseProcessFiles(*dying);
  }
  Frame f;
  size_t back = 0;
  while (done.Next(&f, Milliseconds(100))) ++back;
  EXPECT_EQ(back, 4u);
  ExpectNothingKept();
  // The next client plays as if nothing happened.
  ExpectANewClientPlays(3);
}

// An audio interrupt that comes as the last stop begins queues a DPC that runs while the stop ends: it must
// not start the playback clock again, or the next client's pin takes its start from a clock that has run
// on since, and plays that much late.
TEST_F(AudioTest, APlaybackDpcThatRunsIntoTheLastStopLeavesTheNextClientOnTime) {
  const uint64_t first = RunPlayback(0);
  Play(first, std::vector<int16_t>(2 * 4800, 0));
  Clock::Get().SleepFor(Milliseconds(200));
  ASSERT_GT(GetPlaybackSampleCount(device_), 0u);
  ASSERT_EQ(SetState(first, KSSTATE_STOP), STATUS_SUCCESS);
  {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AudioPlaybackDpc(nullptr, device_, nullptr, nullptr);
    KeLowerIrql(old);
  }
  Clock::Get().SleepFor(Milliseconds(100));
  EXPECT_EQ(GetPlaybackSampleCount(device_), 0u) << "the playback clock runs with no pin playing";

  ExpectANewClientPlays(9);
}

TEST_F(AudioTest, AStalledSampleCounterDoesNotHangTheStopAndAStoppedDeviceRefusesTheStreams) {
  const uint64_t pin = RunPlayback(0);
  Play(pin, Noise(4800, 5));
  sim::Faults faults;
  faults.stalled_audio_counter = true;
  board().SetFaults(faults);
  const Time before = Now();
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_LT(Now() - before, Milliseconds(1000));
  board().SetFaults(sim::Faults{});
  ExpectNothingKept();

  // A device stop closes running pins; stopped, no pin reaches ACQUIRE.
  const uint64_t capture = RunCapture(2);
  const uint64_t filter = OpenAudioFilter(1);
  ASSERT_EQ(test_host_->host().StopDevice(0), STATUS_SUCCESS);
  ExpectNothingKept();
  uint32_t state = 0;
  EXPECT_EQ(kernel::GetPinState(*process_, capture, &state), STATUS_INVALID_HANDLE);
  uint64_t late = 0;
  ASSERT_EQ(CreatePin(filter, kAudioCapturePinId, AudioFormat(16), &late), STATUS_SUCCESS);
  EXPECT_EQ(SetState(late, KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(test_host_->host().StartDevice(0), STATUS_SUCCESS);
  EXPECT_EQ(SetState(late, KSSTATE_RUN), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ryx::boardhost
