// The built-in controls' window procedures: button (push, check, radio, group box), static, edit, combo box,
// trackbar and tab control. Their state lives here; the renderer shows it and turns the user's input into
// the private messages these procedures answer with the notifications Windows sends.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// Keeps the state of the built-in controls in each window's record and answers the standard
// control messages from that record. This state covers button check and press state, static
// images, edit selection and limits, combo box items and selection, trackbar position and range,
// and tab items. Each procedure reads or changes the record under the shared recursive lock,
// mostly through With, and calls Touch after a visible change. Notifications to the parent are
// sent outside those locked scopes. The renderer's kMsgUserEdited, kMsgUserSelect and
// kMsgUserScroll become WM_COMMAND, WM_NOTIFY or scroll messages. RegisterBuiltinClasses binds
// each procedure to its class name.
constexpr LRESULT kTransparent = -1;  // HTTRANSPARENT
constexpr int kTabStrip = 22;         // height of a tab control's row of tabs

// Runs f on the control's record under the lock; returns false when the window is gone.
template <class F>
bool With(HWND hwnd, F f) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  WindowPtr w = Get(hwnd);
  if (!w) return false;
  f(*w);
  return true;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 in the range tolower accepts instead of
  // passing them as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the text and its terminating zero into the caller's buffer at out, which must hold
// size()+1 bytes, and returns the length without the zero; a null out copies nothing and returns
// 0.
LRESULT CopyText(const std::string& text, LPARAM out) {
  if (!out) return 0;
  std::memcpy(reinterpret_cast<char*>(out), text.c_str(), text.size() + 1);
  return static_cast<LRESULT>(text.size());
}

// ---- buttons

DWORD ButtonType(const Window& w) { return w.style & BS_TYPEMASK; }

// Type, parent and enabled state are read in one locked pass before anything changes; a disabled
// button or a group box neither changes nor notifies. Push buttons and non-automatic check boxes
// and radio buttons keep their state and only send BN_CLICKED.
void Click(HWND hwnd) {
  DWORD type = 0;
  HWND parent = nullptr;
  bool enabled = true;
  With(hwnd, [&](Window& w) {
    type = ButtonType(w);
    parent = w.parent;
    enabled = !(w.style & WS_DISABLED);
  });
  if (!enabled || type == BS_GROUPBOX) return;
  if (type == BS_AUTOCHECKBOX) {
    With(hwnd, [](Window& w) {
      w.ctl.check = w.ctl.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      Touch(w);
    });
  } else if (type == BS_AUTO3STATE) {
    With(hwnd, [](Window& w) {
      // Steps unchecked (0), checked (1), indeterminate (2) and back again: from 2, (2 + 1) % 3
      // gives 0.
      w.ctl.check = (w.ctl.check + 1) % 3;
      Touch(w);
    });
  } else if (type == BS_AUTORADIOBUTTON) {
    // Checks this button and clears the other automatic radio buttons of its group.
    std::vector<HWND> siblings;
    // The parent's child list is copied under the lock, and the group's bounds are then found in
    // that copy.
    if (WindowPtr p = Get(parent)) {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      siblings = p->children;
    }
    auto me = std::find(siblings.begin(), siblings.end(), hwnd);
    if (me != siblings.end()) {
      // The group runs from the nearest sibling at or before this button that has WS_GROUP up to,
      // but not including, the next WS_GROUP sibling after it. With siblings A (WS_GROUP), B, C, D
      // (WS_GROUP), clicking C gives the range A, B, C.
      auto start = me;
      while (start != siblings.begin() && !(GetWindowLongPtrA(*start, GWL_STYLE) & WS_GROUP)) --start;
      auto end = me + 1;
      while (end != siblings.end() && !(GetWindowLongPtrA(*end, GWL_STYLE) & WS_GROUP)) ++end;
      for (auto it = start; it != end; ++it) {
        With(*it, [&](Window& w) {
          // Only automatic radio buttons in the range change; labels and other controls in the
          // group keep their state, and Touch runs only when a check actually changes.
          if (w.kind != Kind::kButton || ButtonType(w) != BS_AUTORADIOBUTTON) return;
          UINT want = w.hwnd == hwnd ? BST_CHECKED : BST_UNCHECKED;
          if (w.ctl.check != want) {
            w.ctl.check = want;
            Touch(w);
          }
        });
      }
    }
  }
  // Sent after every With has released the lock, and sent even when no check state changed, as for
  // push buttons.
  NotifyParent(hwnd, BN_CLICKED);
}

