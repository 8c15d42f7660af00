/*
 * Reads the board's identity and status registers and turns them into numbers or display strings.
 * Each getter does one register read and returns a fixed value when that read fails. The Format
 * methods build their text from those getters, so a failed read shows up as that fixed value in
 * the text. The serial number is stored as eight characters split across two 32-bit registers.
 */
#include "devlib/COrx2Status.h"

#include <cstdio>

#include "devlib/BoardTables.h"
#include "devlib/Registers.h"

namespace {

// Serial numbers are programmed from this set only; anything else means the registers hold no serial.
bool IsSerialCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '-';
}

}  // namespace

uint32_t COrx2Status::ReadBoardID() {
  uint32_t id = 0;
  // A failed read gives kBoardIdNone, which FormatBoardIdHex then prints like any other ID.
  return ReadRegister(RegBoardID, &id) ? id : kBoardIdNone;
}

uint16_t COrx2Status::GetBoardRevision() {
  uint32_t v = 0;
  // A failed read gives 0xFFFF, which FormatBoardTypeAndRevision prints as 65535 after the board
  // name.
  if (!ReadRegister(RegStatus, &v, kRegMaskBoardRevision, kRegShiftBoardRevision)) return 0xFFFF;
  return static_cast<uint16_t>(v & kRegMaskBoardRevision);
}

uint16_t COrx2Status::GetPCIFPGAVersion() {
  uint32_t v = 0;
  if (!ReadRegister(RegDMAControl, &v, kRegMaskPciFpgaVersion, kRegShiftPciFpgaVersion)) return 0xFFFF;
  // Only the low 8 bits are kept, whatever the mask lets through.
  return static_cast<uint16_t>(v & 0xFF);
}

uint32_t COrx2Status::GetSerialNumberLow() {
  uint32_t v = 0;
  return ReadRegister(kRegSerialNumberLow, &v) ? v : 0;
}

uint32_t COrx2Status::GetSerialNumberHigh() {
  uint32_t v = 0;
  return ReadRegister(kRegSerialNumberHigh, &v) ? v : 0;
}

bool COrx2Status::IsInput1Autotimed() {
  uint32_t status = 0;
  // Returns false both when the status read fails and when the input is not autotimed.
  return ReadInputStatus(&status) && InputIsAutotimed(status, kInputStatusInput1);
}

bool COrx2Status::IsInput2Autotimed() {
  uint32_t status = 0;
  return ReadInputStatus(&status) && InputIsAutotimed(status, kInputStatusInput2);
}

void COrx2Status::FormatBoardTypeAndRevision(std::string& text) {
  std::string name;
  GetBoardName(ReadBoardID(), name);
  text = name + std::to_string(GetBoardRevision());
}

void COrx2Status::FormatPCIFPGAVersion(std::string& text) { text = std::to_string(GetPCIFPGAVersion()); }

void COrx2Status::FormatBoardIdHex(std::string& text) {
  char buf[16];
  // Lower-case hex with no prefix, e.g. 0x1A2B gives "1a2b"; 16 bytes hold any 32-bit value.
  std::snprintf(buf, sizeof(buf), "%x", ReadBoardID());
  text = buf;
}

void COrx2Status::FormatDriverVersion(std::string& text) {
  uint32_t v = 0;
  // A failed query formats as version 0.0.
  if (!GetDriverVersion(&v)) v = 0;
  const uint32_t build = DriverVersionBuild(v);
  text = std::to_string(DriverVersionMajor(v)) + "." + std::to_string(DriverVersionMinor(v));
  // The beta flag wins, so its build is printed even when it is zero. Otherwise a zero build is
  // left off: major 5, minor 2 gives "5.2", build 7 gives "5.2.7", and beta build 7 gives "5.2
  // Beta 7".
  if ((v & kDriverVersionBeta) != 0) {
    text += " Beta " + std::to_string(build);
  } else if (build != 0) {
    text += '.';
    text += std::to_string(build);
  }
  if ((v & kDriverVersionDebug) != 0) text += " Debug";
}

void COrx2Status::GetInput1VideoFormatName(std::string& text) { GetVideoFormatName(GetInput1VideoFormat(), text); }

void COrx2Status::GetInput2VideoFormatName(std::string& text) { GetVideoFormatName(GetInput2VideoFormat(), text); }

void COrx2Status::GetReferenceVideoFormatName(std::string& text) {
  GetVideoFormatName(GetReferenceVideoFormat(), text);
}

bool COrx2Status::FormatSerialNumber(std::string& text) {
  // Unreadable registers are no serial number at all, not an empty one.
  uint32_t low = 0, high = 0;
  if (!ReadRegister(kRegSerialNumberLow, &low) || !ReadRegister(kRegSerialNumberHigh, &high)) {
    text.clear();
    return false;
  }
  // The low register comes first, least significant byte first in each. The array has no
  // terminator, so the scan below is bounded by its size.
  char serial[8];
  for (int i = 0; i < 4; ++i) {
    serial[i] = static_cast<char>((low >> (8 * i)) & 0xFF);
    serial[4 + i] = static_cast<char>((high >> (8 * i)) & 0xFF);
  }
  bool valid = true;
  size_t length = 0;
  // Text stops at the first zero byte or after eight characters, and it keeps any invalid
  // characters passed on the way; only the return value reports them.
  for (; length < sizeof(serial) && serial[length] != '\0'; ++length) {
    if (!IsSerialCharacter(serial[length])) valid = false;
  }
  text.assign(serial, length);
  return valid;
}
