// What the driver knows of each board model (frame stores, DMA engines, audio, capture set-up), keyed by
// the board ID read at start, and the arbitration of the resources that pins and user requests share:
// DMA engines, frame-store rings and audio systems, each claimed with an interlocked flag.
#pragma once

#include "windriver/device.h"

// ---- per-board features

enum class CaptureSetup { kNone, kHD, kSD, kHDAndSD, kByFirmware };

// What only the driver keeps of a board model; the frame geometry and the DMA engines are the board
// models' (BoardModels.h).
struct BoardFeatures {
  ULONG board_id;
  CaptureSetup capture;
  bool audio;  // board initialisation sets up the audio mixer
};

// The table row of a board ID; IDs outside the table get the row of "any other board".
const BoardFeatures& FeaturesOf(ULONG board_id);

ULONG GetBoardFrameSize(ULONG board_id);
ULONG GetBoardFrameCount(ULONG board_id);
ULONG GetBoardDmaEngineCount(ULONG board_id);
// Whether the board's start loads the audio mixer state. Not whether the board has audio: two boards without
// that start still serve their audio filters (BoardRefusesAudioFilters says which boards have none).
bool BoardInitialisesAudio(ULONG board_id);
// Boards whose frame stores grow to 16 MB (16 of them) while the global control register holds 2K.
bool Is2KBoard(ULONG board_id);
// The frame geometry under a video standard (bits 7-9 of the global control register), 2K rule applied.
ULONG GetStandardFrameSize(ULONG board_id, ULONG standard);
ULONG GetStandardFrameCount(ULONG board_id, ULONG standard);

bool UsesHDCaptureSetup(COrx2Device* device);
bool UsesSDCaptureSetup(COrx2Device* device);
bool IsDualFirmwareBoard(COrx2Device* device);

// The frame geometry of board memory (frame n starts at n x size), with the 2K rule applied.
ULONG GetDeviceFrameSize(COrx2Device* device);
ULONG GetDeviceFrameCount(COrx2Device* device);

// Property 32 reports the loaded bit-file kind as itself when it is 0, 1 or 2, else as 0.
ULONG ReportedBitfileKind(ULONG kind);

// ---- DMA engines

inline constexpr ULONG kPickFirstFreeEngine = 7;

// Takes engine 1-4 (or, for 7, the first free one) and returns its number; 0 when none was taken.
ULONG PickDmaEngine(COrx2Device* device, ULONG engine);
// The same for a request: STATUS_INSUFFICIENT_RESOURCES when none was taken (*engine is then 0).
NTSTATUS PickDmaEngineWithStatus(COrx2Device* device, ULONG requested, ULONG* engine);
// Gives back the engine of index 0-3; indices the board does not have do nothing.
void ReleaseDmaEngine(COrx2Device* device, ULONG engine_index);

// ---- video pins

// Pin kinds, filled in by the pin before it asks.
inline constexpr ULONG kPinCaptureChannel1 = 1;
inline constexpr ULONG kPinCaptureChannel2 = 2;
inline constexpr ULONG kPinRenderChannel1 = 3;
inline constexpr ULONG kPinRenderChannel2 = 4;

// Frame-store rings (the numbering of the rings in the device).
inline constexpr ULONG kRingOutput1 = 0;
inline constexpr ULONG kRingOutput2 = 1;
inline constexpr ULONG kRingInput1 = 2;
inline constexpr ULONG kRingInput2 = 3;

// One video pin's reservation; lives in the pin.
struct PinReservation {
  std::atomic<LONG> taken = 0;
  ULONG engine = 0;  // 1-4
  ULONG ring = 0;    // kRing*
  ULONG first_frame = 0;
  ULONG last_frame = 0;
  ULONG kind = 0;    // kPin*
};

// Claims the engine and ring of the record's pin kind; true when held (also when already held).
bool TakePinResources(COrx2Device* device, PinReservation* reservation);
void ReleasePinResources(COrx2Device* device, PinReservation* reservation);

// ---- audio systems 0-2

bool ClaimAudioCapture(COrx2Device* device, ULONG audio_system);
void ReleaseAudioCapture(COrx2Device* device, ULONG audio_system);
bool ClaimAudioPlayback(COrx2Device* device, ULONG audio_system);
void ReleaseAudioPlayback(COrx2Device* device, ULONG audio_system);

// ---- pin-connected flags (the getters write a trace line)

ULONG GetVideoCapturePinConnected(COrx2Device* device);
ULONG GetAudioCapturePinConnected(COrx2Device* device);
void SetVideoCapturePinConnected(COrx2Device* device, ULONG value);
void SetAudioCapturePinConnected(COrx2Device* device, ULONG value);
