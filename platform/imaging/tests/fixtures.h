// Small image files of every format the kit reads, built by hand or with the encoders, each with the image a
// decoder must produce from it.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

#include "ryx/imaging/imaging.h"

namespace fixtures {

using Bytes = std::vector<BYTE>;

struct Fixture {
  std::string name;
  PicFormat format;
  Bytes bytes;
  CWinBmp expected;  // 32-bit
  int tolerance;     // largest difference allowed per byte (lossy formats)
  bool alpha;        // HasAlpha of the decoded image
};

// Reference pictures: a true-colour pattern, an alpha pattern, four palette colours and a grey ramp.
RGBQUAD RefColor(int x, int y);
BYTE RefAlpha(int x, int y);
RGBQUAD Pal4(int index);
int RefIndex(int x, int y, int colors);
BYTE RefGrey(int x, int y);

// A 32-bit bitmap of RefColor (with RefAlpha when alpha is set).
CWinBmp RefImage(LONG w, LONG h, bool alpha);

std::vector<Fixture> AllFixtures();

// Headers of formats the kit recognises and refuses.
Bytes WmfFile();
Bytes EmfFile();
Bytes PictFile();

// A plain uncompressed BMP of the given header fields, for hand-made corrupt cases.
Bytes BmpIndexed(int bpp, LONG w, LONG h, bool topDown);
Bytes BmpRle(int bpp, LONG w, LONG h);
// A GIF frame of RefIndex (4 colours) at (left, top) on a screen of sw x sh; index 2 transparent if asked.
Bytes GifFile(int sw, int sh, int left, int top, int w, int h, bool interlace, bool transparent);
Bytes Tga(int type, int depth, LONG w, LONG h, bool topOrigin, bool rightOrigin);

// libtiff over a buffer in memory: mode "r" reads it, "wl" or "wb" writes a little- or big-endian file into it.
struct TiffBuffer {
  Bytes bytes;
  size_t pos = 0;
};
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
TiffPtr OpenTiff(TiffBuffer& buffer, const char* mode);

// A TIFF file written with libtiff: RGB or grey samples of 8 or 16 bits, and at most one extra sample.
struct TiffLayout {
  static constexpr int kNoExtra = -1;   // colour samples only
  static constexpr int kUntagged = -2;  // one extra sample and no ExtraSamples tag
  uint16_t photometric = PHOTOMETRIC_RGB;  // or PHOTOMETRIC_MINISBLACK
  uint16_t bits = 8;
  bool planar = false;
  bool tiled = false;  // 16 x 16 tiles, else strips of 4 lines
  int extra = EXTRASAMPLE_UNASSALPHA;  // EXTRASAMPLE_*, kNoExtra or kUntagged
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t compression = COMPRESSION_NONE;  // deflate comes with the horizontal predictor
  bool bigEndian = false;
  LONG width = 18, height = 17;
};
Bytes TiffFile(const TiffLayout& layout);
// What the file stores, shown top-left first: 16-bit samples by their high byte, associated alpha as the
// premultiplied samples. Pixel (0, 0) is (30, 180, 60) at alpha 192; pixel (1, 0) (200, 100, 50) at alpha 0.
CWinBmp TiffStored(const TiffLayout& layout);

}  // namespace fixtures
