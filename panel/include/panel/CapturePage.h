// Grabs a still frame from the board's inputs into the clipboard or a file. While the page is in front the
// board is routed for capture; "Capture" grabs one frame with the stored settings.
#pragma once

#include <memory>

#include "devlib/COrx2FrameGrabber.h"
#include "panel/CFilePath.h"
#include "panel/DialogControl.h"
#include "panel/PropertyPage.h"

class CapturePage : public PropertyPage {
 public:
  static constexpr WORD kTemplate = 124;
  static constexpr const char* kTitle = "Capture";

  // Controls of the dialog.
  enum : int {
    kCapture = 1160,
    kBrowse = 1161,
    kAutoIncrement = 1163,
    kJpegQuality = 1164,
    kCaptureSize = 1165,
    kFieldCapture = 1166,
    kFieldFreeze = 1167,
    kCaptureFrom = 1168,
    kCaptureTo = 1169,
    kTabs = 1170,
    kDirectory = 1171,
    kCaptureMode = 1172,
    kAspectConvert = 1173,
    kFileName = 1174,
  };

  CapturePage();
  ~CapturePage() override;

  void OnInitDialog(HWND page) override;
  bool OnCommand(HWND page, WORD controlId, WORD notifyCode) override;
  bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) override;
  void OnTimer(UINT_PTR timerId, LPARAM timerProc) override;
  // Shows the stored capture settings and enables what depends on them; nothing while the page's dialog
  // does not exist.
  void UpdateControls();
  void StartCaptureRouting();
  void StopCaptureRouting();
  // Grabs one frame into the named file. With "Auto Increment" the file is created as a new file: a name
  // another panel or program has taken meanwhile is passed over for the next free stamped one, so no capture
  // replaces a file; the next name is stamped and stored at once.
  void Capture();
  // True when a file was chosen.
  bool BrowseFileName();

  // The page's grabber (null before the page was first shown).
  COrx2FrameGrabber* GetGrabber() { return grabber_.get(); }

  // "CaptureSize" and "CaptureJPGQuality" as the grabber takes them; the extension of a "CaptureTo".
  static uint32_t CaptureSizePercent(DWORD size);
  static uint32_t JpegQuality(DWORD quality);
  static const char* CaptureExtension(DWORD captureTo);

 private:
  // Shows the name the next capture takes: the stored one (another panel may have stored a newer one) and,
  // with "Auto Increment", one no file has yet. A name the user typed into the box is kept.
  void ShowFileName();
  // "Auto Increment" applies: a capture into a file with time-stamped names.
  bool Stamping();
  // A raw capture of both inputs also writes the key companion.
  bool WritesKeyFile();
  // Stamps the capture path with the time now, or a later second when a file (or its key companion) has that
  // name already.
  static void NextStampedName(CaptureFileSettings& settings, bool withKey);
  static constexpr int kStampTries = 1000;
  static constexpr UINT_PTR kNameTimer = 1;
  static constexpr UINT kNameTimerMs = 1000;

  DialogControl capture_from_, capture_to_, capture_mode_, capture_size_, jpeg_quality_;
  DialogControl auto_increment_, aspect_convert_, directory_, file_name_, browse_, capture_;
  std::unique_ptr<COrx2FrameGrabber> grabber_;
  std::string shown_name_;  // what the page last put into the name box
};
