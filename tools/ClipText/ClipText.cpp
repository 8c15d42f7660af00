// ClipText: puts its command line after the program's name on the clipboard as text, for a script to hand a
// file name to the control panel (which, with its automatic download on, loads the picture it names).
//
//   ClipText TEXT...
//
// Exit status: 0 when the text is on the clipboard, 1 otherwise (no text, or the clipboard refused it).
#include "cliptext.h"

int main(int argc, char** argv) {
  return ryx::cliptext::PutTextOnClipboard(ryx::cliptext::CommandTail(argc, argv));
}
