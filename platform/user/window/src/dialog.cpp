// Dialogs: built from a module's templates (dialog units turned into pixels with the base units of the
// template's font), the default dialog procedure, modal dialogs and IsDialogMessage's keyboard interface.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// Builds dialogs from a module's templates, passes their messages through the application's dialog
// procedure and DefDlgProcA, runs modal dialogs and gives them the standard keyboard interface.
// Sizes are dialog units scaled by the template font's base units, and each dialog keeps a
// DialogData record with its procedure, default button ID, saved focus and end state. Keyboard
// navigation works on Flatten's list of controls, which looks inside WS_EX_CONTROLPARENT children.
// GetNextDlgTabItem and GetNextDlgGroupItem choose the next stop or group member, and
// IsDialogMessageA turns Tab, arrows, Enter, Escape and mnemonics into focus moves, clicks and
// WM_COMMAND. EndDialog marks the record ended, which ends RunModalDialog's loop.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Computes a * b / c in 64 bits, rounding halves away from zero: MulDiv(5, 7, 4) is (35 + 2) / 4 =
// 9, and MulDiv(-5, 7, 4) is (-35 - 2) / 4 = -9.
int MulDiv(int a, int b, int c) {
  int64_t v = static_cast<int64_t>(a) * b;
  return static_cast<int>(v >= 0 ? (v + c / 2) / c : (v - c / 2) / c);
}

// Returns the dialog record, or null for a dead handle or a window without one; the record stays
// owned by its window.
DialogData* Dlg(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  return w ? w->dlg.get() : nullptr;
}

// A control counts for navigation and mnemonics only while it is both visible and enabled.
bool Usable(const WindowPtr& w) { return w && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED); }

// The controls of a dialog in tab order, looking through child dialogs that act as part of it (property
// sheet pages: WS_EX_CONTROLPARENT).
void Flatten(HWND parent, std::vector<HWND>* out) {
  // Children are copied under the lock and walked without it. A WS_EX_CONTROLPARENT child is never
  // listed itself: its controls take its place when it is visible and enabled, and it is dropped
  // entirely otherwise.
  WindowPtr p = Get(parent);
  if (!p) return;
  std::vector<HWND> children;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    children = p->children;
  }
  for (HWND c : children) {
    WindowPtr w = Get(c);
    if (!w) continue;
    if (w->exstyle & WS_EX_CONTROLPARENT) {
      if (Usable(w)) Flatten(c, out);
      continue;
    }
    out->push_back(c);
  }
}

DWORD StyleOf(HWND h) { return static_cast<DWORD>(GetWindowLongPtrA(h, GWL_STYLE)); }

bool IsPushButton(HWND h) {
  WindowPtr w = Get(h);
  if (!w || w->kind != Kind::kButton) return false;
  DWORD t = w->style & BS_TYPEMASK;
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON;
}

// An edit reached this way has all its text selected, since EM_SETSEL with 0 and -1 runs to the
// end of the text.
void FocusControl(HWND h) {
  SetFocus(h);
  WindowPtr w = Get(h);
  if (w && w->kind == Kind::kEdit) SendMessageA(h, EM_SETSEL, 0, -1);
}

// Passing no control makes GetNextDlgTabItem return the first stop in tab order.
HWND FirstTabStop(HWND dialog) { return GetNextDlgTabItem(dialog, nullptr, FALSE); }

