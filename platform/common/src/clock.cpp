#include "ryx/clock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace ryx {
namespace {

constexpr uint32_t kMagic = 0x4B4C4352;       // "RCLK": the host's shared segment
constexpr uint32_t kSlotsMagic = 0x534C4352;  // "RCLS": one client process's slot segment
constexpr int kHostSlots = 2048;
constexpr int kClientSlots = 256;
constexpr int kMaxIds = 4;
constexpr int kWakeRequests = 32;
constexpr size_t kMaxClients = 4096;  // client processes on one clock
constexpr int kFdSliceMs = 5;  // virtual mode: how often a thread waiting on an fd looks at the clock

enum SlotState : uint32_t { kFree = 0, kBusy = 1, kIdle = 2, kClaiming = 3 };
enum HandOver : uint32_t { kNotAdopted = 0, kHeld = 1, kAdopted = 2 };

struct Slot {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> word;  // futex the owner sleeps on
  std::atomic<int32_t> pid;
  std::atomic<int32_t> tid;
  std::atomic<int64_t> deadline;
  std::atomic<uint64_t> ids[kMaxIds];
  char pad[8];
};
static_assert(sizeof(Slot) == 64);

// The participants of one process (a client) or of the host and its forked children.
struct Table {
  std::atomic<int32_t> busy;       // participants in kBusy
  std::atomic<int32_t> tokens;     // hand-off tokens in flight
  std::atomic<uint32_t> activity;  // futex: bumped when a participant goes idle or a token is released
  std::atomic<int32_t> used;       // slots ever claimed: scans stop there
};

struct Shared {
  uint32_t magic;
  uint32_t mode;
  std::atomic<int64_t> now;  // virtual time
  std::atomic<uint32_t> pump_waiting;
  uint32_t pad;
  Table host;
  Slot slots[kHostSlots];
};

struct ClientSegment {
  uint32_t magic;
  std::atomic<uint32_t> handover;  // HandOver: whether the host holds a token for the client's adoption
  Table table;
  std::atomic<uint64_t> wake_requests[kWakeRequests];  // ids of host waiters, posted by the client
  Slot slots[kClientSlots];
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

// Futex words to wait on together, with the values seen (fixed room: the pump must not allocate).
struct WaitWords {
  static constexpr int kMax = 128;
  std::atomic<uint32_t>* word[kMax];
  uint32_t seen[kMax];
  int n = 0;
  void Add(std::atomic<uint32_t>* w) {
    if (n < kMax) {
      word[n] = w;
      seen[n++] = w->load();
    }
  }
};

// Sleeps until any of the words changes from what was seen, at most timeout_ns of real time. Without
// futex_waitv (or past its 128 words) it looks at the first word only, in short naps.
void FutexWaitAny(const WaitWords& words, int64_t timeout_ns) {
  if (words.n == 0) return;
  if (words.n == 1) {
    FutexWait(words.word[0], words.seen[0], timeout_ns);
    return;
  }
#ifdef SYS_futex_waitv
  futex_waitv w[WaitWords::kMax];
  for (int i = 0; i < words.n; ++i) {
    w[i] = futex_waitv{};
    w[i].val = words.seen[i];
    w[i].uaddr = reinterpret_cast<uintptr_t>(words.word[i]);
    w[i].flags = FUTEX_32;
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = ts.tv_nsec + timeout_ns;
  ts.tv_sec += ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  if (syscall(SYS_futex_waitv, w, static_cast<unsigned>(words.n), 0, &ts, CLOCK_MONOTONIC) >= 0 || errno != ENOSYS) {
    return;
  }
#endif
  FutexWait(words.word[0], words.seen[0], std::min<int64_t>(timeout_ns, 2'000'000));
}

Time RealNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Time>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// A process that has exited but not been reaped yet (a zombie) is gone as far as its slots go.
bool ProcessAlive(int32_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  // "pid (comm) S ...": the state follows the last ')'.
  char state = 0;
  if (const char* close_paren = strrchr(buf, ')'); close_paren && close_paren[1] == ' ') state = close_paren[2];
  return state != 'Z' && state != 'X';
}

int32_t Gettid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// A slot table as this process reaches it. What a client can write is read with bounds.
struct TableRef {
  Table* t = nullptr;
  Slot* slots = nullptr;
  int capacity = 0;

  int Used() const { return std::clamp<int32_t>(t->used.load(), 0, capacity); }
  bool Quiet() const { return t->busy.load() <= 0 && t->tokens.load() <= 0; }
};

// A thread that has just been woken by an fd or a signal is not busy yet; the pump looks twice.
constexpr int kSettleYields = 3;

// ---- wake ids

std::atomic<uint32_t> g_prefix{0};
std::atomic<uint32_t> g_counter{0};
std::atomic<pid_t> g_pid{0};  // getpid() without a system call on every clock operation

void ForgetPrefix() {
  g_prefix.store(0);
  g_counter.store(0);
  g_pid.store(0);
}

void InstallForkHandler() {
  static std::once_flag once;
  // A forked child is another process: its ids must not be mistaken for its parent's, nor its pid.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetPrefix); });
}

pid_t SelfPid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p) return p;
  InstallForkHandler();
  p = getpid();
  g_pid.store(p, std::memory_order_relaxed);
  return p;
}

}  // namespace

