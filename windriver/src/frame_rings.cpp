#include "windriver/frame_rings.h"

#include <algorithm>

#include "devlib/Registers.h"
#include "windriver/device.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/trace.h"
#include "windriver/user_dma.h"

namespace {

constexpr ULONG kFrameRegisters[kRingCount] = {RegCh1OutputFrame, RegCh2OutputFrame, RegCh1InputFrame,
                                               RegCh2InputFrame};
// RegStatus frame-start bit of each ring's channel: 0 on the first field.
constexpr ULONG kFieldBits[kRingCount] = {23, 23, 21, 19};
constexpr LONG kPrimeDistance = 4;
constexpr LONG kPlaybackLead = 13;  // a transfer lands at most 12 stores ahead of the output
constexpr int kMaxRingWaits = 20;

// The ring's fields are the interrupt service routine's as much as the pins': the pins change and read them
// with the routine excluded.
void Start(COrx2Device* d, ULONG ring, LONG first, LONG last, LONG engine, FrameRingMode mode, bool output) {
  if (ring >= kRingCount) return;
  FrameRing& r = d->rings[ring];
  bool running = false;
  // An output start puts the channel's output on store 1, whatever the ring's first store.
  bool put_on_one = output && ring <= kRingCh2Output;
  auto set_up = [&] {
    running = r.running;
    if (running) return;
    r.first_store = first;
    r.last_store = last;
    // A playback output goes on showing the store its register names until the ring moves it on. When
    // that is a store of the ring, the ring starts on it and the register is left alone: no transfer
    // writes the picture on air, and a restart keeps it there.
    LONG start = first;
    if (mode == kFrameRingPlayback && ring <= kRingCh2Output) {
      const LONG shown = static_cast<LONG>(ReadBoardRegister(d, kFrameRegisters[ring]));
      if (shown >= first && shown <= last) {
        start = shown;
        put_on_one = false;
      } else if (put_on_one && first <= 1 && last >= 1) {
        start = 1;
      }
    }
    r.current_store = start;
    r.next_store = r.dma_store = mode == kFrameRingPlayback ? (start >= last ? first : start + 1) : first;
    r.dma_done = 0;
    r.engine = engine;
    r.mode = mode;
    r.primed = 0;
    r.repeat.fill(0);
    ULONGLONG now = 0;
    QueryTime100ns(&now);
    r.start_time = static_cast<LONGLONG>(now);
  };
  Synchronized(d, set_up);
  if (running) return;
  if (put_on_one) {
    SyncWriteRegister(d, RegisterAddress(d, kFrameRegisters[ring]), 0xFFFFFFFF, 1, TRUE);
  } else if (!output && ring >= kRingCh1Input) {
    SyncWriteRegister(d, RegisterAddress(d, kFrameRegisters[ring]), 0xFFFFFFFF, static_cast<ULONG>(first), TRUE);
  }
  if (output && ring <= kRingCh2Output) SetChannelFrameBufferFormat(d, ring);
  auto run = [&] { r.running = 1; };
  Synchronized(d, run);
}

bool Progressive(COrx2Device* d) {
  const ULONG standard = (ReadBoardRegister(d, RegGlobalControl) >> 7) & 0x7;
  return standard == 1 || standard == 4;
}

}  // namespace

LONG ForwardDistance(const FrameRing& r, LONG a, LONG b) {
  return a <= b ? b - a : b + (r.last_store - r.first_store) - a + 1;
}

void StartInputRing(COrx2Device* d, ULONG ring, LONG first, LONG last, LONG engine, FrameRingMode mode) {
  Start(d, ring, first, last, engine, mode, false);
}

void StartOutputRing(COrx2Device* d, ULONG ring, LONG first, LONG last, LONG engine, FrameRingMode mode) {
  Start(d, ring, first, last, engine, mode, true);
}

// With the interrupt excluded: once stopped, no vertical is still advancing the ring.
void StopRing(COrx2Device* d, ULONG ring) {
  if (ring >= kRingCount) return;
  auto stop = [&] { d->rings[ring].running = 0; };
  Synchronized(d, stop);
}

void ShowDmaStore(COrx2Device* d, ULONG ring) {
  if (ring > kRingCh2Output) return;
  FrameRing& r = d->rings[ring];
  bool shows = false;
  auto show = [&] {
    if (!r.running || r.mode != kFrameRingPlayback || !r.dma_done || r.current_store == r.dma_store) return;
    r.current_store = r.dma_store;
    WRITE_REGISTER_ULONG(RegisterAddress(d, kFrameRegisters[ring]), static_cast<ULONG>(r.dma_store));
    StoreFence();
    shows = true;
  };
  Synchronized(d, show);
  if (shows) SetChannelFrameBufferFormat(d, ring);
}

