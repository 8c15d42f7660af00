/*
 * Answers board capability questions by board ID and shares scarce hardware among pins. Frame
 * geometry and DMA engine counts come from the board model table, while capture setup and audio
 * come from kBoards, which a static assertion keeps row for row with that table. Claims on DMA
 * engines, frame-store rings and audio systems are atomic flags on the device. TakeFlag succeeds
 * only when it turns 0 into 1 and releasing stores 0, so each resource has at most one holder
 * without a lock. Frame size and count follow the video standard read live from the board.
 */
#include "windriver/features.h"

#include <iterator>

#include "devlib/BoardModels.h"
#include "devlib/Registers.h"
#include "windriver/bitfile_loader.h"
#include "windriver/registers.h"
#include "windriver/trace.h"

namespace {

using enum CaptureSetup;

// The driver's own columns, row for row with the board models (frame geometry, the 2K rule and the DMA
// engines come from there); the last row, "no board", also stands for every ID outside the table.
constexpr BoardFeatures kBoards[] = {
    {0x00000000, kHD, false},
    {0x10111900, kSD, true},
    {0x10113800, kHD, true},
    {0x10113801, kSD, true},
    {0x10114400, kSD, true},
    {0x10120900, kHD, true},
    {0x10120901, kHD, true},
    {0x10128600, kSD, false},
    {0x10133700, kSD, true},
    {0x10133900, kHD, true},
    {0x10133901, kSD, true},
    {0x10148300, kHD, false},
    {0x10152100, kSD, false},
    {0x10156100, kHD, false},
    {0x10160100, kHD, false},
    {0x10160200, kHD, false},
    {0x10174700, kHDAndSD, true},
    {0x10182800, kByFirmware, true},
    {0x10183400, kSD, true},
    {0x10184500, kHD, true},
    {0x10196500, kHDAndSD, true},
    {kNoBoardId, kNone, true},
};

// Checked at compile time, so adding or reordering a board in one table without the other breaks
// the build.
constexpr bool RowsFollowTheBoardModels() {
  if (std::size(kBoards) != std::size(kBoardModels)) return false;
  for (size_t i = 0; i < std::size(kBoards); ++i)
    if (kBoards[i].board_id != kBoardModels[i].id) return false;
  return true;
}
static_assert(RowsFollowTheBoardModels());

constexpr ULONG kUnknownBoardDmaEngines = 3;

// Ring flag index of a frame-store ring: the flags run input 1, input 2, output 1, output 2.
constexpr ULONG RingFlagIndex(ULONG ring) {
  // Any ring other than the first three, including values outside the four, maps to index 3.
  switch (ring) {
    case kRingInput1: return 0;
    case kRingInput2: return 1;
    case kRingOutput1: return 2;
    default: return 3;  // kRingOutput2
  }
}

struct PinKindRow {
  ULONG engine;
  ULONG ring;
  ULONG first_frame;
  ULONG last_frame;
};
// Indexed by reservation kind minus one. Capture and render on the same channel name the same
// engine, and there is one flag per engine, so channel 1 capture and channel 1 render cannot both
// be reserved, even though their rings differ.
constexpr PinKindRow kPinKinds[] = {
    {1, kRingInput1, 0, 14},    // capture, channel 1
    {4, kRingInput2, 16, 30},   // capture, channel 2
    {1, kRingOutput1, 0, 14},   // render, channel 1
    {4, kRingOutput2, 16, 30},  // render, channel 2
};

// The video standard of the global control register; a device that is not started has none to read.
ULONG CurrentStandard(COrx2Device* device) {
  if (!device->IsStarted()) return 0;
  // Bits 7 to 9, so a register value of 0x180 gives standard 3.
  return (ReadBoardRegister(device, RegGlobalControl) >> 7) & 0x7;
}

// Engine 2 carries audio playback and engine 3 audio capture while the audio engine runs them.
bool AudioEngineDrives(COrx2Device* device, ULONG engine) {
  if (engine == 2) return device->claims.audio_playback_active != 0;
  if (engine == 3) return device->claims.audio_capture_running != 0;
  return false;
}

// Succeeds only for the caller that changes the flag from 0 to 1.
bool TakeFlag(std::atomic<LONG>* flag) { return InterlockedExchange(flag, 1) == 0; }

}  // namespace

