// The audio engine: the card's two audio buffers moved to and from two rings of host pages by DMA
// engine 3 (capture) and engine 2 (playback), the 48 kHz sample counter extended to 64 bits, and the DPCs
// that keep the chains going and wake the audio pins. The pins exchange samples with the rings through
// TransferAudioBufferData (audio_transfer.h).
#pragma once

#include "windriver/device.h"

// Locks, mutexes and page tables; from the device's construction on.
void InitializeAudioEngine(COrx2Device* device);

// ---- the sample clocks (any IRQL; the ISR reads GetAudioTime)

// Frames since capture started; 0 while capture is stopped.
ULONGLONG GetCaptureSampleCount(COrx2Device* device);
// Frames since the playback clock started; 0 before.
ULONGLONG GetPlaybackSampleCount(COrx2Device* device);
// The free-running counter in 100 ns units.
ULONGLONG GetAudioTime(COrx2Device* device);

// ---- capture and playback (PASSIVE_LEVEL, from the pins' state changes)

// The capture user count after the call; 0 for a system of 3 or more, or when engine 3 could not be had.
LONG StartAudioCapture(COrx2Device* device, ULONG audio_system);
// The capture users left; 0 when there was none.
LONG StopAudioCapture(COrx2Device* device);
// The playback user count after the call; 0 for a system of 3 or more, or when engine 2 could not be had.
LONG StartAudioPlayback(COrx2Device* device, ULONG audio_system, ULONGLONG start_sample);
// The playback users left; the last one waits for the clock to pass every stop position.
LONG StopAudioPlayback(COrx2Device* device, ULONG audio_system, ULONGLONG position, LONG last_left, LONG last_right);
// Starts the first playback chain once a pin has prepared enough (DISPATCH_LEVEL or below).
void StartPlaybackDma(COrx2Device* device);

// ---- the interrupt paths

// Interrupt service routine, on the audio interrupt.
void AudioInterruptService(COrx2Device* device);
// Interrupt service routine: true when the audio engine owns a finished engine 2 or 3 (it then handles it).
bool AudioEngineTakesDma(COrx2Device* device, ULONG engine);
void AudioPlaybackDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void AudioCaptureDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// ---- pieces, for the transfer and for tests

// One ring of the engine, for the descriptor builder.
enum class AudioDirection { kCapture, kPlayback };
// Builds the next block's chain in the ring's descriptor page and starts the ring's engine; false, with
// the engine untouched, when 256 descriptors do not hold the block.
bool BuildAudioDescriptors(COrx2Device* device, AudioDirection direction, bool interrupt);
// The card address of the audio base: the start of the last frame store.
ULONGLONG AudioCardBase(COrx2Device* device);
// The capture clock's pin clock: audio time, and with `system_time` the performance counter of the moment.
LONGLONG AudioClockCorrelatedTime(COrx2Device* device, PLONGLONG system_time);
