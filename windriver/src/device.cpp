/*
 * Owns the per-device state of a kernel streaming driver and carries it through the Plug and Play
 * and power callbacks. PnpAdd builds the object in zeroed non-paged pool and hands it to the KS
 * object bag, which destroys it along with the device. PnpStart finds the interrupt and memory
 * windows, maps them, gets two DMA adapters with common-buffer pages, connects the interrupt and
 * initialises the board. ReleaseHardware undoes that work for stop, removal and surprise removal.
 * PnpStart leaves power_state out of D0 unless every step succeeded, and PnpSetPower returns it to
 * D0 only after the design loads again. A playback delay request waits on a one-shot timer whose
 * DPC splits the change between the video render pin and the audio playback pins.
 */
#include "windriver/device.h"

#include <new>

#include "devlib/Registers.h"
#include "windriver/audio_engine.h"
#include "windriver/autocirculate.h"
#include "windriver/audio_pins.h"
#include "windriver/board_init.h"
#include "windriver/driver_log.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/user_dma.h"
#include "windriver/video_pins.h"

namespace {

constexpr LONGLONG kPlaybackDelayWait = -12000000;  // 1.2 s, relative

// Object-bag cleanup callback: the bag calls it with the device pointer when the KS device goes
// away, so destruction happens then and not in PnpAdd.
void DestroyDevice(PVOID p) { DestroyDeviceObject(static_cast<COrx2Device*>(p)); }

// Allocates count common-buffer pages through the adapter and stops at the first failure,
// returning false. Pages already allocated stay in place for FreePages to return later.
bool AllocatePages(PDMA_ADAPTER adapter, CommonPage* pages, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    pages[i].kernel =
        adapter->DmaOperations->AllocateCommonBuffer(adapter, kCommonPageSize, &pages[i].logical, FALSE);
    if (!pages[i].kernel) return false;
  }
  return true;
}

// Gives back each allocated page and zeroes its entry, so a second call, or a call on a partly
// filled array, skips empty entries. With no adapter the entries are only cleared.
void FreePages(PDMA_ADAPTER adapter, CommonPage* pages, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!pages[i].kernel) continue;
    if (adapter)
      adapter->DmaOperations->FreeCommonBuffer(adapter, kCommonPageSize, pages[i].logical, pages[i].kernel, FALSE);
    pages[i] = CommonPage{};
  }
}

// Asks for a bus-master scatter/gather adapter with 32-bit addresses on PCI, and map_registers
// receives the number of map registers granted. Without a KS device the PDO passed is null.
PDMA_ADAPTER GetAdapter(COrx2Device* device, ULONG* map_registers) {
  DEVICE_DESCRIPTION description{};
  description.Version = DEVICE_DESCRIPTION_VERSION1;
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.InterfaceType = PCIBus;
  description.MaximumLength = 0xFFFFFFFF;
  PDEVICE_OBJECT pdo = device->ks_device ? device->ks_device->PhysicalDeviceObject : nullptr;
  return IoGetDmaAdapter(pdo, &description, map_registers);
}

}  // namespace

// Runs on memory that CreateDeviceObject has zeroed, so every field not set here starts at zero.
// The locks, timer and DPC are set up before anything can use them, and the device joins
// subscription tracking last.
COrx2Device::COrx2Device(PKSDEVICE device) : ks_device(device) {
  ExInitializeNPagedLookasideList(&lookaside64, nullptr, nullptr, 0, 64, kLookasideTag64, 0);
  ExInitializeNPagedLookasideList(&lookaside40, nullptr, nullptr, 0, 40, kLookasideTag40, 0);
  KeInitializeSpinLock(&register_lock);
  KeInitializeSpinLock(&isr_flags_lock);
  KeInitializeSpinLock(&user_dma_lock);
  KeInitializeSpinLock(&pin_lock);
  KeInitializeSpinLock(&playback_delay_lock);
  KeInitializeSpinLock(&subscription_lock);
  KeInitializeSpinLock(&synchronize_lock);
  InitializeListHead(&open_filter_processes);
  KeInitializeTimer(&playback_delay_timer);
  KeInitializeDpc(&playback_delay_dpc, PlaybackDelayDpc, this);
  InitializeAudioEngine(this);
  requested_playback_delay = kDefaultRelativeVideoPlaybackDelay;
  audio_record_delay = kDefaultAudioRecordPinDelay;
  strict_timing = kDefaultStrictTiming;
  // At first, no engine is bound to an autocirculate channel.
  engine_autocirculate_channel.fill(kNoAutoCirculateChannel);
  InitializeUserDmaWatch(this);
  TrackSubscriptions(this, true);
}

