#include "windriver/audio_pins.h"

// The audio pins are not built yet: no playback pin runs to take the change.
void AudioPlaybackPinAddDelay(PVOID, LONG) {}
