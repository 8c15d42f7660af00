// The audio engine: capture and playback rings, their DMA chains on engines 3 and 2, the sample clocks,
// and the interrupt hand-off that keeps one chain in flight per direction.
#include "windriver/audio_engine.h"

#include "devlib/Registers.h"
#include "windriver/audio_pins.h"
#include "windriver/audio_transfer.h"
#include "windriver/features.h"
#include "windriver/interrupts.h"
#include "windriver/registers.h"
#include "windriver/user_dma.h"

namespace {

constexpr ULONG kCaptureEngine = 3;
constexpr ULONG kPlaybackEngine = 2;
constexpr ULONG kDescriptorSlots = 256;
constexpr ULONG kDescriptorMax = 3072;  // bytes of one descriptor
constexpr ULONG kCardToHost = 0x80000000;
constexpr ULONG kInterruptRequest = 0x40000000;
constexpr ULONGLONG kClockStartSample = 1440;  // DMA 30 ms into the ring before the card plays
constexpr ULONGLONG kStopHoldFrames = kAudioPlaybackDataPages * kAudioFramesPerPage + 10;

// RegAudControl bits of the engine.
constexpr ULONG kCaptureRun = 0x1;
constexpr ULONG kCaptureHold = 0x100;
constexpr ULONG kPlaybackHold = 0x200;

// A user transfer still running on an engine the audio engine needs is waited for this long.
constexpr int kEngineWaitMs = 200;
// The stop paths wait for the board in steps; a clock or flag that stands still this long is given up.
constexpr LONGLONG kPollStep = -10000;    // 1 ms, relative
constexpr LONGLONG kClockStep = -200000;  // 20 ms, relative
constexpr int kStalledClockSteps = 5;
constexpr int kFlagWaitMs = 1000;

void Sleep(LONGLONG relative) {
  LARGE_INTEGER wait;
  wait.QuadPart = relative;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Sets `set` and clears the bits outside `keep` in RegAudControl.
void AudControl(COrx2Device* d, ULONG set, ULONG keep) {
  WriteInterruptRegister(d, RegisterAddress(d, RegAudControl), set, keep);
}

ULONGLONG Extend(AudioCounterExtension* e, ULONG value) {
  LONGLONG seen = e->extended;
  for (;;) {
    const ULONGLONG last = static_cast<ULONGLONG>(seen);
    ULONGLONG v = (last & ~0xFFFFFFFFull) | value;
    if (v + 0x80000000ull < last) {
      v += 0x100000000ull;  // the counter wrapped since the last reading
    } else if (v > last + 0x80000000ull && v >= 0x100000000ull) {
      v -= 0x100000000ull;  // read before a wrap that another reader has counted already
    }
    if (v < last) v = last;  // an older reading that lost the race
    const LONGLONG prev = InterlockedCompareExchange64(&e->extended, static_cast<LONGLONG>(v), seen);
    if (prev == seen) return v;
    seen = prev;
  }
}

ULONG ReadCounter(COrx2Device* d) { return ReadBoardRegister(d, RegAudCounter); }

void StartExtension(AudioCounterExtension* e, ULONG value) {
  e->start = value;
  InterlockedExchange64(&e->extended, value);
}

// The engine is the audio engine's from here: user transfers no longer pick it, and one still running on
// it is waited for. False (nothing kept) when it does not finish in time.
bool TakeEngine(COrx2Device* d, ULONG engine, std::atomic<LONG>* driving) {
  InterlockedExchange(driving, 1);
  for (int i = 0; i < kEngineWaitMs; ++i) {
    if (InterlockedExchange(&d->claims.dma_busy[engine - 1], 1) == 0) return true;
    Sleep(kPollStep);
  }
  *driving = 0;
  return false;
}

void GiveEngine(COrx2Device* d, ULONG engine, std::atomic<LONG>* driving) {
  d->claims.dma_busy[engine - 1] = 0;
  *driving = 0;
}

// Stops an engine the audio engine drove: its go bit cleared, the bit read back, its completion taken.
void StopEngine(COrx2Device* d, ULONG engine) {
  const ULONG go = 1u << (engine - 1);
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAControl), 0, ~go);
  for (int i = 0; i < kFlagWaitMs && (ReadBoardRegister(d, RegDMAControl) & go); ++i) Sleep(kPollStep);
  const ULONG done = 1u << (26 + engine);
  WriteInterruptRegister(d, RegisterAddress(d, RegDMAIntControl), done, 0x07FFFFFF | done);
}

