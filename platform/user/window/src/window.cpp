// Window classes and windows: the table of this process's windows, creation and destruction, the window
// longs, properties, text, geometry, visibility and the default window procedure.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// Per-process state behind T(): the windows keyed by the full handle value, the low-half counter
// for new handles, the class list (system and registered), the atom counter and the cascade
// counter for default positions. Callers in this file take Mu() before calling T().
struct Table {
  pid_t pid = 0;
  std::map<uint64_t, WindowPtr> windows;
  // Low 32 bits of the next handle; CreateWindowExA adds 2 after each use, so a process's windows
  // get 0x100, 0x102, 0x104 and so on in their low half.
  uint32_t next_handle = 0x100;
  std::vector<std::shared_ptr<ClassInfo>> classes;
  // Shared by system and registered classes, except that "#32770" is given 0x8002 without taking a
  // number from this counter.
  ATOM next_atom = 0xC000;
  // Only ever incremented; CreateWindowExA takes it modulo 8 to pick one of eight cascade
  // positions.
  int default_position = 0;
};

// Made before any thread can race for them; a forked child starts with its own (its parent's windows are
// not its own, and a lock its parent held would never be released).
Table* g_table = nullptr;

// The table is set and its pid stored before RegisterBuiltinClasses runs, so any call back into
// T() made during that registration finds the pid already matching and gets the new table rather
// than building another.
Table& T() {
  if (!g_table || g_table->pid != getpid()) {
    g_table = new Table();  // a parent's table stays behind in a forked child, never to be touched
    g_table->pid = getpid();
    RegisterBuiltinClasses();
  }
  return *g_table;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Fail(DWORD error) {
  // Returns false so callers that return other types can write Fail(code), 0 with the comma
  // operator and still record the error.
  SetLastError(error);
  return false;
}

// The handle's integer value is the key into the table, process id bits included.
uint64_t Value(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Message boxes without a script are real dialogs when there is a display to show them on.
const bool g_presenter_installed = [] {
  // Runs once during static initialisation; each box starts the renderer before handing the text,
  // caption and type to render::MessageBox.
  ryx::user::SetMessageBoxPresenter(
      [](HWND owner, const std::string& text, const std::string& caption, UINT type) -> std::optional<int> {
        render::Start();
        return render::MessageBox(owner, text, caption, type);
      });
  return true;
}();

}  // namespace

// Process-wide recursive mutex, rebuilt after a fork the way the table is; the old one is never
// freed, because a thread that no longer exists may still hold it. It is recursive because the
// functions here lock and then call Get, T or IsWindowVisible, which lock again.
std::recursive_mutex& Mu() {
  struct Lock {
    std::recursive_mutex* mu = new std::recursive_mutex();
    pid_t pid = getpid();
  };
  static Lock lock;
  if (lock.pid != getpid()) {
    lock.mu = new std::recursive_mutex();
    lock.pid = getpid();
  }
  return *lock.mu;
}

bool SameTextNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Returns a shared pointer, so the Window record outlives a concurrent destruction for as long as
// the caller holds it; handles of other processes are never in this table and yield null.
WindowPtr Get(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto& t = T();
  auto it = t.windows.find(Value(hwnd));
  return it == t.windows.end() ? nullptr : it->second;
}

// A snapshot copy in ascending handle order, so callers may create or destroy windows while
// walking it.
std::vector<WindowPtr> AllWindows() {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  std::vector<WindowPtr> out;
  for (auto& [h, w] : T().windows) out.push_back(w);
  return out;
}

// The process id is the upper half of the handle: pid 1234 with counter 0x100 gives (1234 << 32) |
// 0x100, which maps back to 1234.
pid_t ProcessOfHandle(HWND hwnd) { return static_cast<pid_t>(Value(hwnd) >> 32); }
bool IsOwnHandle(HWND hwnd) { return hwnd && ProcessOfHandle(hwnd) == getpid(); }

// Every change a renderer must show goes through here; the version bump and the dirty mark always
// go together.
void Touch(Window& w) {
  ++w.version;
  render::MarkDirty(w.hwnd);
}

// Climbs while the window is a child with a parent still in the table; a child whose parent is
// gone counts as its own top level, so null comes back only for an unknown handle.
HWND TopLevelOf(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  while (w && (w->style & WS_CHILD) && w->parent) {
    WindowPtr p = Get(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->hwnd : nullptr;
}

// The border takes the first match of thick frame 4, dialog frame 3 or plain border 1, then the
// edges add 2 and 1. Because WS_CAPTION is WS_BORDER plus WS_DLGFRAME, a captioned window without
// a thick frame gets border 3. Example: WS_OVERLAPPEDWINDOW with WS_EX_CLIENTEDGE gives 4 + 2 = 6
// on each side and 6 + 23 = 29 on top.
void NonClientSize(DWORD style, DWORD exstyle, RECT* a) {
  int border = 0;
  if (style & WS_THICKFRAME) {
    border = 4;
  } else if ((style & WS_DLGFRAME) || (exstyle & WS_EX_DLGMODALFRAME)) {
    border = 3;
  } else if (style & WS_BORDER) {
    border = 1;
  }
  if (exstyle & WS_EX_CLIENTEDGE) border += 2;
  if (exstyle & WS_EX_STATICEDGE) border += 1;
  a->left = a->right = a->bottom = border;
  a->top = border;
  // Both caption bits must be set; WS_DLGFRAME alone adds no caption height.
  if ((style & WS_CAPTION) == WS_CAPTION) a->top += (exstyle & WS_EX_TOOLWINDOW) ? 18 : 23;
}

// Always at origin (0,0); only width and height carry information. Example: a 300x200
// WS_OVERLAPPEDWINDOW loses 4 + 4 across and 27 + 4 down, leaving 292x169; sizes that would go
// negative clamp to 0.
RECT ClientRectOf(const Window& w) {
  RECT nc;
  if (w.style & WS_CHILD) {
    // Controls keep only their edges outside the client area.
    nc = {0, 0, 0, 0};
    // Children ignore NonClientSize entirely, so a child with a caption style still has only this
    // 0, 1 or 2 pixel edge.
    int edge = (w.exstyle & WS_EX_CLIENTEDGE) ? 2 : ((w.style & WS_BORDER) ? 1 : 0);
    nc.left = nc.top = nc.right = nc.bottom = edge;
  } else {
    NonClientSize(w.style, w.exstyle, &nc);
  }
  RECT r{0, 0, std::max<LONG>(0, w.rect.right - w.rect.left - nc.left - nc.right),
         std::max<LONG>(0, w.rect.bottom - w.rect.top - nc.top - nc.bottom)};
  return r;
}

// The client area's top-left corner relative to the window's own top-left corner.
static POINT ClientOffset(const Window& w) {
  // Only the left and top insets matter for an offset, so the right and bottom ones are never
  // filled for children.
  RECT nc{0, 0, 0, 0};
  if (w.style & WS_CHILD) {
    int edge = (w.exstyle & WS_EX_CLIENTEDGE) ? 2 : ((w.style & WS_BORDER) ? 1 : 0);
    nc.left = nc.top = edge;
  } else {
    NonClientSize(w.style, w.exstyle, &nc);
  }
  return {nc.left, nc.top};
}

// A child's rect is relative to its parent's client area, so the parent's client origin is added
// recursively up to a top level, whose rect is already in screen terms. Example: a captioned
// overlapped window at (100,50) has its client origin at (104,77); a WS_BORDER child at (10,10)
// inside it has (115,88).
POINT ClientOriginOnScreen(const Window& w) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  POINT off = ClientOffset(w);
  POINT p{w.rect.left + off.x, w.rect.top + off.y};
  if ((w.style & WS_CHILD) && w.parent) {
    if (WindowPtr parent = Get(w.parent)) {
      POINT o = ClientOriginOnScreen(*parent);
      p.x += o.x;
      p.y += o.y;
    }
  }
  return p;
}

// Preference order: a local class of the same instance returns at once, otherwise a system class,
// otherwise the first local class of another instance; a name match is case-insensitive.
std::shared_ptr<ClassInfo> FindClass(const std::string& name, HINSTANCE instance) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto& classes = T().classes;
  std::shared_ptr<ClassInfo> any_local, system;
  for (auto& c : classes) {
    if (!SameTextNoCase(c->name, name)) continue;
    if (c->system) {
      system = c;
    } else if (c->instance == instance) {
      return c;
    } else if (!any_local) {
      any_local = c;
    }
  }
  // Programs and plug-ins may name their own classes with another module's handle (or none).
  return system ? system : any_local;
}

// No duplicate check is made here, and system classes get no instance and the CS_DBLCLKS style.
void RegisterSystemClass(const std::string& name, WNDPROC proc, Kind kind, int wnd_extra, HBRUSH background) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto c = std::make_shared<ClassInfo>();
  c->name = name;
  c->proc = proc;
  c->kind = kind;
  c->system = true;
  c->wnd_extra = wnd_extra;
  c->background = background;
  c->style = CS_DBLCLKS;
  c->atom = name == "#32770" ? 0x8002 : T().next_atom++;
  T().classes.push_back(c);
}

