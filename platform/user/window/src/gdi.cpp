// The part of GDI the programs draw with: device contexts of windows (their backing picture), of memory
// (a selected bitmap) and of the display; bitmaps and icons; solid brushes; copies and stretches between
// them. Drawing goes through QPainter on the pictures' pixels.
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace ryx::user::win {
namespace {

// g_mu guards the handle counter and the image, brush and context maps; window pictures are
// guarded by the separate recursive Mu() instead.
std::mutex g_mu;
// Images, brushes and contexts draw handles from this one counter in steps of 4, so a value names
// at most one object across the three maps. Starting far above 31 keeps made handles apart from
// the system-colour brush values 1 to 31.
uintptr_t g_next = 0x50000;
// Entries are shared_ptr so a caller holding one (Target's keep) still has valid pixels after
// DeleteObject erases the handle.
std::map<uintptr_t, std::shared_ptr<Image>>* g_images = new std::map<uintptr_t, std::shared_ptr<Image>>();
// Brush colours are stored with the top byte cleared by CreateSolidBrush.
std::map<uintptr_t, COLORREF>* g_brushes = new std::map<uintptr_t, COLORREF>();
// Zero means no forced depth, and GetDeviceCaps then asks the renderer.
std::atomic<int> g_display_bits{0};

// The kind decides where Target finds pixels: a window's picture, the memory context's selected
// bitmap, or none for a display context.
struct DC {
  enum Kind { kWindow, kMemory, kDisplay } kind = kDisplay;
  HWND hwnd = nullptr;
  HANDLE bitmap = nullptr;
  QRect clip;  // empty: no clip
  // The stack holds only clip rectangles; stretch mode, background mode and text colour are not
  // saved or restored.
  std::vector<QRect> saved;
  int stretch_mode = BLACKONWHITE;
  int bk_mode = OPAQUE;
  COLORREF text_color = 0;
};
std::map<uintptr_t, std::shared_ptr<DC>>* g_dcs = new std::map<uintptr_t, std::shared_ptr<DC>>();

// Callers must already hold g_mu; the counter is not atomic.
uintptr_t NextHandle() {
  uintptr_t h = g_next;
  g_next += 4;
  return h;
}

// Returns null for an unknown handle; the shared_ptr keeps the context alive for the caller even
// if another thread erases its handle.
std::shared_ptr<DC> GetDC_(HDC dc) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_dcs->find(reinterpret_cast<uintptr_t>(dc));
  return it == g_dcs->end() ? nullptr : it->second;
}

HDC NewDC(std::shared_ptr<DC> dc) {
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = NextHandle();
  (*g_dcs)[h] = std::move(dc);
  return reinterpret_cast<HDC>(h);
}

// A system-colour brush is its colour index plus one, as GetSysColorBrush makes it, so BrushColor
// subtracts one. For example, GetSysColorBrush(COLOR_BTNFACE) gives COLOR_BTNFACE + 1, which leads
// back to COLOR_BTNFACE.
bool IsSysColorBrush(HGDIOBJ brush) {
  auto v = reinterpret_cast<uintptr_t>(brush);
  return v >= 1 && v <= 31;
}

// Fails for null or unknown brushes, and FillRect then draws nothing and returns 0.
bool BrushColor(HGDIOBJ brush, COLORREF* out) {
  if (!brush) return false;
  if (IsSysColorBrush(brush)) {
    *out = SysColor(static_cast<int>(reinterpret_cast<uintptr_t>(brush)) - 1);
    return true;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_brushes->find(reinterpret_cast<uintptr_t>(brush));
  if (it == g_brushes->end()) return false;
  *out = it->second;
  return true;
}

// The top byte of the COLORREF is ignored; the Qt colour is always opaque.
QColor ToQt(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// The pixels a DC draws on, as a QImage over them (null when it draws nowhere).
QImage Target(DC& dc, std::shared_ptr<Image>* keep) {
  // The QImage wraps the bitmap's own buffer at 4 bytes per pixel without copying, and keep holds
  // the image so that buffer outlives the call.
  if (dc.kind == DC::kMemory) {
    *keep = GetImage(dc.bitmap);
    if (!*keep || (*keep)->width <= 0) return QImage();
    return QImage(reinterpret_cast<uchar*>((*keep)->argb.data()), (*keep)->width, (*keep)->height,
                  (*keep)->width * 4, QImage::Format_ARGB32);
  }
  if (dc.kind == DC::kWindow) {
    WindowPtr w = Get(dc.hwnd);
    if (!w) return QImage();
    std::lock_guard<std::recursive_mutex> lk(Mu());
    RECT c = ClientRectOf(*w);
    // The picture follows the client size lazily. When the size differs, all earlier drawing is
    // discarded and every pixel is refilled with one value.
    if (w->picture_w != c.right || w->picture_h != c.bottom) {
      w->picture_w = c.right;
      w->picture_h = c.bottom;
      w->picture.assign(static_cast<size_t>(c.right) * static_cast<size_t>(c.bottom), 0xFFF0F0F0);
    }
    // A zero-width or zero-height client area leaves no pixels, and Paint then reports failure.
    if (w->picture.empty()) return QImage();
    return QImage(reinterpret_cast<uchar*>(w->picture.data()), w->picture_w, w->picture_h, w->picture_w * 4,
                  QImage::Format_ARGB32);
  }
  return QImage();
}

// Only a window context shows its drawing. The renderer is told only when the window's queue has a
// qt and this is the render thread; otherwise nothing is signalled.
void Drawn(DC& dc) {
  if (dc.kind != DC::kWindow) return;
  WindowPtr w = Get(dc.hwnd);
  if (!w) return;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  if (w->queue->qt && render::OnThisThread()) render::PictureChanged(*w);
}

// Every drawing call goes through this: look up the context, find its pixels, apply the clip, then
// run f.
template <class F>
bool Paint(HDC hdc, F f) {
  auto dc = GetDC_(hdc);
  if (!dc) return false;
  std::shared_ptr<Image> keep;
  QImage target = Target(*dc, &keep);
  // A display context has no pixels, so drawing on it succeeds without drawing anything. A window
  // or memory context without pixels fails.
  if (target.isNull()) return dc->kind == DC::kDisplay;
  {
    // The painter is scoped so it ends, and the pixels are complete, before Drawn tells the
    // renderer.
    QPainter p(&target);
    if (!dc->clip.isEmpty()) p.setClipRect(dc->clip);
    f(p, *dc);
  }
  Drawn(*dc);
  return true;
}

}  // namespace

// Takes the image by move and files it under a new handle.
HANDLE NewImage(Image image) {
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = NextHandle();
  (*g_images)[h] = std::make_shared<Image>(std::move(image));
  return reinterpret_cast<HANDLE>(h);
}

// Returns null for unknown or deleted handles; SelectObject uses this to tell bitmaps from other
// objects.
std::shared_ptr<Image> GetImage(HANDLE handle) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_images->find(reinterpret_cast<uintptr_t>(handle));
  return it == g_images->end() ? nullptr : it->second;
}

// Accepts any format Qt's loaders read and converts it to ARGB32. Rows are copied one by one into
// a packed buffer of width times 4 bytes per row. On failure, out is left unchanged.
bool DecodeImage(const std::vector<uint8_t>& file, Image* out) {
  QImage img;
  if (file.empty() || !img.loadFromData(file.data(), static_cast<int>(file.size()))) return false;
  img = img.convertToFormat(QImage::Format_ARGB32);
  out->width = img.width();
  out->height = img.height();
  out->argb.resize(static_cast<size_t>(img.width()) * static_cast<size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y) {
    std::memcpy(out->argb.data() + static_cast<size_t>(y) * static_cast<size_t>(img.width()), img.constScanLine(y),
                static_cast<size_t>(img.width()) * 4);
  }
  return true;
}

// Scaling is smooth and ignores the aspect ratio, so 32x16 to 16x16 squeezes only the width. Equal
// sizes return at once.
void ScaleImage(Image* image, int width, int height) {
  if (image->width == width && image->height == height) return;
  QImage src(reinterpret_cast<const uchar*>(image->argb.data()), image->width, image->height, image->width * 4,
             QImage::Format_ARGB32);
  QImage dst = src.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_ARGB32);
  image->width = width;
  image->height = height;
  image->argb.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(image->argb.data() + static_cast<size_t>(y) * static_cast<size_t>(width), dst.constScanLine(y),
                static_cast<size_t>(width) * 4);
  }
}

