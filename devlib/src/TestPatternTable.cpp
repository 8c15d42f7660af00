/*
 * Builds, once, a table of named video test patterns; for each standard, a pattern gives line
 * ranges that point at prebuilt packed line images. Lines are synthesised as luma plus half-rate
 * chroma in 10-bit code values, mostly from plateaus joined by raised-cosine edges with ramps,
 * bursts or sweeps written over them. They are then quantised and packed into stored words through
 * Pack10BitYCbCrLine. BuildRow makes one image set per picture width, PatternSpecs lists each
 * pattern's segments per standard, and Table joins the two by storing pointers into the image
 * vectors. Those pointers stay valid because the table is a function-local static that is never
 * changed after construction.
 */
#include "TestPatternTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "devlib/LineConversions.h"

namespace {

// Component levels in 10-bit code values, kept as double until Quantise. Black and white both
// carry chroma 512.
struct Level {
  double y, cb, cr;
};

constexpr Level kBlack{64, 512, 512};
constexpr Level kWhite{940, 512, 512};

// 100% and 75% bars, white to black, in the HD (1080 and 720) and SD (525 and 625) matrices.
constexpr std::array<Level, 8> kBars100HD{{{940, 512, 512}, {877, 64, 553}, {754, 615, 64}, {690, 167, 105},
                                           {314, 857, 919}, {250, 409, 960}, {127, 960, 471}, {64, 512, 512}}};
constexpr std::array<Level, 8> kBars100SD{{{940, 512, 512}, {840, 64, 585}, {678, 663, 64}, {578, 215, 137},
                                           {426, 809, 887}, {326, 361, 960}, {164, 960, 439}, {64, 512, 512}}};
constexpr std::array<Level, 8> kBars75HD{{{940, 512, 512}, {674, 176, 543}, {581, 589, 176}, {534, 253, 207},
                                          {251, 771, 817}, {204, 435, 848}, {111, 848, 481}, {64, 512, 512}}};
constexpr std::array<Level, 8> kBars75SD{{{940, 512, 512}, {646, 176, 567}, {525, 625, 176}, {450, 289, 231},
                                          {335, 735, 793}, {260, 399, 848}, {139, 848, 457}, {64, 512, 512}}};

constexpr Level kCheckUpper{408, 768, 768};
constexpr Level kCheckLower{272, 512, 512};
constexpr uint16_t kCheckStartLuma = 400;
constexpr Level kGrey2K{272, 512, 512};

// Bursts and sweeps swing between 64 and 940 about this pedestal.
constexpr double kPedestal = 502;
// 502 plus or minus 438 gives the extremes 64 and 940.
constexpr double kSwing = 438;

// One row of images: the picture width of a standard and the stored words per line.
struct RowShape {
  // Stored words: 1920 and 720 pixels give exactly (pixels + 5) / 6 * 4 words, which is 1280 and
  // 480. 1280 pixels give 856, and Pack keeps the row at 864.
  uint32_t pixels;
  uint32_t words;
  double rise;  // luma transition width in pixels; chroma takes twice as long
  bool sd;
};

constexpr RowShape kRow1080{1920, 1280, 4, false};
constexpr RowShape kRow720{1280, 864, 3, false};
constexpr RowShape kRowSD{720, 480, 2, true};

// A component line under construction: luma per pixel, chroma per pixel pair.
struct Line {
  // cb and cr are half length; index p belongs to pixels 2p and 2p + 1.
  explicit Line(uint32_t pixels) : y(pixels), cb(pixels / 2), cr(pixels / 2) {}
  std::vector<double> y, cb, cr;
};

// Raised-cosine step from 0 to 1 over u in [-0.5, 0.5]: a band-limited edge.
double SoftStep(double u) {
  // Example: u = 0 gives 0.5, u = -0.25 about 0.146 and u = 0.25 about 0.854.
  if (u <= -0.5) return 0;
  if (u >= 0.5) return 1;
  return 0.5 + 0.5 * std::sin(std::numbers::pi * u);
}

struct Plateau {
  double start;  // pixel where the plateau begins (the first one begins at 0)
  Level level;
};

// Plateaus joined by soft edges centred on their starts. Chroma is sampled at the pair's even pixel.
Line PlateauLine(uint32_t pixels, double rise, const std::vector<Plateau>& plateaus) {
  // Each pixel starts from the first plateau's level and adds every later transition scaled by its
  // soft step. Past all edges, the sum therefore lands exactly on the last level. plateaus must
  // not be empty. With rise 4, a luma edge at start 8 spans pixel centres 6 to 10, and its chroma
  // edge spans 4 to 12.
  Line line(pixels);
  for (uint32_t x = 0; x < pixels; ++x) {
    // Sampling at pixel centres makes an edge at an integer start symmetric: pixels 7 and 8 sit at
    // u = -0.125 and +0.125.
    const double c = x + 0.5;
    Level v = plateaus[0].level;
    for (size_t k = 1; k < plateaus.size(); ++k) {
      const Level& a = plateaus[k - 1].level;
      const Level& b = plateaus[k].level;
      const double ly = SoftStep((c - plateaus[k].start) / rise);
      v.y += (b.y - a.y) * ly;
      if (x % 2 == 0) {
        const double lc = SoftStep((c - plateaus[k].start) / (2 * rise));
        v.cb += (b.cb - a.cb) * lc;
        v.cr += (b.cr - a.cr) * lc;
      }
    }
    line.y[x] = v.y;
    if (x % 2 == 0) {
      line.cb[x / 2] = v.cb;
      line.cr[x / 2] = v.cr;
    }
  }
  return line;
}

// Black edge wide enough that the first and last pixels stay black through the chroma edge.
double EdgeWidth(const RowShape& row) { return 2 * row.rise; }

// Rounds to the nearest code and clamps to 0-1023, so overshoot beyond the 10-bit range is cut
// off.
uint16_t Quantise(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 1023L)); }

