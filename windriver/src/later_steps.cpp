/*
 * Supplies the auto-circulate, audio, frame-ring and video-pin hooks that the interrupt and
 * property code call. Apart from AutoCirculateSetAudioMode, each hook returns
 * STATUS_NOT_IMPLEMENTED or false, or returns without doing anything. As a result the ISR never
 * records a channel change, and the auto-circulate control, status and frame-stamp properties fail
 * with that status.
 */
#include "windriver/later_steps.h"

#include "devlib/Registers.h"
#include "windriver/driver_log.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"

NTSTATUS AutoCirculateControl(COrx2Device*, const AutoCirculateControlRequest&) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS AutoCirculateGetStatus(COrx2Device*, AutoCirculateStatusRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS AutoCirculateGetFrameStamp(COrx2Device*, FrameStampRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS AutoCirculateTransferFrame(COrx2Device*, const AutoCirculateTransfer&,
                                    std::span<uint8_t, kAutoCirculateTransferStatusSize>) {
  return STATUS_NOT_IMPLEMENTED;
}
// The mode is stored even on a stopped device. Mode 0 on a started device also clears the
// kRegMaskAudControlBit9 bits of RegAudControl at once.
void AutoCirculateSetAudioMode(COrx2Device* device, ULONG mode) {
  device->autocirculate_audio_mode = mode;
  if (mode == 0 && device->IsStarted())
    SyncWriteRegister(device, RegisterAddress(device, RegAudControl), kRegMaskAudControlBit9, 0, FALSE);
}
bool AutoCirculateVerticalService(COrx2Device*, ULONG) { return false; }
void AutoCirculateDmaStep(COrx2Device*, ULONG) {}

void AudioInterruptService(COrx2Device*) {}
bool AudioEngineTakesDma(COrx2Device*, ULONG) { return false; }
void AudioPlaybackDpc(PKDPC, PVOID, PVOID, PVOID) {}
void AudioCaptureDpc(PKDPC, PVOID, PVOID, PVOID) {}
void AudioPlaybackPinAddDelay(PVOID, LONG) {}

void AdvanceFrameRing(COrx2Device*, ULONG) {}
void FinishStreamTransfer(COrx2Device*, ULONG) {}
void RestartStreamTransfer(COrx2Device*, ULONG) {}
void VideoPinsDmaDone(COrx2Device*, ULONG) {}
void VideoPinsFinishFrames(COrx2Device*, ULONG) {}
bool RenderPinAdjustFrames(PVOID, LONG) { return false; }
