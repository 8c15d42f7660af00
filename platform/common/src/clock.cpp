#include "ryx/clock.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ryx {
namespace {

constexpr uint32_t kMagic = 0x4B4C4352;  // "RCLK"
constexpr int kSlots = 1024;
constexpr int kMaxIds = 4;

enum SlotState : uint32_t { kFree = 0, kBusy = 1, kIdle = 2, kClaiming = 3 };

struct Slot {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> word;  // futex the owner sleeps on
  std::atomic<int32_t> pid;
  std::atomic<int32_t> tid;
  std::atomic<int64_t> deadline;
  std::atomic<uint64_t> ids[kMaxIds];
  char pad[8];
};

struct Segment {
  uint32_t magic;
  uint32_t mode;
  std::atomic<int64_t> now;          // virtual time
  std::atomic<uint32_t> activity;    // futex: bumped when a participant goes idle or a token is released
  std::atomic<int32_t> busy;         // participants in kBusy
  std::atomic<int32_t> tokens;       // hand-off tokens in flight
  std::atomic<uint32_t> pump_waiting;
  std::atomic<uint64_t> id_counter;
  Slot slots[kSlots];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* addr) { Futex(addr, FUTEX_WAKE, INT32_MAX, nullptr); }

// Sleeps on addr while it holds expected, at most timeout_ns of real time (< 0: no limit).
void FutexWait(std::atomic<uint32_t>* addr, uint32_t expected, int64_t timeout_ns) {
  if (timeout_ns < 0) {
    Futex(addr, FUTEX_WAIT, expected, nullptr);
    return;
  }
  timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
  Futex(addr, FUTEX_WAIT, expected, &ts);
}

Time RealNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Time>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

bool ProcessAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

struct Clock::Impl {
  int fd = -1;
  Segment* seg = nullptr;
  uint64_t generation = 0;  // changes whenever the process switches segments

  std::mutex pump_mu;
  std::thread pump;
  std::atomic<bool> pump_stop{false};

  ~Impl() {
    StopPumpThread();
    if (seg) munmap(seg, sizeof(Segment));
    if (fd >= 0) close(fd);
  }

  bool Virtual() const { return seg->mode == static_cast<uint32_t>(ClockMode::kVirtual); }

  void StopPumpThread() {
    std::lock_guard<std::mutex> lk(pump_mu);
    if (pump.joinable()) {
      pump_stop = true;
      seg->activity.fetch_add(1);
      FutexWakeAll(&seg->activity);
      pump.join();
      pump_stop = false;
    }
  }

  // Marks an idle slot busy (the caller hands it work) and wakes its thread.
  bool MakeBusy(Slot& s) {
    uint32_t expected = kIdle;
    if (!s.state.compare_exchange_strong(expected, kBusy)) return false;
    seg->busy.fetch_add(1);
    s.word.fetch_add(1);
    FutexWakeAll(&s.word);
    return true;
  }

  void NoteIdle() {
    seg->activity.fetch_add(1);
    if (seg->pump_waiting.load()) FutexWakeAll(&seg->activity);
  }

  // Earliest deadline among idle participants (kForever when none).
  Time NextDeadline() {
    Time next = kForever;
    for (auto& s : seg->slots) {
      if (s.state.load() == kIdle) {
        Time d = s.deadline.load();
        if (d < next) next = d;
      }
    }
    return next;
  }

  bool Quiescent() { return seg->busy.load() <= 0 && seg->tokens.load() <= 0; }

  // Frees slots of processes that died while registered.
  void ReapDead() {
    for (auto& s : seg->slots) {
      uint32_t st = s.state.load();
      if (st == kFree || st == kClaiming) continue;
      if (!ProcessAlive(s.pid.load())) {
        if (s.state.compare_exchange_strong(st, kFree) && st == kBusy) seg->busy.fetch_sub(1);
      }
    }
  }

  // Waits until every participant waits (settling briefly so that hand-offs in flight land).
  // Returns false when `stop` became true.
  bool WaitQuiescent(const std::atomic<bool>& stop) {
    int stagnant = 0;
    for (;;) {
      if (stop.load()) return false;
      uint32_t act = seg->activity.load();
      if (Quiescent()) {
        // Settle: let threads that were just woken by an fd or a signal register as busy.
        for (int i = 0; i < 3; ++i) sched_yield();
        if (Quiescent() && seg->activity.load() == act) return true;
        continue;
      }
      seg->pump_waiting.fetch_add(1);
      FutexWait(&seg->activity, act, 50'000'000);
      seg->pump_waiting.fetch_sub(1);
      if (seg->activity.load() == act && ++stagnant >= 4) {
        ReapDead();
        stagnant = 0;
      }
    }
  }

  // Moves virtual time to t and wakes everyone whose deadline has come.
  void AdvanceTo(Time t) {
    if (t > seg->now.load()) seg->now.store(t);
    Time now = seg->now.load();
    for (auto& s : seg->slots) {
      if (s.state.load() == kIdle && s.deadline.load() <= now) MakeBusy(s);
    }
  }

