// Per-thread message queues: sent and posted messages, the quit flag, WM_PAINT and WM_TIMER made when the
// queue is otherwise empty, modal loops, focus and activation.
//
// A thread that waits for messages waits on the shared clock (so in virtual time a thread in GetMessage
// counts as waiting and timers fire by virtual time). The renderer's thread first runs Qt's pending events,
// which turn input into queued messages; on the real clock it sleeps inside Qt's event loop instead, woken by
// input, by a post from another thread or by its next timer.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

std::mutex g_queues_mu;
std::map<DWORD, std::weak_ptr<ThreadQueue>>* g_queues = new std::map<DWORD, std::weak_ptr<ThreadQueue>>();
thread_local std::shared_ptr<ThreadQueue> t_queue;
// Key-down state of the calling thread, indexed by the low byte of the virtual key: GetOrPeek sets
// 0x8000 when it retrieves a key-down and 0 on a key-up, even on a peek that does not remove the
// message, and GetKeyState reads it back.
thread_local SHORT t_keys[256];

std::mutex g_cursor_mu;
POINT g_cursor{0, 0};
// The last window made foreground, shared by all threads of the process; GetForegroundWindow
// reports null once that window has gone.
std::atomic<HWND> g_foreground{nullptr};
std::atomic<int> g_beeps{0};
// Set by EndModalLoops and never cleared here; ModalLoop checks it before each message it waits
// for.
std::atomic<bool> g_modal_loops_ended{false};

// Always returns false, so callers that must return something else write `return Fail(e), 0;` or
// `Fail(e), nullptr`.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Both bounds zero means any message; otherwise the range is inclusive, so lo 0x100 and hi 0x109
// take both ends, and lo greater than hi matches nothing.
bool InRange(UINT message, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (message >= lo && message <= hi); }

// A null filter takes every message, the value -1 only thread messages (no window), and any other
// handle only its own messages.
bool Matches(HWND filter, HWND hwnd) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(-1)) return hwnd == nullptr;
  return hwnd == filter;
}

// Stamps the message with the current tick count and cursor position, as posted messages are.
MSG Make(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  MSG m{hwnd, message, wparam, lparam, GetTickCount(), CursorPos()};
  return m;
}

// The next message for the caller without waiting. Sent messages are handled on the way.
bool Retrieve(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  // Sent messages run before the posted list is scanned, so anything their handlers post is seen
  // in this same call.
  ProcessSentMessages(q);
  {
    std::lock_guard<std::mutex> lk(q.mu);
    for (auto it = q.posted.begin(); it != q.posted.end();) {
      // Messages of destroyed windows are dropped even when they would not match the filter.
      if (it->hwnd && !Get(it->hwnd)) {
        it = q.posted.erase(it);  // its window has gone
        continue;
      }
      if (Matches(filter, it->hwnd) && InRange(it->message, lo, hi)) {
        *out = *it;
        // The first match in posting order is taken; a peek without remove leaves it in place.
        if (remove) q.posted.erase(it);
        return true;
      }
      ++it;
    }
    // WM_QUIT comes only after every matching posted message, and only for a null or -1 filter; it
    // is made from the flag, so two PostQuitMessage calls yield one WM_QUIT.
    if (q.quit && InRange(WM_QUIT, lo, hi) && (!filter || filter == reinterpret_cast<HWND>(-1))) {
      *out = Make(nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0);
      if (remove) q.quit = false;
      return true;
    }
  }
  // WM_PAINT for a window of this thread that needs it.
  if (InRange(WM_PAINT, lo, hi)) {
    // q.mu is released before the window lock is taken, so the two are not held together here.
    std::lock_guard<std::recursive_mutex> lk(Mu());
    for (auto& w : AllWindows()) {
      if (w->queue.get() != &q || !w->invalid || !Matches(filter, w->hwnd)) continue;
      // Windows of built-in kinds have their invalid flag cleared without ever getting a WM_PAINT.
      if (w->kind != Kind::kCustom && w->kind != Kind::kDialog) {
        w->invalid = false;
        continue;
      }
      // A hidden window keeps its invalid flag, so it is painted once it is shown.
      if (!IsWindowVisible(w->hwnd)) continue;
      *out = Make(w->hwnd, WM_PAINT, 0, 0);
      return true;
    }
  }
  if (InRange(WM_TIMER, lo, hi)) {
    std::lock_guard<std::mutex> lk(q.mu);
    Time now = Now();
    // The one due longest: a short timer whose handler takes longer than its period is due again at once,
    // and must not starve the others.
    TimerEntry* next = nullptr;
    for (auto& t : q.timers) {
      // Among due timers the earliest due wins: at now 150, timers due at 100 and 140 give the one
      // due at 100.
      if (t.due > now || !Matches(filter, t.hwnd)) continue;
      if (!next || t.due < next->due) next = &t;
    }
    if (next) {
      *out = Make(next->hwnd, WM_TIMER, next->id, reinterpret_cast<LPARAM>(next->proc));
      // The next due time counts from now, not from the old due time: period 50, due 100, taken at
      // 180 gives 230, so a late timer does not fire repeatedly to catch up.
      if (remove) next->due = now + next->period;
      return true;
    }
  }
  return false;
}

