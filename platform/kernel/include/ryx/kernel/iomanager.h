// The board host's door into the kernel layer: device interfaces, file objects and control requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/kernel/client.h"
#include "ryx/ntstatus.h"
#include "ryx/wintypes.h"

namespace ryx::kernel {

// Device interface paths of a class, in registration order (the member index is the board number).
std::vector<std::string> EnumerateDeviceInterfaces(const GUID& interface_class);

// File objects (filters, pins, clocks) belong to a ClientProcess object (never to a bare pid, which two
// process objects may share and the system reuses); their bound counts the pid, over all of its process
// objects, until each object is freed.
constexpr size_t kMaxFilesPerProcess = 4096;

// Opens a device interface path as a new file object of the calling process. STATUS_INSUFFICIENT_RESOURCES
// when the process holds kMaxFilesPerProcess already.
NTSTATUS OpenFile(const std::string& path, ClientProcess& process, uint64_t* file_id);
NTSTATUS CloseFile(ClientProcess& process, uint64_t file_id);
// Every file object of a process that went away.
void CloseProcessFiles(ClientProcess& process);

// A device control request on an open file. `out` holds the caller's output buffer on entry (a SET
// reads its data there) and the answer on return; *information is the count of bytes returned.
NTSTATUS DeviceControl(ClientProcess& process, uint64_t file_id, uint32_t code, std::vector<uint8_t> in,
                       std::vector<uint8_t>* out, uint64_t* information);

}  // namespace ryx::kernel
