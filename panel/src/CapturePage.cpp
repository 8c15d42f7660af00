#include "panel/CapturePage.h"

#include <array>
#include <ctime>
#include <string>

#include "devlib/BoardTables.h"
#include "panel/FileDialog.h"
#include "panel/PanelBoard.h"

namespace {

constexpr uint32_t kGrabberDeviceTypes = kDeviceTypeInterface4;

constexpr std::array kCaptureFromItems = {"Input 1", "Input 2", "Input 1 +Input 2"};
constexpr std::array kCaptureToItems = {"Clipboard", "BMP File", "JPEG File", "YUV File", "TIFF File"};
constexpr std::array kCaptureModeItems = {"Field", "Frame"};
constexpr std::array kCaptureSizeItems = {"100%", "75%", "50%", "25%"};
constexpr std::array kJpegQualityItems = {"High Quality", "Med Quality", "Low Quality"};

constexpr DWORD kCaptureToJpegFile = 2;
constexpr DWORD kCaptureToYuvFile = 3;

bool RoutesBySecondGenerationInput(uint32_t id) { return id == kBoardPemu2 || id == kBoardPemu2Single; }

template <size_t N>
void Fill(const DialogControl& box, const std::array<const char*, N>& items) {
  box.ResetContent();
  for (const char* item : items) box.AddItem(item);
}

}  // namespace

CapturePage::CapturePage() = default;
CapturePage::~CapturePage() = default;

uint32_t CapturePage::CaptureSizePercent(DWORD size) {
  switch (size) {
    case 1: return 75;
    case 2: return 50;
    case 3: return 25;
    default: return 100;
  }
}

uint32_t CapturePage::JpegQuality(DWORD quality) {
  switch (quality) {
    case 1: return 50;
    case 2: return 25;
    default: return 95;
  }
}

const char* CapturePage::CaptureExtension(DWORD captureTo) {
  switch (captureTo) {
    case 1: return ".bmp";
    case 2: return ".jpg";
    case 3: return ".yuv";
    case 4: return ".tif";
    default: return nullptr;
  }
}

void CapturePage::OnInitDialog(HWND page) {
  capture_from_.Bind(page, kCaptureFrom);
  capture_to_.Bind(page, kCaptureTo);
  capture_mode_.Bind(page, kCaptureMode);
  capture_size_.Bind(page, kCaptureSize);
  jpeg_quality_.Bind(page, kJpegQuality);
  auto_increment_.Bind(page, kAutoIncrement);
  aspect_convert_.Bind(page, kAspectConvert);
  directory_.Bind(page, kDirectory);
  file_name_.Bind(page, kFileName);
  browse_.Bind(page, kBrowse);
  capture_.Bind(page, kCapture);
  Fill(capture_from_, kCaptureFromItems);
  Fill(capture_to_, kCaptureToItems);
  Fill(capture_mode_, kCaptureModeItems);
  Fill(capture_size_, kCaptureSizeItems);
  Fill(jpeg_quality_, kJpegQualityItems);

  PanelBoard* board = GetBoard();
  if (board && GetChannelCount(board->GetBoardID()) == 1) {
    capture_from_.Select(0);
    capture_from_.Enable(false);
    board->SetCaptureFrom(0);
  }
  // The grabber of an earlier opening goes first: it leaves the board's routing as it found it.
  grabber_.reset();
  grabber_ = std::make_unique<COrx2FrameGrabber>(static_cast<uint16_t>(GetBoardNumber()), false, kGrabberDeviceTypes);
  UpdateControls();
}

void CapturePage::ShowFileName() {
  const CaptureFileSettings& settings = GetBoard()->GetCaptureFileSettings();
  std::string name, directory;
  settings.GetFileName(name);
  settings.GetDirectory(directory);
  file_name_.SetText(name);
  directory_.SetText(directory);
}

void CapturePage::UpdateControls() {
  if (!HasWindow() || !GetBoard()) return;
  PanelBoard& board = *GetBoard();
  const DWORD capture_to = board.GetCaptureTo();
  capture_from_.Select(static_cast<int>(board.GetCaptureFrom()));
  capture_to_.Select(static_cast<int>(capture_to));
  capture_mode_.Select(static_cast<int>(board.GetCaptureMode()));
  capture_size_.Select(static_cast<int>(board.GetCaptureSize()));
  jpeg_quality_.Select(static_cast<int>(board.GetCaptureJPGQuality()));
  ShowFileName();
  auto_increment_.SetCheck(board.GetCaptureAutoIncrement());
  aspect_convert_.SetCheck(board.GetCaptureAspectConvert());
  if (capture_to == kCaptureToJpegFile) {
    jpeg_quality_.Enable(true);
    capture_size_.Enable(true);
  } else if (capture_to == kCaptureToYuvFile) {
    // A raw frame is always whole; the stored size is kept for the other types.
    jpeg_quality_.Enable(false);
    capture_size_.Enable(false);
    capture_size_.Select(0);
  } else {
    jpeg_quality_.Enable(false);
    capture_size_.Enable(true);
  }
  aspect_convert_.Enable(false);
  aspect_convert_.SetCheck(false);
  if (RoutesBySecondGenerationInput(board.GetBoardID())) capture_from_.Select(static_cast<int>(board.GetPemu2Input()));
}

void CapturePage::StartCaptureRouting() {
  PanelBoard* board = GetBoard();
  if (!board || !grabber_) return;
  grabber_->SetCaptureFrom(RoutesBySecondGenerationInput(board->GetBoardID()) ? board->GetPemu2Input()
                                                                               : board->GetCaptureFrom());
  grabber_->SetUpCaptureRouting();
  UpdateControls();
}

