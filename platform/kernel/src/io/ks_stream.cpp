// A pin's stream queue: frames from the clients' stream requests (their headers copied in, their buffers
// locked), the leading edge that walks them, clones that hold them, and the completion of a request once
// none of its frames is referenced any more.
#include <algorithm>
#include <cstring>
#include <new>

#include "ks_objects.h"
#include "ryx/byteorder.h"

namespace ryx::kernel::ks {
namespace {

// A header larger than this is refused, so one frame's copied header never exceeds 4096 bytes.
constexpr ULONG kMaxHeaderSize = 4096;
// A request with a 65th header is refused whole, not cut short.
constexpr size_t kMaxHeadersPerRequest = 64;
constexpr size_t kMaxLiveFrames = 128;  // per pin: a client cannot pin down unbounded memory
// 256 << 20 is 268435456 bytes, the largest buffer one frame may describe.
constexpr ULONG kMaxFrameExtent = 256u << 20;

// Offsets of the 64-bit stream header.
constexpr size_t kSize = 0;
// Byte offsets inside one little-endian header. The four bytes after the options flags are written
// as zero, and the extended part starts at kBaseSize.
constexpr size_t kTypeSpecificFlags = 4;
constexpr size_t kTime = 8;
constexpr size_t kNumerator = 16;
constexpr size_t kDenominator = 20;
constexpr size_t kDuration = 24;
constexpr size_t kFrameExtent = 32;
constexpr size_t kDataUsed = 36;
constexpr size_t kData = 40;
constexpr size_t kOptionsFlags = 48;
// Smallest valid header. Every header consumes at least this many bytes of the request's input,
// which bounds how many frames one request can hold.
constexpr size_t kBaseSize = 56;

// Can run more than once, since the MDL is nulled after freeing. Pages are unlocked only when
// locking took, because a failed probe in ParseFrame leaves an allocated but unlocked MDL.
void ReleaseBuffer(Frame* f) {
  if (!f->mdl) return;
  if (f->mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(f->mdl);
  IoFreeMdl(f->mdl);
  f->mdl = nullptr;
}

void FreeFrame(Frame* f) {
  ReleaseBuffer(f);
  delete[] f->storage;
  delete f;
}

// out must have room for h.Size bytes. The base fields are re-encoded little-endian from the
// native header, and the bytes past kBaseSize are copied raw.
void WriteHeader(const Frame& f, uint8_t* out) {
  const KSSTREAM_HEADER& h = *f.header;
  const std::span<uint8_t> b(out, h.Size);
  StoreLe32(b, kSize, h.Size);
  StoreLe32(b, kTypeSpecificFlags, h.TypeSpecificFlags);
  StoreLe64(b, kTime, static_cast<uint64_t>(h.PresentationTime.Time));
  StoreLe32(b, kNumerator, h.PresentationTime.Numerator);
  StoreLe32(b, kDenominator, h.PresentationTime.Denominator);
  StoreLe64(b, kDuration, static_cast<uint64_t>(h.Duration));
  StoreLe32(b, kFrameExtent, h.FrameExtent);
  StoreLe32(b, kDataUsed, h.DataUsed);
  StoreLe64(b, kData, reinterpret_cast<uint64_t>(h.Data));
  StoreLe32(b, kOptionsFlags, h.OptionsFlags);
  StoreLe32(b, kOptionsFlags + 4, 0);
  // Extended headers (a video frame info) go back as the pin left them.
  std::memcpy(out + kBaseSize, reinterpret_cast<const uint8_t*>(&h) + kBaseSize, h.Size - kBaseSize);
}

// Reports a finished request (no lock held): the headers as the pin left them, in the room made at queueing.
void Finish(StreamRequest* r) {
  // Each frame consumed Size bytes of the request's input, and that input's length was reserved at
  // queueing, so total never exceeds the capacity. For example, headers of 56 and 64 bytes came
  // from at least 120 input bytes.
  StreamCompletion& c = r->completion;
  size_t total = 0;
  for (Frame* f : r->frames) total += f->header->Size;
  c.headers.resize(total);  // within its capacity
  size_t at = 0;
  for (Frame* f : r->frames) {
    // One cancelled frame marks the whole request cancelled; otherwise the status stays as the
    // completion already holds it.
    if (f->cancelled) c.status = STATUS_CANCELLED;
    WriteHeader(*f, c.headers.data() + at);
    at += f->header->Size;
    FreeFrame(f);
  }
  // The callback and completion are moved out before the request is deleted, so the callback never
  // reaches freed memory.
  StreamDone done = std::move(r->done);
  StreamCompletion completion = std::move(c);
  delete r;
  if (done) done(std::move(completion));
}

// Under queue_mu: a frame nothing references any more is done; returns its request once all of the
// request's frames are.
StreamRequest* Release(Pin& p, Frame* f) {
  // completed stops a second release from counting a frame twice against live_frames and
  // remaining.
  if (--f->refs > 0 || f->completed) return nullptr;
  f->completed = true;
  --p.live_frames;
  ReleaseBuffer(f);  // the driver is done with the client's pages
  StreamRequest* r = f->request;
  // For a request of three frames, remaining starts at 3, and only the third frame to finish
  // returns the request. Callers Finish it after dropping queue_mu.
  return --r->remaining == 0 ? r : nullptr;
}

// Under queue_mu: puts the leading edge on the next frame when it has none.
void Reach(Pin& p) {
  if (p.leading.frame || p.waiting.empty()) return;
  Frame* f = p.waiting.front();
  p.waiting.pop_front();
  // Waiting frames hold no reference of their own; this one is the leading edge's, dropped by an
  // advance or a flush.
  ++f->refs;
  p.leading.frame = f;
  p.leading.ks.StreamHeader = f->header;
}

// Valid only because each pointer handed out is the address of the ks member of a StreamPointer,
// which this cast takes to sit at its start.
StreamPointer* PointerOf(PKSSTREAM_POINTER sp) { return reinterpret_cast<StreamPointer*>(sp); }

NTSTATUS ParseFrame(const std::vector<uint8_t>& headers, size_t at, bool read, Frame** out) {
  // at never passes headers.size(), because the caller's loop stops at the end, so this
  // subtraction does not wrap.
  if (headers.size() - at < kBaseSize) return STATUS_INVALID_PARAMETER;
  const ULONG size = LoadLe32(headers, at + kSize);
  // A multiple of 8 keeps the next header 8-aligned. A size of 104 with 100 bytes left is refused
  // as truncated.
  if (size < kBaseSize || size > kMaxHeaderSize || size % 8 != 0 || size > headers.size() - at)
    return STATUS_INVALID_PARAMETER;
  auto* f = new Frame();
  try {
    f->storage = CopyAligned(headers.data() + at, size);
  } catch (const std::bad_alloc&) {
    delete f;
    throw;
  }
  KSSTREAM_HEADER& h = *reinterpret_cast<KSSTREAM_HEADER*>(f->storage);
  f->header = &h;
  // The copy keeps the client's bytes, and the base fields are then overwritten from their
  // little-endian encoding, leaving extended headers as copied.
  h.Size = size;
  h.TypeSpecificFlags = LoadLe32(headers, at + kTypeSpecificFlags);
  h.PresentationTime.Time = static_cast<LONGLONG>(LoadLe64(headers, at + kTime));
  h.PresentationTime.Numerator = LoadLe32(headers, at + kNumerator);
  h.PresentationTime.Denominator = LoadLe32(headers, at + kDenominator);
  h.Duration = static_cast<LONGLONG>(LoadLe64(headers, at + kDuration));
  h.FrameExtent = LoadLe32(headers, at + kFrameExtent);
  h.DataUsed = LoadLe32(headers, at + kDataUsed);
  h.Data = reinterpret_cast<PVOID>(static_cast<uintptr_t>(LoadLe64(headers, at + kData)));
  h.OptionsFlags = LoadLe32(headers, at + kOptionsFlags);
  h.Reserved = 0;
  *out = f;
  // A capture buffer has yet to be filled, so DataUsed is checked against FrameExtent only for
  // render.
  if (h.FrameExtent > kMaxFrameExtent || (!read && h.DataUsed > h.FrameExtent)) return STATUS_INVALID_PARAMETER;
  // With no address or no extent there is no buffer to lock, yet the frame still queues.
  if (!h.Data || h.FrameExtent == 0) return STATUS_SUCCESS;
  f->mdl = IoAllocateMdl(h.Data, h.FrameExtent, FALSE, FALSE, nullptr);
  if (!f->mdl) return STATUS_INSUFFICIENT_RESOURCES;
  // Capture fills the buffer, render reads it.
  return MmProbeAndLockPages(f->mdl, UserMode, read ? IoWriteAccess : IoReadAccess);
}

}  // namespace

NTSTATUS QueueStream(Pin& p, bool read, const std::vector<uint8_t>& headers, StreamDone done) {
  // A read must target a pin whose data flows out, and a write one whose data flows in.
  if (read != (p.ks.DataFlow == KSPIN_DATAFLOW_OUT)) return STATUS_INVALID_DEVICE_REQUEST;
  if (p.ks.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  if (headers.empty()) return STATUS_INVALID_PARAMETER;
  auto* r = new (std::nothrow) StreamRequest();
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = STATUS_SUCCESS;
  // Everything the request takes until it is done is taken here: without memory for it the request is
  // refused, never left half queued.
  try {
    r->done = std::move(done);
    // Reserved to the input length so Finish can write back every header without allocating.
    r->completion.headers.reserve(headers.size());
    // Each header takes at least 56 bytes, so 200 input bytes hold at most 3 frames, and the
    // push_back below never grows the vector.
    r->frames.reserve(std::min(kMaxHeadersPerRequest, headers.size() / kBaseSize));
    for (size_t at = 0; at < headers.size() && NT_SUCCESS(s);) {
      if (r->frames.size() == kMaxHeadersPerRequest) {
        s = STATUS_INVALID_PARAMETER;
        break;
      }
      Frame* f = nullptr;
      s = ParseFrame(headers, at, read, &f);
      // f is set even on a parse failure, so the bad frame joins frames and is freed with the
      // rest.
      if (f) {
        f->request = r;
        r->frames.push_back(f);  // within its capacity
        at += f->header->Size;
      }
    }
  } catch (const std::bad_alloc&) {
    s = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(s)) {
    std::lock_guard<std::mutex> lk(p.queue_mu);
    if (!p.accepting) {
      s = STATUS_DEVICE_NOT_CONNECTED;
    } else if (p.live_frames + r->frames.size() > kMaxLiveFrames) {
      s = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      size_t queued = 0;
      try {
        for (Frame* f : r->frames) {
          p.waiting.push_back(f);
          ++queued;
        }
      } catch (const std::bad_alloc&) {
        // Removes only this request's entries, which sit at the back.
        for (; queued > 0; --queued) p.waiting.pop_back();
        s = STATUS_INSUFFICIENT_RESOURCES;
      }
      if (NT_SUCCESS(s)) {
        // remaining and the live count change only once every frame is queued.
        r->remaining = r->frames.size();
        p.live_frames += r->frames.size();
        Reach(p);
      }
    }
  }
  if (!NT_SUCCESS(s)) {
    // A refused request is freed here and its callback is dropped uncalled; the caller gets the
    // status instead.
    for (Frame* f : r->frames) FreeFrame(f);
    delete r;
    return s;
  }
  // Processing starts after queue_mu is released, and the request finishes later through done.
  AttemptProcessing(p, false);
  return STATUS_PENDING;
}

void FlushQueue(Pin& p, bool all) {
  StreamRequest* finished = nullptr;  // a list through the requests themselves: a flush takes no memory
  size_t abandoned = 0;
  {
    std::lock_guard<std::mutex> lk(p.queue_mu);
    auto cancel = [&](Frame* f) {
      // A frame is marked cancelled only when this is its last reference. A frame that a clone
      // still holds stays live and finishes uncancelled when the clone lets go.
      if (f->refs == 1) f->cancelled = true;
      if (StreamRequest* r = Release(p, f)) {
        r->next_finished = finished;
        finished = r;
      }
    };
    for (Frame* f : p.waiting) {
      // Balances the reference Release drops, since waiting frames hold none.
      ++f->refs;
      cancel(f);
    }
    p.waiting.clear();
    if (Frame* f = p.leading.frame) {
      p.leading.frame = nullptr;
      p.leading.locked = false;
      p.leading.ks.StreamHeader = nullptr;
      cancel(f);
    }
    if (all) {
      // Clones are torn down only when all is set; otherwise they keep their frames and requests
      // alive.
      for (StreamPointer* c : p.clones) {
        ++abandoned;
        cancel(c->frame);
        delete[] c->context;
        delete c;
      }
      p.clones.clear();
    }
  }
  if (abandoned) DbgPrint("pin %u closed with %zu stream pointer clones the driver still held\n", p.ks.Id, abandoned);
  // In the order the frames were let go of.
  StreamRequest* ordered = nullptr;
  // finished was built newest first, and this loop reverses it.
  while (finished) {
    StreamRequest* next = finished->next_finished;
    finished->next_finished = ordered;
    ordered = finished;
    finished = next;
  }
  while (ordered) {
    StreamRequest* next = ordered->next_finished;
    // Finish runs with queue_mu released, so callbacks run outside the lock.
    Finish(ordered);
    ordered = next;
  }
}

}  // namespace ryx::kernel::ks

using ryx::kernel::ks::Pin;
using ryx::kernel::ks::PinOf;
using ryx::kernel::ks::StreamPointer;
using ryx::kernel::ks::StreamRequest;

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN KsPin, KSSTREAM_POINTER_STATE State) {
  Pin* p = PinOf(KsPin);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> lk(p->queue_mu);
  // Reach runs first, so a frame queued since the last advance becomes visible. Asking for an
  // unlocked pointer leaves an earlier lock in place.
  ryx::kernel::ks::Reach(*p);
  if (!p->leading.frame) return nullptr;
  if (State == KSSTREAM_POINTER_STATE_LOCKED) p->leading.locked = true;
  return &p->leading.ks;
}

NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer) {
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  std::lock_guard<std::mutex> lk(s->pin->queue_mu);
  // A pointer whose frame was advanced away or flushed cannot be locked.
  if (!s->frame) return STATUS_DEVICE_NOT_READY;
  s->locked = true;
  return STATUS_SUCCESS;
}

