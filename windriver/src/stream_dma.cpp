/*
 * Maps a stream frame's buffer for DMA, turns the mapped pieces into chained hardware descriptors
 * in the device's descriptor pages, and queues those chains on the DMA engine of the frame's ring.
 * BuildScatterGatherList asks the adapter for map registers, and GrantRoutine fills the clone's
 * element array with the mapped addresses. BuildFrameDescriptors then writes the chain through
 * FrameChain, in straight order or with lines reversed. QueueStreamTransfer appends the chain
 * under the interrupt lock and starts the engine if no one holds it; CompleteStreamTransfer
 * retires the head entry and starts the next one. Page ownership lives in descriptor_page_busy,
 * the one_mapping flag allows a single outstanding adapter request, and ReleaseClone hands the map
 * registers back.
 */
#include "windriver/stream_dma.h"

#include <new>

#include "devlib/Registers.h"
#include "windriver/device.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/filters.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/user_dma.h"

namespace {

constexpr ULONG kArrayTag = PoolTag("RyxV");
constexpr ULONG kLastSlotOffset = 4080;  // the 256th descriptor of a page
constexpr int kAbortSpins = 1000;

PDEVICE_OBJECT FunctionalDevice(COrx2Device* d) {
  return d->ks_device ? d->ks_device->FunctionalDeviceObject : nullptr;
}

CloneContext* ContextOf(PKSSTREAM_POINTER clone) { return static_cast<CloneContext*>(clone->Context); }

// Clears the flag that BuildScatterGatherList sets by exchange; whichever path ends the adapter
// request clears it, so the next request can begin.
void ReleaseOneMapping(COrx2Device* d) { InterlockedExchange(&d->one_mapping, 0); }

void FreeArray(CloneContext* c) {
  if (c->elements) ExFreePoolWithTag(c->elements, kArrayTag);
  c->elements = nullptr;
}

// The grant of a requester that gave up: its map registers go back at PASSIVE_LEVEL.
void FreeGrantWork(PDEVICE_OBJECT, PVOID context) {
  auto* t = static_cast<TransferContext*>(context);
  COrx2Device* d = t->device;
  KIRQL old;
  // FreeMapRegisters is called at DISPATCH_LEVEL, so the work item raises IRQL around it even
  // though it runs at PASSIVE_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (d->adapter1) d->adapter1->DmaOperations->FreeMapRegisters(d->adapter1, t->map_register_base, t->map_registers);
  KeLowerIrql(old);
  IoFreeWorkItem(t->work_item);
  PKSPIN pin = t->pin;
  ExFreeToNPagedLookasideList(&d->lookaside64, t);
  // The pin is read before the context goes back to the lookaside list. grant_work is decremented
  // last, so OutstandingGrantWork stays nonzero until this routine has finished.
  KsPinAttemptProcessing(pin, FALSE);
  InterlockedDecrement(&d->grant_work);
}

IO_ALLOCATION_ACTION GrantRoutine(PDEVICE_OBJECT, PIRP, PVOID base, PVOID context) {
  auto* t = static_cast<TransferContext*>(context);
  COrx2Device* d = t->device;
  // Handshake with BuildScatterGatherList: each side exchanges 1 into state. Here, 0 means this
  // routine came first, so it maps and the requester waits on mapped. A 1 means the requester
  // already returned without the mapping.
  const LONG was = InterlockedExchange(&t->state, 1);
  t->map_register_base = base;
  if (was == 1) {
    // The requester has gone on without this mapping.
    t->work_item = IoAllocateWorkItem(FunctionalDevice(d));
    if (t->work_item) {
      InterlockedIncrement(&d->grant_work);
      IoQueueWorkItem(t->work_item, FreeGrantWork, DelayedWorkQueue, t);
      ReleaseOneMapping(d);
      // The registers stay allocated until the queued FreeGrantWork frees them.
      return DeallocateObjectKeepRegisters;
    }
    // Without a work item the adapter takes its registers back itself, so none is kept.
    PKSPIN pin = t->pin;
    ExFreeToNPagedLookasideList(&d->lookaside64, t);
    ReleaseOneMapping(d);
    KsPinAttemptProcessing(pin, TRUE);
    return DeallocateObject;
  }
  CloneContext* c = ContextOf(t->clone);
  PMDL mdl = KsStreamPointerGetMdl(t->clone);
  auto* current = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
  ULONG remaining = c->bytes;
  const BOOLEAN to_device = c->mode == kFrameRingPlayback;
  LONG left = t->map_registers;
  c->element_count = 0;
  // left starts at map_registers, which is also the element array's length n, so at most n
  // elements are written. MapTransfer shortens length to the contiguous span it mapped.
  while (left > 0 && remaining > 0) {
    ULONG length = remaining;
    PHYSICAL_ADDRESS a = d->adapter1->DmaOperations->MapTransfer(d->adapter1, mdl, base, current, &length, to_device);
    if (length == 0) break;
    c->elements[c->element_count++] = {a.QuadPart, length};
    remaining -= length;
    current += length;
    --left;
  }
  c->map_register_base = base;
  // The barrier makes the elements and the base visible before mapped becomes 1, which the
  // requester spins on.
  KeMemoryBarrier();
  InterlockedExchange(&t->mapped, 1);
  ReleaseOneMapping(d);
  return DeallocateObjectKeepRegisters;
}

// Takes the first free descriptor page.
bool TakePage(COrx2Device* d, ULONG* page) {
  // Pages with no kernel mapping are skipped. The exchange claims a page atomically, so two
  // callers never get the same one; FreePages clears the flag.
  for (ULONG i = 0; i < kDescriptorPageCount; ++i) {
    if (!d->descriptor_pages[i].kernel) continue;
    if (InterlockedExchange(&d->descriptor_page_busy[i], 1) == 0) {
      *page = i;
      return true;
    }
  }
  return false;
}

// Writes a frame's descriptors page by page.
class FrameChain {
 public:
  // pages_ is the caller's array, so it records every page taken even when Add fails, and the
  // caller can release them with FreePages.
  FrameChain(COrx2Device* d, std::array<ULONG, kStreamChainPageLimit>& pages) : d_(d), pages_(pages) {
    pages_.fill(kNoPage);
  }

