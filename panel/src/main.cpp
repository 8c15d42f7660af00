// PemuControlPanel: the control panel program. SIGINT, SIGTERM and SIGHUP close the main window as "Exit"
// does, whatever box is open, so the tray icon goes and the clipboard chain is left in order; a second signal
// ends the program at once.
//
// It lives in the desktop's notification area, so without a display it stops and says so, unless it is
// asked to run offscreen (for scripts and headless machines: commands and the clipboard still work).
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "panel/PanelApp.h"
#include "panel/PanelResources.h"
#include "panel/PanelSignals.h"
#include "ryx/cli.h"

namespace {

const ryx::cli::Program kProgram(
    "PemuControlPanel", {"[--offscreen]"},
    "The control panel of one Pemu HD board: an icon in the desktop's notification area (or a small window at\n"
    "the bottom right of the screen where the desktop has none) whose menu opens the board's settings. Each\n"
    "start takes the lowest board number that has no panel yet; \"Exit\" in the menu ends it.",
    {{"--offscreen", "", "run without a display (nothing shown; commands and clipboard downloads work)"}});

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (!args->Positional().empty()) return kProgram.Usage("unexpected " + args->Positional()[0]);
  if (args->Has("--offscreen")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's remarks about what an offscreen screen cannot do (raise a window, ...) are of no use here.
    setenv("QT_LOGGING_RULES", "default.warning=false", 0);
  } else if (const std::string problem = ryx::user::DisplayProblem(); !problem.empty()) {
    return kProgram.Fail("no display (" + problem +
                         "). Start it from a desktop session, or with --offscreen to run it without one.");
  }
  // Before any thread starts, so only the signal thread takes them.
  EndOnTerminationSignals();

  // The entry point does not look at its command line.
  char command_line[] = "";
  return WinMain(PanelModule(), nullptr, command_line, SW_SHOWDEFAULT);
}
