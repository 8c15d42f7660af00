// The video capture and render pins as the device's interrupt paths and playback-delay timer reach them.
#pragma once

#include "windriver/device.h"

// Interrupt service routine: counts a finished stream transfer for the pin that holds the engine.
void VideoPinsDmaDone(COrx2Device* device, ULONG engine);
// Interrupt DPC: the pin that holds the engine completes its frames (capture) or releases its clones
// (render).
void VideoPinsFinishFrames(COrx2Device* device, ULONG engine);
// Hands the render pin a frame adjustment of the playback delay; true when it accepts.
bool RenderPinAdjustFrames(PVOID pin, LONG frames);
