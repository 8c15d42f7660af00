/*
 * A bitmap that either owns its pixel buffer or wraps a host's DIB memory, with a pointer per
 * line, a palette for 8-bit images and an info header. Reshaping calls build a fresh object and
 * swap it in last, so a refused shape leaves the previous image in place. Owned images run
 * top-down with a negative header height. An attached bottom-up DIB is reordered through the line
 * array, so callers always index lines from the top.
 */
#include "ryx/imaging/winbmp.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "decoders.h"

using ryx::imaging::Fail;

CWinBmp::CWinBmp() = default;

CWinBmp::CWinBmp(const CWinBmp& other) { *this = other; }

CWinBmp& CWinBmp::operator=(const CWinBmp& other) {
  if (this == &other) return *this;
  CWinBmp copy;
  if (!other.IsEmpty()) {
    // A copy always owns its pixels, even of an attached host bitmap.
    copy.CreateForOverwrite(other.width_, other.height_, other.bpp_, other.alpha_);
    // Copying through GetLine also turns a bottom-up host bitmap into the copy's top-down layout;
    // the header is rebuilt, keeping only the resolution.
    for (LONG y = 0; y < other.height_; ++y) std::copy_n(other.GetLine(y), other.stride_, copy.GetLine(y));
    copy.palette_ = other.palette_;
    copy.bmi_.biXPelsPerMeter = other.bmi_.biXPelsPerMeter;
    copy.bmi_.biYPelsPerMeter = other.bmi_.biYPelsPerMeter;
  }
  Swap(copy);
  return *this;
}

CWinBmp::CWinBmp(CWinBmp&& other) noexcept { Swap(other); }

// other is emptied into a temporary, and this object's old contents are destroyed with that
// temporary.
CWinBmp& CWinBmp::operator=(CWinBmp&& other) noexcept {
  if (this != &other) {
    CWinBmp moved;
    moved.Swap(other);
    Swap(moved);
  }
  return *this;
}

CWinBmp::~CWinBmp() = default;

void CWinBmp::Swap(CWinBmp& other) noexcept {
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(bpp_, other.bpp_);
  std::swap(alpha_, other.alpha_);
  std::swap(stride_, other.stride_);
  pixels_.swap(other.pixels_);  // the buffers stay where they are, so the line arrays stay valid
  std::swap(pixelBytes_, other.pixelBytes_);
  std::swap(external_, other.external_);
  std::swap(externalBottomUp_, other.externalBottomUp_);
  lines_.swap(other.lines_);
  palette_.swap(other.palette_);
  std::swap(bmi_, other.bmi_);
}

// Rows are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, rounded up to 128 bits,
// which is 16 bytes.
size_t CWinBmp::DibStride(LONG width, WORD bitsPerPixel) {
  return ((static_cast<uint64_t>(width) * bitsPerPixel + 31) / 32) * 4;
}

void CWinBmp::Clear() {
  CWinBmp empty;
  Swap(empty);
}

static void CheckShape(LONG width, LONG height, WORD bpp) {
  if (bpp != 8 && bpp != 24 && bpp != 32)
    throw CTextException(ImgErr::kBadArgument,
                         "Bitmaps of " + std::to_string(bpp) + " bits per pixel are not supported.");
  if (width <= 0 || height <= 0)
    throw CTextException(ImgErr::kBadArgument, "A bitmap needs a width and a height of at least one pixel.");
  // The area is multiplied in 64 bits so it cannot overflow, and these limits are checked before
  // any stride times height is computed.
  if (width > kMaxImageSide || height > kMaxImageSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxImagePixels)
    throw CTextException(ImgErr::kTooLarge, "An image of " + std::to_string(width) + " x " +
                                                std::to_string(height) + " pixels is too large.");
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// An image's pixels, not zero-filled. From 2 MB up in huge pages where the system gives them: the first
// touch of a fresh page costs a fault, tens of microseconds on a virtualised host, and a 1920 x 1080 image
// is then 4 faults instead of 2025.
BYTE* AllocatePixels(size_t bytes) {
  if (bytes < kHugePage) return static_cast<BYTE*>(std::malloc(bytes));
  // aligned_alloc needs a size that is a multiple of the alignment; a 1920 x 1080 32-bit image of
  // 8294400 bytes becomes four 2 MB pages. madvise is only advice, and its result is ignored.
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p) madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<BYTE*>(p);
}

}  // namespace