  bool Add(ULONG host, ULONG card, ULONG bytes, bool capture) {
    // A new page is taken for the first descriptor, or once offset_ has passed the last slot.
    if (count_ == 0 || offset_ > kLastSlotOffset) {
      if (count_ == kStreamChainPageLimit) return false;
      ULONG page;
      if (!TakePage(d_, &page)) return false;
      // Points the previous page's final descriptor at the start of the new page, so the chain
      // continues across pages.
      if (last_) last_[kDescriptorNext] = Bus(page, 0);
      pages_[count_++] = page;
      offset_ = 0;
    }
    const ULONG page = pages_[count_ - 1];
    auto* desc = reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(d_->descriptor_pages[page].kernel) + offset_);
    desc[kDescriptorHostAddress] = host;
    desc[kDescriptorCardAddress] = card;
    // The length field counts 32-bit words, so 4096 bytes is stored as 1024. The direction bit is
    // set only for capture.
    desc[kDescriptorControl] = ((bytes / 4) & kDescriptorLengthMask) | (capture ? kDescriptorCardToHost : 0);
    // The next field points provisionally at the following slot. A later page link or Finish
    // overwrites it on the final descriptor.
    desc[kDescriptorNext] = Bus(page, offset_ + kDescriptorSize);
    last_ = desc;
    offset_ += kDescriptorSize;
    return true;
  }

  // Ends the chain with a zero next field. It fails if no descriptor was written.
  bool Finish() {
    if (!last_) return false;
    last_[kDescriptorNext] = 0;
    return true;
  }

 private:
  // Only the low 32 bits of the page's logical address are used.
  ULONG Bus(ULONG page, ULONG offset) const { return d_->descriptor_pages[page].logical.u.LowPart + offset; }

