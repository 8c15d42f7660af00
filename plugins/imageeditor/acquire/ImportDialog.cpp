// The acquire module's dialog: board, capture source and acquisition mode, modeless while several images are
// acquired.
#include "AcquireModule.h"

namespace acquire {

// The window layer this dialog is drawn with has not come to this platform yet: the dialog cannot be made,
// which the start selector reports as it reports any dialog that cannot be created.
bool ShowImportDialog(ImportGlobals*) { return false; }
bool RunImportDialog(ImportGlobals*) { return false; }
void CloseImportDialog(ImportGlobals* g) { g->dialog = nullptr; }

}  // namespace acquire

PLUGIN_EXPORT intptr_t UIProc(void*, unsigned, uintptr_t, intptr_t) { return 0; }
