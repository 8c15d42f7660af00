// The board's time-driven behaviour: vertical interrupts, input pictures and DMA engine progress.
#include "ryx/sim/board_runner.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "ryx/byteorder.h"
#include "ryx/sim/audio.h"
#include "ryx/sim/picture.h"
#include "ryx/sim/video_timing.h"
#include "shared_state.h"

namespace ryx::sim {

using namespace detail;

namespace {

constexpr size_t kMaxDescriptors = 1 << 16;  // a longer chain is taken for a loop
constexpr Time kDmaSetupTime = Microseconds(5);
constexpr uint64_t kBytesPerTick = 100;  // 1 GB/s
constexpr uint32_t kAudioEnable = 1u << 3;  // register 20
constexpr uint32_t kCh1KeyCapture = 1u << 5;  // register 1: inputs 1 and 2 into channel 1's 32-bit pixels

// Timing skips whole frames when it falls this many frames behind (a stalled real-time host), instead of
// firing a burst of verticals.
constexpr int kMaxLagFrames = 8;

Time NextVertical(const Timing& t) {
  return t.frame_duration ? t.origin + static_cast<Time>((t.verticals + 1) * t.frame_duration / t.fields)
                          : kForever;
}

// Restarts t for a new signal; the first vertical comes one field (or frame) from now.
void Restart(Timing& t, uint32_t key, Time frame_duration, uint32_t fields, Time now) {
  t.key = key;
  t.frame_duration = frame_duration;
  t.fields = fields;
  t.origin = now;
  t.verticals = 0;
  t.frames = 0;
}

// When the vertical t last stepped past fell.
Time LastVertical(const Timing& t) {
  return t.origin + static_cast<Time>(t.verticals * t.frame_duration / t.fields);
}

// Past this the driver is taken not to answer: its verticals go on without it.
Time LagLimit(const Timing& t) { return kMaxLagFrames * t.frame_duration; }

// Advances t past one due vertical; returns its phase (0 = a frame starts).
uint32_t Step(Timing& t, Time now) {
  if (now - NextVertical(t) > LagLimit(t)) {
    // Nobody ran the board for that long: the frames of that time went by unseen. The timing keeps its
    // grid and counts them, so the time stamps and the burnt-in counters both show the gap.
    const uint64_t skipped = static_cast<uint64_t>((now - NextVertical(t)) / t.frame_duration);
    t.verticals += skipped * t.fields;
    t.frames += skipped;
  }
  const uint32_t phase = static_cast<uint32_t>(t.verticals % t.fields);
  ++t.verticals;
  if (phase == 0) ++t.frames;
  return phase;
}

}  // namespace

Time DmaBusTime(uint64_t bytes) { return kDmaSetupTime + static_cast<Time>(bytes / kBytesPerTick); }

// Warms frame-store ranges in the background, one after the other: first for the kernel, which the first
// transfer out of a store needs, and once no range waits for that, for this process, which lets the model
// copy its pictures in. Its work takes no modelled time and it waits for nothing on the clock: a range used
// before it is warm is only slower.
class BoardRunner::Warmer {
 public:
  explicit Warmer(Board& board)
      : board_(board), scratch_(memfd_create("ryx-warm", MFD_CLOEXEC)), thread_([this] { Loop(); }) {}
  ~Warmer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (scratch_ >= 0) close(scratch_);
  }

  void Ask(uint64_t card, size_t size) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for_kernel_.push_back({card, size});
    }
    changed_.notify_all();
  }

  // Returns once every range asked for is warm for both.
  void Finish() {
    std::unique_lock<std::mutex> lk(mu_);
    changed_.wait(lk, [&] { return for_kernel_.empty() && for_process_.empty() && !busy_; });
  }

  // Whether [card, card + size) is warm for this process.
  bool Warm(uint64_t card, size_t size) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = warm_.find(card);
    return it != warm_.end() && it->second >= size;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      changed_.wait(lk, [&] { return stop_ || !for_kernel_.empty() || !for_process_.empty(); });
      if (stop_) return;
      const bool kernel = !for_kernel_.empty();
      auto& queue = kernel ? for_kernel_ : for_process_;
      const auto [card, size] = queue.front();
      queue.pop_front();
      busy_ = true;
      lk.unlock();
      if (kernel) {
        board_.WarmFrameMemoryForKernel(card, size, scratch_);
      } else {
        board_.WarmFrameMemoryForProcess(card, size);
      }
      lk.lock();
      if (kernel) {
        for_process_.push_back({card, size});
      } else {
        warm_[card] = std::max(warm_[card], size);
      }
      busy_ = false;
      changed_.notify_all();
    }
  }

  Board& board_;
  const int scratch_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, size_t>> for_kernel_;
  std::deque<std::pair<uint64_t, size_t>> for_process_;
  std::map<uint64_t, size_t> warm_;  // ranges warm for both, by start
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