void WaitForRingSpace(COrx2Device* d, ULONG ring, LONGLONG duration) {
  if (ring >= kRingCount || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  const FrameRing& r = d->rings[ring];
  bool waits = false;
  // A ring too short for the margin (the two stores of PAUSE) primes only to put its one frame on air:
  // nothing drains from it, so nobody waits on it.
  auto look = [&] {
    waits = r.running && r.primed && r.mode == kFrameRingPlayback && r.last_store - r.first_store >= kPrimeDistance;
  };
  Synchronized(d, look);
  if (!waits) return;
  // The output takes one store per frame of its own, which may be longer than the caller's.
  const LONGLONG frame = std::max<LONGLONG>(duration, GetFrameDuration(d));
  for (int i = 0; i < kMaxRingWaits; ++i) {
    // Drained: the output is on the last store it may show, the DMA store once its transfer is done (the
    // last frame goes on air before the ring stops), else the store before it.
    bool drained = false;
    auto measure = [&] {
      drained = r.dma_done ? r.current_store == r.dma_store : ForwardDistance(r, r.current_store, r.dma_store) <= 1;
    };
    Synchronized(d, measure);
    LARGE_INTEGER wait;
    wait.QuadPart = -frame;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    if (drained) break;
  }
}

bool StartQueuedTransfer(COrx2Device* d, ULONG engine, bool from_vertical, bool* repeated, LONG* store) {
  if (repeated) *repeated = false;
  if (engine < 1 || engine > kDmaEngineCount) return false;
  EngineStartSlot& slot = d->start_slots[engine];
  if (!slot.pending) return false;
  if (store) *store = slot.store;
  if (slot.ring < 0 || slot.ring >= static_cast<LONG>(kRingCount)) return false;
  FrameRing& r = d->rings[slot.ring];

  if (slot.hold > 0) {
    if (from_vertical) {
      --slot.hold;
      r.dma_store = slot.store;
      r.dma_done = 0;
    }
    if (repeated) *repeated = true;
    return false;
  }

  bool ok;
  if (from_vertical) {
    ok = r.primed || r.mode == kFrameRingPlayback;
    if (!ok && static_cast<ULONG>(r.current_store - r.first_store) >= static_cast<ULONG>(kPrimeDistance)) {
      r.primed = 1;
      ok = true;
    }
  } else if (r.mode == kFrameRingPlayback) {
    ok = ForwardDistance(r, r.current_store, slot.store) < kPlaybackLead;
  } else {
    ok = r.primed && ForwardDistance(r, slot.store, r.current_store) >= kPrimeDistance;
  }
  if (slot.store == r.current_store) ok = false;

  if (ok) {
    for (ULONG i = 0; i < 4; ++i) {
      WRITE_REGISTER_ULONG(RegisterAddress(d, DmaEngineRegister(engine) + i), slot.first[i]);
      StoreFence();
    }
    const ULONG done = 1u << (26 + engine);
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), done, done | 0x07FFFFFF);
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 1u << (engine - 1), 0xFFFFFFFF);
    slot.pending = 0;
    r.dma_store = slot.store;
    r.dma_done = 0;
  }
  return ok;
}

void AdvanceRing(COrx2Device* d, ULONG ring) {
  if (ring >= kRingCount) return;
  FrameRing& r = d->rings[ring];
  if (!r.running) return;
  if (!Progressive(d) && ((ReadBoardRegister(d, RegStatus) >> kFieldBits[ring]) & 1)) return;

  // A routine runs at its event's time: one served late, after the ring started, may see a vertical from
  // before the start (or of its instant), whose picture the board put into another store. It would close the
  // first store, stale, stamped before the stream began.
  ULONGLONG now = 0;
  QueryTime100ns(&now);
  if (static_cast<LONGLONG>(now) <= r.start_time) return;
  if (r.current_store >= 0 && r.current_store < static_cast<LONG>(kRingStoreSlots))
    r.store_times[r.current_store] = static_cast<LONGLONG>(now);

  bool repeated = false;
  LONG s = 0;
  StartQueuedTransfer(d, static_cast<ULONG>(r.engine), true, &repeated, &s);
  if (repeated && (r.primed || r.mode == kFrameRingCapture)) {
    const LONG p = s > r.first_store ? s - 1 : r.last_store;
    if (p >= 0 && p < static_cast<LONG>(kRingStoreSlots)) r.repeat[p] += 1;
  }

  if (r.current_store >= 0 && r.current_store < static_cast<LONG>(kRingStoreSlots) && r.repeat[r.current_store] > 0) {
    r.repeat[r.current_store] -= 1;
    return;
  }
  const bool playback = r.mode == kFrameRingPlayback;
  if (!r.primed && playback) {
    // The margin is built, or every frame given is on the board and no more is coming for now: a clip
    // shorter than the margin plays too, and so does the frame of a ring too short for the margin (the
    // one of PAUSE), which goes to the store off the air.
    if (ForwardDistance(r, r.current_store, r.dma_store) >= kPrimeDistance ||
        (r.dma_done && r.engine >= 1 && r.engine <= static_cast<LONG>(kDmaEngineCount) &&
         d->engine_queues[r.engine].count == 0))
      r.primed = 1;
    return;
  }
  const LONG n = r.current_store >= r.last_store ? r.first_store : r.current_store + 1;
  // Once its transfer is done the output may show the DMA store itself (the last frame goes on air and
  // stays), never the store after it.
  if ((playback && r.dma_done) ? r.current_store == r.dma_store : n == r.dma_store) {
    d->output_frame_count = d->output_frame_count - 1;
    return;
  }
  r.current_store = n;
  WRITE_REGISTER_ULONG(RegisterAddress(d, kFrameRegisters[ring]), static_cast<ULONG>(n));
  StoreFence();
  if (ring <= kRingCh2Output) SetChannelFrameBufferFormat(d, ring);
}
