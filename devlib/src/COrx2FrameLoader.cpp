#include "devlib/COrx2FrameLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "FrameBands.h"
#include "devlib/COrx2VidProc.h"
#include "devlib/FrameBufferGeometry.h"
#include "devlib/LineConversions.h"
#include "ryx/imaging/resize.h"
#include "ryx/imaging/winbmp.h"

namespace {

constexpr size_t kRegionPixels = COrx2FrameLoader::kScratchRegionBytes / 4;

// Scratch regions: one 32-bit line of up to 5000 pixels each.
enum ScratchRegion : size_t {
  kZeroLine = 0,  // stays zero: transparent black
  kFilteredLine = 1,
  kScaledLine = 2,
  kStagingLine = 3,
  kRingFirst = 4,  // 4-7: the last four source lines
  kComponentLine = 8,
  kPackedLine = 9,  // 9-10
};

// The raster a channel receives, by the board's active frame height.
struct RasterRow {
  uint32_t activeHeight;
  uint32_t lines;
  uint32_t rasterWidth;
  uint32_t targetWidth;          // without horizontal rescale
  uint32_t targetWidthRescaled;  // with it: the picture's square pixels before the non-square raster
  uint32_t wordsCh1;             // 32-bit pixels
  uint32_t wordsCh2;             // packed 10-bit 4:2:2
};

constexpr RasterRow kRasters[] = {
    {486, 486, 720, 720, 648, 720, 480},
    {576, 576, 720, 720, 768, 720, 480},
    {720, 720, 1280, 1280, 1280, 1280, 864},
    {1080, 1080, 1920, 1920, 1920, 1920, 1280},
    {4096, 4096, 4096, 4096, 4096, 4096, 4096},
};

constexpr RawFrameFileKind kRawFiles[] = {
    {933120, 486, 1920, 720, true},
    {1105920, 576, 1920, 720, true},
    {2488320, 720, 3456, 1280, false},
    {5529600, 1080, 5120, 1920, false},
};

// Closes a file descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads up to size bytes; a short read leaves the rest as it was (read errors are not reported).
size_t ReadFully(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// What every picture line of a download needs; the lines of a band are converted by ConvertPictureLines.
struct PictureLines {
  CWinBmp* image = nullptr;
  FrameRect source;
  uint32_t top = 0, bottom = 0;  // frame lines of the picture
  uint32_t left = 0;             // its first column
  uint32_t targetWidth = 0, rasterWidth = 0;
  uint32_t filterMode = kFilterNone;
  bool horizontalRescale = false, channel2 = false, sd = false;
  std::function<void(uint32_t line, const void* data)> writeLine;
};

// Frame lines [first, last) of the picture through the given scratch: the source lines are staged into a ring
// of four (the one before the first line included), filtered, rescaled, converted and written.
void ConvertPictureLines(const PictureLines& p, uint32_t* scratch, uint32_t first, uint32_t last) {
  const auto region = [scratch](size_t index) { return scratch + index * kRegionPixels; };
  uint32_t* staging = region(kStagingLine);
  const size_t copyBytes = static_cast<size_t>(p.source.right - p.source.left) * 4;
  auto stage = [&](const uint8_t* sourceLine, uint32_t n) {
    std::memcpy(staging + p.left, sourceLine, copyBytes);
    std::memcpy(region(kRingFirst + (n & 3)), staging, COrx2FrameLoader::kScratchRegionBytes);
  };
  auto imageLine = [&](uint32_t n) { return p.image->GetLine(static_cast<LONG>(n)) + p.source.left * 4; };
  const uint8_t* zero = reinterpret_cast<const uint8_t*>(region(kZeroLine));
  const uint32_t t = p.targetWidth;

  uint32_t* filtered = region(kFilteredLine);
  uint32_t* scaled = region(kScaledLine);
  auto* components = reinterpret_cast<uint16_t*>(region(kComponentLine));
  uint32_t* packed = region(kPackedLine);

  uint32_t n = static_cast<uint32_t>(p.source.top) + (first - p.top);
  if (first >= last) return;
  // The ring as the whole loop has it at the first line: the line before (zero above the picture), this one.
  stage(first > p.top ? imageLine(n - 1) : zero, n - 1);
  stage(imageLine(n), n);
  for (uint32_t j = first; j < last; ++j) {
    stage(j + 1 == p.bottom ? zero : imageLine(n + 1), n + 1);
    const uint32_t* previous = region(kRingFirst + ((n - 1) & 3));
    const uint32_t* current = region(kRingFirst + (n & 3));
    const uint32_t* next = region(kRingFirst + ((n + 1) & 3));
    const bool odd = (j & 1) != 0;
    switch (p.filterMode) {
      case kFilter121:
        BlendLines121(previous, current, next, filtered, t);
        break;
      case kFilterEvenField:
        if (odd) BlendLines11(previous, next, filtered, t);
        else std::memcpy(filtered, current, static_cast<size_t>(t) * 4);
        break;
      case kFilterOddField:
        if (odd) std::memcpy(filtered, current, static_cast<size_t>(t) * 4);
        else BlendLines11(previous, next, filtered, t);
        break;
      default:
        std::memcpy(filtered, current, static_cast<size_t>(t) * 4);
        break;
    }
    if (p.horizontalRescale) {
      ScaleLineRGBA(filtered, scaled, 0, t, t, p.rasterWidth);
    } else {
      std::memcpy(scaled, filtered, static_cast<size_t>(p.rasterWidth) * 4);
    }
    if (p.channel2) {
      ConvertLineRGBAToPacked10Bit(reinterpret_cast<const uint8_t*>(scaled), components, packed, p.rasterWidth, p.sd);
      p.writeLine(j, packed);
    } else {
      p.writeLine(j, scaled);
    }
    ++n;
  }
}

}  // namespace

const RawFrameFileKind* FindRawFrameFileKind(uint64_t fileSize) {
  for (const RawFrameFileKind& k : kRawFiles) {
    if (k.fileSize == fileSize) return &k;
  }
  return nullptr;
}

std::string MakeKeyFileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return path + ".Key";
  return path.substr(0, dot) + ".Key" + path.substr(dot);
}

