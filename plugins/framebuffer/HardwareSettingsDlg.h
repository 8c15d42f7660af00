// The frame-buffer plug-in's settings dialog (template 129): field capture on or off.
#pragma once

class CHardwareSettingsDlg {
 public:
  static constexpr int kOk = 1;
  static constexpr int kCancel = 2;

  // Runs the dialog modally with no parent; kOk, kCancel, or -1 when it cannot be shown.
  int DoModal();

  int m_bFieldCapture = 0;
};
