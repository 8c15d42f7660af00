/*
 * Thin wrappers over Win32 window classes, windows and notification-area icons. CWindowClass
 * builds a WNDCLASSEXA record whose class-name pointer refers into its own name_ string, so its
 * copy operations re-point that field; Register hands the record to RegisterClassExA. CWindow
 * creates a window of a given class from its stored geometry, style and parent. CTrayIcon keeps
 * one NOTIFYICONDATAA that Add, SetTip and Delete send to the shell. Failed registration or
 * creation throws WinException with the last error code.
 */
#include "panel/WindowLayer.h"

#include <cstring>

#include "panel/WinException.h"

CWindowClass::CWindowClass(const char* className, HINSTANCE instance, WNDPROC windowProc)
    : instance_(instance), name_(className ? className : ""), record_{} {
  record_.cbSize = sizeof(WNDCLASSEXA);
  record_.style = 0;
  record_.lpfnWndProc = windowProc;
  record_.hInstance = instance;
  record_.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // Win32 accepts a system colour index plus one in place of a brush handle.
  record_.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  record_.lpszClassName = name_.c_str();
}

CWindowClass::CWindowClass(WORD resourceId, const char* className, HINSTANCE instance, WNDPROC windowProc)
    : CWindowClass(className, instance, windowProc) {
  // One resource id supplies the large and small icons, sized by the system metrics, and also
  // names the menu.
  record_.hIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(resourceId), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                                LR_DEFAULTCOLOR));
  record_.hIconSm = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(resourceId), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                  LR_DEFAULTCOLOR));
  record_.lpszMenuName = MAKEINTRESOURCEA(resourceId);
}

CWindowClass::CWindowClass(const CWindowClass& other)
    : instance_(other.instance_), name_(other.name_), record_(other.record_) {
  // Points at this object's own copy of the name; the copied pointer would still refer to other's
  // string.
  record_.lpszClassName = name_.c_str();
}

CWindowClass& CWindowClass::operator=(const CWindowClass& other) {
  if (this != &other) {
    instance_ = other.instance_;
    name_ = other.name_;
    record_ = other.record_;
    record_.lpszClassName = name_.c_str();
  }
  return *this;
}

void CWindowClass::Register() {
  if (!RegisterClassExA(&record_)) throw WinException(GetLastError(), "Internal error: RegisterClassEx failed.");
}

CWindow::CWindow(const CWindowClass* windowClass) : window_class_(windowClass) {}

CWindow::CWindow(const CWindowClass* windowClass, const char* title)
    : window_class_(windowClass), title_(title), style_(WS_OVERLAPPEDWINDOW | WS_VISIBLE) {}

void CWindow::Create() {
  window_ = CreateWindowExA(ex_style_, window_class_->GetName(), title_, style_, x_, y_, width_, height_, parent_,
                            menu_, window_class_->GetInstance(), parameter_);
  // A null handle throws, so a Create that returns leaves window_ valid.
  if (!window_) throw WinException(GetLastError(), "Internal error: Window Creation Failed.");
}

CTrayIcon::CTrayIcon(HWND window, UINT id) : data_{} {
  data_.cbSize = sizeof(NOTIFYICONDATAA);
  data_.hWnd = window;
  data_.uID = id;
  data_.uFlags = 0;
}

namespace {

void CopyTip(NOTIFYICONDATAA& data, const char* tip) {
  // Copies at most kMaxTip characters and adds a terminator; a null tip gives an empty one.
  const size_t length = tip ? strnlen(tip, CTrayIcon::kMaxTip) : 0;
  std::memcpy(data.szTip, tip ? tip : "", length);
  data.szTip[length] = '\0';
}

}  // namespace

bool CTrayIcon::Add(UINT callbackMessage, const char* tip, HICON icon) {
  data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data_.uCallbackMessage = callbackMessage;
  data_.hIcon = icon;
  CopyTip(data_, tip);
  return Shell_NotifyIconA(NIM_ADD, &data_) != FALSE;
}

bool CTrayIcon::SetTip(const char* tip) {
  // Only the tip flag is set, so NIM_MODIFY changes the tip and leaves the icon and message as Add
  // set them.
  data_.uFlags = NIF_TIP;
  CopyTip(data_, tip);
  return Shell_NotifyIconA(NIM_MODIFY, &data_) != FALSE;
}

// Removal is keyed by the window and id given to the constructor.
bool CTrayIcon::Delete() { return Shell_NotifyIconA(NIM_DELETE, &data_) != FALSE; }
