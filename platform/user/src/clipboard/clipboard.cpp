// The clipboard calls over the shared store, and this process's side of it: which thread has it open, the
// handles it gave out, and the viewers it serves.
#include "ryx/clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop.h"
#include "formats.h"
#include "global_memory.h"
#include "store.h"

namespace ryx::clipboard {
namespace {

constexpr uint32_t kFirstRegistered = 0xC000;
constexpr uint32_t kLastRegistered = 0xFFFF;
constexpr size_t kMaxFormatName = 255;
// Chain messages waiting for a process that does not poll are dropped beyond this.
constexpr size_t kMaxQueuedMessages = 256;

struct CachedHandle {
  uint32_t format;
  uint32_t source;  // the format on the clipboard it was made from
  uint32_t stamp;   // that format's stamp
  HGLOBAL handle;
};

struct State {
  std::mutex mu;
  pid_t pid = 0;  // the process the state below belongs to (a forked child starts afresh)

  // Open clipboard.
  bool open = false;
  std::thread::id open_thread;
  HWND open_hwnd = nullptr;
  int open_fd = -1;
  std::string open_path;
  bool changed = false;

  std::string path;  // the store the fields below belong to
  bool baseline = false;
  uint32_t seen_change = 0;
  std::vector<CachedHandle> cache;

