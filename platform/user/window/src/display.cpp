// Whether there is a display to show windows on, asked before Qt starts: Qt ends a program that names an X
// display it cannot reach, and a program the user started without one should say so rather than run unseen.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "ryx/winuser.h"

namespace ryx::user {

namespace {

bool Set(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

std::string XProblem() {
  const std::string display = getenv("DISPLAY");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  return failed ? "the X display \"" + display + "\" cannot be reached" : "";
}

}  // namespace

std::string DisplayProblem() {
  if (Set("QT_QPA_PLATFORM")) {
    // The user chose Qt's platform; only the X one needs the display checked.
    const std::string platform = getenv("QT_QPA_PLATFORM");
    if (platform.rfind("xcb", 0) != 0) return "";
    return Set("DISPLAY") ? XProblem() : "DISPLAY is unset";
  }
  if (Set("DISPLAY")) {
    std::string problem = XProblem();
    // A Wayland desktop without its X server still shows windows.
    return problem.empty() || Set("WAYLAND_DISPLAY") ? "" : problem;
  }
  return Set("WAYLAND_DISPLAY") ? "" : "DISPLAY and WAYLAND_DISPLAY are unset";
}

}  // namespace ryx::user
