#include "dialog_object.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace pemu {
namespace {

// Copies n bytes from an address that may not be readable at all (the creation parameter is whatever the
// creator passed); false when it is not.
bool ReadBytes(const void* from, void* to, size_t n) {
  if (!from) return false;
  iovec local{to, n};
  iovec remote{const_cast<void*>(from), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(n)) return true;
  if (got < 0 && errno != EFAULT) {
    // The system will not let this process look at itself that way: trust the creator.
    std::memcpy(to, from, n);
    return true;
  }
  return false;
}

DialogObject* ObjectOf(LPARAM lparam) {
  const void* p = reinterpret_cast<const void*>(lparam);
  uint32_t first = 0;
  if (!ReadBytes(p, &first, sizeof(first))) return nullptr;
  if (first == sizeof(PROPSHEETPAGEA)) {
    PROPSHEETPAGEA page;
    if (ReadBytes(p, &page, sizeof(page))) return reinterpret_cast<DialogObject*>(page.lParam);
    return nullptr;
  }
  if (first == kDialogParamsMarker) {
    DialogParams params;
    if (ReadBytes(p, &params, sizeof(params))) return params.object;
  }
  return nullptr;
}

}  // namespace

INT_PTR DialogObjectProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // These may come before WM_INITDIALOG, when there is no object yet.
    case WM_SETFONT:
    case WM_NOTIFYFORMAT:
    case WM_NCCALCSIZE:
    case WM_QUERYUISTATE:
      return 0;
    default:
      break;
  }
  DialogObject* object;
  if (message == WM_INITDIALOG) {
    object = ObjectOf(lparam);
    if (!object) return 0;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
  } else {
    object = reinterpret_cast<DialogObject*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  }
  return object ? object->HandleMessage(hwnd, message, wparam, lparam) : 0;
}

}  // namespace pemu