  void PumpLoop() {
    while (WaitQuiescent(pump_stop)) {
      Time next = NextDeadline();
      if (next == kForever) {
        uint32_t act = seg->activity.load();
        if (!Quiescent() || pump_stop.load()) continue;
        seg->pump_waiting.fetch_add(1);
        FutexWait(&seg->activity, act, 50'000'000);
        seg->pump_waiting.fetch_sub(1);
        continue;
      }
      AdvanceTo(next);
    }
  }
};

namespace {

std::mutex g_mu;
// Segments stay mapped for the life of the process, past static destruction: threads that end late still
// release their slots in them.
// (Reached through a function so that static initialisers of other files may use the clock.)
std::vector<std::shared_ptr<Clock::Impl>>& AllSegments() {
  static auto* all = new std::vector<std::shared_ptr<Clock::Impl>>();
  return *all;
}
std::atomic<Clock::Impl*> g_current{nullptr};
std::atomic<uint64_t> g_generation{1};

std::shared_ptr<Clock::Impl> MakeSegment(ClockMode mode, int fd_in) {
  auto impl = std::make_shared<Clock::Impl>();
  int fd = fd_in;
  if (fd < 0) {
    fd = memfd_create("ryx-clock", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, sizeof(Segment)) != 0) {
      perror("ryx clock segment");
      abort();
    }
  }
  void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    if (fd_in < 0) close(fd);
    return nullptr;
  }
  impl->fd = fd;
  impl->seg = static_cast<Segment*>(p);
  if (fd_in < 0) {
    new (p) Segment();
    impl->seg->mode = static_cast<uint32_t>(mode);
    impl->seg->now.store(mode == ClockMode::kVirtual ? kTicksPerSecond : 0);
    std::random_device rd;
    impl->seg->id_counter.store((static_cast<uint64_t>(rd()) << 32) | 1);
    impl->seg->magic = kMagic;
  } else if (impl->seg->magic != kMagic) {
    munmap(p, sizeof(Segment));
    impl->seg = nullptr;
    impl->fd = -1;
    return nullptr;
  }
  impl->generation = g_generation.fetch_add(1);
  return impl;
}

void Install(std::shared_ptr<Clock::Impl> impl) {
  std::lock_guard<std::mutex> lk(g_mu);
  AllSegments().push_back(impl);
  g_current.store(impl.get());
}

Clock::Impl* CurrentImpl() {
  Clock::Impl* cur = g_current.load(std::memory_order_acquire);
  if (cur) return cur;
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_current.load()) {
    AllSegments().push_back(MakeSegment(ClockMode::kReal, -1));
    g_current.store(AllSegments().back().get());
  }
  return g_current.load();
}

// A thread's participant slot in the current segment; registered busy on first use.
struct ThreadSlot {
  Clock::Impl* impl = nullptr;
  Slot* slot = nullptr;
  int idle_depth = 0;

  ~ThreadSlot() { Release(); }

  void Release() {
    if (!slot) return;
    uint32_t st = slot->state.exchange(kFree);
    if (st == kBusy) impl->seg->busy.fetch_sub(1);
    impl->NoteIdle();
    slot = nullptr;
    impl = nullptr;
  }

  Slot* Get(Clock::Impl* cur) {
    if (slot && slot->pid.load() != getpid()) {
      // Inherited across fork: the slot belongs to the parent.
      slot = nullptr;
      impl = nullptr;
      idle_depth = 0;
    }
    if (slot && impl == cur) return slot;
    Release();
    for (auto& s : cur->seg->slots) {
      uint32_t expected = kFree;
      if (s.state.compare_exchange_strong(expected, kClaiming)) {
        s.pid.store(getpid());
        s.tid.store(static_cast<int32_t>(syscall(SYS_gettid)));
        s.deadline.store(kForever);
        for (auto& id : s.ids) id.store(0);
        cur->seg->busy.fetch_add(1);
        s.state.store(kBusy);
        slot = &s;
        impl = cur;
        return slot;
      }
    }
    fprintf(stderr, "ryx clock: out of participant slots\n");
    abort();
  }
};

thread_local ThreadSlot t_slot;

}  // namespace

WakeId NewWakeId() { return CurrentImpl()->seg->id_counter.fetch_add(1); }

Clock::Clock() = default;

Clock& Clock::Get() {
  static Clock clock;
  return clock;
}

int Clock::InstallNew(ClockMode mode) {
  auto impl = MakeSegment(mode, -1);
  int fd = impl->fd;
  Install(impl);
  return fd;
}

bool Clock::Adopt(int fd) {
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  auto impl = MakeSegment(ClockMode::kReal, dup_fd);
  if (!impl) {
    close(dup_fd);
    return false;
  }
  Install(impl);
  return true;
}

int Clock::Fd() const { return CurrentImpl()->fd; }

ClockMode Clock::Mode() const { return static_cast<ClockMode>(CurrentImpl()->seg->mode); }

Time Clock::Now() const {
  auto impl = CurrentImpl();
  return impl->Virtual() ? impl->seg->now.load() : RealNow();
}

void Clock::SleepFor(Time duration) { SleepUntil(Now() + (duration > 0 ? duration : 0)); }

