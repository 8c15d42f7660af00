// ryx-fbhost: the platform's stand-in for a graphics host. It loads the frame-buffer plug-in, keeps a canvas
// of the board's frame size, and runs the commands of its command line in order, each through one of the
// plug-in's five exports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ryx/fbhost/host.h"
#include "ryx/imagehost/resources.h"
#include "ryx/imaging/imaging.h"

namespace {

constexpr const char* kUsage =
    "usage: ryx-fbhost [--plugin FILE] COMMAND [ARGS] [COMMAND [ARGS] ...]\n"
    "  info                       the plug-in's exports and version\n"
    "  init                       initialise (done before the first drawing anyway)\n"
    "  fill X Y W H RRGGBB        fill a rectangle of the canvas and send it to the board\n"
    "  image FILE [X Y]           draw an image file at X, Y and send it\n"
    "  background FILE.bmp        capture a background of the canvas's size into a BMP file\n"
    "  remove-background FILE     remove the background file\n"
    "  settings                   the plug-in's settings dialog\n"
    "  close                      leave the board's output frame alone for later writes\n";

int Usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "ryx-fbhost: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool Int(const char* s, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < -100000 || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

int Info(const std::string& path) {
  std::vector<std::string> names;
  std::string error;
  if (!imagehost::ReadElfExports(path, &names, &error)) {
    std::fprintf(stderr, "ryx-fbhost: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n  exports:", path.c_str());
  for (const std::string& n : names) std::printf(" %s", n.c_str());
  std::printf("\n");
  std::vector<uint8_t> version;
  if (imagehost::ReadElfSection(path, ".ryx_version", &version, nullptr)) {
    for (size_t at = 0; at < version.size();) {
      const auto* s = reinterpret_cast<const char*>(version.data() + at);
      const size_t n = strnlen(s, version.size() - at);
      if (n) std::printf("  %.*s\n", static_cast<int>(n), s);
      at += n + 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = RYX_DEFAULT_FB_PLUGIN;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--plugin") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  if (std::strcmp(argv[i], "info") == 0) return Info(path);

  std::string error;
  auto plugin = fbhost::FrameBufferPlugin::Load(path, &error);
  if (!plugin) {
    std::fprintf(stderr, "ryx-fbhost: %s\n", error.c_str());
    return 1;
  }
  fbhost::Canvas canvas(*plugin);
  bool initialized = false;
  auto initialize = [&] {
    if (initialized) return true;
    if (canvas.Initialize() != 0) {
      std::fprintf(stderr, "ryx-fbhost: no board, or a frame the plug-in cannot draw into\n");
      return false;
    }
    initialized = true;
    std::printf("frame %d x %d\n", canvas.Width(), canvas.Height());
    return true;
  };
  auto args = [&](int n) { return i + n < argc; };
  for (; i < argc; ++i) {
    const std::string c = argv[i];
    int result = 0;
    if (c == "init") {
      if (!initialize()) return 1;
    } else if (c == "fill") {
      int v[4];
      if (!args(5) || !Int(argv[i + 1], &v[0]) || !Int(argv[i + 2], &v[1]) || !Int(argv[i + 3], &v[2]) ||
          !Int(argv[i + 4], &v[3]) || std::strlen(argv[i + 5]) != 6) {
        return Usage("fill X Y W H RRGGBB");
      }
      char* end = nullptr;
      const unsigned long rgb = std::strtoul(argv[i + 5], &end, 16);
      if (*end) return Usage("fill X Y W H RRGGBB");
      if (!initialize()) return 1;
      result = canvas.Fill(v[0], v[1], v[2], v[3], static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                           static_cast<uint8_t>(rgb));
      i += 5;
    } else if (c == "image") {
      if (!args(1)) return Usage("image FILE [X Y]");
      int x = 0, y = 0;
      const char* file = argv[++i];
      if (args(2) && Int(argv[i + 1], &x) && Int(argv[i + 2], &y)) i += 2;
      CWinBmp image;
      try {
        CAnyPicDecoder().MakeBmpFromFile(file, &image);
      } catch (const CTextException& e) {
        std::fprintf(stderr, "ryx-fbhost: %s: %s\n", file, e.what());
        return 1;
      }
      if (!initialize()) return 1;
      result = canvas.Draw(image, x, y);
    } else if (c == "background" || c == "remove-background") {
      if (!args(1)) return Usage(c + " FILE");
      const char* file = argv[++i];
      if (c == "background" && !initialize()) return 1;
      fbhost::BackgroundImageInfo info;
      info.width = canvas.Width();
      info.height = canvas.Height();
      result = plugin->CaptureBackgroundImage(&info, file, c == "background" ? fbhost::kCaptureBackground : 0);
      if (result == 0 && c == "background") std::printf("background %s\n", file);
    } else if (c == "settings") {
      plugin->HardwareSettings();
    } else if (c == "close") {
      plugin->CloseHardware();
    } else {
      return Usage("unknown command " + c);
    }
    if (result != 0) {
      std::fprintf(stderr, "ryx-fbhost: %s: the plug-in answered %d\n", c.c_str(), result);
      return 1;
    }
  }
  return 0;
}
