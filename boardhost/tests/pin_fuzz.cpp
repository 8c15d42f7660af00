/*
 * Drives the board host's streaming interface as a careless random client for a set time, seeded
 * for repeatable runs. Client::Run repeats Step, which picks one random action (open or close
 * filters, create or close pins, change states, flush, attach clocks, set properties, submit good
 * and bad stream requests), then polls for completions. It keeps its own lists of filters, pins
 * and page-aligned buffers, and a map from request tag to the buffers a pending request holds, so
 * that a buffer is never reused or freed while the host may still write it. Unexpected status
 * codes and protocol breaks become faults in the returned Report, with counters of what happened.
 */
#include "pin_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "ryx/byteorder.h"
#include "ryx/ksrecords.h"
#include "ryx/media/framework.h"
#include "ryx/streaming_client.h"
#include "ryx/win32.h"

namespace ryx::boardhost::pin_fuzz {
namespace {

// The driver's video-control and render-control property sets.
constexpr GUID kVideoControlSet = {0x6A2E0670, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kRenderControlSet = {0xC830ACBD, 0xAB07, 0x492F, {0x88, 0x52, 0x45, 0xB6, 0x98, 0x7C, 0x29, 0x79}};
constexpr uint32_t kVideoControlMode = 3;

constexpr size_t kBaseHeader = sizeof(KSSTREAM_HEADER);
constexpr size_t kVideoHeader = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
constexpr size_t kMaxFilters = 4;
constexpr size_t kMemoryCap = size_t{160} << 20;  // buffers this client keeps at most
constexpr size_t kPage = 4096;

// ranges holds the first pin's data ranges, always 21 of them because OpenFilter keeps no other
// filter.
struct FilterSlot {
  std::unique_ptr<media::Filter> filter;
  bool capture = false;
  std::vector<std::vector<uint8_t>> ranges;
};

// image and frame_time come from the unspoilt format; frame_time keeps its default when the format
// gives none.
struct PinSlot {
  HANDLE handle = nullptr;
  size_t filter = 0;  // index into the filters, for closing them together
  bool capture = false;
  uint32_t image = 0;
  int64_t frame_time = 333667;
  int64_t number = 0;  // the next render frame's number
  HANDLE clock = nullptr;
};

// A slot with null data is free to refill; busy is set while a request holding the buffer is out.
struct BufferSlot {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool busy = false;
};

class Client {
 public:
  explicit Client(const Options& o) : options_(o), random_(o.seed) {}

  // Steps stop at the deadline or once the host is gone; end_abruptly_at ends the process with
  // _exit at that step, so no destructor and no CloseEverything runs.
  Report Run() {
    const Time end = Now() + options_.duration;
    while (Now() < end && !gone_) {
      if (static_cast<int64_t>(report_.steps) == options_.end_abruptly_at) _exit(0);
      Step();
      ++report_.steps;
      Collect(0);
    }
    CloseEverything();
    return report_;
  }

 private:
  // Uniform over 0..n-1; every caller passes a nonzero n, checking the list it picks from for
  // emptiness first.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  bool OneIn(uint32_t n) { return Pick(n) == 0; }

  void Fault(const std::string& what) {
    // At most 20 faults are kept, so a host that fails every request cannot grow the report
    // without bound.
    if (report_.faults.size() < 20) report_.faults.push_back(what);
  }

  void Step() {
    // Streaming most of the time: pins to make, buffers to give, states to change (RUN more often).
    switch (Pick(24)) {
      case 0:
        OpenFilter();
        break;
      case 1:
        if (OneIn(4)) CloseFilter();
        break;
      case 2:
      case 3:
        CreatePin();
        break;
      case 4:
        if (OneIn(3)) ClosePin();
        break;
      case 5:
      case 6:
      case 7:
      case 8:
        ChangeState();
        break;
      case 9:
        Flush();
        break;
      case 10:
      case 11:
      case 12:
      case 13:
      case 14:
      case 15:
        Submit();
        break;
      case 16:
        SubmitBadly();
        break;
      case 17:
        Clock();
        break;
      case 18:
        FilterProperty();
        break;
      default:
        Clock::Get().SleepFor(static_cast<Time>(Pick(400000)));  // up to 40 ms
        break;
    }
  }

  // ---- filters and pins

  void OpenFilter() {
    if (filters_.size() >= kMaxFilters) return;
    FilterSlot f;
    f.capture = OneIn(2);
    auto entries = media::EnumerateFilters(f.capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
    if (entries.empty()) return Fault("no video filter to open");
    NTSTATUS s = STATUS_SUCCESS;
    f.filter = media::Filter::Open(entries[0].path, &s);
    if (!f.filter) return Note(s, "opening a filter");
    std::vector<media::PinInfo> pins;
    if (!NT_SUCCESS(f.filter->Pins(&pins)) || pins.empty() || pins[0].ranges.size() != 21)
      return Fault("a filter without its pin's 21 ranges");
    f.ranges = pins[0].ranges;
    filters_.push_back(std::move(f));
  }

  void CloseFilter() {
    if (filters_.empty()) return;
    const size_t i = Pick(static_cast<uint32_t>(filters_.size()));
    // Closing the filter closes its pins; sometimes their handles go first, sometimes after.
    const bool pins_first = OneIn(2);
    if (pins_first) ClosePinsOf(i);
    filters_[i].filter.reset();
    if (!pins_first) ClosePinsOf(i);
    // After the erase, pins of later filters shift their index down by one so it still names their
    // filter.
    filters_.erase(filters_.begin() + static_cast<long>(i));
    for (PinSlot& p : pins_) {
      if (p.filter > i) --p.filter;
    }
  }

  void ClosePinsOf(size_t filter) {
    // Walks backwards so erasing at k moves only entries already visited.
    for (size_t k = pins_.size(); k-- > 0;) {
      if (pins_[k].filter == filter) ClosePinAt(k);
    }
  }

  // A format for one of the filter's ranges: what the intersection grants, else the range as a format
  // (the render pin's own ranges carry no specifier); now and then spoilt.
  std::vector<uint8_t> FormatFor(FilterSlot& f, uint32_t range, uint32_t* image, int64_t* frame_time) {
    std::vector<uint8_t> format;
    // The fallback copies at most a KS_DATARANGE_VIDEO's worth of the range into a zeroed record,
    // so a short range leaves the rest zero.
    if (!NT_SUCCESS(f.filter->Intersect(0, f.ranges[range], &format)) || format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      KS_DATARANGE_VIDEO r{};
      std::memcpy(&r, f.ranges[range].data(), std::min(sizeof(r), f.ranges[range].size()));
      KS_DATAFORMAT_VIDEOINFOHEADER v{};
      v.DataFormat = r.DataRange;
      v.DataFormat.FormatSize = sizeof(v);
      v.VideoInfoHeader = r.VideoInfoHeader;
      format.assign(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + sizeof(v));
    }
    auto* v = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    *image = v->VideoInfoHeader.bmiHeader.biSizeImage;
    *frame_time = v->VideoInfoHeader.AvgTimePerFrame;
    // Five of twelve picks spoil the format after image and frame_time are read, so the pin keeps
    // the sizes of the unspoilt one.
    switch (Pick(12)) {
      case 0: v->VideoInfoHeader.bmiHeader.biSizeImage -= 4; break;
      case 1: v->VideoInfoHeader.bmiHeader.biWidth += 16; break;
      case 2: v->VideoInfoHeader.AvgTimePerFrame = 1; break;
      case 3: v->VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0; break;
      case 4: format.resize(100); break;
      default: break;
    }
    return format;
  }

  void CreatePin() {
    if (filters_.empty()) return;
    const size_t i = Pick(static_cast<uint32_t>(filters_.size()));
    FilterSlot& f = filters_[i];
    // The standard definition ranges most of the time: high definition frames are large.
    const uint32_t range = OneIn(4) ? Pick(21) : Pick(12);
    uint32_t image = 0;
    int64_t frame_time = 0;
    std::vector<uint8_t> format = FormatFor(f, range, &image, &frame_time);
    std::vector<uint8_t> create(72 + format.size());
    std::copy(format.begin(), format.end(), create.begin() + 72);
    StoreLe32(create, 48, 0);
    StoreLe32(create, 64, 1);
    HANDLE h = nullptr;
    const NTSTATUS s = user::KsCreatePin(f.filter->Handle(), create, &h);
    if (!NT_SUCCESS(s)) return Note(s, "creating a pin");
    PinSlot p;
    p.handle = h;
    p.filter = i;
    p.capture = f.capture;
    p.image = image;
    // Without this check, a format with no frame time would give a zero duration in every header.
    if (frame_time > 0) p.frame_time = frame_time;
    pins_.push_back(p);
    ++report_.pins;
  }

  void ClosePinAt(size_t k) {
    // The handle may already be gone with its filter.
    CloseHandle(pins_[k].handle);
    if (pins_[k].clock) CloseHandle(pins_[k].clock);
    pins_.erase(pins_.begin() + static_cast<long>(k));
  }

  void ClosePin() {
    if (pins_.empty()) return;
    const size_t k = Pick(static_cast<uint32_t>(pins_.size()));
    if (OneIn(3)) user::KsSetPinState(pins_[k].handle, KSSTATE_STOP);
    ClosePinAt(k);
  }

  PinSlot* AnyPin() { return pins_.empty() ? nullptr : &pins_[Pick(static_cast<uint32_t>(pins_.size()))]; }

  void ChangeState() {
    PinSlot* p = AnyPin();
    if (!p) return;
    // Half the changes ask for RUN, the rest any of the four state values; success is still passed
    // to Note, which accepts it.
    const NTSTATUS s = user::KsSetPinState(p->handle, OneIn(2) ? KSSTATE_RUN : Pick(4));
    if (NT_SUCCESS(s)) ++report_.state_changes;
    Note(s, "a state change");
  }

  void Flush() {
    PinSlot* p = AnyPin();
    if (!p) return;
    const uint32_t how = Pick(4);
    // how 0 and 1 send both halves, 2 only the start, 3 only the end, so unpaired flush calls are
    // tried as well.
    if (how != 3) Note(user::KsResetPin(p->handle, 0), "a flush");
    if (how != 2) Note(user::KsResetPin(p->handle, 1), "the end of a flush");
    ++report_.flushes;
  }

  void Clock() {
    PinSlot* p = AnyPin();
    if (!p) return;
    // A new clock is made when the pin has none or in one case of three; the old clock is closed
    // only after the new one is taken.
    if (!p->clock || OneIn(3)) {
      HANDLE c = nullptr;
      const int64_t rates[][2] = {{1, 1}, {11, 10}, {9, 10}, {3, 1}};
      const auto& r = rates[Pick(4)];
      if (!NT_SUCCESS(user::KsCreateClock(r[0], r[1], &c))) return Fault("no clock");
      // Taken only in STOP; refused otherwise.
      if (NT_SUCCESS(user::KsSetPinClock(p->handle, c))) {
        if (p->clock) CloseHandle(p->clock);
        p->clock = c;
      } else {
        CloseHandle(c);
      }
      return;
    }
    user::KsSetClockState(p->clock, Pick(4));
  }

  void FilterProperty() {
    if (filters_.empty()) return;
    FilterSlot& f = filters_[Pick(static_cast<uint32_t>(filters_.size()))];
    if (OneIn(2)) {
      // The video-control mode record: the property, the stream index, the mode (the vertical flip or none).
      std::vector<uint8_t> rest(8);
      // Mode 0 or 2 at offset 4, with stream index 0 before it.
      StoreLe32(rest, 4, Pick(2) * 2);
      std::vector<uint8_t> data(sizeof(KSPROPERTY) + rest.size());
      std::copy(rest.begin(), rest.end(), data.begin() + sizeof(KSPROPERTY));
      media::Property(f.filter->Handle(), kVideoControlSet, kVideoControlMode, KSPROPERTY_TYPE_SET, rest, &data);
    } else {
      std::vector<uint8_t> data(4);
      // Property 1 or 2 of the render set with four zero bytes.
      media::Property(f.filter->Handle(), kRenderControlSet, 1 + Pick(2), KSPROPERTY_TYPE_SET, {}, &data);
    }
  }

  // ---- stream requests

  // A free buffer of at least `size` bytes (its index); -1 when this client holds too much already.
  long Buffer(size_t size) {
    // Reuse needs a free buffer no more than twice the request, so small frames do not tie up
    // large buffers: a 5000-byte request takes one of 5000 to 10000 bytes.
    size = std::max<size_t>(size, 1);
    for (size_t i = 0; i < buffers_.size(); ++i) {
      const BufferSlot& b = buffers_[i];
      if (!b.busy && b.data && b.size >= size && b.size <= 2 * size) return static_cast<long>(i);
    }
    size_t held = 0;
    // The cap counts every buffer held, busy ones too; free ones are released in order until the
    // new one fits, and busy ones stay.
    for (const BufferSlot& b : buffers_) held += b.size;
    for (BufferSlot& b : buffers_) {
      if (held + size <= kMemoryCap) break;
      if (!b.busy && b.data) {
        free(b.data);
        held -= b.size;
        b = BufferSlot{};
      }
    }
    if (held + size > kMemoryCap) return -1;
    void* p = nullptr;
    // Sizes round up to whole pages: 5000 bytes become 8192, and the slot records the rounded
    // size.
    const size_t rounded = (size + kPage - 1) / kPage * kPage;
    if (posix_memalign(&p, kPage, rounded) != 0) return -1;
    std::memset(p, 0x5A, rounded);
    const BufferSlot made{static_cast<uint8_t*>(p), rounded, false};
    for (size_t i = 0; i < buffers_.size(); ++i) {
      if (!buffers_[i].data) {
        buffers_[i] = made;
        return static_cast<long>(i);
      }
    }
    buffers_.push_back(made);
    return static_cast<long>(buffers_.size() - 1);
  }

  // Appends one KSSTREAM_HEADER with a KS_FRAME_INFO after it: presentation time with a 1/1 ratio,
  // duration, frame extent, data used, data address, option flags, then the frame info's own size.
  static void Header(std::vector<uint8_t>& h, const PinSlot& p, const uint8_t* data, uint32_t extent, uint32_t used,
                     int64_t time, uint32_t options) {
    const size_t at = h.size();
    h.resize(at + kVideoHeader);
    const std::span<uint8_t> b(h.data() + at, kVideoHeader);
    StoreLe32(b, 0, kVideoHeader);
    StoreLe64(b, 8, static_cast<uint64_t>(time));
    StoreLe32(b, 16, 1);
    StoreLe32(b, 20, 1);
    StoreLe64(b, 24, static_cast<uint64_t>(p.frame_time));
    StoreLe32(b, 32, extent);
    // A capture pin gets zero data used since the host fills it.
    StoreLe32(b, 36, p.capture ? 0 : used);
    StoreLe64(b, 40, reinterpret_cast<uint64_t>(data));
    StoreLe32(b, 48, options);
    StoreLe32(b, kBaseHeader, sizeof(KS_FRAME_INFO));
  }

  void Queue(PinSlot& p, const std::vector<uint8_t>& headers, const std::vector<size_t>& held) {
    const uint64_t tag = ++tags_;
    const NTSTATUS s = user::KsSubmitStream(p.handle, p.capture, headers, tag);
    // Only STATUS_PENDING means the host took the request; only then are its buffers marked busy
    // and remembered under the tag until the completion comes.
    if (s != STATUS_PENDING) {
      ++report_.refused;
      return Note(s, "a stream request");
    }
    ++report_.queued;
    for (size_t b : held) buffers_[b].busy = true;
    out_[tag] = held;
  }

  void Submit() {
    PinSlot* p = AnyPin();
    // Pins with no image size, or one over 64 MiB, get no requests.
    if (!p || p->image == 0 || p->image > (64u << 20)) return;
    std::vector<uint8_t> headers;
    std::vector<size_t> held;
    const uint32_t frames = OneIn(5) ? 2 : 1;
    for (uint32_t i = 0; i < frames; ++i) {
      // Mostly the picture's size; sometimes a byte short, or pages more.
      uint32_t extent = p->image;
      switch (Pick(10)) {
        // With a 614400-byte image, case 0 asks 614399 bytes and case 1 asks 614400 + 12288.
        case 0: extent = p->image - 1; break;
        case 1: extent = p->image + 3 * kPage; break;
        default: break;
      }
      const long b = Buffer(extent);
      // When no buffer fits under the cap, the request goes with the frames made so far, or not at
      // all.
      if (b < 0) break;
      // Marked busy so a second frame in the same request gets a different buffer; cleared again
      // below so Queue marks them only when the request is taken.
      buffers_[b].busy = true;  // not twice in one request
      held.push_back(static_cast<size_t>(b));
      uint32_t options = 0;
      int64_t time = 0;
      if (!p->capture && OneIn(2)) {
        options |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
        // Render times step by frame; Pick(3) adds 0, a half or a whole frame: frame_time 333667
        // at number 3 with pick 1 gives 1001001 + 166833 = 1167834.
        time = p->number * p->frame_time + static_cast<int64_t>(Pick(3)) * p->frame_time / 2;
      }
      if (!p->capture && OneIn(40)) options |= KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;
      ++p->number;
      Header(headers, *p, buffers_[b].data, extent, extent, time, options);
    }
    for (size_t b : held) buffers_[b].busy = false;
    if (!held.empty()) Queue(*p, headers, held);
  }

  // Requests the host must refuse whole, and one it must take though it holds no buffer.
  void SubmitBadly() {
    PinSlot* p = AnyPin();
    if (!p) return;
    std::vector<uint8_t> headers;
    bool read = p->capture;
    switch (Pick(5)) {
      case 0:  // an address nothing is mapped at
        Header(headers, *p, reinterpret_cast<const uint8_t*>(uintptr_t{0x10000}), p->image, p->image, 0, 0);
        break;
      case 1:  // a header size that is no header's
        Header(headers, *p, nullptr, 0, 0, 0, 0);
        StoreLe32(headers, 0, 61);
        break;
      case 2:  // no buffer behind the header: it comes back as it went
        Header(headers, *p, nullptr, 0, 0, 0, 0);
        // This request goes through Queue, so it is counted and its completion expected like any
        // other.
        return Queue(*p, headers, {});
      case 3: {  // render data longer than its buffer
        if (p->capture) return;
        const long b = Buffer(kPage);
        if (b < 0) return;
        Header(headers, *p, buffers_[b].data, kPage, 2 * kPage, 0, 0);
        break;
      }
      default: {  // against the pin's direction
        const long b = Buffer(kPage);
        if (b < 0) return;
        Header(headers, *p, buffers_[b].data, kPage, 0, 0, 0);
        read = !read;
        break;
      }
    }
    const uint64_t tag = ++tags_;
    if (user::KsSubmitStream(p->handle, read, headers, tag) == STATUS_PENDING) {
      Fault("a stream request the host should have refused was taken");
      // The tag is recorded with no buffers so its completion is not taken for an unknown one.
      out_[tag] = {};
    }
  }

  // ---- completions

  void Collect(Time timeout) {
    std::vector<user::StreamCompletion> got;
    const NTSTATUS s = user::KsWaitForStreams(timeout, &got);
    // Once the host reports itself gone, Run stops and CloseEverything stops waiting.
    if (s == STATUS_DEVICE_NOT_CONNECTED) {
      gone_ = true;
      return Fault("the board host went away");
    }
    for (const user::StreamCompletion& c : got) {
      auto it = out_.find(c.tag);
      if (it == out_.end()) {
        Fault("a completion for a request not out (tag " + std::to_string(c.tag) + ")");
        continue;
      }
      ++report_.back;
      if (c.status == STATUS_CANCELLED) ++report_.cancelled;
      // Headers are walked by each one's own size field; a size under a base header or past the
      // end stops the walk, since the next offset cannot be trusted.
      for (size_t at = 0; at + kBaseHeader <= c.headers.size();) {
        const uint32_t size = LoadLe32(c.headers, at);
        if (size < kBaseHeader || at + size > c.headers.size()) {
          Fault("a completion with a broken header");
          break;
        }
        const uint32_t extent = LoadLe32(c.headers, at + 32);
        const uint32_t used = LoadLe32(c.headers, at + 36);
        if (used > extent) Fault("a frame with more data than its buffer");
        // Only frames with data in a successful completion count as filled.
        if (used > 0 && c.status == STATUS_SUCCESS) ++report_.filled;
        at += size;
      }
      for (size_t b : it->second) buffers_[b].busy = false;
      out_.erase(it);
    }
  }

  void CloseEverything() {
    while (!pins_.empty()) ClosePinAt(pins_.size() - 1);
    filters_.clear();
    // What the pins held comes back cancelled.
    const Time deadline = Now() + Milliseconds(5000);
    while (!out_.empty() && !gone_ && Now() < deadline) Collect(Milliseconds(200));
    if (!out_.empty()) Fault(std::to_string(out_.size()) + " stream requests never came back");
    for (BufferSlot& b : buffers_) {
      // A buffer never given back stays the process's rather than meet a late write.
      if (!b.busy) free(b.data);
    }
    buffers_.clear();
  }

  // Only the answers a careless client may get; anything else is a fault of the host.
  void Note(NTSTATUS s, const char* what) {
    // Any status outside this list becomes a fault naming the action and the hex code.
    switch (s) {
      case STATUS_SUCCESS:
      case STATUS_PENDING:
      case STATUS_UNSUCCESSFUL:
      case STATUS_NO_MATCH:
      case STATUS_INVALID_PARAMETER:
      case STATUS_INVALID_HANDLE:
      case STATUS_INVALID_DEVICE_STATE:
      case STATUS_INVALID_DEVICE_REQUEST:
      case STATUS_INSUFFICIENT_RESOURCES:
      case STATUS_DEVICE_NOT_CONNECTED:
      case STATUS_ACCESS_VIOLATION:
      case STATUS_NOT_SUPPORTED:
        return;
      default: {
        std::ostringstream o;
        o << what << ": 0x" << std::hex << static_cast<uint32_t>(s);
        Fault(o.str());
      }
    }
  }

  const Options options_;
  std::mt19937_64 random_;
  Report report_;
  std::vector<FilterSlot> filters_;
  std::vector<PinSlot> pins_;
  std::vector<BufferSlot> buffers_;
  // Ordered by tag; each entry lives from a taken submission to its completion, and the indices
  // stay valid because buffers_ only ever grows and busy slots are never cleared.
  std::map<uint64_t, std::vector<size_t>> out_;  // requests out, by tag: the buffers they hold
  uint64_t tags_ = 0;
  bool gone_ = false;
};

}  // namespace

std::string Report::Summary() const {
  std::ostringstream o;
  o << steps << " steps, " << pins << " pins, " << state_changes << " state changes, " << flushes << " flushes, "
    << queued << " requests queued (" << refused << " refused), " << back << " back (" << cancelled
    << " cancelled, " << filled << " frames with data)";
  for (const std::string& f : faults) o << "\n  fault: " << f;
  return o.str();
}

// Each call runs a fresh Client, so runs share no state beyond the process.
Report Run(const Options& options) { return Client(options).Run(); }

double FuzzSeconds(double otherwise) {
  const char* v = getenv("RYX_PIN_FUZZ_SECONDS");
  // Unset, empty, unparsable or non-positive values fall back; atof gives 0 for text it cannot
  // read.
  if (!v || !*v) return otherwise;
  const double s = atof(v);
  return s > 0 ? s : otherwise;
}

}  // namespace ryx::boardhost::pin_fuzz
