/*
 * Builds the reference fixtures: BMP, TGA, PCX, PGM, PNG, GIF, TIFF, JPEG and EPS files, each
 * paired with the 32-bit image the decoder should produce, a pixel tolerance and an alpha flag.
 * Pixels come from a few fixed functions of (x, y), namely RefColor, RefAlpha, RefIndex, RefGrey
 * and the four-entry Pal4, so the code that writes a file and the code that builds its expected
 * image compute the same values separately. BMP, TGA and PCX headers are written by hand. PNG, GIF
 * and TIFF go through libpng, giflib and libtiff with in-memory callbacks, and some TIFF, the JPEG
 * and the EPS preview come from the kit's own encoders. AllFixtures puts everything together in a
 * fixed order.
 */
#include "fixtures.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "ryx/byteorder.h"

namespace fixtures {
namespace {

// Grow the buffer to take the field.
void Put16(Bytes& v, size_t o, uint32_t x) {
  // The gap is zero-filled, so header fields can be written one by one in any order.
  if (v.size() < o + 2) v.resize(o + 2);
  ryx::StoreLe16(v, o, static_cast<uint16_t>(x));
}
void Put32(Bytes& v, size_t o, uint32_t x) {
  if (v.size() < o + 4) v.resize(o + 4);
  ryx::StoreLe32(v, o, x);
}
void Append(Bytes& v, std::initializer_list<int> bytes) {
  // Each int is cut to its low byte, so callers may pass computed values such as idx << 4 | idx.
  for (int b : bytes) v.push_back(static_cast<BYTE>(b));
}

CWinBmp Image(LONG w, LONG h, const std::function<RGBQUAD(int, int)>& pixel) {
  CWinBmp bmp;
  // Every expected image is 32 bits per pixel with the alpha flag off. Callers that need alpha set
  // the flag afterwards.
  bmp.Create(w, h, 32, false);
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      RGBQUAD q = pixel(x, y);
      // The RGBQUAD's blue, green, red and reserved bytes are copied into the line in that order.
      std::memcpy(bmp.GetLine(y) + 4 * x, &q, 4);
    }
  return bmp;
}

RGBQUAD Grey(BYTE v, BYTE a = 255) { return RGBQUAD{v, v, v, a}; }

// 5-bit channel as the decoders expand it.
BYTE Expand5(BYTE v8) { return static_cast<BYTE>((v8 >> 3) * 255 / 31); }
// Green with 6 bits: its top 6 bits are rescaled to 0..255, e.g. 200 >> 2 = 50 and 50 * 255 / 63 =
// 202.
BYTE Expand6(BYTE v8) { return static_cast<BYTE>((v8 >> 2) * 255 / 63); }

Fixture Make(std::string name, PicFormat f, Bytes bytes, CWinBmp expected, int tol = 0, bool alpha = false) {
  return Fixture{std::move(name), f, std::move(bytes), std::move(expected), tol, alpha};
}

// ---- BMP ----

Bytes BmpHeaders(LONG w, LONG h, int bpp, uint32_t compression, size_t headerSize, size_t extra,
                 size_t pixelBytes) {
  // The buffer holds the 14-byte file header, the info header and the extra bytes (palette or
  // masks), but no pixels. The pixel size still counts toward the file size at offset 2 and the
  // image size at offset 34, and the offset at 10 points just past the extra bytes.
  Bytes b(14 + headerSize + extra, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(14 + headerSize + extra + pixelBytes));
  Put32(b, 10, static_cast<uint32_t>(14 + headerSize + extra));
  Put32(b, 14, static_cast<uint32_t>(headerSize));
  // A 12-byte core header has 16-bit width, height, planes and bit count, and no compression or
  // size fields.
  if (headerSize == 12) {
    Put16(b, 18, static_cast<uint32_t>(w));
    Put16(b, 20, static_cast<uint32_t>(h));
    Put16(b, 22, 1);
    Put16(b, 24, static_cast<uint32_t>(bpp));
    return b;
  }
  Put32(b, 18, static_cast<uint32_t>(w));
  // A negative height, for top-down, is stored as its two's complement through the uint32_t cast.
  Put32(b, 22, static_cast<uint32_t>(h));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<uint32_t>(bpp));
  Put32(b, 30, compression);
  Put32(b, 34, static_cast<uint32_t>(pixelBytes));
  return b;
}

void PutPalette(Bytes& b, size_t at, int count, size_t entry) {
  for (int i = 0; i < count; ++i) {
    // Entries past Pal4's four are black. entry is 3 for core palettes and 4 for info-header
    // palettes, whose fourth byte stays 0 from the zero-filled buffer.
    RGBQUAD q = i < 4 ? Pal4(i) : RGBQUAD{0, 0, 0, 0};
    b[at + i * entry] = q.rgbBlue;
    b[at + i * entry + 1] = q.rgbGreen;
    b[at + i * entry + 2] = q.rgbRed;
  }
}

CWinBmp IndexedImage(LONG w, LONG h, int colors) {
  return Image(w, h, [colors](int x, int y) { return Pal4(RefIndex(x, y, colors)); });
}

Bytes BmpCore8(LONG w, LONG h) {
  size_t stride = CWinBmp::DibStride(w, 8);
  Bytes b = BmpHeaders(w, h, 8, 0, 12, 256 * 3, stride * h);
  // The palette starts at 26 = 14 + 12. Below it, picture line y is written to file row h - 1 - y.
  PutPalette(b, 26, 256, 3);
  Bytes px(stride * h, 0);
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) px[(h - 1 - y) * stride + x] = static_cast<BYTE>(RefIndex(x, y, 4));
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

