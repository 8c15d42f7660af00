// Whether windows can be shown to a person: a display is named, or a window platform was chosen outright
// (QT_QPA_PLATFORM, as the tests choose the offscreen one and answer its dialogs themselves).
#pragma once

#include <cstdlib>

namespace ryx::user {

inline bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace ryx::user
