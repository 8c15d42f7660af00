// Stream transfers of the video pins: one frame at a time mapped through the first adapter, described in
// the shared descriptor pages and queued per DMA engine until the frame-ring gate starts it.
#pragma once

#include "windriver/device.h"

// The interrupt service routine, on an engine's completion while no user transfer holds the engine.
void CompleteStreamTransfer(COrx2Device* device, ULONG engine);
// The interrupt DPC, after a user transfer on the engine completed: starts the stream transfer that
// waited for it.
void RestartEngineQueue(COrx2Device* device, ULONG engine);
