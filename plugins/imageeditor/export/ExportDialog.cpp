// The export module's dialog: board, channel and the vertical filter, modal over the host window.
#include <cstdio>

#include "ExportModule.h"
#include "pihost/PluginUtilities.h"

namespace exporter {
namespace {

// Set on WM_INITDIALOG and cleared after DialogBoxParamA returns; WM_COMMAND outside that span is
// ignored.
ExportGlobals* g_globals = nullptr;

void InitDialog(HWND dialog, ExportGlobals* g) {
  g_globals = g;
  pihost::PlaceDialogOverParent(dialog);
  // One board, or a count of 0, shows a single disabled entry, so the stored board index still has
  // a line to select.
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
  // Indices are zero-based: index 0 is the line Board 1.
  pihost::SetComboSelection(dialog, kItemBoard, g->board);
  pihost::AddComboString(dialog, kItemChannel, "Channel 1");
  pihost::AddComboString(dialog, kItemChannel, "Channel 2");
  pihost::SetComboSelection(dialog, kItemChannel, g->channelChoice);
  CheckDlgButton(dialog, kItemFilter, g->verticalFilter ? BST_CHECKED : BST_UNCHECKED);
}

}  // namespace

bool RunExportDialog(ExportGlobals* g) {
  HWND owner = pihost::HostWindow(g->hostRecord->platformData);
  // The globals travel as the init parameter. Any result other than IDOK, including a failure of
  // DialogBoxParamA itself, counts as not confirmed.
  const INT_PTR ended =
      DialogBoxParamA(pihost::ModuleInstance(), kExportDialog, owner, ExportProc, reinterpret_cast<LPARAM>(g));
  g_globals = nullptr;
  return ended == IDOK;
}

}  // namespace exporter

using namespace exporter;

PLUGIN_EXPORT INT_PTR ExportProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      InitDialog(dialog, reinterpret_cast<ExportGlobals*>(lparam));
      return TRUE;
    case WM_COMMAND: {
      ExportGlobals* g = g_globals;
      if (!g) return FALSE;
      if (LOWORD(wparam) == IDOK) {
        // A list that shows no choice (Video and Key from a replayed action has no line of its own) keeps
        // what the module holds.
        const int channel = pihost::GetComboSelection(dialog, kItemChannel);
        const int board = pihost::GetComboSelection(dialog, kItemBoard);
        if (channel != CB_ERR) g->channelChoice = static_cast<uint16_t>(channel);
        if (board != CB_ERR) g->board = static_cast<uint16_t>(board);
        g->verticalFilter = IsDlgButtonChecked(dialog, kItemFilter) == BST_CHECKED;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        // Lets ExportStart tell a user's cancel from a dialog that ended without OK for another
        // reason.
        g->cancelled = 1;
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}
