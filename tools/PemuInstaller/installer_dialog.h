// The installer menu: dialog 106 over its background picture, one button per setup program or document of the
// installation medium.
#pragma once

#include <string>
#include <vector>

#include "background.h"
#include "dialog_object.h"
#include "ryx/winuser.h"

namespace pemu {

// The folder the installer's own program is in: the top of the installation medium. Setup programs and
// documents are found from there, wherever the installer was started from. Empty when it cannot be told.
std::string InstallerFolder();

// A thread routine: starts the program of a heap-allocated LaunchRequest (which it frees) and waits for it
// to end. Returns 1.
DWORD LaunchProcessThread(LPVOID request);

class InstallerDialog : public DialogObject {
 public:
  InstallerDialog(HINSTANCE instance, std::string medium);
  ~InstallerDialog() override;
  InstallerDialog(const InstallerDialog&) = delete;
  InstallerDialog& operator=(const InstallerDialog&) = delete;

  // Runs dialog 106 modally without an owner, then frees the bitmaps. The dialog's result (1 when the user
  // closed it, -1 when it could not be made).
  INT_PTR Run();

  void SetWindow(HWND hwnd) override { hwnd_ = hwnd; }
  INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override;

  // The threads that wait for what the buttons started: the latest control-panel setup, the tools setup, and
  // every document opened. They are never waited for here and may outlive the dialog.
  HANDLE PanelSetupThread() const { return panel_setup_thread_; }
  HANDLE ToolsSetupThread() const { return tools_setup_thread_; }
  const std::vector<HANDLE>& DocumentThreads() const { return document_threads_; }

  // Posted by a launch thread whose program could not be started: wParam the button, lParam the error.
  static constexpr UINT kLaunchFailed = WM_APP + 1;

 private:
  std::string PathOf(const char* relative) const;
  void StartSetup(int button);
  void OpenTextDocument(int button);
  void OpenReleaseNotes();
  HANDLE Launch(int button, std::vector<std::string> argv);
  void Tell(const std::string& text);

  HINSTANCE instance_;
  std::string medium_;
  HWND hwnd_ = nullptr;
  KBackground background_;
  HANDLE panel_setup_thread_ = nullptr;
  HANDLE tools_setup_thread_ = nullptr;
  std::vector<HANDLE> document_threads_;
};

}  // namespace pemu
