// What the host's DMA layer holds, for a test that cannot include the kernel's headers beside the user
// layer's (both declare the Windows names).
#pragma once

#include <cstdint>

namespace ryx::boardhost::testing {

struct DmaInUse {
  uint64_t lists = 0, map_register_bases = 0, locked_buffers = 0, bus_pages = 0;
  bool operator==(const DmaInUse&) const = default;
};
DmaInUse DmaNowInUse();

}  // namespace ryx::boardhost::testing
