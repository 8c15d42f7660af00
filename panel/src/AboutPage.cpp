/*
 * Fills the About page from a status connection to the sheet's board: the title with the panel
 * version, the hardware, PCI FPGA and driver versions, the board ID, the serial number and the
 * loaded bit file's design line. The bit-file line is read again through a fresh connection each
 * time the page becomes active and after a file is dropped, since a drop may reprogram the FPGA.
 * Dropped files are accepted only when the board opened as the page was set up.
 */
#include "panel/AboutPage.h"

#include <string>

#include "devlib/COrx2Status.h"

namespace {

constexpr uint32_t kStatusDeviceTypes = 0xF;
// Boards without a serial number.
constexpr uint32_t kNoSerialBoards[] = {0x10133700, 0x10114400};

}  // namespace

// The first ".ncd" in the design name becomes ".bit", then the date and time follow after single
// blanks: "top.ncd" gives "top.bit <date> <time>".
std::string AboutPage::DesignLine(const BitFileInfo& info) {
  std::string name = BitFileInfo::Text(info.design_name);
  if (const size_t ncd = name.find(".ncd"); ncd != std::string::npos) name.replace(ncd, 4, ".bit");
  return name + " " + BitFileInfo::Text(info.date) + " " + BitFileInfo::Text(info.time);
}

void AboutPage::OnInitDialog(HWND page) {
  COrx2Status status(static_cast<uint16_t>(GetBoardNumber()), false, kStatusDeviceTypes);
  SetDlgItemTextA(page, kTitleLine, (std::string("Pemu HD Control Panel ") + kPanelVersion).c_str());
  if (!status.IsOpen()) {
    // Without a board the page shows no more and takes no dropped files.
    SetDlgItemTextA(page, kHardwareVersion, "Not Board Installed");
    return;
  }
  std::string text;
  status.FormatBoardTypeAndRevision(text);
  SetDlgItemTextA(page, kHardwareVersion, text.c_str());
  status.FormatPCIFPGAVersion(text);
  SetDlgItemTextA(page, kPciFpgaVersion, text.c_str());
  status.FormatDriverVersion(text);
  SetDlgItemTextA(page, kDriverVersion, text.c_str());
  status.FormatBoardIdHex(text);
  SetDlgItemTextA(page, kBoardId, text.c_str());

  const uint32_t id = status.ReadBoardID();
  bool serial_missing = false;
  // The listed boards show "Not available" without being asked; any other board whose serial
  // number cannot be formatted shows "Not programmed".
  for (uint32_t board : kNoSerialBoards) serial_missing = serial_missing || id == board;
  if (serial_missing) {
    text = "Not available";
  } else if (!status.FormatSerialNumber(text)) {
    text = "Not programmed";
  }
  SetDlgItemTextA(page, kSerialNumber, text.c_str());

  BitFileInfo info;
  SetDlgItemTextA(page, kBitfile, status.DriverGetBitFileInformation(&info) ? DesignLine(info).c_str() : "Not available");
  DragAcceptFiles(page, TRUE);
}

void AboutPage::UpdateBitfileText() {
  if (!HasWindow()) return;
  COrx2Status status(static_cast<uint16_t>(GetBoardNumber()), false, kStatusDeviceTypes);
  // Without a board the last text shown stays.
  if (!status.IsOpen()) return;
  BitFileInfo info;
  SetDlgItemTextA(PageWindow(), kBitfile,
                  status.DriverGetBitFileInformation(&info) ? DesignLine(info).c_str() : "Not available");
}

bool AboutPage::OnCommand(HWND page, WORD controlId, WORD) {
  if (controlId != IDOK && controlId != IDCANCEL) return false;
  EndDialog(page, controlId == IDOK ? 1 : 0);
  return true;
}

bool AboutPage::OnNotify(HWND, WPARAM, NMHDR* header) {
  if (!header) return false;
  if (header->code == PSN_SETACTIVE) {
    UpdateBitfileText();
    return true;
  }
  return header->code == PSN_QUERYCANCEL;
}

bool AboutPage::OnDropFiles(HDROP drop) {
  DropFileOnBoard(drop);
  UpdateBitfileText();
  return true;
}
