/*
 * Drives the board's video processor: crosspoint sources, processing mode, channel 2 output mode,
 * the mixer coefficient and the split geometry. Each setter reads one control register, changes
 * only its own field and writes the register back. Getters return 0 when the read fails. The split
 * setters take 16.16 fractions of the picture and need the split mode set first. They scale those
 * fractions by SplitExtent for the current active frame size, then write a reciprocal width and a
 * position next to the kept mode bits.
 */
#include "devlib/COrx2VidProc.h"

#include <algorithm>

#include "devlib/Registers.h"

namespace {

// 1.0 in the 16.16 fractions the split setters take.
constexpr uint32_t kFractionOne = 0x10000;
// The reciprocal field is 8191 divided by the edge or slit width, so a width of 1 gives 8191.
constexpr int32_t kReciprocalScale = 8191;
constexpr int32_t kPositionFieldMax = kRegMaskSplitPosition >> kRegShiftSplitPosition;

// A 16.16 product to an integer, halves away from zero, kept as the 16-bit value the hardware field takes.
int32_t Round16(int64_t t) {
  // For example, 0x18000 (1.5) gives 2 and -0x18000 gives -2; the int16_t cast wraps results
  // outside -32768..32767.
  const int64_t r = t >= 0 ? (t + 0x8000) >> 16 : -((0x8000 - t) >> 16);
  return static_cast<int16_t>(r);
}

// Split modes 0 and 1 are wipes, 2 and 3 are slits, and 0 and 2 run horizontally; other values are
// neither.
bool IsWipe(uint32_t mode) { return mode <= 1; }
bool IsSlit(uint32_t mode) { return mode == 2 || mode == 3; }
bool IsHorizontal(uint32_t mode) { return mode == 0 || mode == 2; }

uint32_t SplitFields(uint32_t old, int32_t reciprocal, int32_t position) {
  // Both fields are kept inside their bits, so no value can reach the split mode above them.
  const auto r = static_cast<uint32_t>(std::clamp(reciprocal, 0, kReciprocalScale));
  // Negative positions, such as a soft edge centred near 0, end up at 0.
  const auto p = static_cast<uint32_t>(std::clamp(position, 0, kPositionFieldMax));
  return (old & kRegMaskSplitMode) | (r << kRegShiftSplitReciprocalWidth) | (p << kRegShiftSplitPosition);
}

}  // namespace

// ---- Crosspoints

bool COrx2VidProc::SetCrosspoint(uint32_t mask, uint32_t shift, uint32_t source) {
  // Sources above 15 are refused before the register is read.
  if (source > 15) return false;
  uint32_t v = 0;
  if (!ReadVidProcXptControl(&v)) return false;
  // The read-modify-write keeps the other crosspoints.
  return WriteVidProcXptControl((v & ~mask) | (source << shift));
}

bool COrx2VidProc::SetForegroundVideoCrosspoint(uint32_t source) {
  return SetCrosspoint(kRegMaskXptForegroundVideo, kRegShiftXptForegroundVideo, source);
}

bool COrx2VidProc::SetBackgroundVideoCrosspoint(uint32_t source) {
  return SetCrosspoint(kRegMaskXptBackgroundVideo, kRegShiftXptBackgroundVideo, source);
}

bool COrx2VidProc::SetForegroundKeyCrosspoint(uint32_t source) {
  return SetCrosspoint(kRegMaskXptForegroundKey, kRegShiftXptForegroundKey, source);
}

bool COrx2VidProc::SetBackgroundKeyCrosspoint(uint32_t source) {
  return SetCrosspoint(kRegMaskXptBackgroundKey, kRegShiftXptBackgroundKey, source);
}

uint32_t COrx2VidProc::GetForegroundVideoCrosspoint() {
  uint32_t v = 0;
  if (!ReadVidProcXptControl(&v)) return 0;
  // A failed read gives 0, the same as source 0.
  return (v & kRegMaskXptForegroundVideo) >> kRegShiftXptForegroundVideo;
}

uint32_t COrx2VidProc::GetBackgroundVideoCrosspoint() {
  uint32_t v = 0;
  if (!ReadVidProcXptControl(&v)) return 0;
  return (v & kRegMaskXptBackgroundVideo) >> kRegShiftXptBackgroundVideo;
}

// ---- Modes

bool COrx2VidProc::SetVidProcMode(uint32_t mode) {
  uint32_t v = 0;
  if (!ReadVidProcControl(&v)) return false;
  // The field is cleared first, so any other mode writes the register with the mode field empty.
  v &= ~kRegMaskVidProcMode;
  switch (mode) {
    case 0: v |= kVidProcModeMix; break;
    case 1: v |= kVidProcModeSplit; break;
    case 2: v |= kVidProcModeKey; break;
    default: break;
  }
  return WriteVidProcControl(v);
}