// An integer atom matches by atom alone and ignores the instance; a string goes through
// FindClass's preference order.
static std::shared_ptr<ClassInfo> ClassByNameOrAtom(LPCSTR name, HINSTANCE instance) {
  if (!name) return nullptr;
  if (IS_INTRESOURCE(name)) {
    ATOM atom = LOWORD(reinterpret_cast<uintptr_t>(name));
    std::lock_guard<std::recursive_mutex> lk(Mu());
    for (auto& c : T().classes) {
      if (c->atom == atom) return c;
    }
    return nullptr;
  }
  return FindClass(name, instance);
}

std::string ClassNameOf(const Window& w) { return w.cls ? w.cls->name : std::string(); }

// First match in ascending handle order; children, windows being destroyed and windows whose
// WM_CREATE has not yet returned are skipped, and a null class or title matches any.
HWND FindLocalTopLevel(const char* cls, const char* title) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  for (auto& [h, w] : T().windows) {
    if ((w->style & WS_CHILD) || w->destroying || !w->created) continue;
    if (cls && !SameTextNoCase(w->cls->name, cls)) continue;
    if (title && !SameTextNoCase(w->text, title)) continue;
    return w->hwnd;
  }
  return nullptr;
}

}  // namespace ryx::user::win

using namespace ryx::user::win;
using ryx::user::win::Fail;

// ---- classes