LRESULT CALLBACK_Button(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  switch (message) {
    case BM_GETCHECK: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      DWORD t = ButtonType(*w);
      // Push buttons and group boxes have no check state, so they report 0 whatever ctl.check
      // holds.
      return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_GROUPBOX ? 0 : w->ctl.check;
    }
    case BM_SETCHECK:
      With(hwnd, [&](Window& x) {
        DWORD t = ButtonType(x);
        if (t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_GROUPBOX) return;
        UINT v = static_cast<UINT>(wparam);
        // Only the three-state types keep BST_INDETERMINATE; other check boxes and radio buttons
        // store it as checked.
        if (t != BS_3STATE && t != BS_AUTO3STATE && v == BST_INDETERMINATE) v = BST_CHECKED;
        if (x.ctl.check != v) {
          x.ctl.check = v;
          Touch(x);
        }
      });
      return 0;
    case BM_GETSTATE: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      // Combines the check bits with BST_PUSHED while the button is held down and BST_FOCUS while
      // it has the focus.
      return static_cast<LRESULT>(w->ctl.check | (w->ctl.pushed ? BST_PUSHED : 0) |
                                  (GetFocus() == hwnd ? BST_FOCUS : 0));
    }
    case BM_SETSTATE:
      With(hwnd, [&](Window& x) {
        x.ctl.pushed = wparam != 0;
        Touch(x);
      });
      return 0;
    case BM_SETSTYLE:
      With(hwnd, [&](Window& x) {
        // Keeps the high word, where the WS_ window styles sit, and replaces the low word holding
        // the button type and BS_ flags. SetDefaultButton uses this to switch between
        // BS_PUSHBUTTON and BS_DEFPUSHBUTTON. The redraw flag in lparam is not read; Touch always
        // runs.
        x.style = (x.style & 0xFFFF0000) | LOWORD(wparam);
        Touch(x);
      });
      return 0;
    case BM_CLICK:
      Click(hwnd);
      return 0;
    case WM_LBUTTONDOWN:
      With(hwnd, [](Window& x) {
        // The pressed state is set even on a disabled button, but only an enabled one takes the
        // focus; Click later refuses the disabled one.
        x.ctl.pushed = true;
        Touch(x);
      });
      if (IsWindowEnabled(hwnd)) SetFocus(hwnd);
      return 0;
    case WM_LBUTTONUP: {
      bool was = false;
      With(hwnd, [&](Window& x) {
        was = x.ctl.pushed;
        x.ctl.pushed = false;
        Touch(x);
      });
      // A release clicks only when pushed was set, by a press on this button or by BM_SETSTATE.
      if (was) Click(hwnd);
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      DWORD t = ButtonType(*w);
      // Radio buttons and BS_NOTIFY buttons report the double click. Any other button treats it as
      // a second press, so the button-up that follows clicks it again.
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON || (w->style & BS_NOTIFY)) {
        NotifyParent(hwnd, BN_DBLCLK);
      } else {
        return CALLBACK_Button(hwnd, WM_LBUTTONDOWN, wparam, lparam);
      }
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      Touch(*w);
      // Touch runs for every button on a focus change; only BS_NOTIFY buttons tell the parent.
      if (w->style & BS_NOTIFY) NotifyParent(hwnd, message == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE: {
      DWORD t = ButtonType(*w);
      // IsDialogMessageA reads these codes. The push-button bits let Enter press the focused
      // button, the radio bit is what IsRadio tests, and DLGC_STATIC lets mnemonics and arrow keys
      // pass over group boxes.
      if (t == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (t == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (t == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    }
    case WM_NCHITTEST:
      // A group box answers kTransparent so hit testing passes on to the windows beneath it, such
      // as the controls it frames.
      return ButtonType(*w) == BS_GROUPBOX ? kTransparent : HTCLIENT;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      return 0;  // the renderer's widget handled the key itself
    case WM_ENABLE:
      Touch(*w);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- statics

LRESULT CALLBACK_Static(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // SS_ICON and SS_BITMAP statics treat their window name as an image resource and hold the loaded
  // handle in ctl.image. Other statics keep their text through DefWindowProcA. Only SS_NOTIFY
  // statics take clicks and report them.
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  switch (message) {
    case WM_CREATE: {
      DWORD type = w->style & SS_TYPEMASK;
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
      if ((type == SS_ICON || type == SS_BITMAP) && cs && cs->lpszName) {
        // An integer resource name becomes "#n", and a "#n" string is turned back into
        // MAKEINTRESOURCEA(n), so both spellings load the same resource; for "#12", atoi gives 12.
        std::string name = IS_INTRESOURCE(cs->lpszName)
                               ? std::string(1, '#').append(std::to_string(LOWORD(reinterpret_cast<uintptr_t>(cs->lpszName))))
                               : std::string(cs->lpszName);
        LPCSTR res = name.c_str();
        if (name.size() > 1 && name[0] == '#') res = MAKEINTRESOURCEA(static_cast<WORD>(std::atoi(name.c_str() + 1)));
        // Icons load at the default icon size through LR_DEFAULTSIZE; bitmaps load at their own
        // size, since both sizes passed are 0.
        HANDLE image = LoadImageA(w->instance, res, type == SS_ICON ? IMAGE_ICON : IMAGE_BITMAP, 0, 0,
                                  type == SS_ICON ? LR_DEFAULTSIZE : 0);
        auto picture = GetImage(image);
        With(hwnd, [&](Window& x) {
          x.ctl.image = image;
          // The name that carried the image reference is not kept as text.
          x.text.clear();
          // An icon static takes the icon's size.
          if (type == SS_ICON && picture) {
            x.rect.right = x.rect.left + picture->width;
            x.rect.bottom = x.rect.top + picture->height;
          }
          Touch(x);
        });
      }
      return 0;
    }
    case WM_NCCREATE: {
      DWORD type = w->style & SS_TYPEMASK;
      // Returning TRUE here without DefWindowProcA keeps the resource name from being stored as
      // the window text; WM_CREATE then loads the image from it.
      if (type == SS_ICON || type == SS_BITMAP) return TRUE;  // the name is an image's, not a text
      return DefWindowProcA(hwnd, message, wparam, lparam);
    }
    case STM_SETIMAGE:
    case STM_SETICON: {
      HANDLE old = nullptr;
      // STM_SETICON carries the handle in wparam and STM_SETIMAGE carries it in lparam; either way
      // the previous handle is returned, and nothing here destroys it.
      HANDLE image = reinterpret_cast<HANDLE>(message == STM_SETICON ? wparam : static_cast<WPARAM>(lparam));
      With(hwnd, [&](Window& x) {
        old = x.ctl.image;
        x.ctl.image = image;
        Touch(x);
      });
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE:
    case STM_GETICON: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return reinterpret_cast<LRESULT>(w->ctl.image);
    }
    case WM_LBUTTONUP:
      if (w->style & SS_NOTIFY) NotifyParent(hwnd, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (w->style & SS_NOTIFY) NotifyParent(hwnd, STN_DBLCLK);
      return 0;
    case WM_NCHITTEST:
      // Without SS_NOTIFY the static is transparent to hit testing, so clicks reach what lies
      // beneath; with it, the static gets the clicks it reports above.
      return (w->style & SS_NOTIFY) ? HTCLIENT : kTransparent;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_ENABLE:
      Touch(*w);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- edits

LRESULT CALLBACK_Edit(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The text is the window's own text, while selection, limit and modified flag live in ctl.
  // Typing happens in the renderer's widget, which reports each change with kMsgUserEdited.
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  switch (message) {
    case WM_SETTEXT: {
      std::string text = lparam ? reinterpret_cast<const char*>(lparam) : "";
      With(hwnd, [&](Window& x) {
        // Text longer than ctl.text_limit is cut to the limit: with a limit of 5, "abcdefg" is
        // stored as "abcde". The modified flag and selection are reset because this change comes
        // from a program.
        if (static_cast<int>(text.size()) > x.ctl.text_limit) text.resize(static_cast<size_t>(x.ctl.text_limit));
        x.text = text;
        x.ctl.modified = false;
        x.ctl.sel_start = x.ctl.sel_end = 0;
        Touch(x);
      });
      // Notifications go out only once the window's created flag is set; before that, setting the
      // text notifies nobody.
      if (w->created) {
        NotifyParent(hwnd, EN_UPDATE);
        NotifyParent(hwnd, EN_CHANGE);
      }
      return TRUE;
    }
    case kMsgUserEdited:
      // Only user edits set the modified flag; EM_GETMODIFY reports it until WM_SETTEXT or
      // EM_SETMODIFY clears it.
      With(hwnd, [](Window& x) { x.ctl.modified = true; });
      NotifyParent(hwnd, EN_UPDATE);
      NotifyParent(hwnd, EN_CHANGE);
      return 0;
    case EM_GETSEL: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      if (wparam) *reinterpret_cast<DWORD*>(wparam) = w->ctl.sel_start;
      if (lparam) *reinterpret_cast<DWORD*>(lparam) = w->ctl.sel_end;
      // The DWORD out-pointers receive the whole positions, while the packed return value keeps
      // only the low 16 bits of each.
      return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(w->ctl.sel_start), static_cast<WORD>(w->ctl.sel_end)));
    }
    case EM_SETSEL:
      With(hwnd, [&](Window& x) {
        auto len = static_cast<DWORD>(x.text.size());
        auto start = static_cast<LONG>(wparam), end = static_cast<LONG>(lparam);
        // A negative start removes the selection and leaves the caret at 0. Otherwise a negative
        // or too large end means the text's end, start is capped at the length, and the pair is
        // ordered. With length 10, (7, 3) becomes 3..7 and (2, -1) becomes 2..10.
        if (start < 0) {
          x.ctl.sel_start = x.ctl.sel_end = 0;
        } else {
          if (end < 0 || static_cast<DWORD>(end) > len) end = static_cast<LONG>(len);
          x.ctl.sel_start = std::min(static_cast<DWORD>(start), len);
          x.ctl.sel_end = static_cast<DWORD>(end);
          if (x.ctl.sel_start > x.ctl.sel_end) std::swap(x.ctl.sel_start, x.ctl.sel_end);
        }
        Touch(x);
      });
      return 0;
    case EM_LIMITTEXT:
      // A limit of 0 selects the largest limit, 0x7FFFFFFE; a new limit does not trim text already
      // stored.
      With(hwnd, [&](Window& x) { x.ctl.text_limit = wparam ? static_cast<int>(wparam) : 0x7FFFFFFE; });
      return 0;
    case EM_GETLIMITTEXT:
      return w->ctl.text_limit;
    case EM_GETMODIFY:
      return w->ctl.modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      With(hwnd, [&](Window& x) { x.ctl.modified = wparam != 0; });
      return 0;
    case EM_SETREADONLY:
      With(hwnd, [&](Window& x) {
        x.style = wparam ? (x.style | ES_READONLY) : (x.style & ~ES_READONLY);
        Touch(x);
      });
      return TRUE;
    case WM_SETFOCUS:
      Touch(*w);
      NotifyParent(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      Touch(*w);
      NotifyParent(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      // A multiline edit with ES_WANTRETURN asks for every key, so IsDialogMessageA hands it
      // Enter, Tab and Escape instead of treating them as dialog keys.
      if ((w->style & ES_MULTILINE) && (w->style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      return 0;  // typed into the widget by the renderer
    case WM_ENABLE:
      Touch(*w);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- combo boxes

bool IsList(const Window& w) { return (w.style & 0x3) == CBS_DROPDOWNLIST; }

// Searches case-insensitively for an item equal to text (exact) or starting with it, beginning
// after index start and wrapping round. A start of -1, or any index out of range, begins at item
// 0. With 4 items and start 2 the order is 3, 0, 1, 2, so the start item is checked last. Returns
// the index or CB_ERR.
int FindItem(const Window& w, WPARAM start, LPARAM text, bool exact) {
  if (!text) return CB_ERR;
  std::string want = Lower(reinterpret_cast<const char*>(text));
  int n = static_cast<int>(w.ctl.items.size());
  if (n == 0) return CB_ERR;
  int first = static_cast<int>(static_cast<intptr_t>(start));
  if (first < -1 || first >= n) first = -1;
  for (int k = 1; k <= n; ++k) {
    int i = (first + k) % n;
    std::string item = Lower(w.ctl.items[static_cast<size_t>(i)]);
    if (exact ? item == want : item.compare(0, want.size(), want) == 0) return i;
  }
  return CB_ERR;
}

// Stores the selection and shows the item's text in the selection field. Clearing it (-1) empties
// the field only for a drop-down list; an editable combo keeps its typed text. The caller holds
// the lock.
void SelectItem(Window& w, int index) {
  w.ctl.cursel = index;
  if (index >= 0) w.text = w.ctl.items[static_cast<size_t>(index)];
  else if (IsList(w)) w.text.clear();
  Touch(w);
}

// Items, per-item data and the selection live in ctl, and ctl.list_version is incremented on every
// change to the item list. CB_GETDROPPEDSTATE always answers FALSE.
LRESULT CALLBACK_Combo(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  LRESULT r = 0;
  switch (message) {
    case WM_CREATE:
      // The window is the selection field; the height the template gives is the dropped list's.
      if ((w->style & 0x3) != CBS_SIMPLE) {
        With(hwnd, [](Window& x) {
          // The field's height is the parent dialog's base_y plus 8. That is 13 + 8 = 21 pixels
          // when the parent has no dialog data, and 24 for a base_y of 16.
          int base_y = 13;
          if (WindowPtr p = Get(x.parent); p && p->dlg) base_y = p->dlg->base_y;
          x.rect.bottom = x.rect.top + base_y + 8;
          Touch(x);
        });
      }
      return 0;
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
      With(hwnd, [&](Window& x) {
        std::string text = lparam ? reinterpret_cast<const char*>(lparam) : "";
        auto& items = x.ctl.items;
        int at;
        if (message == CB_ADDSTRING) {
          at = static_cast<int>(items.size());
          if (x.style & CBS_SORT) {
            std::string key = Lower(text);
            // A sorted combo inserts after every item whose lowercased text is less than or equal
            // to the new one, so equal items keep their order of addition. Adding "b" to "a", "B",
            // "c" puts it at index 2.
            at = 0;
            while (at < static_cast<int>(items.size()) && Lower(items[static_cast<size_t>(at)]) <= key) ++at;
          }
        } else {
          // CB_INSERTSTRING ignores CBS_SORT; -1 appends, and an index past the end fails with
          // CB_ERR.
          at = static_cast<int>(static_cast<intptr_t>(wparam));
          if (at < 0) at = static_cast<int>(items.size());
          if (at > static_cast<int>(items.size())) {
            r = CB_ERR;
            return;
          }
        }
        items.insert(items.begin() + at, text);
        // item_data is kept the same length as items, and a new item's data is 0. A selection at
        // or after the insertion point moves down with its item.
        x.ctl.item_data.insert(x.ctl.item_data.begin() + at, 0);
        if (x.ctl.cursel >= at) ++x.ctl.cursel;
        ++x.ctl.list_version;
        Touch(x);
        r = at;
      });
      return r;
    case CB_DELETESTRING:
      With(hwnd, [&](Window& x) {
        auto i = static_cast<intptr_t>(wparam);
        auto& items = x.ctl.items;
        if (i < 0 || i >= static_cast<intptr_t>(items.size())) {
          r = CB_ERR;
          return;
        }
        items.erase(items.begin() + i);
        x.ctl.item_data.erase(x.ctl.item_data.begin() + i);
        // Deleting the selected item clears the selection through SelectItem, and a selection
        // after it moves up by one. The result is the number of items left.
        if (x.ctl.cursel == i) SelectItem(x, -1);
        else if (x.ctl.cursel > i) --x.ctl.cursel;
        ++x.ctl.list_version;
        Touch(x);
        r = static_cast<LRESULT>(items.size());
      });
      return r;
    case CB_RESETCONTENT:
      With(hwnd, [](Window& x) {
        x.ctl.items.clear();
        x.ctl.item_data.clear();
        x.ctl.cursel = -1;
        x.text.clear();
        ++x.ctl.list_version;
        Touch(x);
      });
      return CB_OKAY;
    case CB_GETCOUNT: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return static_cast<LRESULT>(w->ctl.items.size());
    }
    case CB_GETCURSEL: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return w->ctl.cursel;
    }
    case CB_SETCURSEL:
      With(hwnd, [&](Window& x) {
        auto i = static_cast<intptr_t>(wparam);
        if (i < 0 || i >= static_cast<intptr_t>(x.ctl.items.size())) {
          // An out-of-range index, including -1, clears the selection and returns CB_ERR; this is
          // how a caller deselects.
          SelectItem(x, -1);
          r = CB_ERR;
        } else {
          SelectItem(x, static_cast<int>(i));
          r = static_cast<LRESULT>(i);
        }
      });
      return r;
    case CB_GETLBTEXT:
    case CB_GETLBTEXTLEN: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      auto i = static_cast<intptr_t>(wparam);
      if (i < 0 || i >= static_cast<intptr_t>(w->ctl.items.size())) return CB_ERR;
      const std::string& s = w->ctl.items[static_cast<size_t>(i)];
      // CB_GETLBTEXT copies through CopyText, so the buffer in lparam must hold the length
      // CB_GETLBTEXTLEN reports plus one byte.
      return message == CB_GETLBTEXTLEN ? static_cast<LRESULT>(s.size()) : CopyText(s, lparam);
    }
    case CB_GETITEMDATA:
    case CB_SETITEMDATA: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      auto i = static_cast<intptr_t>(wparam);
      if (i < 0 || i >= static_cast<intptr_t>(w->ctl.items.size())) return CB_ERR;
      if (message == CB_GETITEMDATA) return w->ctl.item_data[static_cast<size_t>(i)];
      // Item data changes nothing shown, so no Touch follows.
      w->ctl.item_data[static_cast<size_t>(i)] = lparam;
      return TRUE;
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return FindItem(*w, wparam, lparam, message == CB_FINDSTRINGEXACT);
    }
    case CB_SELECTSTRING:
      With(hwnd, [&](Window& x) {
        // CB_SELECTSTRING matches by prefix from wparam's start and leaves the selection unchanged
        // when nothing matches.
        r = FindItem(x, wparam, lparam, false);
        if (r != CB_ERR) SelectItem(x, static_cast<int>(r));
      });
      return r;
    case CB_SHOWDROPDOWN:
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return FALSE;
    case CB_LIMITTEXT:
      With(hwnd, [&](Window& x) { x.ctl.text_limit = wparam ? static_cast<int>(wparam) : 0x7FFFFFFE; });
      return TRUE;
    case CB_GETEDITSEL:
    case CB_SETEDITSEL:
      // A drop-down list has no edit field, so it reports CB_ERR; the other styles answer 0.
      return IsList(*w) ? CB_ERR : 0;
    case WM_SETTEXT:
      if (IsList(*w)) {
        With(hwnd, [&](Window& x) {
          // A drop-down list accepts only the text of an existing item. An exact, case-insensitive
          // match searched from item 0 is selected and TRUE is returned; with no match the
          // selection stays and CB_ERR is returned. Editable styles store the text through
          // DefWindowProcA.
          r = lparam ? FindItem(x, static_cast<WPARAM>(-1), lparam, true) : CB_ERR;
          if (r != CB_ERR) SelectItem(x, static_cast<int>(r));
        });
        return r == CB_ERR ? CB_ERR : TRUE;
      }
      return DefWindowProcA(hwnd, message, wparam, lparam);
    case kMsgUserSelect: {
      bool ok = false;
      With(hwnd, [&](Window& x) {
        auto i = static_cast<intptr_t>(wparam);
        // An out-of-range index from the renderer is dropped without notifications. A valid one is
        // selected first, then CBN_SELENDOK, CBN_CLOSEUP and CBN_SELCHANGE are sent in that order.
        if (i < 0 || i >= static_cast<intptr_t>(x.ctl.items.size())) return;
        SelectItem(x, static_cast<int>(i));
        ok = true;
      });
      if (ok) {
        NotifyParent(hwnd, CBN_SELENDOK);
        NotifyParent(hwnd, CBN_CLOSEUP);
        NotifyParent(hwnd, CBN_SELCHANGE);
      }
      return 0;
    }
    case kMsgUserEdited:
      // Edits in the combo's field only notify the parent; no modified flag is kept, unlike the
      // edit control.
      NotifyParent(hwnd, CBN_EDITUPDATE);
      NotifyParent(hwnd, CBN_EDITCHANGE);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      Touch(*w);
      NotifyParent(hwnd, message == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTCHARS | DLGC_WANTARROWS;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      return 0;
    case WM_ENABLE:
      Touch(*w);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- trackbars

LRESULT CALLBACK_Trackbar(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Position, range, line size and page size live in ctl. Every change to the position or range
  // goes through clamp, so the position stays inside the range. Tick messages are accepted but
  // store nothing.
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  LRESULT r = 0;
  // If range_min exceeds range_max, the second test wins and the position ends at range_max.
  auto clamp = [](Window& x) {
    if (x.ctl.pos < x.ctl.range_min) x.ctl.pos = x.ctl.range_min;
    if (x.ctl.pos > x.ctl.range_max) x.ctl.pos = x.ctl.range_max;
  };
  switch (message) {
    case TBM_GETPOS:
      return w->ctl.pos;
    case TBM_GETRANGEMIN:
      return w->ctl.range_min;
    case TBM_GETRANGEMAX:
      return w->ctl.range_max;
    case TBM_SETPOS:
      With(hwnd, [&](Window& x) {
        x.ctl.pos = static_cast<int>(lparam);
        clamp(x);
        Touch(x);
      });
      return 0;
    case TBM_SETRANGE:
      With(hwnd, [&](Window& x) {
        // Both bounds come packed in lparam, the minimum in the low word and the maximum in the
        // high word, each read as a signed 16-bit value. MAKELPARAM(0, 100) gives 0..100, and a
        // position of 150 is pulled back to 100.
        x.ctl.range_min = static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lparam)));
        x.ctl.range_max = static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lparam)));
        clamp(x);
        Touch(x);
      });
      return 0;
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      With(hwnd, [&](Window& x) {
        (message == TBM_SETRANGEMIN ? x.ctl.range_min : x.ctl.range_max) = static_cast<int>(lparam);
        clamp(x);
        Touch(x);
      });
      return 0;
    case TBM_SETPAGESIZE:
    case TBM_SETLINESIZE:
      With(hwnd, [&](Window& x) {
        int& slot = message == TBM_SETPAGESIZE ? x.ctl.page_size : x.ctl.line_size;
        // Returns the previous size, so a caller can restore it.
        r = slot;
        slot = static_cast<int>(lparam);
        Touch(x);
      });
      return r;
    case TBM_GETPAGESIZE:
      return w->ctl.page_size;
    case TBM_GETLINESIZE:
      return w->ctl.line_size;
    case TBM_SETTICFREQ:
    case TBM_CLEARTICS:
      return 0;
    case TBM_SETTIC:
      return TRUE;
    case kMsgUserScroll: {
      HWND parent = nullptr;
      bool vertical = false;
      int pos = 0;
      With(hwnd, [&](Window& x) {
        // lparam is the position the renderer moved to and wparam the TB_ scroll code; the parent
        // is told about the clamped position, not the requested one.
        x.ctl.pos = static_cast<int>(lparam);
        clamp(x);
        pos = x.ctl.pos;
        parent = x.parent;
        vertical = (x.style & TBS_VERT) != 0;
        Touch(x);
      });
      auto code = static_cast<WORD>(wparam);
      // Only TB_THUMBTRACK and TB_THUMBPOSITION carry the position, truncated to 16 bits, in the
      // high word. The parent gets WM_HSCROLL, or WM_VSCROLL for TBS_VERT, with the trackbar's
      // handle as lparam.
      WORD shown = (code == TB_THUMBTRACK || code == TB_THUMBPOSITION) ? static_cast<WORD>(pos) : 0;
      if (parent) {
        SendMessageA(parent, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, shown),
                     reinterpret_cast<LPARAM>(hwnd));
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
      Touch(*w);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- tab controls

LRESULT CALLBACK_Tab(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Each tab holds text, image and param, ctl.tab_sel is the selected index or -1, and
  // ctl.list_version is incremented when the tab list changes. The layout is fixed: a strip
  // kTabStrip pixels high, with tab widths taken from the text length.
  WindowPtr w = Get(hwnd);
  if (!w) return 0;
  LRESULT r = 0;
  switch (message) {
    case TCM_GETITEMCOUNT: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return static_cast<LRESULT>(w->ctl.tabs.size());
    }
    case TCM_INSERTITEMA:
      With(hwnd, [&](Window& x) {
        auto* item = reinterpret_cast<const TCITEMA*>(lparam);
        if (!item) {
          r = -1;
          return;
        }
        auto& tabs = x.ctl.tabs;
        // The index is clamped into 0..size, so a negative index inserts first and a too-large one
        // appends; the return value is the index used.
        int at = std::clamp(static_cast<int>(static_cast<intptr_t>(wparam)), 0, static_cast<int>(tabs.size()));
        TabItem t;
        if ((item->mask & TCIF_TEXT) && item->pszText) t.text = item->pszText;
        if (item->mask & TCIF_IMAGE) t.image = item->iImage;
        if (item->mask & TCIF_PARAM) t.param = item->lParam;
        tabs.insert(tabs.begin() + at, t);
        // The first tab added to a control with no selection becomes selected. Otherwise a
        // selection at or after the insertion point shifts with its tab, so inserting at 0 while
        // tab 1 is selected moves the selection to 2.
        if (x.ctl.tab_sel < 0) {
          x.ctl.tab_sel = 0;
        } else if (x.ctl.tab_sel >= at) {
          ++x.ctl.tab_sel;
        }
        ++x.ctl.list_version;
        Touch(x);
        r = at;
      });
      return r;
    case TCM_SETITEMA:
    case TCM_GETITEMA:
      With(hwnd, [&](Window& x) {
        auto* item = reinterpret_cast<TCITEMA*>(lparam);
        auto i = static_cast<intptr_t>(wparam);
        // A null item or an invalid index leaves r at 0, so the message returns 0.
        if (!item || i < 0 || i >= static_cast<intptr_t>(x.ctl.tabs.size())) return;
        TabItem& t = x.ctl.tabs[static_cast<size_t>(i)];
        if (message == TCM_GETITEMA) {
          if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
            // At most cchTextMax - 1 characters are copied and a zero is always written: with
            // cchTextMax 4, "Options" comes back as "Opt".
            size_t n = std::min(t.text.size(), static_cast<size_t>(item->cchTextMax - 1));
            std::memcpy(item->pszText, t.text.data(), n);
            item->pszText[n] = '\0';
          }
          if (item->mask & TCIF_IMAGE) item->iImage = t.image;
          if (item->mask & TCIF_PARAM) item->lParam = t.param;
        } else {
          if ((item->mask & TCIF_TEXT) && item->pszText) t.text = item->pszText;
          if (item->mask & TCIF_IMAGE) t.image = item->iImage;
          if (item->mask & TCIF_PARAM) t.param = item->lParam;
          ++x.ctl.list_version;
          Touch(x);
        }
        r = TRUE;
      });
      return r;
    case TCM_DELETEITEM:
      With(hwnd, [&](Window& x) {
        auto i = static_cast<intptr_t>(wparam);
        if (i < 0 || i >= static_cast<intptr_t>(x.ctl.tabs.size())) return;
        x.ctl.tabs.erase(x.ctl.tabs.begin() + i);
        // Deleting the selected tab leaves no selection rather than choosing a neighbour.
        if (x.ctl.tab_sel == i) x.ctl.tab_sel = -1;
        else if (x.ctl.tab_sel > i) --x.ctl.tab_sel;
        ++x.ctl.list_version;
        Touch(x);
        r = TRUE;
      });
      return r;
    case TCM_DELETEALLITEMS:
      With(hwnd, [](Window& x) {
        x.ctl.tabs.clear();
        x.ctl.tab_sel = -1;
        ++x.ctl.list_version;
        Touch(x);
      });
      return TRUE;
    case TCM_GETCURSEL:
    case TCM_GETCURFOCUS: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      return w->ctl.tab_sel;
    }
    case TCM_SETCURSEL:
    case TCM_SETCURFOCUS:
      With(hwnd, [&](Window& x) {
        auto i = static_cast<intptr_t>(wparam);
        // TCM_SETCURSEL returns the previous selection, or -1 for an invalid index, which leaves
        // the selection as it was. TCM_SETCURFOCUS always returns 0. Neither sends TCN_
        // notifications.
        r = x.ctl.tab_sel;
        if (i < 0 || i >= static_cast<intptr_t>(x.ctl.tabs.size())) {
          r = -1;
          return;
        }
        x.ctl.tab_sel = static_cast<int>(i);
        Touch(x);
      });
      return message == TCM_SETCURSEL ? r : 0;
    case TCM_ADJUSTRECT: {
      auto* rc = reinterpret_cast<RECT*>(lparam);
      if (!rc) return 0;
      // A nonzero wparam turns a display rectangle into the control's rectangle, and zero does the
      // reverse. For a control at 0, 0, 200, 100 the display area is 4, 24, 196, 96: 4 pixels on
      // three sides and the strip plus 2 at the top.
      if (wparam) {
        rc->left -= 4;
        rc->top -= kTabStrip + 2;
        rc->right += 4;
        rc->bottom += 4;
      } else {
        rc->left += 4;
        rc->top += kTabStrip + 2;
        rc->right -= 4;
        rc->bottom -= 4;
      }
      return 0;
    }
    case TCM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lparam);
      std::lock_guard<std::recursive_mutex> lk(Mu());
      auto i = static_cast<intptr_t>(wparam);
      if (!rc || i < 0 || i >= static_cast<intptr_t>(w->ctl.tabs.size())) return FALSE;
      // Tabs are laid out left to right from x = 2, each 12 pixels plus 6 per character wide, all
      // from y 2 to kTabStrip. For tabs "ab" and "cde", tab 0 spans 2..26 and tab 1 spans 26..56.
      int x = 2;
      for (intptr_t k = 0; k <= i; ++k) {
        int width = 12 + 6 * static_cast<int>(w->ctl.tabs[static_cast<size_t>(k)].text.size());
        if (k == i) *rc = {x, 2, x + width, kTabStrip};
        x += width;
      }
      return TRUE;
    }
    case kMsgUserSelect: {
      auto i = static_cast<int>(static_cast<intptr_t>(wparam));
      HWND parent = nullptr;
      UINT_PTR id = 0;
      bool valid = false;
      With(hwnd, [&](Window& x) {
        parent = x.parent;
        id = static_cast<UINT_PTR>(x.id);
        // Choosing the tab already selected, an invalid index, or a control with no parent changes
        // nothing.
        valid = i >= 0 && i < static_cast<int>(x.ctl.tabs.size()) && i != x.ctl.tab_sel;
      });
      if (!valid || !parent) return 0;
      NMHDR changing{hwnd, id, TCN_SELCHANGING};
      // A nonzero answer to TCN_SELCHANGING vetoes the change. Otherwise the selection is stored,
      // and only then is TCN_SELCHANGE sent.
      if (SendMessageA(parent, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&changing))) return 0;
      With(hwnd, [&](Window& x) {
        x.ctl.tab_sel = i;
        Touch(x);
      });
      NMHDR changed{hwnd, id, TCN_SELCHANGE};
      SendMessageA(parent, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&changed));
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
      Touch(*w);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// The parent gets WM_COMMAND with the control's ID in the low word, the code in the high word and
// the control's handle in lparam; a control without a parent notifies nobody. The ID comes from
// GetDlgCtrlID, which gives 0 for a window without WS_CHILD.
void NotifyParent(HWND control, WORD code) {
  HWND parent = GetParent(control);
  if (!parent) return;
  int id = GetDlgCtrlID(control);
  SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), reinterpret_cast<LPARAM>(control));
}

