// The kit's file writers. Each takes a bitmap of 8, 24 or 32 bits per pixel and throws CTextException when the
// bitmap is empty or the file cannot be written.
#pragma once

#include <vector>

#include "ryx/imaging/winbmp.h"

// BMP: 24-bit pixels (the fourth byte is dropped), lines bottom-up, each padded to 4 bytes; with SetKeepAlpha
// an image with alpha is written with it, as 32-bit pixels whose header (version 4) names the alpha mask.
class CBmpEncoder {
 public:
  void SetKeepAlpha(bool keep) { keepAlpha_ = keep; }
  void MakeFileFromBmp(const char* path, const CWinBmp* bmp);
  std::vector<BYTE> MakeMemoryFromBmp(const CWinBmp& bmp);

 private:
  bool keepAlpha_ = false;
};

// JPEG: baseline, 8-bit RGB, quality 0-100 (values outside are clamped).
class CJPEGEncoder {
 public:
  static constexpr int kDefaultQuality = 75;
  void SetQuality(int quality);
  int GetQuality() const { return quality_; }
  void MakeFileFromBmp(const char* path, const CWinBmp* bmp);
  std::vector<BYTE> MakeMemoryFromBmp(const CWinBmp& bmp);

 private:
  int quality_ = kDefaultQuality;
};

// TIFF: uncompressed, 8-bit RGB, plus an unassociated alpha sample when the bitmap has alpha, and the
// resolution in pixels per inch (72 unless set).
class CTIFFEncoder {
 public:
  static constexpr double kDefaultResolution = 72;
  static constexpr double kMinResolution = 0.001, kMaxResolution = 1e6;
  // Throws kBadArgument for a value outside kMinResolution .. kMaxResolution (or not a number).
  void SetResolution(double xDpi, double yDpi);
  double GetXResolution() const { return xDpi_; }
  double GetYResolution() const { return yDpi_; }
  void MakeFileFromBmp(const char* path, const CWinBmp* bmp);
  std::vector<BYTE> MakeMemoryFromBmp(const CWinBmp& bmp);

 private:
  double xDpi_ = kDefaultResolution;
  double yDpi_ = kDefaultResolution;
};
