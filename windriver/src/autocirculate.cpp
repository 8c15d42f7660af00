#include "windriver/autocirculate.h"

#include "devlib/Registers.h"
#include "windriver/registers.h"

// The channels are not built yet: the requests answer STATUS_NOT_IMPLEMENTED and no channel runs.
NTSTATUS AutoCirculateControl(COrx2Device*, const AutoCirculateControlRequest&) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS AutoCirculateGetStatus(COrx2Device*, AutoCirculateStatusRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS AutoCirculateGetFrameStamp(COrx2Device*, FrameStampRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS TransferAutoCirculate(COrx2Device*, const AutoCirculateTransfer&,
                               std::span<uint8_t, kAutoCirculateTransferStatusSize>) {
  return STATUS_NOT_IMPLEMENTED;
}

void AutoCirculateSetAudioMode(COrx2Device* device, ULONG mode) {
  device->autocirculate_audio_mode = mode;
  if (mode == 0 && device->IsStarted())
    SyncWriteRegister(device, RegisterAddress(device, RegAudControl), kRegMaskAudControlBit9, 0, FALSE);
}

bool AutoCirculateVerticalService(COrx2Device*, ULONG) { return false; }
void AutoCirculateDmaStep(COrx2Device*, ULONG) {}
