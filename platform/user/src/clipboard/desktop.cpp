#include "desktop.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include "ryx/byteorder.h"
#include "ryx/shipped_files.h"
#include "x11.h"

extern char** environ;

namespace ryx::clipboard::desktop {
namespace {

// How long another program may take to hand over its clipboard, and the owner program to take ours.
constexpr int kTransferMs = 3000;
constexpr int kOwnerStartMs = 5000;
// A picture larger than this is not taken in from the desktop.
constexpr size_t kMaxTransfer = 256u << 20;

constexpr uint32_t kBiBitfields = 3;

struct Connection {
  pid_t pid = 0;
  std::string key;  // DISPLAY and whether RYX_CLIPBOARD is set, when it was made
  xcb_connection_t* c = nullptr;
  bool ok = false;
  x11::Atoms atoms;
  xcb_window_t window = 0;
  uint8_t xfixes_event = 0;
  bool seen = true;  // a change may have happened that Take has not looked at
  Mark last_event;   // the selection the last notification named
  uint64_t session = 0;
};

std::mutex g_mu;
Connection* g_conn = nullptr;

std::string Key() {
  const char* display = getenv("DISPLAY");
  const char* store = getenv("RYX_CLIPBOARD");
  return std::string(display ? display : "") + (store && *store ? "|private" : "");
}

void Note(Connection& k, xcb_generic_event_t* e) {
  if (k.xfixes_event && (e->response_type & 0x7F) == k.xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
    auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
    if (n->selection == k.atoms.clipboard) {
      k.seen = true;
      k.last_event = {n->owner, n->selection_timestamp};
    }
  }
}

// What the display has sent and nobody waited for.
void NoteWaiting(Connection& k) {
  while (xcb_generic_event_t* e = xcb_poll_for_event(k.c)) {
    Note(k, e);
    free(e);
  }
}

// The session number on the root window; one is left there when it has none. Two processes that both find
// none each append theirs, and both take the first.
uint64_t ReadSession(Connection& k, xcb_window_t root) {
  auto first = [&]() -> uint64_t {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        k.c, xcb_get_property(k.c, 0, root, k.atoms.session, XCB_ATOM_CARDINAL, 0, 2), nullptr);
    uint64_t value = 0;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 8) {
      memcpy(&value, xcb_get_property_value(r), 8);
    }
    free(r);
    return value;
  };
  if (const uint64_t found = first()) return found;
  uint64_t mine = 0;
  std::random_device random;
  while (mine == 0) mine = (static_cast<uint64_t>(random()) << 32) ^ random();
  xcb_change_property(k.c, XCB_PROP_MODE_APPEND, root, k.atoms.session, XCB_ATOM_CARDINAL, 32, 2, &mine);
  return first();
}

// The connection of this process for the current environment; null when the clipboard is not the desktop's.
// Call with g_mu held.
Connection* Get() {
  const std::string key = Key();
  if (g_conn && g_conn->pid == getpid() && g_conn->key == key) {
    if (g_conn->ok && xcb_connection_has_error(g_conn->c)) g_conn->ok = false;  // the display went away
    return g_conn->ok ? g_conn : nullptr;
  }
  if (g_conn) {
    // A forked child leaves its parent's connection alone; otherwise the old one is closed.
    if (g_conn->pid == getpid() && g_conn->c) xcb_disconnect(g_conn->c);
    delete g_conn;
    g_conn = nullptr;
  }
  auto* k = new Connection();
  g_conn = k;
  k->pid = getpid();
  k->key = key;
  if (key.empty() || key.find("|private") != std::string::npos || key[0] == '|') return nullptr;
  int screen = 0;
  k->c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(k->c) || !x11::InternAtoms(k->c, &k->atoms)) return nullptr;
  k->window = x11::MakeWindow(k->c);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(k->c));
  for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
  if (roots.rem) k->session = ReadSession(*k, roots.data->root);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(k->c, &xcb_xfixes_id);
  if (ext && ext->present) {
    xcb_xfixes_query_version_reply_t* v =
        xcb_xfixes_query_version_reply(k->c, xcb_xfixes_query_version(k->c, 1, 0), nullptr);
    if (v) {
      k->xfixes_event = ext->first_event;
      xcb_xfixes_select_selection_input(k->c, k->window, k->atoms.clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      free(v);
    }
  }
  xcb_flush(k->c);
  k->ok = !xcb_connection_has_error(k->c);
  return k->ok ? k : nullptr;
}

