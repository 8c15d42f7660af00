// AutoCirculate: frame-by-frame transfers between client buffers and a channel's ring of frame stores,
// driven by commands (property 6), with status and frame stamps (7, 8), the transfer of one frame with
// its audio and per-frame settings (9), and the vertical service inside the interrupt service routine.
#pragma once

#include <cstdint>
#include <span>

#include "devlib/RyxCustomProps.h"
#include "windriver/device.h"

struct UserDmaRequest;

// Channels: output 1, output 2, input 1, input 2.
inline constexpr ULONG kAutoCircOutput1 = 0;
inline constexpr ULONG kAutoCircOutput2 = 1;
inline constexpr ULONG kAutoCircInput1 = 2;
inline constexpr ULONG kAutoCircInput2 = 3;

NTSTATUS AutoCirculateControl(COrx2Device* device, const AutoCirculateControlRequest& request);
NTSTATUS AutoCirculateGetStatus(COrx2Device* device, AutoCirculateStatusRequest* request);
NTSTATUS AutoCirculateGetFrameStamp(COrx2Device* device, FrameStampRequest* request);
NTSTATUS TransferAutoCirculate(COrx2Device* device, const AutoCirculateTransfer& block,
                               std::span<uint8_t, kAutoCirculateTransferStatusSize> status);
// Virtual register 10003.
void AutoCirculateSetAudioMode(COrx2Device* device, ULONG mode);
// Vertical service of a channel (0-3) inside the ISR; true when a change event is due.
bool AutoCirculateVerticalService(COrx2Device* device, ULONG channel);
// Interrupt DPC, for an engine that finished a transfer: marks the channel's frame when it is bound
// (input: free again; output: playable) and unbinds the engine.
void AutoCirculateDmaStep(COrx2Device* device, ULONG engine);
// Unbinds an engine whose transfer ended without its completion; the frame is left as it was.
void AutoCirculateUnbindEngine(COrx2Device* device, ULONG engine);
// Called by the DMA core while it builds the audio segment on an engine bound to a channel: whether the
// audio moves; for an output it places the audio at the channel's output offset and advances it.
bool AutoCirculateAudioPlace(COrx2Device* device, UserDmaRequest* request);

// Per-frame programming, used by start and by the vertical service. Output channel 0 or 1.
void ProgramColourCorrection(COrx2Device* device, ULONG output, const AutoCirculateFrame& frame);
void ProgramVideoProcessing(COrx2Device* device, const AutoCirculateFrame& frame);

// Computations shared with board initialisation.
ULONG AutoCirculateFrameRateCode(COrx2Device* device);  // bits 0-2 of RegGlobalControl, + 8 with bit 22
ULONG AudioSamplesPerFrame(ULONG frame_rate_code, bool khz96, ULONG frames_processed);
ULONG AudioChannelsPerSampleFrame(COrx2Device* device);  // 8 with RegAudControl bit 16, else 6
// The active picture of a geometry code (RegGlobalControl bits 3-6); false leaves width and height alone.
bool ActiveFrameGeometry(ULONG geometry, ULONG* width, ULONG* height);
// The bytes a transfer may address in a frame store at the current geometry (and within the board's
// frame store).
ULONG AutoCirculateFrameLimit(COrx2Device* device);
// The performance counter in 100-ns units.
ULONGLONG AutoCirculateNow();

// Open video filters by client process: a channel's owner counts as present while it holds one.
void NoteFilterOpened(COrx2Device* device, VideoFilterContext* context);
void NoteFilterClosed(VideoFilterContext* context);
bool ProcessHoldsFilter(COrx2Device* device, LONGLONG process);
// The device goes: its open filters stop pointing at it.
void ForgetOpenFilters(COrx2Device* device);