// Any index not listed, including out-of-range ones, gets the same colour as COLOR_BTNFACE.
COLORREF SysColor(int index) {
  switch (index) {
    case COLOR_WINDOW:
    case COLOR_BTNHIGHLIGHT:
      return RGB(255, 255, 255);
    case COLOR_BTNFACE:
      return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
      return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
      return RGB(109, 109, 109);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
    case COLOR_BACKGROUND:
      return RGB(0, 0, 0);
    case COLOR_SCROLLBAR:
      return RGB(200, 200, 200);
    default:
      return RGB(240, 240, 240);
  }
}

// Nothing is drawn, but the pair clears the invalid flag, sends WM_ERASEBKGND if an erase was
// pending, and notifies the renderer at EndPaint.
void PaintWindow(HWND hwnd) {
  PAINTSTRUCT ps;
  BeginPaint(hwnd, &ps);
  EndPaint(hwnd, &ps);
}

void EraseBackground(HWND hwnd, HDC dc) {
  WindowPtr w = Get(hwnd);
  if (!w) return;
  HBRUSH brush = w->cls ? w->cls->background : nullptr;
  // Dialogs without a class brush use the COLOR_BTNFACE system brush, encoded as index plus one.
  // Other windows without a brush are left unerased.
  if (w->kind == Kind::kDialog && !brush) brush = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  if (!brush) return;
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, brush);
}

}  // namespace ryx::user::win

