// boardhost: plays the kernel for the boards' driver and serves the boards to this user's programs.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "devlib/BoardModels.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/shipped_bitfiles.h"
#include "ryx/cli.h"
#include "ryx/clock.h"
#include "ryx/kernel/client.h"
#include "ryx/sim/video_timing.h"
#include "windriver/audio_filters.h"
#include "windriver/driver.h"
#include "windriver/features.h"

namespace {

const ryx::cli::Program kProgram(
    "boardhost",
    {"[--config=FILE] [--socket=PATH] [--data=DIR] [--registry=FILE] [--virtual-clock]", "--list-formats",
     "--list-models"},
    "Plays the kernel for the boards' driver: starts the driver with the configured simulated boards (0 to 8)\n"
    "and serves them to this user's programs on a local socket until SIGINT or SIGTERM. When ready it prints\n"
    "\"boardhost: N board(s) on SOCKET\".",
    {{"--config", "FILE", "the boards, one line each (below); without it one board 0x10196500"},
     {"--socket", "PATH", "the socket (default $XDG_RUNTIME_DIR/ryx/boardhost.sock, else /tmp/ryx-<uid>/...)"},
     {"--data", "DIR", "the driver's files: its bit files and its log (default $XDG_DATA_HOME/ryx/boardhost, else\n"
                          "                   ~/.local/share/ryx/boardhost)"},
     {"--registry", "FILE", "the registry database (default $RYX_REGISTRY, else ~/.local/share/ryx/registry.sqlite3)"},
     {"--virtual-clock", "", "a discrete-event clock, as the tests use"},
     {"--list-formats", "", "list the video formats an input or the reference can carry, and exit"},
     {"--list-models", "", "list the board models (their IDs), and exit"}},
    "The configuration: one line per board, '#' starts a comment:\n"
    "  board <ID> [serial=XXXXXXXX] [revision=0-15] [input1=FORMAT] [input2=FORMAT] [reference=FORMAT]\n"
    "        [audio=tone[:<hz>[:<dBFS>]]|ramp|silence]\n"
    "ID is a board model's (--list-models lists them), FORMAT a video format number (--list-formats lists them;\n"
    "0 for no signal). The audio tone is below 24000 Hz, its level from -144 to 0 dBFS (1000 Hz at -20 by\n"
    "default); ramp numbers every sample.");

// A frame-rate code's frames per second, in hundredths as the format names round them.
struct Rate {
  uint32_t code;
  uint32_t hundredths;
};
constexpr Rate kRates[] = {{1, 6000}, {2, 5994}, {3, 3000},  {4, 2997},  {5, 2500},
                           {6, 2400}, {7, 2398}, {8, 5000}, {13, 1500}, {14, 1498}};

// A geometry code's picture.
struct Geometry {
  uint32_t code;
  uint32_t width, height;
};
constexpr Geometry kGeometries[] = {{0, 1920, 1080}, {1, 1280, 720}, {2, 720, 486},
                                    {3, 720, 576},   {10, 2048, 1080}, {11, 2048, 1556}};

template <typename Row, size_t N>
const Row* FindCode(const Row (&rows)[N], uint32_t code) {
  for (const Row& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}

std::string Hundredths(uint32_t n) {
  char text[16];
  snprintf(text, sizeof text, "%u.%02u", n / 100, n % 100);
  return text;
}

std::string WithoutTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The numbers input1=, input2= and reference= take, as the board model runs them. Names as the trade writes
// them: SD by its total lines, an interlaced picture by its fields per second, and at the film rates (below
// 25 frames/s) an interlaced standard carries segmented frames (psf).
void ListFormats() {
  printf("format  name               picture    frames/s  scan\n");
  printf("%6u  no signal\n", 0u);
  for (const ryx::sim::SignalFormat& f : ryx::sim::SignalFormats()) {
    const Rate* rate = FindCode(kRates, f.rate);
    const Geometry* geometry = FindCode(kGeometries, f.geometry);
    if (!rate || !geometry) continue;  // a format without a name is none a user can ask for
    const bool interlaced = !f.progressive && rate->hundredths >= 2500;
    const char* scan = f.progressive ? "progressive" : interlaced ? "interlaced" : "segmented frames";
    const uint32_t h = geometry->height;
    const std::string lines = h == 486 ? "525" : h == 576 ? "625" : std::to_string(h);
    const std::string name = lines + (f.progressive ? "p" : interlaced ? "i" : "psf") +
                             (geometry->width == 2048 ? " 2K " : " ") +
                             Hundredths(interlaced ? 2 * rate->hundredths : rate->hundredths);
    const std::string picture = std::to_string(geometry->width) + "x" + std::to_string(h);
    printf("%6u  %-17s  %-9s  %-8s  %s\n", f.format, name.c_str(), picture.c_str(),
           Hundredths(rate->hundredths).c_str(), scan);
  }
}

// The IDs a board line takes, with what the programs call the board and what it has. A board has audio when
// the driver serves its audio filters, which is what a program can record from or play to.
void ListModels() {
  const uint32_t default_id = ryx::boardhost::BoardSpec{}.board_id;
  printf("ID          name            video     channels  audio\n");
  for (const BoardModel& m : kBoardModels) {
    if (m.id == kNoBoardId) continue;
    const std::string video = WithoutTrailingBlanks(std::string(m.sd ? "SD " : "") + (m.hd ? "HD " : "") +
                                                    (m.two_k ? "2K" : ""));
    const char* note = m.id == default_id      ? "(the default board)"
                       : m.dma_engines == 0 ? "(no DMA engine: it streams no video)"
                                            : "";
    char row[160];
    snprintf(row, sizeof row, "0x%08X  %-14s  %-8s  %-8u  %-5s  %s", m.id,
             WithoutTrailingBlanks(m.name).c_str(), video.c_str(), m.channels, !BoardRefusesAudioFilters(m.id) ? "yes" : "no", note);
    printf("%s\n", WithoutTrailingBlanks(row).c_str());
  }
}

// The whole configuration file; a file that size is no configuration (a device, a wrong name).
constexpr size_t kMaxConfigBytes = 1 << 20;

bool ReadConfig(const std::string& path, std::string* text, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = ryx::cli::ErrnoText(errno);
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() <= kMaxConfigBytes) text->append(buf, n);
  const int error = errno;
  close(fd);
  if (n < 0) {
    *why = ryx::cli::ErrnoText(error);
    return false;
  }
  if (text->size() > kMaxConfigBytes) {
    *why = "larger than 1 MB, which is no board configuration";
    return false;
  }
  return true;
}

// Tells the service manager that started us (a systemd unit of Type=notify) how the host stands: one datagram
// of "NAME=value" lines to the socket $NOTIFY_SOCKET names (a path, or an abstract name after '@'). Written
// here rather than taken from libsystemd: the protocol is one documented datagram, and without a service
// manager it is nothing at all.
void NotifyServiceManager(const std::string& state) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if (length >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Lost when nobody listens: the manager's own time-out then says so.
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

// Descriptors: the soft limit goes up to the hard one, since the host's own bounds, not a default meant for
// select(), should be what refuses a client. Returns the limit now, and the soft one as it was.
struct Descriptors {
  rlim_t now = 0;
  rlim_t soft_was = 0;
};

Descriptors RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return {};
  Descriptors d{files.rlim_cur, files.rlim_cur};
  rlim_t most = files.rlim_max;
  if (most == RLIM_INFINITY) {
    // The kernel's own ceiling for one process.
    unsigned long long nr_open = 0;
    if (FILE* f = fopen("/proc/sys/fs/nr_open", "r")) {
      if (fscanf(f, "%llu", &nr_open) != 1) nr_open = 0;
      fclose(f);
    }
    if (nr_open) most = static_cast<rlim_t>(nr_open);
  }
  if (most != RLIM_INFINITY && most > files.rlim_cur) {
    files.rlim_cur = most;
    if (setrlimit(RLIMIT_NOFILE, &files) == 0) d.now = most;
  }
  return d;
}

void SayWhenDescriptorsAreShort(const Descriptors& d, const ryx::boardhost::ServerLimits& limits, size_t boards) {
  const uint64_t need = ryx::boardhost::DescriptorsNeeded(limits, boards);
  if (d.now == RLIM_INFINITY || d.now >= need) return;
  std::string limit = std::to_string(d.now) + " descriptors (the hard limit";
  if (d.soft_was < d.now) limit += "; the soft one was " + std::to_string(d.soft_was);
  fprintf(stderr,
          "boardhost: at most %s), below the %llu its bounds may take (%d connections, %d client processes, %zu "
          "events each): clients may be refused before those bounds; raise LimitNOFILE of the service, or "
          "ulimit -n\n",
          limit.c_str(), static_cast<unsigned long long>(need), limits.max_connections, limits.max_processes,
          ryx::kernel::kMaxEventsPerProcess);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (!args->Positional().empty()) return kProgram.Usage("unexpected " + args->Positional()[0]);
  if (args->Has("--list-formats") || args->Has("--list-models")) {
    if (args->Has("--list-formats")) ListFormats();
    if (args->Has("--list-models")) ListModels();
    return ryx::cli::kDone;
  }

  ryx::boardhost::HostOptions options;
  options.driver_entry = DriverEntry;
  options.install_driver_files = ryx::boardhost::InstallShippedBitfiles;
  if (args->Has("--config")) {
    const std::string path = args->Get("--config");
    std::string text, why;
    if (!ReadConfig(path, &text, &why)) return kProgram.Fail("cannot read the configuration file " + path + ": " + why);
    if (!ryx::boardhost::ParseBoardConfig(text, &options.boards, &why)) return kProgram.Fail(path + ": " + why);
  }
  options.socket_path = args->Get("--socket");
  options.data_folder = args->Get("--data");
  options.registry_path = args->Get("--registry");
  options.virtual_clock = args->Has("--virtual-clock");

  // Signals are taken by sigwait on this thread; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Descriptors descriptors = RaiseDescriptorLimit();
  ryx::boardhost::Host host(options);
  std::string error;
  if (!host.Start(&error)) return kProgram.Fail(error);
  SayWhenDescriptorsAreShort(descriptors, options.limits, host.BoardCount());
  // The socket listens: the service manager hears it first, then the ready line that scripts and tests wait
  // for (keep its words).
  char ready[512];
  snprintf(ready, sizeof ready, "%zu board(s) on %s", host.BoardCount(), host.SocketPath().c_str());
  NotifyServiceManager(std::string("READY=1\nSTATUS=") + ready + "\n");
  printf("boardhost: %s\n", ready);
  fflush(stdout);
  int sig = 0;
  {
    ryx::Clock::IdleScope idle;
    sigwait(&set, &sig);
  }
  NotifyServiceManager("STOPPING=1\n");
  host.Stop();
  printf("boardhost: stopped\n");
  return ryx::cli::kDone;
}