BoardRunner::BoardRunner(Board& board, BusMaster* bus)
    : board_(board), bus_(bus), pictures_(std::make_unique<PictureCache>()) {}

BoardRunner::~BoardRunner() {
  Stop();
  warmer_.reset();
}

void BoardRunner::FinishWarming() {
  if (warmer_) warmer_->Finish();
}

void BoardRunner::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = StartThread([this] { Loop(); });
}

void BoardRunner::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  board_.state_->doorbell.fetch_add(1);
  Clock::Get().Wake(board_.DoorbellId());
  thread_.join();
}

void BoardRunner::Loop() {
  while (!stop_.load()) {
    const uint64_t seen = board_.DoorbellCount();
    const Time next = Service();
    Clock::Get().Wait({board_.DoorbellId()}, next, [&] {
      // Clients ring the doorbell after a post only while told the board thread waits; told again before
      // every look, since a ring lowers it and a reader's drain may have taken what the ring was for.
      board_.PortsIdle();
      return stop_.load() || board_.DoorbellCount() != seen || board_.PortsPending();
    });
  }
}

Time BoardRunner::Service() {
  board_.ReapPorts();
  // What clients stored happened before the time that follows.
  const bool more_posted = board_.ServicePorts();
  const Time now = Clock::Get().Now();
  {
    Guard g(board_);
    ServiceTiming(now);
    board_.ServiceAudio(now);
    board_.UpdateLine(g);
  }
  ServiceEngines(now);

  Guard g(board_);
  SharedState& s = *board_.state_;
  Time next = std::min({VerticalDue(0, s.output, now), VerticalDue(1, s.input[0], now), VerticalDue(2, s.input[1], now)});
  // Nobody waits for an audio interrupt that is not enabled; it is caught up at the next service.
  if (s.config.has_audio && (board_.regs_[kRegVidIntControl] & kAudioEnable)) {
    next = std::min(next, board_.TimeOfSample(s.audio.next_interrupt));
  }
  const uint32_t stalled = s.faults.stalled_dma_engines.load();
  for (int e = 0; e < 4; ++e) {
    const EngineState& es = s.engines[e];
    if (!es.busy || (stalled & (1u << e))) continue;
    next = std::min(next, es.planned ? es.complete_at : now);
  }
  return more_posted ? now : next;
}

