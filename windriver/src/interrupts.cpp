/*
 * Drives the board's interrupt path and the event subscriptions that report it to clients. Fixed
 * tables give each interrupt type and each DMA engine the set and keep words that enable, disable
 * or acknowledge it in RegVidIntControl or RegDMAIntControl. InterruptService acknowledges pending
 * sources, does the urgent per-source work and ORs flags into isr_flags. OnDPC then swaps those
 * flags out under the interrupt's synchronization, completes DMA, bumps counters and signals
 * subscribed events. Subscriptions live in per-type slot tables guarded by subscription_lock;
 * SubscribeEvent fills them, and UnsubscribeEvent, ClearSubscriptions and the process-exit
 * callback empty them.
 */
#include "windriver/interrupts.h"

#include "devlib/Registers.h"
#include "windriver/audio_engine.h"
#include "windriver/autocirculate.h"
#include "windriver/driver_log.h"
#include "windriver/frame_rings.h"
#include "windriver/registers.h"
#include "windriver/stream_dma.h"
#include "windriver/user_dma.h"
#include "windriver/video_pins.h"

namespace {

// One register row. The enable pair is passed as the set and keep words to WriteInterruptRegister.
// disable_keep is written with a zero set word. The acknowledge pair is written when the ISR
// clears the source.
struct SourceBits {
  InterruptControlUpdate enable;
  ULONG disable_keep;
  InterruptControlUpdate acknowledge;
};

// RegVidIntControl rows by type (types without a source have a zero row).
constexpr SourceBits kTypeBits[16] = {
    {{0x1, 0x81FFFFFF}, 0x81FFFFFE, {0x80000000, 0x81FFFFFF}},  // 0
    {},                                                         // 1
    {{0x2, 0x41FFFFFF}, 0x41FFFFFD, {0x40000000, 0x41FFFFFF}},  // 2
    {{0x4, 0x21FFFFFF}, 0x21FFFFFB, {0x20000000, 0x21FFFFFF}},  // 3
    {{0x8, 0x11FFFFFF}, 0x11FFFFF7, {0x10000000, 0x11FFFFFF}},  // 4
    {{0x20, 0x05FFFFFF}, 0x05FFFFDF, {0x04000000, 0x05FFFFFF}},  // 5
    {{0x10, 0x09FFFFFF}, 0x09FFFFEF, {0x08000000, 0x09FFFFFF}},  // 6
    {}, {}, {}, {}, {}, {}, {},                                 // 7-13
    {{0x80, 0x01FFFFFF}, 0x01FFFF7F, {0x01000000, 0x01FFFFFF}},  // 14
    {{0x100, 0x01FFFFFF}, 0x01FFFEFF, {0x8000, 0x01FFFFFF}},     // 15
};
// Keep word for the one RegVidIntControl write that DisableAllInterrupts makes between the counted
// types and types 14 and 15; no type row carries it.
constexpr ULONG kBit6DisableKeep = 0x03FFFFBF;

// RegDMAIntControl rows by engine 1-4.
constexpr SourceBits kEngineBits[5] = {
    {},
    {{0x1, 0x0FFFFFFF}, 0x0FFFFFFE, {0x08000000, 0x0FFFFFFF}},
    {{0x2, 0x17FFFFFF}, 0x17FFFFFD, {0x10000000, 0x17FFFFFF}},
    {{0x4, 0x27FFFFFF}, 0x27FFFFFB, {0x20000000, 0x27FFFFFF}},
    {{0x8, 0x47FFFFFF}, 0x47FFFFF7, {0x40000000, 0x47FFFFFF}},
};

// Types whose kTypeBits row is filled. The enable, disable and acknowledge paths check this first,
// so the zero rows of types 1 and 7-13 are never written to the board.
bool HasSource(ULONG type) {
  return type == 0 || (type >= 2 && type <= 6) || type == 14 || type == 15;
}
// Types 7-11 may hold subscriptions even though they have no register row to enable or
// acknowledge.
bool Subscribable(ULONG type) { return type == 0 || (type >= 2 && type <= 11) || type == 14 || type == 15; }
// Types that have a slot in interrupt_counts. OnDPC increments those slots and SubscribeEvent's
// count query reads them.
bool Counted(ULONG type) { return type == 0 || (type >= 2 && type <= 6); }

// Every caller passes a type taken from kStatusSources, and each of those has a filled row, so
// there is no range check here.
void Acknowledge(COrx2Device* d, ULONG type) {
  WriteInterruptRegister(d, RegisterAddress(d, RegVidIntControl), kTypeBits[type].acknowledge.set,
                         kTypeBits[type].acknowledge.keep);
}

// RegStatus sources in the ISR's order: pending bit, type, ISR flag.
struct StatusSource {
  // Bit number in RegStatus, tested as 1u << bit.
  ULONG bit;
  ULONG type;
  ULONG flag;
};
// Each set pending bit is acknowledged and serviced once per ISR call, in this order, before any
// DMA engine is looked at.
constexpr StatusSource kStatusSources[] = {
    {31, 0, kIsrFlagOutputVertical}, {30, 2, kIsrFlagInput1Vertical}, {29, 3, kIsrFlagInput2Vertical},
    {28, 4, kIsrFlagAudio},          {27, 6, kIsrFlagStatusBit27},    {26, 5, kIsrFlagStatusBit26},
    {24, 14, kIsrFlagStatusBit24},   {15, 15, kIsrFlagStatusBit15},
};

// The DPC's signalling order after the counters: flag and type.
constexpr StatusSource kDpcSources[] = {
    {0, 0, kIsrFlagOutputVertical}, {0, 2, kIsrFlagInput1Vertical}, {0, 3, kIsrFlagInput2Vertical},
    {0, 4, kIsrFlagAudio},          {0, 5, kIsrFlagStatusBit26},    {0, 6, kIsrFlagStatusBit27},
    {0, 14, kIsrFlagStatusBit24},   {0, 15, kIsrFlagStatusBit15},
};

// This runs under the interrupt's synchronization (see Synchronized), so the swap cannot
// interleave with the ISR's InterlockedOr. A flag ORed in after the swap stays in isr_flags for
// the next DPC.
BOOLEAN TakeIsrFlags(PVOID context) {
  auto* d = static_cast<COrx2Device*>(context);
  d->dpc_flags = static_cast<ULONG>(InterlockedExchange(&d->isr_flags, 0));
  return TRUE;
}

}  // namespace

