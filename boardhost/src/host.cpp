/*
 * The board host is brought up and torn down here, and its board configuration text is parsed.
 * Start installs the shared clock, checks the registry and the data folder, and installs the
 * driver's files. It then starts the kernel threads, builds each simulated board with a runner on
 * the host bus, and attaches it under its index. After that it loads the driver, adds and starts
 * each device, registers media filters when there are video render interfaces, and finally opens
 * the socket server. Stop tears these down in close to reverse order. It checks what exists rather
 * than whether Start finished, so it also cleans up after a Start that failed partway.
 * ParseBoardConfig turns each line into a BoardSpec through ApplySetting and the format and audio
 * parsers.
 */
#include "ryx/boardhost/host.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "nt/kernel.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/client.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/cli.h"
#include "ryx/ksrecords.h"
#include "ryx/registry_store.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_layout.h"
#include "ryx/sim/board_runner.h"
#include "ryx/sim/video_timing.h"
#include "ryx/wire.h"
#include "media_registrations.h"
#include "server.h"

namespace ryx::boardhost {

// boards and runners are filled together, one entry per board, at the same index the kernel
// attaches the board under. start_status has one entry per board the kernel lists.
struct Host::Impl {
  HostOptions options;
  std::vector<std::unique_ptr<sim::Board>> boards;
  std::vector<std::unique_ptr<sim::BoardRunner>> runners;
  std::vector<NTSTATUS> start_status;
  Server server;
  std::string socket_path;
  bool started = false;
  bool driver_loaded = false;
};

namespace {

std::string DefaultDataFolder() {
  // XDG_DATA_HOME wins over HOME. An unset or empty variable falls through to the next choice, and
  // the last one is a fixed folder under /tmp.
  if (const char* d = getenv("XDG_DATA_HOME"); d && *d) return std::string(d) + "/ryx/boardhost";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.local/share/ryx/boardhost";
  return "/tmp/ryx-boardhost-data";
}

// The driver's files and its log go into the data folder; made when missing, and it must take a file.
bool UsableDataFolder(const std::string& data, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  // A path that exists but is not a folder gets not_a_directory here. The trailing !ec keeps the
  // error of a failed is_directory call instead.
  if (!ec && !std::filesystem::is_directory(data, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    *error = "cannot use the data folder " + data + ": " + ec.message();
    return false;
  }
  // Creating and removing a uniquely named file proves the folder takes files, which
  // create_directories alone cannot show.
  std::string probe = data + "/.boardhost-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    *error = "cannot write in the data folder " + data + ": " + cli::ErrnoText(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// As Plug and Play does: a device whose start failed is removed, which gives back whatever the start
// acquired; the other boards go on.
NTSTATUS StartOrRemove(int index) {
  NTSTATUS s = kernel::StartDevice(index);
  if (!NT_SUCCESS(s)) kernel::RemoveDevice(index);
  return s;
}

// The render filters the started devices registered, by board.
std::vector<RenderInterface> RenderInterfaces(const std::vector<BoardSpec>& boards) {
  const std::vector<std::string> audio = kernel::EnumerateDeviceInterfaces(KSCATEGORY_AUDIO);
  std::vector<RenderInterface> out;
  for (const std::string& path : kernel::EnumerateDeviceInterfaces(KSCATEGORY_RENDER)) {
    // Audio playback filters render too; the player's video renderer is the video render filter.
    auto filter_of = [](const std::string& p) {
      // Keeps a path up to its board number and from its last backslash: "A#board1#B#C\x" becomes
      // "A#board1\x". Two paths that differ only in between count as the same filter.
      return p.substr(0, p.find('#', p.find("#board") + 1)) + p.substr(p.rfind('\\'));
    };
    // A render path whose filter is also listed as audio is a playback filter and is left out.
    if (std::any_of(audio.begin(), audio.end(), [&](const std::string& a) { return filter_of(a) == filter_of(path); }))
      continue;
    for (size_t i = 0; i < boards.size(); ++i) {
      // The closing '#' keeps "#board1" from matching a longer board number.
      if (path.find("#board" + std::to_string(i) + "#") != std::string::npos) {
        out.push_back({static_cast<int>(i), boards[i].board_id, path});
      }
    }
  }
  return out;
}

// "tone[:<hz>[:<dBFS>]]", "ramp" or "silence": what a board's first audio inputs carry.
bool ParseAudioSignal(const std::string& text, sim::AudioSignal* out) {
  if (text == "ramp" || text == "silence") {
    *out = text == "ramp" ? sim::AudioSignal::Ramp() : sim::AudioSignal::Silence();
    return true;
  }
  // The text is split on ':' with empty fields kept. Empty text gives one empty field, which fails
  // the "tone" test.
  std::vector<std::string> fields{""};
  for (char c : text) {
    if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (fields[0] != "tone" || fields.size() > 3) return false;
  double hz = sim::kInputToneHz, dbfs = -20;
  double* values[] = {&hz, &dbfs};
  for (size_t i = 1; i < fields.size(); ++i) {
    char* end = nullptr;
    *values[i - 1] = std::strtod(fields[i].c_str(), &end);
    // An empty field is rejected explicitly, since strtod would leave end at its terminator and
    // accept it.
    if (fields[i].empty() || *end != '\0') return false;
  }
  // Below half the sample rate, and no louder than full scale.
  if (!(hz > 0 && hz < sim::kAudioSampleRate / 2) || !(dbfs <= 0 && dbfs >= -144)) return false;
  // Full-scale 32-bit peak: -20 dBFS gives round(0.1 x 2^31) = 214748365. 0 dBFS gives 2^31, which
  // is capped at 2147483647 so the cast stays in range.
  const double peak = std::min(std::round(std::ldexp(std::pow(10.0, dbfs / 20), 31)), 2147483647.0);
  *out = sim::AudioSignal::Tone(hz, static_cast<int32_t>(peak));
  return true;
}

}  // namespace

namespace {

constexpr size_t kMaxBoards = 8;
constexpr uint32_t kMaxRevision = 15;  // register 21 holds four bits of it
constexpr const char* kLineForm = "a line is 'board <ID> [setting=value ...]'";

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string KnownBoardIds() {
  std::string ids;
  for (const sim::BoardLayout& l : sim::BoardLayouts()) ids += (ids.empty() ? "" : ", ") + Hex(l.board_id);
  return " (the IDs: " + ids + "; boardhost --list-models lists the models)";
}

// The video format numbers an input can carry, runs of them joined ("1-17, 32, 33, 64, 65").
std::string KnownVideoFormats() {
  std::string list;
  const auto formats = sim::SignalFormats();
  for (size_t i = 0; i < formats.size();) {
    size_t last = i;
    while (last + 1 < formats.size() && formats[last + 1].format == formats[last].format + 1) ++last;
    const std::string first = std::to_string(formats[i].format), end = std::to_string(formats[last].format);
    // A run of three or more prints as "first-last", a run of two as "first, last", and a single
    // format alone, so the example gives "1-3, 5, 6, 8".
    list += (list.empty() ? "" : ", ") + first + (last > i + 1 ? "-" + end : last == i + 1 ? ", " + end : "");
    i = last + 1;
  }
  return " (the formats: " + list + ", and 0 for no signal; boardhost --list-formats lists them)";
}

// A video format on an input or the reference: one the board model can play, or 0 for no signal.
bool ParseVideoFormat(const std::string& value, uint32_t* format, std::string* why) {
  const auto n = cli::ParseUnsigned32(value);
  if (!n) {
    *why = "'" + value + "' is not a number" + KnownVideoFormats();
    return false;
  }
  // 0 (no signal) is accepted without looking for a format.
  if (*n != 0 && !sim::FindSignalFormat(static_cast<uint32_t>(*n))) {
    *why = "no video format " + std::to_string(*n) + KnownVideoFormats();
    return false;
  }
  *format = static_cast<uint32_t>(*n);
  return true;
}

// One "setting=value" of a board line into the board; false with why.
bool ApplySetting(const std::string& key, const std::string& value, BoardSpec* board, std::string* why) {
  if (key == "serial") {
    // The limit counts bytes of the value as written in the text.
    if (value.size() > 8) {
      *why = "a serial number has at most 8 characters";
      return false;
    }
    board->serial = value;
    return true;
  }
  if (key == "revision") {
    const auto n = cli::ParseUnsigned32(value);
    if (!n || *n > kMaxRevision) {
      *why = "a revision is a number from 0 to " + std::to_string(kMaxRevision);
      return false;
    }
    board->revision = static_cast<uint32_t>(*n);
    return true;
  }
  if (key == "input1") return ParseVideoFormat(value, &board->input1_format, why);
  if (key == "input2") return ParseVideoFormat(value, &board->input2_format, why);
  if (key == "reference") return ParseVideoFormat(value, &board->reference_format, why);
  if (key == "audio") {
    if (ParseAudioSignal(value, &board->audio)) return true;
    *why = "audio is tone, tone:<hz> or tone:<hz>:<dBFS> (below 24000 Hz, from -144 to 0 dBFS), ramp or silence, "
           "not '" + value + "'";
    return false;
  }
  *why = "no setting '" + key + "' (the settings: serial, revision, input1, input2, reference, audio)";
  return false;
}

}  // namespace

uint64_t DescriptorsNeeded(const ServerLimits& limits, size_t boards) {
  // The host's own (socket, its watches, the registry, the log, each board's memory objects), with room for
  // the descriptors an upcall passes.
  const uint64_t own = 32 + 4 * uint64_t{boards};
  // A client process with a clock segment: its pidfd, the segment and its wake eventfd; on each board its
  // port and the port's pidfd.
  const uint64_t per_process = 3 + 2 * uint64_t{boards};
  // A process that holds a connection: its pages on the bus (one pidfd) and its events (an eventfd each).
  const uint64_t serving = std::min<uint64_t>(limits.max_connections, limits.max_processes);
  // For the default limits and one board this is 36 + 1024 x 5 + 512 + 128 + 512 x (1 +
  // kMaxEventsPerProcess).
  return own + uint64_t(limits.max_processes) * per_process + uint64_t(limits.max_connections) +
         uint64_t(limits.max_pending) + serving * (1 + kernel::kMaxEventsPerProcess);
}

bool ParseBoardConfig(const std::string& text, std::vector<BoardSpec>* boards, std::string* error) {
  // The list is cleared on entry and again by every failure, so a caller never sees a half-read
  // configuration.
  boards->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A '#' anywhere cuts off the rest of the line, settings included.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    // Blank and comment-only lines are skipped but still counted, so error line numbers match the
    // text.
    if (!(words >> word)) continue;
    auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(number) + ": " + what;
      boards->clear();
      return false;
    };
    if (word != "board") return fail("'" + word + "': " + kLineForm);
    // The count is checked before the ninth line is read any further, so even a well-formed ninth
    // board is refused.
    if (boards->size() == kMaxBoards) return fail("a ninth board: there are at most " + std::to_string(kMaxBoards));
    if (!(words >> word)) return fail(std::string("the board ID is missing: ") + kLineForm);
    const auto id = cli::ParseUnsigned32(word);
    if (!id) return fail("board ID '" + word + "' is not a number");
    if (!sim::FindBoardLayout(static_cast<uint32_t>(*id))) {
      return fail("no board model has ID " + Hex(static_cast<uint32_t>(*id)) + KnownBoardIds());
    }
    BoardSpec board;
    board.board_id = static_cast<uint32_t>(*id);
    std::set<std::string> given;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) return fail("'" + word + "' is not setting=value");
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      // A key given twice is an error rather than the later value winning.
      if (!given.insert(key).second) return fail(word + ": " + key + " is given twice");
      std::string why;
      if (!ApplySetting(key, value, &board, &why)) return fail(word + ": " + why);
    }
    boards->push_back(board);
  }
  // Text with no board lines succeeds with an empty list, which means a host with no boards.
  return true;
}

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Host::~Host() { Stop(); }

bool Host::Start(std::string* error) {
  Impl& m = *impl_;
  // A second Start after a successful one changes nothing and reports success.
  if (m.started) return true;
  if (m.options.boards.size() > 8) {
    *error = "at most 8 boards";
    return false;
  }
  // Every process of the system meets on this host's clock segment.
  Clock::InstallNew(m.options.virtual_clock ? ClockMode::kVirtual : ClockMode::kReal);
  if (m.options.virtual_clock && m.options.start_pump) Clock::Get().StartPump();
  // The driver's settings and the players' filter registrations live in the registry: a host without it
  // would serve boards that forget everything.
  if (!m.options.registry_path.empty()) registry::UseDatabase(m.options.registry_path);
  if (std::string why; !registry::CheckDatabase(&why)) {
    *error = "cannot use the registry: " + why;
    return false;
  }
  const std::string data = m.options.data_folder.empty() ? DefaultDataFolder() : m.options.data_folder;
  if (!UsableDataFolder(data, error)) return false;
  // SetKernelDataFolder takes the folder the probe has just shown writable.
  if (!kernel::SetKernelDataFolder(data)) {
    *error = "cannot use the data folder " + data;
    return false;
  }
  if (m.options.install_driver_files) {
    std::string why;
    if (!m.options.install_driver_files(data + "/drivers", &why)) {
      *error = "cannot install the driver's files: " + why;
      return false;
    }
  }
  // Kernel threads start before any board is created or attached.
  kernel::StartKernelThreads();
  for (size_t i = 0; i < m.options.boards.size(); ++i) {
    const BoardSpec& wanted = m.options.boards[i];
    sim::BoardConfig config;
    config.board_id = wanted.board_id;
    config.serial = wanted.serial;
    config.revision = wanted.revision;
    config.input1_format = wanted.input1_format;
    config.input2_format = wanted.input2_format;
    config.reference_format = wanted.reference_format;
    config.audio_counter_start = wanted.audio_counter_start;
    config.audio_drift_ppm = wanted.audio_drift_ppm;
    config.audio_inputs = sim::AudioInputs(wanted.audio);
    std::string why;
    auto board = sim::Board::Create(config, &why);
    if (!board) {
      *error = "board " + std::to_string(i) + ": " + why;
      return false;
    }
    // The runner keeps a reference to the board, so the board must outlive it; Stop clears runners
    // before boards.
    m.runners.push_back(std::make_unique<sim::BoardRunner>(*board, kernel::HostBus()));
    m.runners.back()->Start();
    kernel::AttachBoard(static_cast<int>(i), board.get());
    m.boards.push_back(std::move(board));
  }
  // This check comes after the boards are built. A failure here leaves them running until Stop,
  // which the destructor also calls.
  if (!m.options.driver_entry) {
    *error = "no driver to load";
    return false;
  }
  NTSTATUS s = kernel::LoadDriver(m.options.driver_entry);
  if (!NT_SUCCESS(s)) {
    *error = "the driver did not load";
    return false;
  }
  m.driver_loaded = true;
  for (auto& b : kernel::Boards()) {
    NTSTATUS st = kernel::AddDevice(b);
    // A device that fails to add is never started; its status is recorded either way.
    if (NT_SUCCESS(st)) st = StartOrRemove(b.index);
    m.start_status.push_back(st);
  }
  // A driver that serves no video render filter leaves the registry alone (nothing for a player there).
  if (auto renders = RenderInterfaces(m.options.boards); !renders.empty()) RegisterMediaFilters(renders);
  m.socket_path = m.options.socket_path.empty() ? wire::DefaultSocketPath() : m.options.socket_path;
  // If the server cannot start, started stays false, but the driver stays loaded and the boards
  // stay attached until Stop.
  if (!m.server.Start(m.socket_path, m.options.limits, error)) return false;
  m.started = true;
  return true;
}

void Host::Stop() {
  Impl& m = *impl_;
  // The server stops first so no client request reaches a driver that is unloading. Runners stop
  // before their boards are detached, and runners are destroyed before boards.
  m.server.Stop();
  if (m.driver_loaded) kernel::UnloadDriver();
  m.driver_loaded = false;
  for (auto& r : m.runners) r->Stop();
  for (size_t i = 0; i < m.boards.size(); ++i) kernel::DetachBoard(static_cast<int>(i));
  // Kernel threads are stopped only when a Start completed or created at least one board.
  if (m.started || !m.boards.empty()) kernel::StopKernelThreads();
  m.runners.clear();
  m.boards.clear();
  // A real clock has no pump, so only the virtual clock is stopped.
  if (m.options.virtual_clock) Clock::Get().StopPump();
  m.started = false;
}

const std::string& Host::SocketPath() const { return impl_->socket_path; }
ServerStats Host::Stats() const { return impl_->server.Stats(); }
size_t Host::BoardCount() const { return impl_->boards.size(); }
// at() throws std::out_of_range for a number past the last board.
sim::Board& Host::Board(size_t index) { return *impl_->boards.at(index); }
NTSTATUS Host::StartStatus(size_t index) const {
  // An index with no recorded start, including any before Start, gives STATUS_NO_SUCH_DEVICE.
  return index < impl_->start_status.size() ? impl_->start_status[index] : STATUS_NO_SUCH_DEVICE;
}
NTSTATUS Host::QueryStop(size_t index) { return kernel::QueryStopDevice(static_cast<int>(index)); }
NTSTATUS Host::StopDevice(size_t index) { return kernel::StopDevice(static_cast<int>(index)); }
// Goes through StartOrRemove, so a failed restart removes the device as a failed first start does.
NTSTATUS Host::StartDevice(size_t index) { return StartOrRemove(static_cast<int>(index)); }
NTSTATUS Host::QueryPower(size_t index, int state) {
  return kernel::QueryPowerDevice(static_cast<int>(index), static_cast<DEVICE_POWER_STATE>(state));
}
NTSTATUS Host::SetPower(size_t index, int state) {
  return kernel::SetPowerDevice(static_cast<int>(index), static_cast<DEVICE_POWER_STATE>(state));
}

}  // namespace ryx::boardhost
