// The graphics host's side: the frame-buffer plug-in loaded and its five exports, and the canvas the host
// draws into and hands the plug-in rectangles of.
#pragma once

#include <memory>
#include <string>

#include "ryx/fbhost/interface.h"
#include "ryx/imaging/winbmp.h"

namespace fbhost {

class FrameBufferPlugin {
 public:
  // Loads the library and finds all five exports; nullptr with a reason otherwise.
  static std::unique_ptr<FrameBufferPlugin> Load(const std::string& path, std::string* error);
  ~FrameBufferPlugin();
  FrameBufferPlugin(const FrameBufferPlugin&) = delete;
  FrameBufferPlugin& operator=(const FrameBufferPlugin&) = delete;

  int InitializeHardware(HardwareInfo* info) const { return initialize_(info); }
  int UpdateRectangle(const BITMAPINFOHEADER* header, BYTE* bits, int x, int y, int width, int height) const {
    return update_(header, bits, x, y, width, height);
  }
  int CaptureBackgroundImage(BackgroundImageInfo* info, const char* path, int mode) const {
    return capture_(info, path, mode);
  }
  void CloseHardware() const { close_(); }
  void HardwareSettings() const { settings_(); }

 private:
  FrameBufferPlugin() = default;
  void* library_ = nullptr;
  InitializeHardwareFn initialize_ = nullptr;
  UpdateRectangleFn update_ = nullptr;
  CaptureBackgroundImageFn capture_ = nullptr;
  CloseHardwareFn close_ = nullptr;
  HardwareSettingsFn settings_ = nullptr;
};

// A picture the size of the board's frame, 32-bit, top line first; what the host draws is sent to the board
// rectangle by rectangle.
class Canvas {
 public:
  explicit Canvas(const FrameBufferPlugin& plugin) : plugin_(plugin) {}

  // InitializeHardware and a black canvas of the size it reports; the plug-in's result (-1: no board).
  int Initialize();
  int Width() const { return bitmap_.GetWidth(); }
  int Height() const { return bitmap_.GetHeight(); }
  CWinBmp& Bitmap() { return bitmap_; }

  // Draw into the canvas and send the changed rectangle (clipped to the canvas); the plug-in's result.
  int Fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);
  int Draw(const CWinBmp& image, int x, int y);
  int Send(int x, int y, int width, int height);

 private:
  const FrameBufferPlugin& plugin_;
  CWinBmp bitmap_;
};

}  // namespace fbhost
