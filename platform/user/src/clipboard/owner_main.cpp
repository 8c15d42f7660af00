// ryx-clipboard-owner: holds what a program put on the clipboard as the desktop's clipboard (the X CLIPBOARD
// selection), after that program has ended, as xclip does. The clipboard library starts it; nobody else
// needs to.
//
//   ryx-clipboard-owner    standard input: the contents (desktop.h: "RYXCLIP1" and records); standard
//                          output: one line, "owner <window> <time>" once it owns the selection, or
//                          "error <why>". It then leaves its caller's session and serves the selection
//                          until another program takes it or the display goes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "x11.h"

namespace {

using namespace ryx::clipboard;

constexpr uint64_t kMaxInput = 512ull << 20;
constexpr int kAnswerMs = 5000;

bool ReadAll(int fd, std::vector<uint8_t>* out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->insert(out->end(), buf, buf + n);
    if (out->size() > kMaxInput) return false;
  }
}

struct Input {
  std::string store;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> bmp;
};

bool Parse(const std::vector<uint8_t>& in, Input* out) {
  const size_t magic = strlen(desktop::kOwnerMagic);
  if (in.size() < magic || memcmp(in.data(), desktop::kOwnerMagic, magic) != 0) return false;
  for (size_t at = magic; at < in.size();) {
    if (in.size() - at < 12) return false;
    uint32_t kind;
    uint64_t length;
    memcpy(&kind, &in[at], 4);
    memcpy(&length, &in[at + 4], 8);
    at += 12;
    if (length > in.size() - at) return false;
    const auto* p = in.data() + at;
    switch (kind) {
      case desktop::kRecordStore:
        out->store.assign(reinterpret_cast<const char*>(p), length);
        break;
      case desktop::kRecordText:
        out->text = std::string(reinterpret_cast<const char*>(p), length);
        break;
      case desktop::kRecordBmp:
        out->bmp = std::vector<uint8_t>(p, p + length);
        break;
      default:
        break;  // a record of a later version
    }
    at += length;
  }
  return true;
}

void Say(const std::string& line) {
  const std::string l = line + "\n";
  if (write(1, l.data(), l.size()) < 0) {
    // The caller gave up waiting; it learns nothing either way.
  }
}

class Owner {
 public:
  Owner(xcb_connection_t* c, const x11::Atoms& a, xcb_timestamp_t t, Input in)
      : c_(c), a_(a), t_(t), in_(std::move(in)), max_(x11::MaxPropertyBytes(c)) {}

  // Until another program takes the selection or the display goes.
  void Serve() {
    while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
      const uint8_t type = e->response_type & 0x7F;
      bool done = false;
      if (type == XCB_SELECTION_REQUEST) {
        Answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
      } else if (type == XCB_SELECTION_CLEAR) {
        done = reinterpret_cast<xcb_selection_clear_event_t*>(e)->selection == a_.clipboard;
      }
      free(e);
      if (done) return;
    }
  }

 private:
  void Answer(const xcb_selection_request_event_t& r) {
    // Old clients name no property: the target is the property then.
    const xcb_atom_t property = r.property ? r.property : r.target;
    const bool ok = r.selection == a_.clipboard && Put(r.requestor, property, r.target);
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = ok ? property : XCB_NONE;
    xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }

  bool Put(xcb_window_t to, xcb_atom_t property, xcb_atom_t target) {
    if (target == a_.targets) {
      std::vector<xcb_atom_t> t = {a_.targets, a_.timestamp};
      if (in_.text) t.insert(t.end(), {a_.utf8_string, a_.text_plain_utf8, a_.string, a_.text, a_.text_plain});
      if (in_.bmp) t.push_back(a_.image_bmp);
      return Write(to, property, XCB_ATOM_ATOM, 32, t.data(), t.size());
    }
    if (target == a_.timestamp) return Write(to, property, XCB_ATOM_INTEGER, 32, &t_, 1);
    if (in_.text && (target == a_.utf8_string || target == a_.text || target == a_.text_plain_utf8)) {
      const xcb_atom_t type = target == a_.text_plain_utf8 ? target : a_.utf8_string;
      return Write(to, property, type, 8, in_.text->data(), in_.text->size());
    }
    if (in_.text && (target == a_.string || target == a_.text_plain)) {
      const std::string latin1 = x11::Utf8ToLatin1(*in_.text);
      return Write(to, property, target, 8, latin1.data(), latin1.size());
    }
    if (in_.bmp && target == a_.image_bmp) return Write(to, property, target, 8, in_.bmp->data(), in_.bmp->size());
    return false;
  }

  // In one piece; a picture larger than one request can carry is refused rather than sent in parts.
  bool Write(xcb_window_t to, xcb_atom_t property, xcb_atom_t type, uint8_t format, const void* data, size_t n) {
    if (n * format / 8 > max_) return false;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, to, property, type, format, static_cast<uint32_t>(n), data);
    return true;
  }

  xcb_connection_t* c_;
  x11::Atoms a_;
  xcb_timestamp_t t_;
  Input in_;
  size_t max_;
};

}  // namespace

int main() {
  std::vector<uint8_t> raw;
  Input in;
  if (!ReadAll(0, &raw) || !Parse(raw, &in)) {
    Say("error the contents could not be read");
    return 1;
  }
  raw.clear();
  raw.shrink_to_fit();
  // The caller waits for this first process; the owner lives on in the second, in a session of its own, so
  // that neither the caller's end nor its terminal ends it.
  const pid_t child = fork();
  if (child < 0) {
    Say("error no process for the owner");
    return 1;
  }
  if (child > 0) return 0;
  setsid();

  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  x11::Atoms a;
  if (xcb_connection_has_error(c) || !x11::InternAtoms(c, &a)) {
    Say("error the display does not answer");
    return 1;
  }
  const xcb_window_t w = x11::MakeWindow(c);
  // Watchers of the same store know this owner for theirs: what it serves is already in their store.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, a.store, a.utf8_string, 8, static_cast<uint32_t>(in.store.size()),
                      in.store.data());
  const xcb_timestamp_t t = x11::ServerTime(c, w, a.store, kAnswerMs, nullptr);
  if (!t) {
    Say("error the display does not answer");
    return 1;
  }
  xcb_set_selection_owner(c, w, a.clipboard, t);
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a.clipboard), nullptr);
  const bool owned = owner && owner->owner == w;
  free(owner);
  if (!owned) {
    Say("error another program took the clipboard at the same moment");
    return 1;
  }
  Say("owner " + std::to_string(w) + " " + std::to_string(t));
  // Nothing more is said: the caller's pipes and terminal are let go.
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  Owner(c, a, t, std::move(in)).Serve();
  xcb_disconnect(c);
  return 0;
}