// A property of a window, whole (an incremental transfer is followed to its end). Call with g_mu held.
bool ReadProperty(Connection& k, xcb_window_t w, xcb_atom_t property, xcb_atom_t* type, std::vector<uint8_t>* out) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(k.c, xcb_get_property(k.c, 1, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                             nullptr);
  if (!r) return false;
  *type = r->type;
  const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r));
  const int n = xcb_get_property_value_length(r);
  const bool incr = r->type == k.atoms.incr;
  if (!incr) out->assign(p, p + n);
  free(r);
  if (!incr) return true;
  // The owner sends the data in parts, each once the last was taken (deleting the property asks for more),
  // and an empty part at the end.
  out->clear();
  for (;;) {
    x11::Event e = x11::WaitFor(
        k.c, kTransferMs,
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return pn->window == w && pn->atom == property && pn->state == XCB_PROPERTY_NEW_VALUE;
        },
        [&](xcb_generic_event_t* e) { Note(k, e); });
    if (!e) return false;
    r = xcb_get_property_reply(k.c, xcb_get_property(k.c, 1, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                               nullptr);
    if (!r) return false;
    *type = r->type;
    p = static_cast<const uint8_t*>(xcb_get_property_value(r));
    const int part = xcb_get_property_value_length(r);
    out->insert(out->end(), p, p + part);
    free(r);
    if (part == 0) return true;
    if (out->size() > kMaxTransfer) return false;
  }
}

// The selection's contents in one target; nullopt when the owner refuses or does not answer in time.
std::optional<std::vector<uint8_t>> Convert(Connection& k, xcb_atom_t target, xcb_atom_t* type) {
  xcb_delete_property(k.c, k.window, k.atoms.transfer);
  xcb_convert_selection(k.c, k.window, k.atoms.clipboard, target, k.atoms.transfer, XCB_CURRENT_TIME);
  x11::Event e = x11::WaitFor(
      k.c, kTransferMs,
      [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        return n->requestor == k.window && n->selection == k.atoms.clipboard && n->target == target;
      },
      [&](xcb_generic_event_t* e) { Note(k, e); });
  if (!e || reinterpret_cast<xcb_selection_notify_event_t*>(e.get())->property == XCB_NONE) return std::nullopt;
  std::vector<uint8_t> data;
  if (!ReadProperty(k, k.window, k.atoms.transfer, type, &data)) return std::nullopt;
  return data;
}

std::string WindowText(Connection& k, xcb_window_t w, xcb_atom_t property) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(k.c, xcb_get_property(k.c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  if (!r) return "";
  std::string s(static_cast<const char*>(xcb_get_property_value(r)),
                static_cast<size_t>(xcb_get_property_value_length(r)));
  free(r);
  return s;
}

bool Executable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The owner program: RYX_CLIPBOARD_OWNER, beside the running program, the build tree's (for a program run from
// there), or on the PATH.
std::string OwnerProgram() {
  if (const char* p = getenv("RYX_CLIPBOARD_OWNER"); p && *p) return p;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (Executable(dir + "ryx-clipboard-owner")) return dir + "ryx-clipboard-owner";
  }
  // Installed, it is beside every program that puts something on the clipboard; in the build tree, elsewhere.
  if (const std::string build = ryx::BuildFolder(); !build.empty()) {
    if (Executable(build + "/" + RYX_BUILT_CLIPBOARD_OWNER)) return build + "/" + RYX_BUILT_CLIPBOARD_OWNER;
  }
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && Executable(dir + "/ryx-clipboard-owner")) return dir + "/ryx-clipboard-owner";
  }
  return "";
}

void AddRecord(std::vector<uint8_t>* out, uint32_t kind, const void* data, size_t n) {
  uint8_t head[12];
  memcpy(head, &kind, 4);
  const uint64_t length = n;
  memcpy(head + 4, &length, 8);
  out->insert(out->end(), head, head + 12);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + n);
}

