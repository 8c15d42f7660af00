// What the window layer's sources share: the window table, the per-thread queues and the hooks between the
// Win32 side and the renderer.
//
// Locking: one recursive mutex (Mu) guards every window record and the class table; it is never held while
// a window procedure runs or while a thread waits. Each queue has its own mutex, taken after Mu when both
// are needed and never the other way round.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ryx/clock.h"
#include "ryx/user/resources.h"
#include "ryx/winuser.h"

namespace ryx::user::win {

using ryx::user::DialogItem;
using ryx::user::DialogResource;
using ryx::user::ImageResource;
using ryx::user::MenuResource;
using ryx::user::ResourceTable;
using ryx::user::StringResource;

// The kinds of window the renderer draws differently. Programs' own classes and dialogs are drawn from a
// backing image their WM_PAINT fills; the controls are Qt widgets.
enum class Kind { kCustom, kDialog, kButton, kStatic, kEdit, kCombo, kTrackbar, kTab };

// Private messages from the renderer to the built-in controls, above the 16-bit range Windows uses, so no
// program's message can be mistaken for one.
constexpr UINT kMsgUserSelect = 0x10001;  // combo box, tab control: wParam = the index the user chose
constexpr UINT kMsgUserScroll = 0x10002;  // trackbar: wParam = TB_* code, lParam = new position
constexpr UINT kMsgUserEdited = 0x10003;  // edit, editable combo box: the user changed the text
constexpr UINT kMsgTakeFocus = 0x10004;   // the user put the focus on this window
constexpr UINT kMsgWake = 0x10005;        // wakes a modal loop whose condition changed outside the queue

struct ClassInfo {
  std::string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cls_extra = 0;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON icon_small = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  LPCSTR menu_name = nullptr;
  bool system = false;  // the built-in classes: found whatever instance is asked for
  Kind kind = Kind::kCustom;
  int windows = 0;
};

struct TabItem {
  std::string text;
  int image = -1;
  LPARAM param = 0;
};

// State of the built-in controls (only the part of the kind in use is meaningful).
struct Control {
  UINT check = BST_UNCHECKED;  // buttons
  bool pushed = false;
  std::vector<std::string> items;  // combo boxes
  std::vector<LPARAM> item_data;
  int cursel = -1;
  int range_min = 0, range_max = 100, pos = 0, line_size = 1, page_size = 20;  // trackbars
  std::vector<TabItem> tabs;  // tab controls
  int tab_sel = -1;
  int text_limit = 30000;  // edits
  bool modified = false;
  DWORD sel_start = 0, sel_end = 0;
  HANDLE image = nullptr;  // statics with SS_ICON or SS_BITMAP
  uint64_t list_version = 1;  // changes when the items or tabs change
};

struct DialogData {
  LONG_PTR msgresult = 0;
  DLGPROC proc = nullptr;
  LONG_PTR user = 0;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  int def_id = IDOK;
  int base_x = 6, base_y = 13;  // dialog base units of the dialog's font
  std::string font_face;
  int font_pixels = 11;
  HWND saved_focus = nullptr;
};

struct ThreadQueue;

struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  std::shared_ptr<ClassInfo> cls;
  Kind kind = Kind::kCustom;
  WNDPROC proc = nullptr;
  std::string text;
  DWORD style = 0, exstyle = 0;
  HWND parent = nullptr;  // child windows
  HWND owner = nullptr;   // top-level windows
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR userdata = 0;
  std::vector<uint8_t> extra;
  RECT rect{};  // the window rectangle: in the parent's client area for a child, on the screen otherwise
  std::vector<HWND> children;  // first created first (top of the z-order last)
  std::map<std::string, HANDLE> props;
  HMENU menu = nullptr;
  HFONT font = nullptr;
  bool destroying = false;
  bool created = false;  // WM_CREATE answered
  std::unique_ptr<DialogData> dlg;
  Control ctl;
  bool invalid = false, erase = false;
  uint64_t version = 1;  // changes with anything the renderer shows
  void* widget = nullptr;  // the renderer's QWidget
  std::vector<uint32_t> picture;  // backing image of a painted window (ARGB32), client size
  int picture_w = 0, picture_h = 0;
};
using WindowPtr = std::shared_ptr<Window>;

