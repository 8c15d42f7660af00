// Property sheets: a dialog with a tab control and OK, Cancel and Apply buttons, whose pages are child dialogs
// built from their templates the first time they are shown. Pages hear of the sheet's events through
// WM_NOTIFY (PSN_SETACTIVE, PSN_KILLACTIVE, PSN_APPLY, PSN_QUERYCANCEL, PSN_RESET) and answer through
// DWLP_MSGRESULT, as on Windows.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// Property sheets: PropertySheetA copies the program's page records into a Sheet and creates the
// sheet dialog with SheetProc. It then registers the Sheet in g_sheets by handle under Mu, sizes a
// tab control and a row of buttons to the largest page template, and activates the start page.
// After that it either runs the modal loop or returns the handle of a modeless sheet. Pages are
// created lazily by CreatePage the first time Activate shows them, which is why pages holds null
// until then. `killed` carries the current page's consent from TCN_SELCHANGING to TCN_SELCHANGE,
// so it is not asked twice. SheetProc maps button commands, tab notifications and PSM_* messages
// onto Activate, ApplyAll and Cancel, and WM_NCDESTROY removes the table entry.
struct Sheet {
  HWND hwnd = nullptr;
  HWND tab = nullptr;
  HWND apply = nullptr;
  std::vector<std::vector<uint8_t>> records;  // the sheet's copies of the page records
  std::vector<HWND> pages;                    // null until first shown
  int current = -1;
  bool modal = true;
  bool applied = false;
  bool killed = false;  // the current page has agreed to be left (between TCN_SELCHANGING and TCN_SELCHANGE)
  RECT area{};          // where pages sit, in the sheet's client area
};

// Keyed by the sheet's window, guarded by the window table's recursive mutex, and never deleted.
std::map<HWND, std::shared_ptr<Sheet>>* g_sheets = new std::map<HWND, std::shared_ptr<Sheet>>();

// The shared_ptr keeps the Sheet alive through a call even if WM_NCDESTROY erases it meanwhile.
std::shared_ptr<Sheet> Find(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lk(Mu());
  auto it = g_sheets->find(hwnd);
  return it == g_sheets->end() ? nullptr : it->second;
}

// Each copy is at least sizeof(PROPSHEETPAGEA) bytes, so this cast stays inside it. This pointer
// is also the lParam a page's WM_INITDIALOG receives, so pages see the sheet's copy, not the
// program's array.
PROPSHEETPAGEA* Record(Sheet& s, int i) { return reinterpret_cast<PROPSHEETPAGEA*>(s.records[static_cast<size_t>(i)].data()); }