static ATOM RegisterClassCommon(const WNDCLASSEXA& wc) {
  // The class name and the window procedure are both required; the comma expression returns 0 as
  // the failed atom.
  if (!wc.lpszClassName || !wc.lpfnWndProc) return Fail(ERROR_INVALID_PARAMETER), 0;
  std::string name;
  if (IS_INTRESOURCE(wc.lpszClassName)) {
    // An integer name becomes "#" plus its decimal value, e.g. 5 becomes "#5", so it can be stored
    // and compared like any other name.
    name = std::string(1, '#').append(std::to_string(LOWORD(reinterpret_cast<uintptr_t>(wc.lpszClassName))));
  } else {
    name = wc.lpszClassName;
  }
  std::lock_guard<std::recursive_mutex> lk(Mu());
  // A duplicate needs the same name and the same instance among registered classes; the same name
  // under another instance, or one shadowing a system class, is accepted.
  for (auto& c : T().classes) {
    if (!c->system && SameTextNoCase(c->name, name) && c->instance == wc.hInstance) {
      return Fail(ERROR_CLASS_ALREADY_EXISTS), 0;
    }
  }
  auto c = std::make_shared<ClassInfo>();
  c->name = name;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  // Negative extra-byte counts clamp to 0 rather than failing.
  c->cls_extra = std::max(0, wc.cbClsExtra);
  c->wnd_extra = std::max(0, wc.cbWndExtra);
  c->instance = wc.hInstance;
  c->icon = wc.hIcon;
  c->icon_small = wc.hIconSm;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  c->menu_name = wc.lpszMenuName;
  c->atom = T().next_atom++;
  // A class whose windows keep the dialog's extra bytes and call DefDlgProc is a dialog class.
  c->kind = c->wnd_extra >= DLGWINDOWEXTRA ? Kind::kDialog : Kind::kCustom;
  T().classes.push_back(c);
  return c->atom;
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  if (!wc) return Fail(ERROR_INVALID_PARAMETER), 0;
  return RegisterClassCommon(*wc);
}

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) return Fail(ERROR_INVALID_PARAMETER), 0;
  // The plain form carries no small icon, so the extended form's last field is null.
  WNDCLASSEXA ex{sizeof(WNDCLASSEXA), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
                 wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, nullptr};
  return RegisterClassCommon(ex);
}

// The lock spans the lookup and the erase so no window can be created in the class between the
// count check and the removal.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto c = ClassByNameOrAtom(class_name, instance);
  if (!c || c->system) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  // The count is raised in CreateWindowExA and lowered in FinishDestroy, so it covers every window
  // still in the table.
  if (c->windows > 0) return Fail(ERROR_CLASS_HAS_WINDOWS);
  auto& v = T().classes;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  return TRUE;
}

BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR class_name, WNDCLASSEXA* out) {
  auto c = ClassByNameOrAtom(class_name, instance);
  // A null output buffer reports the same error as an unknown class.
  if (!c || !out) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  *out = WNDCLASSEXA{sizeof(WNDCLASSEXA), c->style, c->proc, c->cls_extra, c->wnd_extra, c->instance, c->icon,
                     c->cursor, c->background, c->menu_name, class_name, c->icon_small};
  return TRUE;
}

int GetClassNameA(HWND hwnd, LPSTR name, int max_count) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  // At least one byte is needed for the terminator.
  if (!name || max_count <= 0) return Fail(ERROR_INSUFFICIENT_BUFFER), 0;
  std::string n = ClassNameOf(*w);
  // Truncates to max_count - 1 and returns the copied length: "Button" with max_count 4 gives
  // "But" and 3.
  size_t len = std::min(n.size(), static_cast<size_t>(max_count - 1));
  std::memcpy(name, n.data(), len);
  name[len] = '\0';
  return static_cast<int>(len);
}