void CWinBmp::FreePixels::operator()(BYTE* p) const { std::free(p); }

// A fresh owned image of the shape, its pixels not yet written.
void CWinBmp::Shape(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha) {
  CheckShape(width, height, bitsPerPixel);
  CWinBmp fresh;
  fresh.width_ = width;
  fresh.height_ = height;
  fresh.bpp_ = bitsPerPixel;
  fresh.alpha_ = hasAlpha && bitsPerPixel == 32;
  fresh.stride_ = DibStride(width, bitsPerPixel);
  const size_t bytes = fresh.stride_ * static_cast<size_t>(height);
  // A buffer of exactly the same byte count is reused whatever its shape, for example 1920 x 1080
  // and 1080 x 1920 at 32 bits. Attached or empty images own no buffer, so they always allocate.
  if (pixels_ && pixelBytes_ == bytes) {
    fresh.pixels_ = std::move(pixels_);
  } else {
    fresh.pixels_.reset(AllocatePixels(bytes));
    if (!fresh.pixels_) throw CTextException(ImgErr::kNoMemory, "Not enough memory for the image.");
  }
  fresh.pixelBytes_ = bytes;
  // 8-bit images start with an opaque grey ramp in which entry i is (i, i, i).
  if (bitsPerPixel == 8) {
    fresh.palette_.resize(256);
    for (int i = 0; i < 256; ++i) fresh.SetPaletteEntry(i, BYTE(i), BYTE(i), BYTE(i), 255);
  }
  fresh.Rebuild(fresh.pixels_.get(), false);
  Swap(fresh);
}

void CWinBmp::Create(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha) {
  CWinBmp fresh;
  // Shape runs on an empty object, so Create never reuses the current buffer and always zero-fills
  // a new one.
  fresh.Shape(width, height, bitsPerPixel, hasAlpha);
  std::memset(fresh.pixels_.get(), 0, fresh.pixelBytes_);
  Swap(fresh);
}

void CWinBmp::CreateForOverwrite(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha) {
  // Shaping this object itself lets a same-size buffer be reused, with its bytes left as they
  // were.
  Shape(width, height, bitsPerPixel, hasAlpha);
}

void CWinBmp::AttachDIB(const BITMAPINFOHEADER* header, BYTE* bits) {
  if (header == nullptr || bits == nullptr)
    throw CTextException(ImgErr::kBadArgument, "No bitmap to wrap.");
  if (header->biCompression != BI_RGB)
    throw CTextException(ImgErr::kUnsupported, "Only uncompressed host bitmaps can be wrapped.");
  LONG height = header->biHeight;
  // INT32_MIN has no positive counterpart, so negating it below would overflow.
  if (height == INT32_MIN) throw CTextException(ImgErr::kBadArgument, "The bitmap height is invalid.");
  bool bottomUp = height > 0;
  height = height < 0 ? -height : height;
  CheckShape(header->biWidth, height, header->biBitCount);
  CWinBmp fresh;
  fresh.width_ = header->biWidth;
  fresh.height_ = height;
  fresh.bpp_ = header->biBitCount;
  fresh.stride_ = DibStride(fresh.width_, fresh.bpp_);
  // Only a pointer is kept, so the host memory must stay valid while attached; no colour table is
  // read from the host.
  fresh.external_ = bits;
  fresh.externalBottomUp_ = bottomUp;
  if (fresh.bpp_ == 8) {
    fresh.palette_.resize(256);
    for (int i = 0; i < 256; ++i) fresh.SetPaletteEntry(i, BYTE(i), BYTE(i), BYTE(i), 255);
  }
  fresh.Rebuild(bits, bottomUp);
  // This is set after Rebuild, which overwrites bmi_, so GetBMI returns the host's header
  // unchanged.
  fresh.bmi_ = *header;
  Swap(fresh);
}

