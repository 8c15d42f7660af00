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
// of `granule` lines: 1 (the caller's thread alone) for a small frame, else at most one per worker and the
// caller.
uint32_t BandCount(uint32_t lines, uint64_t pixels, uint32_t granule);

// Runs band(first, last, index) for `bands` bands (index 0 to bands - 1) over lines [0, lines), each of whole
// multiples of `granule` lines, in order within a band, and returns once all have run. An exception thrown by
// a band is thrown again here after every band has ended.
void ForEachBand(uint32_t lines, uint32_t bands, uint32_t granule,
                 const std::function<void(uint32_t first, uint32_t last, uint32_t index)>& band);

// The most bands a frame is split into, 4 by default; 1 keeps every conversion on its caller's thread
// (benchmarks measure both). Returns the previous value.
uint32_t SetMaxBands(uint32_t bands);

}  // namespace ryx::bands