// ---- creation and destruction

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  // A message-only parent is dropped, so such a window becomes an ordinary unowned top-level
  // window.
  if (parent == HWND_MESSAGE) parent = nullptr;
  auto cls = ClassByNameOrAtom(class_name, instance);
  if (!cls) return Fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
  if ((style & WS_CHILD) && !parent) return Fail(ERROR_TLW_WITH_WSCHILD), nullptr;
  if (parent && !Get(parent)) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  render::Start();
  // The window belongs to the creating thread's queue; DestroyWindow later refuses callers on any
  // other queue.
  auto q = CurrentQueue();
  // The show command used at the end; only a CW_USEDEFAULT x on a visible top-level window
  // replaces it with y.
  int show = SW_SHOW;
  HWND hwnd;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    auto& t = T();
    auto w = std::make_shared<Window>();
    // Handle layout: process id in the upper 32 bits, counter in the lower. For pid 4000 and
    // counter 0x100 the handle is (4000 << 32) | 0x100.
    hwnd = reinterpret_cast<HWND>((static_cast<uint64_t>(getpid()) << 32) | t.next_handle);
    t.next_handle += 2;
    w->hwnd = hwnd;
    w->queue = q;
    w->cls = cls;
    w->kind = cls->kind;
    w->proc = cls->proc;
    w->style = style;
    w->exstyle = ex_style;
    // Gives a top-level modal-frame dialog the ex-style that makes NonClientSize pick the 3-pixel
    // dialog border.
    if ((style & WS_CHILD) == 0 && (w->kind == Kind::kDialog) && (style & DS_MODALFRAME)) {
      w->exstyle |= WS_EX_DLGMODALFRAME;
    }
    w->instance = instance;
    // For a child the menu argument is its control id; for a top-level window the parent argument
    // becomes the owner, resolved to that parent's top-level window.
    if (style & WS_CHILD) {
      w->parent = parent;
      w->id = static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(menu));
    } else {
      w->owner = parent ? TopLevelOf(parent) : nullptr;
      w->menu = menu;
    }
    // Zero-filled extra bytes of the class's size, read and written by the window-long calls at
    // non-negative indices.
    w->extra.assign(static_cast<size_t>(cls->wnd_extra), 0);
    if (w->kind == Kind::kDialog) w->dlg = std::make_unique<DialogData>();
    if (w->kind == Kind::kButton && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) w->ctl.check = 0;
    // Positions and sizes the system chooses.
    if (!(style & WS_CHILD)) {
      // With CW_USEDEFAULT as x, y carries the show command for a visible window. The cascade
      // steps 26 pixels: n = 0 gives (26,26), n = 7 gives (208,208), and the ninth such window
      // returns to (26,26).
      if (x == CW_USEDEFAULT) {
        if (style & WS_VISIBLE) show = y;
        int n = t.default_position++ % 8;
        x = 26 + 26 * n;
        y = 26 + 26 * n;
      }
      // The height argument is ignored here; on a 1920x1080 screen the window becomes 1440x810.
      if (width == CW_USEDEFAULT) {
        width = render::ScreenWidth() * 3 / 4;
        height = render::ScreenHeight() * 3 / 4;
      }
    } else {
      if (x == CW_USEDEFAULT) x = y = 0;
      if (width == CW_USEDEFAULT) width = height = 0;
    }
    // Negative sizes clamp to an empty rect at (x, y).
    w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
    // The window stays hidden through WM_NCCREATE and WM_CREATE; the ShowWindow call at the end
    // sets the bit again, and it only acts, and sends WM_SHOWWINDOW, when the visible state
    // changes.
    w->style &= ~WS_VISIBLE;
    t.windows[reinterpret_cast<uintptr_t>(hwnd)] = w;
    // The conditional binds after &&, so only a child with a parent is appended, at the end of its
    // parent's child list.
    if (WindowPtr p = parent && (style & WS_CHILD) ? Get(parent) : nullptr) p->children.push_back(hwnd);
    ++cls->windows;
    ++q->windows;
    // Renderer state is made only when the queue's qt is set; SetWindowPos makes the same check
    // before raising.
    if (q->qt) render::Create(*w);
  }
  InstallClipboardSender();
  if (!(style & WS_CHILD)) StartListener();

  // Fields follow CREATESTRUCTA order: create param, instance, menu, parent, cy, cx, y, x, style,
  // name, class, ex-style; position and size are the adjusted ones, and the parent is already null
  // for a message-only request.
  CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), window_name,
                   class_name, ex_style};
  // A zero result from WM_NCCREATE aborts creation, and the half-made window is destroyed so its
  // counters and links are undone.
  if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // The window procedure may itself have destroyed the window during WM_NCCREATE.
  if (!Get(hwnd)) return nullptr;
  // Only -1 from WM_CREATE aborts; any other result continues.
  if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  WindowPtr w = Get(hwnd);
  if (!w) return nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Set only after WM_CREATE succeeds, which is what lets FindLocalTopLevel skip windows still
    // being built.
    w->created = true;
  }
  RECT client = ClientRectOf(*w);
  // The client size is packed as two 16-bit halves; WM_MOVE then reports the window's rect corner,
  // which for a child is relative to the parent's client area.
  CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(client.right), static_cast<WORD>(client.bottom)));
  CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(w->rect.left), static_cast<WORD>(w->rect.top)));
  if (style & WS_VISIBLE) ShowWindow(hwnd, show);
  return hwnd;
}

