// Helpers shared by the imaging tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ryx/imaging/imaging.h"

// Every pixel byte of a within tol of b; reports the first difference.
inline ::testing::AssertionResult SameImage(const CWinBmp& a, const CWinBmp& b, int tol = 0) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight())
    return ::testing::AssertionFailure() << "size " << a.GetWidth() << "x" << a.GetHeight() << " vs "
                                         << b.GetWidth() << "x" << b.GetHeight();
  // Both rows are read as BGRA, four bytes per pixel, so byte index i is pixel i / 4 and channel i
  // % 4. For example, i = 9 is pixel 2, byte 1.
  std::vector<BYTE> la(static_cast<size_t>(a.GetWidth()) * 4), lb(la.size());
  for (LONG y = 0; y < a.GetHeight(); ++y) {
    a.GetLineBGRA(y, la.data());
    b.GetLineBGRA(y, lb.data());
    for (size_t i = 0; i < la.size(); ++i)
      if (std::abs(int(la[i]) - int(lb[i])) > tol)
        return ::testing::AssertionFailure() << "pixel (" << i / 4 << ", " << y << ") byte " << i % 4 << ": "
                                             << int(la[i]) << " vs " << int(lb[i]);
  }
  return ::testing::AssertionSuccess();
}

// Decodes from memory, returning the error code (kOk on success).
inline ImgErr DecodeCode(const std::vector<BYTE>& bytes, CWinBmp* out = nullptr, std::string* text = nullptr) {
  // scratch receives the picture when the caller passes no out, so callers that want only the
  // error code still run a full decode.
  CWinBmp scratch;
  try {
    CAnyPicDecoder().MakeBmpFromMemory(bytes.data(), bytes.size(), out ? out : &scratch);
    return ImgErr::kOk;
  } catch (const CTextException& e) {
    // text is filled only on failure; on success it is left as the caller passed it.
    if (text) *text = e.GetText();
    return e.GetCode();
  }
}

inline void PrintTo(ImgErr e, std::ostream* os) {
  // kNames is indexed by the enum's integer value, so its order must follow the declaration order
  // of ImgErr. gtest calls PrintTo to show ImgErr values in failed assertions.
  static const char* const kNames[] = {"kOk",       "kUnknownFormat", "kUnsupported", "kCorrupt",    "kTruncated",
                                       "kTooLarge", "kNoMemory",      "kFileOpen",    "kFileWrite", "kBadArgument"};
  *os << kNames[static_cast<int>(e)];
}