uint32_t WakePrefix() {
  uint32_t p = g_prefix.load();
  if (p) return p;
  InstallForkHandler();
  uint32_t fresh = 0;
  while (fresh == 0) {
    if (getrandom(&fresh, sizeof(fresh), 0) != sizeof(fresh)) {
      fresh = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(RealNow());
    }
  }
  uint32_t expected = 0;
  return g_prefix.compare_exchange_strong(expected, fresh) ? fresh : expected;
}

WakeId NewWakeId() {
  uint32_t c = g_counter.fetch_add(1) + 1;
  if (c == 0) c = g_counter.fetch_add(1) + 1;
  return (static_cast<uint64_t>(WakePrefix()) << 32) | c;
}

struct ClientClock::Rep {
  Clock::Impl* impl = nullptr;
  bool self = false;  // the owner's own process as a client: its threads sit in the owner's table
  pid_t pid = 0;
  uint32_t prefix = 0;
  int fd = -1;
  int nudge = -1;
  ClientSegment* seg = nullptr;
  TableRef table;
  std::atomic<bool> detached{false};

  ~Rep() {
    if (seg) munmap(seg, sizeof(ClientSegment));
    if (fd >= 0) close(fd);
    if (nudge >= 0) close(nudge);
  }
};

struct Clock::Impl {
  Shared* shared = nullptr;  // read-only in a client
  int shared_fd = -1;
  int client_fd = -1;  // owner: a read-only fd for clients
  bool owner = false;  // made the segment: runs the pump and knows the clients
  pid_t owner_pid = 0; // the process that made it (a forked child inherits the mapping, not the role)
  TableRef own;        // where this process's threads take their slots

  // Client: its slot segment and the host's nudge eventfd.
  ClientSegment* seg = nullptr;
  int seg_fd = -1;
  dev_t seg_dev = 0;
  ino_t seg_ino = 0;
  int nudge_fd = -1;

  // Owner: the client processes' tables.
  std::mutex clients_mu;
  std::vector<std::shared_ptr<ClientClock::Rep>> clients;

  std::mutex pump_mu;
  std::thread pump;
  std::atomic<bool> pump_stop{false};
  std::atomic<uint32_t> pump_running{0};  // the pump thread has started up and runs its rounds
  std::atomic<std::atomic<uint32_t>*> pump_word{nullptr};

  bool Virtual() const { return shared->mode == static_cast<uint32_t>(ClockMode::kVirtual); }
  // The owner's role is its process's: a forked child has the mapping, but neither the pump nor the list of
  // clients (whose lock it may have inherited held).
  bool Owned() const { return owner && owner_pid == SelfPid(); }
  Time NowTime() const { return Virtual() ? shared->now.load() : RealNow(); }

  // A copy of the client list with room for every client, made once: the pump refreshes it on every round
  // and must neither allocate nor free there, since a process forked meanwhile would inherit the
  // allocator's lock held. (A client's last reference is dropped by ~ClientClock, never by the pump.)
  class Clients {
   public:
    Clients() : reps_(new std::shared_ptr<ClientClock::Rep>[kMaxClients]) {}
    const std::shared_ptr<ClientClock::Rep>* begin() const { return reps_.get(); }
    const std::shared_ptr<ClientClock::Rep>* end() const { return reps_.get() + n_; }
    void clear() {
      while (n_ > 0) reps_[--n_].reset();
    }
    void Assign(const std::vector<std::shared_ptr<ClientClock::Rep>>& from) {
      clear();
      for (const auto& r : from) reps_[n_++] = r;  // never more than kMaxClients: Create refuses them
    }

   private:
    std::unique_ptr<std::shared_ptr<ClientClock::Rep>[]> reps_;
    size_t n_ = 0;
  };
  void Refresh(Clients& into) {
    std::lock_guard<std::mutex> lk(clients_mu);
    into.Assign(clients);
  }

  // Marks an idle slot busy (the caller hands it work) and wakes its thread.
  static bool MakeBusy(const TableRef& t, Slot& s) {
    uint32_t expected = kIdle;
    if (!s.state.compare_exchange_strong(expected, kBusy)) return false;
    t.t->busy.fetch_add(1);
    s.word.fetch_add(1);
    FutexWakeAll(&s.word);
    return true;
  }

