// Frame-store rings: per channel and direction a range of frame stores that a streaming pin cycles
// through, the gate that decides when a queued stream transfer may start on its engine, and the
// frame-by-frame advance of the interrupt service routine.
#pragma once

#include "windriver/device.h"

// At each vertical interrupt of the ring's channel (0-3), with the interrupt lock held.
void AdvanceRing(COrx2Device* device, ULONG ring);
