// Debugger output and message boxes: written to sinks that tests read and script; shown on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ryx/win32.h"

namespace ryx::user {
namespace {

// All sink state sits behind one mutex: the two capture switches, what was recorded while
// capturing, and the queues of scripted answers, each taken from the front, so answers are used in
// the order they were queued.
struct Sinks {
  std::mutex mu;
  bool capture_debug = false;
  bool capture_boxes = false;
  std::vector<std::string> debug;
  std::vector<MessageBoxRecord> boxes;
  std::deque<int> answers;
  std::vector<FileDialogRecord> file_dialogs;
  // A queued cancel is an empty optional; a queued choice holds the path.
  std::deque<std::optional<std::string>> file_answers;
  std::vector<MenuRecord> menus;
  std::deque<UINT> menu_answers;
  MessageBoxPresenter presenter;
};

Sinks& S() {
  // Allocated once and never deleted, so no destructor runs at exit and calls made late in
  // shutdown still find it.
  static auto* s = new Sinks();
  return *s;
}

}  // namespace

// Switching either way drops the lines gathered so far.
void CaptureDebugOutput(bool on) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().capture_debug = on;
  S().debug.clear();
}

std::vector<std::string> TakeDebugOutput() {
  std::lock_guard<std::mutex> lk(S().mu);
  // Moving out leaves the list empty, so each take returns only what came since the last take or
  // switch.
  return std::move(S().debug);
}

// Clears every record and every queued answer of boxes, file dialogs and menus, so a test starts
// from nothing whatever an earlier one left queued.
void CaptureMessageBoxes(bool on) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().capture_boxes = on;
  S().boxes.clear();
  S().answers.clear();
  S().file_dialogs.clear();
  S().file_answers.clear();
  S().menus.clear();
  S().menu_answers.clear();
}

std::vector<MessageBoxRecord> TakeMessageBoxes() {
  std::lock_guard<std::mutex> lk(S().mu);
  return std::move(S().boxes);
}

void QueueMessageBoxAnswer(int answer) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().answers.push_back(answer);
}

void QueueFileDialogAnswer(const std::string& path) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().file_answers.emplace_back(path);
}

void QueueFileDialogCancel() {
  std::lock_guard<std::mutex> lk(S().mu);
  S().file_answers.emplace_back(std::nullopt);
}

std::vector<FileDialogRecord> TakeFileDialogs() {
  std::lock_guard<std::mutex> lk(S().mu);
  return std::move(S().file_dialogs);
}

void QueueMenuAnswer(UINT command) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().menu_answers.push_back(command);
}

std::vector<MenuRecord> TakeMenus() {
  std::lock_guard<std::mutex> lk(S().mu);
  return std::move(S().menus);
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().presenter = std::move(presenter);
}

// Three outcomes: a queued answer (path or cancel); while capturing with nothing queued, a cancel;
// otherwise an empty result meaning nothing is scripted. Queued answers are used even when not
// capturing, but the dialog is then not recorded.
std::optional<std::optional<std::string>> ScriptFileDialog(const FileDialogRecord& record) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.capture_boxes) s.file_dialogs.push_back(record);
  if (!s.file_answers.empty()) {
    auto answer = s.file_answers.front();
    s.file_answers.pop_front();
    return answer;
  }
  if (s.capture_boxes) return std::optional<std::string>();
  return std::nullopt;
}

std::optional<UINT> ScriptMenu(const MenuRecord& record) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.capture_boxes) s.menus.push_back(record);
  if (!s.menu_answers.empty()) {
    UINT answer = s.menu_answers.front();
    s.menu_answers.pop_front();
    return answer;
  }
  // While capturing with nothing queued, command 0 is the answer.
  if (s.capture_boxes) return 0u;
  return std::nullopt;
}

}  // namespace ryx::user

void OutputDebugStringA(LPCSTR text) {
  auto& s = ryx::user::S();
  std::lock_guard<std::mutex> lk(s.mu);
  // Captured text stays in memory and is not also logged; a null text counts as an empty string.
  if (s.capture_debug) {
    s.debug.emplace_back(text ? text : "");
    return;
  }
  // The log file is opened for appending and closed on every call; with the variable unset or
  // empty the text goes nowhere.
  if (const char* path = getenv("RYX_DEBUG_LOG"); path && *path) {
    if (FILE* f = fopen(path, "a")) {
      fputs(text ? text : "", f);
      fclose(f);
    }
  }
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  auto& s = ryx::user::S();
  int answer = IDOK;
  // The low four bits pick the buttons; yes/no kinds default to IDYES, all others to IDOK. For
  // example MB_YESNOCANCEL | MB_ICONWARNING masks to MB_YESNOCANCEL and answers IDYES.
  UINT buttons = type & 0xF;
  if (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) answer = IDYES;
  bool scripted;
  ryx::user::MessageBoxPresenter presenter;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // A queued answer counts as a script even without capture: it is consumed, no real box is
    // shown and the message goes to stderr.
    scripted = s.capture_boxes || !s.answers.empty();
    if (!s.answers.empty()) {
      answer = s.answers.front();
      s.answers.pop_front();
    }
    if (s.capture_boxes) {
      s.boxes.push_back({caption ? caption : "", text ? text : "", type});
      return answer;
    }
    // Copied under the lock and called after it is released, so a presenter that blocks on a shown
    // box does not hold up other sink calls.
    presenter = s.presenter;
  }
  // No script: a real box when the window layer can show one.
  if (!scripted && presenter) {
    // A presenter that returns an empty optional falls through to stderr and the default answer.
    if (auto shown = presenter(owner, text ? text : "", caption ? caption : "", type)) return *shown;
  }
  fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
  return answer;
}

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD size, void*) {
  struct Row {
    DWORD code;
    const char* text;
  };
  static constexpr Row kRows[] = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_BUSY, "The requested resource is in use."},
      {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
      {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
  };
  // Codes outside the table, or any code without FORMAT_MESSAGE_FROM_SYSTEM, give this text; 1234
  // gives "Unknown error 1234.", 21 characters once CR LF is added.
  std::string text = "Unknown error " + std::to_string(message_id) + ".";
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    for (const Row& r : kRows) {
      if (r.code == message_id) text = r.text;
    }
  }
  text += "\r\n";
  // Here `buffer` is really a char** that receives malloc'd memory and `size` is ignored; the
  // caller gives it back through LocalFree, which frees it.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    char* mem = static_cast<char*>(malloc(text.size() + 1));
    if (!mem) return 0;
    std::memcpy(mem, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(buffer) = mem;
    return static_cast<DWORD>(text.size());
  }
  // The size must exceed the length to hold the NUL; the 21-character example needs 22, and the
  // count returned leaves the NUL out.
  if (!buffer || size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

void* LocalFree(void* mem) {
  // Always returns null, the Win32 sign of success; freeing null does nothing.
  free(mem);
  return nullptr;
}