// 16, 24 or 32 bits. 16: 555 BI_RGB, or 565 bit fields. 32: BI_RGB with the alpha byte, or a V5 header
// whose masks include alpha.
Bytes BmpTrue(int bpp, LONG w, LONG h, bool topDown, bool fields) {
  size_t stride = CWinBmp::DibStride(w, static_cast<WORD>(bpp));
  // Only 32 bits with fields uses the 124-byte V5 header. 16 bits with fields puts its three masks
  // in 12 extra bytes after a 40-byte header.
  size_t header = bpp == 32 && fields ? 124 : 40;
  size_t extra = bpp == 16 && fields ? 12 : 0;
  Bytes b = BmpHeaders(w, topDown ? -h : h, bpp, fields ? BI_BITFIELDS : BI_RGB, header, extra, stride * h);
  if (bpp == 16 && fields) {
    // The masks start at 54 = 14 + 40: red, green and blue for 565.
    Put32(b, 54, 0xF800);
    Put32(b, 58, 0x07E0);
    Put32(b, 62, 0x001F);
  }
  if (bpp == 32 && fields) {
    // In the V5 header the masks lie inside the header itself, at 54..69, and include alpha.
    Put32(b, 54, 0x00FF0000);
    Put32(b, 58, 0x0000FF00);
    Put32(b, 62, 0x000000FF);
    Put32(b, 66, 0xFF000000);
  }
  Bytes px(stride * h, 0);
  for (LONG y = 0; y < h; ++y) {
    BYTE* row = &px[(topDown ? y : h - 1 - y) * stride];
    for (LONG x = 0; x < w; ++x) {
      RGBQUAD c = RefColor(x, y);
      if (bpp == 16) {
        // Each channel keeps its top bits, in 565 for fields or 555 for BI_RGB. Example: pixel (1,
        // 0) has blue 37, green 13 and red 171, which gives 565 value 21 << 11 | 3 << 5 | 4 =
        // 0xA864, stored low byte first.
        uint32_t v = fields ? (c.rgbRed >> 3) << 11 | (c.rgbGreen >> 2) << 5 | c.rgbBlue >> 3
                            : (c.rgbRed >> 3) << 10 | (c.rgbGreen >> 3) << 5 | c.rgbBlue >> 3;
        row[2 * x] = static_cast<BYTE>(v);
        row[2 * x + 1] = static_cast<BYTE>(v >> 8);
      } else {
        size_t n = static_cast<size_t>(bpp / 8);
        row[n * x] = c.rgbBlue;
        row[n * x + 1] = c.rgbGreen;
        row[n * x + 2] = c.rgbRed;
        // Only 32 bits carries an alpha byte. For 24 bits n = 3, and the row padding comes from
        // the stride.
        if (bpp == 32) row[n * x + 3] = RefAlpha(x, y);
      }
    }
  }
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

CWinBmp BmpTrueExpected(int bpp, LONG w, LONG h, bool fields) {
  return Image(w, h, [=](int x, int y) {
    RGBQUAD c = RefColor(x, y);
    if (bpp == 16) {
      // The expected image repeats the decoder's cut and rescale, e.g. blue 37 >> 3 = 4, and 4 *
      // 255 / 31 = 32.
      return RGBQUAD{Expand5(c.rgbBlue), fields ? Expand6(c.rgbGreen) : Expand5(c.rgbGreen), Expand5(c.rgbRed),
                     255};
    }
    if (bpp == 32) c.rgbReserved = RefAlpha(x, y);
    return c;
  });
}

// ---- PNG (written with libpng) ----

struct PngSink {
  Bytes out;
};

void PngWrite(png_structp png, png_bytep data, size_t n) {
  // libpng hands back the sink given to png_set_write_fn, and every chunk of output is appended to
  // it.
  auto* s = static_cast<PngSink*>(png_get_io_ptr(png));
  s->out.insert(s->out.end(), data, data + n);
}
// The flush does nothing, because the output goes to memory.
void PngFlush(png_structp) {}

// rows: already in the file's sample layout.
Bytes PngFile(LONG w, LONG h, int colorType, int depth, bool interlace, const std::vector<Bytes>& rows,
              const std::vector<png_color>& palette, const Bytes& trns) {
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp to this point. The structs are freed and a C++ exception is
  // thrown instead.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png fixture");
  }
  png_set_write_fn(png, &sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth, colorType,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // For a palette image, tRNS gives one alpha value per entry.
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (const Bytes& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return sink.out;
}

std::vector<Fixture> PngFixtures() {
  std::vector<Fixture> f;
  const LONG w = 9, h = 10;
  {
    std::vector<Bytes> rows(h, Bytes(w * 3));
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        RGBQUAD c = RefColor(x, y);
        // The PNG samples go red, green, blue, the reverse of RGBQUAD's blue-first order.
        rows[y][3 * x] = c.rgbRed;
        rows[y][3 * x + 1] = c.rgbGreen;
        rows[y][3 * x + 2] = c.rgbBlue;
      }
    f.push_back(Make("png-rgb8", PicFormat::kPng, PngFile(w, h, PNG_COLOR_TYPE_RGB, 8, false, rows, {}, {}),
                     RefImage(w, h, false)));
  }
  {
    std::vector<Bytes> rows(h, Bytes(w * 4));
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        RGBQUAD c = RefColor(x, y);
        Bytes& r = rows[y];
        r[4 * x] = c.rgbRed;
        r[4 * x + 1] = c.rgbGreen;
        r[4 * x + 2] = c.rgbBlue;
        r[4 * x + 3] = RefAlpha(x, y);
      }
    f.push_back(Make("png-rgba8-interlaced", PicFormat::kPng,
                     PngFile(w, h, PNG_COLOR_TYPE_RGBA, 8, true, rows, {}, {}), RefImage(w, h, true), 0, true));
  }
  {
    // 2-bit palette; index 3 transparent.
    std::vector<png_color> pal;
    for (int i = 0; i < 4; ++i) pal.push_back(png_color{Pal4(i).rgbRed, Pal4(i).rgbGreen, Pal4(i).rgbBlue});
    // At 2 bits per pixel, one byte holds four pixels with the first in the top bits, so a row is
    // (9 * 2 + 7) / 8 = 3 bytes. Pixel x goes to byte x / 4 at shift 6 - 2 * (x % 4), e.g. x = 5
    // goes to byte 1 at shift 4.
    std::vector<Bytes> rows(h, Bytes((w * 2 + 7) / 8, 0));
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        rows[y][x / 4] |= static_cast<BYTE>(RefIndex(x, y, 4) << (6 - 2 * (x % 4)));
    CWinBmp exp = Image(w, h, [](int x, int y) {
      int i = RefIndex(x, y, 4);
      RGBQUAD q = Pal4(i);
      // Only index 3 is transparent, matching the tRNS values 255, 255, 255, 0.
      q.rgbReserved = i == 3 ? 0 : 255;
      return q;
    });
    f.push_back(Make("png-palette2-trns", PicFormat::kPng,
                     PngFile(w, h, PNG_COLOR_TYPE_PALETTE, 2, false, rows, pal, Bytes{255, 255, 255, 0}),
                     std::move(exp), 0, true));
  }
  {
    std::vector<Bytes> rows(h, Bytes(w * 2));
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        // PNG stores 16-bit samples high byte first. The high byte is RefGrey, and the low byte
        // 0x55 does not appear in the expected image, which holds only the high byte's grey.
        rows[y][2 * x] = RefGrey(x, y);
        rows[y][2 * x + 1] = 0x55;
      }
    f.push_back(Make("png-grey16", PicFormat::kPng, PngFile(w, h, PNG_COLOR_TYPE_GRAY, 16, false, rows, {}, {}),
                     Image(w, h, [](int x, int y) { return Grey(RefGrey(x, y)); })));
  }
  return f;
}