std::vector<uint32_t> Pack(const Line& line, const RowShape& row) {
  // Components are interleaved Cb, Y, Cr, Y per pixel pair, followed by twelve extra zero entries.
  std::vector<uint16_t> components(2 * row.pixels + 12, 0);
  for (uint32_t p = 0; p < row.pixels / 2; ++p) {
    components[4 * p + 0] = Quantise(line.cb[p]);
    components[4 * p + 1] = Quantise(line.y[2 * p]);
    components[4 * p + 2] = Quantise(line.cr[p]);
    components[4 * p + 3] = Quantise(line.y[2 * p + 1]);
  }
  // The buffer holds at least four words per started group of six pixels, such as 856 for 1280
  // pixels, and is then resized to row.words.
  std::vector<uint32_t> words(std::max<size_t>(row.words, (row.pixels + 5) / 6 * 4), 0);
  Pack10BitYCbCrLine(components.data(), words.data(), row.pixels);
  words.resize(row.words);
  return words;
}

Line Bars(const RowShape& row, const std::array<Level, 8>& levels) {
  // Eight equal bars, each 240 pixels wide at 1920. The first starts after a black lead-in of
  // EdgeWidth, and the last table entry is the black level, so the line ends black without another
  // edge.
  const double bar = row.pixels / 8.0;
  std::vector<Plateau> plateaus{{0, kBlack}, {EdgeWidth(row), levels[0]}};
  for (size_t i = 1; i < levels.size(); ++i) plateaus.push_back({bar * i, levels[i]});
  return PlateauLine(row.pixels, row.rise, plateaus);
}

Line Flat(const RowShape& row, double luma) {
  const double w = row.pixels;
  // A luma plateau from pixel 8 to w - 8 between black margins; these edges sit at a fixed 8
  // pixels, not at EdgeWidth.
  return PlateauLine(row.pixels, row.rise, {{0, kBlack}, {8, {luma, 512, 512}}, {w - 8, kBlack}});
}

// A single plateau has no transitions, so rise has no effect.
Line Uniform(uint32_t pixels, Level level) { return PlateauLine(pixels, 1, {{0, level}}); }