namespace ryx::user {
// A nonzero value overrides what GetDeviceCaps reports for BITSPIXEL.
void SetDisplayBitsPerPixel(int bits) { win::g_display_bits = bits; }
}  // namespace ryx::user

using namespace ryx::user::win;

// The rectangle is ignored, and the whole client area becomes invalid. The erase flag only ever
// gets set here, so a later call with erase FALSE keeps an earlier request. The queue is signalled
// after the lock is released.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL erase) {
  WindowPtr w = Get(hwnd);
  if (!w) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    w->invalid = true;
    if (erase) w->erase = true;
    Touch(*w);
  }
  Signal(*w->queue);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  WindowPtr w = Get(hwnd);
  if (!w) return FALSE;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  // Both flags are cleared, so a pending erase is dropped too.
  w->invalid = w->erase = false;
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
  WindowPtr w = Get(hwnd);
  if (!w) return FALSE;
  std::lock_guard<std::recursive_mutex> lk(Mu());
  // The update area is either the whole client rectangle or empty, and the erase argument is
  // ignored.
  if (rect) *rect = w->invalid ? ClientRectOf(*w) : RECT{0, 0, 0, 0};
  return w->invalid ? TRUE : FALSE;
}

// Each call makes a new window context that EndPaint must remove.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  WindowPtr w = Get(hwnd);
  if (!w || !ps) return nullptr;
  auto dc = std::make_shared<DC>();
  dc->kind = DC::kWindow;
  dc->hwnd = hwnd;
  HDC h = NewDC(dc);
  bool erase;
  {
    std::lock_guard<std::recursive_mutex> lk(Mu());
    erase = w->erase;
    w->erase = false;
    // The flags are read and cleared under the lock before WM_ERASEBKGND is sent, so an
    // invalidation made during the erase starts a new paint.
    w->invalid = false;
  }
  *ps = PAINTSTRUCT{};
  ps->hdc = h;
  ps->rcPaint = ClientRectOf(*w);
  ps->fErase = FALSE;
  // fErase is TRUE only when the handler returns zero, meaning the background still needs erasing.
  if (erase) ps->fErase = SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(h), 0) ? FALSE : TRUE;
  return h;
}

// The window argument is ignored. The renderer is notified before the context handle is removed.
BOOL EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (!ps) return FALSE;
  if (auto dc = GetDC_(ps->hdc)) Drawn(*dc);
  std::lock_guard<std::mutex> lk(g_mu);
  g_dcs->erase(reinterpret_cast<uintptr_t>(ps->hdc));
  return TRUE;
}

// A null window gives a display context with no pixels. An unknown window gives null.
HDC GetDC(HWND hwnd) {
  auto dc = std::make_shared<DC>();
  if (hwnd) {
    if (!Get(hwnd)) return nullptr;
    dc->kind = DC::kWindow;
    dc->hwnd = hwnd;
  }
  return NewDC(dc);
}

int ReleaseDC(HWND, HDC dc) {
  if (auto d = GetDC_(dc)) Drawn(*d);
  std::lock_guard<std::mutex> lk(g_mu);
  // Returns 1 only if the handle was a known context.
  return g_dcs->erase(reinterpret_cast<uintptr_t>(dc)) ? 1 : 0;
}

HDC CreateDCA(LPCSTR driver, LPCSTR, LPCSTR, const void*) {
  // Only the driver name DISPLAY, in any case, is accepted.
  if (!driver || !SameTextNoCase(driver, "DISPLAY")) return nullptr;
  return NewDC(std::make_shared<DC>());
}

