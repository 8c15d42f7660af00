/*
 * Ties a 32-bit imaging-kit bitmap to the card of one board. Rectangles of the bitmap are copied
 * byte for byte into channel 1's frame through its PCI access address. A capture freezes input 1
 * into a frame store, converts that store's packed 10-bit YCbCr lines into the bitmap and writes
 * it out as a BMP file. CaptureFrame reads each register it changes before routing the capture,
 * and writes those values back after the file is written.
 */
#include "COrxWinBmp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devlib/LineConversions.h"
#include "devlib/Registers.h"
#include "ryx/imaging/encoders.h"

namespace {

// Wait after channel 1 is put back to display, before the frozen frame is read.
constexpr uint32_t kSettleMs = 60;
// Frame store that input 1 is captured into and that is then mapped for reading.
constexpr uint32_t kCaptureInputFrame = 3;

}  // namespace

COrxWinBmp::COrxWinBmp(const BITMAPINFOHEADER* header, BYTE* bits, uint16_t board) : m_nBoard(board) {
  AttachDIB(header, bits);
  OpenBoard();
  // 8-bit BGRA matches the host's 32-bit pixels, so CopyRectToFrameBuffer can move them without
  // conversion.
  card_.SetFrameBufferFormat(1, kFbf8BitBGRA);
}

COrxWinBmp::COrxWinBmp(LONG width, LONG height, uint16_t board) : m_nBoard(board) {
  Create(width, height, 32, true);
  OpenBoard();
}

COrxWinBmp::~COrxWinBmp() = default;  // the card closes the board, then the bitmap goes

bool COrxWinBmp::OpenBoard() { return card_.Open(m_nBoard, false, kDeviceTypeDefault); }

void COrxWinBmp::CloseBoard() { card_.Close(); }

bool COrxWinBmp::CopyRectToFrameBuffer(int x, int y, int width, int height) {
  // Pixels are moved as four bytes each, so other depths return false with nothing written.
  if (GetBitsPerPixel() != 32) return false;
  uint8_t* frame = nullptr;
  uint32_t frameWidth = 0, frameHeight = 0;
  if (!card_.GetPCIAccessFrameAddress(1, &frame) || !card_.GetActiveFrameSize(&frameWidth, &frameHeight)) {
    return false;
  }
  // The frame's lines are the frame's width of 32-bit pixels; the rectangle is what lies on both the
  // bitmap and the frame, and never past the frame store.
  const int64_t pitch = int64_t{frameWidth} * 4;
  // A 1920-wide frame has a pitch of 7680 bytes; lines is also capped by how many such lines fit
  // in the card's frame store.
  const int64_t lines = std::min<int64_t>(frameHeight, card_.FrameSize() / pitch);
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  // With x=-50, y=-20 and a 100 x 100 rectangle on a 1920 x 1080 bitmap and frame, this gives
  // x0=0, y0=0, x1=50 and y1=80. A negative size or a rectangle wholly outside leaves x1 <= x0 or
  // y1 <= y0, so nothing is copied and the call still returns true.
  const int64_t x1 = std::min<int64_t>({int64_t{x} + width, GetWidth(), frameWidth});
  const int64_t y1 = std::min<int64_t>({int64_t{y} + height, GetHeight(), lines});
  for (int64_t row = y0; row < y1 && x0 < x1; ++row) {
    std::memcpy(frame + row * pitch + x0 * 4, GetLine(static_cast<LONG>(row)) + x0 * 4,
                static_cast<size_t>((x1 - x0) * 4));
  }
  return true;
}