  COrx2Device* d_;
  std::array<ULONG, kStreamChainPageLimit>& pages_;
  ULONG count_ = 0;
  ULONG offset_ = 0;
  volatile ULONG* last_ = nullptr;
};

// The start slot from the queue's head entry (the four words of its first descriptor). Interrupt lock held.
void LoadSlot(COrx2Device* d, ULONG engine) {
  EngineQueue& q = d->engine_queues[engine];
  const StreamTransfer& t = q.entries[q.head];
  EngineStartSlot& slot = d->start_slots[engine];
  slot.ring = t.ring;
  slot.hold = t.hold;
  slot.store = t.store;
  const auto* first = static_cast<volatile ULONG*>(d->descriptor_pages[t.pages[0]].kernel);
  for (ULONG i = 0; i < 4; ++i) slot.first[i] = first[i];
  slot.pending = 1;
}

void FreePages(COrx2Device* d, const std::array<ULONG, kStreamChainPageLimit>& pages) {
  for (ULONG page : pages) {
    // Pages are filled in order, so the first kNoPage ends the list. Values outside the page range
    // are skipped.
    if (page == kNoPage) break;
    if (page < kDescriptorPageCount) InterlockedExchange(&d->descriptor_page_busy[page], 0);
  }
}

// Carries QueueLocked's arguments and its result through Synchronized's single context pointer.
struct QueueCall {
  COrx2Device* device;
  const std::array<ULONG, kStreamChainPageLimit>* pages;
  ULONG ring;
  LONGLONG* stamp;
  LONG store;
  LONG hold;
  bool queued;
};

BOOLEAN QueueLocked(PVOID context) {
  auto* c = static_cast<QueueCall*>(context);
  COrx2Device* d = c->device;
  FrameRing& r = d->rings[c->ring];
  const ULONG e = static_cast<ULONG>(r.engine);
  EngineQueue& q = d->engine_queues[e];
  // A full queue returns with queued still false.
  if (q.count >= kStreamQueueDepth) return FALSE;
  // Advances the ring's store slot cyclically; with first 0 and last 3, a next of 3 becomes 0.
  r.next_store = r.next_store >= r.last_store ? r.first_store : r.next_store + 1;
  StreamTransfer& t = q.entries[q.tail];
  t.pages = *c->pages;
  t.stamp = c->stamp;
  t.hold = c->hold;
  t.ring = static_cast<LONG>(c->ring);
  t.store = c->store;
  q.tail = (q.tail + 1) % kStreamQueueDepth;
  q.count += 1;
  // dma_busy is indexed from 0 for engine 1. The engine starts only if this call claims it.
  // Otherwise the entry waits until CompleteStreamTransfer or RestartLocked starts it, and
  // stream_owned marks the claim as the queue's.
  if (InterlockedExchange(&d->claims.dma_busy[e - 1], 1) == 0) {
    q.stream_owned = 1;
    LoadSlot(d, e);
    StartQueuedTransfer(d, e, false, nullptr, nullptr);
  }
  c->queued = true;
  return TRUE;
}

struct EngineCall {
  COrx2Device* device;
  ULONG engine;
};

// Starts a waiting queue once the engine's busy flag is free. Both checks are repeated here under
// the interrupt lock.
BOOLEAN RestartLocked(PVOID context) {
  auto* c = static_cast<EngineCall*>(context);
  COrx2Device* d = c->device;
  EngineQueue& q = d->engine_queues[c->engine];
  if (q.count == 0) return FALSE;
  if (InterlockedExchange(&d->claims.dma_busy[c->engine - 1], 1) != 0) return FALSE;
  q.stream_owned = 1;
  LoadSlot(d, c->engine);
  StartQueuedTransfer(d, c->engine, false, nullptr, nullptr);
  return TRUE;
}

