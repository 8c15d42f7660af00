// The acquire module's dialog: board, capture source and acquisition mode, modeless while several images are
// acquired. Its messages are pumped by RunImportDialog inside the start selector and by the host's own loop
// between calls, so the record it edits is the module's globals in their locked block, never a copy: what
// changes between calls is there for the next start.
#include <cstdio>

#include "AcquireModule.h"
#include "pihost/PluginUtilities.h"
#include "ryx/winuser.h"

namespace acquire {
namespace {

enum Outcome { kRunning = 0, kImport = 1, kDone = -1 };

// The process-wide state of the one dialog.
struct DialogState {
  ImportGlobals* globals = nullptr;
  HWND hostWindow = nullptr;
  HWND focus = nullptr;  // the control that had the focus when the host window took the activation
  int outcome = kRunning;
};
DialogState g_state;

HWND Dialog(ImportGlobals* g) { return static_cast<HWND>(g->dialog); }

void InitDialog(HWND dialog, ImportGlobals* g) {
  g_state.globals = g;
  g_state.focus = nullptr;
  pihost::PlaceDialogOverParent(dialog);
  CheckDlgButton(dialog, kItemAspect, g->aspectConversion ? BST_CHECKED : BST_UNCHECKED);
  if (g->boardCount <= 1) {
    pihost::AddComboString(dialog, kItemBoard, "Board 1");
    pihost::EnableDialogItem(dialog, kItemBoard, false);
  } else {
    pihost::EnableDialogItem(dialog, kItemBoard, true);
    for (int n = 1; n <= g->boardCount; ++n) {
      char text[16];
      std::snprintf(text, sizeof text, "Board %d", n);
      pihost::AddComboString(dialog, kItemBoard, text);
    }
  }
  pihost::SetComboSelection(dialog, kItemBoard, g->board);
  SetWindowTextA(dialog, "Pemu HD Import");
  for (const char* source : {"Input1", "Input2", "Input1 + Input2"}) pihost::AddComboString(dialog, kItemSource, source);
  pihost::SetComboSelection(dialog, kItemSource, g->captureSource);
  for (const char* mode : {"Field", "Frame"}) pihost::AddComboString(dialog, kItemMode, mode);
  pihost::SetComboSelection(dialog, kItemMode, g->acquisitionMode);
}

// A list's choice, or the value as it was when the list shows none.
uint16_t Choice(HWND dialog, int id, uint16_t current) {
  const int n = pihost::GetComboSelection(dialog, id);
  return n == CB_ERR ? current : static_cast<uint16_t>(n);
}

void Command(HWND dialog, int id, int code) {
  ImportGlobals* g = g_state.globals;
  if (!g) return;
  switch (id) {
    case kItemImport:
      if (code != 0) return;
      g->board = Choice(dialog, kItemBoard, g->board);
      g->captureSource = Choice(dialog, kItemSource, g->captureSource);
      g->acquisitionMode = Choice(dialog, kItemMode, g->acquisitionMode);
      g->aspectConversion = IsDlgButtonChecked(dialog, kItemAspect) == BST_CHECKED;
      g_state.outcome = kImport;
      return;
    case kItemDone:
      if (code == 0) g_state.outcome = kDone;
      return;
    case kItemAspect:
      if (code == 0) g->aspectConversion = pihost::ToggleCheckBox(dialog, kItemAspect);
      return;
    case kItemSource:
    case kItemBoard: {
      if (code != CBN_SELCHANGE) return;
      const bool source = id == kItemSource;
      const uint16_t chosen = Choice(dialog, id, source ? g->captureSource : g->board);
      if (chosen == (source ? g->captureSource : g->board)) return;
      MoveCaptureRouting(g, source ? g->board : chosen, source ? chosen : g->captureSource);
      return;
    }
    case kItemMode:
      if (code == CBN_SELCHANGE) g->acquisitionMode = Choice(dialog, kItemMode, g->acquisitionMode);
      return;
    default:
      return;
  }
}

// The dialog stays in front of the host while it runs: a click on the host window gives the activation back
// to the dialog with a beep; the control that had the focus gets it again.
void Activate(HWND dialog, WPARAM wparam, LPARAM lparam) {
  const HWND other = reinterpret_cast<HWND>(lparam);
  if (LOWORD(wparam) == WA_INACTIVE && other && other == g_state.hostWindow && g_state.outcome == kRunning) {
    g_state.focus = GetFocus();
    PostMessageA(g_state.hostWindow, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(dialog));
    PostMessageA(dialog, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(g_state.hostWindow));
    MessageBeep(0);
    return;
  }
  if (g_state.focus) {
    pihost::SetDefaultButton(dialog, kItemImport);
    SetFocus(g_state.focus);
    g_state.focus = nullptr;
  }
}

}  // namespace

bool ShowImportDialog(ImportGlobals* g) {
  g_state.outcome = kRunning;
  HWND dialog = Dialog(g);
  if (dialog && IsWindow(dialog)) {
    ShowWindow(dialog, SW_SHOW);
    SetActiveWindow(dialog);
    return true;
  }
  g_state.hostWindow = pihost::HostWindow(g->hostRecord->platformData);
  dialog = CreateDialogParamA(pihost::ModuleInstance(), kImportDialog, g_state.hostWindow, UIProc,
                              reinterpret_cast<LPARAM>(g));
  if (!dialog) return false;
  g->dialog = dialog;
  ShowWindow(dialog, SW_SHOWNORMAL);
  UpdateWindow(dialog);
  return true;
}

bool RunImportDialog(ImportGlobals* g) {
  HWND dialog = Dialog(g);
  MSG msg;
  while (g_state.outcome == kRunning) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // the host's own loop ends as well
      return false;
    }
    if (got < 0 || !IsWindow(dialog)) return false;
    if (IsDialogMessageA(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return g_state.outcome == kImport;
}

void CloseImportDialog(ImportGlobals* g) {
  HWND dialog = Dialog(g);
  if (dialog && IsWindow(dialog)) DestroyWindow(dialog);
  g->dialog = nullptr;
  if (g_state.globals == g) g_state = DialogState{};
}

}  // namespace acquire

using namespace acquire;

PLUGIN_EXPORT INT_PTR UIProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      InitDialog(dialog, reinterpret_cast<ImportGlobals*>(lparam));
      return FALSE;
    case WM_COMMAND:
      Command(dialog, LOWORD(wparam), HIWORD(wparam));
      return FALSE;
    case WM_ACTIVATE:
      Activate(dialog, wparam, lparam);
      return FALSE;
    case WM_NOTIFY:
      return TRUE;
    default:
      return FALSE;
  }
}
