/*
 * Checks the video format table and the lookups built on it: rows by format number, fixed-width
 * display names, packed output timing, format numbers decoded from global-control fields and from
 * input-status fields, and line counts. Each test feeds known numbers and compares them with
 * literal expectations, so these values are what a change to the table must keep. The round-trip
 * test writes every assigned row's standard, geometry and rate into a register word and requires
 * the decoder to name the same format, which ties the table and the decoder together.
 */
#include <gtest/gtest.h>

#include <string>

#include "devlib/Registers.h"
#include "devlib/VideoFormats.h"

namespace {

// Format numbers the tests treat as assigned rows. Every other number below kFormatCount must be
// the empty unassigned row, and the round-trip test writes each of these through its own register
// fields.
const uint32_t kAssigned[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 32, 33, 64, 65};

// Linear scan of kAssigned; the not-detected row is not in the list, so callers test it apart.
bool IsListed(uint32_t format) {
  for (uint32_t f : kAssigned) {
    if (f == format) return true;
  }
  return false;
}

// The standard and geometry are shifted into their fields here, and the rate is merged in by
// GlobalControlWithFrameRate.
uint32_t GlobalControl(uint32_t standard, uint32_t geometry, uint32_t rate) {
  return GlobalControlWithFrameRate((standard << kRegShiftVideoStandard) | (geometry << kRegShiftFrameGeometry),
                                    rate);
}

// Walks every row below kFormatCount. Listed rows and the not-detected row carry padded names.
// Every other row must be empty or zero with the invalid standard, so a lookup of an unassigned
// number yields no usable format.
TEST(VideoFormats, TableShape) {
  for (uint32_t f = 0; f < kFormatCount; ++f) {
    SCOPED_TRACE(f);
    const VideoFormatInfo& info = GetVideoFormatInfo(f);
    const std::string name = info.displayName;
    if (IsListed(f) || f == kFormatUnknown) {
      // Names are padded to 18 characters. Formats 15 and 16 are the exception at 20, as in
      // "1080psf 2K 23.98 Hz." for format 15.
      EXPECT_EQ(name.size(), (f == 15 || f == 16) ? 20u : 18u);
      // The not-detected row has a name, yet it is not an assigned format.
      EXPECT_EQ(IsAssignedVideoFormat(f), f != kFormatUnknown);
    } else {
      EXPECT_EQ(name, "");
      EXPECT_EQ(info.standard, kStandardInvalid);
      EXPECT_EQ(info.geometry, 0u);
      EXPECT_EQ(info.rate, 0u);
      EXPECT_EQ(info.outputTiming, 0u);
      EXPECT_FALSE(IsAssignedVideoFormat(f));
    }
  }
  const VideoFormatInfo& unknown = GetVideoFormatInfo(kFormatUnknown);
  EXPECT_STREQ(unknown.displayName, "Not Detected      ");
  EXPECT_EQ(unknown.standard, kStandardInvalid);
  EXPECT_EQ(unknown.outputTiming, 0u);
  // Past the table: the unassigned row, never a read beyond it.
  EXPECT_EQ(GetVideoFormatInfo(66).standard, kStandardInvalid);
  // The largest 32-bit number also reads as the unassigned row, with a zero timing word.
  EXPECT_EQ(GetVideoFormatInfo(0xFFFFFFFF).outputTiming, 0u);
  // 66 is one past the last listed format, 65.
  EXPECT_FALSE(IsAssignedVideoFormat(66));
}

// For each format, the output timing word must unpack to its vertical and horizontal counts, and
// MakeOutputTiming must rebuild the same word from them, so packing and unpacking are inverses on
// these values. Every 1080 format shown shares 1123 by 1904 whatever its rate, and both 720p rates
// share 745 by 1263.
TEST(VideoFormats, OutputTimingByLineCount) {
  struct Case {
    uint32_t format, vertical, horizontal;
  };
  const Case cases[] = {
      {kFormat1080i5000, 1123, 1904}, {kFormat1080psf2K_2400, 1123, 1904}, {kFormat1080p2398, 1123, 1904},
      {kFormat720p5000, 745, 1263},   {kFormat720p6000, 745, 1263},        {kFormat525_5994, 525, 1440},
      {kFormat625_5000, 623, 1440},   {kFormat1556psf2K1498, 1978, 2204},  {kFormat1556psf2K1500, 1978, 2204},
  };
  for (const Case& c : cases) {
    const uint32_t timing = GetVideoFormatInfo(c.format).outputTiming;
    EXPECT_EQ(OutputTimingVertical(timing), c.vertical) << c.format;
    EXPECT_EQ(OutputTimingHorizontal(timing), c.horizontal) << c.format;
    EXPECT_EQ(MakeOutputTiming(c.vertical, c.horizontal), timing) << c.format;
  }
}

// GetVideoFormatName writes only for numbers up to 34. Unassigned numbers in that range give an
// empty name. From 35 up, including the 1556 formats 64 and 65, the string is left as it was.
TEST(VideoFormats, NamesReachOnlyFormatsUpTo34) {
  struct Case {
    uint32_t format;
    const char* expected;
  };
  const Case cases[] = {
      {0, "Not Detected      "},    {1, "1080i 50.00 Hz.   "},   {6, "1080p sf 23.98 Hz."},
      {15, "1080psf 2K 23.98 Hz."}, {17, "720p 50.00 Hz.    "},  {18, ""},
      {20, ""},                     {32, "525 59.94Hz       "},  {33, "625 50.00Hz       "},
      {34, ""},                     {35, "unchanged"},           {63, "unchanged"},
      {64, "unchanged"},            {65, "unchanged"},           {66, "unchanged"},
      {0xFFFFFFFF, "unchanged"},
  };
  for (const Case& c : cases) {
    // Seeded so that a call which writes nothing can be told apart from one that writes an empty
    // name.
    std::string name = "unchanged";
    GetVideoFormatName(c.format, name);
    EXPECT_EQ(name, c.expected) << c.format;
  }
  // The table itself still holds the 1556 names.
  EXPECT_STREQ(GetVideoFormatInfo(64).displayName, "1556psf 2K 14.98  ");
}

// Every assigned format written through its table row reads back as itself.
TEST(VideoFormats, EveryFormatReadsBackFromItsRegisterFields) {
  // Uses each row's own standard, geometry and rate, so any row the decoder cannot map back to
  // itself fails here.
  for (uint32_t f : kAssigned) {
    const VideoFormatInfo& info = GetVideoFormatInfo(f);
    const VideoFormatReadResult r = VideoFormatFromGlobalControl(GlobalControl(info.standard, info.geometry, info.rate));
    EXPECT_TRUE(r.ok) << f << ": " << r.message;
    EXPECT_EQ(r.format, f);
    EXPECT_TRUE(r.message.empty());
  }
}

// Each row gives a standard, geometry and rate, plus either the expected format or the exact
// failure message. For standard 0 at rates 6 and 7, the geometry picks the 2K or plain variant (10
// gives 2K, 0 or 3 gives plain). At rate 5, geometry 10 still gives 1080i 50. Standard 4 behaves
// the same way at rates 6 and 7. Each standard has its own refusal text, and standards 6 and 7
// fall to the general one.
TEST(VideoFormats, ReadBackRules) {
  struct Case {
    uint32_t standard, geometry, rate;
    uint32_t format;  // 0 = fails
    const char* message;
  };
  const Case cases[] = {
      {0, 10, 7, kFormat1080psf2K_2398, ""},
      {0, 0, 7, kFormat1080psf2398, ""},
      {0, 10, 6, kFormat1080psf2K_2400, ""},
      {0, 3, 6, kFormat1080psf2400, ""},
      {0, 10, 5, kFormat1080i5000, ""},  // geometry matters only at 24 Hz rates
      {0, 0, 1, 0, "Unsupported standard 1080 frame rate requested."},
      {0, 0, 0, 0, "Unsupported standard 1080 frame rate requested."},
      {0, 0, 14, 0, "Unsupported standard 1080 frame rate requested."},
      {1, 1, 8, kFormat720p5000, ""},
      {1, 1, 3, 0, "Unsupported 720 frame rate requested."},
      {2, 2, 4, kFormat525_5994, ""},
      {2, 2, 2, 0, "Unsupported 525 frame rate requested."},
      {2, 2, 5, 0, "Unsupported 525 frame rate requested."},
      {4, 10, 6, kFormat1080p2K_2400, ""},
      {4, 0, 6, kFormat1080p2400, ""},
      {4, 10, 7, kFormat1080p2K_2398, ""},
      {4, 0, 8, 0, "Unsupported 1080p frame rate requested."},
      {5, 11, 13, kFormat1556psf2K1500, ""},
      {5, 11, 14, kFormat1556psf2K1498, ""},
      {5, 11, 6, 0, "Unsupported 2K frame rate requested."},
      {6, 0, 5, 0, "Unsupported video standard requested."},
      {7, 0, 5, 0, "Unsupported video standard requested."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "standard " << c.standard << " geometry " << c.geometry << " rate " << c.rate);
    const VideoFormatReadResult r = VideoFormatFromGlobalControl(GlobalControl(c.standard, c.geometry, c.rate));
    // A refusal reports format 0 alongside ok false, which the expected column relies on.
    EXPECT_EQ(r.ok, c.format != 0);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.message, c.message);
  }
}

