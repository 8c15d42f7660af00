/*
 * Reads the kernel's DMA counters and copies them, field by field in declared order, into a
 * DmaInUse.
 */
#include "dma_in_use.h"

#include "ryx/kernel/busmemory.h"

namespace ryx::boardhost::testing {

DmaInUse DmaNowInUse() {
  const kernel::DmaCounters c = kernel::QueryDmaCounters();
  return {c.scatter_gather_lists, c.map_register_bases, c.locked_mdls, c.bus_pages};
}

}  // namespace ryx::boardhost::testing
