// The records AutoCirculate keeps in the device object: four channels (output 1, output 2, input 1,
// input 2), each a ring of at most 32 frame stores with a record per store, and the device-wide values
// the channels share (vertical times, the card's audio positions, the engines bound to channels).
#pragma once

#include <array>

#include "nt/kernel.h"

inline constexpr ULONG kAutoCirculateFrameCount = 32;
inline constexpr ULONG kColorCorrectionTableWords = 1536;  // 6,144 bytes
inline constexpr ULONG kVideoProcessingWords = 7;

enum AutoCirculateState : ULONG {
  kAutoCircDisabled = 0,
  kAutoCircInitialised = 1,
  kAutoCircStarting = 2,
  kAutoCircPaused = 3,
  kAutoCircStopping = 4,
  kAutoCircRunning = 5,
};

// What a frame store's record holds besides its count: plain values, changed and read with the interrupt
// service routine excluded.
struct AutoCirculateFrameValues {
  ULONGLONG time_stamp;  // 100 ns: the vertical at which the frame went on air or began to be captured
  ULONGLONG audio_time;
  ULONG output_audio_start;     // byte offset in the card's output audio buffer
  ULONG input_audio_start;      // card address 0x100000 + offset in the input buffer
  ULONG input_audio_end;
  ULONG output_audio_end;       // output position when the frame left the air
  ULONG output_audio_position;  // output position when it went on air
  ULONG audio_length1;
  ULONG audio_length2;
  ULONG rp188[3];
  LONG repeat;
  ULONG user_value;
  ULONG frame_buffer_format;
  ULONG control_bit10;
  ULONG color_correction_mode;
  ULONG color_correction_saturation;
  ULONG color_correction_table[kColorCorrectionTableWords];
  ULONG video_processing[kVideoProcessingWords];
};

struct AutoCirculateFrame : AutoCirculateFrameValues {
  std::atomic<LONG> count;  // output: verticals still to show (0 free); input: 0 free, 1 or more captured

  // Empty, as at the device's creation; the count is stored as the atomic it is (transfers and the DPC
  // read it without the interrupt's lock).
  void Reset() {
    static_cast<AutoCirculateFrameValues&>(*this) = {};
    count = 0;
  }
};

// The option bytes in the order the channel keeps them (command 0 sends them in another order).
struct AutoCirculateOptions {
  UCHAR audio;
  UCHAR rp188;
  UCHAR color_correction;
  UCHAR video_processing;
  UCHAR seventh;
  UCHAR frame_buffer_format;
  UCHAR control_bit10;
};

struct AutoCirculateChannel {
  std::atomic<ULONG> state;
  ULONG channel;
  std::atomic<ULONG> engine;  // of a transfer in progress (1-4), 0 otherwise
  UCHAR input;
  LONG first_frame;
  LONG start_frame;
  LONG end_frame;
  LONG active_frame;  // -1 after initialisation
  ULONG frame_register;
  AutoCirculateOptions options;
  ULONGLONG last_vertical_time;
  ULONGLONG last_audio_time;
  ULONG frames_processed;
  ULONG frames_dropped;
  LONG next_frame;
  // Kept beside the record: the client process that initialised the channel (0: none, or a kernel-mode
  // caller), the frames a transfer is moving now (bit per store), and a count of initialisations so that
  // a transfer finishing after its channel was initialised again marks nothing.
  std::atomic<LONGLONG> owner;
  std::atomic<LONG> transfers;
  std::atomic<ULONG> generation;
  AutoCirculateFrame frames[kAutoCirculateFrameCount];
};

// The frame an engine bound to a channel moves (the channel is the device's engine-to-channel table).
struct AutoCirculateBinding {
  LONG frame;
  ULONG generation;
};

// Device-wide values of AutoCirculate.
struct AutoCirculateShared {
  ULONGLONG vertical_time;  // 100 ns, of the latest vertical any active channel saw
  ULONGLONG previous_vertical_time;
  ULONG audio_output_position;  // RegAudOutputLastAddr rounded down to a sample frame of six channels
  ULONG playback_offset;        // where the next output audio goes in the card's output buffer
  ULONG last_write_start;       // the last output audio write: start and the two parts
  ULONG last_write_length1;
  ULONG last_write_length2;
  std::atomic<LONG> release_at_vertical;
  KSPIN_LOCK audio_lock;  // the playback offset, changed by transfers, initialisation and command 7
};
