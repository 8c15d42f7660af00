#include "windriver/user_dma.h"

#include <new>

#include "devlib/Registers.h"
#include "windriver/autocirculate.h"
#include "windriver/device.h"
#include "windriver/driver_log.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/stream_dma.h"

namespace {

// Who settles a request's outcome: the requester while it is still inside GetScatterGatherList when the
// routine finishes, the routine when the requester has already come back out of it.
enum : LONG { kBuilding = 0, kBuilt = 1, kRequesterGone = 2 };

constexpr ULONG kAudControlEightChannels = 0x10000;  // RegAudControl bit 16
// How long a requester that stops its late transfer waits for the DPC to end it, in rounds of 100 ms.
constexpr int kUserDmaStopRounds = 20;

PDEVICE_OBJECT FunctionalDevice(COrx2Device* d) {
  return d->ks_device ? d->ks_device->FunctionalDeviceObject : nullptr;
}

bool Aligned(ULONGLONG value) { return (value & 3) == 0; }

void GiveEngineBack(COrx2Device* d, ULONG engine) {
  if (engine < 1 || engine > kDmaEngineCount) return;
  // A transfer that ends without its completion (refused, failed late, aborted) leaves its AutoCirculate
  // channel before anyone else can take the engine.
  AutoCirculateUnbindEngine(d, engine);
  ReleaseDmaEngine(d, engine - 1);
}

UserDmaRequest* NewRequest(COrx2Device* d) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(UserDmaRequest), kDeviceTag);
  if (!memory) return nullptr;
  auto* r = new (memory) UserDmaRequest();
  r->device = d;
  KeInitializeEvent(&r->finished, NotificationEvent, FALSE);
  r->references = 2;  // the requester and the list routine
  return r;
}

void Dereference(UserDmaRequest* r) {
  if (InterlockedDecrement(&r->references) != 0) return;
  r->~UserDmaRequest();
  ExFreePoolWithTag(r, kDeviceTag);
}

void PutLists(UserDmaRequest* r) {
  PDMA_ADAPTER a = r->device->adapter1;
  const BOOLEAN to_device = r->direction == kDmaHostToBoard;
  for (UserDmaSegment* s : {&r->first, &r->second}) {
    if (!s->list) continue;
    if (a) a->DmaOperations->PutScatterGatherList(a, s->list, to_device);
    s->list = nullptr;
  }
}

void ReleaseBuffer(COrx2Device* d, UserDmaSegment& s) {
  if (s.mdl) {
    if (s.mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(s.mdl);
    IoFreeMdl(s.mdl);
    s.mdl = nullptr;
  }
  if (s.buffer) ExFreeToNPagedLookasideList(&d->lookaside40, s.buffer);
  s.buffer = nullptr;
  s.release = FALSE;
}

void GiveBackPages(UserDmaRequest* r) {
  COrx2Device* d = r->device;
  for (ULONG i = 0; i < r->page_count; ++i) InterlockedExchange(&d->descriptor_page_busy[r->pages[i]], 0);
  r->page_count = 0;
}

// Everything a request holds, in the order the completion gives it back; the engine last.
void GiveBackAll(UserDmaRequest* r) {
  COrx2Device* d = r->device;
  PutLists(r);
  ReleaseBuffer(d, r->first);
  ReleaseBuffer(d, r->second);
  GiveBackPages(r);
  GiveEngineBack(d, r->engine);
}

// Takes the first free descriptor page of the shared pool for the chain.
bool TakeDescriptorPage(UserDmaRequest* r, ULONG* page) {
  if (r->page_count >= kUserChainPageLimit) return false;
  COrx2Device* d = r->device;
  for (ULONG i = 0; i < kDescriptorPageCount; ++i) {
    if (!d->descriptor_pages[i].kernel) continue;
    if (InterlockedExchange(&d->descriptor_page_busy[i], 1) != 0) continue;
    r->pages[r->page_count++] = i;
    *page = i;
    return true;
  }
  return false;
}

// Appends descriptors across the request's pages; a full page links its last slot to the next page.
class ChainWriter {
 public:
  explicit ChainWriter(UserDmaRequest* r) : r_(r) {}

  bool Add(ULONG host, ULONG card, ULONG bytes, ULONG flags) {
    COrx2Device* d = r_->device;
    if (slot_ == kDescriptorsPerPage) {
      if (!TakeDescriptorPage(r_, &page_)) return false;
      slot_ = 0;
    }
    auto* desc = reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(d->descriptor_pages[page_].kernel) +
                                                   slot_ * kDescriptorSize);
    const ULONG bus = d->descriptor_pages[page_].logical.u.LowPart + slot_ * kDescriptorSize;
    if (last_) last_[kDescriptorNext] = bus;
    desc[kDescriptorHostAddress] = host;
    desc[kDescriptorCardAddress] = card;
    desc[kDescriptorControl] = ((bytes / 4) & kDescriptorLengthMask) | flags;
    desc[kDescriptorNext] = 0;
    if (!first_) first_ = desc;
    last_ = desc;
    ++slot_;
    return true;
  }

  volatile ULONG* First() const { return first_; }

 private:
  UserDmaRequest* r_;
  ULONG page_ = 0;
  ULONG slot_ = kDescriptorsPerPage;
  volatile ULONG* first_ = nullptr;
  volatile ULONG* last_ = nullptr;
};

