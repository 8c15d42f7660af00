/*
 * Loads the frame-buffer plug-in library and binds its five exports, then keeps a 32-bit canvas of
 * the size the plug-in reports. Canvas::Initialize must succeed before any drawing. Fill and Draw
 * write BGRA pixels into the bitmap and pass the rectangle they touched to Send. Send clips that
 * rectangle to the canvas and hands UpdateRectangle the whole bitmap together with it.
 */
#include "ryx/fbhost/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace fbhost {

std::unique_ptr<FrameBufferPlugin> FrameBufferPlugin::Load(const std::string& path, std::string* error) {
  std::unique_ptr<FrameBufferPlugin> p(new FrameBufferPlugin());
  p->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p->library_) {
    const char* why = dlerror();
    if (error) *error = why ? why : ("cannot load " + path);
    return nullptr;
  }
  // Generic over the slot's function-pointer type, it records which export was missing. The
  // short-circuit chain below stops at the first missing one, so *error names only that export.
  auto find = [&](const char* name, auto* slot) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(p->library_, name));
    if (!*slot && error) *error = path + " does not export " + name;
    return *slot != nullptr;
  };
  if (!find("InitializeHardware", &p->initialize_) || !find("UpdateRectangle", &p->update_) ||
      !find("CaptureBackgroundImage", &p->capture_) || !find("CloseHardware", &p->close_) ||
      !find("HardwareSettings", &p->settings_)) {
    // Returning drops p, and its destructor closes the library opened above.
    return nullptr;
  }
  return p;
}

FrameBufferPlugin::~FrameBufferPlugin() {
  if (library_) dlclose(library_);
}

int Canvas::Initialize() {
  HardwareInfo info;
  const int result = plugin_.InitializeHardware(&info);
  // A zero result with a non-positive width or height still fails, as -1, so no bitmap is created
  // for such a frame.
  if (result != 0 || info.width <= 0 || info.height <= 0) return result != 0 ? result : -1;
  bitmap_.Create(info.width, info.height, 32, false);
  return 0;
}

int Canvas::Send(int x, int y, int width, int height) {
  if (bitmap_.IsEmpty()) return -1;
  const int x0 = std::clamp(x, 0, Width()), y0 = std::clamp(y, 0, Height());
  // Each corner is clamped so the size is never negative. For example, x -10 with width 30 on a
  // 100-wide canvas sends x 0 and width 20, while x 150 sends width 0.
  const int x1 = std::clamp(x + width, x0, Width()), y1 = std::clamp(y + height, y0, Height());
  // The kit keeps its lines top-down from the first one, as its header says.
  return plugin_.UpdateRectangle(bitmap_.GetBMI(), bitmap_.GetLine(0), x0, y0, x1 - x0, y1 - y0);
}

int Canvas::Fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  if (bitmap_.IsEmpty()) return -1;
  for (int row = std::max(y, 0); row < std::min(y + height, Height()); ++row) {
    BYTE* line = bitmap_.GetLine(row);
    for (int col = std::max(x, 0); col < std::min(x + width, Width()); ++col) {
      line[4 * col + 0] = b;
      line[4 * col + 1] = g;
      line[4 * col + 2] = r;
      line[4 * col + 3] = 255;
    }
  }
  return Send(x, y, width, height);
}

int Canvas::Draw(const CWinBmp& image, int x, int y) {
  if (bitmap_.IsEmpty()) return -1;
  std::vector<BYTE> line(static_cast<size_t>(image.GetWidth()) * 4);
  for (int row = 0; row < image.GetHeight(); ++row) {
    if (y + row < 0 || y + row >= Height()) continue;
    image.GetLineBGRA(row, line.data());
    BYTE* out = bitmap_.GetLine(y + row);
    for (int col = 0; col < image.GetWidth(); ++col) {
      if (x + col < 0 || x + col >= Width()) continue;
      std::memcpy(out + 4 * (x + col), &line[static_cast<size_t>(col) * 4], 4);
    }
  }
  return Send(x, y, image.GetWidth(), image.GetHeight());
}

}  // namespace fbhost