// ---- the window table (window.cpp)
std::recursive_mutex& Mu();
// The window, or null when the handle names none of this process's live windows.
WindowPtr Get(HWND hwnd);
std::vector<WindowPtr> AllWindows();  // under Mu
bool IsOwnHandle(HWND hwnd);          // carries this process's id
pid_t ProcessOfHandle(HWND hwnd);
void Touch(Window& w);                // something visible changed
HWND TopLevelOf(HWND hwnd);
RECT ClientRectOf(const Window& w);  // client area in window coordinates (0,0 based)
POINT ClientOriginOnScreen(const Window& w);
void NonClientSize(DWORD style, DWORD exstyle, RECT* adjust);  // frame widths (left, top, right, bottom)
std::shared_ptr<ClassInfo> FindClass(const std::string& name, HINSTANCE instance);
void RegisterSystemClass(const std::string& name, WNDPROC proc, Kind kind, int wnd_extra, HBRUSH background);
HWND FindLocalTopLevel(const char* cls, const char* title);  // for FindWindow and its remote queries
bool SameTextNoCase(const std::string& a, const std::string& b);

// ---- queues and messages (queue.cpp)
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  LRESULT result = 0;
  std::atomic<bool> done{false};
  WakeId wake = 0;
  bool from_other_thread = true;
  // Sends from another process: the copied data behind lParam, and who gets the answer.
  COPYDATASTRUCT copydata{};
  std::vector<uint8_t> data;
  std::function<void(LRESULT)> on_done;
};

struct TimerEntry {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  Time period = 0;
  Time due = 0;
  TIMERPROC proc = nullptr;
};

struct ThreadQueue {
  std::mutex mu;
  pid_t pid = 0;
  DWORD tid = 0;
  std::thread::id thread;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quit_code = 0;
  std::vector<TimerEntry> timers;
  UINT_PTR next_thread_timer = 0x7F00;
  WakeId wake = 0;
  std::atomic<uint64_t> signal{0};  // bumped by every post, send and timer change
  bool qt = false;                  // the renderer runs on this thread
  int windows = 0;                  // windows owned (for the clipboard poll)
  int in_send = 0;                  // depth of messages sent from another thread being handled
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  MSG last{};
  std::deque<std::pair<int, char>> chars;  // characters of queued key presses, for TranslateMessage
};

