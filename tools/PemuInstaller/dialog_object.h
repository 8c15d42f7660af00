// Dialogs whose behaviour lives in an object: a generic dialog procedure finds the object behind the dialog
// and hands it every message.
#pragma once

#include <cstdint>

#include "ryx/winuser.h"

namespace pemu {

class DialogObject {
 public:
  virtual ~DialogObject() = default;
  virtual void SetWindow(HWND hwnd) = 0;
  virtual INT_PTR Reserved() { return 0; }
  virtual INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) = 0;
};

// The creation parameter of a dialog run through DialogObjectProc.
constexpr uint32_t kDialogParamsMarker = 0x1DF5E77;
struct DialogParams {
  uint32_t marker = kDialogParamsMarker;
  DialogObject* object = nullptr;
};

// The object comes with WM_INITDIALOG: from a DialogParams block, or from the application parameter of a
// property-sheet page record; it is kept in the window's user data. Messages before it, and every message of
// a dialog without one, are answered 0.
INT_PTR DialogObjectProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace pemu