COrx2FrameLoader::COrx2FrameLoader(uint16_t board, bool showErrors, uint32_t typeMask)
    : COrx2Card(board, showErrors, typeMask) {}

COrx2FrameLoader::~COrx2FrameLoader() = default;

void COrx2FrameLoader::FillBlackLine(uint16_t* components) {
  for (uint32_t i = 0; i < 1920; ++i) {
    components[2 * i] = 512;
    components[2 * i + 1] = 64;
  }
}

Channel COrx2FrameLoader::ResolveOutputChannel(uint32_t outputCode) {
  switch (outputCode) {
    case kOutputChannel1:
    case kOutputChannel1NoFlip:
      return 1;
    case kOutputChannel2:
    case kOutputChannel2NoFlip:
      return 2;
    case kOutputByForegroundVideo:
    case kOutputByBackgroundVideo: {
      COrx2VidProc videoProcessor(GetBoardNumber(), false, 15);
      const uint32_t source = outputCode == kOutputByForegroundVideo ? videoProcessor.GetForegroundVideoCrosspoint()
                                                                     : videoProcessor.GetBackgroundVideoCrosspoint();
      return source != 0 ? 2 : 1;
    }
    default:
      return static_cast<Channel>(outputCode);
  }
}

bool COrx2FrameLoader::FitImageToRaster(FrameRect* source, FrameRect* placement, uint32_t* lines,
                                        uint32_t* targetWidth, uint32_t* rasterWidth, uint32_t* wordsPerLine,
                                        bool horizontalRescale, bool fit, Channel channel) {
  uint32_t height = 0;
  if (!GetActiveFrameHeight(&height)) return false;
  const RasterRow* row = nullptr;
  for (const RasterRow& r : kRasters) {
    if (r.activeHeight == height) row = &r;
  }
  if (!row) return false;
  const uint32_t rasterLines = row->lines;
  const uint32_t t = horizontalRescale ? row->targetWidthRescaled : row->targetWidth;
  *lines = rasterLines;
  *targetWidth = t;
  *rasterWidth = row->rasterWidth;
  *wordsPerLine = channel == 1 ? row->wordsCh1 : row->wordsCh2;

  if (fit) {
    const int32_t width = source->right;
    const int32_t imageHeight = source->bottom;
    if (width > 0 && imageHeight > 0) {
      const double xs = static_cast<double>(t) / width;
      const double ys = static_cast<double>(rasterLines) / imageHeight;
      const bool fitsAsIs = xs >= 1 && ys >= 1 && (xs == 1 || ys == 1);
      const double s = std::min(xs, ys);
      if (!fitsAsIs && s != 1) {
        // A very long, thin picture still keeps one pixel across.
        source->right = std::max<int32_t>(1, static_cast<int32_t>(width * s));
        source->bottom = std::max<int32_t>(1, static_cast<int32_t>(imageHeight * s));
      }
    }
  }

  const uint32_t h = static_cast<uint32_t>(source->bottom - source->top);
  if (h > rasterLines) {
    placement->top = 0;
    placement->bottom = static_cast<int32_t>(rasterLines);
  } else {
    placement->top = static_cast<int32_t>((rasterLines - h) / 2);
    placement->bottom = placement->top + static_cast<int32_t>(h);
  }
  const uint32_t w = static_cast<uint32_t>(source->right - source->left);
  if (w > t) {
    source->right = source->left + static_cast<int32_t>(t);
    placement->left = 0;
    placement->right = static_cast<int32_t>(t);
  } else {
    placement->left = static_cast<int32_t>((t - w) / 2);
    placement->right = placement->left + static_cast<int32_t>(w);
  }
  return true;
}

