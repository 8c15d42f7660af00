// One time base for every process of the system: the board host, its board models and every client.
//
// Time is counted in 100 ns units. In real mode it follows CLOCK_MONOTONIC; in virtual mode it is a
// discrete-event clock that jumps to the next wake-up once every participating thread is waiting, so
// tests never wait in real time.
//
// Every blocking wait of the system goes through Clock::Wait (or WaitFd for a socket). A waiting thread
// publishes the ids it waits for; whoever makes its condition true calls Clock::Wake(id) after doing so,
// which marks the waiter busy before it even runs, so the virtual clock never jumps while work is being
// handed over.
//
// Memory: the board host owns a shared segment (time, its own threads' slots) that clients map read-only,
// and gives each client process a slot segment of its own, the only clock memory that client can write.
// Wake ids carry their process's prefix, so a wake finds the table its waiter sits in; a client's wake of
// a waiter in another process (the host's, or another client's) is posted in its own segment and carried
// out by the host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace ryx {

using Time = int64_t;  // 100 ns units
constexpr Time kForever = std::numeric_limits<Time>::max();
constexpr Time kTicksPerSecond = 10'000'000;
constexpr Time Milliseconds(int64_t ms) { return ms * 10'000; }
constexpr Time Microseconds(int64_t us) { return us * 10; }

// A wake id names something threads can wait for (an event, a connection, a board doorbell). The high
// 32 bits are the creating process's prefix (WakePrefix()), the low 32 a counter.
using WakeId = uint64_t;
WakeId NewWakeId();
uint32_t WakePrefix();  // this process's prefix (a forked child picks a new one)

enum class ClockMode : uint32_t { kReal = 0, kVirtual = 1 };

class ClientClock;

class Clock {
 public:
  // The process's clock. Until Adopt or InstallNew is called it is a private real-time clock.
  static Clock& Get();

  // Creates a new shared segment and makes this process its owner (the board host, or a test that runs
  // without one); returns its fd (owned by the clock).
  static int InstallNew(ClockMode mode);
  // Board host: a read-only fd of the current segment, for handing to clients (owned by the clock).
  int SharedFd() const;

  // Client: makes the host's segment (read-only) and this process's slot segment (read-write) the clock,
  // with nudge_fd the eventfd that tells the host about posted wakes. Takes dups. Adopting the slot
  // segment already in use changes nothing. False when the segments are not valid clock segments. The calling
  // thread participates from then on.
  static bool Adopt(int shared_fd, int slots_fd, int nudge_fd);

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

  // Waits until fd is ready for `events` (poll bits) or the deadline passes, counting as waiting
  // meanwhile. Returns the ready bits, 0 on time-out. A sender into fd that is a participant holds a
  // hand-off token until the reader took the message, so no wake is needed.
  int WaitFd(int fd, short events, Time deadline);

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

   private:
    bool active_ = false;
  };

  // Handoff tokens: a message sent to another process that will be picked up by a thread that is
  // not yet busy holds one token until the receiver has made a busy thread responsible for it.
  // A client's tokens live in its own slot segment; the host releases them through ClientClock.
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
  // Slots taken in this process's own table, busy or waiting (tests watch them return).
  int ParticipantCount() const;

  struct Impl;

 private:
  Clock();

  friend struct ClockAccess;
};

// The board host's side of one client process's slot segment. Created at the process's first hello,
// registered with the host's clock (the pump counts its participants, wakes reach its waiters) until it
// is destroyed or Detach()ed when the process ends. Nothing the client writes into its segment can
// make the host misbehave beyond holding the virtual clock, as a busy client does anyway.
class ClientClock {
 public:
  // On the current (owned) clock; null with a reason when it cannot be made.
  static std::shared_ptr<ClientClock> Create(pid_t pid, uint32_t prefix, std::string* error);
  ~ClientClock();
  ClientClock(const ClientClock&) = delete;
  ClientClock& operator=(const ClientClock&) = delete;

  pid_t Pid() const;
  uint32_t Prefix() const;
  int SlotsFd() const;  // for the client: its segment, read-write
  int NudgeFd() const;  // for the client to write, and for the host to watch

  // Wakes this client's waiters on id (a targeted Clock::Wake).
  void Wake(WakeId id);
  // Releases one of the client's hand-off tokens (never below zero, whatever the client wrote).
  void TokenRelease();
  // Virtual time cannot move between the host's answer to a hello and the client's adoption of its segment
  // (Adopt counts the calling thread and releases the hold); only once per process, before it adopted.
  void HoldForAdoption();
  // The answer did not go out: the hold goes.
  void ReleaseAdoptionHold();
  // Carries out the wakes the client posted for waiters of other processes; call when NudgeFd is readable.
  void ServeWakeRequests();
  // The process ended: its participants no longer count.
  void Detach();

  struct Rep;

 private:
  explicit ClientClock(std::shared_ptr<Rep> rep);
  std::shared_ptr<Rep> rep_;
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
