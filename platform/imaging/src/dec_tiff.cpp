// TIFF read from memory with libtiff, the first image of the file. RGB and grey samples of 8 or 16 bits are
// read as stored (16-bit ones by their high byte); everything else goes through libtiff's RGBA interface.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "TIFF";

struct Source {
  const BYTE* data;
  size_t size;
  size_t pos;
  char error[256];
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  uint64_t target = base + off;
  if (target < base && whence != SEEK_SET) return static_cast<toff_t>(-1);
  s->pos = target > s->size ? s->size : static_cast<size_t>(target);  // reads past the end then return 0
  return target;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Source*>(h)->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int ErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  if (s->error[0] == 0) std::vsnprintf(s->error, sizeof(s->error), fmt, ap);
  return 1;
}

int WarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

constexpr int kDrop = -1;  // a sample the bitmap has no place for
constexpr int kGrey = 4;   // a sample that fills B, G and R

// RGB or grey samples of 8 or 16 bits and where each sample of a pixel lands in the B, G, R, A bitmap.
struct Samples {
  uint32_t width = 0, height = 0;
  unsigned bytes = 1;  // per sample
  bool planar = false;
  bool flipX = false, flipY = false;
  bool alpha = false;
  std::vector<int> target;  // per sample: byte of the bitmap pixel, kGrey or kDrop
};

// Copies n pixels of samples first .. first + count - 1 (count per pixel in src) to line y from column x, as
// stored: colour is never multiplied by alpha, nor divided by it. 16-bit samples keep their high byte.
void Put(const Samples& s, const BYTE* src, uint32_t n, unsigned first, unsigned count, CWinBmp& bmp, uint32_t x,
         uint32_t y) {
  BYTE* line = bmp.GetLine(static_cast<LONG>(s.flipY ? s.height - 1 - y : y));
  for (uint32_t i = 0; i < n; ++i, src += count * s.bytes) {
    BYTE* o = line + 4 * static_cast<size_t>(s.flipX ? s.width - 1 - (x + i) : x + i);
    if (!s.alpha) o[3] = 255;
    for (unsigned k = 0; k < count; ++k) {
      const int t = s.target[first + k];
      if (t == kDrop) continue;
      BYTE v;
      if (s.bytes == 2) {
        uint16_t w;  // libtiff hands 16-bit samples over in host order
        std::memcpy(&w, src + 2 * k, 2);
        v = static_cast<BYTE>(w >> 8);
      } else {
        v = src[k];
      }
      if (t == kGrey)
        o[0] = o[1] = o[2] = v;
      else
        o[t] = v;
    }
  }
}

// Fills s for RGB and grey files of unsigned 8- or 16-bit samples, which this decoder reads itself; false for
// the rest.
bool ReadsSamples(TIFF* tif, uint32_t width, uint32_t height, Samples& s) {
  uint16_t photometric = 0, bits = 0, samples = 0, planar = 0, orientation = 0, format = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  const uint16_t colours = photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
  if (colours == 0 || samples < colours || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT ||
      (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE))
    return false;
  s.width = width;
  s.height = height;
  s.bytes = bits / 8u;
  s.planar = planar == PLANARCONFIG_SEPARATE;
  // As libtiff's RGBA interface does: the orientations that swap the axes only flip them.
  s.flipX = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT ||
            orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
  s.flipY = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
            orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
  s.target.assign(samples, kDrop);
  if (colours == 3) {
    s.target[0] = 2;
    s.target[1] = 1;
    s.target[2] = 0;
  } else {
    s.target[0] = kGrey;
  }
  // The first extra sample is the alpha, whether the file declares it associated, unassociated, unspecified or
  // not at all: other readers, libtiff's among them, take it so.
  s.alpha = samples > colours;
  if (s.alpha) s.target[colours] = 3;
  return true;
}

// Planes to read: one of whole pixels, or one per sample that has a place in the bitmap.
template <typename F>
void ForEachPlane(const Samples& s, F&& read) {
  if (!s.planar) {
    read(0u, static_cast<unsigned>(s.target.size()));
    return;
  }
  for (unsigned p = 0; p < s.target.size(); ++p)
    if (s.target[p] != kDrop) read(p, 1u);
}

