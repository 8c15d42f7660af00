// COrx2Device: the per-board device object, and the Plug and Play and power callbacks through which the
// streaming class hands the driver a board. Every other driver concern keeps its per-board state here.
#pragma once

#include <array>

#include "devlib/Registers.h"  // kDriverVersion, kDriverBuildDate
#include "nt/hal.h"
#include "nt/ks.h"
#include "nt/dma.h"
#include "windriver/audio_state.h"
#include "windriver/autocirculate_channel.h"
#include "windriver/bitfile_loader.h"
#include "windriver/frame_rings.h"
#include "windriver/stream_dma.h"

inline constexpr ULONG kDeviceTag = PoolTag("Vqzt");
inline constexpr ULONG kLookasideTag64 = PoolTag("RyxV");
inline constexpr ULONG kLookasideTag40 = PoolTag("ryxv");

inline constexpr ULONG kBa0Length = 0x2000;
inline constexpr ULONG kBa1Fallback = 0x1000000;  // 16 MB when the whole window cannot be mapped

inline constexpr size_t kDescriptorPageCount = 208;
inline constexpr size_t kAudioCapturePageCount = 283;
inline constexpr size_t kAudioPlaybackPageCount = 71;
inline constexpr ULONG kCommonPageSize = 4096;

inline constexpr size_t kEventSlotsPerType = 16;
// What one client process may hold of a type's slots: a process that subscribes again and again leaves the
// others theirs.
inline constexpr size_t kEventSlotsPerProcess = 4;
inline constexpr size_t kDmaEngineCount = 4;
inline constexpr size_t kAudioSystemCount = 3;
inline constexpr size_t kAutoCirculateChannelCount = 4;
inline constexpr ULONG kNoAutoCirculateChannel = 5;
inline constexpr size_t kRegisterTableSize = 50;  // pointers for registers 0-49 (45 of them used)

struct MemoryWindow {
  PHYSICAL_ADDRESS physical{};
  ULONG size = 0;
  PVOID mapped = nullptr;
};

struct CommonPage {
  PHYSICAL_ADDRESS logical{};
  PVOID kernel = nullptr;
};

// One event subscription slot. `state` makes claiming a slot one atomic step under the table lock.
struct EventSlot {
  enum : LONG { kFree = 0, kReserved = 1, kTaken = 2 };
  LONG state = kFree;
  ULONGLONG handle = 0;  // as the client gave it
  PKEVENT event = nullptr;  // referenced
  LONGLONG owner = 0;       // the client process that subscribed (0 outside a client request)
};

struct InterruptSource;
struct UserDmaRequest;
struct VideoFilterContext;

// Claim flags of the resources that pins and user requests share (0 free, 1 taken): taken by interlocked
// exchange, given back by the one owner with a plain store of 0 (features.h).
struct ResourceClaims {
  std::array<std::atomic<LONG>, kDmaEngineCount> dma_busy{};    // engines 1-4: a transfer runs on the engine
  std::array<std::atomic<LONG>, kDmaEngineCount> pin_engine{};  // engines 1-4: held by a video pin
  std::array<std::atomic<LONG>, 4> ring{};                      // input 1, input 2, output 1, output 2
  std::array<std::atomic<LONG>, kAudioSystemCount> audio_capture{};
  std::array<std::atomic<LONG>, kAudioSystemCount> audio_playback{};
  // Kept by the audio engine: while set it drives engine 2 (playback) or 3 (capture), which no one
  // else may pick.
  std::atomic<LONG> audio_playback_active = 0;
  std::atomic<LONG> audio_capture_running = 0;
};

class COrx2Device final {
 public:
  explicit COrx2Device(PKSDEVICE device);
  ~COrx2Device();
  COrx2Device(const COrx2Device&) = delete;
  COrx2Device& operator=(const COrx2Device&) = delete;

  // The one slot of the operation table.
  virtual ULONG DriverVersion() const { return kDriverVersion; }

  // Board access is possible only while started: D0 and the register window mapped.
  bool IsStarted() const { return power_state == PowerDeviceD0 && ba0.mapped != nullptr; }
  bool AnyPinExists() const;

  // ---- links and identity
  PKSDEVICE ks_device = nullptr;
  ULONG board_id = 0;
  ULONG power_state = 0;  // DEVICE_POWER_STATE; 1 = D0 is also the started mark

  // ---- pins, guarded by pin_lock (each pin kind enters and leaves its slot under it)
  PVOID video_capture_pin = nullptr;
  PVOID video_render_pin = nullptr;
  std::array<PVOID, kAudioSystemCount> audio_capture_pins{};
  std::array<PVOID, kAudioSystemCount> audio_playback_pins{};

