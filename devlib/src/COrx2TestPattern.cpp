/*
 * Writes test-pattern rasters into the frame a channel exposes for PCI access. DownloadTestPattern
 * sends table patterns to the table path and generates black, border and slant ramp. Every path
 * follows the same order: FrameAddressAndStandard, then LineGeometry, then OpenTarget. It then
 * builds interleaved 10-bit Cb/Y/Cr components and packs them with WriteFrameBufferLine into the
 * current frame_buffer_format. Lines are written through Target::Put, and FinishFrame closes the
 * frame. Target either points into the mapped frame or holds a zeroed host buffer, depending on
 * use_dma. FinishFrame DMAs that buffer, restores the frame buffer format and control bits, and
 * flips frames.
 */
#include "devlib/COrx2TestPattern.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "TestPatternTable.h"
#include "devlib/COrx2FrameLoader.h"  // ScaleLineYCbCr, for the reduced rasters
#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "devlib/RyxCustomProps.h"

namespace {

// Display names, copied into pattern_names_ by both constructors.
constexpr const char* kPatternNames[kTestPatternCount] = {
    "100% ColorBars", "75% ColorBars", "Ramp",  "Multiburst", "Linesweep",  "Check Field",
    "Flat Field",     "Multi Pattern", "Black", "Border",     "Slant Ramp",
};

// Working lines hold 2048 pixels with the slack the packers and unpackers step over.
constexpr uint32_t kMaxPixels = 2048;
// Interleaved 4:2:2 components, two per pixel: 4096 for 2048 pixels, plus 24 slack slots.
constexpr size_t kComponentSlots = 2 * kMaxPixels + 24;
// Packed 32-bit words for one line: 4112, above the 2048 words the widest geometry below uses.
constexpr size_t kLineWords = 2 * kMaxPixels + 16;

// RegCh2Control bit 11: the border is drawn at half size in the 10-bit YCbCr layout.
constexpr uint32_t kRegMaskHalfSizeBorder = 0x800;
constexpr uint32_t kRegShiftHalfSizeBorder = 11;

// Luma runs from 64 up to 64 + 876 = 940, the 10-bit video range, before wrapping back to 64.
constexpr uint32_t kSlantRampPeriod = 876;

bool IsReducedRaster(FrameBufferFormat f) { return f == kFbfDVCPro || f == kFbfQRez || f == kFbfHDV; }
bool IsSD(VideoStandard s) { return s == kStandard525 || s == kStandard625; }

}  // namespace

// Lines go either straight into the mapped frame or into a host buffer that one DMA write sends. Both are
// limited to one frame, so a raster larger than the board's frame never spills into the next frame or out
// of the mapped view.
struct COrx2TestPattern::Target {
  // The DMA buffer comes from calloc, so it is released with free.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  uint8_t* lines = nullptr;
  std::unique_ptr<uint8_t[], Free> buffer;
  uint32_t buffer_bytes = 0;
  uint32_t stride = 0;      // bytes from one line to the next
  uint32_t line_count = 0;  // lines that fit

  void Put(uint32_t line, const void* data) const {
    // Lines past line_count are dropped. Each call copies a full stride, so data must hold at
    // least stride bytes.
    if (line < line_count) std::memcpy(lines + size_t{line} * stride, data, stride);
  }
  void Zero(uint32_t count) const {
    // The count is clamped to the lines the target holds, and an unopened target (stride 0) is
    // left alone.
    if (stride != 0) std::memset(lines, 0, size_t{std::min(count, line_count)} * stride);
  }
};

COrx2TestPattern::COrx2TestPattern() : pattern_names_(std::begin(kPatternNames), std::end(kPatternNames)) {}

COrx2TestPattern::COrx2TestPattern(uint16_t board, bool showErrors, uint32_t typeMask)
    : COrx2Status(board, showErrors, typeMask), pattern_names_(std::begin(kPatternNames), std::end(kPatternNames)) {}