void COrx2FrameLoader::BuildPackedBlackLine(uint32_t rasterWidth) {
  auto* components = reinterpret_cast<uint16_t*>(Region(kComponentLine));
  FillBlackLine(components);
  Pack10BitYCbCrLine(components, Region(kPackedLine), rasterWidth);
}

bool COrx2FrameLoader::DownloadBitmap(CWinBmp* image, uint32_t outputCode, uint32_t filterMode,
                                      bool horizontalRescale, bool fit) {
  DownloadBitmapArgs args;
  args.image = image;
  args.outputCode = outputCode;
  args.filterMode = filterMode;
  args.horizontalRescale = horizontalRescale;
  args.fit = fit;
  return DownloadBitmap(args);
}

bool COrx2FrameLoader::DownloadBitmap(const DownloadBitmapArgs& args) {
  CWinBmp* image = args.image;
  if (!image || image->GetBitsPerPixel() != 32 || image->IsEmpty()) return false;
  if (!MapFrameBuffers()) return false;
  const bool flip = args.outputCode != kOutputChannel1NoFlip && args.outputCode != kOutputChannel2NoFlip;
  const Channel channel = ResolveOutputChannel(args.outputCode);
  uint8_t* frame = nullptr;
  // Nothing is written when the frame cannot be reached; saying so beats flipping an unwritten frame.
  if (!GetPCIAccessFrameAddress(channel, &frame)) {
    UnmapFrameBuffers();
    return false;
  }

  if (!scratch_) scratch_.reset(new (std::nothrow) uint32_t[kScratchBytes / 4]);
  FrameRect source{0, 0, image->GetWidth(), image->GetHeight()};
  FrameRect placement;
  uint32_t lines = 0, t = 0, rasterWidth = 0, words = 0;
  if (!scratch_ || !FitImageToRaster(&source, &placement, &lines, &t, &rasterWidth, &words,
                                     args.horizontalRescale != 0, args.fit != 0, channel)) {
    UnmapFrameBuffers();
    return false;
  }
  if (args.fit && (source.right != image->GetWidth() || source.bottom != image->GetHeight())) {
    try {
      CFilterResizeBilinear(source.right, source.bottom).ApplyInPlace(image);
    } catch (const std::exception&) {
      UnmapFrameBuffers();
      return false;
    }
  }

  std::memset(scratch_.get(), 0, kScratchBytes);
  const bool channel2 = channel != 1;
  if (channel2) BuildPackedBlackLine(rasterWidth);
  bool sd = false;
  if (!IsSDStandard(&sd)) sd = false;

  // The large raster is bigger than a frame store: lines past the frame are dropped, never written.
  const size_t lineBytes = static_cast<size_t>(words) * 4;
  const uint32_t writableLines = static_cast<uint32_t>(std::min<uint64_t>(lines, FrameSize() / lineBytes));
  auto writeLine = [&](uint32_t j, const void* data) {
    if (j < writableLines) std::memcpy(frame + static_cast<size_t>(j) * lineBytes, data, lineBytes);
  };
  const uint32_t* black = channel2 ? Region(kPackedLine) : Region(kZeroLine);

  const uint32_t top = static_cast<uint32_t>(placement.top);
  const uint32_t bottom = static_cast<uint32_t>(placement.bottom);
  for (uint32_t j = 0; j < top; ++j) writeLine(j, black);

  // The picture lines in bands: a line depends only on the source lines around it, so each band stages the
  // line before its first and runs as the whole loop would, on a copy of the scratch as it stands now (margins
  // and black line included) for each thread.
  PictureLines picture;
  picture.image = image;
  picture.source = source;
  picture.top = top;
  picture.bottom = bottom;
  picture.left = static_cast<uint32_t>(placement.left);
  picture.targetWidth = t;
  picture.rasterWidth = rasterWidth;
  picture.filterMode = args.filterMode;
  picture.horizontalRescale = args.horizontalRescale != 0;
  picture.channel2 = channel2;
  picture.sd = sd;
  picture.writeLine = writeLine;
  const uint32_t pictureLines = bottom > top ? bottom - top : 0;
  uint32_t bands = ryx::bands::BandCount(pictureLines, uint64_t{pictureLines} * rasterWidth, 1);
  std::vector<std::unique_ptr<uint32_t[]>> copies(ryx::bands::SlotCount(bands));  // slot 0 runs on the scratch
  for (size_t i = 1; i < copies.size(); ++i) {
    copies[i].reset(new (std::nothrow) uint32_t[kScratchBytes / 4]);
    if (!copies[i]) {
      bands = 1;  // short of memory: one band on the scratch
      break;
    }
    std::memcpy(copies[i].get(), scratch_.get(), kScratchBytes);
  }
  ryx::bands::ForEachBand(pictureLines, bands, 1, [&](uint32_t first, uint32_t last, uint32_t slot) {
    ConvertPictureLines(picture, slot == 0 ? scratch_.get() : copies[slot].get(), top + first, top + last);
  });

  if (channel2) BuildPackedBlackLine(rasterWidth);
  for (uint32_t j = bottom; j < lines; ++j) writeLine(j, black);

  UnmapFrameBuffers();
  SetFrameBufferFormat(channel, channel2 ? kFbf10BitYCbCr : kFbf8BitBGRA);
  if (flip) FlipFrames(channel);
  return true;
}

