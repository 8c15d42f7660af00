// Creating, attaching and tearing down a board; its lock, fault switches, write log and diagnostics.
#include "ryx/sim/board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ryx/sim/audio.h"
#include "shared_state.h"

namespace ryx::sim {

using detail::Guard;
using detail::SharedState;

namespace {

// Rounds n up to a whole number of pages. For example, with 4096-byte pages, n = 5000 gives (5000
// + 4095) / 4096 = 2 pages, or 8192 bytes, and n = 0 stays 0.
size_t PageRound(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// One object holds both the BA0 register file and the shared state that follows it, with the state
// padded to whole pages. Create and Attach both map exactly this size.
size_t BoardMapSize() { return Board::kBa0Size + PageRound(sizeof(SharedState)); }

// The shared state begins right after the kBa0Size bytes of registers in the same mapping. The
// casts strip volatile so that it can be addressed as ordinary memory.
SharedState* StateOf(volatile uint32_t* regs) {
  return reinterpret_cast<SharedState*>(reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(regs)) + Board::kBa0Size);
}

// Sealed at its size: clients map these objects, and one that shrank would fault the host on its next access.
int MakeMemfd(const char* name, uint64_t size, std::string* error) {
  // Close-on-exec keeps the fd out of exec'd children. The shrink and grow seals fix the size both
  // ways, and F_SEAL_SEAL stops anyone from lifting them. On any failure the error names the
  // object with the errno text, the fd is closed, and the function returns -1.
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    if (error) *error = std::string(name) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Every caller passes error straight through, and a null pointer means the caller does not want
// the text.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The mapping is shared, so stores are seen by every process that maps the same object. Failure
// returns nullptr and leaves errno for the caller's message.
void* MapFd(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

namespace detail {

// Takes the process-shared mutex kept in the shared state, so guards in all attached processes
// exclude one another for the guard's lifetime.
Guard::Guard(Board& board) : state_(board.state_) {
  int r = pthread_mutex_lock(&state_->mutex);
  // A process died holding the lock: the state it left is the state we go on with.
  if (r == EOWNERDEAD) pthread_mutex_consistent(&state_->mutex);
}

// Queues a wake to be sent once the lock is released. If the queue cannot grow, the wake is sent
// immediately, still under the lock, so that it is never lost.
void Guard::WakeAfter(WakeId id) {
  try {
    others_.push_back(id);
  } catch (const std::bad_alloc&) {
    Clock::Get().Wake(id);
  }
}

// Unlocks first and wakes afterwards, so a woken thread that goes for the lock does not find it
// still held.
Guard::~Guard() {
  pthread_mutex_unlock(&state_->mutex);
  if (wake_line_) Clock::Get().Wake(state_->line_wake);
  if (wake_doorbell_) Clock::Get().Wake(state_->doorbell_wake);
  for (WakeId id : others_) Clock::Get().Wake(id);
}

}  // namespace detail

// Validates the ID and serial, sizes and creates the memory objects, builds the shared state in
// place, and then maps, registers and composes the registers. Each failure returns nullptr, and
// the unique_ptr's destructor releases whatever was set up so far.
std::unique_ptr<Board> Board::Create(const BoardConfig& config, std::string* error) {
  const BoardLayout* layout = FindBoardLayout(config.board_id);
  if (!layout) {
    char text[64];
    snprintf(text, sizeof text, "unknown board ID 0x%X", config.board_id);
    SetError(error, text);
    return nullptr;
  }
  // The serial later fills two 32-bit registers, eight bytes in all, so nothing longer fits.
  if (config.serial.size() > 8) {
    SetError(error, "serial number longer than eight characters");
    return nullptr;
  }
  // Frames times count, raised for 2K boards to the 2K frames and raised to the BA1 size when BA1
  // is the store itself. For example, 0x10111900 gives 2 MB × 64 = 128 MB, which equals its 128 MB
  // memory.
  uint64_t store = static_cast<uint64_t>(layout->frame_size) * layout->frame_count;
  if (layout->two_k) store = std::max<uint64_t>(store, static_cast<uint64_t>(k2KFrameSize) * k2KFrameCount);
  if (!layout->separate_windows) store = std::max<uint64_t>(store, layout->memory_size);

  std::unique_ptr<Board> board(new Board());
  board->layout_ = *layout;
  board->fds_.board = MakeMemfd("ryx-board", BoardMapSize(), error);
  if (board->fds_.board < 0) return nullptr;
  board->fds_.frames = MakeMemfd("ryx-frames", store, error);
  if (board->fds_.frames < 0) return nullptr;
  if (layout->separate_windows) {
    board->fds_.window = MakeMemfd("ryx-window", layout->memory_size, error);
    if (board->fds_.window < 0) return nullptr;
  }

  void* base = MapFd(board->fds_.board, BoardMapSize());
  if (!base) {
    SetError(error, std::string("mapping the board: ") + strerror(errno));
    return nullptr;
  }
  board->board_map_size_ = BoardMapSize();
  board->regs_ = static_cast<volatile uint32_t*>(base);
  // The state is constructed in the new, zero-filled object before anything reads it.
  SharedState* s = new (StateOf(board->regs_)) SharedState();
  board->state_ = s;
  s->frame_store_size = store;
  // A window size of 0 means there is no separate window, and Map then maps only the frame store.
  s->window_size = layout->separate_windows ? layout->memory_size : 0;

  // The mutex is process-shared so that guards in other processes see it. It is robust so that a
  // holder's death surfaces as EOWNERDEAD in Guard instead of deadlocking.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);

  detail::SharedConfig& c = s->config;
  c.board_id = config.board_id;
  c.revision = config.revision;
  c.pci_fpga_version = config.pci_fpga_version;
  c.slot_64bit = config.slot_64bit;
  c.input_format[0] = config.input1_format;
  c.input_format[1] = config.input2_format;
  c.input_autotimed[0] = config.input1_autotimed;
  c.input_autotimed[1] = config.input2_autotimed;
  c.reference_format = config.reference_format;
  c.has_audio = config.has_audio;
  c.audio_counter_start = config.audio_counter_start;
  // The serial is copied with no terminator. Config reads it back with strnlen, so a full
  // eight-character serial round-trips.
  memcpy(c.serial, config.serial.data(), config.serial.size());

  s->line_wake = NewWakeId();
  s->doorbell_wake = NewWakeId();
  // A value of -1 means neither window part holds a PCI-access frame yet.
  s->held[0] = s->held[1] = -1;
  s->service_time.store(kForever);
  detail::AudioState& a = s->audio;
  // The sample clock starts now at the configured counter value, and the first audio interrupt is
  // due kAudioInterruptFrames samples later.
  a.clock_origin = Clock::Get().Now();
  a.clock_base = config.audio_counter_start;
  a.drift_ppm = config.audio_drift_ppm;
  for (uint32_t i = 0; i < kAudioSources; ++i) {
    const AudioSignal& in = config.audio_inputs.inputs[i];
    a.sources[i] = {static_cast<uint32_t>(in.kind), in.amplitude, in.frequency};
  }
  a.counter_last_time = a.clock_origin;
  a.next_interrupt = a.clock_base + kAudioInterruptFrames;
  // The output plays from power-up until the driver holds it.
  a.playing = 1;
  a.output_serviced = a.clock_base;
  s->log_enabled = 1;
  board->PublishAudioCounter();
  // Magic and version are written only once the rest of the state is set, and Attach rejects any
  // object without them.
  s->head.magic = detail::kStateMagic;
  s->head.version = detail::kStateVersion;

  if (!board->Map(error)) return nullptr;
  // Clients get the register file read-only: a store through their view would bypass the model.
  char self[64];
  // Opening the memfd through /proc yields a separate read-only description of the same object.
  // MemoryObjects hands this out in place of the writable fd.
  snprintf(self, sizeof self, "/proc/self/fd/%d", board->fds_.board);
  board->board_read_only_fd_ = open(self, O_RDONLY | O_CLOEXEC);
  if (board->board_read_only_fd_ < 0) {
    SetError(error, std::string("a read-only handle of the board: ") + strerror(errno));
    return nullptr;
  }
  // SetFaults takes its own guard, so it has to run before the locked block below and not inside
  // it.
  board->SetFaults(config.faults);

  {
    Guard g(*board);
    volatile uint32_t* r = board->regs_;
    r[detail::kRegBoardId] = config.board_id;
    uint32_t serial[2] = {0, 0};
    // The serial's first four bytes go to the low register and the next four to the high register,
    // in host byte order. Unused bytes read as zero.
    memcpy(serial, c.serial, sizeof c.serial);
    r[detail::kRegSerialLow] = serial[0];
    r[detail::kRegSerialHigh] = serial[1];
    board->ComposeStatus();
    board->ComposeInputStatus();
    board->ComposeDmaControl();
    // Both window parts are loaded from the PCI-access frame registers as they stand at this
    // point.
    if (layout->separate_windows) board->ReloadWindows();
  }
  return board;
}

// Duplicates the caller's fds, so the caller keeps its own. It then checks the object's size,
// magic and version, and that the layout found for the stored ID agrees with whether a window fd
// was given.
std::unique_ptr<Board> Board::Attach(const BoardFds& fds, std::string* error) {
  std::unique_ptr<Board> board(new Board());
  auto dup_fd = [](int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); };
  board->fds_.board = dup_fd(fds.board);
  board->fds_.frames = dup_fd(fds.frames);
  board->fds_.window = dup_fd(fds.window);
  // Having no window fd (-1) is allowed. A window fd that was given but cannot be duplicated is an
  // error.
  if (board->fds_.board < 0 || board->fds_.frames < 0 || (fds.window >= 0 && board->fds_.window < 0)) {
    SetError(error, "bad board file descriptors");
    return nullptr;
  }
  struct stat st;
  // The size is checked before mapping, because touching a mapping beyond the object's end would
  // fault.
  if (fstat(board->fds_.board, &st) != 0 || static_cast<size_t>(st.st_size) < BoardMapSize()) {
    SetError(error, "not a board memory object");
    return nullptr;
  }
  void* base = MapFd(board->fds_.board, BoardMapSize());
  if (!base) {
    SetError(error, std::string("mapping the board: ") + strerror(errno));
    return nullptr;
  }
  board->board_map_size_ = BoardMapSize();
  board->regs_ = static_cast<volatile uint32_t*>(base);
  board->state_ = StateOf(board->regs_);
  if (board->state_->head.magic != detail::kStateMagic || board->state_->head.version != detail::kStateVersion) {
    SetError(error, "not a board memory object");
    return nullptr;
  }
  const BoardLayout* layout = FindBoardLayout(board->state_->config.board_id);
  // The layout comes from the board ID stored in the object, not from anything the caller
  // supplies.
  if (!layout || layout->separate_windows != (board->fds_.window >= 0)) {
    SetError(error, "board memory object does not match its board ID");
    return nullptr;
  }
  board->layout_ = *layout;
  if (!board->Map(error)) return nullptr;
  return board;
}

// Both sizes come from the shared state, so every process maps the same extent. Each fstat comes
// before its mmap so that no mapping runs past its object. The MMIO window is registered only
// after everything has been mapped.
bool Board::Map(std::string* error) {
  struct stat st;
  if (fstat(fds_.frames, &st) != 0 || static_cast<uint64_t>(st.st_size) < state_->frame_store_size) {
    SetError(error, "frame store smaller than the board needs");
    return false;
  }
  frames_ = static_cast<uint8_t*>(MapFd(fds_.frames, state_->frame_store_size));
  if (!frames_) {
    SetError(error, std::string("mapping the frame store: ") + strerror(errno));
    return false;
  }
  if (fds_.window >= 0) {
    if (fstat(fds_.window, &st) != 0 || static_cast<uint64_t>(st.st_size) < state_->window_size) {
      SetError(error, "window smaller than the board needs");
      return false;
    }
    window_ = static_cast<uint8_t*>(MapFd(fds_.window, state_->window_size));
    if (!window_) {
      SetError(error, std::string("mapping the window: ") + strerror(errno));
      return false;
    }
  }
  RegisterMmioWindow(regs_, kBa0Size, this);
  return true;
}

// Ports are released first. The frame and window unmaps read their sizes from the shared state,
// which lives in the register mapping, so that mapping goes last.
Board::~Board() {
  for (auto& slot : ports_) {
    if (HostPort* p = slot.exchange(nullptr)) FreePort(p);
  }
  if (board_read_only_fd_ >= 0) close(board_read_only_fd_);
  if (regs_ && frames_) UnregisterMmioWindow(regs_);
  if (window_) munmap(window_, state_->window_size);
  if (frames_) munmap(frames_, state_->frame_store_size);
  if (regs_) munmap(const_cast<uint32_t*>(regs_), board_map_size_);
  for (int fd : {fds_.board, fds_.frames, fds_.window}) {
    if (fd >= 0) close(fd);
  }
}

uint32_t Board::BoardId() const { return state_->config.board_id; }

// Takes the lock so that every field comes from a single moment.
BoardConfig Board::Config() const {
  Guard g(const_cast<Board&>(*this));
  const detail::SharedConfig& c = state_->config;
  BoardConfig out;
  out.board_id = c.board_id;
  out.serial.assign(c.serial, strnlen(c.serial, sizeof c.serial));
  out.revision = c.revision;
  out.pci_fpga_version = c.pci_fpga_version;
  out.slot_64bit = c.slot_64bit;
  out.input1_format = c.input_format[0];
  out.input2_format = c.input_format[1];
  out.input1_autotimed = c.input_autotimed[0];
  out.input2_autotimed = c.input_autotimed[1];
  out.reference_format = c.reference_format;
  out.has_audio = c.has_audio;
  out.audio_counter_start = c.audio_counter_start;
  out.audio_drift_ppm = state_->audio.drift_ppm;
  for (uint32_t i = 0; i < kAudioSources; ++i) {
    const detail::AudioSource& in = state_->audio.sources[i];
    out.audio_inputs.inputs[i] = {static_cast<AudioSignal::Kind>(in.kind), in.frequency, in.amplitude};
  }
  out.faults = GetFaults();
  return out;
}

// BA1 is the separate window when the board has one, and otherwise the frame store itself, which
// Create sized to at least memory_size.
int Board::Ba1Fd() const { return layout_.separate_windows ? fds_.window : fds_.frames; }

size_t Board::Ba1Size() const { return layout_.memory_size; }

size_t Board::FrameStoreSize() const { return state_->frame_store_size; }

uint8_t* Board::Ba1() const { return layout_.separate_windows ? window_ : frames_; }

bool Board::LineHigh() const { return state_->line_high.load() != 0; }

WakeId Board::LineWakeId() const { return state_->line_wake; }

// The memory_object numbers index the vector MemoryObjects returns: 0 is the board, 1 the frames
// and 2 the window. Indexes other than 0 and 1 return a default Window.
PciDevice::Window Board::Bar(int index) const {
  Window w;
  if (index == 0) {
    w.size = kBa0Size;
    w.mapping = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(regs_));
    w.memory_object = 0;
    w.registers = true;
  } else if (index == 1) {
    w.size = Ba1Size();
    w.mapping = Ba1();
    w.memory_object = layout_.separate_windows ? 2 : 1;
  }
  return w;
}

std::vector<int> Board::MemoryObjects() const {
  // Falls back to the writable board fd when no read-only handle was opened, which is the case for
  // a board obtained through Attach.
  std::vector<int> fds = {board_read_only_fd_ >= 0 ? board_read_only_fd_ : fds_.board, fds_.frames};
  if (fds_.window >= 0) fds.push_back(fds_.window);
  return fds;
}

WakeId Board::DoorbellId() const { return state_->doorbell_wake; }

uint64_t Board::DoorbellCount() const { return state_->doorbell.load(); }

// Counts the ring now but defers the wake until the guard unlocks.
void Board::RingDoorbell(Guard& g) {
  state_->doorbell.fetch_add(1);
  g.WakeDoorbell();
}

Faults Board::GetFaults() const {
  const detail::SharedFaults& f = state_->faults;
  Faults out;
  out.stuck_ready = f.stuck_ready.load();
  out.no_done = f.no_done.load();
  out.stalled_audio_counter = f.stalled_audio_counter.load();
  out.stalled_dma_engines = f.stalled_dma_engines.load();
  return out;
}

void Board::SetFaults(const Faults& faults) {
  Guard g(*this);
  detail::SharedFaults& f = state_->faults;
  // The stall fault is applied only when it changes, because stalling again would freeze the
  // counter at a new value.
  if (faults.stalled_audio_counter != (f.stalled_audio_counter.load() != 0)) StallAudioCounter(faults.stalled_audio_counter);
  f.stuck_ready = faults.stuck_ready;
  f.no_done = faults.no_done;
  f.stalled_audio_counter = faults.stalled_audio_counter;
  f.stalled_dma_engines = faults.stalled_dma_engines;
  RingDoorbell(g);  // a released engine may complete now
}


FpgaDesign Board::LoadedDesign() const {
  Guard g(const_cast<Board&>(*this));
  // Draining the ports first brings in any writes clients have posted, so the FPGA state is
  // current. The same applies to the error and write-log readers below.
  const_cast<Board&>(*this).DrainPorts(g);
  const detail::FpgaPort& p = state_->fpga;
  FpgaDesign d;
  d.configured = p.configured;
  d.started = p.started;
  d.board_id = p.design_board_id;
  d.type = p.design_type;
  d.loads = p.loads;
  return d;
}

uint64_t Board::DmaFaultCount() const { return state_->dma_faults.load(); }

uint64_t Board::GuestErrorCount() const {
  Guard g(const_cast<Board&>(*this));
  const_cast<Board&>(*this).DrainPorts(g);
  return state_->guest_errors;
}

std::string Board::LastGuestError() const {
  Guard g(const_cast<Board&>(*this));
  const_cast<Board&>(*this).DrainPorts(g);
  return std::string(state_->last_guest_error, strnlen(state_->last_guest_error, sizeof state_->last_guest_error));
}

// Called with the lock held.
void Board::GuestError(const char* fmt, ...) {
  // Messages longer than the buffer are truncated. The count still rises for each error.
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(state_->last_guest_error, sizeof state_->last_guest_error, fmt, ap);
  va_end(ap);
  ++state_->guest_errors;
  if (getenv("RYX_SIM_TRACE")) fprintf(stderr, "ryx-sim: guest error: %s\n", state_->last_guest_error);
}

void Board::EnableWriteLog(bool on) {
  Guard g(*this);
  state_->log_enabled = on;
}

std::vector<WriteLogEntry> Board::WriteLog() const {
  Guard g(const_cast<Board&>(*this));
  const_cast<Board&>(*this).DrainPorts(g);
  std::vector<WriteLogEntry> out;
  uint64_t end = state_->log_next;
  // The log is a ring of kWriteLogSize entries, and only the newest survive, oldest first. For
  // example, with a size of 1024 and log_next at 1500, entries 476 to 1499 come back from slots i
  // % 1024.
  uint64_t begin = end > detail::kWriteLogSize ? end - detail::kWriteLogSize : 0;
  out.reserve(end - begin);
  for (uint64_t i = begin; i < end; ++i) {
    const detail::LogEntry& e = state_->log[i % detail::kWriteLogSize];
    out.push_back({e.reg, e.value, e.pid, e.time});
  }
  return out;
}

void Board::EnableOutputLog(bool on) {
  Guard g(*this);
  state_->output_log_enabled = on;
}

std::vector<OutputLogEntry> Board::OutputLog() const {
  Guard g(const_cast<Board&>(*this));
  std::vector<OutputLogEntry> out;
  const uint64_t end = state_->output_log_next;
  // This uses the same ring arithmetic as the write log, with kOutputLogSize in place of
  // kWriteLogSize.
  const uint64_t begin = end > detail::kOutputLogSize ? end - detail::kOutputLogSize : 0;
  out.reserve(end - begin);
  for (uint64_t i = begin; i < end; ++i) {
    const detail::OutputLogEntry& e = state_->output_log[i % detail::kOutputLogSize];
    out.push_back({e.time, e.vertical, static_cast<int>(e.channel), e.store, e.frame_start != 0, e.hash,
                   {e.rp188[0], e.rp188[1], e.rp188[2]}, e.control});
  }
  return out;
}

void Board::ClearOutputLog() {
  Guard g(*this);
  // Only the index is reset. Older entries stay in the ring but are no longer read.
  state_->output_log_next = 0;
}

void Board::ClearWriteLog() {
  Guard g(*this);
  state_->log_next = 0;
}

}  // namespace ryx::sim