  void NoteIdle(const TableRef& t) {
    t.t->activity.fetch_add(1);
    if (shared->pump_waiting.load()) FutexWakeAll(&t.t->activity);
  }

  // Releases one hand-off token of a table whose other side may write the count too: never below zero.
  void ReleaseTokenIn(const TableRef& t) {
    int32_t n = t.t->tokens.load();
    while (n > 0 && !t.t->tokens.compare_exchange_weak(n, n - 1)) {
    }
    NoteIdle(t);
  }

  static void WakeIn(const TableRef& t, WakeId id) {
    const int used = t.Used();
    for (int i = 0; i < used; ++i) {
      Slot& s = t.slots[i];
      if (s.state.load() != kIdle) continue;
      for (auto& sid : s.ids) {
        if (sid.load() == id) {
          MakeBusy(t, s);  // fails only when it is running already: it will see the condition
          break;
        }
      }
    }
  }

  // The owner's wake: its own table, and the tables of the clients whose prefix the id carries.
  void WakeOwned(WakeId id) {
    WakeIn(own, id);
    const uint32_t prefix = static_cast<uint32_t>(id >> 32);
    if (prefix == WakePrefix()) return;
    std::lock_guard<std::mutex> lk(clients_mu);
    for (auto& c : clients) {
      if (c->prefix == prefix && !c->detached.load()) WakeIn(c->table, id);
    }
  }

  // A client's wake of a waiter it cannot reach: posted in its own segment for the host to carry out,
  // holding a hand-off token until it has.
  void Post(WakeId id) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      own.t->tokens.fetch_add(1);
      for (auto& slot : seg->wake_requests) {
        uint64_t expected = 0;
        if (slot.compare_exchange_strong(expected, id)) {
          uint64_t one = 1;
          (void)!write(nudge_fd, &one, sizeof(one));
          return;
        }
      }
      own.t->tokens.fetch_sub(1);
      NoteIdle(own);
      uint64_t one = 1;
      (void)!write(nudge_fd, &one, sizeof(one));
      sched_yield();
    }
    // The host does not drain its requests: it is gone or stuck, and nobody there waits for us.
  }

  void StopPumpThread() {
    std::lock_guard<std::mutex> lk(pump_mu);
    if (pump.joinable()) {
      pump_stop = true;
      shared->host.activity.fetch_add(1);
      FutexWakeAll(&shared->host.activity);
      if (auto* w = pump_word.load()) FutexWakeAll(w);
      pump.join();
      pump_stop = false;
    }
  }

  // Earliest deadline among idle participants (kForever when none).
  static Time NextDeadlineIn(const TableRef& t) {
    Time next = kForever;
    const int used = t.Used();
    for (int i = 0; i < used; ++i) {
      Slot& s = t.slots[i];
      if (s.state.load() == kIdle) next = std::min<Time>(next, s.deadline.load());
    }
    return next;
  }

  Time NextDeadline(const Clients& clients) {
    Time next = NextDeadlineIn(own);
    for (auto& c : clients) {
      if (!c->detached.load()) next = std::min(next, NextDeadlineIn(c->table));
    }
    return next;
  }

  // Frees the slots of processes that died while registered in a table; `keep` is its owner's pid.
  static void ReapIn(const TableRef& t, pid_t keep) {
    const int used = t.Used();
    for (int i = 0; i < used; ++i) {
      Slot& s = t.slots[i];
      uint32_t st = s.state.load();
      if (st == kFree || st == kClaiming) continue;
      int32_t pid = s.pid.load();
      if (pid == keep || ProcessAlive(pid)) continue;
      if (s.state.compare_exchange_strong(st, kFree) && st == kBusy) t.t->busy.fetch_sub(1);
    }
  }

  void ReapDead(const Clients& clients) {
    ReapIn(own, SelfPid());
    for (auto& c : clients) {
      if (c->detached.load()) continue;
      if (!ProcessAlive(c->pid)) {
        c->detached = true;
      } else {
        ReapIn(c->table, c->pid);
      }
    }
  }

  // Finds a table that is not quiet (and the client it belongs to, null for the own table); its activity
  // word was read before its counters.
  bool AllQuiet(const Clients& clients, std::atomic<uint32_t>** word,
                uint32_t* seen, uint64_t* sum, std::shared_ptr<ClientClock::Rep>* busy = nullptr) {
    *sum = 0;
    auto quiet = [&](const TableRef& t) {
      uint32_t a = t.t->activity.load();
      *sum += a;
      if (t.Quiet()) return true;
      *word = &t.t->activity;
      *seen = a;
      return false;
    };
    if (!quiet(own)) return false;
    for (auto& c : clients) {
      if (!c->detached.load() && !quiet(c->table)) {
        if (busy) *busy = c;
        return false;
      }
    }
    return true;
  }

  // Waits until every participant waits (settling briefly so that hand-offs in flight land), with `clients`
  // refreshed on each round (and left holding the clients on return). False when `stop` became true.
  bool WaitQuiescent(const std::atomic<bool>& stop, Clients& clients) {
    int stagnant = 0;
    for (;;) {
      if (stop.load()) return false;
      std::atomic<uint32_t>* word = nullptr;
      uint32_t seen = 0;
      uint64_t sum = 0;
      std::shared_ptr<ClientClock::Rep> busy;  // keeps the word waited on mapped, and nothing else
      Refresh(clients);
      if (AllQuiet(clients, &word, &seen, &sum, &busy)) {
        for (int i = 0; i < kSettleYields; ++i) sched_yield();
        uint64_t again = 0;
        if (AllQuiet(clients, &word, &seen, &again) && again == sum) return true;
        continue;
      }
      clients.clear();
      pump_word.store(word);
      shared->pump_waiting.fetch_add(1);
      if (!stop.load()) FutexWait(word, seen, 50'000'000);
      shared->pump_waiting.fetch_sub(1);
      pump_word.store(nullptr);
      if (word->load() == seen && ++stagnant >= 4) {
        Refresh(clients);
        ReapDead(clients);
        clients.clear();
        stagnant = 0;
      }
    }
  }

  static void DueIn(const TableRef& t, Time now) {
    const int used = t.Used();
    for (int i = 0; i < used; ++i) {
      Slot& s = t.slots[i];
      if (s.state.load() == kIdle && s.deadline.load() <= now) MakeBusy(t, s);
    }
  }

  // Moves virtual time to t and wakes everyone whose deadline has come.
  void AdvanceTo(Time t, const Clients& clients) {
    if (t > shared->now.load()) shared->now.store(t);
    Time now = shared->now.load();
    DueIn(own, now);
    for (auto& c : clients) {
      if (!c->detached.load()) DueIn(c->table, now);
    }
  }

  void PumpLoop(std::unique_ptr<Clients> room) {
    Clients& clients = *room;  // reused round after round
    pump_running.store(1);
    FutexWakeAll(&pump_running);
    while (WaitQuiescent(pump_stop, clients)) {
      Time next = NextDeadline(clients);
      if (next == kForever) {
        // Nothing to advance to: sleep until something changes in any table (or a while passes).
        WaitWords words;
        words.Add(&shared->host.activity);
        for (auto& c : clients) {
          if (!c->detached.load()) words.Add(&c->table.t->activity);
        }
        std::atomic<uint32_t>* word = nullptr;
        uint32_t seen = 0;
        uint64_t sum = 0;
        const bool quiet = AllQuiet(clients, &word, &seen, &sum) && NextDeadline(clients) == kForever;
        clients.clear();
        if (!quiet) continue;
        pump_word.store(&shared->host.activity);
        shared->pump_waiting.fetch_add(1);
        if (!pump_stop.load()) FutexWaitAny(words, 50'000'000);
        shared->pump_waiting.fetch_sub(1);
        pump_word.store(nullptr);
        continue;
      }
      AdvanceTo(next, clients);
      clients.clear();
    }
  }
};

