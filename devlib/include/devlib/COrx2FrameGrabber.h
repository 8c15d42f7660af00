// Captures one frame of live input into the board's frame store and saves it: as a 32-bit image to the
// clipboard or to a BMP, JPEG or TIFF file, or as the raw 10-bit 4:2:2 frame (plus a key file). It steers
// the board's own capture through the frame and video-processor registers, waits a fixed time and reads
// the frame through the mapped frame buffer. It can also route the chosen input(s) live to the output
// (capture set-up) and restore the previous routing afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/COrx2Card.h"
#include "ryx/imaging/winbmp.h"

enum CaptureFrom : uint32_t {
  kCaptureInput1 = 0,
  kCaptureInput2 = 1,
  kCaptureBothInputs = 2,  // input 1 as video, input 2 as key
};

enum CaptureTo : uint32_t {
  kCaptureToClipboard = 0,
  kCaptureToBmp = 1,
  kCaptureToJpeg = 2,
  kCaptureToRaw = 3,
  kCaptureToTiff = 4,
  kCaptureToImageOnly = 7,  // the default: the image member only
};

enum CaptureMode : uint32_t {
  kCaptureField = 0,  // every second line, each written twice
  kCaptureFrame = 1,
};

class COrx2FrameGrabber : public COrx2Card {
 public:
  COrx2FrameGrabber(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  // Leaves capture set-up when it is active.
  ~COrx2FrameGrabber() override;

  // Leaves capture set-up, opens the board and enters capture set-up again when it was active.
  bool OpenBoardDefault(uint16_t board) override;

  bool SetCaptureFrom(uint32_t value);
  void SetCaptureTo(uint32_t value) { capture_to_ = value; }
  void SetCaptureMode(uint32_t value) { capture_mode_ = value; }
  void SetCaptureFileName(const std::string& name) { file_name_ = name; }
  // Percent 6-199 (low 16 bits); anything else stores 100.
  void SetCaptureSize(uint32_t percent);
  // 6-99 (low 16 bits); anything else stores 50.
  void SetCaptureJPGQuality(uint32_t quality);

  uint32_t GetCaptureFrom() const { return capture_from_; }
  uint32_t GetCaptureTo() const { return capture_to_; }
  uint32_t GetCaptureMode() const { return capture_mode_; }
  uint16_t GetCaptureSize() const { return capture_size_; }
  uint16_t GetCaptureJPGQuality() const { return jpeg_quality_; }
  const std::string& GetCaptureFileName() const { return file_name_; }
  bool IsInCaptureSetUp() const { return in_capture_setup_; }

  // Both return false only when the board is not open.
  bool SetUpCaptureRouting();
  bool RestoreCaptureRouting();

  // Capture and save. False when the board is not open, capture from is not 0-2, or saving failed twice
  // (an encoder's error included: the grab still restores the registers it changed).
  bool GrabFrame();
  // The last grabbed picture (after a grab with a capture to other than raw).
  CWinBmp& GetBitmap() { return image_; }

  // The steps of GrabFrame.
  // Writes the channel's frame (and, with key, channel 2's key frame to MakeKeyFileName of the file name).
  // False when the frame cannot be reached or a file cannot be created or written.
  bool SaveYUVFrame(Channel channel, uint32_t frame, bool key, uint32_t keyFrame);
  // Converts the channel's frame into the image: 32-bit key pixels with key, else the packed layout.
  bool ConvertFrameToBitmap(Channel channel, uint32_t frame, bool key);
  // Resizes by the capture size and writes the image to the capture target. The encoders throw the kit's
  // CTextException; false when the clipboard cannot take the image.
  bool SaveBitmap();

 private:
  // Lines and 32-bit words per line of the current standard's packed frame; false for the 2K standard.
  bool GetRawGeometry(uint32_t* lines, uint32_t* words);
  bool WriteFrameFile(const std::string& path, const uint8_t* frame, uint32_t lines, uint32_t lineBytes);
  bool SaveAttempt(Channel channel, uint32_t frame, bool key, uint32_t keyFrame);
  // Puts the key of channel 2's packed frame (its luma, black 0, white 255) into the image's alpha.
  bool KeyFromPackedFrame(uint32_t keyFrame);

  uint32_t capture_from_ = kCaptureInput1;
  uint32_t capture_to_ = kCaptureToImageOnly;
  uint16_t capture_size_ = 100;
  uint16_t jpeg_quality_ = 50;
  bool in_capture_setup_ = false;
  uint32_t capture_mode_ = kCaptureFrame;
  uint32_t wait_ = 100;
  std::string file_name_ = "c:\\temp\\foo.bmp";
  uint32_t saved_reference_ = 0;
  uint32_t saved_vid_proc_control_ = 0;
  uint32_t saved_xpt_control_ = 0;
  uint32_t saved_mixer_coefficient_ = 0;
  CWinBmp image_;
};
