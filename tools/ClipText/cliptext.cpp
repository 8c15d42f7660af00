#include "cliptext.h"

#include <cstring>

#include "ryx/clipboard.h"

namespace ryx::cliptext {

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

int PutTextOnClipboard(const std::string& text) {
  if (text.empty()) return 1;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, text.size() + 1);
  if (!mem) return 1;
  void* bytes = GlobalLock(mem);
  if (!bytes) {
    GlobalFree(mem);
    return 1;
  }
  std::memcpy(bytes, text.c_str(), text.size() + 1);
  GlobalUnlock(mem);

  if (!OpenClipboard(nullptr)) {
    GlobalFree(mem);
    return 1;
  }
  // Until SetClipboardData takes it, the block is ours to free; a clipboard that could not be emptied would
  // keep the old formats beside the new text.
  if (!EmptyClipboard() || !SetClipboardData(CF_TEXT, mem)) {
    GlobalFree(mem);
    CloseClipboard();
    return 1;
  }
  // The change is announced to the clipboard's viewers (the control panel among them) when it is closed.
  return CloseClipboard() ? 0 : 1;
}

}  // namespace ryx::cliptext
