// The model state behind the register file, in the board memfd. Plain data only: it is mapped by every
// process at a different address.
#pragma once

#include <pthread.h>

#include <atomic>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryx/board_port.h"
#include "ryx/clock.h"

namespace ryx::sim {
class Board;
}

namespace ryx::sim::detail {

// What clients read of the state (its head) is shared with them: ryx/board_port.h.
using board_port::AudioCounterView;
using board_port::kStateMagic;
using board_port::kStateVersion;
using board_port::SampleClockAt;
inline constexpr size_t kWriteLogSize = 4096;
inline constexpr size_t kOutputLogSize = 2048;

// Register numbers: the hardware's own view.
enum Reg : uint32_t {
  kRegGlobalControl = 0,
  kRegCh1Control = 1,
  kRegCh1PciAccessFrame = 2,
  kRegCh1OutputFrame = 3,
  kRegCh1InputFrame = 4,
  kRegCh2Control = 5,
  kRegCh2PciAccessFrame = 6,
  kRegCh2OutputFrame = 7,
  kRegCh2InputFrame = 8,
  kRegFlashProgram = 17,
  kRegVidIntControl = 20,
  kRegStatus = 21,
  kRegInputStatus = 22,
  kRegAudControl = 24,
  kRegAudSourceSelect = 25,
  kRegAudOutputLastAddr = 26,
  kRegAudInputLastAddr = 27,
  kRegAudCounter = 28,
  kRegRP188In1Dbb = 29,  // then bits 0-31 and bits 32-63
  kRegDma1HostAddr = 32,
  kRegDma4NextDesc = 47,
  kRegDmaControl = 48,
  kRegDmaIntControl = 49,
  kRegBoardId = 50,
  kRegSerialLow = 54,
  kRegSerialHigh = 55,
  kRegRP188In2Dbb = 64,
};

// RegGlobalControl bits 28 and 29: set, the RP188 registers of channel 1 or 2 hold the output's time
// code (plain storage); clear, they show the input's, refreshed at each input frame start.
inline constexpr uint32_t kRP188OutputSelect[2] = {1u << 28, 1u << 29};
// What the input's DBB register shows while a time code arrives.
inline constexpr uint32_t kRP188InputValid = 0x00010000;

// RegStatus pending bits and the RegVidIntControl enable bit of each, in order.
inline constexpr uint32_t kStatusSources[9] = {1u << 31, 1u << 30, 1u << 29, 1u << 28, 1u << 27,
                                               1u << 26, 1u << 25, 1u << 24, 1u << 15};
inline constexpr uint32_t kStatusPendingMask = 0xFF008000;
inline constexpr uint32_t kStatusOutputVertical = 1u << 31;
inline constexpr uint32_t kStatusInputVertical[2] = {1u << 30, 1u << 29};
inline constexpr uint32_t kStatusOutputField2 = 1u << 23;
inline constexpr uint32_t kStatusInputField2[2] = {1u << 21, 1u << 19};
inline constexpr uint32_t kStatusAudio = 1u << 28;
inline constexpr uint32_t kDmaDoneShift = 27;  // RegDMAControl bits 27-30, RegDMAIntControl acknowledges

struct OutputLogEntry {
  int64_t time;
  uint64_t vertical;  // output verticals since the output timing began
  uint64_t hash;      // of the picture on air
  uint32_t channel;   // 1 or 2
  uint32_t store;     // the output frame register
  uint32_t frame_start;
  uint32_t rp188[3];  // the channel's RP188 registers
  uint32_t control;   // the channel's control register
  uint32_t reserved;
};

struct LogEntry {
  uint32_t reg;
  uint32_t value;
  int32_t pid;
  int32_t reserved;
  int64_t time;
};

struct EngineState {
  uint32_t busy;         // go bit reads 1
  uint32_t planned;      // the runner has read the chain and set complete_at
  int64_t complete_at;
  uint32_t first[4];     // the first descriptor, as programmed when the go bit was set
  uint64_t serial;       // counts starts, so the runner tells transfers apart
};

struct Timing {
  int64_t frame_duration;  // 0 = no timing
  int64_t origin;          // vertical v (from 1) falls at origin + v * frame_duration / fields
  uint64_t verticals;      // verticals since origin
  uint32_t fields;         // verticals per frame
  uint32_t key;            // what the timing was derived from, to notice changes
  uint64_t frames;         // frames started since the timing (or signal) began
};

enum FpgaMode : uint32_t { kFpgaIdle = 0, kFpgaLoading, kFpgaDone, kFpgaGarbled, kFpgaStarted };
enum FpgaStage : uint32_t { kStageSync = 0, kStageLength, kStagePayload, kStageComplete };

struct FpgaPort {
  uint32_t mode;
  uint32_t stage;
  int64_t ready_at;
  uint32_t count;     // bytes taken in the current stage
  uint32_t length;    // payload length L
  uint32_t hash;      // running check over the payload
  uint32_t check;     // last four payload bytes, big-endian
  uint32_t hash_before_check;
  uint8_t head[12];   // "RYXD", board ID, type
  uint32_t configured;
  uint32_t started;
  uint32_t design_board_id;
  uint32_t design_type;
  uint64_t loads;
};

// One input of the card (AudioSignal in plain form).
struct AudioSource {
  uint32_t kind;
  int32_t amplitude;
  double frequency;
};

// The card's audio. Everything runs on the sample clock: s(t) = clock_base + (t - clock_origin) x 48000 x
// (1 + drift_ppm / 10^6) / 10^7 samples, rebased whenever the drift changes.
struct AudioState {
  int64_t clock_origin;      // time of clock_base
  uint64_t clock_base;       // sample clock at clock_origin (starts at the configured counter value)
  int32_t drift_ppm;
  uint32_t counter_stalled;  // the register shows counter_frozen
  uint64_t counter_loss;     // samples the register lost while it was stalled
  uint32_t counter_frozen;
  uint32_t reserved;
  int64_t counter_last_time;  // time of the last register read (virtual-mode skew)

