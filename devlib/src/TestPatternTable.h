// The stored line images of the eight table test patterns and the segments that place them, per video
// standard. The images are packed 10-bit 4:2:2 lines, built once from the plateau levels of each pattern.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTablePatternCount = 8;
inline constexpr uint32_t kSegmentsPerStandard = 8;
inline constexpr uint32_t kPatternStandards = 6;  // rows 0-5; row 4 repeats row 0 and is not read

struct TestPatternSegment {
  uint32_t first = 0;
  uint32_t last = 0;
  const uint32_t* image = nullptr;  // null: segment not used
};

struct TestPatternTableEntry {
  const char* name = nullptr;
  TestPatternSegment segments[kPatternStandards][kSegmentsPerStandard];
};

// The eight entries in pattern index order (0 "100% ColorBars" to 7 "Multi Pattern").
const TestPatternTableEntry* GetTestPatternTable();