void CWinBmp::Rebuild(BYTE* base, bool bottomUp) {
  lines_.resize(static_cast<size_t>(height_));
  for (LONG y = 0; y < height_; ++y) {
    size_t row = static_cast<size_t>(bottomUp ? height_ - 1 - y : y);
    lines_[static_cast<size_t>(y)] = base + row * stride_;
  }
  bmi_ = {};
  bmi_.biSize = sizeof(BITMAPINFOHEADER);
  bmi_.biWidth = width_;
  bmi_.biHeight = bottomUp ? height_ : -height_;
  bmi_.biPlanes = 1;
  bmi_.biBitCount = bpp_;
  bmi_.biCompression = BI_RGB;
  bmi_.biSizeImage = static_cast<DWORD>(stride_ * static_cast<size_t>(height_));
  bmi_.biClrUsed = bpp_ == 8 ? 256 : 0;
}

void CWinBmp::SetPaletteEntry(int index, BYTE r, BYTE g, BYTE b, BYTE a) {
  if (index < 0 || static_cast<size_t>(index) >= palette_.size()) return;
  palette_[static_cast<size_t>(index)] = RGBQUAD{b, g, r, a};
}

// out needs width * 4 bytes; 24-bit pixels get alpha 255, and 8-bit pixels take alpha from the
// palette entry's reserved byte.
void CWinBmp::GetLineBGRA(LONG y, BYTE* out) const {
  const BYTE* line = GetLine(y);
  switch (bpp_) {
    case 32:
      std::copy_n(line, static_cast<size_t>(width_) * 4, out);
      break;
    case 24:
      for (LONG x = 0; x < width_; ++x, line += 3, out += 4) {
        out[0] = line[0];
        out[1] = line[1];
        out[2] = line[2];
        out[3] = 255;
      }
      break;
    case 8:
      for (LONG x = 0; x < width_; ++x, out += 4) {
        const RGBQUAD& q = palette_[line[x]];
        out[0] = q.rgbBlue;
        out[1] = q.rgbGreen;
        out[2] = q.rgbRed;
        out[3] = q.rgbReserved;
      }
      break;
    default:
      break;
  }
}

std::vector<BYTE> CWinBmp::GetPackedDIB() const {
  if (IsEmpty()) throw CTextException(ImgErr::kBadArgument, "The bitmap is empty.");
  // The output is always 32 bits with a positive height, so rows need no padding and line y is
  // stored at row height - 1 - y.
  size_t stride = static_cast<size_t>(width_) * 4;
  std::vector<BYTE> out(sizeof(BITMAPINFOHEADER) + stride * static_cast<size_t>(height_));
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = width_;
  h.biHeight = height_;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(stride * static_cast<size_t>(height_));
  h.biXPelsPerMeter = bmi_.biXPelsPerMeter;
  h.biYPelsPerMeter = bmi_.biYPelsPerMeter;
  std::memcpy(out.data(), &h, sizeof(h));
  BYTE* bits = out.data() + sizeof(h);
  for (LONG y = 0; y < height_; ++y)
    GetLineBGRA(y, bits + static_cast<size_t>(height_ - 1 - y) * stride);
  return out;
}

void CWinBmp::CreateFromPackedDIB(const BYTE* dib, size_t size) {
  // Decoding into a temporary leaves this bitmap unchanged when the DIB is refused.
  CWinBmp decoded;
  ryx::imaging::DecodeDib(dib, size, 0, false, decoded);
  Swap(decoded);
}