// HD: Y 64-940 and Cb, Cr 64-960 between black margins; SD: Y 20-984 and Cb, Cr 19-1005 over the line.
Line Ramp(const RowShape& row) {
  Line line(row.pixels);
  // At 1920 pixels the margin is 60, so luma climbs from 64 at pixel 60 to 940 at pixel 1859, and
  // chroma from pair 30 to pair 929. SD has no margin and ramps across the whole line.
  const uint32_t margin = row.sd ? 0 : row.pixels / 32;
  const Level lo = row.sd ? Level{20, 19, 19} : Level{64, 64, 64};
  const Level hi = row.sd ? Level{984, 1005, 1005} : Level{940, 960, 960};
  const uint32_t first = margin, last = row.pixels - margin - 1;
  for (uint32_t x = 0; x < row.pixels; ++x) {
    line.y[x] = (x < first || x > last) ? kBlack.y : lo.y + (hi.y - lo.y) * (x - first) / (last - first);
  }
  const uint32_t firstPair = first / 2, lastPair = last / 2;
  for (uint32_t p = 0; p < row.pixels / 2; ++p) {
    if (p < firstPair || p > lastPair) {
      line.cb[p] = line.cr[p] = kBlack.cb;
    } else {
      line.cb[p] = line.cr[p] = lo.cb + (hi.cb - lo.cb) * (p - firstPair) / (lastPair - firstPair);
    }
  }
  return line;
}

// Flags, then six packets of whole sine cycles of rising frequency on the pedestal.
Line Multiburst(const RowShape& row) {
  // The flags come first; the pedestal begins at 0.16 of the width, and the bursts are written
  // over it afterwards.
  const double w = row.pixels, edge = EdgeWidth(row);
  std::vector<Plateau> plateaus{{0, kBlack}};
  if (row.sd) {
    plateaus.push_back({edge, {590, 512, 512}});
  } else {
    plateaus.push_back({edge, {940, 960, 960}});
    plateaus.push_back({0.08 * w, {64, 64, 64}});
  }
  const Level pedestal = row.sd ? Level{kPedestal, 512, 512} : Level{kPedestal, kPedestal, kPedestal};
  plateaus.push_back({0.16 * w, pedestal});
  plateaus.push_back({w - edge, kBlack});
  Line line = PlateauLine(row.pixels, row.rise, plateaus);

  // Periods in pixels: from a few cycles per line up to a third of the sample rate.
  const std::array<double, 6> periods = row.sd ? std::array<double, 6>{27, 14, 7, 5, 4, 3}
                                                : std::array<double, 6>{64, 32, 16, 8, 5, 3};
  // At 1920 pixels, start is 384 and slot is 246.4. The first packet begins at floor(384 + 30.8) =
  // 414 and holds floor(184.8 / 64) = 2 whole cycles, ending at 542. Whole cycles make each packet
  // start and end on the pedestal.
  const double start = 0.2 * w, end = 0.97 * w, slot = (end - start) / periods.size();
  for (size_t k = 0; k < periods.size(); ++k) {
    const double x0 = std::floor(start + slot * k + slot / 8);
    const double cycles = std::floor(0.75 * slot / periods[k]);
    const double x1 = x0 + cycles * periods[k];
    for (uint32_t x = static_cast<uint32_t>(x0); x < x1; ++x) {
      const double v = kPedestal + kSwing * std::sin(2 * std::numbers::pi * (x - x0) / periods[k]);
      line.y[x] = v;
      // HD bursts drive Cb and Cr with the same sine on even pixels; SD bursts are luma only.
      if (!row.sd && x % 2 == 0) line.cb[x / 2] = line.cr[x / 2] = v;
    }
  }
  return line;
}

// Linear frequency sweep over the middle of the line, from near zero to half the sample rate.
struct Sweep {
  // Frequencies are in cycles per pixel, and PositionOf inverts the linear mapping from position
  // to frequency.
  double start, length, f0 = 0.005, f1 = 0.5;
  double PositionOf(double f) const { return start + (f - f0) * length / (f1 - f0); }
};

Sweep SweepOf(const RowShape& row) { return {0.05 * row.pixels, 0.9 * row.pixels}; }

Line SweepLine(const RowShape& row) {
  const double w = row.pixels, edge = EdgeWidth(row);
  Line line = PlateauLine(row.pixels, row.rise, {{0, kBlack}, {edge, {kPedestal, 512, 512}}, {w - edge, kBlack}});
  const Sweep s = SweepOf(row);
  for (uint32_t x = static_cast<uint32_t>(s.start); x < s.start + s.length; ++x) {
    const double t = x - s.start;
    // The phase is the integral of the frequency f0 + (f1 - f0) t / length, so the instantaneous
    // frequency at each pixel matches PositionOf.
    const double phase = 2 * std::numbers::pi * (s.f0 * t + (s.f1 - s.f0) * t * t / (2 * s.length));
    line.y[x] = kPedestal + kSwing * std::sin(phase);
  }
  return line;
}