bool SendAll(int fd, const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

bool Active() {
  std::lock_guard<std::mutex> lk(g_mu);
  return Get() != nullptr;
}

uint64_t Session() {
  std::lock_guard<std::mutex> lk(g_mu);
  Connection* k = Get();
  return k ? k->session : 0;
}

bool Owned() {
  std::lock_guard<std::mutex> lk(g_mu);
  Connection* k = Get();
  if (!k) return false;
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(k->c, xcb_get_selection_owner(k->c, k->atoms.clipboard), nullptr);
  const bool owned = r && r->owner != XCB_NONE;
  free(r);
  return owned;
}

bool ChangeSeen() {
  std::lock_guard<std::mutex> lk(g_mu);
  Connection* k = Get();
  if (!k) return false;
  NoteWaiting(*k);
  return k->seen;
}

bool Take(const std::string& store_path, const Mark& known, Contents* contents, Mark* mark) {
  std::lock_guard<std::mutex> lk(g_mu);
  Connection* k = Get();
  if (!k) return false;
  NoteWaiting(*k);
  if (!k->seen) return false;
  k->seen = false;
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(k->c, xcb_get_selection_owner(k->c, k->atoms.clipboard), nullptr);
  const xcb_window_t owner = r ? r->owner : XCB_NONE;
  free(r);
  // Nobody holds it (its owner ended): the store keeps what it had, as a clipboard manager would.
  if (owner == XCB_NONE) return false;
  const uint32_t stamp = owner == k->last_event.owner ? k->last_event.stamp : 0;
  if (owner == known.owner && (stamp == 0 || stamp == known.stamp)) return false;
  if (owner == k->window || WindowText(*k, owner, k->atoms.store) == store_path) return false;  // ours

  *contents = Contents{};
  *mark = {owner, stamp};
  xcb_atom_t type = 0;
  std::optional<std::vector<uint8_t>> targets = Convert(*k, k->atoms.targets, &type);
  std::vector<xcb_atom_t> offered;
  if (targets && targets->size() % 4 == 0) {
    offered.resize(targets->size() / 4);
    memcpy(offered.data(), targets->data(), targets->size());
  }
  auto offers = [&](xcb_atom_t a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  // File managers offer the files they copy as a URI list, some as nothing else.
  for (xcb_atom_t t : {k->atoms.utf8_string, k->atoms.text_plain_utf8, k->atoms.string, k->atoms.text,
                       k->atoms.text_plain, k->atoms.uri_list}) {
    if (!offers(t)) continue;
    if (auto data = Convert(*k, t, &type)) {
      std::string text(data->begin(), data->end());
      text = text.substr(0, text.find('\0'));
      contents->text = type == XCB_ATOM_STRING ? x11::Latin1ToUtf8(text) : text;
      break;
    }
  }
  // A program that offers text and a picture is taken at its word for the text.
  if (!contents->text && offers(k->atoms.image_bmp)) {
    if (auto data = Convert(*k, k->atoms.image_bmp, &type)) contents->dib = BmpFileToDib(*data);
  }
  return true;
}

DWORD Publish(const std::string& store_path, const Contents& contents, Mark* mark) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!Get()) return ERROR_NOT_SUPPORTED;
  }
  const std::string program = OwnerProgram();
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  std::vector<uint8_t> input(kOwnerMagic, kOwnerMagic + strlen(kOwnerMagic));
  AddRecord(&input, kRecordStore, store_path.data(), store_path.size());
  if (contents.text) AddRecord(&input, kRecordText, contents.text->data(), contents.text->size());
  if (contents.dib) {
    const std::vector<uint8_t> bmp = DibToBmpFile(*contents.dib);
    if (!bmp.empty()) AddRecord(&input, kRecordBmp, bmp.data(), bmp.size());
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  // It outlives its caller: it must hold none of the caller's files (locks among them).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  if (spawned != 0) {
    close(sv[0]);
    return ERROR_FILE_NOT_FOUND;
  }
  const bool sent = SendAll(sv[0], input);
  shutdown(sv[0], SHUT_WR);
  const std::string line = sent ? ReadLine(sv[0], kOwnerStartMs) : "";
  close(sv[0]);
  // The first process ends as soon as the owner has left it (or failed).
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unsigned long window = 0, stamp = 0;
  if (sscanf(line.c_str(), "owner %lu %lu", &window, &stamp) != 2) return ERROR_TIMEOUT;
  *mark = {static_cast<uint32_t>(window), static_cast<uint32_t>(stamp)};
  return ERROR_SUCCESS;
}

std::vector<uint8_t> DibToBmpFile(const std::vector<uint8_t>& dib) {
  if (dib.size() < 40) return {};
  const uint32_t header = LoadLe32(dib.data());
  const uint16_t bits = LoadLe16(dib.data() + 14);
  const uint32_t compression = LoadLe32(dib.data() + 16);
  const uint32_t used = LoadLe32(dib.data() + 32);
  if (header < 40 || header > dib.size()) return {};
  uint64_t colours = bits <= 8 ? (used ? used : (1u << bits)) * 4ull : used * 4ull;
  if (header == 40 && compression == kBiBitfields) colours += 12;  // the three masks follow the header
  const uint64_t offset = 14 + header + colours;
  if (offset > 14 + dib.size()) return {};
  std::vector<uint8_t> file(14);
  file[0] = 'B';
  file[1] = 'M';
  StoreLe32(file.data() + 2, static_cast<uint32_t>(14 + dib.size()));
  StoreLe32(file.data() + 10, static_cast<uint32_t>(offset));
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

std::optional<std::vector<uint8_t>> BmpFileToDib(const std::vector<uint8_t>& file) {
  if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  return std::vector<uint8_t>(file.begin() + 14, file.end());
}

}  // namespace ryx::clipboard::desktop