namespace {

std::mutex g_mu;
// Segments stay mapped for the life of the process, past static destruction: threads that end late still
// release their slots in them.
// (Reached through a function so that static initialisers of other files may use the clock.)
std::vector<Clock::Impl*>& AllSegments() {
  static auto* all = new std::vector<Clock::Impl*>();
  return *all;
}
std::atomic<Clock::Impl*> g_current{nullptr};

void* MapFd(int fd, size_t size, int prot) {
  void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool SizeAtLeast(int fd, size_t size, struct stat* st) {
  return fstat(fd, st) == 0 && static_cast<size_t>(st->st_size) >= size;
}

// A new segment owned by this process.
Clock::Impl* MakeOwned(ClockMode mode) {
  int fd = memfd_create("ryx-clock", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, sizeof(Shared)) != 0) {
    perror("ryx clock segment");
    abort();
  }
  void* p = MapFd(fd, sizeof(Shared), PROT_READ | PROT_WRITE);
  if (!p) {
    perror("ryx clock segment");
    abort();
  }
  // Clients may map it, never for writing, and nobody may change its size under a mapping.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
  auto* impl = new Clock::Impl();
  impl->shared_fd = fd;
  impl->shared = new (p) Shared();
  impl->shared->mode = static_cast<uint32_t>(mode);
  impl->shared->now.store(mode == ClockMode::kVirtual ? kTicksPerSecond : 0);
  impl->shared->magic = kMagic;
  impl->owner = true;
  impl->owner_pid = getpid();
  impl->own = TableRef{&impl->shared->host, impl->shared->slots, kHostSlots};
  return impl;
}

void Install(Clock::Impl* impl) {
  std::lock_guard<std::mutex> lk(g_mu);
  AllSegments().push_back(impl);
  g_current.store(impl);
}

Clock::Impl* CurrentImpl() {
  Clock::Impl* cur = g_current.load(std::memory_order_acquire);
  if (cur) return cur;
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_current.load()) {
    AllSegments().push_back(MakeOwned(ClockMode::kReal));
    g_current.store(AllSegments().back());
  }
  return g_current.load();
}