// Linear search; any ID not found falls through to the last row.
const BoardFeatures& FeaturesOf(ULONG board_id) {
  for (const BoardFeatures& b : kBoards)
    if (b.board_id == board_id) return b;
  return kBoards[std::size(kBoards) - 1];
}

ULONG GetBoardFrameSize(ULONG board_id) { return BoardModelOf(board_id).frame_size; }
ULONG GetBoardFrameCount(ULONG board_id) { return BoardModelOf(board_id).frame_count; }
ULONG GetBoardDmaEngineCount(ULONG board_id) {
  // A board the driver does not know is given the engines most boards have.
  const BoardModel* model = board_id == kNoBoardId ? nullptr : FindBoardModel(board_id);
  return model ? model->dma_engines : kUnknownBoardDmaEngines;
}
bool BoardInitialisesAudio(ULONG board_id) { return FeaturesOf(board_id).audio; }
bool Is2KBoard(ULONG board_id) { return BoardModelOf(board_id).two_k; }

ULONG GetStandardFrameSize(ULONG board_id, ULONG standard) {
  return BoardFrameSize(BoardModelOf(board_id), standard);
}
ULONG GetStandardFrameCount(ULONG board_id, ULONG standard) {
  return BoardFrameCount(BoardModelOf(board_id), standard);
}

// kByFirmware boards decide by the loaded design, so exactly one of UsesHD and UsesSD is true for
// them. kHDAndSD boards answer yes to both, and kNone boards to neither.
bool UsesHDCaptureSetup(COrx2Device* device) {
  switch (FeaturesOf(device->board_id).capture) {
    case kHD:
    case kHDAndSD: return true;
    case kByFirmware: return GetLoadedBitfileKind(device) != kBitfileKindSDFirmware;
    default: return false;
  }
}

bool UsesSDCaptureSetup(COrx2Device* device) {
  switch (FeaturesOf(device->board_id).capture) {
    case kSD:
    case kHDAndSD: return true;
    case kByFirmware: return GetLoadedBitfileKind(device) == kBitfileKindSDFirmware;
    default: return false;
  }
}

bool IsDualFirmwareBoard(COrx2Device* device) { return FeaturesOf(device->board_id).capture == kByFirmware; }

ULONG GetDeviceFrameSize(COrx2Device* device) {
  return GetStandardFrameSize(device->board_id, CurrentStandard(device));
}

ULONG GetDeviceFrameCount(COrx2Device* device) {
  return GetStandardFrameCount(device->board_id, CurrentStandard(device));
}

// Kinds above 2 are reported as 0.
ULONG ReportedBitfileKind(ULONG kind) { return kind <= 2 ? kind : 0; }

// Engines are numbered from 1 and their busy flags from 0. A request for the first free engine
// scans 1 to count, skipping engines the audio engine drives. With 3 engines, audio playback
// running and engine 1 busy, engine 2 is skipped and 3 is taken. A named engine is taken only if
// it exists, is not driven by audio and is free. A result of 0 means nothing was taken.
ULONG PickDmaEngine(COrx2Device* device, ULONG engine) {
  const ULONG count = GetBoardDmaEngineCount(device->board_id);
  auto& busy = device->claims.dma_busy;
  if (engine == kPickFirstFreeEngine) {
    for (ULONG e = 1; e <= count; ++e) {
      if (AudioEngineDrives(device, e)) continue;
      if (TakeFlag(&busy[e - 1])) return e;
    }
    return 0;
  }
  if (engine == 0 || engine > count || AudioEngineDrives(device, engine)) return 0;
  return TakeFlag(&busy[engine - 1]) ? engine : 0;
}

