// Internal: shared by the encoders.
#pragma once

#include <string>
#include <vector>

#include "ryx/imaging/winbmp.h"

namespace ryx::imaging {

void CheckEncodable(const CWinBmp* bmp, const char* format);
void WriteFile(const char* path, const std::vector<BYTE>& bytes);

}  // namespace ryx::imaging
