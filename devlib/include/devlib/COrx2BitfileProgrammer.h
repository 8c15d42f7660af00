// Reads a Xilinx configuration file (".bit") and streams its configuration bytes into the board's video
// FPGA through the mapped flash-program register (17), then tells the driver what is loaded.
//
// OpenBitfile and ProgramFPGA throw their failure as plain text (const char*), which the caller shows.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "devlib/COrx2Status.h"

class COrx2BitfileProgrammer : public COrx2Status {
 public:
  // Opens the board and finds register 17 in the mapped register file (null when that fails).
  COrx2BitfileProgrammer(uint16_t board, bool showErrors = false, uint32_t typeMask = 0xF);
  ~COrx2BitfileProgrammer() override;

  // Opens the board as the card does, then finds register 17.
  bool OpenBoardDefault(uint16_t board) override;
  bool GetFlashProgramRegisterAddress();

  // Opens and parses a file. Throws "Bit file can't be opened", "Couldn't find bit file Signature" or
  // "Can't Parse Header".
  void OpenBitfile(const std::string& path);
  // The last 8 header bytes read are the sync word.
  bool IsSyncWordFound() const;
  bool ParseBitfileHeader();
  uint32_t GetBitstreamLength() const { return bitstream_length_; }

  // Loads the open file into the FPGA. Throws "Board Can't be opened" (no parsed file, or register 17
  // not mapped), "Device Not Ready to Program", "Problem with Bit File, Device Not Programmed" or
  // "Waiting for Done bit Timed Out". Afterwards the file is back at its first configuration byte, so the
  // same object can program again.
  void ProgramFPGA();
  // Hands the driver the BitFileInfo record of the open file (property 17); prints the outcome.
  bool SaveBitFileInformation();

  // What the header said.
  const std::string& GetDesignName() const { return design_name_; }
  const std::string& GetPartName() const { return part_name_; }
  const std::string& GetDate() const { return date_; }
  const std::string& GetTime() const { return time_; }
  bool IsBitfileOpen() const { return file_open_; }
  bool IsHeaderParsed() const { return header_parsed_; }

 private:
  void CloseBitfile();
  void RewindToConfiguration();
  // Writes the rest of the file through register 17, one store per byte; returns the bytes written.
  uint64_t StreamConfiguration();
  void WaitForStartup();

  std::ifstream file_;
  std::vector<uint8_t> header_;
  std::string path_;
  std::streamoff configuration_start_ = -1;
  std::string date_;
  std::string time_;
  std::string design_name_;
  std::string part_name_;
  uint32_t bitstream_length_ = 0;
  volatile uint32_t* flash_program_reg_ = nullptr;
  bool file_open_ = false;
  bool header_parsed_ = false;
};
