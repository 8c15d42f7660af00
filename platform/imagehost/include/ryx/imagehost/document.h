// The host's documents: 8-bit images of 1 to 4 interleaved planes (3: R, G, B; 4: R, G, B, alpha), as an
// acquire module delivers them and an export module reads them, with their files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/imagehost/interface.h"

namespace imagehost {

struct Document {
  int width = 0;
  int height = 0;
  int planes = 0;
  int16_t imageMode = kImageModeRGB;
  Fixed hres = 72 << 16;
  Fixed vres = 72 << 16;
  std::vector<uint8_t> pixels;  // rows top first, planes interleaved

  uint8_t* At(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * planes; }
  const uint8_t* At(int x, int y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * planes; }
};

enum class DocumentFormat { kPng, kTiff };

// Writes RGB or RGBA documents, by the rule of files a user names (ryx/output_file.h): the file takes its
// name only once it is whole; a file there is replaced (`replace`) or kept (then false with errno EEXIST).
// False with a reason otherwise.
bool SaveDocument(const Document& document, const std::string& path, DocumentFormat format, std::string* error,
                  bool replace = true);
// Reads any image file the imaging layer knows into an RGB document, RGBA when the file has alpha.
bool LoadDocument(const std::string& path, Document* document, std::string* error);

}  // namespace imagehost
