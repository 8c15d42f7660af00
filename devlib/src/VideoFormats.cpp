/*
 * Describes each video format code by display name, standard, frame geometry, frame rate and
 * output timing, and turns register fields back into format codes. Lookups scan a fixed table and
 * fall back to a shared row whose standard is invalid, so callers always get a usable reference.
 * Line counts come from their own switch, and CompareFormatLines orders formats by them. Two
 * decoders run the other way: one takes the global control register fields and reports failures
 * with a message, the other takes decoded input-status fields and answers kFormatUnknown when
 * nothing matches.
 */
#include "devlib/VideoFormats.h"

#include "devlib/Registers.h"

namespace {

// Returned by reference for every code missing from kAssigned; its kStandardInvalid standard is
// what IsAssignedVideoFormat tests for.
constexpr VideoFormatInfo kUnassigned = {"", kStandardInvalid, kGeometry1920x1080, kFrameRateUnknown, 0};

// One table row, pairing a format code with the description handed out for it.
struct FormatRow {
  uint32_t format;
  VideoFormatInfo info;
};

constexpr FormatRow kAssigned[] = {
    {kFormatUnknown, {"Not Detected      ", kStandardInvalid, kGeometry1920x1080, kFrameRateUnknown, 0}},
    {kFormat1080i5000, {"1080i 50.00 Hz.   ", kStandard1080, kGeometry1920x1080, kFrameRate2500, kOutputTiming1080}},
    {kFormat1080i5994, {"1080i 59.94 Hz.   ", kStandard1080, kGeometry1920x1080, kFrameRate2997, kOutputTiming1080}},
    {kFormat1080i6000, {"1080i 60.00 Hz.   ", kStandard1080, kGeometry1920x1080, kFrameRate3000, kOutputTiming1080}},
    {kFormat720p5994, {"720p 59.94 Hz.    ", kStandard720, kGeometry1280x720, kFrameRate5994, kOutputTiming720}},
    {kFormat720p6000, {"720p 60.00 Hz.    ", kStandard720, kGeometry1280x720, kFrameRate6000, kOutputTiming720}},
    {kFormat1080psf2398, {"1080p sf 23.98 Hz.", kStandard1080, kGeometry1920x1080, kFrameRate2398, kOutputTiming1080}},
    {kFormat1080psf2400, {"1080p sf 24.00 Hz.", kStandard1080, kGeometry1920x1080, kFrameRate2400, kOutputTiming1080}},
    {kFormat1080p2997, {"1080p 29.97 Hz.   ", kStandard1080p, kGeometry1920x1080, kFrameRate2997, kOutputTiming1080}},
    {kFormat1080p3000, {"1080p 30.00 Hz.   ", kStandard1080p, kGeometry1920x1080, kFrameRate3000, kOutputTiming1080}},
    {kFormat1080p2500, {"1080p 25.00 Hz.   ", kStandard1080p, kGeometry1920x1080, kFrameRate2500, kOutputTiming1080}},
    {kFormat1080p2398, {"1080p 23.98 Hz.   ", kStandard1080p, kGeometry1920x1080, kFrameRate2398, kOutputTiming1080}},
    {kFormat1080p2400, {"1080p 24.00 Hz.   ", kStandard1080p, kGeometry1920x1080, kFrameRate2400, kOutputTiming1080}},
    {kFormat1080p2K_2398,
     {"1080p 2K 23.98 Hz.", kStandard1080p, kGeometry2048x1080, kFrameRate2398, kOutputTiming1080}},
    {kFormat1080p2K_2400,
     {"1080p 2K 24.00 Hz.", kStandard1080p, kGeometry2048x1080, kFrameRate2400, kOutputTiming1080}},
    {kFormat1080psf2K_2398,
     {"1080psf 2K 23.98 Hz.", kStandard1080, kGeometry2048x1080, kFrameRate2398, kOutputTiming1080}},
    {kFormat1080psf2K_2400,
     {"1080psf 2K 24.00 Hz.", kStandard1080, kGeometry2048x1080, kFrameRate2400, kOutputTiming1080}},
    {kFormat720p5000, {"720p 50.00 Hz.    ", kStandard720, kGeometry1280x720, kFrameRate5000, kOutputTiming720}},
    {kFormat525_5994, {"525 59.94Hz       ", kStandard525, kGeometry720x486, kFrameRate2997, kOutputTiming525}},
    {kFormat625_5000, {"625 50.00Hz       ", kStandard625, kGeometry720x576, kFrameRate2500, kOutputTiming625}},
    {kFormat1556psf2K1498,
     {"1556psf 2K 14.98  ", kStandard2K, kGeometry2048x1556, kFrameRate1498, kOutputTiming1556}},
    {kFormat1556psf2K1500,
     {"1556psf 2K 15.00  ", kStandard2K, kGeometry2048x1556, kFrameRate1500, kOutputTiming1556}},
};

// Names beyond this value stay out of GetVideoFormatName's reach.
constexpr uint32_t kLastNamedFormat = 34;

// Success: the flag is set, the format is filled in and the message is left empty.
VideoFormatReadResult Ok(VideoFormat f) { return {true, f, {}}; }
// Failure: the format reads kFormatUnknown and the message says which field combination was
// refused.
VideoFormatReadResult Fail(const char* message) { return {false, kFormatUnknown, message}; }

}  // namespace

