// Whole-frame conversions split into bands of lines on a small pool of threads. The bands are independent
// (each writes its own lines and has its own line buffers), so the bytes out are those of one thread.
//
// The pool is made once, at the first frame large enough to split, with up to three workers. A caller never
// waits on a band that no thread has begun: it claims bands itself until none is left and then waits only for
// bands already running, so a pool busy with other callers, or one that could start no worker, costs speed and
// never progress. A process forked from one that made the pool converts on its own thread.
#pragma once

#include <cstdint>
#include <functional>

namespace ryx::bands {

// The number of bands worth making of a frame of `lines` lines and `pixels` pixels split at whole multiples
// of `granule` lines: 1 (the caller's thread alone) for a small frame, else four for each thread the frame is
// worth, so that a thread the machine is slow to run holds up only a small band.
uint32_t BandCount(uint32_t lines, uint64_t pixels, uint32_t granule);

// The number of threads that run a frame split into `bands`: each has its own slot, 0 to SlotCount - 1, for
// state of its own such as line buffers.
uint32_t SlotCount(uint32_t bands);

// Runs band(first, last, slot) for each of `bands` bands over lines [0, lines), each of whole multiples of
// `granule` lines, in order within a band; slot is that of the thread running it. Returns once all have run;
// an exception thrown by a band is thrown again here after every band has ended.
void ForEachBand(uint32_t lines, uint32_t bands, uint32_t granule,
                 const std::function<void(uint32_t first, uint32_t last, uint32_t slot)>& band);

// Off, BandCount is 1 for every frame: conversions stay on their caller's thread (the tests and the benchmark
// compare both). On by default; returns the previous setting.
bool SetSplitting(bool on);

}  // namespace ryx::bands