// Grey with two-pixel white pulses where the sweep passes 0.05, 0.10, ... 0.45 cycles per pixel.
Line MarkerLine(const RowShape& row) {
  const double w = row.pixels, edge = EdgeWidth(row);
  Line line = PlateauLine(row.pixels, row.rise, {{0, kBlack}, {edge, {kPedestal, 512, 512}}, {w - edge, kBlack}});
  const Sweep s = SweepOf(row);
  for (int k = 1; k <= 9; ++k) {
    // At 1920 pixels (start 96, length 1728), the first pulse lands at pixel 253 and the ninth at
    // 1649; each pulse also sets the pixel after it.
    const auto x = static_cast<uint32_t>(s.PositionOf(0.05 * k));
    line.y[x] = line.y[x + 1] = kWhite.y;
  }
  return line;
}

enum ImageId : uint8_t {
  // kNoImage is never built, so its slot in RowImages stays an empty vector.
  kNoImage,
  kImgBars100,
  kImgBars75,
  kImgRamp,
  kImgMultiburst,
  kImgMarkers,
  kImgSweep,
  kImgCheckStart,
  kImgCheckUpper,
  kImgCheckLower,
  kImgFlat,
  kImgGrey,
  kImageCount,
};

using RowImages = std::array<std::vector<uint32_t>, kImageCount>;

RowImages BuildRow(const RowShape& row) {
  RowImages images;
  images[kImgBars100] = Pack(Bars(row, row.sd ? kBars100SD : kBars100HD), row);
  images[kImgBars75] = Pack(Bars(row, row.sd ? kBars75SD : kBars75HD), row);
  images[kImgRamp] = Pack(Ramp(row), row);
  images[kImgMultiburst] = Pack(Multiburst(row), row);
  images[kImgMarkers] = Pack(MarkerLine(row), row);
  images[kImgSweep] = Pack(SweepLine(row), row);
  Line start = Uniform(row.pixels, kCheckUpper);
  // The start image differs from the upper check line only in the first pixel's luma, 400 instead
  // of 408.
  start.y[0] = kCheckStartLuma;
  images[kImgCheckStart] = Pack(start, row);
  images[kImgCheckUpper] = Pack(Uniform(row.pixels, kCheckUpper), row);
  images[kImgCheckLower] = Pack(Uniform(row.pixels, kCheckLower), row);
  images[kImgFlat] = Pack(Flat(row, row.sd ? 511 : 502), row);
  images[kImgGrey] = Pack(Uniform(row.pixels, kGrey2K), row);
  return images;
}

struct SegmentSpec {
  // first and last are inclusive line numbers.
  uint32_t first, last;
  ImageId image;
};

using StandardSpec = std::vector<SegmentSpec>;

// Segments of one pattern for standards 0-3 and 5 (standard 4 repeats 0).
struct PatternSpec {
  // rows[0] to rows[3] serve standards 0 to 3, and rows[4] serves standard 5; Table picks among
  // them through specRow.
  const char* name;
  StandardSpec rows[5];
};

// A pattern that fills every standard with one image; the 2K raster starts with 32 grey lines.
PatternSpec Whole(const char* name, ImageId image) {
  // The line counts are 1080, 720, 486, 576 and 1588, the last made up of 32 grey lines followed
  // by the image.
  return {name,
          {{{0, 1079, image}},
           {{0, 719, image}},
           {{0, 485, image}},
           {{0, 575, image}},
           {{0, 31, kImgGrey}, {32, 1587, image}}}};
}

