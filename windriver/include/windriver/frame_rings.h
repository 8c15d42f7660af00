// Frame-store rings: per channel and direction a range of frame stores that a streaming pin cycles
// through, the gate that decides when a queued stream transfer may start on its engine, the per-store
// time stamps, and the frame-by-frame advance of the interrupt service routine.
#pragma once

#include <array>

#include "nt/kernel.h"

class COrx2Device;

inline constexpr ULONG kRingCh1Output = 0;
inline constexpr ULONG kRingCh2Output = 1;
inline constexpr ULONG kRingCh1Input = 2;
inline constexpr ULONG kRingCh2Input = 3;
inline constexpr ULONG kRingCount = 4;
inline constexpr ULONG kRingStoreSlots = 64;

enum FrameRingMode : ULONG { kFrameRingCapture = 0, kFrameRingPlayback = 1 };

struct FrameRing {
  UCHAR running;
  UCHAR primed;
  UCHAR dma_done;  // the transfer into the DMA store has finished: a playback output may show that store
  LONG current_store;
  LONG next_store;
  LONG dma_store;
  LONG first_store;
  LONG last_store;
  std::array<ULONG, kRingStoreSlots> repeat;       // extra frame periods a store stays on the register
  std::array<LONGLONG, kRingStoreSlots> store_times;  // 100 ns, the last vertical that saw the store current
  LONGLONG start_time;  // 100 ns, when the ring started: a vertical from before it ends none of its stores
  LONG engine;
  FrameRingMode mode;
};

// A transfer handed to an engine but not yet started on it.
struct EngineStartSlot {
  LONG ring;
  LONG hold;
  LONG pending;
  ULONG first[4];  // the engine register values of the chain's first descriptor
  LONG store;
};

void StartInputRing(COrx2Device* device, ULONG ring, LONG first, LONG last, LONG engine, FrameRingMode mode);
void StartOutputRing(COrx2Device* device, ULONG ring, LONG first, LONG last, LONG engine, FrameRingMode mode);
void StopRing(COrx2Device* device, ULONG ring);
// Puts the DMA store of a running playback output ring (0 or 1) on the output once its transfer is done:
// a frame shown by itself, outside the ring's pace. The output takes it at its next frame.
void ShowDmaStore(COrx2Device* device, ULONG ring);
// Blocks a PASSIVE_LEVEL caller until the output of the primed playback ring is on the last store it may
// show (the DMA store once its transfer is done, else the store before it), for at most 20 frame times
// (duration in 100 ns, or the output's frame when that is longer); returns at once otherwise, and on a ring
// too short to build the margin (the one of PAUSE).
void WaitForRingSpace(COrx2Device* device, ULONG ring, LONGLONG duration);
// At each vertical interrupt of the ring's channel (0-3), with the interrupt lock held.
void AdvanceRing(COrx2Device* device, ULONG ring);
// The gate, with the interrupt lock held: starts the engine's pending transfer when the ring allows it.
bool StartQueuedTransfer(COrx2Device* device, ULONG engine, bool from_vertical, bool* repeated, LONG* store);

// Forward distance from store a to store b within the ring.
LONG ForwardDistance(const FrameRing& ring, LONG a, LONG b);
