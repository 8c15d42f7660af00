// What the board reports about itself, as the texts and flags the control panel shows. Adds no data and
// no virtual operations; the test patterns, the video processor and the bit-file programmer derive from it.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/COrx2Card.h"
#include "devlib/VideoFormats.h"

class COrx2Status : public COrx2Card {
 public:
  // Opens nothing.
  COrx2Status() = default;
  // Opens the board, as the card does.
  COrx2Status(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF)
      : COrx2Card(board, showErrors, typeMask) {}
  ~COrx2Status() override = default;

  uint32_t ReadBoardID();             // 0xFFFFFFFF when the read fails
  uint16_t GetBoardRevision();        // 0xFFFF when the read fails
  uint16_t GetPCIFPGAVersion();       // 0xFFFF when the read fails
  uint32_t GetSerialNumberLow();      // 0 when the read fails
  uint32_t GetSerialNumberHigh();     // 0 when the read fails
  bool IsInput1Autotimed();           // false when the input status cannot be read
  bool IsInput2Autotimed();

  // Each assigns (does not append to) the caller's string.
  void FormatBoardTypeAndRevision(std::string& text);
  void FormatPCIFPGAVersion(std::string& text);
  void FormatBoardIdHex(std::string& text);
  void FormatDriverVersion(std::string& text);
  void GetInput1VideoFormatName(std::string& text);
  void GetInput2VideoFormatName(std::string& text);
  void GetReferenceVideoFormatName(std::string& text);
  // The eight serial-number characters up to the first NUL; false when a character is not allowed or
  // the serial-number registers cannot be read.
  bool FormatSerialNumber(std::string& text);
};