// A missing or destroyed page answers 0, which reads as no objection to PSN_KILLACTIVE and
// PSN_QUERYCANCEL and as no error for PSN_APPLY.
LRESULT Notify(Sheet& s, HWND page, UINT code, LPARAM lparam = 0) {
  if (!page || !IsWindow(page)) return 0;
  PSHNOTIFY n{{s.hwnd, 0, code}, lparam};
  return SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

bool CreatePage(Sheet& s, int i) {
  PROPSHEETPAGEA* p = Record(s, i);
  if (p->dwFlags & PSP_DLGINDIRECT) return false;  // binary templates are not read here
  const DialogResource* res = FindDialogResource(p->hInstance, p->pszTemplate);
  if (!res) return false;
  // The page's template loses its popup, frame and visible styles and becomes a hidden child with
  // DS_CONTROL; Activate shows it later.
  HWND page = CreateDialogFromResource(p->hInstance, *res, s.hwnd, p->pfnDlgProc, reinterpret_cast<LPARAM>(p), false,
                                       WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | WS_VISIBLE,
                                       WS_CHILD | DS_CONTROL);
  if (!page) return false;
  SetWindowPos(page, nullptr, s.area.left, s.area.top, s.area.right - s.area.left, s.area.bottom - s.area.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  s.pages[static_cast<size_t>(i)] = page;
  // In the tab order the page's controls come after the tab control and before the buttons.
  if (WindowPtr w = Get(s.hwnd)) {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    auto& v = w->children;
    v.erase(std::remove(v.begin(), v.end(), page), v.end());
    auto at = std::find(v.begin(), v.end(), s.tab);
    at = at == v.end() ? v.end() : at + 1;
    // Pages keep their own order among themselves.
    while (at != v.end()) {
      auto made = std::find(s.pages.begin(), s.pages.end(), *at);
      if (made == s.pages.end() || made - s.pages.begin() > i) break;
      ++at;
    }
    v.insert(at, page);
  }
  return true;
}

bool Activate(Sheet& s, int i, bool ask_current) {
  if (i < 0 || i >= static_cast<int>(s.pages.size())) return false;
  if (i == s.current) return true;
  // A nonzero PSN_KILLACTIVE answer keeps the current page. A failed creation below also leaves
  // current unchanged.
  if (ask_current && s.current >= 0 && Notify(s, s.pages[static_cast<size_t>(s.current)], PSN_KILLACTIVE)) {
    return false;
  }
  if (!s.pages[static_cast<size_t>(i)] && !CreatePage(s, i)) return false;
  int old = s.current;
  s.current = i;
  // The tab selection and PSN_SETACTIVE come before the new page is shown, and the new page is
  // shown before the old one is hidden.
  SendMessageA(s.tab, TCM_SETCURSEL, static_cast<WPARAM>(i), 0);
  HWND page = s.pages[static_cast<size_t>(i)];
  Notify(s, page, PSN_SETACTIVE);
  HWND old_page = old >= 0 ? s.pages[static_cast<size_t>(old)] : nullptr;
  // Recorded before any page is shown or hidden, so it tells where the focus was on the old page.
  HWND focus = GetFocus();
  const bool focus_leaves = focus && old_page && (focus == old_page || IsChild(old_page, focus));
  if (IsWindow(page)) ShowWindow(page, SW_SHOW);
  if (old_page && IsWindow(old_page)) ShowWindow(old_page, SW_HIDE);
  // The focus was on the page that went: as on the platform, hiding it hands the focus to the sheet, whose
  // first stop is the row of tabs. The focus mark shows there, and the next Tab reaches the new page's first
  // control.
  if (focus_leaves) SetFocus(s.tab);
  return true;
}

// The focus when the sheet opens: the first control of its page (the row of tabs when the page has none).
void FocusPage(Sheet& s) {
  if (s.current < 0) return;
  HWND page = s.pages[static_cast<size_t>(s.current)];
  HWND first = page ? GetNextDlgTabItem(page, nullptr, FALSE) : nullptr;
  // IsChild rejects a result that lies outside the page.
  SetFocus(first && IsChild(page, first) ? first : s.tab);
}

// Ctrl+Tab and Ctrl+Page Down show the next page, Ctrl+Shift+Tab and Ctrl+Page Up the one before (round the
// ends), unless the focused control wants every key.
bool SheetKeys(Sheet& s, const MSG& m) {
  // GetKeyState is negative while the key is down, so >= 0 means Ctrl is up.
  if (m.message != WM_KEYDOWN || GetKeyState(VK_CONTROL) >= 0 || s.pages.empty()) return false;
  int step = 0;
  switch (static_cast<int>(m.wParam)) {
    case VK_TAB:
      step = GetKeyState(VK_SHIFT) < 0 ? -1 : 1;
      break;
    case VK_NEXT:
      step = 1;
      break;
    case VK_PRIOR:
      step = -1;
      break;
    default:
      return false;
  }
  if (DialogCode(m.hwnd) & DLGC_WANTALLKEYS) return false;
  const int n = static_cast<int>(s.pages.size());
  // The double modulo wraps both ends: with 3 pages, current 0 and step -1, ((0-1)%3+3)%3 = 2. The
  // key counts as handled even when the current page refuses the change.
  Activate(s, ((s.current + step) % n + n) % n, true);
  return true;
}

void Close(Sheet& s, INT_PTR result) {
  if (s.modal) {
    // A modeless sheet is destroyed, and the result is not used.
    EndDialog(s.hwnd, result);
  } else {
    DestroyWindow(s.hwnd);
  }
}

// PSN_APPLY to every page that exists; false when one refuses (it is brought to the front).
bool ApplyAll(Sheet& s, bool closing) {
  // The current page validates first; a nonzero PSN_KILLACTIVE stops before any PSN_APPLY.
  if (s.current >= 0 && Notify(s, s.pages[static_cast<size_t>(s.current)], PSN_KILLACTIVE)) return false;
  for (size_t i = 0; i < s.pages.size(); ++i) {
    if (!s.pages[i]) continue;
    LRESULT r = Notify(s, s.pages[i], PSN_APPLY, closing ? TRUE : FALSE);
    // Pages after the refusing one hear nothing. PSNRET_INVALID switches to the refusing page
    // without asking the current one, while PSNRET_INVALID_NOCHANGEPAGE stays put.
    if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
      if (r == PSNRET_INVALID) Activate(s, static_cast<int>(i), false);
      return false;
    }
  }
  // Remembered so a later Cancel still returns 1.
  s.applied = true;
  if (s.apply) EnableWindow(s.apply, FALSE);
  return true;
}

void Cancel(Sheet& s) {
  // A nonzero PSN_QUERYCANCEL keeps the sheet open. Otherwise every created page hears PSN_RESET,
  // and the result is 1 only if an earlier Apply went through.
  if (s.current >= 0 && Notify(s, s.pages[static_cast<size_t>(s.current)], PSN_QUERYCANCEL)) return;
  for (HWND page : s.pages) {
    if (page) Notify(s, page, PSN_RESET, TRUE);
  }
  Close(s, s.applied ? 1 : 0);
}

INT_PTR SheetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto s = Find(hwnd);
  // Dialog procedure convention: the real answer goes into DWLP_MSGRESULT, and TRUE says it was
  // handled.
  auto answer = [&](LONG_PTR v) {
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, v);
    return TRUE;
  };
  switch (message) {
    // Handled before the lookup, because WM_INITDIALOG arrives during CreateDialogFromResource,
    // before the Sheet is registered. The focus is set later by FocusPage.
    case WM_INITDIALOG:
      return FALSE;
    case WM_NCDESTROY: {
      std::lock_guard<std::recursive_mutex> lk(Mu());
      // The local `s` keeps the Sheet alive until this call returns.
      g_sheets->erase(hwnd);
      return FALSE;
    }
    default:
      break;
  }
  if (!s) return FALSE;
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          // OK closes with 1 only when every page accepts PSN_APPLY with lParam TRUE.
          if (ApplyAll(*s, true)) Close(*s, 1);
          return TRUE;
        case IDCANCEL:
          Cancel(*s);
          return TRUE;
        case ID_APPLY_NOW:
          ApplyAll(*s, false);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lparam);
      if (!hdr || hdr->hwndFrom != s->tab) return FALSE;
      if (hdr->code == TCN_SELCHANGING) {
        // Answering TRUE keeps the tab control on the current tab.
        bool refuse = s->current >= 0 && Notify(*s, s->pages[static_cast<size_t>(s->current)], PSN_KILLACTIVE);
        s->killed = !refuse;
        return answer(refuse ? TRUE : FALSE);
      }
      if (hdr->code == TCN_SELCHANGE) {
        int i = static_cast<int>(SendMessageA(s->tab, TCM_GETCURSEL, 0, 0));
        bool asked = s->killed;
        s->killed = false;
        // A page that agreed in TCN_SELCHANGING is not asked again. If activation fails, the tab
        // selection is set back to the current page.
        if (!Activate(*s, i, !asked)) SendMessageA(s->tab, TCM_SETCURSEL, static_cast<WPARAM>(s->current), 0);
        return TRUE;
      }
      return FALSE;
    }
    case PSM_SETCURSEL:
      // Only the index in wParam picks the page, and the current page is asked first.
      return answer(Activate(*s, static_cast<int>(wparam), true) ? TRUE : FALSE);
    case PSM_CHANGED:
      if (s->apply) EnableWindow(s->apply, TRUE);
      return answer(0);
    case PSM_UNCHANGED:
      if (s->apply) EnableWindow(s->apply, FALSE);
      return answer(0);
    case PSM_APPLY:
      return answer(ApplyAll(*s, false) ? TRUE : FALSE);
    case PSM_PRESSBUTTON: {
      // Posted, so the button's action runs later from the queue rather than inside this call.
      // Unknown codes do nothing.
      int id = wparam == PSBTN_OK ? IDOK : (wparam == PSBTN_CANCEL ? IDCANCEL : (wparam == PSBTN_APPLYNOW ? ID_APPLY_NOW : 0));
      if (id) PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
      return answer(0);
    }
    case PSM_CANCELTOCLOSE:
      SetDlgItemTextA(hwnd, IDCANCEL, "Close");
      return answer(0);
    case PSM_SETTITLEA:
      // Only a text pointer sets the title; a resource id leaves it unchanged.
      if (lparam && !IS_INTRESOURCE(reinterpret_cast<LPCSTR>(lparam))) {
        SetWindowTextA(hwnd, reinterpret_cast<LPCSTR>(lparam));
      }
      return answer(0);
    case PSM_GETTABCONTROL:
      return answer(reinterpret_cast<LONG_PTR>(s->tab));
    case PSM_GETCURRENTPAGEHWND:
      return answer(s->current >= 0 ? reinterpret_cast<LONG_PTR>(s->pages[static_cast<size_t>(s->current)]) : 0);
    case PSM_ISDIALOGMESSAGE:
      return answer(PropertySheetMessage(hwnd, reinterpret_cast<LPMSG>(lparam)));
    default:
      return FALSE;
  }
}

}  // namespace