// Lock held.
void BoardRunner::ServiceTiming(Time now) {
  SharedState& s = *board_.state_;
  volatile uint32_t* regs = board_.regs_;

  WarmInputStores();

  // Output timing follows register 0: standard in bits 7-9, rate code in bits 0-2 with bit 22 as bit 3.
  const uint32_t gc = regs[kRegGlobalControl];
  const uint32_t standard = (gc >> 7) & 7;
  const uint32_t rate = (gc & 7) | (((gc >> 22) & 1) << 3);
  const uint32_t out_key = 0x10000 | (standard << 8) | rate;
  if (s.output.key != out_key) {
    Restart(s.output, out_key, standard <= 5 ? FrameDuration(rate) : 0, VerticalsPerFrame(standard), now);
    s.status_fields &= ~kStatusOutputField2;
  }
  while (NextVertical(s.output) <= now && !HoldVertical(0, s.output, now)) {
    const uint32_t phase = Step(s.output, now);
    s.status_fields = (s.status_fields & ~kStatusOutputField2) | (phase == 1 ? kStatusOutputField2 : 0);
    board_.RaiseStatus(kStatusOutputVertical, LastVertical(s.output));
    if (s.output_log_enabled) LogOutput(now, phase == 0);
  }

  for (int i = 0; i < 2; ++i) {
    Timing& t = s.input[i];
    const uint32_t format = s.config.input_format[i];
    const SignalFormat* f = FindSignalFormat(format);
    const uint32_t key = f ? 0x10000 | format : 0;
    if (t.key != key) {
      Restart(t, key, f ? FrameDuration(f->rate) : 0, f ? VerticalsPerFrame(f->standard) : 1, now);
      s.status_fields &= ~kStatusInputField2[i];
    }
    while (NextVertical(t) <= now && !HoldVertical(1 + i, t, now)) {
      const uint32_t phase = Step(t, now);
      if (phase == 0) {
        WriteInputPicture(i);
        WriteInputTimeCode(i, *f);
      }
      s.status_fields = (s.status_fields & ~kStatusInputField2[i]) | (phase == 1 ? kStatusInputField2[i] : 0);
      board_.RaiseStatus(kStatusInputVertical[i], LastVertical(t));
    }
  }
  // The audio interrupt paces playback: one every 1152 samples of the sample clock.
  if (s.config.has_audio) {
    const uint64_t sample = board_.SampleAt(now);
    if (sample > s.audio.next_interrupt + kMaxLagFrames * kAudioInterruptFrames) s.audio.next_interrupt = sample;
    while (s.audio.next_interrupt <= sample) {
      board_.RaiseStatus(kStatusAudio, std::min(now, board_.TimeOfSample(s.audio.next_interrupt)));
      s.audio.next_interrupt += kAudioInterruptFrames;
    }
  }
  board_.ComposeStatus();
}

// Lock held. Whether timing k's next vertical waits for the driver's service routine to see through the
// one before; a routine that does not answer within the lag limit is left behind.
bool BoardRunner::HoldVertical(int k, const Timing& t, Time now) {
  SharedState& s = *board_.state_;
  uint32_t& wait = s.vertical_wait[k];
  if (wait == 0) return false;
  if (now - NextVertical(t) > LagLimit(t)) {
    wait = 0;
    return false;
  }
  return true;
}

// Lock held. When timing k's next vertical is to be looked at: its time, or while it is held, when the
// hold gives up (the routine's return rings the doorbell before that).
Time BoardRunner::VerticalDue(int k, const Timing& t, Time now) const {
  const Time next = NextVertical(t);
  if (next > now || next == kForever || board_.state_->vertical_wait[k] == 0) return next;
  return next + LagLimit(t) + 1;
}

// A store's first access through this process's mapping costs its pages (tens of milliseconds for a
// 1080-line picture on a virtualised host), and the board thread, which also runs the DMA engines, would pay
// it in the picture written there and in the first transfer out of it. So for each capturing channel whose
// input has a signal the warmer gets the store its input frame register names as soon as it names it: the
// picture goes there at the next frame start and a transfer reads it a frame or more later. Only the stores
// the model writes, only the bytes of their pictures: a board whose inputs write nothing stays sparse.
// Lock held.
void BoardRunner::WarmInputStores() {
  SharedState& s = *board_.state_;
  if (board_.layout_.separate_windows) return;  // a selected frame is written in the window, not in place
  const size_t frame_size = board_.CurrentFrameSize();
  if (frame_size != warm_frame_size_) {
    warm_.assign(static_cast<size_t>(s.frame_store_size / frame_size), 0);
    warm_frame_size_ = frame_size;
  }
  volatile uint32_t* regs = board_.regs_;
  for (int i = 0; i < 2; ++i) {
    const uint32_t control = regs[i == 0 ? kRegCh1Control : kRegCh2Control];
    const SignalFormat* f = FindSignalFormat(s.config.input_format[i]);
    if (!(control & 1) || !f) continue;
    const size_t size = std::min(PictureSize(f->standard, (control >> 1) & 0xF), frame_size);
    const uint64_t store = regs[i == 0 ? kRegCh1InputFrame : kRegCh2InputFrame];
    if (!size || store >= warm_.size() || warm_[store]) continue;
    warm_[store] = 1;
    if (!warmer_) warmer_ = std::make_unique<Warmer>(board_);
    warmer_->Ask(store * frame_size, size);
  }
}

// Writes input i's picture for the frame just started into its channel's input frame, while that
// channel captures. Lock held.
void BoardRunner::WriteInputPicture(int i) {
  SharedState& s = *board_.state_;
  volatile uint32_t* regs = board_.regs_;
  const uint32_t control = regs[i == 0 ? kRegCh1Control : kRegCh2Control];
  if (!(control & 1)) return;
  const SignalFormat* f = FindSignalFormat(s.config.input_format[i]);
  if (!f) return;
  const uint32_t fb_format = (control >> 1) & 0xF;
  const uint64_t frame = regs[i == 0 ? kRegCh1InputFrame : kRegCh2InputFrame];
  const size_t frame_size = board_.CurrentFrameSize();
  const size_t size = std::min(PictureSize(f->standard, fb_format), frame_size);
  if (size == 0) return;
  uint8_t* dst = board_.FrameBytes(frame * frame_size, size);
  if (!dst) {
    board_.GuestError("channel %d input frame %llu beyond the frame store", i + 1,
                      static_cast<unsigned long long>(frame));
    return;
  }
  const BurnIn burn{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(s.input[i].frames - 1)};
  // Key capture: input 2's picture, of input 1's raster, goes into channel 1's 32-bit pixels as their key.
  KeyFill key;
  if (i == 0 && (control & kCh1KeyCapture) && (fb_format == 2 || fb_format == 3 || fb_format == 6)) {
    key.capture = true;
    const SignalFormat* f2 = FindSignalFormat(s.config.input_format[1]);
    if (f2 && f2->geometry == f->geometry) {
      key.input2 = BurnIn{2, static_cast<uint32_t>(s.input[1].frames > 0 ? s.input[1].frames - 1 : 0)};
    }
  }
  // A frame store in place that the warmer has not yet warmed is written by the kernel through the memory
  // file, which touches no page of this process's mapping: its first touches would cost tens of milliseconds
  // for a 1080-line picture on a virtualised host, the kernel's writes a few. A warm store, or one held in a
  // separate window, is copied into, the cheapest then.
  const uint64_t card = frame * frame_size;
  if (dst == board_.frames_ + card && !(warmer_ && warmer_->Warm(card, size)) &&
      pictures_->Render(f->standard, fb_format, burn, board_.fds_.frames, card, size, key) == size) {
    return;
  }
  pictures_->Render(f->standard, fb_format, burn, dst, size, key);
}

// The input's time code in the channel's RP188 registers while they are not the output's. A frame's code
// arrives while the frame comes in, so at a frame start (and its vertical interrupt) the registers hold
// the code of the frame just completed, the one the store the input left now holds. Lock held.
void BoardRunner::WriteInputTimeCode(int i, const SignalFormat& f) {
  SharedState& s = *board_.state_;
  volatile uint32_t* regs = board_.regs_;
  if (regs[kRegGlobalControl] & kRP188OutputSelect[i]) return;
  if (s.input[i].frames < 2) return;  // no frame has completed yet
  const Time duration = FrameDuration(f.rate);
  const uint32_t fps = duration ? static_cast<uint32_t>((kTicksPerSecond + duration / 2) / duration) : 30;
  uint32_t low, high;
  Rp188TimeCode(s.input[i].frames - 2, fps, &low, &high);
  Rp188UserBits(s.config.input_user_bits[i], &low, &high);
  const uint32_t base = i == 0 ? kRegRP188In1Dbb : kRegRP188In2Dbb;
  regs[base] = kRP188InputValid;
  regs[base + 1] = low;
  regs[base + 2] = high;
}

// One output vertical in the output log: per channel the store on air and its picture's hash. Lock held.
void BoardRunner::LogOutput(Time now, bool frame_start) {
  SharedState& s = *board_.state_;
  volatile uint32_t* regs = board_.regs_;
  const uint32_t standard = (regs[kRegGlobalControl] >> 7) & 7;
  const size_t frame_size = board_.CurrentFrameSize();
  for (int c = 0; c < 2; ++c) {
    detail::OutputLogEntry& e = s.output_log[s.output_log_next++ % kOutputLogSize];
    e.time = now;
    e.vertical = s.output.verticals;
    e.channel = static_cast<uint32_t>(c + 1);
    e.store = regs[c == 0 ? kRegCh1OutputFrame : kRegCh2OutputFrame];
    e.frame_start = frame_start;
    e.control = regs[c == 0 ? kRegCh1Control : kRegCh2Control];
    const uint32_t fb_format = (e.control >> 1) & 0xF;
    const size_t size = std::min(PictureSize(standard, fb_format), frame_size);
    const uint8_t* picture = size ? board_.FrameBytes(uint64_t{e.store} * frame_size, size) : nullptr;
    e.hash = picture ? PictureHash(picture, size) : 0;
    const uint32_t base = c == 0 ? kRegRP188In1Dbb : kRegRP188In2Dbb;
    for (int w = 0; w < 3; ++w) e.rp188[w] = regs[base + w];
  }
}