COrx2Device::~COrx2Device() {
  // A delay written before any start leaves the timer armed; nothing may run on a freed device.
  KeCancelTimer(&playback_delay_timer);
  for (auto& w : user_dma_watch) KeCancelTimer(&w.timer);
  // Cancelling a timer does not stop a DPC that is already queued, so the flush waits for such
  // DPCs to finish before the state they use is torn down.
  KeFlushQueuedDpcs();
  TrackSubscriptions(this, false);
  ClearSubscriptions(this);
  ForgetOpenFilters(this);  // a client's filter may outlive a removed device
  ExDeleteNPagedLookasideList(&lookaside64);
  ExDeleteNPagedLookasideList(&lookaside40);
  ReleaseBitFileLoader(this);
}

// The stop, remove and power queries use this to refuse while any video or audio pin object is
// still held.
bool COrx2Device::AnyPinExists() const {
  if (video_capture_pin || video_render_pin) return true;
  for (size_t i = 0; i < kAudioSystemCount; ++i)
    if (audio_capture_pins[i] || audio_playback_pins[i]) return true;
  return false;
}

COrx2Device* CreateDeviceObject(PKSDEVICE device) {
  // Non-paged pool, because the spin locks, timers and DPCs inside the object are touched at
  // raised IRQL.
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(COrx2Device), kDeviceTag);
  if (!memory) return nullptr;
  RtlZeroMemory(memory, sizeof(COrx2Device));
  // Placement new constructs the object in the pool block; DestroyDeviceObject pairs an explicit
  // destructor call with the pool free.
  return new (memory) COrx2Device(device);
}

void DestroyDeviceObject(COrx2Device* device) {
  device->~COrx2Device();
  ExFreePoolWithTag(device, kDeviceTag);
}

// Returns null until PnpAdd has stored the object in Context, so every callback checks the result.
COrx2Device* DeviceFromKsDevice(PKSDEVICE device) {
  return device ? static_cast<COrx2Device*>(device->Context) : nullptr;
}

NTSTATUS PnpAdd(PKSDEVICE Device) {
  COrx2Device* device = CreateDeviceObject(Device);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  // From here on the bag owns the object. If the add fails the bag has not taken it, so the object
  // is destroyed directly.
  NTSTATUS status = KsAddItemToObjectBag(Device->Bag, device, DestroyDevice);
  if (!NT_SUCCESS(status)) {
    DestroyDevice(device);
    return status;
  }
  Device->Context = device;
  return STATUS_SUCCESS;
}