// The 625 standard decodes to 625 at 50 Hz for all sixteen rate values, 0 to 15, so its rate field
// is not checked. This goes through VideoFormatFromRegisterFields without building a register
// word.
TEST(VideoFormats, Standard625ReadsBackWhateverTheRate) {
  for (uint32_t rate = 0; rate < 16; ++rate) {
    const VideoFormatReadResult r = VideoFormatFromRegisterFields(kStandard625, kGeometry720x576, rate);
    EXPECT_TRUE(r.ok) << rate;
    EXPECT_EQ(r.format, kFormat625_5000) << rate;
  }
}

// Kind 1 with rate 4 is 525 and kind 2 with rate 5 is 625, each regardless of the progressive
// flag. Kind 3 is 720p at rates 1, 2 and 8. Kind 4 is 1080, where the flag picks progressive over
// interlaced or segmented frames. Kind 8 gives the 2K 1080 variants at rates 6 and 7, and kind 9
// gives the 1556 formats at 13 and 14. Any other pairing, and kinds 0, 5 and 15, give
// kFormatUnknown.
TEST(VideoFormats, FromInputStatusFields) {
  struct Case {
    uint32_t rate, kind;
    bool progressive;
    uint32_t format;
  };
  const Case cases[] = {
      {4, 1, false, kFormat525_5994},      {4, 1, true, kFormat525_5994},      {5, 1, false, kFormatUnknown},
      {5, 2, false, kFormat625_5000},      {4, 2, false, kFormatUnknown},      {1, 3, false, kFormat720p6000},
      {2, 3, true, kFormat720p5994},       {8, 3, false, kFormat720p5000},     {5, 3, false, kFormatUnknown},
      {6, 4, true, kFormat1080p2400},      {6, 4, false, kFormat1080psf2400},  {3, 4, true, kFormat1080p3000},
      {3, 4, false, kFormat1080i6000},     {4, 4, true, kFormat1080p2997},     {4, 4, false, kFormat1080i5994},
      {5, 4, true, kFormat1080p2500},      {5, 4, false, kFormat1080i5000},    {7, 4, true, kFormat1080p2398},
      {7, 4, false, kFormat1080psf2398},   {8, 4, false, kFormatUnknown},      {6, 8, true, kFormat1080p2K_2400},
      {7, 8, true, kFormat1080p2K_2398},   {6, 8, false, kFormat1080psf2K_2400},
      {7, 8, false, kFormat1080psf2K_2398}, {5, 8, false, kFormatUnknown},     {13, 9, false, kFormat1556psf2K1500},
      {14, 9, true, kFormat1556psf2K1498}, {6, 9, false, kFormatUnknown},      {4, 0, false, kFormatUnknown},
      {4, 5, false, kFormatUnknown},       {4, 15, false, kFormatUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoFormatFromFields(c.rate, c.kind, c.progressive), c.format)
        << "rate " << c.rate << " kind " << c.kind << " progressive " << c.progressive;
  }
}

