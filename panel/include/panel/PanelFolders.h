// Where the panel keeps its files, all absolute so that nothing depends on the folder it was started from:
// its data folder (the media-player switch's hive files and the runtime it installs), the platform's system
// folder (where the switch installs the stub filter) and the folder of the panel's own program file.
#pragma once

#include <string>

// Each returns false, with the thread's last error set, when the folder cannot be named or made. The data
// and system folders are created (mode 0700) when missing.
//   data folder:   $XDG_DATA_HOME/ryx/panel, else ~/.local/share/ryx/panel
//   system folder: $XDG_DATA_HOME/ryx/system32, else ~/.local/share/ryx/system32
bool PanelDataFolder(std::string& folder);
bool SystemFolder(std::string& folder);
bool ProgramFolder(std::string& folder);
