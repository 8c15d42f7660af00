// AutoCirculate: frame-by-frame transfers between client buffers and a channel's ring of frame stores,
// driven by commands (property 6), with status and frame stamps (7, 8), the transfer of one frame with
// its audio and per-frame settings (9), and the vertical service inside the interrupt service routine.
#pragma once

#include <cstdint>
#include <span>

#include "devlib/RyxCustomProps.h"
#include "windriver/device.h"

NTSTATUS AutoCirculateControl(COrx2Device* device, const AutoCirculateControlRequest& request);
NTSTATUS AutoCirculateGetStatus(COrx2Device* device, AutoCirculateStatusRequest* request);
NTSTATUS AutoCirculateGetFrameStamp(COrx2Device* device, FrameStampRequest* request);
NTSTATUS TransferAutoCirculate(COrx2Device* device, const AutoCirculateTransfer& block,
                               std::span<uint8_t, kAutoCirculateTransferStatusSize> status);
// Virtual register 10003.
void AutoCirculateSetAudioMode(COrx2Device* device, ULONG mode);
// Vertical service of a channel (0-3) inside the ISR; true when a change event is due.
bool AutoCirculateVerticalService(COrx2Device* device, ULONG channel);
// Interrupt DPC, for an engine that finished a transfer: marks the channel's frame when it is bound.
void AutoCirculateDmaStep(COrx2Device* device, ULONG engine);