bool COrx2FrameLoader::DownloadYUVFile(const std::string& path, uint32_t outputCode, uint32_t filterMode) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return false;
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const RawFrameFileKind* kind = FindRawFrameFileKind(static_cast<uint64_t>(st.st_size));
  if (!kind) return false;
  const Channel channel = ResolveOutputChannel(outputCode);

  // Some ways of opening the board want the file's colours converted through an image (and fitted).
  const uint32_t type = GetDeviceType();
  const bool imagePath = kind->sd ? (type == kDeviceTypeInterface4 || type == kDeviceTypeLegacy)
                                  : type == kDeviceTypeInterface2;
  if (imagePath) {
    file.Close();
    CWinBmp image;
    try {
      if (!ReadYUVFileToBitmap(path, &image)) return false;
    } catch (const std::exception&) {
      return false;
    }
    return DownloadBitmap(&image, channel, filterMode, false, true);
  }

  // Straight into the frame: only a file that fits both the board's raster and the frame store.
  VideoStandard standard;
  if (!GetVideoStandard(&standard)) return false;
  const FrameBufferGeometry g = GetFrameBufferGeometry(standard, kFbf10BitYCbCr);
  const uint64_t rasterBytes = static_cast<uint64_t>(g.lines) * g.words * 4;
  if (kind->fileSize > rasterBytes || kind->fileSize > FrameSize()) return false;

  if (!MapFrameBuffers()) return false;
  uint8_t* frame = nullptr;
  if (!GetPCIAccessFrameAddress(channel, &frame)) {
    UnmapFrameBuffers();
    return false;
  }
  if (filterMode == kFilterNone || filterMode == kFilter121) {
    ReadFully(file.Get(), frame, kind->fileSize);
  } else {
    // Two file lines at a time: one of them is written twice, the other field is dropped.
    std::vector<uint8_t> pair(static_cast<size_t>(kind->bytesPerLine) * 2);
    const uint8_t* a = pair.data();
    const uint8_t* b = pair.data() + kind->bytesPerLine;
    uint8_t* out = frame;
    for (uint32_t i = 0; i < kind->lines / 2; ++i) {
      ReadFully(file.Get(), pair.data(), pair.size());
      if (filterMode == kFilterEvenField || filterMode == kFilterOddField) {
        const uint8_t* keep = filterMode == kFilterEvenField ? a : b;
        std::memcpy(out, keep, kind->bytesPerLine);
        std::memcpy(out + kind->bytesPerLine, keep, kind->bytesPerLine);
        out += 2 * static_cast<size_t>(kind->bytesPerLine);
      } else {
        out += kind->bytesPerLine;
      }
    }
  }
  file.Close();
  UnmapFrameBuffers();
  SetFrameBufferFormat(channel, kFbf10BitYCbCr);
  FlipFrames(channel);
  return true;
}