// The earliest due time over all the queue's timers, whatever filter the caller uses, or kForever
// if there are none; it serves as the wait deadline, so a due timer ends the wait.
Time NextTimer(ThreadQueue& q) {
  std::lock_guard<std::mutex> lk(q.mu);
  Time next = kForever;
  for (auto& t : q.timers) next = std::min(next, t.due);
  return next;
}

// Sleeps until the queue changes, the deadline passes, or (for a thread with windows) the clipboard changes.
void WaitForWork(ThreadQueue& q, uint64_t seen, Time deadline) {
  // Only threads owning windows watch the clipboard.
  const bool watch = q.windows > 0;
  auto ready = [&] { return q.signal.load() != seen || (watch && ClipboardPending(q)); };
  // Checked before sleeping, so a post made after the caller took its snapshot is not slept
  // through.
  if (ready()) return;
  if (q.qt && Clock::Get().Mode() == ClockMode::kReal) {
    // Changes made by other processes are seen by polling.
    Time limit = watch ? Now() + Milliseconds(100) : kForever;
    render::Wait(std::min(deadline, limit));
    return;
  }
  // Waits on the queue's own wake id and, when watching, the clipboard's change wake id; the ready
  // predicate decides whether a wake counts.
  Clock::Get().Wait({q.wake, watch ? ryx::clipboard::ChangeWakeId() : 0}, deadline, ready, watch ? 50 : 0);
}

bool GetOrPeek(LPMSG msg, HWND filter, UINT lo, UINT hi, bool remove, bool wait) {
  auto q = CurrentQueue();
  for (;;) {
    // The snapshot is taken before pumping and retrieving, so a post that lands after a failed
    // retrieve still differs from it and WaitForWork returns at once.
    uint64_t seen = q->signal.load();
    if (q->qt) render::Pump();
    if (q->windows > 0) PollClipboard(*q);
    MSG m;
    if (Retrieve(*q, &m, filter, lo, hi, remove)) {
      if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) t_keys[m.wParam & 0xFF] = static_cast<SHORT>(0x8000);
      if (m.message == WM_KEYUP || m.message == WM_SYSKEYUP) t_keys[m.wParam & 0xFF] = 0;
      // Only removed messages become the last message that GetMessageTime and GetMessagePos read.
      if (remove) q->last = m;
      *msg = m;
      return true;
    }
    if (!wait) return false;
    WaitForWork(*q, seen, NextTimer(*q));
  }
}

}  // namespace

std::shared_ptr<ThreadQueue> CurrentQueue() {
  // A thread_local whose pid differs from the process's, as in a forked child, is replaced by a
  // fresh queue with a new tid and wake id, which also takes over the map entry.
  if (!t_queue || t_queue->pid != getpid()) {
    auto q = std::make_shared<ThreadQueue>();
    q->pid = getpid();
    q->tid = static_cast<DWORD>(syscall(SYS_gettid));
    q->thread = std::this_thread::get_id();
    q->wake = NewWakeId();
    t_queue = q;
    std::lock_guard<std::mutex> lk(g_queues_mu);
    (*g_queues)[q->tid] = q;
  }
  return t_queue;
}

std::shared_ptr<ThreadQueue> QueueOfThreadId(DWORD tid) {
  std::lock_guard<std::mutex> lk(g_queues_mu);
  auto it = g_queues->find(tid);
  if (it == g_queues->end()) return nullptr;
  auto q = it->second.lock();
  // Unknown ids, queues whose thread has ended and queues of another process all give null.
  return q && q->pid == getpid() ? q : nullptr;
}