bool ReadStrips(TIFF* tif, const Samples& s, CWinBmp& bmp) {
  const uint64_t lineSize = TIFFScanlineSize64(tif);
  const uint64_t need = uint64_t{s.width} * (s.planar ? 1 : s.target.size()) * s.bytes;
  if (lineSize < need) Fail(ImgErr::kCorrupt, kFmt, "the line size is wrong");
  if (lineSize > kMaxImagePixels * 4) Fail(ImgErr::kTooLarge, kFmt, "a line is too large");  // many samples
  std::vector<BYTE> line(static_cast<size_t>(lineSize));
  bool ok = true;
  ForEachPlane(s, [&](unsigned first, unsigned count) {
    for (uint32_t y = 0; ok && y < s.height; ++y) {
      ok = TIFFReadScanline(tif, line.data(), y, static_cast<uint16_t>(first)) >= 0;
      if (ok) Put(s, line.data(), s.width, first, count, bmp, 0, y);
    }
  });
  return ok;
}

bool ReadTiles(TIFF* tif, const Samples& s, CWinBmp& bmp) {
  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const uint64_t tileSize = TIFFTileSize64(tif);
  const uint64_t rowBytes = uint64_t{tw} * (s.planar ? 1 : s.target.size()) * s.bytes;
  if (tw == 0 || th == 0 || tileSize == 0) Fail(ImgErr::kCorrupt, kFmt, "the tile size is wrong");
  // Tiles may be declared far larger than the image; the same cap as libtiff's own buffers.
  if (tileSize > kMaxImagePixels * 4) Fail(ImgErr::kTooLarge, kFmt, "a tile is too large");
  if (rowBytes > tileSize / th) Fail(ImgErr::kCorrupt, kFmt, "the tile size is wrong");
  std::vector<BYTE> tile(static_cast<size_t>(tileSize));
  bool ok = true;
  ForEachPlane(s, [&](unsigned first, unsigned count) {
    for (uint32_t ty = 0; ok && ty < s.height; ty += th)
      for (uint32_t tx = 0; ok && tx < s.width; tx += tw) {
        ok = TIFFReadTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(first)) >= 0;
        const uint32_t rows = std::min(th, s.height - ty), cols = std::min(tw, s.width - tx);
        for (uint32_t r = 0; ok && r < rows; ++r)
          Put(s, tile.data() + r * rowBytes, cols, first, count, bmp, tx, ty + r);
      }
  });
  return ok;
}

}  // namespace

void DecodeTiff(const BYTE* data, size_t size, CWinBmp& out) {
  Source src{data, size, 0, {0}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) throw CTextException(ImgErr::kNoMemory, "Not enough memory for the image.");
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxImagePixels * 4));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, ErrorHandler, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, WarningHandler, &src);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "r", &src, ReadProc, WriteProc, SeekProc,
                                                          CloseProc, SizeProc, MapProc, UnmapProc, opts));
  TIFFOpenOptionsFree(opts);
  auto reason = [&](const char* fallback) { return std::string(src.error[0] ? src.error : fallback); };
  if (!tif) Fail(size < 8 ? ImgErr::kTruncated : ImgErr::kCorrupt, kFmt, reason("the header is not valid"));

  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
    Fail(ImgErr::kCorrupt, kFmt, "the image size is missing");
  CheckDimensions(width, height, kFmt);
  char why[1024] = {0};
  if (!TIFFRGBAImageOK(tif.get(), why)) Fail(ImgErr::kUnsupported, kFmt, why[0] ? why : "cannot be read");
  Samples s;
  const bool own = ReadsSamples(tif.get(), width, height, s);
  bool alpha = s.alpha;
  if (!own) {
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    alpha = TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0;
  }
  CWinBmp bmp;
  bmp.Create(static_cast<LONG>(width), static_cast<LONG>(height), 32, alpha);
  src.error[0] = 0;
  bool ok;
  if (own) {
    ok = TIFFIsTiled(tif.get()) ? ReadTiles(tif.get(), s, bmp) : ReadStrips(tif.get(), s, bmp);
  } else {
    // The rest (palettes, fewer than 8 bits, YCbCr, CMYK, ...) through the RGBA interface. It premultiplies
    // unassociated alpha only in RGB files of 8 or 16 bits, and the unsigned ones are read above.
    // 32-bit owned lines are contiguous without padding, so libtiff fills the whole image in one go.
    auto* raster = reinterpret_cast<uint32_t*>(bmp.GetLine(0));
    ok = TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1);
    for (uint32_t y = 0; ok && y < height; ++y) {
      BYTE* p = bmp.GetLine(static_cast<LONG>(y));
      for (uint32_t x = 0; x < width; ++x, p += 4) std::swap(p[0], p[2]);  // R, G, B, A in memory -> B, G, R, A
    }
  }
  if (!ok)
    Fail(src.pos >= size ? ImgErr::kTruncated : ImgErr::kCorrupt, kFmt, reason("the pixel data cannot be read"));
  out.Swap(bmp);
}

}  // namespace ryx::imaging
