// The export module's dialog: board, channel and the vertical filter.
#include "ExportModule.h"

namespace exporter {

// The window layer this dialog is drawn with has not come to this platform yet: the dialog cannot be shown.
bool RunExportDialog(ExportGlobals*) { return false; }

}  // namespace exporter

PLUGIN_EXPORT intptr_t ExportProc(void*, unsigned, uintptr_t, intptr_t) { return 0; }
