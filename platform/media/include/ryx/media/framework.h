// The media framework stand-in: the kernel-streaming filters of every board as a player or recorder
// reaches them. Filters are enumerated by category and opened; their pins are listed with their data
// ranges; a pin is created from a format its filter grants, stepped through its states, and fed or drained
// with buffers of this process under stream headers; the completions bring the time stamps, picture numbers
// and drop counts the pin wrote. Everything goes through the board host.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ryx/clock.h"
#include "ryx/ntstatus.h"
#include "ryx/wintypes.h"

namespace ryx::media {

enum class State : uint32_t { kStop = 0, kAcquire = 1, kPause = 2, kRun = 3 };

struct FilterEntry {
  std::string path;  // the device interface path
  int board = -1;    // the board it belongs to (BoardOfPath)
};
// The filters of a category on every board, in board order.
std::vector<FilterEntry> EnumerateFilters(const GUID& category);
// The number of the board a filter's device interface path belongs to, as every program counts the boards:
// the index of the board's control interface among the present ones; -1 when it belongs to none.
int BoardOfPath(const std::string& path);

struct PinInfo {
  uint32_t id = 0;
  uint32_t dataflow = 0;  // 1 in (render, playback), 2 out (capture)
  GUID category{};
  std::vector<std::vector<uint8_t>> ranges;  // each a data range record as the filter states it
};

class Filter {
 public:
  // Opens a filter; nullptr with the status when it cannot be opened.
  static std::unique_ptr<Filter> Open(const std::string& path, NTSTATUS* status = nullptr);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  HANDLE Handle() const { return handle_; }
  const std::string& Path() const { return path_; }

  NTSTATUS Pins(std::vector<PinInfo>* pins);
  // The format the filter grants for one data range offered on a pin (its intersection handler).
  NTSTATUS Intersect(uint32_t pin, const std::vector<uint8_t>& range, std::vector<uint8_t>* format);

 private:
  Filter(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  HANDLE handle_;
  std::string path_;
};

// A property request on a filter, pin or clock handle: the property (set, id, flags), what follows it,
// and the data; `data` is resized to what came back. A zero-length GET answers the size it needs
// (STATUS_BUFFER_OVERFLOW) in *returned.
NTSTATUS Property(HANDLE object, const GUID& set, uint32_t id, uint32_t flags, const std::vector<uint8_t>& rest,
                  std::vector<uint8_t>* data, uint64_t* returned = nullptr);

class ReferenceClock {
 public:
  // A clock that runs at numerator/denominator of the system clock while in RUN.
  static std::unique_ptr<ReferenceClock> Create(int64_t numerator = 1, int64_t denominator = 1,
                                                NTSTATUS* status = nullptr);
  ~ReferenceClock();
  ReferenceClock(const ReferenceClock&) = delete;
  ReferenceClock& operator=(const ReferenceClock&) = delete;
  NTSTATUS SetState(State state);
  // The stream time (100 ns) and the system time of the same instant.
  NTSTATUS Read(int64_t* time, int64_t* system_time = nullptr);
  HANDLE Handle() const { return handle_; }

 private:
  explicit ReferenceClock(HANDLE h) : handle_(h) {}
  HANDLE handle_;
};

// One buffer as a completion brings it back.
struct Frame {
  NTSTATUS status = STATUS_SUCCESS;
  size_t buffer = 0;  // index of the pin's buffer
  uint8_t* data = nullptr;
  uint32_t extent = 0;
  uint32_t used = 0;
  int64_t time = 0;  // presentation time (100 ns), valid when options has TIMEVALID
  int64_t duration = 0;
  uint32_t options = 0;
  int64_t picture_number = -1;  // video pins: from the frame info
  int64_t drop_count = -1;
};

// A pin is used from one thread at a time; pins of one process may run on different threads.
class Pin {
 public:
  // Creates pin `pin_id` of `filter` with `format`; nullptr with the status (STATUS_NO_MATCH for a format
  // none of its ranges takes). A video format makes a video pin, whose headers carry the frame info.
  static std::unique_ptr<Pin> Create(Filter& filter, uint32_t pin_id, const std::vector<uint8_t>& format,
                                     NTSTATUS* status = nullptr);
  // Steps down to STOP and closes; buffers the pin still held come back cancelled first.
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  HANDLE Handle() const { return handle_; }
  bool Video() const { return video_; }
  const std::vector<uint8_t>& Format() const { return format_; }

  NTSTATUS SetState(State state);
  NTSTATUS GetState(State* state);
  NTSTATUS SetClock(ReferenceClock* clock);
  // A pin that is a clock itself (audio): its time and the system time.
  NTSTATUS ReadClock(int64_t* time, int64_t* system_time = nullptr);

  // Page-aligned buffers of this process for the pin; replaces any it had (none may be in flight).
  void AllocateBuffers(size_t count, size_t bytes);
  size_t BufferCount() const { return buffers_.size(); }
  size_t BufferSize() const { return buffer_size_; }
  uint8_t* BufferData(size_t index) const { return buffers_.at(index).get(); }
  size_t InFlight() const { return in_flight_; }

  // Hands a buffer to the pin: a capture pin fills it, a render pin plays `used` bytes of it at `time`.
  NTSTATUS Submit(size_t buffer, uint32_t used = 0, int64_t time = 0, uint32_t options = 0, int64_t duration = 0);
  // The next buffer the pin gave back; STATUS_TIMEOUT when none came within `timeout`.
  NTSTATUS Next(Frame* frame, Time timeout);

  // Capture pins: the pictures counted and the ones dropped so far (the dropped-frames property).
  NTSTATUS DroppedFrames(int64_t* picture_number, int64_t* drop_count);

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  Pin(HANDLE handle, uint64_t serial, bool video, bool read, std::vector<uint8_t> format)
      : handle_(handle), serial_(serial), video_(video), read_(read), format_(std::move(format)) {}
  HANDLE handle_;
  uint64_t serial_;
  bool video_;
  bool read_;
  std::vector<uint8_t> format_;
  std::vector<std::unique_ptr<uint8_t, FreeDeleter>> buffers_;
  size_t buffer_size_ = 0;
  size_t in_flight_ = 0;
};

}  // namespace ryx::media
