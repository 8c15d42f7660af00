// The client's side of the streaming tests (video and audio): page-aligned buffers of this process, the
// completions of a pin's stream requests as the client collects them, and a client process that dies while
// its pins run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "nt/ks.h"
#include "ryx/byteorder.h"
#include "ryx/clock.h"
#include "ryx/kernel/streaming.h"
#include "page_buffer.h"

namespace ryx::boardhost::stream_test {

using testing::Buffer;

// A completed stream request: its status and its header as the pin left it. The picture number and drop
// count are the frame info's behind a video header, -1 behind a header without one.
struct Frame {
  NTSTATUS status;
  uint8_t* data;
  ULONG data_used;
  LONGLONG time;
  LONGLONG duration;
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
        constexpr size_t kInfo = sizeof(KSSTREAM_HEADER);
        const bool info = h.size() >= kInfo + sizeof(KS_FRAME_INFO);
        frames_.push_back(Frame{c.status, reinterpret_cast<uint8_t*>(LoadLe64(h, 40)), LoadLe32(h, 36),
                                static_cast<LONGLONG>(LoadLe64(h, 8)), static_cast<LONGLONG>(LoadLe64(h, 24)),
                                LoadLe32(h, 48), info ? static_cast<LONGLONG>(LoadLe64(h, kInfo + 8)) : -1,
                                info ? static_cast<LONGLONG>(LoadLe64(h, kInfo + 16)) : -1});
      }
      Clock::Get().Wake(wake_);
    };
  }
  // Waits on the clock for the next completion; false when none comes within `timeout`.
  bool Next(Frame* out, Time timeout) {
    const bool got = Clock::Get().Wait({wake_}, Now() + timeout, [&] {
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

// A forked process with this one's memory (the same buffers at the same addresses) that waits until it is
// killed, or until this process ends: a client that dies while its pins run.
class DyingClient {
 public:
  DyingClient() {
    if (pipe(gate_) != 0) {
      ADD_FAILURE() << "no pipe for the dying client";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      char c;
      close(gate_[1]);
      (void)!read(gate_[0], &c, 1);
      _exit(0);
    }
    close(gate_[0]);
    if (pid_ < 0) ADD_FAILURE() << "no dying client";
  }
  ~DyingClient() { Kill(); }
  DyingClient(const DyingClient&) = delete;
  DyingClient& operator=(const DyingClient&) = delete;

  pid_t pid() const { return pid_; }

  // Kills the process and collects it, idle on the clock meanwhile.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Clock::IdleScope idle;
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (gate_[1] >= 0) close(gate_[1]);
    gate_[1] = -1;
  }

 private:
  int gate_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace ryx::boardhost::stream_test
