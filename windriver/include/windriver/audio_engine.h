// The audio engine: the board's audio ring driven by DMA engine 2 (playback) and engine 3 (capture), the
// 48 kHz sample counter, and the DPCs that feed the audio pins.
#pragma once

#include "windriver/device.h"

// Interrupt service routine, on the audio interrupt.
void AudioInterruptService(COrx2Device* device);
// True when the audio engine owns a finished engine 2 or 3 (it then handles it itself).
bool AudioEngineTakesDma(COrx2Device* device, ULONG engine);
void AudioPlaybackDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void AudioCaptureDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// The free-running audio time in 100-ns units: the 48 kHz sample counter extended to 64 bits. Safe from
// any level, the interrupt service routine included.
ULONGLONG GetAudioTime(COrx2Device* device);