// Bumps the counter that waiters compare with their snapshot, then wakes clock waiters and, for
// the renderer's thread, the Qt loop.
void Signal(ThreadQueue& q) {
  q.signal.fetch_add(1);
  Clock::Get().Wake(q.wake);
  if (q.qt) render::WakeUp();
}

void PostTo(ThreadQueue& q, const MSG& msg) {
  {
    // The message is appended under the lock and the signal sent after it is released.
    std::lock_guard<std::mutex> lk(q.mu);
    q.posted.push_back(msg);
  }
  Signal(q);
}

void QueueSentMessage(ThreadQueue& q, const std::shared_ptr<SentMessage>& s) {
  {
    std::lock_guard<std::mutex> lk(q.mu);
    q.sent.push_back(s);
  }
  Signal(q);
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc = nullptr;
  Kind kind;
  {
    // The window lock is held only to read the procedure and kind, and released before the call,
    // so the procedure may call back into these functions.
    std::lock_guard<std::recursive_mutex> lk(Mu());
    WindowPtr w = Get(hwnd);
    if (!w) return 0;
    proc = w->proc;
    kind = w->kind;
    // The renderer's own messages go to the built-in class, never to a program's procedure.
    if (message >= 0x10000) proc = kind == Kind::kCustom || kind == Kind::kDialog ? nullptr : w->cls->proc;
  }
  // Handled whatever the procedure: a child window gets the focus, a top-level window is
  // activated.
  if (message == kMsgTakeFocus) {
    if (GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) {
      SetFocus(hwnd);
    } else {
      SetActiveWindow(hwnd);
    }
    return 0;
  }
  if (!proc) return 0;
  return proc(hwnd, message, wparam, lparam);
}

void RunSent(const std::shared_ptr<SentMessage>& s) {
  auto q = CurrentQueue();
  LPARAM lparam = s->lparam;
  // For WM_COPYDATA with a completion callback, the procedure receives a pointer to the message's
  // own copied data rather than the sender's lParam.
  if (s->message == WM_COPYDATA && s->on_done) lparam = reinterpret_cast<LPARAM>(&s->copydata);
  // Counts nested sends being handled on this thread, for InSendMessage.
  ++q->in_send;
  LRESULT r = 0;
  try {
    r = CallProc(s->hwnd, s->message, s->wparam, lparam);
  } catch (...) {
    --q->in_send;
    s->result = 0;
    s->done = true;
    // done is set before the wake, so the sender's predicate sees it when it wakes.
    Clock::Get().Wake(s->wake);
    if (s->on_done) s->on_done(0);
    throw;
  }
  --q->in_send;
  s->result = r;
  s->done = true;
  Clock::Get().Wake(s->wake);
  if (s->on_done) s->on_done(r);
}

// Takes one message at a time and drops the lock while it runs, so sends queued by its handler are
// drained in the same call; returns whether any ran.
bool ProcessSentMessages(ThreadQueue& q) {
  bool any = false;
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> lk(q.mu);
      if (q.sent.empty()) return any;
      s = q.sent.front();
      q.sent.pop_front();
    }
    any = true;
    RunSent(s);
  }
}

void RemoveTimersOf(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  if (!w) return;
  // Locks the queue that owns the window, which may belong to another thread.
  std::lock_guard<std::mutex> lk(w->queue->mu);
  auto& v = w->queue->timers;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const TimerEntry& t) { return t.hwnd == hwnd; }), v.end());
}

