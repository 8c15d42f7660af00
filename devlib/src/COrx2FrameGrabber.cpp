#include "devlib/COrx2FrameGrabber.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "FrameBands.h"
#include "FrameGrabberClipboard.h"
#include "devlib/COrx2FrameLoader.h"
#include "devlib/FrameBufferGeometry.h"
#include "devlib/LineConversions.h"
#include "ryx/imaging/encoders.h"
#include "ryx/imaging/resize.h"

namespace {

// This board reaches its second input through an input switch and keeps channel 1 capturing while routed.
constexpr uint32_t kBoardPemu2Single = 0x10174700;

constexpr uint32_t kSettleAfterCaptureMs = 60;
constexpr uint32_t kSettleAfterRestoreMs = 30;
constexpr uint32_t kRetryDelayMs = 1;

// Routing masks of the capture set-up: video-processor control (register 9) and crosspoints (register 10).
struct Routing {
  uint32_t controlClear, controlSet, xptClear, xptSet;
};
constexpr Routing kRoutingInput1{0x3A, 0x05, 0x0D, 0x02};    // foreground video crosspoint 2: input 1
constexpr Routing kRoutingInput2{0x3C0, 0x00, 0xC0, 0x30};   // background video crosspoint 3: input 2
constexpr Routing kRoutingBoth{0x3FA, 0x05, 0xCD, 0x32};     // both of the above

// The key a packed line's luma makes: black (64) 0, white (940) 255.
uint8_t KeyOfLuma(uint16_t y) {
  const int key = ((static_cast<int>(y) - 64) * 255 + 438) / 876;
  return static_cast<uint8_t>(key < 0 ? 0 : key > 255 ? 255 : key);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

COrx2FrameGrabber::COrx2FrameGrabber(uint16_t board, bool showErrors, uint32_t typeMask)
    : COrx2Card(board, showErrors, typeMask) {}

COrx2FrameGrabber::~COrx2FrameGrabber() {
  if (in_capture_setup_) RestoreCaptureRouting();
}

bool COrx2FrameGrabber::OpenBoardDefault(uint16_t board) {
  const bool wasActive = in_capture_setup_;
  if (wasActive) RestoreCaptureRouting();
  Open(board, false, kDeviceTypeDefault);
  if (wasActive) SetUpCaptureRouting();
  return IsOpen();
}

bool COrx2FrameGrabber::SetCaptureFrom(uint32_t value) {
  if (board_id_ == kBoardPemu2Single) value = kCaptureInput1;
  if (value != capture_from_ && in_capture_setup_) {
    RestoreCaptureRouting();
    capture_from_ = value;
    SetUpCaptureRouting();
  } else {
    capture_from_ = value;
  }
  return true;
}

void COrx2FrameGrabber::SetCaptureSize(uint32_t percent) {
  const uint16_t v = static_cast<uint16_t>(percent);
  capture_size_ = v < 6 || v > 199 ? 100 : v;
}

void COrx2FrameGrabber::SetCaptureJPGQuality(uint32_t quality) {
  const uint16_t v = static_cast<uint16_t>(quality);
  jpeg_quality_ = v < 6 || v > 99 ? 50 : v;
}

// ---- Capture set-up

bool COrx2FrameGrabber::SetUpCaptureRouting() {
  if (!IsOpen()) return false;
  if (in_capture_setup_) return true;
  uint32_t r9 = 0, r10 = 0, r11 = 0, reference = 0;
  // Without the registers to come back to, the routing is left alone.
  if (!ReadVidProcControl(&r9) || !ReadVidProcXptControl(&r10) || !ReadMixerCoefficient(&r11) ||
      !GetReferenceSource(&reference)) {
    return false;
  }
  saved_vid_proc_control_ = r9;
  saved_xpt_control_ = r10;
  saved_mixer_coefficient_ = r11;
  saved_reference_ = reference;

  const Routing* routing = nullptr;
  switch (capture_from_) {
    case kCaptureInput1: {
      uint32_t select = 0;
      const bool viaSwitch =
          board_id_ == kBoardPemu2Single && GetInputSelect(&select) && select == 1;
      SetReferenceSource(viaSwitch ? kReferenceInput2 : kReferenceInput1);
      routing = &kRoutingInput1;
      break;
    }
    case kCaptureInput2:
      SetReferenceSource(kReferenceInput2);
      routing = &kRoutingInput2;
      break;
    case kCaptureBothInputs:
      SetReferenceSource(kReferenceInput1);
      routing = &kRoutingBoth;
      break;
    default:
      break;
  }
  if (routing) {
    r9 = (r9 & ~routing->controlClear) | routing->controlSet;
    r10 = (r10 & ~routing->xptClear) | routing->xptSet;
  }
  WriteMixerCoefficient(kMixerCoefficientOne);
  WriteVidProcControl(r9);
  WriteVidProcXptControl(r10);
  if (board_id_ == kBoardPemu2Single) SetChannelMode(1, kChannelModeCapture);
  in_capture_setup_ = true;
  return true;
}

bool COrx2FrameGrabber::RestoreCaptureRouting() {
  if (!IsOpen()) return false;
  if (!in_capture_setup_) return true;
  WriteVidProcControl(saved_vid_proc_control_);
  WriteVidProcXptControl(saved_xpt_control_);
  WriteMixerCoefficient(saved_mixer_coefficient_);
  SetReferenceSource(saved_reference_);
  switch (capture_from_) {
    case kCaptureInput1: SetChannelMode(1, kChannelModeDisplay); break;
    case kCaptureInput2: SetChannelMode(2, kChannelModeDisplay); break;
    case kCaptureBothInputs:
      SetChannelMode(1, kChannelModeDisplay);
      SetChannelMode(2, kChannelModeDisplay);
      break;
    default: break;
  }
  Sleep(kSettleAfterRestoreMs);
  in_capture_setup_ = false;
  return true;
}

// ---- Grab

bool COrx2FrameGrabber::GrabFrame() {
  if (!IsOpen()) return false;
  uint32_t reference = 0, r9 = 0, r10 = 0, r11 = 0;
  uint32_t output1 = 0, access1 = 0, output2 = 0, access2 = 0;
  // Everything read here is written back at the end; without it the grab changes nothing.
  if (!GetReferenceSource(&reference) || !ReadVidProcControl(&r9) || !ReadVidProcXptControl(&r10) ||
      !ReadMixerCoefficient(&r11) || !GetOutputFrame(1, &output1) || !GetPCIAccessFrame(1, &access1) ||
      !GetOutputFrame(2, &output2) || !GetPCIAccessFrame(2, &access2)) {
    return false;
  }
  SetCh1KeyCapture(0);

  Channel channel = 1;
  uint32_t frame = output1;
  bool key = false;
  uint32_t keyFrame = 0;
  switch (capture_from_) {
    case kCaptureBothInputs: {
      // Both channels' frames number the board's one set of stores: where the two show the same store,
      // input 2 goes into the store after channel 1's rather than over channel 1's picture.
      const uint32_t count = FrameCount();
      const uint32_t keyStore = output2 != output1 || count < 2 ? output2 : (output1 + 1) % count;
      SetReferenceSource(kReferenceInput1);
      SetPCIAccessFrame(1, output1, true);
      SetInputFrame(1, output1);
      SetPCIAccessFrame(2, keyStore, true);
      SetInputFrame(2, keyStore);
      if (capture_to_ == kCaptureToRaw || capture_to_ == kCaptureToImageOnly) {
        // Both frames in the packed 10-bit layout: the picture, and input 2 for the key file or the image's
        // alpha.
        SetFrameBufferFormat(1, kFbf10BitYCbCr);
        SetFrameBufferFormat(2, kFbf10BitYCbCr);
      } else {
        // Input 2 becomes the fourth byte of channel 1's 32-bit pixels.
        SetCh1KeyCapture(1);
        SetFrameBufferFormat(1, kFbf8BitBGRA);
      }
      SetChannelMode(1, kChannelModeCapture);
      SetChannelMode(2, kChannelModeCapture);
      Sleep(wait_);
      SetChannelMode(1, kChannelModeDisplay);
      SetChannelMode(2, kChannelModeDisplay);
      Sleep(kSettleAfterCaptureMs);
      // Park the output on the two frame stores while the frame is read.
      if (in_capture_setup_) WriteVidProcXptControl((saved_xpt_control_ & ~0xFFu) | 0x10);
      key = true;
      keyFrame = keyStore;
      break;
    }

    case kCaptureInput2:
      SetReferenceSource(kReferenceInput2);
      SetCh1KeyCapture(0);
      SetPCIAccessFrame(2, output2, true);
      SetInputFrame(2, output2);
      SetChannelMode(2, kChannelModeCapture);
      Sleep(wait_);
      SetChannelMode(2, kChannelModeDisplay);
      Sleep(kSettleAfterCaptureMs);
      if (in_capture_setup_) WriteVidProcXptControl((saved_xpt_control_ & ~0xE0u) | 0x10);
      channel = 2;
      frame = output2;
      break;

    case kCaptureInput1:
      if (board_id_ == kBoardPemu2Single) {
        uint32_t select = 0;
        SetReferenceSource(GetInputSelect(&select) && select == 1 ? kReferenceInput2 : kReferenceInput1);
        SetFrameBufferFormat(1, kFbf10BitYCbCr);
        // The channel keeps capturing (capture set-up): afterwards it records into another frame.
        uint32_t next = access1;
        if (next == output1) {
          ++next;
          if (next >= FrameCount()) next = 0;
        }
        SetInputFrame(1, output1);
        Sleep(wait_);
        SetInputFrame(1, next);
      } else {
        SetReferenceSource(kReferenceInput1);
        SetCh1KeyCapture(0);
        SetInputFrame(1, output1);
        SetFrameBufferFormat(1, kFbf10BitYCbCr);
        SetChannelMode(1, kChannelModeCapture);
        Sleep(wait_);
        SetChannelMode(1, kChannelModeDisplay);
        Sleep(kSettleAfterCaptureMs);
        if (in_capture_setup_) WriteVidProcXptControl(saved_xpt_control_ & ~0x0Fu);
      }
      break;

    default:
      return false;
  }
  SetReferenceSource(reference);

  bool ok = SaveAttempt(channel, frame, key, keyFrame);
  if (!ok) {
    Sleep(kRetryDelayMs);
    ok = SaveAttempt(channel, frame, key, keyFrame);
  }

  SetPCIAccessFrame(1, access1, true);
  SetPCIAccessFrame(2, access2, true);
  WriteVidProcControl(r9);
  WriteVidProcXptControl(r10);
  WriteMixerCoefficient(r11);
  return ok;
}

bool COrx2FrameGrabber::SaveAttempt(Channel channel, uint32_t frame, bool key, uint32_t keyFrame) {
  // An encoder's error ends this attempt like any other failure, so the grab still restores the board.
  try {
    if (capture_to_ == kCaptureToRaw) return SaveYUVFrame(channel, frame, key, keyFrame);
    // The image-only target captured both inputs in the packed layout: the key comes from channel 2's frame.
    const bool keyPixels = key && capture_to_ != kCaptureToImageOnly;
    if (!ConvertFrameToBitmap(channel, frame, keyPixels)) return false;
    if (key && !keyPixels && !KeyFromPackedFrame(keyFrame)) return false;
    return SaveBitmap();
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Saving

bool COrx2FrameGrabber::GetRawGeometry(uint32_t* lines, uint32_t* words) {
  VideoStandard standard;
  if (!GetVideoStandard(&standard) || standard == kStandard2K) return false;
  const FrameBufferGeometry g = GetFrameBufferGeometry(standard, kFbf10BitYCbCr);
  if (g.lines == 0) return false;
  *lines = g.lines;
  *words = g.words;
  return true;
}

bool COrx2FrameGrabber::WriteFrameFile(const std::string& path, const uint8_t* frame, uint32_t lines,
                                       uint32_t lineBytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> line(lineBytes);
  const bool field = capture_mode_ == kCaptureField;
  bool ok = true;
  for (uint32_t y = 0; y < lines && ok; y += field ? 2 : 1) {
    std::memcpy(line.data(), frame + static_cast<size_t>(y) * lineBytes, lineBytes);
    ok = WriteAll(fd, line.data(), lineBytes);
    // Field mode: each even line stands in for the odd line after it.
    if (ok && field && y + 1 < lines) ok = WriteAll(fd, line.data(), lineBytes);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool COrx2FrameGrabber::SaveYUVFrame(Channel channel, uint32_t frame, bool key, uint32_t keyFrame) {
  uint32_t lines = 0, words = 0;
  if (!GetRawGeometry(&lines, &words)) return false;
  const uint32_t lineBytes = words * 4;
  if (static_cast<uint64_t>(lines) * lineBytes > FrameSize()) return false;

  if (!MapFrameBuffers()) return false;
  uint32_t keep = 0;
  GetPCIAccessFrame(channel, &keep);
  SetPCIAccessFrame(channel, frame, true);
  uint8_t* address = nullptr;
  if (!GetPCIAccessFrameAddress(channel, &address)) {
    SetPCIAccessFrame(channel, keep);
    UnmapFrameBuffers();
    return false;
  }
  bool ok = WriteFrameFile(file_name_, address, lines, lineBytes);
  SetPCIAccessFrame(channel, keep);

  if (ok && key) {
    uint32_t keepKey = 0;
    GetPCIAccessFrame(2, &keepKey);
    SetPCIAccessFrame(2, keyFrame, true);
    uint8_t* keyAddress = nullptr;
    ok = GetPCIAccessFrameAddress(2, &keyAddress) &&
         WriteFrameFile(MakeKeyFileName(file_name_), keyAddress, lines, lineBytes);
    SetPCIAccessFrame(2, keepKey);
  }

  SetPCIAccessFrame(channel, keep);
  UnmapFrameBuffers();
  return ok;
}

bool COrx2FrameGrabber::ConvertFrameToBitmap(Channel channel, uint32_t frame, bool key) {
  VideoStandard standard;
  if (!GetVideoStandard(&standard) || standard == kStandard2K) return false;
  const FrameBufferGeometry g = GetFrameBufferGeometry(standard, kFbf10BitYCbCr);
  if (g.lines == 0) return false;
  const uint32_t width = g.pixels;
  const uint32_t lines = g.lines;
  // With key the frame holds 32-bit pixels, else the packed 10-bit layout.
  const uint32_t lineBytes = key ? width * 4 : g.words * 4;
  if (static_cast<uint64_t>(lines) * lineBytes > FrameSize()) return false;
  // SD frames keep their colours: the matrix follows the standard the frame was captured in.
  const bool sd = standard == kStandard525 || standard == kStandard625;

  uint32_t keep = 0;
  GetPCIAccessFrame(channel, &keep);
  SetPCIAccessFrame(channel, frame, true);
  uint8_t* address = nullptr;
  if (!GetPCIAccessFrameAddress(channel, &address)) {
    image_.Create(static_cast<LONG>(width), static_cast<LONG>(lines), 32, key);
    SetPCIAccessFrame(channel, keep, true);
    return false;
  }
  // Every byte of every line is written below: no zero-fill first, and the last grab's buffer is used again.
  image_.CreateForOverwrite(static_cast<LONG>(width), static_cast<LONG>(lines), 32, key);

  const bool field = capture_mode_ == kCaptureField;
  // Bands of whole line pairs in field mode, each with its own line buffers.
  const uint32_t granule = field ? 2 : 1;
  const uint32_t bands = ryx::bands::BandCount(lines, uint64_t{width} * lines, granule);
  ryx::bands::ForEachBand(lines, bands, granule, [&](uint32_t first, uint32_t last, uint32_t) {
    std::vector<uint32_t> packed(g.words);
    std::vector<uint16_t> components(static_cast<size_t>(g.words) * 3);
    for (uint32_t y = first; y < last; y += granule) {
      uint8_t* out = image_.GetLine(static_cast<LONG>(y));
      const uint8_t* in = address + static_cast<size_t>(y) * lineBytes;
      if (key) {
        std::memcpy(out, in, static_cast<size_t>(width) * 4);
      } else {
        std::memcpy(packed.data(), in, lineBytes);
        Unpack10BitYCbCrLine(packed.data(), components.data(), width);
        ConvertLineYCbCrToRGBA(components.data(), out, width, sd);
      }
      if (field && y + 1 < lines) {
        std::memcpy(image_.GetLine(static_cast<LONG>(y + 1)), out, static_cast<size_t>(width) * 4);
      }
    }
  });

  SetPCIAccessFrame(channel, keep, true);
  UnmapFrameBuffers();
  return true;
}

bool COrx2FrameGrabber::KeyFromPackedFrame(uint32_t keyFrame) {
  VideoStandard standard;
  if (!GetVideoStandard(&standard)) return false;
  const FrameBufferGeometry g = GetFrameBufferGeometry(standard, kFbf10BitYCbCr);
  if (g.lines == 0 || image_.GetWidth() != static_cast<LONG>(g.pixels) ||
      image_.GetHeight() != static_cast<LONG>(g.lines)) {
    return false;
  }
  if (!MapFrameBuffers()) return false;
  uint32_t keep = 0;
  GetPCIAccessFrame(2, &keep);
  SetPCIAccessFrame(2, keyFrame, true);
  uint8_t* address = nullptr;
  const bool ok = GetPCIAccessFrameAddress(2, &address);
  if (ok) {
    const bool field = capture_mode_ == kCaptureField;
    std::vector<uint32_t> packed(g.words);
    std::vector<uint16_t> components(static_cast<size_t>(g.words) * 3);
    for (uint32_t y = 0; y < g.lines; ++y) {
      // Field mode: each even line's key stands for the odd line after it, as the picture's does.
      const uint32_t from = field ? y & ~1u : y;
      std::memcpy(packed.data(), address + static_cast<size_t>(from) * g.words * 4, static_cast<size_t>(g.words) * 4);
      Unpack10BitYCbCrLine(packed.data(), components.data(), g.pixels);
      uint8_t* out = image_.GetLine(static_cast<LONG>(y));
      for (uint32_t x = 0; x < g.pixels; ++x) out[4 * x + 3] = KeyOfLuma(components[2 * x + 1]);
    }
    image_.SetHasAlpha(true);
  }
  SetPCIAccessFrame(2, keep, true);
  UnmapFrameBuffers();
  return ok;
}

bool COrx2FrameGrabber::SaveBitmap() {
  if (capture_size_ != 100 && !image_.IsEmpty()) {
    const LONG width = capture_size_ * image_.GetWidth() / 100;
    const LONG height = capture_size_ * image_.GetHeight() / 100;
    CFilterResizeBilinear(width, height).ApplyInPlace(&image_);
  }
  switch (capture_to_) {
    case kCaptureToClipboard:
      return PutImageOnClipboard(image_);
    case kCaptureToBmp: {
      // A grab of both inputs keeps its key in the file.
      CBmpEncoder encoder;
      encoder.SetKeepAlpha(true);
      encoder.MakeFileFromBmp(file_name_.c_str(), &image_);
      break;
    }
    case kCaptureToJpeg: {
      CJPEGEncoder encoder;
      encoder.SetQuality(jpeg_quality_);
      encoder.MakeFileFromBmp(file_name_.c_str(), &image_);
      break;
    }
    case kCaptureToTiff:
      CTIFFEncoder().MakeFileFromBmp(file_name_.c_str(), &image_);
      break;
    default:
      break;
  }
  return true;
}