// The argument is ignored. The one-pixel default is its own image handle, returned by the first
// SelectObject of another bitmap.
HDC CreateCompatibleDC(HDC) {
  auto dc = std::make_shared<DC>();
  dc->kind = DC::kMemory;
  // A new memory context holds a one-pixel bitmap until another is selected.
  Image one;
  one.width = one.height = 1;
  one.argb = {0xFF000000};
  dc->bitmap = NewImage(one);
  return NewDC(dc);
}

BOOL DeleteDC(HDC dc) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Only the context goes; its selected bitmap stays in the image map until DeleteObject.
  return g_dcs->erase(reinterpret_cast<uintptr_t>(dc)) ? TRUE : FALSE;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  // The product is taken in 64 bits, so 20000x20000 (400,000,000 pixels) is refused rather than
  // overflowing int. New pixels are opaque black.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > (1 << 28)) return nullptr;
  Image im;
  im.width = width;
  im.height = height;
  im.argb.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF000000);
  return static_cast<HBITMAP>(NewImage(std::move(im)));
}

LONG SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits) {
  auto im = GetImage(bitmap);
  if (!im || im->icon || !bits) return 0;
  // Input is read as B, G, R and an ignored byte per pixel, with alpha forced opaque. For example,
  // 10 bytes into a 4-pixel bitmap set 2 pixels and return 8. Icon images are refused.
  const size_t n = std::min<size_t>(bytes / 4, im->argb.size());
  const auto* p = static_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < n; ++i, p += 4) {
    im->argb[i] = 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  return static_cast<LONG>(n * 4);
}

// A bitmap can be selected only into a memory context, and the previous bitmap is returned. Any
// other handle changes nothing and gets the white stock brush back.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  auto dc = GetDC_(hdc);
  if (!dc || !object) return nullptr;
  if (GetImage(object)) {
    if (dc->kind != DC::kMemory) return nullptr;
    HGDIOBJ old = dc->bitmap;
    dc->bitmap = object;
    return old;
  }
  // Brushes and fonts are taken where they are used; the previous one is the stock one.
  return GetStockObject(WHITE_BRUSH);
}

BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto v = reinterpret_cast<uintptr_t>(object);
  // Handles are unique across maps, so at most one erase succeeds. Context handles are in neither
  // map and give FALSE.
  return (g_images->erase(v) || g_brushes->erase(v)) ? TRUE : FALSE;
}

int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
  auto im = GetImage(object);
  if (!im) return 0;
  // A null buffer asks for the size needed. The reported bitmap always has one plane, 32 bits per
  // pixel, width times 4 bytes per row and no bits pointer.
  if (!out) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm{0, im->width, im->height, im->width * 4, 1, 32, nullptr};
  std::memcpy(out, &bm, sizeof(bm));
  return sizeof(BITMAP);
}

HGDIOBJ GetStockObject(int index) {
  // The four stock brushes are ordinary brush handles made on the first call; other indices give
  // null.
  static HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  static HBRUSH ltgray = CreateSolidBrush(RGB(192, 192, 192));
  static HBRUSH gray = CreateSolidBrush(RGB(128, 128, 128));
  static HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  switch (index) {
    case WHITE_BRUSH:
      return white;
    case LTGRAY_BRUSH:
      return ltgray;
    case GRAY_BRUSH:
      return gray;
    case BLACK_BRUSH:
      return black;
    default:
      return nullptr;
  }
}

// The context is ignored: every caller sees the same screen values and a fixed 96 dpi.
int GetDeviceCaps(HDC, int index) {
  switch (index) {
    case BITSPIXEL: {
      int forced = g_display_bits.load();
      return forced ? forced : render::DisplayDepth();
    }
    case PLANES:
      return 1;
    case HORZRES:
      return render::ScreenWidth();
    case VERTRES:
      return render::ScreenHeight();
    case LOGPIXELSX:
    case LOGPIXELSY:
      return 96;
    default:
      return 0;
  }
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int src_x, int src_y, DWORD rop) {
  // Equal source and destination sizes make the draw an unscaled copy.
  return StretchBlt(dest, x, y, width, height, src, src_x, src_y, width, height, rop);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int src_x, int src_y, int src_width,
                int src_height, DWORD rop) {
  // Only SRCCOPY is supported.
  if (rop != SRCCOPY) return FALSE;
  auto s = GetDC_(src);
  if (!s) return FALSE;
  std::shared_ptr<Image> keep;
  QImage from = Target(*s, &keep);
  if (from.isNull()) return FALSE;
  // The source area is copied out before painting, so source and destination may be the same
  // context.
  QImage copy = from.copy(src_x, src_y, src_width, src_height);
  return Paint(dest, [&](QPainter& p, DC& dc) {
           // HALFTONE turns on smooth scaling; every other mode scales without it.
           if (dc.stretch_mode == HALFTONE) p.setRenderHint(QPainter::SmoothPixmapTransform);
           p.drawImage(QRect(x, y, width, height), copy);
         })
             ? TRUE
             : FALSE;
}

