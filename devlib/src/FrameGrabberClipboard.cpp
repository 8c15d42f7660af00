/*
 * Copies a bitmap's packed DIB bytes into movable global memory and hands that memory to the
 * clipboard as CF_DIB; every failure after the allocation frees the memory, unless
 * SetClipboardData has taken it.
 */
#include "FrameGrabberClipboard.h"

#include <cstring>
#include <vector>

#include "ryx/clipboard.h"
#include "ryx/imaging/winbmp.h"

bool PutImageOnClipboard(const CWinBmp& image) {
  const std::vector<BYTE> dib = image.GetPackedDIB();
  if (dib.empty()) return false;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  if (!memory) return false;
  void* p = GlobalLock(memory);
  if (!p) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(p, dib.data(), dib.size());
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  // Once taken, the memory belongs to the clipboard.
  const bool taken = SetClipboardData(CF_DIB, memory) != nullptr;
  if (!taken) GlobalFree(memory);
  CloseClipboard();
  return taken;
}
