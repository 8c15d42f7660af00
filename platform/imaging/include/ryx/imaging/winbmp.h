// The kit's Windows bitmap: 8, 24 or 32 bits per pixel, lines addressed top line first through a line array.
// 32-bit pixels are B, G, R, A in memory; images without alpha carry 255 in the fourth byte when a decoder made
// them. The pixels are owned, or (AttachDIB) a host's DIB memory used in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ryx/imaging/dib.h"
#include "ryx/imaging/textexception.h"

// Largest image the kit creates: each side and the pixel count (a 32-bit image of this count is 256 MB).
constexpr LONG kMaxImageSide = 32768;
constexpr uint64_t kMaxImagePixels = uint64_t{1} << 26;

class CWinBmp {
 public:
  CWinBmp();
  CWinBmp(const CWinBmp& other);
  CWinBmp& operator=(const CWinBmp& other);
  CWinBmp(CWinBmp&& other) noexcept;
  CWinBmp& operator=(CWinBmp&& other) noexcept;
  virtual ~CWinBmp();

  // Run-time class name; classes derived from the kit's bitmap report their own.
  virtual const char* GetClassName() const { return "CWinBmp"; }

  // New owned image, zero-filled (8-bit images get a grey palette). Throws kBadArgument or kTooLarge.
  void Create(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha);
  // The same for a caller that writes every byte of every line: the pixels are not zero-filled first, and
  // an owned buffer of the same size is used again.
  void CreateForOverwrite(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha);
  // Wraps a host's DIB: a copy of the 40-byte header is kept, the pixels are used in place (bottom-up when
  // biHeight is positive). BI_RGB with 8, 24 or 32 bits only. The memory must outlive the wrap.
  void AttachDIB(const BITMAPINFOHEADER* header, BYTE* bits);
  // Copies a packed DIB (header, masks, palette, pixels: a clipboard CF_DIB) into a 32-bit owned image.
  void CreateFromPackedDIB(const BYTE* dib, size_t size);
  // A packed 32-bit BI_RGB DIB of this image, bottom-up, as the clipboard takes it.
  std::vector<BYTE> GetPackedDIB() const;
  void Clear();
  void Swap(CWinBmp& other) noexcept;

  bool IsEmpty() const { return width_ == 0; }
  LONG GetWidth() const { return width_; }
  LONG GetHeight() const { return height_; }
  WORD GetBitsPerPixel() const { return bpp_; }
  bool HasAlpha() const { return alpha_; }
  void SetHasAlpha(bool alpha) { alpha_ = alpha; }
  size_t GetBytesPerLine() const { return stride_; }
  bool OwnsPixels() const { return external_ == nullptr; }

  // Line pointers, index 0 the top line; null when empty.
  BYTE** GetLineArray() { return lines_.empty() ? nullptr : lines_.data(); }
  const BYTE* const* GetLineArray() const { return lines_.empty() ? nullptr : lines_.data(); }
  BYTE* GetLine(LONG y) { return lines_[static_cast<size_t>(y)]; }
  const BYTE* GetLine(LONG y) const { return lines_[static_cast<size_t>(y)]; }
  // Header describing the pixels as they lie in memory (negative height for the kit's own top-down storage).
  const BITMAPINFOHEADER* GetBMI() const { return &bmi_; }

  // Palette of 8-bit images (256 entries); empty otherwise.
  RGBQUAD* GetPalette() { return palette_.empty() ? nullptr : palette_.data(); }
  const RGBQUAD* GetPalette() const { return palette_.empty() ? nullptr : palette_.data(); }
  int GetNumColors() const { return static_cast<int>(palette_.size()); }
  void SetPaletteEntry(int index, BYTE r, BYTE g, BYTE b, BYTE a);

  // Line y as 32-bit B, G, R, A pixels, whatever the depth (out holds width x 4 bytes).
  void GetLineBGRA(LONG y, BYTE* out) const;

  // DIB line length for a width and depth: rounded up to whole 32-bit words.
  static size_t DibStride(LONG width, WORD bitsPerPixel);

 private:
  void Rebuild(BYTE* base, bool bottomUp);

  LONG width_ = 0;
  LONG height_ = 0;
  WORD bpp_ = 0;
  bool alpha_ = false;
  size_t stride_ = 0;
  struct FreePixels {
    void operator()(BYTE* p) const;
  };
  void Shape(LONG width, LONG height, WORD bitsPerPixel, bool hasAlpha);

  std::unique_ptr<BYTE[], FreePixels> pixels_;  // owned storage, top line first
  size_t pixelBytes_ = 0;
  BYTE* external_ = nullptr;  // attached host memory
  bool externalBottomUp_ = false;
  std::vector<BYTE*> lines_;
  std::vector<RGBQUAD> palette_;
  BITMAPINFOHEADER bmi_{};
};