// True from the moment PropertySheetA registers the sheet until its WM_NCDESTROY.
bool IsPropertySheet(HWND hwnd) { return Find(hwnd) != nullptr; }

// PSN_QUERYCANCEL is not sent, and the result follows Cancel's rule.
void AbandonPropertySheet(HWND sheet) {
  auto s = Find(sheet);
  if (!s) return;
  for (HWND page : s->pages) {
    if (page) Notify(*s, page, PSN_RESET, TRUE);
  }
  EndDialog(sheet, s->applied ? 1 : 0);
}

BOOL PropertySheetMessage(HWND sheet, LPMSG msg) {
  if (!msg || !IsWindow(sheet)) return FALSE;
  // Messages for windows outside this sheet are left for other dialogs.
  if (msg->hwnd != sheet && !IsChild(sheet, msg->hwnd)) return FALSE;
  if (auto s = Find(sheet); s && SheetKeys(*s, *msg)) return TRUE;
  return IsDialogMessageA(sheet, msg);
}

}  // namespace ryx::user::win

using namespace ryx::user::win;

INT_PTR PropertySheetA(const PROPSHEETHEADERA* header) {
  // Pages must come as an array of PROPSHEETPAGEA records; -1 with ERROR_INVALID_PARAMETER
  // otherwise.
  if (!header || header->nPages == 0 || !(header->dwFlags & PSH_PROPSHEETPAGE) || !header->ppsp) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto sheet = std::make_shared<Sheet>();
  sheet->modal = !(header->dwFlags & PSH_MODELESS);
  // The records are walked by their own size field, as Windows does; a short one is read as this
  // platform's record.
  const auto* at = reinterpret_cast<const uint8_t*>(header->ppsp);
  for (UINT i = 0; i < header->nPages; ++i) {
    const auto* p = reinterpret_cast<const PROPSHEETPAGEA*>(at);
    // A record longer than sizeof(PROPSHEETPAGEA), such as one with the program's data appended,
    // is copied whole, and the next record is read after its end.
    size_t stride = std::max<size_t>(p->dwSize, sizeof(PROPSHEETPAGEA));
    sheet->records.emplace_back(at, at + stride);
    PROPSHEETPAGEA* copy = reinterpret_cast<PROPSHEETPAGEA*>(sheet->records.back().data());
    // A page without an instance uses the sheet's.
    if (!copy->hInstance) copy->hInstance = header->hInstance;
    at += stride;
  }
  sheet->pages.assign(sheet->records.size(), nullptr);

  // The sheet's template, which the program's callback may change before the sheet is made.
  DLGTEMPLATE tmpl{WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_3DLOOK | DS_CONTEXTHELP | DS_SETFONT, 0, 0, 0, 0, 0, 0};
  // Only the style and extended style of the template are read after the callback; its position
  // and size are not.
  if ((header->dwFlags & PSH_USECALLBACK) && header->pfnCallback) {
    header->pfnCallback(nullptr, PSCB_PRECREATE, reinterpret_cast<LPARAM>(&tmpl));
  }
  std::string caption = header->pszCaption && !IS_INTRESOURCE(header->pszCaption) ? header->pszCaption : "";
  if (header->dwFlags & PSH_PROPTITLE) caption = "Properties for " + caption;
  DialogResource res;
  // Hidden until layout is done. WS_EX_CONTROLPARENT lets dialog navigation go into the pages'
  // controls.
  res.style = tmpl.style & ~WS_VISIBLE;
  res.exstyle = tmpl.dwExtendedStyle | WS_EX_CONTROLPARENT;
  res.caption = caption;
  // The real size is set once the layout below is known.
  res.cx = res.cy = 1;
  HWND owner = header->hwndParent ? TopLevelOf(header->hwndParent) : nullptr;
  HWND hwnd = CreateDialogFromResource(header->hInstance, res, owner, SheetProc, 0, sheet->modal, 0, 0);
  if (!hwnd) return -1;
  sheet->hwnd = hwnd;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    (*g_sheets)[hwnd] = sheet;
  }

  // Layout: the largest page decides the size of the page area.
  WindowPtr w = Get(hwnd);
  // A copy of the sheet's own font units, used for the margins and buttons.
  DialogData units = *w->dlg;
  int page_w = 0, page_h = 0;
  for (size_t i = 0; i < sheet->records.size(); ++i) {
    PROPSHEETPAGEA* p = Record(*sheet, static_cast<int>(i));
    const DialogResource* pr = FindDialogResource(p->hInstance, p->pszTemplate);
    if (!pr) continue;
    DialogData pu;
    // Each page's template is measured with its own font's base units; pages with no template
    // found are left out.
    DialogBaseUnits(pr->font, pr->font_size, &pu.base_x, &pu.base_y, &pu.font_pixels);
    RECT r = DialogUnitsToPixels(pu, 0, 0, pr->cx, pr->cy);
    page_w = std::max<int>(page_w, r.right);
    page_h = std::max<int>(page_h, r.bottom);
  }
  // Only right and bottom are used, as widths and heights in pixels of 7, 50 by 14 and 4 dialog
  // units.
  RECT margin = DialogUnitsToPixels(units, 0, 0, 7, 7);
  RECT button = DialogUnitsToPixels(units, 0, 0, 50, 14);
  RECT gap = DialogUnitsToPixels(units, 0, 0, 4, 4);
  // The tab control's frame around the page area.
  RECT outer{margin.right, margin.bottom, margin.right + page_w, margin.bottom + page_h};
  outer.left -= 4;
  outer.top -= 24;
  outer.right += 4;
  outer.bottom += 4;
  OffsetRect(&outer, margin.right - outer.left, margin.bottom - outer.top);
  // The row of tabs and the buttons are a group each, so the arrows keep to the buttons.
  sheet->tab = CreateWindowExA(0, WC_TABCONTROLA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_CLIPSIBLINGS,
                               outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top, hwnd,
                               reinterpret_cast<HMENU>(static_cast<uintptr_t>(IDD_PROPSHEET_TAB)), header->hInstance,
                               nullptr);
  RECT area = outer;
  // TCM_ADJUSTRECT with FALSE shrinks the frame to the display area, where every page is placed.
  SendMessageA(sheet->tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  sheet->area = area;
  for (size_t i = 0; i < sheet->records.size(); ++i) {
    PROPSHEETPAGEA* p = Record(*sheet, static_cast<int>(i));
    std::string title;
    // The title comes from the page's text when PSP_USETITLE is set, else from the template's
    // caption, else it stays empty.
    if ((p->dwFlags & PSP_USETITLE) && p->pszTitle && !IS_INTRESOURCE(p->pszTitle)) {
      title = p->pszTitle;
    } else if (const DialogResource* pr = FindDialogResource(p->hInstance, p->pszTemplate)) {
      title = pr->caption;
    }
    TCITEMA item{TCIF_TEXT, 0, 0, title.data(), 0, -1, 0};
    SendMessageA(sheet->tab, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
  }
  int client_w = outer.right + margin.right;
  int y = outer.bottom + gap.bottom + 2;
  struct ButtonDef {
    const char* text;
    int id;
    DWORD style;
  };
  // OK starts the buttons' group. Apply stays disabled until PSM_CHANGED.
  std::vector<ButtonDef> buttons = {{"OK", IDOK, BS_DEFPUSHBUTTON | WS_GROUP}, {"Cancel", IDCANCEL, BS_PUSHBUTTON}};
  if (!(header->dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({"&Apply", ID_APPLY_NOW, BS_PUSHBUTTON | WS_DISABLED});
  if (header->dwFlags & PSH_HASHELP) buttons.push_back({"Help", IDHELP, BS_PUSHBUTTON});
  // Right-aligns the row: 3 buttons 75 wide, gap 6, client_w 338 and margin 10 give x = 91. The
  // buttons sit at 91, 172 and 253, the last ending at 328, which is 338 minus 10.
  int x = client_w - margin.right - static_cast<int>(buttons.size()) * (button.right + gap.right) + gap.right;
  for (const auto& b : buttons) {
    HWND h = CreateWindowExA(0, "BUTTON", b.text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | b.style, x, y, button.right,
                             button.bottom, hwnd, reinterpret_cast<HMENU>(static_cast<uintptr_t>(b.id)),
                             header->hInstance, nullptr);
    if (b.id == ID_APPLY_NOW) sheet->apply = h;
    x += button.right + gap.right;
  }
  int client_h = y + button.bottom + margin.bottom;
  RECT frame{0, 0, client_w, client_h};
  // Turns the client size into a window size.
  AdjustWindowRectEx(&frame, res.style, FALSE, w->exstyle);
  int fw = frame.right - frame.left, fh = frame.bottom - frame.top;
  RECT over{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (owner) GetWindowRect(owner, &over);
  // Centred over the owner's window, or over the screen when there is no owner, and never placed
  // at negative coordinates.
  SetWindowPos(hwnd, nullptr, std::max<int>(0, over.left + (over.right - over.left - fw) / 2),
               std::max<int>(0, over.top + (over.bottom - over.top - fh) / 2), fw, fh, SWP_NOZORDER | SWP_NOACTIVATE);
  if ((header->dwFlags & PSH_USECALLBACK) && header->pfnCallback) {
    header->pfnCallback(hwnd, PSCB_INITIALIZED, 0);
  }

  int start = 0;
  // The last page whose title matches, ignoring case, wins; with no match the sheet starts on page
  // 0.
  if (header->dwFlags & PSH_USEPSTARTPAGE) {
    for (size_t i = 0; i < sheet->records.size(); ++i) {
      PROPSHEETPAGEA* p = Record(*sheet, static_cast<int>(i));
      if (header->pStartPage && p->pszTitle && SameTextNoCase(p->pszTitle, header->pStartPage)) {
        start = static_cast<int>(i);
      }
    }
  } else if (header->nStartPage < header->nPages) {
    start = static_cast<int>(header->nStartPage);
  }
  // Falls back to the first page that can be created. If none can be, the sheet is destroyed and
  // -1 returned.
  if (!Activate(*sheet, start, false)) {
    bool any = false;
    for (int i = 0; i < static_cast<int>(sheet->pages.size()) && !any; ++i) any = Activate(*sheet, i, false);
    if (!any) {
      DestroyWindow(hwnd);
      return -1;
    }
  }
  SetDefaultButton(hwnd, IDOK);
  FocusPage(*sheet);
  // A modeless sheet returns its handle. A modal one returns the value EndDialog got: 1 or 0 from
  // OK, Cancel or abandonment.
  if (!sheet->modal) {
    ShowWindow(hwnd, SW_SHOW);
    return reinterpret_cast<INT_PTR>(hwnd);
  }
  return RunModalDialog(hwnd, owner);
}
