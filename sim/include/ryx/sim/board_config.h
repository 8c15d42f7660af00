// How a simulated board is built: identity, signals on its inputs, and fault switches.
#pragma once

#include <cstdint>
#include <string>

#include "ryx/sim/audio.h"

namespace ryx::sim {

// Fault injection. All of them can be changed at run time from any process (Board::SetFaults).
struct Faults {
  bool stuck_ready = false;            // register 17 bit 8 never clears after a load starts
  bool no_done = false;                // register 17 bit 9 (DONE) never comes
  bool stalled_audio_counter = false;  // register 28 stops counting
  uint32_t stalled_dma_engines = 0;    // bit n-1 set: engine n never completes
};

struct BoardConfig {
  uint32_t board_id = 0x10196500;
  std::string serial = "RYX00001";  // at most eight characters, lowest byte of register 54 first
  uint32_t revision = 2;              // register 21 bits 0-3
  uint32_t pci_fpga_version = 3;      // register 48 bits 8-15
  bool slot_64bit = false;            // register 48 bit 5
  // Signals on the inputs and the reference, as VideoFormat numbers; 0 = no signal.
  uint32_t input1_format = 0;
  uint32_t input2_format = 0;
  uint32_t reference_format = 0;
  bool input1_autotimed = true;
  bool input2_autotimed = true;
  bool has_audio = true;
  uint32_t audio_counter_start = 0;  // register 28 at creation (tests start it near the wrap)
  int32_t audio_drift_ppm = 0;       // the sample clock runs this many parts per million fast
  AudioInputs audio_inputs;          // what the ten audio inputs carry (Board::SetAudioSource changes one)
  Faults faults;
};

}  // namespace ryx::sim
