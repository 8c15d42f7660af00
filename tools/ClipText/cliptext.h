// ClipText's work, apart from its entry point so that tests can reach every path of it.
#pragma once

#include <string>

namespace ryx::cliptext {

// The text of the command line after the program's name. The shell has already split the line and taken the
// quotes away, so the arguments are joined with single blanks.
std::string CommandTail(int argc, const char* const* argv);

// Puts the text on the clipboard as CF_TEXT in place of everything that was there. 0 when it is there, 1
// otherwise (an empty text included). The memory for it goes to the clipboard or is freed, whatever happens.
int PutTextOnClipboard(const std::string& text);

}  // namespace ryx::cliptext
