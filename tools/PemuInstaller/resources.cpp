// The installer's resources: dialog 106 with its buttons, the background picture and the menu the
// resources carry without using it.
#include <cmath>
#include <cstdint>
#include <vector>

#include "resource.h"
#include "ryx/user/resources.h"

namespace pemu {
namespace {

using namespace ryx::user;

DialogResource InstallerDialogResource() {
  DialogResource d;
  d.name = IDD_INSTALLER;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  d.x = 0;
  d.y = 0;
  d.cx = 216;
  d.cy = 222;
  d.caption = "Ryx Pemu Installer";
  d.font = "MS Sans Serif";
  d.font_size = 8;
  d.items = {
      PushButton("About driver installation...", IDC_ABOUT_DRIVER, 32, 7, 154, 14),
      PushButton("Install PemuSD Control Panel", IDC_INSTALL_PEMUSD, 34, 42, 154, 14),
      PushButton("Install PemuHD Control Panel", IDC_INSTALL_PEMUHD, 34, 59, 154, 14),
      PushButton("Install Pemu2 Control Panel", IDC_INSTALL_PEMU2, 33, 77, 154, 14),
      PushButton("Install SDK", IDC_INSTALL_SDK, 34, 105, 154, 14),
      PushButton("Install Pemu Tools and Manuals", IDC_INSTALL_TOOLS, 34, 137, 154, 14),
      PushButton("Install DirectX 9", IDC_INSTALL_DIRECTX, 34, 169, 154, 14),
      PushButton("Release Notes", IDC_RELEASE_NOTES, 19, 198, 81, 14),
      PushButton("Help", IDC_HELP_README, 116, 198, 81, 14),
  };
  return d;
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The background: a deep blue field lit from the middle, with the faint scan lines of a picture tube and a
// band of colour bars above and below the buttons. Opaque, so it is the 24-bit picture it stands for.
ImageResource Background() {
  ImageResource im;
  im.name = IDB_BACKGROUND;
  im.kind = ImageResource::kBitmap;
  im.width = kBackgroundWidth;
  im.height = kBackgroundHeight;
  im.argb.resize(static_cast<size_t>(im.width) * static_cast<size_t>(im.height));
  // 75% colour bars: white, yellow, cyan, green, magenta, red, blue.
  const uint32_t bars[] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00, 0xBF00BF, 0xBF0000, 0x0000BF};
  const double cx = im.width / 2.0, cy = im.height / 2.0;
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      uint32_t rgb;
      const bool band = (y >= 141 && y < 148) || (y >= 497 && y < 504);
      if (band) {
        rgb = bars[x * 7 / im.width];
      } else {
        const double dx = (x - cx) / cx, dy = (y - cy) / cy;
        const double glow = std::exp(-2.2 * (dx * dx + dy * dy));
        const double fall = 1.0 - 0.45 * y / im.height;
        const double line = (y % 2) ? 0.88 : 1.0;
        rgb = (static_cast<uint32_t>(Clamp((12 + 40 * glow) * fall * line)) << 16) |
              (static_cast<uint32_t>(Clamp((28 + 90 * glow) * fall * line)) << 8) |
              static_cast<uint32_t>(Clamp((70 + 150 * glow) * fall * line));
      }
      im.argb[static_cast<size_t>(y) * static_cast<size_t>(im.width) + static_cast<size_t>(x)] = 0xFF000000 | rgb;
    }
  }
  return im;
}

const ResourceTable kTable = {
    .dialogs = {InstallerDialogResource()},
    .menus = {{IDR_MENU,
               {{"&File", 0, 0, {{"E&xit", ID_FILE_EXIT}}},
                {"&View",
                 0,
                 0,
                 {{"100%", ID_VIEW_100}, {"75%", ID_VIEW_75}, {"50%", ID_VIEW_50}, {"25%", ID_VIEW_25}}}}}},
    .images = {Background()},
};
const ModuleResources kRegistered(kTable);

}  // namespace

HINSTANCE InstallerModule() { return kRegistered.Instance(); }

}  // namespace pemu