  // ---- memory windows
  MemoryWindow ba0;  // register window, 8 KB
  MemoryWindow ba1;  // frame-buffer window
  MemoryWindow ba2;  // third window: no start resource fills it
  PUCHAR frame_buffer_base = nullptr;

  // ---- registers (see registers.h)
  std::array<volatile ULONG*, kRegisterTableSize> reg_table{};
  KSPIN_LOCK register_lock = 0;

  // ---- interrupt
  PKINTERRUPT interrupt = nullptr;
  ULONG interrupt_vector = 0;
  KIRQL interrupt_irql = 0;
  KINTERRUPT_MODE interrupt_mode = LevelSensitive;
  BOOLEAN interrupt_shared = FALSE;
  KAFFINITY interrupt_affinity = 0;
  std::atomic<LONG> isr_flags = 0;  // accumulated by the ISR
  ULONG dpc_flags = 0;          // the DPC's copy
  KSPIN_LOCK isr_flags_lock = 0;
  std::atomic<UCHAR> change_pending = 0;
  KDPC interrupt_dpc{};
  KDPC audio_playback_dpc{};
  KDPC audio_capture_dpc{};
  std::atomic<ULONGLONG> output_frame_count = 0;
  // Counts of types 0, 2, 3, 4, 5 and 6 (indexed by type; the other entries stay 0).
  std::array<std::atomic<ULONG>, 16> interrupt_counts{};
  std::array<std::array<EventSlot, kEventSlotsPerType>, 16> subscriptions{};
  KSPIN_LOCK subscription_lock = 0;
  std::array<ULONG, 2> channel_frame_buffer_format{};

  // ---- DMA
  PDMA_ADAPTER adapter1 = nullptr;
  PDMA_ADAPTER adapter2 = nullptr;
  ULONG adapter1_map_registers = 0;
  ULONG adapter2_map_registers = 0;
  std::array<CommonPage, kDescriptorPageCount> descriptor_pages{};
  std::array<std::atomic<LONG>, kDescriptorPageCount> descriptor_page_busy{};
  std::array<CommonPage, kAudioCapturePageCount> audio_capture_pages{};
  std::array<CommonPage, kAudioPlaybackPageCount> audio_playback_pages{};
  std::array<std::atomic<bool>, kDmaEngineCount + 1> user_dma_active{};  // by engine number 1-4
  // The user transfer running on each engine (by number 1-4) until its completion (user_dma.h).
  std::array<std::atomic<UserDmaRequest*>, kDmaEngineCount + 1> user_dma_requests{};
  // By engine number 1-4: the user transfer whose completion the interrupt service routine saw and no DPC
  // has ended yet.
  std::array<std::atomic<UserDmaRequest*>, kDmaEngineCount + 1> user_dma_completed{};
  // A user transfer ends under this lock, whoever ends it: the interrupt DPC on its completion, the
  // engine's watch once it is late, the abort at stop. The DPCs run on several processors at once, so
  // the watch could otherwise end a transfer whose completion another processor is ending.
  // Lock order: this lock, then the interrupt's (the watch looks at the engine under both).
  KSPIN_LOCK user_dma_lock = 0;
  // Per engine: looks at a running user transfer once its time-out has passed (user_dma.cpp).
  struct UserDmaWatch {
    COrx2Device* device = nullptr;
    ULONG engine = 0;
    std::atomic<UserDmaRequest*> request = nullptr;  // the transfer it was armed for
    KTIMER timer{};
    KDPC dpc{};
  };
  std::array<UserDmaWatch, kDmaEngineCount + 1> user_dma_watch{};

  // ---- video streaming (frame_rings.h, stream_dma.h)
  std::array<FrameRing, kRingCount> rings{};
  std::array<EngineStartSlot, kDmaEngineCount + 1> start_slots{};  // by engine number 1-4
  std::array<EngineQueue, kDmaEngineCount + 1> engine_queues{};    // by engine number 1-4
  std::atomic<LONG> one_mapping = 0;  // one frame mapped at a time for the whole device
  std::atomic<LONG> grant_work = 0;   // adapter grants whose registers a work item still gives back
  // Stands in for the interrupt's lock while none is connected (Synchronized, interrupts.h).
  KSPIN_LOCK synchronize_lock = 0;

  // ---- locks and lists
  // Lock order: the playback-delay lock, then the pin lock, then the render pin's offset lock; the pin
  // lock is never taken inside a pin's completion or clone lock.
  KSPIN_LOCK pin_lock = 0;
  KSPIN_LOCK playback_delay_lock = 0;
  NPAGED_LOOKASIDE_LIST lookaside64{};
  NPAGED_LOOKASIDE_LIST lookaside40{};  // user-buffer records

