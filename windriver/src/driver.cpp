/*
 * Registers the driver with kernel streaming, describing one device with five filters (video
 * capture, video render and three audio), and wraps the class driver's unload routine so the
 * driver's own cleanup runs first.
 */
#include "windriver/driver.h"

#include "nt/ks.h"
#include "windriver/audio_filters.h"
#include "windriver/device.h"
#include "windriver/driver_log.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"

namespace {
// The unload routine that KsInitializeDriver installed; DriverUnload calls it last.
PDRIVER_UNLOAD g_class_unload = nullptr;
}  // namespace

const KSDEVICE_DESCRIPTOR* GetDeviceDescriptor() {
  static const KSFILTER_DESCRIPTOR* const filters[] = {
      GetVideoCaptureFilterDescriptor(), GetVideoRenderFilterDescriptor(), GetAudioFilterDescriptor(0),
      GetAudioFilterDescriptor(1), GetAudioFilterDescriptor(2)};
  // The filter count must match the array above.
  static const KSDEVICE_DESCRIPTOR descriptor = {GetDeviceDispatch(), 5, filters, 0};
  return &descriptor;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  NTSTATUS status = KsInitializeDriver(DriverObject, RegistryPath, GetDeviceDescriptor());
  if (NT_SUCCESS(status)) {
    // Saved only on success and before being replaced, so the class cleanup still runs at unload.
    g_class_unload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    AllocateLogRing();
    // Lets subscriptions held by processes that end be released; DriverUnload removes this routine
    // again.
    PsSetCreateProcessNotifyRoutine(ReleaseEndedProcessSubscriptions, FALSE);
  }
  return status;
}

void DriverUnload(PDRIVER_OBJECT DriverObject) {
  PsSetCreateProcessNotifyRoutine(ReleaseEndedProcessSubscriptions, TRUE);
  StopLogWriter();
  FreeLogRing();
  if (g_class_unload) g_class_unload(DriverObject);
}
