/*
 * Draws a bitmap as a window's background. BackgroundBitmap owns one HBITMAP and, on the first
 * Draw, selects it into a memory DC that stays until Free; each Draw copies or stretches from that
 * DC by mode. KBackground subclasses one window and stores itself in a window property so the
 * static Proc can find it. It answers WM_ERASEBKGND by drawing over the client area and passes
 * every other message to the replaced procedure.
 */
#include "background.h"

#include <cstdint>

namespace pemu {
namespace {

constexpr char kProperty[] = "KBackground Instance";

}  // namespace

bool BackgroundBitmap::Load(HINSTANCE instance, int id) {
  // Freeing first means a failed load leaves the holder empty instead of keeping the old bitmap.
  Free();
  bitmap_ = LoadBitmapA(instance, MAKEINTRESOURCEA(static_cast<WORD>(id)));
  return bitmap_ != nullptr;
}

void BackgroundBitmap::Attach(HBITMAP bitmap) {
  Free();
  bitmap_ = bitmap;
}

void BackgroundBitmap::Free() {
  if (memory_) {
    // The bitmap is selected back out before the DC and then the bitmap are deleted, since GDI
    // will not delete a bitmap still selected into a DC.
    SelectObject(memory_, previous_);
    DeleteDC(memory_);
    memory_ = nullptr;
    previous_ = nullptr;
  }
  if (bitmap_) DeleteObject(bitmap_);
  bitmap_ = nullptr;
  width_ = height_ = 0;
}

bool BackgroundBitmap::Prepare() {
  if (!bitmap_) return false;
  if (memory_) return true;
  BITMAP bm{};
  if (!GetObjectA(bitmap_, sizeof(bm), &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return false;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return false;
  previous_ = SelectObject(dc, bitmap_);
  memory_ = dc;
  width_ = bm.bmWidth;
  height_ = bm.bmHeight;
  return true;
}

bool BackgroundBitmap::Draw(HDC dc, int x, int y, int width, int height, DWORD rop, int mode) {
  if (!Prepare()) return false;
  switch (mode) {
    case kAtOrigin:
      return BitBlt(dc, x, y, width_, height_, memory_, 0, 0, rop) != FALSE;
    case kCentred:
      return BitBlt(dc, x + (width - width_) / 2, y + (height - height_) / 2, width_, height_, memory_, 0, 0, rop) !=
             FALSE;
    case kTiled:
      // Tiles step by the bitmap's size from the top left. The last row and column may reach past
      // the rectangle, and only the DC's clip cuts them.
      for (int ty = y; ty < y + height; ty += height_) {
        for (int tx = x; tx < x + width; tx += width_) {
          if (!BitBlt(dc, tx, ty, width_, height_, memory_, 0, 0, rop)) return false;
        }
      }
      return true;
    case kStretched:
      return StretchBlt(dc, x, y, width, height, memory_, 0, 0, width_, height_, rop) != FALSE;
    case kFitted: {
      // Limited by the width when the rectangle is relatively narrower than the picture.
      int64_t w, h;
      // Take a 4 x 2 picture in a 20 x 20 rectangle: 20*2 = 40 < 20*4 = 80, so w = 20 and h = 10,
      // drawn 5 rows down. In a 40 x 10 rectangle, 80 >= 40, so h = 10 and w = 20, drawn 10
      // columns in. The 64-bit products keep large rectangles from overflowing int.
      if (static_cast<int64_t>(width) * height_ < static_cast<int64_t>(height) * width_) {
        w = width;
        h = static_cast<int64_t>(height_) * width / width_;
      } else {
        h = height;
        w = static_cast<int64_t>(width_) * height / height_;
      }
      return StretchBlt(dc, x + static_cast<int>((width - w) / 2), y + static_cast<int>((height - h) / 2),
                        static_cast<int>(w), static_cast<int>(h), memory_, 0, 0, width_, height_, rop) != FALSE;
    }
    default:
      return false;
  }
}

bool KBackground::Attach(HWND hwnd) {
  Detach();
  // The property is set before the procedure is swapped, so Proc finds this object from the first
  // message.
  if (!SetPropA(hwnd, kProperty, this)) return false;
  hwnd_ = hwnd;
  previous_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
  return true;
}

void KBackground::Detach() {
  if (!hwnd_) return;
  if (IsWindow(hwnd_)) {
    RemovePropA(hwnd_, kProperty);
    // The old procedure is put back only while Proc is still the window's procedure. A subclass
    // installed on top since then is left in place.
    if (GetWindowLongPtrA(hwnd_, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&Proc)) {
      SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    }
  }
  hwnd_ = nullptr;
  previous_ = nullptr;
}

LRESULT KBackground::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = static_cast<KBackground*>(GetPropA(hwnd, kProperty));
  if (!self) return DefWindowProcA(hwnd, message, wparam, lparam);
  if (message == WM_ERASEBKGND) return self->EraseBackground(hwnd, reinterpret_cast<HDC>(wparam));
  // Copied here because Detach clears previous_.
  WNDPROC previous = self->previous_;
  if (message == WM_NCDESTROY) self->Detach();  // the window goes; nothing may reach this object after it
  return CallWindowProcA(previous, hwnd, message, wparam, lparam);
}

LRESULT KBackground::EraseBackground(HWND hwnd, HDC dc) {
  if (!bitmap_.HasBitmap()) return DefWindowProcA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(hwnd, &client);
  // The clip is narrowed only between SaveDC and RestoreDC, so the caller gets the DC back
  // unchanged.
  int saved = SaveDC(dc);
  IntersectClipRect(dc, client.left, client.top, client.right, client.bottom);
  bitmap_.Draw(dc, client.left, client.top, client.right - client.left, client.bottom - client.top, SRCCOPY, mode_);
  RestoreDC(dc, saved);
  return 1;
}

}  // namespace pemu
