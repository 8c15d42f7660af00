// The one-shot operations of the board settings object: FPGA bit files, image and raw-frame downloads, the
// automatic clipboard download and test patterns.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "devlib/COrx2BitfileProgrammer.h"
#include "devlib/COrx2FrameLoader.h"
#include "devlib/COrx2TestPattern.h"
#include "panel/PanelBoard.h"
#include "panel/PanelErrors.h"
#include "ryx/clipboard.h"
#include "ryx/imaging/anydec.h"
#include "ryx/imaging/textexception.h"
#include "ryx/winuser.h"

namespace {

constexpr uint32_t kAllDeviceTypes = 0xF;
constexpr uint32_t kInterfaceDeviceType = kDeviceTypeInterface4;

// The key companion of a raw frame file: the part of the file name from its last dot becomes ".Key"
// (clip.yuv: clip.Key); a name without a dot gets ".Key" appended.
std::string KeyCompanionName(const std::string& path) {
  const size_t name = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return path + ".Key";
  return path.substr(0, dot) + ".Key";
}

}  // namespace

bool PanelBoard::FileExists(const char* path) {
  if (!path || !*path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool PanelBoard::IsSupportedImageFile(const char* name) {
  static constexpr const char* kExtensions[] = {".bmp", ".jpg", ".tif", ".png", ".tga", ".pct", ".eps", ".yuv"};
  if (!name) return false;
  for (const char* extension : kExtensions) {
    if (std::strstr(name, extension)) return true;
  }
  return false;
}

void PanelBoard::ProgramBitFile(const char* path) {
  COrx2BitfileProgrammer programmer(static_cast<uint16_t>(board_index_), true, kAllDeviceTypes);
  if (!programmer.IsOpen()) {
    MessageBoxA(nullptr, "Can't Open Board", "Oops", MB_OK);
    return;
  }
  const bool loaded = RunShowingErrors([&] {
    programmer.OpenBitfile(path ? path : "");
    programmer.ProgramFPGA();
    programmer.SaveBitFileInformation();
  });
  if (!loaded) return;

  // The new design starts from scratch: bring it back to the stored format, reference and processing, with
  // each channel showing one frame and writing the next.
  {
    const RestoreScope restoring(*this);
    SetVideoFormat(GetVideoFormat());
    SetReferenceSource(GetReferenceSource());
  }
  programmer.SetOutputFrame(1, 0);
  programmer.SetPCIAccessFrame(1, 1, true);
  programmer.SetOutputFrame(2, 4);
  programmer.SetPCIAccessFrame(2, 5, true);
  ApplyVideoProcessing();
  programmer.EnableOutputVerticalInterrupt();
  programmer.EnableInput1Interrupt();
  programmer.EnableInput2Interrupt();
}

void PanelBoard::DownloadFileToChannel(const char* path, uint32_t channel) { DownloadFile(path, channel, false); }

void PanelBoard::DownloadFile(const char* path, uint32_t channel, bool fromClipboard) {
  if (!path) return;
  const auto board = static_cast<uint16_t>(board_index_);
  // A dropped file is the user's own act; a box out of the blue, from a copy, says which board and which file.
  auto why = [&](const std::string& reason) {
    if (!fromClipboard) return reason;
    return "The clipboard names \"" + std::string(path) + "\", which board " + std::to_string(board_index_ + 1) +
           " cannot show: " + reason;
  };
  if (!std::strstr(path, ".yuv")) {
    RunShowingErrors([&] {
      CWinBmp image;
      CAnyPicDecoder decoder;
      try {
        decoder.MakeBmpFromFile(path, &image);
      } catch (const CTextException& e) {
        throw std::runtime_error(why(e.what()));
      }
      COrx2FrameLoader loader(board, false, kInterfaceDeviceType);
      if (!loader.IsOpen()) return;
      loader.DownloadBitmap(&image, channel, kFilter121, false, true);
      // A note on the debugger output, for whoever watches what the panel did without a monitor on the board.
      OutputDebugStringA(("PemuControlPanel: put " + std::string(path) + " on air on channel " +
                          std::to_string(channel) + "\n")
                             .c_str());
      if (channel == 2) {
        SetCh2OutputMode(0);
        ApplyVideoProcessing();
      }
    });
    return;
  }

  COrx2FrameLoader loader(board, false, kInterfaceDeviceType);
  if (!loader.IsOpen()) return;
  if (!loader.DownloadYUVFile(path, channel, kFilterNone)) {
    // The loader says nothing itself (no error display); a dropped file that does nothing must be told.
    const std::string text = fromClipboard ? why("it is not a raw frame file for this board's video format.")
                                           : std::string("Not a raw frame file for this board's video format: ") + path;
    ShowOops(text.c_str());
  }
  if (channel == 1) {
    // The companion as the panel names it, or as the frame grabber writes it beside a key grab.
    std::string companion = KeyCompanionName(path);
    if (!FileExists(companion.c_str())) companion = MakeKeyFileName(path);
    if (FileExists(companion.c_str())) {
      loader.DownloadYUVFile(companion, kOutputChannel2, kFilterNone);
      SetCh2OutputMode(0);
      ApplyVideoProcessing();
    }
    return;
  }
  SetCh2OutputMode(0);
  ApplyVideoProcessing();
}

namespace {

std::string Trimmed(const std::string& text) {
  constexpr const char* kWhiteSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI ("file:///a%20b.png", "file://localhost/...", "file://<this machine>/...",
// "file:/..."); empty for another host, another scheme or a bad escape.
std::string PathOfFileUri(const std::string& uri) {
  if (uri.size() < 6 || strncasecmp(uri.c_str(), "file:", 5) != 0) return "";
  std::string rest = uri.substr(5);
  if (rest.rfind("//", 0) == 0) {
    const size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return "";
    const std::string host = rest.substr(2, slash - 2);
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0 && host != self) return "";
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return "";
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    const int high = i + 2 < rest.size() ? HexDigit(rest[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(rest[i + 2]) : -1;
    if (low < 0) return "";
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // A name holds no NUL: an escaped one would cut it short.
  return path.find('\0') == std::string::npos ? path : "";
}

// The file clipboard text names: the text as it stands; or without the white space around it (the line end
// `echo` adds, the line a triple-click selects); or, as file managers copy files, the first "file:" URI of
// the text (a text/uri-list, its "#" lines comments). Empty when it names no existing file.
std::string ClipboardFileName(const std::string& text) {
  if (PanelBoard::FileExists(text.c_str())) return text;
  const std::string trimmed = Trimmed(text);
  if (PanelBoard::FileExists(trimmed.c_str())) return trimmed;
  size_t at = 0;
  while (at < trimmed.size()) {
    size_t end = trimmed.find('\n', at);
    if (end == std::string::npos) end = trimmed.size();
    const std::string line = Trimmed(trimmed.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string path = PathOfFileUri(line);
    if (!path.empty()) return PanelBoard::FileExists(path.c_str()) ? path : "";
  }
  return "";
}

// The change is announced to every viewer at once, and another process (a viewer, or one taking in the
// desktop's copy) may hold the clipboard open for a moment: wait a little rather than miss the picture.
bool OpenClipboardSoon() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace

void PanelBoard::DownloadClipboard(uint32_t outputCode, uint32_t filterMode, bool horizontalRescale, bool fit) {
  if (!GetAutoClipboardDownload()) return;
  if (IsClipboardFormatAvailable(CF_TEXT)) {
    if (!OpenClipboardSoon()) return;
    std::string text;
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
      if (const auto* chars = static_cast<const char*>(GlobalLock(data))) {
        text.assign(chars, strnlen(chars, GlobalSize(data)));
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    const std::string path = ClipboardFileName(text);
    if (!path.empty() && IsSupportedImageFile(path.c_str())) DownloadFile(path.c_str(), 1, true);
    return;
  }

  if (!IsClipboardFormatAvailable(CF_BITMAP) || !OpenClipboardSoon()) return;
  CWinBmp image;
  bool read = false;
  if (HANDLE data = GetClipboardData(CF_BITMAP)) {
    if (const auto* dib = static_cast<const BYTE*>(GlobalLock(data))) {
      read = RunShowingErrors([&] { image.CreateFromPackedDIB(dib, GlobalSize(data)); });
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  if (!read) return;
  HDC display = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  const int bits = GetDeviceCaps(display, BITSPIXEL);
  DeleteDC(display);
  if (bits != 32) return;
  COrx2FrameLoader loader(static_cast<uint16_t>(board_index_), false, kInterfaceDeviceType);
  if (loader.IsOpen()) loader.DownloadBitmap(&image, outputCode, filterMode, horizontalRescale, fit);
}

void PanelBoard::ApplyTestPattern(uint32_t channel) {
  GenerateTestPattern(channel, GetTestPattern(channel), GetTestpatternSignalMask(channel));
}

bool PanelBoard::GenerateTestPattern(uint32_t channel, uint32_t pattern, uint32_t mask) {
  COrx2TestPattern generator(static_cast<uint16_t>(board_index_), false, kInterfaceDeviceType);
  if (!generator.IsOpen()) return false;
  generator.use_dma = true;
  generator.SetChannel(channel);
  generator.SetSignalMask(mask);
  generator.DownloadTestPattern(pattern);
  return true;
}