// Any mode is stored and the old one returned; an unknown context gives 0.
int SetStretchBltMode(HDC hdc, int mode) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0;
  int old = dc->stretch_mode;
  dc->stretch_mode = mode;
  return old;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  COLORREF c;
  if (!rect || !BrushColor(brush, &c)) return 0;
  return Paint(hdc, [&](QPainter& p, DC&) {
           // Right and bottom are exclusive: {10, 10, 20, 15} fills 10 by 5 pixels.
           p.fillRect(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top), ToQt(c));
         })
             ? 1
             : 0;
}

HBRUSH CreateSolidBrush(COLORREF color) {
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = NextHandle();
  (*g_brushes)[h] = color & 0xFFFFFF;
  return reinterpret_cast<HBRUSH>(h);
}

// No map entry is made, so DeleteObject returns FALSE for these handles.
HBRUSH GetSysColorBrush(int index) { return reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(index + 1)); }
DWORD GetSysColor(int index) { return SysColor(index); }

// Unknown contexts and points outside the pixels give 0xFFFFFFFF. The clip is not applied, and
// alpha is dropped.
COLORREF GetPixel(HDC hdc, int x, int y) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0xFFFFFFFF;
  std::shared_ptr<Image> keep;
  QImage t = Target(*dc, &keep);
  if (t.isNull() || x < 0 || y < 0 || x >= t.width() || y >= t.height()) return 0xFFFFFFFF;
  QRgb v = t.pixel(x, y);
  return RGB(static_cast<BYTE>(qRed(v)), static_cast<BYTE>(qGreen(v)), static_cast<BYTE>(qBlue(v)));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  // The one-pixel fill respects the clip, and on success the requested colour itself is returned.
  bool ok = Paint(hdc, [&](QPainter& p, DC&) { p.fillRect(QRect(x, y, 1, 1), ToQt(color)); });
  return ok ? color : 0xFFFFFFFF;
}

int SaveDC(HDC hdc) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0;
  // Returns the new depth, starting at 1, which RestoreDC takes as a positive level.
  dc->saved.push_back(dc->clip);
  return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
  auto dc = GetDC_(hdc);
  if (!dc || dc->saved.empty()) return FALSE;
  // A positive n restores the nth save and drops it and all later ones; a negative n goes back
  // that many saves, clamped to the first. With three saves, -1 restores the third and leaves two;
  // -5 restores the first; 0 fails.
  size_t level = saved < 0 ? dc->saved.size() - static_cast<size_t>(std::min<int>(-saved, static_cast<int>(dc->saved.size())))
                           : static_cast<size_t>(saved - 1);
  if (level >= dc->saved.size()) return FALSE;
  dc->clip = dc->saved[level];
  dc->saved.resize(level);
  return TRUE;
}

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0;
  QRect r(left, top, right - left, bottom - top);
  // An empty clip means none, so the first call sets the rectangle as given.
  dc->clip = dc->clip.isEmpty() ? r : dc->clip.intersected(r);
  return dc->clip.isEmpty() ? NULLREGION : SIMPLEREGION;
}

int SetBkMode(HDC hdc, int mode) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0;
  int old = dc->bk_mode;
  dc->bk_mode = mode;
  return old;
}

// Only TextOutA reads this colour; unknown contexts give 0xFFFFFFFF.
COLORREF SetTextColor(HDC hdc, COLORREF color) {
  auto dc = GetDC_(hdc);
  if (!dc) return 0xFFFFFFFF;
  COLORREF old = dc->text_color;
  dc->text_color = color;
  return old;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int length) {
  // Returns FALSE on any thread but the render thread.
  if (!text || length < 0 || !render::OnThisThread()) return FALSE;
  std::string s(text, static_cast<size_t>(length));
  return Paint(hdc, [&](QPainter& p, DC& dc) {
           p.setPen(ToQt(dc.text_color));
           // y is the top of the text, so the ascent is added to reach the baseline. The text is
           // read as UTF-8 up to the first zero byte.
           p.drawText(QPoint(x, y + p.fontMetrics().ascent()), QString::fromUtf8(s.c_str()));
         })
             ? TRUE
             : FALSE;
}
