// Writes one of eleven test patterns into a channel's PCI-access frame, sets the channel's frame-buffer
// format and flips that frame onto the channel's output. Eight patterns come from stored line images, three
// (black, border, slant ramp) are generated line by line. The video processor class derives from this one.
#pragma once

#include <cstdint>
#include <vector>

#include "devlib/COrx2Status.h"
#include "devlib/FrameBufferGeometry.h"
#include "devlib/VideoTypes.h"

enum TestPatternIndex : uint32_t {
  kPattern100ColorBars = 0,
  kPattern75ColorBars = 1,
  kPatternRamp = 2,
  kPatternMultiburst = 3,
  kPatternLinesweep = 4,
  kPatternCheckField = 5,
  kPatternFlatField = 6,
  kPatternMultiPattern = 7,
  kPatternBlack = 8,
  kPatternBorder = 9,
  kPatternSlantRamp = 10,
  kTestPatternCount = 11,
};

class COrx2TestPattern : public COrx2Status {
 public:
  // Opens nothing.
  COrx2TestPattern();
  // Opens the board, as the status class does.
  COrx2TestPattern(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  ~COrx2TestPattern() override;

  // 1 or 2; anything else is ignored.
  void SetChannel(uint32_t channel);
  uint32_t GetChannel() const { return channel_; }
  // Bit 0 keeps Y, bit 1 Cb, bit 2 Cr; higher bits are dropped.
  void SetSignalMask(uint32_t mask);
  uint16_t GetSignalMask() const { return signal_mask_; }
  // The eleven pattern names, index 0-10.
  const std::vector<const char*>& GetTestPatternList() const { return pattern_names_; }

  // index is taken as its low 16 bits: 0-7 table patterns, 8 black, 9 border, 10 slant ramp; anything else
  // does nothing. True when the pattern was written and put on the output.
  bool DownloadTestPattern(uint32_t index);
  bool DownloadTableTestPattern(uint32_t index);
  bool DownloadBlackTestPattern();
  bool DownloadBorderTestPattern();
  bool DownloadSlantRampTestPattern();

 private:
  struct Target;

  // Common set-up: the channel's PCI-access frame address and the video standard. False when either
  // cannot be had; nothing is written then.
  bool FrameAddressAndStandard(uint8_t** frame, VideoStandard* standard);
  // The frame-buffer geometry, with the 2048-pixel line of the 2048 x 1080 frame geometry.
  FrameBufferGeometry LineGeometry(VideoStandard standard);
  // Where the lines go: the mapped frame, or a host buffer of bufferLines lines when DMA is on.
  void OpenTarget(Target& target, uint8_t* frame, const FrameBufferGeometry& geometry, uint32_t bufferLines);
  // Sends the host buffer (DMA), then sets bit 27, the frame-buffer format and bit 10 and flips the frame.
  bool FinishFrame(Target& target);

  uint32_t channel_ = 1;
  std::vector<const char*> pattern_names_;
  uint16_t signal_mask_ = 7;

 public:
  // Plain data a caller may set between construction and download.
  FrameBufferFormat frame_buffer_format = kFbf10BitYCbCr;
  uint8_t global_control_bit27 = 0;  // written to RegGlobalControl bit 27 after each download
  bool use_dma = false;              // build the frame in host memory and send it with one DMA write
};