bool IsRadio(HWND h) { return (DialogCode(h) & DLGC_RADIOBUTTON) != 0; }
bool Checked(HWND h) { return SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Where the keyboard enters a group of radio buttons: at its checked button.
HWND CheckedInGroup(HWND dialog, HWND radio) {
  // Walks the group from radio round to itself and returns the checked radio button there, or
  // radio itself when none is checked. A non-radio control, or one already checked, comes back
  // unchanged.
  if (!IsRadio(radio) || Checked(radio)) return radio;
  for (HWND g = GetNextDlgGroupItem(dialog, radio, FALSE); g && g != radio; g = GetNextDlgGroupItem(dialog, g, FALSE)) {
    if (IsRadio(g) && Checked(g)) return g;
  }
  return radio;
}

// Whether the keyboard's Tab stops at a control. A group of radio buttons is one stop, at its checked button
// (the platform moves WS_TABSTOP to the button that is checked); a group with none checked keeps the stop its
// template gave it.
bool IsTabStop(HWND dialog, HWND h) {
  // For example, in a group of radio buttons A (WS_TABSTOP), B and C, only C is a stop while C is
  // checked, and only A is a stop while none is checked.
  WindowPtr w = Get(h);
  if (!Usable(w)) return false;
  if (!IsRadio(h)) return (w->style & WS_TABSTOP) != 0;
  if (Checked(h)) return true;
  for (HWND g = GetNextDlgGroupItem(dialog, h, FALSE); g && g != h; g = GetNextDlgGroupItem(dialog, g, FALSE)) {
    if (IsRadio(g) && Checked(g)) return false;
  }
  return (w->style & WS_TABSTOP) != 0;
}

// The letter a control's text marks with "&" (0 when none; "&&" is a plain "&").
char MnemonicOf(const Window& w) {
  // Returns the first marked character, uppercased: "&Open" gives 'O', "Save && &Exit" skips the
  // doubled pair and gives 'E', and a trailing "&" gives 0. Statics with SS_NOPREFIX have no mark.
  if (w.kind == Kind::kStatic && (w.style & SS_NOPREFIX)) return 0;
  const std::string& t = w.text;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '&') continue;
    if (t[i + 1] != '&') return static_cast<char>(std::toupper(static_cast<unsigned char>(t[i + 1])));
    ++i;
  }
  return 0;
}

// Alt and a letter (or the letter alone where the focused control takes no characters): the next visible,
// enabled button or label after the focus whose text marks that letter. A button is pressed (a check box
// toggles, a radio button is chosen) and takes the focus; a label or group box hands the focus on to the
// control that follows it.
bool PressMnemonic(HWND dialog, char typed) {
  // Only letters and digits are looked for. The scan goes round the flattened controls starting
  // after the focused one, so repeating a letter moves through the controls that share it. When
  // the focus is not in the list, at is n, so the scan starts at index 1 and reaches index 0 last.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(typed)));
  if (!std::isalnum(static_cast<unsigned char>(letter))) return false;
  std::vector<HWND> all;
  Flatten(dialog, &all);
  if (all.empty()) return false;
  const size_t n = all.size();
  const size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), GetFocus()) - all.begin());
  for (size_t k = 1; k <= n; ++k) {
    HWND h = all[(at + k) % n];
    WindowPtr w = Get(h);
    if (!Usable(w)) continue;
    char mark;
    {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      mark = MnemonicOf(*w);
    }
    if (mark != letter) continue;
    const LRESULT code = DialogCode(h);
    // Labels and group boxes pass the focus to the next tab stop after them, entering a radio
    // group at its checked button. Buttons take the focus and are clicked through BM_CLICK, so
    // Click's rules apply. Any other control with the same mark is passed over and the scan goes
    // on.
    if (code & DLGC_STATIC) {
      if (HWND next = GetNextDlgTabItem(dialog, h, FALSE)) FocusControl(CheckedInGroup(dialog, next));
    } else if (code & DLGC_BUTTON) {
      FocusControl(h);
      SendMessageA(h, BM_CLICK, 0, 0);
    } else {
      continue;
    }
    return true;
  }
  return false;
}

// The focus a dialog gets back when it is activated.
void RestoreFocus(HWND dialog) {
  DialogData* d = Dlg(dialog);
  HWND f = d ? d->saved_focus : nullptr;
  // The saved focus is used only while it is still a live child of this dialog; otherwise the
  // first tab stop gets the focus.
  if (!f || !IsWindow(f) || !IsChild(dialog, f)) f = FirstTabStop(dialog);
  if (f) SetFocus(f);
}

}  // namespace

