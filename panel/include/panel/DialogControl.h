// One control of a page dialog: its window and its control id, bound when the page initialises.
#pragma once

#include <string>

#include "ryx/winuser.h"

class DialogControl {
 public:
  DialogControl() = default;
  // Finds the control in the dialog; false (and nothing bound) when the dialog has no such control.
  bool Bind(HWND dialog, int controlId);

  HWND GetHandle() const { return window_; }
  int GetId() const { return id_; }

  LRESULT Send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  // Inserts a tab with this text at the index of a tab control; returns the new tab's index (-1 on failure).
  int InsertTab(const char* text, int index) const;
  // The control's text; empty when it has none.
  std::string GetText() const;

  // The few things every page does to its controls.
  void SetText(const std::string& text) const;
  void Show(bool show) const;
  void Enable(bool enable) const;
  // Buttons: checked means BM_GETCHECK answers exactly BST_CHECKED.
  void SetCheck(bool checked) const;
  bool IsChecked() const;
  // Combo boxes.
  void ResetContent() const;
  void AddItem(const char* text) const;
  // An index the box does not hold leaves it without a selection.
  void Select(int index) const;
  int GetSelection() const;  // CB_ERR when nothing is selected

 private:
  HWND window_ = nullptr;
  int id_ = 0;
};
