// PemuInstaller: the menu at the top of the installation medium. Each button starts a setup program of the
// medium or shows one of its documents; setups run on after the menu is closed.
#include <cstdio>
#include <cstdlib>

#include "installer_dialog.h"
#include "ryx/cli.h"
#include "resource.h"

namespace {
const ryx::cli::Program kProgram(
    "PemuInstaller", {""},
    "The menu at the top of the installation medium: each button starts a setup program of the medium (found\n"
    "beside this program) or shows one of its documents. Needs a display.",
    {});
}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (!args->Positional().empty()) return kProgram.Usage("unexpected " + args->Positional()[0]);
  // A menu on no screen could never be closed.
  bool display = false;
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    display = display || (v && *v);
  }
  if (!display) {
    std::fputs("PemuInstaller: there is no display to show the installer on.\n", stderr);
    return 1;
  }
  pemu::InstallerDialog dialog(pemu::InstallerModule(), pemu::InstallerFolder());
  dialog.Run();
  return 0;
}