// Horizontal units are quarters of base_x and vertical ones eighths of base_y, and right and
// bottom add a separately rounded width and height. With base units 6 and 13, x 10 and cx 100 give
// 15..165, and y 20 and cy 8 give 33..46.
RECT DialogUnitsToPixels(const DialogData& d, int x, int y, int cx, int cy) {
  RECT r;
  r.left = MulDiv(x, d.base_x, 4);
  r.top = MulDiv(y, d.base_y, 8);
  r.right = r.left + MulDiv(cx, d.base_x, 4);
  r.bottom = r.top + MulDiv(cy, d.base_y, 8);
  return r;
}

// Turns the old default button back into a plain push button, records the new ID and makes that
// control BS_DEFPUSHBUTTON. Controls under either ID that are not push buttons keep their style,
// but def_id changes regardless.
void SetDefaultButton(HWND dialog, int id) {
  DialogData* d = Dlg(dialog);
  if (!d) return;
  if (HWND old = GetDlgItem(dialog, d->def_id); old && IsPushButton(old)) {
    SendMessageA(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  }
  d->def_id = id;
  if (HWND now = GetDlgItem(dialog, id); now && IsPushButton(now)) {
    SendMessageA(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  }
}

HWND CreateDialogFromResource(HINSTANCE instance, const DialogResource& res, HWND parent, DLGPROC proc,
                              LPARAM param, bool modal, DWORD style_clear, DWORD style_set) {
  // Base units come from the template's font; style_clear and style_set let a caller adjust the
  // template's style before creation.
  DialogData units;
  DialogBaseUnits(res.font, res.font_size, &units.base_x, &units.base_y, &units.font_pixels);
  DWORD style = ((res.style & ~style_clear) | style_set);
  DWORD exstyle = res.exstyle;
  // DS_CONTROL makes the dialog part of its parent for keyboard navigation, because Flatten and
  // GetNextDlgGroupItem key on WS_EX_CONTROLPARENT.
  if (style & DS_CONTROL) exstyle |= WS_EX_CONTROLPARENT;
  if (style & DS_MODALFRAME) exstyle |= WS_EX_DLGMODALFRAME;
  RECT client = DialogUnitsToPixels(units, 0, 0, res.cx, res.cy);
  RECT frame = client;
  // The template size is the client area. A top-level dialog's window is enlarged by its frame,
  // while a child dialog's window is exactly the client size.
  if (!(style & WS_CHILD)) AdjustWindowRectEx(&frame, style, FALSE, exstyle);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT at = DialogUnitsToPixels(units, res.x, res.y, 0, 0);
  int x = at.left, y = at.top;
  if (!(style & WS_CHILD)) {
    RECT over{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    HWND owner = parent ? TopLevelOf(parent) : nullptr;
    if (owner) GetWindowRect(owner, &over);
    // A top-level dialog is placed against its owner's top-level window, or against the screen
    // when it has none. DS_CENTER centres it there: a 300 by 200 dialog on a 1920 by 1080 screen
    // lands at 810, 440. Otherwise the template position is relative to the owner's client origin,
    // unless DS_ABSALIGN makes it a screen position.
    if (style & DS_CENTER) {
      x = over.left + (over.right - over.left - width) / 2;
      y = over.top + (over.bottom - over.top - height) / 2;
    } else if (owner && !(style & DS_ABSALIGN)) {
      POINT o{0, 0};
      ClientToScreen(owner, &o);
      x += o.x;
      y += o.y;
    }
  }
  std::string cls = res.cls.empty() ? std::string("#32770") : res.cls;
  // The dialog is created hidden whatever the template says; whether it is shown is decided after
  // WM_INITDIALOG.
  HWND dialog = CreateWindowExA(exstyle, cls.c_str(), res.caption.c_str(), style & ~WS_VISIBLE, x, y, width, height,
                                parent, nullptr, instance, reinterpret_cast<LPVOID>(param));
  if (!dialog) return nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    WindowPtr w = Get(dialog);
    // The record's procedure is stored only after CreateWindowExA returns, so the application's
    // dialog procedure sees none of the messages sent during creation.
    if (!w->dlg) w->dlg = std::make_unique<DialogData>();
    w->kind = Kind::kDialog;
    w->dlg->proc = proc;
    w->dlg->modal = modal;
    w->dlg->base_x = units.base_x;
    w->dlg->base_y = units.base_y;
    w->dlg->font_pixels = units.font_pixels;
    w->dlg->font_face = res.font;
    Touch(*w);
  }
  bool have_default = false;
  for (const DialogItem& item : res.items) {
    // Items are made visible unless marked hidden, are always children of the dialog, and have
    // their IDs cut to 16 bits.
    DWORD s = item.style | WS_CHILD | (item.hidden ? 0 : WS_VISIBLE);
    RECT r = DialogUnitsToPixels(units, item.x, item.y, item.cx, item.cy);
    std::string text = item.text;
    HWND c = CreateWindowExA(item.exstyle, item.cls.c_str(), text.c_str(), s, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, dialog,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(static_cast<WORD>(item.id))), instance,
                             nullptr);
    if (!c) {
      // A control that fails to be created aborts the whole dialog unless the template has
      // DS_NOFAILCREATE, in which case only that control is skipped.
      if (!(res.style & DS_NOFAILCREATE)) {
        DestroyWindow(dialog);
        return nullptr;
      }
      continue;
    }
    // The first created BUTTON whose type is BS_DEFPUSHBUTTON supplies the default ID.
    if (!have_default && SameTextNoCase(item.cls, "BUTTON") && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      have_default = true;
      if (DialogData* d = Dlg(dialog)) d->def_id = static_cast<WORD>(item.id);
    }
  }
  HWND first = FirstTabStop(dialog);
  // WM_INITDIALOG is delivered by calling the procedure directly, with the first tab stop as
  // wparam; a dialog without a procedure acts as if it returned TRUE. If the procedure destroys
  // the dialog, creation returns null.
  INT_PTR focus = proc ? proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) : TRUE;
  if (!IsWindow(dialog)) return nullptr;
  // A dialog that is part of another (a property page) takes the focus only when it is made visible: a page
  // made while the sheet changes pages leaves the focus where the sheet puts it.
  if (focus && (!(style & DS_CONTROL) || (style & WS_VISIBLE))) {
    // A zero WM_INITDIALOG result leaves the focus to the procedure. Otherwise the first tab stop
    // is looked up again, because the procedure may have changed the controls.
    HWND f = FirstTabStop(dialog);
    if (f) {
      if (!(style & WS_CHILD)) SetActiveWindow(dialog);
      FocusControl(f);
    }
  }
  // Only a modeless dialog is shown here; RunModalDialog shows a modal one.
  if ((res.style & WS_VISIBLE) && !modal) ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

INT_PTR RunModalDialog(HWND dialog, HWND owner) {
  // The owner is disabled only if it was enabled, so the end restores the same state.
  bool reenable = owner && IsWindowEnabled(owner);
  if (reenable) EnableWindow(owner, FALSE);
  DialogData* d = Dlg(dialog);
  // A dialog already ended during WM_INITDIALOG is never shown, and neither is one created while
  // ModalLoopsEnded reports true.
  if (d && !d->ended && !ryx::user::ModalLoopsEnded()) ShowWindow(dialog, SW_SHOWNORMAL);
  // The predicate is true once EndDialog has set ended, or once the dialog no longer has a record.
  const bool ended = ModalLoop(
      [&] {
        DialogData* dd = Dlg(dialog);
        return !dd || dd->ended;
      },
      dialog);
  // The loop was left without the dialog ending itself because the process ends: it is cancelled.
  if (!ended && ryx::user::ModalLoopsEnded() && IsWindow(dialog)) {
    // A property sheet is cancelled through AbandonPropertySheet; any other dialog not yet ended
    // gets IDCANCEL as its result.
    if (IsPropertySheet(dialog)) {
      AbandonPropertySheet(dialog);
    } else if (DialogData* dd = Dlg(dialog); dd && !dd->ended) {
      dd->result = IDCANCEL;
    }
  }
  INT_PTR result = 0;
  if (DialogData* dd = Dlg(dialog)) result = dd->result;
  // The owner is enabled again before the dialog is destroyed and made active after it, so
  // activation leaving the dialog can return to the owner.
  if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  if (reenable && IsWindow(owner)) SetActiveWindow(owner);
  return result;
}

}  // namespace ryx::user::win

