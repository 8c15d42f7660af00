// The any-format decoder: recognises an image file by its content (never by its name) and decodes it into a
// 32-bit B, G, R, A bitmap. Every failure is a CTextException with a text for the user; a failed decode
// leaves the target bitmap unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "ryx/imaging/winbmp.h"

enum class PicFormat {
  kUnknown,
  kBmp,
  kTga,
  kTiff,
  kJpeg,
  kPng,
  kGif,
  kPcx,
  kPgm,
  kEps,
  kPict,  // recognised, not decoded
  kWmf,   // recognised, not decoded
  kEmf,   // recognised, not decoded
};

class CAnyPicDecoder {
 public:
  static PicFormat DetectFormat(const BYTE* data, size_t size);
  static const char* FormatName(PicFormat format);

  // Files larger than this are refused before they are read.
  static constexpr size_t kMaxFileSize = size_t{1} << 30;

  void MakeBmpFromFile(const char* path, CWinBmp* bmp);
  void MakeBmpFromMemory(const BYTE* data, size_t size, CWinBmp* bmp);

  // Format of the last file or buffer given to the decoder (also after a failed decode).
  PicFormat GetLastFormat() const { return lastFormat_; }

 private:
  PicFormat lastFormat_ = PicFormat::kUnknown;
};