// The dialog code uses these WM_GETDLGCODE flags to tell push buttons, radio buttons and labels
// apart.
LRESULT DialogCode(HWND hwnd) { return SendMessageA(hwnd, WM_GETDLGCODE, 0, 0); }

void RegisterBuiltinClasses() {
  // Class backgrounds use the system colour convention of index plus one, so COLOR_WINDOW becomes
  // the brush value COLOR_WINDOW + 1.
  auto brush = [](int color) { return reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(color + 1)); };
  RegisterSystemClass("Button", CALLBACK_Button, Kind::kButton, 0, brush(COLOR_BTNFACE));
  RegisterSystemClass("Static", CALLBACK_Static, Kind::kStatic, 0, brush(COLOR_BTNFACE));
  RegisterSystemClass("Edit", CALLBACK_Edit, Kind::kEdit, 0, brush(COLOR_WINDOW));
  RegisterSystemClass("ComboBox", CALLBACK_Combo, Kind::kCombo, 0, brush(COLOR_WINDOW));
  RegisterSystemClass(TRACKBAR_CLASSA, CALLBACK_Trackbar, Kind::kTrackbar, 0, brush(COLOR_BTNFACE));
  RegisterSystemClass(WC_TABCONTROLA, CALLBACK_Tab, Kind::kTab, 0, brush(COLOR_BTNFACE));
  // Dialogs use DefDlgProcA as the class procedure and reserve DLGWINDOWEXTRA bytes of window
  // data.
  RegisterSystemClass("#32770", DefDlgProcA, Kind::kDialog, DLGWINDOWEXTRA, brush(COLOR_BTNFACE));
}

}  // namespace ryx::user::win

// Both do nothing, since the trackbar and tab classes are registered by RegisterBuiltinClasses;
// InitCommonControlsEx always reports success.
void InitCommonControls() {}
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }
