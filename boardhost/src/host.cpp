#include "ryx/boardhost/host.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "nt/kernel.h"
#include "ryx/kernel/bus.h"
#include "ryx/kernel/busmemory.h"
#include "ryx/kernel/iomanager.h"
#include "ryx/kernel/pnp.h"
#include "ryx/kernel/services.h"
#include "ryx/ksrecords.h"
#include "ryx/registry_store.h"
#include "ryx/sim/board.h"
#include "ryx/sim/board_runner.h"
#include "ryx/wire.h"
#include "media_registrations.h"
#include "server.h"

namespace ryx::boardhost {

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
  if (const char* d = getenv("XDG_DATA_HOME"); d && *d) return std::string(d) + "/ryx/boardhost";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.local/share/ryx/boardhost";
  return "/tmp/ryx-boardhost-data";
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
      return p.substr(0, p.find('#', p.find("#board") + 1)) + p.substr(p.rfind('\\'));
    };
    if (std::any_of(audio.begin(), audio.end(), [&](const std::string& a) { return filter_of(a) == filter_of(path); }))
      continue;
    for (size_t i = 0; i < boards.size(); ++i) {
      if (path.find("#board" + std::to_string(i) + "#") != std::string::npos) {
        out.push_back({static_cast<int>(i), boards[i].board_id, path});
      }
    }
  }
  return out;
}

bool ParseNumber(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "tone[:<hz>[:<dBFS>]]", "ramp" or "silence": what a board's first audio inputs carry.
bool ParseAudioSignal(const std::string& text, sim::AudioSignal* out) {
  if (text == "ramp" || text == "silence") {
    *out = text == "ramp" ? sim::AudioSignal::Ramp() : sim::AudioSignal::Silence();
    return true;
  }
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
    if (fields[i].empty() || *end != '\0') return false;
  }
  // Below half the sample rate, and no louder than full scale.
  if (!(hz > 0 && hz < sim::kAudioSampleRate / 2) || !(dbfs <= 0 && dbfs >= -144)) return false;
  const double peak = std::min(std::round(std::ldexp(std::pow(10.0, dbfs / 20), 31)), 2147483647.0);
  *out = sim::AudioSignal::Tone(hz, static_cast<int32_t>(peak));
  return true;
}

}  // namespace

bool ParseBoardConfig(const std::string& text, std::vector<BoardSpec>* boards, std::string* error) {
  boards->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (word != "board") return fail("expected 'board <id> ...', found '" + word + "'");
    BoardSpec board;
    if (!(words >> word) || !ParseNumber(word, &board.board_id)) return fail("a board needs a numeric board ID");
    while (words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) return fail("expected key=value, found '" + word + "'");
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      uint32_t n = 0;
      if (key == "serial") {
        if (value.size() > 8) return fail("a serial number has at most eight characters");
        board.serial = value;
      } else if ((key == "revision" || key == "input1" || key == "input2" || key == "reference") &&
                 ParseNumber(value, &n)) {
        if (key == "revision") board.revision = n;
        if (key == "input1") board.input1_format = n;
        if (key == "input2") board.input2_format = n;
        if (key == "reference") board.reference_format = n;
      } else if (key == "audio") {
        if (!ParseAudioSignal(value, &board.audio))
          return fail("audio is tone, tone:<hz> or tone:<hz>:<dBFS> (below 24000 Hz, at most 0 dBFS), ramp or "
                      "silence, not '" + value + "'");
      } else {
        return fail("unknown or bad setting '" + word + "'");
      }
    }
    boards->push_back(board);
  }
  if (boards->size() > 8) {
    *error = "at most 8 boards";
    return false;
  }
  return true;
}

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Host::~Host() { Stop(); }

bool Host::Start(std::string* error) {
  Impl& m = *impl_;
  if (m.started) return true;
  if (m.options.boards.size() > 8) {
    *error = "at most 8 boards";
    return false;
  }
  // Every process of the system meets on this host's clock segment.
  Clock::InstallNew(m.options.virtual_clock ? ClockMode::kVirtual : ClockMode::kReal);
  if (m.options.virtual_clock && m.options.start_pump) Clock::Get().StartPump();
  if (!m.options.registry_path.empty()) registry::UseDatabase(m.options.registry_path);
  std::string data = m.options.data_folder.empty() ? DefaultDataFolder() : m.options.data_folder;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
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
    m.runners.push_back(std::make_unique<sim::BoardRunner>(*board, kernel::HostBus()));
    m.runners.back()->Start();
    kernel::AttachBoard(static_cast<int>(i), board.get());
    m.boards.push_back(std::move(board));
  }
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
    if (NT_SUCCESS(st)) st = StartOrRemove(b.index);
    m.start_status.push_back(st);
  }
  // A driver that serves no video render filter leaves the registry alone (nothing for a player there).
  if (auto renders = RenderInterfaces(m.options.boards); !renders.empty()) RegisterMediaFilters(renders);
  m.socket_path = m.options.socket_path.empty() ? wire::DefaultSocketPath() : m.options.socket_path;
  if (!m.server.Start(m.socket_path, m.options.limits, error)) return false;
  m.started = true;
  return true;
}

void Host::Stop() {
  Impl& m = *impl_;
  m.server.Stop();
  if (m.driver_loaded) kernel::UnloadDriver();
  m.driver_loaded = false;
  for (auto& r : m.runners) r->Stop();
  for (size_t i = 0; i < m.boards.size(); ++i) kernel::DetachBoard(static_cast<int>(i));
  if (m.started || !m.boards.empty()) kernel::StopKernelThreads();
  m.runners.clear();
  m.boards.clear();
  if (m.options.virtual_clock) Clock::Get().StopPump();
  m.started = false;
}

const std::string& Host::SocketPath() const { return impl_->socket_path; }
ServerStats Host::Stats() const { return impl_->server.Stats(); }
size_t Host::BoardCount() const { return impl_->boards.size(); }
sim::Board& Host::Board(size_t index) { return *impl_->boards.at(index); }
NTSTATUS Host::StartStatus(size_t index) const {
  return index < impl_->start_status.size() ? impl_->start_status[index] : STATUS_NO_SUCH_DEVICE;
}
NTSTATUS Host::QueryStop(size_t index) { return kernel::QueryStopDevice(static_cast<int>(index)); }
NTSTATUS Host::StopDevice(size_t index) { return kernel::StopDevice(static_cast<int>(index)); }
NTSTATUS Host::StartDevice(size_t index) { return StartOrRemove(static_cast<int>(index)); }
NTSTATUS Host::QueryPower(size_t index, int state) {
  return kernel::QueryPowerDevice(static_cast<int>(index), static_cast<DEVICE_POWER_STATE>(state));
}
NTSTATUS Host::SetPower(size_t index, int state) {
  return kernel::SetPowerDevice(static_cast<int>(index), static_cast<DEVICE_POWER_STATE>(state));
}

}  // namespace ryx::boardhost