BOOLEAN AbortLocked(PVOID context) {
  auto* c = static_cast<EngineCall*>(context);
  COrx2Device* d = c->device;
  const ULONG e = c->engine;
  EngineQueue& q = d->engine_queues[e];
  // A user transfer that holds the engine is not the queue's to stop.
  if (q.stream_owned) {
    // Engine e uses bit e-1 of the DMA control register. The loop polls until that bit reads zero
    // or kAbortSpins reads have passed, and goes on either way.
    const ULONG bit = 1u << (e - 1);
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 0, ~bit);
    for (int i = 0; i < kAbortSpins && (ReadBoardRegister(d, RegDMAControl) & bit); ++i) {
    }
    const ULONG done = 1u << (26 + e);
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), done, done | 0x07FFFFFF);
    q.stream_owned = 0;
    d->claims.dma_busy[e - 1] = 0;
  }
  d->start_slots[e].pending = 0;
  // Every queued entry's pages are freed; their stamps are never written.
  while (q.count > 0) {
    FreePages(d, q.entries[q.head].pages);
    q.head = (q.head + 1) % kStreamQueueDepth;
    q.count -= 1;
  }
  q.head = q.tail = q.count = 0;
  return TRUE;
}

}  // namespace

// The smaller of the image size and the board's frame size; an 8 MB image on a 6 MB frame gives 6
// MB.
ULONG StreamTransferBytes(COrx2Device* d, const KS_VIDEOINFOHEADER& format) {
  const ULONGLONG image = VideoImageSize(format.bmiHeader);
  const ULONGLONG frame = GetDeviceFrameSize(d);
  return static_cast<ULONG>(image < frame ? image : frame);
}

// Counts FreeGrantWork items that are queued but not finished.
LONG OutstandingGrantWork(COrx2Device* d) { return d->grant_work; }

void FreeDescriptorPages(COrx2Device* d, const std::array<ULONG, kStreamChainPageLimit>& pages) {
  FreePages(d, pages);
}

bool BuildFrameDescriptors(COrx2Device* d, ULONG ring, const CloneContext& c,
                           std::array<ULONG, kStreamChainPageLimit>& pages, LONG* store,
                           const KS_VIDEOINFOHEADER& format, LONG flip) {
  pages.fill(kNoPage);
  if (ring >= kRingCount || c.element_count <= 0 || !c.elements) return false;
  const FrameRing& r = d->rings[ring];
  bool capture = false;
  LONG next_store = 0;
  auto look = [&] {
    capture = r.mode == kFrameRingCapture;
    next_store = r.next_store;
  };
  // Mode and store are read under the lock so they form a consistent pair. The store picked here
  // sets where on the card the frame goes, at frame size × store.
  Synchronized(d, look);
  const ULONG card_base = GetDeviceFrameSize(d) * static_cast<ULONG>(next_store);
  const KS_BITMAPINFOHEADER& bmi = format.bmiHeader;
  // RGB frames are bottom-up: the flag asks for the other order.
  const bool flipped = (flip != 0) != (bmi.biCompression == KS_BI_RGB);
  // The board's line of the format (a v210 line is not biBitCount x width / 8).
  const ULONG line = VideoLineBytes(bmi);
  FrameChain chain(d, pages);
  bool ok = true;
  // A format with no known line length is written in straight order.
  if (!flipped || line == 0) {
    ULONG card = card_base;
    for (LONG i = 0; ok && i < c.element_count; ++i) {
      const ScatterGatherElement& e = c.elements[i];
      ok = chain.Add(static_cast<ULONG>(e.address), card, e.length, capture);
      card += e.length;
    }
  } else {
    // From the last element backwards, cut at line ends: the end of the buffer lands on the store's
    // first line.
    ULONG line_start = 0;
    ULONG left_in_line = line;
    for (LONG i = c.element_count - 1; ok && i >= 0; --i) {
      const ScatterGatherElement& e = c.elements[i];
      ULONG left = e.length;
      while (ok && left > 0) {
        const ULONG piece = left < left_in_line ? left : left_in_line;
        ok = chain.Add(static_cast<ULONG>(e.address) + left - piece, card_base + line_start + left_in_line - piece,
                       piece, capture);
        left -= piece;
        left_in_line -= piece;
        if (left_in_line == 0) {
          line_start += line;
          left_in_line = line;
        }
      }
    }
  }
  // On failure every page taken is released, and store is left untouched.
  if (!ok || !chain.Finish()) {
    FreePages(d, pages);
    pages.fill(kNoPage);
    return false;
  }
  if (store) *store = next_store;
  return true;
}