std::vector<PatternSpec> PatternSpecs() {
  const ImageId multi[5] = {kImgBars100, kImgBars75, kImgRamp, kImgMultiburst, kImgFlat};
  // bands turns line starts into consecutive segments, appended after lead. Each segment ends one
  // line before the next start, and the last ends at lines - 1. Images follow the order of multi,
  // so at most five starts fit. For 720 lines the result is 0-143 for 100% bars, 144-287 for 75%
  // bars, and so on up to 576-719 for the flat field.
  auto bands = [&](std::initializer_list<uint32_t> starts, uint32_t lines, StandardSpec lead) {
    StandardSpec segments = std::move(lead);
    const std::vector<uint32_t> s(starts);
    for (size_t i = 0; i < s.size(); ++i) segments.push_back({s[i], i + 1 < s.size() ? s[i + 1] - 1 : lines - 1, multi[i]});
    return segments;
  };
  // Table reads these in order, so a pattern's position in this list is its index in the returned
  // table.
  return {
      Whole("100% ColorBars", kImgBars100),
      Whole("75% ColorBars", kImgBars75),
      Whole("Ramp", kImgRamp),
      Whole("Multiburst", kImgMultiburst),
      {"Linesweep",
       {{{0, 181, kImgMarkers}, {182, 901, kImgSweep}, {902, 1079, kImgMarkers}},
        {{0, 120, kImgMarkers}, {121, 600, kImgSweep}, {601, 719, kImgMarkers}},
        {{0, 340, kImgSweep}, {341, 485, kImgMarkers}},
        {{0, 403, kImgSweep}, {404, 575, kImgMarkers}},
        {{0, 31, kImgGrey}, {32, 293, kImgMarkers}, {294, 1330, kImgSweep}, {1331, 1587, kImgMarkers}}}},
      {"Check Field",
       {{{0, 0, kImgCheckStart}, {1, 1, kImgCheckUpper}, {2, 2, kImgCheckStart}, {3, 542, kImgCheckUpper},
         {543, 1079, kImgCheckLower}},
        {{0, 1, kImgCheckStart}, {2, 360, kImgCheckUpper}, {361, 719, kImgCheckLower}},
        {{0, 242, kImgCheckUpper}, {243, 485, kImgCheckLower}},
        {{0, 287, kImgCheckUpper}, {288, 575, kImgCheckLower}},
        {{0, 31, kImgCheckLower}, {32, 32, kImgCheckStart}, {33, 33, kImgCheckUpper}, {34, 34, kImgCheckStart},
         {35, 813, kImgCheckUpper}, {814, 1587, kImgCheckLower}}}},
      Whole("Flat Field", kImgFlat),
      {"Multi Pattern",
       {bands({0, 216, 432, 648, 864}, 1080, {}),
        bands({0, 144, 288, 432, 576}, 720, {}),
        bands({0, 98, 196, 294, 390}, 486, {}),
        bands({0, 116, 232, 348, 464}, 576, {}),
        bands({32, 343, 654, 965, 1276}, 1588, {{0, 31, kImgGrey}})}},
  };
}

struct Table {
  // The images are built before the entries, so the stored data() pointers refer to finished
  // vectors. Standard 4 reuses the 1080 images with row spec 0, and standard 5 uses the 1080
  // images with row spec 4.
  Table() {
    row1080 = BuildRow(kRow1080);
    row720 = BuildRow(kRow720);
    rowSD = BuildRow(kRowSD);
    const RowImages* byStandard[kPatternStandards] = {&row1080, &row720, &rowSD, &rowSD, &row1080, &row1080};
    const int specRow[kPatternStandards] = {0, 1, 2, 3, 0, 4};
    const std::vector<PatternSpec> specs = PatternSpecs();
    for (uint32_t p = 0; p < kTablePatternCount; ++p) {
      entries[p].name = specs[p].name;
      for (uint32_t s = 0; s < kPatternStandards; ++s) {
        const StandardSpec& segments = specs[p].rows[specRow[s]];
        // Segments past kSegmentsPerStandard are dropped, and unused slots keep the zero value
        // from entries{}.
        for (size_t i = 0; i < segments.size() && i < kSegmentsPerStandard; ++i) {
          // The entry holds a raw pointer into a RowImages vector, which is valid only while this
          // Table lives and its vectors stay unchanged.
          entries[p].segments[s][i] = {segments[i].first, segments[i].last, (*byStandard[s])[segments[i].image].data()};
        }
      }
    }
  }
  RowImages row1080, row720, rowSD;
  std::array<TestPatternTableEntry, kTablePatternCount> entries{};
};

}  // namespace

const TestPatternTableEntry* GetTestPatternTable() {
  // Constructed on the first call; C++ static initialisation runs the constructor once even with
  // concurrent callers, and every call returns the same entries array.
  static const Table table;
  return table.entries.data();
}
