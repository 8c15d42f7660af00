// libFuzzer target over the format-detecting decoder: any input must end in an image or a CTextException.
#include <cstddef>
#include <cstdint>

#include "ryx/imaging/anydec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CWinBmp bmp;
  try {
    CAnyPicDecoder().MakeBmpFromMemory(data, size, &bmp);
  } catch (const CTextException&) {
  }
  return 0;
}
