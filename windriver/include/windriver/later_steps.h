// Work of the driver's later steps that this core already calls. Each is one function that the step
// owning it fills in; until then it answers STATUS_NOT_IMPLEMENTED or does nothing.
#pragma once

#include <cstdint>
#include <span>

#include "devlib/RyxCustomProps.h"
#include "windriver/bitfile_loader.h"
#include "windriver/device.h"
#include "windriver/user_dma.h"

// Board initialisation at start and on return to D0.
NTSTATUS InitializeBoard(COrx2Device* device);

// Board features and user DMA.
NTSTATUS PickDmaEngine(COrx2Device* device, ULONG requested, ULONG* engine);

// AutoCirculate.
NTSTATUS AutoCirculateControl(COrx2Device* device, const AutoCirculateControlRequest& request);
NTSTATUS AutoCirculateGetStatus(COrx2Device* device, AutoCirculateStatusRequest* request);
NTSTATUS AutoCirculateGetFrameStamp(COrx2Device* device, FrameStampRequest* request);
NTSTATUS AutoCirculateTransferFrame(COrx2Device* device, const AutoCirculateTransfer& block,
                                    std::span<uint8_t, kAutoCirculateTransferStatusSize> status);
void AutoCirculateSetAudioMode(COrx2Device* device, ULONG mode);
// Vertical service of a channel (0-3) inside the ISR; true when a change event is due.
bool AutoCirculateVerticalService(COrx2Device* device, ULONG channel);
void AutoCirculateDmaStep(COrx2Device* device, ULONG engine);

// Debug log directives (id 10).
NTSTATUS LogDirective(std::span<const uint8_t> text);

// Audio.
void ApplyAudioMultiplexor(COrx2Device* device, ULONG audio_system, ULONG source);
void AudioInterruptService(COrx2Device* device);
// True when the audio engine owns a finished engine 2 or 3 (it then handles it itself).
bool AudioEngineTakesDma(COrx2Device* device, ULONG engine);
void AudioPlaybackDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void AudioCaptureDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void AudioPlaybackPinAddDelay(PVOID pin, LONG ms);

// Frame-store rings and the video pins.
void AdvanceFrameRing(COrx2Device* device, ULONG ring);
void FinishStreamTransfer(COrx2Device* device, ULONG engine);
void RestartStreamTransfer(COrx2Device* device, ULONG engine);
void VideoPinsDmaDone(COrx2Device* device, ULONG engine);      // ISR hooks of the capture and render pins
void VideoPinsFinishFrames(COrx2Device* device, ULONG engine);  // DPC work of the capture and render pins
// Hands the render pin a frame adjustment of the playback delay; true when it accepts.
bool RenderPinAdjustFrames(PVOID pin, LONG frames);