// The second argument is ignored; unlocking only clears the flag, even on a pointer with no frame.
void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN) {
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  std::lock_guard<std::mutex> lk(s->pin->queue_mu);
  s->locked = false;
}

NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer) {
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  // Clones stay on their frame here; only the leading edge walks the queue.
  if (!s->leading) return STATUS_NOT_IMPLEMENTED;
  Pin& p = *s->pin;
  StreamRequest* finished = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(p.queue_mu);
    if (ryx::kernel::ks::Frame* f = s->frame) {
      s->frame = nullptr;
      // The leading edge's reference goes first, so a request whose last frame this was can
      // finish.
      finished = ryx::kernel::ks::Release(p, f);
    }
    ryx::kernel::ks::Reach(p);
    // With an empty queue the edge is left frameless, and a later call can fetch it again.
    if (!s->frame) {
      s->locked = false;
      s->ks.StreamHeader = nullptr;
      status = STATUS_DEVICE_NOT_READY;
    }
  }
  if (finished) ryx::kernel::ks::Finish(finished);
  return status;
}

NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer) {
  if (!CloneStreamPointer) return STATUS_INVALID_PARAMETER;
  *CloneStreamPointer = nullptr;
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  Pin& p = *s->pin;
  std::lock_guard<std::mutex> lk(p.queue_mu);
  if (!s->frame) return STATUS_DEVICE_NOT_READY;
  auto* c = new (std::nothrow) ryx::kernel::ks::StreamPointer{};
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  if (ContextSize) {
    // Context is rounded up to whole zeroed 8-byte words, so a ContextSize of 12 gives 2 words, or
    // 16 bytes.
    c->context = new (std::nothrow) uint64_t[(ContextSize + 7) / 8]();
    if (!c->context) {
      delete c;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  try {
    // Room is reserved before any state changes, so push_back cannot throw after the frame's
    // reference is taken.
    p.clones.reserve(p.clones.size() + 1);
  } catch (const std::bad_alloc&) {
    delete[] c->context;
    delete c;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  c->ks.Context = c->context;
  c->ks.Pin = &p.ks;
  c->ks.StreamHeader = s->frame->header;
  // Offset points into the clone itself, not into the source.
  c->ks.Offset = &c->ks.OffsetIn;
  c->pin = &p;
  c->frame = s->frame;
  c->locked = s->locked;
  // The clone shares the source's frame and lock state but holds its own reference, so the frame
  // outlives an advance of the leading edge.
  ++c->frame->refs;
  p.clones.push_back(c);
  *CloneStreamPointer = &c->ks;
  return STATUS_SUCCESS;
}

void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer) {
  if (!StreamPointer) return;
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  if (s->leading) return;  // the leading edge belongs to the pin
  Pin& p = *s->pin;
  StreamRequest* finished = nullptr;
  {
    std::lock_guard<std::mutex> lk(p.queue_mu);
    // The clone leaves the list before its reference drops, so a later flush cannot release it
    // again.
    std::erase(p.clones, s);
    if (s->frame) finished = ryx::kernel::ks::Release(p, s->frame);
  }
  delete[] s->context;
  delete s;
  // If this was the request's last reference, the request finishes last, outside the lock.
  if (finished) ryx::kernel::ks::Finish(finished);
}

PMDL KsStreamPointerGetMdl(PKSSTREAM_POINTER StreamPointer) {
  auto* s = ryx::kernel::ks::PointerOf(StreamPointer);
  std::lock_guard<std::mutex> lk(s->pin->queue_mu);
  // Null for a pointer without a frame and for a frame that had no buffer to lock.
  return s->frame ? s->frame->mdl : nullptr;
}
