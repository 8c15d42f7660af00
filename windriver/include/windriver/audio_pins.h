// The audio capture and playback pins as the device's playback-delay timer reaches them.
#pragma once

#include "windriver/device.h"

// Adds a change of the playback delay (ms) to a running playback pin's pending delay change.
void AudioPlaybackPinAddDelay(PVOID pin, LONG ms);
