// A simulated PCI board shared by the board host and every client process.
//
// The board lives in shared memory: a board memfd (the 2048-word register file that a BA0 view maps,
// then the model state behind a process-shared mutex that only the board host takes), a sparse frame-store
// memfd, and on separate-window boards a window memfd that BA1 maps. The model runs in the board host:
// its own accesses run it under the lock; a client's stores go through the client's port (ryx/board_port.h, ryx/client_port.h)
// and are applied by the host's BoardRunner, which also runs the time-driven behaviour.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ryx/board_port.h"
#include "ryx/clock.h"
#include "ryx/mmio.h"
#include "ryx/pci_device.h"
#include "ryx/sim/audio.h"
#include "ryx/sim/board_config.h"
#include "ryx/sim/board_layout.h"

namespace ryx::sim {

namespace detail {
struct SharedState;
class Guard;
}  // namespace detail

// The file descriptors that make up a board, for passing to another process.
struct BoardFds {
  int board = -1;   // register file and model state
  int frames = -1;  // frame store
  int window = -1;  // BA1 window of separate-window boards, else -1
};

struct WriteLogEntry {
  uint32_t reg;
  uint32_t value;
  int32_t pid;
  Time time;
};

// One output vertical as the board put it on air: the store each channel showed and a hash of the
// picture in it (PictureHash over PictureSize bytes of the output standard and the channel's
// frame-buffer format), with the channel's RP188 registers.
struct OutputLogEntry {
  Time time;
  uint64_t vertical;  // counted from the start of the output timing
  int channel;        // 1 or 2
  uint32_t store;
  bool frame_start;   // the first field of a frame (every vertical on progressive standards)
  uint64_t hash;
  uint32_t rp188[3];
  uint32_t control;   // the channel's control register: frame-buffer format in bits 1-4, bit 10
};

// The FPGA design as the configuration port last saw it.
struct FpgaDesign {
  bool configured = false;  // a complete, valid stream was loaded (DONE)
  bool started = false;     // 0x400 was written after DONE
  uint32_t board_id = 0;    // from the stream's payload
  uint32_t type = 0;
  uint64_t loads = 0;       // complete loads so far
};

class Board final : public MmioHandler, public PciDevice {
 public:
  static constexpr size_t kBa0Size = board_port::kRegisterFileSize;
  static constexpr uint32_t kRegisterCount = board_port::kRegisterCount;

  // Host: makes the memfds. nullptr (and *error set) for an unknown board ID or a system failure.
  static std::unique_ptr<Board> Create(const BoardConfig& config, std::string* error = nullptr);
  // Any process: maps a board made elsewhere. The fds are duplicated; the caller keeps its own.
  static std::unique_ptr<Board> Attach(const BoardFds& fds, std::string* error = nullptr);
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Identity and layout.
  uint32_t BoardId() const;
  const BoardLayout& Layout() const { return layout_; }
  BoardConfig Config() const;  // as configured, with the current signals and faults

  // Memory windows. The fds stay owned by the board. BA0 maps Fds().board at offset 0 for kBa0Size
  // bytes; BA1 maps Ba1Fd() at offset 0 for Ba1Size() bytes (the frame store itself on one-window boards).
  BoardFds Fds() const { return fds_; }
  int Ba1Fd() const;
  size_t Ba0Size() const { return kBa0Size; }
  size_t Ba1Size() const;
  size_t FrameStoreSize() const;
  // This process's mappings. The register file is registered as an MMIO window served by this board
  // for the board's lifetime, so RegRead32/RegWrite32 on it run the model. A view of the same memfd
  // mapped elsewhere must be registered with this board as its handler.
  volatile uint32_t* Registers() const { return regs_; }
  uint8_t* Ba1() const;

  // Register access, with every side effect. reg is 0-2047; anything else is a logged guest error.
  // Read (and the diagnostics below) first apply what clients have posted, so a test sees the board as
  // a client left it; the register accessors of the host (MmioRead32) do not wait for clients' queues.
  uint32_t Read(uint32_t reg);
  void Write(uint32_t reg, uint32_t value);
  uint32_t MmioRead32(size_t offset) override;
  void MmioWrite32(size_t offset, uint32_t value) override;

