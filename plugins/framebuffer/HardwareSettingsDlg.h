// The frame-buffer plug-in's settings dialog (template 129): field capture on or off.
#pragma once

#include "ryx/user/resources.h"
#include "ryx/winuser.h"

class CHardwareSettingsDlg {
 public:
  static constexpr int kTemplate = 129;
  static constexpr int kFieldCaptureBox = 1002;

  // Runs the dialog modally with no parent; IDOK, IDCANCEL, or -1 when it cannot be shown. OK stores the box
  // in m_bFieldCapture.
  INT_PTR DoModal();

  int m_bFieldCapture = 0;

 private:
  static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
};

// The library's resources: the dialog template.
const ryx::user::ResourceTable& DaduPluginResources();
// The library's module handle, for its resources.
HINSTANCE DaduPluginInstance();
