// What the desktop clipboard's watcher (desktop.cpp) and its owner program (owner_main.cpp) share of X.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ryx::clipboard::x11 {

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, multiple = 0, utf8_string = 0, string = 0, text = 0,
             text_plain = 0, text_plain_utf8 = 0, uri_list = 0, image_bmp = 0, incr = 0, store = 0, transfer = 0,
             session = 0;
};
// False when the display did not answer.
bool InternAtoms(xcb_connection_t* c, Atoms* atoms);

// An unmapped window that sees changes of its own properties (for timestamps and incremental transfers).
xcb_window_t MakeWindow(xcb_connection_t* c);

// The server time now, learnt from a property change on `window` (other events meanwhile go to `other`).
// 0 when the display does not answer within `ms`.
xcb_timestamp_t ServerTime(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, int ms,
                           const std::function<void(xcb_generic_event_t*)>& other);

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&free)>;
// The next event for which `want` holds, waiting at most `ms` of real time; events that do not match go to
// `other`. Null on timeout or when the connection failed.
Event WaitFor(xcb_connection_t* c, int ms, const std::function<bool(xcb_generic_event_t*)>& want,
              const std::function<void(xcb_generic_event_t*)>& other);

// ISO 8859-1 (the STRING type) and UTF-8; characters Latin-1 lacks become '?'.
std::string Latin1ToUtf8(const std::string& s);
std::string Utf8ToLatin1(const std::string& s);

// The largest property this connection can write in one request, in bytes.
size_t MaxPropertyBytes(xcb_connection_t* c);

}  // namespace ryx::clipboard::x11
