// What each page hides or greys by board ID, written out once for the tests that check it.
#pragma once

#include <cstdint>
#include <set>

#include "panel/PanelBoard.h"
#include "panel/TestPatternPage.h"
#include "panel/VideoProcessingPage.h"
#include "panel/VideoSettingsPage.h"

namespace panel_test {

inline bool SecondGeneration(uint32_t id) { return id == kBoardPemu2 || id == kBoardPemu2Single; }
inline bool Analog(uint32_t id) { return id == kBoardPemuLS || id == kBoardPemuLH; }

// The controls of a page that the page hides on this board (beyond what its template hides).
inline std::set<int> HiddenByPage(WORD dialog, uint32_t id) {
  using V = VideoSettingsPage;
  if (dialog != V::kTemplate) return {};
  if (SecondGeneration(id)) return {V::kAnalogOutputFormat, V::kAnalogInputFormat, V::kAnalogInputLabel,
                                    V::kAnalogOutputLabel};
  if (Analog(id)) {
    return {V::kDownConvertModeLabel, V::kDownConvertMode, V::kSecondaryFormat, V::kSecondaryFormatLabel,
            V::kInputSelect2,         V::kSecondaryGroup,  V::kInput2FormatName};
  }
  return {V::kDownConvertModeLabel, V::kDownConvertMode,   V::kSecondaryFormat,  V::kSecondaryFormatLabel,
          V::kInputSelect0,         V::kInputSelect1,      V::kInputSelect2,     V::kSecondaryGroup,
          V::kAnalogInputLabel,     V::kAnalogInputFormat, V::kAnalogOutputLabel, V::kAnalogOutputFormat};
}

}  // namespace panel_test