  std::map<int, ViewerCallback> callbacks;
  int next_callback = 1;
  MessageSender sender;
  WakeId wake = 0;
};

State& S() {
  static auto* s = new State();
  return *s;
}

bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void FreeCache(State& s) {
  for (auto& c : s.cache) FreeOwnedGlobal(c.handle);
  s.cache.clear();
}

// Brings the state to this process and store; call with s.mu held.
Store Current(State& s) {
  if (s.pid != getpid()) {
    // A forked child shares the parent's open lock; it does not have the clipboard open itself.
    if (s.open_fd >= 0) close(s.open_fd);
    s.open = false;
    s.open_fd = -1;
    FreeCache(s);
    s.baseline = false;
    s.pid = getpid();
  }
  std::string path = DefaultStorePath();
  if (path != s.path) {
    FreeCache(s);
    s.baseline = false;
    s.path = path;
  }
  return Store(path);
}

bool OpenHere(const State& s) { return s.open && s.open_thread == std::this_thread::get_id(); }

// Drops cached handles whose format changed or went away.
void PruneCache(State& s, const Snapshot& snap) {
  const auto present = snap.Present();
  auto stale = [&](const CachedHandle& c) {
    const FormatRecord* src = snap.Find(c.source);
    bool valid =
        src && src->stamp == c.stamp && (c.format == c.source || SynthesisSource(c.format, present) == c.source);
    if (!valid) FreeOwnedGlobal(c.handle);
    return !valid;
  };
  s.cache.erase(std::remove_if(s.cache.begin(), s.cache.end(), stale), s.cache.end());
}

void SetBaseline(State& s, const Store& store) {
  if (s.baseline) return;
  StoreHeader h;
  store.LoadHeader(&h);
  s.seen_change = h.change_count;
  s.baseline = true;
}

void Enqueue(Snapshot& snap, const MessageRecord& m) {
  if (snap.messages.size() < kMaxQueuedMessages) snap.messages.push_back(m);
}

// Viewers whose process ended leave the chain as if they had called ChangeClipboardChain, so the chain
// behind them keeps working. Part of every update.
void PruneDeadViewers(Snapshot& snap) {
  for (size_t i = 0; i < snap.viewers.size();) {
    if (Alive(snap.viewers[i].pid)) {
      ++i;
      continue;
    }
    const ViewerRecord dead = snap.viewers[i];
    uint64_t next = i + 1 < snap.viewers.size() ? snap.viewers[i + 1].hwnd : 0;
    snap.viewers.erase(snap.viewers.begin() + static_cast<ptrdiff_t>(i));
    if (snap.header.viewer_hwnd == dead.hwnd && snap.header.viewer_pid == dead.pid) {
      snap.header.viewer_hwnd = next;
      snap.header.viewer_pid = i < snap.viewers.size() ? snap.viewers[i].pid : 0;
    } else if (snap.header.viewer_hwnd) {
      Enqueue(snap, {snap.header.viewer_hwnd, snap.header.viewer_pid, kChangeCbChain, dead.hwnd, next});
    }
  }
  if (snap.header.viewer_pid && !Alive(snap.header.viewer_pid)) {
    snap.header.viewer_hwnd = 0;  // a first window nobody can serve any more
    snap.header.viewer_pid = 0;
  }
  auto gone = [](const MessageRecord& m) { return !Alive(m.pid); };
  snap.messages.erase(std::remove_if(snap.messages.begin(), snap.messages.end(), gone), snap.messages.end());
}

DWORD Update(const Store& store, const std::function<bool(Snapshot&)>& change) {
  return store.Update([&](Snapshot& snap) {
    size_t viewers = snap.viewers.size(), messages = snap.messages.size();
    PruneDeadViewers(snap);
    bool pruned = viewers != snap.viewers.size() || messages != snap.messages.size();
    return change(snap) || pruned;
  });
}

// Counts a change that an opener left behind (it closed nothing: it died with the clipboard open).
bool CountPendingChange(Snapshot& snap) {
  if (!(snap.header.flags & kFlagPendingChange)) return false;
  snap.header.flags &= ~kFlagPendingChange;
  ++snap.header.change_count;
  return true;
}

// A change left by an opener that died before closing: the clipboard is marked changed but nobody has it
// open. Returns the open lock (the caller closes it) when there is one, else -1. Call with s.mu held.
int LockAbandonedChange(const State& s, const Store& store, const StoreHeader& h) {
  if (!(h.flags & kFlagPendingChange) || (s.open && s.open_path == store.Path())) return -1;
  DWORD ignored;
  return store.TryLockOpen(&ignored);  // fails while it is open elsewhere: a change being made
}

// A viewer is a window of a process. Window handles are meant to be unique across processes, but this
// process's own window is preferred when two processes use the same value.
std::vector<ViewerRecord>::iterator FindViewer(Snapshot& snap, uint64_t hwnd) {
  const int32_t me = getpid();
  auto& v = snap.viewers;
  auto own = std::find_if(v.begin(), v.end(), [&](const ViewerRecord& r) { return r.hwnd == hwnd && r.pid == me; });
  if (own != v.end()) return own;
  return std::find_if(v.begin(), v.end(), [&](const ViewerRecord& r) { return r.hwnd == hwnd; });
}

int32_t PidOf(Snapshot& snap, uint64_t hwnd) {
  auto it = FindViewer(snap, hwnd);
  return it == snap.viewers.end() ? 0 : it->pid;
}

LRESULT Send(State& s, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  MessageSender sender;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    sender = s.sender;
  }
  return sender ? sender(hwnd, message, wparam, lparam) : 0;
}

HWND ToHwnd(uint64_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }
uint64_t FromHwnd(HWND h) { return reinterpret_cast<uintptr_t>(h); }

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// The data of a format as a reader gets it (made from another format when it is not there itself).
std::optional<std::vector<uint8_t>> ReadFormat(const Snapshot& snap, uint32_t format) {
  const FormatRecord* rec = snap.Find(format);
  uint32_t source = format;
  if (!rec) {
    source = SynthesisSource(format, snap.Present());
    rec = source ? snap.Find(source) : nullptr;
  }
  std::vector<uint8_t> data;
  if (!rec || snap.ReadData(*rec, &data) != ERROR_SUCCESS) return std::nullopt;
  return source == format ? data : ConvertFormat(source, format, data);
}

// What the desktop gets of the clipboard: its text and its picture.
desktop::Contents DesktopContents(const Snapshot& snap) {
  desktop::Contents c;
  if (auto text = ReadFormat(snap, CF_TEXT)) {
    std::string t(text->begin(), text->end());
    c.text = t.substr(0, t.find('\0'));
  }
  c.dib = ReadFormat(snap, CF_DIB);
  return c;
}

bool SameContents(const desktop::Contents& a, const desktop::Contents& b) { return a.text == b.text && a.dib == b.dib; }

// Takes in what another desktop program put on the clipboard, as a change of the clipboard made by no
// window of ours. Not while another thread or process has the clipboard open: that change comes first, and
// the desktop's is looked at again next time. Call with s.mu held.
void SyncFromDesktop(State& s, const Store& store) {
  if (!desktop::ChangeSeen()) return;
  int lock = -1;
  if (!OpenHere(s)) {
    DWORD ignored;
    lock = store.TryLockOpen(&ignored);
    if (lock < 0) return;
  }
  Snapshot now;
  store.Load(&now);
  // The store outlives a desktop session (a new X server, a new login keep the runtime folder): what it holds
  // from another session is not this desktop's clipboard, and the marks it noted name windows of another
  // server.
  const uint64_t session = desktop::Session();
  const bool stale = session != 0 && now.desktop_session != session;
  const desktop::Mark known = stale ? desktop::Mark{} : desktop::Mark{now.desktop_owner, now.desktop_stamp};
  desktop::Contents contents;
  desktop::Mark mark;
  if (desktop::Take(store.Path(), known, &contents, &mark)) {
    Update(store, [&](Snapshot& snap) {
      if (snap.desktop_owner == mark.owner && snap.desktop_session == session) {
        if (snap.desktop_stamp == mark.stamp) return false;  // taken already
        // A watcher that had not yet heard when the owner took the clipboard (it had just connected, or the
        // news was still on its way) took it without the time. The same owner (its window number may come
        // again with a later program) with the same contents is that copy: taken already, now with its time.
        if ((snap.desktop_stamp == 0 || mark.stamp == 0) && SameContents(DesktopContents(snap), contents)) {
          if (mark.stamp == 0) return false;
          snap.desktop_stamp = mark.stamp;
          return true;
        }
      }
      snap.formats.clear();
      auto add = [&](uint32_t format, std::vector<uint8_t> data) {
        FormatRecord rec;
        rec.format = format;
        rec.stamp = ++snap.header.sequence;
        rec.length = data.size();
        rec.fresh = std::make_shared<const std::vector<uint8_t>>(std::move(data));
        snap.formats.push_back(rec);
      };
      ++snap.header.sequence;
      if (contents.text) {
        std::vector<uint8_t> text(contents.text->begin(), contents.text->end());
        text.push_back(0);
        add(CF_TEXT, std::move(text));
      }
      if (contents.dib) add(CF_DIB, std::move(*contents.dib));
      snap.header.owner_hwnd = 0;
      snap.header.owner_pid = 0;
      ++snap.header.change_count;
      snap.desktop_owner = mark.owner;
      snap.desktop_stamp = mark.stamp;
      snap.desktop_session = session;
      return true;
    });
    FreeCache(s);
  } else if (stale) {
    // Nobody holds the new session's clipboard: it starts empty, as the desktop's own does.
    const bool owned = desktop::Owned();
    Update(store, [&](Snapshot& snap) {
      if (snap.desktop_session == session) return false;  // another process of the session was first
      if (!owned && !snap.formats.empty()) {
        snap.formats.clear();
        ++snap.header.sequence;
        snap.header.owner_hwnd = 0;
        snap.header.owner_pid = 0;
        ++snap.header.change_count;
      }
      snap.desktop_owner = 0;
      snap.desktop_stamp = 0;
      snap.desktop_session = session;
      return true;
    });
    FreeCache(s);
  }
  if (lock >= 0) close(lock);
}

}  // namespace