// The owner value used for subscription shares and ownership matching. The process-exit callback
// compares it with the ProcessId it is given.
LONGLONG CurrentClientProcess() { return reinterpret_cast<LONGLONG>(PsGetCurrentProcessId()); }

// With no interrupt object connected, a device spin lock stands in for KeSynchronizeExecution.
// Routines then still run one at a time against each other, but not against an ISR.
BOOLEAN Synchronized(COrx2Device* d, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  if (PKINTERRUPT interrupt = d->interrupt) return KeSynchronizeExecution(interrupt, routine, context);
  KIRQL old;
  KeAcquireSpinLock(&d->synchronize_lock, &old);
  const BOOLEAN result = routine(context);
  KeReleaseSpinLock(&d->synchronize_lock, old);
  return result;
}

// A type of 16 or more, or a type without a row, is ignored without an error.
void EnableInterruptType(COrx2Device* d, ULONG type) {
  if (type >= 16 || !HasSource(type)) return;
  WriteInterruptRegister(d, RegisterAddress(d, RegVidIntControl), kTypeBits[type].enable.set,
                         kTypeBits[type].enable.keep);
}

void DisableInterruptType(COrx2Device* d, ULONG type) {
  if (type >= 16 || !HasSource(type)) return;
  WriteInterruptRegister(d, RegisterAddress(d, RegVidIntControl), 0, kTypeBits[type].disable_keep);
}

// Only engines 1 to kDmaEngineCount are accepted; row 0 of kEngineBits is empty.
void EnableEngineInterrupt(COrx2Device* d, ULONG engine) {
  if (engine < 1 || engine > kDmaEngineCount) return;
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), kEngineBits[engine].enable.set,
                         kEngineBits[engine].enable.keep);
}

// Disables each type that has a row, then engines 1 to kDmaEngineCount. kEngineBits has filled
// rows only for engines 1-4, so kDmaEngineCount must stay within that range.
void DisableAllInterrupts(COrx2Device* d) {
  for (ULONG type : {0u, 2u, 3u, 4u, 6u, 5u}) DisableInterruptType(d, type);
  WriteInterruptRegister(d, RegisterAddress(d, RegVidIntControl), 0, kBit6DisableKeep);
  DisableInterruptType(d, 14);
  DisableInterruptType(d, 15);
  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine)
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), 0, kEngineBits[engine].disable_keep);
}

