// ryx-fbhost: the platform's stand-in for a graphics host. It loads the frame-buffer plug-in, keeps a canvas
// of the board's frame size, and runs the commands of its command line in order, each through one of the
// plug-in's five exports.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ryx/cli.h"
#include "ryx/display.h"
#include "ryx/process.h"
#include "ryx/shipped_files.h"
#include "ryx/fbhost/host.h"
#include "ryx/imagehost/resources.h"
#include "ryx/imaging/imaging.h"

namespace {

const ryx::cli::Program kProgram(
    "ryx-fbhost", {"[--plugin=FILE] COMMAND [ARGS] [COMMAND [ARGS] ...]"},
    "Plays a graphics host: loads the frame-buffer plug-in, keeps a canvas of board 0's frame size and runs the\n"
    "commands in order, each through one of the plug-in's exports.",
    {{"--plugin", "FILE",
      "the plug-in (default: the installed DaduPlugin.so of this program's prefix, or the build's)"}},
    "commands:\n"
    "  info                    the plug-in's exports and version\n"
    "  init                    initialise (done before the first drawing anyway)\n"
    "  fill X Y W H RRGGBB     fill a rectangle of the canvas and send it to the board\n"
    "  image FILE [X Y]        draw an image file at X, Y and send it\n"
    "  background FILE.bmp     capture input 1 into a BMP file of the canvas's size\n"
    "  remove-background FILE  remove the background file\n"
    "  settings                the plug-in's settings dialog (needs a display)\n"
    "  close                   leave the board's output frame alone for later writes");

int Usage(const std::string& why) { return kProgram.Usage(why); }

int Fail(const std::string& why) { return kProgram.Fail(why); }

// When the file was last written, if it is there.
std::optional<std::filesystem::file_time_type> Stamp(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  return ec ? std::nullopt : std::optional(t);
}

// Why a file cannot be written at that path, or empty when it can be tried.
std::string WhyNotWritable(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  // Creating a file needs write and search permission on its folder, and a bare file name is
  // checked against the current folder; the file itself is not checked.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return folder + ": " + ryx::cli::ErrnoText(errno);
  return {};
}

bool Int(const char* s, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Empty text, trailing characters ("12a") and values beyond plus or minus 100000 are refused,
  // which keeps sums such as x + width within int.
  if (!*s || *end || v < -100000 || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

// "X Y W H" as the command line gave them, from words[at] on.
std::string Rect(const std::vector<std::string>& words, size_t at) {
  // words must hold at least at + 4 entries, and main calls it only after checking that.
  return words[at] + " " + words[at + 1] + " " + words[at + 2] + " " + words[at + 3];
}

bool Outside(int x, int y, int width, int height, int frame_width, int frame_height) {
  // True only when no pixel overlaps. For example, x -5 with width 5 ends at 0 and is outside,
  // while width 6 reaches column 0 and is not.
  return x >= frame_width || y >= frame_height || x + width <= 0 || y + height <= 0;
}

int Info(const std::string& path) {
  std::vector<std::string> names;
  std::string error;
  // The exports are read from the file itself, so info works without loading the plug-in.
  if (!imagehost::ReadElfExports(path, &names, &error)) {
    return Fail(error);
  }
  std::printf("%s\n  exports:", path.c_str());
  for (const std::string& n : names) std::printf(" %s", n.c_str());
  std::printf("\n");
  std::vector<uint8_t> version;
  if (imagehost::ReadElfSection(path, ".ryx_version", &version, nullptr)) {
    // The version section is read as NUL-separated strings. Empty ones are skipped, at steps past
    // each terminator, and strnlen stops at the section's end when the last string has no
    // terminator.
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
  int code = 0;
  const auto parsed = kProgram.Parse(argc, argv, 1, &code);
  if (!parsed) return code;
  // When --plugin is absent, ShippedFile picks between the installed and the built plug-in, and
  // main treats an empty result as neither being available.
  const std::string path =
      parsed->Get("--plugin", ryx::ShippedFile(std::string(ryx::InstallLibDir()) +
                                                   "/ryx/plugins/framebuffer/DaduPlugin.so",
                                               RYX_BUILT_FB_PLUGIN));
  const std::vector<std::string>& words = parsed->Positional();
  if (words.empty()) return Usage("a command is needed");
  if (path.empty()) return Fail("this program is neither installed nor in its build tree: --plugin names the plug-in");
  // info reads only the file, so it runs before the checks and the load, and only as the sole
  // command.
  if (words[0] == "info") return words.size() == 1 ? Info(path) : Usage("info takes nothing more");
  // The whole line is checked before anything reaches the board.
  std::vector<size_t> fills;  // where each fill's X is
  // This pass steps over arguments exactly as the running loop below does, so both agree on which
  // word is a command.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& c = words[i];
    const size_t left = words.size() - i - 1;
    if (c == "fill") {
      int v = 0, w = 0, h = 0;
      // v takes X and Y here only to check them, and the running loop parses them again. RRGGBB
      // must be exactly six hex digits.
      if (left < 5 || !Int(words[i + 1].c_str(), &v) || !Int(words[i + 2].c_str(), &v) ||
          !Int(words[i + 3].c_str(), &w) || !Int(words[i + 4].c_str(), &h) || words[i + 5].size() != 6 ||
          words[i + 5].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Usage("fill X Y W H RRGGBB");
      }
      if (w <= 0 || h <= 0) {
        return Usage("fill " + Rect(words, i + 1) + ": the rectangle is empty (W and H are 1 or more)");
      }
      // The index of X lets the loop after loading check every fill against the frame first.
      fills.push_back(i + 1);
      i += 5;
    } else if (c == "image") {
      if (left < 1) return Usage("image FILE [X Y]");
      int x = 0;
      // X and Y are taken only when both parse. Otherwise just FILE is consumed and the next word
      // is read as a command, so "image a.png fill ..." keeps the fill.
      i += left >= 3 && Int(words[i + 2].c_str(), &x) && Int(words[i + 3].c_str(), &x) ? 3 : 1;
    } else if (c == "background" || c == "remove-background") {
      if (left < 1) return Usage(c + " FILE");
      ++i;
    } else if (c == "settings") {
      if (!ryx::user::DisplayAvailable()) {
        return Fail("the settings dialog needs a display, and there is none (DISPLAY is not set)");
      }
    } else if (c != "init" && c != "close") {
      return Usage("unknown command " + c);
    }
  }

  std::string error;
  auto plugin = fbhost::FrameBufferPlugin::Load(path, &error);
  if (!plugin) return Fail(error);
  fbhost::Canvas canvas(*plugin);
  bool initialized = false;
  // Opens the board once, at the first command that needs it, and prints the frame size then;
  // later calls return at once. Its caller returns kFailed after the message.
  auto initialize = [&] {
    if (initialized) return true;
    if (canvas.Initialize() != 0) {
      Fail("board 0 cannot be opened, or its frame is one the plug-in cannot draw into");
      return false;
    }
    initialized = true;
    std::printf("frame %d x %d\n", canvas.Width(), canvas.Height());
    return true;
  };
  auto outside = [&](const std::string& what) {
    return Fail(what + ": the rectangle lies wholly outside board 0's " + std::to_string(canvas.Width()) + " x " +
                std::to_string(canvas.Height()) + " frame; nothing is drawn");
  };
  // A rectangle that misses the frame is refused before anything is drawn (one partly inside is clipped).
  for (size_t at : fills) {
    int v[4];
    // The first pass already checked these words, so each parse succeeds.
    for (int k = 0; k < 4; ++k) Int(words[at + k].c_str(), &v[k]);
    // Checking fills against the frame needs its size, so the board is opened here even when the
    // command line starts with another command.
    if (!initialize()) return ryx::cli::kFailed;
    if (Outside(v[0], v[1], v[2], v[3], canvas.Width(), canvas.Height())) return outside("fill " + Rect(words, at));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& c = words[i];
    int result = 0;
    if (c == "init") {
      if (!initialize()) return ryx::cli::kFailed;
    } else if (c == "fill") {
      int v[4];
      for (int k = 0; k < 4; ++k) Int(words[i + 1 + k].c_str(), &v[k]);
      // For example, "FF8000" gives 0xFF8000: red 0xFF comes from bits 16 up, and green 0x80 and
      // blue 0x00 come from the casts' low bytes.
      const unsigned long rgb = std::strtoul(words[i + 5].c_str(), nullptr, 16);
      if (!initialize()) return ryx::cli::kFailed;
      result = canvas.Fill(v[0], v[1], v[2], v[3], static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                           static_cast<uint8_t>(rgb));
      i += 5;
    } else if (c == "image") {
      int x = 0, y = 0;
      const std::string file = words[++i];
      if (i + 2 < words.size() && Int(words[i + 1].c_str(), &x) && Int(words[i + 2].c_str(), &y)) i += 2;
      CWinBmp image;
      try {
        CAnyPicDecoder().MakeBmpFromFile(file.c_str(), &image);
      } catch (const CTextException& e) {
        // A file the decoder cannot read ends the run here, and the commands before it have
        // already reached the board.
        return Fail(file + ": " + e.what());
      }
      if (!initialize()) return ryx::cli::kFailed;
      // An image's size is known only after decoding, so unlike a fill it is refused here, after
      // earlier commands have drawn.
      if (Outside(x, y, image.GetWidth(), image.GetHeight(), canvas.Width(), canvas.Height())) {
        return outside("image " + file + " at " + std::to_string(x) + " " + std::to_string(y) + " (" +
                       std::to_string(image.GetWidth()) + " x " + std::to_string(image.GetHeight()) + ")");
      }
      result = canvas.Draw(image, x, y);
    } else if (c == "background" || c == "remove-background") {
      const std::string file = words[++i];
      std::optional<std::filesystem::file_time_type> before;
      if (c == "background") {
        // The plug-in reports no failed write; the host looks before and after.
        if (std::string why = WhyNotWritable(file); !why.empty()) return Fail("cannot write " + file + ": " + why);
        if (!initialize()) return ryx::cli::kFailed;
        before = Stamp(file);
      }
      fbhost::BackgroundImageInfo info;
      info.width = canvas.Width();
      info.height = canvas.Height();
      // remove-background passes flags 0 and skips the write checks around the call.
      result = plugin->CaptureBackgroundImage(&info, file.c_str(), c == "background" ? fbhost::kCaptureBackground : 0);
      if (result == 0 && c == "background") {
        // A missing file or an unchanged write time counts as failure, since the plug-in's zero
        // result alone does not show that it wrote.
        if (const auto after = Stamp(file); !after || after == before) {
          return Fail("the plug-in wrote no background into " + file);
        }
        std::printf("background %s\n", file.c_str());
      }
    } else if (c == "settings") {
      // Settings and close return nothing, so result stays 0 and the run goes on.
      plugin->HardwareSettings();
    } else if (c == "close") {
      plugin->CloseHardware();
    }
    // A nonzero answer from fill, image or background stops the remaining commands, and the
    // earlier ones stay done.
    if (result != 0) return Fail(c + ": the plug-in answered " + std::to_string(result));
  }
  return ryx::cli::kDone;
}
