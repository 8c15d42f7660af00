// The Windows clipboard on this platform: global memory handles, the clipboard calls and the clipboard-viewer
// chain, shared by every process of the user.
//
// The clipboard lives in a small store file (RYX_CLIPBOARD, else "clipboard" in $XDG_RUNTIME_DIR/ryx or
// /tmp/ryx-<uid>, mode 0600) that is replaced as a whole on every change, so a reader always sees one
// consistent clipboard. OpenClipboard holds a lock on it, so a second thread or process cannot open it
// until the first closes it (or dies).
//
// With a display (DISPLAY set) and no private store named (RYX_CLIPBOARD unset) the clipboard is the
// desktop's: closing a changed clipboard hands its text and picture to the desktop (a small owner program
// serves them until another program copies, so they outlive the program that put them there), and what
// another desktop program copies comes into the store as a change, seen by PollChanges (and by the reading
// calls) of any process, once per copy.
//
// Platform choices:
// - The ANSI and OEM code pages are UTF-8: CF_TEXT and CF_OEMTEXT hold UTF-8, CF_UNICODETEXT UTF-16LE, and
//   each is synthesised from the others on reading (invalid sequences become U+FFFD).
// - There are no GDI bitmap objects: a CF_BITMAP is carried as global memory holding a packed DIB, and
//   CF_DIB and CF_BITMAP are synthesised from each other.
// - Delayed rendering (SetClipboardData with no data) is not available.
// - There are no window messages yet: the viewer chain is kept in the store and its messages are handed to
//   a sender the window layer installs (SetMessageSender). A process notices changes made elsewhere when it
//   calls PollChanges, which runs its viewer callbacks and sends WM_DRAWCLIPBOARD to the chain's first
//   window when that window is its own.
#pragma once

#include <functional>
#include <string>

#include "ryx/clock.h"
#include "ryx/wintypes.h"

struct HWND__;
using HWND = HWND__*;
using HGLOBAL = HANDLE;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

DWORD GetLastError();
void SetLastError(DWORD error);

constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// ---- global memory
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_NOCOMPACT = 0x0010;
constexpr UINT GMEM_NODISCARD = 0x0020;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_MODIFY = 0x0080;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GMEM_NOT_BANKED = 0x1000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_NOTIFY = 0x4000;
constexpr UINT GMEM_VALID_FLAGS = 0x7F72;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Memory is always zero-filled. GMEM_FIXED handles are the memory's address; GMEM_MOVEABLE handles must be
// locked to reach it. Blocks larger than 1 GB are refused with ERROR_NOT_ENOUGH_MEMORY.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
// NULL on success; the handle itself when it is not a live block or when the clipboard owns it.
HGLOBAL GlobalFree(HGLOBAL mem);

// ---- clipboard formats
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_OEMTEXT = 7;
constexpr UINT CF_DIB = 8;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;
constexpr UINT CF_LOCALE = 16;
constexpr UINT CF_DIBV5 = 17;
constexpr UINT CF_PRIVATEFIRST = 0x0200;
constexpr UINT CF_PRIVATELAST = 0x02FF;
constexpr UINT CF_GDIOBJFIRST = 0x0300;
constexpr UINT CF_GDIOBJLAST = 0x03FF;

// ---- the clipboard
// Opening is per thread: the thread that has it open may open it again (changing the window); any other
// thread or process gets ERROR_ACCESS_DENIED until it is closed.
BOOL OpenClipboard(HWND new_owner);
// On a desktop, FALSE with the reason when the desktop did not take the change (the clipboard is closed and the
// change counted all the same).
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The clipboard takes the data: the handle stays valid, is returned by GetClipboardData in this process and
// must not be freed by the caller (GlobalFree refuses it). Data with no handle (delayed rendering) fails
// with ERROR_NOT_SUPPORTED.
HANDLE SetClipboardData(UINT format, HANDLE mem);
// The clipboard's handle for the format (the same one until that format changes); the caller must not free
// it. NULL with ERROR_NOT_FOUND when the format is not on the clipboard.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
// Formats in the order they were placed, then the ones synthesised from them. 0 at the end with
// ERROR_SUCCESS.
UINT EnumClipboardFormats(UINT format);
int CountClipboardFormats();
DWORD GetClipboardSequenceNumber();
HWND GetClipboardOwner();
// Ids from 0xC000, the same for the same name (case-insensitive) in every process.
UINT RegisterClipboardFormatA(LPCSTR name);
int GetClipboardFormatNameA(UINT format, LPSTR name, int max_count);

// ---- the clipboard-viewer chain
// Puts the window first in the chain and returns the window that was first (NULL when none); the new viewer
// is sent WM_DRAWCLIPBOARD at once. A window already in the chain is refused (ERROR_ALREADY_EXISTS) rather
// than making a loop.
HWND SetClipboardViewer(HWND new_viewer);
// Takes the window out of the chain: when it is first, `next` becomes first (TRUE); otherwise the first
// window is sent WM_CHANGECBCHAIN (remove, next) and its answer is returned.
BOOL ChangeClipboardChain(HWND remove, HWND next);
HWND GetClipboardViewer();

// ---- this platform's controls
namespace ryx::clipboard {

constexpr UINT kDrawClipboard = 0x0308;  // WM_DRAWCLIPBOARD
constexpr UINT kChangeCbChain = 0x030D;  // WM_CHANGECBCHAIN

// The store file in use (for diagnostics); empty when the private folder cannot be made safe.
std::string StorePath();

// The global memory blocks alive that their caller still has to free (the clipboard's own are not counted),
// for tests that look for leaks.
size_t CallerBlockCount();

// Callbacks run by PollChanges once per change of the clipboard (counted when a changed clipboard is closed).
using ViewerCallback = std::function<void()>;
int SetViewerCallback(ViewerCallback callback);
void RemoveViewerCallback(int id);

// Delivers a message to one of this process's windows (the window layer installs SendMessage here).
using MessageSender = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
void SetMessageSender(MessageSender sender);

// Looks for changes made by any process since the last poll: delivers chain messages queued for this
// process's viewers, then runs the callbacks and sends WM_DRAWCLIPBOARD to the first viewer when it is this
// process's. Returns true when the clipboard changed.
bool PollChanges();
// True when PollChanges has something to do; cheap, calls nothing (for wait conditions).
bool ChangePending();
// Woken on the shared clock when this process closes a changed clipboard. Changes by other processes wake
// nobody: a waiter that wants them waits with a real-time poll and looks at ChangePending.
WakeId ChangeWakeId();

// Sends a message to a window of the viewer chain: directly when it is this process's, otherwise queued for
// its process, which delivers it at its next PollChanges. False when the window is not in the chain.
bool SendToViewer(HWND viewer, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace ryx::clipboard