// Returns FALSE without touching the board unless the device is in D0. Bit 0x4000000 of
// RegDMAControl gates the RegStatus scan; a board with id 0 skips that read and always scans.
// Engine n is pending when bit 26+n is set, so engine 2 is bit 28. The result is TRUE when any
// status or engine bit was found.
BOOLEAN InterruptService(PKINTERRUPT, PVOID context) {
  auto* d = static_cast<COrx2Device*>(context);
  if (d->power_state != PowerDeviceD0) return FALSE;

  ULONG dma_control = d->board_id == 0 ? 0x4000000 : ReadBoardRegister(d, RegDMAControl);
  bool recognised = false;
  bool queue_dpc = false;

  if (dma_control & 0x4000000) {
    ULONG status = ReadBoardRegister(d, RegStatus);
    for (const StatusSource& s : kStatusSources) {
      if (!(status & (1u << s.bit))) continue;
      recognised = true;
      queue_dpc = true;
      // For types 14 and 15 only, RegStatus is read once before and once after the acknowledge,
      // and both values are discarded.
      if (s.type == 14 || s.type == 15) ReadBoardRegister(d, RegStatus);
      Acknowledge(d, s.type);
      if (s.type == 14 || s.type == 15) ReadBoardRegister(d, RegStatus);
      // Flags accumulate until the next TakeIsrFlags. Several interrupts of one source before the
      // DPC runs therefore yield a single flag, and so a single signal.
      InterlockedOr(&d->isr_flags, static_cast<LONG>(s.flag));
      switch (s.type) {
        case 0:
          // The output vertical serves channels 0 and 1. It counts an output frame only when
          // VerticalStartsFrame reports that channel 0 began one.
          if (AutoCirculateVerticalService(d, 0)) d->change_pending = 1;
          AdvanceRing(d, 0);
          if (AutoCirculateVerticalService(d, 1)) d->change_pending = 1;
          AdvanceRing(d, 1);
          if (VerticalStartsFrame(d, 0)) d->output_frame_count = d->output_frame_count + 1;
          break;
        case 2:
        case 3:
          if (AutoCirculateVerticalService(d, s.type)) d->change_pending = 1;
          AdvanceRing(d, s.type);
          break;
        case 4:
          AudioInterruptService(d);
          break;
        default:
          break;
      }
    }
  }

  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine) {
    if (!(dma_control & (1u << (26 + engine)))) continue;
    recognised = true;
    WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), kEngineBits[engine].acknowledge.set,
                           kEngineBits[engine].acknowledge.keep);
    // DMA that the audio engine claims is acknowledged, but it sets no flag and queues no DPC for
    // itself.
    if ((engine == 2 || engine == 3) && AudioEngineTakesDma(d, engine)) continue;
    queue_dpc = true;
    InterlockedOr(&d->isr_flags, static_cast<LONG>(IsrFlagOfEngine(engine)));
    // With no user transfer in flight, the engine's completion goes straight to the stream and
    // video-pin code at interrupt level.
    if (!d->user_dma_active[engine]) {
      CompleteStreamTransfer(d, engine);
      VideoPinsDmaDone(d, engine);
    } else {
      // Which transfer completed is decided here, not in the DPC: by then the engine may run another.
      d->user_dma_completed[engine] = d->user_dma_requests[engine].load();
    }
  }

  // If the DPC is already queued, KeInsertQueueDpc does nothing; the pending run picks up the
  // flags ORed above.
  if (queue_dpc) KeInsertQueueDpc(&d->interrupt_dpc, nullptr, nullptr);
  return recognised ? TRUE : FALSE;
}

// isr_flags_lock keeps a second DPC run on another processor from overwriting dpc_flags between
// the swap and the read below. DMA completions are handled before any event is signalled, so a
// woken waiter finds its transfer finished.
void OnDPC(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<COrx2Device*>(context);
  KIRQL old;
  KeAcquireSpinLock(&d->isr_flags_lock, &old);
  Synchronized(d, TakeIsrFlags, d);
  ULONG flags = d->dpc_flags;
  KeReleaseSpinLock(&d->isr_flags_lock, old);

  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine) {
    if (!(flags & IsrFlagOfEngine(engine))) continue;
    // A true result means a user transfer finished, so the engine's queue is restarted. Otherwise
    // the interrupt is finished through the video-pin path.
    if (CompleteUserDma(d, engine)) {
      RestartEngineQueue(d, engine);
    } else {
      VideoPinsFinishFrames(d, engine);
    }
  }

  for (const StatusSource& s : kDpcSources) {
    if (!(flags & s.flag)) continue;
    // A counter rises once per DPC run per flag, not once per hardware interrupt, because flags
    // from several interrupts merge.
    if (Counted(s.type)) d->interrupt_counts[s.type].fetch_add(1);
    SignalEvents(d, s.type);
  }
  // DMA event types start at kIntDma1, one per engine: engine 3 signals kIntDma1 + 2.
  for (ULONG engine = 1; engine <= kDmaEngineCount; ++engine)
    if (flags & IsrFlagOfEngine(engine)) SignalEvents(d, kIntDma1 + engine - 1);

  // Cleared as it is taken: a change the routine reports meanwhile is signalled by the next run.
  if (d->change_pending.exchange(0)) SignalEvents(d, kIntChangeEvent);
}