  uint64_t next_interrupt;   // sample clock of the next audio interrupt (every 1152 samples)
  uint32_t capturing;        // register 24 bit 0 set and bit 8 clear
  uint32_t playing;          // register 24 bit 9 clear
  uint64_t capture_start;    // sample clock when capture started
  uint64_t capture_frames;   // input frames recorded when capture stopped
  uint64_t input_written;    // input frames written into the card buffer since capture started
  uint64_t capture_claimed;  // bytes of interrupt-request chains read from the input since it started
  uint64_t output_serviced;  // sample clock up to which the output has been played
  uint64_t output_read;      // frames taken from the output buffer since the output was released
  uint64_t played;           // frames logged since the board was made
  AudioSource sources[10];   // multiplexer sources 1-10
};

struct SharedConfig {
  uint32_t board_id;
  uint32_t revision;
  uint32_t pci_fpga_version;
  uint32_t slot_64bit;
  uint32_t input_format[2];
  uint32_t input_autotimed[2];
  uint32_t reference_format;
  uint32_t has_audio;
  uint32_t audio_counter_start;
  char serial[8];
  uint32_t input_user_bits[2];  // RP188 binary groups of each input's time code
};

struct SharedFaults {
  std::atomic<uint32_t> stuck_ready;
  std::atomic<uint32_t> no_done;
  std::atomic<uint32_t> stalled_audio_counter;
  std::atomic<uint32_t> stalled_dma_engines;
};

struct SharedState {
  board_port::StateHead head;  // first: a client finds it right behind the register file
  uint64_t frame_store_size;
  uint64_t window_size;
  // The board lock (Guard): the register file, the model's state and the frame store as the model uses
  // them. Lock order: the board lock, then the DMA moves lock (Board::dma_moves_); never the other way.
  // A store that clears a running engine's go bit waits under the board lock for the whole move under
  // way (board_registers.cpp), so a move never takes the board lock.
  pthread_mutex_t mutex;
  SharedConfig config;
  SharedFaults faults;
  WakeId line_wake;
  WakeId doorbell_wake;
  std::atomic<uint64_t> doorbell;
  std::atomic<uint32_t> line_high;

  // Register state that is not plain storage.
  uint32_t status_pending;   // RegStatus pending bits
  uint32_t status_fields;    // RegStatus frame-start bits 23, 21, 19
  uint32_t dma_done;         // RegDMAControl bits 27-30
  EngineState engines[4];
  Timing output;
  Timing input[2];
  FpgaPort fpga;
  AudioState audio;

  // Separate-window boards: frame held by each channel's part of the window (-1 none), and the
  // frame size they were loaded with.
  int64_t held[2];
  uint64_t held_frame_size;

  std::atomic<uint64_t> dma_faults;
  uint64_t guest_errors;
  char last_guest_error[160];

  uint32_t log_enabled;
  uint32_t log_reserved;
  uint64_t log_next;  // total entries written; the ring holds the last kWriteLogSize
  LogEntry log[kWriteLogSize];

  int32_t played_audio[65536][6];  // ring of the frames the card played, by frame number

  uint32_t output_log_enabled;
  uint32_t output_log_reserved;
  uint64_t output_log_next;
  OutputLogEntry output_log[kOutputLogSize];

  // When each interrupt source last became pending (RegStatus bits, then the four engines' completions),
  // and what the driver's service routine reads as the time: the event that raised the line, then each
  // source's as the routine acknowledges it.
  Time source_time[32];
  Time dma_time[4];
  std::atomic<int64_t> service_time;
  // A service routine is connected; per timing (output, input 1, input 2) the vertical it has not yet
  // seen through (kVerticalRaised, then kVerticalAcknowledged until the routine's pass ends).
  uint32_t service_connected;
  uint32_t vertical_wait[3];
  uint32_t in_service;  // a pass of the routine runs: its time stays the source's it acknowledged
};

inline constexpr uint32_t kVerticalRaised = 1;
inline constexpr uint32_t kVerticalAcknowledged = 2;

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<SharedState> && offsetof(SharedState, head) == 0);

// Holds the board mutex; wakes the line and the doorbell after unlocking, so no clock work happens
// under the board lock.
class Guard {
 public:
  explicit Guard(Board& board);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void WakeLine() { wake_line_ = true; }
  void WakeDoorbell() { wake_doorbell_ = true; }
  void WakeAfter(WakeId id) { others_.push_back(id); }

 private:
  SharedState* state_;
  bool wake_line_ = false;
  bool wake_doorbell_ = false;
  std::vector<WakeId> others_;
};

}  // namespace ryx::sim::detail