COrx2TestPattern::~COrx2TestPattern() = default;

void COrx2TestPattern::SetChannel(uint32_t channel) {
  // Other values are ignored, and the previous channel stays.
  if (channel == 1 || channel == 2) channel_ = channel;
}

// In the generated patterns, bit 1 enables luma, bit 2 Cb and bit 4 Cr; 7 keeps every component.
void COrx2TestPattern::SetSignalMask(uint32_t mask) { signal_mask_ = static_cast<uint16_t>(mask & 7); }

bool COrx2TestPattern::DownloadTestPattern(uint32_t index) {
  // Only the low 16 bits select a pattern. Indices up to kPatternMultiPattern come from the table
  // and the rest are generated. Unknown indices return false without touching the board.
  index &= 0xFFFF;
  if (index <= kPatternMultiPattern) return DownloadTableTestPattern(index);
  switch (index) {
    case kPatternBlack: return DownloadBlackTestPattern();
    case kPatternBorder: return DownloadBorderTestPattern();
    case kPatternSlantRamp: return DownloadSlantRampTestPattern();
    default: return false;
  }
}

// ---- Common frame set-up and closing steps

bool COrx2TestPattern::FrameAddressAndStandard(uint8_t** frame, VideoStandard* standard) {
  // A null frame address fails before the standard is read.
  return GetPCIAccessFrameAddress(static_cast<Channel>(channel_), frame) && *frame != nullptr &&
         GetVideoStandard(standard);
}

FrameBufferGeometry COrx2TestPattern::LineGeometry(VideoStandard standard) {
  FrameBufferGeometry g = GetFrameBufferGeometry(standard, frame_buffer_format);
  FrameGeometry geometry;
  // The 2048x1080 frame geometry overrides the line size; the line count stays as the standard
  // gives it.
  if (GetFrameGeometry(&geometry) && geometry == kGeometry2048x1080) {
    switch (frame_buffer_format) {
      case kFbf10BitYCbCr: g.pixels = 2048, g.words = 1376; break;
      case kFbf8BitYCbCr:
      case kFbf8BitYUY2: g.pixels = 2048, g.words = 1024; break;
      case kFbf8BitBGRA:
      case kFbf8BitARGB:
      case kFbf10BitRGB:
      case kFbf8BitRGBA:
      case kFbf10BitRGBBigEndian: g.pixels = 2048, g.words = 2048; break;
      case kFbf10BitYCbCrBigEndian:
      case kFbfDVCPro:
      case kFbfQRez:
      // Zero marks a format this geometry cannot hold. The table path reports it. The generated
      // paths get a zero stride, so OpenTarget leaves the target empty and nothing is written
      // before FinishFrame.
      case kFbfHDV: g.pixels = 0, g.words = 0; break;
      default: break;
    }
  }
  return g;
}

void COrx2TestPattern::OpenTarget(Target& target, uint8_t* frame, const FrameBufferGeometry& geometry,
                                  uint32_t bufferLines) {
  // Words are 32-bit, e.g. 1376 words give a 5504-byte stride.
  target.stride = geometry.words * 4;
  if (target.stride == 0) return;
  const uint32_t frameBytes = FrameSize();
  if (use_dma) {
    // The buffer is sized for the lines asked for, but never more than one frame. For example, a
    // 5120-byte stride and 1080 lines ask for 5,529,600 bytes; line_count is then whatever fits.
    const uint64_t want = uint64_t{target.stride} * bufferLines;
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(want, frameBytes));
    // Zeroed: lines the pattern leaves out go to the board as zeros, not as stale heap. (calloc gets a
    // frame-sized block zeroed from the system without touching it.)
    target.buffer.reset(static_cast<uint8_t*>(std::calloc(bytes, 1)));
    if (target.buffer) {
      target.lines = target.buffer.get();
      target.buffer_bytes = bytes;
      target.line_count = bytes / target.stride;
      return;
    }
  }
  // No DMA, or no memory for the buffer: straight into the mapped frame.
  target.lines = frame;
  // Here bufferLines plays no part, so every line the frame holds can be written.
  target.line_count = frameBytes / target.stride;
}

