/*
 * Turns a document's interleaved 8-bit RGB or RGBA pixels into PNG or TIFF bytes and writes them
 * to a path, and reads any picture the imaging layer can decode back into such a document.
 * SaveDocument checks the document's shape first, because both encoders walk width × height ×
 * planes bytes through At. It then encodes wholly in memory and hands the bytes to a single
 * whole-file write. Loading and TIFF saving pass through the imaging layer's 32-bit bitmap, whose
 * byte order swaps the document's first and third planes.
 */
#include "ryx/imagehost/document.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ryx/imaging/imaging.h"
#include "ryx/output_file.h"

namespace imagehost {
namespace {

// Stores the reason only when the caller asked for one, and always returns false, so each failure
// path ends in one return.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The imaging layer writes TIFF; PNG goes straight through libpng, which the layer reads with. Both are made
// in memory, then written whole.
bool EncodePng(const Document& d, std::vector<uint8_t>* out, std::string* error) {
  // With no error handlers given, libpng reports errors by jumping back to the setjmp point set
  // below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Fail(error, "out of memory for a PNG picture");
  }
  // Any libpng error after this point lands here: the structs are freed, and whatever bytes were
  // already appended to out stay there for the caller to discard.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail(error, "cannot make a PNG picture of the document");
  }
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep data, png_size_t size) {
        // Appends each chunk libpng emits to the vector given as the io pointer. The flush
        // callback can be empty because nothing reaches a file until the whole picture is done.
        auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(d.width), static_cast<png_uint_32>(d.height), 8,
               d.planes == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Resolution in pixels per metre, from the document's pixels per inch.
  const auto ppm = [](Fixed res) { return static_cast<png_uint_32>(res / 65536.0 / 0.0254 + 0.5); };
  // hres and vres are 16.16 fixed pixels per inch. For example, 72 dpi gives 72 / 0.0254 = 2834.6,
  // which rounds to 2835 pixels per metre.
  png_set_pHYs(png, info, ppm(d.hres), ppm(d.vres), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // Each row is width × planes bytes starting at At(0, y), which matches the 8-bit RGB or RGBA
  // layout declared in the header.
  for (int y = 0; y < d.height; ++y) png_write_row(png, const_cast<png_bytep>(d.At(0, y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool EncodeTiff(const Document& d, std::vector<uint8_t>* out, std::string* error) {
  try {
    CWinBmp bmp;
    // A 32-bit bitmap gives every line four bytes a pixel; its alpha is kept only for four-plane
    // documents.
    bmp.Create(d.width, d.height, 32, d.planes == 4);
    for (int y = 0; y < d.height; ++y) {
      BYTE* line = bmp.GetLine(y);
      for (int x = 0; x < d.width; ++x) {
        const uint8_t* p = d.At(x, y);
        // Planes 0 and 2 swap places for the bitmap's order, and a three-plane document gets an
        // opaque alpha of 255.
        line[4 * x + 0] = p[2];
        line[4 * x + 1] = p[1];
        line[4 * x + 2] = p[0];
        line[4 * x + 3] = d.planes == 4 ? p[3] : 255;
      }
    }
    CTIFFEncoder tiff;
    tiff.SetResolution(d.hres / 65536.0, d.vres / 65536.0);
    *out = tiff.MakeMemoryFromBmp(bmp);
  } catch (const CTextException& e) {
    return Fail(error, std::string("cannot make a TIFF picture of the document: ") + e.what());
  }
  return true;
}

}  // namespace

bool SaveDocument(const Document& document, const std::string& path, DocumentFormat format, std::string* error,
                  bool replace) {
  // Both encoders read exactly width × height × planes bytes, so any other buffer size is refused
  // here. For example, a 2 × 2 RGBA document must hold 16 bytes.
  if (document.imageMode != kImageModeRGB || (document.planes != 3 && document.planes != 4) ||
      document.width <= 0 || document.height <= 0 ||
      document.pixels.size() != static_cast<size_t>(document.width) * document.height * document.planes) {
    return Fail(error, "only RGB and RGBA documents can be saved");
  }
  std::vector<uint8_t> bytes;
  if (!(format == DocumentFormat::kPng ? EncodePng(document, &bytes, error) : EncodeTiff(document, &bytes, error))) {
    return false;
  }
  // replace goes unchanged to the whole-file write, which receives only a completely encoded
  // picture.
  return ryx::files::WriteWholeFile(path, bytes.data(), bytes.size(), replace, error);
}

bool LoadDocument(const std::string& path, Document* document, std::string* error) {
  CWinBmp bmp;
  try {
    CAnyPicDecoder decoder;
    decoder.MakeBmpFromFile(path.c_str(), &bmp);
  } catch (const CTextException& e) {
    return Fail(error, path + ": " + e.what());
  }
  // The document is built in a local and moved out only after every row is copied, so a failed
  // decode leaves *document untouched.
  Document d;
  d.width = bmp.GetWidth();
  d.height = bmp.GetHeight();
  d.planes = bmp.HasAlpha() ? 4 : 3;
  d.pixels.resize(static_cast<size_t>(d.width) * d.height * d.planes);
  // One line of four bytes a pixel, refilled for each row in BGRA order and reordered into the
  // document's RGB(A) planes.
  std::vector<BYTE> line(static_cast<size_t>(d.width) * 4);
  for (int y = 0; y < d.height; ++y) {
    bmp.GetLineBGRA(y, line.data());
    for (int x = 0; x < d.width; ++x) {
      uint8_t* p = d.At(x, y);
      p[0] = line[4 * x + 2];
      p[1] = line[4 * x + 1];
      p[2] = line[4 * x + 0];
      if (d.planes == 4) p[3] = line[4 * x + 3];
    }
  }
  *document = std::move(d);
  return true;
}

}  // namespace imagehost
