// TIFF through libtiff's RGBA interface, read from memory; the first image of the file.
#include <tiffio.h>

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
  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  bool alpha = TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0;

  CWinBmp bmp;
  bmp.Create(static_cast<LONG>(width), static_cast<LONG>(height), 32, alpha);
  src.error[0] = 0;
  uint16_t photometric = 0, bits = 0, samples = 0, planar = 0, orientation = 0;
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  if (!TIFFIsTiled(tif.get()) && bits == 8 && planar == PLANARCONFIG_CONTIG &&
      orientation == ORIENTATION_TOPLEFT && (rgb || grey)) {
    // Plain 8-bit strips go through the scanline interface, which keeps unassociated alpha as stored (the
    // RGBA interface would premultiply it).
    const tmsize_t lineSize = TIFFScanlineSize(tif.get());
    if (lineSize < static_cast<tmsize_t>(width) * samples) Fail(ImgErr::kCorrupt, kFmt, "the line size is wrong");
    std::vector<BYTE> line(static_cast<size_t>(lineSize));
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0)
        Fail(src.pos >= size ? ImgErr::kTruncated : ImgErr::kCorrupt, kFmt, reason("the pixel data cannot be read"));
      BYTE* o = bmp.GetLine(static_cast<LONG>(y));
      for (uint32_t x = 0; x < width; ++x, o += 4) {
        const BYTE* s = &line[static_cast<size_t>(x) * samples];
        if (rgb) {
          o[0] = s[2];
          o[1] = s[1];
          o[2] = s[0];
          o[3] = samples == 4 ? s[3] : 255;
        } else {
          o[0] = o[1] = o[2] = s[0];
          o[3] = samples == 2 ? s[1] : 255;
        }
      }
    }
    out.Swap(bmp);
    return;
  }
  // 32-bit owned lines are contiguous without padding, so libtiff fills the whole image in one go.
  auto* raster = reinterpret_cast<uint32_t*>(bmp.GetLine(0));
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1))
    Fail(src.pos >= size ? ImgErr::kTruncated : ImgErr::kCorrupt, kFmt, reason("the pixel data cannot be read"));
  for (uint32_t y = 0; y < height; ++y) {
    BYTE* p = bmp.GetLine(static_cast<LONG>(y));
    for (uint32_t x = 0; x < width; ++x, p += 4) std::swap(p[0], p[2]);  // R, G, B, A in memory -> B, G, R, A
  }
  out.Swap(bmp);
}

}  // namespace ryx::imaging
