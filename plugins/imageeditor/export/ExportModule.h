// RavuHDExport: the export module that puts the image (or the selected part of it) on a board's output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ryx/imagehost/interface.h"
#include "ryx/winuser.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace exporter {

using imagehost::ExportRecord;
using imagehost::HostError;
using imagehost::HostRect;

enum ChannelChoice : uint16_t { kChoiceChannel1 = 0, kChoiceChannel2 = 1, kChoiceVideoAndKey = 2 };

// The module's state between selector calls, in the data block of a handle of its own making.
struct ExportGlobals {
  HostError result;
  ExportRecord* hostRecord;
  uint16_t boardCount;
  uint16_t frameLines;
  uint16_t rasterWidth;
  HostRect exportRect;
  uint16_t topMargin;
  uint16_t leftMargin;
  uint16_t imageEndLine;
  uint16_t imageEndColumn;
  uint8_t* rowRing;
  uint8_t* outputRow;
  uint8_t* blackRow;
  uint32_t linePitch;
  uint16_t channelChoice;
  uint16_t board;
  uint8_t aspectConversion;
  uint8_t verticalFilter;
  uint8_t showDialog;
  uint8_t cancelled;
};

// The row ring: ten slots of 2000 32-bit pixels from 4 bytes into the block. Slots 0-3 hold the last four
// image rows, 7 a component line, 8 the packed output line and 9 channel 2's packed black line.
constexpr size_t kSlotBytes = 8000;
constexpr size_t kRingBytes = 4 + 10 * kSlotBytes;
constexpr size_t kRowBytes = 8000;
inline uint8_t* Slot(ExportGlobals* g, unsigned slot) { return g->rowRing + 4 + slot * kSlotBytes; }

// The dialog and its controls.
constexpr const char* kExportDialog = "EXPORTPARAM";
constexpr int kItemFilter = 1003;
constexpr int kItemChannel = 1006;
constexpr int kItemBoard = 1009;

constexpr unsigned kStringAbout = 16000;
constexpr unsigned kStringNoBoard = 16020;
constexpr unsigned kStringUnsupportedFormat = 16022;
constexpr unsigned kStringUnsupportedModel = 16023;

void ShowErrorString(unsigned id);
void ReadExportParameters(ExportGlobals* g);
void WriteExportParameters(ExportGlobals* g);
// The modal dialog over the host window; false when it was cancelled (cancelled set) or could not be shown.
bool RunExportDialog(ExportGlobals* g);
// The channel the transfer writes: 2 for Channel 2; 1 for Channel 1 and for Video and Key, whose key is the
// fourth byte of channel 1's 32-bit pixels.
inline uint16_t ExportChannel(const ExportGlobals* g) { return g->channelChoice == kChoiceChannel2 ? 2 : 1; }
// One pixel's four bytes of three rows, weighted 1/4, 1/2, 1/4, over the columns from..to - 1.
void FilterRowVertically(const uint8_t* above, const uint8_t* current, const uint8_t* below, uint8_t* out,
                         uint32_t from, uint32_t to);

}  // namespace exporter

// The dialog procedure of "EXPORTPARAM".
PLUGIN_EXPORT INT_PTR ExportProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
