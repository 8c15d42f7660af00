// The process's connections to the board host: a pool, one connection per request in flight, all of them
// one process object to the host (the hello's process token), so that requests of different threads run at
// once and every handle is valid on every thread. The host bounds what a process holds by its pid, whatever
// the token: the pool stays within its bound of connections (an old epoch's busy ones included). Upcalls of a request arrive on its own connection and are
// answered by the thread that waits for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ryx/ntstatus.h"
#include "ryx/wire.h"

namespace ryx::user {

struct Reply {
  NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
  std::vector<uint8_t> body;  // the rest of the reply after the status
};

// Sends a request and waits for its reply, answering the host's upcalls meanwhile. A host that is not
// running, or that goes away, gives STATUS_DEVICE_NOT_CONNECTED; a socket the system refuses to let this user
// reach (another user's host) STATUS_ACCESS_DENIED; a host that refuses another connection while this process
// has none gives its reason (STATUS_INSUFFICIENT_RESOURCES).
Reply Request(wire::Op op, const std::vector<uint8_t>& body);

// Upcall handlers (views.cpp, handles.cpp).
void HandleMapView(wire::Reader& r, std::vector<int>& fds, wire::Writer& out);
void HandleUnmapView(wire::Reader& r, wire::Writer& out);
void HandleReferenceHandle(wire::Reader& r, wire::Writer& out, std::vector<int>& out_fds);

// Called when the process's last connection ends: every device handle of the process becomes invalid.
void ForgetDeviceHandles();

}  // namespace ryx::user