// Sends WM_DESTROY to a window and then to its children, as Windows does.
static void SendDestroy(HWND hwnd) {
  // The list is copied before recursing, and each child is marked destroying first, so a
  // DestroyWindow on a child from inside a handler returns at once instead of starting a second
  // destruction.
  CallProc(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  if (WindowPtr w = Get(hwnd)) {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    children = w->children;
    for (HWND c : children) {
      if (WindowPtr cw = Get(c)) cw->destroying = true;
    }
  }
  for (HWND c : children) SendDestroy(c);
}

// WM_NCDESTROY from the innermost windows out, then the records go.
static void FinishDestroy(HWND hwnd, bool top) {
  // Children are finished depth-first before their parent's WM_NCDESTROY, so the innermost windows
  // see it first and the top window last.
  std::vector<HWND> children;
  if (WindowPtr w = Get(hwnd)) {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    children = w->children;
  }
  for (HWND c : children) FinishDestroy(c, false);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  // Timers and tray icons are removed after WM_NCDESTROY, so the handler may still use them.
  RemoveTimersOf(hwnd);
  RemoveTrayIconsOf(hwnd);
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  if (!w) return;
  // Only the outermost call releases renderer state; nested widgets go with it, so their pointers
  // are just cleared.
  if (top) {
    render::Destroy(*w);
  } else {
    w->widget = nullptr;  // deleted with its parent's widget
  }
  if (w->parent) {
    if (WindowPtr p = Get(w->parent)) {
      auto& v = p->children;
      v.erase(std::remove(v.begin(), v.end(), hwnd), v.end());
    }
  }
  {
    // The queue's focus, active and capture handles are cleared so none of them keeps naming a
    // handle that no longer exists.
    std::lock_guard<std::mutex> qlk(w->queue->mu);
    if (w->queue->focus == hwnd) w->queue->focus = nullptr;
    if (w->queue->active == hwnd) w->queue->active = nullptr;
    if (w->queue->capture == hwnd) w->queue->capture = nullptr;
    --w->queue->windows;
  }
  // Dropping the class count is what lets UnregisterClassA succeed once the last window is gone.
  --w->cls->windows;
  // After the erase, Get returns null for this handle, while the record itself lives on for as
  // long as any WindowPtr holds it.
  T().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
  Signal(*w->queue);  // a modal loop waiting for this window's end
}

BOOL DestroyWindow(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  // Only the thread that owns the window's queue may destroy it.
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (w->queue != CurrentQueue()) return Fail(ERROR_ACCESS_DENIED);
  std::vector<HWND> owned;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Re-entry guard: a second call, from a WM_DESTROY handler or an owner's destruction for
    // example, reports success without doing anything.
    if (w->destroying) return TRUE;
    w->destroying = true;
    // Owned top-level windows are collected under the lock but destroyed after it is released, and
    // before the owner itself.
    for (auto& o : AllWindows()) {
      if (o->owner == hwnd && !(o->style & WS_CHILD)) owned.push_back(o->hwnd);
    }
  }
  for (HWND o : owned) DestroyWindow(o);
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Hiding here goes straight to the style bit, so no WM_SHOWWINDOW is sent during destruction.
    if (w->style & WS_VISIBLE) {
      w->style &= ~WS_VISIBLE;
      Touch(*w);
    }
    // The focus leaves a window that is going away.
    std::lock_guard<std::mutex> qlk(w->queue->mu);
    HWND f = w->queue->focus;
    if (f && (f == hwnd || IsChild(hwnd, f))) w->queue->focus = nullptr;
  }
  // All WM_DESTROY messages, parent first, run before any WM_NCDESTROY, innermost first.
  SendDestroy(hwnd);
  FinishDestroy(hwnd, true);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Get(hwnd) ? TRUE : FALSE; }

// Visible only if the window and every ancestor up to its top level carry WS_VISIBLE; a child
// whose parent is gone counts as not visible.
BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!(w->style & WS_CHILD)) return TRUE;
    w = Get(w->parent);
  }
  return FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// Climbs the parent chain while the window is a child, so a match at any depth returns TRUE; a
// top-level window is never a child.
BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  while (w && (w->style & WS_CHILD)) {
    if (w->parent == parent) return TRUE;
    w = Get(w->parent);
  }
  return FALSE;
}

// Returns the previous disabled state, TRUE meaning it was disabled; a call that changes nothing
// returns that state without sending WM_ENABLE.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  bool was_disabled;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    was_disabled = (w->style & WS_DISABLED) != 0;
    if (was_disabled == !enable) return was_disabled ? TRUE : FALSE;
    if (enable) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
    }
    Touch(*w);
  }
  // Focus inside a newly disabled subtree is dropped, because a disabled window is not meant to
  // keep keyboard input.
  if (!enable) {
    HWND f = GetFocus();
    if (f && (f == hwnd || IsChild(hwnd, f))) SetFocus(nullptr);
  }
  // WM_ENABLE is sent after the lock is released, so the handler may call back into these
  // functions from any thread.
  SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return was_disabled ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Any command other than SW_HIDE shows the window, including the minimize and maximize commands.
  bool was_visible, show = cmd != SW_HIDE;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    was_visible = (w->style & WS_VISIBLE) != 0;
  }
  if (was_visible != show) {
    // WM_SHOWWINDOW is sent before the style changes and outside the lock.
    SendMessageA(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    std::lock_guard<std::recursive_mutex> lk(Mu());
    if (show) {
      w->style |= WS_VISIBLE;
      // A newly shown window is marked for painting and erasing, and its queue is signalled so a
      // waiting loop can act on it.
      w->invalid = w->erase = true;
    } else {
      w->style &= ~WS_VISIBLE;
    }
    Touch(*w);
    Signal(*w->queue);
  }
  if (!show) {
    HWND f = GetFocus();
    if (f && (f == hwnd || IsChild(hwnd, f))) SetFocus(nullptr);
  }
  // Activation happens only for top-level windows, only for commands that do not ask to skip it,
  // and only on the owning queue's thread.
  if (show && !(w->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE &&
      cmd != SW_SHOWMINNOACTIVE && w->queue == CurrentQueue()) {
    SetActiveWindow(hwnd);
  }
  return was_visible ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  bool paint;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Only custom and dialog windows are painted here; the flag is cleared after the handler
    // returns, and TRUE comes back whether or not anything was painted.
    paint = w->invalid && IsWindowVisible(hwnd) && (w->kind == Kind::kCustom || w->kind == Kind::kDialog);
  }
  if (paint) {
    SendMessageA(hwnd, WM_PAINT, 0, 0);
    std::lock_guard<std::recursive_mutex> lk(Mu());
    w->invalid = false;
  }
  return TRUE;
}