  // Interrupt line, level-sensitive: (RegStatus pending AND enabled) OR (engine done AND enabled in
  // register 49). A rise wakes LineWakeId().
  bool LineHigh() const;
  WakeId LineWakeId() const;

  // The board on the host's PCI bus: BA0 is the register file (memory object 0), BA1 the frame store
  // (object 1) or, on separate-window boards, the window (object 2).
  Window Bar(int index) const override;
  std::vector<int> MemoryObjects() const override;
  // Client processes' store queues (host). A client's register view is read-only; its stores and its
  // reads of computed registers go through its port and the board thread applies them, so a client that
  // stops anywhere holds nothing the host or other clients wait for. Stores to the DMA engines' registers
  // are refused. One port per process, freed once the process has ended; -1 when kMaxClientPorts live.
  static constexpr int kMaxClientPorts = 64;
  int ClientPort(pid_t pid) override;
  void ClientEnded(pid_t pid) override;
  size_t ClientPortCount() const;
  uint64_t RefusedStores() const;
  bool InterruptLine() const override { return LineHigh(); }
  WakeId InterruptWakeId() const override { return LineWakeId(); }
  // While a service routine is connected, a vertical waits for the routine to have acknowledged the
  // one before of its timing and returned (within kMaxLagFrames frames), so a host thread that runs late
  // delays the board's verticals rather than merging two of them into one interrupt.
  void InterruptConnected(bool connected) override;
  void InterruptServicing() override;
  void InterruptServiced() override;
  Time InterruptServiceTime() const override;
  // Model changes the runner must see bump the doorbell counter and wake DoorbellId().
  WakeId DoorbellId() const;
  uint64_t DoorbellCount() const;

  // Frame memory by card address (byte offset in board memory), honouring the window of a
  // separate-window board: a frame selected into the window is read and written there.
  size_t FrameSize();    // current frame size (16 MB in the 2K standard on 2K boards)
  uint32_t FrameCount();
  bool ReadFrameMemory(uint64_t card_address, void* data, size_t size);
  bool WriteFrameMemory(uint64_t card_address, const void* data, size_t size);
  // The bytes of the frame on air on channel 1 or 2 (register 3 or 7), one frame size long.
  std::vector<uint8_t> OutputFrame(int channel);

  // Signals, changeable at run time (VideoFormat numbers, 0 = none). input is 1 or 2.
  void SetInputSignal(int input, uint32_t video_format, bool autotimed = true);
  void SetReferenceSignal(uint32_t video_format);
  // RP188 user bits (binary groups 1-8, group 1 in the low nibble) sent with input 1 or 2's time code.
  void SetInputUserBits(int input, uint32_t bits);

  // Fault switches.
  Faults GetFaults() const;
  void SetFaults(const Faults& faults);

  FpgaDesign LoadedDesign() const;

  // Audio the card has put on its outputs while the output was released (register 24 bit 9 clear): the
  // output buffer through the mixer (mutes, monitor, tone generator), six channels a frame, oldest first,
  // the newest kPlayedFrames frames at most. PlayedFrames counts every frame played since creation.
  std::vector<int32_t> PlayedAudio() const;
  uint64_t PlayedFrames() const;

  // The card's audio inputs by multiplexer source 1-10 (1 AES, 2-9 the SDI group pairs, 10 analog); each
  // audio system records the source its nibble of register 25 selects. Each starts with what the board's
  // configuration gave it (BoardConfig::audio_inputs).
  void SetAudioSource(int source, const AudioSignal& signal);
  // The sample clock's error in parts per million (positive: fast), from now on.
  void SetAudioClockDrift(int32_t ppm);
  // The sample clock now (register 28 is its low 32 bits while the counter is not stalled).
  uint64_t AudioSampleClock() const;

  // Diagnostics for tests.
  uint64_t DmaFaultCount() const;
  uint64_t GuestErrorCount() const;
  std::string LastGuestError() const;

  // Output log: off from creation (hashing every picture costs); the newest 2048 entries are kept.
  void EnableOutputLog(bool on);
  std::vector<OutputLogEntry> OutputLog() const;
  void ClearOutputLog();

  // Write log: register writes with the writer's pid and the time. On from creation. Configuration
  // bytes streamed into register 17 during a load are not logged (a design is megabytes).
  void EnableWriteLog(bool on);
  std::vector<WriteLogEntry> WriteLog() const;
  void ClearWriteLog();