bool WriteAudioDescriptors(UserDmaRequest* r, ChainWriter& chain, ULONG flags) {
  COrx2Device* d = r->device;
  const ULONG frame_size = GetDeviceFrameSize(d);
  const ULONG frame_count = GetDeviceFrameCount(d);
  if (frame_count == 0) return false;
  const ULONG base = frame_size * (frame_count - 1);
  const ULONG ring_start = r->direction == kDmaBoardToHost ? kAudioInputOffset : 0;
  const ULONG ring_end = ring_start + kAudioRingSize;
  ULONG position = r->audio_position;
  if (position < ring_start || position >= ring_end) return false;
  const PSCATTER_GATHER_LIST list = r->second.list;
  for (ULONG i = 0; i < list->NumberOfElements; ++i) {
    ULONG host = list->Elements[i].Address.u.LowPart;
    ULONG left = list->Elements[i].Length;
    while (left) {
      const ULONG part = left < ring_end - position ? left : ring_end - position;
      if (!chain.Add(host, base + position, part, flags)) return false;
      host += part;
      left -= part;
      position += part;
      if (position == ring_end) position = ring_start;
    }
  }
  return true;
}

void ProgramEngine(COrx2Device* d, ULONG engine, const ULONG first[4]) {
  for (ULONG i = 0; i < 4; ++i) {
    WRITE_REGISTER_ULONG(RegisterAddress(d, DmaEngineRegister(engine) + i), first[i]);
    StoreFence();
  }
  const ULONG done = 1u << (26 + engine);
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), done, 0x07FFFFFF | done);
}

void ArmWatch(COrx2Device* d, ULONG engine, UserDmaRequest* r) {
  COrx2Device::UserDmaWatch& w = d->user_dma_watch[engine];
  w.request = r;
  LARGE_INTEGER due;
  due.QuadPart = kUserDmaWait;
  KeSetTimer(&w.timer, due, &w.dpc);
}

struct EngineLook {
  COrx2Device* device;
  ULONG engine;
  bool stop;     // reset the engine when it is still running
  bool stopped;  // go bit clear, no completion reported or pending
};

// With the interrupt excluded, so that a completion cannot slip in between the look and the reset; one
// the board reports meanwhile shows in the second look and is left to the DPC, as is one the service
// routine has seen and no DPC has ended yet.
BOOLEAN LookAtEngine(PVOID context) {
  auto* look = static_cast<EngineLook*>(context);
  COrx2Device* d = look->device;
  const ULONG go = 1u << (look->engine - 1);
  const ULONG done_bit = 1u << (26 + look->engine);
  ULONG control = READ_REGISTER_ULONG(RegisterAddress(d, RegDMAControl));
  const bool pending = d->user_dma_completed[look->engine] != nullptr;
  if (look->stop && (control & go) && !(control & done_bit) && !pending) {
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 0, ~go);
    control = READ_REGISTER_ULONG(RegisterAddress(d, RegDMAControl));
  }
  look->stopped = !(control & go) && !(control & done_bit) && !pending;
  return TRUE;
}