bool BuildScatterGatherList(COrx2Device* d, ULONG ring, PKSSTREAM_POINTER clone,
                            std::array<ULONG, kStreamChainPageLimit>& pages, LONG* store,
                            const KS_VIDEOINFOHEADER& format, LONG flip) {
  pages.fill(kNoPage);
  PMDL mdl = KsStreamPointerGetMdl(clone);
  if (ring >= kRingCount || !mdl || !d->adapter1) return false;
  const FrameRing& r = d->rings[ring];
  LONG e = 0;
  FrameRingMode mode = kFrameRingCapture;
  bool full = true;
  auto look = [&] {
    e = r.engine;
    mode = r.mode;
    full = e >= 1 && e <= static_cast<LONG>(kDmaEngineCount) && d->engine_queues[e].count >= kStreamQueueDepth;
  };
  Synchronized(d, look);
  if (e < 1 || e > static_cast<LONG>(kDmaEngineCount) || full) return false;

  CloneContext* c = ContextOf(clone);
  c->bytes = StreamTransferBytes(d, format);
  if (c->bytes == 0) return false;
  // Counts the pages the buffer spans: an offset of 0x800 with 8192 bytes gives (2048 + 8192 +
  // 4095) >> 12 = 3.
  const ULONG n = static_cast<ULONG>(
      ((reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl)) & 0xFFF) + c->bytes + 4095) >> 12);
  c->map_registers = static_cast<LONG>(n);
  if (n > d->adapter1_map_registers) return false;

  // Another mapping is in progress. KS is asked to process again later, and nothing is allocated.
  if (InterlockedExchange(&d->one_mapping, 1) != 0) {
    KsPinAttemptProcessing(clone->Pin, TRUE);
    return false;
  }
  c->elements = static_cast<ScatterGatherElement*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(ScatterGatherElement) * n, kArrayTag));
  // The transfer context is taken only if the array was allocated.
  auto* t = c->elements ? static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&d->lookaside64)) : nullptr;
  if (!t) {
    FreeArray(c);
    ReleaseOneMapping(d);
    KsPinAttemptProcessing(clone->Pin, TRUE);
    return false;
  }
  c->device = d;
  c->mode = mode;
  c->element_count = 0;
  c->map_register_base = nullptr;
  // Value-initialising sets state and mapped to 0, which the handshake with GrantRoutine relies
  // on.
  t = new (t) TransferContext{};
  t->engine = e;
  t->clone = clone;
  t->map_registers = static_cast<LONG>(n);
  t->pin = clone->Pin;
  t->device = d;

  KIRQL old = PASSIVE_LEVEL;
  // AllocateAdapterChannel is called at DISPATCH_LEVEL. A caller already at that level is left as
  // it is.
  const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status =
      d->adapter1->DmaOperations->AllocateAdapterChannel(d->adapter1, FunctionalDevice(d), n, GrantRoutine, t);
  if (raise) KeLowerIrql(old);
  if (!NT_SUCCESS(status)) {
    ExFreeToNPagedLookasideList(&d->lookaside64, t);
    FreeArray(c);
    ReleaseOneMapping(d);
    KsPinAttemptProcessing(clone->Pin, TRUE);
    return false;
  }
  if (InterlockedExchange(&t->state, 1) == 0) {
    // The grant comes later and gives its registers back itself. The array goes now, and with it the
    // clone's claim on it, so releasing the clone frees nothing twice.
    FreeArray(c);
    c->element_count = 0;
    return false;
  }
  // GrantRoutine ran first, or is running. A compare-exchange of 1 with 1 is an atomic read, and
  // the loop spins until the elements are published.
  while (InterlockedCompareExchange(&t->mapped, 1, 1) == 0) {
  }
  // The context is no longer needed. The map registers stay held until ReleaseClone.
  ExFreeToNPagedLookasideList(&d->lookaside64, t);
  return BuildFrameDescriptors(d, ring, *c, pages, store, format, flip);
}