std::string StorePath() { return DefaultStorePath(); }

int SetViewerCallback(ViewerCallback callback) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  if (!s.baseline) SyncFromDesktop(s, store);
  SetBaseline(s, store);
  int id = s.next_callback++;
  s.callbacks[id] = std::move(callback);
  return id;
}

void RemoveViewerCallback(int id) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  s.callbacks.erase(id);
}

void SetMessageSender(MessageSender sender) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  s.sender = std::move(sender);
}

WakeId ChangeWakeId() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.wake) s.wake = NewWakeId();
  return s.wake;
}

bool ChangePending() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  SetBaseline(s, store);
  StoreHeader h;
  store.LoadHeader(&h);
  if (int fd = LockAbandonedChange(s, store, h); fd >= 0) {
    close(fd);
    return true;
  }
  if (h.change_count != s.seen_change || h.message_count > 0 || (h.viewer_pid && !Alive(h.viewer_pid))) return true;
  if (!desktop::ChangeSeen()) return false;
  // Only when it can be taken in now; while the clipboard is open elsewhere a waiter would spin on it.
  if (OpenHere(s)) return true;
  DWORD ignored;
  int fd = store.TryLockOpen(&ignored);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool PollChanges() {
  State& s = S();
  std::vector<MessageRecord> mine;
  std::vector<ViewerCallback> callbacks;
  uint64_t head = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    Store store = Current(s);
    SyncFromDesktop(s, store);
    if (!s.baseline) {
      SetBaseline(s, store);
      return false;
    }
    StoreHeader h;
    store.LoadHeader(&h);
    if (int fd = LockAbandonedChange(s, store, h); fd >= 0) {
      Update(store, CountPendingChange);
      close(fd);
      store.LoadHeader(&h);
    }
    if (h.message_count > 0 || (h.viewer_pid && !Alive(h.viewer_pid))) {
      const int32_t me = getpid();
      Update(store, [&](Snapshot& snap) {
        auto it = std::stable_partition(snap.messages.begin(), snap.messages.end(),
                                        [&](const MessageRecord& m) { return m.pid != me; });
        mine.assign(it, snap.messages.end());
        snap.messages.erase(it, snap.messages.end());
        h = snap.header;
        return !mine.empty();
      });
    }
    if (h.change_count != s.seen_change) {
      s.seen_change = h.change_count;
      changed = true;
      for (auto& [id, cb] : s.callbacks) callbacks.push_back(cb);
      if (h.viewer_pid == getpid()) head = h.viewer_hwnd;
    }
  }
  for (const auto& m : mine) {
    Send(s, ToHwnd(m.hwnd), m.message, static_cast<WPARAM>(m.wparam), static_cast<LPARAM>(m.lparam));
  }
  for (auto& cb : callbacks) cb();
  if (head) Send(s, ToHwnd(head), kDrawClipboard, 0, 0);
  return changed;
}