// ---- text

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  // Text is set through WM_SETTEXT, so a window procedure that replaces the default sees and may
  // refuse it.
  if (!IsOwnHandle(hwnd) || !Get(hwnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR text, int max_count) {
  // A missing or zero-size buffer returns 0 without setting an error; otherwise the buffer is
  // emptied first, so a failure leaves an empty string.
  if (!text || max_count <= 0) return 0;
  text[0] = '\0';
  if (!Get(hwnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  // max_count travels as wparam; the default handler copies at most max_count - 1 characters and
  // returns the copied count.
  return static_cast<int>(
      SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(max_count), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthA(HWND hwnd) {
  if (!Get(hwnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// ---- window longs and properties

static LONG_PTR* DialogSlot(Window& w, int index) {
  // Only dialog windows have these two slots, and they are stored in the dialog data rather than
  // in the extra bytes.
  if (!w.dlg) return nullptr;
  if (index == DWLP_MSGRESULT) return &w.dlg->msgresult;
  if (index == DWLP_USER) return &w.dlg->user;
  return nullptr;
}

// Negative indices name fixed fields; non-negative ones try the dialog slots, then the dialog
// procedure, then the raw extra bytes.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exstyle);
    case GWLP_USERDATA:
      return w->userdata;
    default:
      break;
  }
  if (index >= 0) {
    if (LONG_PTR* slot = DialogSlot(*w, index)) return *slot;
    if (w->dlg && index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlg->proc);
    // The whole value must fit: with an 8-byte LONG_PTR a 16-byte extra area accepts indices 0
    // through 8, and index 9 fails; memcpy allows unaligned offsets.
    if (static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
      LONG_PTR v;
      std::memcpy(&v, w->extra.data() + index, sizeof(v));
      return v;
    }
  }
  return Fail(ERROR_INVALID_INDEX), 0;
}

// Returns the previous value, and 0 on failure with the last error set, so a stored 0 and a
// failure look alike.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_HWNDPARENT:
      // A child's parent cannot be changed here; for a top-level window the new owner is stored as
      // given, without resolving it to a top level.
      if (w->style & WS_CHILD) return Fail(ERROR_INVALID_INDEX), 0;
      old = reinterpret_cast<LONG_PTR>(w->owner);
      w->owner = reinterpret_cast<HWND>(value);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWL_STYLE: {
      old = static_cast<LONG_PTR>(w->style);
      // Visibility and the disabled state keep their own calls' bookkeeping.
      DWORD keep = w->style & WS_VISIBLE;
      // The new value cannot change visibility; WS_DISABLED is taken from the value like any other
      // style bit.
      w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | keep;
      Touch(*w);
      return old;
    }
    case GWL_EXSTYLE:
      old = static_cast<LONG_PTR>(w->exstyle);
      w->exstyle = static_cast<DWORD>(value);
      Touch(*w);
      return old;
    case GWLP_USERDATA:
      old = w->userdata;
      w->userdata = value;
      return old;
    default:
      break;
  }
  if (index >= 0) {
    if (LONG_PTR* slot = DialogSlot(*w, index)) {
      old = *slot;
      *slot = value;
      return old;
    }
    if (w->dlg && index == DWLP_DLGPROC) {
      old = reinterpret_cast<LONG_PTR>(w->dlg->proc);
      w->dlg->proc = reinterpret_cast<DLGPROC>(value);
      return old;
    }
    if (static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
      std::memcpy(&old, w->extra.data() + index, sizeof(old));
      std::memcpy(w->extra.data() + index, &value, sizeof(value));
      return old;
    }
  }
  return Fail(ERROR_INVALID_INDEX), 0;
}

LONG_PTR GetWindowLongA(HWND hwnd, int index) { return GetWindowLongPtrA(hwnd, index); }
LONG_PTR SetWindowLongA(HWND hwnd, int index, LONG_PTR value) { return SetWindowLongPtrA(hwnd, index, value); }

// Property names are lowercased, so lookups ignore case; setting a name that already exists
// replaces its data.
BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE data) {
  WindowPtr w = Get(hwnd);
  if (!w || !name) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  std::lock_guard<std::recursive_mutex> lk(Mu());
  w->props[Lower(name)] = data;
  return TRUE;
}

HANDLE GetPropA(HWND hwnd, LPCSTR name) {
  WindowPtr w = Get(hwnd);
  if (!w || !name) return nullptr;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto it = w->props.find(Lower(name));
  return it == w->props.end() ? nullptr : it->second;
}

// Returns the removed data, or null when the name was not set.
HANDLE RemovePropA(HWND hwnd, LPCSTR name) {
  WindowPtr w = Get(hwnd);
  if (!w || !name) return nullptr;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto it = w->props.find(Lower(name));
  if (it == w->props.end()) return nullptr;
  HANDLE h = it->second;
  w->props.erase(it);
  return h;
}

// ---- relations

HWND GetParent(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  // A child reports its parent and a top-level window its owner, which may be null.
  return (w->style & WS_CHILD) ? w->parent : w->owner;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  WindowPtr w = Get(hwnd);
  if (!w) return nullptr;
  // Any flag other than GA_PARENT is answered with the top-level window, so root and root-owner
  // requests give the same result.
  if (flags == GA_PARENT) return (w->style & WS_CHILD) ? w->parent : GetDesktopWindow();
  return TopLevelOf(hwnd);
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  switch (cmd) {
    case GW_CHILD:
      // The first child in the list; SetWindowPos puts HWND_BOTTOM at the front and new children
      // are appended at the end.
      return w->children.empty() ? nullptr : w->children.front();
    case GW_OWNER:
      return (w->style & WS_CHILD) ? nullptr : w->owner;
    case GW_HWNDFIRST:
    case GW_HWNDLAST:
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      // Sibling navigation works only among children; a top-level window has no siblings here.
      if (!(w->style & WS_CHILD)) return nullptr;
      WindowPtr p = Get(w->parent);
      if (!p) return nullptr;
      auto& v = p->children;
      if (cmd == GW_HWNDFIRST) return v.front();
      if (cmd == GW_HWNDLAST) return v.back();
      // A child is always in its parent's list while linked, so the iterator is valid for the
      // neighbour tests below.
      auto it = std::find(v.begin(), v.end(), hwnd);
      if (cmd == GW_HWNDNEXT) return it + 1 < v.end() ? *(it + 1) : nullptr;
      return it > v.begin() ? *(it - 1) : nullptr;
    }
    default:
      return nullptr;
  }
}

// A fixed value with zero upper bits, so it never resolves through Get and never counts as one of
// this process's handles.
HWND GetDesktopWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010)); }