// ---- GIF (written with giflib) ----

int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  // This is the output function for EGifOpen: UserData is the Bytes passed there, and returning n
  // reports that every byte was taken.
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// A frame of RefIndex at (left, top) on a screen of sw x sh; optional transparent index 2.
Bytes GifFileImpl(int sw, int sh, int left, int top, int w, int h, bool interlace, bool transparent) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  GifColorType colors[4];
  for (int i = 0; i < 4; ++i) colors[i] = GifColorType{Pal4(i).rgbRed, Pal4(i).rgbGreen, Pal4(i).rgbBlue};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // true asks giflib for the 89a version, which the graphics-control extension below needs.
  EGifSetGifVersion(gif, true);
  // The screen is sw x sh, with colour resolution 2, background index 1 and the 4-colour global
  // map.
  EGifPutScreenDesc(gif, sw, sh, 2, 1, map);
  if (transparent) {
    // The graphics-control block: flag 1 marks a transparent colour, the delay is 0, and the
    // transparent index is 2.
    GifByteType gce[4] = {1, 0, 0, 2};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  }
  EGifPutImageDesc(gif, left, top, w, h, interlace, nullptr);
  std::vector<GifPixelType> line(w);
  auto put = [&](int row) {
    // Rows are given in frame coordinates, so RefIndex ignores left and top, and the expected
    // images shift by them.
    for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>(RefIndex(x, row, 4));
    EGifPutLine(gif, line.data(), w);
  };
  if (interlace) {
    // Interlaced rows go out in four passes: every 8th row from 0, every 8th from 4, every 4th
    // from 2 and every 2nd from 1. For h = 10 that is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int row = kStart[p]; row < h; row += kStep[p]) put(row);
  } else {
    for (int row = 0; row < h; ++row) put(row);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::vector<Fixture> GifFixtures() {
  std::vector<Fixture> f;
  f.push_back(Make("gif-interlaced", PicFormat::kGif, GifFileImpl(9, 10, 0, 0, 9, 10, true, false),
                   IndexedImage(9, 10, 4)));
  // A 4 x 3 frame at (2, 1) on a 7 x 5 screen: the rest is background (index 1); index 2 is transparent.
  CWinBmp exp = Image(7, 5, [](int x, int y) {
    bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
    if (!inside) return RGBQUAD{0, 0, 0, 0};
    int i = RefIndex(x - 2, y - 1, 4);
    return i == 2 ? RGBQUAD{0, 0, 0, 0} : Pal4(i);
  });
  f.push_back(Make("gif-frame-transparent", PicFormat::kGif, GifFileImpl(7, 5, 2, 1, 4, 3, false, true),
                   std::move(exp), 0, true));
  return f;
}

// ---- TGA ----

std::vector<Fixture> TgaFixtures() {
  std::vector<Fixture> f;
  const LONG w = 6, h = 4;
  auto grey = Image(w, h, [](int x, int y) { return Grey(RefGrey(x, y)); });
  // Tga takes type, depth, w, h, topOrigin and rightOrigin. Type 1 is mapped, 3 is grey, 2 is true
  // colour, and 9..11 are their RLE forms. The calls mix the origins across formats.
  f.push_back(Make("tga-mapped8", PicFormat::kTga, Tga(1, 8, w, h, false, false), IndexedImage(w, h, 4)));
  f.push_back(Make("tga-mapped8-rle", PicFormat::kTga, Tga(9, 8, w, h, true, false), IndexedImage(w, h, 4)));
  f.push_back(Make("tga-grey8", PicFormat::kTga, Tga(3, 8, w, h, false, true), grey));
  f.push_back(Make("tga-grey8-rle", PicFormat::kTga, Tga(11, 8, w, h, true, false), grey));
  f.push_back(Make("tga-16", PicFormat::kTga, Tga(2, 16, w, h, true, false), BmpTrueExpected(16, w, h, false)));
  f.push_back(Make("tga-24", PicFormat::kTga, Tga(2, 24, w, h, false, false), RefImage(w, h, false)));
  f.push_back(Make("tga-24-rle", PicFormat::kTga, Tga(10, 24, w, h, false, false), RefImage(w, h, false)));
  f.push_back(Make("tga-32-rle", PicFormat::kTga, Tga(10, 32, w, h, true, true), RefImage(w, h, true), 0, true));
  return f;
}

// ---- PCX ----

void PcxRleLine(Bytes& out, const Bytes& line) {
  // A run is capped at 63, the largest count the low 6 bits can hold. Runs never cross the end of
  // a line.
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    while (i + n < line.size() && line[i + n] == line[i] && n < 63) ++n;
    // A single byte of 0xC0 or more gets a count byte 0xC1, so that it is not read as a count:
    // 0xC5 alone becomes C1 C5.
    if (n > 1 || line[i] >= 0xC0) out.push_back(static_cast<BYTE>(0xC0 | n));
    out.push_back(line[i]);
    i += n;
  }
}

