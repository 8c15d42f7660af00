// The panel's thin layer over the platform's window calls: a window class, a window and a notification-area
// icon, each keeping its platform record filled with the panel's defaults so that start-up states only what
// differs. Register and create failures throw WinException with the platform's last error.
#pragma once

#include <string>

#include "ryx/winuser.h"

class CWindowClass {
 public:
  // No icon, the arrow cursor, the window colour as background, no menu.
  CWindowClass(const char* className, HINSTANCE instance, WNDPROC windowProc);
  // As above, with the icon resource `resourceId` at the large and small icon sizes (none when the module
  // has no such icon) and the menu resource of the same id named as the class menu.
  CWindowClass(WORD resourceId, const char* className, HINSTANCE instance, WNDPROC windowProc);
  CWindowClass(const CWindowClass& other);
  CWindowClass& operator=(const CWindowClass& other);
  ~CWindowClass() = default;

  // Throws "Internal error: RegisterClassEx failed.".
  void Register();

  const char* GetName() const { return name_.c_str(); }
  HINSTANCE GetInstance() const { return instance_; }
  const WNDCLASSEXA& GetRecord() const { return record_; }

 private:
  HINSTANCE instance_;
  std::string name_;
  // lpszClassName always points at name_, so a copy names its own text.
  WNDCLASSEXA record_;
};

class CWindow {
 public:
  explicit CWindow(const CWindowClass* windowClass);
  // A visible overlapped window with this title.
  CWindow(const CWindowClass* windowClass, const char* title);

  // Creates the window; WM_CREATE runs inside. Throws "Internal error: Window Creation Failed.".
  void Create();

  HWND GetHandle() const { return window_; }
  void SetPosition(int x, int y) {
    x_ = x;
    y_ = y;
  }
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  void SetStyle(DWORD style, DWORD extendedStyle = 0) {
    style_ = style;
    ex_style_ = extendedStyle;
  }
  void SetParent(HWND parent) { parent_ = parent; }
  void SetCreationParameter(void* parameter) { parameter_ = parameter; }

 private:
  const CWindowClass* window_class_;
  HWND window_ = nullptr;
  DWORD ex_style_ = 0;
  const char* title_ = nullptr;
  DWORD style_ = 0;
  int x_ = CW_USEDEFAULT;
  int y_ = 0;
  int width_ = CW_USEDEFAULT;
  int height_ = 0;
  HWND parent_ = nullptr;
  HMENU menu_ = nullptr;
  void* parameter_ = nullptr;
};

// One icon in the notification area. Destroying the object does not remove the icon.
class CTrayIcon {
 public:
  // Longest tip kept (the platform record holds 64 characters with the terminator).
  static constexpr size_t kMaxTip = 63;

  CTrayIcon(HWND window, UINT id);

  // Adds the icon with its callback message, tip (cut to kMaxTip characters) and icon.
  bool Add(UINT callbackMessage, const char* tip, HICON icon);
  // Changes the tip of an icon already added (cut to kMaxTip characters).
  bool SetTip(const char* tip);
  bool Delete();

 private:
  NOTIFYICONDATAA data_;
};
