// The audio engine's state in the device object: the capture and playback rings over the second
// adapter's common pages, the three extensions of the 48 kHz sample counter, and per audio system the
// DC blockers and the playback holds. The operations are audio_engine.h and audio_transfer.h.
#pragma once

#include <array>

#include "nt/kernel.h"

inline constexpr ULONG kAudioFrameBytes = 24;   // six samples: the left-right pairs of audio systems 0-2
inline constexpr ULONG kAudioPageBytes = 4080;  // of the 4096 of a page: 170 frames
inline constexpr ULONG kAudioFramesPerPage = 170;
inline constexpr ULONG kAudioCaptureDataPages = 282;
inline constexpr ULONG kAudioPlaybackDataPages = 70;
inline constexpr ULONG kAudioCaptureBlock = 18432;   // 768 frames, 16 ms a chain
inline constexpr ULONG kAudioPlaybackBlock = 27648;  // 1152 frames, 24 ms a chain
inline constexpr ULONG kAudioCardBuffer = 0xFF000;   // each card buffer, 256 pages' worth
inline constexpr ULONG kAudioCardInputOffset = 0x100000;
inline constexpr ULONG kAudioSystems = 3;

// The sample number of a page's first frame and how far DMA has got in it (capture: bytes received in
// the page DMA fills; playback: bytes of the page DMA has taken). Addresses are the device's common pages.
struct AudioPage {
  ULONGLONG first_sample;
  ULONG bytes_filled;
};

// One reader's 64-bit view of the 32-bit counter: the last extended value it saw. A reading below it by
// more than half the range is a wrap; a reading below it by less is an older read that lost a race, and
// changes nothing, so each wrap is counted once whoever reads.
struct AudioCounterExtension {
  std::atomic<LONGLONG> extended;
  ULONG start;  // the counter when capture or the playback clock started
};

struct AudioCaptureState {
  std::array<AudioPage, kAudioCaptureDataPages> pages;
  ULONG write_index;  // the page DMA fills
  ULONG read_index;   // the oldest page still valid
  ULONG card_offset;  // in the card's input buffer
  ULONG page_count;
  ULONGLONG next_page_sample;
  std::atomic<LONG> users;
  std::atomic<LONG> running;
  std::atomic<LONG> completion_pending;  // DPC runs queued by the ISR and not yet ended
  AudioCounterExtension counter;
  std::array<std::array<LONGLONG, 2>, kAudioSystems> dc;  // DC blocker accumulators, left and right
  KMUTEX mutex;
  KSPIN_LOCK lock;  // the ring: indices, page fields, card offset, next page sample
};

struct AudioPlaybackState {
  std::array<AudioPage, kAudioPlaybackDataPages> pages;
  ULONG dma_index;      // the page DMA takes next
  ULONG recycle_index;  // the newest page prepared for the pins
  ULONG card_offset;    // in the card's output buffer
  ULONG page_count;
  ULONGLONG next_page_sample;
  std::atomic<LONG> users;
  std::atomic<LONG> active;
  std::atomic<LONG> dma_started;
  std::atomic<LONG> clock_running;
  std::atomic<LONG> engine_idle;         // the last block finished before an audio interrupt came
  std::atomic<LONG> credits;             // audio interrupts not yet used by a block
  std::atomic<LONG> completion_pending;  // DPC runs queued by the ISR and not yet ended
  AudioCounterExtension counter;
  ULONGLONG highest_stop;
  std::array<LONG, kAudioSystems> held_left;
  std::array<LONG, kAudioSystems> held_right;
  std::array<ULONGLONG, kAudioSystems> hold_mark;  // 0: none
  std::array<std::array<LONGLONG, 2>, kAudioSystems> dc;
  KMUTEX mutex;
  KSPIN_LOCK lock;  // the ring, the holds and the marks
};

struct AudioEngineState {
  AudioCaptureState capture;
  AudioPlaybackState playback;
  AudioCounterExtension free_running;  // GetAudioTime
};