bool QueueStreamTransfer(COrx2Device* d, const std::array<ULONG, kStreamChainPageLimit>& pages, ULONG ring,
                         LONGLONG* stamp, LONG store, LONG hold) {
  // A chain whose first page is kNoPage is empty, so it is refused.
  if (ring >= kRingCount || pages[0] == kNoPage) return false;
  const LONG e = d->rings[ring].engine;
  if (e < 1 || e > static_cast<LONG>(kDmaEngineCount)) return false;
  QueueCall call{d, &pages, ring, stamp, store, hold, false};
  Synchronized(d, QueueLocked, &call);
  return call.queued;
}

// Retires the head entry. It copies the store's time into the stamp, marks the ring done if the
// ring's dma_store matches, and frees the chain's pages. It then either drops the engine claim or
// loads and starts the next entry.
void CompleteStreamTransfer(COrx2Device* d, ULONG e) {
  if (e < 1 || e > kDmaEngineCount) return;
  EngineQueue& q = d->engine_queues[e];
  if (q.count == 0) return;
  StreamTransfer& t = q.entries[q.head];
  if (t.ring >= 0 && t.ring < static_cast<LONG>(kRingCount)) {
    FrameRing& r = d->rings[t.ring];
    if (t.stamp && t.store >= 0 && t.store < static_cast<LONG>(kRingStoreSlots)) *t.stamp = r.store_times[t.store];
    if (r.dma_store == t.store) r.dma_done = 1;
  }
  FreePages(d, t.pages);
  q.head = (q.head + 1) % kStreamQueueDepth;
  q.count -= 1;
  if (q.count == 0) {
    q.stream_owned = 0;
    d->claims.dma_busy[e - 1] = 0;
  } else {
    LoadSlot(d, e);
    StartQueuedTransfer(d, e, false, nullptr, nullptr);
  }
}

void RestartEngineQueue(COrx2Device* d, ULONG e) {
  if (e < 1 || e > kDmaEngineCount) return;
  // This unlocked count check only skips the lock; RestartLocked checks again.
  if (d->engine_queues[e].count == 0) return;
  EngineCall call{d, e};
  Synchronized(d, RestartLocked, &call);
}

void AbortEngine(COrx2Device* d, ULONG ring) {
  if (ring >= kRingCount) return;
  const LONG e = d->rings[ring].engine;
  // A ring that never started has no engine.
  if (e < 1 || e > static_cast<LONG>(kDmaEngineCount)) return;
  EngineCall call{d, static_cast<ULONG>(e)};
  Synchronized(d, AbortLocked, &call);
}

void ReleaseClone(PKSSTREAM_POINTER clone) {
  CloneContext* c = ContextOf(clone);
  // Only a clone that still holds an element array holds map registers. A clone whose array was
  // freed after a lost grant skips the adapter calls.
  if (c && c->elements) {
    COrx2Device* d = c->device;
    KIRQL old = PASSIVE_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (d->adapter1) {
      PMDL mdl = KsStreamPointerGetMdl(clone);
      d->adapter1->DmaOperations->FlushAdapterBuffers(d->adapter1, mdl, c->map_register_base,
                                                       mdl ? MmGetMdlVirtualAddress(mdl) : nullptr, c->bytes,
                                                       c->mode == kFrameRingPlayback);
      d->adapter1->DmaOperations->FreeMapRegisters(d->adapter1, c->map_register_base,
                                                   static_cast<ULONG>(c->map_registers));
    }
    if (raise) KeLowerIrql(old);
    FreeArray(c);
  }
  KsStreamPointerUnlock(clone, FALSE);
  KsStreamPointerDelete(clone);
}