std::shared_ptr<ThreadQueue> CurrentQueue();
std::shared_ptr<ThreadQueue> QueueOfThreadId(DWORD tid);
void PostTo(ThreadQueue& q, const MSG& msg);  // wakes the thread
void Signal(ThreadQueue& q);
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Runs a sent message on its thread (the queue's owner); sets the result and tells the sender.
void RunSent(const std::shared_ptr<SentMessage>& s);
bool ProcessSentMessages(ThreadQueue& q);
void QueueSentMessage(ThreadQueue& q, const std::shared_ptr<SentMessage>& s);
void RemoveTimersOf(HWND hwnd);
// Dispatches the thread's messages until done() holds. `dialog` gets IsDialogMessage first. False when
// WM_QUIT arrived (it is posted again for the outer loop).
bool ModalLoop(const std::function<bool()>& done, HWND dialog);
POINT CursorPos();
void SetCursorPosInternal(POINT p);
std::string ClassNameOf(const Window& w);

// ---- dialogs (dialog.cpp)
HWND CreateDialogFromResource(HINSTANCE instance, const DialogResource& res, HWND parent, DLGPROC proc,
                              LPARAM param, bool modal, DWORD extra_style_clear, DWORD extra_style_set);
INT_PTR RunModalDialog(HWND dialog, HWND owner);
const DialogResource* FindDialogResource(HINSTANCE instance, LPCSTR name);
void DialogBaseUnits(const std::string& face, int point_size, int* base_x, int* base_y, int* font_pixels);
RECT DialogUnitsToPixels(const DialogData& d, int x, int y, int cx, int cy);
void SetDefaultButton(HWND dialog, int id);

// ---- controls (controls.cpp)
void RegisterBuiltinClasses();
LRESULT DialogCode(HWND hwnd);
void NotifyParent(HWND control, WORD code);

// ---- resources (resources.cpp)
const ResourceTable* TableOf(HINSTANCE instance);
const ImageResource* FindImage(HINSTANCE instance, LPCSTR name, ImageResource::Kind kind);
const MenuResource* FindMenuResource(HINSTANCE instance, LPCSTR name);

// ---- property sheets (propsheet.cpp)
bool IsPropertySheet(HWND hwnd);
// A modal sheet whose loop ended (the process ends) without OK or Cancel: its pages hear PSN_RESET, as when
// it is cancelled, without being asked first.
void AbandonPropertySheet(HWND sheet);
// The sheet's own keys (changing pages), then the dialog manager's: what PSM_ISDIALOGMESSAGE answers.
BOOL PropertySheetMessage(HWND sheet, LPMSG msg);

// ---- the cross-process channel (remote.cpp)
void StartListener();
HWND FindRemoteWindow(const char* cls, const char* title);
LRESULT SendRemote(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, Time timeout, bool* ok);

// ---- the clipboard viewer chain and dropped files (shell.cpp)
void InstallClipboardSender();
void PollClipboard(ThreadQueue& q);
bool ClipboardPending(ThreadQueue& q);
HDROP MakeDrop(const std::vector<std::string>& paths, POINT pt);
void RemoveTrayIconsOf(HWND hwnd);

// ---- GDI (gdi.cpp)
void PaintWindow(HWND hwnd);  // the WM_PAINT DefWindowProc does
void EraseBackground(HWND hwnd, HDC dc);
COLORREF SysColor(int index);

// ---- the renderer (render.cpp): every call on the renderer's thread unless it says otherwise
namespace render {
bool Start();           // starts Qt on the calling thread when this process has no renderer yet
bool OnThisThread();    // the calling thread is the renderer's
void Create(Window& w);
void Destroy(Window& w);
void Sync(Window& w);
void MarkDirty(HWND hwnd);  // any thread
void SyncDirty();
void Pump();
// Waits in Qt's event loop until an event, WakeUp or the deadline (real clock only).
void Wait(Time deadline);
void WakeUp();  // any thread
void PictureChanged(Window& w);
void Raise(Window& w);
void Focus(Window& w);
int ScreenWidth();
int ScreenHeight();
int DisplayDepth();
// Modal Qt dialogs and menus. nullopt when there is no display to show them on.
std::optional<int> MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);
// Outer nullopt: no display; inner nullopt: the user cancelled. `filters` holds (description, patterns) pairs.
std::optional<std::optional<std::string>> FileDialog(bool save, const std::string& title,
                                                     const std::vector<std::pair<std::string, std::string>>& filters,
                                                     int filter_index, const std::string& initial, DWORD flags);
std::optional<UINT> PopupMenu(HMENU menu, int x, int y);
// The tray icon stand-ins.
void TrayUpdate(HWND hwnd, UINT id, bool present);
bool TraySystem();  // the desktop has a notification area (any thread)
bool ClickTray(HWND hwnd, UINT id, UINT mouse_message);
// The desktop's pointer (false offscreen or off the renderer's thread), and moving it.
bool PointerPos(POINT* at);
bool MovePointer(int x, int y);
}  // namespace render

// ---- menus (menu.cpp)
struct MenuData {
  struct Item {
    std::string text;
    UINT id = 0;
    UINT flags = 0;
    HMENU popup = nullptr;
  };
  bool popup = false;
  std::vector<Item> items;
};
std::shared_ptr<MenuData> GetMenuData(HMENU menu);

// ---- the tray icon (shell.cpp)
struct TrayIcon {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callback = 0;
  HICON icon = nullptr;
  std::string tip;
};
std::vector<TrayIcon> TrayIconList();
bool FindTrayIcon(HWND hwnd, UINT id, TrayIcon* out);

// ---- images (gdi.cpp): icons, cursors and bitmaps
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // top row first
  bool icon = false;
};
HANDLE NewImage(Image image);
std::shared_ptr<Image> GetImage(HANDLE handle);
bool DecodeImage(const std::vector<uint8_t>& file, Image* out);
void ScaleImage(Image* image, int width, int height);

}  // namespace ryx::user::win