bool COrx2TestPattern::FinishFrame(Target& target) {
  const auto channel = static_cast<Channel>(channel_);
  bool ok = true;
  if (target.buffer) {
    uint32_t frame = 0;
    // A frame number the board does not have (the count itself included) means frame 0, as for the
    // mapped frame.
    if (!GetPCIAccessFrame(channel, &frame) || frame >= FrameCount()) frame = 0;
    // The whole buffer goes to the access frame in one write and is freed right after, so the
    // target is never flushed twice.
    ok = DmaWriteFrame(kDmaEngineFirstFree, frame, target.buffer.get(), target.buffer_bytes, true);
    target.buffer.reset();
  }
  // Each step is called before ok is tested, so all closing steps run even after a failure, and
  // any failure makes the result false.
  ok = WriteGlobalControlBit27(global_control_bit27) && ok;
  ok = SetFrameBufferFormat(channel, frame_buffer_format) && ok;
  ok = WriteChannelControlBit10(channel, 0) && ok;
  ok = FlipFrames(channel) && ok;
  return ok;
}

// ---- Table patterns

bool COrx2TestPattern::DownloadTableTestPattern(uint32_t index) {
  // Checked before any register or frame access.
  if (index >= kTablePatternCount) return false;
  uint8_t* frame = nullptr;
  VideoStandard standard;
  if (!FrameAddressAndStandard(&frame, &standard)) return false;

  // source starts as a black line, so pixels past unpackPixels stay black; scaled holds the
  // reduced-raster copy.
  std::vector<uint16_t> source(kComponentSlots, 0), scaled(kComponentSlots, 0);
  std::vector<uint32_t> line(kLineWords, 0);
  MakeBlackLine(source.data(), kMaxPixels);

  const FrameBufferFormat format = frame_buffer_format;
  // Rejected before any line is written, so FinishFrame does not run either.
  if (IsSD(standard) && IsReducedRaster(format)) {
    DisplayError("DVCPro, HDV, and QRez framebuffer formats not supported in 525 and 625.");
    return false;
  }
  // 1080p uses the 1080 images and also indexes the segments as 1080 below.
  if (standard == kStandard1080p) standard = kStandard1080;
  uint32_t sourcePixels, sourceLines;
  switch (standard) {
    case kStandard1080: sourcePixels = 1920, sourceLines = 1080; break;
    case kStandard720: sourcePixels = 1280, sourceLines = 720; break;
    case kStandard525: sourcePixels = 720, sourceLines = 486; break;
    case kStandard625: sourcePixels = 720, sourceLines = 576; break;
    case kStandard2K: sourcePixels = 2048, sourceLines = 1588; break;
    default: return false;
  }
  const FrameBufferGeometry g = LineGeometry(standard);
  if (g.pixels == 0) {
    DisplayError("Unsupported video standard/framebuffer format.");
    return false;
  }
  // The 2K lines carry the 1920-pixel images; the rightmost 128 pixels keep the black of the start line.
  const uint32_t unpackPixels = std::min<uint32_t>(sourcePixels, 1920);
  const bool sd = IsSD(standard);

  Target target;
  // The DMA buffer is sized for the standard's source lines.
  OpenTarget(target, frame, g, sourceLines);
  const TestPatternTableEntry& entry = GetTestPatternTable()[index];
  // Each segment is a run of identical lines, first..last, sharing one image line. Each segment is
  // therefore unpacked and packed once, then copied count times.
  for (const TestPatternSegment& segment : entry.segments[standard]) {
    if (segment.image == nullptr) continue;
    // For example, first 10 and last 19 give 10 lines.
    uint32_t count = static_cast<uint16_t>(segment.last - segment.first + 1);
    uint32_t first = segment.first;
    Unpack10BitYCbCrLine(segment.image, source.data(), unpackPixels);
    // A mask of 7 keeps all components, so the pass is skipped.
    if (signal_mask_ != 7) ApplySignalMask(source.data(), signal_mask_, sourcePixels);
    const uint16_t* components = source.data();
    if (IsReducedRaster(format)) {
      ScaleLineYCbCr(source.data(), scaled.data(), sourcePixels, g.pixels);
      components = scaled.data();
      if (format == kFbfQRez) {
        // Half the lines as well: source lines first..last land on lines first/2..last/2. (Halving the
        // count on its own would leave a line of some segments unwritten, showing an older picture.)
        first /= 2;
        count = segment.last / 2 - first + 1;
      }
    }
    WriteFrameBufferLine(components, line.data(), format, g.pixels, g.words, sd);
    // Lines outside the target are dropped by Put.
    for (uint32_t i = 0; i < count; ++i) target.Put(first + i, line.data());
  }
  return FinishFrame(target);
}

