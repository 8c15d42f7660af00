// The board host: plays the kernel for the driver, with 0 to 8 simulated boards on its bus, and serves
// the driver's device interfaces to clients over a local socket. The same object runs as the boardhost
// program and, for tests, inside the test process (its own threads, a socket in a temporary folder, the
// same code paths).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ryx/clock.h"
#include "ryx/ntstatus.h"
#include "ryx/sim/audio.h"

namespace ryx::sim {
class Board;
struct BoardConfig;
}  // namespace ryx::sim

struct DRIVER_OBJECT;
struct UNICODE_STRING;

namespace ryx::boardhost {

using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT*, UNICODE_STRING*);
// Puts the files the driver ships (its bit files) into the driver folder; false with a message on failure.
using InstallFilesFn = bool (*)(const std::string& drivers_folder, std::string* error);

struct BoardSpec {
  uint32_t board_id = 0x10196500;
  std::string serial = "RYX00001";
  uint32_t revision = 1;
  uint32_t input1_format = 0;  // VideoFormat on input 1 (0 = no signal)
  uint32_t input2_format = 0;
  uint32_t reference_format = 0;
  uint32_t audio_counter_start = 0;  // the 48 kHz counter at power-up
  int32_t audio_drift_ppm = 0;       // the sample clock's error
  // What the audio inputs a listener finds first carry (the AES input and the SDI pairs 1 and 2, a
  // 1 kHz tone at -20 dBFS unless told otherwise); the others carry the sample-numbering ramp.
  sim::AudioSignal audio = sim::AudioSignal::DefaultTone();
};

// What one client, or all of them, may hold of the board host. Past a limit a connection is refused with a
// clear status; the host keeps serving everyone else.
struct ServerLimits {
  int max_connections = 512;              // every client's connections together (each has its serving thread)
  int max_connections_per_process = 64;   // one process's (pid's) connections (its requests in flight at once)
  int max_pending = 128;                  // accepted connections that have not said hello yet
  int max_pending_per_peer = 16;          // of those, from one process
  int max_processes = 1024;               // client processes with a clock slot segment
  Time hello_timeout = 10 * kTicksPerSecond;  // to say hello after connecting
  Time reply_timeout = 10 * kTicksPerSecond;  // to answer an upcall, or make room for a message to it
  size_t thread_stack = 1 << 20;          // of each serving thread
};

// The descriptors the host may hold with every bound above reached on `boards` boards: its own, each
// connection's socket, and each client process's (its end, its clock and wakes, its ports on the boards, its
// pages on the bus, the events it enabled).
uint64_t DescriptorsNeeded(const ServerLimits& limits, size_t boards);

// What the socket holds now (tests and the stress program watch it return to idle).
struct ServerStats {
  int connections = 0;  // said hello, being served
  int pending = 0;      // accepted, no hello yet
  int processes = 0;    // client processes with open connections (their file objects)
  int clocks = 0;       // client processes with a clock slot segment (until they end)
  int threads = 0;      // serving threads, one per connection (not yet joined)
  int requests = 0;     // being served now
};

struct HostOptions {
  DriverEntryFn driver_entry = nullptr;        // the driver to load (the boardhost program: the boards' driver)
  InstallFilesFn install_driver_files = nullptr;  // run before the driver loads
  std::vector<BoardSpec> boards{BoardSpec{}};  // default: one board with SD, HD, audio and four DMA engines
  std::string socket_path;                     // default: wire::DefaultSocketPath()
  std::string data_folder;                     // driver's files ("drivers", "c"); default: per-user data folder
  std::string registry_path;                   // registry database; default: the user's
  bool virtual_clock = false;                  // tests: a discrete-event clock with a pump
  bool start_pump = true;                      // with virtual_clock: advance automatically
  ServerLimits limits;
};

// Parses a board configuration text: one line per board, "board <id> [serial=XXXXXXXX] [revision=n]
// [input1=<format>] [input2=<format>] [reference=<format>] [audio=tone[:<hz>[:<dBFS>]]|ramp|silence]",
// '#' comments. Returns false with a message.
bool ParseBoardConfig(const std::string& text, std::vector<BoardSpec>* boards, std::string* error);

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();  // stops serving, stops the devices (Plug and Play stop and remove), unloads the driver

  // Loads the driver, starts every board as Plug and Play does, and listens. False when it cannot.
  bool Start(std::string* error);
  void Stop();

  const std::string& SocketPath() const;
  ServerStats Stats() const;
  size_t BoardCount() const;
  sim::Board& Board(size_t index);  // the model behind board n (tests read and drive it)
  NTSTATUS StartStatus(size_t index) const;  // what the driver's start returned for board n

  // Plug and Play and power requests to board n's device, as the system would send them.
  NTSTATUS QueryStop(size_t index);
  NTSTATUS StopDevice(size_t index);
  NTSTATUS StartDevice(size_t index);  // a failed start removes the device, as after Start() too
  NTSTATUS QueryPower(size_t index, int device_state);
  NTSTATUS SetPower(size_t index, int device_state);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ryx::boardhost
