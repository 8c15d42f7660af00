// A dialog's background picture: the bitmap and how it is drawn, and the window subclass that draws it in
// place of the dialog's own background.
#pragma once

#include "ryx/winuser.h"

namespace pemu {

class BackgroundBitmap {
 public:
  enum Mode { kAtOrigin = 0, kCentred = 1, kTiled = 2, kStretched = 3, kFitted = 4 };

  BackgroundBitmap() = default;
  ~BackgroundBitmap() { Free(); }
  BackgroundBitmap(const BackgroundBitmap&) = delete;
  BackgroundBitmap& operator=(const BackgroundBitmap&) = delete;

  // Loads a bitmap resource (false when the module has none of that name; the holder is then empty).
  bool Load(HINSTANCE instance, int id);
  // Takes a bitmap the caller made; the holder frees it.
  void Attach(HBITMAP bitmap);
  void Free();
  bool HasBitmap() const { return bitmap_ != nullptr; }

  // Draws the bitmap into the rectangle in one of the modes; other modes draw nothing. False when nothing
  // could be drawn.
  bool Draw(HDC dc, int x, int y, int width, int height, DWORD rop, int mode);

 private:
  bool Prepare();

  HBITMAP bitmap_ = nullptr;
  HDC memory_ = nullptr;  // made on first use, with the bitmap selected into it
  HGDIOBJ previous_ = nullptr;
  int width_ = 0, height_ = 0;
};

// Draws a BackgroundBitmap on WM_ERASEBKGND of the window it is attached to; every other message goes to the
// window's own procedure. It finds itself through the window property "KBackground Instance".
class KBackground {
 public:
  KBackground() = default;
  ~KBackground() { Detach(); }
  KBackground(const KBackground&) = delete;
  KBackground& operator=(const KBackground&) = delete;

  BackgroundBitmap& Bitmap() { return bitmap_; }
  void SetMode(int mode) { mode_ = mode; }
  bool Attach(HWND hwnd);
  void Detach();

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT EraseBackground(HWND hwnd, HDC dc);

  HWND hwnd_ = nullptr;
  WNDPROC previous_ = nullptr;
  BackgroundBitmap bitmap_;
  int mode_ = BackgroundBitmap::kAtOrigin;
};

}  // namespace pemu
