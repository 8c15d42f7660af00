/*
 * PageDialogProc routes each page's dialog messages to a PropertyPage object. The object's pointer
 * arrives in the PROPSHEETPAGEA lParam with WM_INITDIALOG and is kept in the window's GWL_USERDATA
 * until WM_DESTROY. Every handler call runs inside RunShowingErrors, and the handler's bool
 * decides the message result or whether DefWindowProcA runs. The base handlers decline everything.
 * DropFileOnBoard sends a dropped file to the page's board.
 */
#include "panel/PropertyPage.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "panel/PanelBoard.h"
#include "panel/PanelErrors.h"

PropertyPage::~PropertyPage() { window_ = nullptr; }

// A false return makes PageDialogProc report the message as unhandled, or pass it to
// DefWindowProcA for cursor and mouse-move messages.
bool PropertyPage::OnScroll(WORD, HWND) { return false; }
void PropertyPage::OnTimer(UINT_PTR, LPARAM) {}
bool PropertyPage::OnSetCursor(HWND, WORD, WORD) { return false; }
bool PropertyPage::OnMouseMove(int, int, WPARAM) { return false; }
bool PropertyPage::OnDropFiles(HDROP) { return false; }
bool PropertyPage::OnUserMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

// window_ can still hold a handle whose window is gone, so IsWindow is checked as well.
bool PropertyPage::HasWindow() const { return window_ && IsWindow(window_); }

bool PropertyPage::DropFileOnBoard(HDROP drop, uint32_t channel) {
  // The name is taken whole, however long: a cut name could name another file.
  const UINT length = DragQueryFileA(drop, 0, nullptr, 0);
  // With a null buffer DragQueryFileA returns the length without the terminator, so one more byte
  // is added for it.
  std::vector<char> name(static_cast<size_t>(length) + 1, '\0');
  // Only the first dropped file (index 0) is used.
  const UINT got = length ? DragQueryFileA(drop, 0, name.data(), length + 1) : 0;
  // The drop handle is released before any early return, so every path frees it.
  DragFinish(drop);
  if (got == 0 || !board_) return true;
  // The match is anywhere in the name, so "a.bit.txt" also goes to ProgramBitFile.
  if (std::strstr(name.data(), ".bit")) {
    board_->ProgramBitFile(name.data());
  } else {
    board_->DownloadFileToChannel(name.data(), channel);
  }
  return true;
}

INT_PTR PageDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    const auto* record = reinterpret_cast<const PROPSHEETPAGEA*>(lparam);
    auto* page = record ? reinterpret_cast<PropertyPage*>(record->lParam) : nullptr;
    // The pointer is stored even when null, so later messages read null and skip every handler.
    SetWindowLongPtrA(dialog, GWL_USERDATA, reinterpret_cast<LONG_PTR>(page));
    if (page) {
      page->window_ = dialog;
      RunShowingErrors([&] { page->OnInitDialog(dialog); });
    }
    return TRUE;
  }
  if (message == WM_DESTROY) {
    // Clearing it here means messages arriving after WM_DESTROY find no page.
    SetWindowLongPtrA(dialog, GWL_USERDATA, 0);
    return 0;
  }
  auto* page = reinterpret_cast<PropertyPage*>(GetWindowLongPtrA(dialog, GWL_USERDATA));
  INT_PTR result = 0;
  switch (message) {
    case WM_COMMAND:
      if (page) RunShowingErrors([&] { result = page->OnCommand(dialog, LOWORD(wparam), HIWORD(wparam)) ? 1 : 0; });
      return result;
    case WM_NOTIFY:
      if (page) {
        RunShowingErrors([&] { result = page->OnNotify(dialog, wparam, reinterpret_cast<NMHDR*>(lparam)) ? 1 : 0; });
      }
      return result;
    case WM_HSCROLL:
    case WM_VSCROLL:
      if (page) RunShowingErrors([&] { result = page->OnScroll(LOWORD(wparam), reinterpret_cast<HWND>(lparam)) ? 1 : 0; });
      return result;
    case WM_TIMER:
      if (page) RunShowingErrors([&] { page->OnTimer(wparam, lparam); });
      return 0;
    case WM_DROPFILES:
      if (page) RunShowingErrors([&] { page->OnDropFiles(reinterpret_cast<HDROP>(wparam)); });
      return 0;
    case WM_SETCURSOR: {
      bool handled = false;
      if (page) {
        RunShowingErrors([&] {
          handled = page->OnSetCursor(reinterpret_cast<HWND>(wparam), LOWORD(static_cast<uintptr_t>(lparam)),
                                      HIWORD(static_cast<uintptr_t>(lparam)));
        });
      }
      // An unhandled WM_SETCURSOR falls back to the default cursor handling.
      return handled ? 1 : DefWindowProcA(dialog, message, wparam, lparam);
    }
    case WM_MOUSEMOVE: {
      bool handled = false;
      if (page) RunShowingErrors([&] { handled = page->OnMouseMove(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam), wparam); });
      return handled ? 0 : DefWindowProcA(dialog, message, wparam, lparam);
    }
    default:
      break;
  }
  // Messages from WM_USER up go to OnUserMessage, and its result is returned only when it reports
  // them handled.
  if (message >= WM_USER && page) {
    LRESULT r = 0;
    bool handled = false;
    RunShowingErrors([&] { handled = page->OnUserMessage(message, wparam, lparam, &r); });
    return handled ? r : 0;
  }
  return 0;
}