// Returns true once done() holds, and false when modal loops are ended, WM_QUIT arrives or
// GetMessageA fails.
bool ModalLoop(const std::function<bool()>& done, HWND dialog) {
  while (!done()) {
    if (g_modal_loops_ended.load()) return false;
    MSG m;
    BOOL r = GetMessageA(&m, nullptr, 0, 0);
    if (r == 0) {
      // The quit is posted again so the enclosing message loop also ends.
      PostQuitMessage(static_cast<int>(m.wParam));
      return false;
    }
    if (r == -1) return false;
    // Messages used for dialog or property-sheet navigation are neither translated nor dispatched.
    if (dialog && IsWindow(dialog) &&
        (IsPropertySheet(dialog) ? PropertySheetMessage(dialog, &m) : IsDialogMessageA(dialog, &m))) {
      continue;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return true;
}

POINT CursorPos() {
  std::lock_guard<std::mutex> lk(g_cursor_mu);
  return g_cursor;
}

void SetCursorPosInternal(POINT p) {
  std::lock_guard<std::mutex> lk(g_cursor_mu);
  g_cursor = p;
}

}  // namespace ryx::user::win

namespace ryx::user {
int BeepCount() { return win::g_beeps.load(); }

void EndModalLoops() {
  // The flag is set before the wake messages are posted, so every loop woken by them sees it.
  win::g_modal_loops_ended = true;
  // A loop waiting in GetMessage looks at the flag once a message comes: each thread of the process gets one.
  std::vector<std::shared_ptr<win::ThreadQueue>> queues;
  {
    std::lock_guard<std::mutex> lk(win::g_queues_mu);
    for (auto& [tid, weak] : *win::g_queues) {
      if (auto q = weak.lock(); q && q->pid == getpid()) queues.push_back(q);
    }
  }
  // The wake message has no window, so DispatchMessageA drops it, and it only serves to return a
  // waiting GetMessage.
  for (auto& q : queues) win::PostTo(*q, MSG{nullptr, win::kMsgWake, 0, 0, 0, {}});
}

bool ModalLoopsEnded() { return win::g_modal_loops_ended.load(); }
}  // namespace ryx::user

using namespace ryx::user::win;

// ---- sending and posting

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  // A handle of another process goes to SendRemote with the default cross-process timeout; its
  // result is returned without saying whether the send succeeded.
  if (!IsOwnHandle(hwnd)) {
    bool ok = false;
    return SendRemote(hwnd, message, wparam, lparam, ryx::Milliseconds(ryx::user::kCrossProcessSendTimeoutMs), &ok);
  }
  // Timeout 0 here means the send waits for as long as it takes.
  SendMessageTimeoutA(hwnd, message, wparam, lparam, SMTO_NORMAL, 0, &result);
  return static_cast<LRESULT>(result);
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT, UINT timeout_ms,
                            PDWORD_PTR result) {
  if (result) *result = 0;
  if (!IsOwnHandle(hwnd)) {
    bool ok = false;
    // For a cross-process send, timeout 0 means the default cross-process timeout rather than no
    // limit.
    ryx::Time limit = ryx::Milliseconds(timeout_ms ? timeout_ms : ryx::user::kCrossProcessSendTimeoutMs);
    LRESULT r = SendRemote(hwnd, message, wparam, lparam, limit, &ok);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return ok ? TRUE : FALSE;
  }
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  auto q = CurrentQueue();
  // A window of the calling thread is called directly, without queueing.
  if (w->queue == q) {
    LRESULT r = CallProc(hwnd, message, wparam, lparam);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return TRUE;
  }
  auto s = std::make_shared<SentMessage>();
  s->hwnd = hwnd;
  s->message = message;
  s->wparam = wparam;
  s->lparam = lparam;
  s->wake = ryx::NewWakeId();
  QueueSentMessage(*w->queue, s);
  ryx::Time deadline = timeout_ms ? ryx::Now() + ryx::Milliseconds(timeout_ms) : ryx::kForever;
  // Messages sent to this thread meanwhile are handled, so two threads sending to each other do not lock up.
  while (!s->done.load()) {
    uint64_t seen = q->signal.load();
    ProcessSentMessages(*q);
    if (s->done.load()) break;
    // Wakes on either the reply or a change to this thread's own queue; the latter lets the loop
    // run incoming sends before waiting again.
    bool ready = ryx::Clock::Get().Wait({s->wake, q->wake}, deadline, [&] {
      if (s->done.load()) return true;
      std::lock_guard<std::mutex> lk(q->mu);
      return !q->sent.empty() || q->signal.load() != seen;
    });
    // On timeout the message is removed from the target's queue only if it has not been taken yet;
    // one already taken still runs, but its result is not reported.
    if (!ready && !s->done.load()) {
      std::lock_guard<std::mutex> lk(w->queue->mu);
      auto& v = w->queue->sent;
      v.erase(std::remove(v.begin(), v.end(), s), v.end());
      return Fail(ERROR_TIMEOUT), 0;
    }
  }
  if (result) *result = static_cast<DWORD_PTR>(s->result);
  return TRUE;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // A null window posts a thread message to the caller's own queue.
  if (!hwnd) {
    PostTo(*CurrentQueue(), MSG{nullptr, message, wparam, lparam, GetTickCount(), CursorPos()});
    return TRUE;
  }
  // Windows of other processes cannot be posted to.
  if (!IsOwnHandle(hwnd)) return Fail(ERROR_ACCESS_DENIED);
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  PostTo(*w->queue, MSG{hwnd, message, wparam, lparam, GetTickCount(), CursorPos()});
  return TRUE;
}

BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  auto q = QueueOfThreadId(thread_id);
  if (!q) return Fail(ERROR_INVALID_THREAD_ID);
  PostTo(*q, MSG{nullptr, message, wparam, lparam, GetTickCount(), CursorPos()});
  return TRUE;
}

void PostQuitMessage(int exit_code) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // A flag, not a queue entry: a second call before the quit is retrieved just replaces the exit
    // code.
    q->quit = true;
    q->quit_code = exit_code;
  }
  Signal(*q);
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER), -1;
  // A filter of -1 (thread messages only) is accepted without checking for a window.
  if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !IsWindow(hwnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), -1;
  GetOrPeek(msg, hwnd, filter_min, filter_max, true, true);
  // With waiting on, GetOrPeek returns only once it has a message, so msg is always filled;
  // WM_QUIT gives FALSE.
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (!msg) return FALSE;
  // Only the PM_REMOVE bit decides whether the message is taken.
  return GetOrPeek(msg, hwnd, filter_min, filter_max, (remove & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL WaitMessage() {
  auto q = CurrentQueue();
  uint64_t seen = q->signal.load();
  if (q->qt) render::Pump();
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // Posted, sent or quit work returns at once; due timers and pending paints only end the wait
    // through the deadline and signal.
    if (!q->posted.empty() || !q->sent.empty() || q->quit) return TRUE;
  }
  WaitForWork(*q, seen, NextTimer(*q));
  return TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  // Shift, Ctrl and Alt make no character (and leave the characters of the keys they go with).
  if (msg->wParam == VK_SHIFT || msg->wParam == VK_CONTROL || msg->wParam == VK_MENU) return FALSE;
  auto q = CurrentQueue();
  char c = 0;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // Entries are popped until one has this key, and earlier entries for other keys are discarded:
    // with (A,'a') then (B,'b') queued, a key-down of B drops A and gives 'b'.
    while (!q->chars.empty()) {
      auto [vk, ch] = q->chars.front();
      q->chars.pop_front();
      if (vk == static_cast<int>(msg->wParam)) {
        c = ch;
        break;
      }
    }
  }
  if (!c) return FALSE;
  // The character is posted to the back of the queue, so it arrives after messages already queued.
  PostTo(*q, MSG{msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, static_cast<WPARAM>(
                     static_cast<unsigned char>(c)), msg->lParam, msg->time, msg->pt});
  return TRUE;
}

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  // A timer message carrying a callback goes to the callback with the current tick count, never to
  // the window procedure.
  if (msg->message == WM_TIMER && msg->lParam) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!Get(msg->hwnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  LRESULT r = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  if (msg->message == WM_PAINT) {
    // A procedure that answers WM_PAINT without painting would otherwise be asked again at once.
    if (WindowPtr w = Get(msg->hwnd)) {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      w->invalid = false;
    }
  }
  return r;
}

BOOL InSendMessage() { return CurrentQueue()->in_send > 0 ? TRUE : FALSE; }

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// Window messages and clipboard formats share one name registry.
UINT RegisterWindowMessageA(LPCSTR name) { return RegisterClipboardFormatA(name); }

DWORD GetMessageTime() { return CurrentQueue()->last.time; }

DWORD GetMessagePos() {
  POINT p = CurrentQueue()->last.pt;
  // Each coordinate is cut to 16 bits, so a negative x keeps its two's-complement low word.
  return MAKELONG(static_cast<WORD>(p.x), static_cast<WORD>(p.y));
}

DWORD GetCurrentThreadId() { return CurrentQueue()->tid; }

SHORT GetKeyState(int virtual_key) { return t_keys[virtual_key & 0xFF]; }

