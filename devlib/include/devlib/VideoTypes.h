// Enumerations of the board's video timing and pixel layouts, shared by every board class.
#pragma once

#include <cstdint>

enum VideoStandard : uint32_t {
  kStandard1080 = 0,
  kStandard720 = 1,
  kStandard525 = 2,
  kStandard625 = 3,
  kStandard1080p = 4,
  kStandard2K = 5,
  kStandardInvalid = 6,
};

enum FrameGeometry : uint32_t {
  kGeometry1920x1080 = 0,
  kGeometry1280x720 = 1,
  kGeometry720x486 = 2,
  kGeometry720x576 = 3,
  kGeometry2048x1080 = 10,
  kGeometry2048x1556 = 11,
};

enum FrameRate : uint32_t {
  kFrameRateUnknown = 0,
  kFrameRate6000 = 1,
  kFrameRate5994 = 2,
  kFrameRate3000 = 3,
  kFrameRate2997 = 4,
  kFrameRate2500 = 5,
  kFrameRate2400 = 6,
  kFrameRate2398 = 7,
  kFrameRate5000 = 8,
  kFrameRate1500 = 13,
  kFrameRate1498 = 14,
};

enum VideoFormat : uint32_t {
  kFormatUnknown = 0,
  kFormat1080i5000 = 1,
  kFormat1080i5994 = 2,
  kFormat1080i6000 = 3,
  kFormat720p5994 = 4,
  kFormat720p6000 = 5,
  kFormat1080psf2398 = 6,
  kFormat1080psf2400 = 7,
  kFormat1080p2997 = 8,
  kFormat1080p3000 = 9,
  kFormat1080p2500 = 10,
  kFormat1080p2398 = 11,
  kFormat1080p2400 = 12,
  kFormat1080p2K_2398 = 13,
  kFormat1080p2K_2400 = 14,
  kFormat1080psf2K_2398 = 15,
  kFormat1080psf2K_2400 = 16,
  kFormat720p5000 = 17,
  kFormat525_5994 = 32,
  kFormat625_5000 = 33,
  kFormat1556psf2K1498 = 64,
  kFormat1556psf2K1500 = 65,
  kFormatCount = 66,
};

enum FrameBufferFormat : uint32_t {
  kFbf10BitYCbCr = 0,
  kFbf8BitYCbCr = 1,
  kFbf8BitBGRA = 2,
  kFbf8BitARGB = 3,
  kFbf10BitRGB = 4,
  kFbf8BitYUY2 = 5,
  kFbf8BitRGBA = 6,
  kFbf10BitRGBBigEndian = 7,
  kFbf10BitYCbCrBigEndian = 8,
  kFbfDVCPro = 9,
  kFbfQRez = 10,
  kFbfHDV = 11,
  kFbfCount = 12,
};