// kIntEnableMask is a query, not a type. On enable it returns the whole RegVidIntControl word if
// value is non-null; on disable it does nothing. Every other type goes to the enable or disable
// path, which ignores types without a row, and the result is always success.
NTSTATUS ConfigureInterruptType(COrx2Device* d, bool enable, ULONG type, ULONG* value) {
  if (type == kIntEnableMask) {
    if (enable && value) *value = ReadBoardRegister(d, RegVidIntControl);
    return STATUS_SUCCESS;
  }
  if (enable)
    EnableInterruptType(d, type);
  else
    DisableInterruptType(d, type);
  return STATUS_SUCCESS;
}

void SignalEvents(COrx2Device* d, ULONG type) {
  // A type of 16 or more has no table and is ignored. Events are set with priority increment 2, in
  // slot order.
  if (type >= 16) return;
  // Take references under the table lock and signal outside it, so an unsubscription can release its
  // reference at any time without pulling the event from under a running signal.
  PKEVENT events[kEventSlotsPerType];
  // n never exceeds kEventSlotsPerType, because only that type's slots are copied.
  size_t n = 0;
  KIRQL old;
  KeAcquireSpinLock(&d->subscription_lock, &old);
  for (EventSlot& slot : d->subscriptions[type]) {
    if (slot.state == EventSlot::kTaken && slot.event) {
      ObReferenceObject(slot.event);
      events[n++] = slot.event;
    }
  }
  KeReleaseSpinLock(&d->subscription_lock, old);
  for (size_t i = 0; i < n; ++i) {
    KeSetEvent(events[i], 2, FALSE);
    ObDereferenceObject(events[i]);
  }
}

// For the count query, *count_word names a counted type 2-6 on input and receives that counter on
// output. Any other input reads counter 0, so 7 returns interrupt_counts[0]. A null count_word
// still returns success. For a real type, a slot is first reserved under the lock, the handle is
// then referenced with the lock released, and finally the slot is committed or freed under the
// lock again.
NTSTATUS SubscribeEvent(COrx2Device* d, ULONGLONG handle, ULONG type, ULONG* count_word, LONGLONG owner) {
  if (type == kIntCountQuery) {
    ULONG counted = count_word ? *count_word : 0;
    if (!(counted >= 2 && counted <= 6)) counted = 0;
    if (count_word) *count_word = d->interrupt_counts[counted];
    return STATUS_SUCCESS;
  }
  if (type >= 16 || !Subscribable(type)) return STATUS_ACCESS_DENIED;

  auto& table = d->subscriptions[type];
  EventSlot* slot = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&d->subscription_lock, &old);
  // The sixteen slots are the whole device's: a client process gets its share of them, so that one that
  // subscribes again and again cannot leave every other process without. Kernel-mode callers are not counted.
  size_t held = 0;
  // Reserved slots are counted too, so concurrent subscribes from one process cannot pass the
  // share together. Owner 0 never counts, so held stays 0 for kernel-mode callers.
  for (const EventSlot& s : table) held += owner != 0 && s.state != EventSlot::kFree && s.owner == owner;
  for (EventSlot& s : table) {
    // Once held reaches kEventSlotsPerProcess, no slot is taken and the call fails with
    // STATUS_ACCESS_DENIED, the same status as a full table.
    if (held < kEventSlotsPerProcess && s.state == EventSlot::kFree) {
      s.state = EventSlot::kReserved;
      s.owner = owner;  // counts against the share while the handle is being referenced
      slot = &s;
      break;
    }
  }
  KeReleaseSpinLock(&d->subscription_lock, old);
  if (!slot) return STATUS_ACCESS_DENIED;

  PVOID object = nullptr;
  // The handle is checked with UserMode access, so it must name an event the caller may modify.
  // ObReferenceObjectByHandle cannot be called under a spin lock at raised IRQL, which is why the
  // lock is held in two separate sections.
  NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                              EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  KeAcquireSpinLock(&d->subscription_lock, &old);
  if (NT_SUCCESS(status)) {
    slot->handle = handle;
    slot->event = static_cast<PKEVENT>(object);
    slot->owner = owner;
    slot->state = EventSlot::kTaken;
  } else {
    *slot = EventSlot{};
  }
  KeReleaseSpinLock(&d->subscription_lock, old);
  return status;
}