bool COrx2FrameLoader::ReadYUVFileToBitmap(const std::string& path, CWinBmp* image) {
  if (!image) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  const RawFrameFileKind* kind = size < 0 ? nullptr : FindRawFrameFileKind(static_cast<uint64_t>(size));
  if (!kind) return false;

  // A 486- or 576-line file was recorded in an SD standard: its colours come back through the SD matrix,
  // whatever standard the board runs now.
  const bool sd = kind->sd;

  image->CreateForOverwrite(static_cast<LONG>(kind->pixels), static_cast<LONG>(kind->lines), 32, false);
  // The whole file first, then its lines converted in bands.
  const size_t wordsPerLine = kind->bytesPerLine / 4;
  std::vector<uint32_t> words(wordsPerLine * kind->lines);
  in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(kind->fileSize));
  const uint32_t bands = ryx::bands::BandCount(kind->lines, uint64_t{kind->pixels} * kind->lines, 1);
  ryx::bands::ForEachBand(kind->lines, bands, 1, [&](uint32_t first, uint32_t last, uint32_t) {
    std::vector<uint16_t> components(wordsPerLine * 3);
    for (uint32_t y = first; y < last; ++y) {
      Unpack10BitYCbCrLine(&words[y * wordsPerLine], components.data(), kind->pixels);
      ConvertLineYCbCrToRGBA(components.data(), image->GetLine(static_cast<LONG>(y)), kind->pixels, sd);
    }
  });
  return true;
}
