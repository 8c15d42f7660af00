// Sample transfer between an audio pin's buffer and its audio system's pair in the engine's rings: PCM
// width conversion, the DC blocker, a decaying hold (or skipped frames) for a pin that runs late, and
// single frames inserted or dropped, spread over the transfer, to absorb the drift the pin measures.
#pragma once

#include "windriver/audio_engine.h"

// DC blocker: c = (a + x) / 9600; a += x - c; x becomes x - c with its low 8 bits cleared, saturated.
void DcBlock(LONGLONG* accumulator, LONG* sample);

// Moves the frames of `buffer` (byte_count bytes of interleaved stereo, 2 or 3 bytes a sample) from the
// capture ring or into the playback ring at ring sample number *position. `correction` is the pin's
// pending drift correction (positive: frames to insert, negative: frames to drop); *applied returns what
// was applied, with the same sign convention, and *frames_done the buffer frames filled or consumed.
// *last_left and *last_right carry the pin's last samples as they were before the blocker; a late capture
// pin's missed frames are the blocker's output for that sample held. False, with nothing changed, when the ring
// does not hold the frames yet (capture) or has no room prepared for them (playback).
bool TransferAudioBufferData(COrx2Device* device, ULONGLONG* position, PUCHAR buffer, ULONG byte_count,
                             ULONG bytes_per_sample, ULONG* frames_done, LONG correction, LONG* applied,
                             LONG* last_left, LONG* last_right, ULONG audio_system, AudioDirection direction);