void SetGoBit(COrx2Device* d, ULONG engine) {
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 1u << (engine - 1), 0xFFFFFFFF);
}

// The chain of both segments, then the engine started on it. On failure the lists and pages go back.
NTSTATUS WriteChainAndStart(UserDmaRequest* r) {
  COrx2Device* d = r->device;
  const ULONG flags = r->direction == kDmaBoardToHost ? kDescriptorCardToHost : 0;
  ChainWriter chain(r);
  bool ok = true;
  ULONG card = GetDeviceFrameSize(d) * r->frame + r->offset;
  const PSCATTER_GATHER_LIST list = r->first.list;
  for (ULONG i = 0; ok && i < list->NumberOfElements; ++i) {
    ok = chain.Add(list->Elements[i].Address.u.LowPart, card, list->Elements[i].Length, flags);
    card += list->Elements[i].Length;
  }
  if (ok && r->second.list && r->audio_place && r->audio_place(d, r)) ok = WriteAudioDescriptors(r, chain, flags);
  if (!ok || !chain.First()) {
    PutLists(r);
    GiveBackPages(r);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG first[4];
  for (ULONG i = 0; i < 4; ++i) first[i] = chain.First()[i];
  // Under the lock every end takes: a watch still running for the engine's transfer before looks at this
  // one only once it runs, and its completion ends it only once it is wholly started.
  KeAcquireSpinLockAtDpcLevel(&d->user_dma_lock);
  ProgramEngine(d, r->engine, first);
  InterlockedIncrement(&r->references);  // the engine's, until CompleteUserDma or AbortUserDma
  d->user_dma_requests[r->engine] = r;
  d->user_dma_active[r->engine] = true;
  ArmWatch(d, r->engine, r);
  SetGoBit(d, r->engine);
  KeReleaseSpinLockFromDpcLevel(&d->user_dma_lock);
  return STATUS_SUCCESS;
}

void FinishBuild(UserDmaRequest* r, NTSTATUS status) {
  r->status = status;
  if (InterlockedCompareExchange(&r->phase, kBuilt, kBuilding) == kRequesterGone && !NT_SUCCESS(status)) {
    GiveBackAll(r);
    r->final_status = status;
    KeSetEvent(&r->finished, 0, FALSE);
  }
  Dereference(r);
}

// Ends a request that holds its engine: everything given back, the mark cleared, the waiter told. The
// user-DMA lock held.
void EndTransfer(COrx2Device* d, ULONG engine, NTSTATUS status) {
  UserDmaRequest* r = d->user_dma_requests[engine];
  if (!r) return;
  KeCancelTimer(&d->user_dma_watch[engine].timer);
  d->user_dma_watch[engine].request = nullptr;
  d->user_dma_requests[engine] = nullptr;
  d->user_dma_completed[engine] = nullptr;
  PutLists(r);
  ReleaseBuffer(d, r->first);
  ReleaseBuffer(d, r->second);
  GiveBackPages(r);
  d->user_dma_active[engine] = false;
  KeMemoryBarrier();
  GiveEngineBack(d, engine);
  r->final_status = status;
  KeSetEvent(&r->finished, 0, FALSE);
  Dereference(r);
}

// The second segment of an AutoCirculate transfer; false: refuse the whole transfer with *status.
bool PlanAudioSegment(UserDmaRequest* r, UserDmaAudio* audio, ULONGLONG address2, ULONG bytes2, NTSTATUS* status) {
  COrx2Device* d = r->device;
  const ULONG c = (ReadBoardRegister(d, RegAudControl) & kAudControlEightChannels) ? 8 : 6;
  audio->slot = 0;
  audio->bytes = 0;
  r->audio_place = audio->place;
  if (r->direction == kDmaBoardToHost) {
    const ULONG start = audio->input_start;
    const ULONG length = (audio->input_end + kAudioRingSize - start % kAudioRingSize) % kAudioRingSize;
    r->audio_position = start;
    if (r->flag_byte == 0) {
      audio->slot = ((start - kAudioInputOffset) / 4) % c;
      // Room for the slot header and the 32 bytes the client keeps; without it the video goes alone.
      if (length == 0 || static_cast<ULONGLONG>(length) + 32 > bytes2) return true;
      r->second.address = address2 + 4 * c;
    } else {
      if (length > bytes2) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
      }
      if (length == 0) return true;
      r->second.address = address2;
    }
    r->second.bytes = length;
  } else if (r->flag_byte == 0) {
    const LONGLONG w = (audio->write_position / 4) % c;
    const LONGLONG s = r->slot_word;
    const LONGLONG skip = (static_cast<LONGLONG>(c) + w - s) * 4;
    const LONGLONG length = static_cast<LONGLONG>(bytes2) + (s - w) * 4;
    if (skip < 0 || length <= 0 || length > 0xFFFFFFFFll) {
      *status = STATUS_INVALID_PARAMETER;
      return false;
    }
    r->second.address = address2 + static_cast<ULONGLONG>(skip);
    r->second.bytes = static_cast<ULONG>(length);
  } else {
    r->second.address = address2;
    r->second.bytes = bytes2;
  }
  if (!Aligned(r->second.address) || !Aligned(r->second.bytes)) {
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  r->has_second = TRUE;
  audio->bytes = r->second.bytes;
  return true;
}

// The requester of a transfer that outlived its wait has the engine's watch stop it now (in the DPC, so it
// cannot cross the completion) and waits until the transfer has ended: by the reset (STATUS_IO_TIMEOUT),
// or by a completion that came first. False when it has not ended even so (the completion the board
// reported never reached the DPC): the transfer then ends later, as one that is not stopped.
bool StopLateTransfer(COrx2Device* d, UserDmaRequest* r) {
  InterlockedExchange(&r->stop, 1);
  LARGE_INTEGER round;
  round.QuadPart = kUserDmaWait;
  for (int i = 0; i < kUserDmaStopRounds; ++i) {
    KeInsertQueueDpc(&d->user_dma_watch[r->engine].dpc, nullptr, nullptr);
    if (KeWaitForSingleObject(&r->finished, Executive, KernelMode, FALSE, &round) == STATUS_SUCCESS) return true;
  }
  return false;
}

}  // namespace