 private:
  friend class BoardRunner;
  friend class detail::Guard;

  Board() = default;
  bool Map(std::string* error);

  // Client ports (board_port.cpp), on the board thread.
  struct HostPort;
  bool ServicePorts();  // true: entries are left for the next pass
  bool ServicePort(HostPort* port, detail::Guard& g);
  void DrainPorts(detail::Guard& g);
  bool PortsPending() const;
  void PortsIdle();
  void ReapPorts();
  void FreePort(HostPort* port);

  // Register model (board_registers.cpp).
  uint32_t ReadLocked(uint32_t reg, detail::Guard& g);
  void WriteLocked(uint32_t reg, uint32_t value, detail::Guard& g);
  void UpdateLine(detail::Guard& g);
  // Lock held: sources become pending at their (modelled) time.
  void RaiseStatus(uint32_t bits, Time at);
  void RaiseDmaDone(int engine, Time at);
  void RingDoorbell(detail::Guard& g);
  void GuestError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void ComposeStatus();
  void ComposeInputStatus();
  void ComposeDmaControl();
  // Card audio (board_audio.cpp).
  uint32_t AudioCounter();
  void StallAudioCounter(bool stall);
  uint64_t SampleAt(Time t) const;
  void PublishAudioCounter();
  Time TimeOfSample(uint64_t sample) const;
  void AudioControl(uint32_t old_value, uint32_t value);
  uint32_t AudioPosition(bool input);
  void ServiceAudio(Time now);
  void RecordInput(uint64_t upto);
  void PlayOutput(uint64_t to_sample);
  int32_t InputSample(uint64_t frame, uint32_t channel) const;
  uint32_t AudioFrameBytes() const;
  uint32_t AudioRateFactor() const;
  uint64_t AudioBase() const;
  void StartEngine(int engine, detail::Guard& g);

  // FPGA port (fpga_port.cpp).
  uint32_t FpgaRead();
  bool FpgaWrite(uint32_t value);
  void FpgaByte(uint8_t byte);

  // Frame memory and windows (board_memory.cpp).
  uint8_t* FrameBytes(uint64_t card_address, size_t size);
  bool CopyFrame(uint64_t card_address, void* data, size_t size, bool to_board);
  // Appends the frame-memory pieces of [card, card + size), paired with consecutive bus addresses.
  bool FramePieces(uint64_t card_address, size_t size, uint64_t bus, std::vector<BusIo>& out);
  size_t CurrentFrameSize() const;
  // Give [card, card + size) of the frame store its pages in this process's mapping, so that the first access
  // there costs no more than any other: the kernel's (the DMA's vectored calls, from a copy into the memory
  // file `scratch`, a page at a time) or this process's own (the model's). The bytes stay as they are, but
  // the pages are touched: each page is warmed holding `dma_moves_`, which DMA moves of the store hold too.
  void WarmFrameMemoryForKernel(uint64_t card_address, size_t size, int scratch);
  void WarmFrameMemoryForProcess(uint64_t card_address, size_t size);
  bool FrameMemoryPages(uint64_t card_address, size_t size, uint8_t** begin, uint8_t** end) const;
  void SelectWindowFrame(int channel, uint32_t frame);
  void FlushWindows();
  void ReloadWindows();

  BoardLayout layout_{};
  BoardFds fds_;
  detail::SharedState* state_ = nullptr;
  volatile uint32_t* regs_ = nullptr;
  size_t board_map_size_ = 0;
  uint8_t* frames_ = nullptr;
  uint8_t* window_ = nullptr;
  int board_read_only_fd_ = -1;  // the register file as clients get it
  pid_t writer_ = 0;             // the client whose stores are being applied (write log), else this process
  std::mutex ports_mu_;          // makers and the reaper
  // The DMA engines' moves of frame-store bytes and the warmer's pieces (board_runner.cpp), one at a time;
  // a go bit cleared waits for the move under way, so that nothing moves once it reads clear.
  // Lock order: the board lock first, then this one. A move is planned under both and may go on after the
  // board lock is let go (one-window boards); a store clearing the engine's go bit, holding the board lock,
  // therefore waits for the whole of that move. Nothing that holds this lock takes the board lock.
  std::mutex dma_moves_;
  std::atomic<HostPort*> ports_[kMaxClientPorts] = {};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace ryx::sim
