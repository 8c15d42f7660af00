/*
 * Encodes a bitmap as an uncompressed 8-bit RGB or RGBA TIFF in memory. libtiff is opened on a
 * Sink through client callbacks that read, write and seek within a growable byte vector. An error
 * handler stores the first message in the same Sink for the exception text. MakeMemoryFromBmp sets
 * the tags and converts each BGRA line to RGB or RGBA, writing it as a scanline; it then flushes
 * and closes the TIFF before handing back the Sink's bytes.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enc_common.h"
#include "ryx/imaging/encoders.h"

using namespace ryx::imaging;

namespace {

// A growable in-memory file for libtiff to write into.
struct Sink {
  std::vector<BYTE> bytes;
  size_t pos = 0;
  char error[256] = {0};
};

// Short reads at the end copy only the bytes up to the vector's end, and return 0 once pos is at
// or past it.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  if (n <= 0 || s->pos >= s->bytes.size()) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}

// Writes at pos and grows the vector only when the write runs past its end, so a write after a
// seek back overwrites bytes in place.
tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  if (n <= 0) return 0;
  size_t end = s->pos + static_cast<size_t>(n);
  if (end > s->bytes.size()) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->pos, buf, static_cast<size_t>(n));
  s->pos = end;
  return n;
}

// A seek past the end grows the vector with zero bytes, so later writes there leave no undefined
// gap. A target beyond 2^32 returns (toff_t)-1.
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  uint64_t target = base + off;
  if (target > (uint64_t{1} << 32)) return static_cast<toff_t>(-1);
  if (target > s->bytes.size()) s->bytes.resize(static_cast<size_t>(target));
  s->pos = static_cast<size_t>(target);
  return target;
}

// The Sink belongs to MakeMemoryFromBmp, so closing frees nothing; MapProc returns 0, reporting
// that the file cannot be mapped.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Sink*>(h)->bytes.size(); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// Only the first message is kept, and returning 1 marks it as handled.
int ErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* s = static_cast<Sink*>(user);
  if (s->error[0] == 0) std::vsnprintf(s->error, sizeof(s->error), fmt, ap);
  return 1;
}
int WarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

}  // namespace

// Both values are checked before either is stored, so a refused call leaves the old resolution in
// place.
void CTIFFEncoder::SetResolution(double xDpi, double yDpi) {
  for (double v : {xDpi, yDpi})
    if (!(v >= kMinResolution && v <= kMaxResolution))  // also refuses NaN
      throw CTextException(ImgErr::kBadArgument, "The TIFF resolution " + std::to_string(v) + " is out of range.");
  xDpi_ = xDpi;
  yDpi_ = yDpi;
}

std::vector<BYTE> CTIFFEncoder::MakeMemoryFromBmp(const CWinBmp& bmp) {
  CheckEncodable(&bmp, "TIFF");
  // sink is declared before tif so it outlives it: when fail throws, tif's destructor runs
  // TIFFClose, which can still reach sink through the callbacks.
  Sink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) throw CTextException(ImgErr::kNoMemory, "Not enough memory to write the TIFF image.");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, ErrorHandler, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, WarningHandler, &sink);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "w", &sink, ReadProc, WriteProc, SeekProc,
                                                          CloseProc, SizeProc, MapProc, UnmapProc, opts));
  // The options are needed only while opening, so they are freed whether or not the open
  // succeeded.
  TIFFOpenOptionsFree(opts);
  auto fail = [&]() {
    throw CTextException(ImgErr::kFileWrite,
                         std::string("Cannot write the TIFF image: ") + (sink.error[0] ? sink.error : "error") + ".");
  };
  if (!tif) fail();
  const uint32_t w = static_cast<uint32_t>(bmp.GetWidth()), h = static_cast<uint32_t>(bmp.GetHeight());
  const bool alpha = bmp.HasAlpha();
  const uint16_t samples = alpha ? 4 : 3;
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  // Baseline readers require the resolution of an RGB image.
  TIFFSetField(t, TIFFTAG_XRESOLUTION, xDpi_);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, yDpi_);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (alpha) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<BYTE> bgra(static_cast<size_t>(w) * 4), row(static_cast<size_t>(w) * samples);
  for (uint32_t y = 0; y < h; ++y) {
    bmp.GetLineBGRA(static_cast<LONG>(y), bgra.data());
    for (uint32_t x = 0; x < w; ++x) {
      BYTE* o = &row[static_cast<size_t>(x) * samples];
      const BYTE* s = &bgra[static_cast<size_t>(x) * 4];
      // Bytes 2, 1 and 0 of each BGRA pixel become R, G and B, followed by alpha as an
      // unassociated fourth sample.
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
      if (alpha) o[3] = s[3];
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) fail();
  }
  if (!TIFFFlush(t)) fail();
  // Closing before the move ends all of libtiff's writes into sink.bytes.
  tif.reset();
  return std::move(sink.bytes);
}

void CTIFFEncoder::MakeFileFromBmp(const char* path, const CWinBmp* bmp) {
  CheckEncodable(bmp, "TIFF");
  WriteFile(path, MakeMemoryFromBmp(*bmp));
}
