// Stream transfers of the video pins: one frame at a time mapped through the first adapter, described in
// the shared descriptor pages and queued per DMA engine until the frame-ring gate starts it.
#pragma once

#include <array>

#include "nt/ks.h"
#include "windriver/frame_rings.h"

class COrx2Device;

inline constexpr ULONG kStreamChainPageLimit = 13;
inline constexpr ULONG kStreamQueueDepth = 4;
inline constexpr ULONG kNoPage = 0xFFFFFFFF;

struct ScatterGatherElement {
  LONGLONG address;
  ULONG length;
};

// The context of every stream-pointer clone a pin makes for a transfer.
struct CloneContext {
  COrx2Device* device;
  LONG mode;  // FrameRingMode
  ScatterGatherElement* elements;
  LONG element_count;
  LONG map_registers;
  PVOID map_register_base;
  ULONG bytes;  // what the transfer moves: the image, never more than a frame store holds
};

// Lives only while the adapter channel is being granted (a 64-byte lookaside entry).
struct TransferContext {
  LONG engine;
  std::atomic<LONG> state;   // set by whichever of requester and grant comes first
  std::atomic<LONG> mapped;  // the scatter/gather array is complete
  PKSSTREAM_POINTER clone;
  LONG map_registers;
  PVOID map_register_base;
  PKSPIN pin;
  COrx2Device* device;
  PIO_WORKITEM work_item;
};
static_assert(sizeof(TransferContext) <= 64);

struct StreamTransfer {
  std::array<ULONG, kStreamChainPageLimit> pages;  // kNoPage where none
  LONGLONG* stamp;                                  // where the store's time goes at completion, or null
  LONG hold;
  LONG ring;
  LONG store;
};

// One engine's queue; its entries, indexes and the engine's start slot change only in the interrupt
// service routine or inside KeSynchronizeExecution.
struct EngineQueue {
  std::array<StreamTransfer, kStreamQueueDepth> entries;
  ULONG head;
  ULONG tail;
  std::atomic<ULONG> count;  // changed with the interrupt excluded; looked at without it to give up early
  LONG stream_owned;  // the queue took the engine's busy flag (it is not a user transfer's)
};

// Maps the clone's buffer and describes it in descriptor pages for the ring's next store; false when the
// frame cannot go now (the pin tries again later).
bool BuildScatterGatherList(COrx2Device* device, ULONG ring, PKSSTREAM_POINTER clone,
                            std::array<ULONG, kStreamChainPageLimit>& pages, LONG* store,
                            const KS_VIDEOINFOHEADER& format, LONG flip);
bool QueueStreamTransfer(COrx2Device* device, const std::array<ULONG, kStreamChainPageLimit>& pages, ULONG ring,
                         LONGLONG* stamp, LONG store, LONG hold);
// The interrupt service routine, on an engine's completion while no user transfer holds the engine.
void CompleteStreamTransfer(COrx2Device* device, ULONG engine);
// The interrupt DPC, after a user transfer on the engine completed: starts the stream transfer that
// waited for it.
void RestartEngineQueue(COrx2Device* device, ULONG engine);
// Stops the ring's engine when the stream queue owns it and drops the queue.
void AbortEngine(COrx2Device* device, ULONG ring);
// Undoes the mapping and hands the frame back.
void ReleaseClone(PKSSTREAM_POINTER clone);
void FreeDescriptorPages(COrx2Device* device, const std::array<ULONG, kStreamChainPageLimit>& pages);

// Descriptor chains of a frame from its scatter/gather elements, for tests as for the grant: the pages
// taken (kNoPage after the last); false (and no page held) when the frame needs more than 13 pages or
// none is free.
bool BuildFrameDescriptors(COrx2Device* device, ULONG ring, const CloneContext& context,
                           std::array<ULONG, kStreamChainPageLimit>& pages, LONG* store,
                           const KS_VIDEOINFOHEADER& format, LONG flip);
// The transfer's bytes for a format: the image (the stride formula of the format), cut to a frame store.
ULONG StreamTransferBytes(COrx2Device* device, const KS_VIDEOINFOHEADER& format);
// Grant work items not yet finished (a device waits for them before its adapter goes).
LONG OutstandingGrantWork(COrx2Device* device);