// kind: 8 (256-colour palette), 24 (three planes), 1 (mono), 4 (four 1-bit planes, EGA palette).
Bytes Pcx(int kind, LONG w, LONG h) {
  // Kinds 8 and 24 use 8 bits per plane, and kinds 1 and 4 use 1 bit. Bytes per line are rounded
  // up to an even number: for w = 11, 8 bits give 12 and 1 bit gives 2.
  int bpp = kind == 8 || kind == 24 ? 8 : 1;
  int planes = kind == 24 ? 3 : kind == 4 ? 4 : 1;
  int bpl = ((w * bpp + 7) / 8 + 1) & ~1;
  Bytes b(128, 0);
  b[0] = 0x0A;
  b[1] = 5;
  b[2] = 1;
  b[3] = static_cast<BYTE>(bpp);
  // The window holds inclusive maximum coordinates, hence w - 1 and h - 1, with the minimums left
  // at 0.
  Put16(b, 8, static_cast<uint32_t>(w - 1));
  Put16(b, 10, static_cast<uint32_t>(h - 1));
  for (int i = 0; i < 4; ++i) {
    // The 16-entry header palette at offset 16 gets Pal4's four colours, red first, and the rest
    // stays zero.
    b[16 + 3 * i] = Pal4(i).rgbRed;
    b[17 + 3 * i] = Pal4(i).rgbGreen;
    b[18 + 3 * i] = Pal4(i).rgbBlue;
  }
  b[65] = static_cast<BYTE>(planes);
  Put16(b, 66, static_cast<uint32_t>(bpl));
  b[68] = 1;
  for (LONG y = 0; y < h; ++y) {
    // One line holds all its planes one after another, each bpl bytes long: for kind 24 that is
    // red, then green, then blue.
    Bytes line(static_cast<size_t>(planes * bpl), 0);
    for (LONG x = 0; x < w; ++x) {
      if (kind == 8) {
        line[x] = static_cast<BYTE>(RefIndex(x, y, 4));
      } else if (kind == 24) {
        RGBQUAD c = RefColor(x, y);
        line[x] = c.rgbRed;
        line[bpl + x] = c.rgbGreen;
        line[2 * bpl + x] = c.rgbBlue;
      } else {
        // Bit p of the index goes to plane p, with pixel x at bit 7 - x % 8 of byte x / 8. For
        // example, index 3 at x = 9 sets 0x40 in byte 1 of planes 0 and 1.
        int idx = RefIndex(x, y, kind == 1 ? 2 : 4);
        for (int p = 0; p < planes; ++p)
          if (idx >> p & 1) line[p * bpl + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
      }
    }
    PcxRleLine(b, line);
  }
  // The 256-colour palette follows the pixel data after a 0x0C byte, with red first in each entry.
  if (kind == 8) {
    b.push_back(0x0C);
    for (int i = 0; i < 256; ++i) {
      RGBQUAD q = i < 4 ? Pal4(i) : RGBQUAD{0, 0, 0, 0};
      Append(b, {q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
  }
  return b;
}

std::vector<Fixture> PcxFixtures() {
  std::vector<Fixture> f;
  const LONG w = 11, h = 3;
  f.push_back(Make("pcx-8", PicFormat::kPcx, Pcx(8, w, h), IndexedImage(w, h, 4)));
  f.push_back(Make("pcx-24", PicFormat::kPcx, Pcx(24, w, h), RefImage(w, h, false)));
  f.push_back(Make("pcx-1", PicFormat::kPcx, Pcx(1, w, h), Image(w, h, [](int x, int y) {
                     return Grey(RefIndex(x, y, 2) ? 255 : 0);
                   })));
  f.push_back(Make("pcx-4planes", PicFormat::kPcx, Pcx(4, w, h), IndexedImage(w, h, 4)));
  return f;
}

// ---- PGM ----

std::vector<Fixture> PgmFixtures() {
  std::vector<Fixture> f;
  const LONG w = 4, h = 3;
  auto grey = Image(w, h, [](int x, int y) { return Grey(RefGrey(x, y)); });
  std::string p2 = "P2\n# made by the tests\n4 3\n255\n";
  // Samples are separated by spaces with a newline after each line, and the header carries a
  // comment line before the size.
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) p2 += std::to_string(RefGrey(x, y)) + (x == w - 1 ? "\n" : " ");
  f.push_back(Make("pgm-p2", PicFormat::kPgm, Bytes(p2.begin(), p2.end()), grey));
  std::string p5 = "P5 4 3 255\n";
  Bytes b5(p5.begin(), p5.end());
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) b5.push_back(RefGrey(x, y));
  f.push_back(Make("pgm-p5", PicFormat::kPgm, b5, grey));
  // 16-bit samples of maxval 1000: v maps to (v * 255 + 500) / 1000.
  std::string p16 = "P5\n4 3\n1000\n";
  Bytes b16(p16.begin(), p16.end());
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      // % 1001 keeps each value in 0..1000, stored high byte first. For (3, 2), 950 maps to (950 *
      // 255 + 500) / 1000 = 242.
      int v = (x * 250 + y * 100) % 1001;
      Append(b16, {v >> 8, v & 255});
    }
  f.push_back(Make("pgm-p5-16bit", PicFormat::kPgm, b16, Image(w, h, [](int x, int y) {
                     int v = (x * 250 + y * 100) % 1001;
                     return Grey(static_cast<BYTE>((v * 255 + 500) / 1000));
                   })));
  return f;
}

// A smooth picture for the lossy coder.
CWinBmp Smooth(LONG w, LONG h) {
  return Image(w, h, [](int x, int y) {
    // Blue grows by 8 per column and green by 6 per line while red stays fixed, so a 16 x 16
    // picture stays within a byte: 40 + 8 * 15 = 160.
    return RGBQUAD{static_cast<BYTE>(40 + 8 * x), static_cast<BYTE>(60 + 6 * y), static_cast<BYTE>(150), 255};
  });
}

}  // namespace