using namespace ryx::user::win;

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DialogResource* res = FindDialogResource(instance, name);
  // Fail sets the last error, and the comma expression then yields null.
  if (!res) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
  return CreateDialogFromResource(instance, *res, parent, proc, param, false, 0, 0);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DialogResource* res = FindDialogResource(instance, name);
  if (!res) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), -1;
  // A modal dialog is owned by the parent's top-level window, which is also the window disabled
  // while it runs.
  HWND owner = parent ? TopLevelOf(parent) : nullptr;
  HWND dialog = CreateDialogFromResource(instance, *res, owner, proc, param, true, 0, 0);
  if (!dialog) return -1;
  return RunModalDialog(dialog, owner);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  WindowPtr w = Get(dialog);
  if (!w || !w->dlg) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    // Only the record is marked here and the window is hidden, not destroyed; RunModalDialog reads
    // the result and destroys a modal dialog, while a modeless one remains.
    w->dlg->ended = true;
    w->dlg->result = result;
  }
  ShowWindow(dialog, SW_HIDE);
  // The dialog's queue is signalled after the flag is set, so code waiting on that queue wakes and
  // can see ended.
  Signal(*w->queue);
  return TRUE;
}

LRESULT DefDlgProcA(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowPtr w = Get(dialog);
  if (!w) return 0;
  DialogData* d = w->dlg.get();
  if (d && d->proc) {
    // msgresult is cleared before each call, so a handled message returns 0 unless the procedure
    // stored another result during that call.
    d->msgresult = 0;
    INT_PTR r = d->proc(dialog, message, wparam, lparam);
    // If the procedure destroyed its dialog, its return value is passed back and the record is not
    // touched again.
    if (!IsWindow(dialog)) return r;
    // A nonzero return means handled. WM_INITDIALOG and the WM_CTLCOLOR messages pass back the
    // procedure's own value, which for the colour messages is a brush; every other handled message
    // returns msgresult. A zero return falls through to the default handling below.
    if (r) {
      switch (message) {
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
          return r;
        default:
          return d->msgresult;
      }
    }
  }
  switch (message) {
    case WM_CLOSE: {
      // Closing acts as Cancel: a posted WM_COMMAND for IDCANCEL, whose lparam is null when there
      // is no such control. If the Cancel control exists but is disabled, closing only beeps.
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel)) {
        MessageBeep(0);
        return 0;
      }
      PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID:
      // Packs def_id into the low word with DC_HASDEFID in the high word; IsDialogMessageA reads
      // the low word when Enter is pressed.
      return d ? static_cast<LRESULT>(MAKELONG(static_cast<WORD>(d->def_id), DC_HASDEFID)) : 0;
    case DM_SETDEFID:
      SetDefaultButton(dialog, static_cast<int>(wparam));
      return TRUE;
    case WM_NEXTDLGCTL: {
      // A nonzero lparam means wparam is the control to focus. Otherwise the next tab stop is
      // chosen, or the previous one when wparam is nonzero.
      HWND next = lparam ? reinterpret_cast<HWND>(wparam)
                         : GetNextDlgTabItem(dialog, GetFocus(), wparam ? TRUE : FALSE);
      if (next) FocusControl(next);
      return 0;
    }
    case WM_ACTIVATE:
      // Deactivation remembers the focused child and activation restores it, so switching away and
      // back keeps the user's place.
      if (d && LOWORD(wparam) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f && IsChild(dialog, f)) d->saved_focus = f;
      } else {
        RestoreFocus(dialog);
      }
      return 0;
    case WM_SETFOCUS:
      RestoreFocus(dialog);
      return 0;
    case WM_GETDLGCODE:
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_INITDIALOG:
      // These messages answer 0 instead of going on to DefWindowProcA.
      return 0;
    default:
      return DefWindowProcA(dialog, message, wparam, lparam);
  }
}

