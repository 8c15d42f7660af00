/*
 * Writes a bitmap as a Windows BMP by laying out the file header, info header and bottom-up pixel
 * rows in one zero-filled buffer; MakeFileFromBmp then passes that buffer to WriteFile.
 * CheckEncodable and WriteFile are shared with the other encoders, so each format refuses an empty
 * bitmap and reports write errors the same way.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decoders.h"
#include "enc_common.h"
#include "ryx/byteorder.h"
#include "ryx/imaging/encoders.h"

namespace ryx::imaging {

void CheckEncodable(const CWinBmp* bmp, const char* format) {
  if (bmp == nullptr || bmp->IsEmpty())
    throw CTextException(ImgErr::kBadArgument, std::string("Cannot write an empty bitmap as ") + format + ".");
}

void WriteFile(const char* path, const std::vector<BYTE>& bytes) {
  // The path is copied first so the error text can still be built for a null path.
  std::string name = path ? path : "";
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (f == nullptr)
    throw CTextException(ImgErr::kFileWrite,
                         "Cannot create the file \"" + name + "\": " + std::strerror(errno) + ".");
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and a failing close, where buffered bytes are flushed,
  // also counts as a write error.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw CTextException(ImgErr::kFileWrite, "Cannot write the file \"" + name + "\".");
}

}  // namespace ryx::imaging

using namespace ryx::imaging;
using ryx::StoreLe16;
using ryx::StoreLe32;

std::vector<BYTE> CBmpEncoder::MakeMemoryFromBmp(const CWinBmp& bmp) {
  CheckEncodable(&bmp, "BMP");
  const LONG w = bmp.GetWidth(), h = bmp.GetHeight();
  // Alpha is written only when the encoder keeps it and the bitmap has it; otherwise each fourth
  // byte is dropped and the pixels are 24-bit.
  const bool alpha = keepAlpha_ && bmp.HasAlpha();
  const WORD bits = alpha ? 32 : 24;
  // A version-4 header names the alpha channel's mask, so readers take the fourth byte as alpha.
  constexpr size_t kV4HeaderSize = 108;
  const size_t headerSize = alpha ? kV4HeaderSize : sizeof(BITMAPINFOHEADER);
  const size_t stride = CWinBmp::DibStride(w, bits);
  const size_t offBits = kBitmapFileHeaderSize + headerSize;
  const uint64_t total = offBits + stride * static_cast<uint64_t>(h);
  // The size field at offset 2 holds 32 bits, and this check also keeps the size_t casts below
  // lossless.
  if (total > 0xFFFFFFFFu) throw CTextException(ImgErr::kTooLarge, "The image is too large for a BMP file.");
  std::vector<BYTE> out(static_cast<size_t>(total), 0);
  out[0] = 'B';
  out[1] = 'M';
  StoreLe32(out, 2, static_cast<uint32_t>(total));
  StoreLe32(out, 10, static_cast<uint32_t>(offBits));
  const size_t ih = kBitmapFileHeaderSize;
  StoreLe32(out, ih + 0, static_cast<uint32_t>(headerSize));
  StoreLe32(out, ih + 4, static_cast<uint32_t>(w));
  StoreLe32(out, ih + 8, static_cast<uint32_t>(h));
  StoreLe16(out, ih + 12, 1);
  StoreLe16(out, ih + 14, bits);
  StoreLe32(out, ih + 16, alpha ? BI_BITFIELDS : BI_RGB);
  StoreLe32(out, ih + 20, static_cast<uint32_t>(stride * static_cast<size_t>(h)));
  StoreLe32(out, ih + 24, static_cast<uint32_t>(bmp.GetBMI()->biXPelsPerMeter));
  StoreLe32(out, ih + 28, static_cast<uint32_t>(bmp.GetBMI()->biYPelsPerMeter));
  if (alpha) {
    StoreLe32(out, ih + 40, 0x00FF0000);  // red
    StoreLe32(out, ih + 44, 0x0000FF00);  // green
    StoreLe32(out, ih + 48, 0x000000FF);  // blue
    StoreLe32(out, ih + 52, 0xFF000000);  // alpha
    StoreLe32(out, ih + 56, 0x73524742);  // colour space "sRGB"
  }
  const size_t pixelBytes = bits / 8;
  std::vector<BYTE> bgra(static_cast<size_t>(w) * 4);
  for (LONG y = 0; y < h; ++y) {
    bmp.GetLineBGRA(y, bgra.data());
    // Row padding stays zero from the buffer's fill; for example, width 5 at 24 bits copies 15
    // bytes into a 16-byte row.
    BYTE* d = out.data() + offBits + static_cast<size_t>(h - 1 - y) * stride;  // bottom-up
    for (LONG x = 0; x < w; ++x) std::memcpy(d + pixelBytes * x, &bgra[4 * static_cast<size_t>(x)], pixelBytes);
  }
  return out;
}

void CBmpEncoder::MakeFileFromBmp(const char* path, const CWinBmp* bmp) {
  // The pointer is checked here because it is dereferenced before MakeMemoryFromBmp can check it.
  CheckEncodable(bmp, "BMP");
  WriteFile(path, MakeMemoryFromBmp(*bmp));
}