// A thread's participant slot in the current segment; registered busy on first use.
struct ThreadSlot {
  Clock::Impl* impl = nullptr;
  Slot* slot = nullptr;
  pid_t pid = 0;
  int idle_depth = 0;
  bool warned = false;

  ~ThreadSlot() { Release(); }

  void Release() {
    if (!slot) return;
    if (pid == SelfPid()) {
      uint32_t st = slot->state.exchange(kFree);
      if (st == kBusy) impl->own.t->busy.fetch_sub(1);
      impl->NoteIdle(impl->own);
    }
    slot = nullptr;
    impl = nullptr;
  }

  static Slot* Claim(const TableRef& t) {
    for (int i = 0; i < t.capacity; ++i) {
      Slot& s = t.slots[i];
      uint32_t expected = kFree;
      if (!s.state.compare_exchange_strong(expected, kClaiming)) continue;
      s.pid.store(SelfPid());
      s.tid.store(Gettid());
      s.deadline.store(kForever);
      for (auto& id : s.ids) id.store(0);
      t.t->busy.fetch_add(1);
      s.state.store(kBusy);
      int32_t used = t.t->used.load();
      while (used < i + 1 && !t.t->used.compare_exchange_weak(used, i + 1)) {
      }
      return &s;
    }
    return nullptr;
  }

  // Null when the table is full: the thread then waits without the clock's help.
  Slot* Get(Clock::Impl* cur) {
    if (slot && pid != SelfPid()) {
      // Inherited across fork: the slot belongs to the parent.
      slot = nullptr;
      impl = nullptr;
      idle_depth = 0;
    }
    if (slot && impl == cur) return slot;
    Release();
    Slot* s = Claim(cur->own);
    if (!s) {
      // Forked children that died without releasing theirs leave slots behind.
      Clock::Impl::ReapIn(cur->own, SelfPid());
      s = Claim(cur->own);
    }
    if (!s) {
      if (!warned) fprintf(stderr, "ryx clock: no participant slot left; this thread waits unscheduled\n");
      warned = true;
      return nullptr;
    }
    slot = s;
    impl = cur;
    pid = SelfPid();
    return slot;
  }
};

thread_local ThreadSlot t_slot;

// Waits without a slot: short real sleeps until ready or past the deadline.
bool WaitUnscheduled(Clock::Impl* impl, Time deadline, const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return true;
    if (impl->NowTime() >= deadline) return false;
    usleep(1000);
  }
}

// The wait loop: `sleep(word, timeout_ns)` blocks until a wake (or a change of fd) or the time-out.
template <class Sleep>
bool WaitIn(Clock::Impl* impl, Slot* s, Time deadline, const std::function<bool()>& ready, int poll_real_ms,
            Sleep sleep) {
  const TableRef& table = impl->own;
  const bool virt = impl->Virtual();
  bool result = false;
  for (;;) {
    // Look at the condition while still busy: a thread that was just woken must not go idle first,
    // or the virtual clock could jump past the hand-off it was woken for.
    if (ready()) {
      result = true;
      break;
    }
    Time now = impl->NowTime();
    if (now >= deadline) break;
    uint32_t w = s->word.load();
    s->deadline.store(deadline);
    uint32_t expected = kBusy;
    if (s->state.compare_exchange_strong(expected, kIdle)) {
      table.t->busy.fetch_sub(1);
      impl->NoteIdle(table);
    }
    // Published as waiting; look once more so that a wake between the first look and now is not lost.
    if (ready()) {
      result = true;
      break;
    }
    now = impl->NowTime();
    if (now >= deadline) break;
    int64_t timeout_ns = -1;
    if (!virt && deadline != kForever) timeout_ns = (deadline - now) * 100;
    if (poll_real_ms > 0) {
      int64_t cap = static_cast<int64_t>(poll_real_ms) * 1'000'000;
      if (timeout_ns < 0 || timeout_ns > cap) timeout_ns = cap;
    }
    sleep(w, timeout_ns);
    // Woken by a waker or the pump (busy again), or a time-out or spurious wake (still idle).
    expected = kIdle;
    if (s->state.load() == kIdle && ready()) {
      if (s->state.compare_exchange_strong(expected, kBusy)) table.t->busy.fetch_add(1);
      result = true;
      break;
    }
  }
  // Back to busy (a waker or the pump may have done it already).
  uint32_t expected = kIdle;
  if (s->state.compare_exchange_strong(expected, kBusy)) table.t->busy.fetch_add(1);
  s->deadline.store(kForever);
  for (auto& id : s->ids) id.store(0);
  return result;
}