RGBQUAD RefColor(int x, int y) {
  // The channels are blue, green and red in RGBQUAD order. The red term can go negative before the
  // mask: at x = 7, 200 - 203 = -3 becomes 253.
  return RGBQUAD{static_cast<BYTE>((x * 37 + y * 11) & 255), static_cast<BYTE>((x * 13 + y * 71) & 255),
                 static_cast<BYTE>((200 - x * 29 + y * 5) & 255), 255};
}
// 50x + 30y + 10 is always even, so the alpha is always even and never 255: every pixel is partly
// transparent.
BYTE RefAlpha(int x, int y) { return static_cast<BYTE>((x * 50 + y * 30 + 10) & 255); }
RGBQUAD Pal4(int index) {
  static const RGBQUAD kPal[4] = {{0, 0, 0, 255}, {0, 0, 255, 255}, {0, 200, 0, 255}, {230, 100, 20, 255}};
  // index & 3 maps any int to 0..3.
  return kPal[index & 3];
}
// The x / 3 term breaks the plain diagonal pattern, e.g. (3, 0) with 4 colours gives (3 + 0 + 1) %
// 4 = 0.
int RefIndex(int x, int y, int colors) { return (x + 2 * y + x / 3) % colors; }
BYTE RefGrey(int x, int y) { return static_cast<BYTE>((x * 40 + y * 30 + 5) & 255); }

CWinBmp RefImage(LONG w, LONG h, bool alpha) {
  CWinBmp bmp = Image(w, h, [alpha](int x, int y) {
    RGBQUAD c = RefColor(x, y);
    // Without alpha every pixel keeps RefColor's 255. With alpha, the fourth byte comes from
    // RefAlpha and the flag is set below.
    if (alpha) c.rgbReserved = RefAlpha(x, y);
    return c;
  });
  bmp.SetHasAlpha(alpha);
  return bmp;
}