bool SendToViewer(HWND viewer, UINT message, WPARAM wparam, LPARAM lparam) {
  State& s = S();
  int32_t pid = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    Store store = Current(s);
    Snapshot snap;
    store.Load(&snap);
    pid = PidOf(snap, FromHwnd(viewer));
    if (pid == 0) return false;
    if (pid != getpid()) {
      MessageRecord m{FromHwnd(viewer), pid, message, static_cast<uint64_t>(wparam), static_cast<uint64_t>(lparam)};
      return Update(store, [&](Snapshot& snap2) {
               Enqueue(snap2, m);
               return true;
             }) == ERROR_SUCCESS;
    }
  }
  Send(s, viewer, message, wparam, lparam);
  return true;
}

}  // namespace ryx::clipboard

using namespace ryx::clipboard;

BOOL OpenClipboard(HWND new_owner) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  if (OpenHere(s)) {
    s.open_hwnd = new_owner;
    return TRUE;
  }
  if (s.open) return Fail(ERROR_ACCESS_DENIED);
  DWORD error = ERROR_SUCCESS;
  int fd = store.TryLockOpen(&error);
  if (fd < 0) return Fail(error);
  s.open = true;
  s.open_thread = std::this_thread::get_id();
  s.open_hwnd = new_owner;
  s.open_fd = fd;
  s.open_path = store.Path();
  s.changed = false;
  StoreHeader h;
  store.LoadHeader(&h);
  if (h.flags & kFlagPendingChange) Update(store, CountPendingChange);
  return TRUE;
}

