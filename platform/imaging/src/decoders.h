// Internal: the per-format decoders and the bounds-checked byte access they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ryx/byteorder.h"
#include "ryx/imaging/anydec.h"
#include "ryx/imaging/textexception.h"
#include "ryx/imaging/winbmp.h"

namespace ryx::imaging {

[[noreturn]] void Fail(ImgErr code, const char* format, const std::string& what);

// Reads little- and big-endian fields of a buffer; any read past the end throws kTruncated.
class ByteReader {
 public:
  ByteReader(const BYTE* data, size_t size, const char* format) : data_(data), size_(size), format_(format) {}

  size_t size() const { return size_; }
  const BYTE* data() const { return data_; }
  bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
  void Need(size_t offset, size_t count) const {
    if (!Has(offset, count)) Fail(ImgErr::kTruncated, format_, "the file is truncated");
  }
  uint8_t U8(size_t o) const { Need(o, 1); return data_[o]; }
  uint16_t Le16(size_t o) const { Need(o, 2); return LoadLe16(data_ + o); }
  uint32_t Le32(size_t o) const { Need(o, 4); return LoadLe32(data_ + o); }
  uint16_t Be16(size_t o) const { Need(o, 2); return LoadBe16(data_ + o); }
  uint32_t Be32(size_t o) const { Need(o, 4); return LoadBe32(data_ + o); }
  const BYTE* Span(size_t o, size_t count) const { Need(o, count); return data_ + o; }
  const char* format() const { return format_; }

 private:
  const BYTE* data_;
  size_t size_;
  const char* format_;
};

// Checks a decoded size against the kit's limits before anything is allocated.
void CheckDimensions(uint64_t width, uint64_t height, const char* format);

// Sets every fourth byte of a 32-bit bitmap to 255 unless some of them is non-zero, in which case the bitmap
// is marked as having alpha. For formats whose fourth byte is "reserved" but sometimes carries alpha.
void ResolveAlphaByte(CWinBmp& bmp);

void DecodeBmp(const BYTE* data, size_t size, CWinBmp& out);
// A packed DIB: the info header, masks and palette, then the pixels (at bitsOffset when given, else after the
// palette).
void DecodeDib(const BYTE* dib, size_t size, size_t bitsOffset, bool haveBitsOffset, CWinBmp& out);
void DecodeTga(const BYTE* data, size_t size, CWinBmp& out);
void DecodeTiff(const BYTE* data, size_t size, CWinBmp& out);
void DecodeJpeg(const BYTE* data, size_t size, CWinBmp& out);
void DecodePng(const BYTE* data, size_t size, CWinBmp& out);
void DecodeGif(const BYTE* data, size_t size, CWinBmp& out);
void DecodePcx(const BYTE* data, size_t size, CWinBmp& out);
void DecodePgm(const BYTE* data, size_t size, CWinBmp& out);
void DecodeEps(const BYTE* data, size_t size, CWinBmp& out);

bool LooksLikeTga(const BYTE* data, size_t size);
bool LooksLikePcx(const BYTE* data, size_t size);

}  // namespace ryx::imaging