void WaitFlagClear(const std::atomic<LONG>* flag) {
  for (int i = 0; i < kFlagWaitMs && *flag; ++i) Sleep(kPollStep);
}

// From the interrupt service routine: the DPC is queued and counted until it has run. Counted first, so
// that the run cannot end before it counts; a DPC still queued runs once, so a second queueing counts
// nothing. A DPC queued while it runs may run beside itself on another processor: each run ends its count.
void QueueCompletionDpc(PKDPC dpc, std::atomic<LONG>* pending) {
  InterlockedIncrement(pending);
  if (!KeInsertQueueDpc(dpc, nullptr, nullptr)) InterlockedDecrement(pending);
}

// Sleeps in 20 ms steps until the playback clock is past `sample`; a clock that stands still (a stalled
// counter) is not waited for forever.
void WaitPlaybackPast(COrx2Device* d, ULONGLONG sample) {
  ULONGLONG last = GetPlaybackSampleCount(d);
  int still = 0;
  while (d->audio.playback.clock_running && last <= sample && still < kStalledClockSteps) {
    Sleep(kClockStep);
    const ULONGLONG now = GetPlaybackSampleCount(d);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

PUCHAR PageAddress(const CommonPage& page) { return static_cast<PUCHAR>(page.kernel); }
ULONG PagePhysical(const CommonPage& page) { return static_cast<ULONG>(page.logical.QuadPart); }

// Writes the system's pair of a frame of the playback ring.
void PutPair(COrx2Device* d, ULONG page, ULONG offset, ULONG audio_system, LONG left, LONG right) {
  auto* frame = reinterpret_cast<LONG*>(PageAddress(d->audio_playback_pages[page]) + offset);
  frame[2 * audio_system] = left;
  frame[2 * audio_system + 1] = right;
}

// Writes the system's held samples, decaying, into the frames from `from` up to its hold mark in the
// prepared part of the playback ring. Ring lock held.
void FillPlaybackGap(COrx2Device* d, ULONG audio_system, ULONGLONG from) {
  AudioPlaybackState& p = d->audio.playback;
  if (p.hold_mark[audio_system] == 0) return;
  for (ULONG k = p.dma_index, pages = 0; pages < kAudioPlaybackDataPages;
       k = (k + 1) % kAudioPlaybackDataPages, ++pages) {
    const AudioPage& page = p.pages[k];
    const ULONGLONG page_end = page.first_sample + kAudioFramesPerPage;
    if (page_end > from) {
      from = std::max(from, page.first_sample);
      if (k == p.dma_index) from = std::max(from, page.first_sample + page.bytes_filled / kAudioFrameBytes);
      const ULONGLONG end = std::min(p.hold_mark[audio_system], page_end);
      for (; from < end; ++from) {
        // The held sample stays the blocker's input, so its output decays the way the stream's would
        // have had the pin gone on sending that sample (fed back, it would ring instead).
        LONG left = p.held_left[audio_system], right = p.held_right[audio_system];
        DcBlock(&p.dc[audio_system][0], &left);
        DcBlock(&p.dc[audio_system][1], &right);
        PutPair(d, k, static_cast<ULONG>(from - page.first_sample) * kAudioFrameBytes, audio_system, left, right);
      }
      if (end == p.hold_mark[audio_system]) {
        p.hold_mark[audio_system] = 0;
        return;
      }
    }
    // Past the prepared pages: the next DPC goes on in the pages it recycles.
    if (k == p.recycle_index) return;
  }
}

// Wakes the running pins of a direction.
void WakePins(COrx2Device* d, bool capture) {
  KIRQL old;
  KeAcquireSpinLock(&d->pin_lock, &old);
  for (PVOID pin : capture ? d->audio_capture_pins : d->audio_playback_pins)
    if (pin) AudioPinWake(pin, capture);
  KeReleaseSpinLock(&d->pin_lock, old);
}

}  // namespace

void InitializeAudioEngine(COrx2Device* d) {
  KeInitializeMutex(&d->audio.capture.mutex, 0);
  KeInitializeMutex(&d->audio.playback.mutex, 0);
  KeInitializeSpinLock(&d->audio.capture.lock);
  KeInitializeSpinLock(&d->audio.playback.lock);
}

ULONGLONG AudioCardBase(COrx2Device* d) {
  return static_cast<ULONGLONG>(GetDeviceFrameSize(d)) * (GetDeviceFrameCount(d) - 1);
}

// ---- sample clocks

ULONGLONG GetCaptureSampleCount(COrx2Device* d) {
  AudioCaptureState& c = d->audio.capture;
  if (!c.running) return 0;
  return Extend(&c.counter, ReadCounter(d)) - c.counter.start;
}

ULONGLONG GetPlaybackSampleCount(COrx2Device* d) {
  AudioPlaybackState& p = d->audio.playback;
  if (!p.clock_running) return 0;
  return Extend(&p.counter, ReadCounter(d)) - p.counter.start;
}

ULONGLONG GetAudioTime(COrx2Device* d) { return Extend(&d->audio.free_running, ReadCounter(d)) * 10000 / 48; }

LONGLONG AudioClockCorrelatedTime(COrx2Device* d, PLONGLONG system_time) {
  KIRQL old = KeGetCurrentIrql();
  const bool raise = old < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  const auto time = static_cast<LONGLONG>(GetAudioTime(d));
  if (system_time) {
    LARGE_INTEGER frequency;
    const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONGLONG f = frequency.QuadPart;
    *system_time = counter / f * 10000000 + counter % f * 10000000 / f;
  }
  if (raise) KeLowerIrql(old);
  return time;
}

// ---- descriptor chains

bool BuildAudioDescriptors(COrx2Device* d, AudioDirection direction, bool interrupt) {
  const bool capture = direction == AudioDirection::kCapture;
  AudioCaptureState& c = d->audio.capture;
  AudioPlaybackState& p = d->audio.playback;
  const CommonPage* pages = capture ? d->audio_capture_pages.data() : d->audio_playback_pages.data();
  const ULONG data_pages = capture ? kAudioCaptureDataPages : kAudioPlaybackDataPages;
  const CommonPage& descriptor_page = pages[data_pages];
  auto* slots = reinterpret_cast<ULONG*>(PageAddress(descriptor_page));
  const ULONGLONG base = AudioCardBase(d) + (capture ? kAudioCardInputOffset : 0);
  if (!slots) return false;

  KIRQL old;
  KeAcquireSpinLock(capture ? &c.lock : &p.lock, &old);
  ULONG index = capture ? c.write_index : p.dma_index;
  ULONG offset = capture ? c.pages[index].bytes_filled : p.pages[index].bytes_filled;
  ULONG* card = capture ? &c.card_offset : &p.card_offset;
  ULONG remaining = capture ? kAudioCaptureBlock : kAudioPlaybackBlock;
  ULONG used = 0;
  for (; used < kDescriptorSlots && remaining > 0; ++used) {
    ULONG n = std::min(kAudioPageBytes - offset, kDescriptorMax);
    n = std::min(n, kAudioCardBuffer - *card);
    n = std::min(n, remaining);
    ULONG* desc = slots + 4 * used;
    desc[0] = PagePhysical(pages[index]) + offset;
    desc[1] = static_cast<ULONG>(base + *card);
    desc[2] = n / 4 | (capture ? kCardToHost : 0) | (interrupt ? kInterruptRequest : 0);
    desc[3] = PagePhysical(descriptor_page) + 16 * (used + 1);
    offset += n;
    remaining -= n;
    *card += n;
    if (*card == kAudioCardBuffer) *card = 0;
    if (offset == kAudioPageBytes) {
      offset = 0;
      if (capture) {
        index = (index + 1) % kAudioCaptureDataPages;
        // The chain reaches the oldest captured page: it is given up.
        if (index == c.read_index) c.read_index = (c.read_index + 1) % kAudioCaptureDataPages;
      } else {
        p.pages[index].bytes_filled = 0;
        index = (index + 1) % kAudioPlaybackDataPages;
        p.dma_index = index;
      }
    }
    if (!capture) p.pages[index].bytes_filled = offset;
  }
  KeReleaseSpinLock(capture ? &c.lock : &p.lock, old);
  if (remaining > 0 || used == 0) return false;

  slots[4 * (used - 1) + 3] = 0;
  StartDmaEngine(d, capture ? kCaptureEngine : kPlaybackEngine, slots);
  return true;
}

// ---- capture

LONG StartAudioCapture(COrx2Device* d, ULONG audio_system) {
  if (audio_system >= kAudioSystems) return 0;
  AudioCaptureState& c = d->audio.capture;
  if (!NT_SUCCESS(KeWaitForSingleObject(&c.mutex, Executive, KernelMode, FALSE, nullptr))) return 0;
  LONG users = InterlockedIncrement(&c.users);
  if (users == 1) {
    if (!TakeEngine(d, kCaptureEngine, &d->claims.audio_capture_running)) {
      InterlockedDecrement(&c.users);
      KeReleaseMutex(&c.mutex, FALSE);
      return 0;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AudControl(d, kCaptureRun, ~kCaptureHold);
    KIRQL ring;
    KeAcquireSpinLock(&c.lock, &ring);
    StartExtension(&c.counter, ReadCounter(d));
    c.read_index = 0;
    c.write_index = 0;
    c.pages[0].bytes_filled = 0;
    c.pages[0].first_sample = 0;
    c.next_page_sample = kAudioFramesPerPage;
    c.card_offset = 0;
    c.page_count = kAudioCaptureDataPages;
    c.running = 1;
    KeReleaseSpinLock(&c.lock, ring);
    BuildAudioDescriptors(d, AudioDirection::kCapture, true);
    KeLowerIrql(old);
  }
  c.dc[audio_system] = {};
  KeReleaseMutex(&c.mutex, FALSE);
  return users;
}

LONG StopAudioCapture(COrx2Device* d) {
  AudioCaptureState& c = d->audio.capture;
  if (!NT_SUCCESS(KeWaitForSingleObject(&c.mutex, Executive, KernelMode, FALSE, nullptr))) return 0;
  if (c.users <= 0) {
    KeReleaseMutex(&c.mutex, FALSE);
    return 0;
  }
  const LONG users = InterlockedDecrement(&c.users);
  if (users == 0) {
    c.running = 0;
    // No DPC may start a chain after this.
    WaitFlagClear(&c.completion_pending);
    StopEngine(d, kCaptureEngine);
    AudControl(d, kCaptureHold, ~kCaptureRun);
    GiveEngine(d, kCaptureEngine, &d->claims.audio_capture_running);
  }
  KeReleaseMutex(&c.mutex, FALSE);
  return users;
}

void AudioCaptureDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<COrx2Device*>(context);
  AudioCaptureState& c = d->audio.capture;
  KeAcquireSpinLockAtDpcLevel(&c.lock);
  for (ULONG remaining = kAudioCaptureBlock; remaining > 0;) {
    AudioPage& page = c.pages[c.write_index];
    const ULONG n = std::min(kAudioPageBytes - page.bytes_filled, remaining);
    page.bytes_filled += n;
    remaining -= n;
    if (page.bytes_filled == kAudioPageBytes) {
      page.bytes_filled = 0;
      c.write_index = (c.write_index + 1) % kAudioCaptureDataPages;
      AudioPage& next = c.pages[c.write_index];
      next.bytes_filled = 0;
      next.first_sample = c.next_page_sample;
      c.next_page_sample += kAudioFramesPerPage;
    }
  }
  KeReleaseSpinLockFromDpcLevel(&c.lock);
  if (c.running) BuildAudioDescriptors(d, AudioDirection::kCapture, true);
  WakePins(d, true);
  InterlockedDecrement(&c.completion_pending);
}

// ---- playback

LONG StartAudioPlayback(COrx2Device* d, ULONG audio_system, ULONGLONG start_sample) {
  if (audio_system >= kAudioSystems) return 0;
  AudioPlaybackState& p = d->audio.playback;
  if (!NT_SUCCESS(KeWaitForSingleObject(&p.mutex, Executive, KernelMode, FALSE, nullptr))) return 0;
  const LONG users = InterlockedIncrement(&p.users);
  if (users == 1) {
    if (!TakeEngine(d, kPlaybackEngine, &d->claims.audio_playback_active)) {
      InterlockedDecrement(&p.users);
      KeReleaseMutex(&p.mutex, FALSE);
      return 0;
    }
    KIRQL old;
    KeAcquireSpinLock(&p.lock, &old);
    p.dma_index = 0;
    p.page_count = kAudioPlaybackDataPages;
    p.recycle_index = kAudioPlaybackDataPages - 1;
    p.next_page_sample = ULONGLONG{kAudioPlaybackDataPages} * kAudioFramesPerPage;
    p.card_offset = 0;
    p.clock_running = 0;
    p.dma_started = 0;
    p.engine_idle = 0;
    p.credits = 0;
    p.highest_stop = 0;
    for (ULONG k = 0; k < kAudioPlaybackDataPages; ++k) {
      RtlZeroMemory(PageAddress(d->audio_playback_pages[k]), kAudioPageBytes);
      p.pages[k].first_sample = ULONGLONG{k} * kAudioFramesPerPage;
      p.pages[k].bytes_filled = 0;
    }
    p.hold_mark = {};
    p.active = 1;
    KeReleaseSpinLock(&p.lock, old);
  }
  KIRQL old;
  KeAcquireSpinLock(&p.lock, &old);
  p.held_left[audio_system] = 0;
  p.held_right[audio_system] = 0;
  p.dc[audio_system] = {};
  // The system's channels are silent up to its start.
  p.hold_mark[audio_system] = start_sample;
  FillPlaybackGap(d, audio_system, p.pages[p.dma_index].first_sample);
  KeReleaseSpinLock(&p.lock, old);
  KeReleaseMutex(&p.mutex, FALSE);
  return users;
}

void StartPlaybackDma(COrx2Device* d) {
  AudioPlaybackState& p = d->audio.playback;
  KIRQL old;
  KeAcquireSpinLock(&p.lock, &old);
  const bool start = p.active && !p.dma_started;
  if (start) {
    // Set before the audio interrupt can reach the interrupt service routine.
    p.engine_idle = 0;
    p.credits = 0;
    p.dma_started = 1;
    EnableInterruptType(d, kIntAudio);
  }
  KeReleaseSpinLock(&p.lock, old);
  if (start) BuildAudioDescriptors(d, AudioDirection::kPlayback, false);
}

LONG StopAudioPlayback(COrx2Device* d, ULONG audio_system, ULONGLONG position, LONG last_left, LONG last_right) {
  if (audio_system >= kAudioSystems) return 0;
  AudioPlaybackState& p = d->audio.playback;
  if (!NT_SUCCESS(KeWaitForSingleObject(&p.mutex, Executive, KernelMode, FALSE, nullptr))) return 0;
  if (p.users <= 0) {
    KeReleaseMutex(&p.mutex, FALSE);
    return 0;
  }
  KIRQL old;
  KeAcquireSpinLock(&p.lock, &old);
  p.held_left[audio_system] = last_left;
  p.held_right[audio_system] = last_right;
  p.hold_mark[audio_system] = position + kStopHoldFrames;
  FillPlaybackGap(d, audio_system, position);
  if (p.highest_stop < position) p.highest_stop = position;
  KeReleaseSpinLock(&p.lock, old);

  const LONG users = InterlockedDecrement(&p.users);
  if (users > 0) {
    KeReleaseMutex(&p.mutex, FALSE);
    WaitPlaybackPast(d, position);
    return users;
  }
  WaitPlaybackPast(d, p.highest_stop);
  // A DPC that an audio interrupt queued just now may still run: it checks `active` under the ring lock
  // before it starts the clock, so the clock stays stopped and the next first pin starts from 0.
  KeAcquireSpinLock(&p.lock, &old);
  p.active = 0;
  p.clock_running = 0;
  KeReleaseSpinLock(&p.lock, old);
  // The interrupt service routine reads `active` under the interrupt's lock, which this synchronised write
  // takes: past it no routine queues another DPC, and the one queued before has set the flag waited for.
  DisableInterruptType(d, kIntAudio);
  WaitFlagClear(&p.completion_pending);
  StopEngine(d, kPlaybackEngine);
  AudControl(d, kPlaybackHold, 0xFFFFFFFF);
  KIRQL level;
  KeRaiseIrql(DISPATCH_LEVEL, &level);
  KeStallExecutionProcessor(30);
  AudControl(d, 0, ~kPlaybackHold);
  KeStallExecutionProcessor(30);
  AudControl(d, kPlaybackHold, 0xFFFFFFFF);
  KeLowerIrql(level);
  GiveEngine(d, kPlaybackEngine, &d->claims.audio_playback_active);
  KeReleaseMutex(&p.mutex, FALSE);
  return 0;
}

void AudioPlaybackDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<COrx2Device*>(context);
  AudioPlaybackState& p = d->audio.playback;
  KeAcquireSpinLockAtDpcLevel(&p.lock);
  // Not once the last stop has begun: the card stays held and the clock stopped.
  if (p.active && !p.clock_running && p.pages[p.dma_index].first_sample >= kClockStartSample) {
    // The card starts playing its buffer from the start on the release after this pulse.
    AudControl(d, 0, ~kPlaybackHold);
    KeStallExecutionProcessor(30);
    AudControl(d, kPlaybackHold, 0xFFFFFFFF);
    KeStallExecutionProcessor(30);
    AudControl(d, 0, ~kPlaybackHold);
    StartExtension(&p.counter, ReadCounter(d));
    p.clock_running = 1;
  }
  const ULONGLONG from = p.next_page_sample;
  for (ULONG k = (p.recycle_index + 1) % kAudioPlaybackDataPages; k != p.dma_index;
       k = (k + 1) % kAudioPlaybackDataPages) {
    p.recycle_index = k;
    p.pages[k].bytes_filled = 0;
    p.pages[k].first_sample = p.next_page_sample;
    RtlZeroMemory(PageAddress(d->audio_playback_pages[k]), kAudioPageBytes);
    p.next_page_sample += kAudioFramesPerPage;
  }
  for (ULONG s = 0; s < kAudioSystems; ++s) FillPlaybackGap(d, s, from);
  KeReleaseSpinLockFromDpcLevel(&p.lock);
  if (p.active) BuildAudioDescriptors(d, AudioDirection::kPlayback, p.clock_running != 0);
  WakePins(d, false);
  InterlockedDecrement(&p.completion_pending);
}

// ---- interrupt hand-off

void AudioInterruptService(COrx2Device* d) {
  AudioPlaybackState& p = d->audio.playback;
  // A client may have enabled the audio interrupt for itself; before the first block it paces nothing.
  if (!p.active || !p.dma_started) return;
  p.credits = p.credits + 1;
  if (p.engine_idle) {
    p.credits = p.credits - 1;
    QueueCompletionDpc(&d->audio_playback_dpc, &p.completion_pending);
  }
  p.engine_idle = 0;
}

bool AudioEngineTakesDma(COrx2Device* d, ULONG engine) {
  if (engine == kPlaybackEngine && d->audio.playback.active) {
    AudioPlaybackState& p = d->audio.playback;
    // A block starts only when the last one has finished and an audio interrupt has come since.
    if (p.credits > 0) {
      p.credits = p.credits - 1;
      QueueCompletionDpc(&d->audio_playback_dpc, &p.completion_pending);
    } else {
      p.engine_idle = 1;
    }
    return true;
  }
  if (engine == kCaptureEngine && d->audio.capture.running) {
    QueueCompletionDpc(&d->audio_capture_dpc, &d->audio.capture.completion_pending);
    return true;
  }
  return false;
}
