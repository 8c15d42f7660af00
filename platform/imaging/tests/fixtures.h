// Small image files of every format the kit reads, built by hand or with the encoders, each with the image a
// decoder must produce from it.
#pragma once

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

}  // namespace fixtures
