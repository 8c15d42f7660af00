// The board's video processor: foreground and background crosspoints, mix, split (wipe or slit) and key
// modes, and what channel 2's output shows, through registers 9 to 12. Adds no data to the test-pattern
// class it derives from.
#pragma once

#include <cstdint>

#include "devlib/COrx2TestPattern.h"

class COrx2VidProc : public COrx2TestPattern {
 public:
  // Opens nothing.
  COrx2VidProc() = default;
  // Opens the board, as the test-pattern class does.
  COrx2VidProc(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF)
      : COrx2TestPattern(board, showErrors, typeMask) {}
  ~COrx2VidProc() override = default;

  // Source 0-15 into one nibble of RegVidProcXptControl. A larger source would spill into the next
  // crosspoint: it is refused and nothing is written.
  bool SetForegroundVideoCrosspoint(uint32_t source);
  bool SetBackgroundVideoCrosspoint(uint32_t source);
  bool SetForegroundKeyCrosspoint(uint32_t source);
  bool SetBackgroundKeyCrosspoint(uint32_t source);
  // The field; 0 when the register cannot be read.
  uint32_t GetForegroundVideoCrosspoint();
  uint32_t GetBackgroundVideoCrosspoint();

  // 0 mix, 1 split, 2 key; any other value leaves the mode field 0.
  bool SetVidProcMode(uint32_t mode);
  // 0, 1 or 2; any other value clears the field.
  bool SetCh2OutputMode(uint32_t mode);
  // 0 horizontal wipe, 1 vertical wipe, 2 horizontal slit, 3 vertical slit.
  bool SetSplitMode(uint32_t mode);
  // RegSplitControl >> 30; 0 when the register cannot be read.
  uint32_t GetSplitMode();
  // 16.16 fractions of the picture (0x10000 = all of it; larger values count as 0x10000). Each writes only
  // in its own split modes (wipe 0-1, slit 2-3) and does nothing in the others.
  bool SetWipePositionAndSoftness(uint32_t position, uint32_t softness);
  bool SetSlitStartAndWidth(uint32_t start, uint32_t width);
  bool SetMixCoefficient(uint32_t value);
  // Foreground video and key 0, background video and key 1, mix mode, coefficient 1.0.
  bool Reset();

 private:
  struct Extent {
    int32_t extent;
    int32_t offset;
  };
  // The split's extent in samples or lines and its fixed position offset, by split mode and active size.
  Extent SplitExtent(uint32_t mode);
  bool SetCrosspoint(uint32_t mask, uint32_t shift, uint32_t source);
};
