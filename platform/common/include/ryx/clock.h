// One time base for every process of the system: the board host, its board models and every client.
//
// Time is counted in 100 ns units. In real mode it follows CLOCK_MONOTONIC; in virtual mode it is a
// discrete-event clock kept in a shared memory segment that jumps to the next wake-up once every
// participating thread is waiting, so tests never wait in real time.
//
// Every blocking wait of the system goes through Clock::Wait. A waiting thread publishes the ids it
// waits for; whoever makes its condition true calls Clock::Wake(id) after doing so, which marks the
// waiter busy before it even runs, so the virtual clock never jumps while work is being handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

namespace ryx {

using Time = int64_t;  // 100 ns units
constexpr Time kForever = std::numeric_limits<Time>::max();
constexpr Time kTicksPerSecond = 10'000'000;
constexpr Time Milliseconds(int64_t ms) { return ms * 10'000; }
constexpr Time Microseconds(int64_t us) { return us * 10; }

// A wake id names something threads can wait for (an event, a connection, a board doorbell).
using WakeId = uint64_t;
WakeId NewWakeId();

enum class ClockMode : uint32_t { kReal = 0, kVirtual = 1 };

class Clock {
 public:
  // The process's clock. Until Adopt or InstallVirtual is called it is a private real-time clock.
  static Clock& Get();

  // Creates a new shared segment and makes it this process's clock; returns its fd (owned by the clock).
  // The board host does this and hands the fd to every client.
  static int InstallNew(ClockMode mode);
  // Makes the segment behind fd (received from the board host) this process's clock. Takes a dup.
  static bool Adopt(int fd);
  // fd of the current segment, for handing to clients.
  int Fd() const;

  ClockMode Mode() const;
  Time Now() const;

  void SleepFor(Time duration);
  void SleepUntil(Time deadline);

  // Waits until ready() is true or the deadline passes. ready() is evaluated by the waiting thread
  // and must not block. Returns true when ready, false on time-out. `ids` (at most 4) are what
  // wakers name. In real mode the deadline is real time; `poll_real_ms` bounds each sleep so that
  // conditions nobody wakes (a peer that died) are still seen.
  bool Wait(std::initializer_list<WakeId> ids, Time deadline, const std::function<bool()>& ready,
            int poll_real_ms = 0);

  // Marks every thread waiting for id as runnable and wakes it. Call after making its condition true.
  void Wake(WakeId id);

  // Virtual mode: a thread inside an IdleScope counts as waiting (use around blocking calls that
  // are not Clock waits, such as accept or waitpid).
  class IdleScope {
   public:
    IdleScope();
    ~IdleScope();
    IdleScope(const IdleScope&) = delete;
    IdleScope& operator=(const IdleScope&) = delete;
  };

  // Handoff tokens: a message sent to another process that will be picked up by a thread that is
  // not yet busy holds one token until the receiver has made a busy thread responsible for it.
  void TokenAcquire();
  void TokenRelease();

  // Virtual mode, driving the clock. AdvanceBy moves time forward by `d`, stopping at each wake-up
  // on the way and waiting for the system to settle after each; the calling thread counts as idle.
  void AdvanceBy(Time d);
  // Starts (or stops) a pump thread in this process that advances to the next wake-up whenever
  // every participant waits. The board host runs it when started on a virtual clock.
  void StartPump();
  void StopPump();

  // Registers the calling thread as a busy participant now (threads register on first use otherwise).
  void Participate();

  // Number of busy participants (diagnostics and tests).
  int BusyCount() const;

  struct Impl;

 private:
  Clock();

  friend struct ClockAccess;
};

// Starts a thread that counts as a busy participant from the moment it is created, so the virtual clock
// cannot move between its creation and its first step.
template <class F>
std::thread StartThread(F&& f) {
  Clock::Get().TokenAcquire();
  return std::thread([fn = std::forward<F>(f)]() mutable {
    Clock::Get().Participate();
    Clock::Get().TokenRelease();
    fn();
  });
}

// A mutex whose waiters count as waiting on the clock, for locks held across clock waits.
class ClockMutex {
 public:
  void lock() {
    Clock::Get().Wait({id_}, kForever, [this] { return !held_.exchange(true); });
  }
  bool try_lock() { return !held_.exchange(true); }
  void unlock() {
    held_.store(false);
    Clock::Get().Wake(id_);
  }

 private:
  std::atomic<bool> held_{false};
  WakeId id_ = NewWakeId();
};

// Short forms.
inline Time Now() { return Clock::Get().Now(); }

}  // namespace ryx
