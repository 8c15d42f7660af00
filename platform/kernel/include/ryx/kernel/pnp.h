// Plug and Play as the board host drives it: load the driver, add and start a device per board, and
// send it the stop, remove and power requests the system would.
#pragma once

#include "nt/ks.h"
#include "ryx/kernel/bus.h"

namespace ryx::kernel {

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

NTSTATUS LoadDriver(DriverEntryFn entry);
void UnloadDriver();  // removes every device first

NTSTATUS AddDevice(const BusBoard& board);
NTSTATUS StartDevice(int index);  // with the board's windows and interrupt as resources
NTSTATUS QueryStopDevice(int index);
NTSTATUS StopDevice(int index);
NTSTATUS QueryRemoveDevice(int index);
NTSTATUS RemoveDevice(int index);  // stops (Remove) and destroys the device
NTSTATUS QueryPowerDevice(int index, DEVICE_POWER_STATE state);
NTSTATUS SetPowerDevice(int index, DEVICE_POWER_STATE state);
PKSDEVICE KsDeviceOf(int index);

}  // namespace ryx::kernel