// Linear scan that stops at the first matching code. The reference points into static storage, so
// it stays valid for the program's life.
const VideoFormatInfo& GetVideoFormatInfo(uint32_t format) {
  for (const FormatRow& row : kAssigned) {
    if (row.format == format) return row.info;
  }
  return kUnassigned;
}

bool IsAssignedVideoFormat(uint32_t format) {
  // False for kFormatUnknown and for any code not found in the table, since both resolve to an
  // invalid standard.
  return format != kFormatUnknown && GetVideoFormatInfo(format).standard != kStandardInvalid;
}

void GetVideoFormatName(uint32_t format, std::string& name) {
  // Codes above kLastNamedFormat leave the caller's string unchanged. Codes at or below it that
  // are missing from the table get the fallback row's name.
  if (format <= kLastNamedFormat) name = GetVideoFormatInfo(format).displayName;
}

uint32_t GetFormatLines(uint32_t format) {
  switch (format) {
    case kFormat1080i5000:
    case kFormat1080i5994:
    case kFormat1080i6000:
    case kFormat1080psf2398:
    case kFormat1080psf2400:
    case kFormat1080p2997:
    case kFormat1080p3000:
    case kFormat1080p2500:
    case kFormat1080p2398:
    case kFormat1080p2400:
    case kFormat1080p2K_2398:
    case kFormat1080p2K_2400:
    case kFormat1080psf2K_2398:
    case kFormat1080psf2K_2400:
      return 1080;
    case kFormat720p5994:
    case kFormat720p6000:
    case kFormat720p5000:
      return 720;
    case kFormat525_5994:
      return 525;
    case kFormat625_5000:
      return 625;
    default:
      return 0;
  }
}

