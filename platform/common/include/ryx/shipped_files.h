// Where a program finds the files that come with it (plug-ins, helper programs, the board host). An installed
// program finds them under its own installation prefix and nowhere else, wherever the prefix was installed or
// copied to; a program run from the build tree finds the build's. Only paths relative to the prefix or to the
// build folder are compiled in, never a path of the build.
#pragma once

#include <string>

namespace ryx {

// The installation prefix of the running program: PREFIX for PREFIX/<bindir>/program, and for the programs
// installed in folders of their own, PREFIX/<libdir>/ryx/FOLDER/program. Empty when it is not installed.
std::string InstallPrefix();

// The build folder the running program sits in: the nearest folder above it that holds CMakeCache.txt. Empty
// for an installed program, or one run from anywhere else.
std::string BuildFolder();

// A file that comes with the programs: PREFIX/`installed` for an installed program (whether it is there or
// not), BUILD/`built` for one run from the build tree, else empty. Both paths are relative.
std::string ShippedFile(const std::string& installed, const std::string& built);

// Where the install rules put programs and libraries, relative to the prefix ("bin", "lib").
const char* InstallBinDir();
const char* InstallLibDir();

}  // namespace ryx