// A chain's data moves in one go when its engine starts: the host's copy, one vectored call per client and
// direction, then lies inside the modelled bus time, and the completion at the bus time's end waits for
// nothing. A capture chain paced by the sample clock reads what the card records meanwhile: its data moves
// at its completion. A stalled engine moves nothing until it is released.
void BoardRunner::ServiceEngines(Time now) {
  for (int e = 0; e < 4; ++e) {
    uint32_t first[4];
    uint64_t serial;
    bool have_plan;
    Time start;
    const uint32_t stalled = board_.state_->faults.stalled_dma_engines.load() & (1u << e);
    {
      Guard g(board_);
      EngineState& es = board_.state_->engines[e];
      if (!es.busy) continue;
      serial = es.serial;
      start = es.complete_at;  // the go bit's time until planned
      memcpy(first, es.first, sizeof first);
      have_plan = es.planned && transfers_[e].serial == serial;
    }
    Time complete_at = 0;
    if (!have_plan) {
      // The chain is read when the engine starts.
      const uint64_t bytes = PlanTransfer(e, first, serial);
      Guard g(board_);
      EngineState& es = board_.state_->engines[e];
      if (!es.busy || es.serial != serial) continue;
      if (!es.planned) {
        es.planned = 1;
        es.complete_at = start + DmaBusTime(bytes);
        AudioState& a = board_.state_->audio;
        if (transfers_[e].paced && a.capturing) {
          // A capture chain with the interrupt request set waits for the card to record what it reads.
          a.capture_claimed += bytes;
          const uint64_t frame_bytes = board_.AudioFrameBytes();
          const uint64_t factor = board_.AudioRateFactor();
          const uint64_t frames = (a.capture_claimed + frame_bytes - 1) / frame_bytes;
          es.complete_at =
              std::max<Time>(es.complete_at, board_.TimeOfSample(a.capture_start + (frames + factor - 1) / factor));
        }
      }
      complete_at = es.complete_at;
    } else {
      Guard g(board_);
      complete_at = board_.state_->engines[e].complete_at;
    }
    if (transfers_[e].serial != serial || stalled) continue;
    if (!transfers_[e].paced) RunTransfer(e);
    if (complete_at > now) continue;
    RunTransfer(e);
    Guard g(board_);
    EngineState& es = board_.state_->engines[e];
    if (es.busy && es.serial == serial) {
      es.busy = 0;
      es.planned = 0;
      board_.RaiseDmaDone(e, std::min(now, es.complete_at));
      board_.UpdateLine(g);
    }
  }
}

uint64_t BoardRunner::PlanTransfer(int e, const uint32_t first[4], uint64_t serial) {
  static std::atomic<uint64_t> runs{0};
  Transfer& t = transfers_[e];
  t.serial = serial;
  t.run = ++runs;
  t.segments.clear();
  t.moved = false;
  fetched_length_ = 0;
  uint32_t d[4] = {first[0], first[1], first[2], first[3]};
  uint64_t bytes = 0;
  bool request = false, to_host = true;
  for (size_t n = 0;; ++n) {
    if (n == kMaxDescriptors) {
      Fault(e, "DMA engine %d: descriptor chain does not end", e + 1);
      break;
    }
    const uint32_t words = d[2] & 0x3FFFFFFF;
    if (words) {
      t.segments.push_back({d[0], d[1], words * 4u, (d[2] & 0x80000000u) != 0});
      bytes += words * 4ull;
      request = request || (d[2] & 0x40000000u);
      to_host = to_host && (d[2] & 0x80000000u);
    }
    if (d[3] == 0) break;
    const uint8_t* raw = FetchDescriptor(d[3]);
    if (!raw) {
      Fault(e, "DMA engine %d: descriptor at bus address 0x%X does not resolve", e + 1, d[3]);
      break;
    }
    for (int i = 0; i < 4; ++i) d[i] = LoadLe32(raw + 4 * i);
  }
  t.paced = request && to_host && !t.segments.empty();
  return bytes;
}