namespace {

// Scans the first translated resource list for the interrupt and the memory windows, telling the
// windows apart by length alone: 0x2000 bytes is BA0, and the other listed lengths are BA1. A
// later descriptor of the same kind overwrites an earlier one. Each step after the scan depends on
// the one before, and any failure returns at once, leaving what was already mapped or allocated
// for ReleaseHardware.
NTSTATUS AcquireHardware(COrx2Device* d, PCM_RESOURCE_LIST Translated) {
  DriverLog(kLogLevel1, kLogPrefixDevice, "PnpStart (HD Driver) \r\n");
  d->ba2.size = 0;

  bool have_ba0 = false, have_ba1 = false, have_interrupt = false;
  if (Translated && Translated->Count > 0) {
    const CM_PARTIAL_RESOURCE_LIST& list = Translated->List[0].PartialResourceList;
    ULONG count = list.Count;
    constexpr ULONG kMaxDescriptors = sizeof(list.PartialDescriptors) / sizeof(list.PartialDescriptors[0]);
    if (count > kMaxDescriptors) count = kMaxDescriptors;
    for (ULONG i = 0; i < count; ++i) {
      const CM_PARTIAL_RESOURCE_DESCRIPTOR& r = list.PartialDescriptors[i];
      if (r.Type == CmResourceTypeInterrupt) {
        d->interrupt_irql = static_cast<KIRQL>(r.u.Interrupt.Level);
        d->interrupt_vector = r.u.Interrupt.Vector;
        d->interrupt_affinity = r.u.Interrupt.Affinity;
        // The Latched flag marks an edge-triggered line; any other line is treated as
        // level-sensitive.
        d->interrupt_mode = (r.Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
        d->interrupt_shared = r.ShareDisposition == CmResourceShareShared;
        have_interrupt = true;
      } else if (r.Type == CmResourceTypeMemory) {
        ULONG length = r.u.Memory.Length;
        DriverLog(kLogLevel1, kLogPrefixDevice, "PnpStart: memoryToMap = 0x%X\r\n", length);
        if (length == 0x2000) {
          DriverLog(kLogLevel1, kLogPrefixDevice, "Pemu or RavuHD BA0 Memory Found %x \r\n",
                    static_cast<ULONG>(r.u.Memory.Start.QuadPart));
          d->ba0.physical = r.u.Memory.Start;
          d->ba0.size = length;
          have_ba0 = true;
        } else if (length == 0x4000000) {
          DriverLog(kLogLevel1, kLogPrefixDevice, "RavuHD  BA1 Memory Found %x \r\n",
                    static_cast<ULONG>(r.u.Memory.Start.QuadPart));
          d->ba1.physical = r.u.Memory.Start;
          d->ba1.size = length;
          have_ba1 = true;
        } else if (length == 0x8000000 || length == 0x10000000 || length == 0x1000000) {
          // 16 MB: the whole window of the SD boards that show one frame at a time (0x10114400, 0x10128600).
          DriverLog(kLogLevel1, kLogPrefixDevice, "Pemu BA1 Memory Found %x \r\n",
                    static_cast<ULONG>(r.u.Memory.Start.QuadPart));
          d->ba1.physical = r.u.Memory.Start;
          d->ba1.size = length;
          have_ba1 = true;
        }
      }
    }
  }
  if (!have_ba0 || !have_ba1 || !have_interrupt) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Missing resource (memoryspace or interrupt) \r\n");
    return STATUS_UNSUCCESSFUL;
  }

  DriverLog(kLogLevel1, kLogPrefixDevice, "Mapping BA0_MEMORYSPACE=%X, BA1_MEMORYSPACE=%X, BA2_MEMORYSPACE=%X\r\n",
            d->ba0.size, d->ba1.size, d->ba2.size);

  d->ba0.mapped = MmMapIoSpace(d->ba0.physical, d->ba0.size, MmNonCached);
  if (!d->ba0.mapped) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Failed to map BA0!\r\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Needs BA0 mapped, and comes before any register read or write below.
  MapRegisterPointers(d);

  d->ba1.mapped = MmMapIoSpace(d->ba1.physical, d->ba1.size, MmNonCached);
  if (!d->ba1.mapped) {
    DriverLog(kLogLevel1, kLogPrefixDevice, "Failed to map full BA1_MEMORYSPACE!  Trying 16 Meg.\r\n");
    // The smaller window keeps the start going. ba1.size records the length actually mapped, so
    // ReleaseHardware unmaps the right amount.
    d->ba1.size = kBa1Fallback;
    d->ba1.mapped = MmMapIoSpace(d->ba1.physical, d->ba1.size, MmNonCached);
    if (!d->ba1.mapped) {
      DriverLog(kLogLevel1, kLogPrefixDevice, "Could not map 16 Meg!  Failed to map BA1!\r\n");
      return STATUS_UNSUCCESSFUL;
    }
    DriverLog(kLogLevel1, kLogPrefixDevice,
              "Mapped only 16 Meg BA1_MEMORYSPACE.  PIO access will be restricted.\r\n");
  }
  if (d->ba2.size != 0) d->ba2.mapped = MmMapIoSpace(d->ba2.physical, d->ba2.size, MmNonCached);
  // Frame access goes through the start of BA1.
  d->frame_buffer_base = static_cast<PUCHAR>(d->ba1.mapped);

  // A design that fails to load is logged but does not fail the start.
  if (!DownloadBitFile(d)) DriverLog(kLogLevel1, kLogPrefixDevice, "Couldn't download bit file!\r\n");

  // Adapter 1 serves the descriptor pages and adapter 2 the audio capture and playback pages; each
  // adapter keeps its own map-register count.
  d->adapter1 = GetAdapter(d, &d->adapter1_map_registers);
  if (!d->adapter1) return STATUS_INSUFFICIENT_RESOURCES;

  // Read only after BA0 is mapped; the feature tables are keyed on this ID.
  d->board_id = ReadBoardRegister(d, RegBoardID);
  DriverLog(kLogLevel1, kLogPrefixDevice, "PnpStart - boardID = 0x%X\r\n", d->board_id);

  d->adapter2 = GetAdapter(d, &d->adapter2_map_registers);
  if (!d->adapter2) return STATUS_INSUFFICIENT_RESOURCES;

  if (!AllocatePages(d->adapter1, d->descriptor_pages.data(), kDescriptorPageCount) ||
      !AllocatePages(d->adapter2, d->audio_capture_pages.data(), kAudioCapturePageCount) ||
      !AllocatePages(d->adapter2, d->audio_playback_pages.data(), kAudioPlaybackPageCount))
    return STATUS_INSUFFICIENT_RESOURCES;

  // Set to D0 before the board is touched; PnpStart moves it back out of D0 if any later step
  // fails.
  d->power_state = PowerDeviceD0;
  // Board interrupts are switched off before the ISR is connected, so nothing fires before the
  // DPCs it queues are initialised.
  DisableAllInterrupts(d);

  KeInitializeDpc(&d->interrupt_dpc, OnDPC, d);
  KeInitializeDpc(&d->audio_playback_dpc, AudioPlaybackDpc, d);
  KeInitializeDpc(&d->audio_capture_dpc, AudioCaptureDpc, d);
  for (auto& active : d->user_dma_active) active = false;
  for (auto& completed : d->user_dma_completed) completed = nullptr;

  // The same IRQL serves as both the interrupt level and the synchronise level. No spin lock is
  // passed, so the system uses its own per-interrupt lock.
  NTSTATUS status = IoConnectInterrupt(&d->interrupt, InterruptService, d, nullptr, d->interrupt_vector,
                                       d->interrupt_irql, d->interrupt_irql, d->interrupt_mode,
                                       d->interrupt_shared, d->interrupt_affinity, FALSE);
  if (!NT_SUCCESS(status)) {
    // Set to null so ReleaseHardware does not disconnect an interrupt that was never connected.
    d->interrupt = nullptr;
    DriverLog(kLogLevel1, kLogPrefixDevice, "PnpStart - Can't connect interrupt!\r\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // Runs only once the interrupt is connected and every page is in place.
  InitializeBoard(d);
  // Subscriptions of an earlier start end here; their event references are released.
  ClearSubscriptions(d);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PnpStart(PKSDEVICE Device, PIRP, PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST) {
  COrx2Device* d = DeviceFromKsDevice(Device);
  if (!d) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = AcquireHardware(d, Translated);
  // Not started until the whole start succeeded: a window mapped by a failed start (or a D0 left from an
  // earlier one) must not let requests reach the board. The removal that follows gives back the rest.
  if (!NT_SUCCESS(status)) d->power_state = PowerDeviceUnspecified;
  return status;
}

// Undoes AcquireHardware in the order each step needs. The timer, board interrupts and interrupt
// object go first so nothing new starts, then queued DPCs drain, and outstanding DMA is returned
// while the adapters still exist. Only then are the windows unmapped, the pages freed through
// their adapters and the adapters put back. Each released pointer is nulled, so a repeated call
// skips what is already gone, and a call after a failed start frees only what that start got.
void ReleaseHardware(COrx2Device* d) {
  KeCancelTimer(&d->playback_delay_timer);
  // Switching interrupts off writes registers through BA0, which a failed start may not have
  // mapped.
  if (d->ba0.mapped) DisableAllInterrupts(d);
  if (d->interrupt) {
    // Taken from the DPC first, under the lock the DPC holds while it synchronises with the object: a DPC
    // running now finishes with it before it goes.
    KIRQL old;
    KeAcquireSpinLock(&d->isr_flags_lock, &old);
    PKINTERRUPT interrupt = d->interrupt;
    d->interrupt = nullptr;
    KeReleaseSpinLock(&d->isr_flags_lock, old);
    IoDisconnectInterrupt(interrupt);
  }
  // A DPC queued by the last interrupt must not run against unmapped windows.
  KeFlushQueuedDpcs();
  // A transfer whose engine never finished gives back its pages and buffer while the adapter exists.
  AbortUserDma(d);
  // Grants that gave their registers to a work item: the item needs the adapter and the lookaside.
  for (int i = 0; i < 1000 && OutstandingGrantWork(d) > 0; ++i) {
    LARGE_INTEGER wait;
    wait.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  if (d->ba0.mapped) {
    MmUnmapIoSpace(d->ba0.mapped, d->ba0.size);
    d->ba0.mapped = nullptr;
  }
  if (d->ba1.mapped) {
    MmUnmapIoSpace(d->ba1.mapped, d->ba1.size);
    d->ba1.mapped = nullptr;
    d->frame_buffer_base = nullptr;
  }
  if (d->ba2.mapped) {
    MmUnmapIoSpace(d->ba2.mapped, d->ba2.size);
    d->ba2.mapped = nullptr;
  }
  // Pages go back through the adapter that allocated them, so this must come before PutDmaAdapter
  // below.
  FreePages(d->adapter1, d->descriptor_pages.data(), kDescriptorPageCount);
  FreePages(d->adapter2, d->audio_capture_pages.data(), kAudioCapturePageCount);
  FreePages(d->adapter2, d->audio_playback_pages.data(), kAudioPlaybackPageCount);
  if (d->adapter1) {
    d->adapter1->DmaOperations->PutDmaAdapter(d->adapter1);
    d->adapter1 = nullptr;
  }
  if (d->adapter2) {
    d->adapter2->DmaOperations->PutDmaAdapter(d->adapter2);
    d->adapter2 = nullptr;
  }
}

// Also serves the remove query: a device with any pin open is reported busy.
NTSTATUS PnpQueryStop(PKSDEVICE Device, PIRP) {
  COrx2Device* d = DeviceFromKsDevice(Device);
  return d && d->AnyPinExists() ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

void PnpCancelStop(PKSDEVICE, PIRP) {}

void PnpStop(PKSDEVICE Device, PIRP) {
  if (COrx2Device* d = DeviceFromKsDevice(Device)) ReleaseHardware(d);
}

NTSTATUS PnpQueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES) { return STATUS_SUCCESS; }

NTSTATUS PnpQueryPower(PKSDEVICE Device, PIRP, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From, SYSTEM_POWER_STATE,
                       SYSTEM_POWER_STATE, POWER_ACTION) {
  // Only a move from D0 to a lower state is checked. For example, D0 to D3 while the video capture
  // pin exists returns busy, while D3 to D0 always succeeds.
  if (To == PowerDeviceD0 || To == From || From != PowerDeviceD0) return STATUS_SUCCESS;
  COrx2Device* d = DeviceFromKsDevice(Device);
  return d && d->AnyPinExists() ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

void PnpSetPower(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From) {
  COrx2Device* d = DeviceFromKsDevice(Device);
  if (!d) return;
  // The device's own state wins over what the caller believes: after a failed return to D0 it is still
  // out of D0, and the next request for D0 must load the design again.
  if (d->power_state != PowerDeviceD0) From = static_cast<DEVICE_POWER_STATE>(d->power_state);
  // Going down: interrupts are switched off while the window is still mapped, then the new state
  // is recorded.
  if (From == PowerDeviceD0 && To != PowerDeviceD0) {
    if (d->ba0.mapped) DisableAllInterrupts(d);
    d->power_state = To;
  } else if (From != PowerDeviceD0 && To == PowerDeviceD0) {
    // A stopped device has no window to load into; it stays out of D0 until the next start. The request
    // says so, so that the system does not take the device for powered.
    if (!d->ba0.mapped || !DownloadBitFile(d)) {
      if (Irp) Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      return;
    }
    DisableAllInterrupts(d);
    d->power_state = PowerDeviceD0;
    InitializeBoard(d);
  } else {
    // Any other move, such as from one low state to another, only records the target.
    d->power_state = To;
  }
}

// Stop, remove and surprise removal all release the hardware through PnpStop, and the remove query
// and its cancel reuse the stop pair. The designated initializers must keep the structure's member
// order.
const KSDEVICE_DISPATCH* GetDeviceDispatch() {
  static const KSDEVICE_DISPATCH dispatch = {
      .Add = PnpAdd,
      .Start = PnpStart,
      .PostStart = nullptr,
      .QueryStop = PnpQueryStop,
      .CancelStop = PnpCancelStop,
      .Stop = PnpStop,
      .QueryRemove = PnpQueryStop,
      .CancelRemove = PnpCancelStop,
      .Remove = PnpStop,
      .QueryCapabilities = PnpQueryCapabilities,
      .SurpriseRemoval = PnpStop,
      .QueryPower = PnpQueryPower,
      .SetPower = PnpSetPower,
      .QueryInterface = nullptr,
  };
  return &dispatch;
}

// Stores the request at once and re-arms the one-shot timer. Calling again before the timer fires
// pushes the due time back, so PlaybackDelayDpc applies a burst of writes only once.
void SetRelativeVideoPlaybackDelay(COrx2Device* d, LONG ms) {
  InterlockedExchange(&d->requested_playback_delay, ms);
  LARGE_INTEGER due;
  due.QuadPart = kPlaybackDelayWait;
  KeSetTimer(&d->playback_delay_timer, due, &d->playback_delay_dpc);
}

// Splits the change since the last applied delay between the video render pin, in whole frames,
// and the audio playback pins, in milliseconds. With f = 33 and a request of 100 after 0:
// playback_delay_frames = (100 + 33) / 33 = 4 and audio_playback_delay = 4 * 33 - 100 = 32. The
// render pin is asked for 100 / 33 = 3 frames; if it takes them only 100 % 33 = 1 ms reaches the
// audio pins, otherwise all 100 ms does.
void ApplyPlaybackDelay(COrx2Device* d, ULONG frame_time_ms) {
  // A zero frame time would divide by zero below.
  if (frame_time_ms == 0) return;
  const LONG f = static_cast<LONG>(frame_time_ms);
  KIRQL old;
  KeAcquireSpinLock(&d->playback_delay_lock, &old);
  LONG requested = d->requested_playback_delay;
  LONG change = requested - d->applied_playback_delay;
  d->applied_playback_delay = requested;
  // A request of zero or less gives one frame, and audio_playback_delay becomes f minus the
  // request; otherwise it lands in the range 1 to f.
  d->playback_delay_frames = requested > 0 ? (requested + f) / f : 1;
  d->audio_playback_delay = d->playback_delay_frames * f - requested;

  // Taken inside playback_delay_lock, already at DISPATCH_LEVEL, so the pin pointers stay put
  // while they are used.
  KeAcquireSpinLockAtDpcLevel(&d->pin_lock);
  // C++ division truncates toward zero, so a change of -100 with f = 33 gives -3 frames and a
  // remainder of -1 ms.
  if (d->video_render_pin && RenderPinAdjustFrames(d->video_render_pin, change / f)) change = change % f;
  for (PVOID pin : d->audio_playback_pins)
    if (pin) AudioPlaybackPinAddDelay(pin, change);
  KeReleaseSpinLockFromDpcLevel(&d->pin_lock);
  KeReleaseSpinLock(&d->playback_delay_lock, old);
}

void PlaybackDelayDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<COrx2Device*>(context);
  // The timer may fire on a device that has stopped or never started; no frame time is read then.
  if (!d->IsStarted()) return;
  ApplyPlaybackDelay(d, GetFrameTimeMs(d));
}