BOOL CloseClipboard() {
  State& s = S();
  ryx::WakeId wake = 0;
  DWORD error = ERROR_SUCCESS;
  std::optional<desktop::Contents> to_desktop;
  std::string path;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    Current(s);
    if (!OpenHere(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
    if (s.changed) {
      // A change made now belongs to this desktop session, also before the desktop has taken it.
      const uint64_t session = desktop::Session();
      error = Update(Store(s.open_path), [&](Snapshot& snap) {
        const bool counted = CountPendingChange(snap);
        if (session == 0 || snap.desktop_session == session) return counted;
        snap.desktop_session = session;
        return true;
      });
    }
    if (s.changed && error == ERROR_SUCCESS && desktop::Active()) {
      Snapshot snap;
      Store(s.open_path).Load(&snap);
      to_desktop = DesktopContents(snap);
      path = s.open_path;
    }
    // The clipboard is let go even when the change could not be counted: never leave it locked.
    close(s.open_fd);
    s.open = false;
    s.open_fd = -1;
    wake = s.changed ? s.wake : 0;
    s.changed = false;
  }
  if (wake) ryx::Clock::Get().Wake(wake);
  if (to_desktop) {
    // The desktop's clipboard follows ours; the store notes which selection is ours, so that its watchers do
    // not take it in again.
    desktop::Mark mark;
    error = desktop::Publish(path, *to_desktop, &mark);
    if (error == ERROR_SUCCESS) {
      const uint64_t session = desktop::Session();
      Update(Store(path), [&](Snapshot& snap) {
        snap.desktop_owner = mark.owner;
        snap.desktop_stamp = mark.stamp;
        snap.desktop_session = session;
        return true;
      });
    }
  }
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL EmptyClipboard() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Current(s);
  if (!OpenHere(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
  const uint64_t owner = FromHwnd(s.open_hwnd);
  DWORD error = Update(Store(s.open_path), [&](Snapshot& snap) {
    snap.formats.clear();
    ++snap.header.sequence;
    snap.header.owner_hwnd = owner;
    snap.header.owner_pid = getpid();
    snap.header.flags |= kFlagPendingChange;
    return true;
  });
  if (error != ERROR_SUCCESS) return Fail(error);
  s.changed = true;
  FreeCache(s);
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE mem) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Current(s);
  if (!OpenHere(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN), nullptr;
  if (format == 0) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  if (!mem) return Fail(ERROR_NOT_SUPPORTED), nullptr;
  auto data = std::make_shared<std::vector<uint8_t>>();
  if (!CopyGlobal(mem, data.get())) return Fail(ERROR_INVALID_HANDLE), nullptr;
  const bool already_owned = IsOwnedGlobal(mem);
  uint32_t stamp = 0;
  std::vector<uint32_t> present;
  DWORD error = Update(Store(s.open_path), [&](Snapshot& snap) {
    stamp = ++snap.header.sequence;
    FormatRecord rec;
    rec.format = format;
    rec.stamp = stamp;
    rec.length = data->size();
    rec.fresh = data;
    auto it = std::find_if(snap.formats.begin(), snap.formats.end(),
                           [&](const FormatRecord& f) { return f.format == format; });
    if (it != snap.formats.end()) {
      *it = rec;  // a format placed again keeps its place
    } else {
      snap.formats.push_back(rec);
    }
    snap.header.flags |= kFlagPendingChange;
    PruneCache(s, snap);
    return true;
  });
  if (error != ERROR_SUCCESS) return Fail(error), nullptr;
  s.changed = true;
  if (!already_owned) {
    // The caller's block becomes the clipboard's handle for the format, as it would be on Windows.
    TakeGlobal(mem);
    s.cache.push_back({format, format, stamp, mem});
  }
  return mem;
}

HANDLE GetClipboardData(UINT format) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  if (!OpenHere(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN), nullptr;
  if (!s.changed) SyncFromDesktop(s, store);
  Snapshot snap;
  DWORD error = Store(s.open_path).Load(&snap);
  if (error != ERROR_SUCCESS) return Fail(error), nullptr;
  PruneCache(s, snap);
  const FormatRecord* rec = snap.Find(format);
  uint32_t source = format;
  if (!rec) {
    source = SynthesisSource(format, snap.Present());
    rec = source ? snap.Find(source) : nullptr;
  }
  if (!rec) return Fail(ERROR_NOT_FOUND), nullptr;
  for (const auto& c : s.cache) {
    if (c.format == format) return c.handle;  // still valid: PruneCache kept it
  }
  std::vector<uint8_t> data;
  error = snap.ReadData(*rec, &data);
  if (error != ERROR_SUCCESS) return Fail(error), nullptr;
  if (source != format) data = ConvertFormat(source, format, data);
  HGLOBAL handle = NewOwnedGlobal(data.data(), data.size());
  if (!handle) return nullptr;
  s.cache.push_back({format, source, rec->stamp, handle});
  return handle;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Snapshot snap;
  Store store = Current(s);
  if (!s.changed) SyncFromDesktop(s, store);
  store.Load(&snap);
  auto present = snap.Present();
  return std::find(present.begin(), present.end(), format) != present.end() || SynthesisSource(format, present) ? TRUE
                                                                                                                : FALSE;
}

UINT EnumClipboardFormats(UINT format) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  if (!OpenHere(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN), 0;
  if (format == 0 && !s.changed) SyncFromDesktop(s, store);
  Snapshot snap;
  Store(s.open_path).Load(&snap);
  auto visible = VisibleFormats(snap.Present());
  SetLastError(ERROR_SUCCESS);
  if (format == 0) return visible.empty() ? 0 : visible.front();
  auto it = std::find(visible.begin(), visible.end(), format);
  return it == visible.end() || it + 1 == visible.end() ? 0 : *(it + 1);
}

int CountClipboardFormats() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Snapshot snap;
  Store store = Current(s);
  if (!s.changed) SyncFromDesktop(s, store);
  store.Load(&snap);
  return static_cast<int>(VisibleFormats(snap.Present()).size());
}

DWORD GetClipboardSequenceNumber() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  StoreHeader h;
  Current(s).LoadHeader(&h);
  return h.sequence;
}

HWND GetClipboardOwner() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  StoreHeader h;
  Current(s).LoadHeader(&h);
  return ToHwnd(h.owner_hwnd);
}

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

