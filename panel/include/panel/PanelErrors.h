// How the panel's window handlers report failures that must not end the panel: a text thrown by the
// bit-file classes, or an exception of the device access library or the imaging kit, is shown in a box
// captioned "Oops" and the handler returns. WinException (allocation failures included) passes on to the
// entry point, which reports it and ends.
#pragma once

#include <functional>

// Shows `text` in a message box captioned "Oops" (no owner).
void ShowOops(const char* text);

// Runs `handler`; returns false when it failed and the failure was shown.
bool RunShowingErrors(const std::function<void()>& handler);