// ---- timers

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    WindowPtr w = Get(hwnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    q = w->queue;
  } else {
    q = CurrentQueue();
  }
  // The period is forced into the USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM range.
  elapse_ms = std::clamp<UINT>(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  ryx::Time period = ryx::Milliseconds(elapse_ms);
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id && (hwnd || id); });
    if (it == q->timers.end()) {
      // A new thread timer ignores the id passed and takes the next number from the queue's
      // counter.
      if (!hwnd) id = ++q->next_thread_timer;
      q->timers.push_back({hwnd, id, period, ryx::Now() + period, proc});
    } else {
      it->period = period;
      it->due = ryx::Now() + period;
      it->proc = proc;
    }
    // A window timer with id 0 is stored as 0 but reported as 1.
    result = hwnd ? (id ? id : 1) : id;
  }
  // The owning thread is signalled so a thread already waiting picks up the new deadline.
  Signal(*q);
  return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    WindowPtr w = Get(hwnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue;
  } else {
    q = CurrentQueue();
  }
  std::lock_guard<std::mutex> lk(q->mu);
  auto& v = q->timers;
  auto it = std::find_if(v.begin(), v.end(), [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == v.end()) return Fail(ERROR_INVALID_PARAMETER);
  v.erase(it);
  // A WM_TIMER already taken from the queue is not called back; one still to be made never is.
  return TRUE;
}

// ---- focus, activation, capture, cursor

HWND SetActiveWindow(HWND hwnd) {
  auto q = CurrentQueue();
  if (hwnd) {
    WindowPtr w = Get(hwnd);
    // Only windows of the calling thread can be activated, and a child is replaced by its
    // top-level window.
    if (!w || w->queue != q) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    hwnd = TopLevelOf(hwnd);
  }
  HWND old;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    old = q->active;
    // Activating the window already active sends no messages.
    if (old == hwnd) return old;
    q->active = hwnd;
  }
  // The old window is told first, then the new one is made foreground, raised and told, each
  // lParam naming the other window.
  if (old && IsWindow(old)) SendMessageA(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
  if (hwnd) {
    g_foreground = hwnd;
    if (WindowPtr w = Get(hwnd)) {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      if (w->queue->qt) render::Raise(*w);
    }
    SendMessageA(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
  }
  return old;
}

HWND GetActiveWindow() { return CurrentQueue()->active; }

HWND SetFocus(HWND hwnd) {
  auto q = CurrentQueue();
  if (hwnd) {
    WindowPtr w = Get(hwnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    if (w->queue != q) return Fail(ERROR_WINDOW_OF_OTHER_THREAD), nullptr;
    HWND top = TopLevelOf(hwnd);
    // Focusing a window first activates its top-level window, so its WM_ACTIVATE comes before
    // WM_KILLFOCUS and WM_SETFOCUS.
    if (q->active != top) SetActiveWindow(top);
  }
  HWND old;
  {
    std::lock_guard<std::mutex> lk(q->mu);
    old = q->focus;
    if (old == hwnd) return old;
    q->focus = hwnd;
  }
  if (old && IsWindow(old)) SendMessageA(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd && IsWindow(hwnd)) {
    if (WindowPtr w = Get(hwnd)) {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      if (w->queue->qt) render::Focus(*w);
    }
    SendMessageA(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  }
  return old;
}

HWND GetFocus() { return CurrentQueue()->focus; }

BOOL SetForegroundWindow(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  if (!w) return FALSE;
  g_foreground = TopLevelOf(hwnd);
  // Activation only happens for a window of the calling thread; for others only the foreground
  // record changes.
  if (w->queue == CurrentQueue()) SetActiveWindow(hwnd);
  return TRUE;
}

HWND GetForegroundWindow() {
  HWND h = g_foreground.load();
  return IsWindow(h) ? h : nullptr;
}

BOOL BringWindowToTop(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Top-level windows become foreground; children are only moved to the top of the z-order.
  if (!(w->style & WS_CHILD)) return SetForegroundWindow(hwnd);
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

HWND SetCapture(HWND hwnd) {
  // Capture is per thread, and the handle is stored without checking it.
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lk(q->mu);
  HWND old = q->capture;
  q->capture = hwnd;
  return old;
}

HWND GetCapture() { return CurrentQueue()->capture; }

BOOL ReleaseCapture() {
  SetCapture(nullptr);
  return TRUE;
}

// Where the pointer is on the desktop, asked of the display each time (it moves over other programs'
// windows too); offscreen, and on threads without the renderer, the last place input or SetCursorPos put it.
BOOL GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  POINT at;
  if (render::PointerPos(&at)) SetCursorPosInternal(at);
  *point = CursorPos();
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  SetCursorPosInternal({x, y});
  render::MovePointer(x, y);
  return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
  // Only remembered per thread and handed back; nothing is shown.
  static thread_local HCURSOR current = nullptr;
  HCURSOR old = current;
  current = cursor;
  return old;
}

BOOL MessageBeep(UINT) {
  // Only counted, for BeepCount; no sound is made.
  ++g_beeps;
  return TRUE;
}
