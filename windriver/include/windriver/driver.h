// The driver's entry point, as the board host (playing Plug and Play) calls it. Kept free of the kernel
// headers so that user-mode code (the board host's tests) can name it.
#pragma once

#include <cstdint>

#include "ryx/ntstatus.h"

struct DRIVER_OBJECT;
struct UNICODE_STRING;
struct KSDEVICE_DESCRIPTOR;

NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);
void DriverUnload(DRIVER_OBJECT* DriverObject);

// The device descriptor handed to the streaming class (its dispatch table and filter descriptors).
const KSDEVICE_DESCRIPTOR* GetDeviceDescriptor();