// ---- Generated patterns

bool COrx2TestPattern::DownloadBlackTestPattern() {
  uint8_t* frame = nullptr;
  VideoStandard standard;
  if (!FrameAddressAndStandard(&frame, &standard)) return false;
  const FrameBufferGeometry g = LineGeometry(standard);
  Target target;
  OpenTarget(target, frame, g, g.lines);

  const FrameBufferFormat format = frame_buffer_format;
  bool written = true;
  switch (format) {
    case kFbf8BitBGRA:
    case kFbf8BitARGB:
    case kFbf10BitRGB:
    case kFbf8BitRGBA:
    case kFbf10BitRGBBigEndian:
      // In the RGB layouts black is all-zero bytes, so the lines are cleared without packing.
      target.Zero(g.lines);
      break;
    default:
      // Formats after kFbfHDV are refused, but FinishFrame still runs and the result is false.
      if (format > kFbfHDV) {
        DisplayError("Unsupported framebuffer standard requested.");
        written = false;
        break;
      }
      {
        std::vector<uint16_t> black(kComponentSlots, 0);
        std::vector<uint32_t> line(kLineWords, 0);
        MakeBlackLine(black.data(), kMaxPixels);
        // One packed black line serves every line of the frame.
        WriteFrameBufferLine(black.data(), line.data(), format, kMaxPixels, g.words, IsSD(standard));
        for (uint32_t l = 0; l < g.lines; ++l) target.Put(l, line.data());
      }
      break;
  }
  return FinishFrame(target) && written;
}