int PollOnce(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : POLLERR;
  return r > 0 ? p.revents : 0;
}

}  // namespace

Clock::Clock() = default;

Clock& Clock::Get() {
  static Clock clock;
  return clock;
}

int Clock::InstallNew(ClockMode mode) {
  Impl* impl = MakeOwned(mode);
  Install(impl);
  return impl->shared_fd;
}

int Clock::SharedFd() const {
  Impl* impl = CurrentImpl();
  std::lock_guard<std::mutex> lk(g_mu);
  if (impl->client_fd < 0) {
    // A descriptor opened read-only: the mapping it gives cannot be made writable.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", impl->shared_fd);
    impl->client_fd = open(path, O_RDONLY | O_CLOEXEC);
    // Without /proc the sealed descriptor itself still refuses writable mappings.
    if (impl->client_fd < 0) impl->client_fd = fcntl(impl->shared_fd, F_DUPFD_CLOEXEC, 0);
  }
  return impl->client_fd;
}

bool Clock::Adopt(int shared_fd, int slots_fd, int nudge_fd) {
  struct stat sst;
  struct stat st;
  if (!SizeAtLeast(shared_fd, sizeof(Shared), &sst) || !SizeAtLeast(slots_fd, sizeof(ClientSegment), &st)) {
    return false;
  }
  Impl* cur = CurrentImpl();
  if (cur->seg && cur->seg_dev == st.st_dev && cur->seg_ino == st.st_ino) return true;
  // A host that is its own client stays the owner of its clock.
  struct stat own;
  if (cur->Owned() && fstat(cur->shared_fd, &own) == 0 && own.st_dev == sst.st_dev && own.st_ino == sst.st_ino) {
    return true;
  }
  void* shared = MapFd(shared_fd, sizeof(Shared), PROT_READ);
  void* seg = MapFd(slots_fd, sizeof(ClientSegment), PROT_READ | PROT_WRITE);
  auto* sh = static_cast<Shared*>(shared);
  auto* cs = static_cast<ClientSegment*>(seg);
  int fds[3] = {fcntl(shared_fd, F_DUPFD_CLOEXEC, 0), fcntl(slots_fd, F_DUPFD_CLOEXEC, 0),
                fcntl(nudge_fd, F_DUPFD_CLOEXEC, 0)};
  if (!sh || !cs || sh->magic != kMagic || sh->mode > 1 || cs->magic != kSlotsMagic || fds[0] < 0 || fds[1] < 0 ||
      fds[2] < 0) {
    if (sh) munmap(sh, sizeof(Shared));
    if (cs) munmap(cs, sizeof(ClientSegment));
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  auto* impl = new Impl();
  impl->shared = sh;
  impl->shared_fd = fds[0];
  impl->seg = cs;
  impl->seg_fd = fds[1];
  impl->seg_dev = st.st_dev;
  impl->seg_ino = st.st_ino;
  impl->nudge_fd = fds[2];
  impl->own = TableRef{&cs->table, cs->slots, kClientSlots};
  Install(impl);
  // The calling thread counts from now on; a token the host holds for the hand-over can go.
  t_slot.Get(impl);
  if (cs->handover.exchange(kAdopted) == kHeld) impl->ReleaseTokenIn(impl->own);
  return true;
}

ClockMode Clock::Mode() const { return static_cast<ClockMode>(CurrentImpl()->shared->mode); }

Time Clock::Now() const { return CurrentImpl()->NowTime(); }

void Clock::SleepFor(Time duration) { SleepUntil(Now() + (duration > 0 ? duration : 0)); }

void Clock::SleepUntil(Time deadline) {
  Wait({}, deadline, [] { return false; });
}

bool Clock::Wait(std::initializer_list<WakeId> ids, Time deadline, const std::function<bool()>& ready,
                 int poll_real_ms) {
  Impl* impl = CurrentImpl();
  Slot* s = t_slot.Get(impl);
  if (!s) return WaitUnscheduled(impl, deadline, ready);
  int n = 0;
  for (WakeId id : ids) {
    if (n < kMaxIds) s->ids[n++].store(id);
  }
  for (int i = n; i < kMaxIds; ++i) s->ids[i].store(0);
  return WaitIn(impl, s, deadline, ready, poll_real_ms,
                [s](uint32_t w, int64_t timeout_ns) { FutexWait(&s->word, w, timeout_ns); });
}

int Clock::WaitFd(int fd, short events, Time deadline) {
  Impl* impl = CurrentImpl();
  if (!impl->Virtual()) {
    // Real time needs no bookkeeping: poll until ready or the deadline.
    for (;;) {
      int timeout_ms = -1;
      if (deadline != kForever) {
        Time left = deadline - RealNow();
        if (left <= 0) return PollOnce(fd, events, 0);
        timeout_ms = static_cast<int>(std::min<Time>((left + 9'999) / 10'000, 1 << 30));
      }
      int r = PollOnce(fd, events, timeout_ms);
      if (r) return r;
      if (deadline != kForever && RealNow() >= deadline) return 0;
    }
  }
  int revents = 0;
  auto ready = [&] {
    revents = PollOnce(fd, events, 0);
    return revents != 0;
  };
  Slot* s = t_slot.Get(impl);
  if (!s) {
    WaitUnscheduled(impl, deadline, ready);
    return revents;
  }
  for (auto& id : s->ids) id.store(0);
  // The pump's wake at the deadline cannot interrupt poll: look at the clock every slice.
  WaitIn(impl, s, deadline, ready, 0, [fd, events](uint32_t, int64_t) { PollOnce(fd, events, kFdSliceMs); });
  return revents;
}

void Clock::Wake(WakeId id) {
  if (id == 0) return;
  Impl* impl = CurrentImpl();
  if (impl->Owned()) {
    impl->WakeOwned(id);
    return;
  }
  Impl::WakeIn(impl->own, id);
  if (impl->seg && static_cast<uint32_t>(id >> 32) != WakePrefix()) impl->Post(id);
}

Clock::IdleScope::IdleScope() {
  Impl* impl = CurrentImpl();
  Slot* s = t_slot.Get(impl);
  if (!s) return;
  active_ = true;
  if (t_slot.idle_depth++ == 0) {
    s->deadline.store(kForever);
    uint32_t expected = kBusy;
    if (s->state.compare_exchange_strong(expected, kIdle)) {
      impl->own.t->busy.fetch_sub(1);
      impl->NoteIdle(impl->own);
    }
  }
}

Clock::IdleScope::~IdleScope() {
  if (!active_) return;
  if (--t_slot.idle_depth == 0 && t_slot.slot) {
    uint32_t expected = kIdle;
    if (t_slot.slot->state.compare_exchange_strong(expected, kBusy)) t_slot.impl->own.t->busy.fetch_add(1);
  }
}

void Clock::TokenAcquire() { CurrentImpl()->own.t->tokens.fetch_add(1); }

void Clock::TokenRelease() {
  Impl* impl = CurrentImpl();
  impl->own.t->tokens.fetch_sub(1);
  impl->NoteIdle(impl->own);
}

void Clock::AdvanceBy(Time d) {
  Impl* impl = CurrentImpl();
  if (!impl->Virtual() || !impl->Owned()) {
    SleepFor(d);
    return;
  }
  Time target = impl->shared->now.load() + d;
  IdleScope idle;
  std::atomic<bool> never{false};
  Impl::Clients clients;
  for (;;) {
    impl->WaitQuiescent(never, clients);
    Time next = impl->NextDeadline(clients);
    if (next > target) next = target;
    impl->AdvanceTo(next, clients);
    if (next >= target) {
      impl->WaitQuiescent(never, clients);
      // Anything due exactly at target has been woken; done once it settled with nothing left due.
      if (impl->NextDeadline(clients) > target) return;
    }
  }
}

void Clock::StartPump() {
  Impl* impl = CurrentImpl();
  std::lock_guard<std::mutex> lk(impl->pump_mu);
  if (impl->pump.joinable() || !impl->Virtual() || !impl->Owned()) return;
  // Made here, and the pump's start-up awaited: a thread's start allocates, and so may not overlap a fork
  // of the caller's that follows at once.
  auto room = std::make_unique<Impl::Clients>();
  impl->pump_running.store(0);
  impl->pump = std::thread([impl, r = std::move(room)]() mutable { impl->PumpLoop(std::move(r)); });
  while (impl->pump_running.load() == 0) FutexWait(&impl->pump_running, 0, 1'000'000);
}

void Clock::StopPump() {
  Impl* impl = CurrentImpl();
  if (impl->Owned()) impl->StopPumpThread();
}

void Clock::Participate() { t_slot.Get(CurrentImpl()); }

int Clock::BusyCount() const {
  Impl* impl = CurrentImpl();
  int n = impl->own.t->busy.load();
  if (impl->Owned()) {
    Impl::Clients clients;
    impl->Refresh(clients);
    for (auto& c : clients) {
      if (!c->detached.load()) n += std::max(0, c->table.t->busy.load());
    }
  }
  return n;
}

int Clock::ParticipantCount() const {
  Impl* impl = CurrentImpl();
  int n = 0;
  const int used = impl->own.Used();
  for (int i = 0; i < used; ++i) n += impl->own.slots[i].state.load() != kFree ? 1 : 0;
  return n;
}

// ---- the host's side of a client's slot segment

std::shared_ptr<ClientClock> ClientClock::Create(pid_t pid, uint32_t prefix, std::string* error) {
  Clock::Impl* impl = CurrentImpl();
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + strerror(errno);
    return nullptr;
  };
  if (!impl->Owned()) {
    errno = EPERM;
    return fail("not the clock's owner");
  }
  auto rep = std::make_shared<Rep>();
  rep->impl = impl;
  rep->pid = pid;
  rep->prefix = prefix;
  rep->fd = memfd_create("ryx-clock-slots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (rep->fd < 0 || ftruncate(rep->fd, sizeof(ClientSegment)) != 0) return fail("clock slot segment");
  // The client writes its slots; it cannot change the size under the host's mapping.
  if (fcntl(rep->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return fail("sealing");
  void* p = MapFd(rep->fd, sizeof(ClientSegment), PROT_READ | PROT_WRITE);
  if (!p) return fail("mapping the clock slot segment");
  rep->seg = new (p) ClientSegment();
  rep->seg->magic = kSlotsMagic;
  rep->table = TableRef{&rep->seg->table, rep->seg->slots, kClientSlots};
  rep->nudge = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rep->nudge < 0) return fail("eventfd");
  if (pid == getpid()) {
    // The host is its own client (tests): it keeps its own table, and the segment only makes the hello.
    rep->self = true;
    rep->table = impl->own;
    return std::shared_ptr<ClientClock>(new ClientClock(rep));
  }
  {
    std::lock_guard<std::mutex> lk(impl->clients_mu);
    if (impl->clients.size() >= kMaxClients) {
      errno = EMFILE;
      return fail("too many client processes on the clock");
    }
    impl->clients.push_back(rep);
  }
  impl->NoteIdle(impl->own);  // a pump asleep on the old set of tables looks again
  return std::shared_ptr<ClientClock>(new ClientClock(rep));
}

ClientClock::ClientClock(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

ClientClock::~ClientClock() {
  Detach();
  Clock::Impl* impl = rep_->impl;
  // A forked child has neither the list nor, perhaps, a usable lock of it.
  if (rep_->self || !impl->Owned()) return;
  {
    std::lock_guard<std::mutex> lk(impl->clients_mu);
    auto& v = impl->clients;
    v.erase(std::remove(v.begin(), v.end(), rep_), v.end());
  }
  // The pump (or a driving AdvanceBy) may still hold the segment for the rest of its round: wait for it to
  // let go, so that unmapping and freeing happen here and never on the pump.
  while (rep_.use_count() > 1) {
    rep_->table.t->activity.fetch_add(1);
    FutexWakeAll(&rep_->table.t->activity);
    impl->NoteIdle(impl->own);
    usleep(100);
  }
}

pid_t ClientClock::Pid() const { return rep_->pid; }
uint32_t ClientClock::Prefix() const { return rep_->prefix; }
int ClientClock::SlotsFd() const { return rep_->fd; }
int ClientClock::NudgeFd() const { return rep_->nudge; }

void ClientClock::Wake(WakeId id) {
  if (id != 0 && !rep_->detached.load()) Clock::Impl::WakeIn(rep_->table, id);
}

void ClientClock::TokenRelease() { rep_->impl->ReleaseTokenIn(rep_->table); }

void ClientClock::HoldForAdoption() {
  if (rep_->self) return;
  uint32_t expected = kNotAdopted;
  if (rep_->seg->handover.compare_exchange_strong(expected, kHeld)) rep_->seg->table.tokens.fetch_add(1);
}

void ClientClock::ReleaseAdoptionHold() {
  if (rep_->self) return;
  uint32_t expected = kHeld;
  if (rep_->seg->handover.compare_exchange_strong(expected, kNotAdopted)) TokenRelease();
}

void ClientClock::ServeWakeRequests() {
  uint64_t count;
  (void)!read(rep_->nudge, &count, sizeof(count));
  for (auto& slot : rep_->seg->wake_requests) {
    WakeId id = slot.exchange(0);
    if (id == 0) continue;
    // The host's waiters, or another client's (a window's answer to a sender in another process); an id
    // that names nobody's waiter wakes nobody.
    rep_->impl->WakeOwned(id);
    TokenRelease();
  }
}

void ClientClock::Detach() {
  if (rep_->detached.exchange(true)) return;
  rep_->impl->NoteIdle(rep_->impl->own);
  // A pump asleep on this client's table lets go of it now.
  if (!rep_->self) {
    rep_->table.t->activity.fetch_add(1);
    FutexWakeAll(&rep_->table.t->activity);
  }
}

}  // namespace ryx