void Clock::SleepUntil(Time deadline) {
  Wait({}, deadline, [] { return false; });
}

bool Clock::Wait(std::initializer_list<WakeId> ids, Time deadline, const std::function<bool()>& ready,
                 int poll_real_ms) {
  auto impl = CurrentImpl();
  Segment* seg = impl->seg;
  Slot* s = t_slot.Get(impl);
  const bool virt = impl->Virtual();
  int n = 0;
  for (WakeId id : ids) {
    if (n < kMaxIds) s->ids[n++].store(id);
  }
  for (int i = n; i < kMaxIds; ++i) s->ids[i].store(0);

  bool result = false;
  for (;;) {
    // Look at the condition while still busy: a thread that was just woken must not go idle first,
    // or the virtual clock could jump past the hand-off it was woken for.
    if (ready()) {
      result = true;
      break;
    }
    Time now = virt ? seg->now.load() : RealNow();
    if (now >= deadline) break;
    uint32_t w = s->word.load();
    s->deadline.store(deadline);
    uint32_t expected = kBusy;
    if (s->state.compare_exchange_strong(expected, kIdle)) {
      seg->busy.fetch_sub(1);
      impl->NoteIdle();
    }
    // Published as waiting; look once more so that a wake between the first look and now is not lost.
    if (ready()) {
      result = true;
      break;
    }
    now = virt ? seg->now.load() : RealNow();
    if (now >= deadline) break;
    int64_t timeout_ns = -1;
    if (!virt && deadline != kForever) timeout_ns = (deadline - now) * 100;
    if (poll_real_ms > 0) {
      int64_t cap = static_cast<int64_t>(poll_real_ms) * 1'000'000;
      if (timeout_ns < 0 || timeout_ns > cap) timeout_ns = cap;
    }
    FutexWait(&s->word, w, timeout_ns);
    // Woken by a waker or the pump (busy again), or a time-out or spurious wake (still idle).
    expected = kIdle;
    if (s->state.load() == kIdle && ready()) {
      if (s->state.compare_exchange_strong(expected, kBusy)) seg->busy.fetch_add(1);
      result = true;
      break;
    }
  }
  // Back to busy (a waker or the pump may have done it already).
  uint32_t expected = kIdle;
  if (s->state.compare_exchange_strong(expected, kBusy)) seg->busy.fetch_add(1);
  s->deadline.store(kForever);
  for (auto& id : s->ids) id.store(0);
  return result;
}

void Clock::Wake(WakeId id) {
  if (id == 0) return;
  auto impl = CurrentImpl();
  for (auto& s : impl->seg->slots) {
    if (s.state.load() != kIdle) continue;
    for (auto& sid : s.ids) {
      if (sid.load() == id) {
        if (!impl->MakeBusy(s)) {
          // Not idle any more: it is running and will see the condition.
        }
        break;
      }
    }
  }
}

Clock::IdleScope::IdleScope() {
  auto impl = CurrentImpl();
  Slot* s = t_slot.Get(impl);
  if (t_slot.idle_depth++ == 0) {
    s->deadline.store(kForever);
    uint32_t expected = kBusy;
    if (s->state.compare_exchange_strong(expected, kIdle)) {
      impl->seg->busy.fetch_sub(1);
      impl->NoteIdle();
    }
  }
}

Clock::IdleScope::~IdleScope() {
  if (--t_slot.idle_depth == 0 && t_slot.slot) {
    uint32_t expected = kIdle;
    if (t_slot.slot->state.compare_exchange_strong(expected, kBusy)) t_slot.impl->seg->busy.fetch_add(1);
  }
}

void Clock::TokenAcquire() { CurrentImpl()->seg->tokens.fetch_add(1); }

void Clock::TokenRelease() {
  auto impl = CurrentImpl();
  impl->seg->tokens.fetch_sub(1);
  impl->NoteIdle();
}

void Clock::AdvanceBy(Time d) {
  auto impl = CurrentImpl();
  if (!impl->Virtual()) {
    SleepFor(d);
    return;
  }
  Time target = impl->seg->now.load() + d;
  IdleScope idle;
  std::atomic<bool> never{false};
  for (;;) {
    impl->WaitQuiescent(never);
    Time next = impl->NextDeadline();
    if (next > target) next = target;
    impl->AdvanceTo(next);
    if (next >= target) {
      impl->WaitQuiescent(never);
      // Anything due exactly at target has been woken; done once it settled with nothing left due.
      if (impl->NextDeadline() > target) return;
    }
  }
}

void Clock::StartPump() {
  auto impl = CurrentImpl();
  std::lock_guard<std::mutex> lk(impl->pump_mu);
  if (impl->pump.joinable() || !impl->Virtual()) return;
  impl->pump = std::thread([impl] { impl->PumpLoop(); });
}

void Clock::StopPump() { CurrentImpl()->StopPumpThread(); }

void Clock::Participate() { t_slot.Get(CurrentImpl()); }

int Clock::BusyCount() const { return CurrentImpl()->seg->busy.load(); }

}  // namespace ryx
