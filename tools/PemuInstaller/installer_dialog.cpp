/*
 * Runs the installer menu as a modal dialog and starts what its buttons name, with every path
 * joined onto the medium folder given at construction. Launch starts a setup program or the text
 * viewer on a thread of its own, and that thread waits for the program. If the program cannot
 * start, the thread posts kLaunchFailed to the dialog, and the dialog's thread shows the error in
 * a box. The thread handles are kept only to be closed in the destructor. The release notes go
 * through ShellExecuteA instead.
 */
#include "installer_dialog.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "resource.h"
#include "ryx/process.h"

namespace pemu {
namespace {

constexpr char kCaption[] = "Ryx Pemu Installer";
constexpr char kReleaseNotes[] = "releasenotes.html";

// What each button starts, relative to the top of the medium.
struct Item {
  int button;
  const char* path;
};
// Find looks up entries here by button id. StartSetup and OpenTextDocument use the result
// unchecked, so every id they are called with must have an entry.
constexpr Item kSetups[] = {
    {IDC_INSTALL_PEMUSD, "PemuSDControlPanel/setup.exe"},
    {IDC_INSTALL_PEMUHD, "PemuHDControlPanel/setup.exe"},
    {IDC_INSTALL_PEMU2, "Pemu2ControlPanel/setup.exe"},
    {IDC_INSTALL_TOOLS, "Tools/setup.exe"},
};
constexpr Item kTextDocuments[] = {
    {IDC_ABOUT_DRIVER, "driverinfo.txt"},
    {IDC_HELP_README, "readme.txt"},
};

const Item* Find(const Item* begin, const Item* end, int button) {
  for (const Item* i = begin; i != end; ++i) {
    if (i->button == button) return i;
  }
  return nullptr;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Launch allocates this on the heap and hands it to the thread, which owns it from then on. notify
// and button come back in kLaunchFailed.
struct LaunchRequest {
  std::vector<std::string> argv;
  HWND notify;
  int button;
};

}  // namespace

std::string InstallerFolder() {
  char path[4096];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  // Zero means failure, and a length of 4096 or more means the path was cut short; both give an
  // empty folder.
  if (n == 0 || n >= sizeof(path)) return "";
  std::string self(path, n);
  size_t slash = self.rfind('/');
  // For example, "/media/cd/installer" gives "/media/cd", and "/installer" gives "/" rather than
  // an empty string.
  return slash == std::string::npos ? "" : self.substr(0, slash == 0 ? 1 : slash);
}

DWORD LaunchProcessThread(LPVOID param) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(param));
  PROCESS_INFORMATION pi{};
  if (!ryx::user::CreateProcessArgv(request->argv, nullptr, &pi)) {
    DWORD error = GetLastError();
    std::fputs("Oops\n", stdout);
    std::fflush(stdout);
    // The dialog tells its user; when it has closed meanwhile, nobody is left to tell.
    PostMessageA(request->notify, InstallerDialog::kLaunchFailed, static_cast<WPARAM>(request->button),
                 static_cast<LPARAM>(error));
    return 1;
  }
  // Blocks until the program ends, which may be after the dialog has closed.
  if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED) {
    std::fputs("process never finished\n", stdout);
    std::fflush(stdout);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hProcess);
  return 1;
}

InstallerDialog::InstallerDialog(HINSTANCE instance, std::string medium)
    : instance_(instance), medium_(std::move(medium)) {}

InstallerDialog::~InstallerDialog() {
  // The threads go on waiting for their programs; only the handles are given back.
  if (panel_setup_thread_) CloseHandle(panel_setup_thread_);
  if (tools_setup_thread_) CloseHandle(tools_setup_thread_);
  for (HANDLE h : document_threads_) CloseHandle(h);
}

INT_PTR InstallerDialog::Run() {
  DialogParams params;
  params.object = this;
  INT_PTR result = DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_INSTALLER), nullptr, DialogObjectProc,
                                   reinterpret_cast<LPARAM>(&params));
  // The background goes with the window: once DialogBoxParamA returns, the dialog is destroyed.
  background_.Bitmap().Free();
  return result;
}

std::string InstallerDialog::PathOf(const char* relative) const {
  // With an empty medium, the path stays relative to the current folder.
  return medium_.empty() ? std::string(relative) : medium_ + "/" + relative;
}

void InstallerDialog::Tell(const std::string& text) { MessageBoxA(hwnd_, text.c_str(), kCaption, MB_OK | MB_ICONERROR); }

HANDLE InstallerDialog::Launch(int button, std::vector<std::string> argv) {
  // hwnd_ is copied now, and the thread posts to it later even if the window is gone by then.
  auto* request = new LaunchRequest{std::move(argv), hwnd_, button};
  HANDLE thread = CreateThread(nullptr, 0, LaunchProcessThread, request, 0, nullptr);
  if (!thread) {
    Tell("Could not start " + request->argv[0] + " (error " + std::to_string(GetLastError()) + ").");
    // The request stays here to be freed only when no thread took it.
    delete request;
  }
  return thread;
}

