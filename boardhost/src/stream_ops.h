// The media framework's stream requests on the socket: pins, stream buffers whose completions the client
// collects later with a wait request, and reference clocks.
#pragma once

#include <cstdint>
#include <vector>

#include "ryx/kernel/client.h"
#include "ryx/wire.h"

namespace ryx::boardhost {

// Serves one kStream request (the reader stands after the op); returns the reply body.
std::vector<uint8_t> ServeStream(wire::Reader& r, kernel::ClientProcess& process);

}  // namespace ryx::boardhost