uint32_t FindName(const Snapshot& snap, const std::string& name) {
  for (const auto& n : snap.names) {
    if (SameName(n.name, name)) return n.format;
  }
  return 0;
}

}  // namespace

UINT RegisterClipboardFormatA(LPCSTR name) {
  if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER), 0;
  std::string wanted(name, strnlen(name, kMaxFormatName + 1));
  if (wanted.size() > kMaxFormatName) return Fail(ERROR_INVALID_PARAMETER), 0;
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Store store = Current(s);
  {
    Snapshot snap;
    store.Load(&snap);
    if (uint32_t id = FindName(snap, wanted)) return id;
  }
  uint32_t id = 0;
  DWORD error = Update(store, [&](Snapshot& snap) {
    id = FindName(snap, wanted);  // another process may have registered it meanwhile
    if (id) return false;
    uint32_t last = kFirstRegistered - 1;
    for (const auto& n : snap.names) last = std::max(last, n.format);
    if (last >= kLastRegistered) return false;
    id = last + 1;
    snap.names.push_back({id, wanted});
    return true;
  });
  if (error != ERROR_SUCCESS) return Fail(error), 0;
  if (!id) return Fail(ERROR_NOT_ENOUGH_MEMORY), 0;
  return id;
}

int GetClipboardFormatNameA(UINT format, LPSTR name, int max_count) {
  if (!name || max_count <= 0) return Fail(ERROR_INVALID_PARAMETER), 0;
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  Snapshot snap;
  Current(s).Load(&snap);
  for (const auto& n : snap.names) {
    if (n.format != format) continue;
    size_t len = std::min(n.name.size(), static_cast<size_t>(max_count - 1));
    std::memcpy(name, n.name.data(), len);
    name[len] = '\0';
    return static_cast<int>(len);
  }
  return Fail(ERROR_INVALID_PARAMETER), 0;
}

