// The frame-buffer plug-in's bitmap: the imaging kit's Windows bitmap with a card of board 0, which copies
// rectangles of itself into channel 1's frame and captures a frame of input 1 into itself.
#pragma once

#include <cstdint>

#include "devlib/COrx2Card.h"
#include "ryx/imaging/winbmp.h"

class COrxWinBmp : public CWinBmp {
 public:
  // Wraps a host's bitmap (pixels used in place), opens the board and puts channel 1 in 32-bit pixels.
  COrxWinBmp(const BITMAPINFOHEADER* header, BYTE* bits, uint16_t board);
  // A new 32-bit bitmap with alpha; opens the board.
  COrxWinBmp(LONG width, LONG height, uint16_t board);
  ~COrxWinBmp() override;

  const char* GetClassName() const override { return "COrxWinBmp"; }

  bool OpenBoard();
  void CloseBoard();
  // Copies the rectangle (bitmap coordinates, lines from the top) to the same place in channel 1's frame,
  // clipped to the bitmap and to the frame.
  bool CopyRectToFrameBuffer(int x, int y, int width, int height);
  // Freezes a frame of input 1 and converts as much of it as the bitmap and the frame both hold into the
  // bitmap (field capture: every second line, each twice), then saves the bitmap as a BMP file.
  bool CaptureFrame(const char* bmpPath, bool fieldCapture);

  COrx2Card& Card() { return card_; }

 private:
  COrx2Card card_;
  uint16_t m_nBoard;
  uint32_t m_nCaptureDelay = 100;
};