bool COrx2VidProc::SetCh2OutputMode(uint32_t mode) {
  uint32_t v = 0;
  if (!ReadVidProcControl(&v)) return false;
  v &= ~kRegMaskCh2OutputMode;
  // Modes above 2 leave the field cleared.
  if (mode <= 2) v |= mode << kRegShiftCh2OutputMode;
  return WriteVidProcControl(v);
}

bool COrx2VidProc::SetSplitMode(uint32_t mode) {
  uint32_t v = 0;
  if (!ReadSplitControl(&v)) return false;
  // The mode is not range-checked; the position and width fields are kept.
  return WriteSplitControl((v & ~kRegMaskSplitMode) | (mode << kRegShiftSplitMode));
}

uint32_t COrx2VidProc::GetSplitMode() {
  uint32_t v = 0;
  if (!ReadSplitControl(&v)) return 0;
  // Returns all bits above the shift, with no mask applied.
  return v >> kRegShiftSplitMode;
}

bool COrx2VidProc::SetMixCoefficient(uint32_t value) { return WriteMixerCoefficient(value); }

bool COrx2VidProc::Reset() {
  // Foreground comes from source 0 and background from source 1, in mix mode at full coefficient.
  // Every step runs even after a failure, which makes the result false.
  bool ok = SetForegroundVideoCrosspoint(0);
  ok = SetForegroundKeyCrosspoint(0) && ok;
  ok = SetBackgroundVideoCrosspoint(1) && ok;
  ok = SetBackgroundKeyCrosspoint(1) && ok;
  ok = SetVidProcMode(0) && ok;
  ok = SetMixCoefficient(kMixerCoefficientOne) && ok;
  return ok;
}

// ---- Split position

COrx2VidProc::Extent COrx2VidProc::SplitExtent(uint32_t mode) {
  uint32_t width = 0, height = 0;
  // A failed read counts as an unknown size, which gives {0, 0}.
  if (!GetActiveFrameSize(&width, &height)) width = height = 0;
  if (IsHorizontal(mode)) {
    // Standard definition counts two samples per pixel.
    switch (width) {
      // Each case gives the extent in samples or lines and the offset added to positions.
      case 720: return {1440, 8};
      case 1280: return {1280, 8};
      case 1920: return {1920, 8};
      default: return {0, 0};
    }
  }
  // Interlaced standard definition counts the lines of one field.
  switch (height) {
    case 486: return {244, 8};
    case 576: return {289, 8};
    case 720: return {721, 7};
    case 1080: return {1081, 7};
    default: return {0, 0};
  }
}

bool COrx2VidProc::SetWipePositionAndSoftness(uint32_t position, uint32_t softness) {
  uint32_t old = 0;
  if (!ReadSplitControl(&old)) return false;
  const uint32_t mode = old >> kRegShiftSplitMode;
  // The split mode must already be a wipe; otherwise nothing is written.
  if (!IsWipe(mode)) return false;
  position = std::min(position, kFractionOne);
  softness = std::min(softness, kFractionOne);

  const Extent x = SplitExtent(mode);
  // For example, extent 1920 at 0x8000 (one half) gives 960.
  const int32_t pos = Round16(int64_t{x.extent} * position);
  int32_t edge = 1;
  if (softness != 0) {
    // The soft edge grows with the distance to the nearer side, capped at a quarter of the extent.
    // Extent 1920, pos 960 and softness 0x10000 give d 480, edge 479, reciprocal 8191 / 479 = 17
    // and position 960 + 8 - 239 = 729. Softness 0 keeps edge 1.
    int32_t d = pos <= x.extent / 2 ? pos : x.extent - pos;
    d = std::min(d, x.extent / 4);
    if (d > 0) edge = std::max(Round16(int64_t{d - 1} * softness + 1), 1);
  }
  // The edge is centred on the position, hence the subtraction of half its width.
  return WriteSplitControl(SplitFields(old, kReciprocalScale / edge, pos + x.offset - edge / 2));
}

bool COrx2VidProc::SetSlitStartAndWidth(uint32_t start, uint32_t width) {
  uint32_t old = 0;
  if (!ReadSplitControl(&old)) return false;
  const uint32_t mode = old >> kRegShiftSplitMode;
  // The split mode must already be a slit; otherwise nothing is written.
  if (!IsSlit(mode)) return false;
  start = std::min(start, kFractionOne);
  width = std::min(width, kFractionOne);

  const Extent x = SplitExtent(mode);
  const int32_t pos = Round16(int64_t{x.extent} * start);
  // With no extent the product goes negative; a slit is at least one sample wide.
  const int32_t slit = std::max(Round16(int64_t{x.extent - 1} * width + 1), 1);
  // For example, extent 1920 at width 0x4000 gives slit 480 and reciprocal 17; width 0 writes
  // 8191. Unlike the wipe, the position is not shifted by half the width.
  const int32_t reciprocal = width != 0 ? kReciprocalScale / slit : kReciprocalScale;
  return WriteSplitControl(SplitFields(old, reciprocal, pos + x.offset));
}
