// The video capture and render pins, and how the device's interrupt paths and playback-delay timer reach
// them.
#pragma once

#include <array>

#include "windriver/device.h"
#include "windriver/features.h"
#include "windriver/stream_dma.h"

// ---- the device's side

// Interrupt service routine: counts a finished stream transfer for the pin that holds the engine.
void VideoPinsDmaDone(COrx2Device* device, ULONG engine);
// Interrupt DPC: the pin that holds the engine completes its frames (capture) or releases its clones
// (render).
void VideoPinsFinishFrames(COrx2Device* device, ULONG engine);
// Hands the render pin a frame adjustment of the playback delay; true when it accepts.
bool RenderPinAdjustFrames(PVOID pin, LONG frames);

const KSPIN_DISPATCH* CapturePinDispatch();
const KSPIN_DISPATCH* RenderPinDispatch();
// The render event set (on the render filter and its pin).
const KSEVENT_SET* RenderFrameEventSets();

inline constexpr ULONG kPinTag = PoolTag("Vqzt");
inline constexpr ULONG kFormatTag = PoolTag("Wdm ");
inline constexpr ULONG kEditTag = PoolTag("RyxV");
inline constexpr ULONG kCloneSlots = 7;
inline constexpr ULONG kPinStreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);

// ---- the capture pin

class CCapturePin {
 public:
  virtual void CompleteFrames();

  static NTSTATUS DispatchCreate(PKSPIN pin, PIRP irp);
  static NTSTATUS DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                                    const KSDATARANGE* range, const KSATTRIBUTE_LIST* attribute_range);
  static NTSTATUS DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static NTSTATUS Process(PKSPIN pin);

  void ReleasePendingFrames();
  // Stops the engine and hands back, empty, every frame still in flight, with fresh indexes.
  void RetireTransfers();
  // The last picture number and the drop count, as the completions leave them, for a property request.
  void DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* out);
  void AddPendingCompletion() { InterlockedIncrement(&pending_completions); }
  ULONG Engine() const { return resources.taken ? resources.engine : 0; }

  COrx2Device* device;
  ULONG saved_vid_proc_control;
  ULONG saved_vid_proc_xpt_control;
  ULONG saved_mixer_coefficient;
  ULONG saved_reference_source;
  PinReservation resources;
  LONG on_time_count;
  LONGLONG base_time;
  LONG locked;
  PKSPIN pin;
  // Lock order: the completion lock, then the clone lock, then the interrupt's (the stream transfers
  // synchronise with the interrupt service routine under the clone lock).
  KSPIN_LOCK completion_lock;
  std::atomic<LONG> pending_completions;
  PIKSREFERENCECLOCK clock;
  KS_VIDEOINFOHEADER* format;
  LONGLONG dropped_frames;       // under the clone lock: completions count while a request reads
  LONGLONG last_picture_number;  // under the clone lock
  std::array<PKSSTREAM_POINTER, kCloneSlots> clones;
  ULONG producer;
  ULONG consumer;
  KSPIN_LOCK clone_lock;

 private:
  NTSTATUS Acquire();
  void Stop();
  void ProgramHD();
  void ProgramSD();
  void RateTable720();
  void RateTable1080();
  void RateTableSD();
  void LogLocked(const char* size, const char* rate);
};

// ---- the render pin

class CRenderPin {
 public:
  virtual void ReleaseClones();

  static NTSTATUS DispatchCreate(PKSPIN pin, PIRP irp);
  static NTSTATUS DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                                    const KSDATARANGE* range, const KSATTRIBUTE_LIST* attribute_range);
  static NTSTATUS DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static void DispatchReset(PKSPIN pin);
  static NTSTATUS Process(PKSPIN pin);
  static void RenderTimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

  bool AdjustPlaybackDelay(LONG delta);
  void ReleaseAllClones();
  // Stops the engine and releases every clone still in flight, with fresh indexes.
  void RetireTransfers();
  void RaiseRenderFrameEvent();
  // The frames discarded since the pin left STOP (a PAUSE from RUN keeps the count), for the client.
  void DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* out) const;
  void AddPendingCompletion() { InterlockedIncrement(&pending_completions); }
  ULONG Engine() const { return resources.taken ? resources.engine : 0; }

  COrx2Device* device;
  PinReservation resources;
  // Both read by the pin's DPCs while a state change or a reset writes them.
  std::atomic<LONG> preroll;
  std::atomic<LONG> state;  // 0 stopped, 1 acquired, 2 paused, 6 running
  PKSPIN pin;
  KDPC timer_dpc;
  KTIMER timer;
  // Lock order: the completion lock, then the clone lock, then the offset lock or the interrupt's (the
  // stream transfers and the preroll's end synchronise with the interrupt service routine under the clone
  // lock). The device's pin lock comes before the offset lock (a playback-delay change), never inside the
  // clone lock.
  KSPIN_LOCK offset_lock;
  LONG delay_changed;
  KSPIN_LOCK completion_lock;
  std::atomic<LONG> pending_completions;
  PIKSREFERENCECLOCK clock;
  KS_VIDEOINFOHEADER* format;
  LONGLONG first_presentation_time;
  LONGLONG frames_processed;
  std::atomic<LONGLONG> last_frame_number;  // Process numbers frames while a property request reads it
  LONGLONG frame_offset;
  ULONG log_countdown;
  LONGLONG anti_jitter_phase;
  ULONG danger_count;
  std::array<PKSSTREAM_POINTER, kCloneSlots> clones;
  ULONG producer;
  ULONG consumer;
  KSPIN_LOCK clone_lock;
  std::atomic<LONGLONG> dropped_frames;  // a property request reads it while frames come

 private:
  void UpdateAntiJitter(LONGLONG d);
  void ArmTimer();
  void StartRunRing();
  void ReleaseAllClonesLocked();  // the clone lock held
};

// Shared by both pins: stops the ring's engine, then under the pin's completion lock drops the completions
// counted (each belongs to a frame handed back here) and hands back every frame in flight with `release`.
// After it no transfer can write a frame the client has back, nor a late completion take a frame of the
// next run.
template <class Release>
void RetireInFlight(COrx2Device* device, ULONG ring, KSPIN_LOCK* completion_lock, std::atomic<LONG>* pending,
                    Release release) {
  AbortEngine(device, ring);
  KIRQL old;
  KeAcquireSpinLock(completion_lock, &old);
  *pending = 0;
  release();
  KeReleaseSpinLock(completion_lock, old);
}

// Shared by both pins: the format copy the pin keeps (replacing an earlier one) and the allocator
// framing that follows it.
NTSTATUS CopyPinFormat(PKSPIN pin, KS_VIDEOINFOHEADER** format);
NTSTATUS SetPinFraming(PKSPIN pin, ULONG size_image);
// Registers the pin in the device's slot (capture or render), or takes it out when it holds this pin.
void RegisterVideoPin(COrx2Device* device, PVOID* slot, PVOID pin);
void UnregisterVideoPin(COrx2Device* device, PVOID* slot, PVOID pin);