NTSTATUS PickDmaEngineWithStatus(COrx2Device* device, ULONG requested, ULONG* engine) {
  *engine = PickDmaEngine(device, requested);
  return *engine ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Takes the zero-based flag index, that is, the engine number minus one.
void ReleaseDmaEngine(COrx2Device* device, ULONG engine_index) {
  if (engine_index >= GetBoardDmaEngineCount(device->board_id)) return;
  device->claims.dma_busy[engine_index] = 0;
}

// A reservation already taken succeeds without taking anything again. Otherwise the kind fills in
// the engine, ring and frame range, then the engine flag and the ring flag are taken in that
// order. If the ring is held, the engine flag is given back so a failed call holds nothing. On a
// board with three engines, kinds 2 and 4 (engine 4) fail before any flag is touched.
bool TakePinResources(COrx2Device* device, PinReservation* r) {
  if (!r) return false;
  if (r->taken) return true;
  if (r->kind < 1 || r->kind > 4) {
    r->taken = 0;
    return false;
  }
  const PinKindRow& row = kPinKinds[r->kind - 1];
  r->engine = row.engine;
  r->ring = row.ring;
  r->first_frame = row.first_frame;
  r->last_frame = row.last_frame;
  // A stream on an engine the board lacks would never move a frame (the first family has none).
  if (row.engine > GetBoardDmaEngineCount(device->board_id)) {
    r->taken = 0;
    return false;
  }

  std::atomic<LONG>* engine_flag = &device->claims.pin_engine[row.engine - 1];
  if (!TakeFlag(engine_flag)) {
    r->taken = 0;
    return false;
  }
  if (!TakeFlag(&device->claims.ring[RingFlagIndex(row.ring)])) {
    *engine_flag = 0;
    r->taken = 0;
    return false;
  }
  r->taken = 1;
  return true;
}

// Clears taken first, so repeated calls do nothing.
void ReleasePinResources(COrx2Device* device, PinReservation* r) {
  if (!r || !r->taken) return;
  r->taken = 0;
  if (r->engine >= 1 && r->engine <= kDmaEngineCount) device->claims.pin_engine[r->engine - 1] = 0;
  if (r->ring <= kRingInput2) device->claims.ring[RingFlagIndex(r->ring)] = 0;
}

// One claim per audio system for capture and one for playback; an out-of-range system is refused.
bool ClaimAudioCapture(COrx2Device* device, ULONG audio_system) {
  return audio_system < kAudioSystemCount && TakeFlag(&device->claims.audio_capture[audio_system]);
}
void ReleaseAudioCapture(COrx2Device* device, ULONG audio_system) {
  if (audio_system < kAudioSystemCount) device->claims.audio_capture[audio_system] = 0;
}
bool ClaimAudioPlayback(COrx2Device* device, ULONG audio_system) {
  return audio_system < kAudioSystemCount && TakeFlag(&device->claims.audio_playback[audio_system]);
}
void ReleaseAudioPlayback(COrx2Device* device, ULONG audio_system) {
  if (audio_system < kAudioSystemCount) device->claims.audio_playback[audio_system] = 0;
}

ULONG GetVideoCapturePinConnected(COrx2Device* device) {
  ULONG v = device->video_capture_pin_connected ? 1 : 0;
  TraceLine(v ? "ZT_VideoCapturePinConnected == 1)\r\n" : "ZT_VideoCapturePinConnected == 0)\r\n");
  return v;
}

ULONG GetAudioCapturePinConnected(COrx2Device* device) {
  ULONG v = device->audio_capture_pin_connected ? 1 : 0;
  TraceLine(v ? "ZT_AudioCapturePinConnected == 1)\r\n" : "ZT_AudioCapturePinConnected == 0)\r\n");
  return v;
}

void SetVideoCapturePinConnected(COrx2Device* device, ULONG value) {
  // Stored as 0 or 1, whatever nonzero value is passed.
  device->video_capture_pin_connected = value != 0 ? 1 : 0;
}
void SetAudioCapturePinConnected(COrx2Device* device, ULONG value) {
  device->audio_capture_pin_connected = value != 0 ? 1 : 0;
}
