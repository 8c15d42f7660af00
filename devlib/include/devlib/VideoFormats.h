// The video format table and the rules that turn register fields back into a format.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/VideoTypes.h"

// One row of the 66-entry format table. Unassigned values have an empty name, standard kStandardInvalid,
// geometry 0, rate 0 and output timing 0.
struct VideoFormatInfo {
  const char* displayName;
  VideoStandard standard;
  FrameGeometry geometry;
  FrameRate rate;
  uint32_t outputTiming;  // RegOutputTimingControl word: vertical << 16 | horizontal
};

// The row of a format; a value past the table gets the unassigned row.
const VideoFormatInfo& GetVideoFormatInfo(uint32_t format);

// True for the 22 assigned formats other than kFormatUnknown.
bool IsAssignedVideoFormat(uint32_t format);

// Assigns the display name of formats 0-34; a larger value leaves name unchanged (the 2K 1556 names are
// deliberately out of reach here).
void GetVideoFormatName(uint32_t format, std::string& name);

// Lines of a format: 1080, 720, 525, 625, else 0 (the 1556-line formats included).
uint32_t GetFormatLines(uint32_t format);
// -1, 0 or 1 as a's line count is below, equal to or above b's.
int CompareFormatLines(uint32_t a, uint32_t b);

// Result of reading the format back from the global control register. On failure, message holds the text
// the card shows.
struct VideoFormatReadResult {
  bool ok = false;
  VideoFormat format = kFormatUnknown;
  std::string message;
};

// By standard, geometry and 4-bit frame-rate code.
VideoFormatReadResult VideoFormatFromRegisterFields(uint32_t standard, uint32_t geometry, uint32_t rate);
// The same, from the whole value of register 0.
VideoFormatReadResult VideoFormatFromGlobalControl(uint32_t reg0);

// Format of an input or the reference from one description of the input status register; kFormatUnknown when
// the combination is not listed.
VideoFormat VideoFormatFromFields(uint32_t rate, uint32_t kind, bool progressive);
// The same, straight from register 22 (source: 0 input 1, 1 input 2, 2 reference).
VideoFormat VideoFormatFromInputStatus(uint32_t reg22, uint32_t source);
