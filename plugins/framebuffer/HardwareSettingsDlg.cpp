#include "HardwareSettingsDlg.h"

// The window layer this dialog is drawn with has not come to this platform yet.
int CHardwareSettingsDlg::DoModal() { return -1; }