HWND SetClipboardViewer(HWND new_viewer) {
  if (!new_viewer) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  State& s = S();
  uint64_t previous = 0;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    Store store = Current(s);
    // The first viewer of this process hears of what the desktop holds now with the WM_DRAWCLIPBOARD it is
    // sent below, not a second time as a change.
    if (!s.baseline) SyncFromDesktop(s, store);
    SetBaseline(s, store);
    const uint64_t hwnd = FromHwnd(new_viewer);
    DWORD error = Update(store, [&](Snapshot& snap) {
      const bool in_chain = std::any_of(snap.viewers.begin(), snap.viewers.end(),
                                        [&](const ViewerRecord& v) { return v.hwnd == hwnd && v.pid == getpid(); });
      if (in_chain || (snap.header.viewer_hwnd == hwnd && snap.header.viewer_pid == getpid())) {
        refused = true;
        return false;
      }
      previous = snap.header.viewer_hwnd;
      snap.viewers.insert(snap.viewers.begin(), ViewerRecord{hwnd, getpid()});
      snap.header.viewer_hwnd = hwnd;
      snap.header.viewer_pid = getpid();
      return true;
    });
    if (error != ERROR_SUCCESS) return Fail(error), nullptr;
    if (refused) return Fail(ERROR_ALREADY_EXISTS), nullptr;
  }
  Send(s, new_viewer, kDrawClipboard, 0, 0);
  SetLastError(ERROR_SUCCESS);
  return ToHwnd(previous);
}

BOOL ChangeClipboardChain(HWND remove, HWND next) {
  if (!remove) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  State& s = S();
  uint64_t head = 0;
  bool was_head = false, queued = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    Store store = Current(s);
    const uint64_t gone = FromHwnd(remove), after = FromHwnd(next);
    DWORD error = Update(store, [&](Snapshot& snap) {
      ViewerRecord removed{gone, 0};
      int32_t after_pid = 0;
      auto it = FindViewer(snap, gone);
      if (it != snap.viewers.end()) {
        removed = *it;
        it = snap.viewers.erase(it);
        // The window that followed it is the `next` it names, when the chain was kept in order.
        if (it != snap.viewers.end() && it->hwnd == after) after_pid = it->pid;
      }
      if (after && !after_pid) after_pid = PidOf(snap, after);
      if (snap.header.viewer_hwnd == gone && (!removed.pid || snap.header.viewer_pid == removed.pid)) {
        was_head = true;
        snap.header.viewer_hwnd = after;
        snap.header.viewer_pid = after_pid;
      } else if (snap.header.viewer_hwnd && snap.header.viewer_pid != getpid()) {
        Enqueue(snap,
                {snap.header.viewer_hwnd, snap.header.viewer_pid, kChangeCbChain, gone, static_cast<uint64_t>(after)});
        queued = true;
      } else {
        head = snap.header.viewer_hwnd;
      }
      return true;
    });
    if (error != ERROR_SUCCESS) return Fail(error);
  }
  if (was_head) return TRUE;
  if (queued || !head) return FALSE;
  return Send(s, ToHwnd(head), kChangeCbChain, reinterpret_cast<WPARAM>(remove), reinterpret_cast<LPARAM>(next))
             ? TRUE
             : FALSE;
}

HWND GetClipboardViewer() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  StoreHeader h;
  Current(s).LoadHeader(&h);
  return ToHwnd(h.viewer_hwnd);
}