bool COrxWinBmp::CaptureFrame(const char* bmpPath, bool fieldCapture) {
  if (!OpenBoard()) return false;
  uint32_t reference = 0, r9 = 0, r10 = 0, r11 = 0, access = 0;
  card_.GetReferenceSource(&reference);
  card_.ReadVidProcControl(&r9);
  card_.ReadVidProcXptControl(&r10);
  card_.ReadMixerCoefficient(&r11);
  card_.GetPCIAccessFrame(1, &access);

  card_.SetCh1KeyCapture(0);
  card_.SetReferenceSource(kReferenceInput1);
  card_.SetCh1KeyCapture(0);
  card_.SetInputFrame(1, kCaptureInputFrame);
  // Only the low six bits of one control and the low four of the other are replaced; the saved
  // values are written back after the file is saved.
  card_.WriteVidProcControl((r9 & ~0x3Fu) | 5);
  card_.WriteVidProcXptControl((r10 & ~0xFu) | 2);
  card_.WriteMixerCoefficient(kMixerCoefficientOne);
  card_.SetFrameBufferFormat(1, kFbf10BitYCbCr);
  // Capture runs for m_nCaptureDelay ms (100 unless changed) before display mode freezes the
  // frame.
  card_.SetChannelMode(1, kChannelModeCapture);
  card_.Sleep(m_nCaptureDelay);
  card_.SetChannelMode(1, kChannelModeDisplay);
  card_.Sleep(kSettleMs);

  VideoStandard standard = kStandard1080;
  card_.GetVideoStandard(&standard);
  // Line layout of the running standard; if the standard cannot be read, the 1080 default is used.
  const FrameBufferGeometry geometry = GetFrameBufferGeometry(standard, kFbf10BitYCbCr);
  card_.SetPCIAccessFrame(1, kCaptureInputFrame, true);
  card_.MapFrameBuffers();
  const uint8_t* source = nullptr;
  uint8_t* frame = nullptr;
  if (card_.GetPCIAccessFrameAddress(1, &frame)) source = frame;
  const size_t lineBytes = size_t{geometry.words} * 4;
  // With no mapped address or an empty layout, no line is converted and the bitmap is saved as it
  // stands.
  if (source && lineBytes > 0) {
    // As much as both the bitmap and the frame hold: the bitmap's size is the host's wish, not the frame's.
    const uint32_t pixels = std::min<uint32_t>(static_cast<uint32_t>(GetWidth()), geometry.pixels);
    // Lines are also capped at the number of whole lines of lineBytes in the frame store, so no
    // read goes past it.
    const uint32_t lines = std::min<uint32_t>({static_cast<uint32_t>(GetHeight()), geometry.lines,
                                               static_cast<uint32_t>(card_.FrameSize() / lineBytes)});
    bool sd = false;
    card_.IsSDStandard(&sd);
    std::vector<uint32_t> raw(geometry.words + 4);
    std::vector<uint16_t> components(size_t{geometry.words} * 3 + 16);
    std::vector<BYTE> rgba((size_t{geometry.pixels} + 2) * 4);
    auto convert = [&](uint32_t frameLine, LONG bitmapLine) {
      std::memcpy(raw.data(), source + size_t{frameLine} * lineBytes, lineBytes);
      Unpack10BitYCbCrLine(raw.data(), components.data(), pixels);
      ConvertLineYCbCrToRGBA(components.data(), rgba.data(), pixels, sd);
      std::memcpy(GetLine(bitmapLine), rgba.data(), size_t{pixels} * 4);
    };
    for (uint32_t i = 0; i < lines; i += fieldCapture ? 2 : 1) {
      convert(i, static_cast<LONG>(i));
      if (fieldCapture && i + 1 < lines) {
        std::memcpy(GetLine(static_cast<LONG>(i + 1)), GetLine(static_cast<LONG>(i)), size_t{pixels} * 4);
      }
    }
  }
  try {
    CBmpEncoder().MakeFileFromBmp(bmpPath, this);
  } catch (const CTextException&) {
    // Not reported: the host finds no background.
  }

  // Channel 1 goes back to the 8-bit BGRA the wrapping constructor sets, then the saved access
  // frame, registers and reference source are written back.
  card_.SetFrameBufferFormat(1, kFbf8BitBGRA);
  card_.SetPCIAccessFrame(1, access, true);
  card_.WriteVidProcControl(r9);
  card_.WriteVidProcXptControl(r10);
  card_.WriteMixerCoefficient(r11);
  card_.SetReferenceSource(reference);
  CloseBoard();
  // True whenever the board opened, whether or not any line was converted or the file was written.
  return true;
}
