/*
 * Wraps one child control of a dialog. Bind looks the control up by its id and keeps its window
 * handle, and every other method sends a message to that handle, so Bind must succeed first. The
 * methods cover tab, edit-text, check-box and combo-box messages, and each assumes the bound
 * control answers them.
 */
#include "panel/DialogControl.h"

#include <vector>

bool DialogControl::Bind(HWND dialog, int controlId) {
  HWND control = GetDlgItem(dialog, controlId);
  // On failure nothing is stored, so an earlier binding stays in place.
  if (!control) return false;
  window_ = control;
  id_ = controlId;
  return true;
}

LRESULT DialogControl::Send(UINT message, WPARAM wparam, LPARAM lparam) const {
  return SendMessageA(window_, message, wparam, lparam);
}

int DialogControl::InsertTab(const char* text, int index) const {
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<LPSTR>(text);
  item.iImage = -1;
  return static_cast<int>(Send(TCM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}

std::string DialogControl::GetText() const {
  const LRESULT length = Send(WM_GETTEXTLENGTH);
  if (length <= 0) return std::string();
  // One byte beyond the reported length holds the terminating NUL. The count that WM_GETTEXT
  // returns, not the buffer size, sets the string's length.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  const LRESULT got = Send(WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  return std::string(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
}

void DialogControl::SetText(const std::string& text) const { SetWindowTextA(window_, text.c_str()); }

void DialogControl::Show(bool show) const { ShowWindow(window_, show ? SW_SHOW : SW_HIDE); }

void DialogControl::Enable(bool enable) const { EnableWindow(window_, enable ? TRUE : FALSE); }

void DialogControl::SetCheck(bool checked) const { Send(BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED); }

bool DialogControl::IsChecked() const { return Send(BM_GETCHECK) == BST_CHECKED; }

void DialogControl::ResetContent() const { Send(CB_RESETCONTENT); }

void DialogControl::AddItem(const char* text) const { Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)); }

void DialogControl::Select(int index) const { Send(CB_SETCURSEL, static_cast<WPARAM>(index)); }

int DialogControl::GetSelection() const { return static_cast<int>(Send(CB_GETCURSEL)); }
