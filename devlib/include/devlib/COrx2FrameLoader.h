// Puts a still picture into the frame the host can reach on one channel (its PCI-access frame) and flips
// it to the channel's output: a 32-bit image of the imaging kit (placed, optionally fitted, vertically
// filtered for interlace, horizontally rescaled to non-square pixels and converted to the channel's layout)
// or a raw 10-bit 4:2:2 file recognised by its size. Also the line scalers and the two vertical filters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devlib/COrx2Card.h"

class CWinBmp;

// A rectangle in pixels and lines, right and bottom exclusive.
struct FrameRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// How DownloadBitmap treats the lines of a picture. Modes 2 and 3 rebuild one field from the other.
enum LoaderFilterMode : uint32_t {
  kFilterNone = 0,       // lines as they are
  kFilter121 = 1,        // 1-2-1 vertical blend against interlace flicker
  kFilterEvenField = 2,  // even frame lines kept, odd ones rebuilt from their neighbours
  kFilterOddField = 3,   // odd frame lines kept, even ones rebuilt
};

// Output codes of DownloadBitmap and DownloadYUVFile (ResolveOutputChannel); any other value is taken as
// the channel number itself.
enum LoaderOutputCode : uint32_t {
  kOutputChannel1 = 1,
  kOutputChannel2 = 2,
  kOutputByForegroundVideo = 4,  // channel 2 when the foreground video crosspoint is not 0, else channel 1
  kOutputByBackgroundVideo = 5,  // the same by the background video crosspoint
  kOutputChannel1NoFlip = 6,
  kOutputChannel2NoFlip = 7,
};

// The DownloadBitmap arguments as one record, in their order.
struct DownloadBitmapArgs {
  CWinBmp* image = nullptr;  // 32 bits per pixel; resized in place when fitting changes its size
  uint32_t outputCode = kOutputChannel1;
  uint32_t filterMode = kFilterNone;
  uint8_t horizontalRescale = 0;
  uint8_t fit = 0;
};

// Sizes of the raw frame files (".yuv": the frame's packed 10-bit lines, top to bottom, no header).
struct RawFrameFileKind {
  uint32_t fileSize;
  uint32_t lines;
  uint32_t bytesPerLine;
  uint32_t pixels;
  bool sd;
};
// The row for a file size; nullptr for a size that is no raw frame.
const RawFrameFileKind* FindRawFrameFileKind(uint64_t fileSize);

// The name of the key companion of a raw frame file: ".Key" inserted before the last "." of the file name
// (c:\temp\frame.yuv -> c:\temp\frame.Key.yuv); appended when the file name has no ".". Dots in the folder
// part do not count. The grabber writes this name and the loader's callers look for it, so a captured
// video-and-key pair loads back.
std::string MakeKeyFileName(const std::string& path);

class COrx2FrameLoader : public COrx2Card {
 public:
  static constexpr size_t kScratchBytes = 220000;
  static constexpr size_t kScratchRegionBytes = 20000;  // one 32-bit line of up to 5000 pixels

  COrx2FrameLoader(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  ~COrx2FrameLoader() override;

  // False (and nothing written) when the image is not 32 bits per pixel, the board's raster cannot be
  // determined or the channel's frame cannot be reached.
  bool DownloadBitmap(const DownloadBitmapArgs& args);
  bool DownloadBitmap(CWinBmp* image, uint32_t outputCode, uint32_t filterMode, bool horizontalRescale, bool fit);
  // False when the file cannot be opened, its size is no raw frame, or (copied straight into the frame) it
  // is larger than the board's raster or the frame.
  bool DownloadYUVFile(const std::string& path, uint32_t outputCode, uint32_t filterMode);
  // Fills the image from a raw file (the SD matrix for the 486- and 576-line sizes); false when the file
  // cannot be opened or has another size.
  bool ReadYUVFileToBitmap(const std::string& path, CWinBmp* image);

  // Places the source rectangle on the channel's raster (see the raster table in the source). False when
  // the active frame height cannot be read.
  bool FitImageToRaster(FrameRect* source, FrameRect* placement, uint32_t* lines, uint32_t* targetWidth,
                        uint32_t* rasterWidth, uint32_t* wordsPerLine, bool horizontalRescale, bool fit,
                        Channel channel);
  Channel ResolveOutputChannel(uint32_t outputCode);

  // A black component line of 1920 pixels, whatever the raster (3840 components).
  static void FillBlackLine(uint16_t* components);

 private:
  uint32_t* Region(size_t index) { return scratch_.get() + index * (kScratchRegionBytes / 4); }
  void BuildPackedBlackLine(uint32_t rasterWidth);

  std::unique_ptr<uint32_t[]> scratch_;
};

// ---- Line scalers: a 4-tap, 32-phase cubic (Catmull-Rom) filter.

// Scales srcCount 32-bit pixels to dstCount, writing destination pixels first x dst / src up to (not
// including) last x dst / src. Extends the source in place: the buffer must have room for one pixel before
// and two after the line.
void ScaleLineRGBA(uint32_t* src, uint32_t* dst, uint32_t first, uint32_t last, uint32_t srcCount,
                   uint32_t dstCount);
// Scales a component line (Cb Y Cr Y ...) from srcPixels to dstPixels; src and dst may be the same line.
void ScaleLineYCbCr(const uint16_t* src, uint16_t* dst, uint32_t srcPixels, uint32_t dstPixels);

// ---- Vertical line filters, per byte of 32-bit pixels.

// (previous >> 2) + (current >> 1) + (next >> 2).
void BlendLines121(const uint32_t* previous, const uint32_t* current, const uint32_t* next, uint32_t* out,
                   uint32_t pixels);
// (previous + next) >> 1.
void BlendLines11(const uint32_t* previous, const uint32_t* next, uint32_t* out, uint32_t pixels);
