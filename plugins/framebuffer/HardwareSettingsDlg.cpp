/*
 * Builds the plug-in's one dialog template in a resource table made once on first use. The dialog
 * is run modally with a procedure that finds its CHardwareSettingsDlg through the dialog's user
 * data.
 */
#include "HardwareSettingsDlg.h"

using namespace ryx::user;

const ResourceTable& DaduPluginResources() {
  static const ResourceTable table = [] {
    DialogResource d;
    d.name = CHardwareSettingsDlg::kTemplate;
    d.cx = 134;
    d.cy = 47;
    d.caption = "Orx Hardware Settings Dialog";
    d.items = {
        DefPushButton("OK", IDOK, 77, 7, 50, 14),
        PushButton("Cancel", IDCANCEL, 77, 24, 50, 14),
        AutoCheckBox("Field Capture", CHardwareSettingsDlg::kFieldCaptureBox, 7, 18, 64, 10),
    };
    ResourceTable t;
    t.dialogs.push_back(d);
    return t;
  }();
  return table;
}

// The object's address is passed as the init parameter so that DialogProc can find it.
INT_PTR CHardwareSettingsDlg::DoModal() {
  return DialogBoxParamA(DaduPluginInstance(), MAKEINTRESOURCEA(kTemplate), nullptr, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CHardwareSettingsDlg::DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // This is null until WM_INITDIALOG stores the pointer, so messages that come before it see no
  // object.
  auto* self = reinterpret_cast<CHardwareSettingsDlg*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lparam);
      self = reinterpret_cast<CHardwareSettingsDlg*>(lparam);
      CheckDlgButton(dialog, kFieldCaptureBox, self->m_bFieldCapture ? BST_CHECKED : BST_UNCHECKED);
      return TRUE;
    case WM_COMMAND:
      // Only OK copies the box into m_bFieldCapture; Cancel ends the dialog and leaves the field
      // as it was.
      if (LOWORD(wparam) == IDOK && self) {
        self->m_bFieldCapture = IsDlgButtonChecked(dialog, kFieldCaptureBox) == BST_CHECKED;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}
