// The audio streaming pins: CRecordPin (pin 10, "Wave In") delivers its audio system's captured pair,
// CPlaybackPin (pin 11, "Playback") plays a stream through the system's pair of the playback ring. Both
// claim their system's direction, run the audio engine, correct the drift against the stream's clock,
// report their position and act as clocks driven by the card's sample counter.
#pragma once

#include "windriver/audio_engine.h"
#include "windriver/audio_filters.h"

// ---- the device's side

// An engine DPC asks a running pin to process (pin lock held).
void AudioPinWake(PVOID pin, bool capture);
// The playback-delay timer adds a change of the delay (ms) to a running playback pin.
void AudioPlaybackPinAddDelay(PVOID pin, LONG ms);

const KSPIN_DISPATCH* RecordPinDispatch();
const KSPIN_DISPATCH* PlaybackPinDispatch();
// KSPROPERTY_AUDIO_POSITION of both pins.
NTSTATUS GetAudioPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);

// ---- the pins

class CRecordPin {
 public:
  static NTSTATUS DispatchCreate(PKSPIN pin, PIRP irp);
  static NTSTATUS DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                                    const KSDATARANGE* range, const KSATTRIBUTE_LIST* attribute_range);
  static NTSTATUS DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static NTSTATUS Process(PKSPIN pin);
  KSAUDIO_POSITION Position();

  COrx2Device* device;
  AudioFilterContext* filter;
  ULONG audio_system;
  WAVEFORMATEX format;
  PKSPIN pin;
  PIKSREFERENCECLOCK clock;
  LONGLONG reference_time_at_run;
  ULONGLONG capture_count_at_run;
  ULONGLONG ring_position;
  ULONGLONG frames_delivered;
  ULONGLONG delay_frames;
  LONGLONG drift_base;
  LONG correction;
  LONG total_applied;
  LONG frames_inserted;
  LONG frames_dropped;
  LONG last_left;
  LONG last_right;
  ULONGLONG audio_time_at_run;
  ULONG trace_countdown;
  ULONG process_count;
  ULONGLONG frames_transferred;
  ULONGLONG frames_at_last_trace;
  LONGLONG counter_now;
  LONGLONG counter_at_last_trace;
  bool claimed;
};

class CPlaybackPin {
 public:
  static NTSTATUS DispatchCreate(PKSPIN pin, PIRP irp);
  static NTSTATUS DispatchSetFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                                    const KSDATARANGE* range, const KSATTRIBUTE_LIST* attribute_range);
  static NTSTATUS DispatchSetState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static NTSTATUS Process(PKSPIN pin);
  KSAUDIO_POSITION Position();

  COrx2Device* device;
  AudioFilterContext* filter;
  ULONG audio_system;
  WAVEFORMATEX format;
  PKSPIN pin;
  std::atomic<LONG> pending_delay_ms;  // interlocked only
  LONGLONG reported_offset;
  PIKSREFERENCECLOCK clock;
  ULONGLONG playback_count_at_run;
  ULONGLONG ring_position;
  ULONGLONG frames_transferred;
  ULONGLONG delay_frames;
  LONGLONG drift_base;
  LONG correction;
  LONG total_applied;
  LONG frames_inserted;
  LONG frames_dropped;
  LONG last_left;
  LONG last_right;
  LONG dma_started;
  ULONG frame_consumed;             // bytes of the leading frame already in the ring
  PKSSTREAM_HEADER partial_header;  // that frame
  bool claimed;
};
