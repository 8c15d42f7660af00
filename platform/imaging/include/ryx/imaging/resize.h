// Bilinear resizing of 24- and 32-bit bitmaps (every byte of a pixel, alpha included, is interpolated).
#pragma once

#include "ryx/imaging/winbmp.h"

class CFilterResizeBilinear {
 public:
  CFilterResizeBilinear(LONG newWidth, LONG newHeight) : width_(newWidth), height_(newHeight) {}

  // dst becomes an owned bitmap of the new size, same depth and alpha flag; dst may be src.
  void Apply(const CWinBmp& src, CWinBmp* dst) const;
  void ApplyInPlace(CWinBmp* bmp) const { Apply(*bmp, bmp); }

 private:
  LONG width_;
  LONG height_;
};