HWND FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  std::string cls;
  const char* c = nullptr;
  if (class_name) {
    if (IS_INTRESOURCE(class_name)) {
      // An integer atom is resolved to its name first, since both searches compare names.
      auto info = ClassByNameOrAtom(class_name, nullptr);
      if (!info) return nullptr;
      cls = info->name;
    } else {
      cls = class_name;
    }
    c = cls.c_str();
  }
  // This process's windows are searched first; only a miss goes on to other processes.
  if (HWND h = FindLocalTopLevel(c, window_name)) return h;
  return FindRemoteWindow(c, window_name);
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  if (!hwnd) return 0;
  // The process id comes from the handle bits even for another process's window, while the thread
  // id is known only for local windows and is 0 otherwise.
  if (process_id) *process_id = static_cast<DWORD>(ProcessOfHandle(hwnd));
  WindowPtr w = Get(hwnd);
  return w ? w->queue->tid : 0;
}

// ---- geometry

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  WindowPtr w = Get(hwnd);
  if (!w || !rect) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  std::lock_guard<std::recursive_mutex> lk(Mu());
  *rect = w->rect;
  // A child's stored rect is relative to its parent's client area, so it is shifted to screen
  // coordinates here.
  if ((w->style & WS_CHILD) && w->parent) {
    if (WindowPtr p = Get(w->parent)) {
      POINT o = ClientOriginOnScreen(*p);
      OffsetRect(rect, o.x, o.y);
    }
  }
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  WindowPtr w = Get(hwnd);
  if (!w || !rect) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  std::lock_guard<std::recursive_mutex> lk(Mu());
  *rect = ClientRectOf(*w);
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  WindowPtr w = Get(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  bool moved = false, sized = false;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    RECT r = w->rect;
    // Position and size are compared with the current rect, so a call that changes nothing sends
    // neither WM_MOVE nor WM_SIZE.
    if (!(flags & SWP_NOMOVE) && (x != r.left || y != r.top)) {
      OffsetRect(&r, x - r.left, y - r.top);
      moved = true;
    }
    if (!(flags & SWP_NOSIZE) && (cx != r.right - r.left || cy != r.bottom - r.top)) {
      r.right = r.left + std::max(0, cx);
      r.bottom = r.top + std::max(0, cy);
      sized = true;
    }
    w->rect = r;
    // For children, HWND_BOTTOM moves the window to the front of its parent's list and any other
    // insert_after moves it to the end.
    if (!(flags & SWP_NOZORDER) && (w->style & WS_CHILD)) {
      if (WindowPtr p = Get(w->parent)) {
        auto& v = p->children;
        v.erase(std::remove(v.begin(), v.end(), hwnd), v.end());
        if (insert_after == HWND_BOTTOM) {
          v.insert(v.begin(), hwnd);
        } else {
          v.push_back(hwnd);
        }
      }
    }
    if (moved || sized || !(flags & SWP_NOZORDER)) Touch(*w);
    // A resize marks the window for painting and erasing, like a newly shown window.
    if (sized) w->invalid = w->erase = true;
  }
  if (sized) {
    RECT c = ClientRectOf(*w);
    // WM_SIZE and WM_MOVE are sent after the lock is released, WM_SIZE first.
    SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(c.right), static_cast<WORD>(c.bottom)));
  }
  if (moved) SendMessageA(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  // Only top-level windows are raised, and only when the z order was not excluded.
  if (!(flags & SWP_NOZORDER) && !(w->style & WS_CHILD)) {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    if (w->queue->qt) render::Raise(*w);
  }
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  // SWP_NOZORDER keeps MoveWindow from reordering children or raising a top-level window.
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point) {
  WindowPtr w = Get(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOriginOnScreen(*w);
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
  WindowPtr w = Get(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOriginOnScreen(*w);
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

// A null handle stands for the screen; an unknown handle returns 0 and leaves the points
// untouched.
int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if (from) {
    WindowPtr w = Get(from);
    if (!w) return 0;
    a = ClientOriginOnScreen(*w);
  }
  if (to) {
    WindowPtr w = Get(to);
    if (!w) return 0;
    b = ClientOriginOnScreen(*w);
  }
  LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  // The delta is packed with dx low and dy high: mapping from a client origin of (115,88) to one
  // of (104,77) adds 11 to each point and returns MAKELONG(11, 11).
  return static_cast<int>(MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy)));
}

