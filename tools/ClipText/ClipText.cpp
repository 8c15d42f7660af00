// ClipText: puts its command line after the program's name on the clipboard as text, for a script to hand a
// file name to the control panel (which, with its automatic download on, loads the picture it names).
//
//   ClipText TEXT...
//
// Exit status: 0 when the text is on the clipboard, 1 otherwise (no text, or the clipboard refused it).
#include <cstdio>
#include <cstring>

#include "cliptext.h"
#include "ryx/cli.h"

int main(int argc, char** argv) {
  // "--help" or "--version" alone is asked of the tool; any other line is the text, as it stands.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: ClipText TEXT...\n\n"
        "Puts TEXT (the arguments joined with single blanks) on the clipboard, the desktop's when there is a\n"
        "display, as the only thing there. With the control panel's automatic clipboard download on, the path of a\n"
        "picture put there is loaded into the board. Exits with 0 when the text is on the clipboard, 1 otherwise.\n",
        stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ClipText %s\n", ryx::cli::Version());
    return 0;
  }
  return ryx::cliptext::PutTextOnClipboard(ryx::cliptext::CommandTail(argc, argv));
}