void StartDmaEngine(COrx2Device* d, ULONG engine, const ULONG first_descriptor[4]) {
  ProgramEngine(d, engine, first_descriptor);
  SetGoBit(d, engine);
}

void BuildUserDmaDescriptors(PDEVICE_OBJECT DeviceObject, PIRP, PSCATTER_GATHER_LIST ScatterGather, PVOID Context) {
  auto* r = static_cast<UserDmaRequest*>(Context);
  if (r->second_pending) {
    r->second_pending = FALSE;
    r->second.list = ScatterGather;
    PDMA_ADAPTER a = r->device->adapter1;
    PMDL mdl = r->first.mdl;
    NTSTATUS s = a->DmaOperations->GetScatterGatherList(a, DeviceObject, mdl, MmGetMdlVirtualAddress(mdl),
                                                        r->first.bytes, BuildUserDmaDescriptors, r,
                                                        r->direction == kDmaHostToBoard);
    if (!NT_SUCCESS(s)) {
      PutLists(r);
      FinishBuild(r, s);
    }
    return;
  }
  r->first.list = ScatterGather;
  FinishBuild(r, WriteChainAndStart(r));
}

NTSTATUS DoDmaTransfer(COrx2Device* d, const DmaTransferParameters& t) {
  const ULONG engine = t.engine;
  if (engine < 1 || engine > 3) {
    GiveEngineBack(d, engine);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!d->adapter1) {
    GiveEngineBack(d, engine);
    return STATUS_DEVICE_NOT_READY;
  }
  // The engines move whole 32-bit words; anything else would be cut short on the board.
  if (!Aligned(t.address) || !Aligned(t.bytes) || !Aligned(t.offset)) {
    GiveEngineBack(d, engine);
    return STATUS_INVALID_PARAMETER;
  }
  UserDmaRequest* r = NewRequest(d);
  if (!r) {
    GiveEngineBack(d, engine);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  r->direction = t.direction == kDmaHostToBoard ? kDmaHostToBoard : kDmaBoardToHost;
  r->engine = engine;
  r->frame = t.frame;
  r->offset = t.offset;
  r->wait = t.wait;
  r->slot_word = t.slot_word;
  r->flag_byte = t.flag_byte;
  r->first.address = t.address;
  r->first.bytes = t.bytes;

  auto fail = [&](NTSTATUS status) {
    GiveBackAll(r);
    Dereference(r);  // the routine's: it never ran
    Dereference(r);
    return status;
  };

  const bool bound = d->engine_autocirculate_channel[engine] != kNoAutoCirculateChannel;
  if (t.bytes2 != 0 && bound && t.audio) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!PlanAudioSegment(r, t.audio, t.address2, t.bytes2, &status)) return fail(status);
  }

  // Lock the buffers: the board writes them (board to host) or reads them (host to board).
  const KPROCESSOR_MODE mode = ExGetPreviousMode();
  const LOCK_OPERATION operation = r->direction == kDmaBoardToHost ? IoWriteAccess : IoReadAccess;
  ULONG pages = 0;
  for (UserDmaSegment* segment : {&r->first, &r->second}) {
    if (segment == &r->second && !r->has_second) continue;
    PVOID va = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(segment->address));
    segment->mdl = IoAllocateMdl(va, segment->bytes, FALSE, FALSE, nullptr);
    if (!segment->mdl) return fail(STATUS_INSUFFICIENT_RESOURCES);
    if (!NT_SUCCESS(MmProbeAndLockPages(segment->mdl, mode, operation))) {
      DriverLog(kLogLevel1, kLogPrefixDma, "buffer at 0x%llX (%u bytes) cannot be locked\r\n",
                static_cast<unsigned long long>(segment->address),
                segment->bytes);
      return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    segment->release = TRUE;
    pages += ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, segment->bytes);
  }
  if (pages > d->adapter1_map_registers) return fail(STATUS_INSUFFICIENT_RESOURCES);
  for (UserDmaSegment* segment : {&r->first, &r->second}) {
    if (segment == &r->second && !r->has_second) continue;
    auto* record = static_cast<UserBufferRecord*>(ExAllocateFromNPagedLookasideList(&d->lookaside40));
    if (!record) return fail(STATUS_INSUFFICIENT_RESOURCES);
    record->address = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(segment->address));
    record->bytes = segment->bytes;
    record->mdl = segment->mdl;
    record->mdl_address = MmGetMdlVirtualAddress(segment->mdl);
    record->link = nullptr;
    segment->buffer = record;
  }

  // The second segment's list first; its routine asks for the first's.
  r->second_pending = r->has_second;
  UserDmaSegment& listed = r->has_second ? r->second : r->first;
  PDMA_ADAPTER a = d->adapter1;
  KIRQL old = PASSIVE_LEVEL;
  const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS status = a->DmaOperations->GetScatterGatherList(
      a, FunctionalDevice(d), listed.mdl, listed.buffer->mdl_address, listed.bytes, BuildUserDmaDescriptors,
      r, r->direction == kDmaHostToBoard);
  if (raise) KeLowerIrql(old);
  if (!NT_SUCCESS(status)) return fail(status);

  if (InterlockedCompareExchange(&r->phase, kRequesterGone, kBuilding) == kBuilt && !NT_SUCCESS(r->status)) {
    status = r->status;
    GiveBackAll(r);
    Dereference(r);
    return status;
  }
  // Started, or the routine runs later and settles the outcome itself.
  if (!t.wait) {
    Dereference(r);
    return STATUS_SUCCESS;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = kUserDmaWait;
  if (KeWaitForSingleObject(&r->finished, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
    status = r->final_status;
  } else if (t.stop_late && StopLateTransfer(d, r)) {
    status = r->final_status;
  } else {
    // Still running: it keeps its engine, pages and buffer until its completion ends it.
    DriverLog(kLogLevel1, kLogPrefixDma, "engine %u did not finish within 100 ms\r\n", engine);
    status = STATUS_IO_TIMEOUT;
  }
  Dereference(r);
  return status;
}

NTSTATUS UserDmaTransfer(COrx2Device* d, ULONG engine, const DmaTransferRequest& q, bool to_board) {
  return DoDmaTransfer(d, {.direction = to_board ? kDmaHostToBoard : kDmaBoardToHost,
                           .engine = engine,
                           .address = q.host,
                           .frame = q.frame,
                           .bytes = q.bytes,
                           .offset = q.offset,
                           .address2 = q.host2,
                           .bytes2 = q.bytes2,
                           .slot_word = q.offset2,
                           .wait = q.synchronous != 0});
}

bool CompleteUserDma(COrx2Device* d, ULONG engine) {
  if (engine < 1 || engine > kDmaEngineCount) return false;
  KIRQL old;
  KeAcquireSpinLock(&d->user_dma_lock, &old);
  UserDmaRequest* const done = d->user_dma_completed[engine].exchange(nullptr);
  if (done && done == d->user_dma_requests[engine]) {
    AutoCirculateDmaStep(d, engine);
    EndTransfer(d, engine, STATUS_SUCCESS);
  }
  KeReleaseSpinLock(&d->user_dma_lock, old);
  return done != nullptr;
}

void AbortUserDma(COrx2Device* d) {
  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine) {
    KIRQL old;
    KeAcquireSpinLock(&d->user_dma_lock, &old);
    if (d->user_dma_requests[engine]) {
      if (d->ba0.mapped)
        WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 0, ~(1u << (engine - 1)));
      DriverLog(kLogLevel1, kLogPrefixDma, "engine %u stopped with its transfer unfinished\r\n", engine);
      EndTransfer(d, engine, STATUS_CANCELLED);
    }
    KeReleaseSpinLock(&d->user_dma_lock, old);
  }
}