void CapturePage::StopCaptureRouting() {
  if (grabber_) grabber_->RestoreCaptureRouting();
}

void CapturePage::Capture() {
  PanelBoard* board = GetBoard();
  if (!board || !grabber_) return;
  CaptureFileSettings& settings = board->GetCaptureFileSettings();
  std::string directory;
  settings.GetDirectory(directory);
  std::string path = directory + file_name_.GetText();
  board->SetCaptureFileName(path);

  grabber_->SetCaptureSize(CaptureSizePercent(board->GetCaptureSize()));
  grabber_->SetCaptureJPGQuality(JpegQuality(board->GetCaptureJPGQuality()));
  grabber_->SetCaptureFrom(board->GetCaptureFrom());
  grabber_->SetCaptureMode(board->GetCaptureMode());
  const DWORD capture_to = board->GetCaptureTo();
  grabber_->SetCaptureTo(capture_to);
  if (capture_to != 0) {
    std::string file;
    settings.GetPath(file);
    grabber_->SetCaptureFileName(file);
    board->SetCaptureFileName(file);
  }
  // A grab that fails is not told: the grabber runs without error display.
  grabber_->GrabFrame();
  if (board->GetCaptureAutoIncrement()) {
    NextStampedName(settings);
    // Stored now, so a panel started again captures into the new name and not over this capture.
    std::string next;
    settings.GetPath(next);
    board->SetCaptureFileName(next);
    ShowFileName();
  }
}

void CapturePage::NextStampedName(CaptureFileSettings& settings) {
  // Stamps count seconds: a capture within the second of the last one would get its name again, so the
  // stamp moves on to the first second whose name no file has.
  std::time_t when = std::time(nullptr);
  for (int tries = 0; tries < kStampTries; ++tries, ++when) {
    std::tm local{};
    localtime_r(&when, &local);
    settings.AppendTimeStamp(local);
    if (!PanelBoard::FileExists(settings.Path().c_str())) return;
  }
}

bool CapturePage::BrowseFileName() {
  CFileDialog dialog(CFileDialog::kOpen, "bmp", "", OFN_HIDEREADONLY,
                     CFileDialog::MakeFilter({{"(BMP,JPG,TIF,TGA,YUV)", "*.bmp;*.jpg;*.tif;*.tga;*.yuv"},
                                              {"JPG", "*.jpg"},
                                              {"BMP", "*.bmp"},
                                              {"TIF", "*.tif"},
                                              {"TGA", "*.tga"},
                                              {"YUV", "*.yuv"}}));
  if (!dialog.Choose()) return false;
  std::string path = dialog.GetPath();
  GetBoard()->SetCaptureFileName(path);
  ShowFileName();
  return true;
}

bool CapturePage::OnCommand(HWND page, WORD controlId, WORD notifyCode) {
  if (controlId == IDCANCEL) {
    ShowWindow(page, SW_HIDE);
    return true;
  }
  PanelBoard* board = GetBoard();
  if (!board) return false;
  const bool chosen = notifyCode == CBN_SELENDOK;
  auto selection = [](const DialogControl& box, DWORD* value) {
    const int index = box.GetSelection();
    *value = static_cast<DWORD>(index);
    return index >= 0;
  };
  DWORD value = 0;
  switch (controlId) {
    case kCapture:
      if (notifyCode == BN_CLICKED) Capture();
      return true;
    case kBrowse:
      if (notifyCode == BN_CLICKED) capture_.Enable(BrowseFileName());
      return true;
    case kAutoIncrement:
      board->SetCaptureAutoIncrement(!board->GetCaptureAutoIncrement());
      UpdateControls();
      return true;
    case kAspectConvert:
      board->SetCaptureAspectConvert(!board->GetCaptureAspectConvert());
      UpdateControls();
      return true;
    case kJpegQuality:
      if (chosen && selection(jpeg_quality_, &value) && !board->SetCaptureJPGQuality(value)) UpdateControls();
      return true;
    case kCaptureSize:
      if (chosen && selection(capture_size_, &value) && !board->SetCaptureSize(value)) UpdateControls();
      return true;
    case kCaptureMode:
      if (chosen && selection(capture_mode_, &value) && !board->SetCaptureMode(value)) UpdateControls();
      return true;
    case kCaptureFrom:
      if (chosen && selection(capture_from_, &value)) board->SetCaptureFrom(value);
      UpdateControls();
      if (grabber_) {
        grabber_->SetCaptureFrom(board->GetCaptureFrom());
        grabber_->SetUpCaptureRouting();
      }
      return true;
    case kCaptureTo: {
      if (chosen && selection(capture_to_, &value)) board->SetCaptureTo(value);
      CaptureFileSettings& settings = board->GetCaptureFileSettings();
      if (const char* extension = CaptureExtension(board->GetCaptureTo())) settings.ReplaceExtension(extension);
      std::string path;
      settings.GetPath(path);
      board->SetCaptureFileName(path);
      UpdateControls();
      return true;
    }
    default:
      return false;
  }
}

bool CapturePage::OnNotify(HWND, WPARAM, NMHDR* header) {
  if (!header) return false;
  switch (header->code) {
    case PSN_SETACTIVE:
      StartCaptureRouting();
      return true;
    case PSN_KILLACTIVE:
    case PSN_RESET:
      StopCaptureRouting();
      return false;
    case PSN_QUERYCANCEL:
      return true;
    default:
      return false;
  }
}
