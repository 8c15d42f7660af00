/*
 * Helpers an X clipboard program needs over XCB: interning the clipboard protocol's atoms, making
 * a hidden window, waiting for chosen events against a deadline, reading the server's time,
 * converting between Latin-1 and UTF-8, and sizing property writes. ServerTime is built on WaitFor
 * and needs a window that selects property changes, such as one from MakeWindow, so that the
 * change it causes comes back as an event. Events WaitFor takes off the queue but does not want go
 * to `other` when one is given and are freed otherwise.
 */
#include "x11.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "desktop.h"

namespace ryx::clipboard::x11 {

// Every intern request is sent before any reply is read, so the list costs one round trip. A
// missing reply leaves that atom at its old value (0 in a fresh Atoms) and makes the result false,
// but the loop still collects the remaining replies.
bool InternAtoms(xcb_connection_t* c, Atoms* a) {
  struct Name {
    const char* name;
    xcb_atom_t* atom;
  } names[] = {{"CLIPBOARD", &a->clipboard},
               {"TARGETS", &a->targets},
               {"TIMESTAMP", &a->timestamp},
               {"MULTIPLE", &a->multiple},
               {"UTF8_STRING", &a->utf8_string},
               {"TEXT", &a->text},
               {"text/plain", &a->text_plain},
               {"text/plain;charset=utf-8", &a->text_plain_utf8},
               {"text/uri-list", &a->uri_list},
               {"image/bmp", &a->image_bmp},
               {"INCR", &a->incr},
               {desktop::kStoreProperty, &a->store},
               {"_RYX_CLIPBOARD_TRANSFER", &a->transfer},
               {desktop::kSessionProperty, &a->session}};
  // STRING is predefined by the core protocol, so it needs no request.
  a->string = XCB_ATOM_STRING;
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const Name& n : names) cookies.push_back(xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(n.name)), n.name));
  bool ok = true;
  for (size_t i = 0; i < cookies.size(); ++i) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookies[i], nullptr);
    if (!r) {
      ok = false;
      continue;
    }
    *names[i].atom = r->atom;
    free(r);
  }
  return ok;
}

// Makes a 1x1 input-only child of the first screen's root that selects only property changes and
// is never mapped; 0 when the setup gives no screen.
xcb_window_t MakeWindow(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return 0;
  xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  return w;
}

Event WaitFor(xcb_connection_t* c, int ms, const std::function<bool(xcb_generic_event_t*)>& want,
              const std::function<void(xcb_generic_event_t*)>& other) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  xcb_flush(c);
  for (;;) {
    // Events already queued are handled first; xcb_poll_for_event never blocks.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if (want(e)) return Event(e, &free);
      if (other) other(e);
      free(e);
    }
    if (xcb_connection_has_error(c)) return Event(nullptr, &free);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Event(nullptr, &free);
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // Sleeps on the socket at most 100 ms at a time so the deadline is rechecked; with 250 ms left
    // it sleeps 100, 100, then 50.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

xcb_timestamp_t ServerTime(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, int ms,
                           const std::function<void(xcb_generic_event_t*)>& other) {
  // Appending zero bytes leaves the property as it was yet still makes the server send a
  // PropertyNotify, whose time field is the server's current time.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
  Event e = WaitFor(
      c, ms,
      [&](xcb_generic_event_t* e) {
        // Masking with 0x7F drops the bit X sets on events delivered by SendEvent, so such copies
        // match as well.
        if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == window && p->atom == property;
      },
      other);
  return e ? reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time : 0;
}

// Each byte from 0x80 up becomes two bytes: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto ch = static_cast<unsigned char>(s[i]);
    // The lead byte alone picks the sequence length; a continuation byte found where a lead is
    // expected counts as length 1.
    size_t len = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
    if (len == 2 && i + 1 < s.size()) {
      // C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9; two-byte sequences above 0xFF become '?'.
      const unsigned code = ((ch & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out += code < 0x100 ? static_cast<char>(code) : '?';
    } else {
      out += len == 1 && ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    // Three- and four-byte sequences become one '?' and are skipped whole; a sequence cut off by
    // the string's end skips only what is left, e.g. a lone final 0xC3 gives '?' and advances 1.
    i += std::min(len, s.size() - i);
  }
  return out;
}

size_t MaxPropertyBytes(xcb_connection_t* c) {
  // The request's own header and the property's name and type take a few words of it.
  const uint32_t words = xcb_get_maximum_request_length(c);
  // The maximum is in 4-byte words; 65535 words gives (65535 - 64) * 4 = 261884 bytes, and 64
  // words or fewer gives 0.
  return words > 64 ? (static_cast<size_t>(words) - 64) * 4 : 0;
}

}  // namespace ryx::clipboard::x11