Bytes BmpIndexed(int bpp, LONG w, LONG h, bool topDown) {
  size_t stride = CWinBmp::DibStride(w, static_cast<WORD>(bpp));
  int colors = 1 << bpp;
  Bytes b = BmpHeaders(w, topDown ? -h : h, bpp, BI_RGB, 40, static_cast<size_t>(colors) * 4, stride * h);
  PutPalette(b, 54, colors, 4);
  Bytes px(stride * h, 0);
  for (LONG y = 0; y < h; ++y) {
    BYTE* row = &px[(topDown ? y : h - 1 - y) * stride];
    for (LONG x = 0; x < w; ++x) {
      int idx = RefIndex(x, y, bpp == 1 ? 2 : 4);
      size_t bit = static_cast<size_t>(x) * bpp;
      // Pixels pack from the top bits of each byte. Pixel x starts at bit x * bpp and is shifted
      // by 8 - bpp - bit % 8; for 4 bits, x = 3 goes to byte 1 at shift 0. 1-bit images use 2
      // colours and the others 4.
      row[bit / 8] |= static_cast<BYTE>(idx << (8 - bpp - bit % 8));
    }
  }
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

// Encoded runs for equal neighbours, an absolute run at the start of each line of at least 3 pixels.
Bytes BmpRle(int bpp, LONG w, LONG h) {
  Bytes px;
  // Lines are written from the bottom one up. Each ends with 0 0, and the bitmap ends with 0 1.
  for (LONG row = h - 1; row >= 0; --row) {
    std::vector<int> idx(w);
    for (LONG x = 0; x < w; ++x) idx[x] = RefIndex(x, row, 4);
    LONG x = 0;
    if (w >= 3) {
      // Absolute mode is 0 followed by a count of 3. The 8-bit form pads its three bytes to four
      // so the next code starts on a word boundary. The 4-bit form packs the three indices into
      // two bytes.
      Append(px, {0, 3});
      if (bpp == 8) {
        Append(px, {idx[0], idx[1], idx[2], 0});
      } else {
        Append(px, {idx[0] << 4 | idx[1], idx[2] << 4});
      }
      x = 3;
    }
    while (x < w) {
      LONG n = 1;
      while (x + n < w && idx[x + n] == idx[x]) ++n;
      // An encoded run is the count n followed by the index. In 4-bit mode the index fills both
      // nibbles, so all n pixels get it.
      Append(px, {static_cast<int>(n), bpp == 8 ? idx[x] : idx[x] << 4 | idx[x]});
      x += n;
    }
    Append(px, {0, 0});
  }
  Append(px, {0, 1});
  // The headers are built after the pixel stream, because only now is the compressed size known.
  Bytes b = BmpHeaders(w, h, bpp, bpp == 8 ? BI_RLE8 : BI_RLE4, 40, static_cast<size_t>(1 << bpp) * 4, px.size());
  PutPalette(b, 54, 1 << bpp, 4);
  b.insert(b.end(), px.begin(), px.end());
  return b;
}

Bytes Tga(int type, int depth, LONG w, LONG h, bool topOrigin, bool rightOrigin) {
  // The type's low 3 bits choose the kind, and types from 9 up are RLE.
  const bool mapped = (type & 7) == 1, greyType = (type & 7) == 3, rle = type >= 9;
  Bytes b(18, 0);
  b[0] = 3;  // an id field of 3 bytes
  b[1] = mapped ? 1 : 0;
  b[2] = static_cast<BYTE>(type);
  if (mapped) {
    // The colour map has 4 entries of 24 bits and starts at entry 0; bytes 3 and 4 stay zero.
    Put16(b, 5, 4);
    b[7] = 24;
  }
  Put16(b, 12, static_cast<uint32_t>(w));
  Put16(b, 14, static_cast<uint32_t>(h));
  b[16] = static_cast<BYTE>(depth);
  // In the descriptor, bit 5 marks a top origin and bit 4 a right origin, and 32-bit pixels
  // declare 8 alpha bits.
  b[17] = static_cast<BYTE>((topOrigin ? 0x20 : 0) | (rightOrigin ? 0x10 : 0) | (depth == 32 ? 8 : 0));
  Append(b, {'i', 'd', '!'});
  if (mapped)
    for (int i = 0; i < 4; ++i) Append(b, {Pal4(i).rgbBlue, Pal4(i).rgbGreen, Pal4(i).rgbRed});
  std::vector<Bytes> stream;  // pixels in file order
  for (LONG r = 0; r < h; ++r) {
    // File order starts at the origin corner: bottom-up unless topOrigin, and right to left when
    // rightOrigin.
    LONG y = topOrigin ? r : h - 1 - r;
    for (LONG c = 0; c < w; ++c) {
      LONG x = rightOrigin ? w - 1 - c : c;
      RGBQUAD q = RefColor(x, y);
      Bytes p;
      if (mapped) p = {static_cast<BYTE>(RefIndex(x, y, 4))};
      else if (greyType) p = {RefGrey(x, y)};
      else if (depth == 16) {
        // 16-bit pixels set the top bit and use 555, so BmpTrueExpected(16, ..., false) is their
        // expected image.
        uint32_t v = 0x8000 | (q.rgbRed >> 3) << 10 | (q.rgbGreen >> 3) << 5 | q.rgbBlue >> 3;
        p = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
      } else {
        p = {q.rgbBlue, q.rgbGreen, q.rgbRed};
        if (depth == 32) p.push_back(RefAlpha(x, y));
      }
      stream.push_back(p);
    }
  }
  if (!rle) {
    for (const Bytes& p : stream) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
  // Packets run across line ends, as the format allows.
  for (size_t i = 0; i < stream.size();) {
    // A run packet has the header 0x80 | (count - 1) followed by one pixel, and covers up to 128
    // equal pixels.
    size_t run = 1;
    while (i + run < stream.size() && stream[i + run] == stream[i] && run < 128) ++run;
    if (run > 1) {
      b.push_back(static_cast<BYTE>(0x80 | (run - 1)));
      b.insert(b.end(), stream[i].begin(), stream[i].end());
      i += run;
      continue;
    }
    // A raw packet grows while each pixel differs from the one before. For example, A B C C gives
    // a raw packet A B C and then a raw packet holding the last C.
    size_t raw = 1;
    while (i + raw < stream.size() && raw < 128 && stream[i + raw] != stream[i + raw - 1]) ++raw;
    b.push_back(static_cast<BYTE>(raw - 1));
    for (size_t k = 0; k < raw; ++k) b.insert(b.end(), stream[i + k].begin(), stream[i + k].end());
    i += raw;
  }
  return b;
}

Bytes GifFile(int sw, int sh, int left, int top, int w, int h, bool interlace, bool transparent) {
  return GifFileImpl(sw, sh, left, top, w, h, interlace, transparent);
}

Bytes WmfFile() {
  Bytes b;
  Append(b, {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 100, 0, 100, 0, 0xA0, 5, 0, 0, 0, 0, 0, 0});
  Append(b, {1, 0, 9, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The bytes only need to be recognised. The decode tests expect this file to be refused as
  // unsupported.
  return b;
}

Bytes EmfFile() {
  Bytes b(88, 0);
  Put32(b, 0, 1);
  Put32(b, 4, 88);
  std::memcpy(&b[40], " EMF", 4);
  return b;
}

Bytes PictFile() {
  Bytes b(512, 0);
  Append(b, {0, 40, 0, 0, 0, 0, 0, 10, 0, 10, 0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00});
  // The first 512 bytes stay zero, the short picture header follows, and the file is padded to 560
  // bytes.
  b.resize(560, 0);
  return b;
}

// ---- TIFF (written with libtiff) ----

namespace {

tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  // It copies at most what lies between pos and the end. A position at or past the end gives 0
  // bytes.
  size_t k = b->pos >= b->bytes.size() ? 0 : std::min(static_cast<size_t>(n), b->bytes.size() - b->pos);
  std::memcpy(buf, b->bytes.data() + b->pos, k);
  b->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t TiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  // Writing past the end grows the buffer and zero-fills any gap left by an earlier seek.
  if (b->bytes.size() < b->pos + static_cast<size_t>(n)) b->bytes.resize(b->pos + static_cast<size_t>(n));
  std::memcpy(b->bytes.data() + b->pos, buf, static_cast<size_t>(n));
  b->pos += static_cast<size_t>(n);
  return n;
}
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* b = static_cast<TiffBuffer*>(h);
  // The new position is off added to 0, to pos or to the size. Seeking past the end is allowed,
  // and a later write fills the gap.
  b->pos = static_cast<size_t>(off) + (whence == SEEK_CUR ? b->pos : whence == SEEK_END ? b->bytes.size() : 0);
  return b->pos;
}
// Close frees nothing, the size is the buffer's, and mapping is declined by returning 0, so
// libtiff goes through TiffRead and TiffWrite.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffBuffer*>(h)->bytes.size(); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// RGB has 3 colour samples, and every other photometric has 1.
uint16_t TiffColours(const TiffLayout& l) { return l.photometric == PHOTOMETRIC_RGB ? 3 : 1; }
uint16_t TiffSamples(const TiffLayout& l) {
  // An extra sample, the alpha, adds one more.
  return static_cast<uint16_t>(TiffColours(l) + (l.extra == TiffLayout::kNoExtra ? 0 : 1));
}

// Sample s (colours, then alpha) of the stored pixel (x, y). 16-bit samples get a low byte of 0xC0 or more, so
// that for the darker ones rounding to 8 bits gives another value than taking the high byte.
uint32_t TiffSample(const TiffLayout& l, int x, int y, int s) {
  static const BYTE kFirst[2][4] = {{30, 180, 60, 192}, {200, 100, 50, 0}};
  const bool alpha = s == TiffColours(l);
  auto value = [&](int c) -> uint32_t {
    // Alpha (c = 3) and the colours use different formulas, e.g. colour 0 at (2, 1) is (74 + 91 +
    // 17) & 255 = 182.
    uint32_t v = (c == 3 ? x * 67 + y * 23 + 101 : x * 37 + y * 91 + c * 59 + 17) & 255;
    if (y == 0 && x < 2) v = kFirst[x][c];
    // For 16 bits the 8-bit value becomes the high byte, and the low byte is 0xC0 plus 0..63, so
    // 182 becomes at least 0xB6C0.
    return l.bits == 16 ? v << 8 | 0xC0 | ((x * 53 + y * 29 + c * 7) & 0x3F) : v;
  };
  const uint32_t a = value(3);
  if (alpha) return a;
  const uint32_t c = value(s);
  // Associated alpha stores colours already multiplied by alpha: c * a / 255, or / 65535 for 16
  // bits.
  return l.extra == EXTRASAMPLE_ASSOCALPHA ? c * a / (l.bits == 16 ? 65535 : 255) : c;
}

}  // namespace

// TiffPtr owns the handle. The buffer must outlive it, because every callback works on the buffer.
TiffPtr OpenTiff(TiffBuffer& buffer, const char* mode) {
  TiffPtr t(TIFFClientOpen("memory", mode, &buffer, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                           TiffUnmap));
  if (!t) throw std::runtime_error("libtiff cannot open the buffer");
  return t;
}

Bytes TiffFile(const TiffLayout& l) {
  TiffBuffer buffer;
  // Mode "wb" or "wl" picks big- or little-endian byte order.
  TiffPtr tif = OpenTiff(buffer, l.bigEndian ? "wb" : "wl");
  TIFF* t = tif.get();
  const uint16_t samples = TiffSamples(l);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(l.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(l.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  // With Deflate the horizontal predictor is also set, so the reader must undo the prediction too.
  if (l.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (l.extra >= 0) {
    const uint16_t kind = static_cast<uint16_t>(l.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  // Strips are 4 rows and tiles 16 x 16, so a picture 17 pixels wide needs two tile columns, the
  // second mostly padding.
  const int tw = 16, th = l.tiled ? 16 : 4;
  if (l.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, th);
  }
  // Samples first .. first + count - 1 of a block of pixels, in host order (libtiff swaps them as it writes).
  auto block = [&](int x0, int y0, int w, int h, int first, int count) {
    // Places outside the picture stay 0, which fills the unused part of edge tiles. at = (y * w +
    // x) * count + k interleaves the samples, and count is 1 for planar data. 16-bit values are
    // copied in host order.
    Bytes b(static_cast<size_t>(w) * h * count * (l.bits / 8), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < count; ++k) {
          if (x0 + x >= l.width || y0 + y >= l.height) continue;
          const uint32_t v = TiffSample(l, x0 + x, y0 + y, first + k);
          const size_t at = (static_cast<size_t>(y) * w + x) * count + k;
          if (l.bits == 16) {
            const uint16_t v16 = static_cast<uint16_t>(v);
            std::memcpy(&b[2 * at], &v16, 2);
          } else {
            b[at] = static_cast<BYTE>(v);
          }
        }
    return b;
  };
  // Planar data writes each sample as its own plane, with one sample per pixel. Contiguous data
  // writes a single plane with all samples.
  const int planes = l.planar ? samples : 1, count = l.planar ? 1 : samples;
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < l.height; y += th) {
      if (!l.tiled) {
        Bytes b = block(0, y, l.width, std::min<int>(th, l.height - y), p, count);
        // TIFFComputeStrip maps row y of plane p to its strip number.
        if (TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, p), b.data(), static_cast<tmsize_t>(b.size())) < 0)
          throw std::runtime_error("tiff fixture strip");
        continue;
      }
      for (int x = 0; x < l.width; x += tw) {
        Bytes b = block(x, y, tw, th, p, count);
        if (TIFFWriteTile(t, b.data(), x, y, 0, static_cast<uint16_t>(p)) < 0)
          throw std::runtime_error("tiff fixture tile");
      }
    }
  // libtiff writes the directory when the file is closed, so reset must come before the buffer's
  // bytes are returned.
  tif.reset();
  return buffer.bytes;
}

CWinBmp TiffStored(const TiffLayout& l) {
  // Orientation is undone by reading the stored pixel from the mirrored place, e.g. BOTRIGHT at
  // (0, 0) of a 7 x 5 picture reads stored (6, 4). Samples are cut to 8 bits by taking the high
  // byte, and colours with associated alpha stay multiplied, as stored.
  const bool flipX = l.orientation == ORIENTATION_TOPRIGHT || l.orientation == ORIENTATION_BOTRIGHT;
  const bool flipY = l.orientation == ORIENTATION_BOTLEFT || l.orientation == ORIENTATION_BOTRIGHT;
  const bool alpha = l.extra != TiffLayout::kNoExtra;
  CWinBmp bmp = Image(l.width, l.height, [&](int x, int y) {
    const int sx = flipX ? l.width - 1 - x : x, sy = flipY ? l.height - 1 - y : y;
    auto at = [&](int s) { return static_cast<BYTE>(TiffSample(l, sx, sy, s) >> (l.bits - 8)); };
    const BYTE a = alpha ? at(TiffColours(l)) : 255;
    if (l.photometric != PHOTOMETRIC_RGB) return Grey(at(0), a);
    return RGBQUAD{at(2), at(1), at(0), a};
  });
  bmp.SetHasAlpha(alpha);
  return bmp;
}

// Tests index into this list and name their cases from it, so it must come out in the same order
// on every call.
std::vector<Fixture> AllFixtures() {
  std::vector<Fixture> f;
  const LONG w = 7, h = 3;
  f.push_back(Make("bmp-1", PicFormat::kBmp, BmpIndexed(1, w, h, false), IndexedImage(w, h, 2)));
  f.push_back(Make("bmp-4", PicFormat::kBmp, BmpIndexed(4, w, h, false), IndexedImage(w, h, 4)));
  f.push_back(Make("bmp-8-topdown", PicFormat::kBmp, BmpIndexed(8, w, h, true), IndexedImage(w, h, 4)));
  f.push_back(Make("bmp-core-8", PicFormat::kBmp, BmpCore8(w, h), IndexedImage(w, h, 4)));
  f.push_back(Make("bmp-rle8", PicFormat::kBmp, BmpRle(8, 9, 4), IndexedImage(9, 4, 4)));
  f.push_back(Make("bmp-rle4", PicFormat::kBmp, BmpRle(4, 9, 4), IndexedImage(9, 4, 4)));
  f.push_back(Make("bmp-16-555", PicFormat::kBmp, BmpTrue(16, w, h, false, false), BmpTrueExpected(16, w, h, false)));
  f.push_back(Make("bmp-16-565", PicFormat::kBmp, BmpTrue(16, w, h, true, true), BmpTrueExpected(16, w, h, true)));
  f.push_back(Make("bmp-24", PicFormat::kBmp, BmpTrue(24, w, h, false, false), RefImage(w, h, false)));
  f.push_back(Make("bmp-24-topdown", PicFormat::kBmp, BmpTrue(24, w, h, true, false), RefImage(w, h, false)));
  f.push_back(Make("bmp-32", PicFormat::kBmp, BmpTrue(32, w, h, false, false), RefImage(w, h, true), 0, true));
  f.push_back(Make("bmp-32-v5-alpha", PicFormat::kBmp, BmpTrue(32, w, h, false, true), RefImage(w, h, true), 0, true));
  // After the BMP set come the TGA, PCX, PGM, PNG and GIF groups, in that order.
  for (auto* group : {&TgaFixtures, &PcxFixtures, &PgmFixtures, &PngFixtures, &GifFixtures})
    for (Fixture& x : (*group)()) f.push_back(std::move(x));

  CWinBmp opaque = RefImage(w, h, false), alpha = RefImage(w, h, true);
  // These two TIFF files come from the kit's own encoder, so they exercise the decoder only on
  // what that encoder writes.
  f.push_back(Make("tiff-rgb", PicFormat::kTiff, CTIFFEncoder().MakeMemoryFromBmp(opaque), opaque));
  f.push_back(Make("tiff-rgba", PicFormat::kTiff, CTIFFEncoder().MakeMemoryFromBmp(alpha), alpha, 0, true));
  // Layouts other programs write, read by other paths of the decoder.
  const TiffLayout planarTiles{.bits = 16, .planar = true, .tiled = true, .bigEndian = true, .width = 17, .height = 16};
  // planarTiles is 16-bit, planar, tiled, big-endian and 17 x 16. flippedPlanes is planar in
  // strips, with associated alpha and BOTRIGHT orientation, at 7 x 5.
  const TiffLayout flippedPlanes{
      .planar = true, .extra = EXTRASAMPLE_ASSOCALPHA, .orientation = ORIENTATION_BOTRIGHT, .width = 7, .height = 5};
  for (const TiffLayout& l : {planarTiles, flippedPlanes}) {
    std::string name = l.tiled ? "tiff-rgba16-planar-tiles" : "tiff-rgba8-planar-flipped";
    f.push_back(Make(name, PicFormat::kTiff, TiffFile(l), TiffStored(l), 0, true));
  }
  CJPEGEncoder jpeg;
  jpeg.SetQuality(95);
  CWinBmp smooth = Smooth(16, 16);
  // JPEG is lossy, hence the tolerance of 12 against the smooth source.
  f.push_back(Make("jpeg", PicFormat::kJpeg, jpeg.MakeMemoryFromBmp(smooth), smooth, 12));

  // DOS EPS: a 30-byte header, a PostScript section and the TIFF preview.
  std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 7 3\n";
  Bytes tiff = CTIFFEncoder().MakeMemoryFromBmp(opaque);
  Bytes eps(30, 0);
  // The PostScript start and length go at offsets 4 and 8, and the TIFF preview's start and length
  // at 20 and 24. The PostScript text and then the preview follow the 30-byte header.
  Put32(eps, 0, 0xC6D3D0C5u);
  Put32(eps, 4, 30);
  Put32(eps, 8, static_cast<uint32_t>(ps.size()));
  Put32(eps, 20, static_cast<uint32_t>(30 + ps.size()));
  Put32(eps, 24, static_cast<uint32_t>(tiff.size()));
  Put16(eps, 28, 0xFFFF);
  eps.insert(eps.end(), ps.begin(), ps.end());
  eps.insert(eps.end(), tiff.begin(), tiff.end());
  f.push_back(Make("eps-tiff-preview", PicFormat::kEps, eps, opaque));
  return f;
}

}  // namespace fixtures