namespace {

void UserDmaWatchDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* w = static_cast<COrx2Device::UserDmaWatch*>(context);
  COrx2Device* d = w->device;
  const ULONG engine = w->engine;
  // The look and the end in one hold of the lock under which the completion ends transfers, which may
  // run on another processor at this moment.
  KeAcquireSpinLockAtDpcLevel(&d->user_dma_lock);
  UserDmaRequest* const r = w->request;
  if (!r || d->user_dma_requests[engine] != r || !d->ba0.mapped) {
    KeReleaseSpinLockFromDpcLevel(&d->user_dma_lock);
    return;
  }
  EngineLook look{d, engine, r->stop != 0, false};
  Synchronized(d, LookAtEngine, &look);
  if (!look.stopped) {
    ArmWatch(d, engine, r);  // still moving (or its completion is on its way)
    KeReleaseSpinLockFromDpcLevel(&d->user_dma_lock);
    return;
  }
  DriverLog(kLogLevel1, kLogPrefixDma, "engine %u %s; reset\r\n", engine,
            look.stop ? "did not finish its transfer in time" : "stopped without completing its transfer");
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 0, ~(1u << (engine - 1)));
  EndTransfer(d, engine, STATUS_IO_TIMEOUT);
  KeReleaseSpinLockFromDpcLevel(&d->user_dma_lock);
  RestartEngineQueue(d, engine);
}

}  // namespace

void InitializeUserDmaWatch(COrx2Device* d) {
  for (ULONG engine = 0; engine <= kDmaEngineCount; ++engine) {
    COrx2Device::UserDmaWatch& w = d->user_dma_watch[engine];
    w.device = d;
    w.engine = engine;
    KeInitializeTimer(&w.timer);
    KeInitializeDpc(&w.dpc, UserDmaWatchDpc, &w);
  }
}