bool COrx2TestPattern::DownloadBorderTestPattern() {
  // Each mask bit puts the border colour into its component: luma 940 or 64, Cb 448 or neutral
  // 512, Cr 960 or neutral 512.
  const uint16_t y = (signal_mask_ & 1) ? 940 : 64;
  const uint16_t cb = (signal_mask_ & 2) ? 448 : 512;
  const uint16_t cr = (signal_mask_ & 4) ? 960 : 512;

  uint8_t* frame = nullptr;
  VideoStandard standard;
  if (!FrameAddressAndStandard(&frame, &standard)) return false;
  FrameBufferGeometry g = LineGeometry(standard);
  uint32_t halfSize = 0;
  // A failed read counts as full size.
  if (!ReadRegister(RegCh2Control, &halfSize, kRegMaskHalfSizeBorder, kRegShiftHalfSizeBorder)) halfSize = 0;
  const FrameBufferFormat format = frame_buffer_format;
  if (format == kFbf10BitYCbCr && halfSize != 0) {
    // Standards after kStandard2K only get the message and keep full size.
    if (standard > kStandard2K) {
      DisplayError("DownloadBorderTestPattern(): Unsupported framebuffer standard requested.");
    } else {
      g.lines /= 2;
      g.pixels /= 2;
      // 720 takes 432 words rather than half of its own word count.
      g.words = standard == kStandard720 ? 432 : g.words / 2;
    }
  }

  std::vector<uint16_t> full(kComponentSlots, 0), edge(kComponentSlots, 0);
  // full carries the border colour across the whole line; edge is black except for its first and
  // last pixel pairs, which are set just below.
  MakeBorderLine(full.data(), y, cb, cr, kMaxPixels);
  MakeBlackLine(edge.data(), kMaxPixels);
  // With fewer than two pixels, the edge line stays all black.
  if (g.pixels >= 2) {
    const uint16_t lastY = signal_mask_ == 1 ? 64 : y;
    // Components run Cb, Y, Cr, Y per pixel pair, so the first pixel gets the border luma and the
    // second gets black.
    const uint16_t first[4] = {cb, y, cr, 64};
    const uint16_t last[4] = {cb, lastY, cr, y};
    std::copy(std::begin(first), std::end(first), edge.begin());
    // 2 * (g.pixels - 2) is where the last pixel pair starts, e.g. 3836 for 1920 pixels. With a
    // mask of 1, the first pixel of that pair is black too.
    std::copy(std::begin(last), std::end(last), edge.begin() + 2 * (g.pixels - 2));
  }

  Target target;
  OpenTarget(target, frame, g, g.lines);
  bool written = true;
  if (format > kFbfHDV) {
    DisplayError("Unsupported framebuffer standard requested.");
    written = false;
  } else {
    std::vector<uint32_t> fullLine(kLineWords, 0), edgeLine(kLineWords, 0);
    const bool sd = IsSD(standard);
    WriteFrameBufferLine(full.data(), fullLine.data(), format, g.pixels, g.words, sd);
    WriteFrameBufferLine(edge.data(), edgeLine.data(), format, g.pixels, g.words, sd);
    for (uint32_t l = 0; l < g.lines; ++l) {
      const bool isFull = l == 0 || l == g.lines - 1 || (standard == kStandard2K && l == 32);
      target.Put(l, isFull ? fullLine.data() : edgeLine.data());
    }
  }
  return FinishFrame(target) && written;
}

bool COrx2TestPattern::DownloadSlantRampTestPattern() {
  uint8_t* frame = nullptr;
  VideoStandard standard;
  if (!FrameAddressAndStandard(&frame, &standard)) return false;
  const FrameBufferGeometry g = LineGeometry(standard);
  Target target;
  OpenTarget(target, frame, g, g.lines);

  const FrameBufferFormat format = frame_buffer_format;
  bool written = true;
  if (format > kFbfHDV) {
    DisplayError("Unsupported framebuffer standard requested.");
    written = false;
  } else {
    std::vector<uint16_t> components(kComponentSlots, 0);
    std::vector<uint32_t> line(kLineWords, 0);
    const bool sd = IsSD(standard);
    const uint16_t mask = signal_mask_;
    // Lines the target cannot hold are never computed.
    const uint32_t lines = std::min(g.lines, target.line_count);
    for (uint32_t l = 0; l < lines; ++l) {
      // Each luma sample one code above the last, wrapping after 940; each line starts one code on.
      uint32_t i = l % kSlantRampPeriod;
      for (uint32_t j = 0; j < 2 * g.pixels; ++j) {
        const auto level = static_cast<uint16_t>(i + 64);
        if (j % 2 == 1) {
          components[j] = (mask & 1) ? level : 64;
          // i reaches 876 (level 940) before going back to 0, while the starting offset repeats
          // every 876 lines.
          if (++i > kSlantRampPeriod) i = 0;
        } else if (j % 4 == 0) {
          components[j] = (mask & 2) ? level : 512;
        } else {
          components[j] = (mask & 4) ? level : 512;
        }
      }
      WriteFrameBufferLine(components.data(), line.data(), format, g.pixels, g.words, sd);
      target.Put(l, line.data());
    }
  }
  return FinishFrame(target) && written;
}
