// PemuHDImport: the acquire module that brings a frame from a board into the image editor as an RGB document,
// with its dialog and the recorded imports that the host's actions replay.
#pragma once

#include <cstdint>

#include "ryx/imagehost/interface.h"
#include "ryx/winuser.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace acquire {

using imagehost::AcquireRecord;
using imagehost::Handle;
using imagehost::HostError;

constexpr int kMaxImports = 50;

enum CaptureSource : uint16_t { kSourceInput1 = 0, kSourceInput2 = 1, kSourceKeyed = 2 };
enum AcquisitionMode : uint16_t { kModeField = 0, kModeFrame = 1 };

// The module's state between selector calls, in the data block of a handle of its own making. Every selector
// and the dialog work on this block in place, so what the dialog changes between calls reaches the next one.
struct ImportGlobals {
  HostError result;
  AcquireRecord* hostRecord;
  void* dialog;
  uint16_t importCount;
  uint16_t boardCount;
  uint32_t frameLines;
  uint16_t acquisitionMode;
  uint16_t captureSource;
  uint8_t aspectConversion;
  uint16_t board;
  uint32_t savedVidProcControl;
  uint32_t savedVidProcXptControl;
  uint32_t savedMixerCoefficient;
  uint32_t savedReferenceSource;
  uint8_t showDialog;
  uint8_t firstUse;
  uint8_t imported;
  uint32_t pendingEntries;
  imagehost::ReadToken listReader;
  Handle importList[kMaxImports];
  // Where the capture routing was set up, so that it is restored there whatever the board and source
  // fields say by then.
  uint8_t routingActive;
  uint16_t routedBoard;
  uint16_t routedSource;
};

// The dialog and its controls.
constexpr const char* kImportDialog = "UIPARAM";
constexpr int kItemImport = 1;
constexpr int kItemDone = 2;
constexpr int kItemAspect = 9;
constexpr int kItemSource = 1006;
constexpr int kItemMode = 1007;
constexpr int kItemBoard = 1008;

// Strings of the module's table.
constexpr unsigned kStringCaption = 1;
constexpr unsigned kStringAbout = 16000;
constexpr unsigned kStringNoBoard = 16020;
constexpr unsigned kStringUnsupportedFormat = 16022;
constexpr unsigned kStringUnsupportedModel = 16023;

// Selectors and their steps (AcquireModule.cpp).
void InitImportGlobals(ImportGlobals* g);
void ResetImportGlobals(ImportGlobals* g);
void ShowErrorString(unsigned id);
// 0 when the input is routed to the output, else the string that says why not (the board left as it was).
unsigned SetUpCaptureRouting(ImportGlobals* g);
bool RestoreCaptureRouting(ImportGlobals* g);
// Moves the routing to another board or source: restores it where it is, then sets it up anew.
void MoveCaptureRouting(ImportGlobals* g, uint16_t board, uint16_t source);

// Scripting (ImportScripting.cpp).
void ReadImportList(ImportGlobals* g);
// False when the list held fewer entries than it counted: there is nothing left to replay.
bool ReadNextImportEntry(ImportGlobals* g);
void ApplyImportKeys(ImportGlobals* g, imagehost::ReadToken reader);
void CloseImportListReader(ImportGlobals* g);
void RecordImportEntry(ImportGlobals* g);
void WriteImportList(ImportGlobals* g);

// Dialog (ImportDialog.cpp).
bool ShowImportDialog(ImportGlobals* g);
bool RunImportDialog(ImportGlobals* g);
void CloseImportDialog(ImportGlobals* g);

// Pixels (ImportPixels.cpp): components Cb Y Cr Y to R, G, B bytes.
void YCbCrToRGBPixel(uint16_t y, uint16_t cb, uint16_t cr, uint8_t* rgb);
void YCbCr422LineToRGB(const uint16_t* components, uint8_t* rgb, uint32_t pixels);

}  // namespace acquire

// The dialog procedure of "UIPARAM".
PLUGIN_EXPORT INT_PTR UIProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
