// Fault switches of the kernel layer: failures of the operating system that tests provoke on purpose.
// (Failures of the board itself are the board model's switches.) A counted switch works like the pool's:
// after `skip` more successful calls the next `count` fail (count < 0: all of them).
#pragma once

#include <cstdint>

namespace ryx::kernel {

// Allocations of pool tag `tag` (0: any tag) return null.
void FailPoolAllocations(uint32_t tag, uint64_t skip, int64_t count);
void ClearPoolFaults();
// The next `count` PsCreateSystemThread calls fail with STATUS_INSUFFICIENT_RESOURCES.
void FailSystemThreadCreation(int count);

// IoGetDmaAdapter returns null; AllocateCommonBuffer returns null.
void FailDmaAdapters(uint64_t skip, int64_t count);
void FailCommonBuffers(uint64_t skip, int64_t count);
void ClearDmaFaults();

// ZwMapViewOfSection of a device window fails with STATUS_INSUFFICIENT_RESOURCES.
void FailSectionMappings(uint64_t skip, int64_t count);
// MmMapIoSpace of more than `bytes` at once returns null, as when system address space is short of a
// large mapping (0: no limit).
void LimitIoSpaceMappings(uint64_t bytes);
void ClearMappingFaults();

// The next `count` IoConnectInterrupt calls fail with STATUS_INSUFFICIENT_RESOURCES (0 ends it).
void FailInterruptConnections(int count);
// The next `count` passes of interrupt service routines (count < 0: all) run `latency` (100 ns units of the
// shared clock) after their line rises, as on a loaded system whose interrupt threads are scheduled late.
void DelayInterrupts(int64_t latency, int count);

}  // namespace ryx::kernel