BOOL IsDialogMessageA(HWND dialog, LPMSG msg) {
  if (!msg || !IsWindow(dialog)) return FALSE;
  // Only messages for the dialog or one of its descendants are taken; FALSE leaves any other
  // message to the caller.
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  if (msg->message == WM_KEYDOWN) {
    // The target control's WM_GETDLGCODE, given the message, tells which keys it keeps;
    // DLGC_WANTALLKEYS keeps every key from the dialog handling below.
    LRESULT code = SendMessageA(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    if (!(code & DLGC_WANTALLKEYS)) {
      bool shift = GetKeyState(VK_SHIFT) < 0;
      switch (static_cast<int>(msg->wParam)) {
        case VK_TAB:
          if (code & DLGC_WANTTAB) break;
          // A group of radio buttons is one stop, entered at its checked button.
          if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), shift ? TRUE : FALSE)) {
            // Tab is consumed even when no control takes the focus.
            FocusControl(CheckedInGroup(dialog, next));
          }
          return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
          if (code & DLGC_WANTARROWS) break;
          // The arrows move within the focused control's group, over its labels and group boxes; a radio
          // button they reach is chosen.
          const BOOL back = msg->wParam == VK_LEFT || msg->wParam == VK_UP ? TRUE : FALSE;
          HWND from = GetFocus();
          HWND next = from;
          for (int guard = 0; guard < 1024; ++guard) {
            next = GetNextDlgGroupItem(dialog, next, back);
            if (!next || next == from || !(DialogCode(next) & DLGC_STATIC)) break;
          }
          if (next && next != from && !(DialogCode(next) & DLGC_STATIC)) {
            FocusControl(next);
            if (IsRadio(next) && !Checked(next)) SendMessageA(next, BM_CLICK, 0, 0);
          }
          return TRUE;
        }
        case VK_RETURN: {
          // A focused push button is the one Enter presses; elsewhere the dialog's default button.
          HWND focus = GetFocus();
          // Whether the focused control is a push button is judged from the message target's
          // dialog code.
          if (focus && IsChild(dialog, focus) && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
            if (IsWindowEnabled(focus)) SendMessageA(focus, BM_CLICK, 0, 0);
            return TRUE;
          }
          // Otherwise the ID from DM_GETDEFID is sent as a BN_CLICKED command even when no control
          // has that ID, in which case lparam is null. A disabled default button only beeps.
          int id = LOWORD(static_cast<uintptr_t>(SendMessageA(dialog, DM_GETDEFID, 0, 0)));
          HWND button = GetDlgItem(dialog, id);
          if (button && !IsWindowEnabled(button)) {
            MessageBeep(0);
            return TRUE;
          }
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                       reinterpret_cast<LPARAM>(button));
          return TRUE;
        }
        case VK_ESCAPE: {
          HWND button = GetDlgItem(dialog, IDCANCEL);
          // Escape sends IDCANCEL unless that control exists and is disabled, in which case the
          // key is consumed without effect.
          if (button && !IsWindowEnabled(button)) return TRUE;
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(button));
          return TRUE;
        }
        default:
          break;
      }
    }
  }
  // WM_SYSCHAR, Alt with a key, tries the mnemonics; a key that finds no control goes on to
  // TranslateMessage and DispatchMessageA.
  if (msg->message == WM_SYSCHAR && PressMnemonic(dialog, static_cast<char>(msg->wParam))) return TRUE;
  if (msg->message == WM_CHAR) {
    LRESULT code = SendMessageA(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTCHARS))) {
      // For controls that take no characters, Tab, Enter and Escape characters are swallowed and
      // any other character is tried as a mnemonic without Alt.
      if (msg->wParam == '\t' || msg->wParam == '\r' || msg->wParam == 0x1B) return TRUE;
      if (PressMnemonic(dialog, static_cast<char>(msg->wParam))) return TRUE;
    }
  }
  // Every message for the dialog that is not consumed above is dispatched here, so the function
  // returns TRUE for all of them.
  TranslateMessage(msg);
  DispatchMessageA(msg);
  return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
  WindowPtr d = Get(dialog);
  if (!d) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  // Only direct children are searched, comparing the low 16 bits of the IDs, so ID 0x10005 finds a
  // control with ID 5; controls inside child dialogs are not found.
  for (HWND c : d->children) {
    WindowPtr w = Get(c);
    if (w && static_cast<WORD>(w->id) == static_cast<WORD>(id)) return c;
  }
  return Fail(ERROR_CONTROL_ID_NOT_FOUND), nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  WindowPtr w = Get(hwnd);
  // Top-level windows have no control ID and give 0 with ERROR_INVALID_WINDOW_HANDLE.
  if (!w || !(w->style & WS_CHILD)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return static_cast<int>(w->id);
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND c = GetDlgItem(dialog, id);
  // A missing item gives 0, the same as a message that itself returned 0.
  return c ? SendMessageA(c, message, wparam, lparam) : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SetWindowTextA(c, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int max_count) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) {
    // A missing item still leaves an empty string in the caller's buffer.
    if (text && max_count > 0) text[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(c, text, max_count));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // Signed mode reinterprets the bits: 0xFFFFFFFF is written as "-1", while unsigned mode writes
  // "4294967295".
  std::string s = is_signed ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemTextA(dialog, id, s.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  char buf[64];
  // Up to 63 characters are read; a missing item leaves the buffer empty, which makes the parse
  // below fail.
  GetDlgItemTextA(dialog, id, buf, sizeof(buf));
  char* end = nullptr;
  const char* p = buf;
  while (*p == ' ') ++p;
  long long v = is_signed ? strtoll(p, &end, 10) : static_cast<long long>(strtoull(p, &end, 10));
  // The whole text after leading spaces must be a number: " 42" gives 42 and success, while "42x"
  // or empty text give 0 and failure. An unsigned read also rejects a leading '-'.
  bool ok = end && end != p && *end == '\0' && (is_signed || *p != '-');
  if (translated) *translated = ok ? TRUE : FALSE;
  return ok ? static_cast<UINT>(v) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return FALSE;
  // Returns TRUE whenever the item exists, whatever the control does with BM_SETCHECK.
  SendMessageA(c, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND dialog, int first_id, int last_id, int check_id) {
  for (int id = first_id; id <= last_id; ++id) {
    // IDs in the range without a control are skipped, and the result is TRUE in every case.
    if (HWND c = GetDlgItem(dialog, id)) SendMessageA(c, BM_SETCHECK, id == check_id ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

// Works on the flattened controls filtered by IsTabStop and steps round them in circular order;
// with no stops at all, the control passed in is returned.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all;
  Flatten(dialog, &all);
  std::vector<HWND> stops;
  for (HWND h : all) {
    if (IsTabStop(dialog, h)) stops.push_back(h);
  }
  if (stops.empty()) return control;
  // A radio button stands where its group's stop is, so Shift+Tab leaves the group from any of its buttons as
  // Tab does.
  if (control && IsRadio(control) && std::find(stops.begin(), stops.end(), control) == stops.end()) {
    for (HWND g = GetNextDlgGroupItem(dialog, control, FALSE); g && g != control;
         g = GetNextDlgGroupItem(dialog, g, FALSE)) {
      if (std::find(stops.begin(), stops.end(), g) != stops.end() && IsRadio(g)) {
        control = g;
        break;
      }
    }
  }
  auto it = std::find(stops.begin(), stops.end(), control);
  if (it == stops.end()) {
    // Start from the control's place among all controls (it may not be a tab stop itself).
    auto pos = std::find(all.begin(), all.end(), control);
    // A null or unknown control starts at the first stop, or at the last going backward. A known
    // control that is not a stop uses the next stop after it or the nearest before it, wrapping at
    // the ends.
    if (!control || pos == all.end()) return previous ? stops.back() : stops.front();
    if (!previous) {
      for (auto p = pos + 1; p != all.end(); ++p) {
        if (std::find(stops.begin(), stops.end(), *p) != stops.end()) return *p;
      }
      return stops.front();
    }
    for (auto p = pos; p != all.begin();) {
      --p;
      if (std::find(stops.begin(), stops.end(), *p) != stops.end()) return *p;
    }
    return stops.back();
  }
  size_t i = static_cast<size_t>(it - stops.begin());
  size_t n = stops.size();
  // From stop i of n, forward is (i + 1) % n and backward is (i + n - 1) % n; with 3 stops,
  // backward from 0 gives 2.
  return stops[previous ? (i + n - 1) % n : (i + 1) % n];
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  if (!control) {
    std::vector<HWND> all;
    Flatten(dialog, &all);
    // Without a control, the first flattened control is returned whether or not it is visible and
    // enabled.
    return all.empty() ? nullptr : all.front();
  }
  WindowPtr c = Get(control);
  if (!c || !IsChild(dialog, control)) return nullptr;
  // A group is a run of the control's siblings that starts with WS_GROUP; it never reaches past its parent
  // (a property page's last group does not go on into the sheet's buttons), and a child dialog that acts as
  // part of its parent is no member.
  std::vector<HWND> all;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    WindowPtr p = Get(c->parent);
    // Members come from the control's own parent, leaving out WS_EX_CONTROLPARENT children.
    if (!p) return control;
    for (HWND h : p->children) {
      WindowPtr w = Get(h);
      if (w && !(w->exstyle & WS_EX_CONTROLPARENT)) all.push_back(h);
    }
  }
  auto it = std::find(all.begin(), all.end(), control);
  if (it == all.end()) return control;
  size_t i = static_cast<size_t>(it - all.begin());
  // The group is the range from the nearest member at or before the control that has WS_GROUP, up
  // to but not including the next one after it.
  size_t start = i;
  while (start > 0 && !(StyleOf(all[start]) & WS_GROUP)) --start;
  size_t end = i + 1;
  while (end < all.size() && !(StyleOf(all[end]) & WS_GROUP)) ++end;
  size_t n = end - start;
  for (size_t step = 1; step < n; ++step) {
    // Steps round the group from the control, skipping hidden or disabled members. With the
    // control at start + 1 in a group of 4, forward tries start + 2 first and backward tries
    // start; if no other member is usable, the control itself is returned.
    size_t k = previous ? start + (i - start + n - step) % n : start + (i - start + step) % n;
    if (Usable(Get(all[k]))) return all[k];
  }
  return control;
}

BOOL MapDialogRect(HWND dialog, LPRECT rect) {
  DialogData* d = Dlg(dialog);
  if (!d || !rect) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Each corner is converted on its own as a point, so the pixel width comes from rounding both
  // edges rather than from rounding the width in units.
  RECT r = DialogUnitsToPixels(*d, rect->left, rect->top, 0, 0);
  RECT r2 = DialogUnitsToPixels(*d, rect->right, rect->bottom, 0, 0);
  *rect = {r.left, r.top, r2.left, r2.top};
  return TRUE;
}

LONG GetDialogBaseUnits() {
  int bx, by, px;
  // Reports the base units of MS Shell Dlg at size 8, with base_x in the low word and base_y in
  // the high word.
  DialogBaseUnits("MS Shell Dlg", 8, &bx, &by, &px);
  return static_cast<LONG>(MAKELONG(static_cast<WORD>(bx), static_cast<WORD>(by)));
}