NTSTATUS UnsubscribeEvent(COrx2Device* d, ULONGLONG handle, ULONG type, LONGLONG owner) {
  // Frees only the first matching slot, so a handle subscribed twice for one type needs two calls.
  // If the handle no longer references an event, probe stays null and only an owner match can free
  // the slot.
  if (type >= 16 || !Subscribable(type)) return STATUS_ACCESS_DENIED;

  // The caller's own subscription: same handle and the same event object, or same handle from the
  // same process (its event may already be closed). Another client's equal handle value never matches.
  PVOID probe = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                            EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &probe, nullptr)))
    probe = nullptr;

  PKEVENT released = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&d->subscription_lock, &old);
  for (EventSlot& s : d->subscriptions[type]) {
    if (s.state != EventSlot::kTaken || s.handle != handle) continue;
    if ((probe && s.event == probe) || s.owner == owner) {
      released = s.event;
      s = EventSlot{};
      break;
    }
  }
  KeReleaseSpinLock(&d->subscription_lock, old);

  // Both references are dropped after the lock is released; the slot's own reference is dropped
  // only when a slot was actually freed.
  if (probe) ObDereferenceObject(probe);
  if (!released) return STATUS_ACCESS_DENIED;
  ObDereferenceObject(released);
  return STATUS_SUCCESS;
}

// The lock is taken per slot so that each event is dereferenced outside it. Reserved slots are
// left alone, because their SubscribeEvent still holds a pointer to the slot and will commit or
// free it.
void ClearSubscriptions(COrx2Device* d) {
  for (auto& table : d->subscriptions) {
    for (EventSlot& s : table) {
      PKEVENT event = nullptr;
      KIRQL old;
      KeAcquireSpinLock(&d->subscription_lock, &old);
      if (s.state == EventSlot::kTaken) event = s.event;
      if (s.state != EventSlot::kReserved) s = EventSlot{};
      KeReleaseSpinLock(&d->subscription_lock, old);
      if (event) ObDereferenceObject(event);
    }
  }
}

namespace {

// The devices alive, for the process notify routine; linked through a small fixed table.
constexpr size_t kTrackedDevices = 16;
// Lock order is g_tracked_lock first, then a device's subscription_lock.
KSPIN_LOCK g_tracked_lock = 0;
COrx2Device* g_tracked[kTrackedDevices] = {};

}  // namespace

// Tracking stores d in the first empty entry, and untracking clears the entry that holds d. When
// all sixteen entries are used, tracking does nothing and that device's subscriptions are not
// released when a process exits.
void TrackSubscriptions(COrx2Device* d, bool track) {
  KIRQL old;
  KeAcquireSpinLock(&g_tracked_lock, &old);
  for (COrx2Device*& slot : g_tracked) {
    if (track ? slot == nullptr : slot == d) {
      slot = track ? d : nullptr;
      break;
    }
  }
  KeReleaseSpinLock(&g_tracked_lock, old);
}

// Only process exits matter. Owner 0 is skipped because kernel-mode subscriptions are stored with
// owner 0. Events are collected under both locks and dereferenced after both are released.
void ReleaseEndedProcessSubscriptions(HANDLE, HANDLE ProcessId, BOOLEAN Create) {
  if (Create) return;
  const auto owner = reinterpret_cast<LONGLONG>(ProcessId);
  if (owner == 0) return;
  // A dead process can never cancel its subscriptions; left, they would fill the sixteen slots for good.
  PKEVENT released[16 * kEventSlotsPerType * kTrackedDevices];
  size_t n = 0;
  KIRQL old;
  KeAcquireSpinLock(&g_tracked_lock, &old);
  for (COrx2Device* d : g_tracked) {
    if (!d) continue;
    KIRQL inner;
    KeAcquireSpinLock(&d->subscription_lock, &inner);
    for (auto& table : d->subscriptions) {
      for (EventSlot& s : table) {
        if (s.state != EventSlot::kTaken || s.owner != owner) continue;
        released[n++] = s.event;
        s = EventSlot{};
      }
    }
    KeReleaseSpinLock(&d->subscription_lock, inner);
  }
  KeReleaseSpinLock(&g_tracked_lock, old);
  for (size_t i = 0; i < n; ++i) {
    if (released[i]) ObDereferenceObject(released[i]);
  }
}

// Counts without taking the lock, so the result can be stale by the time it is used.
size_t SubscriptionCount(COrx2Device* d, ULONG type) {
  if (type >= 16) return 0;
  size_t n = 0;
  for (const EventSlot& s : d->subscriptions[type]) n += s.state == EventSlot::kTaken;
  return n;
}
