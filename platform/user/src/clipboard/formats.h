// Formats the clipboard derives from others, and the conversions that derive them.
#pragma once

#include <cstdint>
#include <vector>

namespace ryx::clipboard {

// The format `format` is made from when it is not on the clipboard itself (0: it cannot be made).
uint32_t SynthesisSource(uint32_t format, const std::vector<uint32_t>& present);
// The formats a reader sees: those present in their order, then the ones made from them.
std::vector<uint32_t> VisibleFormats(const std::vector<uint32_t>& present);
// The data of format `to` made from data of format `from`.
std::vector<uint8_t> ConvertFormat(uint32_t from, uint32_t to, const std::vector<uint8_t>& data);

// Text conversions of this platform's code pages (UTF-8 for ANSI and OEM); both stop at the first NUL and
// give a terminated result.
std::vector<uint8_t> Utf8ToUtf16(const std::vector<uint8_t>& text);
std::vector<uint8_t> Utf16ToUtf8(const std::vector<uint8_t>& text);

}  // namespace ryx::clipboard