void InstallerDialog::StartSetup(int button) {
  const Item* item = Find(std::begin(kSetups), std::end(kSetups), button);
  // The button is greyed before the file is looked for, so it stays greyed even when the program
  // is missing.
  EnableWindow(GetDlgItem(hwnd_, button), FALSE);
  std::string program = PathOf(item->path);
  if (!IsFile(program)) {
    Tell("Could not find the setup program " + program + ".\n\nThe installation medium is incomplete.");
    return;
  }
  HANDLE thread = Launch(button, {program});
  if (!thread) return;
  // All three control-panel buttons share one slot. Starting another closes the previous thread's
  // handle, and that thread goes on waiting for its program.
  HANDLE& slot = button == IDC_INSTALL_TOOLS ? tools_setup_thread_ : panel_setup_thread_;
  if (slot) CloseHandle(slot);
  slot = thread;
}

void InstallerDialog::OpenTextDocument(int button) {
  const Item* item = Find(std::begin(kTextDocuments), std::end(kTextDocuments), button);
  std::string document = PathOf(item->path);
  if (!IsFile(document)) {
    Tell("Could not find " + document + ".");
    return;
  }
  std::string viewer = ryx::user::TextViewerPath();
  if (viewer.empty()) {
    Tell("There is no text viewer to show " + document + " with.");
    return;
  }
  // Every opened document keeps its thread handle, so opening the same document twice adds two
  // entries.
  if (HANDLE thread = Launch(button, {viewer, document})) document_threads_.push_back(thread);
}

void InstallerDialog::OpenReleaseNotes() {
  std::string notes = PathOf(kReleaseNotes);
  auto result = reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", notes.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteA reports success with a value above 32; smaller values are error codes.
  if (result > 32) return;
  switch (result) {
    case SE_ERR_FNF:
    case SE_ERR_PNF:
      Tell("Could not find " + notes + ".");
      break;
    case SE_ERR_NOASSOC:
      Tell("There is no program on this desktop to open " + notes + " with.");
      break;
    default:
      Tell("Could not open " + notes + " (error " + std::to_string(result) + ").");
      break;
  }
}

INT_PTR InstallerDialog::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      SetWindow(hwnd);
      background_.Bitmap().Load(instance_, IDB_BACKGROUND);
      background_.SetMode(BackgroundBitmap::kCentred);
      background_.Attach(hwnd);
      OSVERSIONINFOA version{};
      version.dwOSVersionInfoSize = sizeof(version);
      // Only on the NT platform are the SDK and DirectX buttons hidden and PemuSD and Pemu2
      // greyed. Returning TRUE there lets the system set the default focus; FALSE does not.
      if (GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        ShowWindow(GetDlgItem(hwnd, IDC_INSTALL_SDK), SW_HIDE);
        ShowWindow(GetDlgItem(hwnd, IDC_INSTALL_DIRECTX), SW_HIDE);
        EnableWindow(GetDlgItem(hwnd, IDC_INSTALL_PEMUSD), FALSE);
        EnableWindow(GetDlgItem(hwnd, IDC_INSTALL_PEMU2), FALSE);
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      // The whole wParam is compared, so only notifications with 0 in the high word (BN_CLICKED)
      // match a case.
      switch (wparam) {
        case IDCANCEL:
          EndDialog(hwnd, 1);
          return TRUE;
        case IDC_INSTALL_PEMUSD:
        case IDC_INSTALL_PEMUHD:
        case IDC_INSTALL_PEMU2:
        case IDC_INSTALL_TOOLS:
          StartSetup(static_cast<int>(wparam));
          return TRUE;
        case IDC_HELP_README:
        case IDC_ABOUT_DRIVER:
          OpenTextDocument(static_cast<int>(wparam));
          return TRUE;
        case IDC_RELEASE_NOTES:
          OpenReleaseNotes();
          return TRUE;
        case IDC_INSTALL_SDK:
          // The SDK button only greys itself. DirectX has no case and falls to the default.
          EnableWindow(GetDlgItem(hwnd, IDC_INSTALL_SDK), FALSE);
          return TRUE;
        default:
          return 0;
      }
    case kLaunchFailed: {
      std::string what = "the program";
      // wParam is the button the failed launch came from. Text-document buttons name the viewer,
      // whose path is read again at this point.
      if (const Item* s = Find(std::begin(kSetups), std::end(kSetups), static_cast<int>(wparam))) {
        what = PathOf(s->path);
      } else if (Find(std::begin(kTextDocuments), std::end(kTextDocuments), static_cast<int>(wparam))) {
        what = "the text viewer " + ryx::user::TextViewerPath();
      }
      Tell("Could not start " + what + " (error " + std::to_string(lparam) + ").");
      return TRUE;
    }
    default:
      return 0;
  }
}

}  // namespace pemu