// Three-way comparison of line counts. For example, 720p 59.94 against 1080i 50 is 720 against
// 1080, giving -1. Two formats that both count 0 lines compare equal.
int CompareFormatLines(uint32_t a, uint32_t b) {
  const uint32_t la = GetFormatLines(a);
  const uint32_t lb = GetFormatLines(b);
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

VideoFormatReadResult VideoFormatFromRegisterFields(uint32_t standard, uint32_t geometry, uint32_t rate) {
  // Only the 2048x1080 geometry selects the 2K variants, and only at 24 and 23.98 Hz in the 1080
  // and 1080p standards. Any other geometry value gives the 1920-wide form.
  const bool geometry2K = geometry == kGeometry2048x1080;
  switch (standard) {
    case kStandard1080:
      switch (rate) {
        case kFrameRate3000: return Ok(kFormat1080i6000);
        case kFrameRate2997: return Ok(kFormat1080i5994);
        case kFrameRate2500: return Ok(kFormat1080i5000);
        case kFrameRate2400: return Ok(geometry2K ? kFormat1080psf2K_2400 : kFormat1080psf2400);
        case kFrameRate2398: return Ok(geometry2K ? kFormat1080psf2K_2398 : kFormat1080psf2398);
        default: return Fail("Unsupported standard 1080 frame rate requested.");
      }
    case kStandard720:
      switch (rate) {
        case kFrameRate6000: return Ok(kFormat720p6000);
        case kFrameRate5994: return Ok(kFormat720p5994);
        case kFrameRate5000: return Ok(kFormat720p5000);
        default: return Fail("Unsupported 720 frame rate requested.");
      }
    case kStandard525:
      if (rate == kFrameRate2997) return Ok(kFormat525_5994);
      return Fail("Unsupported 525 frame rate requested.");
    case kStandard625:
      return Ok(kFormat625_5000);
    case kStandard1080p:
      switch (rate) {
        case kFrameRate3000: return Ok(kFormat1080p3000);
        case kFrameRate2997: return Ok(kFormat1080p2997);
        case kFrameRate2500: return Ok(kFormat1080p2500);
        case kFrameRate2400: return Ok(geometry2K ? kFormat1080p2K_2400 : kFormat1080p2400);
        case kFrameRate2398: return Ok(geometry2K ? kFormat1080p2K_2398 : kFormat1080p2398);
        default: return Fail("Unsupported 1080p frame rate requested.");
      }
    case kStandard2K:
      switch (rate) {
        case kFrameRate1500: return Ok(kFormat1556psf2K1500);
        case kFrameRate1498: return Ok(kFormat1556psf2K1498);
        default: return Fail("Unsupported 2K frame rate requested.");
      }
    default:
      return Fail("Unsupported video standard requested.");
  }
}

// Standard and geometry are cut out by mask and shift. The frame rate comes from its own helper.
VideoFormatReadResult VideoFormatFromGlobalControl(uint32_t reg0) {
  return VideoFormatFromRegisterFields((reg0 & kRegMaskVideoStandard) >> kRegShiftVideoStandard,
                                       (reg0 & kRegMaskFrameGeometry) >> kRegShiftFrameGeometry,
                                       FrameRateFromGlobalControl(reg0));
}

// Kind codes follow the case comments. The progressive flag only matters for 1080-line kinds: at
// 30, 29.97 and 25 a false flag gives interlaced 1080i at twice the rate, and at 24 and 23.98 it
// gives psf. For example, rate 2997, kind 4 and progressive false give kFormat1080i5994. 525 and
// 625 each accept a single rate.
VideoFormat VideoFormatFromFields(uint32_t rate, uint32_t kind, bool progressive) {
  switch (kind) {
    case 1:  // 525 lines
      return rate == kFrameRate2997 ? kFormat525_5994 : kFormatUnknown;
    case 2:  // 625 lines
      return rate == kFrameRate2500 ? kFormat625_5000 : kFormatUnknown;
    case 3:  // 720p
      switch (rate) {
        case kFrameRate6000: return kFormat720p6000;
        case kFrameRate5994: return kFormat720p5994;
        case kFrameRate5000: return kFormat720p5000;
        default: return kFormatUnknown;
      }
    case 4:  // 1080 lines
      switch (rate) {
        case kFrameRate3000: return progressive ? kFormat1080p3000 : kFormat1080i6000;
        case kFrameRate2997: return progressive ? kFormat1080p2997 : kFormat1080i5994;
        case kFrameRate2500: return progressive ? kFormat1080p2500 : kFormat1080i5000;
        case kFrameRate2400: return progressive ? kFormat1080p2400 : kFormat1080psf2400;
        case kFrameRate2398: return progressive ? kFormat1080p2398 : kFormat1080psf2398;
        default: return kFormatUnknown;
      }
    case 8:  // 2K, 1080 lines
      switch (rate) {
        case kFrameRate2400: return progressive ? kFormat1080p2K_2400 : kFormat1080psf2K_2400;
        case kFrameRate2398: return progressive ? kFormat1080p2K_2398 : kFormat1080psf2K_2398;
        default: return kFormatUnknown;
      }
    case 9:  // 2K, 1556 lines
      switch (rate) {
        case kFrameRate1500: return kFormat1556psf2K1500;
        case kFrameRate1498: return kFormat1556psf2K1498;
        default: return kFormatUnknown;
      }
    default:
      return kFormatUnknown;
  }
}

VideoFormat VideoFormatFromInputStatus(uint32_t reg22, uint32_t source) {
  // Sources beyond the reference input are rejected before the cast, so the decoder only sees
  // values within the enum's range.
  if (source > kInputStatusReference) return kFormatUnknown;
  const InputStatusFields f = DecodeInputStatus(reg22, static_cast<InputStatusSource>(source));
  return VideoFormatFromFields(f.rate, f.kind, f.progressive);
}
