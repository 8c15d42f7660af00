// The driver's entry point, as the board host (playing Plug and Play) calls it.
#pragma once

#include "nt/ks.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void DriverUnload(PDRIVER_OBJECT DriverObject);

// The device descriptor handed to the streaming class (its dispatch table and filter descriptors).
const KSDEVICE_DESCRIPTOR* GetDeviceDescriptor();