// The menu flag is ignored. Example: client rect (0,0,640,480) with WS_OVERLAPPEDWINDOW grows to
// (-4,-27,644,484).
BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL, DWORD ex_style) {
  if (!rect) return FALSE;
  RECT nc;
  NonClientSize(style, ex_style, &nc);
  rect->left -= nc.left;
  rect->top -= nc.top;
  rect->right += nc.right;
  rect->bottom += nc.bottom;
  return TRUE;
}

HWND WindowFromPoint(POINT point) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  HWND found = nullptr;
  // Among visible top-level windows the last match in handle order wins, so a later window covers
  // an earlier one.
  for (auto& w : AllWindows()) {
    if ((w->style & WS_CHILD) || !IsWindowVisible(w->hwnd)) continue;
    if (PtInRect(&w->rect, point)) found = w->hwnd;
  }
  // Down through the children under the point.
  while (found) {
    WindowPtr w = Get(found);
    POINT o = ClientOriginOnScreen(*w);
    POINT local{point.x - o.x, point.y - o.y};
    HWND inner = nullptr;
    for (HWND c : w->children) {
      WindowPtr cw = Get(c);
      if (cw && (cw->style & WS_VISIBLE) && PtInRect(&cw->rect, local)) inner = c;
    }
    if (!inner) break;
    found = inner;
  }
  return found;
}

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
  if (!rect) return FALSE;
  *rect = {left, top, right, bottom};
  return TRUE;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}

// Right and bottom are exclusive: (0,0,10,10) contains (9,9) but not (10,0).
BOOL PtInRect(const RECT* rect, POINT p) {
  return rect && p.x >= rect->left && p.x < rect->right && p.y >= rect->top && p.y < rect->bottom ? TRUE : FALSE;
}

// A null rect counts as empty.
BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }

BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  // Rects that only touch give an empty result, so the output is zeroed and FALSE returned.
  if (IsRectEmpty(&r)) {
    *out = {0, 0, 0, 0};
    return FALSE;
  }
  *out = r;
  return TRUE;
}

// The frame values match NonClientSize: caption 23, small caption 18, thick frame 4, dialog frame
// 3, edge 2, border 1; metrics not listed return 0.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN:
      return render::ScreenWidth();
    case SM_CYSCREEN:
    case SM_CYFULLSCREEN:
      return render::ScreenHeight();
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      return 17;
    case SM_CYCAPTION:
      return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return 32;
    case SM_CYMENU:
      return 20;
    case SM_CXSIZE:
      return 36;
    case SM_CYSIZE:
      return 22;
    case SM_CXFRAME:
    case SM_CYFRAME:
      return 4;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
      return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    case SM_CYSMCAPTION:
      return 18;
    case SM_CXSMSIZE:
    case SM_CYSMSIZE:
      return 16;
    default:
      return 0;
  }
}

// ---- the default window procedure

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowPtr w = Get(hwnd);
  // Messages for a handle no longer in the table return 0.
  if (!w) return 0;
  switch (message) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
      // An integer-resource title is not stored; TRUE is returned either way so creation
      // continues.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
        std::lock_guard<std::recursive_mutex> lk(Mu());
        w->text = cs->lpszName;
        Touch(*w);
      }
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are masked off before comparing with SC_CLOSE.
      if ((wparam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_SETTEXT: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      // A null text clears the title instead of failing.
      w->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      Touch(*w);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (wparam == 0 || !lparam) return 0;
      std::lock_guard<std::recursive_mutex> lk(Mu());
      // Copies at most wparam - 1 bytes and terminates: title "Hello" with wparam 4 yields "Hel"
      // and returns 3.
      size_t n = std::min(w->text.size(), static_cast<size_t>(wparam - 1));
      std::memcpy(reinterpret_cast<char*>(lparam), w->text.data(), n);
      reinterpret_cast<char*>(lparam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_PAINT:
      PaintWindow(hwnd);
      return 0;
    case WM_ERASEBKGND:
      EraseBackground(hwnd, reinterpret_cast<HDC>(wparam));
      // Returning 1 tells the caller the background has been erased.
      return 1;
    case WM_SETCURSOR:
      if ((w->style & WS_CHILD) && w->parent) {
        // A child lets its parent decide first and reports TRUE only if some ancestor did.
        if (SendMessageA(w->parent, WM_SETCURSOR, wparam, lparam)) return TRUE;
      }
      return FALSE;
    case WM_CONTEXTMENU:
      if ((w->style & WS_CHILD) && w->parent) SendMessageA(w->parent, WM_CONTEXTMENU, wparam, lparam);
      return 0;
    case WM_MOUSEACTIVATE:
      return 1;  // MA_ACTIVATE
    case WM_NCHITTEST:
      // Every point counts as client area, so the default procedure reports no caption or border
      // hits.
      return HTCLIENT;
    case WM_ACTIVATE:
      // Activating a top-level window gives it keyboard focus itself.
      if (LOWORD(wparam) != WA_INACTIVE && !(w->style & WS_CHILD)) SetFocus(hwnd);
      return 0;
    case WM_SETFONT: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      w->font = reinterpret_cast<HFONT>(wparam);
      Touch(*w);
      return 0;
    }
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORSCROLLBAR:
      // Static-like controls and dialogs get the button-face brush; edits and list boxes get the
      // window brush.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_NOTIFYFORMAT:
      return NFR_ANSI;
    default:
      return 0;
  }
}
