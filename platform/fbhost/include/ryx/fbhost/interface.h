// What a graphics host passes its frame-buffer plug-in. The plug-in exports five functions (below); the host
// renders into 32-bit device-independent bitmaps and hands the plug-in rectangles of them.
//
// The records' known fields are 32-bit integers at byte offsets 4, 8 and 20; this host also puts each
// record's size at offset 0, so that a plug-in can refuse a record too short for what it reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ryx/imaging/dib.h"

namespace fbhost {

// Filled by InitializeHardware: the frame the board shows.
struct HardwareInfo {
  int32_t recordSize = sizeof(HardwareInfo);
  int32_t height = 0;  // +4: active lines
  int32_t width = 0;   // +8: active pixels per line
  int32_t reserved[2] = {};
  int32_t pixelFormat = 0;  // +20: 9, 32-bit pixels
};
static_assert(offsetof(HardwareInfo, height) == 4 && offsetof(HardwareInfo, width) == 8 &&
              offsetof(HardwareInfo, pixelFormat) == 20);

// Read by CaptureBackgroundImage: the size of the bitmap the host wants.
struct BackgroundImageInfo {
  int32_t recordSize = sizeof(BackgroundImageInfo);
  int32_t width = 0;   // +4
  int32_t height = 0;  // +8
};
static_assert(offsetof(BackgroundImageInfo, width) == 4 && offsetof(BackgroundImageInfo, height) == 8);

constexpr int32_t kPixelFormat32 = 9;
constexpr int kCaptureBackground = 1;  // CaptureBackgroundImage mode; any other deletes the file

using InitializeHardwareFn = int (*)(HardwareInfo* info);
using UpdateRectangleFn = int (*)(const BITMAPINFOHEADER* header, BYTE* bits, int x, int y, int width, int height);
using CaptureBackgroundImageFn = int (*)(BackgroundImageInfo* info, const char* bmpPath, int mode);
using CloseHardwareFn = void (*)();
using HardwareSettingsFn = void (*)();

}  // namespace fbhost
