#include "panel/CapturePage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "devlib/BoardTables.h"
#include "devlib/COrx2FrameLoader.h"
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

// Something has the name: a file, a folder, a link (even one that leads nowhere).
bool NameTaken(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The files of one capture, created as new files before the grab writes into them, so that two panels (or
// another program) can never write one name. Files a failed grab leaves behind are removed, as long as they
// are still the ones made here.
class CaptureFileClaim {
 public:
  CaptureFileClaim() = default;
  CaptureFileClaim(const CaptureFileClaim&) = delete;
  CaptureFileClaim& operator=(const CaptureFileClaim&) = delete;

  // Creates each name as a new, empty file; false with errno when one cannot be (EEXIST: taken), and then
  // nothing is left of this attempt.
  bool Take(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) {
        const int error = fd < 0 ? errno : EIO;
        if (fd >= 0) close(fd);
        Abandon();
        errno = error;
        return false;
      }
      close(fd);
      made_.push_back({name, st.st_dev, st.st_ino});
    }
    return true;
  }
  void Abandon() {
    for (const Made& m : made_) {
      struct stat st {};
      if (lstat(m.name.c_str(), &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) unlink(m.name.c_str());
    }
    made_.clear();
  }

 private:
  struct Made {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Made> made_;
};

std::vector<std::string> CaptureFiles(const std::string& path, bool withKey) {
  if (!withKey) return {path};
  return {path, MakeKeyFileName(path)};
}

bool AnyTaken(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (NameTaken(name)) return true;
  }
  return false;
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
  shown_name_ = file_name_.GetText();
  UpdateControls();
}

bool CapturePage::Stamping() {
  PanelBoard& board = *GetBoard();
  return board.GetCaptureAutoIncrement() && board.GetCaptureTo() != 0;
}

bool CapturePage::WritesKeyFile() {
  PanelBoard& board = *GetBoard();
  return board.GetCaptureTo() == kCaptureToYuvFile && board.GetCaptureFrom() == kCaptureBothInputs;
}

void CapturePage::ShowFileName() {
  PanelBoard& board = *GetBoard();
  CaptureFileSettings& settings = board.GetCaptureFileSettings();
  const bool typed = file_name_.GetText() != shown_name_;
  if (!typed) {
    // The Params key is every panel's: another panel's capture may have stored the next name since.
    std::string stored;
    board.ReadCaptureFileName(stored);
    if (Stamping() && AnyTaken(CaptureFiles(settings.Path(), WritesKeyFile()))) {
      NextStampedName(settings, WritesKeyFile());
      std::string next = settings.Path();
      board.SetCaptureFileName(next);
    }
  }
  std::string name, directory;
  settings.GetFileName(name);
  settings.GetDirectory(directory);
  directory_.SetText(directory);
  if (typed) return;
  file_name_.SetText(name);
  shown_name_ = name;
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
  // While the page is in front its name follows what other panels capture and store.
  if (HasWindow()) SetTimer(PageWindow(), kNameTimer, kNameTimerMs, nullptr);
}

void CapturePage::StopCaptureRouting() {
  if (HasWindow()) KillTimer(PageWindow(), kNameTimer);
  if (grabber_) grabber_->RestoreCaptureRouting();
}

void CapturePage::OnTimer(UINT_PTR timerId, LPARAM) {
  if (timerId == kNameTimer && HasWindow() && GetBoard()) ShowFileName();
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
  const bool stamping = Stamping();
  const bool with_key = WritesKeyFile();
  CaptureFileClaim claim;
  bool grab = true;
  if (capture_to != 0) {
    if (stamping) {
      // The name is taken when the file is made: one that another panel, an earlier run or another program
      // has already is passed over for the next free stamped name, and no file is ever replaced.
      std::time_t when = std::time(nullptr);
      grab = false;
      for (int tries = 0; tries < kStampTries && !grab; ++tries, ++when) {
        if (claim.Take(CaptureFiles(settings.Path(), with_key))) {
          grab = true;
        } else if (errno != EEXIST) {
          break;  // the folder takes no file: nothing is grabbed, as a grab that cannot write does nothing
        } else {
          std::tm local{};
          localtime_r(&when, &local);
          settings.AppendTimeStamp(local);
        }
      }
    }
    std::string file;
    settings.GetPath(file);
    grabber_->SetCaptureFileName(file);
    board->SetCaptureFileName(file);
  }
  // A grab that fails is not told: the grabber runs without error display.
  if (grab && !grabber_->GrabFrame()) claim.Abandon();
  if (board->GetCaptureAutoIncrement()) {
    NextStampedName(settings, with_key);
    // Stored now, so a panel started again captures into the new name and not over this capture.
    std::string next;
    settings.GetPath(next);
    board->SetCaptureFileName(next);
    shown_name_ = file_name_.GetText();  // the box shows the new name, not a name the user typed
    ShowFileName();
  }
}

void CapturePage::NextStampedName(CaptureFileSettings& settings, bool withKey) {
  // Stamps count seconds: a capture within the second of the last one would get its name again, so the
  // stamp moves on to the first second whose name no file has.
  std::time_t when = std::time(nullptr);
  for (int tries = 0; tries < kStampTries; ++tries, ++when) {
    std::tm local{};
    localtime_r(&when, &local);
    settings.AppendTimeStamp(local);
    if (!AnyTaken(CaptureFiles(settings.Path(), withKey))) return;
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
  shown_name_ = file_name_.GetText();  // the chosen name replaces whatever the box held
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