  // ---- playback delay (virtual registers 10000, 10001, 10005)
  KTIMER playback_delay_timer{};
  KDPC playback_delay_dpc{};
  std::atomic<LONG> requested_playback_delay = 0;  // ms, signed
  LONG applied_playback_delay = 0;
  // Set by the playback-delay DPC, read by the pins as they process.
  std::atomic<LONG> playback_delay_frames = 2;
  std::atomic<LONG> audio_playback_delay = 18;  // remainder in ms
  std::atomic<ULONG> audio_record_delay = 99;
  std::atomic<ULONG> strict_timing = 0;

  // ---- other virtual registers and flags
  std::atomic<ULONG> autocirculate_audio_mode = 2;                // 10003
  std::array<std::atomic<ULONG>, 7> second_generation_values{};  // 10020-10026
  std::atomic<ULONG> freeze_bitfile = 0;                          // 10100
  std::array<std::atomic<ULONG>, kAudioSystemCount> audio_multiplexor{};  // 10060-10062, id 37
  // The rest of the audio mixer state (audio_mixer.h).
  std::atomic<ULONG> audio_monitor_state = 0;
  std::atomic<ULONG> audio_tone_state = 0;
  std::array<std::atomic<ULONG>, kAudioSystemCount> audio_mute_state{};
  std::atomic<LONG> video_capture_pin_connected = 0;
  std::atomic<LONG> audio_capture_pin_connected = 0;
  ResourceClaims claims;
  // Picture flips and the render-control flag, set through the video filters' property sets; the pins
  // read them.
  std::atomic<LONG> capture_flip = 0;
  std::atomic<LONG> render_flip = 0;
  std::atomic<LONG> render_control = 0;

  // ---- audio engine (audio_engine.h)
  AudioEngineState audio{};

  // ---- AutoCirculate (autocirculate.h)
  std::array<AutoCirculateChannel, kAutoCirculateChannelCount> autocirculate{};
  AutoCirculateShared autocirculate_shared{};
  // By engine number 1-4: the channel whose transfer the engine runs (kNoAutoCirculateChannel: none),
  // and the frame it moves.
  std::array<ULONG, kDmaEngineCount + 1> engine_autocirculate_channel{};
  std::array<AutoCirculateBinding, kDmaEngineCount + 1> engine_autocirculate_frame{};
  // Open video filters, by client process, so AutoCirculate can tell whether a channel's owner is
  // still there (filters.h links and unlinks them): the first filter of each process.
  LIST_ENTRY open_filter_processes{};

  // ---- FPGA bit file
  std::array<UCHAR, 1024> bitfile_info{};
  BitFileLoader bitfile_loader;
};

// Allocates (zeroed, pool tag "Vqzt") and constructs a device object; null when the pool is exhausted.
COrx2Device* CreateDeviceObject(PKSDEVICE device);
void DestroyDeviceObject(COrx2Device* device);

// The device object of a streaming device, a filter or a request; null when there is none.
COrx2Device* DeviceFromKsDevice(PKSDEVICE device);

// ---- Plug and Play dispatch
NTSTATUS PnpAdd(PKSDEVICE Device);
NTSTATUS PnpStart(PKSDEVICE Device, PIRP Irp, PCM_RESOURCE_LIST TranslatedResourceList,
                  PCM_RESOURCE_LIST UntranslatedResourceList);
NTSTATUS PnpQueryStop(PKSDEVICE Device, PIRP Irp);
void PnpCancelStop(PKSDEVICE Device, PIRP Irp);
void PnpStop(PKSDEVICE Device, PIRP Irp);
NTSTATUS PnpQueryCapabilities(PKSDEVICE Device, PIRP Irp, PDEVICE_CAPABILITIES Capabilities);
NTSTATUS PnpQueryPower(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE DeviceTo, DEVICE_POWER_STATE DeviceFrom,
                       SYSTEM_POWER_STATE SystemTo, SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
void PnpSetPower(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From);

const KSDEVICE_DISPATCH* GetDeviceDispatch();

// Gives back everything start acquired (Stop, Remove, SurpriseRemoval and a failed start).
void ReleaseHardware(COrx2Device* device);

// The playback-delay timer's DPC, and its arithmetic on its own for a frame time in ms.
void PlaybackDelayDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void ApplyPlaybackDelay(COrx2Device* device, ULONG frame_time_ms);
// Virtual register 10000: store and (re)arm the 1.2 s one-shot timer.
void SetRelativeVideoPlaybackDelay(COrx2Device* device, LONG ms);