TEST(VideoFormats, FromInputStatusRegister) {
  // Input 1: 2K 1556 at rate 14 (needs both high bits); input 2: 1080 progressive rate 6; reference: 720p 8.
  const uint32_t reg22 = (1u << 28) | 0x6 | (1u << 30) | (0x1 << 4) | (0x6 << 8) | (0x4 << 12) | 0x8000 |
                         (0x8 << 16) | (0x3 << 20);
  EXPECT_EQ(VideoFormatFromInputStatus(reg22, kInputStatusInput1), kFormat1556psf2K1498);
  EXPECT_EQ(VideoFormatFromInputStatus(reg22, kInputStatusInput2), kFormat1080p2400);
  EXPECT_EQ(VideoFormatFromInputStatus(reg22, kInputStatusReference), kFormat720p5000);
  // Selector 3 is not one of the three inputs and reads as unknown, as does input 1 of an all-zero
  // register.
  EXPECT_EQ(VideoFormatFromInputStatus(reg22, 3), kFormatUnknown);
  EXPECT_EQ(VideoFormatFromInputStatus(0, kInputStatusInput1), kFormatUnknown);
}

// GetFormatLines gives 1080, 720, 525 or 625 by format, and 0 for everything else, including the
// 1556 formats and the out-of-range 100. CompareFormatLines returns -1, 0 or 1 from those counts.
// So a 1556 format (0 lines) ties with unknown and ranks below 525.
TEST(VideoFormats, LinesAndComparison) {
  for (uint32_t f = 0; f < kFormatCount; ++f) {
    uint32_t expected = 0;
    if ((f >= 1 && f <= 3) || (f >= 6 && f <= 16)) expected = 1080;
    if (f == 4 || f == 5 || f == 17) expected = 720;
    if (f == 32) expected = 525;
    if (f == 33) expected = 625;
    EXPECT_EQ(GetFormatLines(f), expected) << f;
  }
  EXPECT_EQ(GetFormatLines(100), 0u);
  EXPECT_EQ(CompareFormatLines(kFormat525_5994, kFormat625_5000), -1);
  EXPECT_EQ(CompareFormatLines(kFormat1080i5000, kFormat720p6000), 1);
  // 2K 1080p and 1080i both count 1080 lines, so they compare equal.
  EXPECT_EQ(CompareFormatLines(kFormat1080p2K_2400, kFormat1080i5994), 0);
  EXPECT_EQ(CompareFormatLines(kFormat1556psf2K1500, kFormatUnknown), 0);
  EXPECT_EQ(CompareFormatLines(kFormat1556psf2K1500, kFormat525_5994), -1);
}

}  // namespace