// The 16 bytes of the descriptor at bus address `at`, or null when they do not resolve. The engine fetches
// the rest of the descriptor's page in one burst and walks it from there: a frame's chain is a thousand
// descriptors in a few pages, and a bus access apiece contends a thousand times with the kernel mapping
// the next frame's pages.
const uint8_t* BoardRunner::FetchDescriptor(uint32_t at) {
  if (fetched_length_ && at >= fetched_at_ && at - fetched_at_ + 16 <= fetched_length_) {
    return fetched_.data() + (at - fetched_at_);
  }
  fetched_length_ = 0;
  if (!bus_) return nullptr;
  const size_t rest = kDescriptorPage - (at % kDescriptorPage);
  if (rest >= 16 && bus_->Read(at, fetched_.data(), rest)) {
    fetched_at_ = at;
    fetched_length_ = rest;
    return fetched_.data();
  }
  // Part of the page does not resolve: the descriptor alone.
  if (!bus_->Read(at, fetched_.data(), 16)) return nullptr;
  fetched_at_ = at;
  fetched_length_ = 16;
  return fetched_.data();
}

// The chain's data, once: its pieces resolved under one hold of the board lock and moved by the bus in
// batches, straight between the frame store and the host's memory. A board with one window keeps its frame
// store where it is, so its bytes move after the lock is let go; a separate-window board's window is loaded
// and written back under the lock, which its bytes therefore keep.
void BoardRunner::RunTransfer(int e) {
  Transfer& t = transfers_[e];
  if (t.moved) return;
  t.moved = true;
  const std::vector<Segment>& part = t.segments;
  std::vector<BusIo>& ios = ios_;
  std::vector<size_t>& first_io = first_io_;   // per segment, and the end
  std::vector<uint8_t>& off_card = off_card_;  // the card side does not resolve
  ios.clear();
  first_io.clear();
  off_card.clear();
  std::vector<std::string> faults;
  auto move = [&] {
    size_t i = 0;
    while (i < part.size()) {
      // A run of segments of one direction moves in one call.
      const bool to_host = part[i].to_host;
      size_t end = i;
      bool any_off_card = false;
      while (end < part.size() && part[end].to_host == to_host) any_off_card = off_card[end++] || any_off_card;
      if (!bus_ || any_off_card || !bus_->Move(ios.data() + first_io[i], first_io[end] - first_io[i], to_host, t.run)) {
        // Find the segments that did not resolve; moving the others again changes nothing.
        for (size_t k = i; k < end; ++k) {
          const size_t a = first_io[k], b = first_io[k + 1];
          if (bus_ && !off_card[k] && (b == a || bus_->Move(ios.data() + a, b - a, to_host, t.run))) continue;
          char text[160];
          snprintf(text, sizeof text, "DMA engine %d: segment host 0x%X card 0x%X of %u bytes does not resolve",
                   e + 1, part[k].host, part[k].card, part[k].bytes);
          faults.emplace_back(text);
        }
      }
      i = end;
    }
  };
  const bool separate = board_.layout_.separate_windows;
  // The bytes move while the warmer touches no page of the store (a piece it warms is done before, or after),
  // and while the engine runs: its go bit cleared waits for them, and an engine stopped since the chain
  // was planned moves nothing.
  std::unique_lock<std::mutex> alone(board_.dma_moves_, std::defer_lock);
  {
    Guard g(board_);
    const EngineState& es = board_.state_->engines[e];
    if (!es.busy || es.serial != t.serial) {
      t.segments.clear();
      return;
    }
    for (const Segment& seg : part) {
      first_io.push_back(ios.size());
      off_card.push_back(!board_.FramePieces(seg.card, seg.bytes, seg.host, ios));
    }
    first_io.push_back(ios.size());
    alone.lock();
    if (separate) move();
  }
  if (!separate) move();
  alone.unlock();
  for (const std::string& f : faults) Fault(e, "%s", f.c_str());
  t.segments.clear();
}

void BoardRunner::Fault(int, const char* fmt, ...) {
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  board_.state_->dma_faults.fetch_add(1);
  Guard g(board_);
  board_.GuestError("%s", text);
}

}  // namespace ryx::sim
