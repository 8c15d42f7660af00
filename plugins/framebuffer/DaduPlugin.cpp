// DaduPlugin: the five functions a graphics host calls to draw into board 0's channel-1 frame buffer and to
// capture a background from input 1. Every call opens board 0 for itself and closes it before it returns;
// errors are never shown.
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "COrxWinBmp.h"
#include "HardwareSettingsDlg.h"
#include "devlib/COrx2Card.h"
#include "ryx/fbhost/interface.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

using fbhost::BackgroundImageInfo;
using fbhost::HardwareInfo;

namespace {

constexpr uint16_t kBoard = 0;

// The library's version block, which a host can read from the file.
constexpr char kVersionBlock[] =
    "InternalName=OrxInterfaceDLL\0FileDescription=OrxInterfaceDLL DLL\0"
    "ProductName=OrxInterfaceDLL Dynamic Link Library\0FileVersion=1, 0, 0, 1\0";
[[gnu::section(".ryx_version"), gnu::used]] constexpr auto kVersion = std::to_array(kVersionBlock);

// The library's application object: made when the library is loaded, gone when it is unloaded; it makes the
// library's resources known while it lives.
class CDaduPluginApp {
 public:
  CDaduPluginApp() : resources_(DaduPluginResources()) {}
  HINSTANCE Instance() const { return resources_.Instance(); }

 private:
  ryx::user::ModuleResources resources_;
};
CDaduPluginApp theApp;

}  // namespace

HINSTANCE DaduPluginInstance() { return theApp.Instance(); }

// Field capture unless the board runs 720-line video; the settings dialog may change it until the next
// initialisation. Kept nowhere else.
bool g_bFieldCapture = true;

PLUGIN_EXPORT int InitializeHardware(HardwareInfo* info) {
  // A record too short for the fields written here is refused before anything is done.
  if (!info || info->recordSize < static_cast<int32_t>(sizeof(HardwareInfo))) return -1;
  COrx2Card card;
  if (!card.Open(kBoard, false, kDeviceTypeDefault)) return -1;
  uint32_t width = 0, height = 0;
  const bool known = card.GetActiveFrameSize(&width, &height);
  info->height = static_cast<int32_t>(height);
  info->width = static_cast<int32_t>(width);
  info->pixelFormat = fbhost::kPixelFormat32;
  VideoStandard standard = kStandard1080;
  if (card.GetVideoStandard(&standard)) g_bFieldCapture = standard != kStandard720;
  card.Close();
  // No frame size is known for this standard: nothing could be drawn.
  return known ? 0 : -1;
}

PLUGIN_EXPORT int UpdateRectangle(const BITMAPINFOHEADER* header, BYTE* bits, int x, int y, int width, int height) {
  {
    COrx2Card card;
    if (!card.Open(kBoard, false, kDeviceTypeDefault)) return -1;
    card.SetPCIAccessFrame(1, 0, true);
    card.SetOutputFrame(1, 0);
  }
  if (!header || !bits) return -1;
  if (header->biBitCount != 32) return 0;
  try {
    COrxWinBmp bitmap(header, bits, kBoard);
    bitmap.CopyRectToFrameBuffer(x, y, width, height);
  } catch (const CTextException&) {
    return -1;  // a header the imaging kit cannot wrap
  }
  return 0;
}

PLUGIN_EXPORT int CaptureBackgroundImage(BackgroundImageInfo* info, const char* bmpPath, int mode) {
  if (mode != fbhost::kCaptureBackground) {
    if (bmpPath) std::remove(bmpPath);
    return 0;
  }
  if (!info || info->recordSize < static_cast<int32_t>(sizeof(BackgroundImageInfo)) || !bmpPath) return -1;
  {
    COrx2Card card;
    if (!card.Open(kBoard, false, kDeviceTypeDefault)) return -1;
  }
  try {
    COrxWinBmp bitmap(info->width, info->height, kBoard);
    bitmap.CaptureFrame(bmpPath, g_bFieldCapture);
  } catch (const CTextException&) {
    return -1;  // no bitmap of that size can be made
  }
  return 0;
}

PLUGIN_EXPORT void CloseHardware() {
  COrx2Card card;
  if (!card.Open(kBoard, false, kDeviceTypeDefault)) return;
  // Later writes must not touch the frame on the output.
  uint32_t output = 0;
  card.GetOutputFrame(1, &output);
  card.SetPCIAccessFrame(1, output == 0 ? 1 : 0, true);
}

PLUGIN_EXPORT void HardwareSettings() {
  CHardwareSettingsDlg dialog;
  dialog.m_bFieldCapture = g_bFieldCapture;
  if (dialog.DoModal() == IDOK) g_bFieldCapture = dialog.m_bFieldCapture != 0;
}
